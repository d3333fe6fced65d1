// Native work: what a native operation does in proportion to the size of what it is handed
// (elements visited or moved, values made, text scanned or copied). The budget step of the next
// evaluation charges it (APMPEvaluator::evaluateStatement), so a loop of such operations spends
// the budget as a loop of steps would, and one statement whose work passes a fixed bound ends
// with the budget's code 18.
#pragma once

#include <cstddef>
#include <cstdint>

#include "measurement/script/error.h"

namespace script {

// Work one unit of the instruction budget pays for, and work a step may do for nothing, so
// that statements over the few values an ordinary program handles cost their plain units.
inline constexpr uint64_t kWorkPerInstruction = 8;
inline constexpr uint64_t kFreeWorkPerStep = 128;
// Past this much work since the last step, the statement fails: the whole budget's worth.
inline constexpr uint64_t kMaxWorkPerStep = 8'000'000;

// Weights, each near the time one visit of an element takes.
inline constexpr uint64_t kWorkPerValue = 4;            // a string, array slot list or scope made
inline constexpr size_t kCodeUnitsPerWork = 32;         // text copied, hashed or parsed
inline constexpr size_t kSearchedCodeUnitsPerWork = 8;  // text searched or compared
inline constexpr size_t kMappedCodeUnitsPerWork = 2;    // text normalised or case-mapped

// The work done on this thread since the last step. A runtime is used from one thread at a
// time and a run never hands over to another runtime, so the next step charged is the right one.
inline thread_local constinit uint64_t tPendingWork = 0;

inline void noteWork(uint64_t work) { tPendingWork += work; }
// `units` code units handled at `perWork` units per work.
inline void noteText(size_t units, size_t perWork = kCodeUnitsPerWork) {
  if (units >= perWork) tPendingWork += units / perWork;
}
// Notes the work; false with code 18 once the statement has done more than it may.
inline bool spendWork(uint64_t work, ErrorSlot& error) {
  tPendingWork += work;
  if (tPendingWork <= kMaxWorkPerStep) return true;
  error.setCode(kErrorInstructionBudget);
  return false;
}
// Whether the statement has already done more than it may (its error is then set).
inline bool overWorked(ErrorSlot& error) { return !spendWork(0, error); }
// Work left from before a run is not the run's to pay.
inline void discardWork() { tPendingWork = 0; }

}  // namespace script

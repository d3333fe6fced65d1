// Native work: what a native operation does in proportion to the size of what it is handed
// (elements visited or moved, values made, text scanned, copied or mapped). The next statement
// to run charges it to the budget, so a loop of such operations spends the budget as a loop of
// steps would, and one statement whose work passes a fixed bound ends with the budget's code
// 18.
#pragma once

#include <cstddef>
#include <cstdint>

#include "measurement/script/error.h"

namespace script {

// Work one unit of the instruction budget pays for: visiting an element takes about as long as
// a plain step.
inline constexpr uint64_t kWorkPerInstruction = 2;
// Work each run (an event, or a program's loading) does for nothing, so that programs over the
// handful of values an event carries spend exactly their steps.
inline constexpr uint64_t kFreeWorkPerRun = 65'536;
// Past this much work since the last step, the statement fails: the whole budget's worth.
inline constexpr uint64_t kMaxWorkPerStep = 2'000'000;

// Weights, relative to one visit of an element.
inline constexpr uint64_t kWorkPerValue = 4;               // a value made
inline constexpr uint64_t kSlotsPerWork = 2;               // array slots copied or moved
inline constexpr uint64_t kWorkPerComparison = 4;          // a comparison of a sort
inline constexpr size_t kCodeUnitsPerWork = 32;            // text copied, hashed or parsed
inline constexpr size_t kSearchedCodeUnitsPerWork = 8;     // text searched
inline constexpr size_t kMappedCodeUnitsPerWork = 2;       // text normalised or case-mapped
inline constexpr uint64_t kWorkPerDecomposedCodeUnit = 2;  // text decomposed to compare
// Memory taken, charged where it is taken: a fresh block's pages cost about what copying a
// quarter of its bytes does.
inline constexpr size_t kAllocatedBytesPerWork = 256;

// Whether an evaluation is under way on this thread, and the work done since its last statement
// started. A runtime is used from one thread at a time, so the next statement is the right one
// to charge. Work done outside any evaluation (a host reading values) is nobody's to pay.
inline thread_local constinit bool tEvaluating = false;
inline thread_local constinit uint64_t tPendingWork = 0;
// What the statement may do: the fixed bound, or less when the run's budget has less left (as
// of the last settling), so a run ends within its budget even when its last statement is native.
inline thread_local constinit uint64_t tWorkLimit = kMaxWorkPerStep;

// Time is the backstop to the budget: the statement and the run each have a deadline, and
// native work looks at the clock every so often while it goes on. Past the deadline the run's
// budget is spent, so whatever is under way ends with code 18 at its next check. A whole budget
// of the slowest work it pays for takes about a quarter second on a loaded machine, so a program
// the budget lets complete keeps well clear of these; an event is still over within a second.
// Growing kept memory up to the cap is slower where fresh pages are dear, and can come close.
inline constexpr double kStatementDeadlineSeconds = 0.7;
inline constexpr double kRunDeadlineSeconds = 0.8;
// The collection after a run, or the drop of a program past the cap, walks and frees what the
// runtime holds, block by block: the run's deadline comes earlier by what that will take, so
// the run pays for it and the event still ends within its time. A drop frees a million small
// blocks in about 0.45 s here; the blocks a runtime may hold are bounded to match
// (memory_resource.h).
inline constexpr double kCollectionSecondsPerBlock = 5e-7;
// Native work, and steps, between two looks at the clock: a few microseconds of either.
inline constexpr int64_t kWorkPerClockLook = 1024;
inline constexpr uint32_t kStepsPerClockLook = 1024;
// Work until the next look; outside an evaluation it never runs out.
inline thread_local constinit int64_t tClockCountdown = INT64_MAX;
// Looks at the clock of the runtime evaluating on this thread; past its deadline, spends the
// run's budget. True when past it.
bool lookAtClock();

// Thrown where native work passes what the statement may do, or the deadline: whatever loop
// is under way stops there, and the statement ends with code 18 where it is caught. Every
// place that notes work is thereby a place that stops it.
class WorkRefused {};

// Notes the work without stopping anything: for work noted where no exception may pass (a
// callback of a library), which must look at tPendingWork itself.
inline void noteWorkQuietly(uint64_t work) {
  tPendingWork += work;
  tClockCountdown -= static_cast<int64_t>(work);
  if (tClockCountdown <= 0) lookAtClock();
}
inline void noteWork(uint64_t work) {
  noteWorkQuietly(work);
  if (tPendingWork > tWorkLimit && tEvaluating) throw WorkRefused();
}
inline void noteSlots(uint64_t slots) { noteWork(slots / kSlotsPerWork); }
// `units` code units handled at `perWork` units per work.
inline void noteText(size_t units, size_t perWork = kCodeUnitsPerWork) {
  if (units >= perWork) noteWork(units / perWork);
}
// False with code 18 when `work` more would take the statement past what it may do; notes
// nothing. For work known before it starts, so that it is refused before it is done.
inline bool mayWork(uint64_t work, ErrorSlot& error) {
  if (!tEvaluating || tPendingWork + work <= tWorkLimit) return true;
  error.setCode(kErrorInstructionBudget);
  return false;
}
// Notes the work; false with code 18 once the statement has done more than it may.
inline bool spendWork(uint64_t work, ErrorSlot& error) {
  noteWorkQuietly(work);
  if (tPendingWork <= tWorkLimit || !tEvaluating) return true;
  error.setCode(kErrorInstructionBudget);
  return false;
}

}  // namespace script

// Loads arbitrary program messages (syntax trees of any shape: unknown kinds, nameless
// statements, deep nesting, activities naming anything) into an editing engine and runs four
// events through whatever callbacks they registered. No input may crash, hang past the budget
// or leak.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "measurement/messages/messages.h"
#include "measurement/script/event_editing.h"
#include "measurement/script/fuzz_support.h"

namespace {

// The loading and four events.
constexpr int kRunsPerInput = 5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto program = APMPBProgram::initWithBuffer(std::span<const uint8_t>(data, size));
  if (!program) return 0;
  // As in the statements target, a twentieth of the budget per run keeps a run the budget
  // ends within a second under the checkers.
  auto runtime = std::make_shared<APMPRuntime>();
  runtime->setRunBudgetForTesting(50'000);
  runtime->setClockForTesting(script::fuzzing::inputClock(kRunsPerInput));
  runtime->resetInstructionCount();
  APMPEventEditing editing(runtime);
  if (!editing.loadProgram(*program).ok()) return 0;
  const platform::Value parameters{{platform::Value("level"), platform::Value(int64_t{3})},
                                   {platform::Value("mode"), platform::Value("007")}};
  for (int i = 0; i + 1 < kRunsPerInput; ++i) {
    auto handled = editing.handleEvent(APMPEvent("level_complete", 1700000000.5, parameters));
    (void)handled;
  }
  return 0;
}

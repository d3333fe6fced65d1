// Runs arbitrary statement trees: every opcode, function names, method and module names,
// literals of every kind (sizes up to past the runtime's limits among them, regular
// expressions, combining marks, names of one unkeyed hash) and arbitrary nesting, as four events
// each ended by a collection, then the runtime's end. No input may crash, hang past
// the budget or leak.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "measurement/script/evaluator.h"
#include "measurement/script/fuzz_support.h"
#include "measurement/script/runtime.h"
#include "measurement/script/unkeyed_hash_collisions.h"

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  bool done() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Variable names, keys, method names of arrays and strings (those whose work grows with their
// input among them) and module names.
const char* const kNames[] = {
    "a", "b", "f", "length", "0", "1", "", "push", "match", "x", "split", "sort", "indexOf",
    "lastIndexOf", "join", "concat", "replace", "slice", "splice", "reverse", "shift", "unshift",
    "forEach", "reduce", "toUpperCase", "search", "require", "hasOwnProperty", "(a+)+$", "map",
    "internal.platform",
    // Patterns whose compiling or matching costs more than their length
    // shows, and texts of long mark runs.
    "\\p{L}\\p{N}\\p{Lu}", "a{1,1000}", "(a|aa){2,60}b", "[[:alpha:]]{3,}",
    "e\u0301\u0323\u0301\u0323", "\u0323\u0301\u0323\u0301",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab"};

const std::vector<std::string>& names() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> list(std::begin(kNames), std::end(kNames));
    // Names of one unkeyed hash: any sequence of them, built by concatenation, collides
    // again, as a hostile program would build them.
    for (const auto& name : script::testing::unkeyedHashCollisions(4)) {
      list.push_back(script::toUtf8(name));
    }
    return list;
  }();
  return all;
}

script::ValuePtr node(Reader& in, int depth) {
  uint8_t kind = in.byte();
  if (depth > 24 || kind % 3 == 0 || in.done()) {
    switch (in.byte() % 6) {
      case 0:
        return APMPNumberValue::make(static_cast<int8_t>(in.byte()));
      case 1:
        return APMPNumberValue::make(static_cast<double>(in.byte()) / 3);
      case 2:
        return script::booleanValue(in.byte() & 1);
      case 3:
        // Sizes up to past the runtime's limits, reached in one literal.
        return APMPNumberValue::make(static_cast<double>(uint32_t{1} << (in.byte() % 24)));
      default:
        return APMPStringValue::make(std::string_view(names()[in.byte() % names().size()]));
    }
  }
  uint8_t which = in.byte();
  std::u16string name = which < 200 ? script::toUtf16(std::to_string(which % 70))
                                    : script::toUtf16(names()[which % names().size()]);
  script::ValueList arguments;
  for (int i = in.byte() % 5; i > 0; --i) arguments.push_back(node(in, depth + 1));
  return std::make_shared<APMPStatementValue>(std::move(name), std::move(arguments));
}

// Under the fuzzer's checkers a step costs tens of times what it costs in a release build
// (more where each step allocates, as a loop that makes a scope per turn does), so each of the
// four runs gets a fortieth of an event's budget: all four then stay within a time-out of one
// second per input. What one statement may do natively is bounded by the runtime itself, and
// by what its run has left.
constexpr uint32_t kBudgetPerRun = 25'000;

constexpr int kRunsPerInput = 4;

void startRun(APMPRuntime& runtime) {
  runtime.setRunBudgetForTesting(kBudgetPerRun);
  runtime.resetInstructionCount();
}

}  // namespace

// The checker's allocator hands freed pages back to the system from whichever allocation comes
// next; on a loaded machine one such hand-back stalled an input of 50 ms past the time-out.
// Pages stay with the process instead (its peak is bounded by the fuzzer's memory limit).
extern "C" const char* __asan_default_options() { return "allocator_release_to_os_interval_ms=-1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  script::ValueList program;
  while (!in.done() && program.size() < 64) program.push_back(node(in, 0));
  // Several events on one runtime: what the program keeps, and each event's whole time, count.
  APMPRuntime runtime;
  runtime.setClockForTesting(script::fuzzing::inputClock(kRunsPerInput));
  for (int event = 0; event < kRunsPerInput; ++event) {
    startRun(runtime);
    (void)runtime.executeStatements(program);
    runtime.collectGarbage();
  }
  return 0;
}

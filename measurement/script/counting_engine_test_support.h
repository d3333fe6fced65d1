#pragma once

#include <functional>
#include <memory>
#include <string>

#include "measurement/script/event_editing.h"
#include "measurement/script/memory_resource.h"
#include "measurement/script/program_builder.h"
#include "measurement/script/test_support.h"

namespace script::testing {

// A clock that stands still and counts how often it is read: native work looks at it every so
// often, so a run that reads it far more often than a whole budget's work would has gone on
// past its bound, and a run that stops with the budget's code on it was stopped by its charge.
struct CountingClock {
  std::shared_ptr<long> reads = std::make_shared<long>(0);
  std::function<double()> clock() const {
    return [reads = reads] {
      ++*reads;
      return 0.0;
    };
  }
};
// Looks a whole budget of work and steps makes, with room to spare.
constexpr long kLooksPerBudget = 20'000;

// An outcome's error code, 0 for success.
template <class Outcome>
int codeOf(const Outcome& outcome) {
  return outcome.ok() ? 0 : static_cast<int>(outcome.error().code);
}

// An editing engine over a runtime of its own, on a clock that only the test moves.
struct CountingEngine {
  explicit CountingEngine(size_t cap = kMaxLiveBytes)
      : editing(std::make_shared<APMPEventEditing>(std::make_shared<APMPRuntime>(cap))) {
    editing->runtime().setClockForTesting(counting.clock());
  }
  // A global made natively, so the program spends nothing on it.
  void define(const char* name, ValuePtr value) {
    editing->runtime().globalScope()->addValue(std::move(value), toUtf16(name));
  }
  platform::Status load(const tree::Nodes& setup, const ValuePtr& callback) {
    tree::Nodes statements = setup;
    statements.push_back(program::Registrar("r", callback));
    return editing->loadProgram(
        *program::programWith(statements, {{"r", {tree::CreateObject("type", "edit")}}}));
  }
  // The event's error code, 0 when it ran.
  int handle(const APMPEvent& event = APMPEvent("level_complete", 1, platform::Value::map())) {
    return codeOf(editing->handleEvent(event));
  }
  double global(const char* name) {
    ErrorSlot error;
    return editing->runtime().globalScope()->valueForName(toUtf16(name))->doubleValueOrError(error);
  }

  CountingClock counting;
  std::shared_ptr<APMPEventEditing> editing;
};

}  // namespace script::testing

// Running small programs in tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measurement/script/evaluator.h"
#include "measurement/script/runtime.h"
#include "measurement/script/tree_builder.h"

namespace script::testing {

// What a program ended with: its last value, or the error code (0 when it succeeded). The
// string and number forms are taken while the runtime lives; its containers are emptied when it
// ends.
struct Outcome {
  ValuePtr value;
  int code = 0;
  std::string textForm;
  double numberForm = 0;

  // The value's string form, or "<error N>".
  const std::string& text() const { return textForm; }
  double number() const { return numberForm; }
};

inline Outcome outcomeOf(ValuePtr value, int code) {
  Outcome outcome{std::move(value), code, "<error " + std::to_string(code) + ">", 0};
  if (code == 0) {
    ErrorSlot error;
    script::Text s = outcome.value->stringValueOrError(error);
    outcome.textForm = error.failed() ? "<no string form>" : toUtf8(s);
    ErrorSlot numberError;
    outcome.numberForm = outcome.value->doubleValueOrError(numberError);
  }
  return outcome;
}

inline Outcome runOn(APMPRuntime& runtime, const tree::Nodes& nodes) {
  script::ValueList statements;
  for (const auto& node : nodes) statements.push_back(node.value);
  auto result = runtime.executeStatements(statements);
  if (!result.ok()) {
    EXPECT_EQ(result.error().domain, APMPErrorDomain);
    return outcomeOf(nullptr, static_cast<int>(result.error().code));
  }
  return outcomeOf(*result, 0);
}

// A clock that never moves: tests never meet a deadline unless they ask to, however loaded the
// machine.
inline double frozenClock() { return 0; }

// A runtime on that clock, for tests of large programs whose point is not the deadline: only the
// instruction budget ends them, however loaded the machine.
class FrozenClockRuntime : public APMPRuntime {
 public:
  FrozenClockRuntime() { setClockForTesting(frozenClock); }
};

inline Outcome run(const tree::Nodes& statements) {
  APMPRuntime runtime;
  runtime.setClockForTesting(frozenClock);
  return runOn(runtime, statements);
}

inline std::string text(const ValuePtr& value) {
  ErrorSlot error;
  return toUtf8(value->stringValueOrError(error));
}

}  // namespace script::testing

// Running small programs in tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measurement/script/evaluator.h"
#include "measurement/script/runtime.h"
#include "measurement/script/tree_builder.h"

namespace script::testing {

// What a program ended with: its last value, or the error code (0 when it succeeded).
struct Outcome {
  ValuePtr value;
  int code = 0;

  // The value's string form, or "<error N>".
  std::string text() const {
    if (code != 0) return "<error " + std::to_string(code) + ">";
    ErrorSlot error;
    std::u16string s = value->stringValueOrError(error);
    return error.failed() ? "<no string form>" : toUtf8(s);
  }
  double number() const {
    ErrorSlot error;
    return value ? value->doubleValueOrError(error) : 0;
  }
};

inline Outcome runOn(APMPRuntime& runtime, const tree::Nodes& nodes) {
  std::vector<ValuePtr> statements;
  for (const auto& node : nodes) statements.push_back(node.value);
  auto result = runtime.executeStatements(statements);
  if (!result.ok()) {
    EXPECT_EQ(result.error().domain, APMPErrorDomain);
    return {nullptr, static_cast<int>(result.error().code)};
  }
  return {*result, 0};
}

inline Outcome run(const tree::Nodes& statements) {
  APMPRuntime runtime;
  return runOn(runtime, statements);
}

inline std::string text(const ValuePtr& value) {
  ErrorSlot error;
  return toUtf8(value->stringValueOrError(error));
}

}  // namespace script::testing

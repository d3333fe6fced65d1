// What a statement holds only while it works (the decomposed copies a backward canonical search
// or a comparison makes, several times its texts' size) is counted like the values it keeps.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "measurement/script/error.h"
#include "measurement/script/program_builder.h"
#include "measurement/script/test_support.h"

namespace {

using namespace script::tree;
using script::ValuePtr;
using script::program::doubled;

TEST(ScriptWorkingMemory, CanonicalWorkingCopiesCountAgainstTheCap) {
  // Each long accented text is well under its cap; the whole canonical working copies of a
  // backward search or a comparison are not. Forward searches decompose a piece at a time, so
  // over a text too long for the budget to decompose they end with its code instead. The same
  // statements over a short text complete.
  struct Case {
    const char* what;
    ValuePtr statement;
    int doublings;  // of one accented unit
    size_t cap;
    int code;  // over the long text
  } cases[] = {
      {"lastIndexOf", Method(Get("t"), "lastIndexOf", "x"), 19, size_t{8} << 20,
       script::kErrorLimitExceeded},
      {"indexOf", Method(Get("t"), "indexOf", "x"), 21, size_t{24} << 20,
       script::kErrorInstructionBudget},
      {"replace", Method(Get("t"), "replace", "x", "y"), 21, size_t{24} << 20,
       script::kErrorInstructionBudget},
      {"split", Method(Get("t"), "split", "x"), 21, size_t{24} << 20,
       script::kErrorInstructionBudget},
      // A comparison decomposes no more than its statement's bound of work allows.
      {"comparison", LessThan(Add("x", Get("t")), Get("t")), 18, size_t{3} << 20,
       script::kErrorLimitExceeded},
  };
  for (const auto& c : cases) {
    for (int doublings : {4, c.doublings}) {
      APMPRuntime runtime(c.cap);
      runtime.setClockForTesting(script::testing::frozenClock);
      Nodes statements = doubled("t", "\xC3\xA9", doublings);  // é
      statements.push_back(ExpressionList(c.statement, 1));
      auto outcome = script::testing::runOn(runtime, statements);
      EXPECT_EQ(outcome.code, doublings == 4 ? 0 : c.code)
          << c.what << " over 2^" << doublings << " units";
    }
  }
}

}  // namespace

// What a statement holds only while it works (the decomposed copies a canonical search or
// comparison makes, several times its texts' size) is counted like the values it keeps.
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
  // Each long accented text is well under its cap; its canonical working copies are not. The
  // same statements over a short text complete.
  struct Case {
    const char* what;
    ValuePtr statement;
    int doublings;  // of one accented unit
    size_t cap;
  } cases[] = {
      // Under a cap the search's other copies fit in, but not its decomposed code points.
      {"indexOf", Method(Get("t"), "indexOf", "x"), 21, size_t{56} << 20},
      {"lastIndexOf", Method(Get("t"), "lastIndexOf", "x"), 21, size_t{24} << 20},
      {"replace", Method(Get("t"), "replace", "x", "y"), 21, size_t{24} << 20},
      {"split", Method(Get("t"), "split", "x"), 21, size_t{24} << 20},
      // A comparison decomposes no more than its statement's bound of work allows.
      {"comparison", LessThan(Add("x", Get("t")), Get("t")), 18, size_t{3} << 20},
  };
  for (const auto& c : cases) {
    for (int doublings : {4, c.doublings}) {
      APMPRuntime runtime(c.cap);
      runtime.setClockForTesting(script::testing::frozenClock);
      Nodes statements = doubled("t", "\xC3\xA9", doublings);  // é
      statements.push_back(ExpressionList(c.statement, 1));
      auto outcome = script::testing::runOn(runtime, statements);
      EXPECT_EQ(outcome.code, doublings == 4 ? 0 : script::kErrorLimitExceeded)
          << c.what << " over 2^" << doublings << " units";
    }
  }
}

}  // namespace

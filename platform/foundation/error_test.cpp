/*
 * Checks that a Result holding an Error yields the fallback instead of a value and throws the
 * error's description when its value is asked for, while a successful one keeps its own.
 */
#include "platform/foundation/error.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace platform {
namespace {

TEST(ResultTest, AFailureAnswersItsFallbackAndRefusesItsValue) {
  Result<std::string> ok = std::string("stored");
  Result<std::string> failed = Error("Domain", 7, "not stored");
  EXPECT_EQ(ok.valueOr("fallback"), "stored");
  EXPECT_EQ(failed.valueOr("fallback"), "fallback");
  try {
    (void)failed.value();
    ADD_FAILURE() << "a failure has no value";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Result has no value: not stored");
  }
  EXPECT_EQ(*ok, "stored");
}

}  // namespace
}  // namespace platform

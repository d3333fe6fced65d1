// Completion-style work wrapped as a promise of a plain number: what the work hands back is what
// the promise holds.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "promises/promise.h"
#include "testing/scoped_env.h"

namespace {

using platform::Error;
using OptionalError = PRMPromise<int>::OptionalError;

// Each case builds one wrapped promise, drains the environment and compares the settled outcome
// with the expected one.
TEST(IntCompletionWraps, TheNumberOrTheErrorTheWorkAnswersSettlesThePromise) {
  testkit::ScopedEnv env;
  auto queue = env.scheduler().makeSerial("wraps");
  struct Case {
    const char* name;
    // A factory rather than a promise, so each wrap starts inside the loop, under its own trace
    // label.
    std::function<PRMPromise<int>()> make;
    std::optional<int> value;  // none: rejected with code 9
  };
  const Case cases[] = {
      {"a number",
       [&] {
         return PRMPromise<int>::wrapObjectCompletionOn(
             queue, [](std::function<void(int)> done) { done(41); });
       },
       41},
      {"a number and no error",
       [&] {
         return PRMPromise<int>::wrapObjectOrErrorCompletionOn(
             queue, [](std::function<void(int, OptionalError)> done) { done(-3, std::nullopt); });
       },
       -3},
      {"an error beside a number",
       [&] {
         // The handler looks at the error first: 5 is dropped and the promise rejects with code 9.
         return PRMPromise<int>::wrapObjectOrErrorCompletionOn(
             queue, [](std::function<void(int, OptionalError)> done) {
               done(5, Error("test", 9, "refused"));
             });
       },
       std::nullopt},
      {"no error, then a number",
       [&] {
         // Zero is an ordinary value here; only the error argument decides between fulfilling and
         // rejecting.
         return PRMPromise<int>::wrapErrorOrObjectCompletionOn(
             queue, [](std::function<void(OptionalError, int)> done) { done(std::nullopt, 0); });
       },
       0},
      {"an error, then a number",
       [&] {
         return PRMPromise<int>::wrapErrorOrObjectCompletionOn(
             queue, [](std::function<void(OptionalError, int)> done) {
               done(Error("test", 9, "refused"), 5);
             });
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.make();
    // The checks below read the state without waiting, so the work must have run by now.
    env.drain();
    // Tests whether a number is expected, not the number itself, so the case expecting 0 takes
    // this branch.
    if (c.value) {
      ASSERT_TRUE(p.isFulfilled());
      EXPECT_EQ(p.value(), c.value);
    } else {
      // Stops the test on failure, because error() is empty unless the promise was rejected and is
      // dereferenced next.
      ASSERT_TRUE(p.isRejected());
      EXPECT_EQ(p.error()->code, 9);
    }
  }
  PRMPromiseBase::resetForTesting();
  env.drain();
}

}  // namespace

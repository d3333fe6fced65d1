// Work handed to then as a std::function is run like any other callable once it holds a
// function; only an empty one is refused.
#include <gtest/gtest.h>

#include <functional>

#include "promises/promise.h"
#include "testing/scoped_env.h"

namespace {

using platform::Error;

TEST(FunctionWork, ThenRunsWorkHeldInAStdFunction) {
  testkit::ScopedEnv env;
  PRMPromiseBase::resetForTesting();
  auto queue = env.scheduler().makeSerial("promise.function");
  const std::function<int(int)> doubled = [](int v) { return v * 2; };
  struct Case {
    const char* label;
    PRMPromise<int> source;
    std::optional<int> value;
    std::optional<int64_t> errorCode;
  };
  const Case cases[] = {
      {"fulfilled", PRMPromise<int>::resolvedWith(21), 42, std::nullopt},
      {"rejected: passed through", PRMPromise<int>::resolvedWith(Error("test", 7, "seven")),
       std::nullopt, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto chained = c.source.thenOn(queue, doubled);
    env.drain();
    EXPECT_EQ(chained.value(), c.value);
    EXPECT_EQ(chained.error() ? std::optional<int64_t>(chained.error()->code) : std::nullopt,
              c.errorCode);
  }
  PRMPromiseBase::resetForTesting();
  env.drain();
}

}  // namespace

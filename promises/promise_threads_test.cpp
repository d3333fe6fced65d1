#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "promises/promise.h"
#include "testing/scoped_env.h"
#include "testing/wait.h"

namespace {

// Promises settled and observed from several threads on real queues: every handler runs
// once, values keep their order, and the promise group drains to zero.
TEST(PromiseThreadsTest, SettlingFromManyThreadsOnRealQueues) {
  testkit::ScopedEnvOptions options;
  options.realQueues = true;
  testkit::ScopedEnv env(options);
  auto queue = env.env().queues->makeSerial("promise.threads");
  auto& group = PRMPromiseBase::dispatchGroup();

  constexpr int kCount = 200;
  std::vector<PRMPromise<int>> inputs;
  for (int i = 0; i < kCount; ++i) inputs.push_back(PRMPromise<int>::pendingPromise());
  std::atomic<int> handled{0};
  for (auto& p : inputs) {
    p.thenOn(queue, [&handled](int v) {
      handled++;
      return v;
    });
  }
  auto all = PRMPromise<int>::allOn(queue, {inputs.begin(), inputs.end()});

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&inputs, t] {
      // Each promise is settled by two threads at once; the first outcome stands.
      for (int i = t % 2; i < kCount; i += 2) inputs[i].fulfill(i);
    });
  }
  for (auto& t : threads) t.join();

  ASSERT_TRUE(group.wait(testkit::kHangSeconds)) << "the group drains once every handler has run";
  EXPECT_EQ(handled.load(), kCount);
  ASSERT_TRUE(all.isFulfilled());
  auto values = *all.value();
  ASSERT_EQ(values.size(), size_t{kCount});
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(values[i], i);
}

}  // namespace

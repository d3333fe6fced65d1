/*
 * Drives a NotificationCenter through its public calls and checks who is reached, in what order
 * and on which thread. The handlers count calls or collect labels in locals, and the tokens are
 * kept in locals too, because dropping one removes its observer. A manual scheduler makes queued
 * delivery happen at a chosen moment, while the last two tests use real threads and atomics to
 * check delivery under load and the wait on removal.
 */
#include "platform/foundation/notifications.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>

#include "testing/manual_scheduler.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(NotificationCenterTest, ObserversSeeOnlyTheirNameAndSender) {
  auto app = std::make_shared<int>(1);
  auto otherApp = std::make_shared<int>(2);
  struct Case {
    std::string postName;
    Sender postSender;
    std::vector<std::string> reached;
  };
  const std::vector<Case> cases = {
      {"RZRAppDeleteNotification", app, {"any name", "by name", "by name and sender"}},
      {"RZRAppDeleteNotification", otherApp, {"any name", "by name"}},
      {"RZRAppDeleteNotification", nullptr, {"any name", "by name"}},
      {"RZRInstallationIDDidChangeNotification", app, {"any name"}},
  };
  for (const Case& c : cases) {
    NotificationCenter center;
    std::vector<std::string> reached;
    auto note = [&](std::string label) {
      return [&reached, label](const Notification&) { reached.push_back(label); };
    };
    // Registration order is also delivery order, which is why the expected labels can be compared
    // as a sequence.
    ObserverToken a = center.addObserver("", nullptr, nullptr, note("any name"));
    ObserverToken b = center.addObserver("RZRAppDeleteNotification", note("by name"));
    ObserverToken d =
        center.addObserver("RZRAppDeleteNotification", app, nullptr, note("by name and sender"));
    center.post(c.postName, c.postSender);
    EXPECT_EQ(reached, c.reached) << c.postName;
  }
}

TEST(NotificationCenterTest, PostCarriesSenderAndUserInfo) {
  NotificationCenter center;
  auto sender = std::make_shared<std::string>("instance");
  Notification seen;
  ObserverToken token = center.addObserver("N", [&](const Notification& n) { seen = n; });
  center.post("N", sender, Value{{"id", "abc"}});
  EXPECT_EQ(seen.name, "N");
  EXPECT_EQ(seen.object, sender);
  EXPECT_EQ(seen.userInfo["id"], Value("abc"));
}

TEST(NotificationCenterTest, AGoneSenderMatchesNoLaterObject) {
  NotificationCenter center;
  int calls = 0;
  auto sender = std::make_shared<int>(7);
  ObserverToken token =
      center.addObserver("N", sender, nullptr, [&](const Notification&) { ++calls; });
  // The observer has just a weak hold on the sender, so this ends the object while the
  // registration stays.
  sender.reset();
  // A new object may well reuse the old address; it is still another sender.
  for (int i = 0; i < 16; ++i) center.post("N", std::make_shared<int>(i));
  EXPECT_EQ(calls, 0);
}

TEST(NotificationCenterTest, DroppingTheTokenRemovesTheObserver) {
  NotificationCenter center;
  int calls = 0;
  {
    ObserverToken token = center.addObserver("N", [&](const Notification&) { ++calls; });
    EXPECT_EQ(center.observerCount(), 1u);
    center.post("N");
    ObserverToken moved = std::move(token);
    // Moving hands the entry to `moved` and leaves this token empty, so just one of the two
    // removes the observer at the end of the block.
    EXPECT_FALSE(token.active());
    center.post("N");
  }
  center.post("N");
  // One call from before the move and one after it; the post outside the block finds nobody.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(center.observerCount(), 0u);

  ObserverToken outlives;
  {
    NotificationCenter shortLived;
    outlives = shortLived.addObserver("N", [](const Notification&) {});
  }
  outlives.reset();  // the center is gone: nothing to do, nothing to crash
}

TEST(NotificationCenterTest, ObserversMayChangeTheCenterDuringAPost) {
  NotificationCenter center;
  std::vector<std::string> calls;
  // Declared ahead of the registrations because the first handler refers to all three.
  ObserverToken second;
  ObserverToken added;
  ObserverToken first;
  first = center.addObserver("N", [&](const Notification&) {
    calls.push_back("first");
    first.reset();   // removes itself
    second.reset();  // and one that would come after it in this post
    added = center.addObserver("N", [&](const Notification&) { calls.push_back("added"); });
  });
  second = center.addObserver("N", [&](const Notification&) { calls.push_back("second"); });
  bool reposted = false;
  ObserverToken third = center.addObserver("N", [&](const Notification&) {
    calls.push_back("third");
    if (!std::exchange(reposted, true)) center.post("N");  // posting again from a handler
  });

  center.post("N");
  // The outer post holds first, second and third. first removes itself and second, so second is
  // skipped, and "added" came too late for this round. third then posts again, and that inner post
  // reaches third and added.
  EXPECT_THAT(calls, ElementsAre("first", "third", "third", "added"));
  calls.clear();
  center.post("N");
  // `reposted` is still true, so third does not post again this time.
  EXPECT_THAT(calls, ElementsAre("third", "added"));
}

TEST(NotificationCenterTest, AnObserverWithoutAHandlerIsPassedOver) {
  NotificationCenter center;
  int heard = 0;
  ObserverToken silent = center.addObserver("N", nullptr);
  ObserverToken counting = center.addObserver("N", [&](const Notification&) { ++heard; });
  center.post("N");
  EXPECT_EQ(heard, 1);
  ObserverToken& alias = counting;
  // The move goes through an alias; without the self-check in operator= the reset would remove the
  // observer and the second post would not be counted.
  counting = std::move(alias);  // onto itself: still observing
  center.post("N");
  EXPECT_EQ(heard, 2);
}

TEST(NotificationCenterTest, QueuedObserversRunWhenTheirQueueDoes) {
  testkit::ManualScheduler scheduler;
  QueuePtr queue = scheduler.makeSerial("observer");
  NotificationCenter center;
  std::vector<int> seen;
  bool onQueue = false;
  ObserverToken token = center.addObserver("N", nullptr, queue, [&](const Notification& n) {
    seen.push_back(static_cast<int>(n.userInfo["n"].asInt()));
    onQueue = queue->isCurrent();
  });
  ObserverToken cancelled =
      center.addObserver("N", nullptr, queue, [&](const Notification&) { seen.push_back(-1); });

  // Posting just queues the blocks; `seen` stays empty until the scheduler is run.
  center.post("N", nullptr, Value{{"n", 1}});
  center.post("N", nullptr, Value{{"n", 2}});
  EXPECT_THAT(seen, IsEmpty());
  cancelled.reset();  // its deliveries are queued already, and must not run
  scheduler.runUntilIdle();
  EXPECT_THAT(seen, ElementsAre(1, 2));
  EXPECT_TRUE(onQueue);
}

TEST(NotificationCenterTest, PostsFromManyThreadsAreAllDelivered) {
  NotificationCenter center;
  std::atomic<int> calls{0};
  ObserverToken token = center.addObserver("N", [&](const Notification&) { ++calls; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        center.post("N");
        // Adds and removes an observer on every pass, so the list changes while other threads
        // post; these handlers do not touch `calls`, which therefore ends at 8 * 500 = 4000.
        ObserverToken churn = center.addObserver("N", [](const Notification&) {});
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(calls.load(), 8 * 500);
  EXPECT_EQ(center.observerCount(), 1u);
}

TEST(NotificationCenterTest, RemovalWaitsForAHandlerRunningOnAnotherThread) {
  NotificationCenter center;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  ObserverToken token = center.addObserver("N", [&](const Notification&) {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread poster([&] { center.post("N"); });
  while (!entered) std::this_thread::yield();
  // `entered` was seen, so the handler is in progress when the remover starts, and it can finish
  // once `release` is set. `finished` is its last write, so reset may return only after that is
  // true.
  std::thread remover([&] {
    token.reset();
    EXPECT_TRUE(finished.load()) << "reset returned while the handler ran";
  });
  release = true;
  poster.join();
  remover.join();
}

}  // namespace
}  // namespace platform

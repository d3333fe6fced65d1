/*
 * Checks how PRMPromise settles, chains, counts itself in the shared promise group and lets go of
 * what it holds. The usual path is to build a promise, register handlers on a queue, call drain()
 * to run the queued work and then look at the outcome; before the drain no handler has run, though
 * the promise's own state may already have changed. The default queue and the promise group are
 * static state of PRMPromiseBase that outlives a single test, so the fixture resets the class
 * before and after each one.
 */
#include "promises/promise.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/scoped_env.h"

namespace {

using platform::Error;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// The code is repeated in the message: err(7) has code 7 and the text "failure 7". A distinct code
// per call is enough to tell which rejection came through.
Error err(int64_t code) { return Error("test", code, "failure " + std::to_string(code)); }

class PromiseTest : public ::testing::Test {
 protected:
  void SetUp() override { PRMPromiseBase::resetForTesting(); }
  // Runs before the members are destroyed, so whatever is still queued after the reset is drained
  // while the environment and its scheduler exist.
  void TearDown() override {
    PRMPromiseBase::resetForTesting();
    env.drain();
  }
  size_t drain() { return env.drain(); }
  // Zero means that no promise is pending and no handler is queued or running.
  long groupCount() const { return PRMPromiseBase::dispatchGroup().count(); }

  testkit::ScopedEnv env;
  // Must stay declared after env: members are initialised in declaration order, and this
  // initialiser calls env.scheduler().
  platform::QueuePtr queue = env.scheduler().makeSerial("promise.test");
};

// ---- settlement

TEST_F(PromiseTest, SettlesOnceWithTheFirstOutcome) {
  // Each row settles its promise inside `make`, and exactly one of value and errorCode is set,
  // matching `fulfilled`.
  struct Case {
    const char* name;
    std::function<PRMPromise<int>()> make;
    bool fulfilled;
    std::optional<int> value;
    std::optional<int64_t> errorCode;
  };
  std::vector<Case> cases = {
      {"fulfil with a value",
       [] {
         auto p = PRMPromise<int>::pendingPromise();
         p.fulfill(3);
         return p;
       },
       true, 3, std::nullopt},
      {"fulfil with an error rejects",
       [] {
         auto p = PRMPromise<int>::pendingPromise();
         p.fulfill(err(7));
         return p;
       },
       false, std::nullopt, 7},
      {"reject",
       [] {
         auto p = PRMPromise<int>::pendingPromise();
         p.reject(err(8));
         return p;
       },
       false, std::nullopt, 8},
      {"a second fulfil is ignored",
       [] {
         auto p = PRMPromise<int>::pendingPromise();
         p.fulfill(1);
         // This call and the reject after it are both dropped: the value stays 1 and code 9 is
         // never seen.
         p.fulfill(2);
         p.reject(err(9));
         return p;
       },
       true, 1, std::nullopt},
      {"a fulfil after a reject is ignored",
       [] {
         auto p = PRMPromise<int>::pendingPromise();
         p.reject(err(4));
         p.fulfill(5);
         return p;
       },
       false, std::nullopt, 4},
      {"resolved with a value", [] { return PRMPromise<int>::resolvedWith(6); }, true, 6,
       std::nullopt},
      {"resolved with an error", [] { return PRMPromise<int>::resolvedWith(err(3)); }, false,
       std::nullopt, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.make();
    // There is no drain before these checks, because settling changes the state at once; only
    // handlers wait for a queue.
    EXPECT_FALSE(p.isPending());
    EXPECT_EQ(p.isFulfilled(), c.fulfilled);
    EXPECT_EQ(p.isRejected(), !c.fulfilled);
    EXPECT_EQ(p.value(), c.value);
    EXPECT_EQ(p.error().has_value(), c.errorCode.has_value());
    // error() is empty for a fulfilled promise, so it is dereferenced only in rows that expect a
    // code.
    if (c.errorCode) {
      EXPECT_EQ(p.error()->code, *c.errorCode);
    }
  }
  // The rows that began with pendingPromise() entered the group and left it on settling, without
  // any queue having run.
  EXPECT_EQ(groupCount(), 0);
}

// value() is an optional, so being fulfilled with null (present, and null inside) stays distinct
// from having no value.
TEST_F(PromiseTest, ResolvedWithNullValueIsFulfilledWithNull) {
  auto p = PRMPromise<platform::Value>::resolvedWith(platform::Value());
  EXPECT_TRUE(p.isFulfilled());
  ASSERT_TRUE(p.value());
  EXPECT_TRUE(p.value()->isNull());
}

TEST_F(PromiseTest, HandlersRunLaterOnTheirQueueInRegistrationOrder) {
  auto p = PRMPromise<int>::pendingPromise();
  std::vector<std::string> calls;
  auto record = [&](std::string name) {
    // `name` is copied into the handler because it is a parameter of record(), which has returned
    // long before the queue runs the handler.
    return [&, name](const int& v) {
      EXPECT_TRUE(queue->isCurrent());
      calls.push_back(name + std::to_string(v));
    };
  };
  auto never = [&](const Error&) { calls.push_back("reject"); };
  p.observeOnQueue(queue, record("a"), never);
  p.observeOnQueue(queue, record("b"), never);
  p.fulfill(1);
  p.fulfill(2);
  EXPECT_TRUE(calls.empty()) << "no handler runs inside fulfill";
  // Registered after both fulfil calls, this handler still gets the first value, hence "c1" and
  // not "c2", and it queues behind a and b.
  p.observeOnQueue(queue, record("c"), never);
  EXPECT_TRUE(calls.empty()) << "no handler runs inside observe, even when settled";
  drain();
  EXPECT_THAT(calls, ElementsAre("a1", "b1", "c1"));
  // A second drain finds nothing to run: a handler is used up by its one call.
  drain();
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(PromiseTest, DefaultQueueIsTheMainQueueUntilReplaced) {
  auto main = env.env().mainQueue();
  bool onMain = false;
  PRMPromise<int>::resolvedWith(1).then([&](int) { onMain = main->isCurrent(); });
  drain();
  EXPECT_TRUE(onMain);

  // This changes static state, which would reach later tests if the fixture did not reset it.
  PRMPromiseBase::setDefaultDispatchQueue(queue);
  bool onQueue = false;
  PRMPromise<int>::resolvedWith(1).then([&](int) { onQueue = queue->isCurrent(); });
  drain();
  EXPECT_TRUE(onQueue);
}

TEST_F(PromiseTest, BrokenPreconditionsRaiseWithTheParameterName) {
  auto p = PRMPromise<int>::pendingPromise();
  // Returns the raised reason, or "no exception" when the call goes through, so a missing check
  // shows up as a text mismatch. Exceptions of another type are not caught here.
  auto reason = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), platform::kInternalInconsistencyException);
      return e.reason();
    }
    return "no exception";
  };
  // Some rows pass several nulls and so pin down which one is reported: chainOnQueue with three
  // nulls names the queue, and attemptsOn with its last two arguments null names the work. No row
  // settles `p`, so all of them start from the same pending promise.
  std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { PRMPromiseBase::setDefaultDispatchQueue(nullptr); }, "queue"},
      {[&] {
         p.observeOnQueue(
             nullptr, [](int) {}, [](const Error&) {});
       },
       "queue"},
      {[&] { p.observeOnQueue(queue, nullptr, [](const Error&) {}); }, "onFulfill"},
      {[&] {
         p.observeOnQueue(
             queue, [](int) {}, nullptr);
       },
       "onReject"},
      {[&] { p.addPendingObject(nullptr); }, "object"},
      {[&] { (void)p.thenOn(queue, std::function<int(int)>()); }, "work"},
      {[&] { (void)p.catch_(nullptr); }, "reject"},
      {[&] { (void)p.recover(nullptr); }, "recovery"},
      {[&] { (void)p.validate(nullptr); }, "predicate"},
      {[&] { (void)PRMPromise<int>::do_(nullptr); }, "work"},
      {[&] { (void)PRMPromise<int>::race({}); }, ""},
      {[&] { (void)p.chainOnQueue<int>(nullptr, nullptr, nullptr); }, "queue"},
      {[&] { (void)p.thenOn(nullptr, [](int v) { return v; }); }, "queue"},
      {[&] { (void)p.alwaysOn(queue, nullptr); }, "work"},
      {[&] {
         (void)p.reduceOn<int>(nullptr, {1}, [](const int& a, const int& b) { return a + b; });
       },
       "queue"},
      {[&] { (void)p.reduceOn<int>(queue, {1}, nullptr); }, "reducer"},
      {[&] { (void)PRMPromise<int>::wrapObjectCompletionOn(queue, nullptr); }, "work"},
      {[&] { (void)PRMPromise<int>::allOn(nullptr, {}); }, "queue"},
      {[&] { (void)PRMPromise<int>::anyOn(nullptr, {}); }, "queue"},
      {[&] { (void)PRMPromise<int>::raceOn(nullptr, {p}); }, "queue"},
      {[&] { (void)PRMPromise<int>::asyncOn(nullptr, [](auto, auto) {}); }, "queue"},
      {[&] { (void)PRMPromise<int>::asyncOn(queue, nullptr); }, "work"},
      {[&] { (void)PRMPromise<int>::doOn(nullptr, [] { return PRMResolution<int>(1); }); },
       "queue"},
      {[&] {
         (void)PRMPromise<int>::attemptsOn(nullptr, 1, 0, nullptr,
                                           [] { return PRMResolution<int>(1); });
       },
       "queue"},
      {[&] { (void)PRMPromise<int>::attemptsOn(queue, 1, 0, nullptr, nullptr); }, "work"},
      {[&] { (void)p.delayOn(nullptr, 1); }, "queue"},
      {[&] { (void)p.timeoutOn(nullptr, 1); }, "queue"},
  };
  for (const auto& [call, name] : cases) {
    // A row without a parameter name expects the fixed message about having no promises.
    if (name.empty()) {
      EXPECT_EQ(reason(call), "No promises to observe");
    } else {
      EXPECT_EQ(reason(call), "Invalid parameter not satisfying: " + name);
    }
  }
}

// MatchesRegex has to match the whole text, so the address is a pattern, the pending form must end
// right after its state, and the tail of the error's own description is left open.
TEST_F(PromiseTest, DescriptionNamesTheStateAndOutcome) {
  auto pending = PRMPromise<int>::pendingPromise();
  EXPECT_THAT(pending.description(), MatchesRegex("<PRMPromise 0x[0-9a-f]+> Pending"));
  EXPECT_THAT(PRMPromise<int>::resolvedWith(42).description(),
              MatchesRegex("<PRMPromise 0x[0-9a-f]+> Fulfilled: 42"));
  EXPECT_THAT(PRMPromise<int>::resolvedWith(err(5)).description(),
              MatchesRegex("<PRMPromise 0x[0-9a-f]+> Rejected: Error Domain=test Code=5 .*"));
}

// ---- chaining

TEST_F(PromiseTest, ChainsFollowTheTransformsAnswers) {
  // A null transform passes its side of the outcome through unchanged. A transform answers with a
  // resolution, which may be a value (5 becomes 10), an error or another promise, and that answer
  // alone decides how the chained promise settles.
  struct Case {
    const char* name;
    PRMResolution<int> source;
    std::function<PRMResolution<int>(const int&)> onFulfill;
    std::function<PRMResolution<int>(const Error&)> onReject;
    std::optional<int> value;
    std::optional<int64_t> errorCode;
  };
  std::vector<Case> cases = {
      {"no transforms keep a value", 5, nullptr, nullptr, 5, std::nullopt},
      {"no transforms keep an error", err(2), nullptr, nullptr, std::nullopt, 2},
      {"a fulfil transform's value", 5, [](const int& v) { return v * 2; }, nullptr, 10,
       std::nullopt},
      {"a fulfil transform's error rejects", 5, [](const int&) { return err(3); }, nullptr,
       std::nullopt, 3},
      {"a reject transform's value fulfils", err(2), nullptr, [](const Error&) { return 9; }, 9,
       std::nullopt},
      {"a settled promise is adopted", 1,
       [](const int&) { return PRMPromise<int>::resolvedWith(err(6)); }, nullptr, std::nullopt, 6},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = PRMPromise<int>::resolvedWith(c.source);
    auto chained = source.chainOnQueue<int>(queue, c.onFulfill, c.onReject);
    // The source is already settled, yet the chained promise stays pending until its handler has
    // run on the queue.
    EXPECT_TRUE(chained.isPending());
    drain();
    EXPECT_EQ(chained.value(), c.value);
    EXPECT_EQ(chained.error().has_value(), c.errorCode.has_value());
    if (c.errorCode) {
      EXPECT_EQ(chained.error()->code, *c.errorCode);
    }
  }
}

TEST_F(PromiseTest, AReturnedPendingPromiseIsAdoptedWhenItSettles) {
  // The returned promise is followed on the chain's own queue, not the default one.
  auto held = env.scheduler().makeSerial("promise.held");
  // While suspended, this queue runs nothing in a drain. If the inner promise were followed on the
  // default queue, "late" would never reach the chained promise.
  held->suspend();
  PRMPromiseBase::setDefaultDispatchQueue(held);
  auto inner = PRMPromise<std::string>::pendingPromise();
  auto chained = PRMPromise<int>::resolvedWith(1).thenOn(queue, [inner](int) { return inner; });
  // Runs the transform, which answers with a promise that is itself pending, so the chain has
  // nothing to settle with yet.
  drain();
  EXPECT_TRUE(chained.isPending());
  inner.fulfill(std::string("late"));
  drain();
  EXPECT_EQ(chained.value(), "late");
  held->resume();
}

TEST_F(PromiseTest, ChainsKeepWorkingWhenOnlyTheSourceIsHeld) {
  auto source = PRMPromise<int>::pendingPromise();
  std::vector<int> seen;
  // Both chained promises are temporaries that nobody here keeps, so the source has to hold them
  // through its observers. The value goes 1, then 1 + 1 = 2 in the second handler.
  source.thenOn(queue, [](int v) { return v + 1; }).thenOn(queue, [&](int v) {
    seen.push_back(v);
  });
  source.fulfill(1);
  drain();
  EXPECT_THAT(seen, ElementsAre(2));
}

// ---- the promise group

TEST_F(PromiseTest, GroupCountsPendingPromisesAndQueuedWork) {
  EXPECT_EQ(groupCount(), 0);
  auto p = PRMPromise<int>::pendingPromise();
  EXPECT_EQ(groupCount(), 1);
  // The result is discarded but still counted, because `p` keeps it alive through the registered
  // handler.
  p.thenOn(queue, [](int v) { return v; });  // the chained promise is pending too
  EXPECT_EQ(groupCount(), 2);
  // The count stays at 2 by exchange: `p` leaves the group as it settles, and its queued handler
  // enters. The chained promise is the other one until the drain settles it.
  p.fulfill(1);
  EXPECT_EQ(groupCount(), 2) << "the chained handler is queued";
  drain();
  EXPECT_EQ(groupCount(), 0);
}

TEST_F(PromiseTest, AHandlerCountsInTheGroupWhileItRuns) {
  auto settled = PRMPromise<int>::resolvedWith(1);  // settled from the start: never counted
  // Starts at -1, so a handler that never ran cannot be mistaken for one that saw an empty group.
  long whileRunning = -1;
  settled.observeOnQueue(
      queue, [&](int) { whileRunning = groupCount(); }, [](const Error&) {});
  drain();
  EXPECT_EQ(whileRunning, 1);
  EXPECT_EQ(groupCount(), 0);
}

TEST_F(PromiseTest, GroupReachesZeroWhenPromisesAreAbandoned) {
  {
    auto p = PRMPromise<int>::pendingPromise();
    auto chained = p.thenOn(queue, [](int v) { return v; }).catchOn(queue, [](const Error&) {});
    // The work runs in the drain below but drops both of its callbacks, so this promise can no
    // longer be settled and has to leave the group by being destroyed.
    auto work = PRMPromise<int>::asyncOn(queue, [](auto, auto) {});  // never settles
    drain();
    EXPECT_GT(groupCount(), 0);
  }
  // Checked without another drain: destroying a pending promise takes it out of the group, and
  // with it the chained ones that only it held.
  EXPECT_EQ(groupCount(), 0);
}

TEST_F(PromiseTest, GroupReachesZeroWhenQueuedWorkIsDropped) {
  {
    // A scheduler of its own, which nothing here drains. It is destroyed with the handler still
    // queued, and the handler's place in the group and the chained promise must go with it.
    testkit::ManualScheduler scheduler;
    auto doomed = scheduler.makeSerial("doomed");
    PRMPromise<int>::resolvedWith(1).thenOn(doomed, [](int v) { return v; });
    EXPECT_GT(groupCount(), 0);
  }
  drain();
  EXPECT_EQ(groupCount(), 0);
}

TEST_F(PromiseTest, LongPendingChainsAreDroppedWithoutExhaustingTheStack) {
  // With one nested destructor call per link, dropping the head would recurse 100000 levels deep,
  // so the links have to be released without such nesting.
  constexpr int kLinks = 100000;
  // A pending object that owns the next promise; releasing the object is what releases the next
  // link.
  struct Link {
    PRMPromise<int> next;
  };
  struct Case {
    const char* name;
    // Builds a chain in which each promise keeps the next one alive; answers its first link.
    std::function<PRMPromise<int>(const platform::QueuePtr&)> build;
  };
  const std::vector<Case> cases = {
      {"chained transforms",
       [](const platform::QueuePtr& q) {
         auto head = PRMPromise<int>::pendingPromise();
         auto link = head;
         // Only the head is returned, so each later promise lives through the one before it. The
         // head is never settled, so no transform runs.
         for (int i = 0; i < kLinks; ++i) link = link.thenOn(q, [](int v) { return v + 1; });
         return head;
       }},
      {"adopted promises",
       [](const platform::QueuePtr&) {
         // Each new promise follows the previous one, which holds it through its observer.
         auto head = PRMPromise<int>::pendingPromise();
         auto link = head;
         for (int i = 0; i < kLinks; ++i) {
           auto follower = PRMPromise<int>::pendingPromise();
           follower.fulfill(link);
           link = follower;
         }
         return head;
       }},
      {"pending objects",
       [](const platform::QueuePtr&) {
         auto head = PRMPromise<int>::pendingPromise();
         auto link = head;
         for (int i = 0; i < kLinks; ++i) {
           auto next = PRMPromise<int>::pendingPromise();
           link.addPendingObject(std::make_shared<Link>(Link{next}));
           link = next;
         }
         return head;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto head = c.build(queue);
      // The head and its 100000 links are all pending, which proves that the chain is really held
      // before the closing brace drops it.
      EXPECT_GE(groupCount(), kLinks);
    }
    EXPECT_EQ(groupCount(), 0);
  }
}

TEST_F(PromiseTest, PendingObjectsLiveUntilSettlement) {
  auto p = PRMPromise<int>::pendingPromise();
  auto object = std::make_shared<int>(1);
  std::weak_ptr<int> weak = object;
  p.addPendingObject(object);
  // From here the promise is the only owner, so the weak pointer shows exactly when it lets go.
  object.reset();
  EXPECT_FALSE(weak.expired());
  p.fulfill(1);
  // The release happens inside fulfill itself; no drain is needed.
  EXPECT_TRUE(weak.expired());

  // Once settled there is nothing left to keep alive for.
  auto late = std::make_shared<int>(2);
  std::weak_ptr<int> lateWeak = late;
  p.addPendingObject(late);
  late.reset();
  EXPECT_TRUE(lateWeak.expired());
}

}  // namespace

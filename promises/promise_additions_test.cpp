/*
 * Checks the promise combinators, chaining steps, timed steps and completion-handler wraps on a
 * scheduler that the tests move by hand. The fixture makes a serial queue of that scheduler the
 * default one, so queued handlers run only when a test calls drain() or advance(), and a result
 * can be inspected while it is still pending. Larger tests loop over tables of cases and compare
 * the value, the error code and the recorded handler calls. Where lifetime matters, the count of
 * the shared dispatch group must come back to zero.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "promises/promise.h"
#include "testing/scoped_env.h"

namespace {

using platform::Error;
using platform::Value;
using ::testing::ElementsAre;

// Tests give different errors different codes, so the code alone tells which one reached the
// result.
Error err(int64_t code) { return Error("test", code, "failure " + std::to_string(code)); }

// The error code of a rejected promise, or -1.
template <class T>
int64_t codeOf(const PRMPromise<T>& p) {
  // A pending promise also gives -1, so tests that expect success check the value or isFulfilled()
  // as well.
  return p.isRejected() ? p.error()->code : -1;
}

class PromiseCombinatorTest : public ::testing::Test {
 protected:
  // Forms without a queue argument, such as all() and delay(), use this queue.
  void SetUp() override { PRMPromiseBase::setDefaultDispatchQueue(queue); }
  void TearDown() override {
    // The shared promise settings are reset first, and work still queued by the test is then run
    // off so that it does not outlast the fixture.
    PRMPromiseBase::resetForTesting();
    env.drain();
  }
  size_t drain() { return env.drain(); }
  size_t advance(double seconds) { return env.scheduler().advance(seconds); }

  // Must stay above queue: members are initialised in declaration order, and queue is made from
  // this scheduler.
  testkit::ScopedEnv env;
  platform::QueuePtr queue = env.scheduler().makeSerial("combinators");
};

// ---- all, any, race

TEST_F(PromiseCombinatorTest, AllFulfilsWithEveryValueInInputOrder) {
  // One plain value, one pending promise and one settled promise cover the kinds of input that can
  // fulfil. The pending one sits in the middle, so a list in settling order would read 1, 3, 2 and
  // fail.
  auto late = PRMPromise<int>::pendingPromise();
  auto p = PRMPromise<int>::all({1, late, PRMPromise<int>::resolvedWith(3)});
  drain();
  EXPECT_TRUE(p.isPending());
  late.fulfill(2);
  drain();
  ASSERT_TRUE(p.isFulfilled());
  EXPECT_THAT(*p.value(), ElementsAre(1, 2, 3));

  auto none = PRMPromise<int>::all({});
  EXPECT_TRUE(none.isFulfilled()) << "fulfilled at once, with no work queued";
  EXPECT_TRUE(none.value()->empty());
  // Nothing may be scheduled for an empty list, as the result is already settled when it is
  // returned.
  EXPECT_EQ(env.scheduler().pending(), 0u);
}

TEST_F(PromiseCombinatorTest, AllRejects) {
  struct Case {
    const char* name;
    // Takes the pending promise from the loop, which keeps it alive and never settles it, so the
    // rejection cannot have waited for it.
    std::function<std::vector<PRMInput<int>>(PRMPromise<int> pending)> inputs;
    int64_t code;
  };
  // In the second case both inputs are rejected before all() is called. Their handlers run in
  // input order on the serial queue, so 5 arrives before 6.
  std::vector<Case> cases = {
      {"an error among the inputs, with another still pending",
       [](auto pending) {
         return std::vector<PRMInput<int>>{1, pending, err(4)};
       },
       4},
      {"the first rejection observed",
       [](auto) {
         return std::vector<PRMInput<int>>{PRMPromise<int>::resolvedWith(err(5)),
                                           PRMPromise<int>::resolvedWith(err(6))};
       },
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending = PRMPromise<int>::pendingPromise();
    auto p = PRMPromise<int>::all(c.inputs(pending));
    drain();
    EXPECT_EQ(codeOf(p), c.code);
  }
}

// A null Value is a proper fulfilment. It must count as settled and keep its slot rather than be
// taken for a missing value.
TEST_F(PromiseCombinatorTest, AllKeepsANullValueAtItsIndex) {
  auto p = PRMPromise<Value>::all({Value("a"), PRMPromise<Value>::resolvedWith(Value())});
  drain();
  ASSERT_TRUE(p.isFulfilled());
  EXPECT_EQ((*p.value())[0], Value("a"));
  EXPECT_TRUE((*p.value())[1].isNull());
}

TEST_F(PromiseCombinatorTest, AnyWaitsForEveryInput) {
  struct Case {
    const char* name;
    std::vector<PRMInput<int>> early;
    size_t lateAt;  // where the input settled last goes among the others
    // A resolution rather than an int, so the same fulfill() call can settle the late input with a
    // value or an error.
    PRMResolution<int> late;
    std::vector<int> outcomes;  // each input's value, or minus its error code
  };
  // In the first case the late input goes in at index 1, giving error 1, late, error 3. After it
  // is fulfilled with 2 the outcomes read {-1, 2, -3}, in input order although the middle one
  // settled last.
  std::vector<Case> cases = {
      {"errors first, then a value",
       {err(1), PRMPromise<int>::resolvedWith(err(3))},
       1,
       2,
       {-1, 2, -3}},
      {"a value first, then an error", {PRMPromise<int>::resolvedWith(1)}, 1, err(2), {1, -2}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto late = PRMPromise<int>::pendingPromise();
    auto inputs = c.early;
    inputs.insert(inputs.begin() + c.lateAt, late);
    auto p = PRMPromise<int>::any(inputs);
    drain();
    // The early inputs are all settled by now, so one unsettled input is enough to hold the result
    // back.
    EXPECT_TRUE(p.isPending());
    late.fulfill(c.late);
    drain();
    ASSERT_TRUE(p.isFulfilled());
    auto settled = *p.value();
    std::vector<int> outcomes;
    // Writing an error as its negated code lets one list of ints hold both kinds of outcome, as
    // the values used are positive.
    for (const auto& o : settled) outcomes.push_back(o.ok() ? o.value() : -o.error().code);
    EXPECT_EQ(outcomes, c.outcomes);
  }

  auto none = PRMPromise<int>::any({});
  EXPECT_TRUE(none.isFulfilled());
}

// Last means last to settle, not last in the list: second rejects with 2 while first is pending,
// and first then completes the set with 1.
TEST_F(PromiseCombinatorTest, AnyRejectsWithTheLastErrorWhenAllReject) {
  auto first = PRMPromise<int>::pendingPromise();
  auto second = PRMPromise<int>::pendingPromise();
  auto p = PRMPromise<int>::any({first, second});
  drain();
  second.reject(err(2));
  drain();
  first.reject(err(1));
  drain();
  EXPECT_EQ(codeOf(p), 1);
}

TEST_F(PromiseCombinatorTest, RaceSettlesLikeTheFirstInput) {
  auto slow = PRMPromise<int>::pendingPromise();
  auto fast = PRMPromise<int>::pendingPromise();
  auto p = PRMPromise<int>::race({slow, fast});
  drain();
  // Both inputs settle before the queue runs. The handler of the one settled first is queued
  // first, so error 9 wins although slow stands earlier in the list.
  fast.reject(err(9));
  slow.fulfill(1);
  drain();
  EXPECT_EQ(codeOf(p), 9);

  // The pending promises here can never settle, so these results can come only from the plain
  // inputs. The second list also shows that an error ahead of a value decides.
  auto plain = PRMPromise<int>::race({PRMPromise<int>::pendingPromise(), 7});
  auto plainError = PRMPromise<int>::race({PRMPromise<int>::pendingPromise(), err(8), 7});
  drain();
  EXPECT_EQ(plain.value(), 7);
  EXPECT_EQ(codeOf(plainError), 8);
}

// Inputs that nobody can settle any more must not keep each other, or the result, alive.
TEST_F(PromiseCombinatorTest, AbandonedInputsOfAllAnyAndRaceLeaveTheGroup) {
  struct Case {
    const char* name;
    // Returns nothing, so the result promise is dropped at once and only the inputs' observers can
    // still hold it.
    std::function<void(std::vector<PRMInput<int>>)> combine;
  };
  const std::vector<Case> cases = {
      {"all", [](auto inputs) { PRMPromise<int>::all(std::move(inputs)); }},
      {"any", [](auto inputs) { PRMPromise<int>::any(std::move(inputs)); }},
      {"race", [](auto inputs) { PRMPromise<int>::race(std::move(inputs)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block owns the inputs. One of them settles and two never do, so the handlers of
      // all and any run, find inputs still pending and return without settling anything.
      auto settled = PRMPromise<int>::pendingPromise();
      auto a = PRMPromise<int>::pendingPromise();
      auto b = PRMPromise<int>::pendingPromise();
      c.combine({a, b, settled});
      drain();
      settled.fulfill(1);
      drain();
      // Shows that the abandoned promises are counted while they live; without this the zero below
      // would prove little.
      EXPECT_GT(PRMPromiseBase::dispatchGroup().count(), 0);
    }
    // With a and b gone, their observers and the shared states must be gone too. A cycle between
    // inputs would keep the count above zero.
    EXPECT_EQ(PRMPromiseBase::dispatchGroup().count(), 0);
  }
}

// ---- async, do, retry

TEST_F(PromiseCombinatorTest, AsyncAndDoSettleFromTheirWork) {
  // Used by both async and do_, so one later fulfilment must reach two promises that follow it.
  auto adopted = PRMPromise<int>::pendingPromise();
  auto viaAsync = PRMPromise<int>::async([&](auto fulfill, auto) { fulfill(adopted); });
  auto rejected = PRMPromise<int>::async([](auto, auto reject) { reject(err(2)); });
  // Calling fulfill with an error rejects the promise, just as returning an error from do_ does.
  auto errorValue = PRMPromise<int>::async([](auto fulfill, auto) { fulfill(err(3)); });
  auto doValue = PRMPromise<int>::do_([] { return 4; });
  auto doError = PRMPromise<int>::do_([] { return err(5); });
  auto doPromise = PRMPromise<int>::do_([&] { return adopted; });
  EXPECT_TRUE(doValue.isPending()) << "the work runs later, on the queue";
  EXPECT_TRUE(rejected.isPending()) << "so does the async work";
  // The first drain runs the work while adopted is still pending; the second carries its value to
  // the two promises that follow it.
  drain();
  adopted.fulfill(1);
  drain();
  EXPECT_EQ(viaAsync.value(), 1);
  EXPECT_EQ(codeOf(rejected), 2);
  EXPECT_EQ(codeOf(errorValue), 3);
  EXPECT_EQ(doValue.value(), 4);
  EXPECT_EQ(codeOf(doError), 5);
  EXPECT_EQ(doPromise.value(), 1);
}

TEST_F(PromiseCombinatorTest, RetryRunsTheWorkAgainAfterTheDelay) {
  struct Case {
    const char* name;
    // Counts the retries allowed after the first run, which happens even when this is 0.
    long attempts;
    bool conditionAnswer;
    int succeedOnRun;  // 0: never
    int runs;
    // The remaining count passed to the condition at each failure; it stays empty when no retry
    // was left to ask about.
    std::vector<long> conditionSaw;
    std::optional<int> value;
    // Each failing run rejects with its own run number, so this also shows that the last error is
    // the one reported. It is -1 for success.
    int64_t code;
  };
  // In the last case runs 1 to 3 fail with 3, 2 and 1 retries left, and run 4 fails with none.
  // That gives four runs, three questions to the condition and error 4.
  std::vector<Case> cases = {
      {"one retry of a failing work", 1, true, 0, 2, {1}, std::nullopt, 2},
      {"a condition that refuses", 3, false, 0, 1, {3}, std::nullopt, 1},
      {"success on the second run", 3, true, 2, 2, {3}, 2, -1},
      {"no attempts", 0, true, 0, 1, {}, std::nullopt, 1},
      {"three retries count down", 3, true, 0, 4, {3, 2, 1}, std::nullopt, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    std::vector<long> saw;
    auto p = PRMPromise<int>::attempts(
        c.attempts, 2.0,
        [&](long remaining, const Error&) {
          saw.push_back(remaining);
          return c.conditionAnswer;
        },
        [&]() -> PRMResolution<int> {
          ++runs;
          // Success comes as a promise and failure as a plain error, so both ways of returning a
          // resolution pass through the retry.
          if (runs == c.succeedOnRun) return PRMPromise<int>::resolvedWith(runs);
          return err(runs);
        });
    EXPECT_EQ(runs, 1) << "the first try runs at once";
    drain();
    // Stops just short of the 2.0 second delay.
    advance(1.9);
    EXPECT_EQ(runs, 1) << "no retry before the delay";
    // Five steps are more than the three retries of the longest case need, so a retry too many
    // would show in the run count.
    for (int i = 0; i < 5; ++i) advance(2.0);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(saw, c.conditionSaw);
    EXPECT_EQ(p.value(), c.value);
    EXPECT_EQ(codeOf(p), c.code);
  }
}

// The form without arguments allows one retry after one second: nothing at 0.999, the second run
// at 1.0, and then rejection with that run's error, 2.
TEST_F(PromiseCombinatorTest, RetryShortFormsWaitOneSecond) {
  int runs = 0;
  auto p = PRMPromise<int>::retry([&]() -> PRMResolution<int> { return err(++runs); });
  advance(0.999);
  EXPECT_EQ(runs, 1);
  advance(0.001);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(codeOf(p), 2);
}

// ---- then, catch, recover, always, validate

TEST_F(PromiseCombinatorTest, InstanceStepsOnFulfilledAndRejectedReceivers) {
  // Each step is applied to a receiver fulfilled with 5 and to one rejected with 1. An expected
  // code of -1 goes with a value, and an empty value goes with a code.
  struct Case {
    const char* name;
    std::function<PRMPromise<int>(PRMPromise<int>, std::vector<std::string>&)> step;
    std::optional<int> onValue;  // outcome for a receiver fulfilled with 5
    int64_t onValueCode;
    std::vector<std::string> callsOnValue;
    std::optional<int> onError;  // outcome for a receiver rejected with 1
    int64_t onErrorCode;
    std::vector<std::string> callsOnError;
  };
  std::vector<Case> cases = {
      {"then",
       [](auto p, auto& calls) {
         // The handler's return becomes the new value, 5 + 1 = 6. A rejected receiver skips the
         // handler and keeps its error.
         return p.then([&calls](int v) {
           calls.push_back("then");
           return v + 1;
         });
       },
       6,
       -1,
       {"then"},
       std::nullopt,
       1,
       {}},
      {"catch",
       [](auto p, auto& calls) {
         // The handler only looks on: the error still reaches the new promise after it has run.
         return p.catch_([&calls](const Error&) { calls.push_back("catch"); });
       },
       5,
       -1,
       {},
       std::nullopt,
       1,
       {"catch"}},
      {"recover",
       [](auto p, auto& calls) {
         // What the handler returns replaces the error, so a receiver rejected with 1 ends
         // fulfilled with 0.
         return p.recover([&calls](const Error&) -> PRMResolution<int> {
           calls.push_back("recover");
           return 0;
         });
       },
       5,
       -1,
       {},
       0,
       -1,
       {"recover"}},
      {"recover with an error",
       [](auto p, auto&) {
         // A handler may also answer with another error, which takes the place of the first: 8
         // instead of 1.
         return p.recover([](const Error&) -> PRMResolution<int> { return err(8); });
       },
       5,
       -1,
       {},
       std::nullopt,
       8,
       {}},
      {"always",
       [](auto p, auto& calls) { return p.always([&calls] { calls.push_back("always"); }); },
       5,
       -1,
       {"always"},
       std::nullopt,
       1,
       {"always"}},
      {"validate passes",
       [](auto p, auto&) { return p.validate([](const int& v) { return v > 0; }); },
       5,
       -1,
       {},
       std::nullopt,
       1,
       {}},
      {"validate refuses",
       [](auto p, auto&) { return p.validate([](const int& v) { return v > 10; }); },
       std::nullopt,
       PRMPromiseErrorCodeValidationFailure,
       {},
       std::nullopt,
       1,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    auto fromValue = c.step(PRMPromise<int>::resolvedWith(5), calls);
    drain();
    EXPECT_EQ(fromValue.value(), c.onValue);
    EXPECT_EQ(codeOf(fromValue), c.onValueCode);
    EXPECT_EQ(calls, c.callsOnValue);
    // The steps hold a reference to this one vector, so the calls made for the fulfilled receiver
    // must be cleared before the rejected one is tried.
    calls.clear();
    auto fromError = c.step(PRMPromise<int>::resolvedWith(err(1)), calls);
    drain();
    EXPECT_EQ(fromError.value(), c.onError);
    EXPECT_EQ(codeOf(fromError), c.onErrorCode);
    EXPECT_EQ(calls, c.callsOnError);
  }
}

TEST_F(PromiseCombinatorTest, ValidationFailureIsInTheLibraryDomain) {
  auto p = PRMPromise<int>::resolvedWith(1).validate([](const int&) { return false; });
  drain();
  ASSERT_TRUE(p.isRejected());
  // Domain and code are spelled out here instead of using the library's constants, so a change to
  // those constants makes this test fail.
  EXPECT_EQ(p.error()->domain, "com.davazi.PRMPromises.Error");
  EXPECT_EQ(p.error()->code, 2);
}

// Starting from 4, the chain makes a string of four characters, then its size. The Result is
// unwrapped on the way, as the last handler takes a plain size_t, and a handler returning void
// leaves a promise of PRMVoid.
TEST_F(PromiseCombinatorTest, ThenChangesTheValueType) {
  auto p = PRMPromise<int>::resolvedWith(4)
               .then([](int v) { return std::string(static_cast<size_t>(v), 'x'); })
               .then([](const std::string& s) { return platform::Result<size_t>(s.size()); })
               .then([](size_t) {});
  drain();
  EXPECT_TRUE(p.isFulfilled());
  static_assert(std::is_same_v<decltype(p), PRMPromise<PRMVoid>>);
}

// ---- reduce, delay, timeout

TEST_F(PromiseCombinatorTest, ReduceFoldsTheItemsInOrder) {
  auto start = PRMPromise<std::string>::resolvedWith(std::string(">"));
  std::function<PRMResolution<std::string>(const std::string&, const int&)> append =
      [](const std::string& partial, const int& item) { return partial + std::to_string(item); };
  // Equality here means the same promise, not an equal value.
  EXPECT_EQ(start.reduce(std::vector<int>{}, append), start) << "the receiver itself for no items";

  // Each partial result feeds the next call: ">" becomes ">1", then ">12", then ">123".
  auto folded = start.reduce(std::vector<int>{1, 2, 3}, append);
  int calls = 0;
  // The receiver is already rejected, so its error must pass through without the function being
  // called for either item.
  auto failed = PRMPromise<std::string>::resolvedWith(err(4)).reduce(
      std::vector<int>{1, 2},
      std::function<PRMResolution<std::string>(const std::string&, const int&)>(
          [&](const std::string& s, const int&) {
            ++calls;
            return s;
          }));
  drain();
  EXPECT_EQ(folded.value(), ">123");
  EXPECT_EQ(codeOf(failed), 4);
  EXPECT_EQ(calls, 0);
}

TEST_F(PromiseCombinatorTest, DelayHoldsValuesButNotErrors) {
  // The clock starts when the handler receives the value, during the drain below at time zero, so
  // the value is due at 2.5.
  auto delayed = PRMPromise<int>::resolvedWith(1).delay(2.5);
  auto failed = PRMPromise<int>::resolvedWith(err(3)).delay(2.5);
  drain();
  EXPECT_TRUE(delayed.isPending());
  // The error is already there after the drain, with no time passed.
  EXPECT_EQ(codeOf(failed), 3);
  advance(2.4);
  EXPECT_TRUE(delayed.isPending());
  advance(0.1);
  EXPECT_EQ(delayed.value(), 1);
}

TEST_F(PromiseCombinatorTest, TimeoutRejectsOnlyWhenTheIntervalPassesFirst) {
  // The receiver is a temporary that nobody can settle, so only the timer can end this promise.
  auto never = PRMPromise<int>::pendingPromise().timeout(3);
  auto early = PRMPromise<int>::pendingPromise();
  auto kept = early.timeout(3);
  auto failing = PRMPromise<int>::pendingPromise();
  auto failed = failing.timeout(3);
  // One second of the three passes before the other two receivers settle, well inside their limit.
  advance(1);
  early.fulfill(8);
  failing.reject(err(5));
  drain();
  EXPECT_EQ(kept.value(), 8);
  EXPECT_EQ(codeOf(failed), 5);
  EXPECT_TRUE(never.isPending());
  // Completes the three seconds, so all three timers fire. Only the unsettled promise is rejected;
  // the checks at the end show that the other two keep their outcomes.
  advance(2);
  ASSERT_TRUE(never.isRejected());
  EXPECT_EQ(never.error()->domain, PRMPromiseErrorDomain);
  EXPECT_EQ(never.error()->code, PRMPromiseErrorCodeTimedOut);
  EXPECT_EQ(kept.value(), 8);
  EXPECT_EQ(codeOf(failed), 5);
}

// The result is dropped as soon as it is made. The timer still fires after a second, but finds no
// promise left and must leave the group count at zero.
TEST_F(PromiseCombinatorTest, AbandonedTimeoutDoesNothingWhenItFires) {
  { auto p = PRMPromise<int>::pendingPromise().timeout(1); }
  advance(1);
  EXPECT_EQ(PRMPromiseBase::dispatchGroup().count(), 0);
}

// ---- wraps

TEST_F(PromiseCombinatorTest, WrapsSettleFromTheirCompletionHandlers) {
  using P = PRMPromise<Value>;
  auto object = P::wrapObjectCompletion([](auto done) { done(Value("o")); });
  // An empty optional in the error position means success.
  auto fine = P::wrapErrorCompletion([](auto done) { done(std::nullopt); });
  auto failed = P::wrapErrorCompletion([](auto done) { done(err(1)); });
  // Given both a value and an error, the wrap takes the error.
  auto objectOrError = P::wrapObjectOrErrorCompletion([](auto done) { done(Value(2), err(2)); });
  auto errorOrObject =
      P::wrapErrorOrObjectCompletion([](auto done) { done(std::nullopt, Value(3)); });
  // A null first object without an error is still a success, and the pair keeps the null in its
  // place.
  auto pair = P::wrap2ObjectsOrErrorCompletion<Value, Value>(
      [](auto done) { done(Value(), Value("b"), std::nullopt); });
  // A completion handler may be called more than once; the first answer, true, must stand.
  auto twice = P::wrapBoolCompletion([](auto done) {
    done(true);
    done(false);
  });
  // A negative number is an ordinary value here, not a sign of failure.
  auto integer = P::wrapIntegerOrErrorCompletion([](auto done) { done(-4, std::nullopt); });
  auto real = P::wrapDoubleCompletion([](auto done) { done(0.5); });
  auto count = P::wrapIntegerCompletion([](auto done) { done(11); });
  auto no = P::wrapBoolCompletion([](auto done) { done(false); });
  auto nothing = P::wrapCompletion([](auto done) { done(); });
  // Every form that takes an error rejects with it, whatever else comes along.
  std::vector<std::pair<int64_t, std::function<std::optional<Error>()>>> rejected;
  // The wraps give promises of different value types, so each is stored behind a function that
  // returns only its error. The function holds a copy of the promise and is called after the
  // drain, once the outcome is known.
  auto keep = [&](int64_t code, auto promise) {
    rejected.emplace_back(code, [promise] { return promise.error(); });
  };
  keep(5, P::wrapErrorOrObjectCompletion([](auto done) { done(err(5), Value(5)); }));
  keep(6, P::wrap2ObjectsOrErrorCompletion<Value, Value>(
              [](auto done) { done(Value(1), Value(2), err(6)); }));
  // The value and the error disagree on purpose in these calls: true, 8 and 9.5 must all be
  // discarded.
  keep(7, P::wrapBoolOrErrorCompletion([](auto done) { done(true, err(7)); }));
  keep(8, P::wrapIntegerOrErrorCompletion([](auto done) { done(8, err(8)); }));
  keep(9, P::wrapDoubleOrErrorCompletion([](auto done) { done(9.5, err(9)); }));
  drain();
  for (const auto& [code, errorOf] : rejected) {
    auto error = errorOf();
    // Stops the test before an empty error is dereferenced, and prints the expected code to name
    // the failing wrap.
    ASSERT_TRUE(error) << code;
    EXPECT_EQ(error->code, code);
  }
  EXPECT_EQ(object.value(), Value("o"));
  EXPECT_TRUE(fine.isFulfilled());
  EXPECT_EQ(codeOf(failed), 1);
  EXPECT_EQ(codeOf(objectOrError), 2);
  EXPECT_EQ(errorOrObject.value(), Value(3));
  ASSERT_TRUE(pair.isFulfilled());
  EXPECT_TRUE(pair.value()->first.isNull());
  EXPECT_EQ(pair.value()->second, Value("b"));
  EXPECT_EQ(twice.value(), true);
  EXPECT_EQ(integer.value(), -4);
  EXPECT_EQ(real.value(), 0.5);
  EXPECT_EQ(count.value(), 11);
  EXPECT_EQ(no.value(), false);
  EXPECT_TRUE(nothing.isFulfilled());
}

TEST_F(PromiseCombinatorTest, QueueFormsRunOnTheirQueue) {
  auto other = env.scheduler().makeSerial("other");
  std::vector<std::string> where;
  // Notes whether the handler runs on the queue it was given. The default queue is a different
  // one, so a step that fell back to it would be recorded as "elsewhere".
  auto note = [&] { where.push_back(other->isCurrent() ? "other" : "elsewhere"); };
  auto p = PRMPromise<int>::doOn(other,
                                 [&]() -> PRMResolution<int> {
                                   note();
                                   return 1;
                                 })
               .thenOn(other,
                       [&](int v) {
                         note();
                         return v;
                       })
               .alwaysOn(other, note)
               .catchOn(other, [&](const Error&) { note(); });
  drain();
  // Three entries for four steps: do, then and always each ran once, and the catch handler was
  // skipped because nothing failed.
  EXPECT_THAT(where, ElementsAre("other", "other", "other"));
  EXPECT_EQ(p.value(), 1);
  EXPECT_EQ(PRMPromiseBase::dispatchGroup().count(), 0);
}

}  // namespace

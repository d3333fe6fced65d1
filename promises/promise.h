// PRMPromise<T>: a promise that starts pending and settles once, fulfilled with a T or
// rejected with a platform::Error. Handlers always run later, on the queue given with them
// (the default queue when none is given). Every pending promise and every queued piece of
// promise work is counted in one process-wide dispatch group.
//
// A PRMPromise is a handle: copies share one promise. A pending promise whose last handle
// (and every handler that could settle it) goes away leaves the group as it is destroyed.
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/format.h"
#include "platform/foundation/value.h"

// The value of a promise that carries nothing (the system's nil).
using PRMVoid = std::monostate;

inline constexpr const char* PRMPromiseErrorDomain = "com.davazi.PRMPromises.Error";
enum PRMPromiseErrorCode : int64_t {
  PRMPromiseErrorCodeTimedOut = 1,
  PRMPromiseErrorCodeValidationFailure = 2,
};

template <class T>
class PRMPromise;

// What settles a promise: a value fulfils, an error rejects, a promise is adopted.
template <class T>
class PRMResolution {
 public:
  PRMResolution(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  PRMResolution(platform::Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  PRMResolution(PRMPromise<T> promise) : v_(std::in_place_index<2>, std::move(promise)) {}
  PRMResolution(platform::Result<T> result)
      : v_(result.ok() ? Storage(std::in_place_index<0>, std::move(result).value())
                       : Storage(std::in_place_index<1>, result.error())) {}
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, platform::Error> &&
           !std::is_same_v<std::decay_t<U>, PRMPromise<T>>) PRMResolution(U&& value)
      : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  using Storage = std::variant<T, platform::Error, PRMPromise<T>>;
  Storage& storage() { return v_; }

 private:
  Storage v_;
};

// An input of all, any and race: a promise, or a plain value or error standing for a
// promise already settled with it.
template <class T>
class PRMInput {
 public:
  PRMInput(PRMPromise<T> promise) : v_(std::move(promise)) {}
  PRMInput(T value) : v_(std::in_place_index<1>, std::move(value)) {}
  PRMInput(platform::Error error) : v_(std::in_place_index<2>, std::move(error)) {}
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, platform::Error> &&
           !std::is_same_v<std::decay_t<U>, PRMPromise<T>>) PRMInput(U&& value)
      : v_(std::in_place_index<1>, T(std::forward<U>(value))) {}

  const PRMPromise<T>* promise() const { return std::get_if<0>(&v_); }
  const T* value() const { return std::get_if<1>(&v_); }
  const platform::Error* error() const { return std::get_if<2>(&v_); }

 private:
  std::variant<PRMPromise<T>, T, platform::Error> v_;
};

namespace promises::detail {

// Raises the platform's internal-inconsistency exception for a broken precondition.
[[noreturn]] void raiseInvalidParameter(const char* name);
[[noreturn]] void raise(const std::string& reason);
std::string describeError(const platform::Error& error);
std::string describeAddress(const void* address);

template <class F>
struct IsFunction : std::false_type {};
template <class S>
struct IsFunction<std::function<S>> : std::true_type {};

// Queues `block` on `queue` inside the promise group.
void asyncInGroup(const platform::QueuePtr& queue, std::function<void()> block);

// Drops `held` once the destructor running on this thread, and every one it leads to, has
// returned. A pending promise holds the promises chained to it through its observers; dropped
// at once, a long chain would nest one destructor per link until the stack ran out.
void releaseLater(std::shared_ptr<void> held);

template <class T>
struct ResolvedType {
  using type = std::decay_t<T>;
};
template <>
struct ResolvedType<void> {
  using type = PRMVoid;
};
template <class U>
struct ResolvedType<PRMPromise<U>> {
  using type = U;
};
template <class U>
struct ResolvedType<PRMResolution<U>> {
  using type = U;
};
template <class U>
struct ResolvedType<platform::Result<U>> {
  using type = U;
};

// Calls a value handler with the value, or with nothing when it takes nothing (PRMVoid).
template <class F, class T>
decltype(auto) callWithValue(F& f, const T& value) {
  if constexpr (std::is_invocable_v<F&, const T&>) {
    return f(value);
  } else {
    static_assert(std::is_invocable_v<F&>, "the handler must take the value or nothing");
    return f();
  }
}

template <class F, class T>
using HandlerResult = decltype(callWithValue(std::declval<F&>(), std::declval<const T&>()));

// Runs a handler and turns what it answers into a resolution (void answers PRMVoid).
template <class U, class F, class... A>
PRMResolution<U> resolve(F& f, const A&... args) {
  if constexpr (std::is_void_v<decltype(callWithValue(f, args...))>) {
    callWithValue(f, args...);
    return PRMResolution<U>(PRMVoid{});
  } else {
    return PRMResolution<U>(callWithValue(f, args...));
  }
}

}  // namespace promises::detail

// The parts shared by every PRMPromise<T>: the default queue and the promise group.
class PRMPromiseBase {
 public:
  // The queue of every form without a queue argument: the one set here, else Env's main queue.
  static platform::QueuePtr defaultDispatchQueue();
  static void setDefaultDispatchQueue(platform::QueuePtr queue);
  // Empty exactly when no promise is pending and no promise work is queued.
  static platform::DispatchGroup& dispatchGroup();
  // Forgets the queue set with setDefaultDispatchQueue.
  static void resetForTesting();
};

template <class T>
class PRMPromise : public PRMPromiseBase {
  struct State;

 public:
  using ValueType = T;
  using FulfillFn = std::function<void(PRMResolution<T>)>;
  using RejectFn = std::function<void(platform::Error)>;

  // ---- core

  static PRMPromise pendingPromise() { return PRMPromise(std::make_shared<State>(true)); }
  // Already settled with the value or error; a promise given here stands for itself.
  static PRMPromise resolvedWith(PRMResolution<T> resolution) {
    auto s = std::make_shared<State>(false);
    auto& v = resolution.storage();
    if (auto* value = std::get_if<0>(&v)) {
      s->state = 1;
      s->value = std::move(*value);
    } else if (auto* error = std::get_if<1>(&v)) {
      s->state = 2;
      s->error = std::move(*error);
    } else {
      return std::get<2>(v);
    }
    return PRMPromise(std::move(s));
  }

  // An error rejects instead; a promise is adopted. Settling a settled promise does nothing.
  void fulfill(PRMResolution<T> resolution) const {
    auto& v = resolution.storage();
    if (auto* value = std::get_if<0>(&v)) {
      settle(1, std::move(*value), {});
    } else if (auto* error = std::get_if<1>(&v)) {
      settle(2, {}, std::move(*error));
    } else {
      adopt(std::get<2>(v), defaultDispatchQueue());
    }
  }
  void reject(platform::Error error) const { settle(2, {}, std::move(error)); }

  bool isPending() const { return stateIs(0); }
  bool isFulfilled() const { return stateIs(1); }
  bool isRejected() const { return stateIs(2); }
  std::optional<T> value() const {
    std::lock_guard lock(s_->lock);
    return s_->value;
  }
  std::optional<platform::Error> error() const {
    std::lock_guard lock(s_->lock);
    return s_->error;
  }

  // Keeps `object` alive while the promise is pending.
  void addPendingObject(std::shared_ptr<void> object) const {
    if (!object) promises::detail::raiseInvalidParameter("object");
    std::lock_guard lock(s_->lock);
    if (s_->state == 0) s_->pendingObjects.push_back(std::move(object));
  }

  // Exactly one handler runs later on `queue`, once the promise is settled.
  void observeOnQueue(const platform::QueuePtr& queue, std::function<void(const T&)> onFulfill,
                      std::function<void(const platform::Error&)> onReject) const {
    if (!queue) promises::detail::raiseInvalidParameter("queue");
    if (!onFulfill) promises::detail::raiseInvalidParameter("onFulfill");
    if (!onReject) promises::detail::raiseInvalidParameter("onReject");
    std::lock_guard lock(s_->lock);
    if (s_->state == 1) {
      promises::detail::asyncInGroup(queue, [onFulfill, v = *s_->value] { onFulfill(v); });
    } else if (s_->state == 2) {
      promises::detail::asyncInGroup(queue, [onReject, e = *s_->error] { onReject(e); });
    } else {
      s_->observers.push_back(
          [queue, onFulfill = std::move(onFulfill), onReject = std::move(onReject)](
              int state, const T* value, const platform::Error* error) {
            if (state == 1) {
              promises::detail::asyncInGroup(queue, [onFulfill, v = *value] { onFulfill(v); });
            } else if (state == 2) {
              promises::detail::asyncInGroup(queue, [onReject, e = *error] { onReject(e); });
            }
          });
    }
  }

  // A new promise settled by the transforms' answers on `queue`; a missing transform passes
  // the outcome through unchanged (so a missing fulfil transform needs U to be T).
  template <class U = T>
  PRMPromise<U> chainOnQueue(
      const platform::QueuePtr& queue, std::function<PRMResolution<U>(const T&)> chainedFulfill,
      std::function<PRMResolution<U>(const platform::Error&)> chainedReject) const {
    if (!queue) promises::detail::raiseInvalidParameter("queue");
    auto chained = PRMPromise<U>::pendingPromise();
    auto resolver = [chained, queue](PRMResolution<U> r) {
      chained.resolveOn(queue, std::move(r));
    };
    observeOnQueue(
        queue,
        [resolver, chainedFulfill](const T& value) {
          if (chainedFulfill) {
            resolver(chainedFulfill(value));
          } else if constexpr (std::is_same_v<U, T>) {
            resolver(PRMResolution<U>(value));
          }
        },
        [resolver, chainedReject](const platform::Error& error) {
          resolver(chainedReject ? chainedReject(error) : PRMResolution<U>(error));
        });
    return chained;
  }

  std::string description() const {
    std::lock_guard lock(s_->lock);
    std::string head = "<PRMPromise " + promises::detail::describeAddress(s_.get()) + ">";
    if (s_->state == 1) return head + " Fulfilled: " + describeValue(*s_->value);
    if (s_->state == 2) return head + " Rejected: " + promises::detail::describeError(*s_->error);
    return head + " Pending";
  }

  // Handles are equal when they share one promise.
  bool operator==(const PRMPromise& other) const { return s_ == other.s_; }

  // ---- combinators: each has a form on an explicit queue (…On) and one on the default queue

  // Fulfils with every value in input order, or rejects with the first error observed.
  static PRMPromise<std::vector<T>> allOn(const platform::QueuePtr& queue,
                                          std::vector<PRMInput<T>> allPromises);
  static PRMPromise<std::vector<T>> all(std::vector<PRMInput<T>> allPromises) {
    return allOn(defaultDispatchQueue(), std::move(allPromises));
  }

  // Once every input settled: the outcomes in input order when any fulfilled, else rejected
  // with the error observed last.
  static PRMPromise<std::vector<platform::Result<T>>> anyOn(const platform::QueuePtr& queue,
                                                            std::vector<PRMInput<T>> anyPromises);
  static PRMPromise<std::vector<platform::Result<T>>> any(std::vector<PRMInput<T>> anyPromises) {
    return anyOn(defaultDispatchQueue(), std::move(anyPromises));
  }

  // Settles like the first input to settle; a plain input settles it at once.
  static PRMPromise raceOn(const platform::QueuePtr& queue, std::vector<PRMInput<T>> promises);
  static PRMPromise race(std::vector<PRMInput<T>> promises) {
    return raceOn(defaultDispatchQueue(), std::move(promises));
  }

  static PRMPromise asyncOn(const platform::QueuePtr& queue,
                            std::function<void(FulfillFn, RejectFn)> work);
  static PRMPromise async(std::function<void(FulfillFn, RejectFn)> work) {
    return asyncOn(defaultDispatchQueue(), std::move(work));
  }

  static PRMPromise doOn(const platform::QueuePtr& queue, std::function<PRMResolution<T>()> work);
  static PRMPromise do_(std::function<PRMResolution<T>()> work) {
    return doOn(defaultDispatchQueue(), std::move(work));
  }

  // The work runs at once, then again after `delay` seconds for each error the condition
  // accepts, at most `attempts` more times.
  using RetryCondition = std::function<bool(long remaining, const platform::Error&)>;
  static PRMPromise attemptsOn(const platform::QueuePtr& queue, long attempts, double delay,
                               RetryCondition condition, std::function<PRMResolution<T>()> work);
  static PRMPromise attempts(long count, double delay, RetryCondition condition,
                             std::function<PRMResolution<T>()> work) {
    return attemptsOn(defaultDispatchQueue(), count, delay, std::move(condition), std::move(work));
  }
  static PRMPromise attemptsOn(const platform::QueuePtr& queue, long count,
                               std::function<PRMResolution<T>()> work) {
    return attemptsOn(queue, count, 1.0, nullptr, std::move(work));
  }
  static PRMPromise attempts(long count, std::function<PRMResolution<T>()> work) {
    return attemptsOn(defaultDispatchQueue(), count, std::move(work));
  }
  static PRMPromise retryOn(const platform::QueuePtr& queue,
                            std::function<PRMResolution<T>()> work) {
    return attemptsOn(queue, 1, std::move(work));
  }
  static PRMPromise retry(std::function<PRMResolution<T>()> work) {
    return retryOn(defaultDispatchQueue(), std::move(work));
  }

  // The work's answer settles the new promise; a rejection passes through.
  template <class F>
  auto thenOn(const platform::QueuePtr& queue, F work) const {
    using U = typename promises::detail::ResolvedType<promises::detail::HandlerResult<F, T>>::type;
    if (!queue) promises::detail::raiseInvalidParameter("queue");
    if constexpr (promises::detail::IsFunction<F>::value) {
      if (!work) promises::detail::raiseInvalidParameter("work");
    }
    return chainOnQueue<U>(
        queue, [work](const T& value) mutable { return promises::detail::resolve<U>(work, value); },
        nullptr);
  }
  template <class F>
  auto then(F work) const {
    return thenOn(defaultDispatchQueue(), std::move(work));
  }

  // Calls the handler on rejection; the new promise keeps the receiver's outcome.
  PRMPromise catchOn(const platform::QueuePtr& queue,
                     std::function<void(const platform::Error&)> reject) const {
    if (!reject) promises::detail::raiseInvalidParameter("reject");
    return chainOnQueue<T>(queue, nullptr, [reject](const platform::Error& error) {
      reject(error);
      return PRMResolution<T>(error);
    });
  }
  PRMPromise catch_(std::function<void(const platform::Error&)> reject) const {
    return catchOn(defaultDispatchQueue(), std::move(reject));
  }

  // The recovery's answer settles the new promise on rejection; a fulfilment passes through.
  PRMPromise recoverOn(const platform::QueuePtr& queue,
                       std::function<PRMResolution<T>(const platform::Error&)> recovery) const {
    if (!recovery) promises::detail::raiseInvalidParameter("recovery");
    return chainOnQueue<T>(queue, nullptr, std::move(recovery));
  }
  PRMPromise recover(std::function<PRMResolution<T>(const platform::Error&)> recovery) const {
    return recoverOn(defaultDispatchQueue(), std::move(recovery));
  }

  // Runs the work whatever the outcome; the new promise keeps the receiver's outcome.
  PRMPromise alwaysOn(const platform::QueuePtr& queue, std::function<void()> work) const {
    if (!work) promises::detail::raiseInvalidParameter("work");
    return chainOnQueue<T>(
        queue,
        [work](const T& value) {
          work();
          return PRMResolution<T>(value);
        },
        [work](const platform::Error& error) {
          work();
          return PRMResolution<T>(error);
        });
  }
  PRMPromise always(std::function<void()> work) const {
    return alwaysOn(defaultDispatchQueue(), std::move(work));
  }

  // A value the predicate refuses becomes a validation-failure rejection.
  PRMPromise validateOn(const platform::QueuePtr& queue,
                        std::function<bool(const T&)> predicate) const {
    if (!predicate) promises::detail::raiseInvalidParameter("predicate");
    return chainOnQueue<T>(
        queue,
        [predicate](const T& value) {
          if (predicate(value)) return PRMResolution<T>(value);
          return PRMResolution<T>(
              platform::Error(PRMPromiseErrorDomain, PRMPromiseErrorCodeValidationFailure));
        },
        nullptr);
  }
  PRMPromise validate(std::function<bool(const T&)> predicate) const {
    return validateOn(defaultDispatchQueue(), std::move(predicate));
  }

  // Folds the items into the value with one then step each; the receiver itself for none.
  template <class Item>
  PRMPromise reduceOn(const platform::QueuePtr& queue, std::vector<Item> items,
                      std::function<PRMResolution<T>(const T&, const Item&)> reducer) const {
    if (!queue) promises::detail::raiseInvalidParameter("queue");
    if (!reducer) promises::detail::raiseInvalidParameter("reducer");
    PRMPromise promise = *this;
    for (auto& item : items) {
      promise = promise.template chainOnQueue<T>(
          queue, [reducer, item](const T& partial) { return reducer(partial, item); }, nullptr);
    }
    return promise;
  }
  template <class Item>
  PRMPromise reduce(std::vector<Item> items,
                    std::function<PRMResolution<T>(const T&, const Item&)> reducer) const {
    return reduceOn(defaultDispatchQueue(), std::move(items), std::move(reducer));
  }

  // The value `interval` seconds after it arrives; an error at once.
  PRMPromise delayOn(const platform::QueuePtr& queue, double interval) const;
  PRMPromise delay(double interval) const { return delayOn(defaultDispatchQueue(), interval); }

  // The receiver's outcome, or a time-out rejection when `interval` seconds pass first.
  PRMPromise timeoutOn(const platform::QueuePtr& queue, double interval) const;
  PRMPromise timeout(double interval) const { return timeoutOn(defaultDispatchQueue(), interval); }

  // ---- wraps of completion-handler work

  using OptionalError = std::optional<platform::Error>;

  static PRMPromise<PRMVoid> wrapCompletionOn(const platform::QueuePtr& queue,
                                              std::function<void(std::function<void()>)> work) {
    return wrapOn<PRMVoid>(queue, work,
                           [](auto fulfill, auto) { return [fulfill] { fulfill(PRMVoid{}); }; });
  }
  static PRMPromise wrapObjectCompletionOn(const platform::QueuePtr& queue,
                                           std::function<void(std::function<void(T)>)> work) {
    return wrapOn<T>(queue, work,
                     [](auto fulfill, auto) { return [fulfill](T v) { fulfill(std::move(v)); }; });
  }
  static PRMPromise<PRMVoid> wrapErrorCompletionOn(
      const platform::QueuePtr& queue,
      std::function<void(std::function<void(OptionalError)>)> work) {
    return wrapOn<PRMVoid>(queue, work, [](auto fulfill, auto reject) {
      return [fulfill, reject](OptionalError e) { e ? reject(*e) : fulfill(PRMVoid{}); };
    });
  }
  static PRMPromise wrapObjectOrErrorCompletionOn(
      const platform::QueuePtr& queue,
      std::function<void(std::function<void(T, OptionalError)>)> work) {
    return wrapOn<T>(queue, work, [](auto fulfill, auto reject) {
      return [fulfill, reject](T v, OptionalError e) { e ? reject(*e) : fulfill(std::move(v)); };
    });
  }
  static PRMPromise wrapErrorOrObjectCompletionOn(
      const platform::QueuePtr& queue,
      std::function<void(std::function<void(OptionalError, T)>)> work) {
    return wrapOn<T>(queue, work, [](auto fulfill, auto reject) {
      return [fulfill, reject](OptionalError e, T v) { e ? reject(*e) : fulfill(std::move(v)); };
    });
  }
  template <class A, class B>
  static PRMPromise<std::pair<A, B>> wrap2ObjectsOrErrorCompletionOn(
      const platform::QueuePtr& queue,
      std::function<void(std::function<void(A, B, OptionalError)>)> work) {
    return wrapOn<std::pair<A, B>>(queue, work, [](auto fulfill, auto reject) {
      return [fulfill, reject](A a, B b, OptionalError e) {
        e ? reject(*e) : fulfill(std::pair<A, B>(std::move(a), std::move(b)));
      };
    });
  }
  static PRMPromise<bool> wrapBoolCompletionOn(
      const platform::QueuePtr& queue, std::function<void(std::function<void(bool)>)> work) {
    return wrapOn<bool>(queue, work,
                        [](auto fulfill, auto) { return [fulfill](bool v) { fulfill(v); }; });
  }
  static PRMPromise<bool> wrapBoolOrErrorCompletionOn(
      const platform::QueuePtr& queue,
      std::function<void(std::function<void(bool, OptionalError)>)> work) {
    return wrapOn<bool>(queue, work, [](auto fulfill, auto reject) {
      return [fulfill, reject](bool v, OptionalError e) { e ? reject(*e) : fulfill(v); };
    });
  }
  static PRMPromise<long> wrapIntegerCompletionOn(
      const platform::QueuePtr& queue, std::function<void(std::function<void(long)>)> work) {
    return wrapOn<long>(queue, work,
                        [](auto fulfill, auto) { return [fulfill](long v) { fulfill(v); }; });
  }
  static PRMPromise<long> wrapIntegerOrErrorCompletionOn(
      const platform::QueuePtr& queue,
      std::function<void(std::function<void(long, OptionalError)>)> work) {
    return wrapOn<long>(queue, work, [](auto fulfill, auto reject) {
      return [fulfill, reject](long v, OptionalError e) { e ? reject(*e) : fulfill(v); };
    });
  }
  static PRMPromise<double> wrapDoubleCompletionOn(
      const platform::QueuePtr& queue, std::function<void(std::function<void(double)>)> work) {
    return wrapOn<double>(queue, work,
                          [](auto fulfill, auto) { return [fulfill](double v) { fulfill(v); }; });
  }
  static PRMPromise<double> wrapDoubleOrErrorCompletionOn(
      const platform::QueuePtr& queue,
      std::function<void(std::function<void(double, OptionalError)>)> work) {
    return wrapOn<double>(queue, work, [](auto fulfill, auto reject) {
      return [fulfill, reject](double v, OptionalError e) { e ? reject(*e) : fulfill(v); };
    });
  }

  // The default-queue forms of the wraps.
  static PRMPromise<PRMVoid> wrapCompletion(std::function<void(std::function<void()>)> work) {
    return wrapCompletionOn(defaultDispatchQueue(), std::move(work));
  }
  static PRMPromise wrapObjectCompletion(std::function<void(std::function<void(T)>)> work) {
    return wrapObjectCompletionOn(defaultDispatchQueue(), std::move(work));
  }
  static PRMPromise<PRMVoid> wrapErrorCompletion(
      std::function<void(std::function<void(OptionalError)>)> work) {
    return wrapErrorCompletionOn(defaultDispatchQueue(), std::move(work));
  }
  static PRMPromise wrapObjectOrErrorCompletion(
      std::function<void(std::function<void(T, OptionalError)>)> work) {
    return wrapObjectOrErrorCompletionOn(defaultDispatchQueue(), std::move(work));
  }
  static PRMPromise wrapErrorOrObjectCompletion(
      std::function<void(std::function<void(OptionalError, T)>)> work) {
    return wrapErrorOrObjectCompletionOn(defaultDispatchQueue(), std::move(work));
  }
  template <class A, class B>
  static PRMPromise<std::pair<A, B>> wrap2ObjectsOrErrorCompletion(
      std::function<void(std::function<void(A, B, OptionalError)>)> work) {
    return wrap2ObjectsOrErrorCompletionOn<A, B>(defaultDispatchQueue(), std::move(work));
  }
  static PRMPromise<bool> wrapBoolCompletion(std::function<void(std::function<void(bool)>)> work) {
    return wrapBoolCompletionOn(defaultDispatchQueue(), std::move(work));
  }
  static PRMPromise<bool> wrapBoolOrErrorCompletion(
      std::function<void(std::function<void(bool, OptionalError)>)> work) {
    return wrapBoolOrErrorCompletionOn(defaultDispatchQueue(), std::move(work));
  }
  static PRMPromise<long> wrapIntegerCompletion(
      std::function<void(std::function<void(long)>)> work) {
    return wrapIntegerCompletionOn(defaultDispatchQueue(), std::move(work));
  }
  static PRMPromise<long> wrapIntegerOrErrorCompletion(
      std::function<void(std::function<void(long, OptionalError)>)> work) {
    return wrapIntegerOrErrorCompletionOn(defaultDispatchQueue(), std::move(work));
  }
  static PRMPromise<double> wrapDoubleCompletion(
      std::function<void(std::function<void(double)>)> work) {
    return wrapDoubleCompletionOn(defaultDispatchQueue(), std::move(work));
  }
  static PRMPromise<double> wrapDoubleOrErrorCompletion(
      std::function<void(std::function<void(double, OptionalError)>)> work) {
    return wrapDoubleOrErrorCompletionOn(defaultDispatchQueue(), std::move(work));
  }

 private:
  template <class U>
  friend class PRMPromise;

  using Observer = std::function<void(int, const T*, const platform::Error*)>;
  struct State {
    explicit State(bool pending) : inGroup(pending) {
      if (pending) dispatchGroup().enter();
    }
    ~State() {
      // An abandoned pending promise must not hold the group.
      if (inGroup && state == 0) dispatchGroup().leave();
      if (!observers.empty() || !pendingObjects.empty()) {
        promises::detail::releaseLater(
            std::make_shared<Held>(Held{std::move(observers), std::move(pendingObjects)}));
      }
    }
    struct Held {
      std::vector<Observer> observers;
      std::vector<std::shared_ptr<void>> pendingObjects;
    };
    std::recursive_mutex lock;
    int state = 0;  // 0 pending, 1 fulfilled, 2 rejected
    std::optional<T> value;
    std::optional<platform::Error> error;
    std::vector<Observer> observers;
    std::vector<std::shared_ptr<void>> pendingObjects;
    bool inGroup;
  };

  explicit PRMPromise(std::shared_ptr<State> s) : s_(std::move(s)) {}

  bool stateIs(int state) const {
    std::lock_guard lock(s_->lock);
    return s_->state == state;
  }

  // Calls `record` with the outcome as the promise settles (under its lock), or at once when
  // it has settled already; an observer registered afterwards is queued after the record.
  void onSettle(const Observer& record) const {
    std::lock_guard lock(s_->lock);
    if (s_->state == 0) {
      s_->observers.push_back(record);
    } else {
      record(s_->state, s_->value ? &*s_->value : nullptr, s_->error ? &*s_->error : nullptr);
    }
  }

  void settle(int state, std::optional<T> value, std::optional<platform::Error> error) const {
    std::lock_guard lock(s_->lock);
    if (s_->state != 0) return;  // the first outcome stands
    s_->state = state;
    s_->value = std::move(value);
    s_->error = std::move(error);
    s_->pendingObjects.clear();
    auto observers = std::move(s_->observers);
    s_->observers.clear();
    for (auto& observer : observers) {
      observer(state, s_->value ? &*s_->value : nullptr, s_->error ? &*s_->error : nullptr);
    }
    if (s_->inGroup) {
      s_->inGroup = false;
      dispatchGroup().leave();
    }
  }

  // Settles with a value or error, or follows a promise observed on `queue`.
  void resolveOn(const platform::QueuePtr& queue, PRMResolution<T> resolution) const {
    auto& v = resolution.storage();
    if (auto* other = std::get_if<2>(&v)) {
      adopt(*other, queue);
    } else {
      fulfill(std::move(resolution));
    }
  }
  void adopt(const PRMPromise& other, const platform::QueuePtr& queue) const {
    auto self = *this;
    other.observeOnQueue(
        queue, [self](const T& value) { self.settle(1, value, {}); },
        [self](const platform::Error& error) { self.reject(error); });
  }

  FulfillFn fulfillCallback(const platform::QueuePtr& queue) const {
    auto self = *this;
    return [self, queue](PRMResolution<T> r) { self.resolveOn(queue, std::move(r)); };
  }
  RejectFn rejectCallback() const {
    auto self = *this;
    return [self](platform::Error e) { self.reject(std::move(e)); };
  }

  template <class U, class Work, class MakeHandler>
  static PRMPromise<U> wrapOn(const platform::QueuePtr& queue, const Work& work,
                              MakeHandler makeHandler) {
    if (!work) promises::detail::raiseInvalidParameter("work");
    return PRMPromise<U>::asyncOn(queue,
                                  [work, makeHandler](typename PRMPromise<U>::FulfillFn fulfill,
                                                      typename PRMPromise<U>::RejectFn reject) {
                                    work(makeHandler(fulfill, reject));
                                  });
  }

  static std::string describeValue(const T& value) {
    if constexpr (std::is_constructible_v<platform::Value, const T&>) {
      return platform::Value(value).description();
    } else if constexpr (std::is_same_v<T, PRMVoid>) {
      return "(null)";
    } else {
      return "<value>";
    }
  }

  std::shared_ptr<State> s_;
};

#include "promises/promise_additions.h"

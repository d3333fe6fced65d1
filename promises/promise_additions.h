// The combinators of PRMPromise<T> that settle a promise of their own. Included by
// promise.h only.
#pragma once

namespace promises::detail {

// The inputs' outcomes as they settle. The handlers of all and any read every input's state
// here rather than through the inputs themselves: inputs that held each other from their
// observers would never be freed, nor leave the group, once abandoned.
template <class T>
struct InputStates {
  // All three vectors get their full size up front, so slot i belongs to input i in whatever order
  // the inputs settle. The optionals spare T a default constructor and keep "nothing recorded"
  // apart from a recorded null value.
  explicit InputStates(size_t n) : states(n, 0), values(n), errors(n) {}
  std::mutex lock;
  std::vector<int> states;  // 0 pending, 1 fulfilled, 2 rejected
  std::vector<std::optional<T>> values;
  std::vector<std::optional<platform::Error>> errors;

  // Callers hold the lock.
  bool all(int state) const {
    // With no inputs this would answer true; allOn returns before it creates any states for an
    // empty list.
    for (int s : states) {
      if (s != state) return false;
    }
    return true;
  }
  bool anyIs(int state) const {
    for (int s : states) {
      if (s == state) return true;
    }
    return false;
  }
};

}  // namespace promises::detail

// Fulfils with the values in input order once every input is fulfilled, or rejects with the first
// rejection delivered. With the inputs 1, a pending promise and 3, the states read {1, 0, 1} and
// the early handlers return without effect; when the promise settles they read {1, 1, 1} and its
// handler builds the list.
template <class T>
PRMPromise<std::vector<T>> PRMPromise<T>::allOn(const platform::QueuePtr& queue,
                                                std::vector<PRMInput<T>> allPromises) {
  if (!queue) promises::detail::raiseInvalidParameter("queue");
  using Result = PRMPromise<std::vector<T>>;
  if (allPromises.empty()) return Result::resolvedWith(std::vector<T>{});
  return Result::asyncOn(
      queue, [queue, inputs = std::move(allPromises)](typename Result::FulfillFn fulfill,
                                                      typename Result::RejectFn reject) {
        std::vector<PRMPromise> promises;
        promises.reserve(inputs.size());
        for (const auto& input : inputs) {
          // A plain error decides the result during this first pass, even when a promise earlier
          // in the list is already rejected.
          if (auto* error = input.error()) {
            reject(*error);  // nothing is observed
            return;
          }
          // Plain values become settled promises, so the loop below can treat the inputs alike.
          promises.push_back(input.promise() ? *input.promise() : resolvedWith(*input.value()));
        }
        auto states = std::make_shared<promises::detail::InputStates<T>>(promises.size());
        for (size_t i = 0; i < promises.size(); ++i) {
          // The fulfil handler judges by the shared states alone, so its own input must be
          // recorded there by the time it runs; if the last handler still saw a 0, the result
          // would stay pending. The error is not kept, because the reject handler receives it
          // directly.
          promises[i].onSettle([states, i](int state, const T* value, const platform::Error*) {
            std::lock_guard lock(states->lock);
            states->states[i] = state;
            if (value) states->values[i] = *value;
          });
          promises[i].observeOnQueue(
              queue,
              [states, fulfill](const T&) {
                std::vector<T> values;
                {
                  std::lock_guard lock(states->lock);
                  // If several inputs settled before their handlers ran, more than one handler
                  // gets past this check. Each then calls fulfill, and the first call decides the
                  // outcome.
                  if (!states->all(1)) return;
                  values.reserve(states->values.size());
                  for (const auto& value : states->values) values.push_back(*value);
                }
                // The list is built under the lock but delivered after its release, so nothing
                // that fulfill sets off runs while the mutex is held.
                fulfill(std::move(values));
              },
              [reject](const platform::Error& error) { reject(error); });
        }
      });
}

// Waits until no input is pending, then fulfils with one value or error per input if at least one
// was fulfilled, and rejects otherwise. Whichever handler finds no 0 left in the states settles
// the result.
template <class T>
PRMPromise<std::vector<platform::Result<T>>> PRMPromise<T>::anyOn(
    const platform::QueuePtr& queue, std::vector<PRMInput<T>> anyPromises) {
  if (!queue) promises::detail::raiseInvalidParameter("queue");
  using Outcomes = std::vector<platform::Result<T>>;
  using Result = PRMPromise<Outcomes>;
  if (anyPromises.empty()) return Result::resolvedWith(Outcomes{});
  return Result::asyncOn(queue, [queue, inputs = std::move(anyPromises)](
                                    typename Result::FulfillFn fulfill,
                                    typename Result::RejectFn reject) {
    std::vector<PRMPromise> promises;
    promises.reserve(inputs.size());
    for (const auto& input : inputs) {
      if (auto* promise = input.promise()) {
        promises.push_back(*promise);
      } else if (auto* value = input.value()) {
        promises.push_back(resolvedWith(*value));
      } else {
        // Unlike in allOn, a plain error does not end the work: it becomes a rejected promise and
        // takes its place among the outcomes.
        promises.push_back(resolvedWith(*input.error()));
      }
    }
    using States = promises::detail::InputStates<T>;
    auto states = std::make_shared<States>(promises.size());
    // The outcome of every input, in input order; called only once none is pending.
    auto combine = [](const States& s) {
      Outcomes outcomes;
      outcomes.reserve(s.states.size());
      for (size_t i = 0; i < s.states.size(); ++i) {
        if (s.states[i] == 1) {
          outcomes.emplace_back(*s.values[i]);
        } else if (s.states[i] == 2) {
          outcomes.emplace_back(*s.errors[i]);
        } else {
          // Both callers check anyIs(0) under the same lock before combining, so a pending slot
          // here means that rule was broken.
          promises::detail::raise("!promise.isPending");
        }
      }
      return outcomes;
    };
    for (size_t i = 0; i < promises.size(); ++i) {
      promises[i].onSettle([states, i](int state, const T* value, const platform::Error* error) {
        std::lock_guard lock(states->lock);
        states->states[i] = state;
        if (value) states->values[i] = *value;
        if (error) states->errors[i] = *error;
      });
      promises[i].observeOnQueue(
          queue,
          [states, fulfill, combine](const T&) {
            // The optional carries the outcomes out of the locked block, so that fulfill runs
            // without the lock.
            std::optional<Outcomes> outcomes;
            {
              std::lock_guard lock(states->lock);
              // No check for a fulfilled input is needed here, since this handler's own input is
              // one.
              if (states->anyIs(0)) return;
              outcomes = combine(*states);
            }
            fulfill(std::move(*outcomes));
          },
          [states, fulfill, reject, combine](const platform::Error& error) {
            std::optional<Outcomes> outcomes;
            {
              std::lock_guard lock(states->lock);
              if (states->anyIs(0)) return;
              // Stays empty when every input was rejected, and the result then takes the error of
              // the handler that is running. For two inputs rejected with 2 and later 1, the first
              // handler sees a 0 and returns, and the second rejects with 1.
              if (states->anyIs(1)) outcomes = combine(*states);
            }
            if (outcomes) {
              fulfill(std::move(*outcomes));
            } else {
              reject(error);
            }
          });
    }
  });
}

// Settles like whichever input settles first. An empty list raises an error, because nothing could
// ever settle the result.
template <class T>
PRMPromise<T> PRMPromise<T>::raceOn(const platform::QueuePtr& queue,
                                    std::vector<PRMInput<T>> promises) {
  if (!queue) promises::detail::raiseInvalidParameter("queue");
  if (promises.empty()) promises::detail::raise("No promises to observe");
  return asyncOn(queue, [queue, inputs = std::move(promises)](FulfillFn fulfill, RejectFn reject) {
    // Plain values and errors win over promises wherever they stand, and the first of them in
    // input order decides: {pending, 7} gives 7, and {pending, error 8, 7} rejects with 8.
    for (const auto& input : inputs) {
      if (auto* value = input.value()) {
        fulfill(*value);
        return;
      }
      if (auto* error = input.error()) {
        reject(*error);
        return;
      }
    }
    // The pass above returned on any plain input, so promise() is not null for the inputs that
    // reach this loop.
    for (const auto& input : inputs) {
      input.promise()->observeOnQueue(
          queue, [fulfill](const T& value) { fulfill(value); },
          [reject](const platform::Error& error) { reject(error); });
    }
  });
}

// Returns a pending promise at once and runs the work later on the queue, handing it the callbacks
// that settle that promise. The arguments are checked first, so a bad call raises in the caller
// rather than on the queue.
template <class T>
PRMPromise<T> PRMPromise<T>::asyncOn(const platform::QueuePtr& queue,
                                     std::function<void(FulfillFn, RejectFn)> work) {
  if (!queue) promises::detail::raiseInvalidParameter("queue");
  if (!work) promises::detail::raiseInvalidParameter("work");
  auto promise = pendingPromise();
  promises::detail::asyncInGroup(queue,
                                 [work = std::move(work), fulfill = promise.fulfillCallback(queue),
                                  reject = promise.rejectCallback()] { work(fulfill, reject); });
  return promise;
}

// Like asyncOn, but the work returns its resolution instead of calling back; a returned promise is
// followed until it settles.
template <class T>
PRMPromise<T> PRMPromise<T>::doOn(const platform::QueuePtr& queue,
                                  std::function<PRMResolution<T>()> work) {
  if (!queue) promises::detail::raiseInvalidParameter("queue");
  if (!work) promises::detail::raiseInvalidParameter("work");
  auto promise = pendingPromise();
  promises::detail::asyncInGroup(
      queue, [work = std::move(work), promise, queue] { promise.resolveOn(queue, work()); });
  return promise;
}

namespace promises::detail {

// One try of a retry: the work runs now; a refused error schedules the next try.
template <class T>
void retryAttempt(const PRMPromise<T>& result, const platform::QueuePtr& queue, long remaining,
                  double delay, const typename PRMPromise<T>::RetryCondition& condition,
                  const std::function<PRMResolution<T>()>& work) {
  // Captures by copy, including what the reference parameters refer to, because it may run long
  // after this call has returned. Exactly one of the two pointers is set.
  auto settle = [=](const T* value, const platform::Error* error) {
    if (!error) {
      result.fulfill(*value);
      return;
    }
    // remaining counts retries, not runs: with 3, work that keeps failing runs 4 times, and the
    // condition sees 3, 2 and 1. The condition is not asked once none remain, and an empty one
    // accepts every error.
    if (remaining >= 1 && (!condition || condition(remaining, *error))) {
      queue->after(delay,
                   [=] { retryAttempt(result, queue, remaining - 1, delay, condition, work); });
    } else {
      result.reject(*error);
    }
  };
  // Kept in a local because settle is handed pointers into its storage.
  auto resolution = work();
  auto& v = resolution.storage();
  if (auto* value = std::get_if<0>(&v)) {
    settle(value, nullptr);
  } else if (auto* error = std::get_if<1>(&v)) {
    settle(nullptr, error);
  } else {
    std::get<2>(v).observeOnQueue(
        queue, [settle](const T& value) { settle(&value, nullptr); },
        [settle](const platform::Error& error) { settle(nullptr, &error); });
  }
}

// Seconds as the whole nanoseconds a dispatch time holds.
inline double truncatedSeconds(double seconds) { return std::trunc(seconds * 1e9) / 1e9; }

}  // namespace promises::detail

template <class T>
PRMPromise<T> PRMPromise<T>::attemptsOn(const platform::QueuePtr& queue, long attempts,
                                        double delay, RetryCondition condition,
                                        std::function<PRMResolution<T>()> work) {
  if (!queue) promises::detail::raiseInvalidParameter("queue");
  if (!work) promises::detail::raiseInvalidParameter("work");
  auto result = pendingPromise();
  // Called directly rather than through the queue, so the first run of the work happens before
  // attemptsOn returns.
  promises::detail::retryAttempt(result, queue, attempts, promises::detail::truncatedSeconds(delay),
                                 condition, work);
  return result;
}

// Holds a value back for the interval, counted from when the handler receives it, and passes an
// error on without delay.
template <class T>
PRMPromise<T> PRMPromise<T>::delayOn(const platform::QueuePtr& queue, double interval) const {
  if (!queue) promises::detail::raiseInvalidParameter("queue");
  auto promise = pendingPromise();
  double seconds = promises::detail::truncatedSeconds(interval);
  observeOnQueue(
      queue,
      [promise, queue, seconds](const T& value) {
        // The value is copied into the timer's closure, since the reference is only good during
        // the handler.
        queue->after(seconds, [promise, value] { promise.fulfill(value); });
      },
      [promise](const platform::Error& error) { promise.reject(error); });
  return promise;
}

// Passes on the receiver's outcome unless the interval ends first. The timer is not cancelled when
// an outcome arrives; its late rejection leaves a settled promise as it was.
template <class T>
PRMPromise<T> PRMPromise<T>::timeoutOn(const platform::QueuePtr& queue, double interval) const {
  if (!queue) promises::detail::raiseInvalidParameter("queue");
  auto promise = pendingPromise();
  observeOnQueue(
      queue, [promise](const T& value) { promise.fulfill(value); },
      [promise](const platform::Error& error) { promise.reject(error); });
  // The timer holds the result weakly, so a result that everyone has dropped is freed before the
  // interval ends, and the timer then finds nothing to reject.
  std::weak_ptr<State> weak = promise.s_;
  queue->after(promises::detail::truncatedSeconds(interval), [weak] {
    if (auto state = weak.lock()) {
      PRMPromise(std::move(state))
          .reject(platform::Error(PRMPromiseErrorDomain, PRMPromiseErrorCodeTimedOut));
    }
  });
  return promise;
}

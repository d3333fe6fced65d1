// The combinators of PRMPromise<T> that settle a promise of their own. Included by
// promise.h only.
#pragma once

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
          if (auto* error = input.error()) {
            reject(*error);  // nothing is observed
            return;
          }
          promises.push_back(input.promise() ? *input.promise() : resolvedWith(*input.value()));
        }
        for (const auto& promise : promises) {
          promise.observeOnQueue(
              queue,
              [promises, fulfill](const T&) {
                std::vector<T> values;
                values.reserve(promises.size());
                for (const auto& p : promises) {
                  auto value = p.value();
                  if (!p.isFulfilled() || !value) return;
                  values.push_back(std::move(*value));
                }
                fulfill(std::move(values));
              },
              [reject](const platform::Error& error) { reject(error); });
        }
      });
}

template <class T>
PRMPromise<std::vector<platform::Result<T>>> PRMPromise<T>::anyOn(
    const platform::QueuePtr& queue, std::vector<PRMInput<T>> anyPromises) {
  if (!queue) promises::detail::raiseInvalidParameter("queue");
  using Outcomes = std::vector<platform::Result<T>>;
  using Result = PRMPromise<Outcomes>;
  if (anyPromises.empty()) return Result::resolvedWith(Outcomes{});
  return Result::asyncOn(
      queue, [queue, inputs = std::move(anyPromises)](typename Result::FulfillFn fulfill,
                                                      typename Result::RejectFn reject) {
        std::vector<PRMPromise> promises;
        promises.reserve(inputs.size());
        for (const auto& input : inputs) {
          if (auto* promise = input.promise()) {
            promises.push_back(*promise);
          } else if (auto* value = input.value()) {
            promises.push_back(resolvedWith(*value));
          } else {
            promises.push_back(resolvedWith(*input.error()));
          }
        }
        // The outcome of every input, in input order; called only once none is pending.
        auto combine = [promises] {
          Outcomes outcomes;
          outcomes.reserve(promises.size());
          for (const auto& p : promises) {
            if (auto value = p.value(); p.isFulfilled() && value) {
              outcomes.emplace_back(std::move(*value));
            } else if (auto error = p.error()) {
              outcomes.emplace_back(std::move(*error));
            } else {
              promises::detail::raise("!promise.isPending");
            }
          }
          return outcomes;
        };
        auto anyPending = [promises] {
          for (const auto& p : promises) {
            if (p.isPending()) return true;
          }
          return false;
        };
        auto anyFulfilled = [promises] {
          for (const auto& p : promises) {
            if (p.isFulfilled()) return true;
          }
          return false;
        };
        for (const auto& promise : promises) {
          promise.observeOnQueue(
              queue,
              [=](const T&) {
                if (!anyPending()) fulfill(combine());
              },
              [=](const platform::Error& error) {
                if (anyPending()) return;
                if (anyFulfilled()) {
                  fulfill(combine());
                } else {
                  reject(error);
                }
              });
        }
      });
}

template <class T>
PRMPromise<T> PRMPromise<T>::raceOn(const platform::QueuePtr& queue,
                                    std::vector<PRMInput<T>> promises) {
  if (!queue) promises::detail::raiseInvalidParameter("queue");
  if (promises.empty()) promises::detail::raise("No promises to observe");
  return asyncOn(queue, [queue, inputs = std::move(promises)](FulfillFn fulfill, RejectFn reject) {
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
    for (const auto& input : inputs) {
      input.promise()->observeOnQueue(
          queue, [fulfill](const T& value) { fulfill(value); },
          [reject](const platform::Error& error) { reject(error); });
    }
  });
}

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
  auto settle = [=](const T* value, const platform::Error* error) {
    if (!error) {
      result.fulfill(*value);
      return;
    }
    if (remaining >= 1 && (!condition || condition(remaining, *error))) {
      queue->after(delay,
                   [=] { retryAttempt(result, queue, remaining - 1, delay, condition, work); });
    } else {
      result.reject(*error);
    }
  };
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
  promises::detail::retryAttempt(result, queue, attempts, promises::detail::truncatedSeconds(delay),
                                 condition, work);
  return result;
}

template <class T>
PRMPromise<T> PRMPromise<T>::delayOn(const platform::QueuePtr& queue, double interval) const {
  if (!queue) promises::detail::raiseInvalidParameter("queue");
  auto promise = pendingPromise();
  double seconds = promises::detail::truncatedSeconds(interval);
  observeOnQueue(
      queue,
      [promise, queue, seconds](const T& value) {
        queue->after(seconds, [promise, value] { promise.fulfill(value); });
      },
      [promise](const platform::Error& error) { promise.reject(error); });
  return promise;
}

template <class T>
PRMPromise<T> PRMPromise<T>::timeoutOn(const platform::QueuePtr& queue, double interval) const {
  if (!queue) promises::detail::raiseInvalidParameter("queue");
  auto promise = pendingPromise();
  observeOnQueue(
      queue, [promise](const T& value) { promise.fulfill(value); },
      [promise](const platform::Error& error) { promise.reject(error); });
  std::weak_ptr<State> weak = promise.s_;
  queue->after(promises::detail::truncatedSeconds(interval), [weak] {
    if (auto state = weak.lock()) {
      PRMPromise(std::move(state))
          .reject(platform::Error(PRMPromiseErrorDomain, PRMPromiseErrorCodeTimedOut));
    }
  });
  return promise;
}

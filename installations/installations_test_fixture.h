// A fresh process for each installations test: the core's fixture with the promise
// library's state forgotten too.
#pragma once

#include "core/core_test_fixture.h"
#include "promises/promise.h"

namespace installationstest {

class InstallationsTest : public coretest::CoreTest {
 protected:
  explicit InstallationsTest(testkit::ScopedEnvOptions options = {})
      : coretest::CoreTest(std::move(options)) {
    PRMPromiseBase::resetForTesting();
  }
  ~InstallationsTest() override { PRMPromiseBase::resetForTesting(); }

  // The outcome of a promise once the queues have run.
  template <class T>
  platform::Result<T> settled(const PRMPromise<T>& promise) {
    env.drain();
    if (promise.isFulfilled()) return *promise.value();
    if (promise.isRejected()) return *promise.error();
    return platform::Error("installationstest", -1, "still pending");
  }
};

}  // namespace installationstest

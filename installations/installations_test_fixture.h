// A fresh process for each installations test: the core's fixture with the promise
// library's state forgotten too.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/core_test_fixture.h"
#include "core/heartbeat_logger.h"
#include "promises/promise.h"
#include "testing/fake_installations.h"
#include "testing/fake_services.h"
#include "testing/wait.h"
#include "utilities/service_addresses.h"

namespace installationstest {

class InstallationsTest : public coretest::CoreTest {
 protected:
  explicit InstallationsTest(testkit::ScopedEnvOptions options = {})
      : coretest::CoreTest(std::move(options)) {
    PRMPromiseBase::resetForTesting();
  }
  ~InstallationsTest() override { PRMPromiseBase::resetForTesting(); }

  // Drains the queues until `done` holds; replies arrive from the transport's thread.
  bool pumpUntil(const std::function<bool()>& done) {
    if (!testkit::stepUntil(done, [&] { return env.drain() > 0; })) return false;
    env.drain();
    return true;
  }

  // The outcome of a promise once it settled, the queues pumped meanwhile.
  template <class T>
  platform::Result<T> await(const PRMPromise<T>& promise) {
    pumpUntil([&] { return !promise.isPending(); });
    return settled(promise);
  }

  // The outcome of a promise once the queues have run.
  template <class T>
  platform::Result<T> settled(const PRMPromise<T>& promise) {
    env.drain();
    if (promise.isFulfilled()) return *promise.value();
    if (promise.isRejected()) return *promise.error();
    return platform::Error("installationstest", -1, "still pending");
  }
};

// A heartbeat logger with a fixed answer.
class FixedHeartbeatLogger : public RZRHeartbeatLoggerProtocol {
 public:
  explicit FixedHeartbeatLogger(std::optional<std::string> header) : header_(std::move(header)) {}
  void log() override {}
  long heartbeatCodeForToday() override { return 0; }
  void asyncHeaderValueWithCompletionHandler(
      std::function<void(std::optional<std::string>)> completion) override {
    completion(header_);
  }
  std::optional<std::string> headerValue() override { return header_; }

 private:
  std::optional<std::string> header_;
};

// A test against the loopback installations service, which every service address points at.
class ServiceTest : public InstallationsTest {
 protected:
  explicit ServiceTest(testkit::ScopedEnvOptions options = {})
      : InstallationsTest(std::move(options)) {
    env.env().process.environment[utilities::kServicesOverrideVariable] = services.baseURL();
  }
  // Work still in flight ends here, against the services, not in a later test.
  ~ServiceTest() override {
    pumpUntil([] { return PRMPromiseBase::dispatchGroup().count() == 0; });
  }

  std::vector<testkit::RecordedRequest> requests() const { return services.requests(); }

  testkit::FakeServices services;
  testkit::FakeInstallationsService installations{services};
};

}  // namespace installationstest

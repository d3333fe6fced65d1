/*
 * Holds the process's one reporting host behind a mutex and hands out shared pointers to it, or to
 * a host that does nothing while none is installed, so callers need no null check on the host
 * itself.
 */
#include "measurement/reporting/reporting_host.h"

#include <mutex>

#include "measurement/base/resets_for_testing.h"

namespace {

class NeutralHost : public APMReportingHost {
 public:
  void logInternalEvent(const std::string&, const std::string&, const platform::Value&) override {}
  void logInternalEvent(const std::string&, const std::string&, double,
                        const platform::Value&) override {}
  void setInternalUserProperty(const platform::Value&, const std::string&,
                               const std::string&) override {}
  // Callers must still test this result for null, even though they always get a host.
  std::shared_ptr<APMSessionReporter> sessionReporter() override { return nullptr; }
};

std::mutex& hostMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<APMReportingHost>& installed() {
  static std::shared_ptr<APMReportingHost> host;
  return host;
}

const bool registered = [] {
  APMAddResetForTesting([] { APMSetReportingHost(nullptr); });
  return true;
}();

}  // namespace

void APMSetReportingHost(std::shared_ptr<APMReportingHost> host) {
  (void)registered;
  std::lock_guard lock(hostMutex());
  installed() = std::move(host);
}

std::shared_ptr<APMReportingHost> APMCurrentReportingHost() {
  std::lock_guard lock(hostMutex());
  if (installed()) return installed();
  // Built on first need and then shared by later calls.
  static const auto neutral = std::make_shared<NeutralHost>();
  return neutral;
}

// Test support for the reporters: a host that records what they log and set, the application's
// activation as the platform posts it, and settings by key.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "measurement/base/extensions.h"
#include "measurement/base/test_support.h"
#include "measurement/config/remote_config.h"
#include "measurement/reporting/reporting_host.h"
#include "measurement/reporting/session_reporter.h"
#include "measurement/storage/persisted_config.h"

namespace apmtest {

// One recorded call. The timestamp stays empty when the overload without a time was used, so a
// test can tell which of the two was called.
struct LoggedEvent {
  std::string origin;
  std::string name;
  std::optional<double> timestamp;
  platform::Value parameters;

  // Gives a null value both when the parameters are not a map and when the key is absent. A key
  // stored with a null value looks the same here; has() tells them apart.
  platform::Value get(const std::string& key) const {
    const auto* map = parameters.mapIf();
    if (!map) return {};
    auto found = map->find(platform::Value(key));
    return found == map->end() ? platform::Value() : found->second;
  }
  int64_t integer(const std::string& key) const { return get(key).asInt(-1); }
  bool has(const std::string& key) const {
    const auto* map = parameters.mapIf();
    return map && map->count(platform::Value(key));
  }
};

// Events pile up in call order, while properties keep just the latest value for each name. Nothing
// in the class empties either, so a test that checks in stages has to clear them or allow for
// earlier entries.
class RecordingHost : public APMReportingHost {
 public:
  void logInternalEvent(const std::string& origin, const std::string& name,
                        const platform::Value& parameters) override {
    events.push_back({origin, name, std::nullopt, parameters});
  }
  void logInternalEvent(const std::string& origin, const std::string& name, double timestamp,
                        const platform::Value& parameters) override {
    events.push_back({origin, name, timestamp, parameters});
  }
  void setInternalUserProperty(const platform::Value& value, const std::string& name,
                               const std::string& origin) override {
    // A second set of the same name replaces the first, and the origin is dropped, so neither can
    // be checked afterwards.
    properties[name] = value;
    (void)origin;
  }
  // Null until a test assigns session.
  std::shared_ptr<APMSessionReporter> sessionReporter() override { return session; }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }
  // Walks from the newest event back and gives null when the name was not logged. The pointer
  // leads into events, so use it before anything else is logged: growth of the vector can leave it
  // dangling.
  const LoggedEvent* last(const std::string& name) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->name == name) return &*it;
    return nullptr;
  }

  std::vector<LoggedEvent> events;
  std::map<std::string, platform::Value> properties;
  std::shared_ptr<APMSessionReporter> session;
};

class ReportingTest : public MeasurementTest {
 protected:
  ReportingTest() {
    // The reset comes before the fetch, so that persisted_ is not an instance obtained before the
    // reset.
    APMPersistedConfig::resetForTesting();
    persisted_ = APMPersistedConfig::sharedInstance();
    host_ = std::make_shared<RecordingHost>();
    APMSetReportingHost(host_);
    // The screen-view reporter is there from launch, hearing the application's activation.
    APMScreenViewReporter::sharedInstance();
  }
  ~ReportingTest() override {
    // The host is shared and may outlive the fixture, so its session is released here and not left
    // to the host's destructor.
    host_->session.reset();
    APMPersistedConfig::resetForTesting();
  }

  void setSettings(const std::map<std::string, platform::Value>& values) {
    APMRemoteConfig::current()->setCachedValues(values);
  }
  void becomeActive() {
    env().notifications().post(APMApplicationDidBecomeActiveNotification());
    env().drain();
  }
  void resignActive() {
    env().notifications().post(APMApplicationWillResignActiveNotification());
    env().drain();
  }
  // Wall time and uptime move together, as they do on a running machine.
  void advance(double seconds) { env().scheduler().advance(seconds); }

  std::shared_ptr<APMPersistedConfig> persisted_;
  std::shared_ptr<RecordingHost> host_;
};

}  // namespace apmtest

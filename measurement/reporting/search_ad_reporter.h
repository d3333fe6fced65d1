// Asks the platform's ad attribution service, at most once a day and ten times in all across
// launches, whether the installation came from a search-ads campaign, and logs "_cmp" once
// when it did. Scheduling and attempts run on the engine's worker queue.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "measurement/base/alarm.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/runtime/runtime.h"

class APMPersistedConfig;

inline constexpr const char* kAPMSearchAdAttributionClass = "AAAttribution";

class APMSearchAdReporter : public std::enable_shared_from_this<APMSearchAdReporter> {
 public:
  // How "_cmp" reaches the engine: origin, name, parameters.
  using LogInternalEvent = std::function<void(const std::string& origin, const std::string& name,
                                              const platform::Value& parameters)>;

  // No reporter (logged) without a queue or a persisted configuration; none either once ten
  // attempts were made or a result is stored.
  static std::shared_ptr<APMSearchAdReporter> initWithWorkerQueue(
      platform::QueuePtr workerQueue, std::shared_ptr<APMPersistedConfig> persistedConfig,
      LogInternalEvent logInternalEvent);
  ~APMSearchAdReporter();

  void start();
  // The platform's attribution client (its class), when linked.
  platform::runtime::ClassPtr adClientInstance() const;
  void setSearchAdReporterEnabled(bool enabled);
  bool isSearchAdReporterEnabled() const;

  void scheduleSearchAdReport();
  void maybeLogIAdCampaignEvent();
  void fetchAttributionDetails();
  void requestAttributionPayloadWithToken(const std::string& token);
  void logCampaignEventWithSearchAdCampaign(bool attribution, const std::string& campaign,
                                            const std::string& term);
  void cancelScheduling();
  // The reply of the attribution service, as the request's completion sees it.
  void handleAttributionResponse(const std::optional<platform::Bytes>& body,
                                 const std::optional<platform::Error>& error);

  bool hasAlarm() const;

  APMSearchAdReporter(platform::QueuePtr queue, std::shared_ptr<APMPersistedConfig> config,
                      LogInternalEvent logInternalEvent);

 private:
  platform::QueuePtr queue_;
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  LogInternalEvent logInternalEvent_;
  mutable std::mutex mutex_;  // guards the alarm, the switch and the campaign record
  std::unique_ptr<APMAlarm> alarm_;
  bool enabled_ = false;
};

// First open, application and OS updates, and the first-open facts other parts read.
#include <filesystem>
#include <limits>

#include "measurement/base/aeu.h"
#include "measurement/base/monitor.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/analytics.h"
#include "measurement/engine/measurement.h"
#include "measurement/reporting/in_app_purchase_item.h"
#include "measurement/reporting/screen_view_reporter.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"
#include "platform/env/env.h"

using platform::Value;

namespace {

void log(int64_t level, int64_t code, const std::string& message, APMLogContexts contexts = {}) {
  APMMeasurement::monitor()->logWithLevel(level, code, message, std::move(contexts));
}

constexpr int64_t kMillisecondsPerHour = 3600000;

// Reads a persisted value leniently: numbers and text go through asInt, while null or another kind
// counts as 0. The "< 1" tests below can therefore treat a missing entry like a zero one.
int64_t storedInteger(const Value& value) {
  return value.isNumber() || value.isString() ? value.asInt() : 0;
}

}  // namespace

// Integer division drops the partial hour before one is added, so an exact hour also moves on:
// 3600001 gives 7200000, and 7200000 gives 10800000.
int64_t APMFirstOpenTimeRoundedUpToNextHour(int64_t milliseconds) {
  return (milliseconds / kMillisecondsPerHour + 1) * kMillisecondsPerHour;
}

bool APMMeasurement::isVersionSameAsOriginalVersion() const {
  // Without a store receipt there is no other installed version to compare with.
  auto receipt = APMAEU::appStoreRURL();
  // With an error_code the file test returns false instead of throwing, so a receipt path that
  // cannot be examined gives the same answer as no receipt.
  std::error_code ec;
  if (!receipt || !std::filesystem::is_regular_file(*receipt, ec)) return true;
  return APMParseVersion();
}

// Writes the attribute, then asks the database whether the name is there, because the write itself
// hands back no result here. A value stored earlier under the same name also passes. On false the
// reason has been logged under the caller's own codes, and both callers stop.
bool APMMeasurement::setFirstOpenPropertyOnWorkerQueue(const std::string& name, int64_t value,
                                                       double lastSetTimestamp,
                                                       int64_t queryFailureCode,
                                                       const std::string& queryFailureMessage,
                                                       int64_t missingCode,
                                                       const std::string& missingMessage) {
  if (auto attribute =
          APMUserAttribute::initWithOrigin("auto", name, APMValue(value), lastSetTimestamp))
    setUserAttributeOnWorkerQueue(*attribute);
  auto stored = database_->containsUserAttributeWithName(name);
  if (!stored.ok()) {
    log(1, queryFailureCode, queryFailureMessage, {APMLogContext(stored.error())});
    return false;
  }
  if (!*stored) {
    log(1, missingCode, missingMessage);
    return false;
  }
  return true;
}

// The "_fot" attribute is the marker that a first open was already handled. When it is present,
// this tidies the persisted values and starts or cleans up a session. When it is absent, it stores
// "_fi" and "_fot", sends "_f", then possibly a session start and "_e", and finally persists the
// first-open time.
void APMMeasurement::reportFirstOpenOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportFirstOpenOnWorkerQueue");
  if (!database_) return;
  auto hasFirstOpen = database_->containsUserAttributeWithName("_fot");
  // A failed query must not be taken for a missing marker, or an installation already counted
  // would report another first open. Nothing has been changed yet, so a later call can start over.
  if (!hasFirstOpen.ok()) {
    log(1, 23019, "Failed to query first open property. Error",
        {APMLogContext(hasFirstOpen.error())});
    return;
  }
  const int64_t previousCount = storedInteger(persistedConfig_->previousFirstOpenCount());
  const bool active = services_.reporters->isAppActive();
  auto config = remoteConfigInstance();
  if (*hasFirstOpen) {
    // Keeps the persisted count at 1 or more once "_fot" exists. Should the attribute later be
    // gone while this value remains, the path below sees an earlier first open and sends "_pfo" as
    // 1.
    if (previousCount < 1) persistedConfig_->setPreviousFirstOpenCount(Value(int64_t{1}));
    if (storedInteger(persistedConfig_->previousFirstOpenTimestamp()) < 1) {
      // The persisted first-open time is already in milliseconds, while initTimestamp_ is in
      // seconds and has to be multiplied by 1000.
      int64_t firstOpen = persistedConfig_->firstOpenTimestampMilliseconds();
      persistedConfig_->setPreviousFirstOpenTimestamp(
          Value(firstOpen >= 1 ? firstOpen : static_cast<int64_t>(initTimestamp_ * 1000)));
    }
    APMAnalytics::setDeferredAnalyticsCollection(Value());
    if (active) {
      reportSessionStartOnWorkerQueueWithTimestamp(initTimestamp_, false);
    } else if (services_.reporters->isSessionExpired()) {
      removeSessionUserPropertiesOnWorkerQueue();
    }
    persistedConfig_->setLoadTimestampValue(Value());
    return;
  }

  // A first open.
  int64_t firstOpenAfterInstall = previousCount >= 1 || isVersionSameAsOriginalVersion() ? 1 : 0;
  // Has to be read before the end of this method, where the same entry is overwritten with the
  // current first open. A stored 1500 dates "_fi" at 1.5 seconds; 0 means nothing is stored and
  // falls back to initTimestamp_.
  int64_t storedFirstOpen = persistedConfig_->firstOpenTimestampMilliseconds();
  double fiSetTime =
      storedFirstOpen != 0 ? static_cast<double>(storedFirstOpen) / 1000 : initTimestamp_;
  // "_fi" goes in before the "_fot" marker. If it fails, the marker is still absent and the next
  // call takes the first-open path again.
  if (!setFirstOpenPropertyOnWorkerQueue(
          "_fi", firstOpenAfterInstall, fiSetTime, 23161,
          "Failed to query first open after install property after setting it. Error", 23162,
          "Failed to set first open after install property"))
    return;
  const int64_t firstOpenMillis = static_cast<int64_t>(initTimestamp_ * 1000);
  // The attribute's value is rounded up to the hour, but its set time stays exact;
  // firstOpenTimestamp() returns that set time and not the value.
  if (!setFirstOpenPropertyOnWorkerQueue(
          "_fot", APMFirstOpenTimeRoundedUpToNextHour(firstOpenMillis), initTimestamp_, 23020,
          "Failed to query first open property after setting it. Error", 23021,
          "Failed to set first open property"))
    return;

  Value parameters = Value::map();
  if (!previousDMPAppID_.empty()) parameters.set(Value("_pdmp"), Value(previousDMPAppID_));
  parameters.set(Value("_pfo"), Value(previousCount >= 1 ? previousCount : int64_t{0}));
  // An earlier timestamp has meaning only beside an earlier count. Without a count of at least 1,
  // or with a time below 1, the entry is cleared and "_pft" is left out.
  if (previousCount < 1) {
    persistedConfig_->setPreviousFirstOpenTimestamp(Value());
  } else {
    int64_t previousTime = storedInteger(persistedConfig_->previousFirstOpenTimestamp());
    if (previousTime < 1) {
      persistedConfig_->setPreviousFirstOpenTimestamp(Value());
    } else {
      parameters.set(Value("_pft"), Value(previousTime));
      persistedConfig_->setPreviousFirstOpenTimestamp(Value(previousTime));
    }
  }
  // The complement of "_fi": 1 there gives 0 here, and 0 gives 1.
  parameters.set(Value("_uwa"), Value(1 - firstOpenAfterInstall));
  // Has to be read before the flag is cleared further down, once "_f" has been handed on.
  if (APMAnalytics::deferredAnalyticsCollection().asInt() == 1)
    parameters.set(Value("_dac"), Value(int64_t{1}));
  parameters.set(Value("_elt"),
                 Value(static_cast<int64_t>(platform::Env::current().clock->now() * 1000)));
  const bool efficient = config->efficientEngagementReportingEnabled();
  if (efficient) parameters.set(Value("_et"), Value(int64_t{1}));
  // Taken once, so that "_f" and the later "_e" carry the same screen even if the current one
  // changes in between.
  const Value screen = services_.reporters->screenParameters();
  if (auto event = APMEvent::initWithOrigin("auto", false, "_f", initTimestamp_, 0, parameters)) {
    event->addScreenParameters(screen);
    handleInternalEventOnWorkerQueue(std::move(*event));
  }
  APMAnalytics::setDeferredAnalyticsCollection(Value());
  persistedConfig_->setLoadTimestampValue(Value());
  if (active) reportSessionStartOnWorkerQueueWithTimestamp(initTimestamp_, false);
  if (!config->redundantEngagementRemovalEnabled()) {
    Value engagement{{Value("_et"), Value(int64_t{1})}};
    if (efficient) engagement.set(Value("_fr"), Value(int64_t{1}));
    if (auto event = APMEvent::initWithOrigin("auto", false, "_e", initTimestamp_, 0, engagement)) {
      event->addScreenParameters(screen);
      handleInternalEventOnWorkerQueue(std::move(*event));
    }
  }
  persistedConfig_->setFirstOpenTimestampMilliseconds(firstOpenMillis);
  // Passes a time one millisecond before the first open, so 5000 becomes 4999.
  reportStoredCampaignEventOnWorkerQueue(firstOpenMillis - 1);
}

// The new version is persisted before the event is logged, so a repeated call finds both equal and
// reports nothing. An empty previous version means there is nothing to compare with: it is stored
// without an event.
void APMMeasurement::reportAppUpdateOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportAppUpdateOnWorkerQueue");
  if (!identity_) return;
  std::string current = identity_->appVersion();
  std::string previous = persistedConfig_->appVersion().value_or("");
  if (current == previous) return;
  persistedConfig_->setAppVersion(current);
  if (!previous.empty())
    APMAnalytics::logInternalEventWithOrigin("auto", "_au", Value{{Value("_pv"), Value(previous)}});
}

// Follows the same store-then-log order as the application update, but needs no identity_, since
// the version comes from the environment.
void APMMeasurement::reportOSUpdateOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportOSUpdateOnWorkerQueue");
  std::string current = APMEnvironmentInfo::sharedInstance().deviceOSVersion();
  std::string previous = persistedConfig_->osVersion().value_or("");
  if (current == previous) return;
  persistedConfig_->setOSVersion(current);
  if (!previous.empty())
    APMAnalytics::logInternalEventWithOrigin("auto", "_ou", Value{{Value("_po"), Value(previous)}});
}

// A count below 1 is treated as 1 before one is subtracted: 0 and 1 both give "_pfo" 0, and 3
// gives 2.
Value APMMeasurement::firstOpenConsentedEventParams() {
  int64_t count = storedInteger(persistedConfig_->previousFirstOpenCount());
  Value out = Value::map();
  out.set(Value("_pfo"), Value(std::max<int64_t>(count, 1) - 1));
  // Becomes 1 only when "_fi" can be read and is below 1. Without a database, attribute or
  // successful read it stays 0.
  int64_t unmatched = 0;
  if (database_) {
    auto fi = database_->userAttributeWithName("_fi");
    if (fi.ok() && *fi) {
      const APMValue& value = (*fi)->value();
      double number =
          value.isInt64() ? static_cast<double>(value.int64Value()) : value.doubleValue();
      if (number < 1) unmatched = 1;
    }
  }
  out.set(Value("_uwa"), Value(unmatched));
  int64_t previousTime = storedInteger(persistedConfig_->previousFirstOpenTimestamp());
  // A count of 2 or more is the same as "_pfo" being at least 1, so the earlier time is not sent
  // without an earlier first open.
  if (count >= 2 && previousTime >= 1) out.set(Value("_pft"), Value(previousTime));
  return out;
}

// The caller's entries are copied last and win over the first-open defaults on the same key.
// Parameters that are not a map add nothing.
Value APMMeasurement::paramsWithAddedFirstOpenConsentedEventParams(const Value& parameters) {
  Value out = firstOpenConsentedEventParams();
  if (const auto* map = parameters.mapIf())
    for (const auto& [k, v] : *map) out.set(k, v);
  return out;
}

// Gives seconds, or 0 when the attributes cannot be read or there are none. Without "_fot" the
// earliest set time among the attributes stands in for it.
double APMMeasurement::firstOpenTimestamp() {
  if (!database_) return 0;
  auto properties = database_->userAttributesIncludingInternal(true);
  if (!properties.ok()) {
    log(1, 23123, "Unable to query current user properties. Error",
        {APMLogContext(properties.error())});
    return 0;
  }
  if (properties->empty()) {
    log(2, 23124, "Cannot extract first open timestamp. Empty user properties");
    return 0;
  }
  double earliest = std::numeric_limits<double>::max();
  for (const auto& property : *properties) {
    if (property.name() == "_fot") return property.lastSetTimestamp();
    earliest = std::min(earliest, property.lastSetTimestamp());
  }
  return earliest;
}

// Runs while the session number is still 0 and takes the lifetime count of "_s" events for it. If
// no aggregate is stored the number stays 0, and a later call may try again.
void APMMeasurement::backfillSessionNumber() {
  if (!database_ || persistedConfig_->sessionNumber() != 0) return;
  auto aggregates = database_->eventAggregatesWithName("_s");
  if (!aggregates.ok()) {
    log(1, 23063, "Unable to query event aggregates. Name, error",
        {APMLogContext("_s"), APMLogContext(aggregates.error())});
    return;
  }
  if (*aggregates) persistedConfig_->setSessionNumber((*aggregates)->lifetimeCount());
}

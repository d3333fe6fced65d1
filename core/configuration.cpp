/*
 * Holds two process-wide objects, one that announces and optionally stores the analytics switch,
 * and one that checks and passes on the logger level.
 */
#include "core/configuration.h"

#include "core/logger.h"
#include "platform/defaults/defaults.h"
#include "platform/env/env.h"
#include "platform/foundation/error.h"
#include "platform/foundation/format.h"
#include "platform/foundation/notifications.h"

std::shared_ptr<RZRAnalyticsConfiguration> RZRAnalyticsConfiguration::sharedInstance() {
  // Owned by a shared_ptr from the start, since postNotificationName() calls shared_from_this(),
  // which throws on an object without such an owner.
  static const auto shared = std::make_shared<RZRAnalyticsConfiguration>();
  return shared;
}

void RZRAnalyticsConfiguration::setAnalyticsCollectionEnabled(bool enabled, bool persistSetting) {
  if (persistSetting) {
    // Stored before the announcement, so an observer that reads the defaults finds the new state.
    // Without defaults the storing is skipped and the announcement still goes out.
    if (auto defaults = platform::UserDefaults::make(platform::Env::current().defaults)) {
      (void)defaults->setObject(static_cast<int64_t>(enabled ? kEnabled : kDisabled),
                                kRZRMeasurementEnabledStateKey);
      defaults->synchronize();
    }
  }
  postNotificationName(kRZRAnalyticsConfigurationSetEnabledNotification, platform::Value(enabled));
}

void RZRAnalyticsConfiguration::postNotificationName(const std::string& name,
                                                     const platform::Value& value) {
  // False and 0 are values, not null, so switching collection off is posted as well.
  if (name.empty() || value.isNull()) return;
  auto center = platform::Env::current().notifications;
  if (!center) return;
  platform::Value userInfo = platform::Value::map();
  userInfo.set(name, value);
  center->post(name, shared_from_this(), std::move(userInfo));
}

RZRConfiguration& RZRConfiguration::sharedInstance() {
  static auto* shared = new RZRConfiguration();
  return *shared;
}

void RZRConfiguration::setLoggerLevel(long level) {
  // Checked before anything is set, so a rejected level leaves the current one in place.
  if (level < DVULoggerLevelMin || level > DVULoggerLevelMax) {
    throw platform::Exception(platform::kInternalInconsistencyException,
                              platform::format("Invalid logger level, %ld", level),
                              platform::Value{{"source", "RZRConfiguration"}});
  }
  std::lock_guard lock(mutex_);
  RZRSetLoggerLevel(level);
}

long RZRConfiguration::loggerLevel() {
  std::lock_guard lock(mutex_);
  return RZRGetLoggerLevel();
}

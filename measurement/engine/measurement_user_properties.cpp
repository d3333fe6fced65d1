// User properties on the worker queue and the personalized-ads property.
#include <strings.h>

#include "measurement/base/monitor.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/measurement.h"
#include "measurement/engine/slots.h"
#include "measurement/messages/messages.h"
#include "measurement/rules/event_util.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"
#include "platform/env/env.h"
#include "platform/foundation/bundle.h"

using platform::Value;

namespace {

void log(int64_t level, int64_t code, const std::string& message, APMLogContexts contexts = {}) {
  APMMeasurement::monitor()->logWithLevel(level, code, message, std::move(contexts));
}

double now() { return platform::Env::current().clock->now(); }

platform::QueuePtr globalQueue() { return platform::Env::current().queues->global(); }

}  // namespace

// The attribute is copied into the task, so the caller's object need not outlive this call. An
// absent attribute is refused here, before scheduling, so the worker-queue step can take a plain
// reference.
void APMMeasurement::setUserAttribute(std::optional<APMUserAttribute> attribute) {
  if (!attribute) {
    log(3, 23079, "Attempted to set nil user property");
    return;
  }
  scheduleWeakly("APMMeasurement:3114", [attribute = *attribute](APMMeasurement& engine) {
    engine.setUserAttributeOnWorkerQueue(attribute);
  });
}

void APMMeasurement::removeUserAttribute(std::optional<APMUserAttribute> attribute) {
  if (!attribute) {
    log(3, 23074, "Attempted to remove nil user property");
    return;
  }
  scheduleWeakly("APMMeasurement:3069", [attribute = *attribute](APMMeasurement& engine) {
    engine.removeUserAttributeOnWorkerQueue(attribute);
  });
}

// Whether the engine is enabled is tested when the task runs, not when it was scheduled: a
// property set just before analytics is switched off is dropped. The database test here is also
// what lets the next method use database_ without testing it.
void APMMeasurement::setUserAttributeOnWorkerQueue(const APMUserAttribute& attribute) {
  if (!enabled_.load() || !database_) {
    log(7, 23081, "Analytics is disabled. User property not set");
    return;
  }
  setUserPropertyInDatabaseOnWorkerQueue(attribute);
}

void APMMeasurement::removeUserAttributeOnWorkerQueue(const APMUserAttribute& attribute) {
  if (!enabled_.load() || !database_) {
    log(7, 23076, "Analytics is disabled. User property not removed");
    return;
  }
  // The token is reset before the deletion and whatever its outcome, so removing "_id" ends
  // session stitching even when the row cannot be deleted.
  if (attribute.name() == "_id" && identity_) identity_->resetSessionStitchingToken();
  auto deleted = database_->deleteUserAttributeWithName(attribute.name());
  if (deleted.ok()) {
    log(7, 23078, "User property removed. Name", {APMLogContext(attribute.name())});
  } else {
    log(1, 23077, "Unable to remove user property. Name, error",
        {APMLogContext(attribute.name()), APMLogContext(deleted.error())});
  }
}

// Returns true only once the row is written. The existence query comes first because two later
// steps rest on it: an "_id" counts as changed only if one was stored, and the count limit applies
// only to new names. The caller must have made sure that database_ is set.
bool APMMeasurement::setUserPropertyInDatabaseOnWorkerQueue(const APMUserAttribute& attribute) {
  const std::string& name = attribute.name();
  auto exists = database_->containsUserAttributeWithName(name);
  if (!exists.ok()) {
    log(1, 23082, "Unable to query existence of user property. Name, error",
        {APMLogContext(name), APMLogContext(exists.error())});
    return false;
  }
  // Only a stored string that differs from the new value is a change of user. Going from "A" to
  // "B" resets the token and deletes "_lair"; setting "A" again, or a first "_id", touches
  // neither. With "_lair" gone, setLastAdvertisingIDResetUserPropertyOnWorkerQueue can write it
  // again for the new user.
  if (name == "_id" && *exists) {
    auto stored = database_->userAttributeWithName(name);
    if (stored.ok() && *stored && (*stored)->value().stringValue() &&
        (*stored)->value() != attribute.value()) {
      if (identity_) identity_->resetSessionStitchingToken();
      (void)database_->deleteUserAttributeWithName("_lair");
    }
  }
  if (name == "_npa") {
    // A value of another kind than the integer the engine writes still says, by its truth,
    // whether personalized ads are off; read as nothing it would grant them.
    const APMValue& value = attribute.value();
    updateAdPersonalizationConsentFromNPAValue(
        value.isInt64() ? value.int64Value() : int64_t{value.object().boolValue() ? 1 : 0});
  }
  // Overwriting a stored name adds no row, so it is allowed even when the limit is already
  // reached.
  if (!*exists) {
    // Public by name, whatever the origin: numeric public properties arrive as "auto".
    const bool isPublic = attribute.isPublic();
    // Public properties share one count across origins, with a limit from the remote config; the
    // others are counted per origin against a fixed limit.
    auto count = isPublic ? database_->publicUserAttributeCount()
                          : database_->userAttributeCountForOrigin(attribute.origin());
    int64_t limit = isPublic ? remoteConfigInstance()->maxPublicUserProperties()
                             : APMDatabaseUserAttributePerOriginMaxCount;
    if (!count.ok()) {
      log(1, 23083, "Unable to query user property count. Origin, error",
          {APMLogContext(attribute.origin()), APMLogContext(count.error())});
      return false;
    }
    // The count is taken before the insertion: with a limit of 25, a count of 24 lets the new name
    // in as the 25th and a count of 25 refuses it.
    if (*count >= limit) {
      log(3, 23084,
          "Unable to set user property. Reached limit on set user properties for origin. Origin, "
          "name, value",
          {APMLogContext(attribute.origin()), APMLogContext(name),
           APMLogContext(attribute.value().object())});
      APMLogErrorEventWithParameters(9, Value(name), 24, attribute.value().object());
      return false;
    }
  }
  auto written = database_->updateUserAttribute(attribute);
  if (!written.ok()) {
    log(1, 23085, "Unable to set user property. Name, value, error",
        {APMLogContext(name), APMLogContext(attribute.value().object()),
         APMLogContext(written.error())});
    return false;
  }
  log(7, 23087, "User property set. Name, value",
      {APMLogContext(name), APMLogContext(attribute.value().object())});
  return true;
}

// The callback gets an empty optional alike when the name is not stored, the read fails or there
// is no database; only the log tells a failed read apart. It runs on the global queue, so slow
// caller code does not hold up the worker queue.
void APMMeasurement::userAttributeWithName(const std::string& name,
                                           UserAttributeCallback callback) {
  if (!callback) {
    log(0, 23088, "userAttributeWithName callback is nil");
    return;
  }
  scheduleWeakly("APMMeasurement:3255", [name, callback](APMMeasurement& engine) {
    std::optional<APMUserAttribute> found;
    if (engine.database_) {
      auto stored = engine.database_->userAttributeWithName(name);
      if (stored.ok()) {
        found = *stored;
      } else {
        log(1, 23089, "Unable to get user attribute by name. Name", {APMLogContext(name)});
      }
    }
    globalQueue()->async([callback, found] { callback(found); });
  });
}

// A failed read or a missing database still calls back, with an empty map, so the caller is not
// left waiting.
void APMMeasurement::userPropertiesIncludingInternal(bool includeInternal,
                                                     UserPropertiesCallback callback) {
  if (!callback) {
    log(0, 23090, "Unable to retrieve user properties. Callback is nil");
    return;
  }
  scheduleWeakly("APMMeasurement:3310", [includeInternal, callback](APMMeasurement& engine) {
    Value result = Value::map();
    if (engine.database_) {
      auto all = engine.database_->userAttributesIncludingInternal(includeInternal);
      if (!all.ok()) {
        log(1, 23091, "Unable to retrieve user properties. Error", {APMLogContext(all.error())});
      } else {
        for (const auto& attribute : *all) {
          if (attribute.name().empty()) {
            log(3, 23092, "Cannot add invalid public user property name or value.");
            continue;
          }
          const APMValue& v = attribute.value();
          // Values of other kinds are left out of the map without a log line.
          if (v.isString() || v.isDouble() || v.isInt64())
            result.set(Value(attribute.name()), v.object());
        }
      }
    }
    globalQueue()->async([callback, result] { callback(result); });
  });
}

// The answer is the same constant for every origin; the origin is only checked for being
// non-empty. No engine state is read, so the worker queue is not involved.
void APMMeasurement::maxUserPropertiesForOrigin(const std::string& origin,
                                                std::function<void(int64_t)> callback) {
  if (origin.empty()) {
    log(0, 23093, "Origin for querying MaxUserProperties cannot be nil");
    return;
  }
  if (!callback) {
    log(0, 23094, "MaxUserProperties callback cannot be nil. Origin", {APMLogContext(origin)});
    return;
  }
  globalQueue()->async([callback] { callback(APMDatabaseUserAttributePerOriginMaxCount); });
}

bool APMMeasurement::hasUserPropertyUserIDOnWorkerQueue() {
  if (!database_) return false;
  auto exists = database_->containsUserAttributeWithName("_id");
  // A failed query reads as no user ID.
  return exists.ok() && *exists;
}

// Writes "_lair" only while an "_id" is stored and no "_lair" is, so an existing one keeps its
// original set time.
void APMMeasurement::setLastAdvertisingIDResetUserPropertyOnWorkerQueue() {
  auto hasID = database_->containsUserAttributeWithName("_id");
  if (!hasID.ok() || !*hasID) return;
  auto hasLair = database_->containsUserAttributeWithName("_lair");
  if (!hasLair.ok() || *hasLair) return;
  auto lair = APMUserAttribute::initWithOrigin("auto", "_lair", APMValue(int64_t{1}), now());
  if (lair) setUserPropertyInDatabaseOnWorkerQueue(*lair);
  // The early returns above leave this flag as it was; it is cleared only after the write has been
  // tried.
  if (identity_) identity_->setShouldSetLastAdvertisingIDResetUserProperty(false);
}

// Answers in the terms of "_npa", the reverse of the settings it reads: 1 turns personalization
// off, 0 allows it, and an empty result means no source decided. The first source with an answer
// wins: the persisted setting, the consent's own setting, the Info.plist key, then the consent
// default.
std::optional<int64_t> APMMeasurement::shouldDisableAdPersonalization() {
  Value allowed = persistedConfig_->allowPersonalizedAds();
  if (allowed.isNumber()) return allowed.asBool() ? 0 : 1;
  // The consent's own setting; its defaults come after the Info.plist key.
  if (services_.consent->settingsHoldAdPersonalization()) {
    if (auto consent = services_.consent->adPersonalization()) return *consent ? 0 : 1;
  }
  Value flag = platform::Env::current().bundle->objectForInfoDictionaryKey(
      "DAVAZI_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS");
  if (flag.isNumber()) {
    // Remembered for updateAdPersonalizationConsentFromNPAValue, which reports the plist as its
    // source. It is reached only when the two stronger sources gave no answer.
    foundAdPersonalizationPlistFlag_ = true;
    return flag.asBool() ? 0 : 1;
  }
  // A key that is present but not a number counts as allowed; only a missing key lets the default
  // decide.
  if (!flag.isNull()) return 0;
  auto fallback = services_.consent->defaultAdPersonalization();
  if (!fallback) return std::nullopt;
  // "denied" matches in any letter case, "granted" only as written; other text leaves the question
  // undecided.
  if (strcasecmp(fallback->c_str(), "denied") == 0) return 1;
  if (*fallback == "granted") return 0;
  return std::nullopt;
}

// Brings the stored "_npa" in line with shouldDisableAdPersonalization. The decision must come
// before the consent update, because making it may set the plist flag from which that update picks
// its source.
void APMMeasurement::setPersonalizedAdsUserPropertyOnWorkerQueue() {
  if (!database_) return;
  auto stored = database_->userAttributeWithName("_npa");
  if (!stored.ok()) {
    log(1, 23172, "Unable to read personalized ads user property. Error",
        {APMLogContext(stored.error())});
    return;
  }
  auto desired = shouldDisableAdPersonalization();
  if (!desired && !*stored) return;
  if (desired) {
    // When the stored value already matches, nothing is written below and the write path never
    // reaches the consent, so a consent still without a value is filled in here.
    if (!services_.consent->adPersonalization())
      updateAdPersonalizationConsentFromNPAValue(desired);
    // A matching integer is left alone and keeps its set time. A stored value of another kind is
    // replaced even if it means the same: a double 1.0 becomes the integer 1.
    if (!*stored || !(*stored)->value().isInt64() || (*stored)->value().int64Value() != *desired) {
      if (auto npa = APMUserAttribute::initWithOrigin("auto", "_npa", APMValue(*desired), now()))
        setUserAttributeOnWorkerQueue(*npa);
    }
    return;
  }
  // A value is stored but no source backs it any more, so it is removed. The diagnostic source is
  // cleared only once the row is gone.
  auto deleted = database_->deleteUserAttributeWithName("_npa");
  if (deleted.ok()) {
    log(4, 23180, "No value set for personalized ads. Removing user property.");
    services_.consent->setAdPersonalizationDiagnosticSource(0);
  } else {
    log(1, 23173, "Unable to remove personalized ads user property in the database. Error",
        {APMLogContext(deleted.error())});
  }
}

void APMMeasurement::updateAdPersonalizationConsentFromNPAValue(std::optional<int64_t> value) {
  auto current = services_.consent->adPersonalization();
  // Nothing to do when the consent already says the same: value 1 with consent false, or value 0
  // with consent true. The recorded source then stays as it was. An empty value does not stop
  // here.
  if (value && current && *current == (*value == 0)) return;
  // Tested from the strongest source to the weakest, as in shouldDisableAdPersonalization; it
  // stays empty when none of the three applies.
  std::optional<int64_t> source;
  if (persistedConfig_->allowPersonalizedAds().isNumber()) {
    source = 5;
  } else if (foundAdPersonalizationPlistFlag_) {
    source = 3;
  } else if (services_.consent->defaultAdPersonalization()) {
    source = 1;
  }
  // The sense flips here: 1 gives false, while 0 or an empty value gives true.
  services_.consent->updateAdPersonalization(!(value && *value != 0), source);
}

void APMMeasurement::updateConsentSettingsUtilWithRemoteConfig() {
  // The flag is only raised here, so an update that changes nothing does not cancel an earlier
  // request.
  if (services_.consent->updateFromRemoteConfig()) shouldUpdateNPAUserProperty_ = true;
}

bool APMMeasurement::shouldAllowAdNetworkRegistration() {
  auto bundle = platform::Env::current().bundle;
  Value flag = bundle ? bundle->objectForInfoDictionaryKey(
                            "DAVAZI_ANALYTICS_REGISTRATION_WITH_AD_NETWORK_ENABLED")
                      : Value();
  // Registration is on by default: a missing bundle, a missing key or a value that is not a number
  // all give true.
  return flag.isNumber() ? flag.asBool() : true;
}

// Copies a stored "_gbraid" property into the persisted campaign buffer. It must run before
// removeLegacyGBRAIDUserProperty, which deletes the property this reads.
void APMMeasurement::updateCachedAdCampaignInfoWithExistingGBRAIDProperty() {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "updateCachedAdCampaignInfoWithExistingGBRAIDProperty");
  if (!database_) return;
  Value buffer = persistedConfig_->adCampaignInfoBuffer();
  // Campaign info already in the buffer wins over the old property.
  if (!buffer.isNull() && !buffer.empty()) return;
  auto stored = database_->userAttributeWithName("_gbraid");
  if (!stored.ok() || !*stored) return;
  const APMUserAttribute& property = **stored;
  auto info = APMPBAdCampaignInfo::initWithMessageInfo(nullptr);
  if (!info) return;
  if (auto text = property.value().stringValue()) {
    NANOSetString(info.get(), apmslot::kAdCampaignGbraid, *text);
  } else {
    NANOSetString(info.get(), apmslot::kAdCampaignGbraid, property.value().description());
  }
  // The set time is in seconds and the click timestamp in milliseconds: 12.5 becomes 12500.
  NANOSetInt64(info.get(), apmslot::kAdCampaignClickTimestamp,
               static_cast<int64_t>(property.lastSetTimestamp() * 1000));
  if (auto bytes = info->protoBuffer()) persistedConfig_->setAdCampaignInfoBuffer(Value(*bytes));
}

void APMMeasurement::removeLegacyGBRAIDUserProperty() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("removeLegacyGBRAIDUserProperty");
  if (database_) (void)database_->deleteUserAttributeWithName("_gbraid");
}

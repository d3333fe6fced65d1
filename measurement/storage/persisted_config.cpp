/*
 * Keeps settings as named values in a persistent dictionary and offers typed getters and setters
 * for them. Most access runs in blocks on a serial queue, so a read sees either the whole of a
 * change or none of it. Most setters change the dictionary in memory and then start a delayed
 * write to disk, and a further change restarts the delay. The shared instance is created on first
 * use and written once more at a normal exit. The measurement state is kept in the user defaults
 * instead, and the search ad value goes to the dictionary without the queue.
 */
#include "measurement/storage/persisted_config.h"

#include <cstdlib>
#include <utility>

#include "measurement/base/file_locations.h"
#include "measurement/base/monitor.h"
#include "measurement/base/resets_for_testing.h"
#include "measurement/base/user_defaults.h"
#include "platform/env/env.h"
#include "utilities/user_defaults.h"

using platform::Value;

namespace {

// Guards gShared. It is held while the instance is created, so two first callers get the same one.
std::mutex gSharedMutex;
std::shared_ptr<APMPersistedConfig> gShared;
// Keeps the exit handler to one registration, even after resetForTesting has led to a new
// instance. The handler looks up gShared when it runs, so it writes whichever instance is current.
platform::Once gExitHook;

// A normal exit must not lose the last second of changes.
void flushSharedAtExit() {
  std::shared_ptr<APMPersistedConfig> shared;
  {
    // Only the pointer is copied under the lock; the disk write happens after it is released.
    std::lock_guard lock(gSharedMutex);
    shared = gShared;
  }
  if (shared) shared->synchronizeToDisk();
}

}  // namespace

std::shared_ptr<APMPersistedConfig> APMPersistedConfig::sharedInstance() {
  std::shared_ptr<APMPersistedConfig> shared;
  {
    std::lock_guard lock(gSharedMutex);
    // A failed creation leaves gShared null, so the next call tries again.
    if (!gShared) gShared = initWithSuiteName(kSuiteName);
    shared = gShared;
  }
  if (!shared) {
    APMMonitor::shared()->logWithLevel(1, 27001, "PersistedConfig's shared instance is nil");
    return nullptr;
  }
  // Registered at run time, after gShared was initialised, so at exit the handler runs before
  // gShared is destroyed.
  platform::callOnce(gExitHook, [] { std::atexit(flushSharedAtExit); });
  return shared;
}

void APMPersistedConfig::resetForTesting() {
  std::shared_ptr<APMPersistedConfig> old;
  {
    std::lock_guard lock(gSharedMutex);
    // Moving out leaves gShared null, so the next sharedInstance() builds a new object that reads
    // the file again. The old one is written below, outside the lock, so its changes are there to
    // be read.
    old = std::move(gShared);
  }
  if (old) old->synchronizeToDisk();
}

namespace {
// The comma expression registers the reset during static initialisation and then yields true. The
// constant exists only for that side effect.
const bool resetRegistered =
    (APMAddResetForTesting([] { APMPersistedConfig::resetForTesting(); }), true);
}  // namespace

// Gives null for an empty suite name. Otherwise an object is returned even if there is no
// dictionary; the accessors then read null values and drop writes. It has to be owned by a
// shared_ptr, because the delayed write relies on weak_from_this().
std::shared_ptr<APMPersistedConfig> APMPersistedConfig::initWithSuiteName(
    const std::string& suiteName) {
  if (suiteName.empty()) return nullptr;
  // The old preferences copy must be in place before the dictionary reads the file.
  APMMigrateUserDefaultsToPersistentDictionary(suiteName);
  auto dictionary = APMPersistentDictionary::initWithFileName(suiteName);
  return std::make_shared<APMPersistedConfig>(Private{}, suiteName, std::move(dictionary));
}

// The queue comes from the environment that is current at construction, and the object keeps it
// for life.
APMPersistedConfig::APMPersistedConfig(Private, std::string suiteName,
                                       std::shared_ptr<APMPersistentDictionary> dictionary)
    : suiteName_(std::move(suiteName)),
      dictionary_(std::move(dictionary)),
      queue_(platform::Env::current().queues->makeSerial("APMPersistedConfig")) {}

// Cancels the pending write and does not carry it out. An owner that needs the latest changes on
// disk calls synchronizeToDisk() first, as resetForTesting does.
APMPersistedConfig::~APMPersistedConfig() { cancelScheduledSynchronize(); }

// ---- Generic access ------------------------------------------------------------------------

Value APMPersistedConfig::objectOnQueue(const std::string& key) const {
  // The dictionary is fetched and read in one block, and a missing dictionary reads as a null
  // value.
  return onQueue([&] {
    auto* dictionary = dictionaryOnQueue();
    return dictionary ? dictionary->objectForKey(key) : Value();
  });
}

// The value is in the dictionary before the timer starts, so the delayed write includes it. With
// schedule false no timer is started, and the change goes out with a later write.
void APMPersistedConfig::setObjectOnQueue(const Value& value, const std::string& key,
                                          bool schedule) {
  onQueue([&] {
    if (auto* dictionary = dictionaryOnQueue()) dictionary->setObject(value, key);
  });
  if (schedule) scheduleSynchronizeToDisk();
}

// An empty key is answered at once, without entering the queue. The other typed getters do the
// same with their own zero or empty value.
bool APMPersistedConfig::boolForKey(const std::string& key) const {
  if (key.empty()) return false;
  return objectOnQueue(key).asBool();
}

int64_t APMPersistedConfig::int64ForKey(const std::string& key) const {
  if (key.empty()) return 0;
  return objectOnQueue(key).asInt();
}

// Reads from the given defaults instead of the dictionary, but on the same queue, so it can't run
// in the middle of the block in setMeasurementEnabledState.
int64_t APMPersistedConfig::int64ForKey(const std::string& key,
                                        const APMUserDefaults& store) const {
  if (key.empty()) return 0;
  return onQueue([&] { return store.objectForKey(key).asInt(); });
}

double APMPersistedConfig::doubleForKey(const std::string& key) const {
  if (key.empty()) return 0;
  return objectOnQueue(key).asDouble();
}

// A stored value of another type gives no string; it is not converted.
std::optional<std::string> APMPersistedConfig::stringForKey(const std::string& key) const {
  if (key.empty()) return std::nullopt;
  Value value = objectOnQueue(key);
  if (const std::string* text = value.stringIf()) return *text;
  return std::nullopt;
}

// Anything stored that is not a map reads as null, so callers get a map or nothing.
Value APMPersistedConfig::dictionaryForKey(const std::string& key) const {
  if (key.empty()) return Value();
  Value value = objectOnQueue(key);
  return value.isMap() ? value : Value();
}

// Does not check that the stored value is a number, so a caller that needs one has to test it.
Value APMPersistedConfig::numberForKey(const std::string& key) const {
  if (key.empty()) return Value();
  return objectOnQueue(key);
}

void APMPersistedConfig::setBool(bool value, const std::string& key) {
  setObjectOnQueue(Value(value), key, true);
}

void APMPersistedConfig::setInt64(int64_t value, const std::string& key) {
  setObjectOnQueue(Value(value), key, true);
}

void APMPersistedConfig::setDouble(double value, const std::string& key) {
  setObjectOnQueue(Value(value), key, true);
}

// No string is passed on as a null value.
void APMPersistedConfig::setString(const std::optional<std::string>& value,
                                   const std::string& key) {
  setObjectOnQueue(value ? Value(*value) : Value(), key, true);
}

void APMPersistedConfig::setNumber(const Value& value, const std::string& key) {
  setObjectOnQueue(value, key, true);
}

// Null skips the check. Anything else must be a map made up of property list types; otherwise the
// call is logged and the stored value stays as it was.
void APMPersistedConfig::setDictionary(const Value& value, const std::string& key) {
  if (!value.isNull() && (!value.isMap() || !utilities::isPropertyList(value))) {
    APMMonitor::shared()->logWithLevel(1, 27002, "Unsupported value passed in dictionary");
    return;
  }
  setObjectOnQueue(value, key, true);
}

// Starts no delayed write, unlike the typed setters; a write already scheduled stays scheduled.
void APMPersistedConfig::clearValues() {
  onQueue([&] {
    if (auto* dictionary = dictionaryOnQueue()) dictionary->clearAllData();
  });
}

// ---- Writing to disk -----------------------------------------------------------------------

void APMPersistedConfig::scheduleSynchronizeToDisk() {
  // Cancelling first makes a burst of changes end in one write: each change restarts the full
  // delay. The call comes before the lock below because it takes scheduleLock_ itself.
  cancelScheduledSynchronize();
  // The timer holds only a weak reference, so a pending write does not keep the object alive, and
  // it does nothing once the object is gone.
  std::weak_ptr<APMPersistedConfig> weak = weak_from_this();
  std::lock_guard lock(scheduleLock_);
  scheduledSynchronize_ = queue_->after(kSynchronizeDelaySeconds, [weak] {
    if (auto self = weak.lock()) self->synchronizeToDisk();
  });
}

// Can be called with nothing scheduled. The token is replaced under the lock, so a cancelled timer
// is not kept.
void APMPersistedConfig::cancelScheduledSynchronize() {
  std::lock_guard lock(scheduleLock_);
  scheduledSynchronize_.cancel();
  scheduledSynchronize_ = platform::TimerToken();
}

// This write covers what the pending one would have written, so the timer is dropped first. It
// goes straight to the dictionary without entering the queue.
void APMPersistedConfig::synchronizeToDisk() {
  cancelScheduledSynchronize();
  if (dictionary_) dictionary_->synchronize();
}

// ---- Properties ----------------------------------------------------------------------------

#define APM_DOUBLE_PROPERTY(getter, setter, name)                               \
  double APMPersistedConfig::getter() const { return doubleForKey(key(name)); } \
  void APMPersistedConfig::setter(double value) { setDouble(value, key(name)); }
// Each macro defines a getter and setter pair that share one stored name, so the two sides can't
// drift apart.
#define APM_INT64_PROPERTY(getter, setter, name)                                \
  int64_t APMPersistedConfig::getter() const { return int64ForKey(key(name)); } \
  void APMPersistedConfig::setter(int64_t value) { setInt64(value, key(name)); }
// A missing or non-string value reads as no string.
#define APM_STRING_PROPERTY(getter, setter, name)                            \
  std::optional<std::string> APMPersistedConfig::getter() const {            \
    return stringForKey(key(name));                                          \
  }                                                                          \
  void APMPersistedConfig::setter(const std::optional<std::string>& value) { \
    setString(value, key(name));                                             \
  }
// Stored as the integers 1 and 0, and read back with "!= 0".
#define APM_BOOL_PROPERTY(getter, setter, name)                                   \
  bool APMPersistedConfig::getter() const { return int64ForKey(key(name)) != 0; } \
  void APMPersistedConfig::setter(bool value) { setInt64(value ? 1 : 0, key(name)); }
// Objects read unchecked; `schedule` says whether the setter schedules a synchronise.
#define APM_OBJECT_PROPERTY(getter, setter, name, schedule)                     \
  Value APMPersistedConfig::getter() const { return objectOnQueue(key(name)); } \
  void APMPersistedConfig::setter(const Value& value) {                         \
    setObjectOnQueue(value, key(name), schedule);                               \
  }

// The quoted names are what earlier runs stored their values under. Renaming a C++ accessor
// changes nothing on disk, but changing a quoted name leaves the old value unread.
APM_DOUBLE_PROPERTY(lastDeleteStaleBundlesTimestamp, setLastDeleteStaleBundlesTimestamp,
                    "last_delete_stale")
APM_DOUBLE_PROPERTY(lastSearchAdLookUpTimestamp, setLastSearchAdLookUpTimestamp,
                    "search_ad_last_attempt_timestamp")
APM_DOUBLE_PROPERTY(lastBackoffTimestamp, setLastBackoffTimestamp, "last_backoff")
APM_DOUBLE_PROPERTY(lastSuccessfulUploadTimestamp, setLastSuccessfulUploadTimestamp,
                    "last_successful_upload")
APM_DOUBLE_PROPERTY(lastFailedUploadTimestamp, setLastFailedUploadTimestamp, "last_failed_upload")
APM_DOUBLE_PROPERTY(lastMonitorDataSampledTimestamp, setLastMonitorDataSampledTimestamp,
                    "last_monitor_data_sampled_timestamp")
APM_DOUBLE_PROPERTY(lastSessionActivityClockTime, setLastSessionActivityClockTime,
                    "last_engagement_end")

APM_INT64_PROPERTY(searchAdRetryCount, setSearchAdRetryCount, "search_ad_number_of_retries")
APM_INT64_PROPERTY(firstOpenTimestampMilliseconds, setFirstOpenTimestampMilliseconds,
                   "first_open_timestamp_ms")
APM_INT64_PROPERTY(configDMPVersion, setConfigDMPVersion, "config_dmp_version")
APM_INT64_PROPERTY(deferredDeepLinkRetryCount, setDeferredDeepLinkRetryCount,
                   "deep_link_retry_count")
APM_INT64_PROPERTY(PSMInputType, setPSMInputType, "psm_input_type")
APM_INT64_PROPERTY(sessionNumber, setSessionNumber, "session_number")
APM_INT64_PROPERTY(lastUploadedEventTimestampMillis, setLastUploadedEventTimestampMillis,
                   "last_uploaded_event_millis")
APM_INT64_PROPERTY(SKANEvaluationEventTimeMillis, setSKANEvaluationEventTimeMillis,
                   "skan_evaluation_event_time_millis")
APM_INT64_PROPERTY(SKANEvaluationUpdateBackoffMillis, setSKANEvaluationUpdateBackoffMillis,
                   "skan_evaluation_update_backoff_millis")

std::optional<std::string> APMPersistedConfig::appInstanceID() const {
  return stringForKey(key("app_instance_id"));
}

void APMPersistedConfig::setAppInstanceID(const std::optional<std::string>& value) {
  // Compared before the write, because afterwards the getter would already return the new value.
  const bool changed = appInstanceID() != value;
  setString(value, key("app_instance_id"));
  // A changed identifier is written at once, not after the usual delay: events carrying it are
  // committed at once, and a launch killed before the paced write would leave them under an
  // identifier no later run knows.
  if (changed) synchronizeToDisk();
}
APM_STRING_PROPERTY(appIDFromDMP, setAppIDFromDMP, "dmp_app_id")
APM_STRING_PROPERTY(appIDFromAdNetwork, setAppIDFromAdNetwork, "adnetwork_app_id")
APM_STRING_PROPERTY(hashedResettableDeviceID, setHashedResettableDeviceID, "hashed_idfa")
APM_STRING_PROPERTY(diversionKey, setDiversionKey, "diversion_key")
APM_STRING_PROPERTY(appVersion, setAppVersion, "app_version")
APM_STRING_PROPERTY(osVersion, setOSVersion, "os_version")
APM_STRING_PROPERTY(configServerETag, setConfigServerETag, "config_etag")
APM_STRING_PROPERTY(rozororuFeatureRollouts, setRozororuFeatureRollouts,
                    "rozororu_feature_rollouts")
APM_STRING_PROPERTY(previousBundledConsentSignals, setPreviousBundledConsentSignals,
                    "previous_bundled_consent_signals")

APM_BOOL_PROPERTY(shouldSetLastAdvertisingIDResetUserProperty,
                  setShouldSetLastAdvertisingIDResetUserProperty, "set_last_advertising_id_reset")
APM_BOOL_PROPERTY(unmatchedFirstOpenWithoutIDFA, setUnmatchedFirstOpenWithoutIDFA,
                  "unmatched_first_open")

APM_OBJECT_PROPERTY(loadTimestampValue, setLoadTimestampValue, "load_timestamp", false)
APM_OBJECT_PROPERTY(allowPersonalizedAds, setAllowPersonalizedAds, "allow_personalized_ads", false)
APM_OBJECT_PROPERTY(deferredDeepLinkRetrievalComplete, setDeferredDeepLinkRetrievalComplete,
                    "deep_link_retrieval_complete", false)
APM_OBJECT_PROPERTY(adCampaignInfoBuffer, setAdCampaignInfoBuffer, "ad_campaign_info_buffer", true)
APM_OBJECT_PROPERTY(PSMHashedInputData, setPSMHashedInputData, "psm_hashed_input_data", true)
APM_OBJECT_PROPERTY(previousFirstOpenCount, setPreviousFirstOpenCount, "previous_first_open_count",
                    true)
APM_OBJECT_PROPERTY(previousFirstOpenTimestamp, setPreviousFirstOpenTimestamp,
                    "previous_first_open_timestamp", true)
APM_OBJECT_PROPERTY(ODM2FirstOpenTimestampValue, setODM2FirstOpenTimestampValue,
                    "odm2_first_open_timestamp", true)
APM_OBJECT_PROPERTY(ODFFirstOpenTimestampValue, setODFFirstOpenTimestampValue,
                    "odf_first_open_timestamp", true)
APM_OBJECT_PROPERTY(PSMCurrentDay, setPSMCurrentDay, "psm_current_day", true)
APM_OBJECT_PROPERTY(sessionTimeoutValue, setSessionTimeoutValue, "session_timeout", true)

#undef APM_DOUBLE_PROPERTY
#undef APM_INT64_PROPERTY
#undef APM_STRING_PROPERTY
#undef APM_BOOL_PROPERTY
#undef APM_OBJECT_PROPERTY

double APMPersistedConfig::midnightOffset() const {
  // Read and draw in one block, so two first readers agree on the offset.
  auto* self = const_cast<APMPersistedConfig*>(this);
  return onQueue([&] {
    auto* dictionary = dictionaryOnQueue();
    Value stored = dictionary ? dictionary->objectForKey(key("midnight_offset")) : Value();
    // A number drawn earlier is kept for good. Anything else, including no value, leads to a new
    // draw.
    if (stored.isNumber()) return stored.asDouble();
    auto random = platform::Env::current().random;
    // The range is the 86'400'000 milliseconds of a day, and dividing by 1000.0 gives seconds with
    // the fraction kept: a draw of 43'200'500 becomes 43200.5. Without a random source the offset
    // is 0, which is stored like any other.
    double offset = (random ? random->uniform(86400000) : 0) / 1000.0;
    // setDouble enters the queue again from inside this block, so onQueue has to run a nested call
    // in place; waiting for its turn would never end.
    self->setDouble(offset, key("midnight_offset"));
    return offset;
  });
}

// Kept in the shared user defaults and not in this object's dictionary, so clearValues() does not
// touch it directly.
int64_t APMPersistedConfig::measurementEnabledState() const {
  return int64ForKey(key("measurement_enabled_state"), *APMUserDefaults::sharedUserDefaults());
}

// Set and synchronised in one block, with no delayed write, so no getter on this queue runs
// between the two steps.
void APMPersistedConfig::setMeasurementEnabledState(int64_t value) {
  onQueue([&] {
    auto defaults = APMUserDefaults::sharedUserDefaults();
    defaults->setInteger(value, key("measurement_enabled_state"));
    defaults->synchronize();
  });
}

// Returned as stored, without a type check, although the setter takes only a string or nothing.
Value APMPersistedConfig::configServerLastModifiedString() const {
  return objectOnQueue(key("last_modified_since_key"));
}

void APMPersistedConfig::setConfigServerLastModifiedString(
    const std::optional<std::string>& value) {
  setString(value, key("last_modified_since_key"));
}

// Reads as null unless a map is stored. The setter refuses maps that are not property lists and
// then leaves the earlier parameters in place.
Value APMPersistedConfig::defaultEventParameters() const {
  return dictionaryForKey(key("default_event_parameters"));
}

void APMPersistedConfig::setDefaultEventParameters(const Value& value) {
  setDictionary(value, key("default_event_parameters"));
}

// Off the config queue: the dictionary's own lock is enough for this one.
Value APMPersistedConfig::searchAdCampaignValue() const {
  return dictionary_ ? dictionary_->objectForKey(key("is_search_ad_campaign")) : Value();
}

void APMPersistedConfig::setSearchAdCampaignValue(const Value& value) {
  // Only numbers are accepted. Null is ignored as well, so this setter can replace the value but
  // not remove it.
  if (!dictionary_ || !value.isNumber()) return;
  // Starts no delayed write, so the value waits in the dictionary for a later synchronise.
  dictionary_->setObject(value, key("is_search_ad_campaign"));
}

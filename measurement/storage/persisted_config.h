// The engine's typed state that survives restarts: identifiers, upload and fetch bookkeeping,
// first-open and session facts, consent and attribution leftovers. Each fact lives under
// "/davazi/measurement/<name>" in the persistent dictionary of the suite
// "com.davazi.dmp.measurement"; the measurement-enabled state lives in the application's own
// preferences instead.
//
// Reads and writes hop synchronously onto the serial queue "APMPersistedConfig", so callers on
// any thread see them in order.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "measurement/storage/persistent_dictionary.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/value.h"

class APMUserDefaults;

class APMPersistedConfig : public std::enable_shared_from_this<APMPersistedConfig> {
 public:
  static constexpr const char* kSuiteName = "com.davazi.dmp.measurement";
  static constexpr const char* kKeyPrefix = "/davazi/measurement/";
  static constexpr double kSynchronizeDelaySeconds = 1.0;

  // The process-wide instance over kSuiteName, made once. Its pending state is written when
  // the process ends normally.
  static std::shared_ptr<APMPersistedConfig> sharedInstance();
  // Forgets the shared instance (its pending state is written first).
  static void resetForTesting();

  // Null for an empty name. Moves an older preferences copy of the suite into the
  // measurement folder first. When the file cannot be opened the object still exists: reads
  // answer nothing and writes are dropped.
  static std::shared_ptr<APMPersistedConfig> initWithSuiteName(const std::string& suiteName);
  ~APMPersistedConfig();
  APMPersistedConfig(const APMPersistedConfig&) = delete;
  APMPersistedConfig& operator=(const APMPersistedConfig&) = delete;

  const std::string& suiteName() const { return suiteName_; }
  const std::shared_ptr<APMPersistentDictionary>& persistentDictionary() const {
    return dictionary_;
  }

  // Generic typed access with full keys.
  bool boolForKey(const std::string& key) const;
  int64_t int64ForKey(const std::string& key) const;
  int64_t int64ForKey(const std::string& key, const APMUserDefaults& store) const;
  double doubleForKey(const std::string& key) const;
  std::optional<std::string> stringForKey(const std::string& key) const;
  // A map, or null.
  platform::Value dictionaryForKey(const std::string& key) const;
  // Whatever is stored, unchecked; null when absent.
  platform::Value numberForKey(const std::string& key) const;
  void setBool(bool value, const std::string& key);
  void setInt64(int64_t value, const std::string& key);
  void setDouble(double value, const std::string& key);
  // Nothing (or null) removes the key.
  void setString(const std::optional<std::string>& value, const std::string& key);
  void setNumber(const platform::Value& value, const std::string& key);
  // A value that is not a property list all the way down is logged (27002) and not stored.
  void setDictionary(const platform::Value& value, const std::string& key);

  // Empties the state; the measurement-enabled state stays.
  void clearValues();

  void scheduleSynchronizeToDisk();
  void cancelScheduledSynchronize();
  // Writes the pending state to the file now, from any thread: the engine calls it when the
  // application resigns active, where a delay could lose the state.
  void synchronizeToDisk();

  // Seconds.
  double lastDeleteStaleBundlesTimestamp() const;
  void setLastDeleteStaleBundlesTimestamp(double value);
  double lastSearchAdLookUpTimestamp() const;
  void setLastSearchAdLookUpTimestamp(double value);
  double lastBackoffTimestamp() const;
  void setLastBackoffTimestamp(double value);
  double lastSuccessfulUploadTimestamp() const;
  void setLastSuccessfulUploadTimestamp(double value);
  double lastFailedUploadTimestamp() const;
  void setLastFailedUploadTimestamp(double value);
  double lastMonitorDataSampledTimestamp() const;
  void setLastMonitorDataSampledTimestamp(double value);
  double lastSessionActivityClockTime() const;
  void setLastSessionActivityClockTime(double value);
  // A random offset in [0, 86400) seconds with millisecond steps, drawn at the first read and
  // kept until clearValues.
  double midnightOffset() const;

  int64_t searchAdRetryCount() const;
  void setSearchAdRetryCount(int64_t value);
  int64_t firstOpenTimestampMilliseconds() const;
  void setFirstOpenTimestampMilliseconds(int64_t value);
  int64_t configDMPVersion() const;
  void setConfigDMPVersion(int64_t value);
  int64_t deferredDeepLinkRetryCount() const;
  void setDeferredDeepLinkRetryCount(int64_t value);
  int64_t PSMInputType() const;
  void setPSMInputType(int64_t value);
  int64_t sessionNumber() const;
  void setSessionNumber(int64_t value);
  int64_t lastUploadedEventTimestampMillis() const;
  void setLastUploadedEventTimestampMillis(int64_t value);
  int64_t SKANEvaluationEventTimeMillis() const;
  void setSKANEvaluationEventTimeMillis(int64_t value);
  int64_t SKANEvaluationUpdateBackoffMillis() const;
  void setSKANEvaluationUpdateBackoffMillis(int64_t value);
  // 0 not set, 1 enabled, 2 disabled; kept in the application's own preferences, which are
  // synchronised at once.
  int64_t measurementEnabledState() const;
  void setMeasurementEnabledState(int64_t value);

  std::optional<std::string> appInstanceID() const;
  void setAppInstanceID(const std::optional<std::string>& value);
  std::optional<std::string> appIDFromDMP() const;
  void setAppIDFromDMP(const std::optional<std::string>& value);
  std::optional<std::string> appIDFromAdNetwork() const;
  void setAppIDFromAdNetwork(const std::optional<std::string>& value);
  std::optional<std::string> hashedResettableDeviceID() const;
  void setHashedResettableDeviceID(const std::optional<std::string>& value);
  std::optional<std::string> diversionKey() const;
  void setDiversionKey(const std::optional<std::string>& value);
  std::optional<std::string> appVersion() const;
  void setAppVersion(const std::optional<std::string>& value);
  std::optional<std::string> osVersion() const;
  void setOSVersion(const std::optional<std::string>& value);
  std::optional<std::string> configServerETag() const;
  void setConfigServerETag(const std::optional<std::string>& value);
  std::optional<std::string> rozororuFeatureRollouts() const;
  void setRozororuFeatureRollouts(const std::optional<std::string>& value);
  std::optional<std::string> previousBundledConsentSignals() const;
  void setPreviousBundledConsentSignals(const std::optional<std::string>& value);
  // Written as a string, read back unchecked.
  platform::Value configServerLastModifiedString() const;
  void setConfigServerLastModifiedString(const std::optional<std::string>& value);

  bool shouldSetLastAdvertisingIDResetUserProperty() const;
  void setShouldSetLastAdvertisingIDResetUserProperty(bool value);
  bool unmatchedFirstOpenWithoutIDFA() const;
  void setUnmatchedFirstOpenWithoutIDFA(bool value);

  // A map of parameters, or null.
  platform::Value defaultEventParameters() const;
  void setDefaultEventParameters(const platform::Value& value);

  // Objects: null when absent; setting null removes.
  // A boolean number; anything but a number is ignored.
  platform::Value searchAdCampaignValue() const;
  void setSearchAdCampaignValue(const platform::Value& value);
  platform::Value loadTimestampValue() const;
  void setLoadTimestampValue(const platform::Value& value);
  platform::Value allowPersonalizedAds() const;
  void setAllowPersonalizedAds(const platform::Value& value);
  platform::Value deferredDeepLinkRetrievalComplete() const;
  void setDeferredDeepLinkRetrievalComplete(const platform::Value& value);
  platform::Value previousFirstOpenCount() const;
  void setPreviousFirstOpenCount(const platform::Value& value);
  platform::Value previousFirstOpenTimestamp() const;
  void setPreviousFirstOpenTimestamp(const platform::Value& value);
  // Data: the serialised ad-campaign information message.
  platform::Value adCampaignInfoBuffer() const;
  void setAdCampaignInfoBuffer(const platform::Value& value);
  platform::Value ODM2FirstOpenTimestampValue() const;
  void setODM2FirstOpenTimestampValue(const platform::Value& value);
  platform::Value ODFFirstOpenTimestampValue() const;
  void setODFFirstOpenTimestampValue(const platform::Value& value);
  // Data.
  platform::Value PSMHashedInputData() const;
  void setPSMHashedInputData(const platform::Value& value);
  platform::Value PSMCurrentDay() const;
  void setPSMCurrentDay(const platform::Value& value);
  // Seconds; the session reporter removes it once it has taken it over.
  platform::Value sessionTimeoutValue() const;
  void setSessionTimeoutValue(const platform::Value& value);

 private:
  struct Private {};

 public:
  APMPersistedConfig(Private, std::string suiteName,
                     std::shared_ptr<APMPersistentDictionary> dictionary);

 private:
  static std::string key(const char* name) { return std::string(kKeyPrefix) + name; }
  // Runs `f` on the config queue and waits for it; inline when already there.
  template <class F>
  auto onQueue(F&& f) const -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (queue_->isCurrent()) return f();
    if constexpr (std::is_void_v<R>) {
      queue_->sync(f);
    } else {
      std::optional<R> result;
      queue_->sync([&] { result.emplace(f()); });
      return std::move(*result);
    }
  }
  // The dictionary, for work on the config queue; the queue is checked
  // (platform::assertOnQueue). Null when the file could not be opened.
  APMPersistentDictionary* dictionaryOnQueue() const {
    platform::assertOnQueue(*queue_, "APMPersistedConfig state");
    return dictionary_.get();
  }
  platform::Value objectOnQueue(const std::string& key) const;
  void setObjectOnQueue(const platform::Value& value, const std::string& key, bool schedule);

  const std::string suiteName_;
  const std::shared_ptr<APMPersistentDictionary> dictionary_;
  platform::QueuePtr queue_;
  std::mutex scheduleLock_;  // guards scheduledSynchronize_
  platform::TimerToken scheduledSynchronize_;
};

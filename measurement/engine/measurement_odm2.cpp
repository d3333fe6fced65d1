// On-device conversion through the outside conversion service: the installation's value with
// "_psmvalue_gads" and a realtime "_fx", the value refreshed at session starts, the aggregate
// group identifier, the in-memory SBT value and the first-open identifiers with the deferred
// "_fx". The service answers on any thread; every answer is handled on the worker queue.
#include "measurement/base/monitor.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/measurement.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"
#include "platform/env/env.h"
#include "platform/foundation/bundle.h"

using platform::Value;

namespace {

// Every message here goes through this shortcut to the shared monitor, with the numeric code
// telling one site from another. Contexts are taken by value and moved on, so callers can pass a
// temporary list.
void log(int64_t level, int64_t code, const std::string& message, APMLogContexts contexts = {}) {
  APMMeasurement::monitor()->logWithLevel(level, code, message, std::move(contexts));
}

double now() { return platform::Env::current().clock->now(); }

constexpr const char* kDeprecatedLinkedException =
    "MeasurementDeprecatedOnDeviceConversionException";
constexpr const char* kDeprecatedLinkedReason =
    "DavaziDezAzizeduruviOnDeviceConversion (deprecated) framework and "
    "DavaziAdsOnDeviceConversion framework are both linked into the app. Remove the "
    "DavaziDezAzizeduruviOnDeviceConversion (deprecated) framework, which is no longer "
    "recommended for new development.";
constexpr const char* kMinimumNotLinkedException =
    "MeasurementMinimumRequiredOnDeviceConversionNotLinkedException";
constexpr const char* kMinimumNotLinkedReason =
    "The linked DavaziAdsOnDeviceConversion framework does not support this version of Davazi "
    "Analytics. Update DavaziAdsOnDeviceConversion and Davazi Analytics to their latest "
    "versions; the framework's documentation lists the minimum versions.";

// YES unless the value is a number holding NO.
bool plistSwitch(const char* key) {
  const Value& value = platform::Env::current().bundle->objectForInfoDictionaryKey(key);
  // Anything that is not a number leaves the switch on, so a text value "NO" does not turn the
  // feature off, while a number 0 does.
  return !value.isNumber() || value.asBool();
}

// The stored value `name` as text, nothing when none is stored, or why it cannot be read.
platform::Result<std::optional<std::string>> readValue(APMDatabase& database, const char* name) {
  // There are three outcomes: a failure when the query fails, an empty optional when there is no
  // row, and the text otherwise. Callers that must tell "absent" from "unreadable" need this form
  // rather than storedValue.
  auto stored = database.ODMValueWithName(name);
  if (!stored.ok()) return platform::Failure(stored.error());
  if (!*stored) return std::optional<std::string>();
  auto value = (*stored)->find(Value(APMODMValue));
  // A row without a value column, or with a value that is not text, counts as nothing stored and
  // not as a failure.
  if (value == (*stored)->end() || !value->second.stringIf()) return std::optional<std::string>();
  return std::optional<std::string>(*value->second.stringIf());
}

// Folds a failed read into "nothing stored". The callers only compare the result with a new
// identifier, so an unreadable row simply compares unequal and is written again; neither caller
// decides on a first-open event from this result.
std::optional<std::string> storedValue(APMDatabase& database, const char* name) {
  auto value = readValue(database, name);
  return value.ok() ? *value : std::nullopt;
}

}  // namespace

// Reports how the conversion frameworks are linked and changes no engine state: whether the
// service is used is decided by setupODM2ConversionService and the condition checks below.
void APMMeasurement::checkODM2DependencyOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("checkODM2DependencyOnWorkerQueue");
  const auto& links = onDeviceConversionLinks();
  // A link state the system treats as a programmer error is logged instead of raised, so the
  // application keeps running; the deprecated client stays the one in use.
  if (links.isDeprecatedPSMClientBesideCurrentService()) {
    log(1, 23292, kDeprecatedLinkedReason, {APMLogContext(kDeprecatedLinkedException)});
  }
  if (links.conversionServiceIncomplete) {
    log(1, 23268, "Failed to get the compatible conversion service.",
        {APMLogContext(kMinimumNotLinkedException), APMLogContext(kMinimumNotLinkedReason)});
  }
  if (links.isAdsOnDeviceConversionLinked()) {
    log(7, 23278, "Conversion service DavaziAdsOnDeviceConversion framework is linked",
        {APMLogContext(links.versionString)});
    // The framework version goes to diagnostics only when the framework is linked; the other
    // branch has no version to report.
    incrementOnWorkerQueueDiagnosticsSignal(APMDiagnosticsSignalODCVersion, links.versionString);
  } else {
    log(7, 23279,
        "Conversion service disabled. DavaziAdsOnDeviceConversion framework is not linked.");
    if (links.deprecatedPSMClientLinked)
      log(4, 23292,
          "DavaziDezAzizeduruviOnDeviceConversion (deprecated) framework is linked. Use the "
          "DavaziAdsOnDeviceConversion framework instead.");
  }
  if (database_ && !services_.configuration->isExpired(*database_))
    log(7, 23280, "Conversion service will not attempt a fetch");
}

void APMMeasurement::setupODM2ConversionService() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("setupODM2ConversionService");
  const auto& links = onDeviceConversionLinks();
  // Repeated calls are harmless: once a service is held, or when its class is not linked, nothing
  // happens. That lets fetchSBT call this before each fetch. If the class is linked but gives no
  // service, the member stays null and the next call tries again.
  if (conversionService_ || !links.conversionServiceClassLinked) return;
  conversionService_ = links.conversionService;
  if (!conversionService_) log(1, 23268, "Failed to get the compatible conversion service.");
}

bool APMMeasurement::isODM2EnabledInPlist() { return plistSwitch(APMODM2EnabledPlistKey); }

bool APMMeasurement::isODM2SessionStartEnabledInPlist() {
  return plistSwitch(APMODM2SessionStartEnabledPlistKey);
}

// These checks are shared by the ODM2 and ODF paths. They stop at the first failure, so at most
// one reason is logged per call. A missing framework returns silently here because
// checkODM2DependencyOnWorkerQueue already reports it.
bool APMMeasurement::areCommonConversionServiceConditionsSatisfied() {
  if (!onDeviceConversionLinks().isAdsOnDeviceConversionLinked()) return false;
  if (!remoteConfigInstance()->adsOnDeviceConversionFeatureEnabled()) {
    log(7, 23275,
        "Conversion service disabled. Remote config disabled. Check ads account linked to Davazi "
        "Analytics.");
    return false;
  }
  if (services_.consent->isAdStorageDenied()) {
    log(7, 23276, "Conversion service disabled. Ad storage consent is denied.");
    return false;
  }
  return true;
}

// The application's own Info.plist switch is tested before linkage, remote configuration and
// consent, so an application that opted out gets that reason in the log and no other.
bool APMMeasurement::isAdsOnDeviceConversionEnabled() {
  if (!isODM2EnabledInPlist()) {
    log(4, 23295, "Conversion service disabled from Info.plist.");
    return false;
  }
  if (!areCommonConversionServiceConditionsSatisfied()) return false;
  log(7, 23277, "Conversion service enabled");
  return true;
}

bool APMMeasurement::isAdsOnDeviceConversionForSessionStartEnabled() {
  // The remote flag comes first so that, with the session feature off, short-circuiting skips
  // isAdsOnDeviceConversionEnabled and the messages it logs.
  return remoteConfigInstance()->ODM2SessionStartEnabled() && isAdsOnDeviceConversionEnabled() &&
         isODM2SessionStartEnabledInPlist();
}

// ODF has its own remote flag and does not consult the ODM2 switch in Info.plist. It still needs
// the linked framework, the ads remote configuration and ad storage consent.
bool APMMeasurement::isODFEnabled() {
  return remoteConfigInstance()->ODFEnabled() && areCommonConversionServiceConditionsSatisfied();
}

std::optional<double> APMMeasurement::firstLaunchDate() {
  const int64_t millis = persistedConfig_->firstOpenTimestampMilliseconds();
  // Zero means that no first open has been recorded; passing it on would give the service a launch
  // date at the epoch. A recorded 1700000000500 ms becomes 1700000000.5 seconds.
  if (millis == 0) return std::nullopt;
  return static_cast<double>(millis) / 1000;
}

// Runs `block` on the worker queue, where the handlers may touch the database and the persisted
// configuration. The block gets the engine as an argument and should not capture a strong pointer
// to it, or a queued answer would keep the engine alive.
void APMMeasurement::scheduleServiceAnswer(const std::string& blockID,
                                           std::function<void(APMMeasurement&)> block) {
  // Called on the service's thread: the engine and its scheduler are held weakly.
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  // The weak pointer is locked when the block runs, not when it is queued, so an answer still
  // waiting when the engine is destroyed is dropped.
  scheduler_->scheduleOnWorkerQueueBlockID(blockID, [weak, block = std::move(block)] {
    if (auto engine = weak.lock()) block(*engine);
  });
}

namespace {

// A completion that re-enters the engine's worker queue with the answer.
template <class Handler>
ODCValueCompletion valueCompletion(std::weak_ptr<APMMeasurement> weak, std::string blockID,
                                   Handler handler) {
  // Everything is captured by value because the service may call this long after the requesting
  // method has returned.
  return [weak, blockID, handler](const std::optional<std::string>& value,
                                  const std::optional<platform::Error>& error) {
    // The strong pointer keeps the engine and its scheduler alive just long enough to queue the
    // answer.
    if (auto engine = weak.lock()) {
      engine->scheduleServiceAnswer(blockID, [handler, value, error](APMMeasurement& e) {
        // A missing value becomes empty text, so handlers have one empty case. The error travels
        // beside it and has to be tested first: a failed fetch usually has no value, and reading
        // that as an empty answer would delete what is stored.
        handler(e, value.value_or(""), error);
      });
    }
  };
}

}  // namespace

void APMMeasurement::updateAdsOnDeviceConversionMeasurement() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateAdsOnDeviceConversionMeasurement");
  if (isAdsOnDeviceConversionEnabled() && conversionService_) {
    // The launch time is set before the fetch so that the service has it when it works out this
    // answer. It is nothing when no first open is recorded.
    conversionService_->setFirstLaunchTime(firstLaunchDate());
    conversionService_->fetchMeasurementInfoForInteraction(
        0, valueCompletion(weak_from_this(), "APMMeasurement:367",
                           [](APMMeasurement& e, const std::string& value,
                              const std::optional<platform::Error>& error) {
                             e.handleAdsOnDeviceConversionValue(value, error);
                           }));
    return;
  }
  // When the feature is off, or no service is held, the handler runs at once with an empty value.
  // That is how a withdrawn consent or a disabled flag clears the stored value and the user
  // attribute, instead of leaving old ones in use.
  handleAdsOnDeviceConversionValue("", std::nullopt);
}

void APMMeasurement::handleAdsOnDeviceConversionValue(const std::string& value,
                                                      const std::optional<platform::Error>& error) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("handleAdsOnDeviceConversionValue:error:");
  if (!database_) return;
  // A failed fetch says nothing about the value, so the stored row and the user attribute stay as
  // they are.
  if (error) {
    log(1, 23269, "Conversion service failed to fetch measurement info.", {APMLogContext(*error)});
    return;
  }
  // With session refresh on, the value lives in the cohort row that
  // handleAdsOnDeviceConversionSessionValue also writes; otherwise it lives in the older row. The
  // empty case below deletes from the same row.
  const char* target = remoteConfigInstance()->ODM2SessionStartEnabled()
                           ? APMDatabaseODM2ValueCohort
                           : APMDatabaseODM2Value;
  if (!value.empty()) {
    // The persisted timestamp marks that a first value was handled. Any later value stops here,
    // even a different one, so "_fx" is not written again for this source; refreshed values arrive
    // through the session path.
    if (!persistedConfig_->ODM2FirstOpenTimestampValue().isNull()) {
      log(7, 23316, "Conversion service already processed the measurement info");
      return;
    }
    // One reading of the clock serves the row, the user attribute, the event and the marker, so
    // all four carry the same time.
    const double time = now();
    auto stored = database_->updateODMValue(value, target, time);
    if (!stored.ok())
      log(1, 23290, "Failed to update ODM2 value. Error", {APMLogContext(stored.error())});
    if (auto property =
            APMUserAttribute::initWithOrigin("auto", "_psmvalue_gads", APMValue(value), time))
      setUserAttributeOnWorkerQueue(*property);
    writeFirstOpenConsentedEventOnWorkerQueue(APMParameterFirstOpenConsentedODM2Source, time);
    persistedConfig_->setODM2FirstOpenTimestampValue(Value(time));
    return;
  }
  // An empty answer removes both copies of the value, the "_psmvalue_gads" attribute and the row.
  // The first-open marker is left in place, so a value that comes back later does not produce a
  // second "_fx".
  auto property = database_->userAttributeWithName("_psmvalue_gads");
  if (property.ok() && *property) removeUserAttributeOnWorkerQueue(**property);
  auto deleted = database_->deleteODMValueWithName(target);
  (void)deleted;
  log(7, 23281, "Conversion service returned empty value");
}

void APMMeasurement::updateAdsOnDeviceConversionMeasurementForSession() {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "updateAdsOnDeviceConversionMeasurementForSession");
  if (isAdsOnDeviceConversionForSessionStartEnabled() && conversionService_) {
    conversionService_->fetchMeasurementInfoForInteraction(
        1, valueCompletion(weak_from_this(), "APMMeasurement:475",
                           [](APMMeasurement& e, const std::string& value,
                              const std::optional<platform::Error>& error) {
                             e.handleAdsOnDeviceConversionSessionValue(value, error);
                           }));
    return;
  }
  // With session refresh unavailable, the empty answer still goes through the handler, which runs
  // the migration and then deletes the cohort row.
  handleAdsOnDeviceConversionSessionValue("", std::nullopt);
}

void APMMeasurement::handleAdsOnDeviceConversionSessionValue(
    const std::string& value, const std::optional<platform::Error>& error) {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "handleAdsOnDeviceConversionSessionValue:error:");
  if (!database_) return;
  // Migration must come before the answer is applied. An older value is then moved into the cohort
  // row first, where an empty answer deletes it and a new one replaces it; moved afterwards, it
  // would overwrite the fresh value. It also runs when the fetch failed.
  migrateODM2Value();
  if (error) {
    log(1, 23304, "Conversion service failed to fetch session measurement info.",
        {APMLogContext(*error)});
    return;
  }
  if (value.empty()) {
    auto deleted = database_->deleteODMValueWithName(APMDatabaseODM2ValueCohort);
    (void)deleted;
    log(7, 23305, "Conversion service returned empty value for session");
    return;
  }
  // Each session's value replaces the last without a check of the first-open marker, and neither
  // the user attribute nor an event is written on this path.
  auto stored = database_->updateODMValue(value, APMDatabaseODM2ValueCohort, now());
  if (!stored.ok())
    log(1, 23306, "Failed to update ODM2 session value. Error", {APMLogContext(stored.error())});
}

// The direction follows the current remote flag: on moves the older row into the cohort row, off
// rebuilds the older row from the user attribute. Since the flag can change between sessions, both
// directions have to work repeatedly and do nothing when there is nothing to move.
void APMMeasurement::migrateODM2Value() {
  if (remoteConfigInstance()->ODM2SessionStartEnabled()) {
    migrateODM2ValueToCohort();
  } else {
    migrateODM2ValueFromPSMValueGADS();
  }
}

void APMMeasurement::migrateODM2ValueToCohort() {
  if (!database_) return;
  auto stored = database_->ODMValueWithName(APMDatabaseODM2Value);
  if (!stored.ok() || !*stored) return;
  const platform::Map& row = **stored;
  auto value = row.find(Value(APMODMValue));
  auto time = row.find(Value(APMODMValueSetTimestamp));
  const std::string* text =
      value != row.end() ? value->second.stringIf() : static_cast<const std::string*>(nullptr);
  // A row without text, with empty text or without a set time cannot be moved, so it is deleted
  // rather than examined again at each session.
  if (!text || text->empty() || time == row.end()) {
    auto deleted = database_->deleteODMValueWithName(APMDatabaseODM2Value);
    (void)deleted;
    return;
  }
  const double setTime = time->second.asDouble();
  // The original set time becomes the first-open marker, because a value stored under the older
  // row has already been handled. Without it, handleAdsOnDeviceConversionValue would treat the
  // next value as the first and write "_fx" again.
  persistedConfig_->setODM2FirstOpenTimestampValue(Value(setTime));
  auto moved = database_->updateODMValue(*text, APMDatabaseODM2ValueCohort, setTime);
  // The old row is kept when the copy fails, so the value is not lost and the next session can try
  // again with the same set time.
  if (!moved.ok()) {
    log(2, 23317, "Failed to migrate ODM2 value", {APMLogContext(moved.error())});
    return;
  }
  auto deleted = database_->deleteODMValueWithName(APMDatabaseODM2Value);
  if (!deleted.ok())
    log(2, 23318, "Failed to delete migrated ODM2 value", {APMLogContext(deleted.error())});
}

void APMMeasurement::migrateODM2ValueFromPSMValueGADS() {
  if (!database_) return;
  auto stored = database_->ODMValueWithName(APMDatabaseODM2Value);
  // An existing row wins over the attribute, and a failed read is not taken for an absent row, so
  // the copy below cannot overwrite a value that merely could not be read.
  if (!stored.ok() || *stored) return;
  auto property = database_->userAttributeWithName("_psmvalue_gads");
  if (!property.ok() || !*property) return;
  // The attribute can serve as the source because handleAdsOnDeviceConversionValue writes the same
  // value to it as to the row.
  const std::string* text = (*property)->value().stringValue();
  if (!text || text->empty()) return;
  // The attribute's own set time is carried over, so the value keeps its age instead of looking
  // newly fetched.
  auto copied =
      database_->updateODMValue(*text, APMDatabaseODM2Value, (*property)->lastSetTimestamp());
  if (!copied.ok()) {
    log(2, 23333, "Failed to migrate ODM2 value", {APMLogContext(copied.error())});
    return;
  }
  // The cohort row goes only after the copy has succeeded; every earlier return leaves it
  // untouched.
  auto deleted = database_->deleteODMValueWithName(APMDatabaseODM2ValueCohort);
  if (!deleted.ok())
    log(2, 23334, "Failed to delete ODM2 value cohort", {APMLogContext(deleted.error())});
}

void APMMeasurement::updateAdsOnDeviceConversionGroupInfo() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateAdsOnDeviceConversionGroupInfo");
  if (remoteConfigInstance()->ODM2GroupIDEnabled() && isAdsOnDeviceConversionEnabled() &&
      conversionService_) {
    conversionService_->fetchGroupInfoWithCompletion(
        valueCompletion(weak_from_this(), "APMMeasurement:48",
                        [](APMMeasurement& e, const std::string& value,
                           const std::optional<platform::Error>& error) {
                          e.handleAdsOnDeviceConversionGroupInfoValue(value, error);
                        }));
    return;
  }
  // With the feature off, the empty value makes the handler delete the stored group identifier.
  handleAdsOnDeviceConversionGroupInfoValue("", std::nullopt);
}

void APMMeasurement::handleAdsOnDeviceConversionGroupInfoValue(
    const std::string& value, const std::optional<platform::Error>& error) {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "handleAdsOnDeviceConversionGroupInfoValue:error:");
  if (!database_) return;
  if (error) {
    log(1, 23328, "Conversion service failed to fetch aggregate event data",
        {APMLogContext(*error)});
    return;
  }
  if (value.empty()) {
    auto deleted = database_->deleteODMValueWithName(APMDatabaseODM2GroupID);
    (void)deleted;
    log(7, 23329, "Conversion service returned empty aggregate event data");
    return;
  }
  auto read = readValue(*database_, APMDatabaseODM2GroupID);
  // A stored group that cannot be read is neither the same nor absent: storing over it could
  // write its first-open event twice. The next session start asks again.
  if (!read.ok()) {
    log(5, 23327, "Failed to query ODM2 group ID. Error", {APMLogContext(read.error())});
    return;
  }
  const std::optional<std::string>& held = *read;
  // An unchanged group ends here, which keeps the time at which it was first stored.
  if (held && *held == value) return;
  const double time = now();
  auto stored = database_->updateODMValue(value, APMDatabaseODM2GroupID, time);
  if (!stored.ok())
    log(2, 23330, "Failed to update ODM2 group ID. Error", {APMLogContext(stored.error())});
  // The event marks the change from no group to some group. For example, nothing then "A" stores
  // "A" and writes the event, "A" then "A" does nothing, and "A" then "B" replaces the row without
  // an event. The row itself is the marker here, so after an empty answer has deleted it the next
  // group counts as first again.
  if (!held)
    writeFirstOpenConsentedEventOnWorkerQueue(APMParameterFirstOpenConsentedODM2GroupSource, time);
}

void APMMeasurement::fetchSBT() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("fetchSBT");
  if (!remoteConfigInstance()->SBTEnabled()) return;
  // The service is set up here if needed, so this fetch does not depend on another path having
  // done it earlier.
  setupODM2ConversionService();
  if (!conversionService_) return;
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  // The answer is a number and not text, so valueCompletion does not fit; the same two steps, a
  // weak lock and then the worker queue, are written out.
  conversionService_->fetchSBTWithCompletion(
      [weak](int64_t micros, const std::optional<platform::Error>& error) {
        if (auto engine = weak.lock()) {
          engine->scheduleServiceAnswer("APMMeasurement:35", [micros, error](APMMeasurement& e) {
            e.handleFetchSBTResult(micros, error);
          });
        }
      });
}

void APMMeasurement::handleFetchSBTResult(int64_t micros,
                                          const std::optional<platform::Error>& error) {
  if (error) {
    // -1 marks a failed fetch and replaces any earlier reading, so an old value is not mistaken
    // for a current one.
    sbtMicros_ = -1;
    log(2, 23337, "Failed fsbt from conversion service.", {APMLogContext(*error)});
    return;
  }
  sbtMicros_ = micros;
}

// The two requests are independent: each answer is queued separately and touches its own row, so
// they may finish in either order.
void APMMeasurement::updateODFIDs() {
  updateODFAppInstallationID();
  updateODFMatchingID();
}

void APMMeasurement::updateODFAppInstallationID() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateODFAppInstallationID");
  if (isODFEnabled() && conversionService_) {
    std::weak_ptr<APMMeasurement> weak = weak_from_this();
    conversionService_->fetchODFAppInstallationIDWithCompletion(
        [weak](const std::optional<std::string>& identifier) {
          if (auto engine = weak.lock()) {
            engine->scheduleServiceAnswer("APMMeasurement:60", [identifier](APMMeasurement& e) {
              // This completion carries no error, so a missing identifier is treated as an empty
              // one and deletes the stored row.
              e.handleODFAppInstallationID(identifier.value_or(""));
            });
          }
        });
    return;
  }
  handleODFAppInstallationID("");
}

void APMMeasurement::handleODFAppInstallationID(const std::string& identifier) {
  if (!database_) return;
  if (identifier.empty()) {
    auto deleted = database_->deleteODMValueWithName(APMDatabaseODFAppInstallationID);
    (void)deleted;
    return;
  }
  // An unchanged identifier is not written again, so its row keeps the time it was first set. An
  // absent row compares unequal to any identifier and falls through to the write.
  if (storedValue(*database_, APMDatabaseODFAppInstallationID) == identifier) return;
  auto stored = database_->updateODMValue(identifier, APMDatabaseODFAppInstallationID, now());
  if (!stored.ok())
    log(2, 23320, "Failed to update ODF app installation ID value. Error",
        {APMLogContext(stored.error())});
}

void APMMeasurement::updateODFMatchingID() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateODFMatchingID");
  if (isODFEnabled() && conversionService_) {
    conversionService_->fetchODFMatchingIDWithCompletion(valueCompletion(
        weak_from_this(), "APMMeasurement:117",
        [](APMMeasurement& e, const std::string& value,
           const std::optional<platform::Error>& error) { e.handleODFMatchingID(value, error); }));
    return;
  }
  // When ODF is off or no service is held, the empty identifier clears the stored one through the
  // same path as an empty answer.
  handleODFMatchingID("", std::nullopt);
}

void APMMeasurement::handleODFMatchingID(const std::string& identifier,
                                         const std::optional<platform::Error>& error) {
  if (!database_) return;
  // An error keeps the stored identifier; only an answer that is empty without an error deletes
  // it.
  if (error) {
    log(2, 23321, "Failed to fetch ODF matching ID. Error", {APMLogContext(*error)});
    return;
  }
  if (identifier.empty()) {
    log(2, 23322, "ODF matching ID is empty.");
    auto deleted = database_->deleteODMValueWithName(APMDatabaseODFMatchingID);
    if (!deleted.ok())
      log(2, 23323, "Failed to delete ODF matching ID value. Error",
          {APMLogContext(deleted.error())});
    return;
  }
  if (storedValue(*database_, APMDatabaseODFMatchingID) == identifier) return;
  const double time = now();
  auto stored = database_->updateODMValue(identifier, APMDatabaseODFMatchingID, time);
  // Returning here leaves the first-open marker unset, so the event is written only once an
  // identifier is actually stored, and a later answer can try again.
  if (!stored.ok()) {
    log(2, 23324, "Failed to update ODF matching ID value. Error", {APMLogContext(stored.error())});
    return;
  }
  // The persisted marker, not the row, decides whether the event is due. An identifier that
  // changes, or is deleted and comes back, is stored again without a second event.
  if (persistedConfig_->ODFFirstOpenTimestampValue().isNull())
    logODFDeferredFirstOpenEventwithTimestamp(time);
}

// The marker takes the event's own timestamp and is set in the same worker queue step, so no other
// answer can be handled between the two.
void APMMeasurement::logODFDeferredFirstOpenEventwithTimestamp(double timestamp) {
  writeFirstOpenConsentedEventOnWorkerQueue(APMParameterFirstOpenConsentedODFSource, timestamp);
  persistedConfig_->setODFFirstOpenTimestampValue(Value(timestamp));
}

void APMMeasurement::resetAndWipeAdsOnDeviceConversionData() {
  // Only the service's own data is wiped here; the rows in the engine's database and the persisted
  // first-open timestamps are not touched. Without a service there is nothing to do.
  if (conversionService_) conversionService_->resetAndWipeData();
}

// Shared by the ODM2 value, group and ODF paths, which differ only in the "_fxs" source they pass.
// It keeps no record of earlier calls, so each caller must first decide that its event is still
// due.
void APMMeasurement::writeFirstOpenConsentedEventOnWorkerQueue(const std::string& source,
                                                               double timestamp) {
  Value parameters =
      paramsWithAddedFirstOpenConsentedEventParams(Value{{Value("_fxs"), Value(source)}});
  if (auto event = APMEvent::initWithOrigin("auto", false, "_fx", timestamp, 0, parameters)) {
    // The flag has to be set before the event is handed over for writing, as that call takes the
    // event in its final state.
    event->setRealtime(true);
    writeEventOnWorkerQueue(*event);
  }
}

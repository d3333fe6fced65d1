/*
 * Works out which consent applies to each type from the current settings, defaults, delegations
 * and regional statuses, and condenses it into signal and diagnostic strings. Setters turn input
 * that is not a map into null and queue a change to the shared state. Getters run a small function
 * over that state, so an effective status is derived at each read, while the diagnostic codes are
 * stored and refreshed. The helpers that take a State do no locking and rely on being run through
 * read or write. Converting a dictionary or the Info.plist leaves the stored state alone.
 */
#include "measurement/consent/consent_settings_util.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "measurement/base/resets_for_testing.h"
#include "measurement/config/remote_config.h"
#include "platform/env/env.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/format.h"

using platform::Value;

namespace {

// Has no lock of its own: the fields are touched only by functions passed to read and write, which
// run on the queue. Each of the four Values is either null or a map, because the setters and
// merged let nothing else in.
struct State {
  Value consent;
  Value defaults;
  Value delegated;
  Value regional;
  int64_t source = kAPMConsentSourceNone;
  int64_t version = 1;
  // Holds a code per type name. Callers can add keys outside the four types, but the diagnostic
  // string looks up only the four.
  std::map<std::string, int64_t> diagnostics;
};

// Keeps the queue and the state it guards together, so whoever holds the pointer has a matching
// pair even after a reset.
struct Core {
  platform::QueuePtr queue;
  State state;
};

std::mutex gCoreMutex;
std::shared_ptr<Core> gCore;

// The comma expression turns the registration call into an initializer, so it runs while the
// globals of this file are being set up.
const bool resetRegistered =
    (APMAddResetForTesting([] { APMConsentSettingsUtil::resetForTesting(); }), true);

// Creates the core on first use, under the mutex, with the queue of the Env current at that
// moment. The pointer is returned by value, so a reset on another thread cannot destroy the core
// under a caller.
std::shared_ptr<Core> core() {
  std::lock_guard lock(gCoreMutex);
  if (!gCore) {
    gCore = std::make_shared<Core>();
    gCore->queue = platform::Env::current().queues->makeSerial("APMConsentSettingsUtilQueue");
    // Gives the four types a code of 0 from the start.
    for (const auto& type : APMAllConsentTypes()) gCore->state.diagnostics[type] = 0;
  }
  return gCore;
}

// Runs `read` against the state on the queue and answers its result. From work already on
// the queue it runs in place: a synchronous hop onto the running queue would never return.
template <class F>
auto read(F&& read) {
  // Hold the core in a local: it must outlive the synchronous call below even if gCore is dropped
  // meanwhile.
  auto c = core();
  using R = decltype(read(c->state));
  if (c->queue->isCurrent()) return read(c->state);
  // The result is built empty and then assigned on the queue, so a function passed here must
  // return a default-constructible type.
  R result{};
  // Capturing by reference is sound because sync returns only after the block has run.
  c->queue->sync([&] { result = read(c->state); });
  return result;
}

template <class F>
void write(F&& write) {
  auto c = core();
  // The block owns both the core and the function, since it may run after the caller has returned.
  // A write still pending at a reset therefore lands in the old state and not in the new one.
  c->queue->async([c, write = std::forward<F>(write)]() mutable { write(c->state); });
}

// Null stands for both a missing dictionary and a missing key. The result is a reference, so use
// or copy it before the dictionary changes.
const Value& entry(const Value& dictionary, const std::string& key) {
  return dictionary.isMap() ? dictionary[Value(key)] : platform::nullValue();
}

bool endsWithStorage(const std::string& type) {
  static constexpr std::string_view kSuffix = "_storage";
  // The length test comes first because the subtraction would wrap around for a shorter name. For
  // "ad_storage", 10 characters less 8 compares from index 2.
  return type.size() >= kSuffix.size() &&
         type.compare(type.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

std::string regionalStatus(const State& state, const std::string& type) {
  const Value& regional = entry(state.regional, type);
  // A stored string is passed on as it is, without checking that it is a known status; anything
  // else counts as denied.
  if (const auto* text = regional.stringIf()) return *text;
  return kAPMConsentStatusDenied;
}

// The setting with the regional rule applied; null when there is none.
Value effectiveSetting(const State& state, const std::string& type) {
  Value value = entry(state.consent, type);
  // The replacement is a string and never null, so a type under the regional rule does not go on
  // to a delegation or default.
  if (APMShouldApplyRegionalConsent(type, value)) value = Value(regionalStatus(state, type));
  return value;
}

bool adUserDataDenied(const State& state) {
  Value value = effectiveSetting(state, kAPMConsentTypeAdUserData);
  // Only an unset type gets here. The delegation is tried before the default, and it is followed
  // for one step only.
  if (value.isNull()) {
    const Value& delegate = entry(state.delegated, kAPMConsentTypeAdUserData);
    if (const auto* name = delegate.stringIf()) {
      // The followed type is read from the plain settings. With "ad_user_data" delegated to
      // "ad_storage" and "ad_storage" set to "denied", the answer is true and the default is not
      // consulted.
      const Value& followed = entry(state.consent, *name);
      if (!followed.isNull()) return APMIsConsentSettingEqualToValue(followed, "denied");
    }
    value = entry(state.defaults, kAPMConsentTypeAdUserData);
  }
  return APMIsConsentSettingEqualToValue(value, kAPMConsentStatusDenied);
}

void resetDiagnosticSources(State& state) {
  for (const auto& type : APMAllConsentTypes()) state.diagnostics[type] = 0;
}

// Recomputes the code of each type in place. With applySource false, a set type keeps its stored
// code unless the regional rule applies, so codes from different sources can stand side by side;
// unset types are worked out afresh either way.
void refreshDiagnosticSources(State& state, bool applySource) {
  for (const auto& type : APMAllConsentTypes()) {
    int64_t code = state.diagnostics[type];
    const Value& value = entry(state.consent, type);
    if (!value.isNull()) {
      if (applySource) code = APMConsentDiagnosticCodeForSource(state.source);
      // Comes after the source code so that 8 replaces it.
      if (APMShouldApplyRegionalConsent(type, value)) code = 8;
    } else if (type == kAPMConsentTypeAdUserData &&
               !entry(state.delegated, kAPMConsentTypeAdUserData).isNull()) {
      // Tested before the defaults, matching the order in which the effective status is looked up.
      // A delegation gives 2 even if the type it names is unset.
      code = 2;
    } else if (!endsWithStorage(type) && !entry(state.defaults, type).isNull()) {
      // Storage types are left out because their denied checks do not look at the defaults.
      code = 1;
    } else {
      code = 9;
    }
    state.diagnostics[type] = code;
  }
}

// Copies the base and lets the entries of `over` win for equal keys. The result is a map even when
// both inputs are null, so merging nothing into unset settings leaves an empty map, not null.
Value merged(const Value& base, const Value& over) {
  Value result = base.isMap() ? base : Value::map();
  if (const auto* entries = over.mapIf()) {
    for (const auto& [key, value] : *entries) result.set(key, value);
  }
  return result;
}

std::string statusDescription(const State& state, const std::string& type) {
  const Value& value = entry(state.consent, type);
  if (APMShouldApplyRegionalConsent(type, value)) {
    return platform::format("%@ (eu_consent_policy)", regionalStatus(state, type));
  }
  // An unset storage type is described as granted, although its signal bit is "-".
  if (value.isNull() && endsWithStorage(type)) return kAPMConsentStatusGranted;
  if (const auto* text = value.stringIf()) return *text;
  return value.description();
}

}  // namespace

std::string APMConsentTypeStringFromEnum(int64_t type) {
  // The range check must precede the cast and the lookup: 0 would become a huge index and 5 would
  // be one past the end. Type 3 reads index 2, "ad_user_data".
  if (type < 1 || type > 4) return "";
  return APMAllConsentTypes()[static_cast<size_t>(type - 1)];
}

std::string APMConsentStatusStringFromEnum(int64_t status) {
  if (status == 1) return kAPMConsentStatusGranted;
  if (status == 2) return kAPMConsentStatusDenied;
  return "";
}

const std::vector<std::string>& APMAllConsentTypes() {
  // The order is relied on elsewhere: it maps the type numbers to names and fixes the position of
  // each digit in the diagnostic string.
  static const std::vector<std::string> types{
      kAPMConsentTypeAdStorage, kAPMConsentTypeAnalyticsStorage, kAPMConsentTypeAdUserData,
      kAPMConsentTypeAdPersonalization};
  return types;
}

bool APMIsConsentSettingEqualToValue(const Value& value, std::string_view status) {
  const auto* text = value.stringIf();
  // Equal lengths keep status[i] within range in the loop below.
  if (!text || text->size() != status.size()) return false;
  for (size_t i = 0; i < text->size(); ++i) {
    char c = (*text)[i];
    // Folds ASCII letters only, independent of the locale, and only on the value's side, so
    // `status` must be passed in lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != status[i]) return false;
  }
  return true;
}

bool APMShouldApplyRegionalConsent(std::string_view type, const Value& value) {
  return APMIsConsentSettingEqualToValue(value, kAPMConsentStatusEUConsentPolicy) &&
         (type == kAPMConsentTypeAdUserData || type == kAPMConsentTypeAdPersonalization);
}

std::string APMRegionalConsentStatusForType(const std::string& type) {
  return read([&](const State& state) { return regionalStatus(state, type); });
}

Value APMConsentStatusFromPlistValue(std::string_view type, const Value& value) {
  // Handled before the boolean reading, which would otherwise turn the policy string into granted
  // or denied. For a storage type the policy yields no entry at all.
  if (APMIsConsentSettingEqualToValue(value, kAPMConsentStatusEUConsentPolicy)) {
    if (type == kAPMConsentTypeAdUserData || type == kAPMConsentTypeAdPersonalization) {
      return Value(kAPMConsentStatusEUConsentPolicy);
    }
    return Value();
  }
  // Lists, maps and null give no entry, whereas a string that does not read as true still becomes
  // "denied".
  if (!value.isNumber() && !value.isString()) return Value();
  return Value(APMBooleanReading(value) ? kAPMConsentStatusGranted : kAPMConsentStatusDenied);
}

std::string APMConsentStatusDescription(const std::string& type) {
  return read([&](const State& state) { return statusDescription(state, type); });
}

std::string APMConsentBitV1(const Value& value) {
  if (APMIsConsentSettingEqualToValue(value, kAPMConsentStatusDenied)) return "0";
  if (APMIsConsentSettingEqualToValue(value, kAPMConsentStatusGranted)) return "1";
  return "-";
}

// Each result is a single digit, which keeps one character per type in the diagnostic string. An
// unlisted source gives 0, as does kAPMConsentSourceNone.
int64_t APMConsentDiagnosticCodeForSource(int64_t source) {
  switch (source) {
    case kAPMConsentSourceTCF:
      return 7;
    case kAPMConsentSource3P:
    case kAPMConsentSource1P:
      return 5;
    case kAPMConsentSourcePlist:
      return 3;
    case kAPMConsentSource1PStart:
      return 4;
    default:
      return 0;
  }
}

platform::QueuePtr APMConsentSettingsUtil::serialQueue() { return core()->queue; }

Value APMConsentSettingsUtil::consentSettings() {
  return read([](const State& s) { return s.consent; });
}
Value APMConsentSettingsUtil::defaultSettings() {
  return read([](const State& s) { return s.defaults; });
}
Value APMConsentSettingsUtil::delegatedSettings() {
  return read([](const State& s) { return s.delegated; });
}
Value APMConsentSettingsUtil::regionalDefaults() {
  return read([](const State& s) { return s.regional; });
}

int64_t APMConsentSettingsUtil::consentSource() {
  return read([](const State& s) { return s.source; });
}

void APMConsentSettingsUtil::setConsentSource(int64_t source) {
  write([source](State& s) {
    // Must be stored before the refresh, which takes the code from the state's source.
    s.source = source;
    refreshDiagnosticSources(s, true);
  });
}

int64_t APMConsentSettingsUtil::version() {
  return read([](const State& s) { return s.version; });
}

void APMConsentSettingsUtil::setVersion(int64_t version) {
  // Other numbers are dropped without a sign to the caller, and the earlier version stays.
  if (version != 1 && version != 2) return;
  write([version](State& s) { s.version = version; });
}

void APMConsentSettingsUtil::setConsentSettings(const Value& settings) {
  write([settings](State& s) {
    s.consent = settings.isMap() ? settings : Value();
    // Only a missing map resets the source. An empty map counts as settings and leaves the source
    // and the codes as they were.
    if (s.consent.isNull()) {
      s.source = kAPMConsentSourceNone;
      refreshDiagnosticSources(s, true);
    }
  });
}

void APMConsentSettingsUtil::setDefaultSettings(const Value& settings) {
  write([settings](State& s) { s.defaults = settings.isMap() ? settings : Value(); });
}

void APMConsentSettingsUtil::setDelegatedSettings(const Value& settings) {
  write([settings](State& s) { s.delegated = settings.isMap() ? settings : Value(); });
}

void APMConsentSettingsUtil::setRegionalDefaults(const Value& settings) {
  write([settings](State& s) { s.regional = settings.isMap() ? settings : Value(); });
}

void APMConsentSettingsUtil::updateSettings(const Value& settings) {
  write([settings](State& s) { s.consent = merged(s.consent, settings); });
}

void APMConsentSettingsUtil::updateSettings(const Value& settings, int64_t consentSource) {
  write([settings, consentSource](State& s) {
    s.consent = merged(s.consent, settings);
    s.source = consentSource;
    // Only the types named in this call get the new code, while the stored source changes for the
    // whole state. After source 5 set both storage types, adding "ad_personalization" with source
    // 30 gives the digits 7, 7, 9, 5.
    int64_t code = APMConsentDiagnosticCodeForSource(consentSource);
    if (const auto* entries = settings.mapIf()) {
      for (const auto& [key, value] : *entries) {
        if (const auto* type = key.stringIf()) s.diagnostics[*type] = code;
      }
    }
  });
}

bool APMConsentSettingsUtil::isAdStorageDenied() {
  // Unset and unrecognized values both answer false, so false does not mean that consent was
  // granted.
  return read([](const State& s) {
    return APMIsConsentSettingEqualToValue(entry(s.consent, kAPMConsentTypeAdStorage),
                                           kAPMConsentStatusDenied);
  });
}

bool APMConsentSettingsUtil::isAnalyticsStorageDenied() {
  return read([](const State& s) {
    return APMIsConsentSettingEqualToValue(entry(s.consent, kAPMConsentTypeAnalyticsStorage),
                                           kAPMConsentStatusDenied);
  });
}

bool APMConsentSettingsUtil::isAdUserDataDenied() {
  return read([](const State& s) { return adUserDataDenied(s); });
}

Value APMConsentSettingsUtil::adPersonalization() {
  return read([](const State& s) {
    Value value = effectiveSetting(s, kAPMConsentTypeAdPersonalization);
    // Delegations play no part here.
    if (value.isNull()) value = entry(s.defaults, kAPMConsentTypeAdPersonalization);
    if (APMIsConsentSettingEqualToValue(value, kAPMConsentStatusDenied)) return Value(false);
    if (APMIsConsentSettingEqualToValue(value, kAPMConsentStatusGranted)) return Value(true);
    return Value();
  });
}

bool APMConsentSettingsUtil::didAdUserDataConsentChange(bool previousDenied) {
  // Take the earlier answer before changing the settings and pass it in afterwards. A change
  // queued by the same thread is already applied when this read runs.
  return isAdUserDataDenied() != previousDenied;
}

namespace {
// Sources 5 and 10 match in both directions, which the plain numeric comparison would not give.
bool equalPriority(int64_t current, int64_t source) {
  return current == source || (current == kAPMConsentSourceTCF && source == kAPMConsentSource3P) ||
         (current == kAPMConsentSource3P && source == kAPMConsentSourceTCF);
}
}  // namespace

bool APMConsentSettingsUtil::isConsentSourceEqualPriority(int64_t source) {
  return equalPriority(consentSource(), source);
}

bool APMConsentSettingsUtil::isConsentSourceHigherPriority(int64_t source) {
  int64_t current = consentSource();
  // Lower numbers win: a current 20 accepts 10 but refuses 30. The first test is what lets a
  // current 5 accept 10.
  return equalPriority(current, source) || current >= source;
}

Value APMConsentSettingsUtil::consentSettingsFromDictionary(const Value& dictionary) {
  Value result = Value::map();
  // Walking the known types instead of the dictionary's keys is what drops foreign entries. The
  // result is a map, possibly empty, and never null.
  for (const auto& type : APMAllConsentTypes()) {
    const Value& value = entry(dictionary, type);
    if (!value.isNull()) result.set(Value(type), value);
  }
  return result;
}

Value APMConsentSettingsUtil::consentSettingsFromPlist() {
  static const std::array<std::pair<const char*, const char*>, 4> kKeys{{
      {"DAVAZI_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", kAPMConsentTypeAdStorage},
      {"DAVAZI_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE", kAPMConsentTypeAnalyticsStorage},
      {"DAVAZI_ANALYTICS_DEFAULT_ALLOW_AD_USER_DATA", kAPMConsentTypeAdUserData},
      {"DAVAZI_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS",
       kAPMConsentTypeAdPersonalization},
  }};
  Value result = Value::map();
  const auto& bundle = platform::Env::current().bundle;
  if (!bundle) return result;
  for (const auto& [key, type] : kKeys) {
    const Value& value = bundle->objectForInfoDictionaryKey(key);
    if (value.isNull()) continue;
    // This type takes strings only, so a boolean true in the Info.plist leaves it unset. The
    // string_view makes the comparison go by content, not by pointer.
    if (std::string_view(type) == kAPMConsentTypeAdPersonalization && !value.isString()) continue;
    Value status = APMConsentStatusFromPlistValue(type, value);
    if (!status.isNull()) result.set(Value(type), std::move(status));
  }
  return result;
}

std::string APMConsentSettingsUtil::consentSignals() {
  return read([](const State& s) {
    // Ad storage comes first: denied ad storage with granted analytics storage gives "G101".
    // Defaults do not count, so an unset type shows "-".
    return "G1" + APMConsentBitV1(entry(s.consent, kAPMConsentTypeAdStorage)) +
           APMConsentBitV1(entry(s.consent, kAPMConsentTypeAnalyticsStorage));
  });
}

std::string APMConsentSettingsUtil::consentDiagnostics() {
  // Built on the queue, refreshing the stored codes as it goes.
  return read([](State& s) {
    // Passing false keeps the codes of set types and fills in those of unset ones. This stores
    // into the state, which is why the function takes it as non-const.
    refreshDiagnosticSources(s, false);
    bool noDefaultsOrDelegations = s.defaults.isNull() && s.delegated.isNull();
    std::string text = "1";
    for (const auto& type : APMAllConsentTypes()) {
      if (noDefaultsOrDelegations && entry(s.consent, type).isNull()) {
        text += "9";
      } else {
        text += std::to_string(s.diagnostics[type]);
      }
    }
    return text;
  });
}

std::string APMConsentSettingsUtil::description() {
  return read([](const State& s) {
    std::string text =
        platform::format("%@ is %@. %@ is %@.", std::string(kAPMConsentTypeAdStorage),
                         statusDescription(s, kAPMConsentTypeAdStorage),
                         std::string(kAPMConsentTypeAnalyticsStorage),
                         statusDescription(s, kAPMConsentTypeAnalyticsStorage));
    for (const char* type : {kAPMConsentTypeAdUserData, kAPMConsentTypeAdPersonalization}) {
      // The two ad types are mentioned only when set, even if a default exists for them.
      if (entry(s.consent, type).isNull()) continue;
      text += platform::format(" %@ is %@.", std::string(type), statusDescription(s, type));
    }
    return text;
  });
}

void APMConsentSettingsUtil::setDiagnosticSource(int64_t code, const std::string& type) {
  if (type.empty()) return;
  write([code, type](State& s) { s.diagnostics[type] = code; });
}

void APMConsentSettingsUtil::unsetAdPersonalization() {
  write([](State& s) {
    // The code is cleared only if an entry was really removed. The next diagnostic string then
    // replaces that 0 with 1 if there is a default, or 9 if not.
    if (s.consent.isMap() && s.consent.erase(Value(kAPMConsentTypeAdPersonalization))) {
      s.diagnostics[kAPMConsentTypeAdPersonalization] = 0;
    }
  });
}

// Empties the four dictionaries, the source and the codes of the four types; the version is kept.
void APMConsentSettingsUtil::clearAllSettings() {
  write([](State& s) {
    s.source = kAPMConsentSourceNone;
    s.consent = Value();
    s.defaults = Value();
    s.delegated = Value();
    s.regional = Value();
    resetDiagnosticSources(s);
  });
}

void APMConsentSettingsUtil::resetForTesting() {
  // Declared outside the locked block so that the last reference is released after the mutex.
  // Teardown of the core thus never runs while gCoreMutex is held.
  std::shared_ptr<Core> old;
  {
    std::lock_guard lock(gCoreMutex);
    old = std::move(gCore);
  }
}

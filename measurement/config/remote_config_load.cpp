// APMRemoteConfig's loaded configuration: the stored or received message, the caches parsed
// from it, its expiry and the address it is fetched from.
#include <algorithm>
#include <cmath>
#include <limits>

#include "measurement/base/extensions.h"
#include "measurement/base/monitor.h"
#include "measurement/base/scheduler.h"
#include "measurement/config/remote_config.h"
#include "measurement/messages/messages.h"
#include "platform/env/env.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/format.h"
#include "platform/foundation/url.h"
#include "utilities/service_addresses.h"

namespace {

constexpr const char* kExperimentSDKName = "app_measurement";
// The placeholder takes the percent-encoded app ID. The trailing question mark lets
// remoteConfigURLWithPlatform append the query text directly: an app ID "a/b" ends up as
// "/config/app/a%2Fb?" followed by the pairs.
constexpr const char* kConfigPathFormat = "/config/app/%@?";
constexpr const char* kUploadPath = "/a";
constexpr int64_t kTrackingAuthorized = 3;

template <class... C>
void logLine(int64_t level, int64_t code, std::string_view message, C&&... contexts) {
  APMMonitor::shared()->logWithLevel(level, code, message, std::forward<C>(contexts)...);
}

// The flags the configuration copies from its experiments client, in this order.
constexpr const char* kCachedFlagNames[] = {
    APMExperimentFlagDeepLinkURLEnabled,
    APMExperimentFlagPassthroughExperimentReportingEnabled,
    APMExperimentFlagPSMSessionStartEnabled,
    APMExperimentFlagODM2SessionStartEnabled,
    APMExperimentFlagODM2GroupIDEnabled,
    APMExperimentFlagODFEnabled,
    APMExperimentFlagSBTEnabled,
    APMExperimentFlagDiagnosticsEnabled,
    APMExperimentFlagAppConfigDiagnosticsEnabled,
    APMExperimentFlagURLCollectionEnabled,
    APMExperimentFlagReinstallEnabled,
    APMExperimentFlagReinstallBucketIntervalMillis,
    APMExperimentFlagReinstallTTLIntervalMillis,
};

// Stable across processes and platforms, unlike std::hash: FNV-1a of the text's bytes.
uint64_t stableStringHash(const std::string& text) {
  // SSTUploadEnabledForThisInstallation derives an installation's rollout bucket from this result.
  // Changing either constant, or the xor-then-multiply order, would move installations to other
  // buckets and switch some of them on or off without a new configuration. The unsigned arithmetic
  // wraps on overflow, which C++ defines, so long texts need no special care.
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

// Forwards the experiments client's calls to the configuration while it lives.
class APMRemoteConfigObserver : public APMRemoteConfigExperimentObserver {
 public:
  // The reference is weak because the configuration's state owns this observer; a strong one would
  // form a cycle and neither would be freed.
  explicit APMRemoteConfigObserver(std::weak_ptr<APMRemoteConfig> config)
      : config_(std::move(config)) {}
  void clientDidReceiveNewSnapshot() override {
    // Locking yields a strong reference that keeps the configuration alive for the whole call.
    // Once it is gone the notification is dropped.
    if (auto c = config_.lock()) c->clientDidReceiveNewSnapshot();
  }
  void clientDidReceiveFetchError(const platform::Error& error) override {
    if (auto c = config_.lock()) c->clientDidReceiveFetchError(error);
  }
  bool shouldFetchExperiments() override {
    auto c = config_.lock();
    // A configuration that no longer exists answers false, so its client is told not to fetch.
    return c && c->shouldFetchExperimentsForClient();
  }

 private:
  std::weak_ptr<APMRemoteConfig> config_;
};

// Everything one configuration instance has loaded, held apart from APMRemoteConfig and reached
// through load(). The fields above the mutex are filled in by initWithAppID and not reassigned
// afterwards, so they are read without the lock. The fields below it are replaced by parsing,
// clearing and reloading, and readers get copies.
struct APMRemoteConfigLoadState {
  // Handed to the editing engine's modules as a weak reference. The engine is owned by this state,
  // which the configuration owns, so a strong one would keep all three alive for good.
  std::weak_ptr<APMRemoteConfig> self;
  std::string appID;
  APMRemoteConfigHooks hooks;
  // True for the shared built-in state. It bars storing, querying the database, reloading and
  // expiry.
  bool isDefaultInstance = true;
  // The experiments manager holds its observer weakly, so this is the reference that keeps it
  // alive. Without it the client's notifications would stop as soon as initWithAppID returned.
  std::shared_ptr<APMRemoteConfigObserver> observer;
  std::shared_ptr<APMRemoteConfigExperimentClient> experimentClient;

  mutable std::mutex mutex;  // guards the fields below
  std::shared_ptr<APMPBMeasurementConfig> proto;
  std::map<std::string, std::shared_ptr<APMPBEventConfig>> eventConfigs;
  std::vector<std::string> dataControls;
  std::map<std::string, std::string> consentDefaults;
  std::map<std::string, std::string> consentDelegations;
  std::map<std::string, std::string> regionalDefaults;
  std::set<std::string> corePlatformServices;
  // Stays true until a message with a consent section says otherwise, and clearing puts it back to
  // true.
  bool isDMARegion = true;
  std::shared_ptr<APMRemoteConfigEventEditing> eventEditing;
  // The private-set-membership values last applied, by setting key.
  std::map<std::string, int32_t> psmValues;
  // Set when the client reports a fetched snapshot and cleared only after activateNewSnapshot has
  // activated it, so a failed activation can be tried again.
  bool hasNewSnapshot = false;
};

// Gives the instance's own state, or one empty state shared by every instance that has none, so
// callers never get null. Because the fallback is shared across the process, writers such as
// updateMeasurementConfig turn the default instance away before changing anything.
std::shared_ptr<APMRemoteConfigLoadState> APMRemoteConfig::load() const {
  if (load_) return load_;
  static const auto builtIn = std::make_shared<APMRemoteConfigLoadState>();
  return builtIn;
}

std::shared_ptr<APMRemoteConfig> APMRemoteConfig::defaultInstance() {
  static const std::shared_ptr<APMRemoteConfig> instance = std::make_shared<APMRemoteConfig>();
  return instance;
}

// The checked way in: it needs an app ID and a live store and returns null without them. The
// stored message is then loaded, since no message is passed on.
std::shared_ptr<APMRemoteConfig> APMRemoteConfig::initWithAppID(const std::string& appID,
                                                                APMRemoteConfigHooks hooks) {
  if (appID.empty()) {
    logLine(1, 29000, "Cannot init remote configuration without valid Davazi App ID");
    return nullptr;
  }
  // This only proves the store is alive now. The hook stays weak, so each later use locks it again
  // and handles its absence.
  if (!hooks.database.lock()) {
    logLine(1, 29001, "Cannot init remote configuration without valid database");
    return nullptr;
  }
  return initWithAppID(appID, std::move(hooks), nullptr);
}

// Builds the state, attaches it, registers the experiments client and then loads a message: the
// one given, which is also stored, or else the one in the database. If neither can be used the
// instance is still returned, with no message and the built-in defaults.
std::shared_ptr<APMRemoteConfig> APMRemoteConfig::initWithAppID(
    const std::string& appID, APMRemoteConfigHooks hooks,
    std::shared_ptr<APMPBMeasurementConfig> measurementConfig) {
  auto config = std::make_shared<APMRemoteConfig>();
  auto state = std::make_shared<APMRemoteConfigLoadState>();
  state->self = config;
  state->appID = appID;
  state->hooks = std::move(hooks);
  // Both conditions must hold. An app ID with a store that is gone, or an empty app ID with a live
  // store, still gives an ordinary instance.
  state->isDefaultInstance = appID.empty() && !state->hooks.database.lock();
  // This must come before any call on config below. Without it load() would answer with the shared
  // built-in state, and the flags and the message would miss this instance.
  config->load_ = state;

  if (state->hooks.experimentManager) {
    state->observer = std::make_shared<APMRemoteConfigObserver>(config);
    state->experimentClient = state->hooks.experimentManager->registerClient(
        kExperimentSDKName, APMMonitor::shared()->libraryVersion(), appID, state->observer);
  }
  if (state->experimentClient) {
    // Brings in a snapshot that was already waiting before the flags are first read. An error is
    // only logged, and having none waiting is normal here; in both cases the flags are cached from
    // what the client currently holds.
    auto activated = state->experimentClient->activateLatestSnapshot();
    if (!activated.ok()) {
      logLine(2, 29023, "Cannot activate stale snapshot. Error", activated.error());
    }
    config->updateCachedExperimentFlags();
  }
  if (!state->isDefaultInstance) {
    if (!measurementConfig) {
      if (auto stored = config->measurementConfigFromDatabase()) {
        {
          std::lock_guard lock(state->mutex);
          state->proto = stored;
        }
        // Parsing runs after the lock is released because it takes the same mutex, which is not
        // recursive.
        config->parseRemoteConfigFromMeasurementConfig(stored.get());
      }
    } else {
      config->updateMeasurementConfig(measurementConfig);
    }
  }
  return config;
}

bool APMRemoteConfig::isDefaultInstance() const { return load()->isDefaultInstance; }

// Returns a shared reference taken under the lock, so a caller can go on reading the message after
// another thread has replaced it. Callers that need several fields should take it once rather than
// call again for each field.
std::shared_ptr<APMPBMeasurementConfig> APMRemoteConfig::measurementConfig() const {
  auto state = load();
  std::lock_guard lock(state->mutex);
  return state->proto;
}

// Checks, stores, publishes and parses a received message, in that order. False means nothing
// changed in memory. True means the message was stored and made current, even if parsing stopped
// early because the editing engine failed to load.
bool APMRemoteConfig::updateMeasurementConfig(
    const std::shared_ptr<APMPBMeasurementConfig>& config) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateMeasurementConfig:");
  auto state = load();
  if (state->isDefaultInstance) {
    logLine(2, 29002, "Cannot update the default measurement configuration");
    return false;
  }
  if (!config) {
    logLine(5, 29003, "Cannot set empty measurement config to database");
    return false;
  }
  // A message without an app ID compares as empty text, so it is refused for an instance that has
  // one.
  if (NANOGetString(config.get(), 1).value_or(std::string()) != state->appID) {
    logLine(2, 29004, "Cannot set measurement config when Davazi App ID does not match");
    return false;
  }
  // Any failure to store is a failure: the current configuration stays.
  auto database = state->hooks.database.lock();
  platform::Status stored =
      database ? database->updateRemoteConfig(*config)
               : platform::Status(platform::Error("com.davazi.dmp.measurement.ErrorDomain", 2,
                                                  "The measurement database is gone"));
  if (!stored.ok()) {
    logLine(1, 29005, "Cannot store config into the database", stored.error());
    return false;
  }
  {
    std::lock_guard lock(state->mutex);
    state->proto = config;
  }
  parseRemoteConfigFromMeasurementConfig(config.get());
  return true;
}

// Returns null for a missing store, a failed query and an empty database alike; only the log tells
// them apart. The caller has to publish and parse the result.
std::shared_ptr<APMPBMeasurementConfig> APMRemoteConfig::measurementConfigFromDatabase() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("measurementConfigFromDatabase");
  auto state = load();
  if (state->isDefaultInstance) {
    logLine(2, 29015,
            "Cannot retrieve a measurement configuration from the database for the default "
            "instance");
    return nullptr;
  }
  auto database = state->hooks.database.lock();
  if (!database) return nullptr;
  auto stored = database->queryMeasurementConfig();
  if (!stored.ok()) {
    logLine(2, 29016, "Cannot retrieve configuration data from database. Error", stored.error());
    return nullptr;
  }
  if (!*stored) {
    logLine(7, 29017,
            "Configuration was not found in database. The configuration will be fetched from "
            "the network when necessary");
  }
  return *stored;
}

// Rebuilds the caches from a message in a fixed order: settings, event entries, editing programs,
// then data controls, consent and private-set-membership values. The order matters because a
// failed engine load ends the work midway, with the first two already replaced. Hooks are called
// with the mutex released, so one that reads this configuration does not deadlock.
void APMRemoteConfig::parseRemoteConfigFromMeasurementConfig(const APMPBMeasurementConfig* config) {
  if (config == nullptr) {
    logLine(2, 29012, "Cannot parse empty measurement config. Using default values");
    return;
  }
  auto state = load();
  // A message for another app leaves every cache as it was, without a log line.
  if (NANOGetString(config, 1).value_or(std::string()) != state->appID) return;

  // Settings, as text; each is resolved on first read.
  std::map<std::string, platform::Value> settings;
  for (const auto& setting : NANOGetArray<APMPBSetting>(config, 3).value_or(
           std::vector<std::shared_ptr<APMPBSetting>>{})) {
    auto name = NANOGetString(setting.get(), 0);
    auto value = NANOGetString(setting.get(), 1);
    // A value that is present but empty is kept, while a missing one is skipped. If a name occurs
    // twice, the last value wins.
    if (!name || name->empty() || !value) {
      logLine(5, 29019, "Cannot cache empty configuration value");
      continue;
    }
    settings[*name] = *value;
  }
  setCachedValues(settings);

  std::map<std::string, std::shared_ptr<APMPBEventConfig>> eventConfigs;
  for (const auto& entry : NANOGetArray<APMPBEventConfig>(config, 4).value_or(
           std::vector<std::shared_ptr<APMPBEventConfig>>{})) {
    auto name = NANOGetString(entry.get(), 0);
    if (!name || name->empty()) {
      logLine(5, 29013, "Cannot cache event configuration with an empty configuration name");
      continue;
    }
    std::optional<std::string> internal;
    if (state->hooks.internalEventName) internal = state->hooks.internalEventName(*name);
    // Entries are stored under the internal name where the table has one, so eventConfigWithName
    // must be asked with that name; the public name would find nothing. Names the table lacks are
    // stored unchanged, and the last of two entries with the same key wins.
    eventConfigs[internal.value_or(*name)] = entry;
  }
  {
    std::lock_guard lock(state->mutex);
    state->eventConfigs = std::move(eventConfigs);
  }
  if (NANOHasField(config, 0)) {
    logLine(7, 29014, "Successfully parsed a configuration. Version", NANOGetInt64(config, 0));
  }

  auto programs =
      NANOGetArray<APMPBProgram>(config, 8).value_or(std::vector<std::shared_ptr<APMPBProgram>>{});
  // A message without programs skips this block and leaves an engine loaded earlier in place. Only
  // reloadMeasurementConfigFromDatabase drops it.
  if (!programs.empty()) {
    // Starting from an error makes a missing loader follow the same path as a loader that fails.
    platform::Result<std::shared_ptr<APMRemoteConfigEventEditing>> loaded = platform::Error(
        "com.davazi.dmp.measurement.ErrorDomain", 1, "The event-editing runtime is not available");
    if (state->hooks.eventEditing) {
      std::weak_ptr<APMRemoteConfigLoadState> weakState = state;
      APMRemoteConfigEventEditingModules modules;
      modules.settingValue = [weakSelf = state->self](const std::string& key) {
        auto self = weakSelf.lock();
        // The value is looked up at the time of the call, so a script sees later configuration
        // changes without being reloaded. Numbers are turned into text, so a cached 20 arrives as
        // "20"; other kinds, and a configuration that is gone, give null.
        platform::Value entry = self ? self->cachedValueForKey(key) : platform::Value();
        if (entry.isString()) return entry;
        if (entry.isNumber()) return platform::Value(entry.description());
        return platform::Value();
      };
      // The state is captured weakly because it owns the engine that holds this function. If it is
      // gone, or has no version to give, "app_version" is left out.
      modules.appMetadata = [weakState] {
        platform::Value metadata = platform::Value::map();
        const platform::Env& env = platform::Env::current();
        metadata.set("platform", "macos");
        metadata.set("package_name", env.bundle ? env.bundle->bundleIdentifier() : std::string());
        metadata.set("dmp_version", APMMonitor::shared()->libraryVersion());
        if (auto s = weakState.lock(); s && s->hooks.appVersion) {
          if (auto version = s->hooks.appVersion()) metadata.set("app_version", *version);
        }
        return metadata;
      };
      // Only the first program goes to the loader, whatever the number in the message.
      loaded = state->hooks.eventEditing->loadProgram(*programs.front(), modules);
    }
    // A loader that succeeds but returns a null engine counts as a failure too.
    if (!loaded.ok() || !*loaded) {
      logLine(1, 29026, "Failed to initiate event editing instance",
              loaded.ok() ? APMLogContext() : APMLogContext(loaded.error()));
      std::map<std::string, int32_t> psmValues;
      {
        std::lock_guard lock(state->mutex);
        state->eventEditing = nullptr;
        // Copied so that the values can be written back to the settings cache with the mutex
        // released.
        psmValues = state->psmValues;
      }
      // The rest of this message stays unapplied: data controls, consent and the
      // private-set-membership values keep what they held. Those values live in the settings
      // cache just replaced, so they go back unless the new settings name them.
      for (const auto& [key, value] : psmValues) {
        // For example, with a held "measurement.psm_signin_delay" of 3, a new message without that
        // setting gets the 3 back, while one that names it keeps its own text.
        if (!settings.count(key)) cacheValue(value, key);
      }
      return;
    }
    logLine(7, 29027, "Loading Event Modification and Creation programs",
            static_cast<int64_t>(programs.size()));
    std::lock_guard lock(state->mutex);
    state->eventEditing = *loaded;
  }

  std::vector<std::string> dataControls;
  for (const auto& control : NANOGetArray<APMPBDataControl>(config, 9).value_or(
           std::vector<std::shared_ptr<APMPBDataControl>>{})) {
    // Controls without a name are skipped; order and duplicates are kept.
    if (auto name = NANOGetString(control.get(), 0)) dataControls.push_back(*name);
  }

  std::map<std::string, std::string> defaults, delegations, regional;
  std::set<std::string> services;
  // Left empty when the message has no consent section. The region flag then keeps its earlier
  // value, while the consent maps and the service set below are replaced by empty ones.
  std::optional<bool> dmaRegion;
  if (NANOHasField(config, 12)) {
    if (auto consent = NANOGetMessage<APMPBConsentConfig>(config, 12)) {
      auto name = [](const std::function<std::string(int64_t)>& names, int32_t value) {
        return names ? names(value) : std::string();
      };
      auto defaultsFrom = [&](int32_t field, std::map<std::string, std::string>& into) {
        for (const auto& entry :
             NANOGetArray<APMPBConsentDefaultEntry>(consent.get(), field)
                 .value_or(std::vector<std::shared_ptr<APMPBConsentDefaultEntry>>{})) {
          std::string type = name(state->hooks.consentTypeName, NANOGetInt32(entry.get(), 0));
          std::string status = name(state->hooks.consentStatusName, NANOGetInt32(entry.get(), 1));
          // A pair is dropped when either side has no name, which includes every pair if a name
          // hook is missing. A type listed twice keeps its last status.
          if (!type.empty() && !status.empty()) into[type] = status;
        }
      };
      dmaRegion = NANOGetBool(consent.get(), 3);
      defaultsFrom(0, defaults);
      defaultsFrom(4, regional);
      for (const auto& entry :
           NANOGetArray<APMPBConsentDelegationEntry>(consent.get(), 1)
               .value_or(std::vector<std::shared_ptr<APMPBConsentDelegationEntry>>{})) {
        std::string type = name(state->hooks.consentTypeName, NANOGetInt32(entry.get(), 0));
        std::string delegate = name(state->hooks.consentTypeName, NANOGetInt32(entry.get(), 1));
        if (!type.empty() && !delegate.empty()) delegations[type] = delegate;
      }
      for (const auto& entry :
           NANOGetArray<APMPBCorePlatformServiceEntry>(consent.get(), 2)
               .value_or(std::vector<std::shared_ptr<APMPBCorePlatformServiceEntry>>{})) {
        if (auto service = NANOGetString(entry.get(), 0)) services.insert(*service);
      }
    }
  }
  {
    // All consent results are gathered in locals and moved in under one lock, which keeps the lock
    // short and the name hooks outside it.
    std::lock_guard lock(state->mutex);
    state->dataControls = std::move(dataControls);
    state->consentDefaults = std::move(defaults);
    state->consentDelegations = std::move(delegations);
    state->regionalDefaults = std::move(regional);
    state->corePlatformServices = std::move(services);
    if (dmaRegion) state->isDMARegion = *dmaRegion;
  }

  std::map<std::string, int32_t> psmValues;
  if (NANOHasField(config, 13)) {
    if (auto psm = NANOGetMessage<APMPBPsmSetting>(config, 13)) {
      // Ties a message field to its settings key and to the limits its value is held to.
      struct Key {
        int32_t field;
        const char* key;
        int32_t minimum;
        int32_t maximum;
      };
      const Key keys[] = {
          {0, "measurement.psm_prefix_email", kAPMConfigPSMHashPrefixBitLengthEmailMin,
           kAPMConfigPSMHashPrefixBitLengthEmailMax},
          {1, "measurement.psm_prefix_phone", kAPMConfigPSMHashPrefixBitLengthPhoneMin,
           kAPMConfigPSMHashPrefixBitLengthPhoneMax},
          {2, "measurement.psm_signin_delay", kAPMConfigPSMSignInDelayInDaysMin,
           kAPMConfigPSMSignInDelayInDaysMax}};
      for (const auto& k : keys) {
        // An absent field writes nothing, so a setting of the same name from this message stays in
        // effect.
        if (!NANOHasField(psm.get(), k.field)) continue;
        // Cached numbers are answered without a range check: keep them inside theirs here.
        psmValues[k.key] = std::clamp(NANOGetInt32(psm.get(), k.field), k.minimum, k.maximum);
        // This has to follow setCachedValues, which replaces the settings cache. A number written
        // here takes the place of any text the message's settings gave for the same key.
        cacheValue(psmValues[k.key], k.key);
      }
    }
  }
  std::lock_guard lock(state->mutex);
  // Replaced even when the section is absent, so a later message whose engine fails to load
  // restores only what this one applied.
  state->psmValues = std::move(psmValues);
}

// Empties what parsing filled in and drops the message. The editing engine and the
// pending-snapshot mark are left alone, and the settings cache is not touched here, so a caller
// that wants those gone must see to them itself.
void APMRemoteConfig::clearLoadedConfiguration() {
  if (!load_) return;
  auto state = load_;
  std::lock_guard lock(state->mutex);
  state->eventConfigs.clear();
  state->dataControls.clear();
  state->consentDefaults.clear();
  state->consentDelegations.clear();
  state->regionalDefaults.clear();
  state->corePlatformServices.clear();
  state->isDMARegion = true;
  state->psmValues.clear();
  if (!state->isDefaultInstance) state->proto = nullptr;
}

// Clears the loaded configuration and then the experiments. The mutex is free again before the
// manager is called.
void APMRemoteConfig::resetLoadedConfiguration() {
  if (!load_) return;
  clearLoadedConfiguration();
  if (load_->hooks.experimentManager) load_->hooks.experimentManager->reset();
}

// Replaces the configuration in memory with what the database holds, or with the defaults when it
// holds nothing readable.
void APMRemoteConfig::reloadMeasurementConfigFromDatabase() {
  auto state = load();
  if (state->isDefaultInstance) return;
  auto stored = measurementConfigFromDatabase();
  // Nothing of the refused message may survive, its editing engine included.
  setCachedValues({});
  // Clearing must precede parsing. If the stored message's engine fails to load, parsing keeps the
  // old data controls and consent and writes the old private-set-membership values back; after
  // this call there are none left to keep.
  clearLoadedConfiguration();
  {
    std::lock_guard lock(state->mutex);
    state->eventEditing = nullptr;
    // Set after the clearing, which nulls the message.
    state->proto = stored;
  }
  if (stored) parseRemoteConfigFromMeasurementConfig(stored.get());
}

// --- Expiry and the request address

double APMRemoteConfig::lastRemoteConfigUpdateTimestamp() const {
  auto state = load();
  if (state->isDefaultInstance) {
    logLine(2, 29008,
            "Cannot fetch the last configuration update timestamp from the default instance");
    return 0;
  }
  auto database = state->hooks.database.lock();
  if (!database) return 0;
  auto timestamp = database->lastRemoteConfigUpdateTimestamp();
  if (!timestamp.ok()) {
    logLine(4, 29009, "Failed to query last configuration update timestamp. Error",
            timestamp.error());
    return 0;
  }
  return timestamp->value_or(0);
}

bool APMRemoteConfig::isExpired() const {
  if (load()->isDefaultInstance) {
    logLine(2, 29007, "Cannot fetch the last update timestamp from the default configuration");
    return false;
  }
  const double now = platform::Env::current().now();
  // A clock set back by more than the cache time expires the configuration too.
  return std::fabs(now - lastRemoteConfigUpdateTimestamp()) >= remoteConfigCacheTimeInterval();
}

// Builds the fetch address, or returns nothing when the app ID is empty, the platform is missing
// or the result does not parse.
std::optional<std::string> APMRemoteConfig::remoteConfigURLWithPlatform(
    const std::optional<std::string>& platform, int64_t SDKVersion, int64_t runtimeVersion) const {
  const std::string appID = load()->appID;
  if (appID.empty()) {
    logLine(2, 29021, "Cannot create a URL to fetch a configuration with empty app ID");
    return std::nullopt;
  }
  const std::string encoded =
      platform::percentEncode(appID, platform::URLCharacterSet::pathAllowed().removing("/?#"));
  std::string address = utilities::serviceBaseAddress(utilities::Service::Configuration) +
                        platform::format(kConfigPathFormat, encoded);
  if (!platform) {
    logLine(2, 29010, "Cannot create a URL to fetch a configuration with empty platform");
    return std::nullopt;
  }
  // The map keeps its keys sorted, so the pairs read dmp_version, platform, runtime_version.
  platform::Value query = platform::Value::map();
  query.set("platform", *platform);
  query.set("dmp_version", SDKVersion);
  query.set("runtime_version", runtimeVersion);
  address += apm_queryString(query);
  auto url = platform::URL::parse(address);
  if (!url.ok()) return std::nullopt;
  return url->string();
}

// --- Derived values

int64_t APMRemoteConfig::version() const {
  auto proto = measurementConfig();
  // -1 stands for no message or a message without a version, which keeps both apart from a version
  // of 0.
  return proto && NANOHasField(proto.get(), 0) ? NANOGetInt64(proto.get(), 0) : -1;
}

std::optional<std::string> APMRemoteConfig::uploadSubdomain() const {
  auto proto = measurementConfig();
  return proto ? NANOGetString(proto.get(), 10) : std::nullopt;
}

std::string APMRemoteConfig::uploadURL() const {
  auto state = load();
  // Without the hook the tracking status counts as not authorised.
  const bool authorised = state->hooks.appDataConsentStatus &&
                          state->hooks.appDataConsentStatus() == kTrackingAuthorized;
  std::string address =
      utilities::serviceBaseAddress(authorised ? utilities::Service::MeasurementTrackingConsent
                                               : utilities::Service::Measurement);
  if (auto subdomain = uploadSubdomain(); subdomain && !subdomain->empty()) {
    // The formatted address replaces the base address entirely. An empty subdomain keeps the base,
    // since formatting it in would give a host with an empty label.
    address = platform::format(utilities::measurementSubdomainFormat(authorised), *subdomain);
  }
  return address + kUploadPath;
}

// Every condition has to hold: a loaded instance, the feature flag, the app's own switch, an
// upload address in the message, and finally the rollout.
bool APMRemoteConfig::SSTUploadEnabledForThisInstallation() const {
  if (!load_ || !SSTUploadEnabled()) return false;
  const platform::Env& env = platform::Env::current();
  if (!env.bundle) return false;
  const platform::Value& switchValue =
      env.bundle->objectForInfoDictionaryKey("DAVAZI_ANALYTICS_SST_UPLOAD_ENABLED");
  // The switch is off unless the app's property list sets it. Text such as "YES" is not a number
  // and leaves it off.
  if (!switchValue.isNumber() || !switchValue.asBool()) return false;
  auto proto = measurementConfig();
  if (!proto || !NANOHasField(proto.get(), 14)) return false;
  auto sst = NANOGetMessage<APMPBSstSetting>(proto.get(), 14);
  if (!sst || NANOGetString(sst.get(), 0).value_or(std::string()).empty()) return false;
  auto state = load();
  // Preview headers skip the rollout only; the checks above still apply.
  if (state->hooks.hasSSTPreviewHeaders && state->hooks.hasSSTPreviewHeaders()) return true;
  const std::string instance = state->hooks.appInstanceID ? state->hooks.appInstanceID() : "";
  const int32_t rollout = NANOGetInt32(sst.get(), 3);
  // All installations without an identifier would share one bucket, so they are left out until the
  // rollout covers everyone.
  if (instance.empty() && rollout < 100) return false;
  // The bucket is 0 to 99 and fixed for an identifier, so raising the rollout only adds
  // installations. Bucket 37 is in at 38 and out at 37; a rollout of 0 admits none and 100 admits
  // all. The cast keeps the comparison signed, because against an unsigned bucket a negative
  // rollout would turn into a huge number and admit everyone.
  return static_cast<int64_t>(stableStringHash(instance) % 100) < rollout;
}

std::optional<std::string> APMRemoteConfig::SSTUploadURL() const {
  auto proto = measurementConfig();
  if (!proto || !NANOHasField(proto.get(), 14)) return std::nullopt;
  auto sst = NANOGetMessage<APMPBSstSetting>(proto.get(), 14);
  if (!sst) return std::nullopt;
  auto state = load();
  if (state->hooks.appDataConsentStatus &&
      state->hooks.appDataConsentStatus() == kTrackingAuthorized) {
    // A consented address that is missing or does not parse falls through to the ordinary one
    // instead of ending the upload.
    if (auto consented = NANOGetString(sst.get(), 2)) {
      if (auto url = platform::URL::parse(*consented); url.ok()) return url->string();
    }
  }
  auto address = NANOGetString(sst.get(), 0);
  if (!address) return std::nullopt;
  auto url = platform::URL::parse(*address);
  return url.ok() ? std::optional<std::string>(url->string()) : std::nullopt;
}

std::optional<std::map<std::string, std::string>> APMRemoteConfig::SSTUploadHTTPHeaders() const {
  auto proto = measurementConfig();
  if (!proto || !NANOHasField(proto.get(), 14)) return std::nullopt;
  auto sst = NANOGetMessage<APMPBSstSetting>(proto.get(), 14);
  auto info = sst ? NANOGetString(sst.get(), 1) : std::nullopt;
  // Empty information gives no map at all, so no header with an empty value is sent.
  if (!info || info->empty()) return std::nullopt;
  return std::map<std::string, std::string>{{"x-sst-server-info", *info}};
}

// This and the getters below return copies made under the lock, so a caller can iterate over them
// while another thread parses a new message.
std::vector<std::string> APMRemoteConfig::dataControls() const {
  auto state = load();
  std::lock_guard lock(state->mutex);
  return state->dataControls;
}

std::map<std::string, std::string> APMRemoteConfig::consentDefaults() const {
  auto state = load();
  std::lock_guard lock(state->mutex);
  return state->consentDefaults;
}

std::map<std::string, std::string> APMRemoteConfig::consentDelegations() const {
  auto state = load();
  std::lock_guard lock(state->mutex);
  return state->consentDelegations;
}

std::map<std::string, std::string> APMRemoteConfig::regionalDefaults() const {
  auto state = load();
  std::lock_guard lock(state->mutex);
  return state->regionalDefaults;
}

std::set<std::string> APMRemoteConfig::corePlatformServices() const {
  auto state = load();
  std::lock_guard lock(state->mutex);
  return state->corePlatformServices;
}

bool APMRemoteConfig::isDMARegion() const {
  auto state = load();
  std::lock_guard lock(state->mutex);
  return state->isDMARegion;
}

// Lists the manager's identifiers first, then those from the message that are not already present.
// The second group needs the passthrough flag and a loaded message.
std::vector<int64_t> APMRemoteConfig::experimentIDs() const {
  auto state = load();
  std::vector<int64_t> identifiers;
  if (state->hooks.experimentManager) identifiers = state->hooks.experimentManager->experimentIDs();
  if (!passthroughExperimentReportingEnabled()) return identifiers;
  auto proto = measurementConfig();
  if (!proto) return identifiers;
  for (const auto& item : NANOGetArray(proto.get(), 16).value_or(platform::List{})) {
    // Passing through 32 unsigned bits turns a value read as negative into its unsigned form: -1
    // becomes 4294967295. This must happen before the duplicate check, which compares the
    // converted values.
    const int64_t identifier = static_cast<int64_t>(static_cast<uint32_t>(item.asInt()));
    if (std::find(identifiers.begin(), identifiers.end(), identifier) == identifiers.end()) {
      identifiers.push_back(identifier);
    }
  }
  return identifiers;
}

// The shared reference keeps an engine usable by its caller even if a new message replaces it
// meanwhile.
std::shared_ptr<APMRemoteConfigEventEditing> APMRemoteConfig::eventEditing() const {
  auto state = load();
  std::lock_guard lock(state->mutex);
  return state->eventEditing;
}

// --- Per-event queries

std::shared_ptr<APMPBEventConfig> APMRemoteConfig::eventConfigWithName(
    const std::string& name) const {
  if (name.empty()) {
    logLine(5, 29006, "Cannot find event config with empty event name");
    return nullptr;
  }
  auto state = load();
  std::lock_guard lock(state->mutex);
  auto it = state->eventConfigs.find(name);
  return it != state->eventConfigs.end() ? it->second : nullptr;
}

// An event's own entry can only add a block. An entry that says false does not exempt the event,
// which still follows the general switch for public or internal names. Without the name hook every
// event counts as internal.
bool APMRemoteConfig::isEventBlocklisted(const std::string& name) const {
  auto entry = eventConfigWithName(name);
  if (entry && NANOHasField(entry.get(), 1) && NANOGetBool(entry.get(), 1)) return true;
  auto state = load();
  const bool isPublic = state->hooks.isPublicEventName && state->hooks.isPublicEventName(name);
  return isPublic ? blocklistPublic() : blocklistInternal();
}

bool APMRemoteConfig::isEventCustomConversion(const std::string& name) const {
  auto entry = eventConfigWithName(name);
  return entry && NANOHasField(entry.get(), 2) && NANOGetBool(entry.get(), 2);
}

// Tells whether a rate was sent, not whether it is usable: for a rate of 70000 this is true while
// samplingRateForEvent answers 1.
bool APMRemoteConfig::eventHasSamplingRate(const std::string& name) const {
  auto entry = eventConfigWithName(name);
  return entry && NANOHasField(entry.get(), 3);
}

int32_t APMRemoteConfig::samplingRateForEvent(const std::string& name) const {
  auto entry = eventConfigWithName(name);
  if (!entry || !NANOHasField(entry.get(), 3)) return 1;
  const int32_t rate = NANOGetInt32(entry.get(), 3);
  // Rates from 2 to 65535 are used as sent. Anything else, including 0 and negative numbers,
  // becomes 1 instead of being clamped to the nearest limit.
  return rate >= 2 && rate <= 65535 ? rate : 1;
}

// --- The experiments client side

void APMRemoteConfig::clientDidReceiveNewSnapshot() {
  auto state = load();
  std::lock_guard lock(state->mutex);
  state->hasNewSnapshot = true;
}

void APMRemoteConfig::clientDidReceiveFetchError(const platform::Error& error) {
  logLine(2, 29025, "Cannot fetch experiment. Error", error);
}

bool APMRemoteConfig::shouldFetchExperimentsForClient() const {
  auto state = load();
  return state->hooks.isMeasurementEnabled && state->hooks.isMeasurementEnabled();
}

// Activates a snapshot reported earlier and refreshes the cached flags, returning true only if
// both happened. The mutex is released while the client is called, so the client may notify the
// observer during activation without a deadlock.
bool APMRemoteConfig::activateNewSnapshot() {
  auto state = load();
  {
    std::lock_guard lock(state->mutex);
    if (!state->hasNewSnapshot) return false;
  }
  if (!state->experimentClient) return false;
  auto activated = state->experimentClient->activateLatestSnapshot();
  if (!activated.ok()) {
    logLine(2, 29024, "Cannot activate snapshot. Error", activated.error());
    return false;
  }
  // The client had nothing pending (a wipe dropped it): nothing was activated.
  if (!*activated) {
    logLine(2, 29024, "Cannot activate snapshot. Error");
    return false;
  }
  updateCachedExperimentFlags();
  std::lock_guard lock(state->mutex);
  state->hasNewSnapshot = false;
  return true;
}

void APMRemoteConfig::updateCachedExperimentFlags() {
  auto state = load();
  if (!state->experimentClient) return;
  std::map<std::string, platform::Value> flags;
  for (const char* name : kCachedFlagNames) {
    platform::Value value = state->experimentClient->valueForFlag(name);
    // Flags for which the client has no value are left out of the map rather than stored as null.
    if (!value.isNull()) flags[name] = std::move(value);
  }
  setExperimentFlags(std::move(flags));
}

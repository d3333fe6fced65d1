/*
 * Answers who this app install is: app identifier, app instance identifier, resettable device
 * identifier with its stored hash, consent status and session token. The bottom layer asks an
 * optional platform class, looked up by name at run time, for the device identifier. The middle
 * layer keeps its state on one serial queue, where reads wait, writes are posted, and a
 * time-limited refresh compares the device identifier's hash with the stored one to decide whether
 * the app instance identifier must change. The top layer picks the engine's identity or the
 * process-wide one and turns a missing value into a logged empty string.
 */
#include "measurement/engine/identity.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <utility>

#include "measurement/base/aeu.h"
#include "measurement/base/extensions.h"
#include "measurement/base/monitor.h"
#include "measurement/base/resets_for_testing.h"
#include "measurement/config/remote_config.h"
#include "measurement/consent/consent_settings_util.h"
#include "measurement/rules/numeric_string.h"
#include "measurement/storage/persisted_config.h"
#include "platform/env/env.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/format.h"
#include "platform/foundation/uuid.h"

using platform::Value;

namespace {

constexpr const char* kIDFVCollectionKey = "DAVAZI_ANALYTICS_IDFV_COLLECTION_ENABLED";

// Guards the shared pointers and the lookup below. It is not recursive, so code holding it must
// not call another function here that takes it.
std::mutex gMutex;
std::shared_ptr<APMIdentity> gSharedIdentity;
std::shared_ptr<APMDefaultIdentitySupport> gSharedSupport;
std::shared_ptr<APMIdentifiers> gSharedIdentifiers;
APMIdentifiers::EngineIdentityLookup gEngineLookup;
// The first non-empty app identifier of the process wins, whichever identity is given it.
std::atomic<bool> gAppIDFromDMPSet{false};
// The ad event counter starts at a random value on first use.
std::once_flag* gAdEventOnce = new std::once_flag;
std::atomic<int64_t> gAdEventCounter{0};

// The comma expression registers the hook during static initialization; the `true` only gives the
// constant a value. The ad event counter is not part of the reset and runs on from one test to the
// next.
const bool resetRegistered = (APMAddResetForTesting([] {
                                APMIdentity::resetForTesting();
                                APMDefaultIdentitySupport::resetForTesting();
                                APMIdentifiers::resetForTesting();
                              }),
                              true);

void log(int64_t level, int64_t code, std::string_view message) {
  APMMonitor::shared()->logWithLevel(level, code, message);
}

// A missing identifier, an empty one and the all-zero one count alike as no identifier. Both the
// limited-tracking answer and the refresh of the identity rest on this test.
bool usableDeviceID(const std::optional<std::string>& id) {
  return id && !id->empty() && *id != APMIdentity::kAllZeroDeviceID;
}

}  // namespace

// ---- APMDefaultIdentitySupport -------------------------------------------------------------

std::shared_ptr<APMDefaultIdentitySupport> APMDefaultIdentitySupport::sharedInstance() {
  std::lock_guard lock(gMutex);
  if (!gSharedSupport) gSharedSupport = std::make_shared<APMDefaultIdentitySupport>();
  return gSharedSupport;
}

void APMDefaultIdentitySupport::resetForTesting() {
  std::lock_guard lock(gMutex);
  gSharedSupport.reset();
}

APMDefaultIdentitySupport::APMDefaultIdentitySupport()
    : queue_(platform::Env::current().queues->makeSerial("APMDefaultIdentitySupport")) {
  const auto& registry = platform::Env::current().runtime;
  auto cls = registry ? registry->classNamed(kPlatformClassName) : nullptr;
  // The class must both answer the selector and conform to the protocol before it is used. If
  // either fails, or the call raises, `library_` stays null and the methods below take their
  // no-library paths.
  if (cls && cls->respondsTo("sharedInstance") && cls->conformsTo(kProtocolName)) {
    try {
      library_ = cls->send("sharedInstance").object();
    } catch (...) {
      library_ = nullptr;
    }
  }
  if (!library_) {
    log(4, 44003,
        "DavaziDezAzizeduruviIdentitySupport dependency is not currently linked. IDFA will not "
        "be accessible.");
    return;
  }
  log(7, 44000, "DavaziDezAzizeduruviIdentitySupport dependency is linked.");
  if (hasLimitedAdTracking()) {
    log(7, 44001, "The AdSupport Framework is linked.");
  } else {
    log(4, 44002,
        "The AdSupport Framework is not linked. Some features will not function properly.");
  }
}

// An empty answer stands for three cases: no library, a selector it does not respond to, and a
// call that raised. Callers can't tell them apart and supply their own fallback.
platform::runtime::Arg APMDefaultIdentitySupport::ask(const char* selector) {
  if (!library_ || !library_->respondsToSelector(selector)) return {};
  try {
    return library_->send(selector);
  } catch (...) {
    // A library that raises answers nothing rather than taking the identity queue down.
    return {};
  }
}

bool APMDefaultIdentitySupport::hasAppDataConsentStatus() {
  return ask("hasAppDataConsentStatus").value().asBool();
}

// -1 means no status. The refresh in the identity accepts only 0 to 3, so -1 leaves its status at
// 5.
int64_t APMDefaultIdentitySupport::appDataConsentStatus() {
  if (!library_) return -1;
  return ask("appDataConsentStatus").value().asInt(-1);
}

bool APMDefaultIdentitySupport::hasLimitedAdTracking() {
  return ask("hasLimitedAdTracking").value().asBool();
}

// Derived from the device identifier rather than asked of the library, so each call makes a fetch
// and can block as long as resettableDeviceID() does.
bool APMDefaultIdentitySupport::limitedAdTracking() {
  return !usableDeviceID(resettableDeviceID());
}

std::optional<std::string> APMDefaultIdentitySupport::resettableDeviceID() {
  if (!library_) return std::nullopt;
  uint64_t target;
  {
    std::lock_guard lock(mutex_);
    // The wait is on a count of finished fetches. With 3 done the target is 4, so whichever fetch
    // finishes next ends the wait, including one queued earlier by another caller.
    target = fetchesDone_ + 1;
  }
  // A weak reference, so a fetch still queued does not keep the object alive; it does nothing once
  // the object is gone.
  std::weak_ptr<APMDefaultIdentitySupport> weak = weak_from_this();
  auto fetch = [weak] {
    auto self = weak.lock();
    if (!self) return;
    platform::runtime::Arg answer = self->ask("resettableDeviceID");
    // Taken only after the library has answered, so a slow library never holds up threads that
    // need the mutex.
    std::lock_guard lock(self->mutex_);
    if (const auto* text = answer.value().stringIf()) {
      self->lastDeviceID_ = *text;
    } else {
      // An answer that is not text clears the previous identifier instead of leaving a stale one,
      // and still counts as a finished fetch so that waiters wake.
      self->lastDeviceID_.reset();
    }
    ++self->fetchesDone_;
    self->fetched_.notify_all();
  };
  if (weak.expired()) {
    fetch();  // not shared: nothing to hold, fetch in place
  } else {
    queue_->async(fetch);
  }
  std::unique_lock lock(mutex_);
  // The wait is bounded because the library may be slow. On a timeout the result is what the last
  // finished fetch left, or nothing if there was none; the late fetch still updates it for the
  // next caller.
  fetched_.wait_for(lock, std::chrono::duration<double>(kFetchWaitSeconds),
                    [&] { return fetchesDone_ >= target; });
  return lastDeviceID_;
}

// ---- APMIdentity ---------------------------------------------------------------------------

std::shared_ptr<APMIdentity> APMIdentity::sharedInstance() {
  std::shared_ptr<APMIdentity> shared;
  {
    std::lock_guard lock(gMutex);
    shared = gSharedIdentity;
  }
  if (!shared) {
    // Made without holding gMutex, because the default support's sharedInstance() takes that same
    // mutex. Two threads may therefore each make an identity; the first one stored is kept and
    // both callers get it.
    auto made = initWithPersistedConfig(APMPersistedConfig::sharedInstance());
    std::lock_guard lock(gMutex);
    if (!gSharedIdentity) gSharedIdentity = made;
    shared = gSharedIdentity;
  }
  if (!shared) log(2, 20003, "Identity's shared instance is nil");
  return shared;
}

void APMIdentity::resetForTesting() {
  std::lock_guard lock(gMutex);
  gSharedIdentity.reset();
  // Cleared with the identity, or the next one would ignore setAppIDFromDMP().
  gAppIDFromDMPSet.store(false);
}

std::shared_ptr<APMIdentity> APMIdentity::initWithPersistedConfig(
    std::shared_ptr<APMPersistedConfig> persistedConfig,
    std::shared_ptr<APMIdentitySupport> support) {
  if (!persistedConfig) {
    log(2, 20004,
        "Unable to create measurement identity, missing a valid persisted config instance");
    return nullptr;
  }
  if (!support) support = APMDefaultIdentitySupport::sharedInstance();
  return std::make_shared<APMIdentity>(Private{}, std::move(persistedConfig), std::move(support));
}

APMIdentity::APMIdentity(Private, std::shared_ptr<APMPersistedConfig> persistedConfig,
                         std::shared_ptr<APMIdentitySupport> support)
    : persistedConfig_(std::move(persistedConfig)),
      support_(std::move(support)),
      queue_(platform::Env::current().queues->makeSerial("APMIdentityWorkerQueue")) {
  // The service file gives the starting app identifier. It does not set gAppIDFromDMPSet, so the
  // first setAppIDFromDMP() call can still replace it.
  if (auto service = APMDavaziServiceFileUtil::dictionaryFromDavaziServiceInfoPlist();
      service && !service->empty()) {
    if (const auto* id = (*service)[Value("DAVAZI_APP_ID")].stringIf()) appIDFromDMP_ = *id;
  }
  const auto& bundle = platform::Env::current().bundle;
  if (bundle) {
    const Value& idfv = bundle->objectForInfoDictionaryKey(kIDFVCollectionKey);
    // Only a numeric entry decides the setting; a missing or text entry leaves it as it was, and
    // nothing is logged.
    if (idfv.isNumber()) {
      IDFVCollectionEnabled_ = idfv.asBool();
      APMMonitor::shared()->logWithLevel(
          7, 20009,
          platform::format("%@ = %@", kIDFVCollectionKey, *IDFVCollectionEnabled_ ? "YES" : "NO"));
    }
    appID_ = bundle->bundleIdentifier();
    if (const auto* version =
            bundle->objectForInfoDictionaryKey("CFBundleShortVersionString").stringIf()) {
      appVersion_ = *version;
    }
    auto fields = numericFieldsFromAppVersionNumeric(bundle->bundleVersion());
    // Parts the build version does not have are left alone: "4.12" sets major 4 and minor 12 and
    // does not touch release.
    if (fields.size() > 0) appVersionMajor_ = fields[0];
    if (fields.size() > 1) appVersionMinor_ = fields[1];
    if (fields.size() > 2) appVersionRelease_ = fields[2];
  }
  // An identifier already stored is kept across launches. While analytics storage is denied none
  // is made here; a refresh makes it once consent allows.
  if (!persistedConfig_->appInstanceID() && !APMConsentSettingsUtil::isAnalyticsStorageDenied()) {
    persistedConfig_->setAppInstanceID(randomAppInstanceID());
  }
}

// Drops the last three characters of the build and reads the rest as a decimal number: "12345678"
// gives 12345. The build must be all digits, and one shorter than four characters gives 0.
int64_t APMIdentity::dezAzizeduruviLibraryVersion() {
  std::string_view build = kAPMLibraryBuild;
  if (build.size() < 4) return 0;
  int64_t version = 0;
  for (char c : build.substr(0, build.size() - 3)) version = version * 10 + (c - '0');
  return version;
}

// Splits at dots and keeps only the digits of each component. "1.2b3..4" gives 1, 23 and 4: the
// letter is dropped with a log line, and the empty component is skipped, so later fields move up.
// A component with no digits at all, such as "beta", gives 0.
std::vector<int32_t> APMIdentity::numericFieldsFromAppVersionNumeric(std::string_view version) {
  std::vector<int32_t> fields;
  size_t start = 0;
  // `<=` lets the last component through, since `start` may equal the size after a trailing dot.
  // The pass without a further dot sets `start` to size + 1, which ends the loop.
  while (start <= version.size()) {
    size_t dot = version.find('.', start);
    if (dot == std::string_view::npos) dot = version.size();
    std::string_view component = version.substr(start, dot - start);
    start = dot + 1;
    if (component.empty()) continue;
    bool stripped = false;
    // 64 bits wide, so ten times the 32-bit cap plus a digit still fits before it is cut back.
    int64_t value = 0;
    for (char c : component) {
      if (c < '0' || c > '9') {
        stripped = true;
        continue;
      }
      // Saturate: a build number too long for 32 bits must not wrap to a small or negative one.
      value = std::min<int64_t>(value * 10 + (c - '0'), std::numeric_limits<int32_t>::max());
    }
    if (stripped) log(5, 20002, "app version numeric has non-numeric characters");
    fields.push_back(static_cast<int32_t>(value));
  }
  return fields;
}

bool APMIdentity::isFromAppStore() { return APMAEU::isFAS(); }

// A random UUID without its dashes, which leaves 32 characters. The bytes come from the current
// environment's random source.
std::string APMIdentity::randomAppInstanceID() {
  auto uuid = platform::UUID::random(
      [](uint8_t* out, size_t n) { platform::Env::current().random->fill(out, n); });
  std::string text;
  for (char c : uuid.string()) {
    if (c != '-') text.push_back(c);
  }
  return text;
}

// Runs a read on the serial queue and waits for it, which is what lets the members go without a
// lock. The result is default-constructed first, so `read` must return a value; a void one does
// not compile.
template <class F>
auto APMIdentity::onQueue(F&& read) {
  using R = decltype(read());
  // From the identity's own work a synchronous hop would wait on itself.
  if (queue_->isCurrent()) return read();
  R result{};
  queue_->sync([&] { result = read(); });
  return result;
}

// Posts a write and returns before it has run. A later read from another thread queues behind it
// and sees it, but a read made on the queue itself runs at once, ahead of writes still waiting. If
// the identity is destroyed first, the write is dropped.
template <class F>
void APMIdentity::later(F&& write) {
  std::weak_ptr<APMIdentity> weak = weak_from_this();
  queue_->async([weak, write = std::forward<F>(write)]() mutable {
    if (auto self = weak.lock()) write(*self);
  });
}

std::optional<std::string> APMIdentity::appIDFromDMP() {
  return onQueue([this] { return appIDFromDMP_; });
}

std::optional<std::string> APMIdentity::appInstanceID() {
  // Checked before the queue is entered, so a stored identifier is withheld while consent is
  // denied, yet not erased.
  if (APMConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  return onQueue([this] {
    updateIdentifiersOnQueue();
    return persistedConfig_->appInstanceID();
  });
}

std::optional<std::string> APMIdentity::hashedResettableDeviceID() {
  if (APMConsentSettingsUtil::isAdStorageDenied()) return std::nullopt;
  return onQueue([this] {
    updateIdentifiersOnQueue();
    return persistedConfig_->hashedResettableDeviceID();
  });
}

std::optional<std::string> APMIdentity::resettableDeviceID() {
  return onQueue([this] {
    updateIdentifiersOnQueue();
    return cachedDeviceID_;
  });
}

bool APMIdentity::limitedAdTracking() {
  return onQueue([this] {
    updateIdentifiersOnQueue();
    return limitedAdTracking_;
  });
}

bool APMIdentity::hasLimitedAdTracking() {
  return onQueue([this] {
    updateIdentifiersOnQueue();
    return support_->hasLimitedAdTracking();
  });
}

int64_t APMIdentity::appleConsentStatus() {
  return onQueue([this] {
    updateIdentifiersOnQueue();
    return appleConsentStatus_;
  });
}

// A stored key is reused only if it is exactly five characters long; otherwise the first five of a
// fresh random identifier are stored and returned. Reading and storing in one queue step keeps two
// callers from getting different new keys.
std::string APMIdentity::diversionKey() {
  return onQueue([this] {
    auto stored = persistedConfig_->diversionKey();
    if (stored && stored->size() == 5) return *stored;
    std::string key = randomAppInstanceID().substr(0, 5);
    persistedConfig_->setDiversionKey(key);
    return key;
  });
}

// Made on first request and held in memory only, so it lasts until it is reset or the identity
// goes away.
std::string APMIdentity::ephemeralAppInstanceID() {
  return onQueue([this] {
    if (!ephemeralAppInstanceID_) ephemeralAppInstanceID_ = randomAppInstanceID();
    return *ephemeralAppInstanceID_;
  });
}

bool APMIdentity::shouldSetLastAdvertisingIDResetUserProperty() {
  return onQueue(
      [this] { return persistedConfig_->shouldSetLastAdvertisingIDResetUserProperty(); });
}

// Returns a token that changes with the session. Calls with (7, live), (7, expired) and (8, live)
// give A, B and B: expiry forces a new token, and the session that directly follows an expired one
// inherits it. Going on to (9, live) gives a new token, since 8 had not expired.
std::optional<std::string> APMIdentity::sessionStitchingTokenWithSessionNumber(
    int64_t sessionNumber, bool sessionExpired, bool userIDAvailable) {
  if (APMConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  return onQueue([&]() -> std::optional<std::string> {
    bool sameSession = sessionNumber == lastSessionNumber_ && sessionExpired == lastSessionExpired_;
    bool resumedAfterExpiry =
        sessionNumber == lastSessionNumber_ + 1 && lastSessionExpired_ && !sessionExpired;
    if (!sameSession && !resumedAfterExpiry) {
      sessionStitchingToken_.reset();
      tokenExpiry_.reset();
    }
    lastSessionNumber_ = sessionNumber;
    lastSessionExpired_ = sessionExpired;
    double now = platform::Env::current().now();
    // The lifetime is enforced only while no user ID is available. A token made with a user ID
    // gets no expiry at all; one made without keeps its expiry, which is ignored while a user ID
    // is present and checked again once it is gone. A token is replaced at the very moment it
    // expires.
    if (!userIDAvailable && tokenExpiry_ && *tokenExpiry_ <= now) {
      sessionStitchingToken_.reset();
      tokenExpiry_.reset();
    }
    if (!sessionStitchingToken_) {
      sessionStitchingToken_ = randomAppInstanceID();
      if (!userIDAvailable) tokenExpiry_ = now + kSessionStitchingTokenLifetime;
    }
    return sessionStitchingToken_;
  });
}

void APMIdentity::setAppIDFromDMP(const std::string& appID) {
  // Refused before the flag below is touched, so an empty identifier does not use up the one
  // accepted call.
  if (appID.empty()) {
    log(2, 20005, "Cannot set empty Davazi App ID");
    return;
  }
  // The exchange tests and sets in one step, so of several threads racing here exactly one goes
  // on. Later calls are ignored without a log line.
  if (gAppIDFromDMPSet.exchange(true)) return;
  later([appID](APMIdentity& self) { self.appIDFromDMP_ = appID; });
}

void APMIdentity::setAppInstanceID(const std::optional<std::string>& appInstanceID) {
  later([appInstanceID](APMIdentity& self) {
    self.persistedConfig_->setAppInstanceID(appInstanceID);
  });
}

void APMIdentity::setShouldSetLastAdvertisingIDResetUserProperty(bool value) {
  later([value](APMIdentity& self) {
    self.persistedConfig_->setShouldSetLastAdvertisingIDResetUserProperty(value);
  });
}

void APMIdentity::resetSessionStitchingToken() {
  later([](APMIdentity& self) { self.resetSessionStitchingTokenOnWorkerQueue(); });
}

void APMIdentity::resetEphemeralAppInstanceID() {
  later([](APMIdentity& self) { self.resetEphemeralAppInstanceIDOnWorkerQueue(); });
}

// Acts at once and takes no lock, so it must be called on the identity's queue;
// resetSessionStitchingToken() is the form for other threads. The expiry goes with the token,
// since it would otherwise be applied to the next one.
void APMIdentity::resetSessionStitchingTokenOnWorkerQueue() {
  sessionStitchingToken_.reset();
  tokenExpiry_.reset();
}

void APMIdentity::resetEphemeralAppInstanceIDOnWorkerQueue() { ephemeralAppInstanceID_.reset(); }

void APMIdentity::updateIdentifiers() {
  later([](APMIdentity& self) { self.updateIdentifiersOnQueue(); });
}

void APMIdentity::updateIdentifiersAndWait() {
  onQueue([this] {
    updateIdentifiersOnQueue();
    // onQueue() needs a value to hand back; this one is ignored.
    return true;
  });
}

// Must run on the identity's queue. It works on local copies and publishes them to the members at
// the end.
void APMIdentity::updateIdentifiersOnQueue() {
  auto config = APMRemoteConfig::current();
  double now = platform::Env::current().now();
  std::optional<std::string> appInstanceID = persistedConfig_->appInstanceID();
  // The refresh is skipped only if an app instance identifier exists and the last refresh is
  // recent. With a cache time of 10 and a refresh at 100, a call at 105 returns here, while one at
  // 110 goes on. So does one at 95, because a clock set back would otherwise hold off refreshes
  // until it caught up.
  if (appInstanceID && lastUpdateTime_ && *lastUpdateTime_ <= now &&
      now - *lastUpdateTime_ < config->adIDCacheTime()) {
    return;
  }

  std::optional<std::string> storedHash = persistedConfig_->hashedResettableDeviceID();
  std::optional<std::string> cached = cachedDeviceID_;
  bool limitedAdTracking = support_->limitedAdTracking();

  // 6 means the support reports no limited-tracking capability, and 5 that it does but gave no
  // usable consent status. Values 1 to 3 pass through unchanged and 0 becomes 4, so it stays
  // distinct from both fallbacks.
  int64_t status = 6;
  if (support_->hasLimitedAdTracking()) {
    status = 5;
    if (support_->hasAppDataConsentStatus()) {
      int64_t authorization = support_->appDataConsentStatus();
      if (authorization >= 1 && authorization <= 3) status = authorization;
      if (authorization == 0) status = 4;
    }
  }
  bool unauthorised = status != 3;

  bool adStorageDenied = APMConsentSettingsUtil::isAdStorageDenied();
  std::optional<std::string> deviceID;
  // Denied ad storage drops the cached identifier and does not ask for a new one. A status other
  // than 3 also prevents the request here when the remote gate is on. In both cases `deviceID`
  // stays unset and the hash comparison below is skipped.
  if (adStorageDenied) {
    cached.reset();
  } else if (!(unauthorised && config->gateIDFAOnATTMASEnabled())) {
    deviceID = support_->resettableDeviceID();
  }

  bool write = !appInstanceID;
  std::optional<std::string> hash = storedHash;
  if (usableDeviceID(deviceID)) {
    hash = apm_MD5String(*deviceID);
    if (hash != storedHash) {
      // A different hash over a stored one means the device identifier was reset, so the install
      // gets a new app instance identifier and the reset is flagged for reporting. With no stored
      // hash this is the first sighting: the hash is saved and the app instance identifier stays.
      if (storedHash) {
        appInstanceID = randomAppInstanceID();
        persistedConfig_->setShouldSetLastAdvertisingIDResetUserProperty(true);
      }
      write = true;
    }
    cached = deviceID;
  } else if (deviceID && *deviceID == kAllZeroDeviceID) {
    cached.reset();
  }

  if (write) {
    // Each value is stored under its own consent: the app instance identifier needs analytics
    // storage, the hash needs ad storage.
    if (!APMConsentSettingsUtil::isAnalyticsStorageDenied()) {
      persistedConfig_->setAppInstanceID(appInstanceID ? *appInstanceID : randomAppInstanceID());
    }
    if (!adStorageDenied && hash) persistedConfig_->setHashedResettableDeviceID(hash);
  }

  lastUpdateTime_ = now;
  limitedAdTracking_ = limitedAdTracking;
  cachedDeviceID_ = cached;
  appleConsentStatus_ = status;
}

// Has a mutex of its own instead of using the queue, so reading it never waits behind a refresh.
std::optional<std::string> APMIdentity::rozororuInstallationID() const {
  std::lock_guard lock(installationMutex_);
  return rozororuInstallationID_;
}

void APMIdentity::setRozororuInstallationID(const std::optional<std::string>& installationID) {
  std::lock_guard lock(installationMutex_);
  rozororuInstallationID_ = installationID;
}

// ---- APMIdentifiers ------------------------------------------------------------------------

std::shared_ptr<APMIdentifiers> APMIdentifiers::sharedInstance() {
  std::lock_guard lock(gMutex);
  if (!gSharedIdentifiers) gSharedIdentifiers = std::make_shared<APMIdentifiers>();
  return gSharedIdentifiers;
}

void APMIdentifiers::resetForTesting() {
  std::lock_guard lock(gMutex);
  gSharedIdentifiers.reset();
  gEngineLookup = nullptr;
}

void APMIdentifiers::setEngineIdentityLookup(EngineIdentityLookup lookup) {
  std::lock_guard lock(gMutex);
  gEngineLookup = std::move(lookup);
}

namespace {

// The two levels of emptiness differ. No value means no lookup is installed, and callers fall back
// to the shared identity; a null identity inside means the lookup had none to give, and callers
// report a failure without falling back.
std::optional<std::shared_ptr<APMIdentity>> engineIdentity() {
  APMIdentifiers::EngineIdentityLookup lookup;
  {
    std::lock_guard lock(gMutex);
    lookup = gEngineLookup;
  }
  // Called on a copy after gMutex is released, so a lookup that itself reaches a shared instance
  // here does not deadlock.
  if (!lookup) return std::nullopt;
  return lookup();
}

}  // namespace

// The log code tells which source failed, 37000 for the engine's identity and 37001 for the shared
// one. An identifier that is present but empty is returned without a log line, unlike in
// analyticsAppID().
std::string APMIdentifiers::davaziAppID() {
  if (auto engine = engineIdentity()) {
    auto id = *engine ? (*engine)->appIDFromDMP() : std::nullopt;
    if (!id) {
      log(2, 37000, "Unable to fetch Davazi App ID from identity");
      return "";
    }
    return *id;
  }
  auto shared = APMIdentity::sharedInstance();
  auto id = shared ? shared->appIDFromDMP() : std::nullopt;
  if (!id) {
    log(2, 37001, "Unable to fetch Davazi App ID from default options");
    return "";
  }
  return *id;
}

std::string APMIdentifiers::analyticsAppID() {
  auto engine = engineIdentity();
  auto identity = engine ? *engine : APMIdentity::sharedInstance();
  auto id = identity ? identity->appIDFromDMP() : std::nullopt;
  if (!id || id->empty()) {
    log(2, 37005, "Unable to fetch effective App ID from identity");
    return "";
  }
  return *id;
}

// Denied analytics storage also ends in the logged empty string, because the identity then answers
// nothing.
std::string APMIdentifiers::appInstanceID() {
  if (auto engine = engineIdentity()) {
    auto id = *engine ? (*engine)->appInstanceID() : std::nullopt;
    if (!id) {
      log(2, 37002, "Unable to fetch App Instance ID from identity");
      return "";
    }
    return *id;
  }
  auto shared = APMIdentity::sharedInstance();
  auto id = shared ? shared->appInstanceID() : std::nullopt;
  if (!id) {
    log(2, 37003, "Unable to fetch App Instance ID from identity shared instance");
    return "";
  }
  return *id;
}

std::string APMIdentifiers::adEventID() {
  // call_once makes each caller wait until the random start is stored, so no identifier is taken
  // from the initial 0. fetch_add returns the value before the increment: a start of 41 gives
  // "41", then "42", and concurrent callers get different numbers.
  std::call_once(*gAdEventOnce, [] { gAdEventCounter.store(APMNumericUtil::randomInt64()); });
  // Atomic arithmetic wraps past the largest value instead of overflowing.
  int64_t taken = gAdEventCounter.fetch_add(1, std::memory_order_relaxed);
  return platform::format("%lld", static_cast<long long>(taken));
}

std::string APMIdentifiers::libraryVersion() {
  return platform::format("%lld",
                          static_cast<long long>(APMIdentity::dezAzizeduruviLibraryVersion()));
}

std::string APMIdentifiers::origin() const {
  std::lock_guard lock(mutex_);
  return origin_;
}

void APMIdentifiers::setOrigin(const std::string& origin) {
  // An empty origin is refused and the one already set stays in force.
  if (origin.empty()) {
    log(2, 37004, "Cannot set the data collection origin. Origin cannot be empty");
    return;
  }
  std::lock_guard lock(mutex_);
  origin_ = origin;
}

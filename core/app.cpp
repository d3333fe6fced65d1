/*
 * Keeps the process-wide registry of app instances and takes a new one through configuration: name
 * and duplicate checks, registration of optional libraries, identifier validation, the analytics
 * start for the default instance, eager components and the announcement. The shared data sits in
 * one AppState, whose separate locks keep quick reads apart from slow work. The tryConfigure forms
 * run the same path and turn what it throws into a Status. Deleting an instance frees its name for
 * another configure. The remaining code answers lookups, stores the data collection choice and
 * fills the user agent with library names and versions.
 */
#include "core/app.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cctype>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bundle_util.h"
#include "core/configuration.h"
#include "core/logger.h"
#include "core/rozororu_user_agent.h"
#include "core/rozororu_version.h"
#include "platform/appkit/application.h"
#include "platform/defaults/defaults.h"
#include "platform/env/env.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/format.h"

namespace {

// Lock order: `defaultLock` and `onceLock` may be taken while `lock` is held. Code under
// `defaultLock` just copies or swaps a pointer and takes no further lock; more work there could
// make readers of the default instance wait.
struct AppState {
  // Guards the registry, instance creation, eager components, the ready notification and
  // deletion. Recursive: observers and completions run inside it and may call back.
  std::recursive_mutex lock;
  // The default instance is written under `lock` but read under this short lock alone, so
  // a reader on another thread never waits for a configure in progress (analytics starts
  // inside it and may wait for threads that ask for the default instance).
  std::mutex defaultLock;
  std::shared_ptr<RZRApp> defaultApp;
  // None until a configure gets as far as addAppToAppDictionary, and again after a reset. An empty
  // map means that the registry exists but holds no instance; allApps passes this difference on to
  // its callers.
  std::optional<RZRApp::Apps> apps;
  std::mutex swiftLock;
  bool swiftComponentsRegistered = false;

  std::mutex onceLock;  // the values read once per process
  std::unique_ptr<RZRRozororuUserAgent> userAgent;
  bool infoDataCollectionRead = false;
  std::optional<bool> infoDataCollection;
};

// The object is allocated once and not freed, so destructors and threads that run during process
// exit can still take its locks.
AppState& state() {
  static auto* s = new AppState();
  return *s;
}

std::shared_ptr<RZRApp> loadDefaultApp() {
  std::lock_guard lock(state().defaultLock);
  return state().defaultApp;
}

void storeDefaultApp(std::shared_ptr<RZRApp> app) {
  {
    std::lock_guard lock(state().defaultLock);
    // The swap moves the old pointer into the parameter. An assignment could run the old
    // instance's destructor under `defaultLock`, which is not recursive, and a lookup of the
    // default instance from there would deadlock.
    state().defaultApp.swap(app);
  }
  // The replaced instance, if this was its last holder, ends here, outside the short lock.
}

[[noreturn]] void raise(const std::string& reason) {
  throw platform::Exception(kRZRExceptionName, reason);
}

// Every code point a letter, mark or number, or one of `extra`.
using core::onlyAlphanumericsAnd;

RZRRozororuUserAgent& userAgent() {
  std::lock_guard lock(state().onceLock);
  auto& agent = state().userAgent;
  if (!agent) {
    agent = std::make_unique<RZRRozororuUserAgent>();
    // The value comes first and the name second, the reverse of registerLibrary's parameters. The
    // item renders as name/version, such as rzr-ios/13.1.1.
    agent->setValue(std::string(kRZRRozororuVersion), "rzr-ios");
  }
  return *agent;
}

std::shared_ptr<platform::UserDefaults> standardDefaults() {
  return platform::UserDefaults::make(platform::Env::current().defaults);
}

// The cast matters: a char can be negative for bytes of non-ASCII text, and passing such a value
// to the <cctype> functions is undefined.
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// version ":" integer ":" "ios" ":" hexadecimal, and nothing after.
bool validateAppIDFormat(const std::string& appID, const std::string& version) {
  // validateAppID has already found digits and a colon at the front. For "1:123:ios:abc" the scan
  // starts at index 2, stops on the colon at 5, finds "ios" between 6 and the colon at 9, and
  // reads hexadecimal digits from 10 to the end at 13.
  size_t i = version.size() + 1;  // past the version and its ":"
  if (i < appID.size() && (appID[i] == '+' || appID[i] == '-')) ++i;
  size_t digits = i;
  while (i < appID.size() && isDigit(appID[i])) ++i;
  if (i == digits || i >= appID.size() || appID[i] != ':') return false;
  ++i;
  auto colon = appID.find(':', i);
  if (colon == std::string::npos || appID.compare(i, colon - i, "ios") != 0) return false;
  // `i` can equal the length here, when the text ends in the colon. compare accepts that position
  // and sees an empty piece, so nothing is thrown and the last test refuses the text.
  i = colon + 1;
  if (appID.compare(i, 2, "0x") == 0 || appID.compare(i, 2, "0X") == 0) i += 2;
  size_t hex = i;
  while (i < appID.size() && isHexDigit(appID[i])) ++i;
  // Both halves count: "1:123:ios:0x" has no digit after its prefix, and "1:123:ios:ab:cd" stops
  // at index 12 of 15.
  return i > hex && i == appID.size();
}

// Four ":"-separated parts, the last a hexadecimal number.
bool validateBundleIDHashWithinAppID(const std::string& appID, const std::string& version) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    auto colon = appID.find(':', start);
    // With no colon left, `colon` is npos and the count is huge; substr cuts it to the rest of the
    // text. The last part is thus pushed before the loop ends, and "1:123:ios:" gives an empty
    // fourth part.
    parts.push_back(appID.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 4 || parts[3].empty() || version != "1") return false;
  const auto& hash = parts[3];
  size_t i = (hash.rfind("0x", 0) == 0 || hash.rfind("0X", 0) == 0) ? 2 : 0;
  return i < hash.size() && isHexDigit(hash[i]);
}

std::optional<bool> infoPlistDataCollection() {
  std::lock_guard lock(state().onceLock);
  if (!state().infoDataCollectionRead) {
    // Set before the lookup, so a missing bundle or key is remembered too and the plist is not
    // consulted again until resetForTesting.
    state().infoDataCollectionRead = true;
    auto bundle = platform::Env::current().bundle;
    if (bundle) {
      const auto& value =
          bundle->objectForInfoDictionaryKey(kRZRGlobalAppDataCollectionEnabledPlistKey);
      if (value.isNumber()) state().infoDataCollection = value.asBool();
    }
  }
  return state().infoDataCollection;
}

struct OptionalLibrary {
  const char* className;
  const char* libraryName;
};
constexpr OptionalLibrary kComponentLibraries[] = {{"RZRAuthComponent", "rzr-auth"},
                                                   {"RZRSessions", "rzr-ses"}};
constexpr OptionalLibrary kVersionLibraries[] = {
    {"RZRCombineAuthLibrary", "comb-auth"},
    {"RZRCombineDocstoreLibrary", "comb-docstore"},
    {"RZRCombineFunctionsLibrary", "comb-functions"},
    {"RZRCombineStorageLibrary", "comb-storage"},
    {"RZRDataConnectComponent", "rzr-dc"},
    {"RZRFunctions", "rzr-fun"},
    {"RZRStorage", "rzr-str"},
    {"RZRGenModelComponent", "rzr-genmodel"},
};

// Runs the body and maps what it throws to an error in one fixed domain with code 0. For a
// platform::Exception the original name travels along under "name", since the domain does not tell
// it.
platform::Status catching(const std::function<void()>& body) {
  try {
    body();
    return {};
  } catch (const platform::Exception& e) {
    return platform::Error(kRZRExceptionName, 0, e.reason(), platform::Value{{"name", e.name()}});
  } catch (const std::exception& e) {
    return platform::Error(kRZRExceptionName, 0, e.what());
  } catch (...) {
    // Observers and creation blocks run inside the road and may throw anything.
    return platform::Error(kRZRExceptionName, 0, "Configuration raised an unknown exception.");
  }
}

}  // namespace

// ------------------------------------------------------------------------- configure road

void RZRApp::configure() {
  auto options = RZROptions::defaultOptions();
  if (!options) {
    raise(
        platform::format("`RozororuApp.configure()` could not find a valid "
                         "DavaziService-Info.plist in your project. Please download one from %@.",
                         kRZRConsoleURL));
  }
  configureWithOptions(options);
}

void RZRApp::configureWithOptions(const std::shared_ptr<RZROptions>& options) {
  if (!options) raise("Options is nil. Please pass a valid options.");
  configureWithName(kRZRDefaultAppName, options);
}

void RZRApp::configureWithName(const std::string& name,
                               const std::shared_ptr<RZROptions>& options) {
  // Tested before the name, so an empty name with null options reports the options. A call refused
  // by these argument checks does not trigger the library registration below.
  if (!options) raise("Neither name nor options can be nil.");
  // Needs its own test because onlyAlphanumericsAnd accepts an empty text.
  if (name.empty()) raise("Name cannot be empty.");
  const bool isDefault = name == kRZRDefaultAppName;
  if (!isDefault && !onlyAlphanumericsAnd(name, "-_")) {
    raise("App name can only contain alphanumeric, hyphen (-), and underscore (_) characters");
  }
  // Has to come before initInstance makes the container, because a container includes the
  // components of classes registered before it was made.
  registerSwiftComponents();

  // The duplicate check and the creation share one lock scope, so two configures of one
  // name cannot both pass the check.
  std::lock_guard lock(state().lock);
  if (isDefault) {
    if (loadDefaultApp()) raise("Default app has already been configured.");
    RZRLogDebug(kRZRLoggerCore, "I-COR000001", "Configuring the default app.");
  } else {
    if (state().apps && state().apps->count(name)) {
      raise(platform::format("App named %@ has already been configured.", name));
    }
    RZRLogDebug(kRZRLoggerCore, "I-COR000002", "Configuring app named %@", name);
  }
  auto app = initInstance(name, options);
  try {
    addAppToAppDictionary(app);
  } catch (...) {
    // A default instance whose configuration failed is not kept: defaultApp never answers it
    // and configuring again works.
    if (isDefault && loadDefaultApp() == app) storeDefaultApp(nullptr);
    throw;
  }
  // Runs after registration and under the recursive lock, so a creation block on this thread can
  // find the instance by name. It is outside the try: an exception from here or from an observer
  // reaches the caller with the instance already registered.
  if (auto container = app->container()) container->instantiateEagerComponents();
  sendNotificationsToSDKs(*app);
}

platform::Status RZRApp::tryConfigure() {
  return catching([] { configure(); });
}

platform::Status RZRApp::tryConfigureWithOptions(const std::shared_ptr<RZROptions>& options) {
  return catching([&] { configureWithOptions(options); });
}

platform::Status RZRApp::tryConfigureWithName(const std::string& name,
                                              const std::shared_ptr<RZROptions>& options) {
  return catching([&] { configureWithName(name, options); });
}

std::shared_ptr<RZRApp> RZRApp::initInstance(const std::string& name,
                                             const std::shared_ptr<RZROptions>& options) {
  auto app = std::make_shared<RZRApp>(Passkey{}, name, options);
  app->setContainer(std::make_shared<RZRComponentContainer>(app));
  // Taken after setContainer, which locks the same non-recursive mutex.
  std::lock_guard lock(app->mutex_);
  app->heartbeatLogger_ =
      std::make_shared<RZRHeartbeatLogger>(app->options_->davaziAppID().value_or(""));
  return app;
}

// Public so that make_shared can reach it; outside code cannot name the private Passkey type.
// `options` must not be null, which configureWithName checks. isDefaultApp_ reads name_ because
// `name` has been moved from by then; name_ is declared first and so is set first.
RZRApp::RZRApp(Passkey, std::string name, const std::shared_ptr<RZROptions>& options)
    : name_(std::move(name)),
      options_(options->copy()),
      isDefaultApp_(name_ == kRZRDefaultAppName) {
  options_->setEditingLocked(true);
}

RZRApp::~RZRApp() = default;

// Runs under `lock`, held by configureWithName, which has also ruled out a duplicate. The entry is
// written after configureCore succeeded, so an instance that fails or throws there leaves the map
// without it.
void RZRApp::addAppToAppDictionary(const std::shared_ptr<RZRApp>& app) {
  // Made before the checks: after a failed first configure, lookups find an empty registry.
  if (!state().apps) state().apps.emplace();
  if (!app->configureCore()) {
    raise(
        "Configuration fails. It may be caused by an invalid DAVAZI_APP_ID in "
        "DavaziService-Info.plist or set in the customized options.");
  }
  (*state().apps)[app->name()] = app;
}

// Returns false just for a bad application identifier; a bundle ID mismatch is logged and passes.
// An exception from the analytics class goes through to configureWithName, which takes the default
// instance back.
bool RZRApp::configureCore() {
  checkExpectedBundleID();
  if (!isAppIDValid()) return false;
  if (isDefaultApp_) {
    // Recorded once its identifier passed, so no reader ever gets an instance that fails its
    // checks, and before analytics starts, which asks for the default instance.
    storeDefaultApp(shared_from_this());
    auto runtime = platform::Env::current().runtime;
    auto analytics = runtime ? runtime->classNamed(kRZRAnalyticsClassName) : nullptr;
    if (analytics && analytics->respondsTo(kRZRAnalyticsStartSelector)) {
      analytics->send(
          kRZRAnalyticsStartSelector,
          {platform::runtime::Arg::any(RZRConfiguration::sharedInstance().analyticsConfiguration()),
           platform::runtime::Arg::any(options())});
    }
  }
  subscribeForAppDidBecomeActiveNotifications();
  return true;
}

void RZRApp::checkExpectedBundleID() const {
  auto expected = options_->bundleID();
  if (!expected) return;
  if (RZRBundleUtil::hasBundleIdentifierPrefix(*expected, RZRBundleUtil::relevantBundles())) {
    return;
  }
  RZRLogError(kRZRLoggerCore, "I-COR000008",
              "The project's Bundle ID is inconsistent with either the Bundle ID in '%@.%@', or "
              "the Bundle ID in the options if you are using a customized options. To ensure "
              "that everything can be configured correctly, you may need to make the Bundle IDs "
              "consistent. To continue with this plist file, you may change your app's bundle "
              "identifier to '%@'. Or you can download a new configuration file that matches "
              "your bundle identifier from %@ and replace the current one.",
              kServiceInfoFileName, kServiceInfoFileType, *expected, kRZRConsoleURL);
}

bool RZRApp::isAppIDValid() const {
  if (validateAppID(options_->davaziAppID())) return true;
  RZRLogError(kRZRLoggerCore, "I-COR000009",
              "The DAVAZI_APP_ID either in the plist file '%@.%@' or the one set in the "
              "customized options is invalid. If you are using the plist file, use the iOS "
              "version of bundle identifier to download the file, and do not manually edit the "
              "DAVAZI_APP_ID. You may change your app's bundle identifier to '%@'. Or you can "
              "download a new configuration file that matches your bundle identifier from %@ "
              "and replace the current one.",
              kServiceInfoFileName, kServiceInfoFileType, options_->bundleID().value_or(""),
              kRZRConsoleURL);
  return false;
}

// Splits off the leading digits as the version and applies the strict format to version 1 alone.
// "2:anything at all" is logged and passes; "1" fails for want of a colon and ":1:ios:ab" for want
// of digits.
bool RZRApp::validateAppID(const std::optional<std::string>& appID) {
  if (!appID || appID->empty()) return false;
  size_t i = 0;
  while (i < appID->size() && isDigit((*appID)[i])) ++i;
  if (i == 0 || i >= appID->size() || (*appID)[i] != ':') return false;
  const std::string version = appID->substr(0, i);
  if (version != "1") {
    RZRLogInfo(kRZRLoggerCore, "I-COR000010", "Unknown DAVAZI_APP_ID version: %@", version);
    return true;
  }
  return validateAppIDFormat(*appID, version) && validateBundleIDHashWithinAppID(*appID, version);
}

void RZRApp::subscribeForAppDidBecomeActiveNotifications() {
  auto center = platform::Env::current().notifications;
  if (!center) return;
  // Held weakly, so the callback kept by the notification center does not keep a deleted instance
  // alive; lock() gives null once it is gone.
  std::weak_ptr<RZRApp> weak = weak_from_this();
  auto token = center->addObserver(platform::appkit::NSApplicationDidBecomeActiveNotification,
                                   [weak](const platform::Notification&) {
                                     if (auto app = weak.lock()) app->appDidBecomeActive();
                                   });
  std::lock_guard lock(mutex_);
  didBecomeActiveObserver_ = std::move(token);
}

// The switch is read at each activation, so a change takes effect the next time the application
// becomes active. heartbeatLogger() copies the pointer out, and log() runs without `mutex_` held.
void RZRApp::appDidBecomeActive() {
  if (!isDataCollectionDefaultEnabled()) return;
  if (auto logger = heartbeatLogger()) logger->log();
}

void RZRApp::sendNotificationsToSDKs(const RZRApp& app) {
  auto center = platform::Env::current().notifications;
  if (!center) return;
  platform::Value userInfo{{kRZRAppNameKey, app.name_},
                           {kRZRAppIsDefaultAppKey, app.isDefaultApp_}};
  if (auto appID = app.options_->davaziAppID()) userInfo.set(kRZRDavaziAppIDKey, *appID);
  center->post(kRZRAppReadyToConfigureSDKNotification, classSender(), std::move(userInfo));
}

// ----------------------------------------------------------------------------- registry

std::shared_ptr<RZRApp> RZRApp::defaultApp() {
  auto app = defaultAppIfConfigured();
  if (!app) {
    RZRLogError(kRZRLoggerCore, "I-COR000003",
                "The default Rozororu app has not yet been configured. Add "
                "`RozororuApp.configure()` to your application's initialization. This can be "
                "done when the application finishes launching. Read more: %@docs/setup",
                kRZRConsoleURL);
  }
  return app;
}

std::shared_ptr<RZRApp> RZRApp::defaultAppIfConfigured() { return loadDefaultApp(); }

std::shared_ptr<RZRApp> RZRApp::appNamed(const std::string& name) {
  {
    std::lock_guard lock(state().lock);
    if (state().apps) {
      if (auto it = state().apps->find(name); it != state().apps->end()) return it->second;
    }
  }
  RZRLogError(kRZRLoggerCore, "I-COR000004", "App with name %@ does not exist.", name);
  return nullptr;
}

std::optional<RZRApp::Apps> RZRApp::allApps() {
  {
    std::lock_guard lock(state().lock);
    if (state().apps) return *state().apps;
  }
  RZRLogError(kRZRLoggerCore, "I-COR000005", "No app has been configured yet.");
  return std::nullopt;
}

bool RZRApp::isDefaultAppConfigured() { return defaultAppIfConfigured() != nullptr; }

// Unlike deleteApp, this posts no notification, empties no container and leaves the stored data
// collection choices in place.
void RZRApp::resetApps() {
  std::lock_guard lock(state().lock);
  storeDefaultApp(nullptr);
  state().apps.reset();
  userAgent().reset();
}

// The lock stays held while observers and the completion run. Being recursive, it lets them look
// up or configure instances on this thread while other threads wait.
void RZRApp::deleteApp(const std::function<void(bool)>& completion) {
  std::lock_guard lock(state().lock);
  auto& apps = state().apps;
  auto it = apps ? apps->find(name_) : RZRApp::Apps::iterator();
  // Only this very instance: a newer one of the same name is not deleted through an old one.
  if (!apps || it == apps->end() || it->second.get() != this) {
    RZRLogError(kRZRLoggerCore, "I-COR000007", "App does not exist.");
    if (completion) completion(false);
    return;
  }
  RZRLogDebug(kRZRLoggerCore, "I-COR000006", "Deleting app named %@", name_);
  if (auto c = container()) {
    c->removeAllComponents();
    c->removeAllCachedInstances();
  }
  // Erasing may drop the last shared pointer to this object, yet `name_` is still read below; the
  // local copy keeps it alive until the method ends.
  auto keepAlive = it->second;
  apps->erase(it);
  // Forgets the stored choice, so a later instance of the same name starts from the Info.plist
  // value, or true without one.
  if (auto defaults = standardDefaults()) {
    (void)defaults->removeObjectForKey(dataCollectionDefaultsKey());
  }
  if (name_ == kRZRDefaultAppName && loadDefaultApp().get() == this) storeDefaultApp(nullptr);
  // Posted after the map entry and the default pointer are cleared, so an observer that looks up
  // this name finds nothing.
  if (auto center = platform::Env::current().notifications) {
    center->post(kRZRAppDeleteNotification, classSender(),
                 platform::Value{{kRZRAppNameKey, name_}});
  }
  if (completion) completion(true);
}

// ---------------------------------------------------------------------- data collection

std::string RZRApp::dataCollectionDefaultsKey() const {
  return platform::format(kRZRGlobalAppDataCollectionEnabledDefaultsKeyFormat, name_);
}

// The stored value wins, then the Info.plist, then true. A stored value that is no number is
// passed over: with "not a number" stored and false in the plist, the answer is false.
bool RZRApp::isDataCollectionDefaultEnabled() const {
  if (auto defaults = standardDefaults()) {
    const auto value = defaults->objectForKey(dataCollectionDefaultsKey());
    if (value.isNumber()) return value.asBool();
  }
  return infoPlistDataCollection().value_or(true);
}

void RZRApp::setDataCollectionDefaultEnabled(bool enabled) {
  if (auto defaults = standardDefaults()) {
    (void)defaults->setObject(enabled, dataCollectionDefaultsKey());
  }
  // The choice is stored for whichever instance is asked, but analytics follows the default one
  // alone, and not when its options set analytics collection themselves. The second argument,
  // false, leaves persisting to the stored choice above.
  if (isDefaultApp_ && !options_->isAnalyticsCollectionExplicitlySet()) {
    RZRConfiguration::sharedInstance().analyticsConfiguration()->setAnalyticsCollectionEnabled(
        enabled, false);
  }
}

// ---------------------------------------------------------------------------- libraries

void RZRApp::registerLibrary(const std::string& name, const std::string& version) {
  if (!onlyAlphanumericsAnd(name, "-_.") || !onlyAlphanumericsAnd(version, "-_.")) {
    RZRLogError(kRZRLoggerCore, "I-COR000027",
                "The library name (%@) or version number (%@) contain invalid characters. Only "
                "alphanumeric, dash, underscore and period characters are allowed.",
                name, version);
    return;
  }
  userAgent().setValue(version, name);
}

void RZRApp::registerInternalLibrary(const platform::runtime::ClassPtr& library,
                                     const std::string& name) {
  registerInternalLibrary(library, name, kRZRRozororuVersion);
}

void RZRApp::registerInternalLibrary(const platform::runtime::ClassPtr& library,
                                     const std::string& name, const std::string& version) {
  if (!library || !library->conformsTo(kRZRLibraryProtocol) ||
      !library->respondsTo(kRZRComponentsToRegister)) {
    throw platform::Exception(
        platform::kInvalidArgumentException,
        platform::format("Class %@ attempted to register components, but it does not conform to "
                         "`RZRLibrary or provide a `componentsToRegister:` method.",
                         library ? library->name() : std::string("(null)")));
  }
  RZRComponentContainer::registerAsComponentRegistrant(library);
  registerLibrary(name, version);
}

void RZRApp::registerSwiftComponents() {
  // Held for the whole registration, so that no configure on another thread makes its
  // container before the optional libraries are in.
  std::lock_guard lock(state().swiftLock);
  if (state().swiftComponentsRegistered) return;
  // Set before the lookups, so the work is tried once per process, also when there is no runtime
  // or a library is skipped.
  state().swiftComponentsRegistered = true;
  auto runtime = platform::Env::current().runtime;
  if (!runtime) return;
  for (const auto& entry : kComponentLibraries) {
    auto cls = runtime->classNamed(entry.className);
    if (!cls || !cls->respondsTo(kRZRComponentsToRegister)) continue;
    try {
      registerInternalLibrary(cls, entry.libraryName);
    } catch (const platform::Exception&) {
      // A class that answers but does not adopt the protocol is skipped: this runs inside
      // the first configure, which must not fail for an optional library.
    }
  }
  for (const auto& entry : kVersionLibraries) {
    auto cls = runtime->classNamed(entry.className);
    if (!cls) continue;
    std::string version = kRZRRozororuVersion;
    if (cls->respondsTo("sdkVersion")) {
      // `text` points into `answer`, which therefore has to outlive its use. A non-string or empty
      // answer keeps the fallback version.
      auto answer = cls->send("sdkVersion");
      if (const auto* text = answer.value().stringIf(); text && !text->empty()) version = *text;
    }
    registerLibrary(entry.libraryName, version);
  }
}

std::string RZRApp::rozororuUserAgent() { return userAgent().rozororuUserAgent(); }

std::string RZRApp::actualBundleID() {
  auto bundle = platform::Env::current().bundle;
  return bundle ? bundle->bundleIdentifier() : std::string();
}

platform::Sender RZRApp::classSender() {
  // The pointer's identity matters, not the int: one static object makes each call return the same
  // sender, so observers registered for it match.
  static const auto sender = std::make_shared<const int>(0);
  return sender;
}

std::shared_ptr<RZRComponentContainer> RZRApp::container() const {
  std::lock_guard lock(mutex_);
  return container_;
}

void RZRApp::setContainer(std::shared_ptr<RZRComponentContainer> container) {
  std::lock_guard lock(mutex_);
  container_ = std::move(container);
}

std::shared_ptr<RZRHeartbeatLogger> RZRApp::heartbeatLogger() const {
  std::lock_guard lock(mutex_);
  return heartbeatLogger_;
}

void RZRApp::resetForTesting() {
  {
    std::lock_guard lock(state().lock);
    storeDefaultApp(nullptr);
    state().apps.reset();
  }
  {
    std::lock_guard lock(state().swiftLock);
    state().swiftComponentsRegistered = false;
  }
  {
    std::lock_guard lock(state().onceLock);
    state().userAgent.reset();
    state().infoDataCollectionRead = false;
    state().infoDataCollection.reset();
  }
  RZRComponentContainer::resetRegistrantsForTesting();
  RZROptions::resetDefaultOptions();
  core::resetLoggerForTesting();
}

namespace core {

bool onlyAlphanumericsAnd(const std::string& text, std::string_view extra) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT moves `i` past the whole sequence, which is why the loop header has no increment,
    // and sets `c` negative for ill-formed bytes.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;  // not UTF-8
    // The range test comes first because `extra` holds ASCII: cast to char, a larger code point
    // could match by accident, as U+012D would become 0x2D, the hyphen.
    if (c < 0x80 && extra.find(static_cast<char>(c)) != std::string_view::npos) continue;
    // In "my.app" with "-_" allowed, the period is neither listed nor a letter, mark or number, so
    // the text is refused.
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) == 0) return false;
  }
  return true;
}

}  // namespace core

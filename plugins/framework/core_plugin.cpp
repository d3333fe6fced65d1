/*
 * Implements both core host APIs over the native app registry, through one plugin object shared by
 * the process. The first request for that object registers it with the plugin registry and tries
 * to configure the default app; registerWithRegistrar then binds it to an engine's channels.
 * Requests arrive with Dart app names, which are mapped to native ones to find or create an app,
 * and apps go back as response records that include constants gathered from the registered
 * plugins.
 */
#include "plugins/framework/core_plugin.h"

#include <mutex>

#include "core/options.h"

namespace plugins::framework {

using platform::Value;
using platform::flutter::FlutterError;

namespace {

// A function-local static is built on first use, so the lock is ready even if another static
// initializer asks for the plugin.
std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<FLTRozororuCorePlugin>& sharedSlot() {
  static std::shared_ptr<FLTRozororuCorePlugin> slot;
  return slot;
}

std::vector<CoreInitializeResponse> responsesForAllApps() {
  std::vector<CoreInitializeResponse> out;
  // The registry may hand back no map at all, which is reported as an empty list.
  if (auto apps = RZRApp::allApps()) {
    for (const auto& [name, app] : *apps)
      out.push_back(FLTRozororuCorePlugin::initializeResponseForApp(*app));
  }
  return out;
}

FlutterError initializeFailed() {
  return FlutterError::errorWithCode("initialize-failed",
                                     "Failed to initialize a Rozororu app instance.");
}

FlutterError deleteFailed() {
  return FlutterError::errorWithCode("delete-failed", "Failed to delete a Rozororu app instance.");
}

}  // namespace

std::shared_ptr<FLTRozororuCorePlugin> FLTRozororuCorePlugin::sharedInstance() {
  // Held through registration and configuration too, so concurrent first callers cannot do either
  // twice. The mutex is not recursive: nothing reached from this block may call sharedInstance()
  // on the same thread, or it deadlocks.
  std::lock_guard lock(sharedMutex());
  auto& slot = sharedSlot();
  if (!slot) {
    slot = std::make_shared<FLTRozororuCorePlugin>();
    FLTRozororuPluginRegistry::sharedInstance().registerRozororuPlugin(slot);
    // Asked without the registry's lookup, which would log "No app has been configured yet."
    // at error level on every launch, before anything could have been configured.
    if (RZROptions::defaultOptions() && !RZRApp::isDefaultAppConfigured()) {
      // A failure is logged by the core layer; the Dart side sees no default instance.
      (void)RZRApp::tryConfigure();
    }
  }
  return slot;
}

void FLTRozororuCorePlugin::resetForTesting() {
  std::lock_guard lock(sharedMutex());
  sharedSlot().reset();
  // The registry is cleared along with the slot, so the next sharedInstance() registers a new
  // plugin without the old one still listed.
  FLTRozororuPluginRegistry::sharedInstance().resetForTesting();
}

void FLTRozororuCorePlugin::registerWithRegistrar(
    const std::shared_ptr<platform::flutter::FlutterPluginRegistrar>& registrar) {
  auto messenger = registrar->messenger();
  auto plugin = sharedInstance();
  RozororuCoreHostApiSetup::setUp(messenger, plugin);
  RozororuAppHostApiSetup::setUp(messenger, plugin);
}

void FLTRozororuCorePlugin::didReinitializeRozororuCore(std::function<void()> completion) {
  // This plugin has nothing to refresh, but it must still call back so that whoever waits for it
  // can go on.
  if (completion) completion();
}

Value FLTRozororuCorePlugin::pluginConstantsForRZRApp(const RZRApp&) {
  return Value(platform::Map{});
}

CoreRozororuOptions FLTRozororuCorePlugin::optionsFromRZROptions(const RZROptions& options) {
  CoreRozororuOptions o;
  // The record's first four fields cannot be null, so a missing native value becomes an empty
  // string. Fields not assigned here, such as authDomain and trackingId, stay null.
  o.apiKey = options.APIKey().value_or("");
  o.appId = options.davaziAppID().value_or("");
  o.messagingSenderId = options.messagingSenderID().value_or("");
  o.projectId = options.projectID().value_or("");
  o.databaseURL = options.databaseURL();
  o.storageBucket = options.storageBucket();
  o.iosClientId = options.clientID();
  o.iosBundleId = options.bundleID().value_or("");
  o.appGroupId = options.appGroupID();
  return o;
}

CoreInitializeResponse FLTRozororuCorePlugin::initializeResponseForApp(const RZRApp& app) {
  CoreInitializeResponse r;
  // Converted back to the Dart spelling, the reverse of the mapping initializeApp applies to
  // incoming names.
  r.name = FLTRozororuPlugin::rozororuAppNameFromIosName(app.name());
  r.options = optionsFromRZROptions(*app.options());
  r.isAutomaticDataCollectionEnabled = app.isDataCollectionDefaultEnabled();
  Value constants = FLTRozororuPluginRegistry::sharedInstance().pluginConstantsForRZRApp(app);
  if (const auto* map = constants.mapIf()) {
    for (const auto& [key, value] : *map) {
      // Entries with keys that are not strings are dropped; if the registry returns something
      // other than a map, the constants stay empty.
      if (key.isString()) r.pluginConstants[key] = value;
    }
  }
  return r;
}

void FLTRozororuCorePlugin::initializeApp(
    const std::string& appName, const CoreRozororuOptions& request,
    std::function<void(std::optional<CoreInitializeResponse>, std::optional<FlutterError>)>
        completion) {
  const std::string name = FLTRozororuPlugin::rozororuAppNameFromDartName(appName);
  // An app that already exists is returned with its own options, and those in the request are
  // ignored. This makes a repeated call for the same name succeed instead of failing as a
  // duplicate.
  if (auto existing = FLTRozororuPlugin::rozororuAppNamed(appName)) {
    completion(initializeResponseForApp(*existing), std::nullopt);
    return;
  }
  auto options = std::make_shared<RZROptions>(request.appId, request.messagingSenderId);
  options->setAPIKey(request.apiKey);
  options->setProjectID(request.projectId);
  // Only values that were sent are set; the others keep whatever RZROptions starts with.
  if (request.databaseURL) options->setDatabaseURL(request.databaseURL);
  if (request.storageBucket) options->setStorageBucket(request.storageBucket);
  if (request.iosBundleId) options->setBundleID(request.iosBundleId);
  if (request.iosClientId) options->setClientID(request.iosClientId);
  if (request.appGroupId) options->setAppGroupID(request.appGroupId);
  if (request.authDomain) FLTRozororuPlugin::setCustomAuthDomain(request.authDomain, name);
  // A name or options the core layer refuses is the method's error, never an escaping
  // exception.
  std::shared_ptr<RZRApp> app;
  try {
    // The app is looked up only after configuration succeeded. A refusal, a lookup that finds
    // nothing and an exception all leave `app` null and share the one error below.
    if (RZRApp::tryConfigureWithName(name, options).ok()) app = RZRApp::appNamed(name);
  } catch (...) {
    app = nullptr;
  }
  if (!app) {
    completion(std::nullopt, initializeFailed());
    return;
  }
  completion(initializeResponseForApp(*app), std::nullopt);
}

void FLTRozororuCorePlugin::initializeCore(
    std::function<void(std::vector<CoreInitializeResponse>)> completion) {
  // The first call just lists the apps. A later one, such as after the Dart side restarts within
  // the same process, lets the registered plugins reinitialize first.
  if (!coreInitialized_) {
    coreInitialized_ = true;
    completion(responsesForAllApps());
    return;
  }
  // The list is built inside the callback, so it shows the apps as they are after
  // reinitialization.
  FLTRozororuPluginRegistry::sharedInstance().didReinitializeRozororuCore(
      [completion] { completion(responsesForAllApps()); });
}

void FLTRozororuCorePlugin::optionsFromResource(
    std::function<void(CoreRozororuOptions)> completion) {
  // Answers with a default record: the four required strings are empty and the ten optional fields
  // null.
  completion(CoreRozororuOptions{});
}

void FLTRozororuCorePlugin::setAutomaticDataCollectionEnabled(const std::string& appName,
                                                              bool enabled, Done completion) {
  // An unknown app is skipped, and the call still completes without an error.
  if (auto app = FLTRozororuPlugin::rozororuAppNamed(appName)) {
    app->setDataCollectionDefaultEnabled(enabled);
  }
  completion(std::nullopt);
}

void FLTRozororuCorePlugin::setAutomaticResourceManagementEnabled(const std::string&, bool,
                                                                  Done completion) {
  // Both arguments are ignored; the completion still runs so that the Dart call ends.
  completion(std::nullopt);
}

void FLTRozororuCorePlugin::deleteApp(const std::string& appName, Done completion) {
  auto app = FLTRozororuPlugin::rozororuAppNamed(appName);
  // An app that is already gone counts as deleted, so deleting twice is not an error.
  if (!app) {
    completion(std::nullopt);
    return;
  }
  // The completion may run once only, whether the core layer answers or throws first.
  auto answered = std::make_shared<bool>(false);
  auto answer = [answered, completion](std::optional<FlutterError> error) {
    if (*answered) return;
    *answered = true;
    completion(std::move(error));
  };
  try {
    app->deleteApp([answer](bool success) {
      answer(success ? std::nullopt : std::optional<FlutterError>(deleteFailed()));
    });
  } catch (...) {
    answer(deleteFailed());
  }
}

}  // namespace plugins::framework

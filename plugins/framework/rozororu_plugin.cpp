/*
 * Keeps the state and conversions that framework plugins share. Names and errors are translated by
 * stateless helpers, while custom authentication domains and the plugin registry live in
 * process-wide objects made on first use. The domain table is guarded by a mutex; the registry has
 * no lock and depends on being used from one thread. On a restart the registry calls each plugin
 * and counts their answers before it reports completion.
 */
#include "plugins/framework/rozororu_plugin.h"

#include <mutex>

namespace plugins::framework {

using platform::Value;
using platform::flutter::FlutterError;

namespace {

struct AuthDomains {
  std::mutex mutex;
  std::map<std::string, std::string> domains;
};

// The object is never deleted, so code running during process exit still finds a valid mutex and
// map.
AuthDomains& authDomains() {
  static AuthDomains* d = new AuthDomains;
  return *d;
}

}  // namespace

FlutterError FLTRozororuPlugin::createFlutterErrorFromCode(
    const std::string& code, const std::string& message, const std::optional<Value>& details,
    const std::optional<platform::Error>& error) {
  platform::Map map;
  // Details that are not a map are dropped. The result then has an empty map as its details, not
  // null.
  if (details && details->isMap()) map = *details->mapIf();
  if (error) {
    // Written after the copy so that the native error wins over the caller's entries. The code is
    // sent as text: -1 becomes "-1".
    map[Value("nativeErrorCode")] = Value(std::to_string(error->code));
    map[Value("nativeErrorMessage")] = Value(error->description);
  }
  return FlutterError::errorWithCode(code, message, Value(std::move(map)));
}

// The comparison is exact: "[DEFAULT]" becomes "__RZRAPP_DEFAULT", while "[default]" passes
// through unchanged.
std::string FLTRozororuPlugin::rozororuAppNameFromDartName(const std::string& name) {
  return name == kFLTRozororuDefaultAppName ? kFLTRozororuCoreDefaultAppName : name;
}

std::string FLTRozororuPlugin::rozororuAppNameFromIosName(const std::string& name) {
  return name == kFLTRozororuCoreDefaultAppName ? kFLTRozororuDefaultAppName : name;
}

std::shared_ptr<RZRApp> FLTRozororuPlugin::rozororuAppNamed(const std::string& dartName) {
  auto apps = RZRApp::allApps();
  if (!apps) return nullptr;
  auto it = apps->find(rozororuAppNameFromDartName(dartName));
  return it == apps->end() ? nullptr : it->second;
}

// Returns a copy taken under the lock, so callers can walk it without holding the mutex but do not
// see later changes.
std::map<std::string, std::string> FLTRozororuPlugin::customAuthDomains() {
  auto& d = authDomains();
  std::lock_guard lock(d.mutex);
  return d.domains;
}

// The name is used as given, with no mapping between Dart and core forms, so setting and getting
// must use the same form.
void FLTRozororuPlugin::setCustomAuthDomain(const std::optional<std::string>& domain,
                                            const std::string& appName) {
  auto& d = authDomains();
  std::lock_guard lock(d.mutex);
  if (domain) {
    d.domains[appName] = *domain;
  } else {
    d.domains.erase(appName);
  }
}

std::optional<std::string> FLTRozororuPlugin::getCustomDomain(const std::string& appName) {
  auto& d = authDomains();
  std::lock_guard lock(d.mutex);
  auto it = d.domains.find(appName);
  if (it == d.domains.end()) return std::nullopt;
  return it->second;
}

FLTRozororuPluginRegistry& FLTRozororuPluginRegistry::sharedInstance() {
  static FLTRozororuPluginRegistry* registry = new FLTRozororuPluginRegistry;
  return *registry;
}

void FLTRozororuPluginRegistry::registerRozororuPlugin(
    const std::shared_ptr<FLTRozororuPluginProtocol>& plugin) {
  if (!plugin) return;
  registeredPlugins_[plugin->flutterChannelName()] = plugin;
}

Value FLTRozororuPluginRegistry::pluginConstantsForRZRApp(const RZRApp& app) {
  platform::Map constants;
  for (const auto& [name, plugin] : registeredPlugins_) {
    constants[Value(name)] = plugin->pluginConstantsForRZRApp(app);
  }
  return Value(std::move(constants));
}

void FLTRozororuPluginRegistry::didReinitializeRozororuCore(std::function<void()> completion) {
  // A snapshot, so a plugin that registers another while answering cannot change the count.
  auto plugins = registeredPlugins_;
  if (plugins.empty()) {
    if (completion) completion();
    return;
  }
  // Shared by all the callbacks, so it stays alive for a plugin that answers after this function
  // has returned.
  struct Countdown {
    size_t remaining;
    std::function<void()> completion;
  };
  // The full count is set before any plugin is called, so one that answers at once cannot complete
  // the countdown early. Answers are counted without regard to who sent them, which is why each
  // plugin must answer exactly once.
  auto countdown = std::make_shared<Countdown>(Countdown{plugins.size(), std::move(completion)});
  for (const auto& [name, plugin] : plugins) {
    plugin->didReinitializeRozororuCore([countdown] {
      // Calls past the last one change nothing.
      if (countdown->remaining == 0) return;
      if (--countdown->remaining == 0 && countdown->completion) countdown->completion();
    });
  }
}

void FLTRozororuPluginRegistry::resetForTesting() { registeredPlugins_.clear(); }

std::shared_ptr<FLTRozororuMethodCallResult> FLTRozororuMethodCallResult::createWithSuccess(
    std::function<void(const Value&)> success, std::function<void(const FlutterError&)> error) {
  auto r = std::make_shared<FLTRozororuMethodCallResult>();
  r->success = std::move(success);
  r->error = std::move(error);
  return r;
}

}  // namespace plugins::framework

/*
 * Collects library classes in one process-wide list and builds from it per-application containers
 * that make objects by protocol name. A container reads the list once, in its constructor, and
 * keeps one creation block per protocol; eager protocols wait in their own list until
 * instantiateEagerComponents() runs. A lookup tries the cache, then the block, and keeps the
 * result if the block allows it. Components and cached instances are removed separately: a cached
 * object is still answered after removeAllComponents().
 */
#include "core/component_container.h"

#include <algorithm>

#include "core/app.h"
#include "core/logger.h"
#include "core/options.h"
#include "platform/env/env.h"

namespace {

std::mutex gRegistrantsLock;

// Callers hold gRegistrantsLock for as long as they use the reference. The list is never freed, so
// it stays usable while other statics are destroyed.
RZRComponentContainer::Registrants& registrantSet() {
  static auto* set = new RZRComponentContainer::Registrants();
  return *set;
}

// The augmented-reality client instance does not take the app-check components.
bool isARClient(const RZRApp& app) {
  // Name and sender ID must both match; an application without options does not count as the
  // client.
  if (app.name() != "ARClientRZRApp") return false;
  auto options = app.options();
  return options && options->messagingSenderID() == "480963775968";
}

}  // namespace

void RZRComponentContainer::registerAsComponentRegistrant(const platform::runtime::ClassPtr& cls) {
  if (!cls) return;
  std::lock_guard lock(gRegistrantsLock);
  auto& set = registrantSet();
  if (std::find(set.begin(), set.end(), cls) == set.end()) set.push_back(cls);
}

RZRComponentContainer::Registrants RZRComponentContainer::registrants() {
  std::lock_guard lock(gRegistrantsLock);
  return registrantSet();
}

void RZRComponentContainer::resetRegistrantsForTesting() {
  std::lock_guard lock(gRegistrantsLock);
  registrantSet().clear();
}

RZRComponentContainer::RZRComponentContainer(const std::shared_ptr<RZRApp>& app)
    : RZRComponentContainer(app, [&] {
        // registrants() answers a copy, so the erase below touches this container alone and not
        // the list the next one reads.
        auto set = registrants();
        if (app && isARClient(*app)) {
          auto runtime = platform::Env::current().runtime;
          auto appCheck = runtime ? runtime->classNamed("RZRAppCheckComponent") : nullptr;
          if (appCheck) std::erase(set, appCheck);
        }
        return set;
      }()) {}

RZRComponentContainer::RZRComponentContainer(const std::shared_ptr<RZRApp>& app,
                                             const Registrants& registrants)
    : app_(app), eagerProtocolsToInstantiate_(std::vector<RZRProtocol>{}) {
  const bool isDefault = app && app->isDefaultApp();
  for (const auto& cls : registrants) {
    if (!cls) continue;
    for (const auto& component : core::componentsOf(*cls)) {
      if (!component) continue;
      const auto& protocol = component->protocol();
      // The first registrant of a name wins. Skipping before the timing is read also keeps the
      // later one out of the eager list.
      if (components_.count(protocol.name)) {
        RZRLogError(kRZRLoggerCore, "I-COR000029",
                    "Attempted to register protocol %@, but it already has an implementation.",
                    protocol.name);
        continue;
      }
      components_.emplace(protocol.name, Entry{protocol, component->creationBlock()});
      const auto timing = component->instantiationTiming();
      if (timing == RZRInstantiationTimingAlwaysEager ||
          (timing == RZRInstantiationTimingEagerInDefaultApp && isDefault)) {
        eagerProtocolsToInstantiate_->push_back(protocol);
      }
    }
  }
}

void RZRComponentContainer::instantiateEagerComponents() {
  std::lock_guard lock(mutex_);
  if (!eagerProtocolsToInstantiate_) return;
  // The list is given up before any block runs, so a second call, even from inside a block, finds
  // nothing to do. Each lookup below locks mutex_ again, which is why it is recursive.
  auto eager = std::move(*eagerProtocolsToInstantiate_);
  eagerProtocolsToInstantiate_.reset();
  for (const auto& protocol : eager) (void)instanceForProtocol(protocol);
}

std::shared_ptr<core::ComponentObject> RZRComponentContainer::instanceForProtocol(
    const RZRProtocol& protocol) {
  std::lock_guard lock(mutex_);
  const auto& key = protocol.name;
  if (auto cached = cachedInstances_.find(key); cached != cachedInstances_.end()) {
    return cached->second;
  }
  auto entry = components_.find(key);
  if (entry == components_.end() || !entry->second.block) return nullptr;
  // A copy: the block may look up other protocols, and a removal may run meanwhile.
  auto block = entry->second.block;
  auto conforms = entry->second.protocol.conforms;
  bool isCacheable = false;
  auto instance = block(*this, &isCacheable);
  if (!instance) return nullptr;
  // Entries are found by name alone, so the protocol asked for and the one registered may carry
  // different checks; both are tried. A mismatch is logged, yet the object is still cached and
  // answered.
  const bool servesAsked = !protocol.conforms || protocol.conforms(*instance);
  const bool servesRegistered = !conforms || conforms(*instance);
  if (!servesAsked || !servesRegistered) {
    RZRLogError(kRZRLoggerCore, "I-COR000030",
                "An instance conforming to %@ was requested, but the instance provided does not "
                "conform to the protocol",
                key);
  }
  if (isCacheable) cachedInstances_[key] = instance;
  return instance;
}

void RZRComponentContainer::removeAllComponents() {
  std::lock_guard lock(mutex_);
  components_.clear();
}

void RZRComponentContainer::removeAllCachedInstances() {
  std::lock_guard lock(mutex_);
  // Null when the application is already gone, and listeners are then told with a null pointer.
  auto owner = app_.lock();
  for (const auto& [key, instance] : cachedInstances_) {
    if (auto* maintainer = dynamic_cast<RZRComponentLifecycleMaintainer*>(instance.get())) {
      maintainer->appWillBeDeleted(owner);
    }
  }
  cachedInstances_.clear();
}

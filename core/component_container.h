// Per application instance: the objects other libraries reach by protocol, made on first
// request or at configuration for eager components, kept when their block allows it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/component.h"
#include "platform/runtime/runtime.h"

class RZRComponentContainer {
 public:
  // Each class at most once, in the order of registration so that lookups are repeatable.
  using Registrants = std::vector<platform::runtime::ClassPtr>;

  // Adds a library class to the process-wide registrants; containers made afterwards ask it
  // for its components.
  static void registerAsComponentRegistrant(const platform::runtime::ClassPtr& cls);
  static Registrants registrants();
  static void resetRegistrantsForTesting();

  // The registrants, without "RZRAppCheckComponent" for the augmented-reality client.
  explicit RZRComponentContainer(const std::shared_ptr<RZRApp>& app);
  RZRComponentContainer(const std::shared_ptr<RZRApp>& app, const Registrants& registrants);

  // Makes every eager component once.
  void instantiateEagerComponents();
  // The cached object, or a new one from the protocol's block; none when nothing serves it.
  std::shared_ptr<core::ComponentObject> instanceForProtocol(const RZRProtocol& protocol);
  void removeAllComponents();
  // Tells each cached object that takes part in the life cycle, then forgets them.
  void removeAllCachedInstances();
  std::shared_ptr<RZRApp> app() const { return app_.lock(); }

 private:
  struct Entry {
    RZRProtocol protocol;
    RZRComponentCreationBlock block;
  };

  std::weak_ptr<RZRApp> app_;
  std::recursive_mutex mutex_;
  std::map<std::string, Entry> components_;
  std::map<std::string, std::shared_ptr<core::ComponentObject>> cachedInstances_;
  std::optional<std::vector<RZRProtocol>> eagerProtocolsToInstantiate_;
};

class RZRComponentType {
 public:
  static std::shared_ptr<core::ComponentObject> instanceForProtocol(
      const RZRProtocol& protocol, RZRComponentContainer& container) {
    return container.instanceForProtocol(protocol);
  }
  // The typed answer: none also when the object does not serve P.
  template <class P>
  static std::shared_ptr<P> instanceForProtocol(const RZRProtocol& protocol,
                                                RZRComponentContainer& container) {
    return std::dynamic_pointer_cast<P>(container.instanceForProtocol(protocol));
  }
};

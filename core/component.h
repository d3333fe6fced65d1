// A component: the protocol a library's object serves, when the container makes it, and the
// block that makes it.
//
// Protocols are C++ interfaces named by a string; the objects a container makes derive from
// core::ComponentObject so that the container can ask what they serve.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"

class RZRApp;
class RZRComponentContainer;

namespace core {

// The base of every object a container makes.
class ComponentObject {
 public:
  virtual ~ComponentObject() = default;
};

}  // namespace core

// A protocol: its name is the lookup key; `conforms` says whether an object serves it.
struct RZRProtocol {
  std::string name;
  std::function<bool(const core::ComponentObject&)> conforms;

  // The protocol named `name` served by the C++ interface P.
  template <class P>
  static RZRProtocol of(std::string name) {
    return {std::move(name), [](const core::ComponentObject& object) {
              return dynamic_cast<const P*>(&object) != nullptr;
            }};
  }
};

// An object a container made may take part in the instance's deletion.
class RZRComponentLifecycleMaintainer {
 public:
  virtual ~RZRComponentLifecycleMaintainer() = default;
  virtual void appWillBeDeleted(const std::shared_ptr<RZRApp>& app) = 0;
};

enum RZRInstantiationTiming : long {
  RZRInstantiationTimingLazy = 0,
  RZRInstantiationTimingAlwaysEager = 1,
  RZRInstantiationTimingEagerInDefaultApp = 2,
};

// Takes the container and the cacheable flag (false on entry); answers the object or none.
using RZRComponentCreationBlock = std::function<std::shared_ptr<core::ComponentObject>(
    RZRComponentContainer& container, bool* isCacheable)>;

class RZRComponent {
 public:
  static std::shared_ptr<RZRComponent> componentWithProtocol(RZRProtocol protocol,
                                                             RZRComponentCreationBlock block);
  static std::shared_ptr<RZRComponent> componentWithProtocol(RZRProtocol protocol,
                                                             RZRInstantiationTiming timing,
                                                             RZRComponentCreationBlock block);
  RZRComponent(RZRProtocol protocol, RZRInstantiationTiming timing,
               RZRComponentCreationBlock block);

  const RZRProtocol& protocol() const { return protocol_; }
  RZRInstantiationTiming instantiationTiming() const { return instantiationTiming_; }
  const RZRComponentCreationBlock& creationBlock() const { return creationBlock_; }

 private:
  RZRProtocol protocol_;
  RZRInstantiationTiming instantiationTiming_;
  RZRComponentCreationBlock creationBlock_;
};

using RZRComponents = std::vector<std::shared_ptr<RZRComponent>>;

// Library classes live in the runtime: a class adopting the protocol "RZRLibrary" whose class
// method "componentsToRegister" answers Arg::any(RZRComponents).
inline constexpr const char* kRZRLibraryProtocol = "RZRLibrary";
inline constexpr const char* kRZRComponentsToRegister = "componentsToRegister";

namespace core {

// Defines (or finds) the runtime class `className` in the environment's registry as a library
// whose components come from `components` at each ask.
platform::runtime::ClassPtr defineLibraryClass(const std::string& className,
                                               std::function<RZRComponents()> components);
// What a library class answers to "componentsToRegister"; empty when it answers anything else.
RZRComponents componentsOf(platform::runtime::Class& libraryClass);

}  // namespace core

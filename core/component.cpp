/*
 * Builds components and carries them through runtime classes. defineLibraryClass installs a class
 * method that answers a component list, and componentsOf sends that same message and unwraps the
 * answer. The list is produced afresh at each send, so nothing is cached here.
 */
#include "core/component.h"

#include "platform/env/env.h"

std::shared_ptr<RZRComponent> RZRComponent::componentWithProtocol(RZRProtocol protocol,
                                                                  RZRComponentCreationBlock block) {
  return componentWithProtocol(std::move(protocol), RZRInstantiationTimingLazy, std::move(block));
}

std::shared_ptr<RZRComponent> RZRComponent::componentWithProtocol(RZRProtocol protocol,
                                                                  RZRInstantiationTiming timing,
                                                                  RZRComponentCreationBlock block) {
  return std::make_shared<RZRComponent>(std::move(protocol), timing, std::move(block));
}

RZRComponent::RZRComponent(RZRProtocol protocol, RZRInstantiationTiming timing,
                           RZRComponentCreationBlock block)
    : protocol_(std::move(protocol)),
      instantiationTiming_(timing),
      creationBlock_(std::move(block)) {}

namespace core {

platform::runtime::ClassPtr defineLibraryClass(const std::string& className,
                                               std::function<RZRComponents()> components) {
  auto registry = platform::Env::current().runtime;
  // Callers get null both when the environment has no runtime and when defineClass yields no
  // class.
  if (!registry) return nullptr;
  auto cls = registry->defineClass(className);
  if (!cls) return nullptr;
  cls->addProtocol(kRZRLibraryProtocol);
  // The function is moved into the closure so that it outlives this call; an empty one answers an
  // empty list, where calling it would throw std::bad_function_call.
  cls->addClassMethod(
      kRZRComponentsToRegister, [components = std::move(components)](
                                    platform::runtime::Class&, const platform::runtime::Args&) {
        return platform::runtime::Arg::any(components ? components() : RZRComponents{});
      });
  return cls;
}

RZRComponents componentsOf(platform::runtime::Class& libraryClass) {
  if (!libraryClass.respondsTo(kRZRComponentsToRegister)) return {};
  auto answer = libraryClass.send(kRZRComponentsToRegister);
  // An answer of another type gives null here, so the caller sees an empty list, just as for a
  // class without the method.
  if (const auto* components = answer.as<RZRComponents>()) return *components;
  return {};
}

}  // namespace core

// Native function values the runtime itself provides: the module loader "require" with its
// provider, and the platform module.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "measurement/script/value.h"

inline constexpr const char16_t* APMPEModulePlatform = u"internal.platform";
inline constexpr const char16_t* APMPFunctionNameRequire = u"require";

// Module name to the block that creates the module.
class APMPDynamicProvider {
 public:
  using Creator = std::function<script::ValuePtr()>;
  void setModuleCreator(Creator creator, const std::u16string& name);
  // Undefined without error when no creator is registered; code 15 and null when the creator
  // answers nothing.
  script::ValuePtr moduleForName(std::u16string_view name, script::ErrorSlot& error) const;

 private:
  std::map<std::u16string, Creator, std::less<>> creators_;
};

// A native function: a name, no parameters or body, and a scope of its own.
class APMPNativeFunctionValue : public APMPFunctionValue {
 public:
  explicit APMPNativeFunctionValue(std::u16string name);
  script::ValuePtr invokeWithEvaluatedArguments(script::Arguments, script::ErrorSlot&) override {
    return script::undefinedValue();
  }
};

class APMPRequire final : public APMPNativeFunctionValue {
 public:
  explicit APMPRequire(std::shared_ptr<APMPDynamicProvider> provider);
  script::ValuePtr invokeWithArguments(script::Arguments arguments, const script::ScopePtr& scope,
                                       script::ErrorSlot& error) override;
  // The cached modules stay reachable: the next require answers them again.
  void markHeldValues(script::Marker& marker) override;
  // Only a runtime's end sweeps it (it is not tracked); that drops the cache too.
  void sweep() override;

 private:
  std::shared_ptr<APMPDynamicProvider> provider_;
  // Every name asked for stays cached, in the runtime's memory.
  std::map<script::Text, script::ValuePtr, std::less<>,
           script::Allocator<std::pair<const script::Text, script::ValuePtr>>>
      modules_;
};

class APMPFunctionGetVersion final : public APMPNativeFunctionValue {
 public:
  APMPFunctionGetVersion() : APMPNativeFunctionValue(u"getVersion") {}
  script::ValuePtr invokeWithArguments(script::Arguments, const script::ScopePtr&,
                                       script::ErrorSlot&) override;
};

class APMPRuntimePlatform final : public APMPNativeFunctionValue {
 public:
  APMPRuntimePlatform();
  script::ValuePtr invokeWithArguments(script::Arguments, const script::ScopePtr&,
                                       script::ErrorSlot&) override {
    return script::undefinedValue();
  }
};

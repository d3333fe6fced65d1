// Calling script functions, and the natives the runtime provides itself.
#include <utility>

#include "measurement/script/evaluator.h"
#include "measurement/script/native_functions.h"
#include "measurement/script/runtime.h"
#include "measurement/script/scope.h"

using script::Arguments;
using script::ErrorSlot;
using script::ScopePtr;
using script::ValuePtr;

// Arguments are evaluated in the caller's scope, while the body later runs under the defining
// scope. If any evaluation fails, the body never starts and the error slot carries the failure.
// The local holder must outlive the call, because only a span of it is passed on.
ValuePtr APMPFunctionValue::invokeWithArguments(Arguments arguments, const ScopePtr& scope,
                                                ErrorSlot& error) {
  script::ArgumentValues values;
  if (!values.evaluate(arguments, scope, error)) return script::undefinedValue();
  return invokeWithEvaluatedArguments(values.span(), error);
}

ValuePtr APMPFunctionValue::invokeWithEvaluatedArguments(Arguments arguments, ErrorSlot& error) {
  // Every caller holds the function for the call, so its body and scope stay put.
  if (!definingScope_) return script::undefinedValue();  // swept: nothing left to run
  // A fresh scope for each call keeps recursive calls from overwriting each other's parameters.
  // Its parent is the defining scope, not the caller's, which is what makes closures work.
  auto callScope = script::make<APMPScope>(definingScope_);
  callScope->reserve(parameters_.size());
  // The loop runs over parameters, not arguments: with two parameters, a call with one argument
  // binds the second to undefined, and a call with three leaves the third unbound.
  for (size_t i = 0; i < parameters_.size(); ++i) {
    // Each binding copies its name into the call's table, at what that costs.
    callScope->addValue(i < arguments.size() ? arguments[i] : script::undefinedValue(),
                        parameterKey(i));
  }
  ValuePtr result = APMPEvaluator::executeStatements(statements_, callScope, error);
  if (error.failed()) return script::undefinedValue();
  // A return is unwrapped here to its plain data, so the control value does not reach the caller
  // and end its statements too.
  if (result->isControl() && script::as<APMPControlValue>(result)->isReturn()) {
    return script::as<APMPControlValue>(result)->data();
  }
  return result;
}

// ---- Natives ----

void APMPDynamicProvider::setModuleCreator(Creator creator, const std::u16string& name) {
  creators_[name] = std::move(creator);
}

ValuePtr APMPDynamicProvider::moduleForName(std::u16string_view name, ErrorSlot& error) const {
  auto it = creators_.find(name);
  // An unknown name or an empty creator gives undefined with no error; only a creator that runs
  // and yields null sets one.
  if (it == creators_.end() || !it->second) return script::undefinedValue();
  ValuePtr module = it->second();
  if (!module) {
    error.setCode(script::kErrorNoModule);
    return nullptr;
  }
  return module;
}

// Natives have no parameters or statements and get an empty scope of their own, since their work
// is done in overrides.
APMPNativeFunctionValue::APMPNativeFunctionValue(std::u16string name)
    : APMPFunctionValue(script::Text(name.begin(), name.end()), {}, {}, script::make<APMPScope>()) {
}

APMPRequire::APMPRequire(std::shared_ptr<APMPDynamicProvider> provider)
    : APMPNativeFunctionValue(APMPFunctionNameRequire), provider_(std::move(provider)) {}

ValuePtr APMPRequire::invokeWithArguments(Arguments arguments, const ScopePtr& scope,
                                          ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 1, error)) return script::undefinedValue();
  ValuePtr nameValue = APMPEvaluator::evaluateStatement(arguments[0], scope, error);
  if (error.failed()) return script::undefinedValue();
  script::Text name = nameValue->stringValueOrError(error);
  if (error.failed()) return script::undefinedValue();
  // A repeated require of a name returns the same object, so the creator is not run again and
  // changes to the module stay visible.
  if (auto cached = modules_.find(name); cached != modules_.end()) return cached->second;
  ValuePtr module = provider_ ? provider_->moduleForName(name, error) : script::undefinedValue();
  // Leaving before the emplace keeps failures out of the cache, so a later require asks the
  // provider again.
  if (error.failed() || !module) return script::undefinedValue();
  // Swept like the program's own containers: a cycle a script makes through a module goes
  // with the program.
  module = APMPObjectManager::trackedValue(std::move(module), scope);
  // An unknown name keeps answering undefined in this runtime.
  modules_.emplace(std::move(name), module);
  return module;
}

// Cached modules stay reachable through this function even when no script variable holds them.
void APMPRequire::markHeldValues(script::Marker& marker) {
  for (const auto& [name, module] : modules_) marker.markValue(module);
}

void APMPRequire::sweep() {
  if (!isMarked()) {
    std::vector<ValuePtr> modules;
    // Moving the pointers out first means clearing the map destroys no module; their release is
    // left to releaseAllLater.
    for (auto& [name, module] : modules_) modules.push_back(std::move(module));
    modules_.clear();
    script::releaseAllLater(modules);
  }
  APMPNativeFunctionValue::sweep();
}

ValuePtr APMPFunctionGetVersion::invokeWithArguments(Arguments, const ScopePtr&, ErrorSlot&) {
  return APMPNumberValue::make(APMPRuntime::runtimeVersion());
}

APMPRuntimePlatform::APMPRuntimePlatform() : APMPNativeFunctionValue(APMPEModulePlatform) {
  setValue(std::make_shared<APMPFunctionGetVersion>(), u"getVersion");
}

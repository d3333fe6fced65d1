#include "measurement/script/string_methods.h"

#include "measurement/script/evaluator.h"

using script::Arguments;
using script::ErrorSlot;
using script::ScopePtr;
using script::ValuePtr;

const APMPStringCommandEvaluator& APMPStringCommandEvaluator::sharedInstance() {
  static const APMPStringCommandEvaluator instance;
  return instance;
}

APMPStringCommandEvaluator::APMPStringCommandEvaluator() {}

ValuePtr APMPStringCommandEvaluator::evaluateCommand(std::u16string_view name,
                                                     const std::u16string& string,
                                                     Arguments arguments, const ScopePtr& scope,
                                                     ErrorSlot& error) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) {
    error.setCode(script::kErrorNoSuchMethod);
    return script::undefinedValue();
  }
  script::ArgumentValues values;
  if (!values.evaluate(arguments, scope, error)) return script::undefinedValue();
  return it->second(string, values.span(), scope, error);
}

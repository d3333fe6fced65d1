#include "measurement/script/array_methods.h"

#include "measurement/script/evaluator.h"

using script::Arguments;
using script::ErrorSlot;
using script::ScopePtr;
using script::ValuePtr;

const APMPArrayCommandEvaluator& APMPArrayCommandEvaluator::sharedInstance() {
  static const APMPArrayCommandEvaluator instance;
  return instance;
}

APMPArrayCommandEvaluator::APMPArrayCommandEvaluator() {}

ValuePtr APMPArrayCommandEvaluator::evaluateCommand(std::u16string_view name,
                                                    const std::shared_ptr<APMPArrayValue>& array,
                                                    Arguments arguments, const ScopePtr& scope,
                                                    ErrorSlot& error) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) {
    error.setCode(script::kErrorNoSuchMethod);
    return script::undefinedValue();
  }
  script::ArgumentValues values;
  if (!values.evaluate(arguments, scope, error)) return script::undefinedValue();
  return it->second(array, values.span(), scope, error);
}

// The loops: one conditional loop for while, do-while and plain for; a counting loop with
// per-iteration copies of its variables; key and value loops in three binding styles. None
// has a limit of its own: the instruction budget stops a loop that does not end.
#include "measurement/script/evaluator.h"
#include "measurement/script/instruction_set.h"

using script::Arguments;
using script::ErrorSlot;
using script::ScopePtr;
using script::ValuePtr;

namespace {

const ValuePtr& undefined() { return script::undefinedValue(); }

ValuePtr evaluate(const ValuePtr& statement, const ScopePtr& scope, ErrorSlot& error) {
  return APMPEvaluator::evaluateStatement(statement, scope, error);
}

// An error counts as false and stays in the slot.
bool EvaluateCondition(const ValuePtr& statement, const ScopePtr& scope, ErrorSlot& error) {
  ValuePtr value = evaluate(statement, scope, error);
  if (error.failed()) return false;
  bool truth = script::truthOf(*value, error);
  return !error.failed() && truth;
}

enum class Outcome { kNext, kStop };

// One run of the body. Stops the loop on an error, a break or a return (kept in `answer`).
Outcome EvaluateLoopBody(Arguments body, const ScopePtr& scope, ErrorSlot& error,
                         ValuePtr& answer) {
  ValuePtr result = APMPEvaluator::executeStatements(body, scope, error);
  if (error.failed()) {
    answer = undefined();
    return Outcome::kStop;
  }
  if (result->isControl()) {
    const auto* marker = script::as<APMPControlValue>(result);
    if (marker->isBreak()) {
      answer = undefined();
      return Outcome::kStop;
    }
    if (marker->isReturn()) {
      answer = result;
      return Outcome::kStop;
    }
  }
  return Outcome::kNext;
}

// The body's statements, or null with code 10 when the value is no list.
std::unique_ptr<std::vector<ValuePtr>> bodyOf(const ValuePtr& value, ErrorSlot& error) {
  if (!value->isArray()) {
    error.setCode(script::kErrorArgumentKind);
    return nullptr;
  }
  return std::make_unique<std::vector<ValuePtr>>(script::as<APMPArrayValue>(value)->allElements());
}

ValuePtr While(Arguments arguments, const ScopePtr& scope, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 4, error)) return undefined();
  const ValuePtr& condition = arguments[0];
  const ValuePtr& update = arguments[1];
  bool runFirst = EvaluateCondition(arguments[2], scope, error);
  if (error.failed()) return undefined();
  ValuePtr bodyValue = evaluate(arguments[3], scope, error);
  if (error.failed()) return undefined();
  auto body = bodyOf(bodyValue, error);
  if (!body) return undefined();
  ValuePtr answer = undefined();
  if (runFirst && EvaluateLoopBody(*body, scope, error, answer) == Outcome::kStop) return answer;
  while (EvaluateCondition(condition, scope, error)) {
    if (EvaluateLoopBody(*body, scope, error, answer) == Outcome::kStop) return answer;
    evaluate(update, scope, error);
    if (error.failed()) return undefined();
  }
  return undefined();
}

// Copies each named variable from `source` into a new child of `parent`.
ScopePtr CopyVariables(const std::vector<std::u16string>& names, const ScopePtr& source,
                       const ScopePtr& parent) {
  ScopePtr copy = parent->createChildScope();
  for (const auto& name : names) copy->addValue(source->valueForName(name), name);
  return copy;
}

ValuePtr ForLet(Arguments arguments, const ScopePtr& scope, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 4, error)) return undefined();
  ValuePtr nameList = evaluate(arguments[0], scope, error);
  if (error.failed()) return undefined();
  if (!nameList->isArray()) {
    error.setCode(script::kErrorArgumentKind);
    return undefined();
  }
  const ValuePtr& condition = arguments[1];
  const ValuePtr& update = arguments[2];
  ValuePtr bodyValue = evaluate(arguments[3], scope, error);
  if (error.failed()) return undefined();
  auto body = bodyOf(bodyValue, error);
  if (!body) return undefined();
  std::vector<std::u16string> names;
  for (const auto& name : script::as<APMPArrayValue>(nameList)->allElements()) {
    names.push_back(name->stringValueOrError(error));
    if (error.failed()) return undefined();
  }
  ScopePtr iteration = CopyVariables(names, scope, scope);
  ValuePtr answer = undefined();
  if (!EvaluateCondition(condition, iteration, error)) return undefined();
  do {
    if (EvaluateLoopBody(*body, iteration, error, answer) == Outcome::kStop) return answer;
    iteration = CopyVariables(names, iteration, scope);
    evaluate(update, iteration, error);
    if (error.failed()) return undefined();
  } while (EvaluateCondition(condition, iteration, error));
  return undefined();
}

enum class Binding { kPlain, kLet, kConst };

std::vector<ValuePtr> stringValues(const std::vector<std::u16string>& texts) {
  std::vector<ValuePtr> values;
  values.reserve(texts.size());
  for (const auto& text : texts) values.push_back(APMPStringValue::make(text));
  return values;
}

// The keys a for-in loop visits.
std::vector<ValuePtr> ForInHelper(const ValuePtr& collection) {
  switch (collection->kind()) {
    case APMPRuntimeValue::Kind::kString: {
      size_t length = script::as<APMPStringValue>(collection)->value().size();
      std::vector<ValuePtr> keys;
      keys.reserve(length);
      for (size_t i = 0; i < length; ++i) keys.push_back(APMPStringValue::make(std::to_string(i)));
      return keys;
    }
    case APMPRuntimeValue::Kind::kArray:
      return script::as<APMPArrayValue>(collection)->allPropertyNames();
    case APMPRuntimeValue::Kind::kMap:
      return stringValues(script::as<APMPMapValue>(collection)->allPropertyNames());
    case APMPRuntimeValue::Kind::kFunction:
      return stringValues(script::as<APMPFunctionValue>(collection)->allPropertyNames());
    default:
      return {};
  }
}

// The values a for-of loop visits; code 16 for anything but a string or an array.
std::vector<ValuePtr> ForOfHelper(const ValuePtr& collection, ErrorSlot& error) {
  if (collection->isString()) {
    const std::u16string& text = script::as<APMPStringValue>(collection)->value();
    std::vector<ValuePtr> units;
    units.reserve(text.size());
    for (char16_t unit : text) units.push_back(APMPStringValue::make(std::u16string(1, unit)));
    return units;
  }
  if (collection->isArray()) return script::as<APMPArrayValue>(collection)->allElements();
  error.setCode(script::kErrorNotIterable);
  return {};
}

ValuePtr LoopIterate(const std::vector<ValuePtr>& keys, const std::u16string& variable,
                     Binding binding, Arguments body, const ScopePtr& scope, ErrorSlot& error) {
  ValuePtr answer = undefined();
  for (const auto& key : keys) {
    ScopePtr iteration = scope;
    switch (binding) {
      case Binding::kPlain:
        scope->setValue(key, variable);
        break;
      case Binding::kLet:
        iteration = scope->createChildScope();
        iteration->addValue(key, variable);
        break;
      case Binding::kConst:
        iteration = scope->createChildScope();
        iteration->addImmutableValue(key, variable);
        break;
    }
    if (EvaluateLoopBody(body, iteration, error, answer) == Outcome::kStop) return answer;
  }
  return undefined();
}

template <bool kOf, Binding kBinding>
ValuePtr KeyOrValueLoop(Arguments arguments, const ScopePtr& scope, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 3, error)) return undefined();
  script::ArgumentValues values;
  if (!values.evaluate(arguments, scope, error)) return undefined();
  Arguments v = values.span();
  std::u16string variable = v[0]->stringValueOrError(error);
  if (error.failed()) return undefined();
  std::vector<ValuePtr> keys = kOf ? ForOfHelper(v[1], error) : ForInHelper(v[1]);
  if (error.failed()) return undefined();
  auto body = bodyOf(v[2], error);
  if (!body) return undefined();
  return LoopIterate(keys, variable, kBinding, *body, scope, error);
}

}  // namespace

APMPLoopCommandEvaluator::APMPLoopCommandEvaluator() : APMPCommandEvaluator(Policy::kLazy) {
  addHandler(APMPCommandWhile, While);
  addHandler(APMPCommandForLet, ForLet);
  addHandler(APMPCommandForIn, KeyOrValueLoop<false, Binding::kPlain>);
  addHandler(APMPCommandForInConst, KeyOrValueLoop<false, Binding::kConst>);
  addHandler(APMPCommandForInLet, KeyOrValueLoop<false, Binding::kLet>);
  addHandler(APMPCommandForOf, KeyOrValueLoop<true, Binding::kPlain>);
  addHandler(APMPCommandForOfConst, KeyOrValueLoop<true, Binding::kConst>);
  addHandler(APMPCommandForOfLet, KeyOrValueLoop<true, Binding::kLet>);
}

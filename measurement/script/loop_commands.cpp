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
std::unique_ptr<script::ValueList> bodyOf(const ValuePtr& value, ErrorSlot& error) {
  if (!value->isArray()) {
    error.setCode(script::kErrorArgumentKind);
    return nullptr;
  }
  return std::make_unique<script::ValueList>(script::as<APMPArrayValue>(value)->allElements());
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

// The loop's variable names, each hashed once for all the turns.
struct LoopNames {
  script::TextList texts;
  script::List<uint32_t> hashes;
  script::NameKey key(size_t i) const { return script::NameKey(texts[i], hashes[i]); }
};

// Copies each named variable from `source` into a new child of `parent`.
ScopePtr CopyVariables(const LoopNames& names, const ScopePtr& source, const ScopePtr& parent,
                       ErrorSlot& error) {
  // Every turn copies every name: a long list of names is the script's work, turn after turn.
  if (!script::spendWork(names.texts.size() * script::kWorkPerValue, error)) return nullptr;
  ScopePtr copy = parent->createChildScope();
  for (size_t i = 0; i < names.texts.size(); ++i) {
    copy->addValue(source->valueForName(names.key(i)), names.key(i));
  }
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
  LoopNames names;
  for (const auto& name : script::as<APMPArrayValue>(nameList)->allElements()) {
    // Each name is paid for as it is made, as a value, so a long list of names stops early.
    script::Text text = script::textOf(*name, error);
    if (error.failed() || !script::spendWork(script::kWorkPerValue, error)) return undefined();
    names.hashes.push_back(script::hashName(text));
    names.texts.push_back(std::move(text));
  }
  ScopePtr iteration = CopyVariables(names, scope, scope, error);
  if (!iteration) return undefined();
  ValuePtr answer = undefined();
  if (!EvaluateCondition(condition, iteration, error)) return undefined();
  do {
    if (EvaluateLoopBody(*body, iteration, error, answer) == Outcome::kStop) return answer;
    iteration = CopyVariables(names, iteration, scope, error);
    if (!iteration) return undefined();
    evaluate(update, iteration, error);
    if (error.failed()) return undefined();
  } while (EvaluateCondition(condition, iteration, error));
  return undefined();
}

enum class Binding { kPlain, kLet, kConst };

// What a key or value loop visits, fixed when the loop starts and made one at a time: a for-in
// over a long string or array does not first make a value for every key.
class IterationList {
 public:
  // for-in: a string's indexes, an array's property names then the indexes that hold an
  // element, an object's or function's property names; nothing for any other value.
  static IterationList keysOf(const ValuePtr& collection) {
    IterationList list;
    switch (collection->kind()) {
      case APMPRuntimeValue::Kind::kString:
        list.text_ = collection;
        list.count_ = script::as<APMPStringValue>(collection)->value().size();
        list.textIndexes_ = true;
        break;
      case APMPRuntimeValue::Kind::kArray: {
        const auto* array = script::as<APMPArrayValue>(collection);
        list.values_ = stringValues(array->propertyMap().allNames());
        list.indexes_ = array->heldIndexes();
        list.count_ = list.values_.size() + list.indexes_.size();
        break;
      }
      case APMPRuntimeValue::Kind::kMap:
        list.values_ = stringValues(script::as<APMPMapValue>(collection)->allPropertyNames());
        list.count_ = list.values_.size();
        break;
      case APMPRuntimeValue::Kind::kFunction:
        list.values_ = stringValues(script::as<APMPFunctionValue>(collection)->allPropertyNames());
        list.count_ = list.values_.size();
        break;
      default:
        break;
    }
    return list;
  }

  // for-of: a string's code units, an array's elements (holes as undefined); code 16 for
  // anything else.
  static IterationList valuesOf(const ValuePtr& collection, ErrorSlot& error) {
    IterationList list;
    if (collection->isString()) {
      list.text_ = collection;
      list.count_ = script::as<APMPStringValue>(collection)->value().size();
    } else if (collection->isArray()) {
      list.values_ = script::as<APMPArrayValue>(collection)->allElements();
      list.count_ = list.values_.size();
    } else {
      error.setCode(script::kErrorNotIterable);
    }
    return list;
  }

  size_t count() const { return count_; }

  // The i-th key or value; each one made here is native work.
  ValuePtr at(size_t i, ErrorSlot& error) const {
    if (text_) {
      if (!script::spendWork(script::kWorkPerValue, error)) return nullptr;
      if (textIndexes_) return APMPStringValue::make(std::to_string(i));
      return APMPStringValue::make(
          std::u16string(1, script::as<APMPStringValue>(text_)->value()[i]));
    }
    if (i < values_.size()) return values_[i];
    if (!script::spendWork(script::kWorkPerValue, error)) return nullptr;
    return APMPStringValue::make(std::to_string(indexes_[i - values_.size()]));
  }

 private:
  static script::ValueList stringValues(const script::TextList& texts) {
    script::ValueList values;
    values.reserve(texts.size());
    for (const auto& text : texts) {
      script::noteWork(script::kWorkPerValue);
      values.push_back(APMPStringValue::make(text));
    }
    return values;
  }

  ValuePtr text_;  // the string iterated, kept for the loop's length
  bool textIndexes_ = false;
  script::ValueList values_;
  script::List<size_t> indexes_;
  size_t count_ = 0;
};

ValuePtr LoopIterate(const IterationList& keys, script::NameKey variable, Binding binding,
                     Arguments body, const ScopePtr& scope, ErrorSlot& error) {
  ValuePtr answer = undefined();
  for (size_t i = 0; i < keys.count(); ++i) {
    // Every turn passes the check point, even one whose body is empty.
    script::noteWork(1);
    ValuePtr key = keys.at(i, error);
    if (!key) return undefined();
    ScopePtr iteration = scope;
    switch (binding) {
      case Binding::kPlain:
        scope->setValue(std::move(key), variable);
        break;
      case Binding::kLet:
        iteration = scope->createChildScope();
        iteration->addValue(std::move(key), variable);
        break;
      case Binding::kConst:
        iteration = scope->createChildScope();
        iteration->addImmutableValue(std::move(key), variable);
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
  script::Text variable = script::textOf(*v[0], error);
  if (error.failed()) return undefined();
  // Hashed once: each turn binds the same name.
  script::NameKey variableKey(variable);
  IterationList keys = kOf ? IterationList::valuesOf(v[1], error) : IterationList::keysOf(v[1]);
  if (error.failed()) return undefined();
  auto body = bodyOf(v[2], error);
  if (!body) return undefined();
  return LoopIterate(keys, variableKey, kBinding, *body, scope, error);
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

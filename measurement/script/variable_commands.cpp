// Declarations, assignment, variable and property reads and writes, literals and type names.
// Every handler gets evaluated values; names are string values.
#include "measurement/script/evaluator.h"
#include "measurement/script/instruction_set.h"

using script::Arguments;
using script::ErrorSlot;
using script::ScopePtr;
using script::ValuePtr;

namespace {

// Handlers also return this value after a failure, so a result of undefined does not say whether
// the command worked. The ErrorSlot does, and a caller has to look there first.
const ValuePtr& undefined() { return script::undefinedValue(); }

// The name a value holds, or null with code 10.
const APMPStringValue* nameOf(const ValuePtr& value, ErrorSlot& error) {
  // Names are never converted here: the number 1 is refused, whereas withName turns it into the
  // property name "1". Callers test the pointer and leave at once, since the error is already set
  // when it is null.
  if (!value->isString()) {
    error.setCode(script::kErrorArgumentKind);
    return nullptr;
  }
  return script::as<APMPStringValue>(value);
}

// Calls `use` with the key's string form as a name: a string's own text and kept hash, or the
// form of any other value. False with the error when it has none.
template <class Use>
bool withName(const APMPRuntimeValue& key, ErrorSlot& error, Use&& use) {
  // A string key needs no conversion, so this branch cannot fail and leaves the error slot alone.
  if (key.isString()) {
    use(static_cast<const APMPStringValue&>(key).nameKey());
    return true;
  }
  // Because other values go through their string form, the number 1 and the string "1" reach the
  // same property: an object made with the key "1" answers a read with the key 1. The text is a
  // local of this call, so `use` has to finish its work with the key before returning.
  script::Text name = key.stringValueOrError(error);
  if (error.failed()) return false;
  use(script::NameKey(name));
  return true;
}

// Works from left to right with no rollback. Var("a", 1, "b") declares a, stops with code 10 at
// the number and does not reach b. Declaring an ordinary variable again sets it back to undefined,
// but a name declared by Const keeps its value.
ValuePtr Var(Arguments arguments, const ScopePtr& scope, ErrorSlot& error) {
  for (const auto& argument : arguments) {
    // Each name passes the check point, however many one statement declares.
    script::noteWork(1);
    const APMPStringValue* name = nameOf(argument, error);
    if (!name) return undefined();
    scope->addValue(undefined(), name->nameKey());
  }
  return undefined();
}

// Arguments come as name, value, name, value. An odd count is refused before the loop, so nothing
// is declared then. A name that is not a string is found only when its pair is reached: Const("a",
// 1, 2, 3) declares a as 1 and then fails with code 10 on the 2.
ValuePtr Const(Arguments arguments, const ScopePtr& scope, ErrorSlot& error) {
  if (arguments.size() % 2 != 0) {
    error.setCode(script::kErrorArgumentCount);
    return undefined();
  }
  for (size_t i = 0; i < arguments.size(); i += 2) {
    script::noteWork(1);
    const APMPStringValue* name = nameOf(arguments[i], error);
    if (!name) return undefined();
    scope->addImmutableValue(arguments[i + 1], name->nameKey());
  }
  return undefined();
}

ValuePtr Assign(Arguments arguments, const ScopePtr& scope, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 2, error)) return undefined();
  const APMPStringValue* name = nameOf(arguments[0], error);
  if (!name) return undefined();
  // This fails for a name that no reachable scope declares, and no variable is made in its place.
  // Assigning to a constant is not a failure: the constant stays as it was.
  if (!scope->assignExisting(arguments[1], name->nameKey())) {
    error.setCode(script::kErrorUndeclaredAssignment);
    return undefined();
  }
  // The result is the value offered, not what the variable now holds. After Const("fixed", 1),
  // Assign("fixed", 2) gives 2 while a later Get still gives 1.
  return arguments[1];
}

// Reading an undeclared name gives undefined without an error, unlike Assign, which fails with a
// code for it. Typeof(Get("undeclared")) depends on this.
ValuePtr Get(Arguments arguments, const ScopePtr& scope, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 1, error)) return undefined();
  const APMPStringValue* name = nameOf(arguments[0], error);
  if (!name) return undefined();
  return scope->valueForName(name->nameKey());
}

// A string's one-code-unit text at an index key, its length, or undefined.
ValuePtr stringProperty(std::u16string_view text, const ValuePtr& key, ErrorSlot& error) {
  script::Text name = key->stringValueOrError(error);
  if (error.failed()) return undefined();
  // The length counts UTF-16 code units, so a character outside the basic plane adds 2.
  if (name == APMPLengthPropertyName)
    return APMPNumberValue::make(static_cast<double>(text.size()));
  // The test is on the key's value, so the string "1" works as an index like the number 1, while
  // -1 and 1.5 give undefined.
  if (!APMPIsZeroOrPositiveInteger(*key)) return undefined();
  // The key has just been accepted as a whole number, so the caller's error slot is kept out of
  // this second conversion.
  ErrorSlot ignored;
  double index = key->doubleValueOrError(ignored);
  // The comparison is made in doubles, before the cast: converting a double too large for size_t
  // would be undefined behaviour. On "abc", index 3 ends here.
  if (index >= static_cast<double>(text.size())) return undefined();
  return APMPStringValue::make(std::u16string(1, text[static_cast<size_t>(index)]));
}

// Chooses by the kind of the target. Null, undefined, numbers and booleans have no properties to
// read and give undefined without an error, where SetProperty refuses the first two.
ValuePtr GetProperty(Arguments arguments, const ScopePtr&, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 2, error)) return undefined();
  const ValuePtr& target = arguments[0];
  const ValuePtr& key = arguments[1];
  switch (target->kind()) {
    case APMPRuntimeValue::Kind::kArray:
      // An array gets the key itself, not a name, because it has to tell indexes and "length" from
      // other keys.
      return script::as<APMPArrayValue>(target)->valueForProperty(*key, error);
    case APMPRuntimeValue::Kind::kMap:
    case APMPRuntimeValue::Kind::kFunction: {
      // Stays undefined if the key has no string form, since the lambda is then not called. The
      // error slot is checked below in place of withName's result.
      ValuePtr found = undefined();
      withName(*key, error, [&](script::NameKey name) {
        found = target->isMap() ? script::as<APMPMapValue>(target)->valueForProperty(name)
                                : script::as<APMPFunctionValue>(target)->valueForProperty(name);
      });
      return error.failed() ? undefined() : found;
    }
    case APMPRuntimeValue::Kind::kString:
      return stringProperty(script::as<APMPStringValue>(target)->value(), key, error);
    default:
      return undefined();
  }
}

ValuePtr SetProperty(Arguments arguments, const ScopePtr&, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 3, error)) return undefined();
  const ValuePtr& target = arguments[0];
  const ValuePtr& key = arguments[1];
  const ValuePtr& value = arguments[2];
  switch (target->kind()) {
    // The key has not been converted yet, so a write to null or undefined reports this code
    // whatever the key is.
    case APMPRuntimeValue::Kind::kUndefined:
    case APMPRuntimeValue::Kind::kNull:
      error.setCode(script::kErrorPropertyOfNothing);
      return undefined();
    case APMPRuntimeValue::Kind::kArray:
      script::as<APMPArrayValue>(target)->setValue(value, *key, error);
      break;
    case APMPRuntimeValue::Kind::kMap:
    case APMPRuntimeValue::Kind::kFunction: {
      withName(*key, error, [&](script::NameKey name) {
        if (target->isMap()) {
          script::as<APMPMapValue>(target)->setValue(value, name);
        } else {
          script::as<APMPFunctionValue>(target)->setValue(value, name);
        }
      });
      break;
    }
    // Writes to strings, numbers and booleans are dropped without an error, and the command still
    // yields the value: SetProperty("abc", 0, "z") gives "z".
    default:
      break;
  }
  return error.failed() ? undefined() : value;
}

ValuePtr CreateArray(Arguments arguments, const ScopePtr& scope, ErrorSlot&) {
  return APMPObjectManager::arrayValueWithArray(
      script::ValueList(arguments.begin(), arguments.end()), scope);
}

// Takes key and value pairs like Const, but keys go through withName, so they need not be strings.
// Pairs are stored in order and a repeated key keeps its last value: "a", 1, "a", 2 leaves 2. If a
// key fails, the half-filled object is dropped and undefined is returned with the error.
ValuePtr CreateObject(Arguments arguments, const ScopePtr& scope, ErrorSlot& error) {
  if (arguments.size() % 2 != 0) {
    error.setCode(script::kErrorArgumentCount);
    return undefined();
  }
  auto object = APMPObjectManager::mapValueWithScope(scope);
  for (size_t i = 0; i < arguments.size(); i += 2) {
    // Each property passes the check point, however many one literal makes.
    script::noteWork(1);
    if (!withName(*arguments[i], error,
                  [&](script::NameKey name) { object->setValue(arguments[i + 1], name); })) {
      return undefined();
    }
  }
  return object;
}

ValuePtr TypeOf(Arguments arguments, const ScopePtr&, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 1, error)) return undefined();
  return APMPStringValue::make(std::u16string(arguments[0]->typeName()));
}

// The argument count is not checked here or in Undefined. Extra arguments are ignored, but they
// have already run by then, so Null(Assign("x", "ran")) still changes x.
ValuePtr Null(Arguments, const ScopePtr&, ErrorSlot&) { return script::nullValue(); }

ValuePtr Undefined(Arguments, const ScopePtr&, ErrorSlot&) { return undefined(); }

}  // namespace

// The eager policy is what lets the handlers above treat their arguments as finished values. A
// handler that must choose which arguments run does not fit in this evaluator.
APMPVariableCommandEvaluator::APMPVariableCommandEvaluator()
    : APMPCommandEvaluator(Policy::kEager) {
  addHandler(APMPCommandAssign, Assign);
  addHandler(APMPCommandConst, Const);
  addHandler(APMPCommandCreateArray, CreateArray);
  addHandler(APMPCommandCreateObject, CreateObject);
  addHandler(APMPCommandGet, Get);
  // An index read and a property read share one handler, because GetProperty decides by the
  // target's kind and the key's value, not by the command.
  addHandler(APMPCommandGetIndex, GetProperty);
  addHandler(APMPCommandGetProperty, GetProperty);
  addHandler(APMPCommandNull, Null);
  addHandler(APMPCommandSetProperty, SetProperty);
  addHandler(APMPCommandTypeof, TypeOf);
  addHandler(APMPCommandUndefined, Undefined);
  addHandler(APMPCommandVar, Var);
}

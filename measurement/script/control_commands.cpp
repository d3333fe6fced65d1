// Method calls, blocks, conditionals, switch, expression lists, function definitions, quoting
// and the break, continue and return markers. Every handler gets the raw statements.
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

// Runs a quoted statement list's elements.
ValuePtr runList(const ValuePtr& list, const ScopePtr& scope, ErrorSlot& error) {
  // Held for the run: the statements may change the list.
  script::ValueList statements = script::as<APMPArrayValue>(list)->allElements();
  return APMPEvaluator::executeStatements(statements, scope, error);
}

bool isMarker(const ValuePtr& value) { return value->isControl(); }

ValuePtr Apply(Arguments arguments, const ScopePtr& scope, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 3, error)) return undefined();
  script::ArgumentValues values;
  if (!values.evaluate(arguments, scope, error)) return undefined();
  // The span refers to storage in `values`, so `values` has to stay alive until the call below is
  // done.
  Arguments v = values.span();
  if (!v[1]->isString() || !v[2]->isArray()) {
    error.setCode(script::kErrorArgumentKind);
    return undefined();
  }
  script::ValueList callArguments = script::as<APMPArrayValue>(v[2])->allElements();
  // The three arguments are the target, the method name and an array holding the call's arguments.
  return APMPRuntimeValue::applyWithName(v[0], script::as<APMPStringValue>(v[1])->nameKey(),
                                         callArguments, scope, error);
}

ValuePtr Block(Arguments arguments, const ScopePtr& scope, ErrorSlot& error) {
  // The statements run in a child scope. If, Case and Switch run theirs in the current scope, so
  // moving code between them changes where its variables live.
  return APMPEvaluator::executeStatements(arguments, scope->createChildScope(), error);
}

ValuePtr Break(Arguments arguments, const ScopePtr&, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 0, error)) return undefined();
  // Break is an ordinary return value, not a C++ jump. It takes effect only where a caller looks
  // for control values, as Switch does.
  return APMPControlValue::breakValue();
}

ValuePtr Continue(Arguments arguments, const ScopePtr&, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 0, error)) return undefined();
  return APMPControlValue::continueValue();
}

ValuePtr Case(Arguments arguments, const ScopePtr& scope, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 1, error)) return undefined();
  Arguments quoted;
  // True means the argument was a quote: either `quoted` holds its statements or the error is set,
  // so the error is checked before they run. False sends the argument down the general path, where
  // it must evaluate to an array.
  if (APMPEvaluator::evaluateQuoted(arguments[0], scope, error, quoted)) {
    return error.failed() ? undefined() : APMPEvaluator::executeStatements(quoted, scope, error);
  }
  ValuePtr list = evaluate(arguments[0], scope, error);
  if (error.failed()) return undefined();
  if (!list->isArray()) {
    error.setCode(script::kErrorArgumentKind);
    return undefined();
  }
  return runList(list, scope, error);
}

ValuePtr ExpressionList(Arguments arguments, const ScopePtr& scope, ErrorSlot& error) {
  // Requiring one argument guarantees that `last` is set before it is returned.
  if (!APMPAssertArgumentsAtLeast(arguments, 1, error)) return undefined();
  ValuePtr last;
  for (const auto& argument : arguments) {
    last = evaluate(argument, scope, error);
    if (error.failed()) return undefined();
    // Markers are refused at each position, the last included, so a Break or Return inside an
    // expression list is an error and does not reach the enclosing loop or function.
    if (isMarker(last)) {
      error.setCode(script::kErrorArgumentKind);
      return undefined();
    }
  }
  return last;
}

// Takes the name, the parameter list and then the body statements. The name is read straight from
// its statement without evaluation, but the parameter list is evaluated and must give an array.
// Null means failure, which both callers turn into undefined.
std::shared_ptr<APMPFunctionValue> makeFunction(Arguments arguments, const ScopePtr& scope,
                                                ErrorSlot& error) {
  if (!APMPAssertArgumentsAtLeast(arguments, 2, error)) return nullptr;
  script::Text nameText = arguments[0]->stringValueOrError(error);
  if (error.failed()) return nullptr;
  script::Text name(nameText.begin(), nameText.end());
  ValuePtr parameterList = evaluate(arguments[1], scope, error);
  if (error.failed()) return nullptr;
  if (!parameterList->isArray()) {
    error.setCode(script::kErrorArgumentKind);
    return nullptr;
  }
  script::TextList parameters;
  for (const auto& parameter : script::as<APMPArrayValue>(parameterList)->allElements()) {
    // Each name is paid for as it is made, as a value, so a long list of names stops early.
    script::Text text = script::textOf(*parameter, error);
    if (error.failed() || !script::spendWork(script::kWorkPerValue, error)) return nullptr;
    parameters.push_back(std::move(text));
  }
  // The body's statements are copied into the function each time it is made.
  script::noteSlots(arguments.size());
  // The check for two arguments keeps begin() + 2 within the range. With exactly two the body is
  // empty.
  script::ValueList body(arguments.begin() + 2, arguments.end());
  return APMPObjectManager::functionValueWithFunctionName(std::move(name), std::move(parameters),
                                                          std::move(body), scope);
}

ValuePtr Fn(Arguments arguments, const ScopePtr& scope, ErrorSlot& error) {
  // The name is stored in the function but not bound in the scope; only DefineFunction does that.
  auto function = makeFunction(arguments, scope, error);
  return function ? ValuePtr(std::move(function)) : undefined();
}

ValuePtr DefineFunction(Arguments arguments, const ScopePtr& scope, ErrorSlot& error) {
  auto function = makeFunction(arguments, scope, error);
  if (!function) return undefined();
  // Binds the function in the scope where the definition runs, under the name stored in it, and
  // then returns the same function object.
  scope->setValue(function, function->functionName());
  return function;
}

ValuePtr If(Arguments arguments, const ScopePtr& scope, ErrorSlot& error) {
  if (!APMPAssertArgumentsAtLeast(arguments, 1, error) ||
      !APMPAssertArgumentsAtMost(arguments, 3, error)) {
    return undefined();
  }
  ValuePtr condition = evaluate(arguments[0], scope, error);
  if (error.failed()) return undefined();
  bool truth = script::truthOf(*condition, error);
  if (error.failed()) return undefined();
  size_t branch = truth ? 1 : 2;
  // The branch number is also its argument index, so a false condition with no third argument ends
  // here: index 2 is not below size 2. The condition has been evaluated by then, along with its
  // side effects.
  if (branch >= arguments.size()) return undefined();
  Arguments quoted;
  if (APMPEvaluator::evaluateQuoted(arguments[branch], scope, error, quoted)) {
    return error.failed() ? undefined() : APMPEvaluator::executeStatements(quoted, scope, error);
  }
  ValuePtr chosen = evaluate(arguments[branch], scope, error);
  if (error.failed()) return undefined();
  // An array is run as a statement list and anything else is the result itself. A marker that
  // comes out of the branch is returned unchanged for an outer construct to handle.
  return chosen->isArray() ? runList(chosen, scope, error) : chosen;
}

ValuePtr Quote(Arguments arguments, const ScopePtr& scope, ErrorSlot&) {
  // Each evaluation copies every quoted statement into a new array.
  script::noteSlots(arguments.size());
  // The statements are stored unevaluated, so each later run of the array evaluates them afresh.
  return APMPObjectManager::arrayValueWithArray(
      script::ValueList(arguments.begin(), arguments.end()), scope);
}

ValuePtr Return(Arguments arguments, const ScopePtr& scope, ErrorSlot& error) {
  if (!APMPAssertArgumentsAtMost(arguments, 1, error)) return undefined();
  // A Return without an argument carries undefined.
  ValuePtr data = undefined();
  if (!arguments.empty()) {
    data = evaluate(arguments[0], scope, error);
    if (error.failed()) return undefined();
  }
  return APMPControlValue::returnValueWithData(std::move(data));
}

ValuePtr Switch(Arguments arguments, const ScopePtr& scope, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 3, error)) return undefined();
  script::ArgumentValues values;
  if (!values.evaluate(arguments, scope, error)) return undefined();
  Arguments v = values.span();
  if (!v[1]->isArray() || !v[2]->isArray()) {
    error.setCode(script::kErrorArgumentCount);
    return undefined();
  }
  const ValuePtr& discriminant = v[0];
  // Evaluating the arguments gave lists whose elements are still statements. They are evaluated
  // one at a time below, so tests after the match do not run.
  script::ValueList tests = script::as<APMPArrayValue>(v[1])->allElements();
  script::ValueList bodies = script::as<APMPArrayValue>(v[2])->allElements();
  // A body's value: keep going (false) or answer `answer` now (true).
  ValuePtr answer = undefined();
  // Errors are looked at first, since a result means nothing after a failure. A break ends only
  // this switch and becomes undefined, while other markers are passed on to the caller. Plain body
  // values are dropped.
  auto finished = [&](const ValuePtr& result) {
    if (error.failed()) {
      answer = undefined();
      return true;
    }
    if (!result->isControl()) return false;
    answer = script::as<APMPControlValue>(result)->isBreak() ? undefined() : result;
    return true;
  };
  bool matched = false;
  for (size_t i = 0; i < tests.size(); ++i) {
    // Once set, `matched` stays set, so later bodies run without their tests. With tests 1, 2, 3
    // and discriminant 2, the second and third bodies run unless one of them yields a marker.
    if (!matched) {
      ValuePtr test = evaluate(tests[i], scope, error);
      if (error.failed()) return undefined();
      matched = APMPStrictEqualityCompare(*test, *discriminant, error);
      if (error.failed()) return undefined();
      if (!matched) continue;
    }
    // Tests may outnumber bodies. A match that has no body ends the loop, and the default below
    // cannot run, because it needs more bodies than tests.
    if (i >= bodies.size()) break;
    if (finished(evaluate(bodies[i], scope, error))) return answer;
  }
  // A default exists only as one body beyond the tests, so it is always last. It runs when nothing
  // matched and also when a matched body falls through to it.
  if (bodies.size() == tests.size() + 1) {
    if (finished(evaluate(bodies.back(), scope, error))) return answer;
  }
  return undefined();
}

ValuePtr Ternary(Arguments arguments, const ScopePtr& scope, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 3, error)) return undefined();
  ValuePtr condition = evaluate(arguments[0], scope, error);
  if (error.failed()) return undefined();
  bool truth = script::truthOf(*condition, error);
  if (error.failed()) return undefined();
  // Only the chosen statement is evaluated. Unlike in If, an array result is returned as a value
  // and its elements are not run.
  ValuePtr chosen = evaluate(arguments[truth ? 1 : 2], scope, error);
  return error.failed() ? undefined() : chosen;
}

}  // namespace

APMPControlCommandEvaluator::APMPControlCommandEvaluator() : APMPCommandEvaluator(Policy::kLazy) {
  addHandler(APMPCommandApply, Apply);
  addHandler(APMPCommandBlock, Block);
  addHandler(APMPCommandBreak, Break);
  addHandler(APMPCommandCase, Case);
  // Default shares Case's handler, because Switch picks the default by its position in the body
  // list and not by its command.
  addHandler(APMPCommandDefault, Case);
  addHandler(APMPCommandContinue, Continue);
  addHandler(APMPCommandDefineFunction, DefineFunction);
  addHandler(APMPCommandExpressionList, ExpressionList);
  addHandler(APMPCommandFn, Fn);
  addHandler(APMPCommandIf, If);
  addHandler(APMPCommandQuote, Quote);
  addHandler(APMPCommandReturn, Return);
  addHandler(APMPCommandSwitch, Switch);
  addHandler(APMPCommandTernary, Ternary);
}

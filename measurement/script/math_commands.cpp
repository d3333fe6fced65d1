// Addition (numeric or string), the other arithmetic operators, negation, and the increment
// and decrement opcodes, which only pass a value through.
#include <cmath>

#include "measurement/script/evaluator.h"
#include "measurement/script/instruction_set.h"

using script::Arguments;
using script::ErrorSlot;
using script::ScopePtr;
using script::ValuePtr;

namespace {

const ValuePtr& undefined() { return script::undefinedValue(); }

// Checks the argument count, then converts left to right into `out`, which must have room for
// `count` doubles. The first failed conversion stops the loop and leaves `out` partly filled, so
// callers must drop it on false.
bool operands(Arguments v, size_t count, double* out, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(v, count, error)) return false;
  for (size_t i = 0; i < count; ++i) {
    out[i] = script::numberOf(*v[i], error);
    if (error.failed()) return false;
  }
  return true;
}

// Adds numerically only when neither operand is a non-null object or a string; one such operand
// makes the result text. Thus 1 and 2 give 3, while "a" and "b" give "ab".
ValuePtr Add(Arguments v, const ScopePtr&, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(v, 2, error)) return undefined();
  if (!APMPIsNonNullObjectOrString(*v[0]) && !APMPIsNonNullObjectOrString(*v[1])) {
    double x[2];
    if (!operands(v, 2, x, error)) return undefined();
    return APMPNumberValue::make(x[0] + x[1]);
  }
  // The left operand is converted first, and its failure returns before the right one is touched.
  script::Text text = v[0]->stringValueOrError(error);
  if (error.failed()) return undefined();
  script::Text second = v[1]->stringValueOrError(error);
  if (error.failed()) return undefined();
  // Doubling a text a few dozen times would otherwise take all memory.
  if (text.size() + second.size() > script::kMaxStringLength) {
    // The combined length is tested before the append, so an oversized result is never built; a
    // text of exactly kMaxStringLength still passes.
    error.setCode(script::kErrorLimitExceeded);
    return undefined();
  }
  text += second;
  return APMPStringValue::make(std::move(text));
}

ValuePtr Subtract(Arguments v, const ScopePtr&, ErrorSlot& error) {
  double x[2];
  if (!operands(v, 2, x, error)) return undefined();
  return APMPNumberValue::make(x[0] - x[1]);
}

ValuePtr Multiply(Arguments v, const ScopePtr&, ErrorSlot& error) {
  double x[2];
  if (!operands(v, 2, x, error)) return undefined();
  return APMPNumberValue::make(x[0] * x[1]);
}

// A zero divisor sets no error: floating-point division gives infinity for 1 / 0 and NaN for 0 /
// 0.
ValuePtr Divide(Arguments v, const ScopePtr&, ErrorSlot& error) {
  double x[2];
  if (!operands(v, 2, x, error)) return undefined();
  return APMPNumberValue::make(x[0] / x[1]);
}

// fmod keeps the sign of the dividend and any fraction: -5 and 3 give -2, 5.5 and 2 give 1.5. A
// zero divisor gives NaN.
ValuePtr Modulus(Arguments v, const ScopePtr&, ErrorSlot& error) {
  double x[2];
  if (!operands(v, 2, x, error)) return undefined();
  return APMPNumberValue::make(std::fmod(x[0], x[1]));
}

ValuePtr Negate(Arguments v, const ScopePtr&, ErrorSlot& error) {
  double x[1];
  if (!operands(v, 1, x, error)) return undefined();
  return APMPNumberValue::make(-x[0]);
}

// Returns the argument itself, with no conversion to a number.
ValuePtr PreChange(Arguments v, const ScopePtr&, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(v, 1, error)) return undefined();
  return v[0];
}

// Requires two arguments but returns the first; the second is only counted.
ValuePtr PostChange(Arguments v, const ScopePtr&, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(v, 2, error)) return undefined();
  return v[0];
}

}  // namespace

APMPMathCommandEvaluator::APMPMathCommandEvaluator() : APMPCommandEvaluator(Policy::kEager) {
  addHandler(APMPCommandAdd, Add);
  addHandler(APMPCommandDivide, Divide);
  addHandler(APMPCommandModulus, Modulus);
  addHandler(APMPCommandMultiply, Multiply);
  addHandler(APMPCommandNegate, Negate);
  addHandler(APMPCommandSubtract, Subtract);
  addHandler(APMPCommandPreDecrement, PreChange);
  addHandler(APMPCommandPreIncrement, PreChange);
  addHandler(APMPCommandPostDecrement, PostChange);
  addHandler(APMPCommandPostIncrement, PostChange);
}

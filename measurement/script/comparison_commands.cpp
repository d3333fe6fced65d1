// Loose and strict equality, relational comparison, short-circuit logic and the 32-bit
// bitwise operators.
#include <cmath>

#include "measurement/script/evaluator.h"
#include "measurement/script/instruction_set.h"
#include "measurement/script/strings.h"

using script::Arguments;
using script::ErrorSlot;
using script::ScopePtr;
using script::ValuePtr;

namespace {

const ValuePtr& undefined() { return script::undefinedValue(); }

// Orders kinds by how loose equality converts them. Booleans share a rank with numbers because
// both compare as numbers, and null shares one with undefined because the two equal each other.
// Kinds without a case of their own land in rank 3.
int TypeRank(const APMPRuntimeValue& value) {
  switch (value.kind()) {
    case APMPRuntimeValue::Kind::kUndefined:
    case APMPRuntimeValue::Kind::kNull:
      return 0;
    case APMPRuntimeValue::Kind::kNumber:
    case APMPRuntimeValue::Kind::kBoolean:
      return 1;
    case APMPRuntimeValue::Kind::kString:
      return 2;
    default:
      return 3;
  }
}

bool looseEquals(const APMPRuntimeValue& first, const APMPRuntimeValue& second, ErrorSlot& error) {
  const APMPRuntimeValue* a = &first;
  const APMPRuntimeValue* b = &second;
  // Swapping the pointers puts the lower rank in `a`, so each case below handles one conversion
  // whichever side an operand came from. For "5" and 5 the ranks are 2 and 1, so the number moves
  // to `a` and both compare as numbers.
  if (TypeRank(*b) < TypeRank(*a)) std::swap(a, b);
  switch (TypeRank(*a)) {
    case 0:
      // Null and undefined equal only each other and themselves. Nothing is converted here, so
      // null does not equal 0.
      return TypeRank(*b) == 0;
    case 1:
      return APMPNumberEquals(*a, *b, error);
    case 2:
      return APMPStringEquals(*a, *b, error);
    default:
      // `a` has the lower rank, so both operands are rank 3 here. They are equal only when they
      // are the same object; two arrays with the same elements are not.
      return a == b;
  }
}

ValuePtr Equals(Arguments v, const ScopePtr&, ErrorSlot& error) {
  bool equal = looseEquals(*v[0], *v[1], error);
  return error.failed() ? undefined() : script::booleanValue(equal);
}

ValuePtr NotEquals(Arguments v, const ScopePtr&, ErrorSlot& error) {
  bool equal = looseEquals(*v[0], *v[1], error);
  // The error is checked before the negation. Otherwise a comparison that failed with false would
  // come out as true.
  return error.failed() ? undefined() : script::booleanValue(!equal);
}

ValuePtr IdentityEquals(Arguments v, const ScopePtr&, ErrorSlot& error) {
  bool equal = APMPStrictEqualityCompare(*v[0], *v[1], error);
  return error.failed() ? undefined() : script::booleanValue(equal);
}

ValuePtr IdentityNotEquals(Arguments v, const ScopePtr&, ErrorSlot& error) {
  bool equal = APMPStrictEqualityCompare(*v[0], *v[1], error);
  return error.failed() ? undefined() : script::booleanValue(!equal);
}

// -1 less, 0 equal, 1 greater; NaN and failed conversions count as greater.
int Compare(const APMPRuntimeValue& a, const APMPRuntimeValue& b, ErrorSlot& error) {
  // Text order applies only when neither side is a plain number, boolean, null or undefined. "10"
  // against "9" gives -1, because "1" sorts before "9", while 10 against "9" compares as numbers
  // and gives 1.
  if (APMPIsNonNullObjectOrString(a) && APMPIsNonNullObjectOrString(b)) {
    script::Text left = script::textOf(a, error);
    if (error.failed()) return 1;
    script::Text right = script::textOf(b, error);
    if (error.failed()) return 1;
    int order = script::compareStrings(left, right, error);
    return error.failed() ? 1 : order;
  }
  double left = script::numberOf(a, error);
  if (error.failed()) return 1;
  double right = script::numberOf(b, error);
  if (error.failed()) return 1;
  if (left < right) return -1;
  if (left == right) return 0;
  // Reached when left is greater or when either side is NaN, since both tests above are false for
  // NaN. Callers therefore must not read 1 as proof of "greater".
  return 1;
}

ValuePtr LessThan(Arguments v, const ScopePtr&, ErrorSlot& error) {
  int order = Compare(*v[0], *v[1], error);
  // A failed comparison also returns 1, so the error slot, not the order, tells failure from a
  // false answer.
  return error.failed() ? undefined() : script::booleanValue(order < 0);
}

ValuePtr LessThanEquals(Arguments v, const ScopePtr&, ErrorSlot& error) {
  int order = Compare(*v[0], *v[1], error);
  return error.failed() ? undefined() : script::booleanValue(order <= 0);
}

ValuePtr GreaterThan(Arguments v, const ScopePtr&, ErrorSlot& error) {
  // The operands are swapped and tested with "less" because NaN reports 1: testing order > 0 on
  // the unswapped pair would make 5 > NaN true. Swapped, it is false.
  int order = Compare(*v[1], *v[0], error);
  return error.failed() ? undefined() : script::booleanValue(order < 0);
}

ValuePtr GreaterThanEquals(Arguments v, const ScopePtr&, ErrorSlot& error) {
  int order = Compare(*v[1], *v[0], error);
  return error.failed() ? undefined() : script::booleanValue(order <= 0);
}

// ---- Logical ----

// Evaluates `statement` and its truth; false when either fails.
bool evaluateTruth(const ValuePtr& statement, const ScopePtr& scope, ErrorSlot& error,
                   ValuePtr& value, bool& truth) {
  // The value is handed back along with its truth so that And and Or can return the operand
  // itself. `truth` is meaningful only when this function returns true.
  value = APMPEvaluator::evaluateStatement(statement, scope, error);
  if (error.failed()) return false;
  truth = script::truthOf(*value, error);
  return !error.failed();
}

ValuePtr And(Arguments arguments, const ScopePtr& scope, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 2, error)) return undefined();
  ValuePtr first;
  bool truth = false;
  if (!evaluateTruth(arguments[0], scope, error, first, truth)) return undefined();
  // The result is the operand, not a boolean: 0 and x gives 0 without evaluating x, while 2 and
  // "a" gives "a".
  if (!truth) return first;
  ValuePtr second = APMPEvaluator::evaluateStatement(arguments[1], scope, error);
  return error.failed() ? undefined() : second;
}

ValuePtr Or(Arguments arguments, const ScopePtr& scope, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 2, error)) return undefined();
  ValuePtr first;
  bool truth = false;
  if (!evaluateTruth(arguments[0], scope, error, first, truth)) return undefined();
  // The mirror of And: a true first operand is the answer and the second statement does not run,
  // so its side effects and errors do not happen.
  if (truth) return first;
  ValuePtr second = APMPEvaluator::evaluateStatement(arguments[1], scope, error);
  return error.failed() ? undefined() : second;
}

ValuePtr Not(Arguments arguments, const ScopePtr& scope, ErrorSlot& error) {
  if (!APMPHasExpectedArgumentLength(arguments, 1, error)) return undefined();
  ValuePtr value;
  bool truth = false;
  if (!evaluateTruth(arguments[0], scope, error, value, truth)) return undefined();
  return script::booleanValue(!truth);
}

// ---- Bitwise ----

// The number forms of `count` operands; false (with the error) on a wrong count or conversion.
bool operands(Arguments v, size_t count, double* out, ErrorSlot& error) {
  // The count is checked before any element is read. It also keeps the writes inside `out`, which
  // must have room for `count` numbers.
  if (!APMPHasExpectedArgumentLength(v, count, error)) return false;
  for (size_t i = 0; i < count; ++i) {
    out[i] = script::numberOf(*v[i], error);
    if (error.failed()) return false;
  }
  return true;
}

ValuePtr number(double value) { return APMPNumberValue::make(value); }

ValuePtr BitwiseAnd(Arguments v, const ScopePtr&, ErrorSlot& error) {
  double x[2];
  if (!operands(v, 2, x, error)) return undefined();
  return number(APMPToInt32(x[0]) & APMPToInt32(x[1]));
}

ValuePtr BitwiseOr(Arguments v, const ScopePtr&, ErrorSlot& error) {
  double x[2];
  if (!operands(v, 2, x, error)) return undefined();
  return number(APMPToInt32(x[0]) | APMPToInt32(x[1]));
}

ValuePtr BitwiseXor(Arguments v, const ScopePtr&, ErrorSlot& error) {
  double x[2];
  if (!operands(v, 2, x, error)) return undefined();
  return number(APMPToInt32(x[0]) ^ APMPToInt32(x[1]));
}

ValuePtr BitwiseNot(Arguments v, const ScopePtr&, ErrorSlot& error) {
  double x[1];
  if (!operands(v, 1, x, error)) return undefined();
  return number(~APMPToInt32(x[0]));
}

ValuePtr BitwiseLeftShift(Arguments v, const ScopePtr&, ErrorSlot& error) {
  double x[2];
  if (!operands(v, 2, x, error)) return undefined();
  // The shift is done unsigned so that bits may pass through the sign position, and the count is
  // taken modulo 32 because C++ does not define shifts of 32 or more. A count of 33 shifts by 1,
  // and 1 shifted by 31 becomes -2147483648 after the cast.
  uint32_t shifted = APMPToUInt32(x[0]) << (APMPToUInt32(x[1]) % 32);
  return number(static_cast<int32_t>(shifted));
}

ValuePtr BitwiseRightShift(Arguments v, const ScopePtr&, ErrorSlot& error) {
  double x[2];
  if (!operands(v, 2, x, error)) return undefined();
  // The left side is signed, so the sign is kept: -8 shifted by 1 gives -4.
  return number(APMPToInt32(x[0]) >> (APMPToUInt32(x[1]) % 32));
}

ValuePtr BitwiseUnsignedRightShift(Arguments v, const ScopePtr&, ErrorSlot& error) {
  double x[2];
  if (!operands(v, 2, x, error)) return undefined();
  // The left side is unsigned and the result is not cast back, so -1 shifted by 0 gives
  // 4294967295, which a double holds exactly.
  return number(APMPToUInt32(x[0]) >> (APMPToUInt32(x[1]) % 32));
}

}  // namespace

// The handlers below read v[0] and v[1] without checking the count, so they depend on the policy
// given here. The logical and bitwise handlers check their own counts.
APMPComparisonCommandEvaluator::APMPComparisonCommandEvaluator()
    : APMPCommandEvaluator(Policy::kExactlyTwoEager) {
  addHandler(APMPCommandEquals, Equals);
  addHandler(APMPCommandGreaterThan, GreaterThan);
  addHandler(APMPCommandGreaterThanEquals, GreaterThanEquals);
  addHandler(APMPCommandIdentityEquals, IdentityEquals);
  addHandler(APMPCommandIdentityNotEquals, IdentityNotEquals);
  addHandler(APMPCommandLessThan, LessThan);
  addHandler(APMPCommandLessThanEquals, LessThanEquals);
  addHandler(APMPCommandNotEquals, NotEquals);
}

// And and Or need unevaluated statements; with arguments evaluated up front, the second operand
// would run even when the first decides the answer.
APMPLogicalCommandEvaluator::APMPLogicalCommandEvaluator() : APMPCommandEvaluator(Policy::kLazy) {
  addHandler(APMPCommandAnd, And);
  addHandler(APMPCommandNot, Not);
  addHandler(APMPCommandOr, Or);
}

APMPBitwiseCommandEvaluator::APMPBitwiseCommandEvaluator() : APMPCommandEvaluator(Policy::kEager) {
  addHandler(APMPCommandBitwiseAnd, BitwiseAnd);
  addHandler(APMPCommandBitwiseLeftShift, BitwiseLeftShift);
  addHandler(APMPCommandBitwiseNot, BitwiseNot);
  addHandler(APMPCommandBitwiseOr, BitwiseOr);
  addHandler(APMPCommandBitwiseRightShift, BitwiseRightShift);
  addHandler(APMPCommandBitwiseUnsignedRightShift, BitwiseUnsignedRightShift);
  addHandler(APMPCommandBitwiseXor, BitwiseXor);
}

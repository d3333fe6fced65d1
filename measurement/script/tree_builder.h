// Builds statement trees as nested calls, for tests and benchmarks:
//   While(LessThan(Get("i"), 10), Assign("i", Add(Get("i"), 1)), false, Quote(...))
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/script/instruction_set.h"
#include "measurement/script/value.h"

namespace script::tree {

// A literal or a statement.
struct Node {
  // What each constructor below fills in, so a plain literal and a nested statement can stand side
  // by side in one argument list.
  ValuePtr value;
  // Not explicit, like the others here, so a braced Nodes list takes results of other builders and
  // bare literals without naming Node.
  Node(ValuePtr v) : value(std::move(v)) {}
  Node(double v) : value(APMPNumberValue::make(v)) {}
  // Needed beside the double form: a literal such as 10 converts equally well to double and to
  // bool, so without an exact match the call would be ambiguous. Other integer types, such as
  // size_t, still are and need a cast.
  Node(int v) : value(APMPNumberValue::make(v)) {}
  Node(bool v) : value(booleanValue(v)) {}
  // Without this overload a literal such as "i" would become a boolean, since the built-in
  // conversion from pointer to bool is preferred to the one to string_view. The length is taken up
  // to the first zero character, so the pointer must not be null.
  Node(const char* v) : value(APMPStringValue::make(std::string_view(v))) {}
  Node(std::string_view v) : value(APMPStringValue::make(v)) {}
  // Guards u"..." literals from the bool overload in the same way, and lets a test give exact
  // UTF-16 code units.
  Node(const char16_t* v) : value(APMPStringValue::make(std::u16string(v))) {}
};
using Nodes = std::vector<Node>;

// Arguments keep their order, and neither their number nor their kind is checked against the name,
// so a test can also build a malformed statement.
inline ValuePtr Statement(std::u16string_view name, const Nodes& arguments) {
  script::ValueList values;
  values.reserve(arguments.size());
  for (const auto& argument : arguments) values.push_back(argument.value);
  return std::make_shared<APMPStatementValue>(name, std::move(values));
}
// A call of the script function `name`.
inline ValuePtr Call(std::string_view name, const Nodes& arguments = {}) {
  // The converted name is a temporary that ends with this statement, so a view of it must not be
  // kept.
  return Statement(toUtf16(name), arguments);
}

// Converts each argument through Node, from left to right; none gives an empty list, as in
// Break(). Spelling out Node(...) also admits a std::string, which must first become a
// string_view.
#define SCRIPT_TREE_COMMAND(Name, Constant)                                 \
  template <class... A>                                                     \
  ValuePtr Name(A&&... arguments) {                                         \
    return Statement(Constant, Nodes{Node(std::forward<A>(arguments))...}); \
  }
// Nested calls build the tree from the inside out: in LessThan(Get("i"), 10) the Get statement
// exists before LessThan wraps it with the number. A new command's line belongs before the #undef.
SCRIPT_TREE_COMMAND(Add, APMPCommandAdd)
SCRIPT_TREE_COMMAND(And, APMPCommandAnd)
SCRIPT_TREE_COMMAND(Apply, APMPCommandApply)
SCRIPT_TREE_COMMAND(Assign, APMPCommandAssign)
SCRIPT_TREE_COMMAND(Break, APMPCommandBreak)
SCRIPT_TREE_COMMAND(Case, APMPCommandCase)
SCRIPT_TREE_COMMAND(Continue, APMPCommandContinue)
SCRIPT_TREE_COMMAND(CreateArray, APMPCommandCreateArray)
SCRIPT_TREE_COMMAND(CreateObject, APMPCommandCreateObject)
SCRIPT_TREE_COMMAND(Default, APMPCommandDefault)
SCRIPT_TREE_COMMAND(Divide, APMPCommandDivide)
SCRIPT_TREE_COMMAND(Equals, APMPCommandEquals)
SCRIPT_TREE_COMMAND(ExpressionList, APMPCommandExpressionList)
SCRIPT_TREE_COMMAND(Get, APMPCommandGet)
SCRIPT_TREE_COMMAND(GetIndex, APMPCommandGetIndex)
SCRIPT_TREE_COMMAND(GetProperty, APMPCommandGetProperty)
SCRIPT_TREE_COMMAND(GreaterThan, APMPCommandGreaterThan)
SCRIPT_TREE_COMMAND(GreaterThanEquals, APMPCommandGreaterThanEquals)
SCRIPT_TREE_COMMAND(IdentityEquals, APMPCommandIdentityEquals)
SCRIPT_TREE_COMMAND(IdentityNotEquals, APMPCommandIdentityNotEquals)
SCRIPT_TREE_COMMAND(If, APMPCommandIf)
SCRIPT_TREE_COMMAND(LessThan, APMPCommandLessThan)
SCRIPT_TREE_COMMAND(LessThanEquals, APMPCommandLessThanEquals)
SCRIPT_TREE_COMMAND(Modulus, APMPCommandModulus)
SCRIPT_TREE_COMMAND(Multiply, APMPCommandMultiply)
SCRIPT_TREE_COMMAND(Negate, APMPCommandNegate)
SCRIPT_TREE_COMMAND(Not, APMPCommandNot)
SCRIPT_TREE_COMMAND(NotEquals, APMPCommandNotEquals)
SCRIPT_TREE_COMMAND(Or, APMPCommandOr)
SCRIPT_TREE_COMMAND(PostDecrement, APMPCommandPostDecrement)
SCRIPT_TREE_COMMAND(PostIncrement, APMPCommandPostIncrement)
SCRIPT_TREE_COMMAND(PreDecrement, APMPCommandPreDecrement)
SCRIPT_TREE_COMMAND(PreIncrement, APMPCommandPreIncrement)
SCRIPT_TREE_COMMAND(Return, APMPCommandReturn)
SCRIPT_TREE_COMMAND(Subtract, APMPCommandSubtract)
SCRIPT_TREE_COMMAND(Switch, APMPCommandSwitch)
SCRIPT_TREE_COMMAND(Ternary, APMPCommandTernary)
SCRIPT_TREE_COMMAND(Typeof, APMPCommandTypeof)
SCRIPT_TREE_COMMAND(Var, APMPCommandVar)
SCRIPT_TREE_COMMAND(While, APMPCommandWhile)
SCRIPT_TREE_COMMAND(SetProperty, APMPCommandSetProperty)
SCRIPT_TREE_COMMAND(Undefined, APMPCommandUndefined)
SCRIPT_TREE_COMMAND(Null, APMPCommandNull)
SCRIPT_TREE_COMMAND(Quote, APMPCommandQuote)
SCRIPT_TREE_COMMAND(ForIn, APMPCommandForIn)
SCRIPT_TREE_COMMAND(DefineFunction, APMPCommandDefineFunction)
SCRIPT_TREE_COMMAND(Fn, APMPCommandFn)
SCRIPT_TREE_COMMAND(Const, APMPCommandConst)
SCRIPT_TREE_COMMAND(Block, APMPCommandBlock)
SCRIPT_TREE_COMMAND(ForInConst, APMPCommandForInConst)
SCRIPT_TREE_COMMAND(ForInLet, APMPCommandForInLet)
SCRIPT_TREE_COMMAND(BitwiseAnd, APMPCommandBitwiseAnd)
SCRIPT_TREE_COMMAND(BitwiseLeftShift, APMPCommandBitwiseLeftShift)
SCRIPT_TREE_COMMAND(BitwiseNot, APMPCommandBitwiseNot)
SCRIPT_TREE_COMMAND(BitwiseOr, APMPCommandBitwiseOr)
SCRIPT_TREE_COMMAND(BitwiseRightShift, APMPCommandBitwiseRightShift)
SCRIPT_TREE_COMMAND(BitwiseUnsignedRightShift, APMPCommandBitwiseUnsignedRightShift)
SCRIPT_TREE_COMMAND(BitwiseXor, APMPCommandBitwiseXor)
SCRIPT_TREE_COMMAND(ForLet, APMPCommandForLet)
SCRIPT_TREE_COMMAND(ForOf, APMPCommandForOf)
SCRIPT_TREE_COMMAND(ForOfConst, APMPCommandForOfConst)
SCRIPT_TREE_COMMAND(ForOfLet, APMPCommandForOfLet)
#undef SCRIPT_TREE_COMMAND

// A method call: Apply on the target with the arguments gathered into an array.
template <class... A>
ValuePtr Method(Node target, std::string_view name, A&&... arguments) {
  // Method(t, "push", 1, 2) becomes Apply(t, "push", CreateArray(1, 2)). With no arguments the
  // array statement is still there, empty, so Apply gets three arguments either way.
  return Apply(target, name, CreateArray(std::forward<A>(arguments)...));
}

}  // namespace script::tree

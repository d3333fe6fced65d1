// Every form of the key and value loops (plain, let, const; in and of) checks its parts the same
// way before its first turn, and runs when they are whole.
#include <gtest/gtest.h>

#include <string>

#include "measurement/script/instruction_set.h"
#include "measurement/script/test_support.h"

namespace {

using namespace script::tree;
using script::ValuePtr;
using script::testing::run;

TEST(ScriptLoopForms, EveryKeyAndValueLoopRefusesMalformedPartsWithTheirCodes) {
  struct Form {
    const char* name;
    const char16_t* opcode;
    bool values;  // walks values (of), else keys (in)
  } forms[] = {
      {"for-in", APMPCommandForIn, false},
      {"for-in let", APMPCommandForInLet, false},
      {"for-in const", APMPCommandForInConst, false},
      {"for-of", APMPCommandForOf, true},
      {"for-of let", APMPCommandForOfLet, true},
      {"for-of const", APMPCommandForOfConst, true},
  };
  const Node failing = SetProperty(Null(), "x", 1);
  // The body appends what the loop binds to "seen".
  const Node body = Quote(Assign("seen", Add(Get("seen"), Get("k"))));
  struct Case {
    const char* what;
    Nodes parts;
    std::string keysText;    // for-in
    std::string valuesText;  // for-of
  } cases[] = {
      {"whole parts", {"k", CreateArray("a", "b"), body}, "01", "ab"},
      {"two parts", {"k", CreateArray("a")}, "<error 9>", "<error 9>"},
      {"four parts", {"k", CreateArray("a"), body, 4}, "<error 9>", "<error 9>"},
      {"a failing name", {failing, CreateArray("a"), body}, "<error 6>", "<error 6>"},
      {"a failing collection", {"k", failing, body}, "<error 6>", "<error 6>"},
      {"a failing body", {"k", CreateArray("a"), failing}, "<error 6>", "<error 6>"},
      {"a name without text", {Break(), CreateArray("a"), body}, "<error 5>", "<error 5>"},
      {"a body that is no list", {"k", CreateArray("a"), 5}, "<error 10>", "<error 10>"},
      {"a number to walk", {"k", 5, body}, "", "<error 16>"},
  };
  for (const auto& form : forms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(form.name) + ": " + c.what);
      auto outcome = run({Var("seen"), Assign("seen", ""),
                          ExpressionList(Statement(form.opcode, c.parts), Get("seen"))});
      EXPECT_EQ(outcome.text(), form.values ? c.valuesText : c.keysText);
    }
  }
}

TEST(ScriptLoopForms, AKeyLoopOverAFunctionWalksItsPropertyNames) {
  auto outcome = run({Var("seen"), Assign("seen", ""),
                      ForIn("k", Call("require", {"internal.platform"}),
                            Quote(Assign("seen", Add(Get("seen"), Get("k"))))),
                      Get("seen")});
  EXPECT_EQ(outcome.text(), "getVersion");
}

}  // namespace

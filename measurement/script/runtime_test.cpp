/*
 * Exercises the scope chain and the runtime around it, partly through direct calls on scopes and
 * mostly by running short statement lists. The helpers `run` and `runOn` give back an outcome with
 * the error code and the value of the last statement. A test that needs globals, modules or the
 * instruction count to last from one run to the next keeps a runtime and passes it to `runOn`.
 * Budget tests that use up the whole million run on a frozen clock, so that the budget and not a
 * deadline ends them.
 */
#include "measurement/script/runtime.h"

#include <gtest/gtest.h>

#include "measurement/script/test_support.h"

namespace {

using namespace script::tree;
using script::ErrorSlot;
using script::ValuePtr;
using script::testing::run;
using script::testing::runOn;

ValuePtr num(double v) { return APMPNumberValue::make(v); }

TEST(ScriptScope, DefinitionAssignmentAndLookupFollowTheChain) {
  auto root = std::make_shared<APMPScope>();
  auto middle = root->createChildScope();
  auto leaf = middle->createChildScope();
  root->addValue(num(1), u"level");
  // The walk finds `level` two scopes up and overwrites it there, so the root reads 2 and the leaf
  // gains no name of its own.
  leaf->setValue(num(2), u"level");
  EXPECT_EQ(script::testing::text(root->valueForName(u"level")), "2");
  EXPECT_FALSE(leaf->contents().hasName(u"level"));

  leaf->setValue(num(3), u"fresh");  // no scope holds it: the receiver takes it
  EXPECT_TRUE(leaf->contents().hasName(u"fresh"));
  EXPECT_FALSE(root->hasName(u"fresh"));

  // Three later writes all leave the 4 in place: an assignment from below, a redefinition, and a
  // second immutable definition in the same scope.
  middle->addImmutableValue(num(4), u"fixed");
  leaf->setValue(num(5), u"fixed");
  middle->addValue(num(6), u"fixed");
  middle->addImmutableValue(num(7), u"fixed");
  EXPECT_EQ(script::testing::text(leaf->valueForName(u"fixed")), "4");

  // The root's own slot is still writable, but the walk from the leaf passes the frozen middle.
  // The assignment counts as handled without writing, so the leaf does not define a `level` of its
  // own either.
  middle->makeImmutable();
  leaf->setValue(num(8), u"level");  // the write would pass a frozen scope
  EXPECT_EQ(script::testing::text(root->valueForName(u"level")), "2");
  leaf->setValue(num(9), u"own");  // nobody above holds it: the leaf takes it
  EXPECT_EQ(script::testing::text(leaf->valueForName(u"own")), "9");
  EXPECT_TRUE(leaf->valueForName(u"missing")->isUndefined());
}

TEST(ScriptRuntime, LocalsShadowGlobalsOnlyInsideTheCall) {
  // The call sets only its own `total` to 50 and returns it, while the global stays 1: 50 * 100 +
  // 1 = 5001. Had the assignment leaked out, the sum would be 5050.
  auto outcome = run({
      Var("total"),
      Assign("total", 1),
      DefineFunction("bump", CreateArray(), Var("total"), Assign("total", 50),
                     Return(Get("total"))),
      Var("inner"),
      Assign("inner", Call("bump")),
      Add(Multiply(Get("inner"), 100), Get("total")),
  });
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.number(), 5001);
}

TEST(ScriptRuntime, GlobalsPersistAcrossRunsAndCallbacks) {
  APMPRuntime runtime;
  ASSERT_EQ(runOn(runtime, {Var("seen"), Assign("seen", 0),
                            DefineFunction("onEvent", CreateArray("n"),
                                           Assign("seen", Add(Get("seen"), Get("n"))))})
                .code,
            0);
  // The cast is unchecked and relies on the run above having defined `onEvent` as a function.
  auto callback =
      std::static_pointer_cast<APMPFunctionValue>(runtime.globalScope()->valueForName(u"onEvent"));
  for (int i = 1; i <= 3; ++i) {
    ErrorSlot error;
    ValuePtr argument = num(i);
    callback->invokeWithArguments({&argument, 1}, runtime.getRunScope(), error);
    EXPECT_FALSE(error.failed());
    // Collecting after every call shows that the function and the total survive by being reachable
    // from the global scope. The sum 1 + 2 + 3 gives 6.
    runtime.collectGarbage();
  }
  EXPECT_EQ(script::testing::text(runtime.globalScope()->valueForName(u"seen")), "6");
}

TEST(ScriptRuntime, ResultIsTheLastStatementsAndControlValuesDoNotStopTheList) {
  // A return outside a function is just a value here, so the list goes on to 2. As the last
  // statement it comes back still wrapped as a control value, with the 7 inside.
  auto early = run({Return(1), 2});
  EXPECT_EQ(early.text(), "2");
  auto last = run({1, Return(7)});
  ASSERT_TRUE(last.value->isControl());
  EXPECT_EQ(script::testing::text(script::as<APMPControlValue>(last.value)->data()), "7");
  auto failing = run({Assign("undeclared", 1), Var("never")});
  EXPECT_EQ(failing.code, 2);
  // Nothing after the failing statement runs.
  APMPRuntime runtime;
  EXPECT_EQ(runOn(runtime, {Assign("undeclared", 1), Var("never")}).code, 2);
  EXPECT_FALSE(runtime.globalScope()->hasName(u"never"));
  EXPECT_TRUE(run({}).value->isUndefined());
}

TEST(ScriptRuntime, TheBudgetStopsAtOneMillionEvaluations) {
  script::testing::FrozenClockRuntime runtime;
  // Each literal costs one unit.
  script::tree::Nodes literals(999'999, Node(num(1)));
  ASSERT_EQ(runOn(runtime, literals).code, 0);
  EXPECT_EQ(runtime.getInstructionCount(), 999'999u);
  EXPECT_EQ(runOn(runtime, {num(1)}).code, 0);
  EXPECT_EQ(runtime.getInstructionCount(), 1'000'000u);
  // The count adds up over runs until it is reset: 999,999 and one more reach the limit exactly
  // and pass. The next unit is refused, and a refused unit is not counted.
  EXPECT_EQ(runOn(runtime, {num(1)}).code, 18);
  EXPECT_EQ(runtime.getInstructionCount(), 1'000'000u);
  runtime.resetInstructionCount();
  EXPECT_EQ(runOn(runtime, {num(1)}).code, 0);
  EXPECT_EQ(runtime.getInstructionCount(), 1u);
}

TEST(ScriptRuntime, TheBudgetStepCountsOneUnitAndRefusesAtTheLimit) {
  APMPRuntime runtime;
  auto scope = runtime.getRunScope();
  ErrorSlot error;
  EXPECT_EQ(APMPIncrementInstructionCounter(scope, error), 1u);
  // Setting the shared state directly puts the next step on the limit without evaluating a million
  // literals.
  scope->state().instructionCount = 999'999;
  EXPECT_EQ(APMPIncrementInstructionCounter(scope, error), 1'000'000u);
  EXPECT_FALSE(error.failed());
  // Zero is the refusal, which cannot be mistaken for a count because a successful step returns at
  // least 1.
  EXPECT_EQ(APMPIncrementInstructionCounter(scope, error), 0u);
  EXPECT_EQ(error.code(), 18);
  EXPECT_EQ(runtime.getInstructionCount(), 1'000'000u);
}

TEST(ScriptRuntime, AnEndlessTopLevelLoopFailsWhileLoading) {
  script::testing::FrozenClockRuntime runtime;
  auto outcome = runOn(runtime, {Var("i"), Assign("i", 0),
                                 While(true, Assign("i", Add(Get("i"), 1)), false, Quote())});
  EXPECT_EQ(outcome.code, 18);
  EXPECT_EQ(runtime.getInstructionCount(), 1'000'000u);
}

TEST(ScriptRuntime, NoScriptNameReachesTheBudgetCounter) {
  // Whatever a script names, reads, declares or assigns, the count goes on.
  for (const char* name : {"runtime.counter", "counter", "instructionCount", ""}) {
    APMPRuntime runtime;
    auto outcome =
        runOn(runtime, {Typeof(Get(name)), Var(name), Assign(name, 0), Const(name, 0), Get(name)});
    EXPECT_EQ(outcome.text(), "0") << name;
    uint32_t before = runtime.getInstructionCount();
    EXPECT_GT(before, 10u);
    ASSERT_EQ(runOn(runtime, {Assign(name, -5), 1}).code, 0);
    // Four units: three for the assignment and one for the literal 1 after it.
    EXPECT_EQ(runtime.getInstructionCount(), before + 4) << name;
  }
}

TEST(ScriptRuntime, RequireServesModulesOnceAndUnknownNamesAsUndefined) {
  APMPRuntime runtime;
  int created = 0;
  runtime.setModuleCreator(
      [&created] {
        ++created;
        return APMPStringValue::make(std::string_view("checkout_step"));
      },
      u"internal.sample");
  runtime.setModuleCreator([] { return ValuePtr(); }, u"internal.broken");
  auto outcome =
      runOn(runtime, {IdentityEquals(Call("require", {"internal.platform"}),
                                     Call("require", {"internal.platform"})),
                      Call("require", {"internal.sample"}), Call("require", {"internal.sample"})});
  EXPECT_EQ(outcome.text(), "checkout_step");
  // Two requires, one creation: the first result is kept and served again.
  EXPECT_EQ(created, 1);
  // A run answers only with its last statement, so the identity of the two modules is checked in a
  // run that ends with it.
  EXPECT_EQ(run({IdentityEquals(Call("require", {"internal.platform"}),
                                Call("require", {"internal.platform"}))})
                .text(),
            "true");
  EXPECT_EQ(run({Method(Call("require", {"internal.platform"}), "getVersion")}).text(), "0");
  EXPECT_TRUE(run({Call("require", {"internal.missing"})}).value->isUndefined());
  // A creator that returns null is an error, unlike an unknown name, which is undefined.
  EXPECT_EQ(runOn(runtime, {Call("require", {"internal.broken"})}).code, 15);
  // A name asked for before its creator exists keeps answering undefined in that runtime.
  EXPECT_TRUE(runOn(runtime, {Call("require", {"internal.late"})}).value->isUndefined());
  runtime.setModuleCreator([] { return APMPStringValue::make(std::string_view("late")); },
                           u"internal.late");
  EXPECT_TRUE(runOn(runtime, {Call("require", {"internal.late"})}).value->isUndefined());
  EXPECT_EQ(run({Call("require")}).code, 9);
  EXPECT_EQ(run({Call("require", {"a", "b"})}).code, 9);
}

}  // namespace

// A runtime's life around its program: past its memory cap, its collector's roots, the modules a
// program asks for, and functions a host still holds after a collection.
#include <gtest/gtest.h>

#include <string>

#include "measurement/script/event_editing.h"
#include "measurement/script/modules.h"
#include "measurement/script/program_builder.h"
#include "measurement/script/test_support.h"

namespace {

using namespace script::tree;
using script::ErrorSlot;
using script::ValuePtr;
using script::program::doubled;
using script::testing::runOn;

TEST(ScriptRuntimeMemory, ARuntimePastItsCapRefusesEveryStatementUntilItsStateIsDropped) {
  // The cap is passed by a program, or noted by the host when the process refused memory.
  for (bool byProgram : {true, false}) {
    SCOPED_TRACE(byProgram ? "passed by the program" : "noted by the host");
    APMPRuntime runtime(size_t{1} << 20);
    runtime.setClockForTesting(script::testing::frozenClock);
    if (byProgram) {
      EXPECT_EQ(runOn(runtime, doubled("t", "ab", 20)).code, script::kErrorLimitExceeded);
    } else {
      ASSERT_EQ(runOn(runtime, {Add(1, 2)}).text(), "3");
      runtime.notePassedLimit();
    }
    EXPECT_TRUE(runtime.memoryPassedLimit());
    // Through the runtime's own runs and through a statement evaluated on its scope alike.
    EXPECT_EQ(runOn(runtime, {Add(1, 2)}).code, script::kErrorLimitExceeded);
    ErrorSlot error;
    APMPEvaluator::evaluateStatement(Add(1, 2), runtime.getRunScope(), error);
    EXPECT_EQ(error.code(), script::kErrorLimitExceeded);
    runtime.dropState();
    EXPECT_FALSE(runtime.memoryPassedLimit());
    EXPECT_EQ(runOn(runtime, {Add(1, 2)}).text(), "3");
  }
}

class CountingRoot : public script::GarbageCollectionRoot {
 public:
  void mark(script::Marker&) override { ++marks; }
  int marks = 0;
};

TEST(ScriptObjectManager, RootsAreWhatIsRegisteredWhileItLives) {
  APMPRuntime runtime;
  auto& manager = *runtime.objectManager();
  // The runtime's two scopes, in order.
  auto roots = manager.roots();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].get(), runtime.initialScope().get());
  EXPECT_EQ(roots[1].get(), runtime.globalScope().get());
  runtime.addGarbageCollectionRoot(nullptr);
  auto kept = std::make_shared<CountingRoot>();
  runtime.addGarbageCollectionRoot(kept);
  {
    auto gone = std::make_shared<CountingRoot>();
    runtime.addGarbageCollectionRoot(gone);
    EXPECT_EQ(manager.roots().size(), 4u);
  }
  // A root that is gone is neither answered nor marked.
  roots = manager.roots();
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[2].get(), kept.get());
  runtime.collectGarbage();
  EXPECT_EQ(kept->marks, 1);
  // An editing engine adds its callback handler as the third root.
  APMPEventEditing editing;
  EXPECT_EQ(editing.runtime().objectManager()->roots().size(), 3u);
}

TEST(ScriptModuleLoading, ModulesThatCannotBeMadeAnswerUndefinedOrFail) {
  APMPRuntime runtime;
  runtime.setClockForTesting(script::testing::frozenClock);
  runtime.setModuleCreator(nullptr, u"x.empty");
  runtime.setModuleCreator([] { return ValuePtr(); }, u"x.nothing");
  runtime.setModuleCreator([] { return std::make_shared<APMPKeyValueStore>(u"x.store", nullptr); },
                           u"x.store");
  struct Case {
    const char* what;
    ValuePtr statement;
    std::string text;  // string form, or "<error N>"
  } cases[] = {
      {"an unknown module", Typeof(Call("require", {"x.unknown"})), "undefined"},
      {"a module without a creator", Typeof(Call("require", {"x.empty"})), "undefined"},
      {"a creator that makes nothing", Call("require", {"x.nothing"}), "<error 15>"},
      {"a name without a text form", Call("require", {Break()}), "<error 5>"},
      {"two names", Call("require", {"x.unknown", "x.empty"}), "<error 9>"},
      {"the platform's version", Method(Call("require", {"internal.platform"}), "getVersion"),
       std::to_string(APMPRuntime::runtimeVersion())},
      {"the platform module called",
       ExpressionList(Assign("p", Call("require", {"internal.platform"})), Typeof(Call("p", {1}))),
       "undefined"},
      // A store module called itself is a function with an empty body: its arguments are
      // still evaluated.
      {"a store module called",
       ExpressionList(Assign("p", Call("require", {"x.store"})), Typeof(Call("p", {1}))),
       "undefined"},
      {"a store module called with a failing argument",
       ExpressionList(Assign("p", Call("require", {"x.store"})),
                      Call("p", {SetProperty(Null(), "x", 1)})),
       "<error 6>"},
      {"a store without a source", Method(Call("require", {"x.store"}), "getValue", "k", "dflt"),
       "dflt"},
  };
  ASSERT_EQ(runOn(runtime, {Var("p")}).code, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(runOn(runtime, {c.statement}).text(), c.text);
  }
}

TEST(ScriptFunctions, AFunctionSweptWhileTheHostHeldItAnswersUndefined) {
  APMPRuntime runtime;
  runtime.setClockForTesting(script::testing::frozenClock);
  // Made and dropped by the program, so no root reaches it; the host keeps a reference.
  auto made = runOn(runtime, {Fn("f", CreateArray(), Return(42))});
  ASSERT_TRUE(made.value->isFunction());
  auto function = std::static_pointer_cast<APMPFunctionValue>(made.value);
  ErrorSlot error;
  EXPECT_EQ(script::testing::text(function->invokeWithEvaluatedArguments({}, error)), "42");
  runtime.collectGarbage();
  ValuePtr after = function->invokeWithEvaluatedArguments({}, error);
  EXPECT_FALSE(error.failed());
  EXPECT_TRUE(after->isUndefined());
}

}  // namespace

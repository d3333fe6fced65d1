/*
 * Runs the collector through a real runtime, on cycles and closures built by hand or by small
 * programs. What should die is watched through a weak pointer, since a strong one in the test
 * would keep it alive; what should survive is read or called again after the collection. The cases
 * differ in what holds a container: itself, a global name, a callback's scope chain, an untracked
 * holder or a runtime that is ending.
 */
#include "measurement/script/object_manager.h"

#include <gtest/gtest.h>

#include "measurement/script/test_support.h"

namespace {

using namespace script::tree;
using script::ValuePtr;
using script::testing::runOn;

// A root holding functions, as the editing callbacks do.
class CallbackRoot : public script::GarbageCollectionRoot {
 public:
  void mark(script::Marker& marker) override {
    // Only hands the functions over; their scopes and contents are walked when the manager drains
    // the marker.
    for (const auto& f : functions) marker.markValue(f);
  }
  script::ValueList functions;
};

TEST(ScriptGarbageCollection, ASelfReferencingMapIsEmptiedAndFreed) {
  APMPRuntime runtime;
  auto scope = runtime.getRunScope();
  std::weak_ptr<APMPMapValue> weak;
  {
    auto map = APMPObjectManager::mapValueWithScope(scope);
    // The map now owns a reference to itself, so its count stays above zero when the block ends.
    map->setValue(map, u"self");
    weak = map;
  }
  ASSERT_FALSE(weak.expired());  // the cycle holds it
  runtime.collectGarbage();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(runtime.objectManager()->trackedObjects().empty());
}

TEST(ScriptGarbageCollection, LocalsAreSweptAndGlobalsSurvive) {
  APMPRuntime runtime;
  ASSERT_EQ(
      runOn(runtime, {Var("kept"), Assign("kept", CreateObject("name", "level_complete"))}).code,
      0);
  auto run = runtime.getRunScope();
  script::ErrorSlot error;
  // Run in a scope the test holds, so that the local can be looked up afterwards. Index 3 is one
  // past the end of [1, 2, 3], so the array grows by an element that is the array itself.
  APMPEvaluator::executeStatements(
      script::ValueList{Var("local"), Assign("local", CreateArray(1, 2, 3)),
                        SetProperty(Get("local"), 3, Get("local"))},
      run, error);
  ASSERT_FALSE(error.failed());
  std::weak_ptr<APMPRuntimeValue> local = run->valueForName(u"local");
  // With the scope gone, the array's only owner is its own last element.
  run.reset();
  ASSERT_FALSE(local.expired());  // the array holds itself
  runtime.collectGarbage();
  EXPECT_TRUE(local.expired());
  ValuePtr kept = runtime.globalScope()->valueForName(u"kept");
  ASSERT_TRUE(kept->isMap());
  EXPECT_EQ(script::testing::text(script::as<APMPMapValue>(kept)->valueForProperty(u"name")),
            "level_complete");
  EXPECT_FALSE(script::as<APMPMapValue>(kept)->isMarked());

  // A second pass with nothing new changes nothing and leaves every mark clear.
  auto before = runtime.objectManager()->trackedObjects().size();
  runtime.collectGarbage();
  EXPECT_EQ(runtime.objectManager()->trackedObjects().size(), before);
  EXPECT_FALSE(script::as<APMPMapValue>(kept)->isMarked());
}

TEST(ScriptGarbageCollection, ACallbackKeepsWhatItsScopesReachAcrossCollections) {
  APMPRuntime runtime;
  // Kept in a local for the whole test, because addRoot stores roots weakly and a root that has
  // gone marks nothing.
  auto root = std::make_shared<CallbackRoot>();
  runtime.addGarbageCollectionRoot(root);
  // outer(data) returns middle(), which returns a closure reading outer's `data` two scopes up.
  ASSERT_EQ(runOn(runtime, {DefineFunction(
                               "outer", CreateArray("data"),
                               Return(Fn("middle", CreateArray(),
                                         Return(Fn("inner", CreateArray(),
                                                   Return(GetProperty(Get("data"), "step")))))))})
                .code,
            0);
  script::ErrorSlot error;
  auto scope = runtime.getRunScope();
  ValuePtr makeCallback = Call("outer", {CreateObject("step", "checkout_step")});
  ValuePtr middle = APMPEvaluator::evaluateStatement(makeCallback, scope, error);
  ASSERT_TRUE(middle->isFunction());
  ValuePtr inner =
      std::static_pointer_cast<APMPFunctionValue>(middle)->invokeWithEvaluatedArguments({}, error);
  ASSERT_TRUE(inner->isFunction());
  root->functions.push_back(inner);
  // From here on, outer's `data` is reachable only through inner's chain of scopes. The local
  // `inner` does not protect it: a strong pointer keeps a container from being freed, but a sweep
  // empties whatever was not marked, so the root's mark is what counts.
  middle.reset();
  scope.reset();
  // One collection would not be enough: a mark left set by the first would stop the second at the
  // closure, before its scopes.
  for (int i = 0; i < 3; ++i) {
    runtime.collectGarbage();
    ValuePtr result =
        std::static_pointer_cast<APMPFunctionValue>(inner)->invokeWithEvaluatedArguments({}, error);
    EXPECT_EQ(script::testing::text(result), "checkout_step") << i;
  }
  EXPECT_FALSE(error.failed());
}

TEST(ScriptGarbageCollection, AFunctionStoredInItsOwnScopeIsFreedOnceUnreachable) {
  APMPRuntime runtime;
  std::weak_ptr<APMPRuntimeValue> weak;
  {
    auto run = runtime.getRunScope();
    script::ErrorSlot error;
    // The body is never called. The cycle comes from the definition alone: the run scope holds the
    // function under its name, and the function holds the run scope as its defining scope.
    ValuePtr f = APMPEvaluator::evaluateStatement(
        DefineFunction("again", CreateArray(), Call("again")), run, error);
    weak = f;
  }
  ASSERT_FALSE(weak.expired());
  runtime.collectGarbage();
  EXPECT_TRUE(weak.expired());
}

TEST(ScriptGarbageCollection, AnEndingRuntimeFreesItsCycles) {
  // Declared outside the block so that they can be asked after the runtime has ended.
  std::weak_ptr<APMPRuntimeValue> function, map;
  {
    APMPRuntime runtime;
    // A global function holds the global scope that holds it; a run leaves a map inside itself.
    ASSERT_EQ(runOn(runtime, {DefineFunction("level_complete", CreateArray(), Return(1))}).code, 0);
    function = runtime.globalScope()->valueForName(u"level_complete");
    // Locals are destroyed in reverse order, so `self` and `run` go before the runtime does. By
    // then only the map's own entry holds it, and with no collection asked for, the runtime's end
    // has to free it.
    auto run = runtime.getRunScope();
    auto self = APMPObjectManager::mapValueWithScope(run);
    self->setValue(self, u"self");
    map = self;
  }
  EXPECT_TRUE(function.expired());
  EXPECT_TRUE(map.expired());

  // A cycle through the module loader and a module, neither of which is tracked.
  std::weak_ptr<APMPRuntimeValue> loader;
  {
    APMPRuntime runtime;
    ASSERT_EQ(runOn(runtime,
                    {SetProperty(Call("require", {"internal.platform"}), "loader", Get("require")),
                     SetProperty(Get("require"), "kept", CreateObject("a", 1))})
                  .code,
              0);
    loader = runtime.globalScope()->valueForName(u"require");
  }
  EXPECT_TRUE(loader.expired());
}

TEST(ScriptGarbageCollection, ContainersNobodyTracksAreWalkedAtEveryCollection) {
  // A container made without the factory (as natives are) holding a tracked one: every pass
  // must walk it again, which it only does when the previous pass left its mark clear.
  APMPRuntime runtime;
  auto holder = std::make_shared<APMPMapValue>();
  runtime.globalScope()->addValue(holder, u"holder");
  auto scope = runtime.getRunScope();
  holder->setValue(APMPObjectManager::arrayValueWithArray(
                       {APMPNumberValue::make(1), APMPNumberValue::make(2)}, scope),
                   u"store");
  // Leaves one path to the array: the global name, the holder, then its `store` property.
  scope.reset();
  for (int i = 0; i < 3; ++i) {
    runtime.collectGarbage();
    EXPECT_FALSE(holder->isMarked()) << i;
    const ValuePtr& store = holder->valueForProperty(u"store");
    ASSERT_TRUE(store->isArray()) << i;
    // The count is the real check. A swept array would still be there, held by its holder, but it
    // would be empty.
    EXPECT_EQ(script::as<APMPArrayValue>(store)->count(), 2u) << i;
  }
}

TEST(ScriptGarbageCollection, DeeplyNestedReachableValuesAreMarkedWithoutDeepRecursion) {
  script::testing::FrozenClockRuntime runtime;
  ASSERT_EQ(runOn(runtime, {Var("chain", "i"), Assign("chain", CreateArray()), Assign("i", 0),
                            While(LessThan(Get("i"), 50000), Assign("i", Add(Get("i"), 1)), false,
                                  Quote(Assign("chain", CreateArray(Get("chain")))))})
                .code,
            0);
  // A marker that called itself for each level would go some 50000 calls deep here.
  runtime.collectGarbage();
  auto depth = 0;
  // Follows the only element of each array inwards; the innermost is empty and gives undefined,
  // which ends the loop. The first empty array plus 50000 wrappings makes 50001.
  for (ValuePtr v = runtime.globalScope()->valueForName(u"chain"); v->isArray();
       v = script::as<APMPArrayValue>(v)->count() ? script::as<APMPArrayValue>(v)->elements()[0]
                                                  : script::undefinedValue()) {
    ++depth;
  }
  EXPECT_EQ(depth, 50001);
}

}  // namespace

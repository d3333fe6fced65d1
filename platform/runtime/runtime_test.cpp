/*
 * Exercises the object runtime through its public interface, from class definition and message
 * dispatch to associations and property observation. Each test builds its own Registry, so names
 * such as "Base" and "Thing" recur without clashing. The usual path is to define or allocate a
 * class, give it methods, make an object and send to it, then change the class or the object's
 * class and send again to see which method answers. The observation tests lean on object lifetime
 * and on tokens, where the order of reset, release and join decides the outcome. Method bodies and
 * observers capture test locals by reference, so those locals must outlive the last message or
 * property change.
 */
#include "platform/runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/foundation/error.h"

namespace platform::runtime {
namespace {

using ::testing::ElementsAre;

// A delegate class as an application would define it, answering one selector.
ClassPtr defineDelegate(Registry& registry) {
  // The base must exist first because a class takes its superclass at definition. Keeping
  // "applicationName" here rather than on AppDelegate lets a test check lookup over more than one
  // inheritance step.
  ClassPtr base = registry.defineClass("AppDelegateBase");
  base->addMethod("applicationName", [](Object&, const Args&) -> Arg { return Value("Demo"); });
  ClassPtr cls = registry.defineClass("AppDelegate", base);
  cls->addProtocol("NSApplicationDelegate");
  cls->addMethod("application:continueUserActivity:restorationHandler:",
                 [](Object& self, const Args& args) -> Arg {
                   // Recording the argument on the receiver leaves a trace that this body ran, and
                   // on which object. The body reads index 1 through at(), so a message with fewer
                   // than two arguments throws std::out_of_range.
                   self.setAssociated("handled", args.at(1));
                   return Value(args.at(1).value().asString() == "handoff");
                 });
  return cls;
}

// Swaps a live object's class for a subclass made at run time. The interceptor must run first, the
// original must still do its work, and what the object inherits must stay reachable.
TEST(RuntimeTest, RunTimeSubclassInterceptsThenCallsTheOriginal) {
  Registry registry;
  ClassPtr real = defineDelegate(registry);
  ObjectPtr delegate = real->make();
  const Selector selector = "application:continueUserActivity:restorationHandler:";

  ClassPtr sub = registry.allocateClassPair(real, "DVU_AppDelegate-1");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(registry.classNamed("DVU_AppDelegate-1"), nullptr) << "not visible before register";
  // Fetched from the real class and held by value in the interceptor. Sending the selector to self
  // from there would look it up on the object's current class, find the interceptor again and
  // recurse without end.
  Imp original = real->instanceMethod(selector);
  std::vector<std::string> calls;
  ASSERT_TRUE(sub->addMethod(selector, [&calls, original](Object& self, const Args& args) -> Arg {
    calls.push_back("interceptor");
    return original(self, args);
  }));
  // Lets the swapped object still describe itself as AppDelegate although its class name is now
  // the subclass's. The address is written in decimal by std::to_string, and the check further
  // down compares just the prefix.
  ASSERT_TRUE(sub->addMethod("description", [](Object& self, const Args&) -> Arg {
    return Value("<AppDelegate: " + std::to_string(reinterpret_cast<uintptr_t>(&self)) + ">");
  }));
  ASSERT_TRUE(registry.registerClassPair(sub));
  // No extra bytes were asked for, so the subclass adds nothing to its superclass's size and can
  // stand in for it on an object that already exists.
  EXPECT_EQ(sub->instanceSize(), real->instanceSize());

  EXPECT_EQ(delegate->setClass(sub), real);
  // The text sits at index 1, where the original method reads it; the nil arguments hold the other
  // two positions. Since it equals "handoff", the original answers true and the interceptor passes
  // that back.
  Arg answer = delegate->send(selector, {Arg(), Value("handoff"), Arg()});

  EXPECT_TRUE(answer.value().asBool());
  EXPECT_THAT(calls, ElementsAre("interceptor"));
  // Written by the original method on its own `self`, so finding it here proves that the
  // interceptor handed on both the receiver and the arguments.
  EXPECT_EQ(delegate->associated("handled").value(), Value("handoff"));
  EXPECT_EQ(delegate->className(), "DVU_AppDelegate-1");
  EXPECT_EQ(delegate->description().rfind("<AppDelegate: ", 0), 0u);
  EXPECT_TRUE(delegate->isKindOfClass(*real));
  EXPECT_TRUE(delegate->conformsToProtocol("NSApplicationDelegate"));
  // Neither the run-time class nor AppDelegate has this method, so lookup climbs two superclasses
  // to AppDelegateBase.
  EXPECT_EQ(delegate->send("applicationName").value(), Value("Demo"));
  EXPECT_EQ(registry.classNamed("DVU_AppDelegate-1"), sub);
}

TEST(RuntimeTest, ClassPairNamesAreRefusedWhileTaken) {
  Registry registry;
  ClassPtr base = registry.defineClass("Base");
  ClassPtr pending = registry.allocateClassPair(base, "Pending");
  ASSERT_NE(pending, nullptr);

  struct Case {
    std::string name;
    bool allocates;
  };
  for (const Case& c : std::vector<Case>{{"Base", false},
                                         {"NSObject", false},
                                         {"Pending", false},
                                         {"", false},
                                         {"Fresh", true}}) {
    ClassPtr cls = registry.allocateClassPair(base, c.name);
    EXPECT_EQ(cls != nullptr, c.allocates) << "name '" << c.name << "'";
    // Gives a successful allocation back at once, so a name accepted by one row is not left taken.
    if (cls) registry.disposeClassPair(cls);
  }

  registry.disposeClassPair(pending);
  EXPECT_NE(registry.allocateClassPair(base, "Pending"), nullptr) << "disposed names are free";
  EXPECT_FALSE(registry.registerClassPair(base)) << "a registered class cannot register again";
}

TEST(RuntimeTest, AddMethodRefusesAnOwnMethodButMayOverrideAnInheritedOne) {
  Registry registry;
  ClassPtr base = registry.defineClass("Base");
  ClassPtr child = registry.defineClass("Child", base);
  // Builds a method that answers a fixed number. The number is captured by value because the
  // returned method outlives this call.
  auto answering = [](int n) { return [n](Object&, const Args&) -> Arg { return Value(n); }; };

  EXPECT_TRUE(base->addMethod("value", answering(1)));
  EXPECT_FALSE(base->addMethod("value", answering(2)));
  EXPECT_TRUE(child->addMethod("value", answering(3)));
  ObjectPtr object = child->make();
  EXPECT_EQ(object->send("value").value(), Value(3));

  // The child's own method goes from 3 to 4 and is then removed, each call handing back the one it
  // displaced. With no own method left, the last send reaches the base and answers 1.
  Imp replaced = child->replaceMethod("value", answering(4));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced(*object, {}).value(), Value(3));
  EXPECT_EQ(object->send("value").value(), Value(4));
  EXPECT_FALSE(child->replaceMethod("value", nullptr) == nullptr);
  EXPECT_EQ(object->send("value").value(), Value(1)) << "removing the own method uncovers the "
                                                        "inherited one";
}

TEST(RuntimeTest, RespondsToSelectorFollowsTheClassChainOfTheCurrentClass) {
  Registry registry;
  ClassPtr base = registry.defineClass("Base");
  base->addMethod("baseMethod", [](Object&, const Args&) -> Arg { return {}; });
  base->addClassMethod("sharedInstance", [](Class&, const Args&) -> Arg { return Value(1); });
  ClassPtr child = registry.defineClass("Child", base);
  child->addMethod("childMethod", [](Object&, const Args&) -> Arg { return {}; });
  ClassPtr other = registry.defineClass("Other");

  ObjectPtr object = child->make();
  // "sharedInstance" is a class method, so an instance does not respond to it, while the class
  // check after the swap finds it through Child's superclass.
  struct Case {
    std::string selector;
    bool child;
    bool afterSwap;
  };
  for (const Case& c : std::vector<Case>{{"baseMethod", true, false},
                                         {"childMethod", true, false},
                                         {"description", true, true},
                                         {"sharedInstance", false, false},
                                         {"missing", false, false}}) {
    EXPECT_EQ(object->respondsToSelector(c.selector), c.child) << c.selector;
  }
  // Other derives straight from the root, so the object loses what Base and Child gave it but
  // keeps "description", which the root answers.
  object->setClass(other);
  for (const Case& c : std::vector<Case>{{"baseMethod", true, false},
                                         {"childMethod", true, false},
                                         {"description", true, true}}) {
    EXPECT_EQ(object->respondsToSelector(c.selector), c.afterSwap) << c.selector;
  }
  EXPECT_TRUE(child->respondsTo("sharedInstance")) << "class methods are inherited";
  EXPECT_FALSE(other->respondsTo("sharedInstance"));
  EXPECT_EQ(object->setClass(nullptr), other) << "a null class is refused";
  EXPECT_EQ(object->getClass(), other);
}

TEST(RuntimeTest, UnansweredMessagesRaiseInvalidArgument) {
  Registry registry;
  ClassPtr cls = registry.defineClass("Thing");
  ObjectPtr object = cls->make();
  try {
    object->send("frobnicate:");
    // FAIL records the failure and returns from the test, so the handler below deals with what
    // send raised.
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), kInvalidArgumentException);
    EXPECT_THAT(e.reason(), ::testing::StartsWith("-[Thing frobnicate:]: unrecognized selector"));
  }
  EXPECT_THROW(cls->send("sharedInstance"), Exception);
}

TEST(RuntimeTest, ClassesAreFoundAndMessagedByName) {
  Registry registry;
  ClassPtr analytics = registry.defineClass("RZRAnalytics");
  // The method receives the class the message was sent to, so the answer joins that class's name
  // with argument 1: "RZRAnalytics:opts".
  analytics->addClassMethod(
      "startWithConfiguration:options:", [](Class& cls, const Args& args) -> Arg {
        return Value(cls.name() + ":" + args.at(1).value().asString());
      });

  EXPECT_EQ(
      registry
          .sendToClass("RZRAnalytics", "startWithConfiguration:options:", {Arg(), Value("opts")})
          .value(),
      Value("RZRAnalytics:opts"));
  // Messaging by name is lenient: an unanswered selector and an absent class both give nil,
  // whereas Class::send raises for an unanswered selector.
  EXPECT_TRUE(registry.sendToClass("RZRAnalytics", "topLevelVersion").isNil());
  EXPECT_TRUE(registry.sendToClass("RZRCore", "anything").isNil());
  EXPECT_EQ(registry.classNamed("RZRCore"), nullptr);

  registry.declareProtocol("NSApplicationDelegate",
                           {"application:continueUserActivity:restorationHandler:"});
  EXPECT_TRUE(registry.protocolDeclares("NSApplicationDelegate",
                                        "application:continueUserActivity:restorationHandler:"));
  EXPECT_FALSE(registry.protocolDeclares("NSApplicationDelegate", "description"));
  EXPECT_FALSE(registry.protocolDeclares("ODCConversionService", "anything"));

  EXPECT_EQ(registry.defineClass("RZRAnalytics"), analytics) << "same name and superclass";
  // The first definition had no superclass and so sits under the root. Asking for the same name
  // under another superclass is a mismatch and gets nullptr, not the existing class.
  EXPECT_EQ(registry.defineClass("RZRAnalytics", analytics), nullptr) << "a clash";
  registry.removeClass("RZRAnalytics");
  EXPECT_EQ(registry.classNamed("RZRAnalytics"), nullptr);
  // The local pointer keeps the class alive after removal, so its flag can still be read.
  EXPECT_FALSE(analytics->registered());
}

TEST(RuntimeTest, AssociatedObjectsFollowTheirPolicy) {
  Registry registry;
  ClassPtr cls = registry.defineClass("Holder");
  ObjectPtr holder = cls->make();
  // Weak watches add no owner, so whether they have expired shows whether an association is
  // keeping the object alive.
  std::weak_ptr<Object> strongWatch;
  std::weak_ptr<Object> weakWatch;
  {
    // The inner scope drops the local owners. After it, the strongly associated object lives on
    // through the holder alone, and the weakly associated one is gone.
    ObjectPtr strongValue = cls->make();
    ObjectPtr weakValue = cls->make();
    strongWatch = strongValue;
    weakWatch = weakValue;
    holder->setAssociated("strong", strongValue, Association::Strong);
    holder->setAssociated("weak", weakValue, Association::Weak);
    holder->setAssociated("plain", Value("text"), Association::Weak);
    EXPECT_EQ(holder->associated("weak").object(), weakValue);
  }
  EXPECT_FALSE(strongWatch.expired()) << "kept by the strong association";
  EXPECT_TRUE(weakWatch.expired());
  EXPECT_TRUE(holder->associated("weak").isNil());
  EXPECT_EQ(holder->associated("plain").value(), Value("text")) << "values are always kept";
  EXPECT_TRUE(holder->associated("missing").isNil());

  holder->setAssociated("strong", Arg());
  EXPECT_TRUE(strongWatch.expired()) << "clearing the key releases the object";

  ObjectPtr again = cls->make();
  strongWatch = again;
  // The pointer is moved in, not copied. A copy left in `again` would keep the object alive and
  // hide whether the holder released it.
  holder->setAssociated("strong", std::move(again));
  holder.reset();
  EXPECT_TRUE(strongWatch.expired()) << "released with the holder";
}

TEST(RuntimeTest, PropertyObserversSeeOldAndNewValuesUntilTheirTokenEnds) {
  Registry registry;
  ObjectPtr application = registry.defineClass("NSApplication")->make();
  ObjectPtr first = registry.rootClass()->make();
  ObjectPtr second = registry.rootClass()->make();

  std::vector<std::pair<Arg, Arg>> changes;
  // The token must be kept, since destroying it ends the observation. Two changes are recorded,
  // (nil, first) and (first, second); the third comes after reset, so it is stored but not heard.
  Observation token = application->observe(
      "delegate", [&](const Arg& old, const Arg& now) { changes.emplace_back(old, now); });
  int otherKey = 0;
  Observation other = application->observe("mainMenu", [&](const Arg&, const Arg&) { ++otherKey; });

  application->setProperty("delegate", first);
  application->setProperty("delegate", second);
  token.reset();
  application->setProperty("delegate", Arg());

  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[0].first.isNil());
  EXPECT_EQ(changes[0].second.object(), first);
  EXPECT_EQ(changes[1].first.object(), first);
  EXPECT_EQ(changes[1].second.object(), second);
  EXPECT_EQ(otherKey, 0);
  EXPECT_TRUE(application->property("delegate").isNil());
}

TEST(RuntimeTest, AnObserverMayEndItsOwnObservation) {
  Registry registry;
  ObjectPtr object = registry.rootClass()->make();
  int calls = 0;
  // Declared before observe is called because the observer captures it by reference, and is filled
  // in by move assignment afterwards.
  Observation token;
  token = object->observe("value", [&](const Arg&, const Arg&) {
    ++calls;
    // Runs on the thread that is executing the observer. Reset must return here rather than wait
    // for the observer to finish, or the thread would wait for itself.
    token.reset();
  });
  object->setProperty("value", Value(1));
  object->setProperty("value", Value(2));
  EXPECT_EQ(calls, 1);

  // An observation may also outlive its object.
  Observation orphan = object->observe("value", [](const Arg&, const Arg&) {});
  // The token refers to its object weakly, so this destroys the object, and the reset that follows
  // has to cope with an object that no longer exists.
  object.reset();
  orphan.reset();
  EXPECT_FALSE(orphan.active());
}

TEST(RuntimeTest, EndingAnObservationWaitsForARunningObserver) {
  Registry registry;
  ObjectPtr object = registry.rootClass()->make();
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  Observation token = object->observe("value", [&](const Arg&, const Arg&) {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread setter([&] { object->setProperty("value", Value(1)); });
  while (!entered) std::this_thread::yield();
  // By now the observer has been entered. Whether reset begins before or after the release, it may
  // not return until the observer has finished, so `finished` must read true.
  std::thread ender([&] {
    token.reset();
    EXPECT_TRUE(finished.load()) << "reset returned while the observer ran";
  });
  // Must come before the joins: the observer spins until this is set, so joining the setter first
  // would hang the test.
  release = true;
  setter.join();
  ender.join();
}

TEST(RuntimeTest, ManyThreadsDefineFindAndMessageClasses) {
  Registry registry;
  ClassPtr counter = registry.defineClass("Counter");
  std::atomic<int> total{0};
  counter->addMethod("tick", [&](Object&, const Args&) -> Arg { return Value(++total); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // With i % 10 all eight threads compete for the names Shared0 to Shared9. Whichever
        // defines a name first, the others must get the existing class and not nullptr.
        ClassPtr cls = registry.defineClass("Shared" + std::to_string(i % 10));
        EXPECT_NE(cls, nullptr);
        registry.classNamed("Counter")->make()->send("tick");
        ObjectPtr o = cls->make();
        o->setAssociated("k" + std::to_string(t), Value(i));
        o->setClass(counter);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each of the 8 threads sends 200 ticks, so a lost message would leave the total under 1600. The
  // joins above make sure that every increment is in.
  EXPECT_EQ(total.load(), 8 * 200);
  for (int i = 0; i < 10; ++i)
    EXPECT_NE(registry.classNamed("Shared" + std::to_string(i)), nullptr);
}

TEST(RuntimeTest, RefusedRequestsLeaveTheRegistryAsItWas) {
  Registry registry;
  ClassPtr base = registry.defineClass("Base");
  // A null superclass means the root, and the 8 extra bytes are counted on top of the root's
  // instance size.
  ClassPtr pending = registry.allocateClassPair(nullptr, "Pending", 8);
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->superclass(), registry.classNamed("NSObject")) << "no superclass: the root";
  EXPECT_EQ(pending->instanceSize(), registry.classNamed("NSObject")->instanceSize() + 8);

  EXPECT_FALSE(registry.registerClassPair(nullptr));
  EXPECT_EQ(registry.defineClass(""), nullptr);
  EXPECT_EQ(registry.defineClass("Pending"), nullptr) << "allocated, not yet registered";
  EXPECT_EQ(registry.defineClass("Base", base), nullptr) << "the same name on another superclass";
  registry.disposeClassPair(nullptr);
  // A class of the same name made elsewhere is neither registered nor disposed here.
  Registry other;
  // Shares its name with the pending class but is another object from another registry.
  // Registering and disposing must go by identity, or this would publish or free the wrong class.
  ClassPtr impostor = other.allocateClassPair(nullptr, "Pending");
  EXPECT_FALSE(registry.registerClassPair(impostor));
  registry.disposeClassPair(impostor);
  EXPECT_EQ(registry.defineClass("Pending"), nullptr) << "still allocated";
  EXPECT_TRUE(registry.registerClassPair(pending));
  EXPECT_EQ(registry.classNamed("Pending"), pending);

  registry.removeClass("NSObject");
  EXPECT_NE(registry.classNamed("NSObject"), nullptr) << "the root stays";
  registry.removeClass("Nothing");
  EXPECT_THROW(Object(nullptr), Exception);
}

TEST(RuntimeTest, MethodsAreAddedReplacedAndTakenAway) {
  Registry registry;
  ClassPtr cls = registry.defineClass("Thing");
  Imp answer = [](Object&, const Args&) -> Arg { return Value(1); };
  EXPECT_FALSE(cls->addMethod("a", nullptr));
  EXPECT_FALSE(cls->addClassMethod("b", nullptr));
  EXPECT_EQ(cls->replaceMethod("a", nullptr), nullptr) << "nothing to take away";
  EXPECT_FALSE(cls->hasOwnMethod("a"));
  EXPECT_EQ(cls->replaceMethod("a", answer), nullptr) << "nothing replaced";
  EXPECT_TRUE(cls->hasOwnMethod("a"));
  EXPECT_NE(cls->replaceMethod("a", nullptr), nullptr) << "the method taken away";
  EXPECT_FALSE(cls->hasOwnMethod("a"));

  // Built directly with its class instead of through make(), which is enough here because methods
  // receive the object by reference.
  Object thing(cls);
  EXPECT_FALSE(thing.isKindOfClass(*registry.defineClass("Unrelated")));
  // A description method that answers no text falls back to the class name and address.
  cls->addMethod("description", [](Object&, const Args&) -> Arg { return {}; });
  EXPECT_TRUE(thing.description().starts_with("<Thing: 0x")) << thing.description();
  // Takes away the inherited method too, so Bare has no "description" anywhere in its chain. That
  // reaches the fallback by a different route from the nil answer above.
  registry.classNamed("NSObject")->replaceMethod("description", nullptr);
  Object bare(registry.defineClass("Bare"));
  EXPECT_TRUE(bare.description().starts_with("<Bare: 0x")) << bare.description();
}

TEST(RuntimeTest, ArgumentsAreEqualOnlyAsTheSameKind) {
  Registry registry;
  auto object = std::make_shared<Object>(registry.defineClass("Thing"));
  // Defining "Thing" again yields the same class, so the two objects differ by identity alone.
  auto another = std::make_shared<Object>(registry.defineClass("Thing"));
  // Rows worth noting: a null Value counts as nil, 1 and 1.0 are equal as Values, and two wrapped
  // copies of 1 are unequal because wrapped values have no comparison.
  struct Case {
    const char* name;
    Arg a, b;
    bool equal;
  } cases[] = {
      {"nil and nil", Arg(), Arg(), true},
      {"nil and a null value", Arg(), Arg(Value()), true},
      {"nil and a value", Arg(), Arg(Value(0)), false},
      {"wrapped values never compare", Arg::any(1), Arg::any(1), false},
      {"equal values", Arg(Value(1)), Arg(Value(1.0)), true},
      {"other values", Arg(Value(1)), Arg(Value(2)), false},
      {"the same object", Arg(object), Arg(object), true},
      {"another object", Arg(object), Arg(another), false},
      {"a value and an object", Arg(Value(1)), Arg(object), false},
      {"an object and a value", Arg(object), Arg(Value(1)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.name;
}

TEST(RuntimeTest, AnObservationMovedOverAnotherEndsTheOther) {
  Registry registry;
  auto object = std::make_shared<Object>(registry.defineClass("Thing"));
  // Declared before the tokens so that it is destroyed after them, since both observers append to
  // it.
  std::vector<std::string> heard;
  Observation first = object->observe("k", [&](const Arg&, const Arg&) { heard.push_back("1"); });
  Observation second = object->observe("k", [&](const Arg&, const Arg&) { heard.push_back("2"); });
  Observation& alias = first;
  first = std::move(alias);  // onto itself: still observing
  object->setProperty("k", Value(1));
  // Ends the first observation before taking over the second. Setting 1 was heard by both
  // observers, giving "1" and "2"; setting 2 is heard by the second alone, adding one more "2".
  first = std::move(second);
  object->setProperty("k", Value(2));
  EXPECT_EQ(heard, (std::vector<std::string>{"1", "2", "2"}));
}

}  // namespace
}  // namespace platform::runtime

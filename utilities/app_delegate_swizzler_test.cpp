/*
 * Exercises the run-time subclassing of an application delegate: which delegates are accepted, who
 * is called in what order, how answers combine, and what is logged on refusal. The fixture builds
 * classes whose methods append to one call list; a test puts a delegate on the application, runs a
 * proxying stage or proxies it directly, sends a selector and compares the list, the answer and
 * the log. The proxy state is process-wide, so it is reset around every test and again inside
 * loops that need a stage to run afresh. Interceptors are held weakly by the code under test, so a
 * test has to keep its own reference for as long as it expects calls.
 */
#include "utilities/app_delegate_swizzler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/bundle.h"
#include "testing/scoped_env.h"
#include "utilities/app_delegate_interceptor.h"
#include "utilities/logger.h"

namespace {

namespace rt = platform::runtime;
using platform::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// This selector returns a bool, so tests can see how the proxy combines answers as well as whom it
// calls.
constexpr const char* kContinue = kDVUContinueUserActivitySelector;

// Methods defined through the fixture capture it by pointer and write to its members, so their
// classes are usable only while the fixture lives.
class AppDelegateSwizzlerTest : public ::testing::Test {
 protected:
  // The swizzler's reset rebuilds its interceptor table and observer from the current Env, so it
  // has to run after the env member exists, as it does here.
  void SetUp() override {
    DVULoggerResetForTesting();
    DVULoggerForceDebug();
    DVUAppDelegateSwizzler::resetForTesting();
    APMAppDelegateInterceptor::resetForTesting();
    auto& registry = env.runtime();
    auto appClass = registry.defineClass("NSApplication");
    application = appClass->make();
    // The hook runs before the answer, which lets a test throw from inside a proxying call. The
    // application member is read at call time, so assigning another object to it changes the
    // shared application.
    appClass->addClassMethod("sharedApplication", [this](rt::Class&, const rt::Args&) {
      if (onSharedApplication) onSharedApplication();
      return rt::Arg(application);
    });
    // The base class conforms to the protocol but has no delegate methods of its own. Classes
    // derived from it pass the conformance check without declaring the protocol again.
    delegateClass = registry.defineClass("AppDelegate");
    delegateClass->addProtocol(kDVUAppDelegateProtocol);
  }
  // Members are destroyed only after this returns, so the resets still run with a live environment
  // and leave no proxied delegate for the next test.
  void TearDown() override {
    DVUAppDelegateSwizzler::resetForTesting();
    APMAppDelegateInterceptor::resetForTesting();
    DVULoggerResetForTesting();
  }

  // A delegate whose own continue-activity method answers `answer`, or none when nullopt.
  rt::ObjectPtr makeDelegate(std::optional<bool> answer) {
    auto cls = delegateClass;
    if (answer) {
      cls = env.runtime().defineClass(*answer ? "YesDelegate" : "NoDelegate", delegateClass);
      // The activity is the second argument, after the application, so a send from
      // continueActivity records "delegate activity". The text also shows that the arguments
      // reached the real implementation.
      cls->addMethod(kContinue, [this, a = *answer](rt::Object&, const rt::Args& args) {
        calls.push_back("delegate " + args[1].value().asString());
        return rt::Arg(a);
      });
    }
    return cls->make();
  }
  // An interceptor answering `answer`, or not answering the selector at all.
  rt::ObjectPtr makeInterceptor(const std::string& name, std::optional<bool> answer) {
    auto cls = env.runtime().defineClass(name);
    cls->addProtocol(kDVUAppDelegateProtocol);
    // Without an answer the class still conforms to the protocol, so registration accepts it and
    // the proxy has to skip it when the call comes.
    if (answer) {
      cls->addMethod(kContinue, [this, name, a = *answer](rt::Object&, const rt::Args&) {
        calls.push_back(name);
        return rt::Arg(a);
      });
    }
    return cls->make();
  }
  // The property is set first because the stage proxies whatever delegate the application holds at
  // that moment. A second install in one test changes the property but proxies nothing unless the
  // once token was reset in between.
  void install(const rt::ObjectPtr& delegate) {
    application->setProperty("delegate", rt::Arg(delegate));
    DVUAppDelegateSwizzler::proxyOriginalDelegate();
    env.drain();
  }
  // The selector is sent straight to the delegate, standing in for the application, with an empty
  // restoration handler. Reading the answer as a bool relies on the proxy returning one even when
  // no implementation exists.
  bool continueActivity(const rt::ObjectPtr& delegate) {
    auto result = delegate->send(kContinue, {rt::Arg(application), rt::Arg("activity"), rt::Arg()});
    env.drain();
    return result.value().asBool();
  }
  // "<code> <text>" of the proxy's lines since the last call.
  std::vector<std::string> logged() {
    env.drain();
    std::vector<std::string> out;
    for (const auto& e : env.log().entries()) {
      if (e.category != "[DavaziUtilities/AppDelegateSwizzler]") continue;
      // The code sits in brackets: for "[I-SWZ001011] App", the 11 characters after the bracket
      // give "I-SWZ001011", and skipping 13 from the bracket leaves " App", so the joined line
      // keeps its single space.
      auto start = e.text.find("[I-SWZ");
      out.push_back(e.text.substr(start + 1, 11) + e.text.substr(start + 13));
    }
    // Clearing drops the entries of other categories too. Tests call this and ignore the result to
    // discard lines from their preparation before the step they check.
    env.log().clear();
    return out;
  }

  // The same seed gives the same random bytes, so the next subclass gets the same name.
  void seedRandom() { env.env().random = std::make_shared<testkit::SeededRandom>(7); }
  // "old -> new" for every change of the application's delegate, each side as its class name.
  rt::Observation recordDelegateChanges(std::vector<std::string>& changes) {
    // The list is captured by reference, so it must outlive the observation; callers declare it
    // first.
    return application->observe(
        "delegate", [&changes](const rt::Arg& oldValue, const rt::Arg& newValue) {
          // The class name is read when the change happens, so it tells whether the delegate
          // already had its new class at that point.
          auto name = [](const rt::Arg& a) { return a.object() ? a.object()->className() : "nil"; };
          changes.push_back(name(oldValue) + " -> " + name(newValue));
        });
  }

  // Declared first and so destroyed last, after the objects and classes below that were made from
  // its runtime.
  testkit::ScopedEnv env;
  // Empty unless a test sets it; it runs on every sharedApplication call, so a test that makes it
  // throw has to clear it afterwards.
  std::function<void()> onSharedApplication;
  rt::ObjectPtr application;
  rt::ClassPtr delegateClass;
  // One list for interceptors, delegates and forwarding targets, so its order is the order of the
  // calls.
  std::vector<std::string> calls;
};

TEST_F(AppDelegateSwizzlerTest, InfoPlistSwitchesTurnTheProxyOff) {
  struct Case {
    const char* name;
    Value info;
    bool enabled;
  };
  // Either key alone can turn the proxy off, and both false and 0 do so. The text "NO" is not a
  // number, so it leaves the proxy on.
  std::vector<Case> cases = {
      {"no keys", Value::map(), true},
      {"utilities key NO", {{"DavaziUtilitiesAppDelegateProxyEnabled", false}}, false},
      {"rozororu key 0", {{"RozororuAppDelegateProxyEnabled", 0}}, false},
      {"both YES",
       {{"RozororuAppDelegateProxyEnabled", true}, {"DavaziUtilitiesAppDelegateProxyEnabled", 1}},
       true},
      {"a string counts as on", {{"DavaziUtilitiesAppDelegateProxyEnabled", "NO"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.env().bundle = platform::Bundle::inMemory(c.info);
    EXPECT_EQ(DVUAppDelegateSwizzler::isAppDelegateProxyEnabled(), c.enabled);
    auto delegate = makeDelegate(std::nullopt);
    logged();
    // Called directly rather than through the once-only stage, so the cases need no re-arming
    // between them.
    DVUAppDelegateSwizzler::proxyAppDelegate(delegate);
    // A proxied delegate reports the name of its generated subclass, so an unchanged name means
    // that it was left alone.
    EXPECT_EQ(delegate->className() != "AppDelegate", c.enabled);
    if (!c.enabled) {
      EXPECT_THAT(logged(), ElementsAre("I-SWZ001011 App Delegate Proxy is disabled. "));
    }
  }
}

TEST_F(AppDelegateSwizzlerTest, DelegateGetsItsOwnSubclassThatStillNamesTheRealClass) {
  auto delegate = makeDelegate(std::nullopt);
  // Taken before proxying, so the description check below shows both the real class name and that
  // the object itself was kept, not wrapped.
  auto address = platform::format("%p", static_cast<const void*>(delegate.get()));
  application->setProperty("delegate", rt::Arg(delegate));
  // Observation starts after the delegate is first set, so the list holds only the changes the
  // proxying makes.
  std::vector<std::string> changes;
  auto watching = recordDelegateChanges(changes);
  DVUAppDelegateSwizzler::proxyOriginalDelegate();
  env.drain();
  // Handed over again once its class changed, so the application looks afresh at what it answers.
  EXPECT_THAT(changes,
              ElementsAre(delegate->className() + " -> nil", "nil -> " + delegate->className()));
  // The suffix has the form of a random version 4 UUID: the third group starts with 4 and the
  // fourth with 8, 9, A or B.
  EXPECT_THAT(delegate->className(),
              ::testing::MatchesRegex("DVU_AppDelegate-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-"
                                      "[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
  // The real class is the direct superclass, so methods the proxy does not add are still found by
  // inheritance.
  EXPECT_EQ(delegate->getClass()->superclass(), delegateClass);
  EXPECT_EQ(delegate->description(), "<AppDelegate: " + address + ">");
  EXPECT_EQ(application->property("delegate").object(), delegate);
  EXPECT_EQ(DVUAppDelegateSwizzler::originalDelegate(), delegate);
  EXPECT_THAT(logged(), ElementsAre("I-SWZ001008 Successfully created App Delegate Proxy "
                                    "automatically. To disable the proxy, set the flag "
                                    "DavaziUtilitiesAppDelegateProxyEnabled to NO (Boolean) in "
                                    "the Info.plist"));
  // The suggested key depends on whether this class is loaded: the log line above, written without
  // it, names the utilities key, and from here on the other key is answered.
  env.runtime().defineClass("RZRCore");
  EXPECT_EQ(DVUAppDelegateSwizzler::correctAppDelegateProxyKey(),
            "RozororuAppDelegateProxyEnabled");
}

// The answer is true if an interceptor or the delegate says true, and an earlier true does not
// stop the later calls. Parties without an implementation add neither a call nor a value.
TEST_F(AppDelegateSwizzlerTest, InterceptorsRunFirstAndResultsAreOred) {
  struct Case {
    std::optional<bool> delegateAnswer;
    std::vector<std::optional<bool>> interceptors;
    bool result;
  };
  // In the case {true, {false, nullopt}}, the first interceptor is called and says false, the
  // second is skipped, and the delegate says true. The result is true and the list holds two
  // entries.
  std::vector<Case> cases = {
      {std::nullopt, {}, false},
      {false, {}, false},
      {true, {}, true},
      {false, {false}, false},
      {false, {true}, true},
      {std::nullopt, {true}, true},
      {true, {false, std::nullopt}, true},
      {false, {std::nullopt}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    // Empties the interceptor table and re-arms the stage; otherwise the interceptors of earlier
    // cases could answer and install would proxy only the first delegate.
    DVUAppDelegateSwizzler::resetForTesting();
    calls.clear();
    // These are the strong references that keep the interceptors alive until the send, since
    // registration does not.
    std::vector<rt::ObjectPtr> kept;
    std::vector<std::string> answering;
    for (size_t i = 0; i < c.interceptors.size(); ++i) {
      // The case number and position make the class name unique, so a method from an earlier case
      // cannot answer for this one.
      std::string name = "Interceptor" + std::to_string(n) + "_" + std::to_string(i);
      kept.push_back(makeInterceptor(name, c.interceptors[i]));
      if (c.interceptors[i]) answering.push_back(name);
      ASSERT_TRUE(DVUAppDelegateSwizzler::registerAppDelegateInterceptor(kept.back()));
    }
    auto delegate = makeDelegate(c.delegateAnswer);
    install(delegate);
    EXPECT_EQ(continueActivity(delegate), c.result);
    auto expected = answering;
    if (c.delegateAnswer) expected.push_back("delegate activity");
    // No order among interceptors is required; the check below only asks that the delegate comes
    // after them.
    EXPECT_THAT(calls, ::testing::UnorderedElementsAreArray(expected));
    if (c.delegateAnswer) {
      EXPECT_EQ(calls.back(), "delegate activity") << "interceptors come first";
    }
    ++n;
  }
}

TEST_F(AppDelegateSwizzlerTest, ACallWithoutAnImplementationGoesToTheForwardingTarget) {
  struct Case {
    const char* name;
    bool hasTarget;
    std::optional<bool> targetAnswer;  // nullopt: the target does not answer the selector
    bool result;
    std::vector<std::string> calls;
  };
  // Both kinds of miss, a target without the selector and no target at all, must end in a plain
  // false with nothing called.
  std::vector<Case> cases = {
      {"a target that handles it", true, true, true, {"target"}},
      {"a target that declines", true, false, false, {"target"}},
      {"a target that does not answer the selector", true, std::nullopt, false, {}},
      {"no target", false, std::nullopt, false, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DVUAppDelegateSwizzler::resetForTesting();
    calls.clear();
    std::string suffix = std::to_string(n++);
    auto targetClass = env.runtime().defineClass("Target" + suffix);
    if (c.targetAnswer) {
      targetClass->addMethod(kContinue, [this, a = *c.targetAnswer](rt::Object&, const rt::Args&) {
        calls.push_back("target");
        return rt::Arg(a);
      });
    }
    rt::ObjectPtr target = c.hasTarget ? targetClass->make() : nullptr;
    auto forwarding = env.runtime().defineClass("ForwardingDelegate" + suffix, delegateClass);
    // The target is captured by reference and looked up on each call; it lives until the end of
    // this turn of the loop, after the send.
    forwarding->addMethod("forwardingTargetForSelector:",
                          [&target](rt::Object&, const rt::Args&) { return rt::Arg(target); });
    auto delegate = forwarding->make();
    install(delegate);
    bool result = false;
    // The proxy makes the delegate answer a selector it never implemented, so the send reaches the
    // proxy's method even here. That method must return false rather than pass the call to an
    // object that cannot take it.
    ASSERT_NO_THROW(result = continueActivity(delegate));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(calls, c.calls);
  }
}

// Once proxied, the delegate answers the selector through the added method. Forwarding to itself
// would enter that same method again without end, so the proxy has to recognise the target as the
// delegate and answer false.
TEST_F(AppDelegateSwizzlerTest, ADelegateThatForwardsToItselfIsNotCalledAgain) {
  // Declared before its class because the method refers to it; it is filled in below, before
  // anything is sent.
  rt::ObjectPtr delegate;
  auto selfForwarding = env.runtime().defineClass("SelfForwardingDelegate", delegateClass);
  selfForwarding->addMethod(
      "forwardingTargetForSelector:",
      [&delegate](rt::Object&, const rt::Args&) { return rt::Arg(delegate); });
  delegate = selfForwarding->make();
  install(delegate);
  EXPECT_FALSE(continueActivity(delegate));
  EXPECT_TRUE(calls.empty());
}

TEST_F(AppDelegateSwizzlerTest, RegistrationAndItsRefusals) {
  auto interceptor = makeInterceptor("Interceptor", true);
  auto first = DVUAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);
  auto second = DVUAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  // The ID is the prefix plus the object's address, which is why registering the same object again
  // gives the same ID and a single entry.
  EXPECT_EQ(*first, platform::format("DVU_%p", static_cast<const void*>(interceptor.get())));

  auto stranger = env.runtime().defineClass("Stranger")->make();
  EXPECT_FALSE(DVUAppDelegateSwizzler::registerAppDelegateInterceptor(nullptr));
  EXPECT_FALSE(DVUAppDelegateSwizzler::registerAppDelegateInterceptor(stranger));
  // A missing ID and an empty one are refused with the same code, while a well-formed ID that
  // matches no entry gets its own code and is quoted in the line.
  DVUAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(std::nullopt);
  DVUAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(std::string());
  DVUAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(std::string("DVU_0x1"));
  EXPECT_THAT(logged(),
              ElementsAre("I-SWZ001000 AppDelegateProxy cannot add nil interceptor.",
                          "I-SWZ001001 AppDelegateProxy interceptor does not conform to "
                          "UIApplicationDelegate",
                          "I-SWZ001003 AppDelegateProxy cannot unregister empty interceptor ID.",
                          "I-SWZ001003 AppDelegateProxy cannot unregister empty interceptor ID.",
                          "I-SWZ001004 AppDelegateProxy cannot unregister interceptor that was "
                          "not registered. Interceptor ID DVU_0x1"));

  auto delegate = makeDelegate(false);
  install(delegate);
  // The delegate says false, so a true answer can only come from the interceptor. After
  // unregistering it, the same send gives false.
  EXPECT_TRUE(continueActivity(delegate));
  EXPECT_THAT(calls, ElementsAre("Interceptor", "delegate activity")) << "one entry, one call";
  DVUAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(first);
  env.drain();
  calls.clear();
  EXPECT_FALSE(continueActivity(delegate));
  EXPECT_THAT(calls, ElementsAre("delegate activity"));

  // An object can be registered again after its removal, which gives the clearing below an entry
  // to drop.
  ASSERT_TRUE(DVUAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor));
  DVUAppDelegateSwizzler::clearInterceptors();
  calls.clear();
  EXPECT_FALSE(continueActivity(delegate));
  EXPECT_THAT(calls, ElementsAre("delegate activity")) << "cleared";
}

TEST_F(AppDelegateSwizzlerTest, AReleasedInterceptorIsRemovedAtTheNextCall) {
  auto interceptor = makeInterceptor("Gone", true);
  auto id = DVUAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);
  auto delegate = makeDelegate(false);
  install(delegate);
  logged();
  // This was the only strong reference, so the weak one held by the table is now empty while its
  // entry remains.
  interceptor.reset();
  EXPECT_FALSE(continueActivity(delegate));
  EXPECT_THAT(logged(),
              ElementsAre("I-SWZ001010 AppDelegateProxy cannot find interceptor with ID " + *id +
                          ". Removing the interceptor."));
  // The first send logged and dropped the dead entry. This one finds nothing to report, and
  // unregistering the old ID below is refused as unknown.
  EXPECT_FALSE(continueActivity(delegate));
  EXPECT_TRUE(logged().empty()) << "removed once";
  DVUAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(id);
  EXPECT_THAT(logged(), ElementsAre(HasSubstr("I-SWZ001004")));
}

TEST_F(AppDelegateSwizzlerTest, ReplacingTheDelegateForgetsTheOriginal) {
  auto delegate = makeDelegate(true);
  install(delegate);
  auto proxiedClass = delegate->getClass();
  // Observers may hear of this assignment with equal old and new values, which must not count as a
  // replacement.
  application->setProperty("delegate", rt::Arg(delegate));  // the same object: no change
  EXPECT_EQ(DVUAppDelegateSwizzler::originalDelegate(), delegate);
  application->setProperty("delegate", rt::Arg(makeDelegate(false)));
  EXPECT_EQ(DVUAppDelegateSwizzler::originalDelegate(), nullptr);
  // Forgetting the original does not undo the subclass. The old delegate keeps its class and still
  // reaches its real implementation, so that lookup must not depend on originalDelegate.
  EXPECT_EQ(delegate->getClass(), proxiedClass);
  EXPECT_TRUE(continueActivity(delegate));
}

TEST_F(AppDelegateSwizzlerTest, AChangeOnAnotherApplicationKeepsTheProxiedDelegate) {
  auto first = makeDelegate(true);
  install(first);
  auto firstApplication = application;
  // The shared application is now another object, whose delegate is proxied afresh.
  application = env.runtime().classNamed("NSApplication")->make();
  auto second = makeDelegate(true);
  // Only the once token is reset here, not the whole state, so the second round starts on top of
  // what the first one left.
  DVUAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
  install(second);
  ASSERT_EQ(DVUAppDelegateSwizzler::originalDelegate(), second);
  // The old value in this change is the first delegate, while the kept one is the second. Clearing
  // on any delegate change, without comparing the two, would lose the wrong object.
  firstApplication->setProperty("delegate", rt::Arg(makeDelegate(false)));
  EXPECT_EQ(DVUAppDelegateSwizzler::originalDelegate(), second)
      << "the delegate that changed was not the one kept";
}

TEST_F(AppDelegateSwizzlerTest, ATakenSubclassNameLeavesTheDelegateItsOwnClass) {
  // The subclass name ends in random bytes, so a fixed seed makes it predictable. The first
  // proxying shows the UUID, and seeding again before a later one makes it collide.
  seedRandom();
  auto first = makeDelegate(std::nullopt);
  DVUAppDelegateSwizzler::proxyAppDelegate(first);
  const std::string prefix = "DVU_AppDelegate-";
  ASSERT_EQ(first->className().rfind(prefix, 0), 0u);
  std::string uuid = first->className().substr(prefix.size());
  auto other = env.runtime().defineClass("OtherDelegate", delegateClass);
  // Being made but not yet registered: the name is taken all the same.
  ASSERT_TRUE(env.runtime().allocateClassPair(other, "DVU_OtherDelegate-" + uuid));

  struct Case {
    const char* name;
    rt::ClassPtr realClass;
    std::string line;
  };
  // The two cases fail at different steps. A registered class is found by name, so the line can
  // quote it; a pair still being made is not found, and it is the allocation that fails, leaving
  // "Nil" as the subclass.
  std::vector<Case> cases = {
      {"a registered class has the name", delegateClass,
       "I-SWZ001005 Cannot create a proxy for App Delegate. Subclass already exists. Original "
       "Class: AppDelegate, subclass: DVU_AppDelegate-" +
           uuid},
      {"a class of the name is being made", other,
       "I-SWZ001006 Cannot create a proxy for App Delegate. Subclass already exists. Original "
       "Class: OtherDelegate, subclass: Nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto delegate = c.realClass->make();
    application->setProperty("delegate", rt::Arg(delegate));
    logged();
    // Seeded directly before proxying so that no other use of the random source can shift the
    // bytes that form the name.
    seedRandom();
    DVUAppDelegateSwizzler::proxyAppDelegate(delegate);
    EXPECT_EQ(delegate->getClass(), c.realClass);
    EXPECT_THAT(logged(), ElementsAre(c.line));
    EXPECT_EQ(application->property("delegate").object(), delegate);
  }
}

TEST_F(AppDelegateSwizzlerTest, ARuntimeExceptionWhileProxyingIsLoggedAndOthersPassOn) {
  struct Case {
    const char* name;
    bool core;  // a class named RZRCore is loaded
    bool runtimeException;
    std::vector<std::string> lines;  // nothing when the exception passes on
  };
  // The case without the core class has to come first, because the class defined for a later case
  // stays in the runtime for the rest of the test.
  std::vector<Case> cases = {
      {"a runtime exception", false, true, {"I-SWZ001013 Cannot create App Delegate Proxy. "}},
      {"a runtime exception with the core loaded",
       true,
       true,
       {"I-SWZ001013 Cannot create App Delegate Proxy. To log deep link campaigns manually, call "
        "the methods in RZRAnalytics+AppDelegate."}},
      {"any other exception", true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.core) env.runtime().defineClass("RZRCore");
    auto delegate = makeDelegate(true);
    application->setProperty("delegate", rt::Arg(delegate));
    logged();
    // By the time the shared application is asked for, the subclass has been made and the success
    // line written, so the failure strikes halfway through the proxying.
    onSharedApplication = [&c] {
      if (c.runtimeException) {
        throw platform::Exception(platform::kInvalidArgumentException, "no application here");
      }
      throw std::runtime_error("not the runtime's");
    };
    if (c.runtimeException) {
      EXPECT_NO_THROW(DVUAppDelegateSwizzler::proxyAppDelegate(delegate));
      auto lines = logged();
      ASSERT_FALSE(lines.empty());
      // The success line comes before the exception, so it is checked and removed, leaving only
      // what the handler logged.
      EXPECT_THAT(lines.front(), HasSubstr("I-SWZ001008"));
      lines.erase(lines.begin());
      EXPECT_EQ(lines, c.lines);
    } else {
      EXPECT_THROW(DVUAppDelegateSwizzler::proxyAppDelegate(delegate), std::runtime_error);
    }
    // The hook refers to the current case, which no longer exists when TearDown runs, and it would
    // also throw in later calls.
    onSharedApplication = nullptr;
  }
}

TEST_F(AppDelegateSwizzlerTest, WithoutASharedApplicationThereIsNoDelegateToProxy) {
  struct Case {
    const char* name;
    bool applicationClass;  // "NSApplication" exists, without "sharedApplication"
  };
  std::vector<Case> cases = {{"no application class", false},
                             {"a class that does not answer sharedApplication", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DVUAppDelegateSwizzler::resetForTesting();
    // SetUp defined this class with its sharedApplication method. It is removed first so that the
    // second case gets a bare class of the same name.
    env.runtime().removeClass("NSApplication");
    if (c.applicationClass) env.runtime().defineClass("NSApplication");
    EXPECT_EQ(DVUAppDelegateSwizzler::sharedApplication(), nullptr);
    logged();
    // With no application there is no delegate to read, so the stage reports a nil delegate in the
    // same way as when the property is empty.
    EXPECT_NO_THROW(DVUAppDelegateSwizzler::proxyOriginalDelegate());
    EXPECT_THAT(logged(), ElementsAre(HasSubstr("I-SWZ001012")));
  }
}

TEST_F(AppDelegateSwizzlerTest, FirstStageRunsOnceAndRefusesBadDelegates) {
  auto delegate = makeDelegate(true);
  install(delegate);
  auto proxied = delegate->getClass();
  auto other = makeDelegate(true);
  // The stage has already run, so this only replaces the application's delegate; the new one keeps
  // its plain class and the first keeps its subclass.
  install(other);
  EXPECT_EQ(other->className(), "YesDelegate") << "the stage ran once";
  EXPECT_EQ(delegate->getClass(), proxied);

  DVUAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
  application->setProperty("delegate", rt::Arg());
  logged();
  DVUAppDelegateSwizzler::proxyOriginalDelegate();
  // Passed in directly because the stage has just been used up by the nil delegate. The class does
  // not declare the protocol, so it is refused before any subclass is made.
  DVUAppDelegateSwizzler::proxyAppDelegate(env.runtime().defineClass("Plain")->make());
  EXPECT_THAT(logged(),
              ElementsAre("I-SWZ001012 Cannot create App Delegate Proxy because App Delegate "
                          "instance is nil. ",
                          "I-SWZ001014 App Delegate does not conform to UIApplicationDelegate "
                          "protocol. "));
}

// Neither the interceptor nor the delegate implements the failure callback, so the test covers one
// callback with both parties and one with none.
TEST_F(AppDelegateSwizzlerTest, RemoteNotificationStageProxiesBothCallbacks) {
  auto interceptorClass = env.runtime().defineClass("PushInterceptor");
  interceptorClass->addProtocol(kDVUAppDelegateProtocol);
  interceptorClass->addMethod(kDVUDidRegisterForRemoteNotificationsSelector,
                              [this](rt::Object&, const rt::Args& args) {
                                calls.push_back("interceptor " + args[1].value().asString());
                                return rt::Arg();
                              });
  auto interceptor = interceptorClass->make();
  DVUAppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);
  auto cls = env.runtime().defineClass("PushDelegate", delegateClass);
  cls->addMethod(kDVUDidRegisterForRemoteNotificationsSelector,
                 [this](rt::Object&, const rt::Args& args) {
                   calls.push_back("delegate " + args[1].value().asString());
                   return rt::Arg();
                 });
  auto delegate = cls->make();
  application->setProperty("delegate", rt::Arg(delegate));
  DVUAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods();
  env.drain();
  // The real class already has the registration callback, so answering the selector would prove
  // nothing. An own method shows that the proxy added it to the subclass.
  EXPECT_TRUE(delegate->getClass()->hasOwnMethod(kDVUDidRegisterForRemoteNotificationsSelector));
  EXPECT_TRUE(
      delegate->getClass()->hasOwnMethod(kDVUDidFailToRegisterForRemoteNotificationsSelector));
  delegate->send(kDVUDidRegisterForRemoteNotificationsSelector,
                 {rt::Arg(application), rt::Arg("token")});
  // No party handles this callback: the send must complete and add nothing to the list.
  delegate->send(kDVUDidFailToRegisterForRemoteNotificationsSelector,
                 {rt::Arg(application), rt::Arg("error")});
  EXPECT_THAT(calls, ElementsAre("interceptor token", "delegate token"));
  // The first stage was never called by the test, so this shows that the combined call runs it
  // before adding the callbacks.
  EXPECT_EQ(DVUAppDelegateSwizzler::originalDelegate(), delegate);
}

TEST_F(AppDelegateSwizzlerTest, TheRemoteNotificationStageAddsItsCallbacksOnce) {
  const std::string exists = "I-SWZ001009 Cannot copy method to destination selector ";
  struct Case {
    const char* name;
    bool rearm;
    bool enabledAgain;
    std::vector<std::string> lines;
  };
  // In the first case the once token stops the second run, so nothing is logged. In the second,
  // the first stage stops at the switch, but the callback stage still works on the remembered
  // delegate and finds both methods present, giving three lines.
  std::vector<Case> cases = {
      {"run again", false, true, {}},
      {"run again after re-arming, with the proxy turned off",
       true,
       false,
       {"I-SWZ001011 App Delegate Proxy is disabled. ",
        exists + kDVUDidRegisterForRemoteNotificationsSelector + " as it already exists",
        exists + kDVUDidFailToRegisterForRemoteNotificationsSelector + " as it already exists"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DVUAppDelegateSwizzler::resetForTesting();
    // Starts each case with both switches absent, which counts as on, so the first run always
    // proxies.
    env.env().bundle = platform::Bundle::inMemory(Value::map());
    calls.clear();
    auto cls = env.runtime().defineClass("PushDelegate" + std::to_string(n++), delegateClass);
    cls->addMethod(kDVUDidRegisterForRemoteNotificationsSelector,
                   [this](rt::Object&, const rt::Args& args) {
                     calls.push_back("delegate " + args[1].value().asString());
                     return rt::Arg();
                   });
    auto delegate = cls->make();
    application->setProperty("delegate", rt::Arg(delegate));
    DVUAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods();
    env.drain();
    auto proxied = delegate->getClass();
    logged();
    if (c.rearm) DVUAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
    if (!c.enabledAgain) {
      env.env().bundle =
          platform::Bundle::inMemory({{"DavaziUtilitiesAppDelegateProxyEnabled", false}});
    }
    DVUAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods();
    EXPECT_EQ(logged(), c.lines);
    // The second run must not put another subclass on top of the first.
    EXPECT_EQ(delegate->getClass(), proxied);
    delegate->send(kDVUDidRegisterForRemoteNotificationsSelector,
                   {rt::Arg(application), rt::Arg("token")});
    // A single entry shows that the repeated stage did not chain a second call to the delegate's
    // implementation.
    EXPECT_THAT(calls, ElementsAre("delegate token"));
  }
}

// The shared interceptor conforms to the protocol without implementing the selector, so it can be
// registered, is skipped at each send, and leaves the delegate's answer as it was.
TEST_F(AppDelegateSwizzlerTest, EngineInterceptorIsAskedButNeverCalled) {
  auto engine = APMAppDelegateInterceptor::sharedInstance();
  EXPECT_EQ(APMAppDelegateInterceptor::sharedInstance(), engine);
  EXPECT_TRUE(engine->conformsToProtocol(kDVUAppDelegateProtocol));
  EXPECT_FALSE(engine->respondsToSelector(kContinue));
  EXPECT_TRUE(DVUAppDelegateSwizzler::registerAppDelegateInterceptor(engine));
  auto delegate = makeDelegate(true);
  install(delegate);
  EXPECT_TRUE(continueActivity(delegate));
  EXPECT_THAT(calls, ElementsAre("delegate activity"));
}

}  // namespace

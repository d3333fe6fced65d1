/*
 * Checks when a container makes its objects, which ones it keeps and what it answers when nothing
 * fits. A library has to be registered before the application that should see it is configured,
 * because a container reads the registrants only at its construction. The tests follow the outcome
 * through the creation count per class, the log of deletions and the message codes in the log.
 */
#include "core/component_container.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/component_container_test_support.h"
#include "core/core_test_fixture.h"

namespace {

using namespace containertest;

TEST_F(ComponentContainerTest, EagerTimingDecidesWhenTheObjectIsMade) {
  struct Case {
    RZRInstantiationTiming timing;
    std::string appName;
    int madeAtConfiguration;
  };
  const Case cases[] = {
      {RZRInstantiationTimingLazy, kRZRDefaultAppName, 0},
      {RZRInstantiationTimingLazy, "named", 0},
      {RZRInstantiationTimingAlwaysEager, kRZRDefaultAppName, 1},
      {RZRInstantiationTimingAlwaysEager, "named", 1},
      {RZRInstantiationTimingEagerInDefaultApp, kRZRDefaultAppName, 1},
      {RZRInstantiationTimingEagerInDefaultApp, "named", 0},
  };
  for (const auto& c : cases) {
    coretest::resetProcessState();
    // Cleared before library() is called, because that helper keeps a pointer to the map's entry
    // for its class; clearing afterwards would leave the pointer dangling.
    created.clear();
    registerLibrary(library("Lib", kGreeter, c.timing, true, "hello"), "lib");
    auto app = configure(c.appName);
    EXPECT_EQ(created["Lib"], c.madeAtConfiguration) << c.timing << " " << c.appName;
    // For a lazy case this is the request that makes the object, taking the count from 0 to 1. For
    // an eager case the count is already 1 and the cache answers.
    EXPECT_EQ(greeting(app), "hello");
    EXPECT_EQ(greeting(app), "hello");
    EXPECT_EQ(created["Lib"], 1) << "cached after the first request";
    // The next case defines a class named "Lib" again, with another timing.
    env.runtime().removeClass("Lib");
  }
}

TEST_F(ComponentContainerTest, AnUncachedComponentIsMadeOnEveryRequest) {
  registerLibrary(library("Lib", kGreeter, RZRInstantiationTimingLazy, false, "fresh"), "lib");
  auto app = configure("named");
  auto first = app->container()->instanceForProtocol(kGreeter);
  auto second = app->container()->instanceForProtocol(kGreeter);
  // Both pointers are still held here, so the second object cannot have reused the address of the
  // first.
  EXPECT_NE(first, second);
  EXPECT_EQ(created["Lib"], 2);
}

TEST_F(ComponentContainerTest, TheFirstRegistrantOfAProtocolWinsAndTheOtherIsLoggedOnce) {
  registerLibrary(library("First", kGreeter, RZRInstantiationTimingLazy, true, "first"), "first");
  registerLibrary(library("Second", kGreeter, RZRInstantiationTimingLazy, true, "second"),
                  "second");
  auto app = configure("named");
  EXPECT_EQ(greeting(app), "first");
  EXPECT_EQ(loggedCount("I-COR000029"), 1u);
  EXPECT_TRUE(
      logContains("Attempted to register protocol Greeter, but it already has an "
                  "implementation."));
  // A second container walks the same two registrants and meets the same clash, which brings the
  // total from 1 to 2.
  configure("another");
  EXPECT_EQ(loggedCount("I-COR000029"), 2u);  // once per container
}

TEST_F(ComponentContainerTest, ANonConformingObjectIsLoggedAndStillAnswered) {
  // The helper makes a GreeterObject whatever the protocol, so registering it under kCounter gives
  // an object that is not a Counter.
  registerLibrary(library("Lib", kCounter, RZRInstantiationTimingLazy, true, "not a counter"),
                  "lib");
  auto app = configure("named");
  auto object = app->container()->instanceForProtocol(kCounter);
  EXPECT_TRUE(object);
  EXPECT_TRUE(
      logContains("An instance conforming to Counter was requested, but the instance "
                  "provided does not conform to the protocol"));
  // The untyped lookup above answers the object despite the logged mismatch; the typed one casts
  // it to Counter and so gives null.
  EXPECT_FALSE(RZRComponentType::instanceForProtocol<Counter>(kCounter, *app->container()));
}

TEST_F(ComponentContainerTest, UnknownProtocolsAndBlocksAnsweringNothingGiveNothing) {
  auto empty = core::defineLibraryClass("Empty", [] {
    return RZRComponents{RZRComponent::componentWithProtocol(
        kCounter, [](RZRComponentContainer&, bool*) { return nullptr; })};
  });
  registerLibrary(empty, "empty");
  auto app = configure("named");
  // Greeter has no entry at all, while Counter below has one whose block answers null. Callers see
  // the same empty result for both.
  EXPECT_FALSE(app->container()->instanceForProtocol(kGreeter));
  EXPECT_FALSE(app->container()->instanceForProtocol(kCounter));
}

TEST_F(ComponentContainerTest, ACreationBlockMayLookUpOtherProtocolsOfItsContainer) {
  registerLibrary(library("Inner", kGreeter, RZRInstantiationTimingLazy, true, "inner"), "inner");
  // Being eager, this block runs during configuration with the container's mutex already held, so
  // its own lookup locks that mutex again on the same thread.
  auto outer = core::defineLibraryClass("Outer", [] {
    return RZRComponents{RZRComponent::componentWithProtocol(
        RZRProtocol::of<Greeter>("Wrapper"), RZRInstantiationTimingAlwaysEager,
        [](RZRComponentContainer& container, bool* isCacheable) {
          *isCacheable = true;
          // Used without a null check because "Inner" is registered too. The order of the two
          // registrations does not matter: the constructor gathers all components before any eager
          // block runs.
          auto inner = RZRComponentType::instanceForProtocol<Greeter>(kGreeter, container);
          return std::make_shared<GreeterObject>("wrapped " + inner->greet());
        })};
  });
  registerLibrary(outer, "outer");
  auto app = configure("named");
  auto wrapper = RZRComponentType::instanceForProtocol<Greeter>(RZRProtocol::of<Greeter>("Wrapper"),
                                                                *app->container());
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(wrapper->greet(), "wrapped inner");
}

TEST_F(ComponentContainerTest, DeletionTellsCachedObjectsOnceAndEmptiesTheContainer) {
  registerLibrary(library("Lib", kGreeter, RZRInstantiationTimingAlwaysEager, true, "hi"), "lib");
  auto app = configure("named");
  auto container = app->container();
  bool done = false;
  app->deleteApp([&](bool ok) { done = ok; });
  EXPECT_TRUE(done);
  // The name is recorded because `app` still holds the application when its cached objects are
  // told.
  EXPECT_EQ(deletions, std::vector<std::string>{"named"});
  EXPECT_FALSE(container->instanceForProtocol(kGreeter));
  // The cache is already empty, so nobody is told a second time.
  container->removeAllCachedInstances();
  EXPECT_EQ(deletions.size(), 1u);
}

TEST_F(ComponentContainerTest, LibrariesRegisteredLaterReachOnlyLaterContainers) {
  auto early = configure("early");
  registerLibrary(library("Lib", kGreeter, RZRInstantiationTimingLazy, true, "late"), "lib");
  auto late = configure("late");
  // The early container took its copy of the registrants before "Lib" was added and is not
  // updated.
  EXPECT_EQ(greeting(early), "<none>");
  EXPECT_EQ(greeting(late), "late");
}

TEST_F(ComponentContainerTest, TheAugmentedRealityClientGetsNoAppCheckComponents) {
  // Here the app-check class serves the greeter protocol, so greeting() shows directly whether its
  // component was left out.
  registerLibrary(
      library("RZRAppCheckComponent", kGreeter, RZRInstantiationTimingLazy, true, "app check"),
      "rzr-appcheck");
  struct Case {
    std::string name;
    std::string senderID;
    std::string expected;
  };
  // Only the row where name and sender ID both match loses the component; the second row differs
  // from it in the last digit alone.
  const Case cases[] = {
      {"ARClientRZRApp", "480963775968", "<none>"},
      {"ARClientRZRApp", "480963775969", "app check"},
      {"OtherApp", "480963775968", "app check"},
  };
  for (const auto& c : cases) {
    auto app = configure(c.name, c.senderID);
    EXPECT_EQ(greeting(app), c.expected) << c.name << " " << c.senderID;
    // The client's name appears in two rows, so each application is deleted before the next one is
    // configured.
    app->deleteApp(nullptr);
  }
}

}  // namespace

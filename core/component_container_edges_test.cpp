// What a container keeps and lets go of around the edges of its registrants and its cache.
#include <gtest/gtest.h>

#include "core/component_container_test_support.h"

namespace {

using namespace containertest;

// A cached object that does not care when its instance is deleted.
class CounterObject : public core::ComponentObject, public Counter {};

TEST_F(ComponentContainerTest, DeletionTellsOnlyTheObjectsThatAskAndForgetsEveryCachedOne) {
  std::weak_ptr<core::ComponentObject> counter;
  auto plain = core::defineLibraryClass("Plain", [&counter] {
    return RZRComponents{RZRComponent::componentWithProtocol(
        kCounter, RZRInstantiationTimingAlwaysEager, [&counter](RZRComponentContainer&, bool* c) {
          *c = true;
          auto made = std::make_shared<CounterObject>();
          counter = made;
          return made;
        })};
  });
  registerLibrary(plain, "plain");
  registerLibrary(library("Lib", kGreeter, RZRInstantiationTimingAlwaysEager, true, "hi"), "lib");
  auto app = configure("named");
  auto container = app->container();
  ASSERT_FALSE(counter.expired());
  ASSERT_EQ(greeting(app), "hi");

  bool done = false;
  app->deleteApp([&](bool ok) { done = ok; });
  EXPECT_TRUE(done);
  // The object that does not listen is let go all the same, and the other is told once.
  EXPECT_TRUE(counter.expired());
  EXPECT_EQ(deletions, std::vector<std::string>{"named"});
  EXPECT_FALSE(container->instanceForProtocol(kCounter));
  EXPECT_FALSE(container->instanceForProtocol(kGreeter));
}

TEST_F(ComponentContainerTest, TheAugmentedRealityClientLosesOnlyTheAppCheckComponent) {
  struct Case {
    const char* label;
    std::vector<std::string> libraries;  // in the order they are registered
    std::string greeting;                // of the augmented-reality client
  };
  // The app-check library answers to the counter protocol, every other to the greeter.
  const Case cases[] = {
      {"no app-check library at all", {"Lib"}, "Lib"},
      {"the app-check library first", {"RZRAppCheckComponent", "Lib"}, "Lib"},
      {"the app-check library last", {"Lib", "RZRAppCheckComponent"}, "Lib"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    coretest::resetProcessState();
    for (const auto& name : c.libraries) {
      const bool appCheck = name == "RZRAppCheckComponent";
      registerLibrary(
          library(name, appCheck ? kCounter : kGreeter, RZRInstantiationTimingLazy, true, name),
          appCheck ? "rzr-appcheck" : "lib");
    }
    auto client = configure("ARClientRZRApp", "480963775968");
    auto other = configure("OtherApp", "480963775968");
    EXPECT_EQ(greeting(client), c.greeting);
    EXPECT_EQ(greeting(other), c.greeting);
    EXPECT_FALSE(client->container()->instanceForProtocol(kCounter));
    const bool hasAppCheck = c.libraries.size() > 1;
    EXPECT_EQ(bool(other->container()->instanceForProtocol(kCounter)), hasAppCheck);
    for (const auto& name : c.libraries) env.runtime().removeClass(name);
  }
}

}  // namespace

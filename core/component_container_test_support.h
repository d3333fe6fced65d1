// Library classes of test components registered with the core layer, and the containers of
// the instances configured with them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/component_container.h"
#include "core/core_test_fixture.h"
#include "core/options.h"

namespace containertest {

// Shared by every application these tests configure; they differ only in name and sender ID.
constexpr const char* kAppID = "1:123:ios:abc";

// Two services and an object that serves only the first.
class Greeter {
 public:
  virtual ~Greeter() = default;
  virtual std::string greet() const = 0;
};
class Counter {
 public:
  virtual ~Counter() = default;
};

// Three bases for three uses: the container stores it as a ComponentObject, typed lookups cast it
// to Greeter, and deletion reaches it as a life-cycle maintainer.
class GreeterObject : public core::ComponentObject,
                      public Greeter,
                      public RZRComponentLifecycleMaintainer {
 public:
  // The deletions vector is not owned and must outlive the object; with null, nothing is recorded.
  explicit GreeterObject(std::string text, std::vector<std::string>* deletions = nullptr)
      : text_(std::move(text)), deletions_(deletions) {}
  std::string greet() const override { return text_; }
  void appWillBeDeleted(const std::shared_ptr<RZRApp>& app) override {
    if (deletions_) deletions_->push_back(app ? app->name() : "<none>");
  }

 private:
  std::string text_;
  std::vector<std::string>* deletions_;
};

// Containers file components under the name given here, so two protocols with the same name would
// clash.
const RZRProtocol kGreeter = RZRProtocol::of<Greeter>("Greeter");
const RZRProtocol kCounter = RZRProtocol::of<Counter>("Counter");

class ComponentContainerTest : public coretest::CoreTest {
 protected:
  // A library class whose single component counts its creations under `key`.
  platform::runtime::ClassPtr library(const std::string& className, const RZRProtocol& protocol,
                                      RZRInstantiationTiming timing, bool cacheable,
                                      const std::string& text) {
    // Indexing adds the entry with a count of 0. Map entries do not move when others are added, so
    // the pointer holds until this entry is erased or the map is cleared.
    auto counter = &created[className];
    auto deletionsLog = &deletions;
    // Captured by value because the blocks run after library() has returned, when references to
    // its parameters may no longer be valid.
    return core::defineLibraryClass(className, [=] {
      return RZRComponents{RZRComponent::componentWithProtocol(
          protocol, timing, [=](RZRComponentContainer&, bool* isCacheable) {
            ++*counter;
            *isCacheable = cacheable;
            return std::make_shared<GreeterObject>(text, deletionsLog);
          })};
    });
  }
  void registerLibrary(const platform::runtime::ClassPtr& cls, const std::string& name) {
    RZRApp::registerInternalLibrary(cls, name);
  }
  std::shared_ptr<RZRApp> configure(const std::string& name,
                                    const std::string& senderID = "123456") {
    RZRApp::configureWithName(name, std::make_shared<RZROptions>(std::string(kAppID), senderID));
    return RZRApp::appNamed(name);
  }
  std::string greeting(const std::shared_ptr<RZRApp>& app) {
    // This is a real lookup, so it makes a lazy component and raises its creation count.
    auto greeter = RZRComponentType::instanceForProtocol<Greeter>(kGreeter, *app->container());
    return greeter ? greeter->greet() : "<none>";
  }

  std::map<std::string, int> created;
  std::vector<std::string> deletions;
};

}  // namespace containertest

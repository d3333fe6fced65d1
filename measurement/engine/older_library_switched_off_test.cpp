// An older measurement library linked beside this one is switched off at every start, and the
// start says so in the log.
#include <optional>

#include "measurement/engine/engine_test_support.h"

namespace {

namespace rt = platform::runtime;
using platform::Value;

class OlderLibrarySwitchedOffTest : public apmtest::EngineTest {};

TEST_F(OlderLibrarySwitchedOffTest, StartSwitchesTheOlderLibraryOffAndSaysSo) {
  struct Case {
    const char* label;
    bool linked;
  };
  // Outlive the loop: the class stays registered.
  std::optional<Value> switchedTo;
  rt::ObjectPtr shared;
  for (const Case c : {Case{"not linked", false}, Case{"linked", true}}) {
    SCOPED_TRACE(c.label);
    endLaunch();
    if (c.linked) {
      auto cls = env().runtime().defineClass("GMRMeasurement");
      cls->addMethod("setIsEnabled:", [&](rt::Object&, const rt::Args& args) {
        switchedTo = args.empty() ? Value() : args[0].value();
        return rt::Arg();
      });
      shared = cls->make();
      cls->addClassMethod("sharedInstance",
                          [&](rt::Class&, const rt::Args&) { return rt::Arg(shared); });
    }
    logged().clear();
    start();
    ASSERT_TRUE(engine()->didInitializeComponents());
    EXPECT_EQ(logged().has(23210), c.linked);
    EXPECT_EQ(switchedTo, c.linked ? std::optional<Value>(Value(false)) : std::nullopt);
  }
}

}  // namespace

// The screen an event is stored with: the one its parameters name, else the screen shown when it
// was logged; an event forwarded from a tagging server names its own or none.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/recording_reporters_test_support.h"

namespace {

using platform::Value;

// Reporters showing one screen throughout.
class ShownScreen : public apmtest::RecordingReporters {
 public:
  // Gives "42/Home", which differs in both parts from the "7/Basket" that the cases name, so a mix
  // of the two would show.
  Value screenParameters() override {
    return Value{{Value("_si"), Value(int64_t{42})}, {Value("_sn"), Value("Home")}};
  }
};

class EventScreenTest : public apmtest::EngineTest {
 protected:
  // The reporters are replaced before start(), so that the engine starts with the shown screen
  // already in place.
  void SetUp() override {
    auto reporters = std::make_shared<ShownScreen>();
    // Has to come before the next line, which overwrites the services' reporters; afterwards this
    // would make the object point to itself.
    reporters->neutral = services_.reporters;
    services_.reporters = reporters;
    APMSetEngineServices(services_);
    start();
  }
  // The screen parameters of the stored event of that name, "-" for none.
  std::string screenOf(const std::string& name) {
    // Answers from the first row of the name, which is why every case logs under a name of its
    // own.
    for (const auto& row : rawEvents()) {
      if (row.rawEvent().name() != name) continue;
      const auto& p = row.rawEvent().parameters();
      auto part = [&](const char* key) {
        auto it = p.find(key);
        if (it == p.end()) return std::string("-");
        // Text is given as it is and anything else as an integer, so "_si" 7 with "_sn" "Basket"
        // reads "7/Basket".
        return it->second.stringValue() ? *it->second.stringValue()
                                        : std::to_string(it->second.int64Value());
      };
      return part("_si") + "/" + part("_sn");
    }
    // Kept distinct from "-/-", so that a lost event cannot pass for one stored without a screen.
    return "not stored";
  }
};

TEST_F(EventScreenTest, AnEventKeepsTheScreenItNamesElseGetsTheOneShown) {
  const double at = env().clock().now();
  const Value named{{Value("_si"), Value(int64_t{7})}, {Value("_sn"), Value("Basket")}};
  const Value plain{{Value("step"), Value(int64_t{2})}};
  struct Case {
    const char* label;
    // The lambdas capture the test's locals by reference, so they have to run while the test body
    // is still active, as the loop below does.
    std::function<void()> log;
    const char* name;
    const char* screen;
  };
  const Case cases[] = {
      {"internal, naming its screen",
       [&] { APMAnalytics::logInternalEventWithOrigin("auto", "level_a", named); }, "level_a",
       "7/Basket"},
      {"internal, naming none",
       [&] { APMAnalytics::logInternalEventWithOrigin("auto", "level_b", plain); }, "level_b",
       "42/Home"},
      {"timestamped, naming its screen",
       [&] { APMAnalytics::logInternalEventWithOrigin("auto", "level_c", at, named); }, "level_c",
       "7/Basket"},
      {"timestamped, with no parameters",
       [&] { APMAnalytics::logInternalEventWithOrigin("auto", "level_d", at, Value()); }, "level_d",
       "42/Home"},
      {"an ad event with no parameters",
       [&] {
         // Goes through the shared instance's method instead of the static call, and null
         // parameters still gain the shown screen.
         APMAnalytics::sharedInstance()->logInternalEventWithOriginOnInstance("am", "level_e",
                                                                              Value());
       },
       "level_e", "42/Home"},
      {"forwarded, naming its screen",
       [&] {
         APMAnalytics::logEventWithOrigin("app+sst", true, "level_f", named, at, false, true);
       },
       "level_f", "7/Basket"},
      {"forwarded, naming none",
       [&] {
         // "Home" is still being shown here, so "-/-" means that the screen was held back, not
         // that there was none to add.
         APMAnalytics::logEventWithOrigin("app+sst", true, "level_g", plain, at, false, true);
       },
       "level_g", "-/-"},
      {"forwarded, with no parameters",
       [&] {
         APMAnalytics::logEventWithOrigin("app+sst", true, "level_h", Value(), at, false, true);
       },
       "level_h", "-/-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.log();
    // Logging only queues the work, so the rows are read after the queues have run.
    env().drain();
    EXPECT_EQ(screenOf(c.name), c.screen);
  }
}

}  // namespace

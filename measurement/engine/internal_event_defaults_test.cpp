// Default event parameters on the events the engine makes itself: each carries every default,
// except that a campaign keeps only the "gad_" parameters of its own link.
#include "measurement/engine/engine_test_support.h"
#include "platform/appkit/application.h"
#include "platform/foundation/url.h"

namespace {

using platform::Value;

class InternalEventDefaultsTest : public apmtest::EngineTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(engine()->didInitializeComponents());
  }
  // Looks only at the first stored event of that name. A parameter it lacks comes back as an empty
  // Value, which a case may expect.
  Value parameterOf(const std::string& event, const std::string& name) {
    for (const auto& row : rawEvents()) {
      if (row.rawEvent().name() != event) continue;
      auto it = row.rawEvent().parameters().find(name);
      return it == row.rawEvent().parameters().end() ? Value() : it->second.object();
    }
    // Records a failure, so an event that was never stored cannot pass as one without the
    // parameter.
    ADD_FAILURE() << "no " << event << " stored";
    return Value();
  }
};

// The defaults are set and drained before either event is made. Becoming active logs the session
// start, and opening the link logs the campaign. The link has only utm_source, so the campaign
// shows no "gad_source" although a default exists for it.
TEST_F(InternalEventDefaultsTest, ASessionStartCarriesEveryDefaultAndACampaignNoneOfTheAdOnes) {
  APMAnalytics::setDefaultEventParameters(
      Value{{Value("tier"), Value("gold")}, {Value("gad_source"), Value("ads")}});
  env().drain();
  env().notifications().post(platform::appkit::NSApplicationDidBecomeActiveNotification);
  env().drain();
  APMAnalytics::handleOpenURL(*platform::URL::parse("app://open?utm_source=poster"), "manual");
  env().drain();
  struct Case {
    const char* event;
    Value tier;
    Value adSource;
  };
  const Case cases[] = {
      {"_s", Value("gold"), Value("ads")},
      {"_cmp", Value("gold"), Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    EXPECT_EQ(parameterOf(c.event, "tier"), c.tier);
    EXPECT_EQ(parameterOf(c.event, "gad_source"), c.adSource);
  }
}

}  // namespace

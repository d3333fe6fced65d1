// Who sees an event before it is stored: the interceptor takes public events only, with the
// screen they were logged on, and only while collection is on or the caller says to ignore it;
// listeners never see ad events, nor the ad-exposure events whatever their origin.
#include <optional>
#include <string>
#include <vector>

#include "measurement/engine/engine_test_support.h"

namespace {

using platform::Value;

class EventRoutesTest : public apmtest::EngineTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(engine()->didInitializeComponents());
  }
  bool stored(const std::string& name) {
    for (const auto& row : rawEvents())
      if (row.rawEvent().name() == name) return true;
    return false;
  }
  void useInterceptor() {
    APMAnalytics::setLogEventInterceptor(
        [this](const std::string&, const std::string& name, const Value& parameters, double) {
          intercepted_.emplace_back(name, parameters);
        });
  }
  std::vector<std::pair<std::string, Value>> intercepted_;
  std::vector<std::string> heard_;
};

TEST_F(EventRoutesTest, ListenersHearStoredEventsButNeverAdEvents) {
  auto token = APMAnalytics::addLogEventListener(
      [this](const APMEvent& event) { heard_.push_back(event.name()); });
  ASSERT_TRUE(token);
  struct Case {
    const char* origin;
    const char* name;
    bool heard;
  };
  const std::vector<Case> cases = {
      {"app", "level_up", true},
      {"auto", "_cmp_check", true},
      // Ad-exposure events are the ad library's, from whatever origin they come.
      {"app", "_xa", false},
      {"app", "_xu", false},
      {"am", "ad_reward", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    heard_.clear();
    APMAnalytics::logInternalEventWithOrigin(c.origin, c.name,
                                             Value{{Value("score"), Value(int64_t{4})}});
    env().drain();
    EXPECT_TRUE(stored(c.name));
    EXPECT_EQ(heard_, c.heard ? std::vector<std::string>{c.name} : std::vector<std::string>{});
  }
  APMAnalytics::removeLogEventListener(token);
}

TEST_F(EventRoutesTest, TheInterceptorTakesPublicEventsWhileCollectionIsOnOrIgnored) {
  useInterceptor();
  struct Case {
    const char* label;
    bool collectionOn;
    bool isPublic;
    bool ignoreEnabled;
    bool intercepted;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"public", true, true, false, true, false},
      // Internal events are stored as they come.
      {"internal", true, false, false, false, true},
      // Collection off: nothing stored, nothing handed over unless the caller ignores the switch.
      {"public, collection off", false, true, false, false, false},
      {"public, collection off but ignored", false, true, true, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    APMAnalytics::setAnalyticsEnabled(c.collectionOn);
    env().drain();
    intercepted_.clear();
    const std::string name = "level_step_" + std::to_string(n++);
    APMAnalytics::logEventWithOrigin("app", c.isPublic, name,
                                     Value{{Value("score"), Value(int64_t{4})}},
                                     env().clock().now(), c.ignoreEnabled, false);
    env().drain();
    ASSERT_EQ(intercepted_.size(), c.intercepted ? 1u : 0u);
    if (c.intercepted) {
      EXPECT_EQ(intercepted_[0].first, name);
      EXPECT_EQ(intercepted_[0].second[Value("score")], Value(int64_t{4}));
    }
    APMAnalytics::setAnalyticsEnabled(true);
    env().drain();
    EXPECT_EQ(stored(name), c.stored);
  }
}

// The interceptor gets the parameters the event would be stored with, the screen included.
TEST_F(EventRoutesTest, TheInterceptorGetsTheScreenTheEventWasLoggedOn) {
  useInterceptor();
  APMAnalytics::logEventWithName("level_complete", Value{{Value("score"), Value(int64_t{9})}});
  env().drain();
  APMAnalytics::logEventWithName(
      "screen_view",
      Value{{Value("screen_name"), Value("Basket")}, {Value("screen_class"), Value("BasketView")}});
  env().drain();
  APMAnalytics::logEventWithName("checkout_step", Value{{Value("score"), Value(int64_t{9})}});
  env().drain();
  ASSERT_EQ(intercepted_.size(), 2u);
  // Before any screen: its own parameters only.
  EXPECT_EQ(intercepted_[0].second, (Value{{Value("score"), Value(int64_t{9})}}));
  const Value& onScreen = intercepted_[1].second;
  EXPECT_EQ(onScreen[Value("score")], Value(int64_t{9}));
  EXPECT_EQ(onScreen[Value("_sn")], Value("Basket"));
  EXPECT_EQ(onScreen[Value("_sc")], Value("BasketView"));
  EXPECT_TRUE(onScreen[Value("_si")].isNumber());
}

}  // namespace

// A start made by the facade: the version the start names is the facade's own when it answers
// one as text, else the engine's; and the identity takes the app identifier the facade names.
#include <string>

#include "measurement/engine/engine_test_support.h"

namespace {

namespace rt = platform::runtime;
using platform::Value;

class FacadeStartTest : public apmtest::EngineTest {
 protected:
  void startFromTheFacade(const std::string& appID) {
    endLaunch();
    logged().clear();
    markFirstOpenDone();
    APMAnalytics::startWithAppID(appID, "fa", Value::map());
    env().drain();
  }
};

TEST_F(FacadeStartTest, TheStartNamesTheFacadesVersionWhenItAnswersOneAsText) {
  struct Case {
    const char* label;
    Value answer;  // null: the facade has no version method
    const char* line;
  };
  const Case cases[] = {
      {"a text", Value("11.2.0"), "Analytics v.11.2.0 started"},
      {"a number", Value(int64_t{11}), "Analytics v.130001000 started"},
      {"no method", Value(), "Analytics v.130001000 started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env().runtime().removeClass("RZRAnalytics");
    auto facade = env().runtime().defineClass("RZRAnalytics");
    if (!c.answer.isNull()) {
      facade->addClassMethod("topLevelVersion", [answer = c.answer](rt::Class&, const rt::Args&) {
        return rt::Arg(answer);
      });
    }
    startFromTheFacade("1:1234567890:macos:feedc0de");
    ASSERT_TRUE(APMMeasurement::hasSharedInstance());
    const auto* line = logged().find(23007);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->message, c.line);
    EXPECT_TRUE(logged().has(23222));
  }
}

// The facade's app identifier is the identity's from its start on, whether or not the service
// file named the same one.
TEST_F(FacadeStartTest, TheIdentityTakesTheAppIDTheFacadeStartsWith) {
  env().runtime().defineClass("RZRAnalytics");
  for (const char* appID : {"1:1234567890:macos:feedc0de", "1:555:macos:c0ffee"}) {
    SCOPED_TRACE(appID);
    identity_->dmpAppID = "1:1234567890:macos:feedc0de";
    startFromTheFacade(appID);
    EXPECT_EQ(identity_->dmpAppID, appID);
    EXPECT_EQ(identity_->origin, "fa");
    ASSERT_TRUE(APMMeasurement::hasSharedInstance());
    EXPECT_EQ(engine()->appID(), appID);
  }
}

}  // namespace

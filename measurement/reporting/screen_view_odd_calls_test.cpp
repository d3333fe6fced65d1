// Screen-view calls of odd shape: parameters that are no dictionary, questions asked before any
// screen or with only one answer wanted.
#include "measurement/reporting/screen_view_reporter.h"
#include "measurement/reporting/test_support.h"

namespace {

using platform::Value;

class ScreenViewOddCallsTest : public apmtest::ReportingTest {
 protected:
  std::shared_ptr<APMScreenViewReporter> reporter() {
    return APMScreenViewReporter::sharedInstance();
  }
};

// Parameters that are no dictionary name no screen: the view is logged without name or class.
TEST_F(ScreenViewOddCallsTest, ParametersThatAreNoDictionaryGiveAnUnnamedView) {
  for (const Value& parameters :
       {Value("screen_name=level_select"), Value(platform::List{Value("level_select")}), Value()}) {
    SCOPED_TRACE(parameters.description());
    host_->events.clear();
    reporter()->trackScreenWithParameters(parameters, env().clock().now());
    env().drain();
    const auto* view = host_->last("_vs");
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->has("_si"));
    EXPECT_FALSE(view->has("_sn"));
    EXPECT_FALSE(view->has("_sc"));
  }
}

TEST_F(ScreenViewOddCallsTest, QuestionsBeforeAnyScreenOrForOneAnswer) {
  EXPECT_EQ(reporter()->screenParameters(), Value::map());
  std::string name = "unchanged", screenClass = "unchanged";
  reporter()->getScreenName(&name, nullptr);
  EXPECT_EQ(name, "");
  reporter()->getScreenName(nullptr, &screenClass);
  EXPECT_EQ(screenClass, "");
  reporter()->getScreenName(nullptr, nullptr);

  reporter()->trackScreenWithParameters(
      Value{{Value("screen_name"), Value("level_select")}, {Value("screen_class"), Value("Menu")}},
      env().clock().now());
  env().drain();
  name.clear();
  screenClass.clear();
  reporter()->getScreenName(&name, nullptr);
  reporter()->getScreenName(nullptr, &screenClass);
  EXPECT_EQ(name, "level_select");
  EXPECT_EQ(screenClass, "Menu");
}

}  // namespace

// Conditional user property requests of odd shape, refused before they reach an engine: a
// query whose prefix or origin is no text names the kind it was, a clear needs a valid name.
#include "measurement/audiences/conditional_user_property_controller.h"
#include "measurement/base/test_support.h"

namespace {

using platform::Value;

class ConditionalPropertyOddRequestsTest : public apmtest::MeasurementTest {
 protected:
  static std::shared_ptr<APMConditionalUserPropertyController> controller() {
    return APMConditionalUserPropertyController::sharedInstance();
  }
};

TEST_F(ConditionalPropertyOddRequestsTest, AQueryByAValueThatIsNoTextNamesItsKind) {
  struct Case {
    Value value;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {Value(2.5), "number"},
      {Value(true), "number"},
      {Value(platform::Bytes{0x01}), "data"},
      {Value(platform::Date{0}), "date"},
      {Value::map(), "dictionary"},
      {Value(platform::List{Value("ti")}), "array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    for (bool asPrefix : {true, false}) {
      logged().clear();
      EXPECT_FALSE(controller()->conditionalUserPropertiesWithNamePrefix(
          asPrefix ? c.value : Value(), asPrefix ? Value() : c.value));
      const auto* line = logged().find(asPrefix ? 11003 : 11004);
      ASSERT_TRUE(line);
      ASSERT_EQ(line->contexts.size(), 1u);
      EXPECT_EQ(line->contexts[0].text(), c.kind);
    }
  }
}

TEST_F(ConditionalPropertyOddRequestsTest, AClearNeedsAValidName) {
  for (const std::string& name : {std::string(), std::string(100, 'n')}) {
    SCOPED_TRACE(name);
    auto cleared = controller()->clearConditionalUserPropertyWithClearEvent(std::nullopt, name);
    ASSERT_FALSE(cleared.ok());
    EXPECT_EQ(cleared.error().code, 11016);
  }
  // A valid name passes the check and is refused only for want of an engine.
  auto cleared = controller()->clearConditionalUserPropertyWithClearEvent(std::nullopt, "tier");
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error().code, 11021);
}

}  // namespace

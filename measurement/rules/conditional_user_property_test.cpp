/*
 * Tests the validity check by taking a property that passes and replacing some of its fields from
 * a table. One test moves the two times across their limits and also looks for the logged code;
 * the other varies origin, name and value and looks at the result alone.
 */
#include "measurement/rules/conditional_user_property.h"

#include <cmath>
#include <limits>

#include "measurement/base/test_support.h"

namespace {

class ConditionalUserPropertyValidationTest : public apmtest::MeasurementTest {};

// Passes all the rules, so a refusal comes from the fields a case replaces.
APMConditionalUserProperty valid() {
  APMConditionalUserProperty p;
  p.setOrigin("exr");
  p.setName("tier");
  p.setValue(APMValue("gold"));
  p.setTriggerTimeout(60);
  p.setTimeToLive(3600);
  return p;
}

TEST_F(ConditionalUserPropertyValidationTest, TimesMustLieWithinAMillisecondAnd180Days) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double timeout, ttl;
    bool ok;
    int64_t code;
  };
  // The second row sits on both limits and passes, so they are inclusive. The timeout is checked
  // first, so rows expecting 11001 need a good timeout.
  for (const Case& c : {Case{0, 3600, false, 11000}, Case{15552000, 0.001, true, 0},
                        Case{15552000.5, 1, false, 11000}, Case{1, 0.0009, false, 11001},
                        Case{nan, 1, false, 11000}, Case{inf, 1, false, 11000},
                        Case{1, nan, false, 11001}, Case{1, -inf, false, 11001}}) {
    SCOPED_TRACE(testing::Message() << c.timeout << " " << c.ttl);
    // Without this, a code logged by an earlier row could satisfy the check for this one.
    logged().clear();
    auto p = valid();
    p.setTriggerTimeout(c.timeout);
    p.setTimeToLive(c.ttl);
    EXPECT_EQ(APMIsValidConditionalUserProperty(p), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(logged().has(c.code));
    }
  }
}

TEST_F(ConditionalUserPropertyValidationTest, OriginNameAndValueFollowTheValidator) {
  struct Case {
    std::string origin, name;
    std::optional<APMValue> value;
    bool ok;
  };
  // An origin of 32 characters passes and one of 33 fails. An absent value passes where an empty
  // string does not.
  for (const Case& c : {Case{"exr", "tier", std::nullopt, true},
                        Case{std::string(33, 'o'), "", APMValue("x"), false},
                        Case{std::string(32, 'o'), "tier", APMValue("x"), true},
                        Case{"exr", std::string(25, 'n'), APMValue("x"), false},
                        Case{"exr", "tier", APMValue(std::string(37, 'v')), false},
                        Case{"exr", "tier", APMValue(""), false}}) {
    SCOPED_TRACE(c.origin + "/" + c.name);
    auto p = valid();
    p.setOrigin(c.origin);
    p.setName(c.name);
    p.setValue(c.value);
    EXPECT_EQ(APMIsValidConditionalUserProperty(p), c.ok);
  }
}

}  // namespace

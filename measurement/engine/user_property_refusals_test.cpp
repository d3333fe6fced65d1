// User properties the entry refuses that other tables leave out: reserved names of number
// properties, internal values past their length, empty values. None reaches a row; the error
// event names the property and the rule, or there is none when the rule has no error event.
#include <functional>
#include <string>
#include <vector>

#include "measurement/engine/engine_test_support.h"
#include "measurement/rules/data_type_validator.h"

namespace {

using platform::Value;

class UserPropertyRefusalsTest : public apmtest::EngineTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(engine()->didInitializeComponents());
  }
  bool stored(const std::string& name) {
    auto found = onDatabaseQueue([&] { return engine()->database()->userAttributeWithName(name); });
    return found.ok() && found->has_value();
  }
};

TEST_F(UserPropertyRefusalsTest, ARefusedPropertyIsNotStoredAndItsErrorEventNamesTheRule) {
  const std::string tooLong(APMDataTypeUserAttributeMaxValueLength + 1, 'x');
  struct Case {
    const char* label;
    std::function<void()> call;
    const char* name;
    int64_t errorCode;  // the "_err" event's code, 0: none
    int64_t length;     // its "_el" parameter, the refused value's length; 0: none
  };
  const std::vector<Case> cases = {
      {"a number property with a reserved prefix",
       [] { APMAnalytics::setUserAttributeNumber(Value(int64_t{7}), "ga_level"); }, "ga_level", 15,
       0},
      {"an internal text past its length",
       [&] { APMAnalytics::setInternalUserProperty(Value(tooLong), "_tier", "auto"); }, "_tier", 7,
       static_cast<int64_t>(tooLong.size())},
      {"an internal empty text",
       [] { APMAnalytics::setInternalUserProperty(Value(""), "_tier", "auto"); }, "_tier", 0, 0},
      {"a public empty text", [] { APMAnalytics::setUserPropertyString(Value(""), "tier"); },
       "tier", 0, 0},
      // The same calls within the rules are stored.
      {"a number property",
       [] { APMAnalytics::setUserAttributeNumber(Value(int64_t{7}), "level"); }, nullptr, 0, 0},
      {"an internal text",
       [] { APMAnalytics::setInternalUserProperty(Value("gold"), "_tier", "auto"); }, nullptr, 0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto before = storedErrorCodes();
    c.call();
    env().drain();
    if (c.name) {
      EXPECT_FALSE(stored(c.name));
    }
    const auto codes = storedErrorCodes();
    ASSERT_EQ(codes.size(), before.size() + (c.errorCode ? 1 : 0));
    if (!c.errorCode) continue;
    EXPECT_EQ(codes.back(), c.errorCode);
    const auto rows = rawEvents();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if (it->rawEvent().name() != "_err") continue;
      const auto& p = it->rawEvent().parameters();
      ASSERT_TRUE(p.count("_ev"));
      EXPECT_EQ(*p.at("_ev").stringValue(), c.name);
      EXPECT_EQ(p.count("_el") ? p.at("_el").int64Value() : 0, c.length);
      break;
    }
  }
  EXPECT_TRUE(stored("level"));
  EXPECT_TRUE(stored("_tier"));
}

}  // namespace

// An options object is equal to itself in every state it can be in, and to its copy unless its
// analytics switches were frozen from another dictionary than the Info.plist.
#include <gtest/gtest.h>

#include <functional>

#include "core/core_test_fixture.h"
#include "core/options.h"

namespace {

class OptionsSelfEqualityTest : public coretest::CoreTest {};

TEST_F(OptionsSelfEqualityTest, OptionsAreEqualToThemselvesAndToTheirCopies) {
  const platform::Value info{{"API_KEY", "key-7"},
                             {"DAVAZI_APP_ID", "1:777:ios:cafe"},
                             {"MESSAGING_SENDER_ID", "777000"},
                             {"PROJECT_ID", "harbour"}};
  struct Case {
    const char* label;
    std::function<void(RZROptions&)> shape;
    bool copyEqual;  // a copy computes its analytics switches again, from the Info.plist
  };
  const Case cases[] = {
      {"as read", [](RZROptions&) {}, true},
      {"with an app group", [](RZROptions& o) { o.setAppGroupID(std::string("group.harbour")); },
       true},
      {"with switches read from the Info.plist",
       [](RZROptions& o) { (void)o.analyticsOptionsDictionary(); }, true},
      {"with switches frozen from another dictionary",
       [](RZROptions& o) {
         o.analyticsOptionsDictionaryWithInfoDictionary(
             platform::Value{{kRZRIsMeasurementEnabled, false}});
       },
       false},
      {"locked for editing", [](RZROptions& o) { o.setEditingLocked(true); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto options = RZROptions::initInternalWithOptionsDictionary(info);
    c.shape(*options);
    EXPECT_TRUE(options->isEqualToOptions(*options));
    auto copy = options->copy();
    EXPECT_TRUE(copy->isEqualToOptions(*copy));
    EXPECT_EQ(copy->isEqualToOptions(*options), c.copyEqual);
    EXPECT_EQ(options->isEqualToOptions(*copy), c.copyEqual);
    // The hash leaves the switches out.
    EXPECT_EQ(copy->hash(), options->hash());
  }
}

}  // namespace

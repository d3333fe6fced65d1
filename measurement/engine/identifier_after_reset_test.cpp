// The app instance identifier a reset chose, kept for the next start when the reset could not
// finish: the start takes it once; an empty one is no identifier and is never taken.
#include <optional>
#include <string>
#include <vector>

#include "measurement/engine/engine_test_support.h"

namespace {

class IdentifierAfterResetTest : public apmtest::EngineTest {};

TEST_F(IdentifierAfterResetTest, TheStartTakesAKeptIdentifierOnlyWhenItHoldsOne) {
  struct Case {
    const char* label;
    std::optional<std::string> kept;
    std::string used;                  // by the identity after the start
    std::optional<std::string> after;  // kept after the start
  };
  const std::string own = "0123456789ABCDEF0123456789ABCDEF";
  const std::string chosen = "00112233445566778899AABBCCDDEEFF";
  const std::vector<Case> cases = {
      {"one kept", chosen, chosen, std::nullopt},
      {"none kept", std::nullopt, own, std::nullopt},
      {"an empty one kept", "", own, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    endLaunch();
    identity_->instanceID = own;
    APMAnalytics::setAppInstanceIDAfterReset(c.kept);
    start();
    EXPECT_EQ(identity_->instanceID, c.used);
    EXPECT_EQ(APMAnalytics::appInstanceIDAfterReset(), c.after);
  }
}

}  // namespace

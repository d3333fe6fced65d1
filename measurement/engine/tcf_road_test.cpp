// The engine runs the TCF client at start-up and before each upload: a change of the TCF values
// becomes one stored "_tcf" event.
#include <gtest/gtest.h>

#include "measurement/base/user_defaults.h"
#include "measurement/engine/engine_test_support.h"

namespace {

using apmtest::EngineTest;
using platform::Value;

TEST_F(EngineTest, AChangeOfTheTCFValuesIsStoredAsOneTCFEvent) {
  auto defaults = APMUserDefaults::sharedUserDefaults();
  defaults->setObject(Value(300), "IABTCF_CmpSdkID");
  defaults->setObject(Value(1), "IABTCF_gdprApplies");
  start();
  size_t tcf = 0;
  for (const auto& row : rawEvents()) {
    if (row.rawEvent().name() != "_tcf") continue;
    ++tcf;
    EXPECT_EQ(row.rawEvent().origin(), "auto");
    EXPECT_TRUE(row.rawEvent().parameters().contains("_tcfd"));
  }
  EXPECT_EQ(tcf, 1u);
}

}  // namespace

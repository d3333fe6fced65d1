// User data for on-device conversion reaches the engine through the reporters installed when
// it is handed in: a set of services installed without reporters takes it nowhere, and
// nothing is cached or asked for it.
#include <string>
#include <vector>

#include "measurement/engine/on_device_conversion_engine_test_support.h"

namespace {

using apmtest::OnDeviceConversionTest;
using platform::Value;

TEST_F(OnDeviceConversionTest, UserDataWithoutInstalledReportersGoesNowhere) {
  struct Case {
    const char* label;
    bool reporters;
    const char* address;
    size_t queries;  // in all, after this case
  };
  const std::vector<Case> cases = {
      {"no reporters", false, "ana@example.com", 0},
      {"the reporters again", true, "bob@example.com", 1},
  };
  startLinked();
  const APMEngineServices withReporters = services_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    APMEngineServices installed = withReporters;
    if (!c.reporters) installed.reporters = nullptr;
    APMSetEngineServices(installed);
    logged().clear();
    userData(Value{{Value("email_address"), Value(c.address)}}, c.queries);
    EXPECT_EQ(queries().size(), c.queries);
    EXPECT_EQ(logged().has(23225), c.reporters);
    const Value cached = engine()->persistedConfig()->PSMHashedInputData();
    EXPECT_EQ(cached,
              c.reporters ? Value(apmtest::bytesOfText(std::string("1:") + c.address)) : Value());
  }
  const auto sent = queries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::string(sent[0].body.begin(), sent[0].body.end()), "query=1:bob@example.com");
}

}  // namespace

// Hashed addresses the Dart side hands for on-device conversion that are not hexadecimal:
// that key alone is left out, the others still reach the engine.
#include <gtest/gtest.h>

#include "measurement/engine/recording_reporters_test_support.h"
#include "plugins/framework/analytics_plugin_test_support.h"

namespace plugins::framework {
namespace {

using platform::Value;

class ConversionHashTest : public plugintest::AnalyticsPluginFixture {
 protected:
  ConversionHashTest() {
    services_.reporters = reporters_;
    APMSetEngineServices(services_);
    configureDefaultApp();
  }
  std::shared_ptr<apmtest::RecordingReporters> reporters_ =
      std::make_shared<apmtest::RecordingReporters>();
};

TEST_F(ConversionHashTest, AHashedEmailThatIsNotHexadecimalIsLeftOut) {
  const Value phone{{"hashed_phone_number", Value(platform::Bytes{0xAB})}};
  for (const char* hashed : {"abc", "zz", "0g", "\xC3\xA9"}) {
    SCOPED_TRACE(hashed);
    reporters_->userData.clear();
    EXPECT_EQ(
        call("initiateOnDeviceConversionMeasurement",
             Value::list({Value{{"hashedEmailAddress", hashed}, {"hashedPhoneNumber", "ab"}}})),
        platform::List{Value()});
    EXPECT_EQ(reporters_->userData, std::vector<Value>{phone});
  }
}

}  // namespace
}  // namespace plugins::framework

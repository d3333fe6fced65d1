// Deep-link addresses of odd form: a service base that makes no address, and debug links whose
// query holds nothing.
#include <gtest/gtest.h>

#include "measurement/base/test_support.h"
#include "measurement/reporting/deferred_deep_link.h"

namespace {

using platform::Value;

class DeepLinkOddAddressesTest : public apmtest::MeasurementTest {};

// A service base that makes no valid address asks nothing of the service, and says so.
TEST_F(DeepLinkOddAddressesTest, AServiceBaseThatMakesNoAddressAsksNothing) {
  APMDeferredDeepLinkContext context;
  context.resettableDeviceID = "AB-12";
  context.appID = "com.example.shop";
  struct Case {
    const char* base;
    bool valid;
  };
  for (const Case& c :
       {Case{"https://attribution.test", true}, Case{"http://[::1", false}, Case{"", false}}) {
    SCOPED_TRACE(c.base);
    logged().clear();
    context.serviceBase = c.base;
    EXPECT_EQ(APMDeferredDeepLinkURL(context, 0).has_value(), c.valid);
    EXPECT_EQ(logged().has(23198), !c.valid);
  }
}

// A debug link whose query holds no pair leaves the debug mode and the preview header as they
// were.
TEST_F(DeepLinkOddAddressesTest, ADebugLinkWithAnEmptyQueryChangesNothing) {
  APMHandleSSTDebugModeWithURL(
      *platform::URL::parse("app://x?sst_debug_enable=1&sst_preview_key=pk1"));
  const Value headers = APMSSTPreviewHeaders();
  ASSERT_FALSE(headers.isNull());
  logged().clear();
  for (const char* url : {"app://x?", "app://x?&&", "app://x"}) {
    SCOPED_TRACE(url);
    APMHandleSSTDebugModeWithURL(*platform::URL::parse(url));
    EXPECT_EQ(APMSSTPreviewHeaders(), headers);
    EXPECT_FALSE(logged().has(24007));
  }
}

}  // namespace

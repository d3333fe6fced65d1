// An event of a library's origin reaches the listener of that origin, and the external
// listener only for "_vs"; with listeners of other origins alone it reaches nobody.
#include <gtest/gtest.h>

#include "analytics/analytics_connector.h"
#include "measurement/engine/engine_test_support.h"

namespace {

using platform::Value;

class Heard : public RZRAnalyticsInteropListener {
 public:
  std::vector<std::string> names;
  void messageTriggered(const std::string& name, const Value&) override { names.push_back(name); }
};

class ConnectorUnheardOriginTest : public apmtest::EngineTest {
 protected:
  void SetUp() override { start(); }
};

TEST_F(ConnectorUnheardOriginTest, AnEventOfAnOriginNoListenerServesReachesNobody) {
  struct Case {
    const char* name;
    std::vector<std::string> listening;  // the origins listened to, each by a listener of its own
    std::string origin;                  // of the "_vs" event logged
    const char* heardBy;                 // the listener that hears it, or none
  };
  const Case cases[] = {
      {"only the crash listener, an event of another library", {"crash"}, "auto", nullptr},
      {"the crash and in-app listeners, an event of another library",
       {"crash", "iam"},
       "auto",
       nullptr},
      {"the crash listener, an event of its own origin", {"crash"}, "crash", "crash"},
      {"the external listener beside them, an event of another library",
       {"crash", "exr"},
       "auto",
       "exr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connector = std::make_shared<RZRAnalyticsConnector>();
    std::map<std::string, std::shared_ptr<Heard>> listeners;
    for (const auto& origin : c.listening) {
      listeners[origin] = std::make_shared<Heard>();
      connector->registerAnalyticsListener(listeners[origin], origin);
    }
    APMAnalytics::logInternalEventWithOrigin(c.origin, "_vs", Value::map());
    env().drain();
    for (const auto& [origin, heard] : listeners) {
      SCOPED_TRACE(origin);
      const bool hears = c.heardBy && origin == c.heardBy;
      EXPECT_EQ(heard->names, hears ? std::vector<std::string>{"_vs"} : std::vector<std::string>{});
    }
    for (const auto& origin : c.listening) connector->unregisterAnalyticsListenerWithOrigin(origin);
  }
}

}  // namespace

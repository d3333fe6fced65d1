// What other libraries hand the connector that it cannot use: an event or clear event whose
// name no event may have, a conditional property with a key that is not text, and events of
// other origins that no listener may hear. Each is refused with its reason and nothing is
// stored or heard.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analytics/analytics_connector.h"
#include "measurement/engine/engine_test_support.h"

namespace {

using platform::Value;

class Heard : public RZRAnalyticsInteropListener {
 public:
  std::vector<std::string> names;
  void messageTriggered(const std::string& name, const Value&) override { names.push_back(name); }
};

class ConnectorRefusalsTest : public apmtest::EngineTest {
 protected:
  void SetUp() override {
    start();
    connector_ = std::make_shared<RZRAnalyticsConnector>();
  }
  Value property() const {
    return Value{
        {Value("name"), Value("tier")},       {Value("origin"), Value("exr")},
        {Value("value"), Value("gold")},      {Value("triggerEventName"), Value("level_complete")},
        {Value("triggerTimeout"), Value(60)}, {Value("timeToLive"), Value(3600)}};
  }
  bool stored(const std::string& name) {
    return onDatabaseQueue(
        [&] { return engine()->database()->conditionalUserPropertyWithName(name)->has_value(); });
  }
  std::shared_ptr<RZRAnalyticsConnector> connector_;
};

TEST_F(ConnectorRefusalsTest, APropertyWithAnEventNoEventMayBeOrAKeyThatIsNotTextIsRefused) {
  struct Case {
    const char* name;
    Value key;
    Value value;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"an empty event name", Value("triggeredEvent"),
       Value{{Value("origin"), Value("exr")}, {Value("name"), Value("")}}, "Invalid event: "},
      {"an event name too long", Value("expiredEvent"),
       Value{{Value("origin"), Value("exr")}, {Value("name"), Value(std::string(100, 'e'))}},
       nullptr},
      {"a key that is a number", Value(7), Value("x"), "Unknown conditional user property key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value dictionary = property();
    dictionary.set(c.key, c.value);
    auto status = connector_->setConditionalUserProperty(dictionary);
    ASSERT_FALSE(status.ok());
    if (c.reason) {
      EXPECT_EQ(status.error().description, c.reason);
    } else {
      EXPECT_EQ(status.error().description.rfind("Invalid event: ", 0), 0u);
    }
    env().drain();
    EXPECT_FALSE(stored("tier"));
  }
  // The same property without the bad part is stored.
  ASSERT_TRUE(connector_->setConditionalUserProperty(property()).ok());
  env().drain();
  EXPECT_TRUE(stored("tier"));
}

TEST_F(ConnectorRefusalsTest, AClearEventNoEventMayBeIsRefusedAndThePropertyStays) {
  ASSERT_TRUE(connector_->setConditionalUserProperty(property()).ok());
  env().drain();
  const size_t before = rawEvents().size();
  for (const std::string& name : {std::string(41, 'c'), std::string(100, 'c')}) {
    SCOPED_TRACE(name);
    auto status = connector_->clearConditionalUserProperty("tier", "exr", name, Value::map());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().description, "Invalid clear event: " + name);
    env().drain();
    EXPECT_TRUE(stored("tier"));
    EXPECT_EQ(rawEvents().size(), before);
  }
}

// Events of another library's origin reach the "exr" listener only for the names it may
// hear, and nobody when no such listener is registered.
TEST_F(ConnectorRefusalsTest, EventsOfOtherOriginsReachOnlyAnExternalListenerAllowedThem) {
  auto exr = std::make_shared<Heard>();
  APMAnalytics::logInternalEventWithOrigin("auto", "_vs", Value::map());
  env().drain();
  connector_->registerAnalyticsListener(exr, "exr");
  APMAnalytics::logInternalEventWithOrigin("auto", "level_up", Value::map());
  APMAnalytics::logInternalEventWithOrigin("auto", "_vs", Value::map());
  env().drain();
  EXPECT_EQ(exr->names, std::vector<std::string>{"_vs"});
}

// An event of a library's origin reaches the listener of that origin, and the external
// listener only for "_vs"; with listeners of other origins alone it reaches nobody.
TEST_F(ConnectorRefusalsTest, AnEventOfAnOriginNoListenerServesReachesNobody) {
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

/*
 * Runs the connector against a live engine and checks what it lets through, stops or changes.
 * Calls go in through the interop methods, or past them into the engine where the connector itself
 * would refuse the input, and the outcome is read from stored raw events, the database or a
 * recording listener. Work is queued, so stored state and listeners are looked at after
 * env().drain(), while the statuses of the conditional property calls can be checked at once. The
 * rule table at the start uses no fixture and asks the predicates directly.
 */
#include "analytics/analytics_connector.h"

#include <gtest/gtest.h>

#include "analytics/analytics.h"
#include "analytics/connector_utils.h"
#include "core/app.h"
#include "core/component_container.h"
#include "core/core_test_fixture.h"
#include "core/options.h"
#include "measurement/engine/engine_test_support.h"

namespace {

using platform::Value;
using U = RZRConnectorUtils;

TEST(ConnectorRulesTest, RuleTable) {
  struct Case {
    const char* what;
    bool actual, expected;
  };
  const Value dbg{{Value("_dbg"), Value(1)}};
  // Rows stand close to their opposites to pin a rule's edge: _ltv_USD is refused but _ltv_usd and
  // _ltv_USDX pass, _cc5 is refused where _cc6 passes, and _ln passes for iam and msg but not for
  // exr.
  const Case cases[] = {
      {"_iap without parameters", U::shouldLogEventWithName("_iap", Value()), false},
      {"_cmp without parameters", U::shouldLogEventWithName("_cmp", Value()), true},
      {"a _dbg key blocks any event", U::shouldLogEventWithName("level_complete", dbg), false},
      {"empty name", U::shouldLogEventWithName("", Value()), false},
      {"origin app", U::isOriginAllowed("app"), false},
      {"origin msg", U::isOriginAllowed("msg"), true},
      {"_ln for iam", U::isUserPropertyAllowed("_ln", "iam"), true},
      {"_ln for msg", U::isUserPropertyAllowed("_ln", "msg"), true},
      {"_ln for exr", U::isUserPropertyAllowed("_ln", "exr"), false},
      {"_ltv_ capitals", U::isUserPropertyAllowed("_ltv_USD", "exr"), false},
      {"_ltv_ lower case", U::isUserPropertyAllowed("_ltv_usd", "exr"), true},
      {"_ltv_ four capitals", U::isUserPropertyAllowed("_ltv_USDX", "exr"), true},
      {"empty property name", U::isUserPropertyAllowed("", "exr"), false},
      {"_r parameter", U::shouldLogEventWithName("level_complete", Value{{Value("_r"), Value(1)}}),
       false},
      {"other parameters",
       U::shouldLogEventWithName("level_complete", Value{{Value("a"), Value(1)}}), true},
      {"_cc5", U::isUserPropertyAllowed("_cc5", "exr"), false},
      {"_cc6", U::isUserPropertyAllowed("_cc6", "exr"), true},
      {"_cc12", U::isUserPropertyAllowed("_cc12", "exr"), true},
      {"_sid blocked", U::isUserPropertyAllowed("_sid", "exr"), false},
      {"query _fot", U::isUserPropertyAllowedForQuery("_fot"), true},
      {"query public", U::isUserPropertyAllowedForQuery("tier"), true},
      {"query _sid", U::isUserPropertyAllowedForQuery("_sid"), false},
      {"query empty", U::isUserPropertyAllowedForQuery(""), false},
      {"app origin", U::isAppOrigin("app"), true},
      {"app+sst origin", U::isAppOrigin("app+sst"), true},
      {"application origin", U::isAppOrigin("application"), false},
      {"fa origin", U::isAppOrigin("fa"), false},
      {"_vs for iam", U::isEventNameAllowedForListenerOrigin("_vs", "iam"), false},
      {"screen_view for exr", U::isEventNameAllowedForListenerOrigin("screen_view", "exr"), false},
      {"_vs for exr", U::isEventNameAllowedForListenerOrigin("_vs", "exr"), true},
      {"_xa hidden", U::isEventNameAllowedForListeners("_xa"), false},
      {"dyl listener", U::isListenerOriginAllowed("dyl"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
  // The size pins the whole hidden set, so adding or dropping a name fails here even when no row
  // above mentions it.
  EXPECT_EQ(U::hiddenEventNames().size(), 14u);
}

// A conditional property of another library, waiting for its trigger event.
Value tierProperty() {
  // The tests copy this and change single keys, so it has to be acceptable as it stands; a fault
  // in the base would make a refusal look right for the wrong reason.
  return Value{{Value("name"), Value("tier")},
               {Value("origin"), Value("exr")},
               {Value("value"), Value("gold")},
               {Value("triggerTimeout"), Value(60)},
               {Value("triggerEventName"), Value("level_complete")},
               {Value("timeToLive"), Value(3600)}};
}

// Both lists grow in the same call, so names[i] and parameters[i] belong to one event. There is no
// lock, and the tests read them only after a drain.
class RecordingListener : public RZRAnalyticsInteropListener {
 public:
  std::vector<std::string> names;
  std::vector<Value> parameters;
  void messageTriggered(const std::string& name, const Value& p) override {
    names.push_back(name);
    parameters.push_back(p);
  }
};

class ConnectorTest : public apmtest::EngineTest {
 protected:
  void SetUp() override {
    start();
    // The connector must be owned by a shared_ptr: its class derives from enable_shared_from_this,
    // and shared_from_this() has no owner to return for an object made on the stack.
    connector_ = std::make_shared<RZRAnalyticsConnector>();
  }
  // Walks all stored raw events and copies out those with the name, in stored order. An empty
  // result is how the tests see that an event was dropped, which holds only once the queues are
  // drained.
  std::vector<APMEvent> events(const std::string& name) {
    std::vector<APMEvent> out;
    for (const auto& row : rawEvents())
      if (row.rawEvent().name() == name) out.push_back(row.rawEvent());
    return out;
  }
  std::shared_ptr<RZRAnalyticsConnector> connector_;
};

// Three calls with three outcomes: msg may log _cmp and gets a _cis tag, app is refused as an
// origin, and exr's _ae is stored with an _r of 1. That leaves one _cmp, the one from msg.
TEST_F(ConnectorTest, EventsAreFilteredAndTagged) {
  connector_->logEventWithOrigin("msg", "_cmp", Value());
  connector_->logEventWithOrigin("app", "_cmp", Value());
  connector_->logEventWithOrigin("exr", "_ae", Value::map());
  env().drain();
  auto campaigns = events("_cmp");
  ASSERT_EQ(campaigns.size(), 1u);
  EXPECT_EQ(campaigns[0].origin(), "msg");
  EXPECT_EQ(*campaigns[0].parameters().at("_cis").stringValue(), "msg_integration");
  auto engagements = events("_ae");
  ASSERT_EQ(engagements.size(), 1u);
  EXPECT_EQ(engagements[0].parameters().at("_r").int64Value(), 1);
}

TEST_F(ConnectorTest, CampaignEventsOfIntegrationsAreTaggedAndBlockedOnesDropped) {
  struct Case {
    const char* origin;
    Value parameters;
    const char* tag;  // none: no tag
    bool stored;
  };
  // Events are matched to rows by origin below, so each stored row needs an origin of its own. The
  // two crash rows can share one because both expect 0 events.
  const Case cases[] = {
      {"msg", Value::map(), "msg_integration", true},
      {"dyl", Value::map(), "dyl_integration", true},
      {"iam", Value::map(), "iam_integration", true},
      {"rcf", Value::map(), "rcf_integration", true},
      {"exr", Value::map(), nullptr, true},
      {"crash", Value{{Value("_r"), Value(1)}}, nullptr, false},
      {"crash", Value{{Value("_dbg"), Value(1)}}, nullptr, false},
  };
  for (const auto& c : cases) connector_->logEventWithOrigin(c.origin, "_cmp", c.parameters);
  env().drain();
  for (const auto& c : cases) {
    std::vector<APMEvent> campaigns;
    for (const auto& event : events("_cmp"))
      if (event.origin() == c.origin) campaigns.push_back(event);
    ASSERT_EQ(campaigns.size(), c.stored ? 1u : 0u) << c.origin;
    if (!c.stored) continue;
    if (c.tag) {
      ASSERT_TRUE(campaigns[0].parameters().contains("_cis")) << c.origin;
      EXPECT_EQ(*campaigns[0].parameters().at("_cis").stringValue(), c.tag);
    } else {
      EXPECT_FALSE(campaigns[0].parameters().contains("_cis")) << c.origin;
    }
  }
}

// Traced for four events: level_complete from app+sst goes to iam and exr, _xa is hidden from
// both, _vs goes to exr but is refused for iam, and checkout_step from iam goes to iam alone.
TEST_F(ConnectorTest, ListenersReceiveTheirOriginsAndAppEvents) {
  auto iam = std::make_shared<RecordingListener>();
  auto exr = std::make_shared<RecordingListener>();
  auto dyl = std::make_shared<RecordingListener>();
  // dyl is no allowed listener origin, so this registration must have no effect, even for app
  // events that the other two hear.
  connector_->registerAnalyticsListener(dyl, "dyl");
  connector_->registerAnalyticsListener(iam, "iam");
  connector_->registerAnalyticsListener(exr, "exr");
  const Value parameters{
      {Value("score"), Value(5)}, {Value("ratio"), Value(0.5)}, {Value("tier"), Value("gold")}};
  APMAnalytics::logInternalEventWithOrigin("app+sst", "level_complete", parameters);
  APMAnalytics::logInternalEventWithOrigin("auto", "_xa", Value::map());
  APMAnalytics::logInternalEventWithOrigin("auto", "_vs", Value::map());
  APMAnalytics::logInternalEventWithOrigin("iam", "checkout_step", Value::map());
  env().drain();
  EXPECT_EQ(iam->names, (std::vector<std::string>{"level_complete", "checkout_step"}));
  EXPECT_EQ(exr->names, (std::vector<std::string>{"level_complete", "_vs"}));
  EXPECT_TRUE(dyl->names.empty());
  ASSERT_FALSE(iam->parameters.empty());
  // Whole numbers, fractions and texts reach the listener as they were logged.
  for (const auto& [key, value] : *parameters.mapIf())
    EXPECT_EQ(iam->parameters[0][key], value) << key.asString();

  connector_->unregisterAnalyticsListenerWithOrigin("iam");
  connector_->unregisterAnalyticsListenerWithOrigin("exr");
  APMAnalytics::logInternalEventWithOrigin("app", "level_complete", Value::map());
  env().drain();
  EXPECT_EQ(iam->names.size(), 2u);
  EXPECT_EQ(exr->names.size(), 2u);
}

// Names the engine itself hands to listeners, but kept from other libraries.
TEST_F(ConnectorTest, HiddenNamesReachNoListener) {
  auto iam = std::make_shared<RecordingListener>();
  connector_->registerAnalyticsListener(iam, "iam");
  // Each pair uses iam's own origin or app, both of which iam normally hears, so only the name can
  // be what stops the event.
  const std::pair<const char*, const char*> hidden[] = {
      {"iam", "_aq"}, {"iam", "_exp_set"}, {"app", "campaign_details"}, {"app", "_ug"}};
  for (const auto& [origin, name] : hidden)
    APMAnalytics::logInternalEventWithOrigin(origin, name, Value::map());
  // An event that must arrive shows that the listener is live; without it an empty list would
  // prove nothing.
  APMAnalytics::logInternalEventWithOrigin("iam", "checkout_step", Value::map());
  env().drain();
  EXPECT_EQ(iam->names, (std::vector<std::string>{"checkout_step"}));
}

// A subscription left over from the first registration would deliver checkout_step twice. The
// connector has room for one engine listener token for its whole table, so a change to when it is
// taken or given back is caught here.
TEST_F(ConnectorTest, AListenerRegisteredAgainHearsEachEventOnce) {
  auto iam = std::make_shared<RecordingListener>();
  connector_->registerAnalyticsListener(iam, "iam");
  connector_->unregisterAnalyticsListenerWithOrigin("iam");
  connector_->registerAnalyticsListener(iam, "iam");
  APMAnalytics::logInternalEventWithOrigin("iam", "checkout_step", Value::map());
  env().drain();
  EXPECT_EQ(iam->names, (std::vector<std::string>{"checkout_step"}));
}

TEST_F(ConnectorTest, UserPropertiesOfOtherLibrariesAreFilteredByOriginAndName) {
  struct Case {
    const char* origin;
    const char* name;
    bool stored;
  };
  // Every row has a different property name because the lookup goes by name alone: a refused row
  // sharing tier with the first would look stored. The middle three are refused for their origin,
  // the last for its name.
  const Case cases[] = {
      {"exr", "tier", true},   {"app", "rank", false}, {"auto", "badge", false},
      {"am", "league", false}, {"exr", "_sid", false},
  };
  for (const auto& c : cases) connector_->setUserPropertyWithOrigin(c.origin, c.name, Value("x"));
  env().drain();
  for (const auto& c : cases) {
    auto found =
        onDatabaseQueue([&] { return engine()->database()->userAttributeWithName(c.name); });
    // The lookup returns a status around an optional. Testing the status first keeps a failed read
    // from passing as a property that is not stored.
    ASSERT_TRUE(found.ok()) << c.name;
    EXPECT_EQ(found->has_value(), c.stored) << c.origin << " " << c.name;
  }
}

TEST_F(ConnectorTest, ListedConditionalPropertiesLeaveOutValuesThatAreNoText) {
  // The properties go straight to the controller because the connector refuses a value that is no
  // text, and tries needs the number 3.
  auto controller = RZRAConditionalUserPropertyController::sharedInstance();
  for (const auto& [name, value] :
       {std::pair{"tier", APMValue("gold")}, std::pair{"tries", APMValue(int64_t{3})}}) {
    APMConditionalUserProperty property;
    property.setName(name);
    property.setOrigin("exr");
    property.setValue(value);
    property.setTriggerEventName("level_complete");
    property.setTriggerTimeout(60);
    property.setTimeToLive(3600);
    ASSERT_TRUE(controller->setConditionalUserProperty(property, name).ok()) << name;
  }
  env().drain();
  // Both names start with t, so the prefix alone would list both. Finding tries in the database
  // first shows that the listing leaves it out, and not a failed set.
  ASSERT_TRUE(onDatabaseQueue(
      [&] { return engine()->database()->conditionalUserPropertyWithName("tries")->has_value(); }));
  EXPECT_EQ(connector_->conditionalUserProperties(Value("exr"), Value("t")),
            Value::list({Value{{Value("name"), Value("tier")}, {Value("value"), Value("gold")}}}));
}

TEST_F(ConnectorTest, UserPropertyQueryKeepsPublicNamesAndFirstOpenTime) {
  for (const auto& [name, value] : {std::pair{"_fot", Value(1000)}, std::pair{"_sid", Value(7)},
                                    std::pair{"tier", Value("gold")}})
    RZRAnalytics::sharedInstance()->setInternalUserProperty(value, name, "auto");
  env().drain();
  // Empty until the callback runs, which tells no answer from an empty one. The callback holds it
  // by reference, so the drain has to run it before the test returns.
  std::optional<Value> received;
  connector_->getUserPropertiesWithCallback([&](Value p) { received = p; });
  env().drain();
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->contains(Value("_fot")));
  EXPECT_TRUE(received->contains(Value("tier")));
  EXPECT_FALSE(received->contains(Value("_sid")));
}

TEST_F(ConnectorTest, ConditionalPropertyDictionariesAreCheckedSetAndCleared) {
  Value good = tierProperty();
  good.set(Value("timeToLive"), Value(3600.0));
  good.set(Value("active"), Value(true));
  good.set(Value("expiredEvent"),
           Value{{Value("origin"), Value("exr")}, {Value("name"), Value("cup_expired")}});
  // Each bad copy differs from the accepted dictionary in one key, so its refusal can only come
  // from that key: an unknown one here, a number as the value below.
  Value unknown = good;
  unknown.set(Value("colour"), Value("red"));
  Value number = good;
  number.set(Value("value"), Value(3));
  EXPECT_FALSE(connector_->setConditionalUserProperty(unknown).ok());
  EXPECT_FALSE(connector_->setConditionalUserProperty(number).ok());
  ASSERT_TRUE(connector_->setConditionalUserProperty(good).ok());
  env().drain();
  // The caller's active flag does not stand in for the trigger.
  EXPECT_FALSE(onDatabaseQueue(
      [&] { return engine()->database()->userAttributeWithName("tier")->has_value(); }));

  // The second property does two jobs. Its name does not start with ti, so the listing must leave
  // it out, and the clear event below has a parameter also called level, which must not get this
  // property cleared.
  Value other = good;
  other.set(Value("name"), Value("level"));
  other.set(Value("value"), Value("7"));
  ASSERT_TRUE(connector_->setConditionalUserProperty(other).ok());
  env().drain();
  Value listed = connector_->conditionalUserProperties(Value("exr"), Value("ti"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.at(0)[Value("value")], Value("gold"));

  // The named property is cleared, whatever the clear event's parameters are called.
  ASSERT_TRUE(connector_
                  ->clearConditionalUserProperty("tier", "exr", "cup_cleared",
                                                 Value{{Value("level"), Value(1)}})
                  .ok());
  env().drain();
  EXPECT_FALSE(onDatabaseQueue(
      [&] { return engine()->database()->conditionalUserPropertyWithName("tier")->has_value(); }));
  EXPECT_TRUE(onDatabaseQueue(
      [&] { return engine()->database()->conditionalUserPropertyWithName("level")->has_value(); }));
  auto cleared = events("cup_cleared");
  ASSERT_EQ(cleared.size(), 1u);
  ASSERT_TRUE(cleared[0].parameters().contains("level"));
  EXPECT_EQ(cleared[0].parameters().at("level").object(), Value(int64_t{1}));
}

TEST_F(ConnectorTest, ConditionalPropertyDictionariesWithABadPartAreRefusedWithTheirReason) {
  const Value good = tierProperty();
  const Value event{{Value("origin"), Value("exr")}, {Value("name"), Value("cup_event")}};
  // Copies the valid event and sets one key, which adds colour but overwrites name, so a refused
  // row built with it has a single fault.
  const auto eventWith = [&](const char* key, Value value) {
    Value changed = event;
    changed.set(Value(key), std::move(value));
    return changed;
  };
  Value timed = eventWith("parameters", Value{{Value("level"), Value(2)}});
  timed.set(Value("timestamp"), Value(1700000000.5));
  struct Case {
    const char* key;
    Value value;
    const char* reason;  // none: accepted
  };
  const Case cases[] = {
      {"triggeredEvent", Value("cup_event"), "An event must be a dictionary"},
      {"timedOutEvent", eventWith("colour", Value("red")), "Unknown event key: colour"},
      {"expiredEvent", eventWith("name", Value(3)), "An event needs a string origin and name"},
      {"triggeredEvent", eventWith("timestamp", Value("soon")),
       "An event timestamp must be a number"},
      {"timedOutEvent", eventWith("parameters", Value::list({Value(1)})),
       "Event parameters must be a dictionary"},
      {"name", Value(5), "Wrong type for conditional user property key: name"},
      {"triggerTimeout", Value("60"),
       "Wrong type for conditional user property key: triggerTimeout"},
      {"creationTimestamp", Value("x"),
       "Wrong type for conditional user property key: creationTimestamp"},
      {"active", Value("yes"), "Wrong type for conditional user property key: active"},
      {"triggeredEvent", timed, nullptr},
      {"timedOutEvent", event, nullptr},
      {"creationTimestamp", Value(1700000000), nullptr},
      {"triggeredTimestamp", Value(1700000001.5), nullptr},
  };
  for (const auto& c : cases) {
    Value dictionary = good;
    dictionary.set(Value(c.key), c.value);
    auto status = connector_->setConditionalUserProperty(dictionary);
    if (!c.reason) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on an ok status.
      EXPECT_TRUE(status.ok()) << c.key << " " << status.error().description;
      continue;
    }
    ASSERT_FALSE(status.ok()) << c.key;
    EXPECT_EQ(status.error().description, c.reason);
  }
}

TEST_F(ConnectorTest, AClearWithoutAnEventNameClearsAndLogsNothing) {
  ASSERT_TRUE(connector_->setConditionalUserProperty(tierProperty()).ok());
  env().drain();
  // Taken after the drain, so whatever the set logged is already counted and any growth comes from
  // the clear.
  const size_t before = rawEvents().size();
  ASSERT_TRUE(connector_->clearConditionalUserProperty("tier", "exr", "", Value()).ok());
  env().drain();
  EXPECT_FALSE(onDatabaseQueue(
      [&] { return engine()->database()->conditionalUserPropertyWithName("tier")->has_value(); }));
  EXPECT_EQ(rawEvents().size(), before);
}

TEST_F(ConnectorTest, NoDictionaryOrAnEmptyOneSetsNothingAndAClearEventTakesOnlyAMap) {
  // Null, an empty map and a text all count as nothing to set and return ok, unlike a filled
  // dictionary with a bad key, which is refused.
  for (const Value& nothing : {Value(), Value::map(), Value("tier")})
    EXPECT_TRUE(connector_->setConditionalUserProperty(nothing).ok()) << nothing.description();
  env().drain();
  EXPECT_EQ(connector_->conditionalUserProperties(Value("exr"), Value("")), Value::list({}));

  ASSERT_TRUE(connector_->setConditionalUserProperty(tierProperty()).ok());
  env().drain();
  // A text is no parameter map: the clear still succeeds and logs its event, only without
  // parameters from it.
  ASSERT_TRUE(
      connector_->clearConditionalUserProperty("tier", "exr", "cup_cleared", Value("level")).ok());
  env().drain();
  auto cleared = events("cup_cleared");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_FALSE(cleared[0].parameters().contains("level"));
}

TEST_F(ConnectorTest, MaxUserPropertiesOnItsOwnQueueAnswersAtOnce) {
  std::optional<int64_t> answer;
  // Run on the queue where the answer would be delivered, so waiting would block the very thing
  // waited for. The call must give 0 without it.
  RZRAnalyticsConnector::connectorQueue()->async(
      [&] { answer = connector_->maxUserProperties("exr"); });
  env().drain();
  // An empty optional is not equal to 0, so this also shows that the block ran.
  EXPECT_EQ(answer, 0);
}

// The RZRA names are aliases of the engine's types, so both spellings reach one shared instance.
TEST_F(ConnectorTest, FacadeFamilyValuesCompareEqualToEngineValues) {
  EXPECT_EQ(RZRAValue("gold"), APMValue("gold"));
  EXPECT_EQ(RZRAConditionalUserPropertyController::sharedInstance(),
            APMConditionalUserPropertyController::sharedInstance());
  EXPECT_EQ(RZRAScreenViewReporter::sharedInstance(), APMScreenViewReporter::sharedInstance());
}

TEST_F(ConnectorTest, EveryRequestOfTheComponentMakesANewConnector) {
  // The fixture has already started an engine, so the process state is cleared before the load and
  // configuration are run. The same resets at the end, in reverse order, keep this app from
  // reaching the next test.
  coretest::resetProcessState();
  RZRAnalytics::resetForTesting();
  RZRAnalytics::load();
  auto options =
      std::make_shared<RZROptions>(std::string("1:1234567890:ios:feedc0de"), std::string("123456"));
  options->setAPIKey(std::string("Arazivozev-test-key-0000000000000000000"));
  options->setProjectID(std::string("project-one"));
  RZRApp::configureWithOptions(options);
  env().drain();
  auto app = RZRApp::defaultApp();
  ASSERT_TRUE(app);
  auto protocol = RZRAnalyticsConnector::interopProtocol();
  auto first =
      RZRComponentType::instanceForProtocol<RZRAnalyticsInterop>(protocol, *app->container());
  auto second =
      RZRComponentType::instanceForProtocol<RZRAnalyticsInterop>(protocol, *app->container());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_NE(RZRApp::rozororuUserAgent().find("rzr-analytics/13.0.1"), std::string::npos);
  RZRAnalytics::resetForTesting();
  coretest::resetProcessState();
}

}  // namespace

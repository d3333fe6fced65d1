// On-device conversion through the engine with fake outside components and the loopback fake
// services: the private-set-membership query, its gates, retries and match, the stored values'
// expiry, the daily aggregate group query, and what reaches the uploaded batch.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <span>

#include "measurement/config/remote_config.h"
#include "measurement/consent/analytics_consent.h"
#include "measurement/engine/configuration_test_support.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/on_device_conversion_engine_test_support.h"
#include "measurement/experiments/manager.h"
#include "measurement/experiments/test_support.h"
#include "measurement/reporting/on_device_conversion_test_support.h"
#include "platform/appkit/application.h"
#include "platform/env/env.h"
#include "platform/foundation/bundle.h"
#include "testing/fake_services.h"
#include "testing/services_env.h"
#include "utilities/network_test_support.h"

namespace {

using platform::Value;
using testkit::optionsFor;
using testkit::ScriptedReply;
using testkit::ServicesFirst;
using namespace apmslot;

using apmtest::OnDeviceConversionTest;
using apmtest::PSMDebugArgumentOnlyTest;

// The feature is switched on so that the refusal can only come from the absent client: a
// switched-off feature would log 23299 instead of 23233. 23253, which the next test sees after a
// linked start, must stay unlogged here.
TEST_F(OnDeviceConversionTest, WithoutAClientNothingIsAskedAndTheRefusalIsLogged) {
  start();
  settings({{"measurement.odm2_enabled", Value("1")}});
  APMAnalytics::setODMUserData(Value{{Value("email_address"), Value("ana@example.com")}});
  // The log and the request list are read only after the queued work has run; checking for absence
  // earlier would prove nothing.
  env().drain();
  EXPECT_TRUE(logged().has(23233));
  EXPECT_TRUE(queries().empty());
  EXPECT_FALSE(logged().has(23253));
}

TEST_F(OnDeviceConversionTest, AnEmailAddressWinsOverAPhoneNumber) {
  startLinked();
  EXPECT_TRUE(logged().has(23253));
  EXPECT_TRUE(engine()->ODM1Context());
  // The last argument is the running total of queries to wait for in the whole test, not the
  // number this call adds, which is why the second call below passes 2.
  userData(Value{{Value("email_address"), Value("ana@example.com")},
                 {Value("phone_number"), Value("+15550100")}},
           1);
  // Exactly one client shows that the phone number handed in beside the address was not tried as
  // well.
  ASSERT_EQ(psm_.made.size(), 1u);
  EXPECT_EQ(psm_.made[0].initializer, "initWithEmailAddress:appID:prefixBitLength:");
  EXPECT_EQ(psm_.made[0].input, "ana@example.com");
  // A plain e-mail address handed in by the app uses 14 prefix bits and a phone number 11. A
  // session start that asks from a cached e-mail address uses 13, so the two paths can be told
  // apart by this number.
  EXPECT_EQ(psm_.made[0].prefix, 14);
  auto sent = queries();
  ASSERT_EQ(sent.size(), 1u);
  // The number before the colon is the input type that is also cached below: 1 e-mail address, 2
  // phone number, 3 hashed e-mail address, 4 hashed phone number.
  EXPECT_EQ(std::string(sent[0].body.begin(), sent[0].body.end()), "query=1:ana@example.com");
  EXPECT_NE(sent[0].target.find("?v=1&retry=0&psm_count=0&app_version=2.4.1"), std::string::npos)
      << sent[0].target;
  // The count rises after the request has been built: the target above still says psm_count=0,
  // while the property already holds 1.
  EXPECT_EQ(property("_psmcount")->value().int64Value(), 1);
  EXPECT_EQ(engine()->persistedConfig()->PSMInputType(), 1);
  EXPECT_TRUE(logged().has(23230));  // no match

  // An empty address is refused and clears the cache; the phone number is cached and asked.
  logged().clear();
  userData(Value{{Value("email_address"), Value("")}, {Value("phone_number"), Value("+15550100")}},
           2);
  EXPECT_TRUE(logged().has(23234));
  EXPECT_EQ(psm_.made.back().initializer, "initWithPhoneNumber:appID:prefixBitLength:");
  EXPECT_EQ(psm_.made.back().prefix, 11);
  EXPECT_EQ(engine()->persistedConfig()->PSMInputType(), 2);
  // Phone numbers have a counter of their own. One e-mail query was already counted, yet this
  // first phone query still reports 0.
  EXPECT_NE(queries().back().target.find("&psm_phone_count=0"), std::string::npos);
  EXPECT_EQ(property("_psmcountph")->value().int64Value(), 1);
}

// Which phone initialisers the linked client answers, and what a phone number then does.
struct PhoneSupportCase {
  const char* label;
  bool answersPhone;
  bool twoArgument;
  // When true, the client answers no initialiser with a prefix length, which leaves the
  // two-argument form as the one to use.
  bool withoutPrefix;
  const char* initializer;  // empty: refused with 23262
};

class PhoneSupportTest : public OnDeviceConversionTest,
                         public ::testing::WithParamInterface<PhoneSupportCase> {};

// The two-argument initialiser decides whether a phone number is accepted at all, and the prefix
// form is preferred once it is. With both present the prefix form makes the client; with the
// prefix form alone the number is refused, although that form could have been called.
TEST_P(PhoneSupportTest, APhoneNumberNeedsTheTwoArgumentInitialiser) {
  const auto& c = GetParam();
  psm_.answersPhone = c.answersPhone;
  psm_.answersTwoArgumentPhone = c.twoArgument;
  psm_.withoutPrefixInitializers = c.withoutPrefix;
  startLinked();
  // An empty expected name stands for a refusal and drives the rest: no query is awaited, 23262
  // must be logged and no client is looked at.
  const bool refused = *c.initializer == '\0';
  APMAnalytics::setODMUserData(Value{{Value("phone_number"), Value("+15550100")}});
  waitForQueries(refused ? 0 : 1);
  EXPECT_EQ(logged().has(23262), refused);
  if (refused) {
    EXPECT_TRUE(queries().empty());
    // 23225 accompanies the start of a query, so its absence shows that the refusal came before
    // anything was sent.
    EXPECT_FALSE(logged().has(23225));
    return;
  }
  ASSERT_EQ(psm_.made.size(), 1u);
  EXPECT_EQ(psm_.made[0].initializer, c.initializer);
  EXPECT_EQ(queries().size(), 1u);
}

// The labels become part of the test names, so each must be unique and made of letters, digits or
// underscores; googletest rejects other names.
INSTANTIATE_TEST_SUITE_P(
    Initialisers, PhoneSupportTest,
    ::testing::Values(
        PhoneSupportCase{"Both", true, true, false, "initWithPhoneNumber:appID:prefixBitLength:"},
        PhoneSupportCase{"OnlyThePrefixForm", true, false, false, ""},
        PhoneSupportCase{"OnlyTheTwoArgumentForm", true, true, true, "initWithPhoneNumber:appID:"},
        PhoneSupportCase{"None", false, false, false, ""}),
    [](const ::testing::TestParamInfo<PhoneSupportCase>& info) { return info.param.label; });

// Launched for on-device conversion debugging, with debug logging on.
class PSMDebugKeyTest : public OnDeviceConversionTest {
 protected:
  // Static because the constructor below calls it to build the argument of the base class, before
  // any part of this object exists. The launch arguments have to be in the environment from the
  // beginning.
  static testkit::ScopedEnvOptions debugLaunch() {
    testkit::ScopedEnvOptions options;
    options.arguments = {"razivozev-tests", "-APMAnalyticsDebugEnabled",
                         APMDebugPSMApplicationArgument};
    return options;
  }
  PSMDebugKeyTest() : OnDeviceConversionTest(debugLaunch()) {}
};

// The key "k&retry=9#x" must arrive as "k%26retry%3D9%23x". Unencoded, its "&" would open a second
// retry parameter and its "#" would cut off the rest of the target as a fragment.
TEST_F(PSMDebugKeyTest, AppendedValuesAreEncodedSoTheyCannotChangeTheQuery) {
  // The outside client's key holds characters that would add a parameter of their own.
  psm_.debugKey = "k&retry=9#x";
  startLinked();
  // The launch argument alone is not enough: the key is appended only while debug mode is on, as
  // the cases of the next test show.
  APMMeasurement::monitor()->setDebugModeEnabled(true);
  userData(Value{{Value("email_address"), Value("ana@example.com")}}, 1);
  auto sent = queries();
  ASSERT_EQ(sent.size(), 1u);
  const std::string& target = sent[0].target;
  EXPECT_NE(target.find("&debug_psm_key=k%26retry%3D9%23x"), std::string::npos) << target;
  // The client's own retry count is the only one.
  size_t retries = 0;
  // The search resumes one character after each hit. The encoded key holds "retry%3D", not
  // "retry=", so it does not count, and the client's own parameter leaves a total of 1.
  for (size_t at = target.find("retry="); at != std::string::npos;
       at = target.find("retry=", at + 1))
    ++retries;
  EXPECT_EQ(retries, 1u) << target;
  EXPECT_EQ(target.find('#'), std::string::npos) << target;
}

// A build from the store never sends the key, debug mode or not.
TEST_F(PSMDebugArgumentOnlyTest, TheDebugKeyIsSentOnlyInDebugModeAndNeverByAStoreBuild) {
  psm_.debugKey = "key-1";
  startLinked();
  struct Case {
    const char* label;
    bool debugMode;
    bool storeBuild;
    bool sent;
  };
  // The store case has to stay last, because its mark in the bundle is not removed again and would
  // turn every following case into a store build.
  const std::vector<Case> cases = {
      {"debug mode off", false, false, false},
      {"debug mode on", true, false, true},
      {"a store build in debug mode", true, true, false},
  };
  const auto storeMark = platform::Env::current().bundle->bundlePath() / "SC_Info";
  size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The presence of this directory in the bundle is what makes the build count as one from the
    // store. It is created after the engine has started, so the mark is looked up when the query
    // is built and not remembered from the start.
    if (c.storeBuild) std::filesystem::create_directories(storeMark);
    APMMeasurement::monitor()->setDebugModeEnabled(c.debugMode);
    // The increment comes first, so the cases wait for totals of 1, 2 and 3 queries, and the last
    // request read below belongs to the current case.
    userData(Value{{Value("email_address"), Value("ana@example.com")}}, ++asked);
    const std::string target = queries().back().target;
    EXPECT_EQ(target.find("&debug_psm_key=key-1") != std::string::npos, c.sent) << target;
  }
}

// Three queries may be started in one run under the default settings. None of the three finds a
// match, since a match would end the asking with 23237 before this limit is reached.
TEST_F(OnDeviceConversionTest, TheFourthStartInOneRunIsRefused) {
  startLinked();
  const Value data{{Value("email_address"), Value("ana@example.com")}};
  for (size_t i = 1; i <= 3; ++i) userData(data, i);
  EXPECT_FALSE(logged().has(23236));
  // Handed over directly and not through userData, which would wait for a fourth query that must
  // not come.
  APMAnalytics::setODMUserData(data);
  env().drain();
  EXPECT_TRUE(logged().has(23236));
  EXPECT_EQ(queries().size(), 3u);
}

// One first query and four retries make five queries. The delays start at 300 seconds and double
// each time: 300, 600, 1200, 2400. The fifth failure logs 23231 and schedules nothing more.
TEST_F(OnDeviceConversionTest, FailedQueriesRetryOnADoublingLadderUpToTheLimit) {
  services.route("POST", "/psm", ScriptedReply::text(500, ""));
  startLinked();
  userData(Value{{Value("email_address"), Value("ana@example.com")}}, 1);
  for (double delay : {300.0, 600.0, 1200.0, 2400.0}) {
    SCOPED_TRACE(delay);
    auto alarm = engine()->ODM1Context()->PSMRetryAlarm;
    ASSERT_TRUE(alarm);
    auto due = alarm->scheduledTimestamp();
    ASSERT_TRUE(due);
    // The fake clock stands still between the failure and this check, so the distance to the due
    // time is exactly the delay of this step.
    EXPECT_DOUBLE_EQ(*due - env().clock().now(), delay);
    const size_t before = queries().size();
    env().scheduler().advance(delay);
    waitForQueries(before + 1);
    // The retry number equals the queries sent before it: the first retry follows one query and
    // carries retry=1, the last follows four and carries retry=4.
    EXPECT_NE(queries().back().target.find("&retry=" + std::to_string(before)), std::string::npos);
  }
  EXPECT_EQ(queries().size(), 5u);
  EXPECT_TRUE(logged().has(23231));
  // The alarm object outlives the last retry but has no due time any more, so a pending retry is
  // recognised by the timestamp and not by the pointer.
  EXPECT_FALSE(engine()->ODM1Context()->PSMRetryAlarm->scheduledTimestamp());
  // The failure is logged and counted per attempt, including the last one that gives up: five
  // times 23228, and 5 in the property.
  EXPECT_EQ(countOf(23228), 5);
  EXPECT_EQ(property("_psmcount")->value().int64Value(), 5);
}

// After a query failed its client stays for the retries; a new e-mail address is still taken:
// cached, and asked unless the retry limit was reached. The failed query is never sent again
// for it.
enum class FailedBefore { FirstOpenQuery, SessionStartQuery, RetryLimit };

class NewAddressAfterAFailureTest : public OnDeviceConversionTest,
                                    public ::testing::WithParamInterface<FailedBefore> {};

// The test runs in two stages. The service first fails until the state named by the parameter is
// reached, with the client still held; then it answers, and a different address is handed in. What
// follows must concern the new address alone.
TEST_P(NewAddressAfterAFailureTest, IsCachedAndAskedUnlessTheRetryLimitWasReached) {
  services.route("POST", "/psm", ScriptedReply::text(500, ""));
  startLinked();
  if (GetParam() == FailedBefore::SessionStartQuery) {
    const double now = env().clock().now();
    // A session start asks only with cached input, so bytes and type are written first; without
    // them it would be refused with 23284. Type 3 marks them as a hashed e-mail address.
    onWorker([now](APMMeasurement& e) {
      e.persistedConfig()->setPSMHashedInputData(Value(apmtest::bytesOfText("h-ana")));
      e.persistedConfig()->setPSMInputType(3);
      e.initiateODMSessionStartProtocolWithTimestamp(now);
    });
    waitForQueries(1);
  } else {
    userData(Value{{Value("email_address"), Value("ana@example.com")}}, 1);
  }
  if (GetParam() == FailedBefore::RetryLimit) {
    for (size_t sent = 1; sent < 5; ++sent) {
      // The same doubling ladder as above, computed: after one query 300 * 2^0 = 300 seconds,
      // after two 600, after three 1200, after four 2400. The loop ends with five queries sent.
      env().scheduler().advance(300 * std::ldexp(1.0, static_cast<int>(sent - 1)));
      waitForQueries(sent + 1);
    }
    ASSERT_TRUE(logged().has(23231));
  }
  // These two checks secure the starting point: a query did fail and its client is still held.
  // Otherwise the second stage would merely repeat an ordinary first query.
  ASSERT_TRUE(logged().has(23228));
  ASSERT_TRUE(engine()->ODM1Context()->PSMClient);

  services.route("POST", "/psm", ScriptedReply::text(200, ""));
  // Cleared so that the 23225 and 23228 of the failed stage cannot satisfy or spoil the checks on
  // the new address.
  logged().clear();
  const size_t before = queries().size();
  APMAnalytics::setODMUserData(Value{{Value("email_address"), Value("bob@example.com")}});
  env().drain();
  // The cache is checked before the parameter is looked at, because the new address must be taken
  // over even when the retry limit keeps it from being asked. A later session start can then use
  // it.
  EXPECT_EQ(engine()->persistedConfig()->PSMHashedInputData(),
            Value(apmtest::bytesOfText("1:bob@example.com")));
  EXPECT_EQ(engine()->persistedConfig()->PSMInputType(), 1);
  if (GetParam() == FailedBefore::RetryLimit) {
    EXPECT_TRUE(logged().has(23238));
    EXPECT_FALSE(logged().has(23225));
    EXPECT_EQ(queries().size(), before);
    return;
  }
  waitForQueries(before + 1);
  ASSERT_EQ(queries().size(), before + 1);
  const auto last = queries().back();
  EXPECT_EQ(std::string(last.body.begin(), last.body.end()), "query=1:bob@example.com");
  // A retry count of 0 shows a new query with its own ladder, not a continuation of the failed
  // one.
  EXPECT_NE(last.target.find("&retry=0&"), std::string::npos);
  EXPECT_TRUE(logged().has(23225));
}

INSTANTIATE_TEST_SUITE_P(Failures, NewAddressAfterAFailureTest,
                         ::testing::Values(FailedBefore::FirstOpenQuery,
                                           FailedBefore::SessionStartQuery,
                                           FailedBefore::RetryLimit),
                         [](const ::testing::TestParamInfo<FailedBefore>& info) {
                           switch (info.param) {
                             case FailedBefore::FirstOpenQuery:
                               return "AfterAFailedFirstOpenQuery";
                             case FailedBefore::SessionStartQuery:
                               return "AfterAFailedSessionStartQuery";
                             case FailedBefore::RetryLimit:
                               return "AfterTheRetryLimit";
                           }
                           // An enum can hold values outside its enumerators, so the function
                           // needs a return after the switch as well.
                           return "";
                         });

// A successful answer with a body is a match, and the body is the matched value; an empty body
// means no match. The match appears in three places: the stored row, the user property and one
// realtime event whose source parameter is "psm".
TEST_F(OnDeviceConversionTest, AMatchIsStoredSetAsAPropertyAndLoggedAsARealtimeFirstOpenEvent) {
  services.route("POST", "/psm", ScriptedReply::text(200, "match-42"));
  startLinked();
  // The fake clock does not move while the query is answered, so the time read here can be
  // compared exactly with the stored set time.
  const double asked = env().clock().now();
  userData(Value{{Value("email_address"), Value("ana@example.com")}}, 1);
  EXPECT_TRUE(logged().has(23229));
  EXPECT_EQ(storedText(APMDatabaseODM1Value), "match-42");
  EXPECT_DOUBLE_EQ(storedTime(APMDatabaseODM1Value), asked);
  EXPECT_EQ(*property("_psmvalue")->value().stringValue(), "match-42");
  auto fx = eventsNamed("_fx");
  ASSERT_EQ(fx.size(), 1u);
  EXPECT_EQ(fx[0].origin(), "auto");
  EXPECT_TRUE(fx[0].isRealtime());
  EXPECT_EQ(*fx[0].parameters().at("_fxs").stringValue(), "psm");
  EXPECT_TRUE(fx[0].parameters().count("_pfo"));

  // A match ends first-open queries.
  APMAnalytics::setODMUserData(Value{{Value("email_address"), Value("ana@example.com")}});
  env().drain();
  EXPECT_TRUE(logged().has(23237));
  EXPECT_EQ(queries().size(), 1u);
}

// The order is consent (23298), feature switch (23299), then window (23261). The second case fails
// both of the first two gates and expects only 23298, which is what proves that consent is looked
// at first.
TEST_F(OnDeviceConversionTest, TheGatesRefuseInTheirOrder) {
  struct Case {
    const char* label;
    std::map<std::string, Value> settings;
    Value consent;
    double laterDays;
    int64_t code;
  };
  const Value denied{{"ad_storage", "denied"}};
  const std::vector<Case> cases = {
      {"ad storage denied", {}, denied, 0, 23298},
      {"ad storage denied with the feature off",
       {{"measurement.odm2_enabled", Value("0")}},
       denied,
       0,
       23298},
      {"feature off", {{"measurement.odm2_enabled", Value("0")}}, Value(), 0, 23299},
      {"outside the window", {}, Value(), 61, 23261},
      {"a longer window", {{"measurement.psm_signin_delay", Value("90")}}, Value(), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The engine is started once and shared by the cases, so consent and settings are written anew
    // each time, while the clock keeps what earlier cases added to it.
    if (!engine()) startLinked();
    // A null consent in the table means granted. It is set explicitly, since the denial of an
    // earlier case would otherwise still hold.
    APMAnalyticsConsent::setConsent(c.consent.isNull() ? Value{{"ad_storage", "granted"}}
                                                       : c.consent);
    env().drain();
    auto values = c.settings;
    // emplace does not replace an existing key: a case that sets the switch to "0" keeps it, and
    // the others get "1".
    values.emplace("measurement.odm2_enabled", Value("1"));
    settings(values);
    // The clock is not turned back. The window case moves it 61 days on, and the last case still
    // runs on that day: too late for the default window, but within the 90 days it sets.
    env().clock().advance(c.laterDays * 86400);
    logged().clear();
    const size_t before = queries().size();
    APMAnalytics::setODMUserData(Value{{Value("email_address"), Value("ana@example.com")}});
    env().drain();
    if (c.code) {
      EXPECT_TRUE(logged().has(c.code));
      EXPECT_EQ(queries().size(), before);
    } else {
      waitForQueries(before + 1);
    }
    // The first gate that refuses is the only one heard.
    for (int64_t other : {23298, 23299, 23261}) {
      if (other != c.code) {
        EXPECT_FALSE(logged().has(other)) << other;
      }
    }
  }
}

// A match already found ends first-open queries, whether it is the stored value or only the
// property that carries it.
TEST_F(OnDeviceConversionTest, AMatchFoundInTheStoreOrAsThePropertyIsNotAskedAgain) {
  struct Case {
    const char* label;
    bool storedValue;
    bool property;
    int64_t code;  // 0: asked
  };
  const std::vector<Case> cases = {
      {"a stored value", true, false, 23237},
      {"the property alone", false, true, 23237},
      {"neither", false, false, 0},
  };
  startLinked();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Both traces are deleted before the case writes its own, because each case would otherwise
    // inherit the match of the one before. A failing ASSERT in here leaves the lambda only, not
    // the test.
    onWorker([&](APMMeasurement& e) {
      auto& db = *e.database();
      ASSERT_TRUE(db.deleteODMValueWithName(APMDatabaseODM1Value).ok());
      ASSERT_TRUE(db.deleteUserAttributeWithName("_psmvalue").ok());
      if (c.storedValue) {
        ASSERT_TRUE(db.updateODMValue("match-1", APMDatabaseODM1Value, 1).ok());
      }
      if (c.property) {
        ASSERT_TRUE(db.updateUserAttribute(*APMUserAttribute::initWithOrigin(
                                               "auto", "_psmvalue", APMValue("match-1"), 1))
                        .ok());
      }
    });
    logged().clear();
    const size_t before = queries().size();
    APMAnalytics::setODMUserData(Value{{Value("email_address"), Value("ana@example.com")}});
    env().drain();
    EXPECT_EQ(logged().has(23237), c.code != 0);
    if (c.code) {
      EXPECT_EQ(queries().size(), before);
    } else {
      waitForQueries(before + 1);
    }
  }
}

// Input that makes no client clears the cached input, so no later session start asks with an
// older address.
TEST_F(OnDeviceConversionTest, InputThatMakesNoClientClearsTheCache) {
  struct Case {
    const char* label;
    Value data;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"empty e-mail address", Value{{Value("email_address"), Value("")}}, 23234},
      {"e-mail address that is no text", Value{{Value("email_address"), Value(int64_t{5})}}, 23234},
      {"empty hashed e-mail address",
       Value{{Value("hashed_email_address"), Value(platform::Bytes())}}, 23264},
  };
  startLinked();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    onWorker([](APMMeasurement& e) {
      e.persistedConfig()->setPSMHashedInputData(Value(apmtest::bytesOfText("h-old")));
      e.persistedConfig()->setPSMInputType(3);
      // The day mark of the group query is planted too, since it belongs to the address: left
      // standing, it could hold back the group query for a later address on that day.
      e.persistedConfig()->setPSMCurrentDay(Value(int64_t{20000}));
    });
    logged().clear();
    APMAnalytics::setODMUserData(c.data);
    env().drain();
    EXPECT_TRUE(logged().has(c.code));
    EXPECT_TRUE(engine()->persistedConfig()->PSMHashedInputData().isNull());
    EXPECT_EQ(engine()->persistedConfig()->PSMInputType(), 0);
    EXPECT_TRUE(engine()->persistedConfig()->PSMCurrentDay().isNull());
    EXPECT_TRUE(queries().empty());
  }
}

// User data handed in while a query is on the network starts nothing new.
TEST_F(OnDeviceConversionTest, UserDataWhileAQueryIsOnTheNetworkIsRefused) {
  // The reply is held back so that the first query is still under way when the second address
  // arrives; the ASSERT on the progress flag confirms it.
  services.route("POST", "/psm", held(ScriptedReply::text(200, "")));
  startLinked();
  APMAnalytics::setODMUserData(Value{{Value("email_address"), Value("ana@example.com")}});
  env().drain();
  ASSERT_TRUE(engine()->ODM1Context()->isPSMRequestInProgress);
  APMAnalytics::setODMUserData(Value{{Value("email_address"), Value("bob@example.com")}});
  env().drain();
  EXPECT_TRUE(logged().has(23235));
  EXPECT_EQ(countOf(23225), 1);
  // 23232 is what a session start logs when it is put off behind a running query. User data is not
  // put off in this way but dropped, so the code must not appear.
  EXPECT_FALSE(logged().has(23232));
  waitForQueries(1);
  // An hour is well beyond the first retry delay of 300 seconds. A retry or a remembered second
  // address would have produced another request by then.
  env().scheduler().advance(3600);
  env().drain();
  const auto sent = queries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::string(sent[0].body.begin(), sent[0].body.end()), "query=1:ana@example.com");
}

// The first query comes from user data and carries the first-open time, the second from a session
// start and carries the session time instead. The second client is made from what the first query
// left in the cache.
TEST_F(OnDeviceConversionTest, ASessionStartQuerySendsTheSessionTimeAndNoFirstOpenTime) {
  freshInstall_ = true;
  startLinked();
  userData(Value{{Value("hashed_email_address"), Value(apmtest::bytesOfText("h-email"))}}, 1);
  EXPECT_NE(queries()[0].target.find("&timestamp_first_open="), std::string::npos);
  onWorker([](APMMeasurement& e) {
    e.setUserAttributeOnWorkerQueue(
        *APMUserAttribute::initWithOrigin("auto", "_sid", APMValue(int64_t{1700000040}), 1));
    e.initiateODMSessionStartProtocolWithTimestamp(1700000040);
  });
  waitForQueries(2);
  const auto second = queries().at(1);
  const std::string target = second.target;
  // The session time is rounded up to the next full minute, and a time already on a minute moves
  // on by a whole one: 1700000040 is 28333334 * 60, so the target holds 1700000100.
  EXPECT_NE(target.find("&tss=1700000100"), std::string::npos) << target;
  EXPECT_EQ(target.find("timestamp_first_open"), std::string::npos);
  EXPECT_EQ(psm_.made.back().initializer, kAPMPSMHashedInitializer);
  EXPECT_EQ(psm_.made.back().prefix, 13);
  EXPECT_EQ(std::string(second.body.begin(), second.body.end()), "query=3:h-email");
}

// A hashed phone number asks through its own initialiser with the phone number's prefix, is
// cached as a hashed phone number and counted under its own counter.
TEST_F(OnDeviceConversionTest, AHashedPhoneNumberAsksWithThePhonePrefix) {
  startLinked();
  userData(Value{{Value("hashed_phone_number"), Value(apmtest::bytesOfText("h-phone"))}}, 1);
  ASSERT_FALSE(psm_.made.empty());
  EXPECT_EQ(psm_.made.back().initializer, "initWithHashedPhoneNumber:appID:prefixBitLength:");
  EXPECT_EQ(psm_.made.back().prefix, 11);
  const auto sent = queries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::string(sent[0].body.begin(), sent[0].body.end()), "query=4:h-phone");
  EXPECT_NE(sent[0].target.find("&psm_phone_count=0"), std::string::npos) << sent[0].target;
  EXPECT_EQ(engine()->persistedConfig()->PSMInputType(), 4);
  EXPECT_EQ(engine()->persistedConfig()->PSMHashedInputData(),
            Value(apmtest::bytesOfText("4:h-phone")));
  EXPECT_EQ(property("_psmcounthph")->value().int64Value(), 1);
  EXPECT_FALSE(property("_psmcountph"));
}

// A session start asks only with the feature allowed and a usable cached input; each refusal is
// counted under its own reason.
TEST_F(OnDeviceConversionTest, ASessionStartAsksOnlyWithTheFeatureAndACachedInput) {
  struct Case {
    const char* label;
    const char* feature;
    bool denied;
    bool cachedBytes;
    int64_t type;
    int64_t code;  // 0: asked
    const char* reason;
    int64_t prefix;  // of the client made from the cache
  };
  const std::vector<Case> cases = {
      {"feature off", "0", false, true, 3, 23335, "disabled", 0},
      {"ad storage denied", "1", true, true, 3, 23335, "disabled", 0},
      {"no cached input", "1", false, false, 3, 23284, "no_cache", 0},
      {"cached input of type 0", "1", false, true, 0, 23284, "no_cache", 0},
      {"cached e-mail address", "1", false, true, 1, 0, "success", 13},
      {"cached phone number", "1", false, true, 2, 0, "success", 11},
      {"cached hashed e-mail address", "1", false, true, 3, 0, "success", 13},
      {"cached hashed phone number", "1", false, true, 4, 0, "success", 11},
  };
  size_t sent = 0;
  startLinked();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    APMAnalyticsConsent::setConsent(Value{{"ad_storage", c.denied ? "denied" : "granted"}});
    settings({{"measurement.odm2_enabled", Value(c.feature)}});
    onWorker([&](APMMeasurement& e) {
      e.persistedConfig()->setPSMHashedInputData(
          c.cachedBytes ? Value(apmtest::bytesOfText("h-ana")) : Value());
      e.persistedConfig()->setPSMInputType(c.type);
    });
    // Reading the diagnostics also empties them. The result is dropped here so that each case
    // starts from zero; otherwise the second "disabled" case would find 2 and not 1.
    diagnostics();
    logged().clear();
    const double at = env().clock().now();
    onWorker([at](APMMeasurement& e) { e.initiateODMSessionStartProtocolWithTimestamp(at); });
    if (c.code) {
      EXPECT_TRUE(logged().has(c.code));
      EXPECT_FALSE(logged().has(23285));
      EXPECT_EQ(queries().size(), sent);
    } else {
      waitForQueries(++sent);
      EXPECT_TRUE(logged().has(23285));
      EXPECT_EQ(psm_.made.back().initializer, kAPMPSMHashedInitializer);
      EXPECT_EQ(psm_.made.back().prefix, c.prefix);
    }
    // Each reason has its own counter, keyed as signal, slash, reason. Successful starts are
    // counted as well, under "success".
    EXPECT_EQ(
        diagnostics()[std::string(APMDiagnosticsSignalODM1SessionStartCount) + "/" + c.reason], 1);
  }
}

// Ninety-one days is past the limit of ninety. The value, its counters and the stored rows go
// together, so no counter of an expired match is left behind.
TEST_F(OnDeviceConversionTest, AMatchNinetyOneDaysOldGoesWithItsCountersAndStoredValues) {
  startWithOldMatch(91, true);
  for (const char* name : {"_psmvalue", "_psmcount", "_psmcounthph"})
    EXPECT_FALSE(property(name)) << name;
  EXPECT_EQ(storedText(APMDatabaseODM1Value), "(none)");
  EXPECT_EQ(storedText(APMDatabaseODM1SessionValue), "(none)");
}

TEST_F(OnDeviceConversionTest, AYoungerMatchWithNothingStoredIsCopiedWithItsSetTime) {
  // Taken before the start: the copied row must carry the time at which the property was set ten
  // days ago, not the time of copying. A fresh time would prolong the life of the match.
  const double then = env().clock().now() - 10 * 86400;
  startWithOldMatch(10, false);
  EXPECT_TRUE(property("_psmvalue"));
  EXPECT_TRUE(property("_psmcount"));
  EXPECT_EQ(storedText(APMDatabaseODM1Value), "old-match");
  EXPECT_DOUBLE_EQ(storedTime(APMDatabaseODM1Value), then);
}

// A stored value expires once its set time lies ninety days or more away, behind or ahead.
TEST_F(OnDeviceConversionTest, StoredValuesExpireNinetyDaysAwayEitherWay) {
  start();
  struct Case {
    const char* label;
    double offset;  // seconds from now to the set time
    bool kept;
  };
  const double days90 = 90 * 86400;
  const std::vector<Case> cases = {
      {"ninety days old", -days90, false},
      {"a second younger", -days90 + 1, true},
      {"ninety days ahead", days90, false},
      {"a day ahead", 86400, true},
  };
  const char* names[] = {APMDatabaseODM1Value, APMDatabaseODM1SessionValue, APMDatabaseODM1GroupID};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const double setAt = env().clock().now() + c.offset;
    onWorker([&](APMMeasurement& e) {
      for (const char* name : names)
        ASSERT_TRUE(e.database()->updateODMValue("v-1", name, setAt).ok()) << name;
      // Called in the same worker block as the writes and against the same standing clock, so the
      // distance is exactly the offset of the case. The one-second boundary depends on this.
      e.maybeDeleteExpiredPSMValueOnWorkerQueue();
    });
    for (const char* name : names) EXPECT_EQ(storedText(name), c.kept ? "v-1" : "(none)") << name;
  }
}

TEST_F(OnDeviceConversionTest, AMatchReachesTheUploadedBatch) {
  services.route("POST", "/psm", ScriptedReply::text(200, "match-42"));
  startLinked();
  const double asked = env().clock().now();
  userData(Value{{Value("email_address"), Value("ana@example.com")}}, 1);
  uploadNow();
  auto bundles = uploadedBundles();
  // The detailed checks run only for a bundle that holds the "_fx" event. The flag makes the test
  // fail when no such bundle was uploaded at all.
  bool sawMatch = false;
  for (const auto& bundle : bundles) {
    // A bundle without an event list yields an empty vector and is passed over.
    for (const message_info* e : apmpb::itemRecords(bundle.get(), kBundleEvents)
                                     .value_or(std::vector<const message_info*>{})) {
      auto event = APMPBEvent::initWithMessageInfo(e);
      if (NANOGetString(event.get(), kEventName) != "_fx") continue;
      sawMatch = true;
      bool psm = false;
      for (const message_info* p : apmpb::itemRecords(event.get(), kEventParams)
                                       .value_or(std::vector<const message_info*>{})) {
        auto param = APMPBEventParam::initWithMessageInfo(p);
        psm |= NANOGetString(param.get(), kParamName) == "_fxs" &&
               NANOGetString(param.get(), kParamString) == "psm";
      }
      EXPECT_TRUE(psm);
      auto properties = textProperties(*bundle);
      EXPECT_EQ(properties["_psmvalue"], "match-42");
      auto info =
          NANOGetMessage<APMPBOnDeviceMeasurementInfo>(bundle.get(), kBundleOnDeviceMeasurement);
      ASSERT_TRUE(info);
      // Field 0 of the measurement info holds the first-open match. Within it, field 1 is the text
      // and field 0 the set time in milliseconds, hence the factor of 1000 on the clock's seconds.
      auto value = NANOGetMessage<APMPBOnDeviceMeasurementValue>(info.get(), 0);
      ASSERT_TRUE(value);
      EXPECT_EQ(NANOGetString(value.get(), 1), "match-42");
      EXPECT_EQ(NANOGetInt64(value.get(), 0), static_cast<int64_t>(asked * 1000));
      // The private-set-membership client is the current one, no conversion service.
      EXPECT_EQ(NANOGetInt32(bundle.get(), kBundleLinkedFeatures) & 14, 0);
    }
  }
  EXPECT_TRUE(sawMatch);
}

// 200, 204 and 304 count as an answer, even without a body; 404 and 500 count as failures and
// schedule a retry. The bodies are empty on purpose: a match would end the first-open queries and
// the later cases would not be asked.
TEST_F(OnDeviceConversionTest, AnsweredStatusesEndTheQueryAndOthersAreRetried) {
  struct Case {
    const char* label;
    int status;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"ok", 200, true},           {"no content", 204, true},
      {"not modified", 304, true}, {"server error", 500, false},
      {"not found", 404, false},
  };
  startLinked();
  // Five queries are started in one run, while the default limit refuses the fourth, so the limit
  // is raised to 10.
  settings(
      {{"measurement.odm2_enabled", Value("1")}, {"measurement.psm_start_count", Value("10")}});
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    services.route("POST", "/psm", ScriptedReply::text(c.status, ""));
    logged().clear();
    userData(Value{{Value("email_address"), Value("ana@example.com")}}, ++sent);
    // Each query carries the attempts counted before it.
    EXPECT_NE(queries().back().target.find("&psm_count=" + std::to_string(sent - 1) + "&"),
              std::string::npos)
        << queries().back().target;
    EXPECT_EQ(logged().has(23230), c.answered);
    EXPECT_EQ(logged().has(23228), !c.answered);
    auto alarm = engine()->ODM1Context()->PSMRetryAlarm;
    // The alarm may not exist before the first failure, so the pointer is tested before its due
    // time.
    EXPECT_EQ(alarm && alarm->scheduledTimestamp(), !c.answered);
    // An answered query lets its client go; a failed one keeps it for the retry.
    EXPECT_EQ(engine()->ODM1Context()->PSMClient == nullptr, c.answered);
  }
}

// A repeated match keeps the time it was first stored with, and an empty answer removes nothing.
// Only a different text replaces both value and time.
TEST_F(OnDeviceConversionTest, ASessionStartMatchIsStoredApartAndOnlyWhenItChanges) {
  startLinked();
  onWorker([](APMMeasurement& e) {
    e.persistedConfig()->setPSMHashedInputData(Value(apmtest::bytesOfText("h-ana")));
    e.persistedConfig()->setPSMInputType(3);
  });
  struct Case {
    const char* label;
    const char* answer;
    bool storedAnew;
  };
  const std::vector<Case> cases = {
      {"first match", "re-1", true},
      {"the same match", "re-1", false},
      {"no match", "", false},
      {"another match", "re-2", true},
  };
  double setAt = -1;
  std::string held = "(none)";
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    services.route("POST", "/psm", ScriptedReply::text(200, c.answer));
    // An hour passes before each query, so a set time that was wrongly renewed would differ from
    // the expected one.
    env().clock().advance(3600);
    const double asked = env().clock().now();
    onWorker([asked](APMMeasurement& e) { e.initiateODMSessionStartProtocolWithTimestamp(asked); });
    waitForQueries(i + 1);
    if (c.storedAnew) {
      setAt = asked;
      held = c.answer;
    }
    EXPECT_EQ(storedText(APMDatabaseODM1SessionValue), held);
    EXPECT_DOUBLE_EQ(storedTime(APMDatabaseODM1SessionValue), setAt);
    // A re-engagement match is no first-open match.
    EXPECT_EQ(storedText(APMDatabaseODM1Value), "(none)");
    EXPECT_FALSE(property("_psmvalue"));
    EXPECT_TRUE(eventsNamed("_fx").empty());
  }
}

using apmtest::GroupQueryTest;

// The day is marked by an answer, not by an attempt. The steps are failure, answer, refused
// repeat, next day, and failure on a later day; the number given to waitForAnswer is the total
// over all of them.
TEST_F(GroupQueryTest, ASameDayRepeatIsRefusedOnlyAfterAnAnswer) {
  startWithCachedEmail();
  services.route("GET", "/group", ScriptedReply::text(500, ""));
  ask();
  waitForAnswer(1);
  EXPECT_TRUE(logged().has(23313));
  EXPECT_TRUE(engine()->persistedConfig()->PSMCurrentDay().isNull());

  // After a failure the next trigger asks again; after an answer the day is done.
  services.route("GET", "/group", ScriptedReply::text(200, "group-7"));
  ask();
  waitForAnswer(2);
  EXPECT_TRUE(logged().has(23315));
  EXPECT_EQ(storedText(APMDatabaseODM1GroupID), "group-7");
  EXPECT_EQ(group_.prefixes.back(), 22);
  // Nothing is awaited here, because a refused repeat sends no request; the total of asked queries
  // stays at 2.
  ask();
  EXPECT_TRUE(logged().has(23312));
  EXPECT_EQ(group_.asked, 2);

  // The next day index asks again; the same answer keeps the first set time.
  const double setAt = storedTime(APMDatabaseODM1GroupID);
  env().clock().advance(86400);
  ask();
  waitForAnswer(3);
  EXPECT_DOUBLE_EQ(storedTime(APMDatabaseODM1GroupID), setAt);

  // A failure on a later day leaves no day behind, not even the last answered one.
  env().clock().advance(86400);
  services.route("GET", "/group", ScriptedReply::text(500, ""));
  ask();
  waitForAnswer(4);
  EXPECT_TRUE(engine()->persistedConfig()->PSMCurrentDay().isNull());
}

// Both calls come while the reply is held, so the second meets the running query and is refused
// with 23235. The first must still finish and store its answer.
TEST_F(GroupQueryTest, AQueryInFlightIsNotStartedAgain) {
  services.route("GET", "/group", held(ScriptedReply::text(200, "group-7")));
  startWithCachedEmail();
  ask();
  ask();
  EXPECT_TRUE(logged().has(23235));
  waitForAnswer(1);
  EXPECT_EQ(group_.asked, 1);
  size_t sent = 0;
  // The fake services record all requests, so only those to the group path are added up, each
  // comparison counting as 0 or 1.
  for (const auto& r : services.requests()) sent += r.path == "/group";
  EXPECT_EQ(sent, 1u);
  EXPECT_EQ(storedText(APMDatabaseODM1GroupID), "group-7");
}

// Group queries are made for e-mail input only. Phone types 2 and 4 are refused with 23311
// although bytes are cached, and an empty cache is refused with 23310. The fake must have seen
// neither a question nor a prefix length.
TEST_F(GroupQueryTest, PhoneInputsAndMissingCachesAreRefused) {
  struct Case {
    const char* label;
    int64_t type;
    bool cached;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"phone", 2, true, 23311},
      {"hashed phone", 4, true, 23311},
      {"nothing cached", 0, false, 23310},
  };
  startWithCachedEmail();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    onWorker([&](APMMeasurement& e) {
      e.persistedConfig()->setPSMHashedInputData(c.cached ? Value(apmtest::bytesOfText("h"))
                                                          : Value());
      e.persistedConfig()->setPSMInputType(c.type);
    });
    logged().clear();
    ask();
    EXPECT_TRUE(logged().has(c.code));
  }
  EXPECT_EQ(group_.asked, 0);
  EXPECT_TRUE(group_.prefixes.empty());
}

// An e-mail address, plain or hashed, refused because a match exists asks for the group
// instead; a refusal without a match asks for nothing.
TEST_F(GroupQueryTest, ARefusedAddressWithAMatchAsksForTheGroup) {
  struct Case {
    const char* label;
    Value data;
    bool match;
    int asked;  // group queries so far
  };
  const std::vector<Case> cases = {
      {"e-mail address with a match", Value{{Value("email_address"), Value("ana@example.com")}},
       true, 1},
      {"hashed e-mail address with a match",
       Value{{Value("hashed_email_address"), Value(apmtest::bytesOfText("h-ana"))}}, true, 2},
      {"empty e-mail address without a match", Value{{Value("email_address"), Value("")}}, false,
       2},
  };
  group_.install();
  startLinked();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The match of the previous case is removed first, because the last case depends on there
    // being none.
    onWorker([&](APMMeasurement& e) {
      ASSERT_TRUE(e.database()->deleteODMValueWithName(APMDatabaseODM1Value).ok());
      if (c.match) {
        ASSERT_TRUE(e.database()->updateODMValue("match-1", APMDatabaseODM1Value, 1).ok());
      }
    });
    APMAnalytics::setODMUserData(c.data);
    env().drain();
    waitForAnswer(c.asked);
    EXPECT_EQ(group_.asked, c.asked);
  }
  EXPECT_TRUE(queries().empty());
}

// Start-up asks for the group with the switch of a stored configuration only while that
// configuration is fresh; an expired one waits for the next fetch.
TEST_F(GroupQueryTest, StartUpAsksForTheGroupOnlyUnderAFreshConfiguration) {
  struct Case {
    const char* label;
    double ageDays;
    int asked;
  };
  const Case cases[] = {{"expired", 2, 0}, {"fresh", 0, 1}};
  group_.install();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto config = apmtest::configurationMessage(
        identity_->dmpAppID,
        {{"measurement.odm2_enabled", "1"}, {"measurement.psm_group_id_enabled", "1"}}, 3);
    ASSERT_TRUE(apmtest::storeConfigurationBeforeStart(*config));
    env().clock().advance(c.ageDays * 86400);
    // The cached address and the cleared day are written before the start, so neither an empty
    // cache nor a finished day can be the reason for a refusal. Only the age of the configuration
    // differs between the cases.
    auto persisted = APMPersistedConfig::sharedInstance();
    persisted->setPSMHashedInputData(Value(apmtest::bytesOfText("h-email")));
    persisted->setPSMInputType(3);
    persisted->setPSMCurrentDay(Value());
    const int before = group_.asked;
    start();
    if (c.asked) waitForAnswer(before + c.asked);
    EXPECT_EQ(group_.asked, before + c.asked);
    endLaunch();
  }
}

// The group query follows an answered membership query only with its own switch on. The
// switched-off case comes first, while the total is still 0 and any group query would show.
TEST_F(GroupQueryTest, AnAnsweredQueryAsksForTheGroupWhenSwitchedOn) {
  struct Case {
    const char* label;
    const char* groupSwitch;
    int asked;
  };
  const std::vector<Case> cases = {
      {"switched off", "0", 0},
      {"switched on", "1", 1},
  };
  group_.install();
  startLinked();
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    settings({{"measurement.odm2_enabled", Value("1")},
              {"measurement.psm_group_id_enabled", Value(c.groupSwitch)}});
    userData(Value{{Value("email_address"), Value("ana@example.com")}}, ++sent);
    if (c.asked) waitForAnswer(c.asked);
    EXPECT_EQ(group_.asked, c.asked);
  }
  EXPECT_EQ(storedText(APMDatabaseODM1GroupID), "group-7");
}

using apmtest::ConversionServiceTest;
using apmtest::SwitchableConsent;

// The first value wins for the whole installation: a later, different one is refused with 23316
// and leaves value, set time and event count as they were. The value lands in the cohort row, not
// in the older one.
TEST_F(ConversionServiceTest, TheInstallationValueIsTakenOncePerInstallation) {
  service_.installation.value = "gads-1";
  startWithService();
  EXPECT_TRUE(logged().has(23278));
  onWorker([](APMMeasurement& e) { e.updateAdsOnDeviceConversionMeasurement(); });
  EXPECT_EQ(storedText(APMDatabaseODM2ValueCohort), "gads-1");
  EXPECT_EQ(storedText(APMDatabaseODM2Value), "(none)");
  EXPECT_EQ(*property("_psmvalue_gads")->value().stringValue(), "gads-1");
  EXPECT_EQ(fxWithSource("psm_gads"), 1u);
  const double setAt = storedTime(APMDatabaseODM2ValueCohort);

  service_.installation.value = "gads-2";
  env().clock().advance(3600);
  onWorker([](APMMeasurement& e) { e.updateAdsOnDeviceConversionMeasurement(); });
  EXPECT_TRUE(logged().has(23316));
  EXPECT_EQ(storedText(APMDatabaseODM2ValueCohort), "gads-1");
  EXPECT_DOUBLE_EQ(storedTime(APMDatabaseODM2ValueCohort), setAt);
  EXPECT_EQ(fxWithSource("psm_gads"), 1u);

  // A fetch error changes nothing.
  service_.installation = {std::nullopt, platform::Error("ODC", 3, "unavailable")};
  onWorker([](APMMeasurement& e) { e.updateAdsOnDeviceConversionMeasurement(); });
  EXPECT_TRUE(logged().has(23269));
  EXPECT_EQ(storedText(APMDatabaseODM2ValueCohort), "gads-1");
}

// The older row is moved into the cohort row with its own set time, which also becomes the
// persisted first-open time. Taking the current time instead would make a five-day-old value look
// new.
TEST_F(ConversionServiceTest, MigrationToTheCohortKeepsTheSetTime) {
  startWithService();
  const double then = env().clock().now() - 5 * 86400;
  store(APMDatabaseODM2Value, "gads-old", then);
  // The session's own fetch fails: only the migration shows.
  service_.session = {std::nullopt, platform::Error("ODC", 3, "unavailable")};
  onWorker([](APMMeasurement& e) { e.updateAdsOnDeviceConversionMeasurementForSession(); });
  EXPECT_TRUE(logged().has(23304));
  EXPECT_EQ(storedText(APMDatabaseODM2Value), "(none)");
  EXPECT_EQ(storedText(APMDatabaseODM2ValueCohort), "gads-old");
  EXPECT_DOUBLE_EQ(storedTime(APMDatabaseODM2ValueCohort), then);
  EXPECT_EQ(engine()->persistedConfig()->ODM2FirstOpenTimestampValue(), Value(then));
}

// With session measurement off the move goes the other way: the older row is filled and the cohort
// row removed. Property and cohort row hold different texts, so "gads-p" in the result shows that
// the property is the source.
TEST_F(ConversionServiceTest, WithoutSessionMeasurementThePropertyIsCopiedBackWithItsSetTime) {
  startWithService();
  settings({{"measurement.odm2_enabled", Value("1")},
            {"measurement.odm2_session_start_enabled", Value("0")}});
  const double then = env().clock().now() - 86400;
  onWorker([&](APMMeasurement& e) {
    e.setUserAttributeOnWorkerQueue(
        *APMUserAttribute::initWithOrigin("auto", "_psmvalue_gads", APMValue("gads-p"), then));
  });
  store(APMDatabaseODM2ValueCohort, "gads-cohort", then);
  onWorker([](APMMeasurement& e) { e.migrateODM2Value(); });
  EXPECT_EQ(storedText(APMDatabaseODM2Value), "gads-p");
  EXPECT_DOUBLE_EQ(storedTime(APMDatabaseODM2Value), then);
  EXPECT_EQ(storedText(APMDatabaseODM2ValueCohort), "(none)");
}

// The values are first written while consent is given and then have to disappear once it is
// denied. The updates delete what is stored, the user property included, and do not merely skip
// the fetch.
TEST_F(ConversionServiceTest, DeniedAdStorageDeletesEverythingAtEveryTrigger) {
  service_.installation.value = "gads-1";
  service_.group.value = "g-1";
  service_.installationID = "inst-1";
  service_.matchingID.value = "m-1";
  startWithService();
  onWorker([](APMMeasurement& e) {
    e.updateAdsOnDeviceConversionMeasurement();
    e.updateAdsOnDeviceConversionGroupInfo();
    e.updateODFIDs();
  });
  store(APMDatabaseODM2Value, "gads-older", env().clock().now());
  // Makes sure the rows really exist before consent is withdrawn; otherwise the later "(none)"
  // would prove nothing.
  for (const char* name : {APMDatabaseODM2ValueCohort, APMDatabaseODM2GroupID,
                           APMDatabaseODFAppInstallationID, APMDatabaseODFMatchingID})
    ASSERT_NE(storedText(name), "(none)") << name;

  // The engine asks the shared consent object at each update, so changing it here takes effect
  // without a new start.
  consent_->adStorageDenied = true;
  onWorker([](APMMeasurement& e) {
    e.updateAdsOnDeviceConversionMeasurement();
    e.updateAdsOnDeviceConversionMeasurementForSession();
    e.updateAdsOnDeviceConversionGroupInfo();
    e.updateODFIDs();
  });
  EXPECT_TRUE(logged().has(23276));
  for (const char* name : {APMDatabaseODM2Value, APMDatabaseODM2ValueCohort, APMDatabaseODM2GroupID,
                           APMDatabaseODFAppInstallationID, APMDatabaseODFMatchingID})
    EXPECT_EQ(storedText(name), "(none)") << name;
  EXPECT_FALSE(property("_psmvalue_gads"));
}

// A changed matching identifier replaces the stored one but writes no second event, and an
// unchanged group keeps its time. The clock moves by a minute between the triggers so that a
// renewed time would be noticed.
TEST_F(ConversionServiceTest, IdentifiersAndGroupsWriteTheirFirstOpenEventOnlyOnce) {
  service_.matchingID.value = "m-1";
  service_.group.value = "g-1";
  startWithService();
  auto trigger = [&] {
    onWorker([](APMMeasurement& e) {
      e.updateODFIDs();
      e.updateAdsOnDeviceConversionGroupInfo();
    });
  };
  trigger();
  EXPECT_EQ(fxWithSource("odf"), 1u);
  EXPECT_EQ(fxWithSource("muf2"), 1u);
  const double groupSetAt = storedTime(APMDatabaseODM2GroupID);

  env().clock().advance(60);
  service_.matchingID.value = "m-2";
  trigger();
  EXPECT_EQ(storedText(APMDatabaseODFMatchingID), "m-2");
  EXPECT_EQ(fxWithSource("odf"), 1u);
  // The same group identifier keeps its set time and writes no second event.
  EXPECT_DOUBLE_EQ(storedTime(APMDatabaseODM2GroupID), groupSetAt);
  EXPECT_EQ(fxWithSource("muf2"), 1u);
}

// The on-device work of a session start belongs to the start itself, not to its stored row.
TEST_F(ConversionServiceTest, ASessionStartAsksForTheOnDeviceValuesWhetherOrNotItIsStored) {
  service_.matchingID.value = "m-1";
  service_.group.value = "g-1";
  startWithService();
  struct Case {
    const char* name;
    const char* blocklistInternal;
    bool stored;
  };
  const Case cases[] = {{"stored", "0", true}, {"blocklisted", "1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings({{"measurement.odm2_enabled", Value("1")},
              {"measurement.upload.blacklist_internal", Value(c.blocklistInternal)}});
    const size_t before = eventsNamed("_s").size();
    // Cleared for each case, because the second one finds the same values already stored by the
    // first. The recorded calls are what show that the service was asked again.
    service_.calls.clear();
    APMAnalytics::logInternalEventWithOrigin("auto", "_s", Value::map());
    env().drain();
    EXPECT_EQ(eventsNamed("_s").size(), before + (c.stored ? 1 : 0));
    for (const char* selector :
         {"fetchODFAppInstallationIDWithCompletion:", "fetchODFMatchingIDWithCompletion:",
          "fetchGroupInfoWithCompletion:"})
      EXPECT_EQ(std::count(service_.calls.begin(), service_.calls.end(), selector), 1) << selector;
    EXPECT_EQ(storedText(APMDatabaseODFMatchingID), "m-1");
    EXPECT_EQ(storedText(APMDatabaseODM2GroupID), "g-1");
  }
}

// The group's "_fx" marks a group arriving while none is stored: a changed group is stored with
// its own time and no event, a group after an empty answer writes the next event.
TEST_F(ConversionServiceTest, AGroupEventIsWrittenOnlyWhenNoGroupWasStored) {
  startWithService();
  struct Case {
    const char* label;
    const char* answer;
    const char* held;
    bool setNow;
    size_t events;
  };
  const std::vector<Case> cases = {
      {"first group", "g-1", "g-1", true, 1},        {"the same group", "g-1", "g-1", false, 1},
      {"another group", "g-2", "g-2", true, 1},      {"an empty answer", "", "(none)", false, 1},
      {"a group after none", "g-3", "g-3", true, 2},
  };
  double setAt = -1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env().clock().advance(60);
    service_.group.value = c.answer;
    onWorker([](APMMeasurement& e) { e.updateAdsOnDeviceConversionGroupInfo(); });
    if (c.setNow) setAt = env().clock().now();
    EXPECT_EQ(storedText(APMDatabaseODM2GroupID), c.held);
    // After an empty answer there is no row left and so no set time to compare.
    if (std::string(c.held) != "(none)") {
      EXPECT_DOUBLE_EQ(storedTime(APMDatabaseODM2GroupID), setAt);
    }
    EXPECT_EQ(fxWithSource("muf2"), c.events);
  }
}

// Each session start takes the service's answer as it comes: a value is stored with the time it
// arrived (even the same value again), an error keeps what is stored, an empty answer removes it.
TEST_F(ConversionServiceTest, TheSessionValueFollowsEachAnswer) {
  startWithService();
  struct Case {
    const char* label;
    std::optional<std::string> value;
    bool error;
    const char* held;
    bool setNow;
    int64_t code;  // 0: none expected
  };
  const std::vector<Case> cases = {
      {"first value", "gads-s1", false, "gads-s1", true, 0},
      {"the same value", "gads-s1", false, "gads-s1", true, 0},
      {"another value", "gads-s2", false, "gads-s2", true, 0},
      {"a fetch error", std::nullopt, true, "gads-s2", false, 23304},
      {"an empty value", "", false, "(none)", false, 23305},
  };
  double setAt = -1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env().clock().advance(3600);
    service_.session = {
        c.value, c.error ? std::optional(platform::Error("ODC", 3, "unavailable")) : std::nullopt};
    logged().clear();
    onWorker([](APMMeasurement& e) { e.updateAdsOnDeviceConversionMeasurementForSession(); });
    if (c.setNow) setAt = env().clock().now();
    EXPECT_EQ(storedText(APMDatabaseODM2ValueCohort), c.held);
    if (std::string(c.held) != "(none)") {
      EXPECT_DOUBLE_EQ(storedTime(APMDatabaseODM2ValueCohort), setAt);
    }
    if (c.code) {
      EXPECT_TRUE(logged().has(c.code));
    }
  }
}

// -1 stands for no value. It has to return after a later failure too, so that 1250000 from the
// earlier success is not reported as if it were current.
TEST_F(ConversionServiceTest, AFailedSBTFetchLeavesMinusOneUntilTheNextSuccess) {
  service_.sbtError = platform::Error("ODC", 4, "no sbt");
  startWithService();
  settings({{"measurement.odm2_enabled", Value("1")}, {"measurement.sbt_enabled", Value("1")}});
  onWorker([](APMMeasurement& e) { e.fetchSBT(); });
  EXPECT_EQ(engine()->sbtMicros(), -1);
  EXPECT_TRUE(logged().has(23337));
  service_.sbtError.reset();
  service_.sbt = 1250000;
  onWorker([](APMMeasurement& e) { e.fetchSBT(); });
  EXPECT_EQ(engine()->sbtMicros(), 1250000);
  // A later failure does not leave the earlier value standing.
  service_.sbtError = platform::Error("ODC", 4, "no sbt");
  onWorker([](APMMeasurement& e) { e.fetchSBT(); });
  EXPECT_EQ(engine()->sbtMicros(), -1);
}

// With nothing to upload, a new experiment snapshot is still taken into use, and with it the SBT
// value is asked for.
TEST_F(ConversionServiceTest, ANewSnapshotFetchesTheSBTValueWhenThereIsNothingToUpload) {
  service_.sbt = 1250000;
  startWithService();
  settings({{"measurement.odm2_enabled", Value("1")}, {"measurement.sbt_enabled", Value("1")}});
  // Starts as true so that the following ASSERT can hold only if the worker block ran and found
  // nothing to upload.
  bool hasData = true;
  onWorker([&](APMMeasurement& e) { hasData = e.hasDataToUpload(); });
  ASSERT_FALSE(hasData);
  // The pass without a snapshot is the control: updating the schedule alone must leave -1, so the
  // value in the second pass can only come from taking the new snapshot into use.
  for (bool newSnapshot : {false, true}) {
    SCOPED_TRACE(newSnapshot ? "new snapshot" : "no new snapshot");
    if (newSnapshot) {
      // A fetched snapshot waits to be taken into use; the configuration is told of it.
      auto manager = APMEManager::sharedInstance();
      // The test makes the fetch callback itself, with the manager's own task manager as the
      // sender. The drain below lets the configuration learn of the snapshot before the schedule
      // is updated.
      manager->taskManager(
          *manager->taskManager(),
          {apmetest::makeSnapshot("app_measurement", {{12, {{"sbt_enabled", 1}}}})}, {});
      env().drain();
    }
    onWorker([](APMMeasurement& e) { e.updateSchedule(); });
    EXPECT_TRUE(logged().has(23024));
    EXPECT_EQ(engine()->sbtMicros(), newSnapshot ? 1250000 : -1);
  }
}

// The two Info.plist switches: only a number holding NO turns one off. The first stops the
// installation value, the session value and the group identifier; the second only the session
// value, whose missing answer then removes what the installation stored.
struct ServicePlistCase {
  const char* label;
  const char* key;  // nullptr: no switch written
  Value value;
  // Covers the installation value and the group identifier together, since the same switch governs
  // both.
  bool installationAsked;
  bool sessionAsked;
};

class ConversionServicePlistTest : public ConversionServiceTest,
                                   public ::testing::WithParamInterface<ServicePlistCase> {
 protected:
  // The switch must be in Info.plist when the environment is built, so the options are made in a
  // static function for the base constructor. googletest makes GetParam available that early.
  static testkit::ScopedEnvOptions plist() {
    testkit::ScopedEnvOptions options;
    if (GetParam().key) options.info = Value{{Value(GetParam().key), GetParam().value}};
    return options;
  }
  ConversionServicePlistTest() : ConversionServiceTest(plist()) {}
  size_t fetches(const std::string& selector) {
    return std::count(service_.calls.begin(), service_.calls.end(), selector);
  }
};

// Both false and the integer 0 switch the service off, while the text "NO" does not. The
// installation value and the group are asked first, then the session value, because the last check
// depends on what the first stage stored.
TEST_P(ConversionServicePlistTest, OnlyANumberHoldingNoSwitchesTheServiceOff) {
  const auto& c = GetParam();
  service_.installation.value = "gads-1";
  service_.session.value = "gads-s1";
  service_.group.value = "g-1";
  startWithService();
  // Calls and log lines from the start itself are dropped, so the counts below belong to the
  // explicit updates.
  service_.calls.clear();
  logged().clear();
  onWorker([](APMMeasurement& e) {
    e.updateAdsOnDeviceConversionMeasurement();
    e.updateAdsOnDeviceConversionGroupInfo();
  });
  EXPECT_EQ(logged().has(23295), !c.installationAsked);
  EXPECT_EQ(fetches("fetchMeasurementInfoForInteraction:completion:"),
            c.installationAsked ? 1u : 0u);
  EXPECT_EQ(fetches("fetchGroupInfoWithCompletion:"), c.installationAsked ? 1u : 0u);
  EXPECT_EQ(storedText(APMDatabaseODM2ValueCohort), c.installationAsked ? "gads-1" : "(none)");
  EXPECT_EQ(storedText(APMDatabaseODM2GroupID), c.installationAsked ? "g-1" : "(none)");
  EXPECT_EQ(property("_psmvalue_gads").has_value(), c.installationAsked);

  // Installation and session values are fetched through the same selector, so the calls of the
  // first stage have to be cleared before the second is counted.
  service_.calls.clear();
  onWorker([](APMMeasurement& e) { e.updateAdsOnDeviceConversionMeasurementForSession(); });
  EXPECT_EQ(fetches("fetchMeasurementInfoForInteraction:completion:"), c.sessionAsked ? 1u : 0u);
  EXPECT_EQ(storedText(APMDatabaseODM2ValueCohort), c.sessionAsked ? "gads-s1" : "(none)");
}

INSTANTIATE_TEST_SUITE_P(
    Switches, ConversionServicePlistTest,
    ::testing::Values(
        ServicePlistCase{"NoneWritten", nullptr, Value(), true, true},
        ServicePlistCase{"EventDataOff", APMODM2EnabledPlistKey, Value(false), false, false},
        ServicePlistCase{"EventDataOffAsZero", APMODM2EnabledPlistKey, Value(int64_t{0}), false,
                         false},
        ServicePlistCase{"EventDataOffAsText", APMODM2EnabledPlistKey, Value("NO"), true, true},
        ServicePlistCase{"EventDataOn", APMODM2EnabledPlistKey, Value(true), true, true},
        ServicePlistCase{"SessionOff", APMODM2SessionStartEnabledPlistKey, Value(false), true,
                         false}),
    [](const ::testing::TestParamInfo<ServicePlistCase>& info) { return info.param.label; });

TEST_F(ConversionServiceTest, TheOlderServiceIsReportedAsSuch) {
  service_.version = 10000;
  startWithService();
  // -1 masked with 14 gives 14, so the check cannot pass by chance if the worker block never runs.
  int32_t linked = -1;
  onWorker([&](APMMeasurement& e) {
    auto metadata = e.createRawEventMetadataWithUserAttributes({});
    linked = NANOGetInt32(metadata.get(), kBundleLinkedFeatures);
  });
  // A service of version 10000 sets the bit 4 and not the bit 8 of the current one.
  EXPECT_EQ(linked & 14, 4);
}

// With both clients installed the deprecated one makes the query and the current one is never
// built, although it was installed later. The line logged for it has level 1.
TEST_F(ConversionServiceTest, TheDeprecatedClientBesideTheCurrentServiceIsLoggedAndStillAsks) {
  apmtest::FakePSMClient deprecated;
  deprecated.className = APMDeprecatedPSMClientClassName;
  // Both clients point at the same address, so queries() sees the request whichever of them sends
  // it.
  deprecated.url = psm_.url;
  deprecated.install();
  psm_.install();
  startWithService();
  const auto* line = logged().find(23292);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, 1);
  int32_t linked = -1;
  onWorker([&](APMMeasurement& e) {
    linked =
        NANOGetInt32(e.createRawEventMetadataWithUserAttributes({}).get(), kBundleLinkedFeatures);
  });
  // Both the deprecated client and the current service count as linked.
  EXPECT_EQ(linked & 14, 2 | 8);
  userData(Value{{Value("email_address"), Value("ana@example.com")}}, 1);
  ASSERT_EQ(deprecated.made.size(), 1u);
  EXPECT_EQ(deprecated.made[0].input, "ana@example.com");
  EXPECT_TRUE(psm_.made.empty());
  EXPECT_EQ(queries().size(), 1u);
}

// One unanswered selector rules out the whole service. The installation value is not fetched
// either, although the fake has one ready and answers its selector.
TEST_F(ConversionServiceTest, AnIncompleteServiceIsLoggedAndLeftOut) {
  service_.missing.insert("fetchSBTWithCompletion:");
  service_.installation.value = "gads-1";
  startWithService();
  EXPECT_TRUE(logged().has(23268));
  EXPECT_TRUE(logged().has(23279));
  EXPECT_FALSE(engine()->conversionService());
  onWorker([](APMMeasurement& e) { e.updateAdsOnDeviceConversionMeasurement(); });
  EXPECT_TRUE(service_.calls.empty());
  EXPECT_EQ(storedText(APMDatabaseODM2ValueCohort), "(none)");
}

TEST_F(ConversionServiceTest, WithAdStorageDeniedTheBatchCarriesNoOnDeviceValues) {
  startWithService();
  const double now = env().clock().now();
  store(APMDatabaseODM1Value, "match-42", now);
  // Row and property are both put in place while consent is given, so the batch has something to
  // leave out when consent is denied before the event is logged and uploaded.
  onWorker([&](APMMeasurement& e) {
    e.setUserAttributeOnWorkerQueue(
        *APMUserAttribute::initWithOrigin("auto", "_psmvalue", APMValue("match-42"), now));
  });
  consent_->adStorageDenied = true;
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  uploadNow();
  auto bundles = uploadedBundles();
  // The checks in the loop need at least one uploaded bundle; the ordinary event logged above
  // provides it.
  ASSERT_FALSE(bundles.empty());
  for (const auto& bundle : bundles) {
    EXPECT_FALSE(NANOHasField(bundle.get(), kBundleOnDeviceMeasurement));
    EXPECT_FALSE(textProperties(*bundle).count("_psmvalue"));
  }
}

// No protocol method is called here: the activation alone has to start a session ten minutes later
// and lead to the query. The session time is read before the notification is posted, and the
// expected minute is computed from it.
TEST_F(OnDeviceConversionTest, ASessionStartingOnActivationAsksWithTheCachedInput) {
  startLinked();
  userData(Value{{Value("hashed_email_address"), Value(apmtest::bytesOfText("h-email"))}}, 1);
  env().clock().advance(600);
  const double sessionAt = env().clock().now();
  env().notifications().post(platform::appkit::NSApplicationDidBecomeActiveNotification);
  waitForQueries(2);
  EXPECT_TRUE(logged().has(23285));
  const std::string target = queries().at(1).target;
  EXPECT_NE(target.find("&tss=" + std::to_string(APMPSMSecondsRoundedUpToNextMinute(sessionAt))),
            std::string::npos)
      << target;
  EXPECT_EQ(target.find("timestamp_first_open"), std::string::npos);
}

// A session start during a running query is put off, not dropped, and remembered in a flag. Once
// the first query is answered, an upload pass that has nothing to send takes it up again and
// clears the flag.
TEST_F(OnDeviceConversionTest, AQueryWaitingForTheNetworkIsSentAfterAnIdleUploadPass) {
  services.route("POST", "/psm", held(ScriptedReply::text(200, "")));
  startLinked();
  APMAnalytics::setODMUserData(Value{{Value("email_address"), Value("ana@example.com")}});
  env().drain();
  ASSERT_TRUE(engine()->ODM1Context()->isPSMRequestInProgress);
  onWorker([](APMMeasurement& e) { e.initiateODMSessionStartProtocolWithTimestamp(1700000040); });
  EXPECT_TRUE(logged().has(23232));
  EXPECT_TRUE(engine()->ODM1Context()->isPSMRequestPostponed);
  waitForQueries(1);

  // A fetched configuration is fresh; the next upload pass finds nothing to send.
  onWorker([](APMMeasurement& e) { e.fetchRemoteConfig(); });
  // Waits until the configuration was requested and no request is pending any more, so that the
  // upload pass does not meet a fetch still under way. rfind with position 0 tests whether the
  // path begins with this text.
  ASSERT_TRUE(utilities::testing::pumpUntil(env(), [&] {
    size_t fetched = 0;
    for (const auto& r : services.requests()) fetched += r.path.rfind("/config/app/", 0) == 0;
    return fetched > 0 && !engine()->isNetworkRequestPending();
  }));
  onWorker([](APMMeasurement& e) { e.uploadData(); });
  waitForQueries(2);
  EXPECT_FALSE(engine()->ODM1Context()->isPSMRequestPostponed);
  // The session query's client, made from the cached input.
  EXPECT_EQ(psm_.made.back().initializer, kAPMPSMHashedInitializer);
  EXPECT_EQ(psm_.made.back().prefix, 13);
}

// The downloaded configuration's age as the test sets it.
class AgedConfiguration : public apmtest::ScriptedConfiguration {
 public:
  using ScriptedConfiguration::ScriptedConfiguration;
  // Expired from the outset, so the engine also starts under an expired configuration until a test
  // says otherwise.
  bool expired = true;
  bool isExpired(APMDatabase&) override { return expired; }
};

// Without a network the upload pass ends at once; a waiting query goes out only under a
// configuration that has not expired.
class OfflineOnDeviceConversionTest : public OnDeviceConversionTest {
 protected:
  OfflineOnDeviceConversionTest() : OnDeviceConversionTest({}, /*reachable=*/false) {
    // The new configuration is built from the one in place, so it has to be created before that
    // one is replaced. The changed services are then handed to the engine again, ahead of any
    // start.
    configuration_ = std::make_shared<AgedConfiguration>(services_.configuration);
    services_.configuration = configuration_;
    APMSetEngineServices(services_);
  }
  std::shared_ptr<AgedConfiguration> configuration_;
};

// The first case sends one query and leaves the session query waiting. The second sends another
// first-open query and then the resumed one, so the totals are 1, 2 and 3. Being offline stops
// only the upload pass; the fake service still receives the queries.
TEST_F(OfflineOnDeviceConversionTest, AWaitingQueryIsResumedOnlyUnderAFreshConfiguration) {
  struct Case {
    const char* label;
    bool expired;
    bool resumed;
  };
  const std::vector<Case> cases = {
      {"expired configuration", true, false},
      {"fresh configuration", false, true},
  };
  services.route("POST", "/psm", held(ScriptedReply::text(200, "")));
  startLinked();
  settings(
      {{"measurement.odm2_enabled", Value("1")}, {"measurement.psm_start_count", Value("10")}});
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    configuration_->expired = c.expired;
    APMAnalytics::setODMUserData(Value{{Value("email_address"), Value("ana@example.com")}});
    env().drain();
    ASSERT_TRUE(engine()->ODM1Context()->isPSMRequestInProgress);
    onWorker([](APMMeasurement& e) { e.initiateODMSessionStartProtocolWithTimestamp(1700000040); });
    ASSERT_TRUE(engine()->ODM1Context()->isPSMRequestPostponed);
    waitForQueries(++sent);
    logged().clear();
    onWorker([](APMMeasurement& e) { e.uploadData(); });
    ASSERT_TRUE(logged().has(23035));  // no network
    if (c.resumed) {
      waitForQueries(++sent);
      EXPECT_FALSE(engine()->ODM1Context()->isPSMRequestPostponed);
    } else {
      EXPECT_TRUE(engine()->ODM1Context()->isPSMRequestPostponed);
    }
    EXPECT_EQ(queries().size(), sent);
  }
}

// Here the upload pass has an event to send, so the waiting query goes out after the upload has
// succeeded. The configuration is fetched beforehand, which lets the pass go straight to
// uploading.
TEST_F(OnDeviceConversionTest, AQueryWaitingForTheNetworkIsSentAfterASuccessfulUpload) {
  services.route("POST", "/psm", held(ScriptedReply::text(200, "")));
  startLinked();
  onWorker([](APMMeasurement& e) { e.fetchRemoteConfig(); });
  ASSERT_TRUE(utilities::testing::pumpUntil(env(), [&] {
    size_t fetched = 0;
    for (const auto& r : services.requests()) fetched += r.path.rfind("/config/app/", 0) == 0;
    return fetched > 0 && !engine()->isNetworkRequestPending();
  }));
  APMAnalytics::setODMUserData(Value{{Value("email_address"), Value("ana@example.com")}});
  env().drain();
  ASSERT_TRUE(engine()->ODM1Context()->isPSMRequestInProgress);
  onWorker([](APMMeasurement& e) { e.initiateODMSessionStartProtocolWithTimestamp(1700000040); });
  ASSERT_TRUE(engine()->ODM1Context()->isPSMRequestPostponed);
  waitForQueries(1);

  // An event to send: the upload succeeds and leaves nothing behind.
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  onWorker([](APMMeasurement& e) { e.uploadData(); });
  waitForQueries(2);
  size_t uploads = 0;
  // Exactly one upload shows that the waiting query did not need a second pass.
  for (const auto& r : services.requests()) uploads += r.path == "/a";
  EXPECT_EQ(uploads, 1u);
  EXPECT_FALSE(engine()->ODM1Context()->isPSMRequestPostponed);
  EXPECT_EQ(psm_.made.back().initializer, kAPMPSMHashedInitializer);
}

TEST_F(ConversionServiceTest, TheInstallationValueFromAConfigurationFetchReachesTheBatch) {
  service_.installation.value = "gads-1";
  startWithService();
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  // The first upload fetches the configuration, whose answer asks the service.
  uploadNow();
  // Each turn moves the scheduler on by a minute, so delayed uploads come due. The wait ends when
  // a bundle holds "_fx" and no request is pending; by then the event has left the store, which
  // the last check relies on.
  ASSERT_TRUE(utilities::testing::pumpUntil(env(), [&] {
    env().scheduler().advance(60);
    for (const auto& bundle : uploadedBundles())
      for (const message_info* e : apmpb::itemRecords(bundle.get(), kBundleEvents)
                                       .value_or(std::vector<const message_info*>{}))
        if (NANOGetString(APMPBEvent::initWithMessageInfo(e).get(), kEventName) == "_fx")
          return !engine()->isNetworkRequestPending();
    return false;
  }));
  bool found = false;
  for (const auto& bundle : uploadedBundles()) {
    auto properties = textProperties(*bundle);
    // The first bundle may have been built before the service answered, so bundles without the
    // property are passed over and the flag requires at least one that has it.
    if (!properties.count("_psmvalue_gads")) continue;
    found = true;
    EXPECT_EQ(properties["_psmvalue_gads"], "gads-1");
    auto info =
        NANOGetMessage<APMPBOnDeviceMeasurementInfo>(bundle.get(), kBundleOnDeviceMeasurement);
    ASSERT_TRUE(info);
    // The cohort value sits in field 5 of the measurement info, beside the first-open match in
    // field 0, and has the same layout with its text in field 1.
    auto cohort = NANOGetMessage<APMPBOnDeviceMeasurementValue>(info.get(), 5);
    ASSERT_TRUE(cohort);
    EXPECT_EQ(NANOGetString(cohort.get(), 1), "gads-1");
    EXPECT_EQ(NANOGetInt32(bundle.get(), kBundleLinkedFeatures) & 14, 8);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(fxWithSource("psm_gads"), 0u);  // uploaded, so no longer stored
}

// The daily group query with ad storage as a test sets it.
class GroupQueryConsentTest : public GroupQueryTest {
 protected:
  GroupQueryConsentTest() {
    // The test keeps a share of the consent object and can change it while the engine runs. It has
    // to be in the services before the engine starts.
    consent_ = std::make_shared<SwitchableConsent>();
    services_.consent = consent_;
    APMSetEngineServices(services_);
  }
  std::shared_ptr<SwitchableConsent> consent_;
};

// Consent is refused with 23307 and the feature switch with 23308, in both cases before the client
// is asked. The permitted case comes last, because its answer marks the day and a further question
// would be refused for that reason.
TEST_F(GroupQueryConsentTest, ConsentAndTheFeatureSwitchAreAskedFirst) {
  struct Case {
    const char* label;
    bool denied;
    const char* feature;
    int64_t code;  // 0: asked
  };
  const std::vector<Case> cases = {
      {"ad storage denied", true, "1", 23307},
      {"feature off", false, "0", 23308},
      {"both allow", false, "1", 0},
  };
  startWithCachedEmail();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    consent_->adStorageDenied = c.denied;
    settings({{"measurement.odm2_enabled", Value(c.feature)}});
    logged().clear();
    ask();
    if (c.code) {
      EXPECT_TRUE(logged().has(c.code));
      EXPECT_EQ(group_.asked, 0);
    } else {
      waitForAnswer(1);
      EXPECT_EQ(storedText(APMDatabaseODM1GroupID), "group-7");
    }
  }
}

}  // namespace

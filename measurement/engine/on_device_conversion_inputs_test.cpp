// What the on-device conversion roads refuse or leave out: user data they cannot ask with, the
// switches of each session-start step, a cached input the group query cannot use, and a match
// longer than a property may hold.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "measurement/engine/on_device_conversion_engine_test_support.h"
#include "measurement/rules/data_type_validator.h"

namespace {

using apmtest::ConversionServiceTest;
using apmtest::GroupQueryTest;
using apmtest::OnDeviceConversionTest;
using apmtest::PSMDebugArgumentOnlyTest;
using platform::Value;
using testkit::ScriptedReply;

enum class Link {
  Client,
  NoClient,
  ClientWithoutHashedInputs,
  ClientWithoutPrefixForms,
  ClientHashingToNothing,
  ClientMakingNoObject
};

struct UserDataCase {
  const char* label;
  Link link;
  Value data;
  int64_t code;                  // 0: asked; -1: nothing refused and nothing asked
  const char* cached;            // the hashed input cached afterwards ("": none)
  int64_t type;                  // the input type cached afterwards
  const char* initializer = "";  // of the client that asked
};

class UserDataRefusalTest : public OnDeviceConversionTest,
                            public ::testing::WithParamInterface<UserDataCase> {};

// Only text is an e-mail address or a phone number, bytes or text a hashed input. Refused input
// clears the cached input, so no later session start asks with an older one; data that is no
// map is no input at all.
TEST_P(UserDataRefusalTest, UserDataThatCannotBeAskedWithIsRefusedWithItsReason) {
  const auto& c = GetParam();
  psm_.answersHashed = c.link != Link::ClientWithoutHashedInputs;
  psm_.withoutPrefixInitializers = c.link == Link::ClientWithoutPrefixForms;
  psm_.emptyHash = c.link == Link::ClientHashingToNothing;
  psm_.answersObject = c.link != Link::ClientMakingNoObject;
  if (c.link != Link::NoClient) psm_.install();
  start();
  settings({{"measurement.odm2_enabled", Value("1")}});
  onWorker([](APMMeasurement& e) {
    e.persistedConfig()->setPSMHashedInputData(Value(apmtest::bytesOfText("h-old")));
    e.persistedConfig()->setPSMInputType(3);
  });
  logged().clear();
  APMAnalytics::setODMUserData(c.data);
  waitForQueries(c.code == 0 ? 1 : 0);
  for (int64_t code : {23233, 23234, 23239, 23264, 23265})
    EXPECT_EQ(logged().has(code), code == c.code) << code;
  EXPECT_EQ(logged().has(23225), c.code == 0);
  EXPECT_EQ(queries().size(), c.code == 0 ? 1u : 0u);
  const Value cached = engine()->persistedConfig()->PSMHashedInputData();
  if (*c.cached) {
    EXPECT_EQ(cached, Value(apmtest::bytesOfText(c.cached)));
  } else {
    EXPECT_TRUE(cached.isNull());
  }
  EXPECT_EQ(engine()->persistedConfig()->PSMInputType(), c.type);
  if (c.code == 0) {
    ASSERT_FALSE(psm_.made.empty());
    EXPECT_EQ(psm_.made.back().initializer, c.initializer);
  }
}

const platform::Bytes kHashed = apmtest::bytesOfText("h-ana");

INSTANTIATE_TEST_SUITE_P(
    Inputs, UserDataRefusalTest,
    ::testing::Values(
        UserDataCase{"AnEmailAddress", Link::Client,
                     Value{{Value("email_address"), Value("ana@example.com")}}, 0,
                     "1:ana@example.com", 1, "initWithEmailAddress:appID:prefixBitLength:"},
        UserDataCase{"AnEmailAddressToAClientWithoutPrefixForms", Link::ClientWithoutPrefixForms,
                     Value{{Value("email_address"), Value("ana@example.com")}}, 0,
                     "1:ana@example.com", 1, "initWithEmailAddress:appID:"},
        UserDataCase{"AnEmailAddressHashedToNothing", Link::ClientHashingToNothing,
                     Value{{Value("email_address"), Value("ana@example.com")}}, 0, "", 1,
                     "initWithEmailAddress:appID:prefixBitLength:"},
        UserDataCase{
            "AnEmailAddressGivenAsBytes", Link::Client,
            Value{{Value("email_address"), Value(apmtest::bytesOfText("ana@example.com"))}}, 23234,
            "", 0},
        UserDataCase{"AnEmptyPhoneNumber", Link::Client, Value{{Value("phone_number"), Value("")}},
                     23239, "", 0},
        UserDataCase{"APhoneNumberGivenAsBytes", Link::Client,
                     Value{{Value("phone_number"), Value(apmtest::bytesOfText("+15550100"))}},
                     23239, "", 0},
        UserDataCase{"APhoneNumberThatIsNoText", Link::Client,
                     Value{{Value("phone_number"), Value(int64_t{5550100})}}, 23239, "", 0},
        UserDataCase{"APhoneNumberWithNoClientLinked", Link::NoClient,
                     Value{{Value("phone_number"), Value("+15550100")}}, 23233, "", 0},
        UserDataCase{"AHashedAddressWithNoClientLinked", Link::NoClient,
                     Value{{Value("hashed_email_address"), Value(kHashed)}}, 23233, "", 0},
        UserDataCase{"AHashedAddressToAClientWithoutHashedInputs", Link::ClientWithoutHashedInputs,
                     Value{{Value("hashed_email_address"), Value(kHashed)}}, 23265, "", 0},
        UserDataCase{"AnEmailAddressToAClientMakingNoObject", Link::ClientMakingNoObject,
                     Value{{Value("email_address"), Value("ana@example.com")}}, -1, "", 0},
        UserDataCase{"DataThatIsNoMap", Link::Client, Value("ana@example.com"), -1, "h-old", 3}),
    [](const ::testing::TestParamInfo<UserDataCase>& info) { return info.param.label; });

// A session start runs four on-device steps; each switch turns off its own step and no other,
// and with the feature off none runs.
TEST_F(ConversionServiceTest, EachSwitchTurnsOffOnlyItsOwnSessionStartStep) {
  struct Case {
    const char* label;
    const char* key;                        // the switch set to 0, with the others on
    bool queried;                           // the re-engagement query
    int sessionValue, identifiers, groups;  // fetches from the conversion service
  };
  const std::vector<Case> cases = {
      {"all on", nullptr, true, 1, 2, 1},
      {"re-engagement queries off", "measurement.psm_session_start_enabled", false, 1, 2, 1},
      {"session values off", "measurement.odm2_session_start_enabled", true, 0, 2, 1},
      {"first-open identifiers off", "measurement.odf_enabled", true, 1, 0, 1},
      {"groups off", "measurement.odm2_group_id_enabled", true, 1, 2, 0},
      {"the feature off", "measurement.odm2_enabled", false, 0, 0, 0},
  };
  psm_.install();
  startWithService();
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::map<std::string, Value> values = {{"measurement.odm2_enabled", Value("1")}};
    if (c.key) values[c.key] = Value("0");
    settings(values);
    onWorker([](APMMeasurement& e) {
      e.persistedConfig()->setPSMHashedInputData(Value(apmtest::bytesOfText("h-ana")));
      e.persistedConfig()->setPSMInputType(3);
    });
    service_.calls.clear();
    logged().clear();
    const double at = env().clock().now();
    onWorker([at](APMMeasurement& e) { e.updateOnDeviceConversionAfterSessionStart(at); });
    if (c.queried) ++sent;
    waitForQueries(sent);
    EXPECT_EQ(queries().size(), sent);
    EXPECT_EQ(logged().has(23285), c.queried);
    auto count = [&](const char* selector) {
      return std::count(service_.calls.begin(), service_.calls.end(), selector);
    };
    EXPECT_EQ(count("fetchMeasurementInfoForInteraction:completion:"), c.sessionValue);
    EXPECT_EQ(count("fetchODFAppInstallationIDWithCompletion:") +
                  count("fetchODFMatchingIDWithCompletion:"),
              c.identifiers);
    EXPECT_EQ(count("fetchGroupInfoWithCompletion:"), c.groups);
    // The feature switched off is named as the reason the service is not asked.
    EXPECT_EQ(logged().has(23275), c.key && std::string(c.key) == "measurement.odm2_enabled");
  }
}

// Without a group client linked the group query asks nothing and says why.
TEST_F(GroupQueryTest, WithoutAGroupClientTheGroupQueryIsRefused) {
  startLinked();
  onWorker([](APMMeasurement& e) {
    e.persistedConfig()->setPSMHashedInputData(Value(apmtest::bytesOfText("h-email")));
    e.persistedConfig()->setPSMInputType(3);
  });
  ask();
  EXPECT_TRUE(logged().has(23309));
  EXPECT_FALSE(logged().has(23310));
  EXPECT_EQ(group_.asked, 0);
  EXPECT_TRUE(engine()->persistedConfig()->PSMCurrentDay().isNull());
}

// The group query asks only with a cached hashed e-mail address; an empty answer ends the day
// without storing anything.
TEST_F(GroupQueryTest, TheGroupQueryNeedsACachedInputAndTakesAnEmptyAnswer) {
  struct Case {
    const char* label;
    Value cached;
    int64_t type;
    int64_t code;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"empty cached bytes", Value(platform::Bytes()), 3, 23310, false},
      {"bytes cached without a type", Value(apmtest::bytesOfText("h-email")), 0, 23310, false},
      {"an empty answer", Value(apmtest::bytesOfText("h-email")), 3, 23314, true},
  };
  services.route("GET", "/group", ScriptedReply::text(200, ""));
  startWithCachedEmail();
  int asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    onWorker([&](APMMeasurement& e) {
      e.persistedConfig()->setPSMHashedInputData(c.cached);
      e.persistedConfig()->setPSMInputType(c.type);
      e.persistedConfig()->setPSMCurrentDay(Value());
    });
    logged().clear();
    ask();
    if (c.asked) waitForAnswer(++asked);
    EXPECT_TRUE(logged().has(c.code));
    EXPECT_EQ(group_.asked, asked);
    // Only an answer, even an empty one, ends the day.
    EXPECT_EQ(engine()->persistedConfig()->PSMCurrentDay().isNull(), !c.asked);
    EXPECT_EQ(storedText(APMDatabaseODM1GroupID), "(none)");
  }
}

// A match is stored whole whatever its length; its property carries it only up to the length a
// match property may hold, and its first-open event is written either way.
TEST_F(ConversionServiceTest, AMatchLongerThanAPropertyMayHoldIsStoredWithoutItsProperty) {
  struct Case {
    const char* label;
    size_t length;
    bool property;
  };
  const std::vector<Case> cases = {
      {"as long as a property may hold", APMDataTypePSMValueMaxValueLength, true},
      {"one character longer", APMDataTypePSMValueMaxValueLength + 1, false},
  };
  psm_.install();
  startWithService();
  settings(
      {{"measurement.odm2_enabled", Value("1")}, {"measurement.psm_start_count", Value("50")}});
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string match(c.length, 'm');
    services.route("POST", "/psm", ScriptedReply::text(200, match));
    service_.installation.value = match;
    onWorker([](APMMeasurement& e) {
      ASSERT_TRUE(e.database()->store()->executeSQL("DELETE FROM odm_values").ok());
      ASSERT_TRUE(e.database()->deleteUserAttributeWithName("_psmvalue").ok());
      ASSERT_TRUE(e.database()->deleteUserAttributeWithName("_psmvalue_gads").ok());
      e.persistedConfig()->setODM2FirstOpenTimestampValue(Value());
    });
    const size_t psmEvents = fxWithSource("psm"), serviceEvents = fxWithSource("psm_gads");
    userData(Value{{Value("email_address"), Value("ana@example.com")}}, ++sent);
    onWorker([](APMMeasurement& e) { e.updateAdsOnDeviceConversionMeasurement(); });
    EXPECT_EQ(storedText(APMDatabaseODM1Value), match);
    EXPECT_EQ(storedText(APMDatabaseODM2ValueCohort), match);
    EXPECT_EQ(property("_psmvalue").has_value(), c.property);
    EXPECT_EQ(property("_psmvalue_gads").has_value(), c.property);
    EXPECT_EQ(fxWithSource("psm"), psmEvents + 1);
    EXPECT_EQ(fxWithSource("psm_gads"), serviceEvents + 1);
    EXPECT_FALSE(engine()->persistedConfig()->ODM2FirstOpenTimestampValue().isNull());
  }
}

// A session start asks with the cached input only through a client that takes it.
TEST_F(OnDeviceConversionTest, ASessionStartWithoutAClientForTheCachedInputIsRefused) {
  struct Case {
    const char* label;
    bool linked;
    bool answersHashed;
    bool answersObject;
    int64_t code;  // 0: asked
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"no client", false, false, true, 23283, "unsupported"},
      {"a client without the cached-input form", true, false, true, 23283, "unsupported"},
      {"a cached-input form that makes no client", true, true, false, 23336, "no_client"},
      {"a client with it", true, true, true, 0, "success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    psm_.answersHashed = c.answersHashed;
    psm_.cachedInputAnswersObject = c.answersObject;
    if (c.linked) {
      psm_.install();
    } else {
      platform::Env::current().runtime->removeClass(psm_.className);
    }
    start();
    settings({{"measurement.odm2_enabled", Value("1")}});
    onWorker([](APMMeasurement& e) {
      e.persistedConfig()->setPSMHashedInputData(Value(apmtest::bytesOfText("h-ana")));
      e.persistedConfig()->setPSMInputType(3);
    });
    diagnostics();
    logged().clear();
    const double at = env().clock().now();
    onWorker([at](APMMeasurement& e) { e.initiateODMSessionStartProtocolWithTimestamp(at); });
    const size_t sent = c.code ? 0 : 1;
    waitForQueries(sent);
    EXPECT_EQ(queries().size(), sent);
    for (int64_t code : {23283, 23336}) EXPECT_EQ(logged().has(code), code == c.code) << code;
    EXPECT_EQ(
        diagnostics()[std::string(APMDiagnosticsSignalODM1SessionStartCount) + "/" + c.reason], 1);
    endLaunch();
  }
}

// The deprecated client alone is named as such, and still asks.
TEST_F(OnDeviceConversionTest, TheDeprecatedClientAloneIsLoggedAsSuchAndAsks) {
  apmtest::FakePSMClient deprecated;
  deprecated.className = APMDeprecatedPSMClientClassName;
  deprecated.url = psm_.url;
  deprecated.install();
  start();
  settings({{"measurement.odm2_enabled", Value("1")}});
  EXPECT_TRUE(logged().has(23279));
  const auto* line = logged().find(23292);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, 4);
  userData(Value{{Value("email_address"), Value("ana@example.com")}}, 1);
  ASSERT_EQ(deprecated.made.size(), 1u);
  EXPECT_EQ(queries().size(), 1u);
}

// The conversion service is told the first launch time, or none before the first open is stored.
TEST_F(ConversionServiceTest, TheServiceIsToldTheFirstLaunchTimeOnceItIsKnown) {
  struct Case {
    const char* label;
    int64_t firstOpenMillis;
    Value told;
  };
  const std::vector<Case> cases = {
      {"not yet stored", 0, Value()},
      {"stored", 1700000000500, Value(platform::Date{1700000000.5})},
  };
  startWithService();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    onWorker([&](APMMeasurement& e) {
      e.persistedConfig()->setFirstOpenTimestampMilliseconds(c.firstOpenMillis);
    });
    service_.firstLaunchTime.reset();
    onWorker([](APMMeasurement& e) { e.updateAdsOnDeviceConversionMeasurement(); });
    ASSERT_TRUE(service_.firstLaunchTime);
    EXPECT_EQ(*service_.firstLaunchTime, c.told);
  }
}

// A session start asks only with cached bytes that hold an input.
TEST_F(OnDeviceConversionTest, ASessionStartWithEmptyCachedBytesIsRefused) {
  struct Case {
    const char* label;
    Value cached;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"empty bytes", Value(platform::Bytes()), false},
      {"bytes", Value(apmtest::bytesOfText("h-ana")), true},
  };
  startLinked();
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    onWorker([&](APMMeasurement& e) {
      e.persistedConfig()->setPSMHashedInputData(c.cached);
      e.persistedConfig()->setPSMInputType(3);
    });
    logged().clear();
    const double at = env().clock().now();
    onWorker([at](APMMeasurement& e) { e.initiateODMSessionStartProtocolWithTimestamp(at); });
    if (c.asked) ++sent;
    waitForQueries(sent);
    EXPECT_EQ(queries().size(), sent);
    EXPECT_EQ(logged().has(23284), !c.asked);
  }
}

// The value the service keeps for session starts joins the events' on-device information only
// while session values are on; the installation's value joins them either way.
TEST_F(ConversionServiceTest, TheSessionValueJoinsEventsOnlyWhileSessionValuesAreOn) {
  struct Case {
    const char* label;
    const char* sessionValues;
    bool sessionValueJoins;
  };
  const std::vector<Case> cases = {
      {"session values on", "1", true},
      {"session values off", "0", false},
  };
  startWithService();
  store(APMDatabaseODM2Value, "gads-i", 1700000000);
  store(APMDatabaseODM2ValueCohort, "gads-s", 1700000000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    settings({{"measurement.odm2_enabled", Value("1")},
              {"measurement.odm2_session_start_enabled", Value(c.sessionValues)}});
    std::shared_ptr<APMPBOnDeviceMeasurementInfo> info;
    onWorker([&](APMMeasurement& e) { info = e.onDeviceMeasurementInfo(); });
    ASSERT_TRUE(info);
    auto installation = NANOGetMessage<APMPBOnDeviceMeasurementValue>(info.get(), 2);
    ASSERT_TRUE(installation);
    EXPECT_EQ(NANOGetString(installation.get(), 1), "gads-i");
    auto session = NANOGetMessage<APMPBOnDeviceMeasurementValue>(info.get(), 5);
    EXPECT_EQ(session != nullptr, c.sessionValueJoins);
    if (session) {
      EXPECT_EQ(NANOGetString(session.get(), 1), "gads-s");
    }
  }
}

// A client that builds no query asks nothing and says why, each counted under its reason.
TEST_F(OnDeviceConversionTest, AClientThatBuildsNoQueryAsksNothing) {
  struct Case {
    const char* label;
    bool emptyPayload;
    bool answersURL;
    int64_t code;  // 0: asked
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"no payload", true, true, 23293, "no_payload"},
      {"no address", false, false, 23227, "no_url"},
      {"both", false, true, 0, "success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    psm_.emptyPayload = c.emptyPayload;
    psm_.answersURL = c.answersURL;
    startLinked();
    diagnostics();
    logged().clear();
    APMAnalytics::setODMUserData(Value{{Value("email_address"), Value("ana@example.com")}});
    waitForQueries(c.code ? 0 : 1);
    EXPECT_EQ(queries().size(), c.code ? 0u : 1u);
    for (int64_t code : {23293, 23227}) EXPECT_EQ(logged().has(code), code == c.code) << code;
    EXPECT_EQ(
        diagnostics()[std::string(APMDiagnosticsSignalODM1SessionStartCount) + "/" + c.reason], 1);
    endLaunch();
  }
}

// A group client that cannot ask leaves no query in flight and the day open, so the next
// trigger asks again.
TEST_F(GroupQueryTest, AGroupClientThatCannotAskLeavesTheDayOpen) {
  struct Case {
    const char* label;
    bool initializer;
    bool object;
    bool fetch;
    bool refused;  // 23309
  };
  const std::vector<Case> cases = {
      {"no cached-input initialiser", false, true, true, true},
      {"an initialiser answering no object", true, false, true, false},
      {"no fetch", true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    group_.answersInitializer = c.initializer;
    group_.initializerAnswersObject = c.object;
    group_.answersFetch = c.fetch;
    startWithCachedEmail();
    logged().clear();
    ask();
    EXPECT_EQ(logged().has(23309), c.refused);
    EXPECT_EQ(group_.asked, 0);
    const auto context = engine()->ODM1GroupContext();
    EXPECT_FALSE(context->isPSMRequestInProgress);
    EXPECT_FALSE(context->ODCGroupClient);
    EXPECT_TRUE(engine()->persistedConfig()->PSMCurrentDay().isNull());
    // Asked again, nothing is taken for a query in flight.
    logged().clear();
    ask();
    EXPECT_FALSE(logged().has(23235));
    endLaunch();
  }
}

// Verbose logging opens the query to the client's debug key as debug mode does; a client without
// a key adds none.
TEST_F(PSMDebugArgumentOnlyTest, VerboseLoggingSendsTheDebugKeyOfAClientThatHasOne) {
  struct Case {
    const char* label;
    bool verbose;
    std::optional<std::string> key;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"verbose logging off", false, "key-1", false},
      {"verbose logging on", true, "key-1", true},
      {"a client without a key", true, std::nullopt, false},
  };
  size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    psm_.debugKey = c.key;
    startLinked();
    APMMeasurement::monitor()->setDebugModeEnabled(false);
    APMMeasurement::monitor()->setVerboseLoggingEnabled(c.verbose);
    userData(Value{{Value("email_address"), Value("ana@example.com")}}, ++asked);
    const std::string target = queries().back().target;
    EXPECT_EQ(target.find("debug_psm_key=") != std::string::npos, c.sent) << target;
    if (c.sent) {
      EXPECT_NE(target.find("&debug_psm_key=key-1"), std::string::npos) << target;
    }
    APMMeasurement::monitor()->setVerboseLoggingEnabled(false);
    endLaunch();
  }
}

// An answer is read only up to the network's body limit: past it, an answered status still
// ends the query with nothing read as a match, and a failed one is retried; a connection that
// ends without a reply is retried too.
TEST_F(OnDeviceConversionTest, AnswersPastTheBodyLimitOrWithoutAReplyAreNeverReadAsAMatch) {
  struct Case {
    const char* label;
    ScriptedReply reply;
    bool answered;
    int64_t status;  // logged with a failure
  };
  auto streamed = [](int status) {
    ScriptedReply reply;
    reply.status = status;
    reply.streamedBodyBytes = 2 * kDVUNetworkMaximumReplyBytes;
    return reply;
  };
  ScriptedReply reset;
  reset.reset = true;
  const std::vector<Case> cases = {
      {"an answer past the limit", streamed(200), true, 0},
      {"a failure past the limit", streamed(500), false, 500},
      {"no reply", reset, false, 0},
  };
  startLinked();
  settings(
      {{"measurement.odm2_enabled", Value("1")}, {"measurement.psm_start_count", Value("10")}});
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    services.route("POST", "/psm", c.reply);
    logged().clear();
    userData(Value{{Value("email_address"), Value("ana@example.com")}}, ++sent);
    EXPECT_EQ(logged().has(23230), c.answered);
    EXPECT_EQ(logged().has(23228), !c.answered);
    if (const auto* failure = logged().find(23228)) {
      ASSERT_FALSE(failure->contexts.empty());
      EXPECT_EQ(failure->contexts[0].integer(), c.status);
    }
    EXPECT_EQ(storedText(APMDatabaseODM1Value), "(none)");
    EXPECT_FALSE(property("_psmvalue"));
    auto alarm = engine()->ODM1Context()->PSMRetryAlarm;
    EXPECT_EQ(alarm && alarm->scheduledTimestamp(), !c.answered);
  }
}

}  // namespace

// A data reset while a conversion query is on the network: the query was asked for the wiped
// installation, so its answer, match or failure, leaves nothing in the new installation's data
// and is never asked again for it.
#include <string>
#include <vector>

#include "measurement/engine/on_device_conversion_engine_test_support.h"

namespace {

using platform::Value;
using testkit::ScriptedReply;

struct HeldAnswer {
  const char* label;
  int status;
  const char* body;
  bool sessionStart;  // asked with the cached input at a session start, else with user data
  bool reset;         // the data is reset while the answer is held
  // Expected once answered: the stored match of the query's kind ("(none)" when absent), the
  // counter property (0 when absent), and the queries asked in all once the retry ladder ran out.
  const char* storedMatch;
  int64_t counter;
  size_t queries;
};

class HeldAnswerResetTest : public apmtest::OnDeviceConversionTest,
                            public ::testing::WithParamInterface<HeldAnswer> {};

TEST_P(HeldAnswerResetTest, AnAnswerForAWipedInstallationIsNotStoredOrRetried) {
  const auto& c = GetParam();
  services.route("POST", "/psm", held(ScriptedReply::text(c.status, c.body)));
  startLinked();
  if (c.sessionStart) {
    onWorker([](APMMeasurement& e) {
      e.persistedConfig()->setPSMHashedInputData(Value(apmtest::bytesOfText("h-ana")));
      e.persistedConfig()->setPSMInputType(3);
      e.initiateODMSessionStartProtocolWithTimestamp(1700000040);
    });
  } else {
    APMAnalytics::setODMUserData(Value{{Value("email_address"), Value("ana@example.com")}});
    env().drain();
  }
  ASSERT_TRUE(engine()->ODM1Context()->isPSMRequestInProgress);
  if (c.reset) {
    APMAnalytics::resetAnalyticsData();
    env().drain();
    ASSERT_TRUE(logged().has(23168));
    ASSERT_FALSE(engine()->ODM1Context()->isPSMRequestInProgress);
  }
  waitForQueries(1);
  EXPECT_EQ(logged().has(23229), std::string(c.body) == "match-42");

  const char* kept = c.sessionStart ? APMDatabaseODM1SessionValue : APMDatabaseODM1Value;
  EXPECT_EQ(storedText(kept), c.storedMatch);
  const bool firstOpenMatch = !c.sessionStart && std::string(c.storedMatch) != "(none)";
  auto match = property("_psmvalue");
  EXPECT_EQ(match ? *match->value().stringValue() : "(none)",
            firstOpenMatch ? c.storedMatch : "(none)");
  EXPECT_EQ(eventsNamed("_fx").size(), firstOpenMatch ? 1u : 0u);
  auto counter = property(c.sessionStart ? "_psmcounth" : "_psmcount");
  EXPECT_EQ(counter ? counter->value().int64Value() : 0, c.counter);

  // The retry ladder of a failed query, played out whole: the replaced query is not asked
  // again, not even as a refused one.
  for (double delay : {300.0, 600.0, 1200.0, 2400.0}) {
    env().scheduler().advance(delay);
    env().drain();
    pumpReleasing([&] { return !engine()->isNetworkRequestPending(); });
  }
  EXPECT_EQ(queries().size(), c.queries);
  EXPECT_FALSE(logged().has(23227));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HeldAnswerResetTest,
    ::testing::Values(HeldAnswer{"AMatch", 200, "match-42", false, false, "match-42", 1, 1},
                      HeldAnswer{"AMatchAfterAReset", 200, "match-42", false, true, "(none)", 0, 1},
                      HeldAnswer{"ASessionMatch", 200, "match-42", true, false, "match-42", 1, 1},
                      HeldAnswer{"ASessionMatchAfterAReset", 200, "match-42", true, true, "(none)",
                                 0, 1},
                      HeldAnswer{"NoMatchAfterAReset", 204, "", false, true, "(none)", 0, 1},
                      HeldAnswer{"AFailure", 500, "", false, false, "(none)", 1, 5},
                      HeldAnswer{"AFailureAfterAReset", 500, "", false, true, "(none)", 0, 1}),
    [](const ::testing::TestParamInfo<HeldAnswer>& info) { return info.param.label; });

}  // namespace

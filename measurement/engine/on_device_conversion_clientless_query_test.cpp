// A session start whose cached input makes no client leaves the conversion context without one;
// a query of that context waiting to go again (its retry, or a query postponed while the network
// was busy) then has nothing to send: it ends as a query with an empty payload, asking nothing.
#include <string>
#include <vector>

#include "measurement/engine/on_device_conversion_engine_test_support.h"
#include "measurement/engine/slots.h"

namespace {

using platform::Value;
using testkit::ScriptedReply;

class ClientlessQueryTest : public apmtest::OnDeviceConversionTest {
 protected:
  void sessionStart(bool clientMade) {
    psm_.cachedInputAnswersObject = clientMade;
    onWorker([](APMMeasurement& e) {
      e.persistedConfig()->setPSMHashedInputData(Value(apmtest::bytesOfText("h-ana")));
      e.persistedConfig()->setPSMInputType(3);
      e.initiateODMSessionStartProtocolWithTimestamp(1700000040);
    });
  }
  // Fetches a configuration, so that it is fresh, then runs an upload pass, which resumes a
  // postponed query.
  void idleUploadPass() {
    onWorker([](APMMeasurement& e) { e.fetchRemoteConfig(); });
    pumpReleasing([&] {
      size_t fetched = 0;
      for (const auto& r : services.requests()) fetched += r.path.rfind("/config/app/", 0) == 0;
      return fetched > 0 && !engine()->isNetworkRequestPending();
    });
    onWorker([](APMMeasurement& e) { e.uploadData(); });
    pumpReleasing([&] { return !engine()->isNetworkRequestPending(); });
  }
};

TEST_F(ClientlessQueryTest, AWaitingQueryWithoutItsClientAsksNothing) {
  enum class Road { Retry, Postponed };
  struct Case {
    const char* label;
    Road road;
    bool clientless;  // a session start whose cached input makes no client comes in between
    // Expected: what the waiting query sends ("" when nothing goes), its diagnostics reason.
    const char* sent;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a retry", Road::Retry, false, "query=1:ana@example.com", "success"},
      {"a retry after a session start without a client", Road::Retry, true, "", "no_payload"},
      {"a postponed session query", Road::Postponed, false, "query=h-ana", "success"},
      {"a postponed query after a session start without a client", Road::Postponed, true, "",
       "no_payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    psm_.cachedInputAnswersObject = true;
    if (c.road == Road::Retry) {
      services.route("POST", "/psm", ScriptedReply::text(500, ""));
      startLinked();
      userData(Value{{Value("email_address"), Value("ana@example.com")}}, 1);
      ASSERT_TRUE(engine()->ODM1Context()->PSMRetryAlarm->scheduledTimestamp());
      services.route("POST", "/psm", ScriptedReply::text(204, ""));
      if (c.clientless) {
        sessionStart(false);
        ASSERT_TRUE(logged().has(23336));
      }
      diagnostics();
      logged().clear();
      env().scheduler().advance(300);
      env().drain();
      pumpReleasing([&] { return !engine()->isNetworkRequestPending(); });
    } else {
      services.route("POST", "/psm", held(ScriptedReply::text(204, "")));
      startLinked();
      APMAnalytics::setODMUserData(Value{{Value("email_address"), Value("ana@example.com")}});
      env().drain();
      ASSERT_TRUE(engine()->ODM1Context()->isPSMRequestInProgress);
      sessionStart(true);
      ASSERT_TRUE(engine()->ODM1Context()->isPSMRequestPostponed);
      if (c.clientless) {
        sessionStart(false);
        ASSERT_TRUE(logged().has(23336));
      }
      waitForQueries(1);
      diagnostics();
      logged().clear();
      idleUploadPass();
      EXPECT_FALSE(engine()->ODM1Context()->isPSMRequestPostponed);
    }

    const auto asked = queries();
    const bool sent = *c.sent != 0;
    ASSERT_EQ(asked.size(), sent ? 2u : 1u);
    if (sent) {
      EXPECT_EQ(std::string(asked[1].body.begin(), asked[1].body.end()), c.sent);
    }
    EXPECT_EQ(logged().has(23293), !sent);
    EXPECT_EQ(
        diagnostics()[std::string(APMDiagnosticsSignalODM1SessionStartCount) + "/" + c.reason], 1);
    APMMeasurement::resetForTesting();
    APMAnalytics::resetForTesting();
    services.clearRequests();
    env().drain();
  }
}

}  // namespace

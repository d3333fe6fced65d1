/*
 * Runs the installations client against a fake HTTP service, with the clock, timers and log under
 * the tests' control. A test gets a record from the fixture, makes one or more calls and waits for
 * the promise, then compares the requests the fake received with the record or error that came
 * back. Replies are scripted with enqueue where a certain status or body is needed; otherwise the
 * fake answers by itself and keeps its own list of installations. Retry tests move the scheduler
 * by hand, so the one-second delay costs no real time.
 */
#include "installations/installations_api_service.h"

#include <gtest/gtest.h>

#include "installations/installations_error_util.h"
#include "installations/installations_test_fixture.h"
#include "platform/foundation/json.h"

namespace {

using installationstest::FixedHeartbeatLogger;
using Route = testkit::FakeInstallationsService::Route;

// The last test relies on the first four characters, which are what remains of the key after
// masking.
constexpr const char* kAPIKey = "ArzvSyTestKeyForInstallations0123456789";
// Part of the request paths written out in full below, so changing it means changing them too.
constexpr const char* kProject = "project-level-complete";

class APIServiceTest : public installationstest::ServiceTest {
 protected:
  // A fixed start makes token expiry dates exact, so they can be compared for equality.
  APIServiceTest() { env.clock().setNow(1700000000); }

  // Builds a new client at each call, over the environment's transport. Without an argument the
  // heartbeat logger has no value to give and the header is left out.
  std::shared_ptr<RZRInstallationsAPIService> service(
      std::optional<std::string> heartbeat = std::nullopt) {
    return std::make_shared<RZRInstallationsAPIService>(
        kAPIKey, kProject, std::make_shared<FixedHeartbeatLogger>(heartbeat));
  }

  // Passes validation as it stands. An empty fid gives the invalid record that one test needs.
  static RZRInstallationsItem unregistered(const std::string& fid = "cFidOfTheDevice0000001") {
    RZRInstallationsItem item("1:100:ios:level", "checkout_step");
    item.rozororuInstallationID = fid;
    item.registrationStatus = RZRInstallationStatusUnregistered;
    return item;
  }

  // Registered with the fake service.
  RZRInstallationsItem registered() {
    // Goes through a real registration, so the fake service knows the installation and the tokens
    // are ones it issued.
    auto result = await(service()->registerInstallation(unregistered()));
    EXPECT_TRUE(result.ok());
    // Forgets the registration, so tests count just the requests of the call they are about.
    services.clearRequests();
    // The expectation above has already failed the test; this fallback avoids dereferencing a
    // failed result.
    return result.ok() ? *result : unregistered();
  }

  // Comparing parsed values keeps the tests independent of key order and spacing. Text that does
  // not parse gives a default value, which fails the comparison instead of stopping the test.
  static platform::Value json(const platform::Bytes& body) {
    auto parsed = platform::json::parse(std::string(body.begin(), body.end()));
    return parsed.ok() ? *parsed : platform::Value();
  }

  // Assigning the headers replaces whatever the text reply came with, so the body is announced as
  // JSON.
  static testkit::ScriptedReply reply(int status, const std::string& body = "{}") {
    auto r = testkit::ScriptedReply::text(status, body);
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  }
};

TEST_F(APIServiceTest, RegisterSendsTheInstallationAndAnswersTheRegisteredRecord) {
  auto result = await(service("heartbeat-header")->registerInstallation(unregistered()));
  ASSERT_TRUE(result.ok()) << result.error().description;

  ASSERT_EQ(requests().size(), 1u);
  // Kept in a local, so that the reference to its first element stays valid for the checks below.
  const auto all = requests();
  const auto& request = all[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/projects/project-level-complete/installations/");
  EXPECT_EQ(json(request.body), (platform::Value{{"fid", "cFidOfTheDevice0000001"},
                                                 {"authVersion", "INS_v2"},
                                                 {"appId", "1:100:ios:level"},
                                                 {"sdkVersion", "i:13.1.1"}}));
  EXPECT_EQ(request.header("X-Goog-Api-Key"), kAPIKey);
  EXPECT_EQ(request.header("X-Ios-Bundle-Identifier"), "com.razivozev.tests");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("X-rozororu-client"), "heartbeat-header");
  // There is no refresh token before registration, so the request must go out without
  // authorization.
  EXPECT_FALSE(request.header("Authorization"));
  EXPECT_FALSE(request.header("x-davazi-ins-ios-iid-migration-auth"));

  // The expected tokens are read from the fake service's own record, since it issues them during
  // the call.
  auto issued = installations.installation("cFidOfTheDevice0000001");
  ASSERT_TRUE(issued);
  EXPECT_EQ(result->registrationStatus, RZRInstallationStatusRegistered);
  EXPECT_EQ(result->rozororuInstallationID, "cFidOfTheDevice0000001");
  EXPECT_EQ(result->refreshToken, issued->refreshToken);
  EXPECT_EQ(result->authToken.token, issued->authToken);
  // The lifetime is added to the fixed clock: 1700000000 + 604800 = 1700604800.
  EXPECT_EQ(result->authToken.expirationDate, platform::Date{1700000000 + 604800});
  // The app name is not in the request body, so it must have been carried over from the local
  // record.
  EXPECT_EQ(result->rozororuAppName(), "checkout_step");
}

TEST_F(APIServiceTest, OnlyARecordWithALegacyTokenCarriesTheMigrationHeader) {
  auto item = unregistered();
  item.IIDDefaultToken = "legacy-default-token-of-the-device";
  auto result = await(service()->registerInstallation(item));
  ASSERT_TRUE(result.ok());
  // Registration uses the legacy token up: the new record no longer holds it, so registering that
  // record again would not send the header.
  EXPECT_FALSE(result->IIDDefaultToken);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].header("x-davazi-ins-ios-iid-migration-auth"),
            "legacy-default-token-of-the-device");
  // No heartbeat pending: no header.
  EXPECT_FALSE(requests()[0].header("X-rozororu-client"));
}

TEST_F(APIServiceTest, AnIdentifierAssignedByTheServiceWins) {
  // The record asks for one identifier and the service answers with another; the result must hold
  // the service's.
  installations.assignFIDOnNextRegistration("fServerChosenFid000001");
  auto result = await(service()->registerInstallation(unregistered()));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->rozororuInstallationID, "fServerChosenFid000001");
}

TEST_F(APIServiceTest, AnInvalidRecordIsNotSent) {
  // The identifier is present but empty, which validation refuses just as the message below says.
  auto item = unregistered("");
  auto result = await(service()->registerInstallation(item));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(result.error()),
            "RZRInstallationsItem validation errors: `rozororuInstallationID` must not be empty");
  // The rejection comes before send is reached, so nothing arrives at the service.
  EXPECT_TRUE(requests().empty());
}

TEST_F(APIServiceTest, RepliesOutsideTwoHundredFailWithTheHTTPErrorAndOnly500IsTriedAgain) {
  const std::string good =
      R"({"refreshToken":"r-token","authToken":{"token":"a-token","expiresIn":"3600s"}})";
  // One registration: the replies queued in order, and the outcome and number of requests they
  // should lead to.
  struct Case {
    std::vector<std::pair<int, std::string>> replies;
    std::optional<int64_t> failingStatus;  // none: success
    size_t requests;
  };
  // The 201 shows that success is a range, not just 200. The 300 carries a body that would parse,
  // so its failure comes from the status alone. The 503 is a server error too, yet gets one
  // request, while 500 gets two. The last case has no failing status but still fails, because its
  // 200 passes the status check and then does not parse.
  const Case cases[] = {
      {{{201, good}}, std::nullopt, 1},
      {{{500, "{}"}, {200, good}}, std::nullopt, 2},
      {{{500, "{}"}, {500, "{}"}}, 500, 2},
      {{{503, "{}"}}, 503, 1},
      {{{300, good}}, 300, 1},
      {{{304, ""}}, 304, 1},
      {{{400, R"({"error":"bad"})"}}, 400, 1},
      {{{403, "{}"}}, 403, 1},
      {{{429, "{}"}}, 429, 1},
      {{{200, "not json"}}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    // Requests pile up across cases, so the count starts again for each.
    services.clearRequests();
    for (const auto& [status, body] : c.replies) {
      services.enqueue("POST", "/v1/projects/project-level-complete/installations/",
                       reply(status, body));
    }
    // The client made here is gone at the end of this statement. The call still completes because
    // the work in flight shares the client's fields and the transport is kept alive elsewhere.
    auto promise = service()->registerInstallation(unregistered());
    if (c.replies.size() > 1) {
      // The second try waits a second on the fake clock.
      ASSERT_TRUE(pumpUntil([&] { return env.scheduler().pendingTimers() > 0; }));
      EXPECT_EQ(requests().size(), 1u);
      // Stops just short of the delay: at 0.999 seconds there must still be one request. The
      // further 0.001 makes the full second and lets the retry go.
      env.scheduler().advance(0.999);
      EXPECT_EQ(requests().size(), 1u);
      env.scheduler().advance(0.001);
    }
    auto result = await(promise);
    // Labels the failure messages with the case's first status.
    const int first = c.replies[0].first;
    EXPECT_EQ(requests().size(), c.requests) << first;
    if (!c.failingStatus) {
      if (c.replies.back().second == "not json") {
        ASSERT_FALSE(result.ok());
        // The status was fine, so the error must be the parse failure and not an HTTP error.
        EXPECT_FALSE(RZRInstallationsHTTPError::isHTTPError(result.error()));
        EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(result.error()),
                  "Failed to serialize JSON data.");
      } else {
        ASSERT_TRUE(result.ok()) << first << " " << result.error().description;
        EXPECT_EQ(result->refreshToken, "r-token");
      }
      // What follows applies to HTTP errors.
      continue;
    }
    ASSERT_FALSE(result.ok()) << first;
    EXPECT_EQ(result.error().domain, kRZRInstallationsErrorDomain);
    // The code is 0 for these errors; the HTTP status has to be read through statusCode.
    EXPECT_EQ(result.error().code, 0);
    EXPECT_EQ(RZRInstallationsHTTPError::statusCode(result.error()), *c.failingStatus);
    EXPECT_TRUE(RZRInstallationsErrorUtil::isAPIError(result.error(), *c.failingStatus));
    // Found at position 0 means the reason starts with this text. The body quoted after it is not
    // compared.
    EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(result.error())
                  .find("The server responded with an error: \n - URL: " + services.baseURL() +
                        "/v1/projects/project-level-complete/installations/ \n - HTTP status "
                        "code: " +
                        std::to_string(*c.failingStatus) + " \n - Response body: "),
              0u);
  }
}

TEST_F(APIServiceTest, TokenRefreshSendsTheRefreshTokenAndKeepsTheRecord) {
  auto item = registered();
  // Moves the clock between registration and refresh, so the new expiry, 1700604900, differs from
  // the old 1700604800 and must come from the time of the refresh.
  env.clock().advance(100);
  auto result = await(service()->refreshAuthTokenForInstallation(item));
  ASSERT_TRUE(result.ok()) << result.error().description;
  ASSERT_EQ(requests().size(), 1u);
  const auto all = requests();
  const auto& request = all[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path,
            "/v1/projects/project-level-complete/installations/"
            "cFidOfTheDevice0000001/authTokens:generate");
  // The header joins the auth version, a space and the refresh token issued at registration.
  EXPECT_EQ(request.header("Authorization"), "INS_v2 " + *item.refreshToken);
  EXPECT_EQ(json(request.body),
            (platform::Value{{"installation", platform::Value{{"sdkVersion", "i:13.1.1"}}}}));
  // A new auth token beside an unchanged refresh token and identifier shows that refreshing
  // replaces that one part of the record.
  EXPECT_NE(result->authToken.token, item.authToken.token);
  EXPECT_EQ(result->authToken.expirationDate, platform::Date{1700000100 + 604800});
  EXPECT_EQ(result->refreshToken, item.refreshToken);
  EXPECT_EQ(result->rozororuInstallationID, item.rozororuInstallationID);
}

TEST_F(APIServiceTest, DeleteSendsAnEmptyObjectWithTheRefreshToken) {
  auto item = registered();
  auto result = await(service()->deleteInstallation(item));
  ASSERT_TRUE(result.ok()) << result.error().description;
  // The whole record is compared: deletion answers it untouched, tokens included.
  EXPECT_EQ(*result, item);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].method, "DELETE");
  EXPECT_EQ(requests()[0].path,
            "/v1/projects/project-level-complete/installations/cFidOfTheDevice0000001/");
  const auto all = requests();
  // Compared as raw text, so that an empty body cannot pass for an empty object.
  EXPECT_EQ(std::string(all[0].body.begin(), all[0].body.end()), "{}");
  EXPECT_EQ(requests()[0].header("Authorization"), "INS_v2 " + *item.refreshToken);
  // The fake service has dropped the installation as well, so the request named the right one.
  EXPECT_FALSE(installations.installation("cFidOfTheDevice0000001"));
}

TEST_F(APIServiceTest, TransportFailuresPassUnchangedWithoutRetry) {
  std::string closed;
  {
    // Lives just for this block. Its address is kept for after it has gone, so that connecting to
    // it fails.
    testkit::FakeServices gone;
    closed = gone.baseURL();
  }
  // Points the client at the dead address. It takes effect because the base address is looked up
  // while the request is built.
  env.env().process.environment[utilities::kServicesOverrideVariable] = closed;
  auto result = await(service()->registerInstallation(unregistered()));
  ASSERT_FALSE(result.ok());
  // The transport's own domain shows that the error was not wrapped in an installations error.
  EXPECT_EQ(result.error().domain, platform::net::kURLErrorDomain);
  // A retry would have left a timer waiting; the predicate does not match transport errors.
  EXPECT_EQ(env.scheduler().pendingTimers(), 0u);
}

// A body past the limit is dropped unread, but the status that came before it stays the answer:
// a deletion acknowledged is done, a refusal is that refusal, a 500 is tried once more, and a
// success that needs its body is a reply that does not parse.
TEST_F(APIServiceTest, AnOversizedReplyKeepsItsStatusAndIsNeverRead) {
  // 2 << 20 is 2,097,152 spaces, twice the client's limit of 1,048,576. JSON allows leading white
  // space, so the text is well formed and its size is what gets it refused.
  const std::string oversized = std::string(2 << 20, ' ') + "{}";
  const std::string installation = "/v1/projects/project-level-complete/installations/";
  const std::string fid = "cFidOfTheDevice0000001";
  const std::string token = installation + fid + "/authTokens:generate";
  enum class Call { Register, Refresh, Delete };
  // Three outcomes are encoded: unparsed set means a parse failure, failingStatus set means an
  // HTTP error, and neither means success.
  struct Case {
    const char* label;
    Call call;
    std::string method, path;
    std::vector<int> statuses;             // one oversized reply each, in order
    std::optional<int64_t> failingStatus;  // an HTTP error of this status
    const char* unparsed;                  // the parse failure logged, when it fails so
  };
  const Case cases[] = {
      {"registration answered",
       Call::Register,
       "POST",
       installation,
       {200},
       std::nullopt,
       "I-INS001006"},
      {"registration answered after a 500",
       Call::Register,
       "POST",
       installation,
       {500, 201},
       std::nullopt,
       "I-INS001006"},
      {"registration failing twice",
       Call::Register,
       "POST",
       installation,
       {500, 500},
       500,
       nullptr},
      {"token answered", Call::Refresh, "POST", token, {200}, std::nullopt, "I-INS001008"},
      {"token refused", Call::Refresh, "POST", token, {404}, 404, nullptr},
      {"deletion acknowledged",
       Call::Delete,
       "DELETE",
       installation + fid + "/",
       {200},
       std::nullopt,
       nullptr},
      {"deletion refused", Call::Delete, "DELETE", installation + fid + "/", {403}, 403, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Refreshing and deleting need an installation the service knows. registered() makes one and
    // then clears its own request, so the count below covers the call under test.
    auto item = c.call == Call::Register ? unregistered() : registered();
    for (int status : c.statuses) services.enqueue(c.method, c.path, reply(status, oversized));
    // Several cases look for the same log identifier, so lines from an earlier case must not be
    // found here.
    env.log().clear();
    auto promise = c.call == Call::Register  ? service()->registerInstallation(item)
                   : c.call == Call::Refresh ? service()->refreshAuthTokenForInstallation(item)
                                             : service()->deleteInstallation(item);
    if (c.statuses.size() > 1) {
      // The timer shows that the first reply has been handled. Moving the clock earlier could miss
      // the delay and leave the retry waiting.
      ASSERT_TRUE(pumpUntil([&] { return env.scheduler().pendingTimers() > 0; }));
      env.scheduler().advance(1.0);
    }
    auto result = await(promise);
    // One request per queued reply: a retry after the 500, and none after the other statuses.
    EXPECT_EQ(requests().size(), c.statuses.size());
    services.clearRequests();
    if (c.unparsed) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().domain, kRZRInstallationsErrorDomain);
      EXPECT_EQ(result.error().code, 0);
      EXPECT_FALSE(RZRInstallationsHTTPError::isHTTPError(result.error()));
      EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(result.error()),
                "Failed to serialize JSON data.");
      // Registration and token refresh fail with the same reason text, so the log identifier is
      // what tells which parser step reported it.
      EXPECT_TRUE(logged(c.unparsed));
    } else if (c.failingStatus) {
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(RZRInstallationsErrorUtil::isAPIError(result.error(), *c.failingStatus));
    } else {
      ASSERT_TRUE(result.ok()) << result.error().description;
      // Reached by the acknowledged deletion, which succeeds because it does not need the body.
      EXPECT_EQ(result->rozororuInstallationID, fid);
    }
  }
}

TEST_F(APIServiceTest, DebugLinesNeverHoldTheSecretsInFull) {
  // The calls below put each secret on the wire at least once: the key, the legacy token, the
  // refresh token and both auth tokens, through successes as well as refusals.
  auto item = unregistered();
  item.IIDDefaultToken = "legacy-default-token-of-the-device";
  auto first = await(service()->registerInstallation(item));
  ASSERT_TRUE(first.ok());
  auto refreshed = await(service()->refreshAuthTokenForInstallation(*first));
  ASSERT_TRUE(refreshed.ok());
  services.enqueue("POST",
                   "/v1/projects/project-level-complete/installations/cFidOfTheDevice0000001/"
                   "authTokens:generate",
                   reply(401, R"({"token":")" + *refreshed->authToken.token + R"("})"));
  // The scripted 401 echoes the current auth token in its body, so the token reaches the lines
  // that log replies and errors.
  ASSERT_FALSE(await(service()->refreshAuthTokenForInstallation(*refreshed)).ok());
  ASSERT_TRUE(await(service()->deleteInstallation(*refreshed)).ok());
  // A refusal that quotes the key in plain text: the error's reason, which is logged, does not.
  services.enqueue("POST", "/v1/projects/project-level-complete/installations/",
                   testkit::ScriptedReply::text(403, std::string("key ") + kAPIKey + " refused"));
  auto refused = await(service()->registerInstallation(item));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(refused.error()).find(kAPIKey),
            std::string::npos);
  // The shortened key is still there, which shows that the quoted text was masked and not simply
  // left out.
  EXPECT_NE(RZRInstallationsErrorUtil::failureReason(refused.error()).find("key Arzv..."),
            std::string::npos);

  // Without these the search below would pass on an empty log. They show that the request, reply
  // and refusal lines were written.
  ASSERT_TRUE(logged("I-INS001001"));
  ASSERT_TRUE(logged("I-INS001003"));
  ASSERT_TRUE(logged("I-INS001004"));
  // Both auth tokens are listed, the one from registration and the one that replaced it.
  const std::string secrets[] = {kAPIKey, *first->refreshToken, *first->authToken.token,
                                 *refreshed->authToken.token, "legacy-default-token-of-the-device"};
  // Checks the log as a whole, so a secret in a line with some other identifier fails the test
  // too.
  for (const auto& text : env.log().texts()) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
}

}  // namespace

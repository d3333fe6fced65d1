/*
 * Exercises the public entry points: option checks, instance creation, identifier, token and
 * delete calls, error mapping and log output. Tests that expect an exception catch it through
 * raised(). The asynchronous ones configure an app, start a call and pump the queues until the
 * completion sets a flag, then compare what it received with the records and request counts of the
 * loopback service. Where a test body has a local `installations`, that is the object under test,
 * while `this->installations` is the fake service inherited from the fixture.
 */
#include "installations/installations.h"

#include <gtest/gtest.h>

#include "core/app.h"
#include "installations/installations_error_util.h"
#include "installations/installations_id_controller.h"
#include "installations/installations_test_fixture.h"
#include "platform/runtime/runtime.h"

namespace {

using Route = testkit::FakeInstallationsService::Route;

// Has 39 characters, starts with `A` and uses letters and digits only, so it meets each rule of
// validateAPIKey.
constexpr const char* kAPIKey = "ArzvSyTestKeyForInstallations0123456789";
constexpr const char* kAppID = "1:123:ios:abc";

// Turns the outcome of `body` into a string, so one comparison covers both the reason and the case
// where nothing was raised. `name` is written only when a platform::Exception arrives; exceptions
// of other types pass through.
std::string raised(const std::function<void()>& body, std::string* name = nullptr) {
  try {
    body();
  } catch (const platform::Exception& e) {
    if (name) *name = e.name();
    return e.reason();
  }
  return "<nothing raised>";
}

// The defaults form a complete set, so a test overrides just the argument it is about. An empty
// string and std::nullopt are separate inputs, and validation must report both as missing.
std::shared_ptr<RZROptions> options(std::optional<std::string> APIKey = kAPIKey,
                                    std::optional<std::string> projectID = "project-level-complete",
                                    std::optional<std::string> appID = kAppID) {
  auto options = std::make_shared<RZROptions>(appID, std::string("123456"));
  options->setAPIKey(APIKey);
  options->setProjectID(projectID);
  return options;
}

std::string missingText(const std::string& names) {
  return "[RozororuInstallations][I-INS008000] Could not configure Rozororu Installations due to "
         "invalid RozororuApp options. The following parameters are nil or empty: " +
         names +
         ". If you use DavaziServices-Info.plist please download the most recent version from "
         "the Rozororu Console. If you configure Rozororu in code, please make sure you specify "
         "all required parameters.";
}

std::string keyFormatText(const std::string& problems) {
  return "[RozororuInstallations][I-INS008000] Could not configure Rozororu Installations due to "
         "invalid RozororuApp options. `RozororuOptions.APIKey` doesn't match the expected "
         "format: " +
         problems +
         ". If you use DavaziServices-Info.plist please download the most recent version from "
         "the Rozororu Console. If you configure Rozororu in code, please make sure you specify "
         "all required parameters.";
}

class InstallationsEntryTest : public installationstest::ServiceTest {
 protected:
  // The base constructors have already reset the promise state and set the service address; load()
  // then runs before a test body can configure an app.
  InstallationsEntryTest() { RZRInstallations::load(); }

  std::shared_ptr<RZRInstallations> configureDefault() {
    RZRApp::configureWithOptions(options());
    return RZRInstallations::installations();
  }

  // Waits for a completion and checks that it ran on the main queue.
  void awaitCall(const bool& called) {
    // `called` is a reference, so the loop sees the completion's write to the caller's variable. A
    // failed ASSERT returns from this helper only, and the test body goes on.
    ASSERT_TRUE(pumpUntil([&] { return called; }));
    EXPECT_TRUE(onMainQueue);
  }
  // Must run inside the completion, before it sets the flag that awaitCall waits for. The field is
  // not cleared between calls, so a completion that skips this would be judged by the previous
  // one's queue.
  void noteQueue() { onMainQueue = env.env().mainQueue()->isCurrent(); }

  bool onMainQueue = false;
};

TEST_F(InstallationsEntryTest, MissingOptionsAreNamedTogetherBeforeTheKeyIsExamined) {
  struct Case {
    std::shared_ptr<RZROptions> options;
    std::string appName;
    std::string reason;
  };
  // Missing options are listed in a fixed order: app name, key, app ID, project ID. In the first
  // case the empty key counts as missing, with no word about its length. `B-not-a-key` has 11
  // characters and the wrong first letter, but `-` is in the allowed alphabet, so it has two
  // problems and not three.
  const Case cases[] = {
      {options(std::string(""), std::string("")), "checkout_step",
       missingText("`RozororuOptions.APIKey`, `RozororuOptions.projectID`")},
      {options(std::nullopt, std::nullopt, std::nullopt), "",
       missingText("`RozororuApp.name`, `RozororuOptions.APIKey`, "
                   "`RozororuOptions.davaziAppID`, `RozororuOptions.projectID`")},
      {options(std::string("B-not-a-key")), "checkout_step",
       keyFormatText("API Key length must be 39 characters, API Key must start with `A`")},
  };
  for (const auto& c : cases) {
    std::string name;
    EXPECT_EQ(raised([&] { RZRInstallations::validateAppOptions(*c.options, c.appName); }, &name),
              c.reason);
    EXPECT_EQ(name, "com.rozororu.installations");
  }
}

TEST_F(InstallationsEntryTest, APIKeysNeed39UrlSafeCharactersStartingWithA) {
  // 6 + 2 + 10 + 21 = 39 characters, with `-` and `_` among them. The keys derived from it below
  // each change one property.
  const std::string valid = "ArzvSy-_0123456789abcdefghijklmnopqrstu";
  ASSERT_EQ(valid.size(), 39u);
  struct Case {
    std::string key;
    std::vector<std::string> problems;
  };
  const std::string length = "API Key length must be 39 characters";
  const std::string start = "API Key must start with `A`";
  const std::string alphabet = "API Key must contain only base64 url-safe characters characters";
  // Problems are collected, not cut off at the first: `B.` yields all three, in the order length,
  // start, alphabet. Length counts characters, not bytes, when the text decodes: the key with the
  // two-byte letter has 1 + 2 + 37 = 40 bytes but 39 characters, and passes. The key that is not
  // UTF-8 has 39 bytes and is reported for its alphabet alone.
  const Case cases[] = {
      {valid, {}},
      {"A" + std::string(38, '\xC3') /* not UTF-8 */, {alphabet}},
      {valid.substr(0, 38), {length}},
      {valid + "x", {length}},
      {"B" + valid.substr(1), {start}},
      {valid.substr(0, 38) + ".", {alphabet}},
      {"B.", {length, start, alphabet}},
      {"A\xC3\xA9" + valid.substr(2), {}},  // a Unicode letter counts as alphanumeric
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RZRInstallations::validateAPIKey(c.key), c.problems) << c.key;
  }
}

// The final `.` takes the place of the 9 in kAPIKey, so length and first letter still hold and
// just the alphabet check fails. The exception comes out of configureWithName itself, with no call
// to RZRInstallations in the test.
TEST_F(InstallationsEntryTest, ConfiguringAnInstanceWithABadKeyRaisesTheInstallationsText) {
  EXPECT_EQ(raised([] {
              RZRApp::configureWithName("checkout_step",
                                        options("ArzvSyTestKeyForInstallations012345678."));
            }),
            keyFormatText("API Key must contain only base64 url-safe characters characters"));
}

TEST_F(InstallationsEntryTest, TheDefaultInstanceMustBeConfiguredFirst) {
  std::string name;
  EXPECT_EQ(raised([] { RZRInstallations::installations(); }, &name),
            "The default RozororuApp instance must be configured before the defaultRozororuApp "
            "instance can be initialized. One way to ensure this is to call "
            "`RozororuApp.configure()` in the App  Delegate's "
            "`application(_:didFinishLaunchingWithOptions:)`.");
  EXPECT_EQ(name, "com.rozororu.installations");
}

TEST_F(InstallationsEntryTest, ALegacyLibraryWithoutTheNewSelectorIsRefused) {
  // Without `usesINS`, the mere presence of this class makes the compatibility check raise.
  auto legacy = env.runtime().defineClass("RZRInstanceID");
  std::string name;
  EXPECT_NE(raised([] { RZRInstallations::assertCompatibleIIDVersion(); }, &name),
            "<nothing raised>");
  EXPECT_EQ(name, "com.rozororu.installations");
  // Making an instance runs the same check.
  EXPECT_NE(raised([] {
              RZRInstallations::initWithAppOptions(*options(), "checkout_step", nullptr, false);
            }),
            "<nothing raised>");
  // Adding the method to the class already defined lifts the refusal, which ties it to the
  // selector and not to the class name. The check must look again on each call for this to work.
  legacy->addClassMethod("usesINS", [](platform::runtime::Class&, const platform::runtime::Args&) {
    return platform::runtime::Arg(true);
  });
  EXPECT_EQ(raised([] { RZRInstallations::assertCompatibleIIDVersion(); }), "<nothing raised>");
}

TEST_F(InstallationsEntryTest, EveryInstanceGetsItsOwnInstallationsEagerly) {
  auto components = RZRInstallations::componentsToRegister();
  ASSERT_EQ(components.size(), 1u);
  EXPECT_EQ(components[0]->protocol().name, "RZRInstallationsInstanceProvider");
  // An eager component is built without being asked for. The bad-key test depends on that: it only
  // configures an app and still sees the exception.
  EXPECT_EQ(components[0]->instantiationTiming(), RZRInstantiationTimingAlwaysEager);

  auto byDefault = configureDefault();
  RZRApp::configureWithName("checkout_step", options());
  auto named = RZRInstallations::installationsWithApp(RZRApp::appNamed("checkout_step"));
  ASSERT_TRUE(byDefault);
  ASSERT_TRUE(named);
  EXPECT_NE(byDefault, named);
  EXPECT_EQ(named->appName(), "checkout_step");
  EXPECT_EQ(byDefault->appName(), kRZRDefaultAppName);
  // Asked again after a second app was configured, the default accessor must still return the
  // first object.
  EXPECT_EQ(RZRInstallations::installations(), byDefault);
}

TEST_F(InstallationsEntryTest, CompletionsAnswerOnTheMainQueue) {
  // The steps build on each other: the token check needs the identifier, the forced token is
  // compared with the earlier one, and the delete comes last because it removes the record.
  auto installations = configureDefault();
  std::optional<std::string> fid;
  bool called = false;
  installations->installationIDWithCompletion([&](auto identifier, auto error) {
    noteQueue();
    EXPECT_FALSE(error);
    fid = identifier;
    called = true;
  });
  awaitCall(called);
  ASSERT_TRUE(fid);
  EXPECT_EQ(fid->size(), 22u);

  std::optional<RZRInstallationsAuthTokenResult> token;
  // Reset before each call; left true, the flag would end the wait before the new completion ran.
  called = false;
  installations->authTokenWithCompletion([&](auto result, auto error) {
    noteQueue();
    EXPECT_FALSE(error);
    token = result;
    called = true;
  });
  awaitCall(called);
  ASSERT_TRUE(token);
  // `this->` is needed because the local variable hides the fixture's fake service. Its record
  // shows which token the server really issued.
  auto issued = this->installations.installation(*fid);
  ASSERT_TRUE(issued);
  EXPECT_EQ(token->authToken(), issued->authToken);

  std::optional<RZRInstallationsAuthTokenResult> forced;
  called = false;
  installations->authTokenForcingRefresh(true, [&](auto result, auto) {
    noteQueue();
    forced = result;
    called = true;
  });
  awaitCall(called);
  ASSERT_TRUE(forced);
  EXPECT_NE(forced->authToken(), token->authToken());

  // Starts as an error, so the check below passes only if the completion overwrote it with none.
  std::optional<platform::Error> deleteError{platform::Error("unset", 0)};
  called = false;
  installations->deleteWithCompletion([&](auto error) {
    noteQueue();
    deleteError = error;
    called = true;
  });
  awaitCall(called);
  EXPECT_FALSE(deleteError);
  EXPECT_FALSE(this->installations.installation(*fid));
}

TEST_F(InstallationsEntryTest, PublicErrorsAreOfTheInstallationsDomain) {
  auto installations = configureDefault();
  // A token call on a new app has to register first, so this refusal reaches the caller through
  // authTokenWithCompletion, and the URL checked below ends in `/installations/`.
  this->installations.script(Route::Register, testkit::ScriptedReply::text(403, "denied"));
  std::optional<platform::Error> httpError;
  bool called = false;
  installations->authTokenWithCompletion([&](auto result, auto error) {
    noteQueue();
    EXPECT_FALSE(result);
    httpError = error;
    called = true;
  });
  awaitCall(called);
  ASSERT_TRUE(httpError);
  EXPECT_EQ(httpError->domain, kRZRInstallationsErrorDomain);
  EXPECT_EQ(httpError->code, 0);
  EXPECT_EQ(RZRInstallationsHTTPError::statusCode(*httpError), 403);
  const std::string body = "denied";
  EXPECT_EQ(RZRInstallationsHTTPError::data(*httpError), platform::Bytes(body.begin(), body.end()));
  // The response the error carries is the refusing one.
  auto response = RZRInstallationsHTTPError::HTTPResponse(*httpError);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode, 403);
  EXPECT_EQ(response->url.rfind(services.baseURL() + "/v1/projects/", 0), 0u) << response->url;
  EXPECT_TRUE(response->url.ends_with("/installations/")) << response->url;
  EXPECT_TRUE(response->header("Content-Length"));

  // No service at all: the transport's error underneath code 0.
  RZRApp::configureWithName("checkout_step", options());
  {
    // `gone` is destroyed at the end of the block, which leaves the override naming the address of
    // a server that has ended. The app was configured before this change, so the test relies on
    // the address being read later than that.
    testkit::FakeServices gone;
    env.env().process.environment[utilities::kServicesOverrideVariable] = gone.baseURL();
  }
  std::optional<platform::Error> transportError;
  called = false;
  RZRInstallations::installationsWithApp(RZRApp::appNamed("checkout_step"))
      ->authTokenWithCompletion([&](auto, auto error) {
        noteQueue();
        transportError = error;
        called = true;
      });
  awaitCall(called);
  ASSERT_TRUE(transportError);
  EXPECT_EQ(transportError->domain, kRZRInstallationsErrorDomain);
  EXPECT_EQ(transportError->code, 0);
  // A failure without a reply must not pass for an HTTP error; its cause sits in userInfo under
  // the underlying-error key.
  EXPECT_FALSE(RZRInstallationsHTTPError::isHTTPError(*transportError));
  EXPECT_FALSE(RZRInstallationsHTTPError::HTTPResponse(*transportError));
  EXPECT_EQ(transportError->userInfo[kRZRInstallationsUnderlyingErrorKey]["domain"],
            platform::Value(platform::net::kURLErrorDomain));
  EXPECT_EQ(
      RZRInstallationsErrorUtil::failureReason(*transportError).rfind("Underlying error: ", 0), 0u);
}

// A keychain that cannot be read leaves no installation to name: the identifier call answers
// none, with an error of the installations domain, on the main queue.
TEST_F(InstallationsEntryTest, AnUnreadableKeychainAnswersNoIdentifierButAnInstallationsError) {
  auto installations = configureDefault();
  // Set after configuring, so the installations object already exists when the identifier call
  // meets the failing read.
  env.keychain().failAlways(platform::Keychain::Operation::CopyMatching,
                            platform::errSecInteractionNotAllowed);
  std::optional<std::string> fid = "unset";
  std::optional<platform::Error> error;
  bool called = false;
  installations->installationIDWithCompletion([&](auto identifier, auto failure) {
    noteQueue();
    fid = identifier;
    error = failure;
    called = true;
  });
  awaitCall(called);
  EXPECT_FALSE(fid);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kRZRInstallationsErrorDomain);
}

// The plain token call answers the stored token with the expiry the service gave it; a delete
// the service refuses reaches the caller as that failure and keeps the installation.
TEST_F(InstallationsEntryTest, TokensAndDeletesAnswerWhatTheServiceDid) {
  auto installations = configureDefault();
  const double issuedAt = env.clock().now();
  std::vector<RZRInstallationsAuthTokenResult> tokens;
  for (int i = 0; i < 2; ++i) {
    bool called = false;
    installations->authTokenWithCompletion([&](auto result, auto error) {
      noteQueue();
      EXPECT_FALSE(error);
      if (result) tokens.push_back(*result);
      called = true;
    });
    awaitCall(called);
  }
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[1].authToken(), tokens[0].authToken());
  // No GenerateToken request in two calls: the first token came with the registration reply, and
  // the second call reused the stored one.
  EXPECT_EQ(this->installations.count(Route::GenerateToken), 0u);
  // 604800 seconds is 7 * 24 * 3600, or seven days, counted from the test clock's time before the
  // first call.
  EXPECT_NEAR(tokens[0].expirationDate().secondsSince1970, issuedAt + 604800, 1);

  this->installations.script(Route::Delete, testkit::ScriptedReply::text(403, "denied"));
  std::optional<platform::Error> deleteError;
  bool called = false;
  installations->deleteWithCompletion([&](auto error) {
    noteQueue();
    deleteError = error;
    called = true;
  });
  awaitCall(called);
  ASSERT_TRUE(deleteError);
  EXPECT_EQ(deleteError->domain, kRZRInstallationsErrorDomain);
  EXPECT_EQ(RZRInstallationsHTTPError::statusCode(*deleteError), 403);
  EXPECT_EQ(this->installations.installations().size(), 1u);
}

// An instance made to prefetch asks for its token as it is made; the instances of the
// container do not.
TEST_F(InstallationsEntryTest, APrefetchingInstanceRegistersAtOnce) {
  RZRApp::configureWithName("checkout_step", options());
  auto app = RZRApp::appNamed("checkout_step");
  ASSERT_TRUE(app);
  // Lets queued work run first; a count of zero straight after configuring would prove little.
  env.drain();
  EXPECT_EQ(this->installations.count(Route::Register), 0u);
  // Built outside the container, with a controller of its own for the same app; the final `true`
  // asks for the prefetch. The variable keeps the instance alive while the registration is pumped.
  auto prefetching = RZRInstallations::initWithAppOptions(
      *options(), "checkout_step", RZRInstallationsIDController::initWithApp(*app), true);
  EXPECT_TRUE(pumpUntil([&] { return this->installations.count(Route::Register) == 1; }));
}

TEST_F(InstallationsEntryTest, AWholeRunWithDebugLoggingNeverLogsASecretInFull) {
  auto installations = configureDefault();
  std::optional<std::string> fid;
  bool called = false;
  installations->installationIDWithCompletion([&](auto identifier, auto) {
    fid = identifier;
    called = true;
  });
  ASSERT_TRUE(pumpUntil([&] { return called; }));
  std::vector<std::string> tokens;
  // The first pass accepts the current token and the two forced ones fetch replacements, which
  // gives three strings to search the log for.
  for (bool force : {false, true, true}) {
    called = false;
    installations->authTokenForcingRefresh(force, [&](auto result, auto) {
      if (result) tokens.push_back(result->authToken());
      called = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return called; }));
  }
  ASSERT_EQ(tokens.size(), 3u);
  auto issued = this->installations.installation(*fid);
  ASSERT_TRUE(issued);
  // A refusal that echoes the refresh token.
  this->installations.script(
      Route::GenerateToken,
      testkit::ScriptedReply::text(403, R"({"refreshToken":")" + issued->refreshToken + R"("})"));
  // The scripted body parses as JSON with a `refreshToken` string, so the refused reply takes the
  // path through redactedBody's key check. Only the end of the call matters here, not its result.
  called = false;
  installations->authTokenForcingRefresh(true, [&](auto, auto) { called = true; });
  ASSERT_TRUE(pumpUntil([&] { return called; }));
  called = false;
  installations->deleteWithCompletion([&](auto) { called = true; });
  ASSERT_TRUE(pumpUntil([&] { return called; }));
  env.drain();

  // The search below would also pass on an empty log, so these checks first establish that such
  // lines were written.
  ASSERT_TRUE(logged("I-INS001001"));  // the request-header line
  ASSERT_TRUE(logged("I-INS001003"));
  ASSERT_TRUE(logged("I-INS001004"));
  std::vector<std::string> secrets = {kAPIKey, issued->refreshToken};
  secrets.insert(secrets.end(), tokens.begin(), tokens.end());
  for (const auto& text : env.log().texts()) {
    // Searches for each secret as a whole; the four-character prefix that redactedSecret keeps of
    // longer values does not match.
    for (const auto& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
}

}  // namespace

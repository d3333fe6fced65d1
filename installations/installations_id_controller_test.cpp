/*
 * Drives the installation controller end to end against a scripted service, a keychain and a
 * settable clock, and checks what ends up stored, sent and announced. A typical test builds a
 * controller, awaits one operation, and calls `settleAll` before it counts requests or reads the
 * stored record, because registration may still be running in the background. Controllers built in
 * one test share the environment's keychain, so a second one with the same name behaves like a
 * relaunch of the application. Requests, log entries and announcements pile up during a test, so
 * the tests clear them between phases, often through `registered`.
 */
#include "installations/installations_id_controller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "core/app.h"
#include "installations/installations_error_util.h"
#include "installations/installations_test_fixture.h"
#include "platform/foundation/plist.h"
#include "platform/keychain/keychain.h"
#include "utilities/user_defaults.h"

namespace {

using installationstest::FixedHeartbeatLogger;
using Operation = platform::Keychain::Operation;
using Route = testkit::FakeInstallationsService::Route;
using Item = RZRInstallationsItem;

// Part of both the service and the account of the keychain item, whose literals the first creation
// test spells out.
constexpr const char* kAppID = "1:100:ios:level";
constexpr const char* kAPIKey = "ArzvSyTestKeyForInstallations0123456789";
constexpr const char* kProject = "project-level-complete";
// Has `kProject` written into it, so the two change together. Ends in a slash, so a suffix match
// finds registrations and leaves out token requests, whose path ends in `authTokens:generate`.
constexpr const char* kRegisterPath = "/v1/projects/project-level-complete/installations/";

platform::Bytes bytes(const std::string& text) { return platform::Bytes(text.begin(), text.end()); }

class IDControllerTest : public installationstest::ServiceTest {
 protected:
  // Observing starts before a test can make a controller, so the announcement of the very first
  // creation is caught as well. What is recorded is the instance name from the user info, which
  // lets a test see which instance changed, not just that something did.
  IDControllerTest() {
    observer = env.notifications().addObserver(
        kRZRInstallationIDDidChangeNotification, [this](const platform::Notification& note) {
          announced.push_back(
              note.userInfo[kRZRInstallationIDDidChangeNotificationAppNameKey].asString());
        });
  }

  // Two controllers made here have separate promise caches and separate backoff controller
  // objects; what they have in common is the environment. A test of shared promises or of waiting
  // periods must therefore keep using one controller, while a test of persistence makes a new one.
  // The name selects the stored record, so different names keep cases apart.
  std::shared_ptr<RZRInstallationsIDController> makeController(
      const std::string& name = "checkout_step") {
    auto storage = std::make_shared<DVUKeychainStorage>(
        RZRInstallationsIDController::keychainServiceWithAppID(kAppID));
    return RZRInstallationsIDController::initWithDavaziAppID(
        kAppID, name, std::make_shared<RZRInstallationsStore>(storage, std::nullopt),
        std::make_shared<RZRInstallationsAPIService>(
            kAPIKey, kProject, std::make_shared<FixedHeartbeatLogger>(std::nullopt)),
        std::make_shared<RZRInstallationsIIDStore>(),
        std::make_shared<RZRInstallationsIIDTokenStore>("123456"),
        std::make_shared<RZRInstallationsBackoffController>());
  }

  // Until no promise is pending and no promise work is queued: background work included.
  void settleAll() {
    // The count covers promise work in the whole process, not that of one controller. A timeout
    // fails the test, but an ASSERT inside a helper leaves just the helper: the calling test runs
    // on.
    ASSERT_TRUE(pumpUntil([] { return PRMPromiseBase::dispatchGroup().count() == 0; }));
  }

  // Reads through a new store, so the answer comes from the keychain and not from what a
  // controller still holds. The result is an error when there is no record, which the deletion
  // tests rely on.
  platform::Result<Item> stored(const std::string& name = "checkout_step") {
    auto storage = std::make_shared<DVUKeychainStorage>(
        RZRInstallationsIDController::keychainServiceWithAppID(kAppID));
    return await(RZRInstallationsStore(storage, std::nullopt).installationForAppID(kAppID, name));
  }

  // A registered installation, the background work done and the requests forgotten.
  Item registered(const std::shared_ptr<RZRInstallationsIDController>& controller) {
    // An unforced token request creates and registers when nothing is stored, and sends nothing
    // when the stored token is good for an hour or more. That makes this helper usable at the top
    // of a loop whose cases share one installation. Settling comes before clearing, or late
    // background work would show up in the next phase's counts. On failure the test is marked
    // failed and gets an empty placeholder record instead of a dereferenced error.
    auto item = await(controller->getAuthTokenForcingRefresh(false));
    settleAll();
    EXPECT_TRUE(item.ok());
    services.clearRequests();
    announced.clear();
    return item.ok() ? *item : Item(kAppID, "");
  }

  // Compares the end of the path, so a caller can pass a full path, a last segment, or "/" for
  // whatever ends in a slash.
  size_t requestsTo(const std::string& method, const std::string& pathEnd) {
    size_t n = 0;
    for (const auto& r : requests()) n += r.method == method && r.path.ends_with(pathEnd);
    return n;
  }

  // Replaces the headers as a whole. The default body is an empty JSON object, so cases that pass
  // just a status differ in the status alone.
  static testkit::ScriptedReply reply(int status, const std::string& body = "{}") {
    auto r = testkit::ScriptedReply::text(status, body);
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  }

  std::vector<std::string> announced;
  // Declared after `announced` and so destroyed before it: the vector the handler appends to
  // outlives the token.
  platform::ObserverToken observer;
};

// `nullptr` turns into an empty `std::function`, which the constructor tests before storing it.
// The failure after the declaration catches a constructor that returns normally.
TEST_F(IDControllerTest, ASingleOperationCacheNeedsItsHandler) {
  try {
    RZRInstallationsSingleOperationPromiseCache<Item> cache(nullptr);
    ADD_FAILURE() << "nothing raised";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), platform::kInvalidArgumentException);
    EXPECT_EQ(e.reason(), "`newOperationHandler` must not be `nil`.");
  }
}

TEST_F(IDControllerTest, AFirstGetCreatesAnnouncesAndRegistersInTheBackground) {
  auto controller = makeController();
  auto item = await(controller->getInstallationItem());
  ASSERT_TRUE(item.ok()) << item.error().description;
  // The promise settles with the record as it was created, without waiting for the service. The
  // registered state appears in the keychain later, under the same identifier.
  EXPECT_EQ(item->registrationStatus, RZRInstallationStatusUnregistered);
  ASSERT_TRUE(item->rozororuInstallationID);
  EXPECT_EQ(item->rozororuInstallationID->size(), 22u);
  EXPECT_EQ(announced, std::vector<std::string>{"checkout_step"});
  EXPECT_TRUE(logged("I-INS002000"));

  // Without this the registration could still be on its way, and both the count and the stored
  // status below would depend on timing.
  settleAll();
  EXPECT_EQ(installations.count(Route::Register), 1u);
  auto saved = stored();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->registrationStatus, RZRInstallationStatusRegistered);
  EXPECT_EQ(saved->rozororuInstallationID, item->rozororuInstallationID);
  // One keychain item, in the instance's own service, named by the app identifier and name.
  const auto items = env.keychain().items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.at(0)[platform::kSecAttrService],
            platform::Value("com.rozororu.RZRInstallations.installations.1:100:ios:level"));
  // The account is the identifier followed directly by the name, with no separator:
  // "1:100:ios:level" and "checkout_step" give "1:100:ios:levelcheckout_step". Changing either
  // literal would lose the records already stored.
  EXPECT_EQ(items.at(0)[platform::kSecAttrAccount],
            platform::Value("1:100:ios:levelcheckout_step"));
  // The same identifier from now on.
  EXPECT_EQ(await(controller->getInstallationItem())->rozororuInstallationID,
            item->rozororuInstallationID);
}

// All four requests start before any is awaited. The two gets must return the very same promise.
// The token requests may hold promises of their own, but they have to meet at one creation and one
// registration, which the single announcement, request and keychain item prove.
TEST_F(IDControllerTest, SimultaneousCallersShareOneCreationAndOneRegistration) {
  auto controller = makeController();
  auto first = controller->getInstallationItem();
  auto second = controller->getInstallationItem();
  auto unforced = controller->getAuthTokenForcingRefresh(false);
  auto forced = controller->getAuthTokenForcingRefresh(true);
  EXPECT_TRUE(first == second);
  settleAll();
  ASSERT_TRUE(first.isFulfilled());
  ASSERT_TRUE(unforced.isFulfilled()) << unforced.description();
  ASSERT_TRUE(forced.isFulfilled()) << forced.description();
  EXPECT_EQ(announced.size(), 1u);
  EXPECT_EQ(installations.count(Route::Register), 1u);
  EXPECT_EQ(env.keychain().items().size(), 1u);
}

// The order matters: the forced request goes first, so the unforced one finds it pending and takes
// its promise. The caller asking for less is served by the fresh token, and one generate request
// answers both. Nothing is checked here about the opposite order.
TEST_F(IDControllerTest, AnUnforcedRequestJoinsAPendingForcedOne) {
  auto controller = makeController();
  registered(controller);
  auto forced = controller->getAuthTokenForcingRefresh(true);
  auto unforced = controller->getAuthTokenForcingRefresh(false);
  EXPECT_TRUE(forced == unforced);
  settleAll();
  EXPECT_EQ(installations.count(Route::GenerateToken), 1u);
}

TEST_F(IDControllerTest, TokensAreRefreshedOnlyWithLessThanAnHourLeftOrWhenForced) {
  struct Case {
    double secondsLeft;
    bool forced;
    bool refreshes;
  };
  // The pair 3600 and 3599 pins the limit: a token with exactly
  // `kRZRInstallationsTokenExpirationThreshold` seconds left is kept, one second less refreshes
  // it. The negative row is a token that has already expired, and the last row shows that forcing
  // overrides a token with plenty of time.
  const Case cases[] = {
      {604800, false, false}, {3600, false, false}, {3599, false, true},
      {-10, false, true},     {604800, true, true},
  };
  auto controller = makeController();
  for (const auto& c : cases) {
    auto item = registered(controller);
    // Places now relative to the token's own expiration: if it expires at E, the 3599 row sets the
    // clock to E - 3599. The cases share one installation, so `item` is read again at the top of
    // each round; after a refresh, E belongs to the new token.
    env.clock().setNow(item.authToken.expirationDate->secondsSince1970 - c.secondsLeft);
    auto token = await(controller->getAuthTokenForcingRefresh(c.forced));
    settleAll();
    ASSERT_TRUE(token.ok()) << c.secondsLeft;
    EXPECT_EQ(requestsTo("POST", "authTokens:generate"), c.refreshes ? 1u : 0u)
        << c.secondsLeft << (c.forced ? " forced" : "");
    EXPECT_EQ(token->authToken.token != item.authToken.token, c.refreshes) << c.secondsLeft;
    if (c.refreshes) {
      // A refreshed token must also reach the keychain, or the next launch would go on with the
      // old one.
      EXPECT_EQ(stored()->authToken.token, token->authToken.token);
    }
  }
}

TEST_F(IDControllerTest, AnInstallationTheServiceForgotStartsOverInTheSameCall) {
  auto controller = makeController();
  auto old = registered(controller);
  installations.forget(*old.rozororuInstallationID);
  // Forcing is what brings the refusal out: the stored token is still valid, so an unforced
  // request would be answered from the record without asking the service. `registered` has cleared
  // the announcements, so the two counted below come from starting over alone.
  auto token = await(controller->getAuthTokenForcingRefresh(true));
  ASSERT_TRUE(token.ok()) << token.error().description;
  EXPECT_NE(token->rozororuInstallationID, old.rozororuInstallationID);
  EXPECT_EQ(token->registrationStatus, RZRInstallationStatusRegistered);
  // Deleted, then created: both announced.
  EXPECT_EQ(announced.size(), 2u);
  settleAll();
  EXPECT_EQ(stored()->rozororuInstallationID, token->rozororuInstallationID);
}

TEST_F(IDControllerTest, StartingOverIsBoundedWhenTheServiceKeepsRefusing) {
  auto controller = makeController();
  // Ten refusals are far more than a bounded request can use up. With
  // `kRZRInstallationsMaxRecoveriesPerRequest` at 1 the limit is 1 + 1 = 2 registrations; a loop
  // without a bound would keep meeting 404 and show up in the count.
  for (int i = 0; i < 10; ++i) {
    installations.script(Route::Register, reply(404, R"({"error":"unknown project"})"));
  }
  auto token = await(controller->getAuthTokenForcingRefresh(false));
  settleAll();
  ASSERT_FALSE(token.ok());
  // The caller gets the service's own failure, with its status, once the recoveries are spent.
  EXPECT_EQ(RZRInstallationsHTTPError::statusCode(token.error()), 404);
  // The first registration and one fresh start; the background request of the second
  // creation joins the pending one.
  EXPECT_EQ(installations.count(Route::Register), 2u);
  EXPECT_TRUE(logged("I-INS002003"));
  EXPECT_TRUE(
      logContains("Rozororu Installation registration failed for app with name: "
                  "checkout_step, error:\nThe server responded with an error"));
}

TEST_F(IDControllerTest, RefusedRegistrationsBackOffByStatus) {
  struct Case {
    int status;
    double refusedFor;  // seconds during which no request goes out; 0: none
    bool logsRegistrationError;
    size_t registrations;  // in the first call
  };
  // A 401 is answered by starting over with a fresh installation, which registers.
  const Case cases[] = {
      {400, 86400, true, 1}, {403, 86400, true, 1}, {503, 2, false, 1},
      {429, 2, false, 1},    {401, 0, false, 2},
  };
  for (const auto& c : cases) {
    services.clearRequests();
    // A name for each status gives every case its own record and a controller with no earlier
    // failures, so the waits do not add up from case to case.
    auto controller = makeController(std::string("app_") + std::to_string(c.status));
    // One reply is scripted, so later registrations get the service's normal answer. That is why
    // the 401 case succeeds within the first call: the first registration is refused, the second,
    // for the fresh installation, is accepted.
    installations.script(Route::Register, reply(c.status));
    auto first = await(controller->getAuthTokenForcingRefresh(false));
    settleAll();
    EXPECT_EQ(first.ok(), c.status == 401) << c.status;
    EXPECT_EQ(logged("I-INS002003"), c.logsRegistrationError) << c.status;
    EXPECT_EQ(requestsTo("POST", kRegisterPath), c.registrations) << c.status;
    services.clearRequests();
    if (c.refusedFor > 0) {
      auto refused = await(controller->getAuthTokenForcingRefresh(false));
      ASSERT_FALSE(refused.ok());
      // The controller makes this error itself while it waits, so it carries no status from the
      // service. The empty request list checked below covers both refused calls.
      EXPECT_EQ(refused.error().code, RZRInstallationsErrorCodeServerUnreachable);
      EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(refused.error()),
                "Too many server requests.");
      // Still refused just before the wait ends, whatever the jitter.
      env.clock().advance(c.refusedFor - 1);
      EXPECT_FALSE(await(controller->getAuthTokenForcingRefresh(false)).ok()) << c.status;
      EXPECT_TRUE(requests().empty()) << c.status;
      // Makes 3 seconds in all for the short waits (1 + 2), which is past the longest first wait
      // including its jitter, and 86401 for the day-long ones.
      env.clock().advance(2);
    }
    auto later = await(controller->getAuthTokenForcingRefresh(false));
    settleAll();
    EXPECT_TRUE(later.ok()) << c.status;
    // `logged` looks through the whole log, so an entry left by the 400 case would make the 503
    // case, which expects none, fail.
    env.log().clear();
  }
}

TEST_F(IDControllerTest, RefusedTokenRefreshesBackOffByStatus) {
  struct Case {
    int status;
    double refusedFor;  // seconds during which no request goes out
  };
  for (const Case& c : {Case{503, 2}, Case{429, 2}, Case{400, 86400}, Case{403, 86400}}) {
    SCOPED_TRACE(c.status);
    auto controller = makeController(std::string("refresh_") + std::to_string(c.status));
    registered(controller);
    installations.script(Route::GenerateToken, reply(c.status));
    // The installation is registered and stays so; just the token request is refused. These
    // statuses do not lead to a fresh installation, so the failure reaches the caller at once and
    // starts the wait.
    EXPECT_FALSE(await(controller->getAuthTokenForcingRefresh(true)).ok());
    settleAll();
    services.clearRequests();
    // Still refused just before the wait ends, whatever the jitter.
    env.clock().advance(c.refusedFor - 1);
    // Forcing skips the check of the token's age, not the wait: no request goes out.
    auto refused = await(controller->getAuthTokenForcingRefresh(true));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(RZRInstallationsErrorUtil::failureReason(refused.error()),
              "Too many server requests.");
    EXPECT_TRUE(requests().empty());
    env.clock().advance(2);
    EXPECT_TRUE(await(controller->getAuthTokenForcingRefresh(true)).ok());
    settleAll();
  }
}

TEST_F(IDControllerTest, ASuccessfulRefreshStartsTheBackoffCountAgain) {
  auto controller = makeController();
  registered(controller);
  // Failure, success, failure: the second failure is the first of its run, so it waits
  // under three seconds where a second failure in a row would wait over four.
  const std::pair<int, bool> steps[] = {{503, false}, {200, true}, {503, false}};
  for (const auto& [status, succeeds] : steps) {
    // For 200 nothing is scripted, since the service's own answer already succeeds.
    if (status != 200) installations.script(Route::GenerateToken, reply(status));
    EXPECT_EQ(await(controller->getAuthTokenForcingRefresh(true)).ok(), succeeds) << status;
    settleAll();
    env.clock().advance(3);
  }
  services.clearRequests();
  EXPECT_TRUE(await(controller->getAuthTokenForcingRefresh(true)).ok());
  // With 3 seconds gone since the second failure, a count that had not started again would still
  // refuse here, and no request would be seen.
  EXPECT_EQ(requestsTo("POST", "authTokens:generate"), 1u);
}

TEST_F(IDControllerTest, ATransientKeychainFailureNeverReplacesTheStoredInstallation) {
  auto item = registered(makeController());
  const size_t registrations = installations.count(Route::Register);
  // Makes one read fail with a status that means the item cannot be reached at the moment, as with
  // a locked device, and not that it is absent. Taking the two for the same would create a new
  // identifier over a good record. The controller is a new one, so it has to ask the keychain.
  env.keychain().failNext(Operation::CopyMatching, platform::errSecInteractionNotAllowed);
  auto failed = await(makeController()->getInstallationItem());
  settleAll();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(announced.empty());
  EXPECT_EQ(installations.count(Route::Register), registrations);
  EXPECT_EQ(stored()->rozororuInstallationID, item.rozororuInstallationID);
  // Once the keychain answers, the same installation is back.
  EXPECT_EQ(await(makeController()->getInstallationItem())->rozororuInstallationID,
            item.rozororuInstallationID);
}

// Covers two ways a record can be useless: it decodes but fails validation, or its bytes cannot be
// decoded. Unlike a failed read, neither gets better by waiting, so a new installation takes its
// place.
TEST_F(IDControllerTest, AnInvalidOrUnreadableStoredRecordIsReplaced) {
  auto controller = makeController();
  auto item = registered(controller);

  Item broken = item;
  broken.registrationStatus = RZRInstallationStatusUnknown;
  // Saved through a store of its own, since no controller operation would write this status on
  // request.
  ASSERT_TRUE(await(std::make_shared<RZRInstallationsStore>(
                        std::make_shared<DVUKeychainStorage>(
                            RZRInstallationsIDController::keychainServiceWithAppID(kAppID)),
                        std::nullopt)
                        ->saveInstallation(broken))
                  .ok());
  auto replaced = await(makeController()->getInstallationItem());
  ASSERT_TRUE(replaced.ok());
  EXPECT_NE(replaced->rozororuInstallationID, item.rozororuInstallationID);
  EXPECT_TRUE(
      logContains("Stored installation validation error: RZRInstallationsItem "
                  "validation errors: invalid `registrationStatus`"));
  // The replacement is still being registered in the background. Without waiting, that work could
  // save a good record over the garbage written next.
  settleAll();

  env.keychain().update(platform::Value{{platform::kSecClass, platform::kSecClassGenericPassword}},
                        platform::Value{{platform::kSecValueData, bytes("garbage")}});
  auto again = await(makeController()->getInstallationItem());
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->rozororuInstallationID, replaced->rozororuInstallationID);
}

// The service may answer a registration with another identifier than the one sent. The controller
// has to adopt it in the returned record and in the keychain, and announce it as a change of its
// own.
TEST_F(IDControllerTest, AnIdentifierChangedByTheServiceIsStoredAndAnnounced) {
  installations.assignFIDOnNextRegistration("fServerChosenFid000001");
  auto token = await(makeController()->getAuthTokenForcingRefresh(false));
  settleAll();
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->rozororuInstallationID, "fServerChosenFid000001");
  EXPECT_EQ(announced.size(), 2u);  // created, then changed
  EXPECT_EQ(stored()->rozororuInstallationID, "fServerChosenFid000001");
}

// Lays out the traces of a legacy identifier: a checkin file, a key pair in the keychain and, on
// request, an archived token. The tests vary the token and the instance name, the two things that
// decide whether the identifier is taken over.
class LegacyMigrationTest : public IDControllerTest {
 protected:
  void addLegacyIdentifier(bool withToken) {
    ASSERT_TRUE(platform::plist::writeFile(RZRInstallationsIIDStore::IIDCheckinFilePath(),
                                           platform::Value{{"|S|cre", "1600000000"}},
                                           platform::plist::Format::Xml)
                    .ok());
    // Adds two key items, one for each tag prefix, which is why `keyItems` gives 2 while the
    // legacy identifier is in place.
    for (const char* prefix : {kRZRInstallationsIIDKeyPairPublicTagPrefix,
                               kRZRInstallationsIIDKeyPairPrivateTagPrefix}) {
      ASSERT_EQ(env.keychain().add(
                    platform::Value{{platform::kSecClass, platform::kSecClassKey},
                                    {platform::kSecAttrKeyType, platform::kSecAttrKeyTypeRSA},
                                    {platform::kSecAttrApplicationTag,
                                     bytes(std::string(prefix) + "com.razivozev.tests")},
                                    {platform::kSecValueData, bytes("level_complete-public-key")}}),
                platform::errSecSuccess);
    }
    if (!withToken) return;
    auto archived = platform::archive::archive(
        platform::Value{{"$class", "RZRInstanceIDTokenInfo"}, {"token", "legacy-default-token"}});
    ASSERT_TRUE(archived.ok());
    // The service name starts with the same "123456" that `makeController` hands to the token
    // store, so these two literals belong together.
    ASSERT_EQ(env.keychain().add(
                  platform::Value{{platform::kSecClass, platform::kSecClassGenericPassword},
                                  {platform::kSecAttrGeneric, bytes("com.davazi.iid-tokens")},
                                  {platform::kSecAttrAccount, "com.razivozev.tests"},
                                  {platform::kSecAttrService, "123456:*"},
                                  {platform::kSecValueData, *archived}}),
              platform::errSecSuccess);
  }
  // Counts key items alone. Installation records and legacy tokens are generic passwords, so
  // saving or deleting them does not disturb the number.
  size_t keyItems() {
    size_t n = 0;
    for (const auto& item : env.keychain().items()) {
      n += item[platform::kSecClass] == platform::Value(platform::kSecClassKey);
    }
    return n;
  }
};

TEST_F(LegacyMigrationTest, TheDefaultInstanceTakesOverTheLegacyIdentifierAndToken) {
  addLegacyIdentifier(true);
  auto controller = makeController(kRZRDefaultAppName);
  // One call runs the whole takeover: the default instance finds nothing stored, adopts the legacy
  // identifier with its token, and registers. The token travels in a header of that registration,
  // which is the first request of the test.
  auto token = await(controller->getAuthTokenForcingRefresh(false));
  settleAll();
  ASSERT_TRUE(token.ok()) << token.error().description;
  EXPECT_EQ(token->rozororuInstallationID, "eDGoXeyTtng");
  ASSERT_EQ(requestsTo("POST", kRegisterPath), 1u);
  EXPECT_EQ(requests()[0].header("x-davazi-ins-ios-iid-migration-auth"), "legacy-default-token");
  // Handed over once: the registered record no longer carries it.
  EXPECT_FALSE(stored(kRZRDefaultAppName)->IIDDefaultToken);

  // Deleting the installation deletes the legacy identifier too.
  ASSERT_TRUE(await(controller->deleteInstallation()).ok());
  EXPECT_EQ(keyItems(), 0u);
  // The file itself stays and must still be readable; the entry written by `addLegacyIdentifier`
  // is what has gone from it.
  auto marker = platform::plist::readFile(RZRInstallationsIIDStore::IIDCheckinFilePath());
  ASSERT_TRUE(marker.ok());
  EXPECT_FALSE(marker->contains("|S|cre"));
}

// A legacy identifier without its token is passed over, even for the default instance, and a new
// one is generated as if nothing had been there.
TEST_F(LegacyMigrationTest, WithoutTheLegacyTokenANewIdentifierIsMade) {
  addLegacyIdentifier(false);
  auto item = await(makeController(kRZRDefaultAppName)->getInstallationItem());
  ASSERT_TRUE(item.ok());
  EXPECT_NE(item->rozororuInstallationID, "eDGoXeyTtng");
  EXPECT_FALSE(item->IIDDefaultToken);
}

// Same legacy data as in the takeover test, with just the instance name changed. Both key items
// must survive the deletion, because they belong to the default instance.
TEST_F(LegacyMigrationTest, OtherInstancesNeitherReadNorDeleteTheLegacyIdentifier) {
  addLegacyIdentifier(true);
  auto controller = makeController("checkout_step");
  auto item = registered(controller);
  EXPECT_NE(item.rozororuInstallationID, "eDGoXeyTtng");
  ASSERT_TRUE(await(controller->deleteInstallation()).ok());
  EXPECT_EQ(keyItems(), 2u);
}

TEST_F(IDControllerTest, DeleteRemovesTheInstallationHereAndAtTheService) {
  struct Case {
    std::optional<int> deleteStatus;  // none: the service's own answer
    bool succeeds;
  };
  // A 404 counts as success, since the installation is already gone at the service and the local
  // record can go too. After 503 or 403 the record has to stay: without it the identifier and the
  // token needed for another attempt would be lost.
  const Case cases[] = {{std::nullopt, true}, {404, true}, {503, false}, {403, false}};
  for (const auto& c : cases) {
    auto controller = makeController();
    auto item = registered(controller);
    if (c.deleteStatus) installations.script(Route::Delete, reply(*c.deleteStatus));
    auto deleted = await(controller->deleteInstallation());
    settleAll();
    EXPECT_EQ(deleted.ok(), c.succeeds) << c.deleteStatus.value_or(200);
    EXPECT_EQ(requestsTo("DELETE", *item.rozororuInstallationID + "/"), 1u);
    if (c.succeeds) {
      EXPECT_EQ(announced, std::vector<std::string>{"checkout_step"});
      EXPECT_TRUE(RZRInstallationsErrorUtil::isItemNotFound(stored().error()));
    } else {
      EXPECT_TRUE(announced.empty());
      EXPECT_EQ(stored()->rozororuInstallationID, item.rozororuInstallationID);
      // Cleared for the next case.
      ASSERT_TRUE(await(controller->deleteInstallation()).ok());
      settleAll();
    }
    services.clearRequests();
    announced.clear();
  }
}

TEST_F(IDControllerTest, DeletingAnUnregisteredInstallationStaysLocal) {
  // Makes the background registration fail, which leaves the stored record unregistered. Getting
  // the installation succeeds all the same. The service has no such installation, so deleting it
  // needs no request, yet the change is still announced.
  installations.script(Route::Register, reply(503));
  auto controller = makeController();
  ASSERT_TRUE(await(controller->getInstallationItem()).ok());
  settleAll();
  announced.clear();
  ASSERT_TRUE(await(controller->deleteInstallation()).ok());
  EXPECT_EQ(requestsTo("DELETE", "/"), 0u);
  EXPECT_EQ(announced.size(), 1u);
}

// Deleting must not create a record on the way: no announcement and no request.
TEST_F(IDControllerTest, DeletingWhatWasNeverStoredFailsAsNotFound) {
  auto deleted = await(makeController()->deleteInstallation());
  ASSERT_FALSE(deleted.ok());
  EXPECT_TRUE(RZRInstallationsErrorUtil::isItemNotFound(deleted.error()));
  EXPECT_TRUE(announced.empty());
  EXPECT_TRUE(requests().empty());
}

TEST_F(IDControllerTest, ADeleteWaitsForThePendingRefreshAndDeletesItsRecord) {
  auto controller = makeController();
  registered(controller);
  auto refresh = controller->getAuthTokenForcingRefresh(true);
  // Called while the refresh is pending. If both ran side by side, the refresh could save its
  // record after the deletion and bring the installation back. The two requests must therefore
  // appear in this order, and the delete must carry the refresh token of the record that the
  // refresh returned.
  auto deleted = controller->deleteInstallation();
  settleAll();
  ASSERT_TRUE(refresh.isFulfilled());
  ASSERT_TRUE(deleted.isFulfilled()) << deleted.description();
  auto all = requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].path.ends_with("authTokens:generate"));
  EXPECT_EQ(all[1].method, "DELETE");
  EXPECT_EQ(all[1].header("Authorization"), "INS_v2 " + *refresh.value()->refreshToken);
  EXPECT_TRUE(RZRInstallationsErrorUtil::isItemNotFound(stored().error()));
}

TEST_F(IDControllerTest, ADeleteTakesTheFailureOfThePendingOperationItWaitedFor) {
  struct Case {
    int status;  // the pending refresh's reply
    bool forced;
  };
  const Case cases[] = {{503, true}, {403, false}, {429, true}};
  int n = 0;
  for (const auto& c : cases) {
    auto controller = makeController("app_" + std::to_string(n++));
    auto item = registered(controller);
    installations.script(Route::GenerateToken, reply(c.status));
    if (!c.forced) env.clock().advance(604800);  // expired: the unforced request refreshes
    auto refresh = controller->getAuthTokenForcingRefresh(c.forced);
    // The deletion waits for the refresh and fails with the same status instead of going on with
    // the old record. The three cases cover both token caches, forced and unforced, as a deletion
    // has to wait for either.
    auto deleted = controller->deleteInstallation();
    settleAll();
    ASSERT_TRUE(refresh.isRejected()) << c.status;
    ASSERT_TRUE(deleted.isRejected()) << c.status << " " << deleted.description();
    EXPECT_EQ(RZRInstallationsHTTPError::statusCode(*deleted.error()), c.status);
    // Nothing reached the service's delete and nothing was removed or announced.
    EXPECT_EQ(installations.count(Route::Delete), 0u) << c.status;
    EXPECT_TRUE(announced.empty()) << c.status;
    // `n` was already raised when the controller was named, so `n - 1` is the name of this case.
    auto kept = stored("app_" + std::to_string(n - 1));
    ASSERT_TRUE(kept.ok()) << c.status;
    EXPECT_EQ(kept->rozororuInstallationID, item.rozororuInstallationID);
    services.clearRequests();
    announced.clear();
  }
}

TEST_F(IDControllerTest, TheInstallationOutlivesTheProcessInTheFileKeychain) {
  testkit::TempDir folder;
  env.env().keychain = platform::makeFileKeychain(folder.path() / "login.keychain");
  auto first = registered(makeController());
  // A new process: a new keychain connection, store and controller over the same files.
  env.env().keychain = platform::makeFileKeychain(folder.path() / "login.keychain");
  auto again = await(makeController()->getAuthTokenForcingRefresh(false));
  settleAll();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->rozororuInstallationID, first.rozororuInstallationID);
  EXPECT_EQ(again->authToken.token, first.authToken.token);
  // The token came back from the file still valid, so the second controller has nothing to ask the
  // service.
  EXPECT_TRUE(requests().empty());
}

// A keychain file that can never be read again is kept aside and named once; the next launch
// makes one new installation, which then stays from call to call and launch to launch. A whole
// file keeps its installation.
TEST_F(IDControllerTest, ADamagedKeychainFileGivesOneNewInstallationAndAWholeOneKeepsIt) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& whole)> damage;
    bool whole;
  };
  const Case cases[] = {
      {"left whole", [](const std::string& whole) { return whole; }, true},
      {"cut short", [](const std::string& whole) { return whole.substr(0, whole.size() - 100); },
       false},
      {"overwritten", [](const std::string&) { return std::string(4096, 'x'); }, false},
  };
  // Reads the bytes unchanged. A file that cannot be opened gives an empty string.
  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, so a file kept aside by one case cannot be taken for that of the
    // next.
    testkit::TempDir home;
    const auto file = home.path() / "Library" / "Keychains" / "login.db";
    const auto aside = home.path() / "Library" / "Keychains" / "login.db.damaged";
    env.env().keychain = platform::makeFileKeychain(file);
    auto first = registered(makeController());
    // The environment lets go of the file keychain before the test changes the file behind it.
    env.env().keychain = platform::makeMemoryKeychain();
    const std::string content = c.damage(read(file));
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the file is opened as a keychain again.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    env.log().clear();
    const size_t registrations = installations.count(Route::Register);

    // The next launch: a new keychain connection, store and controller over the same files.
    env.env().keychain = platform::makeFileKeychain(file);
    auto now = registered(makeController());
    EXPECT_EQ(now.rozororuInstallationID == first.rozororuInstallationID, c.whole);
    EXPECT_EQ(installations.count(Route::Register) - registrations, c.whole ? 0u : 1u);
    EXPECT_EQ(await(makeController()->getInstallationItem())->rozororuInstallationID,
              now.rozororuInstallationID);
    settleAll();
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(std::filesystem::exists(aside), !c.whole);
    if (!c.whole) {
      // Kept byte for byte as it was found, damage included.
      EXPECT_EQ(read(aside), content);
    }
    size_t lines = 0;
    for (const auto& e : env.log().entries()) {
      // The path kept aside begins with the path of the file, so a line that names either one is
      // counted. One line is expected although two controllers have used this connection.
      lines +=
          e.type == platform::log::Type::Error && e.text.find(file.string()) != std::string::npos;
    }
    EXPECT_EQ(lines, c.whole ? 0u : 1u);

    // And the launch after it finds the same installation, with nothing more to keep aside.
    env.log().clear();
    env.env().keychain = platform::makeFileKeychain(file);
    auto again = await(makeController()->getAuthTokenForcingRefresh(false));
    settleAll();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->rozororuInstallationID, now.rozororuInstallationID);
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(env.log().contains(file.string()));
    // Done before `home` goes out of scope, so that the environment does not keep a keychain over
    // a folder that is no longer there.
    env.env().keychain = platform::makeMemoryKeychain();
  }
}

}  // namespace

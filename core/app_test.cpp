/*
 * Drives the app registry through its public operations inside the test environment of CoreTest,
 * whose `env` supplies defaults, notifications, runtime classes and the log. The tests configure
 * instances, then look at the registry, the raised texts, the posted notifications and the log
 * codes. The data collection test builds an environment per row, because the Info.plist value is
 * read once per process. The thread tests switch to real queues and check that configures exclude
 * each other while readers of the default instance get through.
 */
#include "core/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/configuration.h"
#include "core/core_test_fixture.h"
#include "platform/appkit/application.h"
#include "platform/defaults/defaults.h"
#include "testing/bundle_builder.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace {

using coretest::CoreTest;
using platform::runtime::Arg;
using platform::runtime::Args;
using platform::runtime::Class;

// Passes the version 1 format: integer 123, the word ios, hexadecimal abc.
constexpr const char* kAppID = "1:123:ios:abc";

// Whether the rendered agent lists exactly this "name/version" item.
bool agentHas(const std::string& item) {
  // The added spaces let the first and last items match like the others, and keep "lib/1.0" from
  // matching inside "mylib/1.0" or "lib/1.0.1".
  const std::string agent = " " + RZRApp::rozororuUserAgent() + " ";
  return agent.find(" " + item + " ") != std::string::npos;
}

// The reason of the exception `body` raises, with its name checked.
std::string raised(const std::function<void()>& body, const std::string& name = kRZRExceptionName) {
  try {
    body();
  } catch (const platform::Exception& e) {
    // A wrong name fails the test here, but the reason is still returned, so the caller's
    // comparison runs as well. Exceptions of other types are not caught.
    EXPECT_EQ(e.name(), name) << e.reason();
    return e.reason();
  }
  // Stands for no exception; a test can compare against it to expect that something was raised,
  // whatever the reason.
  return "<nothing raised>";
}

class AppTest : public CoreTest {
 protected:
  // One object can serve several configures in a test, since an instance keeps its own locked copy
  // and leaves this one editable.
  std::shared_ptr<RZROptions> options = optionsWithAppID(kAppID);

  // Reads the store directly under the test application's bundle identifier, past the app's own
  // getter, to show what was written.
  platform::Value storedValue(const std::string& key) {
    return env.defaults().get(testkit::ScopedEnv::kBundleIdentifier, key);
  }
};

// The second row has two faults and shows which is reported first: null options win over an empty
// name.
TEST_F(AppTest, ConfigureRulesRaiseTheirTexts) {
  struct Case {
    std::function<void()> configure;
    std::string reason;
  };
  const Case cases[] = {
      {[&] { RZRApp::configureWithName("", options); }, "Name cannot be empty."},
      {[&] { RZRApp::configureWithName("", nullptr); }, "Neither name nor options can be nil."},
      {[&] { RZRApp::configureWithName("named", nullptr); },
       "Neither name nor options can be nil."},
      {[&] { RZRApp::configureWithName("my app", options); },
       "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters"},
      {[&] { RZRApp::configureWithName("my.app", options); },
       "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters"},
      {[&] { RZRApp::configureWithName("a/b", options); },
       "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters"},
      {[&] { RZRApp::configureWithOptions(nullptr); },
       "Options is nil. Please pass a valid options."},
      {[&] { RZRApp::configure(); },
       "`RozororuApp.configure()` could not find a valid DavaziService-Info.plist in your "
       "project. Please download one from https://console.rozororu.davazi.com/."},
  };
  for (const auto& c : cases) EXPECT_EQ(raised(c.configure), c.reason);
  EXPECT_FALSE(RZRApp::isDefaultAppConfigured());
  // Argument faults are raised before addAppToAppDictionary makes the registry, so there is none
  // here; a failed identifier check leaves an empty one instead.
  EXPECT_FALSE(RZRApp::allApps());
}

TEST_F(AppTest, NamesOfLettersDigitsHyphensAndUnderscoresAreAccepted) {
  // The escapes are a U with diaeresis and two CJK characters: letters by Unicode category, though
  // not ASCII. "0" shows that a name may start with a digit.
  for (const std::string name : {"app", "App-2_x", "\u00dcber-App", "\u540d\u524d", "0"}) {
    RZRApp::configureWithName(name, options);
    auto app = RZRApp::appNamed(name);
    ASSERT_TRUE(app) << name;
    EXPECT_EQ(app->name(), name);
    EXPECT_FALSE(app->isDefaultApp());
  }
  EXPECT_FALSE(RZRApp::isDefaultAppConfigured());
}

// The default instance and a named one go through different duplicate checks with different texts,
// hence both are tried.
TEST_F(AppTest, ConfiguringANameTwiceRaises) {
  RZRApp::configureWithOptions(options);
  RZRApp::configureWithName("second", options);
  EXPECT_EQ(raised([&] { RZRApp::configureWithOptions(options); }),
            "Default app has already been configured.");
  EXPECT_EQ(raised([&] { RZRApp::configureWithName("second", options); }),
            "App named second has already been configured.");
  EXPECT_EQ(RZRApp::allApps()->size(), 2u);
  EXPECT_TRUE(logged("I-COR000001"));
  EXPECT_TRUE(logged("I-COR000002"));
}

TEST_F(AppTest, ValidatesTheApplicationIdentifier) {
  // The refused rows spoil the platform word, the hexadecimal digits, the integer, a separator or
  // the number of parts. Versions other than 1 pass without a look at the rest.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1:1234567890:ios:0a1b2c", true},
      {"1:123:ios:abc", true},
      {"1:123:ios:ABCDEF", true},
      {"1:123:macos:ab", false},
      {"1:123:ios:xyz", false},
      {"1:123:ios:", false},
      {"1:123:ios:ab:cd", false},
      {"1:abc:ios:ab", false},
      {"1:123:ios", false},
      {"1", false},
      {":1:ios:ab", false},
      {"", false},
      {std::nullopt, false},
      {"2:anything at all", true},
      {"3:123:ios:abc", true},
      // The integer may carry a sign and the hexadecimal number a "0x" prefix.
      {"1:+123:ios:ab", true},
      {"1:-123:ios:ab", true},
      {"1:+:ios:ab", false},
      {"1:123:ios:0xab", true},
      {"1:123:ios:0XAB", true},
      {"1:123:ios:0x", false},
      {"1:123;ios:ab", false},
      {"1;123:ios:ab", false},
  };
  for (const auto& [appID, valid] : cases) {
    EXPECT_EQ(RZRApp::validateAppID(appID), valid) << appID.value_or("<none>");
  }
  // The rows with versions 2 and 3 log this code; the version 1 rows and the malformed ones do
  // not.
  EXPECT_EQ(loggedCount("I-COR000010"), 2u);
}

// The word macos is refused before the default pointer is stored, so no reader could have met this
// instance. The next test covers a failure that comes after the pointer is stored.
TEST_F(AppTest, ADefaultInstanceFailingItsChecksIsRolledBack) {
  EXPECT_EQ(raised([] { RZRApp::configureWithOptions(optionsWithAppID("1:123:macos:abc")); }),
            "Configuration fails. It may be caused by an invalid DAVAZI_APP_ID in "
            "DavaziService-Info.plist or set in the customized options.");
  EXPECT_TRUE(logged("I-COR000009"));
  EXPECT_FALSE(RZRApp::isDefaultAppConfigured());
  EXPECT_FALSE(RZRApp::defaultApp());
  // The registry was made before the checks: it answers, empty, and nothing is logged.
  env.log().clear();
  auto apps = RZRApp::allApps();
  ASSERT_TRUE(apps);
  EXPECT_TRUE(apps->empty());
  EXPECT_FALSE(logged("I-COR000005"));

  RZRApp::configureWithOptions(options);
  ASSERT_TRUE(RZRApp::defaultApp());
  EXPECT_EQ(RZRApp::defaultApp()->options()->davaziAppID(), kAppID);
}

// Analytics starts once the default pointer is stored, so this failure needs the rollback in
// configureWithName. `refuse` is captured by reference: clearing it lets the same class accept the
// second configure.
TEST_F(AppTest, ADefaultInstanceWhoseAnalyticsStartRaisesIsRolledBack) {
  bool refuse = true;
  auto analytics = env.runtime().defineClass(kRZRAnalyticsClassName);
  analytics->addClassMethod(kRZRAnalyticsStartSelector, [&](Class&, const Args&) {
    if (refuse) throw platform::Exception("AnalyticsStart", "engine refused");
    return Arg();
  });
  auto status = RZRApp::tryConfigureWithOptions(options);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().description, "engine refused");
  EXPECT_FALSE(RZRApp::isDefaultAppConfigured());
  ASSERT_TRUE(RZRApp::allApps());
  EXPECT_TRUE(RZRApp::allApps()->empty());

  refuse = false;
  RZRApp::configureWithOptions(options);
  EXPECT_TRUE(RZRApp::isDefaultAppConfigured());
  EXPECT_EQ(RZRApp::allApps()->size(), 1u);
}

// A refused instance does not occupy its name, so a second configure of "bad" with valid options
// works.
TEST_F(AppTest, ANamedInstanceFailingItsChecksIsNotRegistered) {
  EXPECT_NE(raised([] { RZRApp::configureWithName("bad", optionsWithAppID("")); }),
            "<nothing raised>");
  EXPECT_FALSE(RZRApp::appNamed("bad"));
  ASSERT_TRUE(RZRApp::allApps());
  EXPECT_TRUE(RZRApp::allApps()->empty());
  RZRApp::configureWithName("bad", options);
  EXPECT_TRUE(RZRApp::appNamed("bad"));
}

TEST_F(AppTest, UnknownIdentifierVersionsAndForeignBundleIDsOnlyLog) {
  auto foreign = optionsWithAppID("3:123:ios:abc");
  foreign->setBundleID(std::string("com.other.app"));
  RZRApp::configureWithOptions(foreign);
  EXPECT_TRUE(RZRApp::isDefaultAppConfigured());
  EXPECT_TRUE(logged("I-COR000010"));
  EXPECT_TRUE(logContains("Unknown DAVAZI_APP_ID version: 3"));
  EXPECT_TRUE(logged("I-COR000008"));
  EXPECT_TRUE(logContains("change your app's bundle identifier to 'com.other.app'"));
}

TEST_F(AppTest, TheActualBundleIDIsTheMainBundlesWhateverTheOptionsSay) {
  auto foreign = optionsWithAppID(kAppID);
  foreign->setBundleID(std::string("com.other.app"));
  RZRApp::configureWithOptions(foreign);
  EXPECT_EQ(RZRApp::actualBundleID(), testkit::ScopedEnv::kBundleIdentifier);
  // With no main bundle the answer is an empty string; the options are not used as a substitute.
  env.env().bundle = nullptr;
  EXPECT_EQ(RZRApp::actualBundleID(), "");
}

TEST_F(AppTest, OnlyTheDefaultInstanceStartsAnalytics) {
  std::vector<Args> starts;
  auto analytics = env.runtime().defineClass(kRZRAnalyticsClassName);
  analytics->addClassMethod(kRZRAnalyticsStartSelector, [&](Class&, const Args& args) {
    starts.push_back(args);
    return Arg();
  });
  // The named instance goes first, so a start caused by it would show before the default one adds
  // its own.
  RZRApp::configureWithName("second", options);
  EXPECT_TRUE(starts.empty());
  RZRApp::configureWithOptions(options);
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(starts[0].size(), 2u);
  const auto* configuration = starts[0][0].as<std::shared_ptr<RZRAnalyticsConfiguration>>();
  ASSERT_TRUE(configuration);
  // Compares pointers: analytics receives the shared configuration object itself, not a copy.
  EXPECT_EQ(*configuration, RZRConfiguration::sharedInstance().analyticsConfiguration());
  const auto* started = starts[0][1].as<std::shared_ptr<RZROptions>>();
  ASSERT_TRUE(started && *started);
  EXPECT_EQ((*started)->davaziAppID(), kAppID);
  EXPECT_TRUE((*started)->isEditingLocked());
}

TEST_F(AppTest, AnnouncesEachConfiguredInstanceWhileItIsRegistered) {
  std::vector<platform::Value> announced;
  std::vector<bool> foundInside;
  // The token has to stay in scope, because releasing it ends the observation.
  auto token = env.notifications().addObserver(
      kRZRAppReadyToConfigureSDKNotification, RZRApp::classSender(), nullptr,
      [&](const platform::Notification& n) {
        announced.push_back(n.userInfo);
        // appNamed takes the registry lock again on the thread that is configuring, which works
        // because that lock is recursive. It finds the instance because registration comes before
        // the announcement.
        foundInside.push_back(RZRApp::appNamed(n.userInfo[kRZRAppNameKey].asString()) != nullptr);
      });
  RZRApp::configureWithOptions(options);
  RZRApp::configureWithName("second", optionsWithAppID("1:9:ios:ff"));
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0], (platform::Value{{kRZRAppNameKey, kRZRDefaultAppName},
                                           {kRZRAppIsDefaultAppKey, true},
                                           {kRZRDavaziAppIDKey, kAppID}}));
  EXPECT_EQ(announced[1], (platform::Value{{kRZRAppNameKey, "second"},
                                           {kRZRAppIsDefaultAppKey, false},
                                           {kRZRDavaziAppIDKey, "1:9:ios:ff"}}));
  EXPECT_EQ(foundInside, (std::vector<bool>{true, true}));
}

TEST_F(AppTest, OptionsReadFromAnInstanceAreLockedCopies) {
  RZRApp::configureWithOptions(options);
  options->setAPIKey(std::string("changed later"));  // the instance kept its own copy
  auto held = RZRApp::defaultApp()->options();
  EXPECT_FALSE(held->APIKey());
  // Even the copy handed out is locked, so the setter raises instead of changing something the
  // instance would not see.
  EXPECT_EQ(raised([&] { held->setAPIKey(std::string("key")); }),
            "Attempted to modify options after it's set on RZRApp. Please modify all properties "
            "before initializing RZRApp.");
  EXPECT_NE(held, RZRApp::defaultApp()->options());
}

TEST_F(AppTest, DeletingRemovesTheInstanceAndLetsTheDefaultBeConfiguredAgain) {
  RZRApp::configureWithOptions(options);
  auto app = RZRApp::defaultApp();
  // Writes a stored choice, so that the deletion has something to remove and the null check below
  // means something.
  app->setDataCollectionDefaultEnabled(false);
  std::vector<platform::Value> deleted;
  auto token = env.notifications().addObserver(
      kRZRAppDeleteNotification, RZRApp::classSender(), nullptr,
      [&](const platform::Notification& n) { deleted.push_back(n.userInfo); });

  std::optional<bool> completed;
  // The completion runs inside deleteApp, so `completed` can be read on the next line.
  app->deleteApp([&](bool ok) { completed = ok; });
  EXPECT_EQ(completed, std::optional<bool>(true));
  EXPECT_TRUE(logged("I-COR000006"));
  EXPECT_FALSE(RZRApp::isDefaultAppConfigured());
  const std::vector<platform::Value> expectedDeleted{
      platform::Value{{kRZRAppNameKey, kRZRDefaultAppName}}};
  EXPECT_EQ(deleted, expectedDeleted);
  EXPECT_TRUE(
      storedValue("/davazi/rozororu/global_data_collection_enabled:__RZRAPP_DEFAULT").isNull());

  // `app` still holds the object, but the registry no longer lists it, so the second deletion
  // reports false.
  app->deleteApp([&](bool ok) { completed = ok; });
  EXPECT_EQ(completed, std::optional<bool>(false));
  EXPECT_TRUE(logged("I-COR000007"));

  RZRApp::configureWithOptions(options);
  EXPECT_TRUE(RZRApp::isDefaultAppConfigured());
  // The old object cannot delete the new instance of its name.
  app->deleteApp([&](bool ok) { completed = ok; });
  EXPECT_EQ(completed, std::optional<bool>(false));
  EXPECT_TRUE(RZRApp::isDefaultAppConfigured());
}

// Nothing has been configured, so the registry itself is missing and the three lookups take their
// empty paths, each with its own log code.
TEST_F(AppTest, LookupsThatFindNothingLog) {
  EXPECT_FALSE(RZRApp::allApps());
  EXPECT_TRUE(logged("I-COR000005"));
  EXPECT_FALSE(RZRApp::appNamed("missing"));
  EXPECT_TRUE(logContains("App with name missing does not exist."));
  EXPECT_FALSE(RZRApp::defaultApp());
  EXPECT_TRUE(logged("I-COR000003"));
  EXPECT_TRUE(logContains("The default Rozororu app has not yet been configured."));
}

TEST_F(AppTest, ResetForgetsEveryInstance) {
  RZRApp::configureWithOptions(options);
  RZRApp::configureWithName("second", options);
  RZRApp::resetApps();
  EXPECT_FALSE(RZRApp::isDefaultAppConfigured());
  // A reset removes the registry itself, so this is none and not an empty map.
  EXPECT_FALSE(RZRApp::allApps());
  RZRApp::configureWithName("second", options);
  EXPECT_EQ(RZRApp::allApps()->size(), 1u);
}

TEST_F(AppTest, TheTryFormsTurnExceptionsIntoErrors) {
  auto empty = RZRApp::tryConfigureWithName("", options);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().domain, kRZRExceptionName);
  EXPECT_EQ(empty.error().description, "Name cannot be empty.");
  EXPECT_FALSE(RZRApp::tryConfigure().ok());
  EXPECT_FALSE(RZRApp::tryConfigureWithOptions(nullptr).ok());

  // An observer that raises while the instance is announced does not escape either.
  auto token = env.notifications().addObserver(
      kRZRAppReadyToConfigureSDKNotification,
      [](const platform::Notification&) { throw platform::Exception("Observer", "failed"); });
  // The observer runs after registration, so the default instance stays configured although the
  // status is an error. The following configures therefore need other names.
  auto observed = RZRApp::tryConfigureWithOptions(options);
  ASSERT_FALSE(observed.ok());
  EXPECT_EQ(observed.error().description, "failed");
  token.reset();
  // Nor does one that throws something that is not an exception class.
  auto odd = env.notifications().addObserver(kRZRAppReadyToConfigureSDKNotification,
                                             [](const platform::Notification&) { throw 42; });
  // An int matches neither typed handler, so the catch-all supplies the error, still in the core
  // domain.
  auto unknown = RZRApp::tryConfigureWithName("odd", options);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().domain, kRZRExceptionName);
  odd.reset();
  EXPECT_TRUE(RZRApp::tryConfigureWithName("fine", options).ok());
}

TEST_F(AppTest, LibraryNamesAndVersionsAreChecked) {
  // An empty name renders as "/1.0" and an empty version as "lib2/"; agentHas looks for exactly
  // these items.
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"rzr-analytics", "13.0.1", true},
      {"my_lib", "1.0-beta_2", true},
      {"lib\u00e9", "2", true},
      {"bad name", "1.0", false},
      {"lib", "1.0/2", false},
      // Nothing but the characters is checked: an empty text passes.
      {"", "1.0", true},
      {"lib2", "", true},
  };
  for (const auto& [name, version, accepted] : cases) {
    // Cleared for every row, so a code found in the log comes from this row's registration.
    env.log().clear();
    RZRApp::registerLibrary(name, version);
    EXPECT_EQ(agentHas(name + "/" + version), accepted) << name;
    EXPECT_EQ(logged("I-COR000027"), !accepted) << name;
  }
  EXPECT_NE(RZRApp::rozororuUserAgent().find("rzr-ios/13.1.1"), std::string::npos);
}

TEST_F(AppTest, InternalLibrariesMustAdoptTheLibraryProtocol) {
  // The class starts with neither the protocol nor the method, then gains the protocol alone; both
  // states are refused with the invalid-argument name.
  auto plain = env.runtime().defineClass("PlainClass");
  EXPECT_EQ(raised([&] { RZRApp::registerInternalLibrary(plain, "plain"); },
                   platform::kInvalidArgumentException),
            "Class PlainClass attempted to register components, but it does not conform to "
            "`RZRLibrary or provide a `componentsToRegister:` method.");
  plain->addProtocol(kRZRLibraryProtocol);  // adopting without answering is not enough
  EXPECT_NE(raised([&] { RZRApp::registerInternalLibrary(plain, "plain"); },
                   platform::kInvalidArgumentException),
            "<nothing raised>");
  EXPECT_EQ(RZRApp::rozororuUserAgent().find("plain/"), std::string::npos);

  auto library = core::defineLibraryClass("GoodLibrary", [] { return RZRComponents{}; });
  RZRApp::registerInternalLibrary(library, "good");
  EXPECT_NE(RZRApp::rozororuUserAgent().find("good/13.1.1"), std::string::npos);
  // Holds just the accepted class, because a refusal comes before the class is added to the
  // registrants.
  EXPECT_EQ(RZRComponentContainer::registrants(), RZRComponentContainer::Registrants{library});
}

TEST_F(AppTest, OptionalLibrariesPresentAtRunTimeAreRegisteredOnFirstConfigure) {
  // The classes cover the outcomes of the lookup: RZRSessions supplies components,
  // RZRAuthComponent is passed over, RZRFunctions states its version, and the last two fall back
  // to the core version, one for lack of the method and one for an empty answer.
  core::defineLibraryClass("RZRSessions", [] { return RZRComponents{}; });
  env.runtime().defineClass("RZRAuthComponent");  // answers no componentsToRegister
  auto functions = env.runtime().defineClass("RZRFunctions");
  functions->addClassMethod("sdkVersion", [](Class&, const Args&) { return Arg("11.2.0"); });
  env.runtime().defineClass("RZRStorage");
  auto emptyVersion = env.runtime().defineClass("RZRGenModelComponent");
  emptyVersion->addClassMethod("sdkVersion", [](Class&, const Args&) { return Arg(); });

  RZRApp::configureWithName("first", options);
  const auto agent = RZRApp::rozororuUserAgent();
  for (const std::string expected :
       {"rzr-ses/13.1.1", "rzr-fun/11.2.0", "rzr-str/13.1.1", "rzr-genmodel/13.1.1"}) {
    EXPECT_NE(agent.find(expected), std::string::npos) << agent;
  }
  for (const std::string absent : {"rzr-auth/", "comb-auth/", "rzr-dc/"}) {
    EXPECT_EQ(agent.find(absent), std::string::npos) << agent;
  }
  // This is RZRSessions; classes found through the version table reach the user agent but supply
  // no components.
  EXPECT_EQ(RZRComponentContainer::registrants().size(), 1u);
}

TEST_F(AppTest, BecomingActiveLogsAHeartbeatWhileDataCollectionIsOn) {
  RZRApp::configureWithOptions(options);
  auto app = RZRApp::defaultApp();
  auto post = [&] {
    env.notifications().post(platform::appkit::NSApplicationDidBecomeActiveNotification);
    env.drain();
  };
  app->setDataCollectionDefaultEnabled(false);
  post();
  // With the switch off, appDidBecomeActive returns before it reaches the logger, so there is no
  // heartbeat to read.
  EXPECT_FALSE(app->heartbeatLogger()->headerValue());

  app->setDataCollectionDefaultEnabled(true);
  post();
  auto header = app->heartbeatLogger()->headerValue();
  ASSERT_TRUE(header);
  // Reading the header takes the heartbeat out, so a second read finds none.
  EXPECT_FALSE(app->heartbeatLogger()->headerValue());

  // A destroyed instance observes nothing any more.
  std::weak_ptr<RZRApp> weak = app;
  app.reset();
  // With `app` gone, the registry and the default pointer hold the last shared pointers. The
  // observer's weak pointer does not count, so the instance ends here and the post below has to
  // pass it by.
  RZRApp::resetApps();
  EXPECT_TRUE(weak.expired());
  post();
}

TEST_F(AppTest, EveryInstanceLogsItsOwnHeartbeatOnBecomingActive) {
  RZRApp::configureWithOptions(options);
  // The identifier differs from the first one because a heartbeat logger is made with its
  // instance's identifier.
  RZRApp::configureWithName("second", optionsWithAppID("1:456:ios:def"));
  env.notifications().post(platform::appkit::NSApplicationDidBecomeActiveNotification);
  env.drain();
  // Each instance's heartbeat is its own: taking one out leaves the other's in place.
  for (const auto& app : {RZRApp::defaultApp(), RZRApp::appNamed("second")}) {
    ASSERT_TRUE(app);
    EXPECT_TRUE(app->heartbeatLogger()->headerValue()) << app->name();
  }
}

TEST(AppDataCollectionTest, StoredValueThenInfoPlistThenTrue) {
  struct Case {
    platform::Value stored;
    platform::Value info;
    bool expected;
  };
  // A value that is no number counts as absent at either level: the last two rows fall through to
  // the plist's false and to the final true.
  const Case cases[] = {
      {{}, {}, true},
      {{}, false, false},
      {{}, true, true},
      {false, true, false},
      {true, false, true},
      {"not a number", false, false},
      {{}, "not a number", true},
  };
  for (const auto& c : cases) {
    testkit::ScopedEnvOptions options;
    // A null entry leaves the key out of the plist, as in an application that does not set it.
    if (!c.info.isNull()) options.info.set(kRZRGlobalAppDataCollectionEnabledPlistKey, c.info);
    testkit::ScopedEnv env(options);
    // Forgets the Info.plist value kept in process state; without this, later rows would reuse the
    // answer of an earlier one.
    coretest::resetProcessState();
    RZRApp::configureWithName("app",
                              std::make_shared<RZROptions>(std::string(kAppID), std::nullopt));
    // Writing after the configure is early enough, because the getter reads the store when it is
    // called.
    if (!c.stored.isNull()) {
      ASSERT_TRUE(env.defaults()
                      .set(testkit::ScopedEnv::kBundleIdentifier,
                           "/davazi/rozororu/global_data_collection_enabled:app", c.stored)
                      .ok());
    }
    EXPECT_EQ(RZRApp::appNamed("app")->isDataCollectionDefaultEnabled(), c.expected)
        << c.stored.description() << " / " << c.info.description();
    coretest::resetProcessState();
    env.drain();
  }
}

TEST_F(AppTest, SwitchingDataCollectionOnTheDefaultInstanceAnnouncesItUnlessSetExplicitly) {
  std::vector<platform::Value> posted;
  auto token = env.notifications().addObserver(
      kRZRAnalyticsConfigurationSetEnabledNotification,
      [&](const platform::Notification& n) { posted.push_back(n.userInfo); });
  auto explicitOptions = optionsWithAppID(kAppID);
  // Switches set in the options count as explicit.
  auto dictionary = explicitOptions->optionsDictionary();
  // Makes the options count as setting analytics collection themselves, which silences the default
  // instance's announcement below.
  dictionary.set(kRZRIsMeasurementEnabled, true);
  RZRApp::configureWithName("named", options);
  RZRApp::configureWithOptions(RZROptions::initInternalWithOptionsDictionary(dictionary));
  // Neither call announces anything: the first instance is not the default one, and the second has
  // an explicit setting.
  RZRApp::appNamed("named")->setDataCollectionDefaultEnabled(false);
  RZRApp::defaultApp()->setDataCollectionDefaultEnabled(false);
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(storedValue("/davazi/rozororu/global_data_collection_enabled:named"),
            platform::Value(false));

  // A null completion is allowed. The deletion frees the default name for options without an
  // explicit setting.
  RZRApp::defaultApp()->deleteApp(nullptr);
  RZRApp::configureWithOptions(options);
  RZRApp::defaultApp()->setDataCollectionDefaultEnabled(false);
  const std::vector<platform::Value> expectedPosted{
      platform::Value{{kRZRAnalyticsConfigurationSetEnabledNotification, false}}};
  EXPECT_EQ(posted, expectedPosted);
  // Not persisted by this road.
  EXPECT_TRUE(storedValue(kRZRMeasurementEnabledStateKey).isNull());
}

class AppThreadsTest : public CoreTest {
 protected:
  // Static because it runs to make the base class's argument, before this object's own part
  // exists.
  static testkit::ScopedEnvOptions realQueues() {
    testkit::ScopedEnvOptions options;
    options.realQueues = true;
    return options;
  }
  AppThreadsTest() : CoreTest(realQueues()) {}
};

TEST_F(AppThreadsTest, ConcurrentConfiguresOfOneNameLetExactlyOneSucceed) {
  // Both names are tried because the duplicate check differs: the registry for a named instance,
  // the default pointer for the default one.
  for (const std::string& name : {std::string("shared-name"), std::string(kRZRDefaultAppName)}) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<int> succeeded{0};
    std::atomic<int> duplicates{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // The threads spin until the eighth has arrived, so that their configure calls overlap.
        ready++;
        while (ready.load() < kThreads) std::this_thread::yield();
        auto status = RZRApp::tryConfigureWithName(name, optionsWithAppID(kAppID));
        if (status.ok()) {
          succeeded++;
        } else if (status.error().description.find("already been configured") !=
                   std::string::npos) {
          // The searched words occur in both duplicate messages. A failure of another kind is not
          // counted and shows as a total below seven.
          duplicates++;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(succeeded.load(), 1) << name;
    EXPECT_EQ(duplicates.load(), kThreads - 1) << name;
  }
  EXPECT_EQ(RZRApp::allApps()->size(), 2u);
}

TEST_F(AppThreadsTest, OtherThreadsReadTheDefaultInstanceWhileAnalyticsStarts) {
  // Analytics starts inside the configure road; a start that waits for a thread asking for
  // the default instance must not wait on the configure that is starting it.
  std::thread reader;
  // Lives in the test body, not in the handler: after a timeout the reader may set it when the
  // handler has already returned.
  std::promise<bool> answer;
  std::optional<bool> seen;
  auto analytics = env.runtime().defineClass(kRZRAnalyticsClassName);
  analytics->addClassMethod(kRZRAnalyticsStartSelector, [&](Class&, const Args& args) {
    const auto* started = args[1].as<std::shared_ptr<RZROptions>>();
    // The reader captures its own shared pointer to the options, so it does not depend on `args`
    // outliving the handler.
    reader = std::thread([&answer, options = started ? *started : nullptr] {
      auto app = RZRApp::defaultApp();
      answer.set_value(RZRApp::isDefaultAppConfigured() && app &&
                       app->name() == std::string(kRZRDefaultAppName) && options &&
                       options->isMeasurementEnabled());
    });
    auto future = answer.get_future();
    // The wait is bounded: if the running configure blocks the reader, `seen` stays none and the
    // last check fails, where an open wait would hang the test.
    if (future.wait_until(testkit::hangDeadline()) == std::future_status::ready) {
      seen = future.get();
    }
    return Arg();
  });
  RZRApp::configureWithOptions(optionsWithAppID(kAppID));
  reader.join();  // a reader held up by the configure finishes once it has returned
  EXPECT_EQ(seen, std::optional<bool>(true));
}

}  // namespace

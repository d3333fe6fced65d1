/*
 * Drives a remote configuration object through its life: start from a stored message, update,
 * refusal, expiry, reset and reload after a rollback. Tests prepare the fixture's hooks_, store_
 * and experiments_, build the object with make() or initWithAppID, and feed it ConfigBuilder
 * messages through updateMeasurementConfig. They then read getters for the effect and logged() for
 * the code of a refusal. The fakes stay reachable after construction, so a test can make the
 * store, the program loader or the experiments client fail under a live object. A hook that is to
 * be replaced has to be set before the object that uses it is built.
 */
#include <gtest/gtest.h>

#include "measurement/config/remote_config_test_support.h"

namespace {

using namespace remoteconfigtest;

// The first update gives the object a known state. Each refused message carries 9 instead of 7 or
// no message at all, so a partly applied refusal would show in the limit.
TEST_F(RemoteConfigLoadTest, ARefusedOrUnstoredConfigurationLeavesTheCurrentOne) {
  auto config = make();
  ASSERT_TRUE(config);
  ASSERT_TRUE(config->updateMeasurementConfig(
      ConfigBuilder().setting("measurement.upload.max_bundles", "7").wire()));
  EXPECT_EQ(config->uploadMaxBundlesLimit(), 7);

  struct Case {
    const char* name;
    std::shared_ptr<APMPBMeasurementConfig> message;
    // Without an error here the store accepts the message. The failing case uses a message for the
    // right app, so the store's error is the one reason left to refuse it.
    std::optional<platform::Error> storeFailure;
    int64_t code;
  };
  const Case cases[] = {
      {"another app",
       ConfigBuilder("1:999:macos:ff").setting("measurement.upload.max_bundles", "9").wire(),
       std::nullopt, 29004},
      {"no message", nullptr, std::nullopt, 29003},
      // A store that fails is a failure, whatever it reports.
      {"store fails", ConfigBuilder().setting("measurement.upload.max_bundles", "9").wire(),
       platform::Error("com.davazi.dmp.measurement.ErrorDomain", 3), 29005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew in each round, because the same store and configuration object serve all the cases
    // and a failure left over would hide the reason under test.
    store_->failure = c.storeFailure;
    // Clearing first ties the code found below to this update and not to an earlier case.
    logged().clear();
    EXPECT_FALSE(config->updateMeasurementConfig(c.message));
    EXPECT_TRUE(logged().has(c.code));
    EXPECT_EQ(config->uploadMaxBundlesLimit(), 7);
    // This 7 is the message version ConfigBuilder gives when none is named, not the bundle limit.
    // A refusal has to leave both the settings and the version as they were.
    EXPECT_EQ(config->version(), 7);
  }
}

TEST_F(RemoteConfigLoadTest, TheStoredConfigurationIsParsedAtStartUnlessItIsAnotherApps) {
  // The store is filled before make(), since the stored message is read while the object is being
  // built. No update call is involved in this test.
  store_->stored = ConfigBuilder().setting("measurement.upload.max_bundles", "42").wire();
  EXPECT_EQ(make()->uploadMaxBundlesLimit(), 42);
  store_->stored =
      ConfigBuilder("1:999:macos:ff").setting("measurement.upload.max_bundles", "42").wire();
  auto other = make();
  // 100 is the default of this setting. Reading 42 here would mean that the stored message of the
  // other app had been applied.
  EXPECT_EQ(other->uploadMaxBundlesLimit(), 100);
  EXPECT_EQ(experiments_->registered, "app_measurement");
  // Both objects built so far share this client, so the count is checked as a lower bound:
  // building an object activates the experiments at least once.
  EXPECT_GE(experiments_->activations, 1);

  // An empty app identifier yields no object and logs 29000. The codes in this test differ from
  // each other, so the log need not be cleared between the checks.
  EXPECT_FALSE(APMRemoteConfig::initWithAppID("", hooks_));
  EXPECT_TRUE(logged().has(29000));
  // Without a database make() yields no object either, and logs 29001. This comes last because
  // hooks_ cannot build a working object from here on.
  hooks_.database.reset();
  EXPECT_FALSE(make());
  EXPECT_TRUE(logged().has(29001));
}

// The default instance has no message, so it answers version -1, is not expired and samples an
// event at rate 1. The update is refused with 29002 although the message itself is an ordinary
// one.
TEST_F(RemoteConfigLoadTest, TheDefaultInstanceRefusesDatabaseWork) {
  auto config = APMRemoteConfig::defaultInstance();
  EXPECT_TRUE(config->isDefaultInstance());
  EXPECT_FALSE(config->updateMeasurementConfig(ConfigBuilder().wire()));
  EXPECT_TRUE(logged().has(29002));
  EXPECT_FALSE(config->isExpired());
  EXPECT_EQ(config->version(), -1);
  EXPECT_EQ(config->samplingRateForEvent("level_complete"), 1);
}

TEST_F(RemoteConfigLoadTest, AProgramThatDoesNotLoadKeepsThePreviousControlsAndConsent) {
  auto loader = std::make_shared<FakeLoader>();
  struct Case {
    const char* name;
    std::shared_ptr<FakeLoader> loader;
    bool loads;
  };
  // A second loader, so that the failure flag does not touch the one whose modules are inspected
  // at the end of the successful case.
  auto failing = std::make_shared<FakeLoader>();
  failing->fail = true;
  // Without a script runtime, programs read as a load failure too.
  for (const Case& c : {Case{"loads", loader, true}, Case{"fails", failing, false},
                        Case{"no runtime", nullptr, false}}) {
    SCOPED_TRACE(c.name);
    hooks_.eventEditing = c.loader;
    auto config = make();
    // The first message has no program, so it applies in full whatever the loader does. It sets
    // the values that must survive when the program of the second message does not load.
    ASSERT_TRUE(config->updateMeasurementConfig(ConfigBuilder()
                                                    .dataControl("first_control")
                                                    .consent(false, 1, 2)
                                                    .psmEmailPrefix(9)
                                                    .wire()));
    ASSERT_FALSE(config->isDMARegion());
    logged().clear();
    // The second message changes every group at once: settings, event rules, program, data
    // controls, region flag and email prefix. The update still reports success when the program
    // fails; just the groups that depend on the program stay behind.
    ASSERT_TRUE(config->updateMeasurementConfig(ConfigBuilder(kAppID, 8)
                                                    .setting("measurement.upload.max_bundles", "5")
                                                    .event("level_complete", true, std::nullopt)
                                                    .program()
                                                    .dataControl("second_control")
                                                    .consent(true, 1, 2)
                                                    .psmEmailPrefix(25)
                                                    .wire()));
    // Settings and event rules of the new message apply either way.
    EXPECT_EQ(config->uploadMaxBundlesLimit(), 5);
    // The rule was given for "level_complete" but is asked for under "_lc", so both names have to
    // lead to the same event rule.
    EXPECT_TRUE(config->isEventBlocklisted("_lc"));
    EXPECT_EQ(config->eventEditing() != nullptr, c.loads);
    EXPECT_EQ(logged().has(29026), !c.loads);
    const std::string control = c.loads ? "second_control" : "first_control";
    EXPECT_EQ(config->dataControls(), std::vector<std::string>{control});
    EXPECT_EQ(config->isDMARegion(), c.loads);
    // Both messages set the same consent values, so these two maps are equal whether or not the
    // program loads. The region flag above is what tells the messages apart.
    EXPECT_EQ(config->consentDefaults(),
              (std::map<std::string, std::string>{{"ad_storage", "denied"}}));
    EXPECT_EQ(config->regionalDefaults(),
              (std::map<std::string, std::string>{{"ad_storage", "denied"}}));
    // The private-set-membership value is stored as a number, clamped to its range (6 to 20).
    EXPECT_EQ(config->hashPrefixBitLengthEmail(), c.loads ? 20 : 9);
    if (c.loads) {
      // The loaded engine's settings module reads the settings as they are: text, or the
      // text form of a resolved number.
      ASSERT_TRUE(loader->modules.settingValue);
      // uploadMaxBundlesLimit() was read earlier in this round, and a getter replaces cached text
      // by a number. The module must answer the text "5" all the same.
      EXPECT_EQ(loader->modules.settingValue("measurement.upload.max_bundles"),
                platform::Value("5"));
      EXPECT_TRUE(loader->modules.settingValue("measurement.unknown_key").isNull());
      EXPECT_EQ(loader->modules.appMetadata()["platform"], platform::Value("macos"));
    }
  }
}

TEST_F(RemoteConfigLoadTest, SamplingRatesOutsideTheirBoundsReadAsOne) {
  struct Case {
    const char* event;
    std::optional<int32_t> rate;
    int32_t expected;
  };
  // Valid rates run from 1 to 65535. 65535 is kept, while 65536, 0 and -3 read as 1 and are not
  // clamped to the nearest bound.
  const Case cases[] = {
      {"checkout_step", 1, 1},
      {"checkout_review", 2, 2},
      {"checkout_pay", 65535, 65535},
      {"checkout_done", 65536, 1},
      {"checkout_back", 0, 1},
      {"checkout_cancel", -3, 1},
      {"checkout_help", std::nullopt, 1},
  };
  ConfigBuilder builder;
  // The events go into one message, so their names must differ for each rule to be found again.
  for (const Case& c : cases) builder.event(c.event, std::nullopt, c.rate);
  auto config = make();
  ASSERT_TRUE(config->updateMeasurementConfig(builder.wire()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    EXPECT_EQ(config->samplingRateForEvent(c.event), c.expected);
    // Having a rate and having a usable rate are separate answers. 0 and -3 read as 1 yet still
    // count as configured; just "checkout_help", whose rule has no rate, does not.
    EXPECT_EQ(config->eventHasSamplingRate(c.event), c.rate.has_value());
  }
  EXPECT_EQ(config->samplingRateForEvent("unknown_event"), 1);
}

TEST_F(RemoteConfigLoadTest, UnconfiguredEventsFollowTheBlocklistSwitchOfTheirKind) {
  auto config = make();
  ASSERT_TRUE(config->updateMeasurementConfig(
      ConfigBuilder().setting("measurement.upload.blacklist_internal", "1").wire()));
  // A leading underscore marks an internal event. The message turns on the internal switch alone,
  // so "level_start" stays allowed by the public switch, which is off by default.
  EXPECT_TRUE(config->isEventBlocklisted("_internal_thing"));
  EXPECT_FALSE(config->isEventBlocklisted("level_start"));
  // An empty name is not blocked, whatever the switches say, and is logged with 29006.
  EXPECT_FALSE(config->isEventBlocklisted(""));
  EXPECT_TRUE(logged().has(29006));
}

TEST_F(RemoteConfigLoadTest, TheConfigurationExpiresAfterTheCacheTimeEitherWayOnTheClock) {
  auto config = make();
  ASSERT_TRUE(config->updateMeasurementConfig(ConfigBuilder().wire()));
  // Taken right after the update, as the moment from which age is counted. setNow() gets stored
  // plus the offset, so the cases do not add up.
  const double stored = env().clock().now();
  struct Case {
    double offset;
    bool expired;
  };
  // Expiry starts when the distance from the stored time reaches 3600 seconds, in either
  // direction: 3599 is still fresh, 3600 is not. A clock set back by an hour therefore expires the
  // configuration instead of keeping it alive.
  for (const Case& c : {Case{0, false}, Case{3599, false}, Case{3600, true}, Case{-3599, false},
                        Case{-3600, true}}) {
    SCOPED_TRACE(c.offset);
    env().clock().setNow(stored + c.offset);
    EXPECT_EQ(config->isExpired(), c.expired);
  }
  // The cache time is a setting (milliseconds).
  ASSERT_TRUE(config->updateMeasurementConfig(
      ConfigBuilder().setting("measurement.config.cache_time", "60000").wire()));
  // 60000 milliseconds are 60 seconds, and the update above restarted the age at the current
  // clock. Advancing by 60 lands exactly on the limit, which counts as expired; under the default
  // of 3600 seconds it would still be fresh.
  env().clock().advance(60);
  EXPECT_TRUE(config->isExpired());
}

TEST_F(RemoteConfigLoadTest, TheRequestAddressIsExactForAFixedAppID) {
  auto config = make();
  EXPECT_EQ(config->remoteConfigURLWithPlatform("macos", 130001, 14),
            "https://app-config.razivozev.app/config/app/1:1234567890:macos:0a1b2c3d"
            "?dmp_version=130001&platform=macos&runtime_version=14");
  // Without a platform there is no address, and 29010 is logged. The default instance below
  // refuses with 29021 even though a platform is given.
  EXPECT_FALSE(config->remoteConfigURLWithPlatform(std::nullopt, 130001, 14));
  EXPECT_TRUE(logged().has(29010));
  EXPECT_FALSE(APMRemoteConfig::defaultInstance()->remoteConfigURLWithPlatform("macos", 1, 1));
  EXPECT_TRUE(logged().has(29021));
}

// The app identifier is one path segment: what would end it or start the query is encoded. The
// query carries the platform and versions given.
TEST_F(RemoteConfigLoadTest, TheRequestAddressEncodesTheAppIDAndCarriesWhatItIsGiven) {
  struct Case {
    const char* appID;
    const char* platform;
    int64_t sdk, runtime;
    const char* address;
  };
  // Colons stay as they are inside the segment, while a slash becomes %2F, a question mark %3F, a
  // number sign %23 and a blank %20. The third number field goes into dmp_version and the fourth
  // into runtime_version.
  const Case cases[] = {
      {"1:1234567890:macos:0a1b2c3d", "macos", 130001, 14,
       "/config/app/1:1234567890:macos:0a1b2c3d?dmp_version=130001&platform=macos"
       "&runtime_version=14"},
      {"1:42:desktop:ab/cd", "desktop", 2, 3,
       "/config/app/1:42:desktop:ab%2Fcd?dmp_version=2&platform=desktop&runtime_version=3"},
      {"1:42:macos:ab?cd#ef", "macos", 2, 3,
       "/config/app/1:42:macos:ab%3Fcd%23ef?dmp_version=2&platform=macos&runtime_version=3"},
      {"1:42:macos:ab cd", "macos", 2, 3,
       "/config/app/1:42:macos:ab%20cd?dmp_version=2&platform=macos&runtime_version=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appID);
    // Built directly and not through make(), because the app identifier differs from case to case.
    auto config = APMRemoteConfig::initWithAppID(c.appID, hooks_);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->remoteConfigURLWithPlatform(c.platform, c.sdk, c.runtime),
              std::string("https://app-config.razivozev.app") + c.address);
  }
}

// A setting without a name or without a value is refused with 29019 and takes no place in the
// cache; the other settings of the message apply.
TEST_F(RemoteConfigLoadTest, ASettingWithoutANameOrAValueIsRefused) {
  struct Case {
    const char* label;
    std::string name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"no name", "", "5"},
      {"no value", "measurement.upload.max_bundles", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto builder = ConfigBuilder().setting("measurement.upload.max_events_per_bundle", "50");
    // The faulty setting is put together field by field: 0 is the name, 1 the value. A missing
    // value is a field never set, whereas a missing name is an empty string.
    auto bad = APMPBSetting::initWithMessageInfo(nullptr);
    NANOSetString(bad.get(), 0, c.name);
    if (c.value) NANOSetString(bad.get(), 1, *c.value);
    builder.settings.push_back(bad);
    // Writes the extended list back into field 3 of the message, so that the valid setting and the
    // faulty one travel together.
    NANOSetArray(builder.message.get(), 3, builder.settings);
    auto config = make();
    logged().clear();
    ASSERT_TRUE(config->updateMeasurementConfig(builder.wire()));
    EXPECT_TRUE(logged().has(29019));
    // This has to come before the getter below. Reading the limit stores the resolved default
    // under the same key, and the entry would no longer be null.
    EXPECT_TRUE(config->cachedValueForKey(c.name).isNull());
    EXPECT_EQ(config->uploadMaxBundlesLimit(), 100);
    EXPECT_EQ(config->uploadMaxEventsPerBundle(), 50);
  }
}

// The editing engine is that of the last message with programs: one whose first program fails
// to load leaves none, a message without programs keeps the one loaded before.
TEST_F(RemoteConfigLoadTest, TheEditingEngineFollowsTheLastMessageWithPrograms) {
  enum class After { kSame, kNew, kNone };
  struct Case {
    const char* label;
    bool programs;
    bool loads;
    After engine;
  };
  const Case cases[] = {
      {"no programs", false, true, After::kSame},
      {"a program that loads", true, true, After::kNew},
      {"a program that fails", true, false, After::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto loader = std::make_shared<FakeLoader>();
    hooks_.eventEditing = loader;
    auto config = make();
    ASSERT_TRUE(config->updateMeasurementConfig(ConfigBuilder().program().wire()));
    const auto first = config->eventEditing();
    ASSERT_TRUE(first);
    // The loader is switched after the first engine exists, so a failure affects the second
    // message alone. In the case without programs the loader is not what decides.
    loader->fail = !c.loads;
    auto next = ConfigBuilder(kAppID, 8);
    if (c.programs) next.program();
    ASSERT_TRUE(config->updateMeasurementConfig(next.wire()));
    const auto now = config->eventEditing();
    // The two checks together separate the three outcomes: the same engine, a different one that
    // is not null, or none. A failing program must not leave the earlier engine in use.
    EXPECT_EQ(now == first, c.engine == After::kSame);
    EXPECT_EQ(now == nullptr, c.engine == After::kNone);
  }
}

// A configured blocklist flag blocks its event only when true; false, like no flag, leaves the
// event to the switch of its kind.
TEST_F(RemoteConfigLoadTest, AConfiguredBlocklistFlagBlocksOnlyWhenTrue) {
  struct Case {
    const char* label;
    const char* publicSwitch;
    bool flaggedTrue, flaggedFalse, unflagged;
  };
  // With the public switch at "1", the event flagged false is blocked just like the one without a
  // flag. A false flag is therefore no way to exempt an event from the switch.
  const Case cases[] = {
      {"public events allowed", "0", true, false, false},
      {"public events blocklisted", "1", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto config = make();
    ASSERT_TRUE(config->updateMeasurementConfig(
        ConfigBuilder()
            .setting("measurement.upload.blacklist_public", c.publicSwitch)
            .event("checkout_step", true, std::nullopt)
            .event("checkout_review", false, std::nullopt)
            .event("checkout_pay", std::nullopt, 3)
            .wire()));
    EXPECT_EQ(config->isEventBlocklisted("checkout_step"), c.flaggedTrue);
    EXPECT_EQ(config->isEventBlocklisted("checkout_review"), c.flaggedFalse);
    EXPECT_EQ(config->isEventBlocklisted("checkout_pay"), c.unflagged);
  }
}

TEST_F(RemoteConfigLoadTest, ExperimentIDsAddTheConfiguredOnesWhilePassthroughIsOn) {
  experiments_->ids = {5, 7};
  auto config = make();
  // Passthrough is on by default, so the message need not set it. The client's 5 and 7 come first,
  // then the configured 9; the 7 found in both lists appears once.
  ASSERT_TRUE(config->updateMeasurementConfig(ConfigBuilder().experiments({7, 9}).wire()));
  EXPECT_EQ(config->experimentIDs(), (std::vector<int64_t>{5, 7, 9}));
  ASSERT_TRUE(config->updateMeasurementConfig(
      ConfigBuilder()
          .experiments({7, 9})
          .setting("measurement.passthrough_experiment_reporting_enabled", "0")
          .wire()));
  EXPECT_EQ(config->experimentIDs(), (std::vector<int64_t>{5, 7}));
}

TEST_F(RemoteConfigLoadTest, ANewSnapshotIsActivatedOnceAndItsFlagsOverrideSettings) {
  auto config = make();
  EXPECT_FALSE(config->activateNewSnapshot());
  // Set after the object was built, so these flags reach it through the activation below and not
  // through the one at start.
  experiments_->flags = {{"sbt_enabled", 1}};
  // The client holds its observer weakly, so lock() must still find the observer that the live
  // configuration registered.
  auto observer = experiments_->observer.lock();
  ASSERT_TRUE(observer);
  observer->clientDidReceiveNewSnapshot();
  EXPECT_TRUE(config->activateNewSnapshot());
  EXPECT_TRUE(config->SBTEnabled());
  // The notice of a new snapshot is used up by the first activation; a second call without another
  // notice answers no.
  EXPECT_FALSE(config->activateNewSnapshot());
  // Fetching waits for an enabled engine.
  EXPECT_FALSE(observer->shouldFetchExperiments());
  hooks_.isMeasurementEnabled = [] { return true; };
  // A new client is installed so that its observer belongs to the object built next, which sees
  // measurement as enabled.
  experiments_ = std::make_shared<FakeExperiments>();
  hooks_.experimentManager = experiments_;
  auto enabled = make();
  EXPECT_TRUE(experiments_->observer.lock()->shouldFetchExperiments());
}

// Only a snapshot the client activated refreshes the flags and answers yes; a client with
// nothing pending (after a wipe, say) or one that fails activates nothing.
TEST_F(RemoteConfigLoadTest, ASnapshotTheClientDidNotActivateLeavesTheFlagsAndAnswersNo) {
  struct Case {
    const char* name;
    platform::Result<bool> activation;
    bool activated;
  };
  const Case cases[] = {
      {"activated", true, true},
      {"nothing pending", false, false},
      {"failed", platform::Error("experiments", 3, "store unavailable"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    experiments_ = std::make_shared<FakeExperiments>();
    hooks_.experimentManager = experiments_;
    auto config = make();
    experiments_->flags = {{"sbt_enabled", 1}};
    experiments_->activation = c.activation;
    // Building the object already activates the client, so the count is taken here and compared as
    // a difference. One more request is expected even when it fails.
    const int asked = experiments_->activations;
    logged().clear();
    experiments_->observer.lock()->clientDidReceiveNewSnapshot();
    EXPECT_EQ(config->activateNewSnapshot(), c.activated);
    EXPECT_EQ(experiments_->activations, asked + 1);
    EXPECT_EQ(config->SBTEnabled(), c.activated);
    // 29024 is logged both for nothing pending and for an error; the caller sees the same "no" in
    // either case.
    EXPECT_EQ(logged().has(29024), !c.activated);
  }
}

TEST_F(RemoteConfigLoadTest, ResetForgetsTheMessageAndResetsTheExperiments) {
  auto config = make();
  ASSERT_TRUE(config->updateMeasurementConfig(
      ConfigBuilder().dataControl("first_control").consent(false, 1, 2).wire()));
  config->reset();
  EXPECT_EQ(config->version(), -1);
  EXPECT_TRUE(config->dataControls().empty());
  // The message had said false. Without a message the region flag answers true, so a reset moves
  // back to the stricter answer.
  EXPECT_TRUE(config->isDMARegion());
  EXPECT_EQ(experiments_->resets, 1);
}

TEST_F(RemoteConfigLoadTest, UploadAddressesFollowTheSubdomainAndTrackingConsent) {
  int64_t status = 0;
  // The lambda captures status by reference and is asked for each address, so changing the
  // variable takes effect on the same object without another update.
  hooks_.appDataConsentStatus = [&status] { return status; };
  auto config = make();
  EXPECT_EQ(config->uploadURL(), "https://app-measurement.razivozev.app/a");
  status = 3;
  EXPECT_EQ(config->uploadURL(), "https://app-measurement-consented.razivozev.app/a");
  auto builder = ConfigBuilder();
  // Field 10 of the message is the subdomain, put in front of the host. It applies to the
  // consented host (status 3) and to the plain one alike.
  NANOSetString(builder.message.get(), 10, "region7");
  ASSERT_TRUE(config->updateMeasurementConfig(builder.wire()));
  EXPECT_EQ(config->uploadURL(), "https://region7.app-measurement-consented.razivozev.app/a");
  status = 0;
  EXPECT_EQ(config->uploadURL(), "https://region7.app-measurement.razivozev.app/a");
}

}  // namespace

namespace {

TEST_F(RemoteConfigLoadTest, ServerSideTaggingNeedsTheSwitchAnAddressAndTheRollout) {
  // The hooks below capture these two by reference; the loop changes them per case before it
  // builds the object.
  bool preview = false;
  std::string instance = "4B1F0C9E2D7A4E6B8C3D2F1A0B9C8D7E";
  hooks_.hasSSTPreviewHeaders = [&preview] { return preview; };
  hooks_.appInstanceID = [&instance] { return instance; };
  // Builds a message whose field 14 holds the tagging settings: field 0 is the address, 1 the
  // server information sent as a header, and 3 the rollout percentage.
  auto withSST = [](int32_t rollout) {
    ConfigBuilder builder;
    auto sst = APMPBSstSetting::initWithMessageInfo(nullptr);
    NANOSetString(sst.get(), 0, "https://tagging.example.test/collect");
    NANOSetString(sst.get(), 1, "server-7");
    NANOSetInt32(sst.get(), 3, rollout);
    NANOSetMessage(builder.message.get(), 14, sst.get());
    return builder.wire();
  };
  struct Case {
    const char* name;
    bool plistSwitch;
    int32_t rollout;
    bool preview;
    std::string instance;
    bool expected;
  };
  // A rollout of 100 needs no instance identifier, but 99 does, since there is nothing to place
  // the installation by. Preview headers let the upload through even at 0.
  const Case cases[] = {
      {"all hold", true, 100, false, instance, true},
      {"switch off", false, 100, false, instance, false},
      {"nobody in the rollout", true, 0, false, instance, false},
      {"preview headers", true, 0, true, instance, true},
      {"no instance, full rollout", true, 100, false, "", true},
      {"no instance, partial rollout", true, 99, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Value info = platform::Value::map();
    if (c.plistSwitch) info.set("DAVAZI_ANALYTICS_SST_UPLOAD_ENABLED", true);
    env().env().bundle = platform::Bundle::inMemory(info);
    preview = c.preview;
    instance = c.instance;
    // Empties the store so that the new object starts without a message, which the next check on
    // it depends on.
    store_->stored = nullptr;
    auto config = make();
    EXPECT_FALSE(config->SSTUploadEnabledForThisInstallation());  // no message yet
    ASSERT_TRUE(config->updateMeasurementConfig(withSST(c.rollout)));
    EXPECT_EQ(config->SSTUploadEnabledForThisInstallation(), c.expected);
    // Address and headers come straight from the message and are answered even where the upload
    // itself is not enabled.
    EXPECT_EQ(config->SSTUploadURL(), "https://tagging.example.test/collect");
    EXPECT_EQ(config->SSTUploadHTTPHeaders(),
              (std::map<std::string, std::string>{{"x-sst-server-info", "server-7"}}));
  }
}

}  // namespace

TEST_F(RemoteConfigLoadTest, ReloadingAfterARolledBackStoreForgetsTheRefusedMessage) {
  hooks_.eventEditing = std::make_shared<FakeLoader>();
  struct Case {
    const char* name;
    std::shared_ptr<APMPBMeasurementConfig> stored;
    int64_t bundles;
    int64_t version;
  };
  const Case cases[] = {
      {"an earlier configuration",
       ConfigBuilder(kAppID, 6).setting("measurement.upload.max_bundles", "7").wire(), 7, 6},
      {"none stored", nullptr, 100, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->stored = c.stored;
    auto config = make();
    // Version 8 changes the limit and adds an event rule, a data control and an engine, none of
    // which the stored configuration has. Each must be gone after the reload.
    ASSERT_TRUE(config->updateMeasurementConfig(ConfigBuilder(kAppID, 8)
                                                    .setting("measurement.upload.max_bundles", "9")
                                                    .event("level_complete", true, std::nullopt)
                                                    .dataControl("ad_id")
                                                    .program()
                                                    .wire()));
    ASSERT_TRUE(config->isEventBlocklisted("_lc"));
    ASSERT_TRUE(config->eventEditing());
    // The transaction around the store was rolled back.
    store_->stored = c.stored;
    // Reloading takes the store as the truth. With version 6 stored the limit returns to 7; with
    // nothing stored the object falls back to version -1 and the default 100 instead of keeping
    // version 8.
    config->reloadMeasurementConfigFromDatabase();
    EXPECT_EQ(config->version(), c.version);
    EXPECT_EQ(config->uploadMaxBundlesLimit(), c.bundles);
    EXPECT_FALSE(config->isEventBlocklisted("_lc"));
    EXPECT_TRUE(config->dataControls().empty());
    EXPECT_FALSE(config->eventEditing());
  }
}

TEST_F(RemoteConfigLoadTest, PrivateSetMembershipValuesAreClampedToTheirRanges) {
  struct Case {
    const char* label;
    int32_t email, phone, delay;
    int32_t expectedEmail, expectedPhone, expectedDelay;
  };
  // The ranges are 6 to 20 for email, 6 to 18 for phone and 7 to 90 for the delay. A value outside
  // moves to the nearest bound, so an email of 40 gives 20 and 1 gives 6; it does not fall back to
  // the default.
  const Case cases[] = {
      {"inside", 12, 9, 30, 12, 9, 30},
      {"above", 40, 40, 400, 20, 18, 90},
      {"below", 1, -3, 0, 6, 6, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto config = make();
    ASSERT_TRUE(config->updateMeasurementConfig(
        ConfigBuilder().psmSetting({{0, c.email}, {1, c.phone}, {2, c.delay}}).wire()));
    EXPECT_EQ(config->hashPrefixBitLengthEmail(), c.expectedEmail);
    EXPECT_EQ(config->hashPrefixBitLengthPhone(), c.expectedPhone);
    EXPECT_EQ(config->maxSignInDelayInDays(), c.expectedDelay);
  }
}

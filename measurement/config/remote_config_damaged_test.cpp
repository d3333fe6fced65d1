// Damaged or partial configuration, from the server or from the database: what cannot be read
// is left out or refused with its log line, the rest applies, and nothing crashes.
#include <gtest/gtest.h>

#include "measurement/config/remote_config_test_support.h"
#include "platform/foundation/bundle.h"

namespace {

using namespace remoteconfigtest;

class DamagedConfigTest : public RemoteConfigLoadTest {};

const platform::Error kMalformed("com.davazi.dmp.measurement.ErrorDomain", 11,
                                 "database disk image is malformed");

// A start whose store cannot be read, or whose stale snapshot cannot be activated, still makes
// the configuration: it answers the defaults, needs a fetch, and says why.
TEST_F(DamagedConfigTest, AStartThatCannotReadItsStoreAnswersTheDefaultsAndSaysWhy) {
  struct Case {
    const char* label;
    std::optional<platform::Error> readFailure;
    platform::Result<bool> activation;
    int64_t bundles;
    int64_t version;
    std::vector<int64_t> codes;
    bool expired;
  };
  const Case cases[] = {
      {"the store reads", std::nullopt, true, 42, 7, {}, false},
      {"the store is damaged", kMalformed, true, 100, -1, {29016, 29009}, true},
      {"the stale snapshot fails",
       std::nullopt,
       platform::Error("com.davazi.dmp.experiments", 3, "no snapshot"),
       42,
       7,
       {29023},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    store_->stored = ConfigBuilder().setting("measurement.upload.max_bundles", "42").wire();
    store_->updated = env().env().now();
    store_->readFailure = c.readFailure;
    experiments_->activation = c.activation;
    logged().clear();
    auto config = make();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->uploadMaxBundlesLimit(), c.bundles);
    EXPECT_EQ(config->version(), c.version);
    EXPECT_EQ(config->isExpired(), c.expired);
    for (int64_t code : c.codes) EXPECT_TRUE(logged().has(code)) << code;
    EXPECT_EQ(logged().has(29016), c.readFailure.has_value());
    // Once the store reads again, its message comes back.
    store_->readFailure.reset();
    config->reloadMeasurementConfigFromDatabase();
    EXPECT_EQ(config->uploadMaxBundlesLimit(), 42);
    EXPECT_FALSE(config->isExpired());
  }
}

// The store is gone (the database closed under the configuration): nothing is read, and the
// configuration asks to be fetched again.
TEST_F(DamagedConfigTest, AStoreThatIsGoneReadsAsNothingStored) {
  store_->stored = ConfigBuilder().setting("measurement.upload.max_bundles", "42").wire();
  store_->updated = env().env().now();
  auto config = make();
  ASSERT_EQ(config->uploadMaxBundlesLimit(), 42);
  store_.reset();
  EXPECT_FALSE(config->measurementConfigFromDatabase());
  EXPECT_EQ(config->lastRemoteConfigUpdateTimestamp(), 0);
  EXPECT_TRUE(config->isExpired());
  // What was parsed before stays in use.
  EXPECT_EQ(config->uploadMaxBundlesLimit(), 42);
}

// The built-in instance has no store: every database read is refused with its own code and
// a reset or reload leaves it as it is.
TEST_F(DamagedConfigTest, TheBuiltInInstanceRefusesEveryDatabaseRead) {
  struct Case {
    const char* label;
    std::shared_ptr<APMRemoteConfig> config;
  };
  const Case cases[] = {
      {"the default instance", APMRemoteConfig::defaultInstance()},
      {"made without app and store", APMRemoteConfig::initWithAppID("", {}, nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(c.config);
    EXPECT_TRUE(c.config->isDefaultInstance());
    logged().clear();
    EXPECT_FALSE(c.config->measurementConfigFromDatabase());
    EXPECT_TRUE(logged().has(29015));
    EXPECT_EQ(c.config->lastRemoteConfigUpdateTimestamp(), 0);
    EXPECT_TRUE(logged().has(29008));
    c.config->reloadMeasurementConfigFromDatabase();
    c.config->reset();
    EXPECT_EQ(c.config->version(), -1);
    EXPECT_EQ(c.config->uploadMaxBundlesLimit(), 100);
    EXPECT_FALSE(c.config->remoteConfigURLWithPlatform("macos", 1, 1));
  }
  // Only without both an app and a store: an empty app with a store is an instance of its own.
  EXPECT_FALSE(APMRemoteConfig::initWithAppID("", hooks_, nullptr)->isDefaultInstance());
}

// Made with a message: it goes through the same checks as a received one.
TEST_F(DamagedConfigTest, AMessageGivenAtStartIsCheckedStoredAndParsed) {
  struct Case {
    const char* label;
    std::shared_ptr<APMPBMeasurementConfig> message;
    bool stored;
    int64_t bundles;
    int64_t code;
  };
  const Case cases[] = {
      {"this app's", ConfigBuilder().setting("measurement.upload.max_bundles", "9").wire(), true, 9,
       29014},
      {"another app's",
       ConfigBuilder("1:999:macos:ff").setting("measurement.upload.max_bundles", "9").wire(), false,
       100, 29004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    store_->stored = nullptr;
    logged().clear();
    auto config = APMRemoteConfig::initWithAppID(kAppID, hooks_, c.message);
    ASSERT_TRUE(config);
    EXPECT_FALSE(config->isDefaultInstance());
    EXPECT_EQ(store_->stored != nullptr, c.stored);
    EXPECT_EQ(config->uploadMaxBundlesLimit(), c.bundles);
    EXPECT_TRUE(logged().has(c.code));
  }
}

// Entries of a received message that cannot be read (no name, a name that is not UTF-8, a
// consent type or status this build does not know) are left out one by one; their readable
// neighbours apply.
TEST_F(DamagedConfigTest, UnreadableEntriesOfAMessageAreLeftOutAndTheirNeighboursKept) {
  const std::string notText = "\xff\xfe";
  auto builder = ConfigBuilder()
                     .setting("measurement.upload.max_bundles", "9")
                     .setting(notText, "5")
                     .event("level_complete", true, std::nullopt)
                     .event(notText, true, std::nullopt)
                     .event("", true, std::nullopt)
                     .dataControl("ad_id")
                     .dataControl(notText);
  // A setting without a name at all.
  auto nameless = APMPBSetting::initWithMessageInfo(nullptr);
  NANOSetString(nameless.get(), 1, "3");
  builder.settings.push_back(nameless);
  NANOSetArray(builder.message.get(), 3, builder.settings);
  // A conversion flag set, one unset.
  auto conversion = APMPBEventConfig::initWithMessageInfo(nullptr);
  NANOSetString(conversion.get(), 0, "purchase_made");
  NANOSetBool(conversion.get(), 2, true);
  auto plain = APMPBEventConfig::initWithMessageInfo(nullptr);
  NANOSetString(plain.get(), 0, "item_seen");
  NANOSetBool(plain.get(), 2, false);
  NANOSetInt32(plain.get(), 3, 4);
  builder.events.push_back(conversion);
  builder.events.push_back(plain);
  NANOSetArray(builder.message.get(), 4, builder.events);

  auto consent = APMPBConsentConfig::initWithMessageInfo(nullptr);
  auto entry = [](int32_t a, int32_t b) {
    auto e = APMPBConsentDefaultEntry::initWithMessageInfo(nullptr);
    NANOSetInt32(e.get(), 0, a);
    NANOSetInt32(e.get(), 1, b);
    return e;
  };
  // Type 1 is known, 9 is not; status 2 is known, 8 is not. An unreadable entry comes after a
  // readable one of its type, so keeping it would overwrite that one.
  NANOSetArray(consent.get(), 0,
               std::vector<std::shared_ptr<APMPBConsentDefaultEntry>>{entry(9, 2), entry(1, 2),
                                                                      entry(1, 8)});
  auto delegation = [](int32_t a, int32_t b) {
    auto e = APMPBConsentDelegationEntry::initWithMessageInfo(nullptr);
    NANOSetInt32(e.get(), 0, a);
    NANOSetInt32(e.get(), 1, b);
    return e;
  };
  NANOSetArray(consent.get(), 1,
               std::vector<std::shared_ptr<APMPBConsentDelegationEntry>>{
                   delegation(9, 1), delegation(1, 1), delegation(1, 9)});
  auto service = [](std::optional<std::string> name) {
    auto e = APMPBCorePlatformServiceEntry::initWithMessageInfo(nullptr);
    if (name) NANOSetString(e.get(), 0, *name);
    return e;
  };
  NANOSetArray(consent.get(), 2,
               std::vector<std::shared_ptr<APMPBCorePlatformServiceEntry>>{
                   service("service_one"), service(std::nullopt), service(notText)});
  NANOSetMessage(builder.message.get(), 12, consent.get());

  auto config = make();
  logged().clear();
  ASSERT_TRUE(config->updateMeasurementConfig(builder.wire()));
  EXPECT_TRUE(logged().has(29019));
  EXPECT_TRUE(logged().has(29013));
  EXPECT_EQ(config->uploadMaxBundlesLimit(), 9);
  EXPECT_TRUE(config->isEventBlocklisted("_lc"));
  EXPECT_FALSE(config->eventConfigWithName(notText));
  EXPECT_EQ(config->dataControls(), std::vector<std::string>{"ad_id"});
  EXPECT_EQ(config->consentDefaults(),
            (std::map<std::string, std::string>{{"ad_storage", "denied"}}));
  EXPECT_EQ(config->consentDelegations(),
            (std::map<std::string, std::string>{{"ad_storage", "ad_storage"}}));
  EXPECT_EQ(config->corePlatformServices(), std::set<std::string>{"service_one"});
  // A consent part without regional defaults or a DMA flag: none, and the flag reads false.
  EXPECT_TRUE(config->regionalDefaults().empty());
  EXPECT_FALSE(config->isDMARegion());

  struct Conversion {
    const char* name;
    bool conversion;
  };
  for (const Conversion& c : {Conversion{"purchase_made", true}, Conversion{"item_seen", false},
                              Conversion{"_lc", false}, Conversion{"never_configured", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config->isEventCustomConversion(c.name), c.conversion);
  }
}

// Every hook may be left empty: the configuration then answers as if the engine had nothing
// to say, and an event-editing program's modules still answer.
TEST_F(DamagedConfigTest, WithoutHooksTheConfigurationAnswersAsIfTheEngineHadNothingToSay) {
  APMRemoteConfigHooks bare;
  bare.database = store_;
  auto loader = std::make_shared<FakeLoader>();
  bare.eventEditing = loader;
  platform::Value info = platform::Value::map();
  info.set("DAVAZI_ANALYTICS_SST_UPLOAD_ENABLED", true);
  env().env().bundle = platform::Bundle::inMemory(info);
  auto config = APMRemoteConfig::initWithAppID(kAppID, bare);
  ASSERT_TRUE(config);

  auto builder = ConfigBuilder()
                     .setting("measurement.upload.max_bundles", "9")
                     .setting("measurement.passthrough_experiment_reporting_enabled", "1")
                     .event("level_complete", true, std::nullopt)
                     .consent(false, 1, 2)
                     .psmEmailPrefix(12)
                     .experiments({41})
                     .program();
  auto sst = APMPBSstSetting::initWithMessageInfo(nullptr);
  NANOSetString(sst.get(), 0, "https://tagging.example.test/collect");
  NANOSetInt32(sst.get(), 3, 100);
  NANOSetMessage(builder.message.get(), 14, sst.get());
  ASSERT_TRUE(config->updateMeasurementConfig(builder.wire()));

  // No internal names: the event keeps its own; no public-name table: it reads as internal.
  EXPECT_TRUE(config->isEventBlocklisted("level_complete"));
  EXPECT_FALSE(config->isEventBlocklisted("other_event"));
  // No consent names: no entry can be named.
  EXPECT_TRUE(config->consentDefaults().empty());
  EXPECT_FALSE(config->isDMARegion());
  EXPECT_EQ(config->uploadURL(), "https://app-measurement.razivozev.app/a");
  // No identifier: only a full rollout includes the installation.
  EXPECT_TRUE(config->SSTUploadEnabledForThisInstallation());
  EXPECT_EQ(config->experimentIDs(), std::vector<int64_t>{41});
  EXPECT_FALSE(config->shouldFetchExperimentsForClient());
  config->clientDidReceiveNewSnapshot();
  EXPECT_FALSE(config->activateNewSnapshot());
  config->updateCachedExperimentFlags();
  config->reset();
  EXPECT_EQ(config->version(), -1);

  // The modules of the loaded program, before and after the configuration is gone.
  ASSERT_TRUE(loader->modules.settingValue);
  ASSERT_TRUE(config->updateMeasurementConfig(builder.wire()));
  EXPECT_EQ(loader->modules.settingValue("measurement.psm_prefix_email"), platform::Value("12"));
  // A setting no reader has resolved yet is answered as the text it came as.
  EXPECT_EQ(loader->modules.settingValue("measurement.upload.max_bundles"), platform::Value("9"));
  platform::Value metadata = loader->modules.appMetadata();
  EXPECT_FALSE(metadata.contains("app_version"));
  EXPECT_EQ(metadata["platform"], platform::Value("macos"));
  auto modules = loader->modules;
  config.reset();
  EXPECT_TRUE(modules.settingValue("measurement.upload.max_bundles").isNull());
  env().env().bundle = nullptr;
  metadata = modules.appMetadata();
  EXPECT_EQ(metadata["package_name"], platform::Value(""));
  EXPECT_FALSE(metadata.contains("app_version"));
}

// The application version reaches the program's metadata only when the engine has one.
TEST_F(DamagedConfigTest, TheProgramsMetadataCarriesTheAppVersionOnlyWhenThereIsOne) {
  struct Case {
    const char* label;
    std::optional<std::string> version;
  };
  for (const Case& c : {Case{"a version", "2.4.1"}, Case{"none", std::nullopt}}) {
    SCOPED_TRACE(c.label);
    auto loader = std::make_shared<FakeLoader>();
    hooks_.eventEditing = loader;
    hooks_.appVersion = [&c] { return c.version; };
    auto config = make();
    ASSERT_TRUE(config->updateMeasurementConfig(ConfigBuilder().program().wire()));
    platform::Value metadata = loader->modules.appMetadata();
    EXPECT_EQ(metadata.contains("app_version"), c.version.has_value());
    if (c.version) {
      EXPECT_EQ(metadata["app_version"], platform::Value(*c.version));
    }
  }
}

// A loader that answers no engine without an error is a failed load too.
TEST_F(DamagedConfigTest, ALoaderThatAnswersNoEngineIsAFailedLoad) {
  class Empty : public APMRemoteConfigEventEditingLoader {
   public:
    platform::Result<std::shared_ptr<APMRemoteConfigEventEditing>> loadProgram(
        const APMPBProgram&, const APMRemoteConfigEventEditingModules&) override {
      return std::shared_ptr<APMRemoteConfigEventEditing>();
    }
  };
  hooks_.eventEditing = std::make_shared<Empty>();
  auto config = make();
  ASSERT_TRUE(config->updateMeasurementConfig(ConfigBuilder().psmEmailPrefix(9).wire()));
  logged().clear();
  // The new message names the private-set-membership key as a setting: that text wins over the
  // value kept from before.
  ASSERT_TRUE(config->updateMeasurementConfig(ConfigBuilder(kAppID, 8)
                                                  .setting("measurement.psm_prefix_email", "15")
                                                  .dataControl("second_control")
                                                  .program()
                                                  .wire()));
  EXPECT_TRUE(logged().has(29026));
  EXPECT_FALSE(config->eventEditing());
  EXPECT_TRUE(config->dataControls().empty());
  EXPECT_EQ(config->hashPrefixBitLengthEmail(), 15);
}

// A server-side tagging part with parts missing or unreadable gives only what it carries.
TEST_F(DamagedConfigTest, AServerSideTaggingPartWithPartsMissingGivesOnlyWhatItCarries) {
  int64_t tracking = 0;
  hooks_.appDataConsentStatus = [&tracking] { return tracking; };
  hooks_.appInstanceID = [] { return std::string("4B1F0C9E2D7A4E6B8C3D2F1A0B9C8D7E"); };
  using Headers = std::map<std::string, std::string>;
  struct Case {
    const char* label;
    bool part;
    std::optional<std::string> address, info, consented;
    int64_t tracking;
    platform::Value plistSwitch;
    bool enabled;
    std::optional<std::string> url;
    std::optional<Headers> headers;
  };
  const std::string address = "https://tagging.example.test/collect";
  const Headers server{{"x-sst-server-info", "server-7"}};
  const Case cases[] = {
      {"no part", false, {}, {}, {}, 0, true, false, std::nullopt, std::nullopt},
      {"an empty part", true, {}, {}, {}, 0, true, false, std::nullopt, std::nullopt},
      {"no address", true, {}, "server-7", {}, 0, true, false, std::nullopt, server},
      {"an empty address", true, "", "", {}, 0, true, false, std::nullopt, std::nullopt},
      {"an address that is no URL",
       true,
       "not a url",
       "server-7",
       {},
       0,
       true,
       true,
       std::nullopt,
       server},
      {"consented address unreadable", true, address, "server-7", "::", 3, true, true, address,
       server},
      {"consented address without consent", true, address, "server-7",
       "https://consented.example.test/c", 0, true, true, address, server},
      {"consented address with consent", true, address, "server-7",
       "https://consented.example.test/c", 3, true, true, "https://consented.example.test/c",
       server},
      {"consent without a consented address",
       true,
       address,
       "server-7",
       {},
       3,
       true,
       true,
       address,
       server},
      {"switch as text", true, address, "server-7", {}, 0, "YES", false, address, server},
      {"switch off", true, address, "server-7", {}, 0, false, false, address, server},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    platform::Value info = platform::Value::map();
    info.set("DAVAZI_ANALYTICS_SST_UPLOAD_ENABLED", c.plistSwitch);
    env().env().bundle = platform::Bundle::inMemory(info);
    tracking = c.tracking;
    ConfigBuilder builder;
    if (c.part) {
      auto sst = APMPBSstSetting::initWithMessageInfo(nullptr);
      if (c.address) NANOSetString(sst.get(), 0, *c.address);
      if (c.info) NANOSetString(sst.get(), 1, *c.info);
      if (c.consented) NANOSetString(sst.get(), 2, *c.consented);
      NANOSetInt32(sst.get(), 3, 100);
      NANOSetMessage(builder.message.get(), 14, sst.get());
    }
    auto config = make();
    ASSERT_TRUE(config->updateMeasurementConfig(builder.wire()));
    EXPECT_EQ(config->SSTUploadEnabledForThisInstallation(), c.enabled);
    EXPECT_EQ(config->SSTUploadURL(), c.url);
    EXPECT_EQ(config->SSTUploadHTTPHeaders(), c.headers);
  }
  // Without a bundle there is no switch.
  env().env().bundle = nullptr;
  auto builder = ConfigBuilder();
  auto sst = APMPBSstSetting::initWithMessageInfo(nullptr);
  NANOSetString(sst.get(), 0, address);
  NANOSetInt32(sst.get(), 3, 100);
  NANOSetMessage(builder.message.get(), 14, sst.get());
  store_->stored = nullptr;
  auto config = make();
  // No message yet: nothing to send to.
  EXPECT_FALSE(config->SSTUploadURL());
  EXPECT_FALSE(config->SSTUploadHTTPHeaders());
  ASSERT_TRUE(config->updateMeasurementConfig(builder.wire()));
  EXPECT_FALSE(config->SSTUploadEnabledForThisInstallation());
  EXPECT_FALSE(APMRemoteConfig::defaultInstance()->SSTUploadEnabledForThisInstallation());
  // The server can turn it off whatever the rest says.
  platform::Value info = platform::Value::map();
  info.set("DAVAZI_ANALYTICS_SST_UPLOAD_ENABLED", true);
  env().env().bundle = platform::Bundle::inMemory(info);
  ASSERT_TRUE(config->updateMeasurementConfig(builder.wire()));
  ASSERT_TRUE(config->SSTUploadEnabledForThisInstallation());
  builder.setting("measurement.sst_upload_enabled", "0");
  ASSERT_TRUE(config->updateMeasurementConfig(builder.wire()));
  EXPECT_FALSE(config->SSTUploadEnabledForThisInstallation());
}

// An empty upload subdomain is no subdomain.
TEST_F(DamagedConfigTest, AnEmptyUploadSubdomainKeepsTheServiceAddress) {
  auto builder = ConfigBuilder();
  NANOSetString(builder.message.get(), 10, "");
  auto config = make();
  ASSERT_TRUE(config->updateMeasurementConfig(builder.wire()));
  EXPECT_EQ(config->uploadURL(), "https://app-measurement.razivozev.app/a");
}

// The experiments observer can outlive the configuration for the length of a call: it then
// forwards nothing and asks for no fetch.
TEST_F(DamagedConfigTest, TheExperimentsObserverOfAGoneConfigurationAnswersNothing) {
  hooks_.isMeasurementEnabled = [] { return true; };
  auto config = make();
  auto observer = experiments_->observer.lock();
  ASSERT_TRUE(observer);
  EXPECT_TRUE(observer->shouldFetchExperiments());
  config.reset();
  logged().clear();
  observer->clientDidReceiveNewSnapshot();
  observer->clientDidReceiveFetchError(platform::Error("com.davazi.dmp.experiments", 2));
  EXPECT_FALSE(observer->shouldFetchExperiments());
  EXPECT_FALSE(logged().has(29025));
}

}  // namespace

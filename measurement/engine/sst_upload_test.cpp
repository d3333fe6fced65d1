// Server-side tagging uploads against the loopback fake services: which address a batch goes
// to, with which headers, and the subdomain it names.
#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "measurement/engine/configuration_test_support.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/identity.h"
#include "platform/foundation/url.h"
#include "platform/runtime/runtime.h"
#include "testing/fake_services.h"
#include "testing/services_env.h"
#include "utilities/network_test_support.h"

namespace {

using platform::Value;
using testkit::ScriptedReply;

constexpr const char* kTaggingPath = "/sst/collect";
constexpr const char* kConsentedPath = "/sst/consented";
constexpr const char* kUploadPath = "/a";
// The rollout bucket of this instance identifier: its FNV-1a hash modulo 100.
constexpr const char* kInstanceID = "4B1F0C9E2D7A4E6B8C3D2F1A0B9C8D7E";
constexpr int32_t kInstanceBucket = 34;

struct TaggingPart {
  std::string address;
  std::string serverInfo = "server-7";
  std::string consentedAddress;
  int32_t rollout = 100;
};

platform::Bytes configurationBytes(const std::string& appID, const TaggingPart& tagging,
                                   const std::vector<std::pair<std::string, std::string>>& settings,
                                   const std::string& subdomain = "region7") {
  auto config = apmtest::configurationMessage(appID, settings, 7);
  NANOSetString(config.get(), 10, subdomain);
  auto sst = APMPBSstSetting::initWithMessageInfo(nullptr);
  NANOSetString(sst.get(), 0, tagging.address);
  NANOSetString(sst.get(), 1, tagging.serverInfo);
  if (!tagging.consentedAddress.empty()) NANOSetString(sst.get(), 2, tagging.consentedAddress);
  NANOSetInt32(sst.get(), 3, tagging.rollout);
  NANOSetMessage(config.get(), 14, sst.get());
  return config->protoBuffer().value_or(platform::Bytes());
}

std::optional<std::string> batchSubdomain(const platform::Bytes& body) {
  auto batch = APMPBMeasurementBatch::initWithBuffer(std::span<const uint8_t>(body));
  if (!batch || !NANOHasField(batch.get(), apmslot::kBatchUploadSubdomain)) return std::nullopt;
  return NANOGetString(batch.get(), apmslot::kBatchUploadSubdomain);
}

size_t batchBundles(const platform::Bytes& body) {
  auto batch = APMPBMeasurementBatch::initWithBuffer(std::span<const uint8_t>(body));
  if (!batch) return 0;
  return apmpb::itemRecords(batch.get(), apmslot::kBatchBundles)
      .value_or(std::vector<const message_info*>{})
      .size();
}

testkit::ScopedEnvOptions withTaggingSwitch(testkit::FakeServices& services, bool on) {
  auto options = testkit::optionsFor(services);
  if (on) options.info.set("DAVAZI_ANALYTICS_SST_UPLOAD_ENABLED", true);
  return options;
}

// Registers the platform identity library answering a tracking status; its shared instance
// lives as long as the caller keeps what this returns (a class holding its own instance would
// never be freed).
platform::runtime::ObjectPtr registerTrackingStatus(platform::runtime::Registry& runtime,
                                                    int64_t status) {
  namespace rt = platform::runtime;
  auto cls = runtime.defineClass(APMDefaultIdentitySupport::kPlatformClassName);
  cls->addProtocol(APMDefaultIdentitySupport::kProtocolName);
  auto answer = [](Value v) { return [v](rt::Object&, const rt::Args&) { return rt::Arg(v); }; };
  cls->addMethod("hasAppDataConsentStatus", answer(Value(true)));
  cls->addMethod("appDataConsentStatus", answer(Value(status)));
  cls->addMethod("hasLimitedAdTracking", answer(Value(false)));
  auto shared = cls->make();
  cls->addClassMethod("sharedInstance",
                      [weak = std::weak_ptr<rt::Object>(shared)](rt::Class&, const rt::Args&) {
                        return rt::Arg(weak.lock());
                      });
  // The support is made once and finds the library then.
  APMDefaultIdentitySupport::resetForTesting();
  return shared;
}

class SSTUploadFixture : public testkit::ServicesFirst, public apmtest::EngineTest {
 protected:
  explicit SSTUploadFixture(bool taggingSwitch = true)
      : EngineTest(withTaggingSwitch(services, taggingSwitch), /*reachable=*/true) {
    for (const char* path : {kTaggingPath, kConsentedPath, kUploadPath})
      services.route("POST", path, ScriptedReply::text(204, ""));
    APMPersistedConfig::sharedInstance()->setAppInstanceID(std::string(kInstanceID));
  }

  void serveConfiguration(const TaggingPart& tagging,
                          const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    const auto body = configurationBytes(identity_->dmpAppID, tagging, settings);
    ScriptedReply reply;
    reply.body = body;
    services.route("GET", "/config/app/" + identity_->dmpAppID, reply);
  }

  std::vector<testkit::RecordedRequest> posts() {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : services.requests())
      if (r.method == "POST" && r.path != "/sdk-exp") out.push_back(r);
    return out;
  }

  // Logs one event and runs the upload it arms; the first upload fetches the configuration,
  // since none is stored, and the batch follows under it. Ends once a batch arrived or `code`
  // was logged.
  void logAndUpload(std::optional<int64_t> code = std::nullopt) {
    if (!engine()) start();
    APMAnalytics::logEventWithName("level_complete", Value::map());
    env().drain();
    auto armed = engine()->alarm()->scheduledTimestamp();
    ASSERT_TRUE(armed);
    armedAfter_ = *armed - env().clock().now();
    env().scheduler().advance(armedAfter_);
    ASSERT_TRUE(utilities::testing::pumpUntil(env(), [&] {
      const bool arrived = code ? logged().has(*code) : !posts().empty();
      return arrived && !engine()->isNetworkRequestPending();
    }));
  }

  // Seconds from the last logged event to the upload it armed.
  double armedAfter_ = 0;

  size_t configurationFetches() {
    size_t count = 0;
    for (auto& r : services.requests())
      if (r.path == "/config/app/" + identity_->dmpAppID) ++count;
    return count;
  }

  int64_t storedBundles() {
    auto rows = onDatabaseQueue(
        [&] { return engine()->database()->queryBundlesWithCountLimit(1000, 10 << 20); });
    return rows.ok() ? static_cast<int64_t>(rows->size()) : -1;
  }
};

struct Case {
  const char* name;
  bool taggingSwitch;
  std::vector<std::pair<std::string, std::string>> settings;
  int32_t rollout;
  int64_t trackingStatus;
  std::optional<std::string> previewLink;  // the query of a link opened before the upload
  // What arrives.
  const char* path;
  std::optional<std::string> serverInfo;
  std::optional<std::string> preview;
  std::optional<std::string> subdomain;
  // The address configured for tracking consent; the loopback one when none is given.
  const char* consentedAddress = nullptr;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class SSTUploadCases : public SSTUploadFixture, public ::testing::WithParamInterface<Case> {
 protected:
  SSTUploadCases() : SSTUploadFixture(GetParam().taggingSwitch) {}
};

TEST_P(SSTUploadCases, TheBatchGoesWhereTheConfigurationSends) {
  const Case& c = GetParam();
  const auto identityLibrary =
      c.trackingStatus != 0 ? registerTrackingStatus(env().runtime(), c.trackingStatus) : nullptr;
  serveConfiguration(
      {services.url(kTaggingPath), "server-7",
       c.consentedAddress ? c.consentedAddress : services.url(kConsentedPath), c.rollout},
      c.settings);
  if (c.previewLink) {
    auto link = platform::URL::parse("razivozev-tests://open?" + *c.previewLink);
    ASSERT_TRUE(link.ok());
    APMAnalytics::handleOpenURL(*link, std::nullopt);
  }
  logAndUpload();
  // The debug link also puts uploads on the debug interval, whatever the address.
  EXPECT_DOUBLE_EQ(armedAfter_, c.previewLink ? 1 : 15);
  auto received = posts();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, c.path);
  EXPECT_EQ(received[0].header("x-sst-server-info"), c.serverInfo);
  EXPECT_EQ(received[0].header("X-Sst-Server-Preview"), c.preview);
  EXPECT_FALSE(received[0].header("X-Injected"));
  EXPECT_EQ(batchSubdomain(received[0].body), c.subdomain);
  EXPECT_EQ(batchBundles(received[0].body), 1u);
  EXPECT_EQ(storedBundles(), 0);
}

const std::string kPreview = "sst_debug_enable=1&sst_preview_key=preview-key-9";

INSTANTIATE_TEST_SUITE_P(
    Addresses, SSTUploadCases,
    ::testing::Values(
        Case{"tagging", true, {}, 100, 0, {}, kTaggingPath, "server-7", {}, "region7"},
        Case{"preview link",
             true,
             {},
             0,
             0,
             kPreview,
             kTaggingPath,
             "server-7",
             "preview-key-9",
             "region7"},
        Case{
            "tracking authorised", true, {}, 100, 3, {}, kConsentedPath, "server-7", {}, "region7"},
        Case{"tracking authorised, consented address unusable",
             true,
             {},
             100,
             3,
             {},
             kTaggingPath,
             "server-7",
             {},
             "region7",
             "consented address"},
        Case{"tracking denied", true, {}, 100, 2, {}, kTaggingPath, "server-7", {}, "region7"},
        Case{"rollout above the bucket",
             true,
             {},
             kInstanceBucket + 1,
             0,
             {},
             kTaggingPath,
             "server-7",
             {},
             "region7"},
        Case{"rollout at the bucket", true, {}, kInstanceBucket, 0, {}, kUploadPath, {}, {}, {}},
        Case{"Info.plist switch off", false, {}, 100, 0, kPreview, kUploadPath, {}, {}, {}},
        Case{"setting off",
             true,
             {{"measurement.sst_upload_enabled", "0"}},
             100,
             0,
             {},
             kUploadPath,
             {},
             {},
             {}},
        // A link's line break must not become a header line of its own.
        Case{"preview key with a line break",
             true,
             {},
             0,
             0,
             "sst_debug_enable=1&sst_preview_key=preview%0D%0AX-Injected:%20yes",
             kTaggingPath,
             "server-7",
             {},
             "region7"}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name;
      for (char ch : std::string(info.param.name))
        if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
      return name;
    });

class SSTUploadTest : public SSTUploadFixture {};

TEST_F(SSTUploadTest, AnUnusableTaggingAddressSendsNothing) {
  const char* addresses[] = {
      "tagging address",
      // Plain text beyond this machine.
      "http://tagging.example.test/collect",
  };
  for (const char* address : addresses) {
    SCOPED_TRACE(address);
    services.clearRequests();
    logged().clear();
    serveConfiguration({address, "server-7", "", 100});
    if (engine()) env().scheduler().advance(3600);  // the configuration has expired
    logAndUpload(23263);
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(configurationFetches(), 1u);
  }
  EXPECT_EQ(storedBundles(), 2);
}

TEST_F(SSTUploadTest, AnUnparsableTaggingAddressSendsNothingAndKeepsTheBundles) {
  serveConfiguration({"tagging address", "server-7", "", 100});
  logAndUpload(23263);
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(storedBundles(), 1);
  EXPECT_EQ(configurationFetches(), 1u);

  // While the configuration is fresh, the next upload stops there too.
  logged().clear();
  logAndUpload(23263);
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(storedBundles(), 2);
  EXPECT_EQ(configurationFetches(), 1u);

  // Once it has expired, the upload asks for it again though bundles are waiting, and a mended
  // address gets them all through.
  serveConfiguration({services.url(kTaggingPath), "server-7", "", 100});
  env().scheduler().advance(3600);
  logAndUpload();
  EXPECT_EQ(configurationFetches(), 2u);
  auto received = posts();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, kTaggingPath);
  EXPECT_EQ(batchBundles(received[0].body), 3u);
  EXPECT_EQ(storedBundles(), 0);
}

}  // namespace

// Server-side tagging uploads against the loopback fake services: which address a batch goes
// to, with which headers, and the subdomain it names.
#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/identity.h"
#include "measurement/engine/sst_upload_test_support.h"
#include "platform/foundation/url.h"
#include "platform/runtime/runtime.h"

namespace {

using namespace ssttest;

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

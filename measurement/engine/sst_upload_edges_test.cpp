// Server-side tagging uploads at the edges of what the configuration may give: an address of
// another scheme, a server info that would break its header line, and no subdomain.
#include <algorithm>

#include "measurement/engine/sst_upload_test_support.h"

namespace {

using namespace ssttest;

class SSTUploadEdgesTest : public SSTUploadFixture {};

// An https address is used wherever it points; any scheme but http and https is refused.
TEST_F(SSTUploadEdgesTest, OnlyAnHTTPSOrLoopbackHTTPTaggingAddressIsUsed) {
  struct Case {
    const char* address;
    bool tried;  // the upload went out (and failed: nothing listens there)
  };
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/collect", false},
      // Last: a failed attempt leaves its retry armed.
      {"https://127.0.0.1:1/collect", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    services.clearRequests();
    logged().clear();
    serveConfiguration({c.address, "server-7", "", 100});
    if (engine()) env().scheduler().advance(3600);  // the configuration has expired
    logAndUpload(c.tried ? 23043 : 23263);
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(configurationFetches(), 1u);
    // The last word is the fetched address's: refused, or tried. (A pass before the fetch may
    // still refuse the previous one.)
    auto codes = logged().codes();
    auto last = std::find_if(codes.rbegin(), codes.rend(),
                             [](int64_t code) { return code == 23263 || code == 23043; });
    ASSERT_NE(last, codes.rend());
    EXPECT_EQ(*last, c.tried ? 23043 : 23263);
  }
  // Nothing went anywhere: every bundle waits.
  EXPECT_EQ(storedBundles(), 2);
}

// A server info that would end its header line is not sent; the batch goes without it.
TEST_F(SSTUploadEdgesTest, AServerInfoThatWouldBreakItsHeaderLineIsLeftOut) {
  const std::vector<std::string> infos = {
      "server-7\r\nX-Injected: yes",
      "server-7\nX-Injected: yes",
  };
  for (const auto& info : infos) {
    SCOPED_TRACE(testing::PrintToString(info));
    services.clearRequests();
    serveConfiguration({services.url(kTaggingPath), info, "", 100});
    if (engine()) env().scheduler().advance(3600);  // the configuration has expired
    logAndUpload();
    auto received = posts();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, kTaggingPath);
    EXPECT_FALSE(received[0].header("x-sst-server-info"));
    EXPECT_FALSE(received[0].header("X-Injected"));
    EXPECT_EQ(batchBundles(received[0].body), 1u);
  }
}

// A configuration without a subdomain sends a batch that names none.
TEST_F(SSTUploadEdgesTest, ABatchNamesNoSubdomainWhenTheConfigurationGivesNone) {
  serveConfiguration({services.url(kTaggingPath), "server-7", "", 100}, {}, "");
  logAndUpload();
  auto received = posts();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, kTaggingPath);
  EXPECT_EQ(batchSubdomain(received[0].body), std::nullopt);
  EXPECT_EQ(received[0].header("x-sst-server-info"), "server-7");
}

}  // namespace

// The map of fetchers by session keeps only this library's sessions with an identifier: a
// foreign identifier makes no fetcher, and a fetcher without an identifier is not kept.
#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "utilities/logger.h"
#include "utilities/network_test_support.h"
#include "utilities/network_url_session.h"

namespace {

using utilities::testing::RecordingLoggerDelegate;

TEST(SessionMapEdges, OnlyThisLibrarysIdentifiedSessionsAreMadeOrKept) {
  testkit::ScopedEnv env;
  DVULoggerResetForTesting();
  DVUNetworkURLSession::resetForTesting();
  const std::string ours = std::string(kDVUNetworkBackgroundSessionIDPrefix) + "-QUAY";
  struct Case {
    const char* label;
    std::string id;
    bool made;
  };
  const Case cases[] = {
      {"an identifier of another library", "com.harbour.session-QUAY", false},
      {"the prefix not at the start", "x" + ours, false},
      {"an empty identifier", "", false},
      {"this library's identifier", ours, true},
  };
  std::vector<std::shared_ptr<DVUNetworkURLSession>> made;  // the map does not keep them alive
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto fetcher = DVUNetworkURLSession::fetcherWithSessionIdentifier(c.id);
    EXPECT_EQ(bool(fetcher), c.made);
    EXPECT_EQ(DVUNetworkURLSession::sessionFromFetcherMapForSessionID(c.id), fetcher);
    if (fetcher) {
      EXPECT_EQ(fetcher->sessionID(), c.id);
    }
    made.push_back(fetcher);
  }

  // A fetcher handed over without an identifier is not kept under the empty one, and does not
  // take the place of a session that has one.
  auto logger = std::make_shared<RecordingLoggerDelegate>();
  auto unnamed = DVUNetworkURLSession::create(logger);
  auto another = DVUNetworkURLSession::create(logger);
  auto kept = DVUNetworkURLSession::sessionFromFetcherMapForSessionID(ours);
  ASSERT_TRUE(kept);
  DVUNetworkURLSession::setSessionInFetcherMap(unnamed, "");
  // A second one does not discard the first, as a second under one identifier would.
  DVUNetworkURLSession::setSessionInFetcherMap(another, "");
  EXPECT_FALSE(DVUNetworkURLSession::sessionFromFetcherMapForSessionID(""));
  EXPECT_EQ(DVUNetworkURLSession::sessionFromFetcherMapForSessionID(ours), kept);
  EXPECT_FALSE(logger->has(901019));
  made.clear();
  DVUNetworkURLSession::resetForTesting();
}

}  // namespace

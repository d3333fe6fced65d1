// A session identifier asked for again answers the session already kept under it, whoever made
// it: the running session is neither replaced nor discarded.
#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "utilities/logger.h"
#include "utilities/network_test_support.h"
#include "utilities/network_url_session.h"

namespace {

using utilities::testing::RecordingLoggerDelegate;

// Each case puts a session under an identifier, asks for that identifier again and expects the
// very same object, both from the ask and from the map lookup.
TEST(SessionAskedAgain, TheSessionKeptUnderAnIdentifierIsTheOneAnswered) {
  testkit::ScopedEnv env;
  DVULoggerResetForTesting();
  // The map is reached through static functions and shared between tests, so it is reset both
  // before and after.
  DVUNetworkURLSession::resetForTesting();
  const std::string ours = std::string(kDVUNetworkBackgroundSessionIDPrefix) + "-AGAIN";
  struct Case {
    const char* label;
    std::string id;
    bool keptByTheApp;  // else made by the first ask
  };
  // The last identifier lacks this library's prefix, so an ask would not make a session for it,
  // yet one already kept there must still be answered.
  const Case cases[] = {
      {"made by the first ask", ours + "-made", false},
      {"kept by the app under this library's identifier", ours + "-kept", true},
      {"kept by the app under another library's identifier", "com.harbour.session-AGAIN", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto logger = std::make_shared<RecordingLoggerDelegate>();
    // Holds the session for the whole case, since the map does not keep it alive.
    std::shared_ptr<DVUNetworkURLSession> first;
    if (c.keptByTheApp) {
      first = DVUNetworkURLSession::create(logger);
      first->setSessionID(c.id);
      DVUNetworkURLSession::setSessionInFetcherMap(first, c.id);
    } else {
      first = DVUNetworkURLSession::fetcherWithSessionIdentifier(c.id);
    }
    ASSERT_TRUE(first);
    auto again = DVUNetworkURLSession::fetcherWithSessionIdentifier(c.id);
    EXPECT_EQ(again, first);
    EXPECT_EQ(DVUNetworkURLSession::sessionFromFetcherMapForSessionID(c.id), first);
    EXPECT_EQ(first->sessionID(), c.id);
    // Equal pointers alone would not show a discard, so the recorded messages are checked as well.
    EXPECT_FALSE(logger->has(901019)) << "the kept session was discarded";
  }
  DVUNetworkURLSession::resetForTesting();
}

}  // namespace

/*
 * Checks logging and flushing of heartbeats against a fixed clock, from the agent recorded to the
 * header value and the file on disk. log() leaves its work on a queue, so the tests drain the
 * environment before they look at what was recorded. Flushing removes what it answers, which is
 * why many checks ask twice and expect nothing the second time.
 */
#include "core/heartbeat_logger.h"

#include <gtest/gtest.h>

#include <string>

#include "core/core_test_fixture.h"
#include "heartbeat/heartbeats_payload.h"
#include "platform/foundation/json.h"

namespace {

constexpr const char* kAppID = "1:123:ios:abc";
constexpr double kDec15 = 1734220800;  // 2024-12-15T00:00:00Z

class HeartbeatLoggerTest : public coretest::CoreTest {
 protected:
  // Nine in the morning UTC, 1734220800 + 32400 = 1734253200, well away from both ends of the day.
  HeartbeatLoggerTest() { env.clock().setNow(kDec15 + 9 * 3600); }

  // Undoes the header encoding from the outside in, first base64url and then gzip. A failed step
  // gives a marker text, so the comparison shows which one it was.
  static std::string decoded(const std::string& header) {
    auto data = heartbeat::dataFromBase64URLEncoded(header);
    if (!data) return "<not base64>";
    auto json = heartbeat::unzipped(*data);
    return json.ok() ? std::string(json->begin(), json->end()) : "<not gzip>";
  }
};

TEST_F(HeartbeatLoggerTest, HeaderValueEmptiesThePendingHeartbeats) {
  RZRHeartbeatLogger logger(kAppID, [] { return std::string("agent-a"); });
  EXPECT_FALSE(logger.headerValue());
  logger.log();
  env.drain();
  auto header = logger.headerValue();
  ASSERT_TRUE(header);
  // Byte for byte what the fixed clock and agent give.
  EXPECT_EQ(*header,
            "H4sIAAAAAAAAA6tWykhNLCpJSk0sKVayiq5WSkxPzStRsoLQuolKOkopiSWpIDklIwMjE11DI11DU6XY2lgdpb"
            "LUouLM_"
            "DwlK6NaAB5jPB9HAAAA");
  EXPECT_EQ(decoded(*header),
            R"({"heartbeats":[{"agent":"agent-a","dates":["2024-12-15"]}],"version":2})");
  // The first read took the only heartbeat, so no header is left.
  EXPECT_FALSE(logger.headerValue());
}

TEST_F(HeartbeatLoggerTest, OneHeartbeatPerDayWhateverTheAgent) {
  std::string agent = "agent-a";
  // Captured by reference, so the change of `agent` below reaches the provider.
  RZRHeartbeatLogger logger(kAppID, [&] { return agent; });
  logger.log();
  // Changing it before the queue runs is no problem for the first heartbeat, because log() asks
  // the provider at once.
  agent = "agent-b";
  logger.log();
  env.drain();
  auto payload = logger.flushHeartbeatsIntoPayload();
  ASSERT_EQ(payload.payload().userAgentPayloads.size(), 1u);
  EXPECT_EQ(payload.payload().userAgentPayloads[0].agent, "agent-a");

  // Midnight of December 16, only 15 hours after the first log (86400 - 32400 = 54000 seconds). A
  // new calendar day is enough; 24 hours need not pass.
  env.clock().setNow(kDec15 + 86400);
  logger.log();
  env.drain();
  payload = logger.flushHeartbeatsIntoPayload();
  ASSERT_EQ(payload.payload().userAgentPayloads.size(), 1u);
  EXPECT_EQ(payload.payload().userAgentPayloads[0].agent, "agent-b");
}

TEST_F(HeartbeatLoggerTest, TodaysCodeTakesOnlyTodaysHeartbeat) {
  RZRHeartbeatLogger logger(kAppID, [] { return std::string("agent"); });
  // Nothing has been logged yet, hence 0. The log below makes it 2, and that answer takes the
  // heartbeat out, so the next one is 0 again.
  EXPECT_EQ(logger.heartbeatCodeForToday(), 0);
  logger.log();
  env.drain();
  EXPECT_EQ(logger.heartbeatCodeForToday(), 2);
  EXPECT_EQ(logger.heartbeatCodeForToday(), 0);
  // The code request has already taken the only heartbeat, so the header has nothing to report.
  EXPECT_FALSE(logger.headerValue());
}

TEST_F(HeartbeatLoggerTest, AsyncHeaderValueAnswersOnceTheQueueRuns) {
  RZRHeartbeatLogger logger(kAppID, [] { return std::string("agent"); });
  logger.log();
  // The outer optional tells whether the completion ran, the inner one whether it was given a
  // header.
  std::optional<std::optional<std::string>> answers[2];
  logger.asyncHeaderValueWithCompletionHandler([&](auto value) { answers[0] = value; });
  logger.asyncHeaderValueWithCompletionHandler([&](auto value) { answers[1] = value; });
  EXPECT_FALSE(answers[0]);
  env.drain();
  ASSERT_TRUE(answers[0] && answers[1]);
  // The requests are served in order: the first takes the heartbeat and the second finds none.
  EXPECT_TRUE(*answers[0]);
  EXPECT_FALSE(*answers[1]);
}

TEST_F(HeartbeatLoggerTest, TheDefaultAgentIsTheRegistryAtEachLog) {
  RZRHeartbeatLogger logger(kAppID);
  // Registered after the logger was made, so it can show up only if the agent is read at log time.
  RZRApp::registerLibrary("late-lib", "4.5.6");
  logger.log();
  env.drain();
  auto payload = logger.flushHeartbeatsIntoPayload();
  ASSERT_EQ(payload.payload().userAgentPayloads.size(), 1u);
  EXPECT_EQ(payload.payload().userAgentPayloads[0].agent, RZRApp::rozororuUserAgent());
  EXPECT_NE(payload.payload().userAgentPayloads[0].agent.find("late-lib/4.5.6"), std::string::npos);
}

TEST_F(HeartbeatLoggerTest, EmptyPayloadsGiveNoHeader) {
  EXPECT_FALSE(RZRHeaderValueFromHeartbeatsPayload(
      RZRHeartbeatsPayload(heartbeat::HeartbeatsPayload::emptyPayload())));
  // One agent with one date is enough to count as not empty, and the helper then answers the
  // payload's own header value unchanged.
  RZRHeartbeatsPayload one(heartbeat::HeartbeatsPayload{{{"a", {platform::Date{kDec15}}}}, 2});
  EXPECT_EQ(RZRHeaderValueFromHeartbeatsPayload(one), one.headerValue());
}

TEST_F(HeartbeatLoggerTest, FilesLandInTheHeartbeatFolder) {
  RZRHeartbeatLogger logger(kAppID, [] { return std::string("agent"); });
  logger.log();
  env.drain();
  // The colons of the application ID become underscores in the file name: "1:123:ios:abc" gives
  // "1_123_ios_abc".
  const auto file =
      env.roots().applicationSupport() / "davazi-heartbeat-storage" / "heartbeats-1_123_ios_abc";
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_GT(std::filesystem::file_size(file), 0u);
}

}  // namespace

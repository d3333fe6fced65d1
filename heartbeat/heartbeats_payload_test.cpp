/*
 * Follows heartbeats from the ring through grouping and JSON to the header value, and back again
 * through the decoding helpers. Most expectations are readable JSON or day texts; one pins the
 * exact header bytes. Bundles are filled through append, so the slot order seen here is the one
 * that real appends produce.
 */
#include "heartbeat/heartbeats_payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "heartbeat/heartbeats_bundle.h"
#include "platform/foundation/json.h"

namespace heartbeat {
namespace {

constexpr double kDay = 86400;
constexpr platform::Date kDec15{1734220800};  // 2024-12-15T00:00:00Z

// Offsets count from 2024-12-15, so day(-1) is written as 2024-12-14 and day(1) as 2024-12-16.
platform::Date day(int offset) { return platform::Date{kDec15.secondsSince1970 + offset * kDay}; }

// Appends in the order given, so a list longer than the capacity wraps the ring. The heartbeats
// carry no periods because a payload is made from the ring alone and does not read the cache.
HeartbeatsBundle bundleOf(int64_t capacity,
                          const std::vector<std::pair<std::string, platform::Date>>& beats) {
  HeartbeatsBundle bundle(capacity);
  for (const auto& [agent, date] : beats) bundle.append(Heartbeat{agent, date, 0, {}});
  return bundle;
}

// Undoes the header value: URL-safe base64, gunzip, JSON text.
std::string decodeHeader(const std::string& header) {
  auto data = dataFromBase64URLEncoded(header);
  // Marker texts let a failed step show up in the comparison output instead of reading an absent
  // value.
  if (!data) return "<not base64>";
  auto json = unzipped(*data);
  if (!json.ok()) return "<not gzip>";
  return std::string(json->begin(), json->end());
}

TEST(HeartbeatsPayloadTest, AnEmptyRingGivesTheEmptyPayload) {
  auto payload = HeartbeatsBundle(30).makeHeartbeatsPayload();
  // Equality covers the version as well as the agents, so both payloads must carry the same one.
  EXPECT_EQ(payload, HeartbeatsPayload::emptyPayload());
  EXPECT_TRUE(payload.isEmpty());
  EXPECT_EQ(payload.version, 2);
}

// The second agent appended comes first in the result, while the two dates of "agent-b" keep the
// order of slots 0 and 2.
TEST(HeartbeatsPayloadTest, GroupsByAgentInSlotOrderAndSortsTheAgents) {
  auto payload = bundleOf(30, {{"agent-b", day(-1)}, {"agent-a", day(0)}, {"agent-b", day(1)}})
                     .makeHeartbeatsPayload();
  ASSERT_EQ(payload.userAgentPayloads.size(), 2u);
  EXPECT_EQ(payload.userAgentPayloads[0],
            (HeartbeatsPayload::UserAgentPayload{"agent-a", {day(0)}}));
  EXPECT_EQ(payload.userAgentPayloads[1],
            (HeartbeatsPayload::UserAgentPayload{"agent-b", {day(-1), day(1)}}));
}

// Day 31 replaces day 1 in slot 0 and slots 1 to 29 still hold days 2 to 30. The payload follows
// the slots and does not sort by date.
TEST(HeartbeatsPayloadTest, AfterTheRingWrapsTheNewestDayComesFirst) {
  std::vector<std::pair<std::string, platform::Date>> beats;
  for (int i = 1; i <= 31; ++i) beats.push_back({"agent", day(i)});
  auto payload = bundleOf(30, beats).makeHeartbeatsPayload();
  ASSERT_EQ(payload.userAgentPayloads.size(), 1u);
  std::vector<platform::Date> expected{day(31)};
  for (int i = 2; i <= 30; ++i) expected.push_back(day(i));
  EXPECT_EQ(payload.userAgentPayloads[0].dates, expected);
}

// One second before 1970 belongs to the previous day, so the day has to be rounded down; cutting
// towards zero would give 1970-01-01.
TEST(HeartbeatsPayloadTest, DatesAreWrittenAsTheirUTCDay) {
  const std::pair<double, std::string> cases[] = {
      {kDec15.secondsSince1970, "2024-12-15"},
      {kDec15.secondsSince1970 + kDay - 1, "2024-12-15"},  // 23:59:59 UTC
      {kDec15.secondsSince1970 + kDay, "2024-12-16"},
      {0, "1970-01-01"},
      {-1, "1969-12-31"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(HeartbeatsPayload::dateString(platform::Date{seconds}), text) << seconds;
  }
}

TEST(HeartbeatsPayloadTest, JSONFormListsAgentsWithTheirDays) {
  HeartbeatsPayload payload{{{"agent-a", {day(-1), day(1)}}}, 2};
  EXPECT_EQ(
      *platform::json::write(payload.toJSONValue()),
      R"({"heartbeats":[{"agent":"agent-a","dates":["2024-12-14","2024-12-16"]}],"version":2})");
  EXPECT_EQ(*platform::json::write(HeartbeatsPayload::emptyPayload().toJSONValue()),
            R"({"heartbeats":[],"version":2})");
}

// The third payload has a quote that JSON must escape, a letter that takes two bytes in UTF-8, and
// an agent with two dates. Comparing the decoded text with the written JSON shows that each step
// can be undone exactly.
TEST(HeartbeatsPayloadTest, HeaderValueDecodesBackToThePayloadJSON) {
  std::vector<HeartbeatsPayload> payloads = {
      HeartbeatsPayload::emptyPayload(),
      HeartbeatsPayload{{{"agent-a", {day(0)}}}, 2},
      bundleOf(30, {{"rzr-ios/13.1.1 apple-platform/macos", day(-2)},
                    {"agent \"quoted\" \u00e9", day(0)},
                    {"rzr-ios/13.1.1 apple-platform/macos", day(3)}})
          .makeHeartbeatsPayload(),
  };
  for (const auto& payload : payloads) {
    const auto header = payload.headerValue();
    // The allowed set leaves out "+", "/" and "=", so this also checks the URL-safe replacements
    // and the missing padding.
    EXPECT_EQ(header.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << header;
    EXPECT_EQ(decodeHeader(header), *platform::json::write(payload.toJSONValue()));
  }
}

// The byte 0xff cannot occur in UTF-8, so writing the JSON fails. The fallback drops the whole
// payload, including its date, not just the unreadable agent.
TEST(HeartbeatsPayloadTest, APayloadThatCannotBeWrittenFallsBackToTheEmptyOne) {
  HeartbeatsPayload unwritable{{{"agent-\xff", {kDec15}}}, 2};  // not UTF-8
  EXPECT_EQ(unwritable.headerValue(), HeartbeatsPayload::emptyPayload().headerValue());
  EXPECT_EQ(decodeHeader(unwritable.headerValue()), R"({"heartbeats":[],"version":2})");
}

// Other compression settings could give different bytes that still unzip to the same JSON; this
// test would fail then, while the round-trip test would pass.
TEST(HeartbeatsPayloadTest, HeaderValueIsByteExactForAFixedDay) {
  // {"heartbeats":[{"agent":"agent-a","dates":["2024-12-15"]}],"version":2}, gzip at the
  // default level (no file name, time 0), URL-safe base64 without padding.
  HeartbeatsPayload payload{{{"agent-a", {kDec15}}}, 2};
  EXPECT_EQ(payload.headerValue(),
            "H4sIAAAAAAAAA6tWykhNLCpJSk0sKVayiq5WSkxPzStRsoLQuolKOkopiSWpIDklIwMjE11DI11DU6XY2lgdpb"
            "LUouLM_"
            "DwlK6NaAB5jPB9HAAAA");
}

// Lengths 0 to 7 cover each remainder modulo 3, and so the cases of no, one and two padding
// characters.
TEST(HeartbeatsPayloadTest, URLSafeBase64RoundTripsEveryLength) {
  // 0xfb 0xff gives both "+" and "/" in standard base64.
  for (size_t length = 0; length <= 7; ++length) {
    platform::Bytes data;
    for (size_t i = 0; i < length; ++i) data.push_back(i % 2 ? 0xff : 0xfb);
    const auto text = base64URLEncodedString(data);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
    EXPECT_EQ(dataFromBase64URLEncoded(text), std::optional<platform::Bytes>(data)) << text;
  }
  // The bits of 0xfb 0xff split into 62, 63 and 60, which standard base64 writes as "+/8=".
  EXPECT_EQ(base64URLEncodedString({0xfb, 0xff}), "-_8");
  // A single character carries six bits, too few for a byte, so no padding can make it valid.
  EXPECT_FALSE(dataFromBase64URLEncoded("a"));
  // Four characters need no padding, so the refusal comes from "!", which is not in the alphabet.
  EXPECT_FALSE(dataFromBase64URLEncoded("ab!d"));
}

}  // namespace
}  // namespace heartbeat

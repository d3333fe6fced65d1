/*
 * Turns the heartbeats in a bundle's ring into a payload, and a payload into header text. Grouping
 * by agent comes first; the header value is then built by writing JSON, compressing it and
 * encoding the bytes. Writing and compressing each have a fallback, so a caller gets a string in
 * every case. The decoding helpers run the last two steps backwards.
 */
#include "heartbeat/heartbeats_payload.h"

#include <algorithm>
#include <map>
#include <utility>

#include "heartbeat/heartbeats_bundle.h"
#include "platform/crypto/crypto.h"
#include "platform/foundation/date.h"
#include "platform/foundation/json.h"
#include "utilities/gzip.h"

namespace heartbeat {

const HeartbeatsPayload& HeartbeatsPayload::emptyPayload() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const HeartbeatsPayload empty;
  return empty;
}

std::string HeartbeatsPayload::dateString(platform::Date date) {
  return platform::dates::utcDayString(date);
}

platform::Value HeartbeatsPayload::toJSONValue() const {
  platform::List entries;
  for (const auto& entry : userAgentPayloads) {
    platform::List dates;
    // Dates are not merged: two heartbeats of one agent on the same UTC day give the same text
    // twice.
    for (const auto& date : entry.dates) dates.emplace_back(dateString(date));
    entries.emplace_back(platform::Value{{"agent", entry.agent}, {"dates", std::move(dates)}});
  }
  return platform::Value{{"heartbeats", std::move(entries)}, {"version", version}};
}

// The fallback recurses once at most, because the second call runs on the empty payload.
std::string HeartbeatsPayload::headerValue() const {
  auto json = platform::json::write(toJSONValue());
  // Only text that is not UTF-8 fails; the empty payload always writes.
  if (!json.ok()) return isEmpty() ? std::string() : emptyPayload().headerValue();
  platform::Bytes data(json->begin(), json->end());
  auto compressed = zipped(data);
  return base64URLEncodedString(compressed.ok() ? *compressed : data);
}

platform::Result<platform::Bytes> zipped(const platform::Bytes& data) {
  return dvu_dataByGzippingData(data);
}

platform::Result<platform::Bytes> unzipped(const platform::Bytes& data) {
  return dvu_dataByInflatingGzippedData(data);
}

std::string base64URLEncodedString(const platform::Bytes& data) {
  std::string text = platform::crypto::base64Encode(data);
  std::replace(text.begin(), text.end(), '/', '_');
  std::replace(text.begin(), text.end(), '+', '-');
  std::erase(text, '=');
  return text;
}

// Restores the padding that encoding dropped: "-_8" becomes "+/8=" before it is decoded.
std::optional<platform::Bytes> dataFromBase64URLEncoded(std::string_view text) {
  std::string standard(text);
  std::replace(standard.begin(), standard.end(), '_', '/');
  std::replace(standard.begin(), standard.end(), '-', '+');
  while (standard.size() % 4 != 0) standard.push_back('=');
  return platform::crypto::base64Decode(standard);
}

HeartbeatsPayload HeartbeatsBundle::makeHeartbeatsPayload() const {
  // Each agent's dates keep the ring's slot order; the map sorts the agents.
  std::map<std::string, std::vector<platform::Date>> byAgent;
  for (const auto& heartbeat : buffer_.elements()) {
    byAgent[heartbeat.agent].push_back(heartbeat.date);
  }
  HeartbeatsPayload payload;
  // The reference is not const so that the dates can be moved out; the agent is a map key and is
  // copied.
  for (auto& [agent, dates] : byAgent) {
    payload.userAgentPayloads.push_back({agent, std::move(dates)});
  }
  return payload;
}

}  // namespace heartbeat

// What a flush hands out: per user-agent text, the UTC days recorded for it, and the header
// value that carries them (compact JSON, gzip, unpadded URL-safe base64).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace heartbeat {

struct HeartbeatsPayload {
  struct UserAgentPayload {
    std::string agent;
    std::vector<platform::Date> dates;
    bool operator==(const UserAgentPayload&) const = default;
  };

  static constexpr int64_t kVersion = 2;

  std::vector<UserAgentPayload> userAgentPayloads;  // sorted by agent
  int64_t version = kVersion;

  static const HeartbeatsPayload& emptyPayload();
  bool isEmpty() const { return userAgentPayloads.empty(); }

  // {"heartbeats":[{"agent":..,"dates":["yyyy-MM-dd",..]}],"version":2}
  platform::Value toJSONValue() const;
  // Never fails: a payload that cannot be written falls back to the empty payload's value,
  // and a failed compression to the uncompressed JSON.
  std::string headerValue() const;

  // "yyyy-MM-dd" of the UTC day the date falls in.
  static std::string dateString(platform::Date date);

  bool operator==(const HeartbeatsPayload&) const = default;
};

// Data helpers of the header value and their inverses.
platform::Result<platform::Bytes> zipped(const platform::Bytes& data);
platform::Result<platform::Bytes> unzipped(const platform::Bytes& data);
// Standard base64 with "/" as "_", "+" as "-" and no padding.
std::string base64URLEncodedString(const platform::Bytes& data);
// The inverse: nullopt when the text is not base64 once restored.
std::optional<platform::Bytes> dataFromBase64URLEncoded(std::string_view text);

}  // namespace heartbeat

// The object-side face of a payload.
class RZRHeartbeatsPayload {
 public:
  explicit RZRHeartbeatsPayload(heartbeat::HeartbeatsPayload payload)
      : payload_(std::move(payload)) {}
  std::string headerValue() const { return payload_.headerValue(); }
  bool isEmpty() const { return payload_.isEmpty(); }
  const heartbeat::HeartbeatsPayload& payload() const { return payload_; }

 private:
  heartbeat::HeartbeatsPayload payload_;
};

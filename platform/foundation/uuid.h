// UUIDs: random version 4 from a supplied source of bytes, the uppercase text form, parsing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class UUID {
 public:
  using Bytes16 = std::array<uint8_t, 16>;
  using RandomFill = std::function<void(uint8_t*, size_t)>;

  UUID() = default;  // the nil UUID
  explicit UUID(const Bytes16& bytes) : bytes_(bytes) {}

  // Version 4, variant 1, from 16 bytes drawn from `fill` (an Env's random source).
  static UUID random(const RandomFill& fill);
  // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F" in either case; nullopt for anything else.
  static std::optional<UUID> parse(std::string_view text);

  // Uppercase, hyphenated.
  std::string string() const;
  const Bytes16& bytes() const { return bytes_; }
  int version() const { return bytes_[6] >> 4; }

  auto operator<=>(const UUID&) const = default;

 private:
  Bytes16 bytes_{};
};

}  // namespace platform

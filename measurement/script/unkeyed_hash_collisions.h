// Names that share one 32-bit FNV-1a hash (from its usual starting value), as a hostile
// program can build them when names are hashed without a key; for tests and fuzzing.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace script::testing {

inline uint32_t unkeyedHash(uint32_t state, std::u16string_view text) {
  for (char16_t c : text) state = (state ^ c) * 16777619u;
  return state;
}

// Two blocks of three code units that take `state` to one same state, which is stored back.
// Blocks whose states before the last unit agree above the low 16 bits differ only where the
// last unit can make up for it.
inline std::pair<std::u16string, std::u16string> collidingBlocks(uint32_t& state) {
  auto plain = [](uint32_t c) { return c >= 0x100 && (c < 0xD800 || c > 0xDFFF); };
  std::unordered_map<uint32_t, std::pair<std::u16string, uint32_t>> seen;
  for (char16_t a = 0x100;; ++a) {
    for (char16_t b = 0x100; b < 0x200; ++b) {
      std::u16string prefix{a, b};
      uint32_t s = unkeyedHash(state, prefix);
      auto [it, fresh] = seen.emplace(s >> 16, std::make_pair(prefix, s));
      if (fresh) continue;
      uint32_t delta = (s ^ it->second.second) & 0xFFFF;
      for (uint32_t last = 0x100; last < 0x1100; ++last) {
        uint32_t other = last ^ delta;
        if (!plain(last) || !plain(other)) continue;
        std::u16string first = it->second.first + char16_t(other);
        std::u16string second = prefix + char16_t(last);
        state = unkeyedHash(state, first);
        return {first, second};
      }
    }
  }
}

// 2^stages names, each one block of every stage's pair.
inline std::vector<std::u16string> unkeyedHashCollisions(int stages) {
  std::vector<std::u16string> names{u""};
  uint32_t state = 2166136261u;
  for (int stage = 0; stage < stages; ++stage) {
    auto [first, second] = collidingBlocks(state);
    std::vector<std::u16string> next;
    next.reserve(names.size() * 2);
    for (const auto& name : names) {
      next.push_back(name + first);
      next.push_back(name + second);
    }
    names = std::move(next);
  }
  return names;
}

}  // namespace script::testing

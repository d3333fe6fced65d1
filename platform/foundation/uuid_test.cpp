#include "platform/foundation/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace platform {
namespace {

TEST(UUIDs, RandomOnesAreVersion4FromTheSuppliedBytes) {
  auto fixed = [](uint8_t byte) {
    return [byte](uint8_t* out, size_t n) { std::fill(out, out + n, byte); };
  };
  EXPECT_EQ(UUID::random(fixed(0xFF)).string(), "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
  EXPECT_EQ(UUID::random(fixed(0x00)).string(), "00000000-0000-4000-8000-000000000000");
  uint8_t counter = 0;
  auto counting = [&](uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = counter++;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    UUID u = UUID::random(counting);
    EXPECT_EQ(u.version(), 4);
    EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);
    seen.insert(u.string());
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(UUIDs, ParsesTheTextFormOnly) {
  auto u = UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(UUID::parse(u->string()), u);
  const char* bad[] = {
      "",
      "E621E1F8C36C495A93FC0C247A3E6E5F",
      "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
      "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF",
      "E621E1F8-C36C-495A-93FC_0C247A3E6E5F",
      "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
      "g621e1f8-c36c-495a-93fc-0c247a3e6e5f",
      "!621E1F8-C36C-495A-93FC-0C247A3E6E5F",
      ":621E1F8-C36C-495A-93FC-0C247A3E6E5F",
      "@621E1F8-C36C-495A-93FC-0C247A3E6E5F",
      "`621e1f8-c36c-495a-93fc-0c247a3e6e5f",
      "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",
  };
  for (const char* text : bad) EXPECT_FALSE(UUID::parse(text)) << text;
  EXPECT_EQ(UUID().string(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace platform

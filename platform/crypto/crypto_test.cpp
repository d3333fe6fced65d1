/*
 * Checks the crypto functions against known answers, by round trips and with malformed input.
 * Digests are compared as hexadecimal text, so those tests rely on hex as well, which has its own
 * test. The base64 tables run each case through the encoder and back through the decoder, while
 * large random buffers exercise the code that works in slices. Random output has no expected
 * value, so it is judged by its distinctness and by its last bytes.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace platform::crypto {
namespace {

const std::string kFox = "The quick brown fox jumps over the lazy dog";
// 56 bytes long: with the padding byte and the 8-byte length it no longer fits one 64-byte block,
// so SHA-1 and SHA-256 have to process a second one.
const std::string kLong = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

struct DigestCase {
  const char* name;
  // The pointer's type picks the text overload out of each digest's overload set.
  Bytes (*function)(std::string_view);
  std::string input;
  const char* expected;
};

TEST(Digests, MatchPublishedVectors) {
  const DigestCase cases[] = {
      {"md5", md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"md5", md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"md5", md5, kFox, "9e107d9d372bb6826bd81d3542a419d6"},
      {"sha1", sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"sha1", sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha1", sha1, kLong, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"sha1", sha1, kFox, "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
      {"sha256", sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256", sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256", sha256, kLong, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"sha384", sha384, "",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f1489"
       "8b95b"},
      {"sha384", sha384, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c"
       "825a7"},
      {"sha384", sha384, kLong,
       "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c"
       "8452b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(c.function(c.input)), c.expected) << c.name << "(\"" << c.input << "\")";
  }
}

TEST(Digests, BytesAndTextOfTheSameContentAgree) {
  Bytes data(kFox.begin(), kFox.end());
  EXPECT_EQ(md5(data), md5(kFox));
  EXPECT_EQ(sha1(data), sha1(kFox));
  EXPECT_EQ(sha256(data), sha256(kFox));
  EXPECT_EQ(sha384(data), sha384(kFox));
  // A null pointer is allowed when the size is zero and must hash like the empty text.
  EXPECT_EQ(sha256(nullptr, 0), sha256(""));
}

TEST(Hex, IsLowerCaseWithTwoDigitsPerByte) {
  EXPECT_EQ(hex(Bytes{}), "");
  EXPECT_EQ(hex(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
}

TEST(SecureRandom, FillsTheWholeBufferWithFreshBytes) {
  std::set<Bytes> seen;
  // The set keeps distinct values only, so a repeated draw would leave fewer than 16 entries. For
  // 32 random bytes a chance repeat is out of the question in practice.
  for (int i = 0; i < 16; ++i) seen.insert(secureRandomBytes(32));
  EXPECT_EQ(seen.size(), 16u);

  // A large request must be filled to its last byte, not only its first slice.
  Bytes big(3 << 20, 0);
  secureRandomBytes(big.data(), big.size());
  size_t zerosAtEnd = 0;
  // The buffer began as zeros, so an unfilled tail would count 64 here. Random bytes are zero once
  // in 256, about 0.25 expected among 64, which leaves the limit of 16 far from chance failures.
  for (size_t i = big.size() - 64; i < big.size(); ++i) zerosAtEnd += big[i] == 0;
  EXPECT_LT(zerosAtEnd, 16u);
  EXPECT_TRUE(secureRandomBytes(0).empty());
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct EncodeCase {
  Bytes input;
  Base64Alphabet alphabet;
  bool padding;
  std::string expected;
};

TEST(Base64, EncodesBothAlphabetsWithAndWithoutPadding) {
  using enum Base64Alphabet;
  // The bytes 0xfb 0xff split into the six-bit groups 62, 63 and 60, which hits both characters
  // that differ between the alphabets and then "8". The last case gives four groups of 62 and four
  // of 63.
  const EncodeCase cases[] = {
      {bytesOf(""), Standard, true, ""},
      {bytesOf("f"), Standard, true, "Zg=="},
      {bytesOf("fo"), Standard, true, "Zm8="},
      {bytesOf("foo"), Standard, true, "Zm9v"},
      {bytesOf("foob"), Standard, true, "Zm9vYg=="},
      {bytesOf("fooba"), Standard, true, "Zm9vYmE="},
      {bytesOf("foobar"), Standard, true, "Zm9vYmFy"},
      {bytesOf("f"), Standard, false, "Zg"},
      {bytesOf("fo"), Standard, false, "Zm8"},
      {Bytes{0xfb, 0xff}, Standard, true, "+/8="},
      {Bytes{0xfb, 0xff}, UrlSafe, true, "-_8="},
      {Bytes{0xfb, 0xff}, UrlSafe, false, "-_8"},
      {Bytes{0xfb, 0xef, 0xbe, 0xff, 0xff, 0xff}, UrlSafe, false, "----____"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.input, c.alphabet, c.padding), c.expected) << c.expected;
    // The expected text is decoded rather than the encoder's output, so a mistake shared by both
    // directions cannot cancel itself out.
    auto back = base64Decode(c.expected, c.alphabet);
    ASSERT_TRUE(back.has_value()) << c.expected;
    EXPECT_EQ(*back, c.input) << c.expected;
  }
}

TEST(Base64, RoundTripsEveryLengthAcrossSliceBoundaries) {
  // The first 3 MiB fill one encoder slice and become exactly 4 MiB of text, one decoder slice.
  // The 5 extra bytes force a second, short slice both ways, with one "=" when padded.
  Bytes data = secureRandomBytes((3 << 20) + 5);
  for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
    for (bool padding : {true, false}) {
      auto back = base64Decode(base64Encode(data, alphabet, padding), alphabet);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, data);
    }
  }
  // Lengths 0 to 11 meet each remainder modulo three several times, the empty input included.
  // Without padding the decoder has to work out the missing characters from the length alone.
  for (size_t n = 0; n < 12; ++n) {
    Bytes small(data.begin(), data.begin() + static_cast<long>(n));
    EXPECT_EQ(
        base64Decode(base64Encode(small, Base64Alphabet::UrlSafe, false), Base64Alphabet::UrlSafe),
        small)
        << n;
  }
}

TEST(Base64, RejectsMalformedText) {
  using enum Base64Alphabet;
  // Each text breaks one rule of the decoder: length, padding or alphabet. The NUL case passes its
  // length explicitly, because a string built from the bare literal would end at the NUL and test
  // only "Zm".
  const std::pair<std::string, Base64Alphabet> cases[] = {
      {"Z", Standard},                      // one leftover character
      {"Zm9vY", Standard},                  // the same after a whole quad
      {"Zg=", Standard},                    // padding that does not complete the quad
      {"Zg===", Standard},                  // surplus padding
      {"Zm9v====", Standard},               // a quad of padding alone
      {"=", Standard},                      // padding alone
      {"Z=g=", Standard},                   // padding in the middle
      {"Zm9v\n", Standard},                 // whitespace
      {" Zm9v", Standard},                  // leading whitespace
      {"Zm 9v", Standard},                  // inner whitespace
      {"Zm9v*", Standard},                  // outside both alphabets
      {"-_8=", Standard},                   // URL-safe characters in standard text
      {"+/8=", UrlSafe},                    // standard characters in URL-safe text
      {"ab/8", UrlSafe},                    // a slash alone in URL-safe text
      {"Zm9~", Standard},                   // past the lower-case letters
      {"Zm9{", UrlSafe},                    // the same in URL-safe text
      {std::string("Zm\0v", 4), Standard},  // embedded NUL
  };
  for (const auto& [text, alphabet] : cases) {
    // The quotes in the message make leading and trailing whitespace visible when a case fails.
    EXPECT_FALSE(base64Decode(text, alphabet).has_value()) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace platform::crypto

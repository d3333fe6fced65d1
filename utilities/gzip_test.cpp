/*
 * Checks gzip packing and expanding against each other, then feeds the expander input it has to
 * refuse. Successful cases compare whole buffers after a round trip or after zlib's own compress;
 * failing ones check the error's domain, code and user info, which carries zlib's code or the
 * count of bytes left over. Random inputs use fixed seeds, so each run sees the same bytes.
 */
#include "utilities/gzip.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

platform::Bytes bytesOf(const std::string& s) { return platform::Bytes(s.begin(), s.end()); }

platform::Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  platform::Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

platform::Bytes zlibWrapped(const platform::Bytes& input) {
  // compressBound gives the worst-case size; compress then overwrites size with the length
  // written, and the buffer is cut to it. The result has a zlib header, not a gzip one.
  uLongf size = compressBound(input.size());
  platform::Bytes out(size);
  EXPECT_EQ(compress(out.data(), &size, input.data(), input.size()), Z_OK);
  out.resize(size);
  return out;
}

struct RoundTripCase {
  const char* name;
  platform::Bytes input;
};

TEST(Gzip, RoundTripsAndStartsWithTheGzipMagic) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "event_" + std::to_string(i % 37) + ";";
  // Random bytes hardly shrink, so the packed output outgrows the quarter of the input reserved
  // for it and the buffer has to grow while deflating.
  const std::vector<RoundTripCase> cases = {
      {"one byte", {0x42}},
      {"text", bytesOf("hello, gzip")},
      {"repetitive, many windows", bytesOf(text)},
      {"incompressible, many windows", randomBytes(300 * 1024 + 7, 1)},
      {"exactly one window", randomBytes(1024, 2)},
      {"zeros", platform::Bytes(200000, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto packed = dvu_dataByGzippingData(c.input);
    ASSERT_TRUE(packed.ok()) << packed.error().description;
    // A gzip stream has at least a 10-byte header and an 8-byte trailer.
    ASSERT_GE(packed->size(), 18u);
    EXPECT_EQ((*packed)[0], 0x1F);
    EXPECT_EQ((*packed)[1], 0x8B);
    auto unpacked = dvu_dataByInflatingGzippedData(*packed);
    ASSERT_TRUE(unpacked.ok()) << unpacked.error().description;
    EXPECT_EQ(*unpacked, c.input);
  }
}

TEST(Gzip, CompressingNothingGivesAnEmptyBodyWithoutError) {
  auto packed = dvu_dataByGzippingData(platform::Bytes{});
  ASSERT_TRUE(packed.ok());
  // The empty input returns before zlib starts, so not even a header and trailer are written.
  EXPECT_TRUE(packed->empty());
}

TEST(Gzip, ExpandsZlibWrappedStreams) {
  const platform::Bytes input = bytesOf(std::string(5000, 'z') + "tail");
  auto unpacked = dvu_dataByInflatingGzippedData(zlibWrapped(input));
  ASSERT_TRUE(unpacked.ok()) << unpacked.error().description;
  EXPECT_EQ(*unpacked, input);
}

TEST(Gzip, TrailingBytesAreCountedInTheError) {
  const platform::Bytes input = bytesOf("payload");
  for (size_t extra : {1u, 5u, 4096u}) {
    SCOPED_TRACE(extra);
    platform::Bytes stream = *dvu_dataByGzippingData(input);
    // inflate stops at the end of the stream with these bytes unread, so avail_in equals extra and
    // becomes the reported count.
    stream.insert(stream.end(), extra, 0xAB);
    auto unpacked = dvu_dataByInflatingGzippedData(stream);
    ASSERT_FALSE(unpacked.ok());
    EXPECT_EQ(unpacked.error().domain, DVUNSDataZlibErrorDomain);
    EXPECT_EQ(unpacked.error().code, DVUNSDataZlibErrorDataRemaining);
    EXPECT_EQ(unpacked.error().userInfo[DVUNSDataZlibRemainingBytesKey].asInt(),
              static_cast<int64_t>(extra));
  }
}

// Expanding never answers "no data" without saying why, whatever the input.
TEST(Gzip, BadInputsAlwaysCarryAZlibError) {
  const platform::Bytes good = *dvu_dataByGzippingData(randomBytes(10000, 3));
  platform::Bytes corrupt = good;
  corrupt[corrupt.size() / 2] ^= 0xFF;
  platform::Bytes badHeader = good;
  badHeader[2] = 7;  // compression method other than deflate

  struct Case {
    const char* name;
    platform::Bytes input;
    int64_t zlibCode;
  };
  // Cut streams run out of input with room left in the window, which the expander itself reports
  // as Z_BUF_ERROR. Without its last 4 bytes the stream lacks the length field, so it does not end
  // even though all 10000 bytes came out.
  const std::vector<Case> cases = {
      {"empty", {}, Z_BUF_ERROR},
      {"garbage", randomBytes(512, 4), Z_DATA_ERROR},
      {"truncated by half", platform::Bytes(good.begin(), good.begin() + good.size() / 2),
       Z_BUF_ERROR},
      {"missing its trailer", platform::Bytes(good.begin(), good.end() - 4), Z_BUF_ERROR},
      {"header only", platform::Bytes(good.begin(), good.begin() + 10), Z_BUF_ERROR},
      {"corrupt body", corrupt, Z_DATA_ERROR},
      {"unknown method", badHeader, Z_DATA_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto unpacked = dvu_dataByInflatingGzippedData(c.input);
    ASSERT_FALSE(unpacked.ok());
    EXPECT_EQ(unpacked.error().domain, DVUNSDataZlibErrorDomain);
    EXPECT_EQ(unpacked.error().code, DVUNSDataZlibErrorInternal);
    EXPECT_EQ(unpacked.error().userInfo[DVUNSDataZlibErrorKey].asInt(), c.zlibCode);
  }
}

// Inputs past zlib's 32-bit lengths are refused with an error in both directions. The bytes
// are reserved address space only: the length check comes before any byte is read.
TEST(Gzip, InputsOf4GiBOrMoreAreRefusedWithAnError) {
  // Two more than the largest length accepted, 2^32 - 1.
  const size_t size = (size_t{1} << 32) + 1;
  // PROT_NONE makes a read of these pages fault, so a length check that came too late would crash
  // the test.
  void* reserved =
      mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) GTEST_SKIP() << "no room for 4 GiB of address space";
  const std::span<const uint8_t> huge(static_cast<const uint8_t*>(reserved), size);
  auto packed = dvu_dataByGzippingData(huge);
  auto unpacked = dvu_dataByInflatingGzippedData(huge);
  // Unmapped before the assertions, because a failing ASSERT returns from the test at once.
  munmap(reserved, size);
  for (const auto* result : {&packed, &unpacked}) {
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().domain, DVUNSDataZlibErrorDomain);
    EXPECT_EQ(result->error().code, DVUNSDataZlibErrorGreaterThan32BitsToCompress);
  }
}

TEST(Gzip, ExpansionStopsAtTheCallersMaximum) {
  constexpr size_t kMaximum = 100000;
  struct Case {
    const char* name;
    size_t expanded;
    bool refused;
  };
  // With the maximum at 100000, output room is capped at 100001 bytes. The row one past fills that
  // extra byte and is refused; the exact row leaves it unused and reaches the end of the stream.
  const Case cases[] = {
      {"a bomb: 64 MiB of zeros in some 64 KiB", size_t{64} << 20, true},
      {"one byte past", kMaximum + 1, true},
      {"exactly the maximum", kMaximum, false},
      {"well below", 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto packed = dvu_dataByGzippingData(platform::Bytes(c.expanded, 0));
    ASSERT_TRUE(packed.ok());
    auto unpacked = dvu_dataByInflatingGzippedData(*packed, kMaximum);
    if (c.refused) {
      ASSERT_FALSE(unpacked.ok());
      EXPECT_EQ(unpacked.error().domain, DVUNSDataZlibErrorDomain);
      EXPECT_EQ(unpacked.error().code, DVUNSDataZlibErrorInternal);
    } else {
      ASSERT_TRUE(unpacked.ok());
      EXPECT_EQ(unpacked->size(), c.expanded);
    }
  }
}

TEST(Gzip, GarbageCarriesZlibsMessage) {
  auto unpacked = dvu_dataByInflatingGzippedData(bytesOf("definitely not gzip"));
  ASSERT_FALSE(unpacked.ok());
  EXPECT_FALSE(unpacked.error().description.empty());
  // zlibError puts the same text in the description and in the user info.
  EXPECT_EQ(unpacked.error().userInfo["NSLocalizedDescription"].asString(),
            unpacked.error().description);
}

}  // namespace

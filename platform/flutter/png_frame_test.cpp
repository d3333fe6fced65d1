// A texture frame becomes a picture file whose pixels are the frame's, or nothing when the
// frame's own measures do not add up.
#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/flutter/engine.h"
#include "platform/flutter/png.h"

namespace platform::flutter {
namespace {

// Reads a big-endian number. Each shifted byte is widened to uint32_t first, since a byte of 0x80
// or more shifted by 24 would not fit in an int. The caller makes sure that four bytes are there.
uint32_t read32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

struct Chunk {
  std::string type;
  Bytes data;
  bool crcOk = false;
};

// The file's chunks in order; empty when its signature is wrong or a chunk runs past the end.
std::vector<Chunk> chunksOf(const Bytes& file) {
  const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (file.size() < 8 || !std::equal(signature.begin(), signature.end(), file.begin())) return {};
  std::vector<Chunk> out;
  size_t at = 8;
  // 12 is the size of a chunk without data: length, type and CRC at 4 bytes each.
  while (at + 12 <= file.size()) {
    const uint32_t length = read32(file, at);
    // Has to come before the copies below, which trust the length.
    if (at + 12 + length > file.size()) return {};
    Chunk c;
    c.type.assign(file.begin() + at + 4, file.begin() + at + 8);
    c.data.assign(file.begin() + at + 8, file.begin() + at + 8 + length);
    // The CRC starts at the type, 4 bytes in, and spans the type and the data.
    c.crcOk = crc32(0, file.data() + at + 4, 4 + length) == read32(file, at + 8 + length);
    out.push_back(std::move(c));
    at += 12 + length;
  }
  // Fewer than 12 leftover bytes end the loop without forming a chunk, and they void the whole
  // result.
  return at == file.size() ? out : std::vector<Chunk>{};
}

PixelBuffer frame(int width, int height, size_t bytesPerRow) {
  PixelBuffer f;
  f.width = width;
  f.height = height;
  f.bytesPerRow = bytesPerRow;
  f.pixels.resize(bytesPerRow * static_cast<size_t>(std::max(height, 0)));
  // Bytes run 1, 8, 15, 22 and so on, so the channels of a pixel differ and a wrong order shows.
  // Padding is filled too, so copying it by mistake would also show.
  for (size_t i = 0; i < f.pixels.size(); ++i) f.pixels[i] = static_cast<uint8_t>(i * 7 + 1);
  return f;
}

TEST(PngFrame, AFrameWhoseMeasuresDoNotAddUpGivesNoPicture) {
  struct Case {
    const char* name;
    PixelBuffer frame;
  };
  // 2 rows of 12 bytes make 24; dropping one leaves 23, one short of what the measures promise.
  PixelBuffer shortOfPixels = frame(3, 2, 12);
  shortOfPixels.pixels.pop_back();
  // A row of 3 pixels needs 3 * 4 = 12 bytes, so 11 is the largest stride that must be refused.
  const Case cases[] = {
      {"no width", frame(0, 2, 12)},
      {"no height", frame(3, 0, 12)},
      {"rows narrower than the width", frame(3, 2, 11)},
      {"fewer pixels than its rows", shortOfPixels},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(encodePNG(c.frame).empty());
  }
}

TEST(PngFrame, ThePictureHoldsTheFramesPixelsInOrderWithoutTheRowPadding) {
  struct Case {
    const char* name;
    int width, height;
    size_t bytesPerRow;
  };
  // With a stride of 16, each 3-pixel row ends in 4 bytes that must not reach the picture.
  for (const Case& c :
       {Case{"tight rows", 3, 2, 12}, Case{"padded rows", 3, 2, 16}, Case{"one pixel", 1, 1, 4}}) {
    SCOPED_TRACE(c.name);
    const PixelBuffer f = frame(c.width, c.height, c.bytesPerRow);
    const auto chunks = chunksOf(encodePNG(f));
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[1].type, "IDAT");
    EXPECT_EQ(chunks[2].type, "IEND");
    for (const auto& chunk : chunks) EXPECT_TRUE(chunk.crcOk) << chunk.type;
    // Width, height, 8 bits of RGBA, no interlace.
    const Bytes& header = chunks[0].data;
    ASSERT_EQ(header.size(), 13u);
    EXPECT_EQ(read32(header, 0), static_cast<uint32_t>(c.width));
    EXPECT_EQ(read32(header, 4), static_cast<uint32_t>(c.height));
    EXPECT_EQ(Bytes(header.begin() + 8, header.end()), (Bytes{8, 6, 0, 0, 0}));

    // Each row: no filter, then the frame's blue-green-red-alpha as red-green-blue-alpha.
    Bytes expected;
    for (int y = 0; y < c.height; ++y) {
      expected.push_back(0);
      for (int x = 0; x < c.width; ++x) {
        const uint8_t* p = f.pixels.data() + static_cast<size_t>(y) * c.bytesPerRow + x * 4;
        expected.insert(expected.end(), {p[2], p[1], p[0], p[3]});
      }
    }
    // The 3 by 2 picture needs 2 * (1 + 12) = 26 bytes. The 16 spare ones let slightly too long
    // data unpack and fail the comparison, where an exact buffer would just make uncompress fail.
    Bytes rows(expected.size() + 16);
    uLongf size = rows.size();
    ASSERT_EQ(uncompress(rows.data(), &size, chunks[1].data.data(), chunks[1].data.size()), Z_OK);
    rows.resize(size);
    EXPECT_EQ(rows, expected);
  }
}

}  // namespace
}  // namespace platform::flutter

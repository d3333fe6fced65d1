/*
 * Turns a BGRA frame into a PNG in memory. encodePNG checks the frame's measures, copies the rows
 * without their padding into one RGBA buffer, compresses it with zlib and wraps the result in
 * three chunks. Bad measures or a zlib failure give an empty result.
 */
#include "platform/flutter/png.h"

#include <zlib.h>

namespace platform::flutter {

namespace {

// Writes the most significant byte first, as PNG requires.
void put32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void chunk(Bytes& out, const char type[4], const Bytes& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  // The CRC covers the type and the data but not the length, so the start is taken after the
  // length is written.
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out,
        static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

}  // namespace

Bytes encodePNG(const PixelBuffer& frame) {
  const size_t w = static_cast<size_t>(frame.width), h = static_cast<size_t>(frame.height);
  if (w == 0 || h == 0 || frame.bytesPerRow < w * 4 ||
      frame.pixels.size() < frame.bytesPerRow * h) {
    return {};
  }
  // Each row: filter type 0, then RGBA from the frame's BGRA.
  Bytes raw;
  raw.reserve((w * 4 + 1) * h);
  for (size_t y = 0; y < h; ++y) {
    raw.push_back(0);
    const uint8_t* row = frame.pixels.data() + y * frame.bytesPerRow;
    for (size_t x = 0; x < w; ++x) {
      const uint8_t* p = row + x * 4;
      raw.insert(raw.end(), {p[2], p[1], p[0], p[3]});
    }
  }
  // compressBound gives the worst-case size; compress2 then overwrites packedSize with the real
  // one, hence the resize below.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 6) !=
      Z_OK) {
    return {};
  }
  packed.resize(packedSize);
  Bytes header;
  put32(header, static_cast<uint32_t>(w));
  put32(header, static_cast<uint32_t>(h));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", {});
  return out;
}

}  // namespace platform::flutter

#include "utilities/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace {

constexpr size_t kChunk = 1024;
constexpr uint64_t kMaxInput = std::numeric_limits<uInt>::max();

platform::Error zlibError(int code, const char* message) {
  platform::Map info{{DVUNSDataZlibErrorKey, int64_t{code}}};
  std::string text;
  if (message && *message) {
    text = message;
    info.emplace("NSLocalizedDescription", text);
  }
  return platform::Error(DVUNSDataZlibErrorDomain, DVUNSDataZlibErrorInternal, text,
                         platform::Value(std::move(info)));
}

platform::Error tooLarge() {
  return platform::Error(DVUNSDataZlibErrorDomain, DVUNSDataZlibErrorGreaterThan32BitsToCompress,
                         "The data is too large for zlib");
}

// Makes room for at least one more 1024-byte window and offers zlib all the room there is:
// tiny windows would keep inflate off its fast path for the last 257 bytes of each one.
void offerWindow(z_stream& stream, platform::Bytes& out, size_t used) {
  if (out.size() < used + kChunk) out.resize(std::max(used + kChunk, out.capacity()));
  stream.next_out = out.data() + used;
  stream.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - used, kMaxInput));
}

}  // namespace

platform::Result<platform::Bytes> dvu_dataByGzippingData(std::span<const uint8_t> data) {
  if (data.empty()) return platform::Bytes{};
  if (data.size() > kMaxInput) return tooLarge();

  z_stream stream{};
  int status = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  if (status != Z_OK) return zlibError(status, stream.msg);

  platform::Bytes out;
  out.reserve(data.size() / 4);
  // zlib never writes through next_in; the cast only satisfies its pre-const API.
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  size_t used = 0;
  for (;;) {
    offerWindow(stream, out, used);
    status = deflate(&stream, Z_FINISH);
    if (status != Z_OK && status != Z_STREAM_END) {
      platform::Error error = zlibError(status, stream.msg);
      deflateEnd(&stream);
      return error;
    }
    used = static_cast<size_t>(stream.next_out - out.data());
    if (status == Z_STREAM_END) break;
  }
  deflateEnd(&stream);
  out.resize(used);
  return out;
}

platform::Result<platform::Bytes> dvu_dataByInflatingGzippedData(std::span<const uint8_t> data,
                                                                 size_t maximumBytes) {
  if (data.size() > kMaxInput) return tooLarge();
  if (data.empty()) return zlibError(Z_BUF_ERROR, "empty input");

  z_stream stream{};
  int status = inflateInit2(&stream, 47);
  if (status != Z_OK) return zlibError(status, stream.msg);

  platform::Bytes out;
  // Four times the input, capped: a huge compressed input must not reserve gigabytes upfront.
  out.reserve(std::min({data.size() * 4, size_t{64} << 20, maximumBytes}));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  size_t used = 0;
  for (;;) {
    offerWindow(stream, out, used);
    // Never more room than one byte past the maximum: that byte is enough to refuse.
    if (maximumBytes < std::numeric_limits<size_t>::max()) {
      stream.avail_out = static_cast<uInt>(
          std::min<uint64_t>(stream.avail_out, uint64_t{maximumBytes} + 1 - used));
    }
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      platform::Error error = zlibError(status, stream.msg);
      inflateEnd(&stream);
      return error;
    }
    used = static_cast<size_t>(stream.next_out - out.data());
    if (used > maximumBytes) {
      inflateEnd(&stream);
      return zlibError(Z_BUF_ERROR, "expanded data is larger than allowed");
    }
    if (status == Z_STREAM_END) break;
    // All input consumed, window not filled, stream not ended: a truncated stream. zlib
    // answers Z_BUF_ERROR on the next call; say so now rather than loop.
    if (stream.avail_in == 0 && stream.avail_out != 0) {
      inflateEnd(&stream);
      return zlibError(Z_BUF_ERROR, "unexpected end of stream");
    }
  }
  const uInt remaining = stream.avail_in;
  inflateEnd(&stream);
  if (remaining != 0) {
    return platform::Error(
        DVUNSDataZlibErrorDomain, DVUNSDataZlibErrorDataRemaining,
        "Trailing bytes after the end of the gzip stream",
        platform::Value(platform::Map{{DVUNSDataZlibRemainingBytesKey, int64_t{remaining}}}));
  }
  out.resize(used);
  return out;
}

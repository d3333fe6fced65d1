// Gzip compression and expansion of byte buffers through zlib.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

inline constexpr const char* DVUNSDataZlibErrorDomain = "com.davazi.DVUNSDataZlibErrorDomain";
inline constexpr const char* DVUNSDataZlibErrorKey = "DVUNSDataZlibErrorKey";
inline constexpr const char* DVUNSDataZlibRemainingBytesKey = "DVUNSDataZlibRemainingBytesKey";

enum DVUNSDataZlibError : int64_t {
  DVUNSDataZlibErrorGreaterThan32BitsToCompress = 1024,
  DVUNSDataZlibErrorInternal = 1025,
  DVUNSDataZlibErrorDataRemaining = 1026,
};

// Gzip-wrapped deflate at the default level. An empty input answers an empty buffer (callers
// treat that as "nothing to send"); 4 GiB or more fails with 1024; a zlib failure with 1025.
platform::Result<platform::Bytes> dvu_dataByGzippingData(std::span<const uint8_t> data);

// Expands a gzip or zlib stream (the header is detected). Every failure carries an error:
// empty input and truncated or corrupt streams give 1025, 4 GiB or more gives 1024, bytes
// left after the end of the stream give 1026 with their count. Expanding past `maximumBytes`
// stops there with 1025, so a small stream cannot claim unbounded memory.
platform::Result<platform::Bytes> dvu_dataByInflatingGzippedData(
    std::span<const uint8_t> data, size_t maximumBytes = std::numeric_limits<size_t>::max());

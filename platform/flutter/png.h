// A frame as a PNG file: what the Dart-side script writes to show a texture's picture.
#pragma once

#include "platform/flutter/engine.h"

namespace platform::flutter {

// 8-bit RGBA, zlib-compressed; an empty result for a frame without pixels.
Bytes encodePNG(const PixelBuffer& frame);

}  // namespace platform::flutter

// The media backend over GStreamer: assets are learned with the discoverer (and an adaptive
// stream's master playlist), items play through a playbin whose video ends in an application
// sink of BGRA frames and whose audio goes to the default output, or to a sink that keeps
// real-time pace when the machine has no output device. A remote file is downloaded ahead into
// the application's caches; what is loaded is reported as it changes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/media/media.h"

namespace platform::media {

// False when GStreamer cannot start on this machine.
bool gstAvailable();
// True when every named element can be made.
bool gstHasElements(const std::vector<std::string>& names);

std::shared_ptr<MediaBackend> makeGstBackend();

// The renditions of an HLS master playlist; empty for a media playlist or anything else.
std::vector<AVAssetVariant> parseMasterPlaylist(std::string_view text);

}  // namespace platform::media

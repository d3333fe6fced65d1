// The media backend over GStreamer: assets are learned with the discoverer (and an adaptive
// stream's master playlist), items play through a playbin whose video ends in an application
// sink of BGRA frames and whose audio goes to the default output, or to a sink that keeps
// real-time pace when the machine has no output device. A remote file is downloaded ahead into
// the application's caches; what is loaded is reported as it changes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/media/media.h"

typedef struct _GstElement GstElement;

namespace platform::media {

// False when GStreamer cannot start on this machine.
bool gstAvailable();
// True when every named element can be made.
bool gstHasElements(const std::vector<std::string>& names);

std::shared_ptr<MediaBackend> makeGstBackend();

// For tests: a shorter time for a local file to open and for a pipeline that stopped answering
// to be failed, and a look at each playbin once built, before its first state change. Read by
// the pipelines made after the call; the defaults are what the application runs with.
struct GstPipelineTestHooks {
  std::chrono::milliseconds localOpenBound{std::chrono::seconds(10)};
  std::chrono::milliseconds answerGrace{std::chrono::seconds(2)};
  std::function<void(GstElement* playbin)> built;
};
void setGstPipelineTestHooks(GstPipelineTestHooks hooks);

// The renditions of an HLS master playlist; empty for a media playlist or anything else.
std::vector<AVAssetVariant> parseMasterPlaylist(std::string_view text);

}  // namespace platform::media

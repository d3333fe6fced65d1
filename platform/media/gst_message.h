#pragma once

#include <gst/gst.h>

namespace platform::media {

// A bus message is filled on a streaming thread and handed to the thread that pops it under
// GLib's own lock, which ThreadSanitizer cannot see (GLib is built without it). The type is the
// one field read here rather than inside GStreamer, so it is read outside the checker's sight
// like the library's own reads; everything else goes through GStreamer's accessors.
// Kept whole: GCC would otherwise move the load into the caller (a scalar-replaced clone).
#if defined(__clang__)
#define RAZIVOZEV_GST_UNCHECKED __attribute__((no_sanitize("thread"), noinline))
#else
#define RAZIVOZEV_GST_UNCHECKED __attribute__((no_sanitize("thread"), noipa))
#endif
RAZIVOZEV_GST_UNCHECKED inline GstMessageType messageType(const GstMessage* m) {
  return GST_MESSAGE_TYPE(m);
}
#undef RAZIVOZEV_GST_UNCHECKED

}  // namespace platform::media

// What a served body's last bytes decide, with them kept back a while between the source and the
// rest of the pipeline. A server that does not say it serves parts of a body is read once, in
// order, into the download; a parser's read ahead of the download waits, and is let through only
// once the download holds its bytes: bytes the source has seen but not yet handed on would make
// the download ask the server for them again, and such a server answers with the whole body. A
// transport stream's duration is measured once its whole body came.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/media/clip_maker.h"
#include "platform/media/gst_backend.h"
#include "platform/media/gst_media_test_support.h"
#include "testing/fake_services.h"

namespace platform::media {
namespace {

using namespace std::chrono_literals;

// One pipeline's body: its last buffer is kept a while between the source and the download, and
// every read let through to the download is compared with what the source handed on.
struct ReadWatch {
  uint64_t length = 0;
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t handedOn = 0;
  // How long the last buffer is kept at most, and whether it is being kept; the test lets it go.
  std::chrono::milliseconds holdFor{1000};
  bool holding = false;
  bool letGo = false;
  // Reads let through that take the body's last bytes, and those let through before the
  // download held what they take.
  int readsOfTheEnd = 0;
  std::vector<std::string> early;

  static GstPadProbeReturn hold(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* watch = static_cast<ReadWatch*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer) return GST_PAD_PROBE_OK;
    std::unique_lock lock(watch->mutex);
    const uint64_t end = watch->handedOn + gst_buffer_get_size(buffer);
    // The source has seen the body's last bytes; the download has not got them. Long enough for
    // a parser waiting on the end to be let through, if anything lets it.
    if (end >= watch->length) {
      watch->holding = true;
      watch->changed.wait_for(lock, watch->holdFor,
                              [&] { return watch->letGo || !watch->early.empty(); });
      watch->holding = false;
    }
    watch->handedOn = end;
    return GST_PAD_PROBE_OK;
  }
  static GstPadProbeReturn read(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* watch = static_cast<ReadWatch*>(data);
    if (info->offset >= watch->length) return GST_PAD_PROBE_PASS;
    const uint64_t end = std::min<uint64_t>(info->offset + info->size, watch->length);
    std::lock_guard lock(watch->mutex);
    if (end == watch->length) ++watch->readsOfTheEnd;
    if (end > watch->handedOn) {
      watch->early.push_back(std::to_string(info->offset) + "+" + std::to_string(info->size) +
                             " with " + std::to_string(watch->handedOn) + " handed on");
    }
    watch->changed.notify_all();
    return GST_PAD_PROBE_PASS;
  }
  // After the backend's own: its count of the source's bytes first, its wait on the download's
  // reads first.
  static void sourceSetup(GstElement*, GstElement* source, gpointer data) {
    if (GstPad* pad = gst_element_get_static_pad(source, "src")) {
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &hold, data, nullptr);
      gst_object_unref(pad);
    }
  }
  static void elementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
    if (!g_object_get_data(G_OBJECT(element), "waits-for-download")) return;
    if (GstPad* pad = gst_element_get_static_pad(element, "src")) {
      gst_pad_add_probe(
          pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_PULL | GST_PAD_PROBE_TYPE_BLOCK),
          &read, data, nullptr);
      gst_object_unref(pad);
    }
  }
};

class ServedBody : public testing::GstMediaFixture {
 protected:
  void TearDown() override { setGstPipelineTestHooks({}); }
  // The file served with its length by a server that does not say it serves parts, through a
  // player whose body's last buffer is kept up to `holdFor` before the download gets it.
  std::shared_ptr<AVPlayer> serve(const std::string& name, std::chrono::milliseconds holdFor,
                                  bool chunked = false) {
    std::ifstream in(path(name), std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), {});
    watch->length = body.size();
    watch->holdFor = holdFor;
    GstPipelineTestHooks hooks;
    hooks.built = [watch = watch](GstElement* playbin) {
      g_signal_connect(playbin, "source-setup", G_CALLBACK(&ReadWatch::sourceSetup), watch.get());
      g_signal_connect(playbin, "deep-element-added", G_CALLBACK(&ReadWatch::elementAdded),
                       watch.get());
    };
    setGstPipelineTestHooks(hooks);
    testkit::ScriptedReply reply;
    if (chunked) {
      const std::string out = testing::chunkedHttpReply(body, "video/mp2t", true);
      reply.raw.assign(out.begin(), out.end());
    } else {
      reply.body.assign(body.begin(), body.end());
    }
    server.route("GET", "/" + name, reply);
    return open(server.url("/" + name));
  }

  testkit::FakeServices server;
  std::shared_ptr<ReadWatch> watch = std::make_shared<ReadWatch>();
};

TEST_F(ServedBody, AReadOfTheEndWaitsUntilTheDownloadHoldsIt) {
  ClipPlan plan;
  plan.frames = 75;
  plan.audioLanguages = {""};
  std::string error;
  // Its reader reads the stream's end first, to learn its duration.
  if (!makeClipAs(path("read_from_the_end.ts"), plan, ClipFormat::MpegTs, &error)) {
    GTEST_SKIP() << error;
  }
  auto player = serve("read_from_the_end.ts", 1s);
  EXPECT_EQ(playToTheEnd(player), 1);
  if (auto error = player->currentItem()->error()) ADD_FAILURE() << error->description;
  std::lock_guard lock(watch->mutex);
  EXPECT_GE(watch->readsOfTheEnd, 1) << "the reader never read the end: nothing was shown";
  EXPECT_EQ(watch->early, std::vector<std::string>{});
}

// The other side: what the download holds is read at once, not only once the body ended.
TEST_F(ServedBody, WhatTheDownloadHoldsIsReadBeforeTheBodyEnds) {
  // Its header comes first: nothing past the sound is read before it plays.
  auto player = serve("plain.mp4", 20s);
  auto item = player->currentItem();
  ASSERT_TRUE(waitFor([&] { return item->status() != AVPlayerItemStatus::Unknown; }));
  {
    std::lock_guard lock(watch->mutex);
    EXPECT_TRUE(watch->holding) << "ready only once the whole body came";
    watch->letGo = true;
    watch->changed.notify_all();
  }
  EXPECT_EQ(item->status(), AVPlayerItemStatus::ReadyToPlay);
  EXPECT_EQ(playToTheEnd(player), 1);
  std::lock_guard lock(watch->mutex);
  EXPECT_EQ(watch->early, std::vector<std::string>{});
}

// Without a length it is not downloaded but read as it comes: ready from its first packets,
// with no duration or its parser's guess. The measure replaces it once the whole body came,
// paused, long before its end is played.
TEST_F(ServedBody, ATransportStreamTakesItsMeasuredDurationWhenItsBodyComesAfterItIsReady) {
  ClipPlan plan;
  plan.frames = 75;
  plan.audioLanguages = {""};
  std::string error;
  if (!makeClipAs(path("measured.ts"), plan, ClipFormat::MpegTs, &error)) GTEST_SKIP() << error;
  auto local = open(fileUrl("measured.ts"));
  ASSERT_TRUE(waitReady(local));
  const double measured = CMTimeGetSeconds(local->currentItem()->duration());

  auto player = serve("measured.ts", 20s, true);
  auto item = player->currentItem();
  ASSERT_TRUE(waitReady(player));
  {
    std::lock_guard lock(watch->mutex);
    ASSERT_TRUE(watch->holding) << "ready only once the whole body came: nothing was shown";
    watch->letGo = true;
    watch->changed.notify_all();
  }
  const auto near = [&](const CMTime& t) {
    return std::abs(CMTimeGetSeconds(t) - measured) < 0.02;
  };
  EXPECT_TRUE(waitFor([&] { return near(item->duration()) && near(item->asset()->duration()); }))
      << CMTimeGetSeconds(item->duration()) << " and "
      << CMTimeGetSeconds(item->asset()->duration()) << " for " << measured;
  EXPECT_EQ(playToTheEnd(player), 1);
  EXPECT_NEAR(CMTimeGetSeconds(item->duration()), measured, 0.02);
}

}  // namespace
}  // namespace platform::media

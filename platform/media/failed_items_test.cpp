// Items that failed: one whose element gives a message and no detail fails with that message, a
// body broken off is called short only when its length was announced, and a turn set once an
// item failed changes nothing it shows.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/media/gst_media_test_support.h"
#include "testing/child_process.h"
#include "testing/fake_services.h"

namespace platform::media {
namespace {

// A picture decoder that refuses the first frame it is given, naming why and nothing more.
struct WordlessDecoder {
  GstElement element;
  GstPad* sink;
  GstPad* src;
  gboolean refused;
};
struct WordlessDecoderClass {
  GstElementClass parent;
};

constexpr const char* kRefusal = "The frame was refused";

GstFlowReturn refuse(GstPad*, GstObject* parent, GstBuffer* buffer) {
  gst_buffer_unref(buffer);
  auto* self = reinterpret_cast<WordlessDecoder*>(parent);
  if (!self->refused) {
    self->refused = TRUE;
    GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, kRefusal);
    gst_element_post_message(GST_ELEMENT(parent), gst_message_new_error(parent, error, nullptr));
    g_error_free(error);
  }
  return GST_FLOW_OK;
}

GstStaticPadTemplate sinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-h264"));
GstStaticPadTemplate srcTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));

void classInit(gpointer klass, gpointer) {
  auto* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element, &sinkTemplate);
  gst_element_class_add_static_pad_template(element, &srcTemplate);
  gst_element_class_set_static_metadata(element, "Wordless decoder", "Codec/Decoder/Video",
                                        "Refuses its first frame", "tests");
}

void instanceInit(GTypeInstance* instance, gpointer) {
  auto* self = reinterpret_cast<WordlessDecoder*>(instance);
  self->sink = gst_pad_new_from_static_template(&sinkTemplate, "sink");
  gst_pad_set_chain_function(self->sink, refuse);
  gst_element_add_pad(GST_ELEMENT(self), self->sink);
  self->src = gst_pad_new_from_static_template(&srcTemplate, "src");
  gst_element_add_pad(GST_ELEMENT(self), self->src);
  self->refused = FALSE;
}

GType wordlessDecoderType() {
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(WordlessDecoderClass);
    info.class_init = classInit;
    info.instance_size = sizeof(WordlessDecoder);
    info.instance_init = instanceInit;
    return g_type_register_static(GST_TYPE_ELEMENT, "RazivozevWordlessDecoder", &info,
                                  static_cast<GTypeFlags>(0));
  }();
  return type;
}

class FailedItems : public testing::GstMediaFixture {};

TEST_F(FailedItems, AnErrorWithoutDetailFailsTheItemWithItsMessage) {
  testkit::expectInChild(
      [&] {
        // Only in the copy: the decoder outranks every other for the rest of the process.
        ASSERT_TRUE(gst_element_register(nullptr, "razivozevwordlessdecoder",
                                         GST_RANK_PRIMARY + 1000, wordlessDecoderType()));
        // The asset's load is held, so the playing pipeline alone decides the item.
        backend->holdInfo = true;
        auto player = open(fileUrl("plain.mp4"));
        auto item = player->currentItem();
        ASSERT_TRUE(waitFor([&] { return item->status() != AVPlayerItemStatus::Unknown; }));
        EXPECT_EQ(item->status(), AVPlayerItemStatus::Failed);
        ASSERT_TRUE(item->error());
        EXPECT_EQ(item->error()->description, kRefusal);
        EXPECT_EQ(item->error()->code, kMediaErrorCannotDecode);
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; });
}

TEST_F(FailedItems, ATurnSetOnAnItemThatFailedLeavesItsLastFrameShown) {
  // Its index comes first, so the first half of the clip opens and plays, then ends early.
  std::ifstream in(path("plain.mp4"), std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), {});
  std::ofstream(path("half.mp4"), std::ios::binary) << whole.substr(0, whole.size() / 2);
  struct Case {
    const char* name;
    CGAffineTransform turn;
  };
  for (const auto& c : std::vector<Case>{{"a quarter turn", {0, 1, -1, 0, 240, 0}},
                                         {"a half turn", {-1, 0, 0, -1, 320, 240}},
                                         {"a mirror", {-1, 0, 0, 1, 320, 0}}}) {
    SCOPED_TRACE(c.name);
    auto player = open(fileUrl("half.mp4"));
    auto item = player->currentItem();
    ASSERT_TRUE(waitReady(player));
    player->play();
    ASSERT_TRUE(waitFor([&] { return item->status() == AVPlayerItemStatus::Failed; }));
    const auto before = output->copyPixelBufferForItemTime(player->currentTime());
    ASSERT_TRUE(before);
    const int number = readFrameNumber(*before);
    EXPECT_GT(number, 0);

    item->setVideoComposition(testing::turning(c.turn, {320, 240}));
    env.drain();

    const auto after = output->copyPixelBufferForItemTime(player->currentTime());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->width, 320);
    EXPECT_EQ(readFrameNumber(*after), number);
    EXPECT_EQ(item->status(), AVPlayerItemStatus::Failed);
    ASSERT_TRUE(item->error());
    EXPECT_EQ(item->error()->description, "The media is incomplete");
  }
}

TEST_F(FailedItems, ABodyBrokenOffIsIncompleteByItsAnnouncedLengthOrByItsContainers) {
  if (!gstHasElements({"souphttpsrc"})) GTEST_SKIP() << "souphttpsrc is missing";
  std::ifstream in(path("plain.mp4"), std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), {});
  const std::string half = whole.substr(0, whole.size() / 2);
  testkit::FakeServices server;
  struct Case {
    const char* name;
    const char* path;
    std::string reply;  // all the server sends before it closes the connection
  };
  auto hex = [](size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return std::string(text);
  };
  for (const auto& c : std::vector<Case>{
           {"announced", "announced.mp4",
            "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
                std::to_string(whole.size()) + "\r\n\r\n" + half},
           {"in chunks", "chunked.mp4",
            "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: "
            "chunked\r\n\r\n" +
                hex(whole.size()) + "\r\n" + half},
       }) {
    SCOPED_TRACE(c.name);
    testkit::ScriptedReply reply;
    reply.raw.assign(c.reply.begin(), c.reply.end());
    const std::string at = std::string("/broken/") + c.path;
    server.route("GET", at, reply);
    // The asset's load is held, so the playing pipeline alone decides the item.
    backend->holdInfo = true;
    auto player = open(server.url(at));
    auto item = player->currentItem();
    player->play();
    ASSERT_TRUE(waitFor([&] { return item->status() == AVPlayerItemStatus::Failed; }));
    ASSERT_TRUE(item->error());
    // Without a length the transport cannot tell the body short; the boxes of the MP4 can.
    EXPECT_EQ(item->error()->description, "The media is incomplete");
    EXPECT_EQ(failureReason(*item->error()), "The server ended the body early");
  }
}

}  // namespace
}  // namespace platform::media

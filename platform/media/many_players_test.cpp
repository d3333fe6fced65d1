// Many players of one file served over loopback at once: each becomes ready, plays to its end,
// and GStreamer asserts nothing on the way, round after round.
#include <glib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media/gst_media_test_support.h"
#include "testing/fake_services.h"

namespace platform::media {
namespace {

// Every critical GLib message logged while it lives, in any domain; each is printed too.
class CriticalRecorder {
 public:
  CriticalRecorder() { previous_ = g_log_set_default_handler(&CriticalRecorder::record, this); }
  ~CriticalRecorder() { g_log_set_default_handler(previous_, nullptr); }
  CriticalRecorder(const CriticalRecorder&) = delete;
  CriticalRecorder& operator=(const CriticalRecorder&) = delete;

  std::vector<std::string> criticals() const {
    std::lock_guard lock(mutex_);
    return criticals_;
  }

 private:
  static void record(const gchar* domain, GLogLevelFlags level, const gchar* message,
                     gpointer self) {
    auto* recorder = static_cast<CriticalRecorder*>(self);
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) {
      std::lock_guard lock(recorder->mutex_);
      // A loop of them says no more than its first few.
      if (recorder->criticals_.size() < 20) {
        recorder->criticals_.push_back(std::string(domain ? domain : "") + ": " +
                                       (message ? message : ""));
      }
    }
    g_log_default_handler(domain, level, message, nullptr);
  }

  GLogFunc previous_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::string> criticals_;
};

class ManyPlayers : public testing::GstMediaFixture {
 protected:
  // A second of a tone through `encoder` into the file.
  static bool encodeTone(const std::filesystem::path& out, const std::string& encoder) {
    const std::string launch =
        "audiotestsrc num-buffers=25 samplesperbuffer=1764 ! audioconvert ! " + encoder +
        " ! filesink location=\"" + out.string() + "\"";
    GstElement* p = gst_parse_launch(launch.c_str(), nullptr);
    if (!p) return false;
    gst_element_set_state(p, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(p);
    GstMessage* m = gst_bus_timed_pop_filtered(
        bus, 120 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ended = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
    if (m) gst_message_unref(m);
    gst_object_unref(bus);
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
    std::error_code ec;
    return ended && std::filesystem::file_size(out, ec) > 0 && !ec;
  }
};

TEST_F(ManyPlayers, ManyPlayersOfOneServedFileEachPlayToTheEndAndNothingAsserts) {
  if (!gstHasElements({"souphttpsrc", "aiffmux", "aiffparse", "wavenc", "wavparse"})) {
    GTEST_SKIP() << "an element is missing";
  }
  struct Case {
    const char* name;
    const char* encoder;
  };
  const std::vector<Case> cases = {
      // Its parser starts handing out sound before the pipeline has linked its output, and,
      // pushed its input, is asked things from other threads while it parses.
      {"tone.aiff", "audio/x-raw,format=S16BE,channels=2,rate=44100 ! aiffmux"},
      {"tone.wav", "audio/x-raw,format=S16LE,channels=2,rate=44100 ! wavenc"},
  };
  // Ways of serving the body: a server that serves parts lets the parsers pull, the others
  // push the body into them as it arrives.
  struct Serving {
    const char* name;
    const char* folder;  // of its route
    testkit::ScriptedReply (*reply)(const std::string& body);
  };
  const std::vector<Serving> servings = {
      {"ranges", "parts",
       [](const std::string& body) {
         testkit::ScriptedReply reply;
         reply.body.assign(body.begin(), body.end());
         reply.ranges = true;
         return reply;
       }},
      {"length without ranges", "whole",
       [](const std::string& body) {
         testkit::ScriptedReply reply;
         reply.body.assign(body.begin(), body.end());
         return reply;
       }},
      {"chunked", "chunked",
       [](const std::string& body) {
         const std::string out = testing::chunkedHttpReply(body, "application/octet-stream");
         testkit::ScriptedReply reply;
         reply.raw.assign(out.begin(), out.end());
         return reply;
       }},
  };
  constexpr size_t kPlayers = 12;
  constexpr int kRounds = 4;
  testkit::FakeServices server;
  // Over every round: a player torn down after its round may still assert.
  CriticalRecorder recorder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(encodeTone(path(c.name), c.encoder));
    std::ifstream in(path(c.name), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    for (const auto& serving : servings) {
      SCOPED_TRACE(serving.name);
      const std::string at = std::string("/") + serving.folder + "/" + c.name;
      server.route("GET", at, serving.reply(bytes));
      for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::shared_ptr<AVPlayer>> players;
        std::vector<int> ends(kPlayers);
        std::vector<ObserverToken> tokens;
        for (size_t i = 0; i < kPlayers; ++i) {
          players.push_back(open(server.url(at)));
          tokens.push_back(env.notifications().addObserver(
              AVPlayerItemDidPlayToEndTimeNotification, players[i]->currentItem(), nullptr,
              [&ends, i](const Notification&) { ++ends[i]; }));
          players[i]->play();
        }
        // The pipeline may play a second of sound to its end before the asset's examination
        // answers on a loaded machine: a player has settled once both came, or it failed.
        const auto settled = [&](size_t i) {
          const auto status = players[i]->currentItem()->status();
          return status == AVPlayerItemStatus::Failed ||
                 (ends[i] > 0 && status != AVPlayerItemStatus::Unknown);
        };
        EXPECT_TRUE(waitFor([&] {
          for (size_t i = 0; i < kPlayers; ++i) {
            if (!settled(i)) return false;
          }
          return true;
        }));
        env.drain();
        for (size_t i = 0; i < kPlayers; ++i) {
          auto item = players[i]->currentItem();
          EXPECT_EQ(ends[i], 1) << "player " << i;
          EXPECT_EQ(item->status(), AVPlayerItemStatus::ReadyToPlay) << "player " << i;
          if (item->error()) ADD_FAILURE() << "player " << i << ": " << item->error()->description;
        }
        tokens.clear();
        players.clear();
        ASSERT_EQ(recorder.criticals(), std::vector<std::string>{});
      }
    }
  }
  server.stop();
}

}  // namespace
}  // namespace platform::media

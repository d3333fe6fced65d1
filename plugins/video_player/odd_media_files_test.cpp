// Files that are whole but look odd play to their end: a sound file whose length field was
// never filled in (as a recorder that streams leaves it) or whose name says it is a movie.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/media/clip_maker.h"
#include "platform/media/gst_backend.h"
#include "platform/media/media_test_support.h"
#include "plugins/video_player/video_test_support.h"
#include "testing/fake_services.h"
#include "testing/temp_dir.h"

namespace plugins::video_player::testing {
namespace {

namespace mediatest = platform::media::testing;

// Runs the plugin on a GStreamer backend, so files are really opened and decoded. Each test plays
// a clip and waits for the event that ends it.
class OddMediaFiles : public VideoFixture {
 protected:
  void SetUp() override {
    // Skipping returns before the base SetUp, so nothing is created for this test. TearDown still
    // runs after a skip, which is why it checks that there is a plugin.
    if (!media::gstHasElements(media::clipElements())) {
      GTEST_SKIP() << "GStreamer or one of its elements for the test clips is missing";
    }
    VideoFixture::SetUp();
  }
  void TearDown() override {
    // Pipelines stop before the environment they report to goes.
    if (plugin) host("initialize");
  }
  // The first event that ends playback, error or completion (null when none came in a
  // generous time for a loaded machine).
  std::optional<platform::flutter::FlutterEvent> waitForTheEnd(int64_t id) {
    std::optional<platform::flutter::FlutterEvent> found;
    mediatest::waitFor(
        [this] { env.drain(); },
        [&] {
          // Goes through the events received so far on each pass and stops at the first that ends
          // playback. An error counts too, so a failed clip is reported at once instead of using
          // up the wait.
          for (const auto& e : peer->events(events(id))) {
            if (e.isError() || (e.isValue() && e.value()["event"] == Value("completed"))) {
              found = e;
              return true;
            }
          }
          return false;
        },
        60);
    return found;
  }

  std::shared_ptr<media::MediaBackend> gst = media::makeGstBackend();
  // Declared after the backend it is built from, so it is also destroyed first, while that backend
  // still exists.
  media::ScopedBackend scopedGst{gst};
};

TEST_F(OddMediaFiles, ASoundFileWithAnUnfilledLengthOrAMovieNamePlaysToItsEnd) {
  const auto dir = testkit::TempDir("razivozev-odd-media");
  media::ClipPlan plan;
  plan.frames = 10;  // four tenths of a second
  plan.audioLanguages = {""};
  std::string error;
  // A clip that cannot be made skips the test with the maker's reason, since that says nothing
  // about playback.
  if (!media::makeClipAs(dir.path() / "whole.wav", plan, media::ClipFormat::Wav, &error)) {
    GTEST_SKIP() << error;
  }
  std::ifstream in(dir.path() / "whole.wav", std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), {});
  // Confirms the header layout before it is edited: the length field is the four bytes right after
  // this tag.
  ASSERT_EQ(whole.substr(0, 4), "RIFF");
  struct Case {
    const char* name;
    const char* file;
    std::string lengthField;  // bytes 4 to 7 as written; empty keeps what the maker wrote
  };
  // The zero bytes are built by count, because a literal would end at its first zero and give an
  // empty string, which here means keeping the original length.
  const Case cases[] = {
      {"as made", "whole.wav", ""},
      {"length left at zero", "zero.wav", std::string(4, '\0')},
      {"length left at its largest", "largest.wav", std::string(4, '\xff')},
      {"named as a movie", "level_intro.mp4", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = whole;
    // Four bytes replace four, so the file keeps its size and the sound data does not move.
    if (!c.lengthField.empty()) bytes.replace(4, 4, c.lengthField);
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the player opens the file.
    std::ofstream(dir.path() / c.file, std::ios::binary) << bytes;
    const int64_t id = createView("file://" + (dir.path() / c.file).string());
    ASSERT_GT(id, 0);
    // Comes before play, so the listener is in place by the time the clip can end.
    listen(id);
    call(id, "play");
    auto end = waitForTheEnd(id);
    ASSERT_TRUE(end) << ::testing::PrintToString(eventTexts(id));
    EXPECT_FALSE(end->isError()) << ::testing::PrintToString(eventTexts(id));
    // Sound alone: a picture of no size, and the sound's length.
    std::optional<Value> initialized;
    for (const auto& v : eventValues(id)) {
      if (v["event"] == Value("initialized")) initialized = v;
    }
    ASSERT_TRUE(initialized) << ::testing::PrintToString(eventTexts(id));
    // The fallback of -1 makes a missing or non-numeric width fail, where a fallback of 0 would
    // pass unnoticed.
    EXPECT_EQ((*initialized)["width"].toDouble().value_or(-1), 0.0);
    EXPECT_EQ((*initialized)["height"].toDouble().value_or(-1), 0.0);
    // Four tenths of a second is 400 here, and 350 to 450 is accepted. A missing duration becomes
    // 0 and fails.
    EXPECT_NEAR(static_cast<double>((*initialized)["duration"].toInt().value_or(0)), 400, 50);
    EXPECT_EQ(call(id, "dispose"), Value::list({Value()}));
  }
}

TEST_F(OddMediaFiles, ASoundFileServedUnderAnotherTypeOrWithAnUnfilledLengthPlaysToItsEnd) {
  // The HTTP source is a separate GStreamer element that the fixture's check may not cover, so it
  // is asked for here.
  if (!media::gstHasElements({"souphttpsrc"})) GTEST_SKIP() << "no HTTP source";
  const auto dir = testkit::TempDir("razivozev-odd-media");
  media::ClipPlan plan;
  plan.frames = 10;
  plan.audioLanguages = {""};
  std::string error;
  if (!media::makeClipAs(dir.path() / "whole.wav", plan, media::ClipFormat::Wav, &error)) {
    GTEST_SKIP() << error;
  }
  std::ifstream in(dir.path() / "whole.wav", std::ios::binary);
  std::string whole((std::istreambuf_iterator<char>(in)), {});
  std::string unfilled = whole;
  unfilled.replace(4, 4, std::string(4, '\xff'));
  testkit::FakeServices server;
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    const char* type;
  };
  const Case cases[] = {
      {"as a movie", "/media/intro.mp4", whole, "video/mp4"},
      {"length left at its largest", "/media/streamed.wav", unfilled, "audio/wav"},
  };
  for (const Case& c : cases) {
    // The case is captured by copy because the server is declared before the table and so outlives
    // it. A reference could dangle if a request came in during cleanup.
    server.respond("GET", c.path, [c](const testkit::RecordedRequest&) {
      testkit::ScriptedReply reply;
      reply.body.assign(c.body.begin(), c.body.end());
      // In the first case the sound's bytes are sent as "video/mp4" under an .mp4 path, so both
      // the name and the type are misleading and only the content shows what it is.
      reply.headers = {{"Content-Type", c.type}};
      return reply;
    });
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = createView(server.url(c.path));
    ASSERT_GT(id, 0);
    listen(id);
    call(id, "play");
    auto end = waitForTheEnd(id);
    ASSERT_TRUE(end) << ::testing::PrintToString(eventTexts(id));
    EXPECT_FALSE(end->isError()) << ::testing::PrintToString(eventTexts(id));
    // Disposes the player while the server is still in scope, before the next case starts.
    EXPECT_EQ(call(id, "dispose"), Value::list({Value()}));
  }
}

}  // namespace
}  // namespace plugins::video_player::testing

// The process's end with a pipeline's teardown and an asset's load that never end: the end
// waits its bound, says what it left behind, and reaches nothing the process's statics took
// with them (a checked build fails the copy on any such touch).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/log/log.h"
#include "platform/media/gst_backend.h"
#include "platform/media/gst_media_test_support.h"
#include "testing/child_process.h"

namespace platform::media {
namespace {

class LeftBehindAtExit : public testing::GstMediaFixture {};

TEST_F(LeftBehindAtExit, TheEndSaysSoThroughALoggerThatIsStillThere) {
  testkit::expectInChild(
      [&] {
        // A hang ends here, as a failure.
        ::alarm(120);
        // The backend is the process's alone, as in the application: the process's end ends it.
        setBackend(makeGstBackend());
        backend.reset();
        // The backend logs once it is made, so its logger is made after it.
        auto missing = open(fileUrl("no_such_clip.mp4"));
        ASSERT_TRUE(waitFor([&] { return env.log().contains("The pipeline did not start"); }));
        missing->replaceCurrentItemWithPlayerItem(nullptr);
        // A file that no one ever writes: opening it waits for ever, in the pipeline's start
        // and in the asset's load, as a source stuck inside GStreamer does. Neither making the
        // player nor disposing of it waits for that.
        const auto stuck = dir()->path() / "stuck.mp4";
        ASSERT_EQ(::mkfifo(stuck.c_str(), 0600), 0);
        auto player = open("file://" + stuck.string());
        auto item = player->currentItem();
        player->replaceCurrentItemWithPlayerItem(nullptr);
        item->asset()->cancelLoading();
        env.drain();
        env.env().logSink = std::make_shared<log::StderrSink>();
        std::exit(0);
      },
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; },
      "com\\.razivozev\\.media gstreamer A media load or teardown did not end; left behind");
}

}  // namespace
}  // namespace platform::media

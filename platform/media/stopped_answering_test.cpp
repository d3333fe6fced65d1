// A pipeline whose bus thread is stuck inside GStreamer (an element holds up the flush of the
// seek made as it becomes ready, so "ready" is never sent) still fails, once, soon after its
// open bound; disposing of it and the backend's end return while it is stuck, and it is freed
// once let go. Media that answers plays to its end past those bounds, each report once.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media/gst_media_test_support.h"

namespace platform::media {
namespace {

using namespace std::chrono_literals;

// Far more than the open bound and grace the tests set: a report missing after it never comes.
constexpr auto kReportWait = 60s;

class Recorder : public PipelineListener {
 public:
  void pipelineReady(const MediaInfo&) override { add("ready"); }
  void pipelineFailed(const Error& e) override { add("failed: " + e.description); }
  void pipelineBuffering(bool, std::vector<CMTimeRange>) override {}
  void pipelineEnded() override { add("ended"); }
  void pipelineDurationChanged(CMTime) override {}

  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  bool waitFor(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kReportWait, [&] { return reports_.size() >= count; });
  }

 private:
  void add(std::string report) {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reports_;
};

// Holds every flush that reaches a playbin's video sink until let go, and counts the playbins
// freed. The flush of a seek runs on the thread that seeks. Never destroyed: a pipeline a
// failed test leaves behind may still reach it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int held = 0;
  int freed = 0;
  int volumes = 0;

  static Gate& shared() {
    static auto* g = new Gate;
    return *g;
  }
  void reset() {
    std::lock_guard lock(mutex);
    open = false;
    held = 0;
    freed = 0;
    volumes = 0;
  }
  void letGo() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  int freedCount() {
    std::lock_guard lock(mutex);
    return freed;
  }
  template <class P>
  bool waitUntil(P done, std::chrono::seconds bound) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, bound, done);
  }

  static GstPadProbeReturn holdFlush(GstPad*, GstPadProbeInfo* info, gpointer) {
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_FLUSH_START)
      return GST_PAD_PROBE_OK;
    Gate& g = shared();
    std::unique_lock lock(g.mutex);
    ++g.held;
    g.changed.notify_all();
    g.changed.wait(lock, [&g] { return g.open; });
    return GST_PAD_PROBE_OK;
  }
  static void onFreed(gpointer, GObject*) {
    Gate& g = shared();
    std::lock_guard lock(g.mutex);
    ++g.freed;
    g.changed.notify_all();
  }
  // A volume is set on the bus thread, in its turn.
  static void onVolume(GObject*, GParamSpec*, gpointer) {
    Gate& g = shared();
    std::lock_guard lock(g.mutex);
    ++g.volumes;
    g.changed.notify_all();
  }
  static void install(GstElement* playbin) {
    GstElement* sink = nullptr;
    g_object_get(playbin, "video-sink", &sink, nullptr);
    ASSERT_NE(sink, nullptr);
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_FLUSH, &Gate::holdFlush, nullptr, nullptr);
    gst_object_unref(pad);
    gst_object_unref(sink);
    g_object_weak_ref(G_OBJECT(playbin), &Gate::onFreed, nullptr);
    g_signal_connect(playbin, "notify::volume", G_CALLBACK(&Gate::onVolume), nullptr);
  }
};

class StoppedAnswering : public testing::GstMediaFixture {
 protected:
  void TearDown() override {
    // Nothing a failed test leaves stuck stays stuck.
    Gate::shared().letGo();
    setGstPipelineTestHooks({});
  }
  MediaRequest request() { return MediaRequest{*URL::parse(fileUrl("silent.mp4")), {}}; }
};

TEST_F(StoppedAnswering, AStuckPipelineFailsOnceAndIsDisposedWithoutWaitingForIt) {
  Gate::shared().reset();
  GstPipelineTestHooks hooks;
  hooks.localOpenBound = 5s;
  hooks.answerGrace = 1s;
  hooks.built = &Gate::install;
  setGstPipelineTestHooks(hooks);
  auto backend = makeGstBackend();
  auto seeksAnswered = std::make_shared<std::atomic<int>>(0);

  struct Player {
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<Pipeline> pipeline;
  };
  // A seek asked before the pipeline is ready is made as it becomes ready, on its bus thread.
  const auto stuckPlayer = [&](int heldBefore) {
    Player p;
    p.pipeline = backend->makePipeline(request(), p.recorder);
    p.pipeline->seek(CMTimeMakeWithSeconds(1, 1000), kCMTimeZero, kCMTimeZero,
                     [seeksAnswered](bool) { ++*seeksAnswered; });
    EXPECT_TRUE(Gate::shared().waitUntil([&] { return Gate::shared().held > heldBefore; }, 60s))
        << "the seek's flush never reached the sink";
    return p;
  };
  const std::vector<std::string> stuck = {"failed: The media stopped answering"};

  Player first = stuckPlayer(0);
  ASSERT_TRUE(first.recorder->waitFor(1)) << "a stuck pipeline never reported";
  EXPECT_EQ(first.recorder->reports(), stuck);
  // The watchdog's later turns find the first pipeline as stuck as before: made after the
  // first failure, the second one fails on such a turn, and the first is not reported again.
  Player second = stuckPlayer(1);
  ASSERT_TRUE(second.recorder->waitFor(1)) << "a stuck pipeline never reported";
  EXPECT_EQ(second.recorder->reports(), stuck);
  EXPECT_EQ(first.recorder->reports(), stuck);

  // Still stuck: disposing of one and the backend's end leave its teardown behind.
  auto disposed = std::async(std::launch::async, [&] {
    second.pipeline->stop();
    second.pipeline.reset();
    backend.reset();
  });
  ASSERT_EQ(disposed.wait_for(60s), std::future_status::ready) << "disposal waited for the stuck";
  EXPECT_EQ(Gate::shared().freedCount(), 0);

  // Let go, the first pipeline's bus thread finishes its turn, becoming ready, and takes the next
  // command: nothing is reported after the failure.
  Gate::shared().letGo();
  first.pipeline->setVolume(0.5);
  EXPECT_TRUE(Gate::shared().waitUntil([] { return Gate::shared().volumes > 0; }, 60s));
  EXPECT_EQ(first.recorder->reports(), stuck);
  // Each is freed and its seek answered once.
  first.pipeline.reset();
  EXPECT_TRUE(Gate::shared().waitUntil([] { return Gate::shared().freed == 2; }, 60s));
  EXPECT_EQ(*seeksAnswered, 2);
  EXPECT_EQ(first.recorder->reports(), stuck);
  EXPECT_EQ(second.recorder->reports(), stuck);
}

TEST_F(StoppedAnswering, MediaThatAnswersPlaysToItsEndPastTheBoundsReportingEachOnce) {
  GstPipelineTestHooks hooks;
  hooks.localOpenBound = 5s;
  hooks.answerGrace = 500ms;
  setGstPipelineTestHooks(hooks);
  auto backend = makeGstBackend();
  auto recorder = std::make_shared<Recorder>();
  auto pipeline = backend->makePipeline(request(), recorder);
  ASSERT_TRUE(recorder->waitFor(1));
  ASSERT_EQ(recorder->reports(), std::vector<std::string>{"ready"});
  // Two seconds a time, three times over: past the open bound and the grace, however fast the
  // opening was.
  std::vector<std::string> expected = {"ready"};
  for (int round = 0; round < 3; ++round) {
    if (round > 0) {
      auto sought = std::make_shared<std::promise<bool>>();
      auto answer = sought->get_future();
      pipeline->seek(kCMTimeZero, kCMTimeZero, kCMTimeZero,
                     [sought](bool finished) { sought->set_value(finished); });
      ASSERT_EQ(answer.wait_for(kReportWait), std::future_status::ready);
      ASSERT_TRUE(answer.get());
    }
    pipeline->setRate(1);
    expected.push_back("ended");
    ASSERT_TRUE(recorder->waitFor(expected.size()));
    EXPECT_EQ(recorder->reports(), expected);
    pipeline->setRate(0);
  }
  pipeline->stop();
  EXPECT_EQ(recorder->reports(), expected);
}

}  // namespace
}  // namespace platform::media

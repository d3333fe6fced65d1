// A pipeline whose bus thread is stuck inside GStreamer (an element holds up the flush of the
// seek made as it becomes ready, so "ready" is never sent) still fails, once, soon after its
// open bound; every call its owner makes, its disposal and the backend's end return while it is
// stuck, and it is freed once let go. While the bus thread is held up, what the owner asks shows
// at once. Media that answers plays to its end past those bounds, each report once.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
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
  int frames = 0;  // reaching the video sink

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
    frames = 0;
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

  // The sink's own lock is held too, as a thread stuck inside the sink would hold it: what
  // asks the sink anything (where it stands) waits as well.
  static GstPadProbeReturn holdFlush(GstPad* pad, GstPadProbeInfo* info, gpointer) {
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_FLUSH_START)
      return GST_PAD_PROBE_OK;
    GstObject* sink = gst_pad_get_parent(pad);
    GST_OBJECT_LOCK(sink);
    {
      Gate& g = shared();
      std::unique_lock lock(g.mutex);
      ++g.held;
      g.changed.notify_all();
      g.changed.wait(lock, [&g] { return g.open; });
    }
    GST_OBJECT_UNLOCK(sink);
    gst_object_unref(sink);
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
  // Holds the bus thread in the turn that sets a volume, while frames go on being made.
  static void onHeldVolume(GObject*, GParamSpec*, gpointer) {
    Gate& g = shared();
    std::unique_lock lock(g.mutex);
    ++g.volumes;
    g.changed.notify_all();
    g.changed.wait(lock, [&g] { return g.open; });
  }
  static GstPadProbeReturn countFrame(GstPad*, GstPadProbeInfo*, gpointer) {
    Gate& g = shared();
    std::lock_guard lock(g.mutex);
    ++g.frames;
    g.changed.notify_all();
    return GST_PAD_PROBE_OK;
  }
  static void installHeldVolume(GstElement* playbin) {
    GstElement* sink = nullptr;
    g_object_get(playbin, "video-sink", &sink, nullptr);
    ASSERT_NE(sink, nullptr);
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &Gate::countFrame, nullptr, nullptr);
    gst_object_unref(pad);
    gst_object_unref(sink);
    g_signal_connect(playbin, "notify::volume", G_CALLBACK(&Gate::onHeldVolume), nullptr);
  }
  // True once `count` more frames have passed the sink whole: the frame after them has reached
  // it, on the same thread.
  bool framesPass(int count) {
    std::unique_lock lock(mutex);
    const int from = frames;
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return frames > from + count; });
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
  // Pipelines made from now on stick in their next seek's flush until the gate lets go; one
  // stuck a second past its open bound is failed.
  static void holdSeeksFlushing() {
    Gate::shared().reset();
    GstPipelineTestHooks hooks;
    hooks.localOpenBound = 5s;
    hooks.answerGrace = 1s;
    hooks.built = &Gate::install;
    setGstPipelineTestHooks(hooks);
  }
};

TEST_F(StoppedAnswering, AStuckPipelineFailsOnceAndIsDisposedWithoutWaitingForIt) {
  holdSeeksFlushing();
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

TEST_F(StoppedAnswering, EveryCallOfItsOwnerReturnsWhileThePipelineIsStuckAndItStillFailsOnce) {
  // The owner's thread serves the application: no call it makes waits for a pipeline whose bus
  // thread is stuck inside GStreamer.
  holdSeeksFlushing();
  auto backend = makeGstBackend();

  // What each seek answered, in order.
  struct Answers {
    std::mutex mutex;
    std::vector<bool> seen;
    void add(bool finished) {
      std::lock_guard lock(mutex);
      seen.push_back(finished);
    }
    std::vector<bool> get() {
      std::lock_guard lock(mutex);
      return seen;
    }
  };
  const auto seek = [](Pipeline& p, const std::shared_ptr<Answers>& answers) {
    p.seek(CMTimeMakeWithSeconds(0.5, 1000), kCMTimeZero, kCMTimeZero,
           [answers](bool finished) { answers->add(finished); });
  };
  const std::vector<std::string> stuck = {"failed: The media stopped answering"};
  struct Case {
    const char* name;
    std::function<void(Pipeline&, const std::shared_ptr<Answers>&)> call;
    std::vector<std::string> reports;
    // A seek the bus thread never took ends unfinished with the failure; one asked after it,
    // at once.
    std::vector<bool> seekAnswers;
    bool onceFailed = false;  // asked once the failure is reported, else before
  };
  const std::vector<Case> cases{
      {"a seek", seek, stuck, {false}},
      {"a play", [](Pipeline& p, auto&) { p.setRate(1); }, stuck, {}},
      {"a pause", [](Pipeline& p, auto&) { p.setRate(0); }, stuck, {}},
      {"a turn",
       [](Pipeline& p, auto&) {
         p.setVideoTransform({0, 1, -1, 0, 240, 0});
       },
       stuck,
       {}},
      {"the time", [](Pipeline& p, auto&) { (void)p.currentTime(); }, stuck, {}},
      {"a frame", [](Pipeline& p, auto&) { (void)p.frameAt(kCMTimeZero); }, stuck, {}},
      {"a volume", [](Pipeline& p, auto&) { p.setVolume(0.25); }, stuck, {}},
      {"a bit rate", [](Pipeline& p, auto&) { p.setPreferredPeakBitRate(200000); }, stuck, {}},
      {"an audio choice", [](Pipeline& p, auto&) { p.selectAudioOption(1); }, stuck, {}},
      // Nothing is reported after it.
      {"its disposal", [](Pipeline& p, auto&) { p.stop(); }, {}, {}},
      {"a seek once it failed", seek, stuck, {false}, true},
      {"a play once it failed", [](Pipeline& p, auto&) { p.setRate(1); }, stuck, {}, true},
      {"a turn once it failed",
       [](Pipeline& p, auto&) {
         p.setVideoTransform({-1, 0, 0, -1, 320, 240});
       },
       stuck,
       {},
       true},
  };

  struct Player {
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<Pipeline> pipeline;
    // The seek that gets it stuck, and the one a row may ask.
    std::shared_ptr<Answers> stuckSeek = std::make_shared<Answers>();
    std::shared_ptr<Answers> rowSeek = std::make_shared<Answers>();
    std::future<void> returned;
  };
  std::vector<Player> players(cases.size());
  // On a thread of its own, left behind if it waits: the test sees whether it returns.
  const auto ask = [&](size_t i) {
    auto returned = std::make_shared<std::promise<void>>();
    players[i].returned = returned->get_future();
    std::thread([call = cases[i].call, pipeline = players[i].pipeline, answers = players[i].rowSeek,
                 returned] {
      call(*pipeline, answers);
      returned->set_value();
    }).detach();
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Player& p = players[i];
    p.pipeline = backend->makePipeline(request(), p.recorder);
    // Asked before it is ready, the seek is made as it becomes ready, on its bus thread.
    seek(*p.pipeline, p.stuckSeek);
    ASSERT_TRUE(
        Gate::shared().waitUntil([&] { return Gate::shared().held > static_cast<int>(i); }, 60s))
        << "the seek's flush never reached the sink";
    if (!cases[i].onceFailed) ask(i);
  }
  const auto until = std::chrono::steady_clock::now() + kReportWait;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Player& p = players[i];
    if (cases[i].onceFailed) {
      ASSERT_TRUE(p.recorder->waitFor(1)) << "a stuck pipeline never reported";
      ask(i);
    }
    if (p.returned.wait_until(until) != std::future_status::ready) {
      ADD_FAILURE() << "the call waited for the stuck pipeline";
      continue;
    }
    if (cases[i].reports.empty()) continue;
    ASSERT_TRUE(p.recorder->waitFor(cases[i].reports.size())) << "a stuck pipeline never reported";
    EXPECT_EQ(p.recorder->reports(), cases[i].reports);
    EXPECT_EQ(p.rowSeek->get(), cases[i].seekAnswers);
  }

  // Let go, each is disposed of and freed: its seeks answered once, unfinished, and nothing
  // reported after its failure or its disposal.
  Gate::shared().letGo();
  for (auto& p : players) p.pipeline.reset();
  backend.reset();
  EXPECT_TRUE(Gate::shared().waitUntil(
      [&] { return Gate::shared().freed == static_cast<int>(players.size()); }, 60s));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(players[i].stuckSeek->get(), std::vector<bool>{false});
    EXPECT_EQ(players[i].rowSeek->get(), cases[i].seekAnswers);
    EXPECT_EQ(players[i].recorder->reports(), cases[i].reports);
  }
}

TEST_F(StoppedAnswering, WhatItsOwnerAsksWhileTheBusThreadIsHeldShowsAtOnce) {
  // The bus thread makes what the owner asks a moment later, while frames go on coming: the
  // time and the frames the owner sees follow what it asked from the call on.
  std::string error;
  ClipPlan plan;
  plan.frames = 250;  // ten seconds: frames go on coming however slow the machine
  ASSERT_TRUE(makeClip(path("long.mp4"), plan, &error)) << error;
  Gate& gate = Gate::shared();
  GstPipelineTestHooks hooks;
  hooks.built = &Gate::installHeldVolume;
  setGstPipelineTestHooks(hooks);
  auto backend = makeGstBackend();

  const auto seconds = [](const Pipeline& p) { return CMTimeGetSeconds(p.currentTime()); };
  const auto shown = [](Pipeline& p) { return p.frameAt(p.currentTime()); };
  struct Case {
    const char* name;
    std::function<void(Pipeline&)> ask;
    // Checked while frames go on coming, and once the bus thread has made what was asked.
    std::function<void(Pipeline&, double askedAt)> whileHeld, afterwards;
  };
  auto sought = std::make_shared<std::atomic<int>>(0);
  const std::vector<Case> cases{
      {"a turn",
       [](Pipeline& p) {
         p.setVideoTransform({0, 1, -1, 0, 240, 0});
       },
       [&](Pipeline& p, double) {
         const VideoFrame frame = p.frameAt(CMTimeMakeWithSeconds(1000, 1));
         EXPECT_TRUE(!frame.buffer || frame.buffer->width == 240)
             << "a frame " << frame.buffer->width << " wide, unturned";
       },
       [&](Pipeline& p, double) {
         // Every frame shown from then on is turned.
         int turned = 0;
         for (int i = 0; i < 25 && turned < 3; ++i) {
           ASSERT_TRUE(gate.framesPass(1));
           if (const VideoFrame frame = p.frameAt(CMTimeMakeWithSeconds(1000, 1)); frame.buffer) {
             ++turned;
             EXPECT_EQ(frame.buffer->width, 240) << "frame " << turned;
           }
         }
         EXPECT_EQ(turned, 3) << "no turned frame";
       }},
      {"a seek",
       [sought](Pipeline& p) {
         p.seek(CMTimeMakeWithSeconds(5, 1000), kCMTimeZero, kCMTimeZero,
                [sought](bool finished) { *sought = finished ? 1 : -1; });
       },
       [&](Pipeline& p, double) {
         EXPECT_EQ(seconds(p), 5);
         const VideoFrame frame = shown(p);
         EXPECT_TRUE(!frame.buffer || readFrameNumber(*frame.buffer) >= 125)
             << "frame " << readFrameNumber(*frame.buffer) << ", from before the seek";
       },
       [&](Pipeline& p, double) {
         ASSERT_TRUE(gate.waitUntil([&] { return *sought != 0; }, 60s));
         EXPECT_EQ(*sought, 1);
         ASSERT_TRUE(gate.framesPass(1));
         const VideoFrame frame = shown(p);
         ASSERT_TRUE(frame.buffer);
         EXPECT_GE(readFrameNumber(*frame.buffer), 125);
       }},
      {"a pause", [](Pipeline& p) { p.setRate(0); },
       [&](Pipeline& p, double at) { EXPECT_EQ(seconds(p), at); },
       [&](Pipeline& p, double at) {
         // Stopped a moment after it was asked, it stands where the owner was told: a volume
         // asked after the pause is set after it.
         p.setVolume(0.75);
         ASSERT_TRUE(gate.waitUntil([&] { return gate.volumes > 1; }, 60s));
         EXPECT_EQ(seconds(p), at);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gate.reset();
    auto recorder = std::make_shared<Recorder>();
    auto pipeline =
        backend->makePipeline(MediaRequest{*URL::parse(fileUrl("long.mp4")), {}}, recorder);
    ASSERT_TRUE(recorder->waitFor(1));
    ASSERT_EQ(recorder->reports(), std::vector<std::string>{"ready"});
    pipeline->setRate(1);
    ASSERT_TRUE(gate.framesPass(2));
    // Held in the turn that sets the volume; frames still pass the flip and reach the sink.
    pipeline->setVolume(0.5);
    ASSERT_TRUE(gate.waitUntil([&] { return gate.volumes > 0; }, 60s));
    ASSERT_TRUE(gate.framesPass(2));
    c.ask(*pipeline);
    const double at = seconds(*pipeline);
    ASSERT_TRUE(gate.framesPass(3));
    c.whileHeld(*pipeline, at);
    gate.letGo();
    c.afterwards(*pipeline, at);
    pipeline->stop();
    EXPECT_EQ(recorder->reports(), std::vector<std::string>{"ready"});
  }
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

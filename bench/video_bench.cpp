// Video through the player against a bare GStreamer pipeline in one run, and frame pacing at a
// display's refresh rate.
//
// Delivery: both sides play the same 1080p clip in real time (their sinks follow the clock)
// and copy every BGRA frame out of GStreamer, so what differs is the CPU time each spends; the
// figure is process CPU time per clip. Pacing: a 30 fps clip is asked for its frame one refresh
// ahead on every tick of a 60 Hz display link for ten seconds; a frame is on time when its
// presentation time is within one refresh period of the time asked for. Memory: texture
// players of the 1080p clip are created through the plugin, shown a frame and disposed in a
// row; the resident set after fifty is set against its growth after one in the same run.
// Stalled sources: three players whose HTTP server takes the request and never answers, then
// a local clip; the time from its creation to its initialisation is set against the same
// clip's with nothing stalled, in the same run. A cut clip: how long after the last moment it
// can play its failure comes. Create and dispose while loading: twelve texture players of the
// 1080p clip are made at once through the plugin and told to play, then disposed 0.1 to 0.3 s
// later while they still load; the longest any one call held the main thread is set against
// the same players disposed once they play, in the same run.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/env/env.h"
#include "platform/foundation/notifications.h"
#include "platform/media/clip_maker.h"
#include "platform/media/display_link.h"
#include "platform/media/gst_backend.h"
#include "platform/media/media.h"
#include "plugins/video_player/video_player_plugin.h"
#include "testing/fake_services.h"
#include "testing/process_usage.h"
#include "testing/temp_dir.h"

namespace {

namespace media = platform::media;

struct Clips {
  testkit::TempDir dir{"razivozev-video-bench"};
  std::filesystem::path hd = dir.path() / "hd.mp4";
  std::filesystem::path pacing = dir.path() / "pacing.mp4";
  std::string error;
  bool ok = false;
};

Clips& clips() {
  static Clips c;
  static const bool made = [] {
    media::ClipPlan hd;
    hd.width = 1920;
    hd.height = 1080;
    hd.fps = 30;
    hd.frames = 60;
    hd.bitrate = 6000000;
    media::ClipPlan pacing;
    pacing.width = 640;
    pacing.height = 360;
    pacing.fps = 30;
    pacing.frames = 330;
    c.ok = media::makeClip(c.hd, hd, &c.error) && media::makeClip(c.pacing, pacing, &c.error);
    return true;
  }();
  (void)made;
  return c;
}

// Runs the main queue's reports, then rests until the next refresh of a 60 Hz display.
void pump() {
  platform::RunLoop::runFor(0);
  std::this_thread::sleep_for(std::chrono::microseconds(16667));
}

// Same file, decoder and conversion, an application sink on the clock that lets the decoder
// skip late frames as the player's does; each frame copied out.
size_t playBare(const std::filesystem::path& file) {
  const std::string launch = "filesrc location=\"" + file.string() +
                             "\" ! qtdemux ! h264parse ! avdec_h264 ! videoconvert ! "
                             "video/x-raw,format=BGRA ! appsink name=sink sync=true qos=true";
  GstElement* pipeline = gst_parse_launch(launch.c_str(), nullptr);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  size_t frames = 0;
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      platform::Bytes copy(map.data, map.data + map.size);
      benchmark::DoNotOptimize(copy.data());
      gst_buffer_unmap(buffer, &map);
      ++frames;
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return frames;
}

// The player: the same clip through an item, a player and a video output, played to its end.
size_t playThroughPlayer(const std::filesystem::path& file) {
  auto url = platform::URL::fileURL(file);
  auto item = media::AVPlayerItem::playerItemWithAsset(media::AVURLAsset::URLAssetWithURL(*url));
  auto output = media::AVPlayerItemVideoOutput::initWithOutputSettings(platform::Value::map());
  item->addOutput(output);
  std::atomic<bool> ended{false};
  auto token = platform::Env::current().notifications->addObserver(
      media::AVPlayerItemDidPlayToEndTimeNotification, item, nullptr,
      [&](const platform::Notification&) { ended = true; });
  auto player = media::AVPlayer::playerWithPlayerItem(item);
  while (item->status() == media::AVPlayerItemStatus::Unknown) pump();
  player->play();
  std::set<int64_t> seen;  // presentation times: buffers' addresses get reused
  size_t frames = 0;
  const double deadline = platform::Env::current().clock->uptime() + 30;
  while (!ended && platform::Env::current().clock->uptime() < deadline) {
    media::CMTime at;
    if (output->copyPixelBufferForItemTime(player->currentTime(), &at)) {
      frames += seen.insert(static_cast<int64_t>(media::CMTimeGetSeconds(at) * 1e6)).second;
    }
    pump();
  }
  player->replaceCurrentItemWithPlayerItem(nullptr);
  return frames;
}

void BM_DeliverBare1080p(benchmark::State& state) {
  if (!clips().ok) return state.SkipWithError(clips().error.c_str());
  size_t frames = 0;
  for (auto _ : state) frames = playBare(clips().hd);
  state.counters["frames"] = static_cast<double>(frames);
}

void BM_DeliverThroughPlayer1080p(benchmark::State& state) {
  if (!clips().ok) return state.SkipWithError(clips().error.c_str());
  size_t frames = 0;
  for (auto _ : state) frames = playThroughPlayer(clips().hd);
  state.counters["frames"] = static_cast<double>(frames);
}

void BM_Pacing60HzWith30fpsClip(benchmark::State& state) {
  if (!clips().ok) return state.SkipWithError(clips().error.c_str());
  for (auto _ : state) {
    auto url = platform::URL::fileURL(clips().pacing);
    auto item = media::AVPlayerItem::playerItemWithAsset(media::AVURLAsset::URLAssetWithURL(*url));
    auto output = media::AVPlayerItemVideoOutput::initWithOutputSettings(platform::Value::map());
    item->addOutput(output);
    auto player = media::AVPlayer::playerWithPlayerItem(item);
    while (item->status() == media::AVPlayerItemStatus::Unknown) pump();
    player->play();
    while (media::CMTimeGetSeconds(player->currentTime()) <= 0) pump();

    auto link = media::CVDisplayLink::createWithActiveCGDisplays(60);
    const double period = link->refreshPeriod();
    std::mutex mu;
    size_t ticks = 0, shown = 0, onTime = 0;
    std::set<int64_t> numbers;
    link->setOutputCallback([&] {
      // What a texture's copy does: ask for the frame of the next refresh.
      const double target = media::CACurrentMediaTime() + period;
      const media::CMTime itemTime = output->itemTimeForHostTime(target);
      std::lock_guard lock(mu);
      ++ticks;
      if (!output->hasNewPixelBufferForItemTime(itemTime)) return;
      media::CMTime shownAt;
      if (auto f = output->copyPixelBufferForItemTime(itemTime, &shownAt)) {
        ++shown;
        numbers.insert(f->width > 0 ? media::readFrameNumber(*f) : -1);
        if (std::fabs(media::CMTimeGetSeconds(shownAt) - media::CMTimeGetSeconds(itemTime)) <=
            period) {
          ++onTime;
        }
      }
    });
    const double start = media::CACurrentMediaTime();
    const double startItem = media::CMTimeGetSeconds(player->currentTime());
    link->start();
    while (media::CACurrentMediaTime() - start < 10) pump();
    link->stop();
    const double endItem = media::CMTimeGetSeconds(player->currentTime());
    player->replaceCurrentItemWithPlayerItem(nullptr);
    std::lock_guard lock(mu);
    // Frame numbers wrap at 256 (eight bars), so drops are counted from the time played.
    const double expected = std::floor((endItem - startItem) * 30);
    state.counters["ticks"] = static_cast<double>(ticks);
    state.counters["shown"] = static_cast<double>(shown);
    state.counters["on_time_pct"] = shown ? 100.0 * static_cast<double>(onTime) / shown : 0;
    state.counters["dropped"] = std::max(0.0, expected - static_cast<double>(shown));
  }
}

// Bytes resident now, and the peak so far.
double residentMB() { return static_cast<double>(testkit::residentBytes()) / 1048576.0; }
double peakResidentMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// How long each disposal held the main thread, in milliseconds.
std::vector<double>& disposeMilliseconds() {
  static std::vector<double> d;
  return d;
}

// Creates `count` texture players of `file` one after another; each shows a frame on its
// texture and is disposed before the next is made.
void createShowAndDispose(const std::filesystem::path& file, int count) {
  namespace vp = plugins::video_player;
  auto engine = platform::flutter::FlutterEngine::initWithName("razivozev");
  vp::VideoPlayerPlugin::registerWithRegistrar(engine->registrarForPlugin("VideoPlayerPlugin"));
  auto plugin = std::static_pointer_cast<vp::VideoPlayerPlugin>(
      engine->valuePublishedByPlugin("VideoPlayerPlugin"));
  const std::string url = platform::URL::fileURL(file)->string();
  for (int i = 0; i < count; ++i) {
    const auto ids = plugin->createForTextureView(vp::CreationOptions{url, {}});
    const double deadline = platform::Env::current().clock->uptime() + 30;
    while (engine->textureFrames(ids.textureId).copied == 0 &&
           platform::Env::current().clock->uptime() < deadline) {
      pump();
    }
    auto it = plugin->playersByIdentifier().find(ids.playerId);
    if (it == plugin->playersByIdentifier().end()) continue;
    vp::FVPError ignored;
    const auto disposing = std::chrono::steady_clock::now();
    it->second->disposeWithError(ignored);
    disposeMilliseconds().push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - disposing)
            .count());
    engine->waitForRasterIdle();
    platform::RunLoop::runFor(0);
  }
  engine->waitForRasterIdle();
  platform::RunLoop::runFor(0);
}

void BM_CreateAndDisposeTexturePlayers1080p(benchmark::State& state) {
  if (!clips().ok) return state.SkipWithError(clips().error.c_str());
  for (auto _ : state) {
    // Code and caches that the first player loads are not the players' own.
    createShowAndDispose(clips().hd, 1);
    const double start = residentMB();
    createShowAndDispose(clips().hd, 1);
    const double afterOne = residentMB();
    disposeMilliseconds().clear();
    createShowAndDispose(clips().hd, 50);
    const double afterFifty = residentMB();
    const auto& d = disposeMilliseconds();
    if (!d.empty()) {
      double sum = 0;
      for (double ms : d) sum += ms;
      state.counters["dispose_main_thread_ms_mean"] = sum / static_cast<double>(d.size());
      state.counters["dispose_main_thread_ms_max"] = *std::max_element(d.begin(), d.end());
    }
    state.counters["one_player_MB"] = afterOne - start;
    state.counters["fifty_players_MB"] = afterFifty - afterOne;
    state.counters["peak_rss_MB"] = peakResidentMB();
  }
}

// Seconds from the creation of a platform-view player of `file` to its initialisation.
double secondsToInitialize(plugins::video_player::VideoPlayerPlugin& plugin,
                           const std::string& url) {
  auto& clock = *platform::Env::current().clock;
  const double start = clock.uptime();
  const int64_t id = plugin.createForPlatformView(plugins::video_player::CreationOptions{url, {}});
  const double deadline = start + 60;
  for (;;) {
    auto it = plugin.playersByIdentifier().find(id);
    if (it == plugin.playersByIdentifier().end()) return -1;
    if (it->second->isInitialized()) break;
    if (clock.uptime() > deadline) return -1;
    platform::RunLoop::runFor(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double spent = clock.uptime() - start;
  plugins::video_player::FVPError ignored;
  plugin.playersByIdentifier().find(id)->second->disposeWithError(ignored);
  platform::RunLoop::runFor(0);
  return spent;
}

void BM_LocalClipAfterThreeStalledSources(benchmark::State& state) {
  if (!clips().ok) return state.SkipWithError(clips().error.c_str());
  if (!media::gstHasElements({"souphttpsrc"})) return state.SkipWithError("no HTTP source");
  namespace vp = plugins::video_player;
  auto engine = platform::flutter::FlutterEngine::initWithName("razivozev");
  vp::VideoPlayerPlugin::registerWithRegistrar(engine->registrarForPlugin("VideoPlayerPlugin"));
  auto plugin = std::static_pointer_cast<vp::VideoPlayerPlugin>(
      engine->valuePublishedByPlugin("VideoPlayerPlugin"));
  const std::string local = platform::URL::fileURL(clips().pacing)->string();
  // Code and caches the first player loads are not the clip's own.
  secondsToInitialize(*plugin, local);
  double worst = 0;
  for (auto _ : state) {
    const double alone = secondsToInitialize(*plugin, local);
    testkit::FakeServices server;
    server.respond("GET", "/stalled/.*", [](const testkit::RecordedRequest&) {
      testkit::ScriptedReply reply;
      reply.hang = true;
      return reply;
    });
    std::vector<int64_t> stalled;
    for (int i = 0; i < 3; ++i) {
      stalled.push_back(plugin->createForPlatformView(
          vp::CreationOptions{server.url("/stalled/s" + std::to_string(i) + ".mp4"), {}}));
    }
    server.waitForRequests(3, 20);
    const double afterStalled = secondsToInitialize(*plugin, local);
    for (int64_t id : stalled) {
      auto it = plugin->playersByIdentifier().find(id);
      if (it == plugin->playersByIdentifier().end()) continue;
      vp::FVPError ignored;
      it->second->disposeWithError(ignored);
    }
    platform::RunLoop::runFor(0);
    worst = std::max(worst, afterStalled);
    state.counters["alone_ms"] += alone * 1000;
    state.counters["after_stalled_ms"] += afterStalled * 1000;
  }
  state.counters["alone_ms"].flags = benchmark::Counter::kAvgIterations;
  state.counters["after_stalled_ms"].flags = benchmark::Counter::kAvgIterations;
  state.counters["worst_after_stalled_ms"] = worst * 1000;
}

// A file cut to half its bytes, index first, played from the start: from play to the item's
// failure, set against the furthest position the player reached; "late" is how long after the
// last moment it could play the failure came.
void BM_ClipCutInHalfFailsAtTheCut(benchmark::State& state) {
  if (!clips().ok) return state.SkipWithError(clips().error.c_str());
  namespace vp = plugins::video_player;
  const auto cut = clips().dir.path() / "cut.mp4";
  {
    std::ifstream in(clips().pacing, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() / 2);
  }
  auto engine = platform::flutter::FlutterEngine::initWithName("razivozev");
  vp::VideoPlayerPlugin::registerWithRegistrar(engine->registrarForPlugin("VideoPlayerPlugin"));
  auto plugin = std::static_pointer_cast<vp::VideoPlayerPlugin>(
      engine->valuePublishedByPlugin("VideoPlayerPlugin"));
  auto& clock = *platform::Env::current().clock;
  double worst = -std::numeric_limits<double>::infinity();
  for (auto _ : state) {
    const int64_t id = plugin->createForPlatformView(
        vp::CreationOptions{platform::URL::fileURL(cut)->string(), {}});
    auto player = [&]() -> std::shared_ptr<vp::FVPVideoPlayer> {
      auto it = plugin->playersByIdentifier().find(id);
      return it == plugin->playersByIdentifier().end() ? nullptr : it->second;
    };
    const double created = clock.uptime();
    while (player() && !player()->isInitialized() && clock.uptime() < created + 60) {
      platform::RunLoop::runFor(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!player() || !player()->isInitialized()) return state.SkipWithError("not initialised");
    vp::FVPError error;
    player()->playWithError(error);
    const double played = clock.uptime();
    int64_t reached = 0;
    auto failed = [&] {
      auto item = player()->player()->currentItem();
      return item && item->status() == media::AVPlayerItemStatus::Failed;
    };
    while (!failed() && clock.uptime() < played + 60) {
      reached = std::max(reached, player()->position(error));
      platform::RunLoop::runFor(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double spent = clock.uptime() - played;
    if (!failed()) return state.SkipWithError("the cut clip never failed");
    const double late = spent - reached / 1000.0;
    worst = std::max(worst, late);
    state.counters["play_to_failure_ms"] += spent * 1000;
    state.counters["reached_ms"] += static_cast<double>(reached);
    state.counters["late_ms"] += late * 1000;
    player()->disposeWithError(error);
    platform::RunLoop::runFor(0);
  }
  for (const char* name : {"play_to_failure_ms", "reached_ms", "late_ms"}) {
    state.counters[name].flags = benchmark::Counter::kAvgIterations;
  }
  state.counters["worst_late_ms"] = worst * 1000;
}

// One call on the main thread: how long it took, and how much of that the thread spent
// waiting (on a lock, a join, a call that blocks) rather than running or ready to run, in
// milliseconds. On a loaded machine the two differ by the processor time the thread did not
// get.
struct Call {
  double took = 0;
  double waited = 0;
};
struct MainThreadWaits {
  std::vector<Call> create, dispose;
};
double longest(const std::vector<Call>& calls, double Call::*field) {
  double out = 0;
  for (const auto& c : calls) out = std::max(out, c.*field);
  return out;
}
double median(const std::vector<Call>& calls, double Call::*field) {
  std::vector<double> d;
  for (const auto& c : calls) d.push_back(c.*field);
  if (d.empty()) return 0;
  std::sort(d.begin(), d.end());
  return d[d.size() / 2];
}

// This thread's time on a processor and waiting for one, in nanoseconds.
std::pair<double, double> scheduledNanos() {
  double running = 0, runnable = 0;
  std::ifstream("/proc/thread-self/schedstat") >> running >> runnable;
  return {running, runnable};
}

template <class F>
Call timed(F&& f) {
  const auto [running, runnable] = scheduledNanos();
  const auto start = std::chrono::steady_clock::now();
  f();
  const double took =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  const auto [runningAfter, runnableAfter] = scheduledNanos();
  const double waited = took - (runningAfter - running) - (runnableAfter - runnable);
  return {took / 1e6, std::max(0.0, waited) / 1e6};
}

// Twelve players made and told to play at once, as a screen of clips does; disposed `after`
// seconds later, or once every one of them plays when `after` is negative.
void createTwelveAndDispose(plugins::video_player::VideoPlayerPlugin& plugin,
                            platform::flutter::FlutterEngine& engine, const std::string& url,
                            double after, MainThreadWaits& waits) {
  namespace vp = plugins::video_player;
  auto& clock = *platform::Env::current().clock;
  std::vector<std::shared_ptr<vp::FVPVideoPlayer>> players;
  for (int i = 0; i < 12; ++i) {
    vp::TexturePlayerIds ids{};
    waits.create.push_back(timed([&] {
      ids = plugin.createForTextureView(vp::CreationOptions{url, {}});
    }));
    auto it = plugin.playersByIdentifier().find(ids.playerId);
    if (it == plugin.playersByIdentifier().end()) continue;
    vp::FVPError ignored;
    it->second->playWithError(ignored);
    players.push_back(it->second);
  }
  const double start = clock.uptime();
  auto playing = [&] {
    for (const auto& p : players) {
      vp::FVPError ignored;
      if (!p->isInitialized() || p->position(ignored) <= 0) return false;
    }
    return true;
  };
  while (after >= 0 ? clock.uptime() - start < after : !playing() && clock.uptime() - start < 60) {
    platform::RunLoop::runFor(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const auto& p : players) {
    vp::FVPError ignored;
    waits.dispose.push_back(timed([&] { p->disposeWithError(ignored); }));
  }
  players.clear();
  engine.waitForRasterIdle();
  // The teardowns of one round are not the next round's load.
  const double settle = clock.uptime();
  while (clock.uptime() - settle < 1) {
    platform::RunLoop::runFor(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void BM_CreateAndDisposeTwelveWhileLoading1080p(benchmark::State& state) {
  if (!clips().ok) return state.SkipWithError(clips().error.c_str());
  namespace vp = plugins::video_player;
  auto engine = platform::flutter::FlutterEngine::initWithName("razivozev");
  vp::VideoPlayerPlugin::registerWithRegistrar(engine->registrarForPlugin("VideoPlayerPlugin"));
  auto plugin = std::static_pointer_cast<vp::VideoPlayerPlugin>(
      engine->valuePublishedByPlugin("VideoPlayerPlugin"));
  const std::string url = platform::URL::fileURL(clips().hd)->string();
  // Code and caches that the first players load are not the calls' own.
  MainThreadWaits warm;
  createTwelveAndDispose(*plugin, *engine, url, -1, warm);
  for (auto _ : state) {
    MainThreadWaits loading, playing;
    for (double after : {0.1, 0.2, 0.3})
      createTwelveAndDispose(*plugin, *engine, url, after, loading);
    createTwelveAndDispose(*plugin, *engine, url, -1, playing);
    state.counters["loading_create_ms_max"] = longest(loading.create, &Call::took);
    state.counters["loading_create_ms_median"] = median(loading.create, &Call::took);
    state.counters["loading_create_waited_ms_max"] = longest(loading.create, &Call::waited);
    state.counters["loading_dispose_ms_max"] = longest(loading.dispose, &Call::took);
    state.counters["loading_dispose_ms_median"] = median(loading.dispose, &Call::took);
    state.counters["loading_dispose_waited_ms_max"] = longest(loading.dispose, &Call::waited);
    state.counters["playing_create_ms_max"] = longest(playing.create, &Call::took);
    state.counters["playing_dispose_ms_max"] = longest(playing.dispose, &Call::took);
    state.counters["playing_dispose_waited_ms_max"] = longest(playing.dispose, &Call::waited);
  }
}

BENCHMARK(BM_DeliverBare1080p)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(3);
BENCHMARK(BM_DeliverThroughPlayer1080p)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(3);
BENCHMARK(BM_Pacing60HzWith30fpsClip)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CreateAndDisposeTexturePlayers1080p)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LocalClipAfterThreeStalledSources)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ClipCutInHalfFailsAtTheCut)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CreateAndDisposeTwelveWhileLoading1080p)->Unit(benchmark::kMillisecond)->Iterations(1);

// Prints the player's CPU time per clip against the bare pipeline's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.benchmark_name().find("Bare") != std::string::npos) bare_ = r.GetAdjustedCPUTime();
      if (r.benchmark_name().find("ThroughPlayer") != std::string::npos) {
        player_ = r.GetAdjustedCPUTime();
      }
      if (r.benchmark_name().find("WhileLoading") != std::string::npos) {
        auto value = [&](const char* name) {
          auto it = r.counters.find(name);
          return it == r.counters.end() ? 0.0 : it->second.value;
        };
        loadingCreate_ = value("loading_create_ms_max");
        loadingDispose_ = value("loading_dispose_ms_max");
        loadingCreateWaited_ = value("loading_create_waited_ms_max");
        loadingDisposeWaited_ = value("loading_dispose_waited_ms_max");
        playingDispose_ = value("playing_dispose_ms_max");
        haveWaits_ = true;
      }
      if (r.benchmark_name().find("CreateAndDisposeTexture") != std::string::npos) {
        auto one = r.counters.find("one_player_MB");
        auto fifty = r.counters.find("fifty_players_MB");
        if (one != r.counters.end() && fifty != r.counters.end()) {
          oneMB_ = one->second.value;
          fiftyMB_ = fifty->second.value;
          haveMemory_ = true;
        }
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (bare_ > 0 && player_ > 0) {
      std::printf("player / bare pipeline CPU time per 1080p clip: %.2fx (target at most 1.1x)\n",
                  player_ / bare_);
    }
    if (haveMemory_) {
      std::printf(
          "resident growth over 50 created and disposed 1080p texture players: %.1f MB "
          "(one player: %.1f MB)\n",
          fiftyMB_, oneMB_);
    }
    if (haveWaits_) {
      std::printf(
          "longest main-thread time per call, twelve 1080p players at once, while loading: "
          "create %.1f ms (%.1f ms of it waiting), dispose %.1f ms (%.1f ms waiting); disposing "
          "playing players: %.1f ms (goal under 16 ms)\n",
          loadingCreate_, loadingCreateWaited_, loadingDispose_, loadingDisposeWaited_,
          playingDispose_);
    }
  }

 private:
  double loadingCreate_ = 0, loadingDispose_ = 0, loadingCreateWaited_ = 0,
         loadingDisposeWaited_ = 0, playingDispose_ = 0;
  bool haveWaits_ = false;
  double bare_ = 0;
  double player_ = 0;
  double oneMB_ = 0;
  double fiftyMB_ = 0;
  bool haveMemory_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!media::gstAvailable()) {
    std::fprintf(stderr, "GStreamer is not available\n");
    return 0;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

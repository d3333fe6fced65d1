// The application's main job: "logEvent" messages on the analytics channel, through the codec,
// the plugin and the facade, to committed raw events — against the engine-level road
// (APMAnalytics to a committed raw event) in the same run, both with syncing off so that the
// figure is the CPU cost rather than the disk's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include "analytics/analytics.h"
#include "core/app.h"
#include "core/options.h"
#include "measurement/engine/analytics.h"
#include "measurement/engine/measurement.h"
#include "measurement/storage/database.h"
#include "platform/flutter/engine.h"
#include "plugins/framework/analytics_plugin.h"
#include "testing/dart_peer.h"

namespace {

namespace fs = std::filesystem;
namespace pigeon = platform::flutter::pigeon;
using platform::Value;

// A private home and no reachable services, fixed before anything reads the environment.
const bool environmentSet = [] {
  std::string tmpl = (fs::temp_directory_path() / "app_bench.XXXXXX").string();
  ::setenv("RAZIVOZEV_HOME", ::mkdtemp(tmpl.data()), 1);
  ::setenv("RAZIVOZEV_SERVICES", "http://127.0.0.1:9", 1);
  return true;
}();

Value sampleParameters(int64_t i) {
  return Value{{"level", i % 100}, {"mode", "hard"}, {"score", 3.5}};
}

void waitForWorker() {
  std::promise<void> done;
  APMAnalytics::queueOperationWithBlock([&done] {
    APMMeasurement::sharedInstance()->scheduler()->workerQueue()->async(
        [&done] { done.set_value(); });
  });
  done.get_future().wait();
}

struct App {
  std::shared_ptr<platform::flutter::FlutterEngine> engine;
  std::shared_ptr<testkit::DartPeer> peer;
  std::string channel;
};

// One application: the engine with the analytics plugin, the default instance configured
// (which starts measurement through the facade), syncing off.
App& app() {
  static App* instance = [] {
    (void)environmentSet;
    auto* a = new App;
    a->engine = platform::flutter::FlutterEngine::initWithName("razivozev");
    a->peer = testkit::DartPeer::attach(a->engine);
    a->engine->runWithEntrypoint();
    plugins::framework::RozororuAnalyticsPlugin::registerWithRegistrar(
        a->engine->registrarForPlugin("RozororuAnalyticsPlugin"));
    auto options = std::make_shared<RZROptions>(std::string("1:1234567890:ios:feedc0de"),
                                                std::string("123456"));
    options->setAPIKey(std::string("Arazivozev-bench-key-000000000000000000"));
    options->setProjectID(std::string("bench-project"));
    RZRApp::configureWithOptions(options);
    waitForWorker();
    APMMeasurement::sharedInstance()->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [] {
      sqlite3_exec(APMMeasurement::sharedInstance()->database()->store()->sqliteHandle(),
                   "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    });
    a->channel = pigeon::channelName(plugins::framework::kAnalyticsPackage,
                                     "RozororuAnalyticsHostApi", "logEvent");
    return a;
  }();
  return *instance;
}

void BM_ChannelToCommittedRawEvent(benchmark::State& state) {
  App& a = app();
  auto codec = plugins::framework::RozororuAnalyticsMessagesPigeonCodec::sharedInstance();
  int64_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 20; ++k) {
      Value event{{"eventName", "level_complete"}, {"parameters", sampleParameters(i++)}};
      auto reply = a.peer->send(a.channel, *codec->encode(Value::list({event})));
      benchmark::DoNotOptimize(reply);
    }
    waitForWorker();
  }
  state.SetItemsProcessed(state.iterations() * 20);
}

void BM_EngineRoadToCommittedRawEvent(benchmark::State& state) {
  app();
  int64_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 20; ++k) {
      APMAnalytics::logEventWithName("level_complete", sampleParameters(i++));
    }
    waitForWorker();
  }
  state.SetItemsProcessed(state.iterations() * 20);
}

BENCHMARK(BM_ChannelToCommittedRawEvent)->UseRealTime();
BENCHMARK(BM_EngineRoadToCommittedRawEvent)->UseRealTime();

// Prints the channel road against the engine road.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const std::string name = run.benchmark_name();
      const double perItem = run.GetAdjustedRealTime() / 20.0;
      if (name.find("Channel") != std::string::npos) channel_ = perItem;
      if (name.find("EngineRoad") != std::string::npos) engine_ = perItem;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (channel_ > 0 && engine_ > 0) {
      std::printf("channel road / engine road: %.2fx (target at most 1.5x)\n", channel_ / engine_);
    }
  }

 private:
  double channel_ = 0, engine_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  // The engine's threads live on; skip static destruction.
  std::_Exit(0);
}

// The engine's whole road on a slow disk, in one run: bursts of 1,000 public events through
// APMAnalytics to committed raw events, with every flush of the database delayed by 4 ms as a
// busy disk or a laptop's hard disk takes it, against
// - the same road where a flush costs nothing (the home is on /dev/shm when the machine has it);
// - a bare insert that commits with a flush of its own (the rollback journal, full syncing) on
//   the same slow disk.
// The delay and the flush count come from a SQLite file system of the benchmark's own, so the
// figures do not depend on the machine's disk. Goals: fewer than 0.5 flushes per event, a burst
// of 1,000 events committed within 1 s, and the slow road within 2x of the fast one.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "bench/engine_support.h"
#include "measurement/engine/analytics.h"
#include "measurement/engine/measurement.h"
#include "testing/sqlite_vfs.h"

namespace {

namespace fs = std::filesystem;
constexpr int kBurst = 1000;
constexpr auto kSlowFlush = std::chrono::milliseconds(4);

const fs::path& home() {
  static const fs::path path = [] {
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                              ? fs::path("/dev/shm")
                              : fs::temp_directory_path();
    std::string tmpl = (base / "slow_disk_bench.XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return path;
}

// Made the default before the engine opens its database, so every file of it goes through.
testkit::SqliteTestVfs& disk() {
  static testkit::SqliteTestVfs vfs;
  return vfs;
}

using bench::waitForWorker;

void startOnce() {
  static bool started = [] {
    disk();
    APMAnalytics::startWithAppID("1:1234567890:macos:feedc0de", "app", platform::Value::map());
    APMAnalytics::setAnalyticsEnabled(true);
    waitForWorker();
    return true;
  }();
  (void)started;
}

void roadBurst(benchmark::State& state, std::chrono::microseconds flush) {
  startOnce();
  disk().setSyncDelay(flush);
  disk().resetSyncs();
  int64_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < kBurst; ++k) {
      APMAnalytics::logEventWithName(
          "level_step", platform::Value{{platform::Value("step"), platform::Value(i++)},
                                        {platform::Value("mode"), platform::Value("hard")}});
    }
    waitForWorker();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.counters["flushes_per_event"] =
      static_cast<double>(disk().syncs()) / static_cast<double>(state.iterations() * kBurst);
  disk().setSyncDelay(std::chrono::microseconds(0));
}

void BM_RoadBurstOnSlowDisk(benchmark::State& state) { roadBurst(state, kSlowFlush); }
void BM_RoadBurstFlushFree(benchmark::State& state) {
  roadBurst(state, std::chrono::microseconds(0));
}

// One row committed per event with a flush of its own, as a store without the log commits.
void BM_BareFlushedInsertOnSlowDisk(benchmark::State& state) {
  startOnce();
  const std::string path = (home() / "bare.sql").string();
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;", nullptr, nullptr,
               nullptr);
  sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS raw_events (name TEXT, timestamp REAL, data BLOB)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO raw_events VALUES ('level_step', ?, ?)", -1, &st, nullptr);
  const std::string data(60, 'x');
  double t = 1800000000;
  disk().setSyncDelay(kSlowFlush);
  disk().resetSyncs();
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    sqlite3_bind_double(st, 1, t++);
    sqlite3_bind_blob(st, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["flushes_per_event"] =
      static_cast<double>(disk().syncs()) / static_cast<double>(state.iterations());
  disk().setSyncDelay(std::chrono::microseconds(0));
  sqlite3_finalize(st);
  sqlite3_close(db);
}

BENCHMARK(BM_RoadBurstOnSlowDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RoadBurstFlushFree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BareFlushedInsertOnSlowDisk)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(100);

// Prints events per second of each case and the ratios the goals name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const double items = run.counters.count("items_per_second")
                               ? static_cast<double>(run.counters.at("items_per_second"))
                               : 0;
      perSecond_[run.run_name.function_name] = items;
      if (run.counters.count("flushes_per_event")) {
        flushes_[run.run_name.function_name] = run.counters.at("flushes_per_event");
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print() const {
    auto get = [](const std::map<std::string, double>& m, const char* key) {
      auto it = m.find(key);
      return it == m.end() ? 0.0 : it->second;
    };
    const double slow = get(perSecond_, "BM_RoadBurstOnSlowDisk");
    const double fast = get(perSecond_, "BM_RoadBurstFlushFree");
    const double bare = get(perSecond_, "BM_BareFlushedInsertOnSlowDisk");
    std::printf(
        "events committed per second: road on a slow disk %.0f, flush-free %.0f, bare "
        "flushed insert on the slow disk %.0f\n",
        slow, fast, bare);
    std::printf("flushes per event: road on a slow disk %.3f (goal < 0.5), bare insert %.2f\n",
                get(flushes_, "BM_RoadBurstOnSlowDisk"),
                get(flushes_, "BM_BareFlushedInsertOnSlowDisk"));
    if (slow > 0) {
      std::printf("a burst of %d events on a slow disk: %.2f s (goal < 1 s)\n", kBurst,
                  kBurst / slow);
    }
    if (slow > 0 && fast > 0) {
      std::printf("road on a slow disk / flush-free road: %.2fx (goal < 2x)\n", fast / slow);
    }
    if (slow > 0 && bare > 0) {
      std::printf("road on a slow disk / bare flushed insert: %.2fx the events per second\n",
                  slow / bare);
    }
  }

 private:
  std::map<std::string, double> perSecond_;
  std::map<std::string, double> flushes_;
};

}  // namespace

int main(int argc, char** argv) {
  ::setenv("RAZIVOZEV_HOME", home().c_str(), 1);
  // Uploads, if any start, go to a closed loopback port.
  ::setenv("RAZIVOZEV_SERVICES", "http://127.0.0.1:9", 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print();
  benchmark::Shutdown();
  fs::remove_all(home());
  return 0;
}

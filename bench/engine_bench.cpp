// The engine's main road against bare baselines measured in the same run:
// - entry: a public event from APMAnalytics's call to the worker queue's hand-over (the engine
//   disabled, so the road stops at its first step), against a bare hop of the same parameter
//   map through three serial queues;
// - road: public events through APMAnalytics to a committed raw event, against a bare
//   exclusive-transaction insert of the same bytes on the same file and settings, with 1,000
//   and 100,000 rows already stored, durable and with syncing off.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <string>

#include "bench/engine_support.h"
#include "measurement/base/file_locations.h"
#include "measurement/engine/analytics.h"
#include "measurement/storage/database.h"
#include "platform/dispatch/dispatch.h"
#include "platform/env/env.h"

namespace {

namespace fs = std::filesystem;

// The first call creates the folder and later calls return the same path, so main can set the
// environment variable from it and delete it at the end. mkdtemp fills in the X letters in place,
// which is why the template is a mutable string.
const fs::path& home() {
  static const fs::path path = [] {
    std::string tmpl = (fs::temp_directory_path() / "engine_bench.XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return path;
}

// The level cycles through 0 to 99 (i = 250 gives 50). Both the entry benchmark and its three-hop
// baseline build their parameters here inside the timed loop, so that cost falls on both sides.
platform::Value sampleParameters(int64_t i) {
  return platform::Value{{platform::Value("level"), platform::Value(i % 100)},
                         {platform::Value("mode"), platform::Value("hard")},
                         {platform::Value("score"), platform::Value(3.5)}};
}

using bench::waitForWorker;

// The static's initialiser runs once per process, so whichever benchmark comes first starts the
// engine, even under a filter. The wait keeps the work queued by the start out of the timings.
void startOnce() {
  static bool started = [] {
    APMAnalytics::startWithAppID("1:1234567890:macos:feedc0de", "app", platform::Value::map());
    waitForWorker();
    return true;
  }();
  (void)started;
}

// Goes through the analytics queue and then the worker queue before returning, so the caller's
// timed loop starts behind the work already queued there. `done` is captured by reference, which
// holds because this function blocks until it is set.
void setEnabled(bool enabled) {
  APMAnalytics::setAnalyticsEnabled(enabled);
  std::promise<void> done;
  APMAnalytics::queue()->async([&done] {
    APMMeasurement::sharedInstance()->scheduler()->workerQueue()->async(
        [&done] { done.set_value(); });
  });
  done.get_future().wait();
}

// The engine's own connection, so the baseline writes to the same file with the same settings.
// Callers here use it only inside onWorker.
sqlite3* handle() { return APMMeasurement::sharedInstance()->database()->store()->sqliteHandle(); }

// Callers capture locals by reference and use the results right afterwards, so they rely on `work`
// having finished when this returns.
void onWorker(const std::function<void()>& work) {
  APMMeasurement::sharedInstance()->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", work);
}

// Fills raw_events up to `rows` rows straight through SQL.
void fillRawEvents(int64_t rows) {
  onWorker([rows] {
    sqlite3* db = handle();
    // Rows left by an earlier benchmark go first, so each case starts from exactly the requested
    // count.
    sqlite3_exec(db, "DELETE FROM raw_events", nullptr, nullptr, nullptr);
    // One transaction around the whole fill means a single commit instead of up to 100,000.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO raw_events (metadata_fingerprint, name, timestamp, data, "
                       "is_realtime) VALUES (1, 'level_complete', ?, x'0a0b0a056c6576656c180c', 0)",
                       -1, &st, nullptr);
    for (int64_t i = 0; i < rows; ++i) {
      // Timestamps rise by one second per row: with 1,000 rows they run from 1700000000 to
      // 1700000999.
      sqlite3_bind_double(st, 1, 1700000000.0 + static_cast<double>(i));
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  });
}

// SQLite keeps this setting per connection and does not store it in the file, so it must be set on
// the engine's connection. It lasts until the next call, which is why each road case sets it
// again.
void setSynchronous(bool durable) {
  onWorker([durable] {
    sqlite3_exec(handle(), durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF", nullptr,
                 nullptr, nullptr);
  });
}

// The 100 events share one wait, which spreads the cost of waiting thinly. The engine stays
// disabled afterwards, so the road benchmark has to enable it again.
void BM_EntryToWorker(benchmark::State& state) {
  startOnce();
  setEnabled(false);
  int64_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 100; ++k)
      APMAnalytics::logEventWithName("level_complete", sampleParameters(i++));
    waitForWorker();
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

void BM_EntryBaselineThreeHops(benchmark::State& state) {
  auto& queues = *platform::Env::current().queues;
  auto a = queues.makeSerial("bench.a"), b = queues.makeSerial("bench.b"),
       c = queues.makeSerial("bench.c");
  int64_t i = 0;
  for (auto _ : state) {
    std::promise<void> done;
    for (int k = 0; k < 100; ++k) {
      platform::Value parameters = sampleParameters(i++);
      // Each lambda holds its own copy of the parameters, so the map travels with every hop.
      // Serial queues keep their order, so when the event with k == 99 reaches `c`, the 99 before
      // it have passed too.
      a->async([b, c, parameters, last = k == 99, &done] {
        b->async([c, parameters, last, &done] {
          c->async([parameters, last, &done] {
            benchmark::DoNotOptimize(parameters);
            if (last) done.set_value();
          });
        });
      });
    }
    done.get_future().wait();
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

// The first argument is the number of stored rows, the second is 1 for durable commits and 0 for
// none. Filling happens before the loop and is not timed; the table then grows as events are
// logged, so the row count is a starting size.
void BM_RoadToCommittedRawEvent(benchmark::State& state) {
  startOnce();
  setEnabled(true);
  fillRawEvents(state.range(0));
  setSynchronous(state.range(1) != 0);
  int64_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 20; ++k)
      APMAnalytics::logEventWithName("level_complete", sampleParameters(i++));
    waitForWorker();
  }
  state.SetItemsProcessed(state.iterations() * 20);
}

void BM_RoadBaselineBareInsert(benchmark::State& state) {
  startOnce();
  fillRawEvents(state.range(0));
  setSynchronous(state.range(1) != 0);
  // The whole timed loop is one piece of work on the worker queue, so no queue hop is counted in
  // the baseline.
  onWorker([&state] {
    sqlite3* db = handle();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO raw_events (metadata_fingerprint, name, timestamp, data, "
                       "is_realtime) VALUES (1, 'level_complete', ?, ?, 0)",
                       -1, &st, nullptr);
    const std::string data(60, 'x');
    double t = 1800000000;
    for (auto _ : state) {
      for (int k = 0; k < 20; ++k) {
        sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
        sqlite3_bind_double(st, 1, t++);
        // SQLITE_STATIC makes SQLite keep the pointer without copying, so `data` must outlive the
        // statement.
        sqlite3_bind_blob(st, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
        sqlite3_step(st);
        sqlite3_reset(st);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      }
    }
    sqlite3_finalize(st);
  });
  state.SetItemsProcessed(state.iterations() * 20);
}

// The work happens on other threads, so wall time is what counts. UseRealTime also appends
// "/real_time" to the run's name, which print() looks up.
BENCHMARK(BM_EntryToWorker)->UseRealTime();
BENCHMARK(BM_EntryBaselineThreeHops)->UseRealTime();
BENCHMARK(BM_RoadToCommittedRawEvent)
    ->Args({1000, 1})
    ->Args({100000, 1})
    ->Args({1000, 0})
    ->Args({100000, 0})
    ->UseRealTime();
BENCHMARK(BM_RoadBaselineBareInsert)
    ->Args({1000, 1})
    ->Args({100000, 1})
    ->Args({1000, 0})
    ->Args({100000, 0})
    ->UseRealTime();

// Prints each engine case against its baseline of the same arguments.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      perItem_[run.benchmark_name()] =
          run.real_accumulated_time / static_cast<double>(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  void print() const {
    auto ratio = [&](const std::string& a, const std::string& b, const char* label) {
      auto x = perItem_.find(a), y = perItem_.find(b);
      // A case left out by a filter has no entry, so its ratio is skipped.
      if (x == perItem_.end() || y == perItem_.end()) return;
      std::printf("%s: %.2fx\n", label, x->second / y->second);
    };
    ratio("BM_EntryToWorker/real_time", "BM_EntryBaselineThreeHops/real_time",
          "entry / three serial hops (target 3x)");
    for (const char* rows : {"1000", "100000"}) {
      for (const char* sync : {"1", "0"}) {
        // For 1,000 rows and durable commits this gives "/1000/1/real_time", the ending the
        // library builds from Args and UseRealTime. Changing the registered arguments means
        // changing these lists too.
        std::string suffix = std::string("/") + rows + "/" + sync + "/real_time";
        std::string label = std::string("road / bare insert, ") + rows + " rows, " +
                            (sync[0] == '1' ? "durable (target 2.5x)" : "syncing off (target 4x)");
        ratio("BM_RoadToCommittedRawEvent" + suffix, "BM_RoadBaselineBareInsert" + suffix,
              label.c_str());
      }
    }
    // Compares the road with itself at two table sizes: a value near 1 means the cost of an event
    // does not grow with the stored rows.
    auto growth = [&](const char* sync) {
      auto a = perItem_.find(std::string("BM_RoadToCommittedRawEvent/1000/") + sync + "/real_time");
      auto b =
          perItem_.find(std::string("BM_RoadToCommittedRawEvent/100000/") + sync + "/real_time");
      if (a != perItem_.end() && b != perItem_.end())
        std::printf("road per event, 100,000 / 1,000 rows (%s): %.2fx\n",
                    sync[0] == '1' ? "durable" : "syncing off", b->second / a->second);
    };
    growth("1");
    growth("0");
  }

 private:
  std::map<std::string, double> perItem_;
};

}  // namespace

// The variable is set before any benchmark runs, because the engine starts inside the first one
// that needs it.
int main(int argc, char** argv) {
  ::setenv("RAZIVOZEV_HOME", home().c_str(), 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print();
  benchmark::Shutdown();
  fs::remove_all(home());
  return 0;
}

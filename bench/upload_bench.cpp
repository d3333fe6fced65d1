// Bundling and uploading N stored raw events through the engine (bundles made and stored
// gzip-compressed, the upload query, the batch, its gzip and the POST to the loopback measurement
// service, and the deletions after each reply) against a bare baseline in the same run: a select
// of the same rows, one gzip and one POST of the same batch bytes to the same service. Both with
// syncing off, so that the figure is the CPU's rather than the disk's.
// Then the peak memory while bundling 10,000 and 100,000 stored events: a bundle is bounded by
// its event count and size, so the peak must not grow with the number of stored events.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>

#include "measurement/engine/analytics.h"
#include "measurement/engine/measurement.h"
#include "measurement/storage/database.h"
#include "platform/dispatch/dispatch.h"
#include "platform/env/env.h"
#include "platform/net/reachability.h"
#include "testing/fake_measurement_services.h"
#include "testing/fake_services.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;
using Clock = std::chrono::steady_clock;

constexpr const char* kAppID = "1:1234567890:macos:feedc0de";

testkit::FakeServices* services = nullptr;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::shared_ptr<APMMeasurement> engine() { return APMMeasurement::sharedInstance(); }
sqlite3* handle() { return engine()->database()->store()->sqliteHandle(); }
void onWorker(const std::function<void()>& work) {
  engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", work);
}

// One raw event as the road stored it, and its metadata row.
struct Template {
  std::string name;
  int64_t fingerprint = 0;
  std::string data;
  std::string metadata;
};
Template stored;

bool readTemplate() {
  bool ok = false;
  onWorker([&] {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        handle(),
        "SELECT r.name, r.metadata_fingerprint, r.data, m.metadata FROM raw_events r "
        "JOIN raw_events_metadata m USING (metadata_fingerprint) LIMIT 1",
        -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) {
      auto text = [&](int c) {
        return std::string(static_cast<const char*>(sqlite3_column_blob(st, c)),
                           static_cast<size_t>(sqlite3_column_bytes(st, c)));
      };
      stored = {text(0), sqlite3_column_int64(st, 1), text(2), text(3)};
      ok = !stored.data.empty() && !stored.metadata.empty();
    }
    sqlite3_finalize(st);
  });
  return ok;
}

// `rows` copies of the stored event, all in the current hour so that only the count and size
// limits cut the bundles.
void fillRawEvents(int64_t rows) {
  onWorker([rows] {
    sqlite3* db = handle();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT OR IGNORE INTO raw_events_metadata (metadata_fingerprint, metadata) "
                       "VALUES (?, ?)",
                       -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, stored.fingerprint);
    sqlite3_bind_blob(st, 2, stored.metadata.data(), static_cast<int>(stored.metadata.size()),
                      SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db,
                       "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, "
                       "is_realtime) VALUES (?, ?, ?, ?, 0)",
                       -1, &st, nullptr);
    const double now = platform::Env::current().clock->now();
    const double hour = std::floor(now / 3600) * 3600;
    for (int64_t i = 0; i < rows; ++i) {
      sqlite3_bind_text(st, 1, stored.name.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_double(st, 2, hour + (now - hour) * static_cast<double>(i) / rows);
      sqlite3_bind_int64(st, 3, stored.fingerprint);
      sqlite3_bind_blob(st, 4, stored.data.data(), static_cast<int>(stored.data.size()),
                        SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  });
}

// Nothing stored and no request of the engine in flight.
bool uploadedEverything() {
  bool done = false;
  onWorker([&] {
    auto& db = *engine()->database();
    done = !engine()->isNetworkRequestPending() && db.isRawEventsTableEmpty().valueOr(false) &&
           db.isQueuedBundleTableEmpty().valueOr(false);
  });
  return done;
}

bool uploadAndWait() {
  onWorker([] { engine()->uploadData(); });
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!uploadedEverything()) {
    if (Clock::now() > deadline) return false;
    // Reachability reports on the main queue, which this thread pumps.
    platform::RunLoop::runFor(0.0002);
  }
  return true;
}

std::vector<testkit::RecordedRequest> uploads() {
  std::vector<testkit::RecordedRequest> out;
  for (auto& r : services->requests())
    if (r.path == "/a") out.push_back(std::move(r));
  return out;
}

// The engine started against the loopback services, its configuration fetched ("not found"
// keeps the defaults) and one event uploaded; the event's stored row is the template.
bool startOnce() {
  static bool started = [] {
    APMAnalytics::startWithAppID(kAppID, "app", Value::map());
    // The engine is made on the entry's queues.
    std::promise<void> made;
    APMAnalytics::queueOperationWithBlock([&made] { made.set_value(); });
    made.get_future().wait();
    onWorker([] { sqlite3_exec(handle(), "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr); });
    APMAnalytics::logEventWithName("level_complete",
                                   Value{{Value("level"), Value(int64_t{12})},
                                         {Value("mode"), Value("hard")},
                                         {Value("score"), Value(3.5)},
                                         {Value("checkout_step"), Value("shipping_address")}});
    // The network learns that the service is reachable on the main queue.
    for (int i = 0; i < 1000 && !engine()->network()->isNetworkConnected(); ++i)
      platform::RunLoop::runFor(0.005);
    // The entry hands the event over on its own queues.
    for (int i = 0; i < 1000; ++i) {
      bool have = false;
      onWorker([&] { have = !engine()->database()->isRawEventsTableEmpty().valueOr(true); });
      if (have) break;
      platform::RunLoop::runFor(0.005);
    }
    if (!readTemplate()) return false;
    bool ok = uploadAndWait() && !uploads().empty();
    services->clearRequests();
    return ok;
  }();
  return started;
}

void BM_BundleAndUpload(benchmark::State& state) {
  if (!startOnce()) {
    state.SkipWithError("the engine did not start and upload");
    return;
  }
  const int64_t rows = state.range(0);
  double engineTime = 0, selectTime = 0, gzipTime = 0, postTime = 0;
  int64_t posts = 0, batchBytes = 0;
  httplib::Client client("127.0.0.1", services->port());
  for (auto _ : state) {
    state.PauseTiming();
    services->clearRequests();
    fillRawEvents(rows);
    state.ResumeTiming();

    // Baseline, first part: a bare select of the same rows.
    auto t0 = Clock::now();
    int64_t selected = 0;
    onWorker([&] {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(handle(), "SELECT rowid, * FROM raw_events ORDER BY rowid ASC", -1, &st,
                         nullptr);
      size_t bytes = 0;
      while (sqlite3_step(st) == SQLITE_ROW) {
        bytes += static_cast<size_t>(sqlite3_column_bytes(st, 4));
        ++selected;
      }
      sqlite3_finalize(st);
      benchmark::DoNotOptimize(bytes);
    });
    auto t1 = Clock::now();
    bool uploaded = uploadAndWait();
    auto t2 = Clock::now();
    auto sent = uploads();
    // Baseline, second part: one gzip and one POST of the same batch bytes.
    std::string body;
    for (const auto& r : sent) body.append(r.body.begin(), r.body.end());
    auto t3 = Clock::now();
    platform::Bytes zipped = testkit::gzipBytes(platform::Bytes(body.begin(), body.end()));
    auto t4 = Clock::now();
    auto reply = client.Post("/a", {{"Content-Encoding", "gzip"}},
                             reinterpret_cast<const char*>(zipped.data()), zipped.size(),
                             "application/octet-stream");
    auto t5 = Clock::now();
    if (!uploaded || selected != rows || sent.empty() || !reply || reply->status != 204) {
      state.SkipWithError("the upload or the baseline failed");
      break;
    }
    engineTime += seconds(t2 - t1);
    selectTime += seconds(t1 - t0);
    gzipTime += seconds(t4 - t3);
    postTime += seconds(t5 - t4);
    posts += static_cast<int64_t>(sent.size());
    batchBytes += static_cast<int64_t>(body.size());
  }
  const double baseline = selectTime + gzipTime + postTime;
  auto perIteration = [](double v) {
    return benchmark::Counter(v, benchmark::Counter::kAvgIterations);
  };
  state.counters["engine_ms"] = perIteration(engineTime * 1e3);
  state.counters["select_ms"] = perIteration(selectTime * 1e3);
  state.counters["gzip_ms"] = perIteration(gzipTime * 1e3);
  state.counters["post_ms"] = perIteration(postTime * 1e3);
  state.counters["posts"] = perIteration(static_cast<double>(posts));
  state.counters["batch_kB"] = perIteration(static_cast<double>(batchBytes) / 1024);
  state.counters["ratio"] = baseline > 0 ? engineTime / baseline : 0;
}

BENCHMARK(BM_BundleAndUpload)
    ->Arg(1000)
    ->Arg(10000)
    ->ArgName("events")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto ratio = run.counters.find("ratio");
      auto ms = run.counters.find("engine_ms");
      if (ratio != run.counters.end() && ms != run.counters.end())
        results_[run.benchmark_name()] = {ratio->second.value, ms->second.value};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print() const {
    for (const auto& [name, result] : results_) {
      std::printf(
          "engine bundling and upload / select, gzip and POST, %s: %.2fx (%.1f ms; target "
          "at most 2x)\n",
          name.c_str(), result.first, result.second);
    }
  }

 private:
  std::map<std::string, std::pair<double, double>> results_;
};

int64_t statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
      return std::atoll(line.c_str() + length + 1);
  }
  return -1;
}

// The growth of the resident set's high-water mark while every stored event is bundled, from
// a heap trimmed of what earlier work left free.
void printBundlingPeakMemory() {
  if (!startOnce()) return;
  for (int64_t rows : {int64_t{10000}, int64_t{100000}}) {
    fillRawEvents(rows);
    int64_t bundles = 0, before = 0, peak = 0;
    onWorker([&] {
      ::malloc_trim(0);
      std::ofstream("/proc/self/clear_refs") << "5";
      before = statusKilobytes("VmRSS");
      while (engine()->bundleRawEvents()) ++bundles;
      peak = statusKilobytes("VmHWM");
    });
    std::printf("peak memory while bundling %lld stored events: +%lld kB resident (%lld bundles)\n",
                static_cast<long long>(rows), static_cast<long long>(peak - before),
                static_cast<long long>(bundles));
    // The bundles go out so that the next round starts from an empty queue.
    if (!uploadAndWait())
      std::printf("the bundles of %lld events were not uploaded\n", static_cast<long long>(rows));
    services->clearRequests();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The services exist before anything reads the environment, which names their address.
  services = new testkit::FakeServices();
  services->route("GET", std::string("/config/app/") + kAppID,
                  testkit::ScriptedReply::text(404, ""));
  services->route("POST", "/a", testkit::ScriptedReply::text(204, ""));
  std::string tmpl = (fs::temp_directory_path() / "upload_bench.XXXXXX").string();
  const fs::path home = ::mkdtemp(tmpl.data());
  ::setenv("RAZIVOZEV_HOME", home.c_str(), 1);
  ::setenv("RAZIVOZEV_SERVICES", services->baseURL().c_str(), 1);
  platform::net::setReachabilityFactory([](const std::string& host) {
    return std::make_shared<platform::net::ScriptedReachability>(
        host, static_cast<uint32_t>(platform::net::kReachabilityFlagsReachable));
  });

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print();
  printBundlingPeakMemory();
  benchmark::Shutdown();
  std::fflush(stdout);
  fs::remove_all(home);
  // The engine's threads live on; skip static destruction.
  std::_Exit(0);
}

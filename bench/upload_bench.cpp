// Bundling and uploading N stored raw events through the engine (bundles made and stored
// gzip-compressed, the upload query, the batch, its gzip and the POST to the loopback measurement
// service, and the deletions after each reply) against a baseline in the same run that does the
// same upload directly: the rows read, each event decoded, the bundles and batches built and
// encoded with the message layer, each batch gzipped and POSTed to the same service, the rows
// deleted after the reply. Both with syncing off, so that the figure is the CPU's rather than
// the disk's.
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
#include <unordered_map>

#include "measurement/base/monitor.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/analytics.h"
#include "measurement/engine/measurement.h"
#include "measurement/engine/slots.h"
#include "measurement/messages/field_entries.h"
#include "measurement/messages/messages.h"
#include "measurement/rules/value.h"
#include "measurement/storage/database.h"
#include "platform/dispatch/dispatch.h"
#include "platform/env/env.h"
#include "platform/net/reachability.h"
#include "testing/fake_measurement_services.h"
#include "testing/fake_services.h"
#include "utilities/gzip.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;
using namespace apmslot;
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
        "JOIN raw_events_metadata m USING (metadata_fingerprint) WHERE r.name = 'level_complete' "
        "LIMIT 1",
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
// keeps the defaults) and one event uploaded; the event's stored row is the template (the app's
// own event: the first-open event stored beside it follows rules of its own).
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
    // The entry hands the event over on its own queues, after the first-open event.
    bool have = false;
    for (int i = 0; i < 1000 && !(have = readTemplate()); ++i) platform::RunLoop::runFor(0.005);
    if (!have) return false;
    bool ok = uploadAndWait() && !uploads().empty();
    services->clearRequests();
    return ok;
  }();
  return started;
}

// What one baseline run did.
struct BaselineRun {
  bool ok = false;
  int64_t posts = 0;
};

// What the baseline carries from bundle to bundle, as the engine keeps it in its tables: the
// indexes, the previous bundle's times and each event name's last time.
struct BaselineState {
  int64_t sequence = 0, delivery = 0;
  double previousStart = 0, previousEnd = 0;
  std::unordered_map<std::string, int64_t> lastMillis;
};
BaselineState baselineState;

// The bundling upload done directly, with plain SQLite calls and the message layer: the rows read
// in order and cut by the engine's limits (event count, bytes, hour), each stored event decoded
// and given back its name, one bundle per run of rows from the stored metadata with the fields
// the engine adds (times, previous times, indexes, upload stamp and version), bundles encoded and
// gathered into batches under the same size limit, each batch gzipped and POSTed to the same
// service, and the rows of a batch deleted once its reply came. No queue of stored bundles, no
// scheduler, no store: the bundle indexes live in memory.
BaselineRun baselineBundleAndUpload(httplib::Client& client) {
  constexpr int64_t kMaxEvents = kAPMConfigUploadMaxEventsPerBundle;
  constexpr int64_t kMaxBytes = kAPMConfigUploadMaxSizeLimitBytes;
  BaselineRun run;
  run.ok = true;
  onWorker([&] {
    sqlite3* db = handle();
    sqlite3_stmt* first = nullptr;
    sqlite3_stmt* metadata = nullptr;
    sqlite3_stmt* rows = nullptr;
    sqlite3_stmt* remove = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT metadata_fingerprint FROM raw_events WHERE rowid > ? ORDER BY rowid "
                       "LIMIT 1",
                       -1, &first, nullptr);
    sqlite3_prepare_v2(db,
                       "SELECT metadata FROM raw_events_metadata WHERE metadata_fingerprint = ?",
                       -1, &metadata, nullptr);
    sqlite3_prepare_v2(db,
                       "SELECT rowid, name, timestamp, data FROM raw_events WHERE rowid > ? AND "
                       "metadata_fingerprint = ? ORDER BY rowid LIMIT ?",
                       -1, &rows, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM raw_events WHERE rowid <= ?", -1, &remove, nullptr);
    const uint32_t bundleTag = APMPBMeasurementBatch::descriptor().slots[kBatchBundles].tag;
    int64_t after = 0;
    auto& [sequence, delivery, previousStart, previousEnd, lastMillis] = baselineState;
    platform::Bytes payload;
    int64_t payloadLast = 0;
    auto post = [&] {
      if (payload.empty()) return;
      auto zipped = dvu_dataByGzippingData(payload);
      if (!zipped.ok()) {
        run.ok = false;
        return;
      }
      auto reply = client.Post("/a", {{"Content-Encoding", "gzip"}},
                               reinterpret_cast<const char*>(zipped->data()), zipped->size(),
                               "application/octet-stream");
      if (!reply || reply->status != 204) {
        run.ok = false;
        return;
      }
      ++run.posts;
      sqlite3_bind_int64(remove, 1, payloadLast);
      run.ok &= sqlite3_step(remove) == SQLITE_DONE;
      sqlite3_reset(remove);
      payload.clear();
    };
    while (run.ok) {
      sqlite3_bind_int64(first, 1, after);
      const bool more = sqlite3_step(first) == SQLITE_ROW;
      const int64_t fingerprint = more ? sqlite3_column_int64(first, 0) : 0;
      sqlite3_reset(first);
      if (!more) break;
      sqlite3_bind_int64(metadata, 1, fingerprint);
      std::shared_ptr<APMPBMeasurementBundle> bundle;
      if (sqlite3_step(metadata) == SQLITE_ROW) {
        bundle = APMPBMeasurementBundle::initWithBuffer(
            std::span<const uint8_t>(static_cast<const uint8_t*>(sqlite3_column_blob(metadata, 0)),
                                     static_cast<size_t>(sqlite3_column_bytes(metadata, 0))));
      }
      sqlite3_reset(metadata);
      if (!bundle) {
        run.ok = false;
        break;
      }
      sqlite3_bind_int64(rows, 1, after);
      sqlite3_bind_int64(rows, 2, fingerprint);
      sqlite3_bind_int64(rows, 3, kMaxEvents);
      std::vector<std::shared_ptr<APMPBEvent>> events;
      int64_t bytes = 0, hour = 0;
      double start = 0, end = 0;
      while (sqlite3_step(rows) == SQLITE_ROW) {
        const auto size = sqlite3_column_bytes(rows, 3);
        const auto nameSize = sqlite3_column_bytes(rows, 1);
        const double time = sqlite3_column_double(rows, 2);
        // The whole event: its stored bytes and the name field they leave out (a key byte, the
        // length as a varint, the name).
        int64_t eventBytes = size + 2 + nameSize;
        for (int n = nameSize; n >= 0x80; n >>= 7) ++eventBytes;
        if (!events.empty() &&
            (static_cast<int64_t>(time) / 3600 != hour || bytes + eventBytes >= kMaxBytes))
          break;
        if (events.empty()) {
          hour = static_cast<int64_t>(time) / 3600;
          start = time;
        }
        bytes += eventBytes;
        end = std::max(end, time);
        after = sqlite3_column_int64(rows, 0);
        auto event = APMPBEvent::initWithBuffer(std::span<const uint8_t>(
            static_cast<const uint8_t*>(sqlite3_column_blob(rows, 3)), static_cast<size_t>(size)));
        if (!event) continue;
        const std::string name(reinterpret_cast<const char*>(sqlite3_column_text(rows, 1)),
                               static_cast<size_t>(nameSize));
        NANOSetString(event.get(), kEventName, name);
        // The row's time is the event's; the previous one is that of the last of its name.
        const int64_t millis = APMMillisecondsFromSeconds(time);
        NANOSetInt64(event.get(), kEventTimestamp, millis);
        auto [last, firstOfName] = lastMillis.try_emplace(name, millis);
        if (!firstOfName) {
          NANOSetInt64(event.get(), kEventPreviousTimestamp, last->second);
          last->second = millis;
        }
        events.push_back(std::move(event));
      }
      sqlite3_reset(rows);
      const auto eventCount = static_cast<int64_t>(events.size());
      NANOTakeArray(bundle.get(), kBundleEvents, std::move(events));
      if (previousEnd > 0) {
        NANOSetInt64(bundle.get(), kBundlePreviousStartTimestamp,
                     APMMillisecondsFromSeconds(previousStart));
        NANOSetInt64(bundle.get(), kBundlePreviousEndTimestamp,
                     APMMillisecondsFromSeconds(previousEnd));
      }
      previousStart = start;
      previousEnd = end;
      sequence += eventCount;
      NANOSetInt32(bundle.get(), kBundleSequentialIndex, static_cast<int32_t>(sequence));
      NANOSetInt32(bundle.get(), kBundleDeliveryIndex, static_cast<int32_t>(++delivery));
      NANOSetInt64(bundle.get(), kBundleStartTimestamp, APMMillisecondsFromSeconds(start));
      NANOSetInt64(bundle.get(), kBundleEndTimestamp, APMMillisecondsFromSeconds(end));
      NANOClearField(bundle.get(), kBundleSessionStitchingToken);
      NANOSetInt64(bundle.get(), kBundleUploadLibraryVersion, kAPMLibraryVersion);
      NANOSetInt64(bundle.get(), kBundleUploadTimestamp,
                   static_cast<int64_t>(platform::Env::current().clock->now() * 1000));
      auto encoded = bundle->protoBuffer();
      if (!encoded) {
        run.ok = false;
        break;
      }
      // A batch takes bundles while they fit its size limit; the first always goes.
      if (!payload.empty() && static_cast<int64_t>(payload.size() + encoded->size()) > kMaxBytes)
        post();
      apmpb::appendEntry(payload, bundleTag, *encoded);
      payloadLast = after;
    }
    if (run.ok) post();
    // The metadata goes with its last event.
    run.ok &= sqlite3_exec(db,
                           "DELETE FROM raw_events_metadata WHERE metadata_fingerprint NOT IN "
                           "(SELECT metadata_fingerprint FROM raw_events)",
                           nullptr, nullptr, nullptr) == SQLITE_OK;
    for (sqlite3_stmt* st : {first, metadata, rows, remove}) sqlite3_finalize(st);
  });
  return run;
}

int64_t bodyBytes(const std::vector<testkit::RecordedRequest>& requests) {
  int64_t bytes = 0;
  for (const auto& r : requests) bytes += static_cast<int64_t>(r.body.size());
  return bytes;
}

void BM_BundleAndUpload(benchmark::State& state) {
  if (!startOnce()) {
    state.SkipWithError("the engine did not start and upload");
    return;
  }
  const int64_t rows = state.range(0);
  double engineTime = 0, baselineTime = 0;
  int64_t enginePosts = 0, engineBytes = 0, baselinePosts = 0, baselineBytes = 0;
  httplib::Client client("127.0.0.1", services->port());
  for (auto _ : state) {
    state.PauseTiming();
    services->clearRequests();
    fillRawEvents(rows);
    state.ResumeTiming();

    auto t0 = Clock::now();
    BaselineRun baseline = baselineBundleAndUpload(client);
    auto t1 = Clock::now();

    state.PauseTiming();
    auto baselineSent = uploads();
    services->clearRequests();
    fillRawEvents(rows);
    state.ResumeTiming();

    auto t2 = Clock::now();
    bool uploaded = uploadAndWait();
    auto t3 = Clock::now();
    auto engineSent = uploads();
    if (!uploaded || engineSent.empty() || !baseline.ok || baselineSent.empty() ||
        baseline.posts != static_cast<int64_t>(baselineSent.size())) {
      state.SkipWithError("the upload or the baseline failed");
      break;
    }
    baselineTime += seconds(t1 - t0);
    engineTime += seconds(t3 - t2);
    enginePosts += static_cast<int64_t>(engineSent.size());
    engineBytes += bodyBytes(engineSent);
    baselinePosts += baseline.posts;
    baselineBytes += bodyBytes(baselineSent);
  }
  // The baseline is the same work only while it sends what the engine sends. The batches the
  // service read agree to within a few bytes (the indexes and times are numbers of other
  // lengths); more than 5% apart, the figure would compare different uploads.
  if (baselineBytes > 0 &&
      std::abs(static_cast<double>(engineBytes - baselineBytes)) > 0.05 * baselineBytes) {
    state.SkipWithError("the baseline's batches are not the size of the engine's");
    return;
  }
  auto perIteration = [](double v) {
    return benchmark::Counter(v, benchmark::Counter::kAvgIterations);
  };
  state.counters["engine_ms"] = perIteration(engineTime * 1e3);
  state.counters["baseline_ms"] = perIteration(baselineTime * 1e3);
  state.counters["posts"] = perIteration(static_cast<double>(enginePosts));
  state.counters["baseline_posts"] = perIteration(static_cast<double>(baselinePosts));
  state.counters["batch_kB"] = perIteration(static_cast<double>(engineBytes) / 1024);
  state.counters["baseline_batch_kB"] = perIteration(static_cast<double>(baselineBytes) / 1024);
  state.counters["ratio"] = baselineTime > 0 ? engineTime / baselineTime : 0;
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
    // Beyond the direct upload the engine stores each bundle gzipped and reads it back, keeps
    // counts, audiences and state in one transaction per bundle: about as much work again.
    for (const auto& [name, result] : results_) {
      std::printf(
          "engine bundling and upload / direct bundling and upload, %s: %.2fx (%.1f ms; "
          "target at most 2x)\n",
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

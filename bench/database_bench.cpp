// The measurement database against bare SQLite on the same file and table: storing one raw
// event the way the event road does (metadata, aggregates, daily counts, the row and the trim in
// one transaction) against one bare insert of the same row in its own transaction, and reading
// a bundle's worth of raw events back as events against a bare select of the same rows. Both
// run with 1,000 and 50,000 rows already stored, so that growth in the cost per event shows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "measurement/base/file_locations.h"
#include "measurement/config/remote_config.h"
#include "measurement/messages/messages.h"
#include "measurement/storage/database.h"

namespace {

namespace fs = std::filesystem;

// Field numbers handed to NANOSetString when the sample metadata is built.
constexpr int32_t kBundleAppID = 14, kBundlePlatform = 8;
constexpr int64_t kBundleSize = 1000;  // the default largest number of events in a bundle
// Base time in seconds; sample events follow it one millisecond apart.
constexpr double kNow = 1'700'000'000;

// Created on the first call and kept in a static, so main can set, use and later remove the same
// directory.
const fs::path& home() {
  static const fs::path path = [] {
    std::string tmpl = (fs::temp_directory_path() / "database_bench.XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return path;
}

// Depends on i alone, so a run can be repeated exactly. For i = 1234 the level is 34 and the
// timestamp is kNow + 1.234.
APMEvent sampleEvent(int64_t i) {
  APMParameters parameters{{"value", APMValue(3.5)},
                           {"currency", APMValue("EUR")},
                           {"level", APMValue(int64_t{i % 100})}};
  return *APMEvent::initWithOrigin("app", false, "level_up", kNow + static_cast<double>(i) / 1000,
                                   0, parameters);
}

// The platform text is what sets one group's metadata apart from another's. Building the same
// group again gives the same content, so its fingerprint can be worked out anew wherever it is
// needed.
std::shared_ptr<APMPBMeasurementBundle> sampleMetadata(int group) {
  auto metadata = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  NANOSetString(metadata.get(), kBundleAppID, "1:123:ios:abc");
  NANOSetString(metadata.get(), kBundlePlatform, "group-" + std::to_string(group));
  return metadata;
}

// The row the database writes for an event: the Event message without its name.
platform::Bytes rowData(const APMEvent& event) {
  auto proto = event.protoEvent();
  // The name is bound to a column of its own, so it is taken out of the message here.
  NANOClearField(proto.get(), 1);
  return proto->protoBuffer().value_or(platform::Bytes());
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A fresh database holding `rows` raw events: the target group of a bundle's worth of events
// first, the rest spread over other groups.
struct Fixture {
  // Left null when the file cannot be opened, and dropped again when filling fails; ok() relies on
  // this.
  std::shared_ptr<APMDatabase> db;
  int64_t targetFingerprint = 0;
  // Both statements are prepared on db's connection and owned by this struct. They stay null if
  // the constructor returns early.
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;

  // With durable set, SQLite syncs to disk as it commits; without it the syncs are left out, so
  // the figures show mostly CPU work. The setting belongs to the connection, and both sides of the
  // comparison use that same connection.
  explicit Fixture(int64_t rows, bool durable) {
    fs::remove(APMFilePathForDatabaseName(APMDatabaseFileName));
    auto opened = APMDatabase::initWithDatabaseName(APMDatabaseFileName, nullptr);
    if (!opened.ok()) return;
    db = *opened;
    sqlite3* handle = db->store()->sqliteHandle();
    sqlite3_exec(handle, durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF", nullptr,
                 nullptr, nullptr);
    sqlite3_prepare_v2(handle,
                       "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, "
                       "is_realtime) VALUES (?, ?, ?, ?, ?)",
                       -1, &insert, nullptr);
    // Naming rowid before the star moves each table column up by one, which the parsing loop in
    // ReadBundleOfRawEvents counts on when it reads the data column by index.
    sqlite3_prepare_v2(handle,
                       "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY "
                       "rowid ASC LIMIT ?",
                       -1, &select, nullptr);
    targetFingerprint = APMDatabase::fingerprintOfMetadata(*sampleMetadata(0));
    // One transaction around the whole fill means one commit instead of one for each row, which
    // matters with 50,000 rows and syncing on.
    bool filled = db->performTransaction([&] {
      for (int group = 0; group < 50; ++group) {
        if (!db->insertIfNotExistsRawEventMetadata(*sampleMetadata(group)).ok()) return false;
      }
      for (int64_t i = 0; i < rows; ++i) {
        // The first 1,000 rows go to group 0, the target. Later ones go to groups 1 to 49: row
        // 1000 gives 1 + 1000 % 49 = 21. With 50,000 rows the remaining 49,000 spread evenly,
        // 1,000 to a group.
        int group = i < kBundleSize ? 0 : 1 + static_cast<int>(i % 49);
        if (!bareInsert(sampleEvent(i), APMDatabase::fingerprintOfMetadata(*sampleMetadata(group))))
          return false;
      }
      return true;
    });
    if (!filled) db.reset();
  }
  // The destructor's body runs before the members are destroyed, so the statements are finalized
  // while db still holds its connection. Finalizing a null statement does nothing.
  ~Fixture() {
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
  }
  // True once the file was opened and filled and both statements were prepared. The benchmarks
  // check it before they touch db.
  bool ok() const { return db && insert && select; }

  // Opens no transaction of its own: the fill and the benchmark each wrap it in one.
  // SQLITE_TRANSIENT makes SQLite copy the text and the blob, so they need not outlive the call.
  // The reset readies the statement for its next use, and since it keeps old bindings, each of the
  // five is bound anew.
  bool bareInsert(const APMEvent& event, int64_t fingerprint) {
    platform::Bytes data = rowData(event);
    sqlite3_bind_text(insert, 1, event.name().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 2, event.timestamp());
    sqlite3_bind_int64(insert, 3, fingerprint);
    sqlite3_bind_blob64(insert, 4, data.data(), data.size(), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 5, 0);
    bool done = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    return done;
  }
};

// The event road's write of one event.
bool storeEvent(APMDatabase& db, const APMEvent& event, const APMPBMeasurementBundle& metadata,
                int64_t fingerprint) {
  // Each step that fails returns false at once, so the steps after it do not run.
  return db.performTransaction([&] {
    if (!db.insertIfNotExistsRawEventMetadata(metadata).ok()) return false;
    auto found = db.eventAggregatesWithName(event.name());
    if (!found.ok()) return false;
    // There are two levels to unwrap: ok() says whether the query worked, and an empty result
    // inside it means the name has no aggregates yet. In that case counting starts from zeros, so
    // a first event ends with each of the three counts at 1.
    auto aggregates =
        *found ? **found : *APMEventAggregates::initWithName(event.name(), 0, 0, 0, 0);
    aggregates.incrementLifetimeCount();
    aggregates.incrementCurrentBundleCount();
    aggregates.incrementCurrentSessionCount();
    aggregates.setLastFireTimestamp(event.timestamp());
    if (!db.updateEventAggregates(aggregates).ok()) return false;
    auto counts = db.dailyCounts();
    if (!counts.ok()) return false;
    counts->incrementCountsForCurrentDay(db.currentDayNumber(), false, false);
    if (!db.updateDailyCounts(*counts).ok()) return false;
    if (!db.insertRawEvent(event, fingerprint, false).ok()) return false;
    // The trim comes after the insert so that the new row counts towards the limit.
    return db.deleteRawEventsOverAbsoluteLimit().ok();
  });
}

// range(0) is the number of rows stored beforehand and range(1) the durable flag, in the order of
// the ArgsProduct lists.
void StoreRawEvent(benchmark::State& state) {
  Fixture fixture(state.range(0), state.range(1) != 0);
  if (!fixture.ok()) {
    state.SkipWithError("cannot prepare the database");
    return;
  }
  APMDatabase& db = *fixture.db;
  sqlite3* handle = db.store()->sqliteHandle();
  auto metadata = sampleMetadata(0);
  // The same event is stored in each pass by both sides. After the first pass its aggregates
  // exist, so the update of an existing record is what is mostly measured.
  APMEvent event = sampleEvent(7);
  double storeTime = 0, bareTime = 0;
  for (auto _ : state) {
    // t1 closes the first measurement and opens the second. Encoding the event is part of the bare
    // side too, since bareInsert calls rowData.
    auto t0 = std::chrono::steady_clock::now();
    bool stored = storeEvent(db, event, *metadata, fixture.targetFingerprint);
    auto t1 = std::chrono::steady_clock::now();
    sqlite3_exec(handle, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
    bool inserted = fixture.bareInsert(event, fixture.targetFingerprint);
    // The END stands on the left of the && so that it runs even after a failed insert and leaves
    // no transaction open for the next pass.
    inserted =
        sqlite3_exec(handle, "END TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK && inserted;
    auto t2 = std::chrono::steady_clock::now();
    if (!stored || !inserted) {
      state.SkipWithError("insert failed");
      break;
    }
    storeTime += seconds(t1 - t0);
    bareTime += seconds(t2 - t1);
  }
  state.counters["db_us"] = benchmark::Counter(storeTime * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["bare_us"] =
      benchmark::Counter(bareTime * 1e6, benchmark::Counter::kAvgIterations);
  // A ratio of the two totals, in which the iteration count cancels out; 0 stands for no time
  // measured.
  state.counters["ratio"] = bareTime > 0 ? storeTime / bareTime : 0;
}

// Times three ways of fetching the same rows: the database's own method, a bare select, and that
// select with each message parsed. The target group has 1,000 events at either table size, so a
// difference between the two sizes comes from the rows around it. Syncing is off because the timed
// part only reads.
void ReadBundleOfRawEvents(benchmark::State& state) {
  Fixture fixture(state.range(0), false);
  if (!fixture.ok()) {
    state.SkipWithError("cannot prepare the database");
    return;
  }
  APMDatabase& db = *fixture.db;
  double readTime = 0, bareTime = 0, parseTime = 0;
  int64_t events = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto read = db.rawEventsWithMetadataFingerprint(fixture.targetFingerprint);
    auto t1 = std::chrono::steady_clock::now();
    sqlite3_bind_int64(fixture.select, 1, fixture.targetFingerprint);
    // The row count is later compared with what the database method returned, so this limit must
    // not cut the select shorter than that method's result.
    sqlite3_bind_int64(fixture.select, 2, APMDatabaseRawEventsQueryLimit);
    int64_t rows = 0;
    size_t bytes = 0;
    while (sqlite3_step(fixture.select) == SQLITE_ROW) {
      // Asks for types and blob sizes without decoding anything, which makes this the cheapest
      // baseline.
      for (int c = 0; c < sqlite3_column_count(fixture.select); ++c) {
        if (sqlite3_column_type(fixture.select, c) == SQLITE_BLOB)
          bytes += static_cast<size_t>(sqlite3_column_bytes(fixture.select, c));
      }
      ++rows;
    }
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the second
    // select below depends on this.
    sqlite3_reset(fixture.select);
    auto t2 = std::chrono::steady_clock::now();
    // The same select, each row's event message parsed: the least any reader must do.
    sqlite3_bind_int64(fixture.select, 1, fixture.targetFingerprint);
    sqlite3_bind_int64(fixture.select, 2, APMDatabaseRawEventsQueryLimit);
    size_t parsed = 0;
    while (sqlite3_step(fixture.select) == SQLITE_ROW) {
      int data = 4;  // rowid, name, timestamp, metadata_fingerprint, data
      // The pointer belongs to SQLite and holds until the next step or reset, so the message is
      // parsed before the loop moves on.
      auto bytes = static_cast<const uint8_t*>(sqlite3_column_blob(fixture.select, data));
      auto size = static_cast<size_t>(sqlite3_column_bytes(fixture.select, data));
      if (APMPBEvent::initWithBuffer(std::span<const uint8_t>(bytes, size))) ++parsed;
    }
    sqlite3_reset(fixture.select);
    auto t3 = std::chrono::steady_clock::now();
    // Using the two results keeps the optimizer from dropping the work that produced them.
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(parsed);
    // Checked after t3, outside the timed spans. A missing result or a row count unlike the bare
    // select's ends the run as failed, so the times compared are for equally many events.
    if (!read.ok() || !*read || static_cast<int64_t>((*read)->size()) != rows) {
      state.SkipWithError("read failed");
      break;
    }
    events += rows;
    readTime += seconds(t1 - t0);
    bareTime += seconds(t2 - t1);
    parseTime += seconds(t3 - t2);
  }
  // Averaged over the passes, this shows the events returned by one read.
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
  state.counters["db_us"] = benchmark::Counter(readTime * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["bare_us"] =
      benchmark::Counter(bareTime * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["parse_us"] =
      benchmark::Counter(parseTime * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = bareTime > 0 ? readTime / bareTime : 0;
  // The stricter comparison: both sides decode messages here, while the plain ratio sets decoding
  // against a bare select.
  state.counters["ratio_parse"] = parseTime > 0 ? readTime / parseTime : 0;
}

// The product gives four runs: 1,000 and 50,000 rows, each with syncing on and off.
BENCHMARK(StoreRawEvent)
    ->ArgsProduct({{1000, 50000}, {1, 0}})
    ->ArgNames({"rows", "durable"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadBundleOfRawEvents)
    ->Arg(1000)
    ->Arg(50000)
    ->ArgName("rows")
    ->Unit(benchmark::kMicrosecond);

// Gathers the ratios while the usual console table is printed, and main has them printed together
// at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Leaves out aggregate rows, such as means over repetitions, and runs that ended through
      // SkipWithError, whose counters may be absent.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto ratio = run.counters.find("ratio");
      auto db = run.counters.find("db_us");
      if (ratio != run.counters.end() && db != run.counters.end())
        results_[run.benchmark_name()] = {ratio->second.value, db->second.value};
      auto parse = run.counters.find("ratio_parse");
      // ratio_parse is set together with db_us in ReadBundleOfRawEvents, so db points at a counter
      // whenever parse does. The longer key gives this second ratio a line of its own beside the
      // first.
      if (parse != run.counters.end())
        results_[run.benchmark_name() + " (baseline parses each row, target 1.5x)"] = {
            parse->second.value, db->second.value};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Lines come out in the order of their names, as the map sorts them, not in the order the
  // benchmarks ran.
  void print() const {
    for (const auto& [name, result] : results_) {
      std::printf("APMDatabase / bare sqlite3, %s: %.3fx (%.1f us per call)\n", name.c_str(),
                  result.first, result.second);
    }
  }

 private:
  // Benchmark name to the ratio and the microseconds of one database call; a later run of the same
  // name replaces the earlier one.
  std::map<std::string, std::pair<double, double>> results_;
};

}  // namespace

// The environment is set first because each fixture looks up its database path when it is built.
// The folder is removed last, after the fixtures, which are locals of the benchmarks, are gone.
int main(int argc, char** argv) {
  // The database lives in the measurement folder under the home root.
  ::setenv("RAZIVOZEV_HOME", home().c_str(), 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print();
  benchmark::Shutdown();
  fs::remove_all(home());
  return 0;
}

// One row per exclusive transaction through APMSqliteStore against the same insert through
// bare SQLite on a file opened with the same flags, then the ratio of the two.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "measurement/storage/sqlite_store.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, "
    "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL, realtime INTEGER)";
constexpr const char* kInsert =
    "INSERT OR REPLACE INTO raw_events (data, metadata_fingerprint, name, realtime, timestamp) "
    "VALUES (?, ?, ?, ?, ?);";

const fs::path& folder() {
  static const fs::path path = [] {
    std::string tmpl = (fs::temp_directory_path() / "sqlite_store_bench.XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return path;
}

const platform::Bytes& payload() {
  static const platform::Bytes bytes(200, 0x5a);
  return bytes;
}

// synchronous=FULL is SQLite's default; OFF shows the wrapper's own cost without fsync.
void applySettings(sqlite3* db, bool durable) {
  sqlite3_exec(db, durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF", nullptr, nullptr,
               nullptr);
}

// Both sides insert the same row in one exclusive transaction each, on two files in the same
// folder opened with the same flags and settings.
class StoreSide {
 public:
  explicit StoreSide(const fs::path& path, bool durable) {
    fs::remove(path);
    auto opened = APMSqliteStore::initWithDatabasePath(path.string());
    if (!opened.ok()) return;
    store_ = std::move(opened).value();
    if (!store_->executeSQL(kCreate).ok()) store_.reset();
    if (store_) applySettings(store_->sqliteHandle(), durable);
  }
  bool ok() const { return store_ != nullptr; }
  bool insert(int64_t i) {
    APMSqliteStore::Record record = {{"name", "_e"},
                                     {"timestamp", 1700000000000 + i},
                                     {"metadata_fingerprint", int64_t{42}},
                                     {"data", payload()},
                                     {"realtime", int64_t{0}}};
    return store_
        ->performTransactionWithError(
            [&] { return store_->upsertRecord(record, "raw_events").ok(); })
        .ok();
  }

 private:
  std::unique_ptr<APMSqliteStore> store_;
};

class BareSide {
 public:
  explicit BareSide(const fs::path& path, bool durable) {
    fs::remove(path);
    if (sqlite3_open_v2(path.c_str(), &db_, APMSqliteStore::kOpenFlags, nullptr) != SQLITE_OK) {
      return;
    }
    sqlite3_exec(db_, kCreate, nullptr, nullptr, nullptr);
    applySettings(db_, durable);
    sqlite3_prepare_v2(db_, kInsert, -1, &insert_, nullptr);
  }
  ~BareSide() {
    sqlite3_finalize(insert_);
    sqlite3_close_v2(db_);
  }
  bool ok() const { return insert_ != nullptr; }
  bool insert(int64_t i) {
    sqlite3_exec(db_, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
    sqlite3_bind_blob64(insert_, 1, payload().data(), payload().size(), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert_, 2, 42);
    sqlite3_bind_text(insert_, 3, "_e", -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert_, 4, 0);
    sqlite3_bind_int64(insert_, 5, 1700000000000 + i);
    bool done = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    return sqlite3_exec(db_, "END TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK && done;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The two sides alternate row by row, so both see the same disk and machine load; the time
// of one iteration is one store insert plus one bare insert.
void InsertOneRowPerTransaction(benchmark::State& state) {
  bool durable = state.range(0) != 0;
  StoreSide store(folder() / (durable ? "store_durable.sql" : "store_nosync.sql"), durable);
  BareSide bare(folder() / (durable ? "bare_durable.sql" : "bare_nosync.sql"), durable);
  if (!store.ok() || !bare.ok()) {
    state.SkipWithError("cannot open the databases");
    return;
  }
  double storeTime = 0;
  double bareTime = 0;
  int64_t i = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool stored = store.insert(i);
    auto t1 = std::chrono::steady_clock::now();
    bool inserted = bare.insert(i);
    auto t2 = std::chrono::steady_clock::now();
    if (!stored || !inserted) state.SkipWithError("insert failed");
    storeTime += seconds(t1 - t0);
    bareTime += seconds(t2 - t1);
    ++i;
  }
  state.counters["store_us"] =
      benchmark::Counter(storeTime * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["bare_us"] =
      benchmark::Counter(bareTime * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = bareTime > 0 ? storeTime / bareTime : 0;
}

BENCHMARK(InsertOneRowPerTransaction)->Arg(1)->Arg(0)->ArgName("durable");

// Keeps each run's ratio so that main can print the store's overhead at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto ratio = run.counters.find("ratio");
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && ratio != run.counters.end()) {
        ratios_[run.benchmark_name()] = ratio->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void printRatios() const {
    for (const auto& [name, ratio] : ratios_) {
      std::printf("APMSqliteStore / bare sqlite3, one row per exclusive transaction (%s): %.3fx\n",
                  name.c_str(), ratio);
    }
  }

 private:
  std::map<std::string, double> ratios_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  fs::remove_all(folder());
  return 0;
}

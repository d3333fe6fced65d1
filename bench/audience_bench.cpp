// Audience evaluation against the write it rides on: one event evaluated against 100 audiences
// of 5 dynamic filters each (so every filter is evaluated every time), inside a transaction as
// bundling runs it, against storing the same event as a raw event in its own transaction. The
// stored filters are either unchanged from event to event, or stored anew before each event, as
// right after a configuration fetch, so that every filter is decoded again.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "measurement/audiences/audience.h"
#include "measurement/audiences/audience_test_support.h"
#include "measurement/base/file_locations.h"
#include "measurement/messages/messages.h"
#include "measurement/storage/database.h"
#include "measurement/storage/database_rows.h"

namespace {

namespace fs = std::filesystem;
using namespace audiencetest;

// The static is filled by a lambda that runs once, on the first call, so later callers get the
// same directory. mkdtemp writes the final name over the XXXXXX in place, which is why the
// template is a mutable string.
const fs::path& home() {
  static const fs::path path = [] {
    std::string tmpl = (fs::temp_directory_path() / "audience_bench.XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return path;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The benchmark library may call this several times while it settles the iteration count, so the
// setup starts from a removed database file and stores the audiences outside the timed loop.
void EvaluateHundredAudiences(benchmark::State& state, bool storeAnew) {
  fs::remove(APMFilePathForDatabaseName(APMDatabaseFileName));
  auto opened = APMDatabase::initWithDatabaseName(APMDatabaseFileName, nullptr);
  if (!opened.ok()) {
    state.SkipWithError("cannot open the database");
    return;
  }
  auto database = *opened;
  APMAudience evaluator(database);
  std::vector<std::shared_ptr<APMPBAudience>> audiences;
  // Gives 100 × 5 = 500 filters. The number text is a + f * 10, so audience 7 holds "7", "17",
  // "27", "37" and "47", and its filters differ from one another.
  for (int32_t a = 0; a < 100; ++a) {
    std::vector<std::shared_ptr<APMPBEventFilter>> filters;
    for (int32_t f = 0; f < 5; ++f) {
      filters.push_back(
          eventFilter(f, "level_complete",
                      {filter(numberFilter(2, std::to_string(a + f * 10)), nullptr, "score"),
                       filter(nullptr, stringFilter(2, "hard"), "mode")},
                      numberFilter(2, "0"), Flags{true, false, false}));
    }
    audiences.push_back(audience(a, filters));
  }
  if (!evaluator.updateAudiences(audiences)) {
    state.SkipWithError("cannot store the audiences");
    return;
  }
  auto event = *APMEvent::initWithOrigin(
      "app", false, "level_complete", 1'700'000'000, 0,
      APMParameters{{"score", APMValue(int64_t{25})}, {"mode", APMValue("hard_mode")}});
  auto aggregates = *APMEventAggregates::initWithName("level_complete", 3, 1, 1, 1'700'000'000);
  APMSqliteStore* store = database->store();
  double evaluateTime = 0, insertTime = 0;
  for (auto _ : state) {
    (void)store->executeSQL("BEGIN EXCLUSIVE TRANSACTION");
    // Storing anew happens before t0, so its cost stays out of the evaluation figure. On failure
    // the transaction is rolled back before the loop is left.
    if (storeAnew && !evaluator.updateAudiences(audiences)) {
      (void)store->executeSQL("ROLLBACK");
      state.SkipWithError("cannot store the audiences");
      break;
    }
    // A new cache for each pass keeps one evaluation from profiting from the timestamps gathered
    // by the one before.
    APMAudienceTimestampsCache cache;
    auto t0 = std::chrono::steady_clock::now();
    bool evaluated = evaluator.evaluateFiltersForEvent(event, aggregates, &cache);
    auto t1 = std::chrono::steady_clock::now();
    (void)store->executeSQL("ROLLBACK");
    // The rollback falls between t1 and t2 and so counts for neither side. It has to come before
    // the insert, because SQLite does not nest one BEGIN in another.
    auto t2 = std::chrono::steady_clock::now();
    bool inserted = database->performTransaction(
        [&] { return database->insertRawEvent(event, 1, false).ok(); });
    auto t3 = std::chrono::steady_clock::now();
    if (!evaluated || !inserted) {
      // SkipWithError does not leave a range-based loop by itself; the break does.
      state.SkipWithError("evaluation or insert failed");
      break;
    }
    evaluateTime += seconds(t1 - t0);
    insertTime += seconds(t3 - t2);
  }
  // The sums are in seconds and kAvgIterations divides by the iterations: 0.5 s over 1,000 passes
  // shows as 500 us.
  state.counters["evaluate_us"] =
      benchmark::Counter(evaluateTime * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["insert_us"] =
      benchmark::Counter(insertTime * 1e6, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = insertTime > 0 ? evaluateTime / insertTime : 0;
}

BENCHMARK_CAPTURE(EvaluateHundredAudiences, unchanged_filters, false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(EvaluateHundredAudiences, filters_stored_anew, true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// The home directory must be in the environment before a benchmark resolves the database path, and
// it is removed once the benchmarks have run.
int main(int argc, char** argv) {
  ::setenv("RAZIVOZEV_HOME", home().c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(home());
  return 0;
}

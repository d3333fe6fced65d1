// The per-event cost of a typical editing program (a rename and two parameter edits) against
// storing the same event as a raw row in SQLite, in the same run. The editing side is what the
// engine adds per event: the script form, the callbacks, the collection, and reading back the
// edited event. The baseline is one insert of the encoded event in its own transaction, as the
// road stores each event. Prints the ratio at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "measurement/rules/value.h"
#include "measurement/script/event_editing.h"
#include "measurement/script/program_builder.h"

namespace {

using namespace script::tree;
using platform::Value;

double editNanos = 0;
double insertNanos[2] = {0, 0};  // without and with durable commits

Value eventParameters() {
  return Value{{Value("level"), Value(int64_t{7})},
               {Value("mode"), Value("hard")},
               {Value("score"), Value(1250.5)}};
}

void editEvent(benchmark::State& state) {
  auto callback = Fn("cb", CreateArray("e"),
                     If(Equals(Method(Get("e"), "getEventName"), "level_complete"),
                        Quote(Method(Get("e"), "setEventName", "stage_complete"),
                              Method(Get("e"), "setParamValue", "mode", "expert"),
                              Method(Get("e"), "setParamValue", "level",
                                     Add(Method(Get("e"), "getParamValue", "level"), 1)))),
                     Return(0));
  APMPEventEditing editing;
  auto program = script::program::programWith({script::program::Registrar("r", callback)},
                                              {{"r", {CreateObject("type", "edit")}}});
  if (!editing.loadProgram(*program).ok()) {
    state.SkipWithError("program did not load");
    return;
  }
  const Value parameters = eventParameters();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto handled = editing.handleEvent(APMPEvent("level_complete", 1700000000.25, parameters));
    APMPEvent edited = editing.eventContext().outputEvent();
    benchmark::DoNotOptimize(handled);
    benchmark::DoNotOptimize(edited);
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  editNanos = std::chrono::duration<double, std::nano>(elapsed).count() /
              static_cast<double>(state.iterations());
}

void insertRawEvent(benchmark::State& state) {
  char dir[] = "/tmp/editing_bench_XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::string path = std::string(dir) + "/raw.db";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  const bool durable = state.range(0) != 0;
  sqlite3_exec(db, durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF", nullptr, nullptr,
               nullptr);
  sqlite3_exec(db, "CREATE TABLE raw_events (name TEXT, timestamp REAL, data BLOB)", nullptr,
               nullptr, nullptr);
  auto event =
      APMEvent::initWithOrigin("app", true, "level_complete", 1700000000.25, 0, eventParameters());
  platform::Bytes data =
      event ? event->protoEvent()->protoBuffer().value_or(platform::Bytes{}) : platform::Bytes{};
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO raw_events (name, timestamp, data) VALUES (?, ?, ?)", -1, &st,
                     nullptr);
  double t = 1700000000;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(st, 1, "level_complete", -1, SQLITE_STATIC);
    sqlite3_bind_double(st, 2, t++);
    sqlite3_bind_blob(st, 3, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  insertNanos[durable ? 1 : 0] = std::chrono::duration<double, std::nano>(elapsed).count() /
                                 static_cast<double>(state.iterations());
  sqlite3_finalize(st);
  sqlite3_close(db);
  unlink(path.c_str());
  rmdir(dir);
}

BENCHMARK(editEvent)->Unit(benchmark::kMicrosecond);
// The store keeps SQLite's durable default; the non-durable row shows the cost without the disk.
BENCHMARK(insertRawEvent)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const char* const kinds[] = {"non-durable", "durable"};
  for (int i = 0; i < 2; ++i) {
    if (editNanos > 0 && insertNanos[i] > 0) {
      std::printf("editing per event / %s raw insert: %.3fx (%.2f us / %.2f us)\n", kinds[i],
                  editNanos / insertNanos[i], editNanos / 1000, insertNanos[i] / 1000);
    }
  }
  return 0;
}

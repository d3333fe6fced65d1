// The standard codec against a plain byte copy of the same size: encode and decode of an
// event map of 25 entries, as an analytics call carries it. The program ends by printing the
// ratio of the two and the allocations one decode makes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "platform/flutter/standard_codec.h"

namespace {

std::atomic<long> allocations{0};

}  // namespace

// Counts every allocation of the process, to show what one decode costs. The pair below
// allocates with malloc and frees with free, which GCC cannot see across the replacement.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using platform::Bytes;
using platform::Value;
using platform::flutter::FlutterStandardMessageCodec;

// A logEvent call as the Dart side sends it: name, then parameters of mixed types.
Value eventMap() {
  return Value({
      {"name", "purchase"},
      {"origin", "app"},
      {"currency", "EUR"},
      {"value", 12.99},
      {"tax", 2.47},
      {"shipping", 4.5},
      {"quantity", 3},
      {"items", 2},
      {"item_id", "SKU_12345"},
      {"item_name", "Stan and Friends Tee"},
      {"item_category", "Apparel"},
      {"item_brand", "Razivozev"},
      {"item_variant", "green"},
      {"coupon", "SUMMER_FUN"},
      {"transaction_id", "T_12345"},
      {"affiliation", "Online Store"},
      {"engagement_time_msec", 1532},
      {"session_id", int64_t{1700000000123}},
      {"session_number", 42},
      {"is_first_visit", false},
      {"debug_mode", true},
      {"screen_class", "CheckoutView"},
      {"screen_name", "checkout"},
      {"timestamp_micros", int64_t{1700000000123456}},
      {"ratio", 0.618},
  });
}

void StandardCodecRoundTrip(benchmark::State& state) {
  auto codec = FlutterStandardMessageCodec::sharedInstance();
  Value event = eventMap();
  for (auto _ : state) {
    auto bytes = codec->encode(event);
    auto back = codec->decode(*bytes);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(state.iterations() * codec->encode(event)->size());
}
BENCHMARK(StandardCodecRoundTrip)->Repetitions(5)->Unit(benchmark::kNanosecond);

// The two halves of the round trip, to show where its time goes.
void StandardCodecEncode(benchmark::State& state) {
  auto codec = FlutterStandardMessageCodec::sharedInstance();
  Value event = eventMap();
  for (auto _ : state) {
    auto bytes = codec->encode(event);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(StandardCodecEncode)->Repetitions(5)->Unit(benchmark::kNanosecond);

void StandardCodecDecode(benchmark::State& state) {
  auto codec = FlutterStandardMessageCodec::sharedInstance();
  Bytes bytes = *codec->encode(eventMap());
  for (auto _ : state) {
    auto back = codec->decode(bytes);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(StandardCodecDecode)->Repetitions(5)->Unit(benchmark::kNanosecond);

// The baseline: the same number of bytes copied into a new buffer and back out.
void PlainByteCopy(benchmark::State& state) {
  Bytes source = *FlutterStandardMessageCodec::sharedInstance()->encode(eventMap());
  for (auto _ : state) {
    Bytes there(source);
    benchmark::DoNotOptimize(there.data());
    Bytes back(there);
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(state.iterations() * source.size());
}
BENCHMARK(PlainByteCopy)->Repetitions(5)->Unit(benchmark::kNanosecond);

// What any decode into a Value map must at least do: allocate the 25 entries and copy their
// keys and values in. Shows how much of the codec's time is the map itself.
void ValueMapBuild(benchmark::State& state) {
  Value event = eventMap();
  for (auto _ : state) {
    platform::Map m;
    m.reserve(event.size());
    for (const auto& [k, v] : *event.mapIf()) m.emplace_hint(m.end(), k, v);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(ValueMapBuild)->Repetitions(5)->Unit(benchmark::kNanosecond);

// Keeps each benchmark's best time over its repetitions, the run least disturbed by others.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto [it, fresh] = best.emplace(run.run_name.function_name, run.GetAdjustedRealTime());
      if (!fresh) it->second = std::min(it->second, run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> best;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto codec = FlutterStandardMessageCodec::sharedInstance();
  Value event = eventMap();
  Bytes bytes = *codec->encode(event);
  long before = allocations.load();
  auto decoded = codec->decode(bytes);
  long decodeAllocations = allocations.load() - before;
  benchmark::DoNotOptimize(decoded);

  // Scalars alone: a list of 100 integers, doubles and booleans.
  platform::List scalars;
  for (int i = 0; i < 100; ++i) {
    scalars.push_back(i % 3 == 0 ? Value(i) : i % 3 == 1 ? Value(i * 0.5) : Value(i % 2 == 0));
  }
  Bytes scalarBytes = *codec->encode(Value(std::move(scalars)));
  before = allocations.load();
  auto scalarList = codec->decode(scalarBytes);
  long scalarAllocations = allocations.load() - before;
  benchmark::DoNotOptimize(scalarList);

  auto round = reporter.best.find("StandardCodecRoundTrip");
  auto copy = reporter.best.find("PlainByteCopy");
  if (round != reporter.best.end() && copy != reporter.best.end() && copy->second > 0) {
    std::printf("codec round trip / byte copy (best runs): %.1fx (%.0f ns vs %.0f ns, %zu bytes)\n",
                round->second / copy->second, round->second, copy->second, bytes.size());
  }
  auto encode = reporter.best.find("StandardCodecEncode");
  auto decode = reporter.best.find("StandardCodecDecode");
  if (encode != reporter.best.end() && decode != reporter.best.end() &&
      copy != reporter.best.end() && copy->second > 0) {
    std::printf(
        "encode alone / byte copy: %.1fx (%.0f ns); decode alone / byte copy: %.1fx (%.0f ns)\n",
        encode->second / copy->second, encode->second, decode->second / copy->second,
        decode->second);
  }
  auto build = reporter.best.find("ValueMapBuild");
  if (build != reporter.best.end() && copy != reporter.best.end() && copy->second > 0) {
    std::printf("building the same Value map alone / byte copy: %.1fx (%.0f ns)\n",
                build->second / copy->second, build->second);
  }
  std::printf(
      "allocations per decode: %ld for 25 entries (the map, its block and long strings; scalars "
      "take none)\n",
      decodeAllocations);
  std::printf("allocations decoding a list of 100 scalars: %ld\n", scalarAllocations);
  benchmark::Shutdown();
  return 0;
}

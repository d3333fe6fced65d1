// Gzip through the helpers against zlib called directly on the same buffers, in one run. The
// helpers work in 1024-byte output windows; the baseline gives zlib one window of its bound.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "utilities/gzip.h"

namespace {

// Event-like text with some noise: compresses about as well as a bundle upload.
platform::Bytes sample(size_t size) {
  std::mt19937 gen(42);
  platform::Bytes out;
  out.reserve(size);
  const std::string words[] = {
      "_e",         "session_start",         "screen_view", "_o",       "auto",
      "engagement", "rozororu_screen_class", "value",       "currency", "EUR"};
  while (out.size() < size) {
    const std::string& w = words[gen() % 10];
    out.insert(out.end(), w.begin(), w.end());
    out.push_back(static_cast<uint8_t>(gen()));
  }
  out.resize(size);
  return out;
}

platform::Bytes zlibGzip(const platform::Bytes& input) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  platform::Bytes out(deflateBound(&stream, input.size()));
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

platform::Bytes zlibInflate(const platform::Bytes& input, size_t expected) {
  z_stream stream{};
  inflateInit2(&stream, 47);
  platform::Bytes out(expected);
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

void BM_GzipHelper(benchmark::State& state) {
  const auto input = sample(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(dvu_dataByGzippingData(input));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_GzipZlib(benchmark::State& state) {
  const auto input = sample(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zlibGzip(input));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_InflateHelper(benchmark::State& state) {
  const auto packed = zlibGzip(sample(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(dvu_dataByInflatingGzippedData(packed));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_InflateZlib(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const auto packed = zlibGzip(sample(size));
  for (auto _ : state) benchmark::DoNotOptimize(zlibInflate(packed, size));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The ratio: each iteration calls the helper and zlib on the same buffer, in alternating
// order, and times each call. Medians of those paired samples are compared, so load on a
// shared machine, which comes and goes in bursts, weighs on both sides alike.
template <class Helper, class Zlib>
void pairedRatio(benchmark::State& state, Helper helper, Zlib zlib) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> helperTimes, zlibTimes;
  bool helperFirst = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool runHelper = (side == 0) == helperFirst;
      const auto start = Clock::now();
      if (runHelper) {
        benchmark::DoNotOptimize(helper());
      } else {
        benchmark::DoNotOptimize(zlib());
      }
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      (runHelper ? helperTimes : zlibTimes).push_back(ns);
    }
    helperFirst = !helperFirst;
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["helper_ns"] = median(helperTimes);
  state.counters["zlib_ns"] = median(zlibTimes);
  state.counters["ratio"] = state.counters["helper_ns"] / state.counters["zlib_ns"];
}

void BM_GzipRatio(benchmark::State& state) {
  const auto input = sample(static_cast<size_t>(state.range(0)));
  pairedRatio(
      state, [&] { return dvu_dataByGzippingData(input); }, [&] { return zlibGzip(input); });
}

void BM_InflateRatio(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const auto packed = zlibGzip(sample(size));
  pairedRatio(
      state, [&] { return dvu_dataByInflatingGzippedData(packed); },
      [&] { return zlibInflate(packed, size); });
}

void registerAll() {
  struct Pair {
    const char* op;
    void (*helper)(benchmark::State&);
    void (*zlib)(benchmark::State&);
    void (*ratio)(benchmark::State&);
  };
  for (const Pair& p : {Pair{"Gzip", BM_GzipHelper, BM_GzipZlib, BM_GzipRatio},
                        Pair{"Inflate", BM_InflateHelper, BM_InflateZlib, BM_InflateRatio}}) {
    for (long size = 4 << 10; size <= (1 << 20); size *= 4) {
      for (auto [kind, fn] : {std::pair{"Helper", p.helper}, std::pair{"Zlib", p.zlib}}) {
        benchmark::RegisterBenchmark((std::string("BM_") + p.op + kind).c_str(), fn)->Arg(size);
      }
      benchmark::RegisterBenchmark((std::string("BM_") + p.op + "Ratio").c_str(), p.ratio)
          ->Arg(size)
          ->MinTime(1.0);
    }
  }
}

// Prints the usual table, then each helper's time over zlib's for the same size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("ratio");
      if (it != run.counters.end()) ratios_.emplace_back(run.benchmark_name(), it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nhelper / zlib, median of paired calls (target <= 1.10)\n");
    for (const auto& [name, ratio] : ratios_) {
      std::printf("%-40s %.3fx%s\n", name.c_str(), ratio, ratio <= 1.10 ? "" : "  over target");
    }
  }

 private:
  std::vector<std::pair<std::string, double>> ratios_;
};

}  // namespace

int main(int argc, char** argv) {
  // Each deflate stream takes about 256 KiB. Without this, glibc hands the top of the heap
  // back after every call and page-faults it in again, and whichever side lands there pays
  // milliseconds that have nothing to do with compression.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
  benchmark::Initialize(&argc, argv);
  registerAll();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

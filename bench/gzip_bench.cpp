// Gzip through the helpers against zlib called directly on the same buffers, in one run. The
// helpers work in 1024-byte output windows; the baseline gives zlib one window of its bound.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "utilities/gzip.h"

namespace {

// Event-like text with some noise: compresses about as well as a bundle upload.
platform::Bytes sample(size_t size) {
  std::mt19937 gen(42);
  platform::Bytes out;
  out.reserve(size);
  const std::string words[] = {
      "_e",         "session_start",         "screen_view", "_o",       "auto",
      "engagement", "firebase_screen_class", "value",       "currency", "EUR"};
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

// Helper and baseline run side by side for each size, several times, and the medians are
// compared: the machine's load then weighs on both alike.
void registerAll() {
  struct Pair {
    const char* op;
    void (*helper)(benchmark::State&);
    void (*zlib)(benchmark::State&);
  };
  for (const Pair& p : {Pair{"Gzip", BM_GzipHelper, BM_GzipZlib},
                        Pair{"Inflate", BM_InflateHelper, BM_InflateZlib}}) {
    for (long size = 4 << 10; size <= (1 << 20); size *= 4) {
      for (auto [kind, fn] : {std::pair{"Helper", p.helper}, std::pair{"Zlib", p.zlib}}) {
        benchmark::RegisterBenchmark((std::string("BM_") + p.op + kind).c_str(), fn)
            ->Arg(size)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
      }
    }
  }
}

// Prints the usual table, then each helper's time over zlib's for the same size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nhelper / zlib, median CPU time (target <= 1.10)\n");
    for (const char* op : {"Gzip", "Inflate"}) {
      for (long size = 4 << 10; size <= (1 << 20); size *= 4) {
        const std::string suffix = "/" + std::to_string(size);
        const auto helper = times_.find(std::string("BM_") + op + "Helper" + suffix);
        const auto zlib = times_.find(std::string("BM_") + op + "Zlib" + suffix);
        if (helper == times_.end() || zlib == times_.end()) continue;
        std::printf("%-8s %8ld bytes  %.3fx\n", op, size, helper->second / zlib->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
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

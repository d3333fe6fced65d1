// What one hop between two serial queues costs, against the bare hand-off it is built on: two
// threads passing a turn under a mutex and condition variables. Both pass the same number of
// turns per iteration; the program ends by printing the ratio of the two.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace {

constexpr int kHops = 10000;

// Waits on the benchmark's thread for the last hop.
struct Finish {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void signal() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    done = false;
  }
};

struct PingPong {
  platform::QueuePtr queues[2];
  int remaining = 0;
  Finish finish;
};

// Runs on one queue and hops to the other; the queues keep `remaining` safe, as only one of
// them runs at a time.
void hop(PingPong* game, int side) {
  if (--game->remaining == 0) {
    game->finish.signal();
    return;
  }
  game->queues[1 - side]->async([game, side] { hop(game, 1 - side); });
}

void QueueHop(benchmark::State& state) {
  auto factory = platform::makeThreadQueueFactory();
  PingPong game;
  game.queues[0] = factory->makeSerial("com.bench.ping");
  game.queues[1] = factory->makeSerial("com.bench.pong");
  for (auto _ : state) {
    game.remaining = kHops;
    game.queues[0]->async([&game] { hop(&game, 0); });
    game.finish.wait();
  }
  state.SetItemsProcessed(state.iterations() * kHops);
}
BENCHMARK(QueueHop)->UseRealTime()->Repetitions(5)->Unit(benchmark::kMicrosecond);

// The same turns passed between two long-lived threads by hand.
class BareHandOff {
 public:
  BareHandOff() {
    for (int side = 0; side < 2; ++side) threads_[side] = std::thread([this, side] { play(side); });
  }
  ~BareHandOff() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    for (auto& cv : cv_) cv.notify_one();
    for (auto& t : threads_) t.join();
  }

  void round(int hops) {
    std::unique_lock lock(mu_);
    remaining_ = hops;
    turn_ = 0;
    cv_[0].notify_one();
    done_.wait(lock, [&] { return turn_ == -1; });
  }

 private:
  void play(int side) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_[side].wait(lock, [&] { return quit_ || turn_ == side; });
      if (quit_) return;
      if (--remaining_ == 0) {
        turn_ = -1;
        done_.notify_one();
      } else {
        turn_ = 1 - side;
        cv_[1 - side].notify_one();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_[2];
  std::condition_variable done_;
  int turn_ = -1;
  int remaining_ = 0;
  bool quit_ = false;
  std::thread threads_[2];
};

void BareHandOffHop(benchmark::State& state) {
  BareHandOff pair;
  for (auto _ : state) pair.round(kHops);
  state.SetItemsProcessed(state.iterations() * kHops);
}
BENCHMARK(BareHandOffHop)->UseRealTime()->Repetitions(5)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's best time per iteration over its repetitions: on a busy machine the
// best run is the one least disturbed by other work, for both sides alike.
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
  std::map<std::string, double> best;  // in the benchmarks' unit, microseconds
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto queue = reporter.best.find("QueueHop");
  auto bare = reporter.best.find("BareHandOffHop");
  if (queue != reporter.best.end() && bare != reporter.best.end() && bare->second > 0) {
    std::printf("queue hop / bare hand-off (best runs): %.2f (%.0f ns vs %.0f ns per hop)\n",
                queue->second / bare->second, queue->second * 1000 / kHops,
                bare->second * 1000 / kHops);
  }
  benchmark::Shutdown();
  return 0;
}

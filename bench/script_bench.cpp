// The event-editing interpreter against python3 on the same machine, in the same run: each
// program is written once as a syntax tree and once as Python. A tight counting loop, fib(20),
// and building and then summing a 10,000-element array. Each script run starts from a reset
// budget in a fresh run scope and ends with a collection, as an edited event does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "measurement/script/evaluator.h"
#include "measurement/script/runtime.h"
#include "measurement/script/tree_builder.h"

namespace {

using namespace script::tree;
using script::ValuePtr;

// Both sizes feed the script's call and, through the two %d marks in kPython, the Python source,
// so changing one here keeps the two sides doing equal work.
constexpr int kCount = 50'000;
constexpr int kArrayLength = 10'000;

// The definitions of one program and the call that runs it once.
struct Program {
  // Run once, before timing starts; `call` then finds the function by its name on every iteration.
  script::ValueList definitions;
  ValuePtr call;
  // Compared exactly with the script's result, which works because each program yields a whole
  // number that a double holds without rounding.
  double expected;
};

// The step slot of While is Null, so the body itself advances i, matching the shape of the Python
// loop.
Program countingLoop() {
  return {{DefineFunction("count", CreateArray("n"), Var("i"), Assign("i", 0),
                          While(LessThan(Get("i"), Get("n")), Null(), false,
                                Quote(Assign("i", Add(Get("i"), 1)))),
                          Return(Get("i")))},
          Call("count", {kCount}),
          kCount};
}

// fib(20) makes 21,891 calls in all (2 * fib(21) - 1, with fib(21) = 10,946), so this row weighs
// mostly call and return cost.
Program fib() {
  return {
      {DefineFunction(
          "fib", CreateArray("n"), If(LessThan(Get("n"), 2), Quote(Return(Get("n")))),
          Return(Add(Call("fib", {Subtract(Get("n"), 1)}), Call("fib", {Subtract(Get("n"), 2)}))))},
      Call("fib", {20}),
      6765};
}

// The first loop grows the array by writing at index i, equal to its length at that moment, where
// Python appends. The second reads the length again on each turn, as len(a) does. The sum of 0 to
// 9,999 is 49,995,000.
Program arraySum() {
  return {{DefineFunction("build_and_sum", CreateArray("n"), Var("a", "i", "s"),
                          Assign("a", CreateArray()), Assign("i", 0),
                          While(LessThan(Get("i"), Get("n")), Null(), false,
                                Quote(SetProperty(Get("a"), Get("i"), Get("i")),
                                      Assign("i", Add(Get("i"), 1)))),
                          Assign("s", 0), Assign("i", 0),
                          While(LessThan(Get("i"), GetProperty(Get("a"), "length")), Null(), false,
                                Quote(Assign("s", Add(Get("s"), GetIndex(Get("a"), Get("i")))),
                                      Assign("i", Add(Get("i"), 1)))),
                          Return(Get("s")))},
          Call("build_and_sum", {kArrayLength}),
          double(kArrayLength) * (kArrayLength - 1) / 2};
}

// This is a printf format: the first %d takes kCount, the second kArrayLength, and a literal
// percent sign would have to be doubled. The first run() is left out of the timing, and the output
// is one number, the mean seconds per run.
const char* kPython = R"(
import sys, time
def count(n):
    i = 0
    while i < n:
        i = i + 1
    return i
def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)
def build_and_sum(n):
    a = []
    i = 0
    while i < n:
        a.append(i)
        i = i + 1
    s = 0
    i = 0
    while i < len(a):
        s = s + a[i]
        i = i + 1
    return s
run = {"count": lambda: count(%d), "fib": lambda: fib(20),
       "array": lambda: build_and_sum(%d)}[sys.argv[1]]
run()
runs, start = 0, time.perf_counter()
while time.perf_counter() - start < 0.5:
    run()
    runs += 1
print((time.perf_counter() - start) / runs)
)";

void runScript(benchmark::State& state, Program (*make)()) {
  APMPRuntime runtime;
  Program program = make();
  if (!runtime.executeStatements(program.definitions).ok()) {
    state.SkipWithError("the program did not load");
    return;
  }
  for (auto _ : state) {
    // Without this, instructions would add up across iterations until the budget ended a run.
    runtime.resetInstructionCount();
    script::ErrorSlot error;
    ValuePtr result = APMPEvaluator::evaluateStatement(program.call, runtime.getRunScope(), error);
    // The error is tested first, so the result is read only after a successful evaluation.
    if (error.failed() || result->doubleValueOrError(error) != program.expected) {
      state.SkipWithError("wrong result");
      return;
    }
    // Inside the timed loop, so the cost of collecting counts towards the script's time.
    runtime.collectGarbage();
  }
}

// One python3 process runs the same program for half a second; its mean is the iteration time.
void runPython(benchmark::State& state, const char* name) {
  // snprintf cuts off text that does not fit, so a longer kPython may need a larger buffer.
  char source[2048];
  std::snprintf(source, sizeof source, kPython, kCount, kArrayLength);
  std::string path = "/tmp/script_bench_" + std::to_string(::getpid()) + ".py";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(source, f);
    std::fclose(f);
  }
  for (auto _ : state) {
    std::string command = "python3 " + path + " " + name;
    FILE* pipe = ::popen(command.c_str(), "r");
    double seconds = 0;
    // popen starts a shell and can succeed even when python3 is absent; reading no number is what
    // reveals the failure.
    if (!pipe || std::fscanf(pipe, "%lf", &seconds) != 1) {
      if (pipe) ::pclose(pipe);
      state.SkipWithError("python3 did not run");
      break;
    }
    ::pclose(pipe);
    // Reports the mean that Python measured, which leaves process start-up and the half-second of
    // repeats out of the result.
    state.SetIterationTime(seconds);
  }
  std::remove(path.c_str());
}

BENCHMARK_CAPTURE(runScript, count, countingLoop)->Unit(benchmark::kMicrosecond);
// The captured name must match the one in runScript and in printRatios, while the string is the
// key into Python's `run` table. One iteration is enough, as the process already averages many
// runs.
BENCHMARK_CAPTURE(runPython, count, "count")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(runScript, fib, fib)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(runPython, fib, "fib")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(runScript, array, arraySum)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(runPython, array, "array")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);

// Prints the usual console output while keeping each benchmark's time, so that the script and
// Python rows can be paired once all have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregate rows and failed runs are left out; a failed benchmark therefore has no entry,
      // and its ratio is not printed.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        // function_name carries no suffix for iterations or manual time, so the key is plainly
        // "runPython/fib". Times come in each benchmark's own unit, so both sides of a pair must
        // keep the same one.
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void printRatios() const {
    for (const char* name : {"count", "fib", "array"}) {
      auto ours = times_.find(std::string("runScript/") + name);
      auto python = times_.find(std::string("runPython/") + name);
      // A filter on the command line can also leave one side out; the pair is then passed over.
      if (ours == times_.end() || python == times_.end() || python->second <= 0) continue;
      std::printf("%-6s script / python3 = %.2fx (target <= 1x)\n", name,
                  ours->second / python->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// Written out instead of BENCHMARK_MAIN because the ratios need the reporter after the run has
// finished.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}

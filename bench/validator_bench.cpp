// Validating and building a typical public event (a name and ten parameters) against copying
// the same strings, in the same run, then the ratio of the two.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "measurement/rules/data_type_validator.h"
#include "measurement/rules/value.h"

namespace {

const std::string kName = "add_to_cart";

const platform::Value& parameters() {
  static const platform::Value p{
      {"item_id", "SKU-20391"},
      {"item_name", "Blue running shoe"},
      {"item_category", "footwear"},
      {"item_brand", "Fleetfoot"},
      {"currency", "EUR"},
      {"value", 89.95},
      {"quantity", 1},
      {"coupon", "SPRING24"},
      {"affiliation", "web store"},
      {"screen", "product_detail"},
  };
  return p;
}

void BM_ValidateAndBuildEvent(benchmark::State& state) {
  const platform::Value& params = parameters();
  for (auto _ : state) {
    bool valid = APMDataTypeValidator::isValidPublicEventName(std::string_view(kName), nullptr);
    auto event = APMEvent::initWithOrigin("app", true, kName, 1700000000.0, 0, params);
    benchmark::DoNotOptimize(valid);
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_ValidateAndBuildEvent);

// The floor: the event's name and every parameter name and text value copied into new
// strings held in a map, as any event record must at least do.
void BM_CopyStrings(benchmark::State& state) {
  const platform::Value& params = parameters();
  for (auto _ : state) {
    std::string name = kName;
    std::map<std::string, std::string> copy;
    for (const auto& [key, value] : *params.mapIf()) {
      const std::string* text = value.stringIf();
      copy.emplace(*key.stringIf(), text ? *text : std::string());
    }
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyStrings);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (run.run_type == Run::RT_Iteration || mean) {
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void printRatio() const {
    auto build = times_.find("BM_ValidateAndBuildEvent");
    auto copy = times_.find("BM_CopyStrings");
    if (build == times_.end() || copy == times_.end() || copy->second <= 0) return;
    std::printf("validate+build / copy = %.2fx (target <= 10x)\n", build->second / copy->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The comparison means something only when the event is built with all ten parameters.
  auto event = APMEvent::initWithOrigin("app", true, kName, 1700000000.0, 0, parameters());
  if (!event || event->parameters().size() != 11) {
    std::fprintf(stderr, "the sample event did not build with its ten parameters\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio();
  benchmark::Shutdown();
  return 0;
}

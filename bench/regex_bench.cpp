// Ordinary searches of "search" through the runtime (its charges, its chunked reading of long
// texts, its word-boundary rewriting) against the same search made directly by the library over
// the plain string, compile included on both sides: the baseline of the same run. Texts run from
// an event's parameter to long prose; each row checks the two answers agree.
#include <benchmark/benchmark.h>
#include <unicode/regex.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "measurement/script/evaluator.h"
#include "measurement/script/program_builder.h"
#include "measurement/script/runtime.h"
#include "measurement/script/tree_builder.h"

namespace {

using namespace script::tree;

using script::program::prose;

struct Row {
  std::u16string text;
  std::u16string pattern;
};

Row row(int which) {
  switch (which) {
    case 0:
      return {u"checkout_step_2", u"^[a-z_]+_[0-9]+$"};
    case 1:
      return {u"the level was complete", u"\\bcomplete\\b"};
    case 2:
      return {prose(2'000) + u"finale", u"\\bfin[a-z]+\\b"};
    case 3:
      return {prose(20'000), u"(\\w+)\\s+\\1"};
    case 4:
      return {prose(100'000) + u"zzzz", u"zzzz"};
    case 5:
      return {prose(100'000) + u"Zzzz", u"(?i)\\bzz\\w*"};
    case 6:
      return {prose(100'000) + u"y", u"(?>w\\w*)y"};
    default:
      return {prose(100'000) + u"q\u0301\u0301 end", u"q\\p{Mn}+\\B"};
  }
}

int32_t libraryStart(const Row& r) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  icu::UnicodeString source(false, r.pattern.data(), static_cast<int32_t>(r.pattern.size()));
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(source, 0, parseError, status));
  icu::UnicodeString input(false, r.text.data(), static_cast<int32_t>(r.text.size()));
  std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(input, status));
  if (U_FAILURE(status) || !matcher->find(status)) return -1;
  return matcher->start(status);
}

void library(benchmark::State& state) {
  Row r = row(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(libraryStart(r));
  state.SetLabel(std::to_string(r.text.size()) + " units");
}

void runtime(benchmark::State& state) {
  Row r = row(static_cast<int>(state.range(0)));
  APMPRuntime runtime;
  runtime.globalScope()->addValue(APMPStringValue::make(r.text), u"t");
  runtime.globalScope()->addValue(APMPStringValue::make(r.pattern), u"p");
  script::ValueList statements = {Method(Get("t"), "search", Get("p"))};
  double found = 0;
  for (auto _ : state) {
    runtime.resetInstructionCount();
    auto result = runtime.executeStatements(statements);
    if (!result.ok()) {
      state.SkipWithError("the search failed");
      return;
    }
    script::ErrorSlot error;
    found = (*result)->doubleValueOrError(error);
  }
  if (found != libraryStart(r)) state.SkipWithError("the answers differ");
  state.SetLabel(std::to_string(r.text.size()) + " units");
}

BENCHMARK(library)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);
BENCHMARK(runtime)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

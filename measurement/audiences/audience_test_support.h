// Builders of audience definition messages for the audience tests.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "measurement/audiences/audience.h"
#include "measurement/audiences/audience_filters.h"
#include "measurement/base/test_support.h"
#include "measurement/messages/messages.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"

namespace audiencetest {

using namespace apmaudience;

// An audience evaluator on a fresh measurement database.
class AudienceOnDatabaseTest : public apmtest::MeasurementTest {
 protected:
  // The config is reset before `initWithSuiteName` fetches the one given to the database, and the
  // evaluator comes last because it is built from the opened `database_`.
  AudienceOnDatabaseTest() {
    APMPersistedConfig::resetForTesting();
    auto opened = APMDatabase::initWithDatabaseName(
        APMDatabaseFileName, APMPersistedConfig::initWithSuiteName(APMPersistedConfig::kSuiteName));
    EXPECT_TRUE(opened.ok());
    database_ = *opened;
    audience_ = std::make_unique<APMAudience>(database_);
  }
  // Teardown runs in the reverse order of setup: the evaluator goes first, then this fixture's
  // reference to the database, and the config is reset once both have been let go.
  ~AudienceOnDatabaseTest() override {
    audience_.reset();
    database_.reset();
    APMPersistedConfig::resetForTesting();
  }
  std::shared_ptr<APMDatabase> database_;
  std::unique_ptr<APMAudience> audience_;
};

// Operands are passed as strings, and each is written only when given. `numberFilter(t, "5")` sets
// the type and value but leaves min and max absent, while `numberFilter(t, {}, "1", "9")` sets
// only the type and the two bounds. An empty string still counts as given and is written.
inline std::shared_ptr<APMPBNumberFilter> numberFilter(int32_t type,
                                                       std::optional<std::string> value,
                                                       std::optional<std::string> min = {},
                                                       std::optional<std::string> max = {}) {
  auto f = APMPBNumberFilter::initWithMessageInfo(nullptr);
  NANOSetInt32(f.get(), kNumberComparisonType, type);
  if (value) NANOSetString(f.get(), kNumberValue, *value);
  if (min) NANOSetString(f.get(), kNumberMin, *min);
  if (max) NANOSetString(f.get(), kNumberMax, *max);
  return f;
}

// The single expression and the list are exclusive: a non-empty `list` wins and `expression` is
// ignored. So `stringFilter(t, "a")` stores the expression "a", while `stringFilter(t, "a", false,
// {"b", "c"})` stores only the list b, c.
inline std::shared_ptr<APMPBStringFilter> stringFilter(int32_t type, std::string expression,
                                                       bool caseSensitive = false,
                                                       std::vector<std::string> list = {}) {
  auto f = APMPBStringFilter::initWithMessageInfo(nullptr);
  NANOSetInt32(f.get(), kStringMatchType, type);
  if (list.empty()) NANOSetString(f.get(), kStringExpression, expression);
  if (caseSensitive) NANOSetBool(f.get(), kStringCaseSensitive, true);
  // Each string is wrapped in a `platform::Value` for the array setter. Order and duplicates are
  // kept.
  platform::List entries;
  for (auto& e : list) entries.push_back(platform::Value(e));
  if (!entries.empty()) NANOSetArray(f.get(), kStringExpressionList, entries);
  return f;
}

// Number and string are independent, so a test can build a filter with either, both or neither. An
// empty `parameter` leaves the name field unset rather than storing an empty name.
inline std::shared_ptr<APMPBFilter> filter(std::shared_ptr<APMPBNumberFilter> number,
                                           std::shared_ptr<APMPBStringFilter> string = nullptr,
                                           std::string parameter = "", bool negate = false) {
  auto f = APMPBFilter::initWithMessageInfo(nullptr);
  if (number) NANOSetMessage(f.get(), kFilterNumber, number.get());
  if (string) NANOSetMessage(f.get(), kFilterString, string.get());
  if (!parameter.empty()) NANOSetString(f.get(), kFilterParameterName, parameter);
  if (negate) NANOSetBool(f.get(), kFilterNegate, true);
  return f;
}

// Shared by `eventFilter` and `propertyFilter`, which map each flag to their own field. Positional
// initialisation follows the declaration order, so `Flags{false, true}` turns on `sequence` alone.
struct Flags {
  bool dynamic = false, sequence = false, sessionScoped = false;
};

inline std::shared_ptr<APMPBEventFilter> eventFilter(
    int32_t id, std::string name, std::vector<std::shared_ptr<APMPBFilter>> parameters = {},
    std::shared_ptr<APMPBNumberFilter> count = nullptr, Flags flags = {}) {
  auto f = APMPBEventFilter::initWithMessageInfo(nullptr);
  NANOSetInt32(f.get(), kEventFilterID, id);
  NANOSetString(f.get(), kEventFilterName, name);
  if (!parameters.empty()) NANOSetArray(f.get(), kEventFilterParameters, parameters);
  if (count) NANOSetMessage(f.get(), kEventFilterCount, count.get());
  // A false flag leaves its field absent instead of writing an explicit false.
  if (flags.dynamic) NANOSetBool(f.get(), kEventFilterDynamic, true);
  if (flags.sequence) NANOSetBool(f.get(), kEventFilterSequence, true);
  if (flags.sessionScoped) NANOSetBool(f.get(), kEventFilterSessionScoped, true);
  return f;
}

inline std::shared_ptr<APMPBPropertyFilter> propertyFilter(int32_t id, std::string name,
                                                           std::shared_ptr<APMPBFilter> inner,
                                                           Flags flags = {}) {
  auto f = APMPBPropertyFilter::initWithMessageInfo(nullptr);
  NANOSetInt32(f.get(), kPropertyFilterID, id);
  NANOSetString(f.get(), kPropertyFilterName, name);
  if (inner) NANOSetMessage(f.get(), kPropertyFilterFilter, inner.get());
  if (flags.dynamic) NANOSetBool(f.get(), kPropertyFilterDynamic, true);
  if (flags.sequence) NANOSetBool(f.get(), kPropertyFilterSequence, true);
  if (flags.sessionScoped) NANOSetBool(f.get(), kPropertyFilterSessionScoped, true);
  return f;
}

// Passing `std::nullopt` as `id` builds an audience with no ID field, which differs from passing
// 0, where the field is written. Empty filter vectors likewise leave their fields absent.
inline std::shared_ptr<APMPBAudience> audience(
    std::optional<int32_t> id, std::vector<std::shared_ptr<APMPBEventFilter>> events,
    std::vector<std::shared_ptr<APMPBPropertyFilter>> properties = {}) {
  auto a = APMPBAudience::initWithMessageInfo(nullptr);
  if (id) NANOSetInt32(a.get(), kAudienceID, *id);
  if (!events.empty()) NANOSetArray(a.get(), kAudienceEventFilters, events);
  if (!properties.empty()) NANOSetArray(a.get(), kAudiencePropertyFilters, properties);
  return a;
}

// A filter's outcome: true, false, or none (nothing is stored for it).
using Outcome = std::optional<bool>;
// Distinct from an outcome of false: an `Outcome` holding false still has a value, so compare it
// with `==` rather than testing it in an `if`.
inline constexpr Outcome kUnknown = std::nullopt;

// An audience definition and what its check says of it.
struct DefinitionCase {
  const char* what;
  std::shared_ptr<APMPBAudience> audience;
  int64_t code;  // 0 when valid
  // Compared only when `code` is nonzero.
  const char* message;
};

// A filter judged on one value.
struct FilterOnValue {
  const char* what;
  std::shared_ptr<APMPBFilter> f;
  APMValue value;
  Outcome expected;
  int64_t code = 0;  // logged on the way; 0: not looked for
};

// Filters judged alone, with the log that says why one has no outcome.
class AudienceFilterTest : public apmtest::MeasurementTest {
 protected:
  // Each definition is refused with its own code and message, or accepted, beside the audiences
  // `seen` before it.
  void expectDefinitionChecks(const std::vector<DefinitionCase>& cases,
                              const std::set<int32_t>& seen) {
    for (const DefinitionCase& c : cases) {
      SCOPED_TRACE(c.what);
      // Declared inside the loop so that an error left by one case cannot satisfy the next.
      platform::Error error;
      const bool valid = APMIsValidAudienceProto(*c.audience, seen, &error);
      // The code doubles as the expected verdict: 0 requires acceptance, and any other value
      // requires refusal, with the error then matched against the case.
      EXPECT_EQ(valid, c.code == 0);
      if (c.code != 0) {
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.description, c.message);
      }
    }
  }
  // `judge` answers `expected`, logging `code` on the way when one is given.
  template <typename Judge>
  void expectJudged(Judge judge, Outcome expected, int64_t code) {
    // Cleared before `judge` runs, so a code logged by an earlier case cannot pass for this one.
    logged().clear();
    EXPECT_EQ(judge(), expected);
    // With a code of 0 the log is not examined, so such a case passes even if something was
    // logged.
    if (code) {
      EXPECT_TRUE(logged().has(code));
    }
  }
  void expectOutcomes(const std::vector<FilterOnValue>& cases) {
    for (const FilterOnValue& c : cases) {
      SCOPED_TRACE(c.what);
      // The evaluation is wrapped in a lambda so that it happens inside `expectJudged`, after the
      // log is cleared; evaluating it here first would lose the logged code.
      expectJudged([&] { return APMAudienceEvaluateFilterWithValue(c.f.get(), c.value); },
                   c.expected, c.code);
    }
  }
};

}  // namespace audiencetest

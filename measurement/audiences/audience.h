// The audience evaluator: keeps per audience which filters were evaluated and which are true,
// in the measurement database, and hands the results to the upload bundles. Runs on the
// engine's worker queue only.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "measurement/audiences/audience_filters.h"
#include "measurement/audiences/timestamps_cache.h"
#include "measurement/rules/filter_records.h"
#include "platform/foundation/error.h"

class APMDatabase;
class APMEvent;
class APMEventAggregates;
class APMPBAudience;
class APMPBAudienceLeafFilterResult;
class APMPBUserAttribute;

class APMAudience {
 public:
  explicit APMAudience(std::shared_ptr<APMDatabase> database) : database_(std::move(database)) {}

  // Replaces the stored definitions in one step: a failure keeps the earlier ones. More
  // audiences than the configuration allows is a failure that changes nothing.
  bool updateAudiences(const std::vector<std::shared_ptr<APMPBAudience>>& audiences);
  bool maybeDeleteStaleFilterResults(const std::set<int32_t>& newAudienceIDs);

  // Without a cache each call uses one of its own.
  bool evaluateFiltersForEvent(const APMEvent& event, const APMEventAggregates& aggregates,
                               APMAudienceTimestampsCache* cache);
  bool evaluateFiltersForEventName(const std::string& name, const APMParameters& parameters,
                                   const APMEventAggregates* aggregates, double timestamp,
                                   APMAudienceTimestampsCache* cache);
  bool evaluateFiltersForUserProperty(const APMUserAttribute& property,
                                      APMAudienceTimestampsCache* cache,
                                      double evaluationTimestamp);
  // Evaluated at the given time, else at the property's own time of setting.
  bool evaluateFiltersForNanoUserProperty(const APMPBUserAttribute& property,
                                          APMAudienceTimestampsCache* cache,
                                          std::optional<double> evaluationTime);

  platform::Result<std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>>
  resultsForBundling();
  bool clearEvaluationResultsForSessionScopedFilters();

  static bool isFilterResultTrue(const APMFilterResult* result, int32_t filterID);
  static APMFilterResult updatedFilterResult(int32_t filterID, int32_t audienceID,
                                             const APMFilterResult* current,
                                             APMAudienceOutcome outcome,
                                             const APMAudienceTimestampsCache& cache);

 private:
  std::shared_ptr<APMDatabase> database_;
};

// Evaluate when not yet true, or when the filter is dynamic, sequence or session scoped.
bool APMShouldEvaluateFilter(bool wasTrue, bool dynamic, bool sequence, bool sessionScoped);
// Write a new property outcome when it is true, or the filter is dynamic and not session scoped.
bool APMShouldUpdatePropertyFilterEvaluationResult(bool newResult, bool dynamic,
                                                   bool sessionScoped);
// Any status word set.
bool APMIsAudienceEvaluated(const std::vector<uint64_t>& statusWords);

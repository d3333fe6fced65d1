/*
 * Matches events and user properties against audience filters and keeps two bit words lists per
 * audience: status, for filters that were evaluated, and results, for those that were true.
 * Definitions are checked, renamed to internal names and swapped into the database as one unit.
 * Evaluation reads the filters for a name, works on each audience's stored result in memory and
 * writes the changed ones back together, with times taken from a timestamps cache. Bundling turns
 * stored results into leaves and moves each current result into the previous slot, so the next
 * bundle can tell what changed. A session reset takes the bits and times of session scoped filters
 * out again.
 */
#include "measurement/audiences/audience.h"

#include <algorithm>
#include <map>

#include "measurement/base/monitor.h"
#include "measurement/config/remote_config.h"
#include "measurement/messages/messages.h"
#include "measurement/rules/event_names.h"
#include "measurement/storage/database.h"

using namespace apmaudience;
using platform::Bytes;

namespace {

void log(int64_t level, int64_t code, std::string_view message, APMLogContexts contexts = {}) {
  APMMonitor::shared()->logWithLevel(level, code, message, std::move(contexts));
}

using Words = std::vector<uint64_t>;

// Words are stored as signed integers and used as unsigned ones. The cast keeps the bit pattern,
// so a word with its top bit set is negative in storage and comes back unchanged through listOf.
std::optional<Words> wordsOf(const APMPBResultData* data, int32_t slot) {
  auto list = NANOGetArray(data, slot);
  if (!list) return std::nullopt;
  Words out;
  out.reserve(list->size());
  for (const auto& v : *list) out.push_back(static_cast<uint64_t>(v.asInt()));
  return out;
}

platform::List listOf(const Words& words) {
  platform::List out;
  out.reserve(words.size());
  for (uint64_t w : words) out.push_back(platform::Value(static_cast<int64_t>(w)));
  return out;
}

// Null when the bytes do not decode, so callers test the pointer before they read a slot.
std::shared_ptr<APMPBResultData> decode(const Bytes& bytes) {
  return APMPBResultData::initWithBuffer(std::span<const uint8_t>(bytes));
}

// A message that cannot be encoded gives empty bytes, which readers of a filter result take as no
// result at all.
Bytes encode(const NANOMessageBase& message) { return message.protoBuffer().value_or(Bytes{}); }

// Runs the block as one unit inside or outside a caller's transaction: a savepoint nests
// where a transaction cannot.
bool atomically(APMDatabase& database, const std::function<bool()>& block) {
  APMSqliteStore* store = database.store();
  if (!store || !store->executeSQL("SAVEPOINT apm_audiences").ok()) return false;
  // RELEASE runs only when the block succeeded. When either fails, ROLLBACK TO undoes the changes
  // but leaves the savepoint open, so a second RELEASE is needed to close it.
  bool ok = block() && store->executeSQL("RELEASE apm_audiences").ok();
  if (!ok) {
    (void)store->executeSQL("ROLLBACK TO apm_audiences");
    (void)store->executeSQL("RELEASE apm_audiences");
  }
  return ok;
}

// The outcome of one stored filter for an event: nothing when its data does not decode. The
// database hands out the message it decoded when it read the filter.
APMAudienceOutcome eventFilterOutcome(APMDatabase& database, const APMEventFilter& filter,
                                      const APMParameters& parameters,
                                      const APMEventAggregates* aggregates) {
  auto message = database.eventFilterMessage(filter.data());
  if (!message) {
    log(1, 6035,
        "Event filter contains no data or corrupt data. Event will not be evaluated. Event name, "
        "filter ID, audience ID, dynamic",
        {APMLogContext(filter.eventName()), APMLogContext(filter.filterID()),
         APMLogContext(filter.audienceID()), APMLogContext(filter.isDynamic())});
    return std::nullopt;
  }
  return APMAudienceEvaluateEventFilter(message.get(), filter.eventName(), parameters, aggregates);
}

// Null means that there is nothing to record: evaluateFilters then leaves the filter's bits and
// the audience's times as they were.
APMAudienceOutcome propertyFilterOutcome(APMDatabase& database, bool wasTrue,
                                         const APMPropertyFilter& filter,
                                         const APMUserAttribute& property) {
  auto message = database.propertyFilterMessage(filter.data());
  if (!message) {
    log(1, 6036,
        "User property filter contains no data or corrupt data. User property will not be "
        "evaluated. User property name, filter ID, audience ID, dynamic",
        {APMLogContext(property.name()), APMLogContext(filter.filterID()),
         APMLogContext(filter.audienceID()), APMLogContext(filter.isDynamic())});
    return std::nullopt;
  }
  auto outcome = APMAudienceEvaluatePropertyFilter(message.get(), &property);
  // A plain filter that was true stays true.
  if (outcome == std::optional<bool>(false) && wasTrue && !filter.isDynamic() &&
      !filter.isSequence() && !filter.isSessionScoped())
    return std::nullopt;
  return outcome;
}

void logMissingWords(int32_t audienceID) {
  log(2, 6023,
      "Audience filter result is non-nil and is missing status or results array. Audience "
      "result will not be bundled. Audience ID, result data",
      {APMLogContext(audienceID)});
}

// Evaluated and true.
bool isSet(const Words& status, const Words& results, int32_t filterID) {
  size_t index = static_cast<size_t>(APMIndexFromFilterID(filterID));
  // The lists grow only when an outcome needs the room, so a filter past their end was not
  // evaluated and is not true. With a single word stored, filter 70 ends here.
  if (index >= status.size() || index >= results.size()) return false;
  uint64_t bit = uint64_t{1} << APMBitShiftFromFilterID(filterID);
  return (status[index] & bit) && (results[index] & bit);
}

// Marks the filter evaluated when there is an outcome, and true when the outcome is.
void setOutcome(Words& status, Words& results, int32_t filterID, APMAudienceOutcome outcome) {
  size_t index = static_cast<size_t>(APMIndexFromFilterID(filterID));
  // Both lists get the same length and never shrink, so the words of other filters survive. The
  // new words are zero, meaning not evaluated.
  size_t length = std::max({status.size(), results.size(), index + 1});
  status.resize(length, 0);
  results.resize(length, 0);
  uint64_t bit = uint64_t{1} << APMBitShiftFromFilterID(filterID);
  // A false outcome still sets the status bit. On empty words, filter 1 with true gives status
  // 0b10 and results 0b10, with false status 0b10 and results 0, and with no outcome both bits are
  // cleared.
  status[index] = outcome ? (status[index] | bit) : (status[index] & ~bit);
  results[index] = outcome.value_or(false) ? (results[index] | bit) : (results[index] & ~bit);
}

// The stored form of an audience's words with the cache's times of that audience.
Bytes encodeResult(const Words& status, const Words& results, int32_t audienceID,
                   const APMAudienceTimestampsCache& cache) {
  auto data = APMPBResultData::initWithMessageInfo(nullptr);
  NANOSetArray(data.get(), kResultStatus, listOf(status));
  NANOSetArray(data.get(), kResultResults, listOf(results));
  // The times come from the cache alone, not from the stored data. The cache must therefore hold
  // the audience's earlier times before this runs, or they are missing from the new bytes. The
  // sequence list is set only when the cache has one.
  NANOSetArray(data.get(), kResultDynamic, cache.dynamicTimestampsForAudienceID(audienceID));
  if (auto sequence = cache.sequenceTimestampsForAudienceID(audienceID))
    NANOSetArray(data.get(), kResultSequence, *sequence);
  return encode(*data);
}

// Renames a name found in the table to its internal form; true when it changed.
bool internalise(NANOMessageBase* message, int32_t slot, const APMNameTable& table) {
  // A missing name, one that is not in the table and one that already has its internal form all
  // count as unchanged, which lets the caller skip writing the message back.
  auto name = NANOGetString(message, slot);
  if (!name) return false;
  auto internal = table.valueForKey(*name);
  if (!internal || *internal == *name) return false;
  NANOSetString(message, slot, *internal);
  return true;
}

}  // namespace

// A plain filter that is true needs no more work, since nothing in an evaluation would make it
// false again. The other kinds run again, because a further match can add a time or, for some,
// change the outcome.
bool APMShouldEvaluateFilter(bool wasTrue, bool dynamic, bool sequence, bool sessionScoped) {
  return !wasTrue || dynamic || sequence || sessionScoped;
}

// When this is false the caller writes back the earlier value. A session scoped filter that was
// true therefore stays true after a false outcome, until the session reset clears it.
bool APMShouldUpdatePropertyFilterEvaluationResult(bool newResult, bool dynamic,
                                                   bool sessionScoped) {
  return newResult || (dynamic && !sessionScoped);
}

// Looks at status and not at results: an audience whose filters were all evaluated as false counts
// as evaluated and is still bundled.
bool APMIsAudienceEvaluated(const std::vector<uint64_t>& statusWords) {
  for (uint64_t w : statusWords)
    if (w != 0) return true;
  return false;
}

// Works in two phases. All checking, renaming and encoding happens in memory first, and only then
// is the database changed, within one savepoint. An invalid audience is logged and left out while
// the others go on; a database failure gives false and undoes the whole change.
bool APMAudience::updateAudiences(const std::vector<std::shared_ptr<APMPBAudience>>& audiences) {
  auto config = APMRemoteConfig::current();
  if (static_cast<int64_t>(audiences.size()) > config->maxAudienceCount()) {
    log(2, 6008,
        "Configuration contains too many audiences. Audiences will not be saved. Audience count",
        {APMLogContext(static_cast<int64_t>(audiences.size()))});
    // Not a failure: the stored audiences stay and the rest of the configuration goes on.
    return true;
  }
  // Serves twice: the validator gets the IDs accepted so far, and maybeDeleteStaleFilterResults
  // later keeps the results of these audiences.
  std::set<int32_t> seen;
  std::vector<APMEventFilter> eventFilters;
  std::vector<APMPropertyFilter> propertyFilters;
  for (const auto& audience : audiences) {
    if (!audience) continue;
    platform::Error error;
    if (!APMIsValidAudienceProto(*audience, seen, &error)) {
      log(2, 6009, "Audience definition is invalid. Audience will not be saved. Audience, error",
          {APMLogContext(NANOGetInt32(audience.get(), kAudienceID)), APMLogContext(error)});
      continue;
    }
    const int32_t audienceID = NANOGetInt32(audience.get(), kAudienceID);
    // Added only after validation, so the ID of a rejected audience does not by itself protect a
    // stored result from the stale cleanup.
    seen.insert(audienceID);
    for (auto& f : NANOGetArray<APMPBEventFilter>(audience.get(), kAudienceEventFilters)
                       .value_or(std::vector<std::shared_ptr<APMPBEventFilter>>{})) {
      // Renaming comes before encoding, so the name column and the encoded filter agree.
      // Evaluation finds filters by name, and a filter stored under another form would not be
      // found for the internal name.
      internalise(f.get(), kEventFilterName, APMInternalEventNames());
      auto parameters = NANOGetArray<APMPBFilter>(f.get(), kEventFilterParameters)
                            .value_or(std::vector<std::shared_ptr<APMPBFilter>>{});
      bool renamed = false;
      for (auto& p : parameters)
        renamed |= internalise(p.get(), kFilterParameterName, APMInternalParameterNames());
      // Sets the renamed parameters in the filter message before encode takes its bytes a few
      // lines further on.
      if (renamed) NANOSetArray(f.get(), kEventFilterParameters, parameters);
      eventFilters.emplace_back(audienceID, NANOGetInt32(f.get(), kEventFilterID),
                                NANOGetString(f.get(), kEventFilterName).value_or(""), encode(*f),
                                NANOGetBool(f.get(), kEventFilterSessionScoped),
                                NANOGetBool(f.get(), kEventFilterDynamic),
                                NANOGetBool(f.get(), kEventFilterSequence));
    }
    for (auto& f : NANOGetArray<APMPBPropertyFilter>(audience.get(), kAudiencePropertyFilters)
                       .value_or(std::vector<std::shared_ptr<APMPBPropertyFilter>>{})) {
      // As with events, the internal name has to be in place before the record takes its name and
      // its bytes.
      internalise(f.get(), kPropertyFilterName, APMInternalUserPropertyNames());
      propertyFilters.emplace_back(audienceID, NANOGetInt32(f.get(), kPropertyFilterID),
                                   NANOGetString(f.get(), kPropertyFilterName).value_or(""),
                                   encode(*f), NANOGetBool(f.get(), kPropertyFilterSessionScoped),
                                   NANOGetBool(f.get(), kPropertyFilterDynamic),
                                   NANOGetBool(f.get(), kPropertyFilterSequence));
    }
  }
  if (!database_) return false;
  APMDatabase& database = *database_;
  // Stale results are handled first, while the earlier filters are still stored, so the IDs
  // queried there are those from before this update. Any step that returns false rolls back the
  // earlier steps too, including deleted results.
  return atomically(database, [&] {
    if (!maybeDeleteStaleFilterResults(seen)) return false;
    if (auto done = database.deleteAllEventFilters(); !done.ok()) {
      log(1, 6010,
          "Unable to delete existing Audience event filters. Audiences will not be saved. Error",
          {APMLogContext(done.error())});
      return false;
    }
    if (auto done = database.deleteAllPropertyFilters(); !done.ok()) {
      log(1, 6011,
          "Unable to delete existing Audience user property filters. Audiences will not be "
          "saved. Error",
          {APMLogContext(done.error())});
      return false;
    }
    // The tables were emptied above, so a configuration without event filters simply leaves none
    // stored. The same holds for property filters below.
    if (!eventFilters.empty()) {
      if (auto done = database.updateEventFilters(eventFilters); !done.ok()) {
        log(1, 6012, "Unable to save Audience event filters. Audiences will not be saved. Error",
            {APMLogContext(done.error())});
        return false;
      }
    }
    if (!propertyFilters.empty()) {
      if (auto done = database.updatePropertyFilters(propertyFilters); !done.ok()) {
        log(1, 6013,
            "Unable to save Audience user property filters. Audiences will not be saved. Error",
            {APMLogContext(done.error())});
        return false;
      }
    }
    return true;
  });
}

// True means that the update may go on, also when there was nothing to delete; false makes
// updateAudiences roll back. The database must be set, which updateAudiences checks before it
// calls.
bool APMAudience::maybeDeleteStaleFilterResults(const std::set<int32_t>& newAudienceIDs) {
  auto results = database_->allFilterResults();
  if (!results.ok()) {
    log(1, 6015, "Unable to query Audience filter results. Audiences will not be saved. Error",
        {APMLogContext(results.error())});
    return false;
  }
  const int64_t max = APMRemoteConfig::current()->maxFilterResultCount();
  // Results of removed audiences are tolerated up to the limit. With a limit of 50, a count of 50
  // returns here and 51 starts the cleanup.
  if (static_cast<int64_t>(results->size()) <= max) return true;
  log(3, 6016,
      "Too many Audience filter results. Deleting filter results for deleted Audiences. Filter "
      "result count, max filter result count",
      {APMLogContext(static_cast<int64_t>(results->size())), APMLogContext(max)});
  auto current = database_->allAudienceIDs();
  if (!current.ok()) {
    log(1, 6017, "Unable to query current Audience IDs. Audiences will not be saved. Error",
        {APMLogContext(current.error())});
    return false;
  }
  std::set<int32_t> keep(current->begin(), current->end());
  // A result is stale only when its audience is in neither the queried IDs nor the new
  // definitions. An audience dropped by this very update keeps its result as long as the query
  // still returns its ID.
  keep.insert(newAudienceIDs.begin(), newAudienceIDs.end());
  std::vector<APMFilterResult> stale;
  for (const auto& [audienceID, result] : *results)
    if (!keep.count(audienceID)) stale.push_back(result);
  if (stale.empty()) return true;
  if (auto done = database_->deleteFilterResults(stale); !done.ok()) {
    log(1, 6018,
        "Unable to delete stale Audience filter results. Audiences will not be saved. Error",
        {APMLogContext(done.error())});
    return false;
  }
  return true;
}

bool APMAudience::isFilterResultTrue(const APMFilterResult* result, int32_t filterID) {
  // No result, or an empty one, is the normal state before a first evaluation and gives false
  // without a log entry. Bytes that do not decode also give false, but are logged.
  if (!result || result->currentResults().empty()) return false;
  auto data = decode(result->currentResults());
  auto status = data ? wordsOf(data.get(), kResultStatus) : std::nullopt;
  auto results = data ? wordsOf(data.get(), kResultResults) : std::nullopt;
  if (!status || !results) {
    logMissingWords(result->audienceID());
    return false;
  }
  return isSet(*status, *results, filterID);
}

// Builds the new record and stores nothing; saving it is up to the caller. Words that cannot be
// read start as empty, so the new outcome replaces damaged data. With no current result, a false
// outcome for filter 0 gives status 0b1, results 0 and empty previous bytes.
APMFilterResult APMAudience::updatedFilterResult(int32_t filterID, int32_t audienceID,
                                                 const APMFilterResult* current,
                                                 APMAudienceOutcome outcome,
                                                 const APMAudienceTimestampsCache& cache) {
  Words status, results;
  if (current && !current->currentResults().empty()) {
    if (auto data = decode(current->currentResults())) {
      status = wordsOf(data.get(), kResultStatus).value_or(Words{});
      results = wordsOf(data.get(), kResultResults).value_or(Words{});
    }
  }
  setOutcome(status, results, filterID, outcome);
  // The previous bytes are what the next bundle compares against, so an evaluation carries them
  // over untouched.
  return APMFilterResult(audienceID, encodeResult(status, results, audienceID, cache),
                         current ? current->previousResults() : Bytes{});
}

bool APMAudience::evaluateFiltersForEvent(const APMEvent& event,
                                          const APMEventAggregates& aggregates,
                                          APMAudienceTimestampsCache* cache) {
  return evaluateFiltersForEventName(event.name(), event.parameters(), &aggregates,
                                     event.timestamp(), cache);
}

namespace {

// One audience's result while an event or user property is evaluated: read and decoded once,
// changed in memory by each of its filters, and encoded once when all of them are done. Until
// it changes it answers as the stored result would.
struct AudienceResult {
  std::optional<APMFilterResult> stored;
  std::shared_ptr<APMPBResultData> data;  // the stored data; null when absent or undecodable
  Words status, results;
  bool readable = false;  // the stored data has both word lists
  bool changed = false;

  // Keeps whichever word list can be read even when the other is missing. In that case readable
  // stays false and isTrue answers false until the first outcome is set.
  explicit AudienceResult(std::optional<APMFilterResult> result) : stored(std::move(result)) {
    if (!stored || stored->currentResults().empty()) return;
    data = decode(stored->currentResults());
    if (!data) return;
    auto s = wordsOf(data.get(), kResultStatus);
    auto r = wordsOf(data.get(), kResultResults);
    readable = s && r;
    status = s.value_or(Words{});
    results = r.value_or(Words{});
  }

  bool isTrue(int32_t filterID) const {
    // The checks on the stored form apply only until the first change. After it the words in
    // memory are whole, and later filters of the same audience must see them even when the stored
    // result was absent or damaged.
    if (!changed) {
      if (!stored || stored->currentResults().empty()) return false;
      if (!readable) {
        logMissingWords(stored->audienceID());
        return false;
      }
    }
    return isSet(status, results, filterID);
  }

  void set(int32_t filterID, APMAudienceOutcome outcome) {
    setOutcome(status, results, filterID, outcome);
    changed = true;
  }
};

// The evaluation loop shared by events and user properties.
template <class Filter, class Outcome>
bool evaluateFilters(APMDatabase& database, const std::vector<Filter>& filters,
                     APMAudienceTimestampsCache* given, double timestamp, const Outcome& outcomeOf,
                     bool isProperty, const std::string& name) {
  // Without a given cache the times live only for this call. They are still seeded from the stored
  // data, so nothing already recorded is lost.
  APMAudienceTimestampsCache own;
  APMAudienceTimestampsCache& cache = given ? *given : own;
  std::map<int32_t, AudienceResult> audiences;
  for (const Filter& filter : filters) {
    const int32_t audienceID = filter.audienceID();
    auto found = audiences.find(audienceID);
    if (found == audiences.end()) {
      // Read once per audience, however many of its filters match. A failed read ends the whole
      // evaluation, and since results are written only after the loop, none has been stored by
      // then.
      auto read = database.filterResultForAudienceID(audienceID);
      if (!read.ok()) {
        if (isProperty)
          log(1, 6005,
              "Unable to query filter result for audience. Property will not be evaluated. "
              "Property name, error",
              {APMLogContext(name), APMLogContext(read.error())});
        else
          log(1, 6001,
              "Unable to query filter result for audience. Event will not be evaluated. Event "
              "name, error",
              {APMLogContext(name), APMLogContext(read.error())});
        return false;
      }
      found = audiences.emplace(audienceID, AudienceResult(std::move(*read))).first;
    }
    AudienceResult& result = found->second;
    const bool wasTrue = result.isTrue(filter.filterID());
    // A skipped filter does not mark its audience as changed, so an audience with only plain
    // filters that are already true costs no write.
    if (!APMShouldEvaluateFilter(wasTrue, filter.isDynamic(), filter.isSequence(),
                                 filter.isSessionScoped()))
      continue;
    APMAudienceOutcome outcome = outcomeOf(wasTrue, filter);
    if (!outcome) continue;
    // The cache seeds an audience once, before its first change, so the stored data is the
    // one it would read.
    cache.populateCachedTimestampsWithData(result.data.get(), audienceID);
    // Only a match gets a time. This comes after the seeding above, so the new time joins the
    // stored ones.
    if (*outcome) cache.addEvaluationTimestamp(filter, timestamp);
    // Decides what a false outcome writes. For an event, a filter that was true stays true,
    // dynamic or not. For a property, only a dynamic filter that is not session scoped drops from
    // true to false; others keep the earlier value. In either case the status bit is set, so the
    // filter counts as evaluated.
    if (isProperty) {
      if (!APMShouldUpdatePropertyFilterEvaluationResult(*outcome, filter.isDynamic(),
                                                         filter.isSessionScoped()))
        outcome = wasTrue;
    } else if (!*outcome && wasTrue) {
      outcome = true;
    }
    // Marks the audience as changed even when its bits stay the same, because a new time may have
    // to be saved.
    result.set(filter.filterID(), outcome);
  }
  std::vector<APMFilterResult> results;
  for (const auto& [audienceID, result] : audiences) {
    if (!result.changed) continue;
    // Encoded after the loop, when the cache holds the times added by all of the audience's
    // filters.
    results.emplace_back(audienceID, encodeResult(result.status, result.results, audienceID, cache),
                         result.stored ? result.stored->previousResults() : Bytes{});
  }
  // Nothing changed is a success, not a failure.
  if (results.empty()) return true;
  if (auto stored = database.updateFilterResults(results); !stored.ok()) {
    if (isProperty)
      log(1, 6007,
          "Unable to save updated Audience filter results. User property will not be evaluated. "
          "User property name, error",
          {APMLogContext(name), APMLogContext(stored.error())});
    else
      log(1, 6003,
          "Unable to save updated Audience filter results. Event will not be evaluated. Event "
          "name, error",
          {APMLogContext(name), APMLogContext(stored.error())});
    return false;
  }
  return true;
}

}  // namespace

bool APMAudience::evaluateFiltersForEventName(const std::string& name,
                                              const APMParameters& parameters,
                                              const APMEventAggregates* aggregates,
                                              double timestamp, APMAudienceTimestampsCache* cache) {
  if (!database_) return false;
  // Points either into the cache or at the local list, which is declared out here so that it lives
  // until the evaluation below has finished.
  const std::vector<APMEventFilter>* filters = nullptr;
  std::vector<APMEventFilter> read;
  // A name already in the cache is not queried again, and that includes names with no filters,
  // whose empty list is cached too. A cache kept across updateAudiences would go on giving the
  // earlier filters, so use a new one after an update.
  if (cache) {
    auto& known = cache->eventFiltersByName();
    if (auto it = known.find(name); it != known.end()) filters = &it->second;
  }
  if (!filters) {
    auto queried = database_->eventFiltersForEventName(name);
    if (!queried.ok()) {
      log(1, 6000,
          "Unable to query event filters for event. Event will not be evaluated. Event name, "
          "error",
          {APMLogContext(name), APMLogContext(queried.error())});
      return false;
    }
    read = std::move(*queried);
    filters =
        cache ? &cache->eventFiltersByName().emplace(name, std::move(read)).first->second : &read;
  }
  if (filters->empty()) return true;
  return evaluateFilters(
      *database_, *filters, cache, timestamp,
      [&](bool, const APMEventFilter& filter) {
        return eventFilterOutcome(*database_, filter, parameters, aggregates);
      },
      false, name);
}

bool APMAudience::evaluateFiltersForUserProperty(const APMUserAttribute& property,
                                                 APMAudienceTimestampsCache* cache,
                                                 double evaluationTimestamp) {
  if (!database_) return false;
  // Property filters are queried on each call. Here the cache carries only the evaluation times,
  // not the filter lists.
  auto filters = database_->propertyFiltersForPropertyName(property.name());
  if (!filters.ok()) {
    log(1, 6004,
        "Unable to query property filters for property. Property will not be evaluated. "
        "Property name, error",
        {APMLogContext(property.name()), APMLogContext(filters.error())});
    return false;
  }
  if (filters->empty()) return true;
  return evaluateFilters(
      *database_, *filters, cache, evaluationTimestamp,
      [&](bool wasTrue, const APMPropertyFilter& filter) {
        return propertyFilterOutcome(*database_, wasTrue, filter, property);
      },
      true, property.name());
}

bool APMAudience::evaluateFiltersForNanoUserProperty(const APMPBUserAttribute& message,
                                                     APMAudienceTimestampsCache* cache,
                                                     std::optional<double> evaluationTime) {
  auto property = APMConvertNanoToUserProperty(message);
  if (!property) {
    log(2, 6039, "Could not convert user property from nano format.");
    return false;
  }
  return evaluateFiltersForUserProperty(*property, cache,
                                        evaluationTime.value_or(property->lastSetTimestamp()));
}

// Builds a leaf for each stored result that decodes and has an evaluated filter, and moves its
// current bytes into the previous slot. Calling it therefore changes the stored state: the next
// call treats these results as already sent once.
platform::Result<std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>>
APMAudience::resultsForBundling() {
  if (!database_) return platform::Failure(platform::Error(kAPMErrorDomain, 2, "No database"));
  auto stored = database_->allFilterResults();
  if (!stored.ok()) {
    log(1, 6019,
        "Unable to query Audience filter results. Audience results will not be bundled. "
        "Error",
        {APMLogContext(stored.error())});
    return platform::Failure(stored.error());
  }
  std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>> leaves;
  std::vector<APMFilterResult> updates;
  for (const auto& [audienceID, result] : *stored) {
    auto current = decode(result.currentResults());
    if (!current) {
      log(2, 6020, "Current result data is nil. Audience result will not be bundled. Audience ID",
          {APMLogContext(audienceID)});
      // A skipped result gets no update either, so its stored bytes stay as they are and a later
      // evaluation can replace them.
      continue;
    }
    if (!APMIsAudienceEvaluated(wordsOf(current.get(), kResultStatus).value_or(Words{}))) {
      log(2, 6021, "Current result status is 0. Audience result will not be bundled. Audience ID",
          {APMLogContext(audienceID)});
      continue;
    }
    auto leaf = APMPBAudienceLeafFilterResult::initWithMessageInfo(nullptr);
    NANOSetInt32(leaf.get(), kLeafAudienceID, audienceID);
    // Empty previous bytes mean that the audience was not bundled before, which makes the leaf
    // new. Previous bytes that do not decode still make it not new, but the leaf then carries no
    // previous result.
    if (!result.previousResults().empty()) {
      NANOSetBool(leaf.get(), kLeafNew, false);
      auto previous = decode(result.previousResults());
      // Compares both sides after decoding and encoding them again, so that a difference in the
      // stored bytes alone does not count as a change. Equal results are sent without a previous
      // one.
      if (previous && encode(*previous) == encode(*current)) {
        // Unchanged since the last bundle: only the latest time of the first sequence entry
        // travels again.
        auto sequence =
            NANOGetArray<APMPBSequenceFilterResultTimestamp>(current.get(), kResultSequence);
        if (sequence && !sequence->empty()) {
          auto times = NANOGetArray((*sequence)[0].get(), kSequenceTimestamps);
          if (times && times->size() >= 2) {
            // Times of 10, 20 and 30 are cut to 30. The list is then set in the current message
            // again, so that the leaf built from it carries the short form.
            NANOSetArray((*sequence)[0].get(), kSequenceTimestamps, platform::List{times->back()});
            NANOSetArray(current.get(), kResultSequence, *sequence);
          }
        }
      } else if (previous) {
        NANOSetMessage(leaf.get(), kLeafPrevious, previous.get());
      }
    } else {
      NANOSetBool(leaf.get(), kLeafNew, true);
    }
    NANOSetMessage(leaf.get(), kLeafCurrent, current.get());
    // The new current is the message as sent, with any shortened times, while the new previous is
    // the bytes as they were read, with the times in full.
    updates.emplace_back(audienceID, encode(*current), result.currentResults());
    leaves.push_back(std::move(leaf));
  }
  if (!updates.empty()) {
    // Saved before the leaves are handed out. If it fails the caller gets an error and no leaves,
    // so no bundle carries results whose move to the previous slot was not stored.
    if (auto done = database_->updateFilterResults(updates); !done.ok()) {
      log(1, 6022,
          "Unable to save updated Audience filter results. Audience results will not be bundled. "
          "Error",
          {APMLogContext(done.error())});
      return platform::Failure(done.error());
    }
  }
  return leaves;
}

// Makes session scoped filters look as if they were never evaluated, by clearing their bits and
// dropping their times, and leaves the other filters of each audience alone. It stops at the first
// database failure, when audiences handled earlier have already been written.
bool APMAudience::clearEvaluationResultsForSessionScopedFilters() {
  if (!database_) return false;
  auto scoped = database_->allSessionScopedFilters();
  if (!scoped.ok()) {
    log(1, 6040,
        "Unable to query all session scoped filters. Session scoped results will not be "
        "cleared. Error",
        {APMLogContext(scoped.error())});
    return false;
  }
  auto results = database_->allFilterResults();
  if (!results.ok()) {
    log(1, 6041,
        "Unable to query all filter results. Session scoped results will not be cleared. Error",
        {APMLogContext(results.error())});
    return false;
  }
  for (const auto& [audienceID, filterIDs] : *scoped) {
    auto found = results->find(audienceID);
    if (found == results->end()) continue;
    const APMFilterResult& result = found->second;
    auto data = decode(result.currentResults());
    // A result that does not decode is passed over and stays stored as it was, without failing the
    // reset.
    if (!data) continue;
    Words status = wordsOf(data.get(), kResultStatus).value_or(Words{});
    Words values = wordsOf(data.get(), kResultResults).value_or(Words{});
    std::set<int32_t> cleared(filterIDs.begin(), filterIDs.end());
    for (int32_t id : filterIDs) {
      size_t index = static_cast<size_t>(APMIndexFromFilterID(id));
      uint64_t bit = uint64_t{1} << APMBitShiftFromFilterID(id);
      // Each list is checked on its own, since the two can differ in length and a filter can lie
      // past both. With one word of 0b11 and session scoped filters 0 and 70, filter 0 is cleared
      // to leave 0b10 and filter 70 is ignored.
      if (index < status.size()) status[index] &= ~bit;
      if (index < values.size()) values[index] &= ~bit;
    }
    // With other filters still evaluated the result is rewritten; otherwise the whole record is
    // deleted, previous bytes included. After a deletion the next evaluation starts without
    // previous bytes, so the audience is bundled as new again.
    if (APMIsAudienceEvaluated(status)) {
      NANOSetArray(data.get(), kResultStatus, listOf(status));
      NANOSetArray(data.get(), kResultResults, listOf(values));
      auto dynamic =
          NANOGetArray<APMPBDynamicFilterResultTimestamp>(data.get(), kResultDynamic)
              .value_or(std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>>{});
      // The stored times seed the cache at the next evaluation, so entries left here would bring
      // the ended session's times back for a cleared filter.
      std::erase_if(dynamic, [&](const auto& d) {
        return cleared.count(NANOGetInt32(d.get(), kDynamicFilterID)) > 0;
      });
      NANOSetArray(data.get(), kResultDynamic, dynamic);
      auto sequence =
          NANOGetArray<APMPBSequenceFilterResultTimestamp>(data.get(), kResultSequence)
              .value_or(std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>{});
      std::erase_if(sequence, [&](const auto& s) {
        return cleared.count(NANOGetInt32(s.get(), kSequenceFilterID)) > 0;
      });
      NANOSetArray(data.get(), kResultSequence, sequence);
      // The result from before the reset becomes the previous one, so the next bundle compares
      // against the state at the end of the session.
      if (auto done = database_->updateFilterResults(
              {APMFilterResult(audienceID, encode(*data), result.currentResults())});
          !done.ok()) {
        log(2, 6043,
            "Unable to update filter results. Session scoped results will not be cleared. Error",
            {APMLogContext(done.error())});
        return false;
      }
    } else if (auto done = database_->deleteFilterResults({result}); !done.ok()) {
      log(1, 6042,
          "Unable to delete filter results. Session scoped results will not be cleared. Error",
          {APMLogContext(done.error())});
      return false;
    }
  }
  return true;
}

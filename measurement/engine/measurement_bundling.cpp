// Bundling of stored raw events: one bundle per transaction.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "measurement/audiences/timestamps_cache.h"
#include "measurement/base/aeu.h"
#include "measurement/base/monitor.h"
#include "measurement/config/remote_config.h"
#include "measurement/engine/measurement.h"
#include "measurement/engine/slots.h"
#include "measurement/messages/messages.h"
#include "measurement/reporting/in_app_purchase_item.h"
#include "measurement/reporting/in_app_purchase_transaction_reporter.h"
#include "measurement/rules/event_names.h"
#include "measurement/rules/event_util.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"
#include "platform/env/env.h"
#include "platform/foundation/bundle.h"

using platform::Value;
using namespace apmslot;

namespace {

// Contexts come by value and are moved on to the monitor, so a call site can pass a braced list
// built on the spot.
void log(int64_t level, int64_t code, const std::string& message, APMLogContexts contexts = {}) {
  APMMeasurement::monitor()->logWithLevel(level, code, message, std::move(contexts));
}

double now() { return platform::Env::current().clock->now(); }

// Looks up one event parameter without copying it. The pointer leads into the event's own map, so
// it must not be used after that event is moved or the entry is erased. Null means the parameter
// is absent; the type is still for the caller to check.
const APMValue* parameter(const APMEvent& event, const char* name) {
  auto it = event.parameters().find(name);
  return it == event.parameters().end() ? nullptr : &it->second;
}

// Deletes the rows up to lastRowID and, when none of the fingerprint is left, its metadata.
bool cleanupRawEvents(APMDatabase& database, int64_t lastRowID, int64_t fingerprint) {
  // The delete is bounded by a row ID and knows nothing of the fingerprint. That is why
  // rawEventsForNextBundle hands out runs without gaps in their row IDs.
  auto deleted = database.deleteRawEventsWithMaxRowID(lastRowID);
  if (!deleted.ok()) {
    log(1, 23119, "Unable to delete raw events. RowID, error",
        {APMLogContext(lastRowID), APMLogContext(deleted.error())});
    return false;
  }
  // Rows with the same fingerprint share one metadata record. A run that stopped at a size, count
  // or hour limit leaves rows behind that still need it for a later bundle.
  auto remains = database.containsRawEventWithMetadataFingerprint(fingerprint);
  if (!remains.ok()) {
    log(1, 23120, "Unable to query existence of raw event. Metadata, error",
        {APMLogContext(fingerprint), APMLogContext(remains.error())});
    return false;
  }
  if (!*remains) {
    auto removed = database.deleteRawEventMetadataWithMetadataFingerprint(fingerprint);
    if (!removed.ok()) {
      log(1, 23121, "Unable to delete raw event metadata. Metadata, error",
          {APMLogContext(fingerprint), APMLogContext(removed.error())});
      return false;
    }
  }
  return true;
}

// Reads a missing attribute list as an empty one, so callers can loop over it or append to it
// without a special case.
std::vector<std::shared_ptr<APMPBUserAttribute>> userAttributesOf(
    const APMPBMeasurementBundle& bundle) {
  return NANOGetArray<APMPBUserAttribute>(&bundle, kBundleUserAttributes)
      .value_or(std::vector<std::shared_ptr<APMPBUserAttribute>>{});
}

// A number in micros, from its decimal digits: a price of 2.01 is 2,010,000 micros, which
// multiplying its binary value would make 2,009,999. Nothing for what is no number.
std::optional<int64_t> microsOfNumber(const APMValue& value) {
  // An integer takes the same path through decimal text as a double, so 3 and 3.0 both give
  // 3,000,000.
  if (value.isInt64()) return APMValueInMicros(std::to_string(value.int64Value()));
  if (!value.isDouble()) return std::nullopt;
  // The shortest digits that read back as the same double, never in exponent form.
  char digits[512];
  // Fixed notation writes out all the zeros of very large and very small doubles, but even the
  // longest shortest-form result stays under 330 characters and fits the buffer.
  auto written =
      std::to_chars(digits, digits + sizeof(digits), value.doubleValue(), std::chars_format::fixed);
  if (written.ec != std::errc()) return std::nullopt;
  // to_chars writes no terminating zero, so the text ends at the returned pointer.
  return APMValueInMicros(std::string(digits, written.ptr));
}

// The size of a row's whole Event message: its stored bytes and the name field they leave out
// (one key byte, the length as a varint, the name).
int64_t encodedEventBytes(const APMDatabase::RawEventRowHead& row) {
  // A varint holds seven bits per byte, so the length takes one byte up to 127 and two from 128.
  // With 100 stored bytes, a 5-byte name gives 100 + 1 + 1 + 5 = 107, and a 200-byte name gives
  // 100 + 1 + 2 + 200 = 303.
  int64_t lengthBytes = 1;
  for (uint64_t n = static_cast<uint64_t>(row.nameBytes); n >= 0x80; n >>= 7) ++lengthBytes;
  return row.dataBytes + 1 + lengthBytes + row.nameBytes;
}

// Without four characters a consent text carries no signals, and storage counts as granted.
bool analyticsStorageDeniedIn(std::string_view signals) {
  // The fourth character alone decides: '0', 'D' or 'd' means denied and any other character means
  // granted.
  if (signals.size() < 4) return false;
  return signals[3] == '0' || signals[3] == 'D' || signals[3] == 'd';
}

}  // namespace

// Selects the next run of rows through a filter that sees row heads in turn and ends the run at
// its first refusal. The filter also fills both output arguments. A row that is taken but cannot
// be decoded is logged and missing from the result, yet still counted in takenCount, so the caller
// can work out how many were lost.
platform::Result<std::vector<APMRawEventData>> APMMeasurement::rawEventsForNextBundle(
    int64_t fingerprint, int64_t& lastTakenRowID, int64_t& takenCount) {
  auto config = remoteConfigInstance();
  const int64_t maxEvents = config->uploadMaxEventsPerBundle();
  const int64_t maxSize = config->uploadMaxSizeLimitBytes();
  int64_t firstHour = 0, size = 0;
  // Zeroed up front because the filter may not run at all; a takenCount of 0 then tells the caller
  // that there was nothing to take.
  lastTakenRowID = 0;
  takenCount = 0;
  auto filter = [&](size_t index, const APMDatabase::RawEventRowHead& row) {
    const int64_t rowID = row.rowID;
    // The fraction is cut off before dividing, so 7199.9 falls in hour 1 and 7200 in hour 2. A
    // bundle does not cross such a boundary.
    const int64_t hour = static_cast<int64_t>(row.timestamp) / 3600;
    const int64_t bytes = encodedEventBytes(row);
    // The first row is taken whatever its size, otherwise one oversized event would hold up the
    // queue for good. Later rows must keep the total below the limit: with a limit of 1000 and 600
    // bytes taken, a row of 399 fits and one of 400 does not. A gap in row IDs ends the run, since
    // cleanupRawEvents deletes everything up to the last ID and would remove the rows in the gap
    // too.
    if (index > 0 && (static_cast<int64_t>(index) >= maxEvents || hour != firstHour ||
                      rowID != lastTakenRowID + 1 || size + bytes >= maxSize))
      return false;
    if (index == 0) firstHour = hour;
    // This also serves as the previous ID in the gap check above, so it may move on only after
    // that check has passed.
    lastTakenRowID = rowID;
    size += bytes;
    ++takenCount;
    return true;
  };
  auto unreadable = [](const platform::Error& error) {
    log(4, 23096, "Failed to filter raw event. Error", {APMLogContext(error)});
  };
  auto rows = database_->rawEventsWithMetadataFingerprint(fingerprint, filter, unreadable);
  if (!rows.ok()) {
    log(1, 23097, "Inconsistent state, raw event is expected. Error",
        {APMLogContext(rows.error())});
    return platform::Failure(rows.error());
  }
  // No value means no rows, which is an empty run and not an error.
  if (!*rows) return std::vector<APMRawEventData>{};
  return std::move(**rows);
}

// Turns one run of stored rows into a bundle and deletes those rows, all within one database
// transaction. A true result means that work was committed, but not that a bundle was stored: a
// run that was unreadable, or emptied by sampling, and then cleaned up also gives true.
bool APMMeasurement::bundleRawEvents() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("bundleRawEvents");
  if (!database_) return false;
  bool made = false;
  // The consent text this bundle was made under, kept once the bundle's work commits.
  std::optional<std::string> bundledConsentSignals;
  // Returning false from this block rolls back the database work done so far, so the events stay
  // stored for another attempt. Returning true early commits what there is.
  bool committed = database_->performTransaction([&] {
    auto next = database_->nextMetadataFingerprintToProcess();
    if (!next.ok()) {
      log(1, 23095, "Unable to fetch next event metadata. Error", {APMLogContext(next.error())});
      return false;
    }
    // No fingerprint means no stored events: the transaction ends normally and made stays false.
    if (!*next) return true;
    const int64_t fingerprint = **next;
    // The last row of the run, read or not, bounds the clean-up, so a row that cannot be
    // read is removed with its run instead of blocking every later bundle.
    int64_t lastRowID = 0, taken = 0;
    auto rows = rawEventsForNextBundle(fingerprint, lastRowID, taken);
    if (!rows.ok()) return false;
    // The difference is the rows that were taken but could not be decoded: 10 taken and 8 returned
    // count as 2 dropped.
    if (int64_t unreadable = taken - static_cast<int64_t>(rows->size()); unreadable > 0)
      incrementOnWorkerQueueByCount(unreadable, "event_dropped_count", "unreadable");
    if (rows->empty()) {
      // With nothing taken there is nothing to delete. Otherwise the whole run was unreadable, and
      // deleting it lets the next call reach the rows behind it.
      if (taken == 0) return true;
      made = cleanupRawEvents(*database_, lastRowID, fingerprint);
      return made;
    }
    bool malformed = false;
    auto metadata = database_->queryRawEventsMetadataWithFingerprint(fingerprint, &malformed);
    if (!metadata.ok() || !*metadata) {
      APMLogContexts contexts{APMLogContext(fingerprint)};
      if (!metadata.ok()) contexts.push_back(APMLogContext(metadata.error()));
      log(1, 23098, "Unable to fetch event metadata. Metadata fingerprint, error",
          std::move(contexts));
      // A failed read (a query, or a decode short of memory) may work next time: roll back and
      // keep the events. Metadata that is gone or whose bytes are malformed never will, so its
      // run is set aside like rows that cannot be read instead of blocking every later bundle.
      if (!metadata.ok() && !malformed) return false;
      incrementOnWorkerQueueByCount(static_cast<int64_t>(rows->size()), "event_dropped_count",
                                    "unreadable");
      made = cleanupRawEvents(*database_, lastRowID, fingerprint);
      return made;
    }
    auto config = remoteConfigInstance();
    auto& configuration = *services_.configuration;
    // The bundle's times and realtime flag come from every selected row, read before the rows
    // are taken apart below.
    double start = 0, end = 0;
    bool realtime = false;
    for (const auto& row : *rows) {
      double t = row.rawEvent().timestamp();
      // Zero stands for "not set yet", so the first row supplies the start. Times of 50, 40 and 60
      // give a start of 40 and an end of 60. One realtime row is enough to make the whole bundle
      // realtime.
      start = start == 0 ? t : std::min(start, t);
      end = std::max(end, t);
      realtime |= row.rawEvent().isRealtime();
    }
    // Holds when just the internal half of the blocklist setting is on. Events whose public name
    // has an internal counterpart then skip every rejection test below, including the two
    // parameter checks.
    const bool keepInternal = config->blocklistInternal() && !config->blocklistPublic();
    const bool urlCollection = config->urlCollectionEnabled();
    const bool removeRedundantEngagement = config->redundantEngagementRemovalEnabled();
    // Rejection and per-event rewriting.
    std::vector<APMRawEventData> kept;
    kept.reserve(rows->size());
    for (auto& row : *rows) {
      // This refers into the row, so it must not be read once the row has been moved into kept.
      const std::string& name = row.rawEvent().name();
      auto internal = APMInternalEventNamesByPublicEventNames().valueForKey(name);
      if (internal && keepInternal) {
        kept.push_back(std::move(row));
        continue;
      }
      // Events still carry their public name here, as renaming comes in the next loop. Testing
      // both names makes a blocklist entry work whichever of the two it uses.
      if (configuration.isEventBlocklisted(name) ||
          (internal && configuration.isEventBlocklisted(*internal))) {
        log(4, 23099, "Rejected event. Event name", {APMLogContext(name)});
        incrementOnWorkerQueueDiagnosticsSignal("event_dropped_count", "blocklisted");
        continue;
      }
      const APMEvent& e = row.rawEvent();
      // The event goes only if the parameter is an integer equal to 1; if it is absent, of another
      // type or of another value, the event stays. Unlike a blocklisted event, it is dropped
      // without a log entry or a count.
      if (removeRedundantEngagement && name == "_e") {
        const APMValue* fr = parameter(e, "_fr");
        if (fr && fr->isInt64() && fr->int64Value() == 1) continue;
      }
      if (!urlCollection && (name == "_cmp" || name == "_cmpx")) {
        const APMValue* dlee = parameter(e, "_dlee");
        if (dlee && dlee->isInt64() && dlee->int64Value() == 1) continue;
      }
      kept.push_back(std::move(row));
    }
    // The rows are deleted even though nothing is sent, or the next call would select and reject
    // the same ones again.
    if (kept.empty()) {
      log(4, 23100, "Rejected all events.");
      return cleanupRawEvents(*database_, lastRowID, fingerprint);
    }
    // The counts are read once, updated in memory across the loop, and written back once if
    // anything changed.
    auto counts = database_->dailyCounts();
    if (!counts.ok()) {
      log(1, 23101, "Failed to query daily event counts. Error", {APMLogContext(counts.error())});
      return false;
    }
    APMDailyCounts daily = *counts;
    bool countsChanged = false;
    std::vector<APMEvent> events;
    events.reserve(kept.size());
    for (auto& row : kept) {
      APMEvent& e = row.mutableRawEvent();
      // Renaming comes first so that the checks below see the internal name. If the renamed event
      // cannot be built, the event goes on under its public name.
      if (auto internal = APMInternalEventNamesByPublicEventNames().valueForKey(e.name())) {
        if (auto renamed = APMEvent::initWithOrigin(e.origin(), false, *internal, e.timestamp(),
                                                    e.previousTimestamp(), e.parameters()))
          e = std::move(*renamed);
      }
      // The |= operator evaluates its right side every time. With a short-circuiting || the check
      // would be skipped, and its event not counted, once the flag was set.
      countsChanged |= checkConversion(e, daily);
      countsChanged |= checkRealtime(e, daily);
      // Applies to purchases whose origin starts with "app". A missing or non-numeric quantity
      // becomes 1, and price and value are turned into micros, so 4.99 becomes 4,990,000. Text and
      // other non-numbers in those two stay as they are.
      if (e.name() == "_iap" && e.origin().rfind("app", 0) == 0) {
        auto& p = e.mutableParameters();
        auto q = p.find("quantity");
        if (q == p.end() || !(q->second.isInt64() || q->second.isDouble()))
          p.insert_or_assign("quantity", APMValue(int64_t{1}));
        for (const char* key : {"price", "value"}) {
          auto it = p.find(key);
          if (it == p.end()) continue;
          if (auto micros = microsOfNumber(it->second)) it->second = APMValue(*micros);
        }
      }
      if (e.name() == "_iap" && e.origin().rfind("auto", 0) == 0) {
        // An automatic purchase carries what the receipt says of it.
        auto& p = e.mutableParameters();
        // Values already on the event win. The sandbox parameter is added only when its check
        // holds, while validated is filled in either way, with 1 or 0.
        if (!p.count("sandbox") && APMAEU::isASRS())
          p.insert_or_assign("sandbox", APMValue(int64_t{1}));
        if (!p.count("validated"))
          p.insert_or_assign("validated", APMValue(int64_t{APMParseData() ? 1 : 0}));
      }
      // Events of these names that got past the rejection loop lose the two parameters when URL
      // collection is off. The test uses the name after renaming.
      if (!urlCollection && (e.name() == "_cmp" || e.name() == "_cmpx")) {
        e.mutableParameters().erase("_dlurl");
        e.mutableParameters().erase("_dlqp");
      }
      events.push_back(std::move(e));
    }
    // The log call below may use the first event because an empty kept list has already returned.
    if (countsChanged) {
      auto stored = database_->updateDailyCounts(daily);
      if (!stored.ok()) {
        log(2, 23106, "Failed to update daily event counts. Name, error",
            {APMLogContext(events.front().name()), APMLogContext(stored.error())});
        return false;
      }
    }
    // Read once so that the event filters, the property filters, the audience results and the
    // stitching token all follow the same answer. Event aggregates are still counted when storage
    // is denied.
    const bool analyticsDenied = services_.consent->isAnalyticsStorageDenied();
    // This must come before the aggregate loop: when the run holds a session start it clears the
    // stored session counts, and the loop then counts from the cleared rows. It also puts updated
    // engagement properties into the metadata from which the bundle is built later.
    evaluationTimeFromRawEvents(events, **metadata);
    // Also ahead of the loop, so that a snapshot is taken, or restored, before the events of this
    // bundle are counted.
    bundledConsentSignals = handleAnalyticsStorageConsentTransitions(**metadata);
    // Aggregates of the processed events, and their event filters, with one cache per bundle.
    // Each name's row is read once and written once, after the last of its events: all within
    // this transaction, so the stored result is that of a write per event.
    APMAudienceTimestampsCache audienceCache;
    const auto limits = APMEvent::StoredRowLimits::current();
    std::vector<APMEventAggregates> aggregates;
    // Maps an event name to its position in aggregates. A position stays valid when the vector
    // grows, which a pointer would not.
    std::unordered_map<std::string, size_t> aggregateIndex;
    const bool customerType = config->customerTypeEnabled();
    std::optional<std::vector<APMEventAggregates>> storedAggregates;
    for (auto& e : events) {
      if (customerType && APMIsPurchaseEventName(e.name())) {
        // The full table is read at the first purchase event only, as most of this loop does not
        // need it. A failed read leaves the value unset: that event gets no "_ct", the bundle goes
        // on, and the next purchase tries again.
        if (!storedAggregates) {
          auto all = database_->allEventAggregates();
          if (all.ok()) {
            storedAggregates = std::move(*all);
          } else {
            log(1, 23274, "Failed to query all event aggregates. Error",
                {APMLogContext(all.error())});
          }
        }
        if (storedAggregates) {
          // The rows this bundle has already counted are the newer ones.
          auto counted = [&](const APMEventAggregates& row) {
            auto pending = aggregateIndex.find(row.name());
            const auto& current =
                pending == aggregateIndex.end() ? row : aggregates[pending->second];
            return APMIsPurchaseEventName(current.name()) && current.lifetimeCount() >= 1;
          };
          // The second search finds purchase names that have no stored row yet. The current event
          // is counted further down, so it does not see itself: for a first-time buyer with two
          // purchases in one bundle, the first is "new" and the second "returning".
          const bool returning =
              std::any_of(storedAggregates->begin(), storedAggregates->end(), counted) ||
              std::any_of(aggregates.begin(), aggregates.end(), counted);
          e.mutableParameters().insert_or_assign("_ct", APMValue(returning ? "returning" : "new"));
        }
      }
      auto known = aggregateIndex.find(e.name());
      std::optional<APMEventAggregates> stored;
      // The first event of a name reads the stored row; later ones continue from the copy in
      // memory, which already includes the earlier events of this bundle.
      if (known == aggregateIndex.end()) {
        auto row = database_->eventAggregatesWithName(e.name());
        if (!row.ok()) {
          log(1, 23107, "Failed to query event aggregates. Name, error",
              {APMLogContext(e.name()), APMLogContext(row.error())});
          return false;
        }
        stored = std::move(*row);
      } else {
        stored = aggregates[known->second];
      }
      std::optional<APMEventAggregates> updated;
      if (stored) {
        updated = std::move(stored);
        // The previous time is the one change: the event is taken over, not rebuilt.
        APMEvent current = std::move(e);
        // The row's last fire time becomes the event's previous time and must be read before it is
        // overwritten below. Events at 100 and 160 leave the second with a previous time of 100
        // and the row at 160. Both branches put the event back into e, whose name and time are
        // needed right after.
        if (auto moved = std::move(current).movedWithPreviousTimestamp(updated->lastFireTimestamp(),
                                                                       limits)) {
          e = std::move(*moved);
        } else {
          e = std::move(current);
        }
        updated->incrementCurrentBundleCount();
        updated->incrementLifetimeCount();
        updated->incrementCurrentSessionCount();
        updated->setLastFireTimestamp(e.timestamp());
      } else {
        // The first event of a name starts all three counts at 1 and keeps the previous time it
        // came with.
        updated = APMEventAggregates::initWithName(e.name(), 1, 1, 1, e.timestamp());
      }
      // Without an aggregate the event skips the filters, but it stays in the list and still goes
      // on to the message step.
      if (!updated) continue;
      if (known == aggregateIndex.end()) {
        aggregateIndex.emplace(e.name(), aggregates.size());
        aggregates.push_back(*updated);
      } else {
        aggregates[known->second] = *updated;
      }
      // The filters see the aggregate with this event already counted in. A failure here abandons
      // the whole bundle and rolls back, and denied analytics storage skips the call.
      if (!analyticsDenied && !audience_->evaluateFiltersForEvent(e, *updated, &audienceCache))
        return false;
    }
    for (const auto& aggregate : aggregates) {
      auto stored = database_->updateEventAggregates(aggregate);
      if (!stored.ok()) {
        log(1, 23108, "Failed to update event aggregates. Error", {APMLogContext(stored.error())});
        return false;
      }
    }
    // Event messages, with the first-open time rules.
    std::vector<std::shared_ptr<APMPBEvent>> messages;
    bool privateSetMembershipFirstOpen = false;
    for (auto& e : events) {
      if (e.name() == "_fx") {
        // Remembers that the bundle holds an "_fx" event with one of these sources, which later
        // keeps the on-device values in the bundle even without ad storage.
        const APMValue* source = parameter(e, "_fxs");
        const std::string* text = source ? source->stringValue() : nullptr;
        if (text && (text->rfind("psm", 0) == 0 || *text == "muf2"))
          privateSetMembershipFirstOpen = true;
      }
      if (e.name() == "_f" || e.name() == "_fx") {
        auto& p = e.mutableParameters();
        std::optional<int64_t> elt;
        // The value leaves the parameters and is written to a field of its own once the message
        // exists. If it is not an integer it is dropped.
        if (auto it = p.find("_elt"); it != p.end()) {
          if (it->second.isInt64()) elt = it->second.int64Value();
          p.erase(it);
        }
        if (auto it = p.find("_pft"); it != p.end()) {
          int64_t pft = it->second.int64Value();
          int64_t eventMillis = APMMillisecondsFromSeconds(e.timestamp());
          // The time is removed when the feature is off or when it is older than the limit; a
          // limit of 0 turns the age test off. Intervals are in seconds and the times in
          // milliseconds, hence the factor of 1000: with a limit of 100, an age of 110,000 is too
          // old.
          if (!config->reinstallEnabled()) {
            p.erase(it);
          } else if (config->reinstallTTLInterval() > 0 &&
                     eventMillis - pft > config->reinstallTTLInterval() * 1000) {
            p.erase(it);
          } else if (config->reinstallBucketInterval() > 0) {
            // Rounds the time down to the start of its bucket so the exact moment is not sent.
            // With an interval of 86,400 seconds, 200,000,000 becomes 172,800,000.
            auto bucket = static_cast<int64_t>(config->reinstallBucketInterval() * 1000);
            it->second = APMValue(pft - pft % bucket);
          }
        }
        auto message = e.protoEvent();
        if (message && elt) NANOSetInt64(message.get(), kEventEltMillis, *elt);
        if (message) messages.push_back(std::move(message));
        continue;
      }
      if (auto message = e.protoEvent()) messages.push_back(std::move(message));
    }
    // Debug mode turns sampling off, so all messages stay in the bundle.
    if (config->isEventSamplingEnabled() && !monitor()->isDebugModeEnabled()) {
      platform::Error error;
      auto sampled = sampleEvents(messages, &error);
      if (!sampled) return false;
      messages = std::move(*sampled);
    }
    // Also reached without sampling, if no event could be turned into a message. The transaction
    // still commits once the clean-up succeeds, so the daily counts and aggregates keep these
    // events although no bundle is stored.
    if (messages.empty()) {
      log(5, 23159, "No events left after sampling. Dropping bundle");
      made = cleanupRawEvents(*database_, lastRowID, fingerprint);
      return made;
    }
    auto bundle = APMPBMeasurementBundle::initWithMessageInfo((*metadata)->messageInfo());
    if (!bundle) return false;
    // Taken before the messages are moved away, since their list can't be relied on afterwards.
    const auto eventCount = static_cast<int64_t>(messages.size());
    // The messages are handed over, not copied: nothing else holds them.
    NANOTakeArray(bundle.get(), kBundleEvents, std::move(messages));
    Value campaign = persistedConfig_->adCampaignInfoBuffer();
    if (campaign.isBytes() && !campaign.empty()) {
      // Campaign data is optional: a buffer that does not decode is left out and the bundle goes
      // on.
      const auto& bytes = *campaign.bytesIf();
      if (auto info = APMPBAdCampaignInfo::initWithBuffer(std::span<const uint8_t>(bytes)))
        NANOSetMessage(bundle.get(), kBundleAdCampaignInfo, info.get());
    }
    // App metadata: indexes and the previous bundle's times.
    auto appMetadata = database_->queryAppMetadata();
    // Unlike the campaign data, this record is required, because the bundle's indexes come from
    // it.
    if (!appMetadata.ok() || !*appMetadata) {
      log(1, 23111, "Unable to fetch app metadata for bundling events. Error",
          {APMLogContext(appMetadata.ok() ? Value() : Value(appMetadata.error().description))});
      return false;
    }
    APMAppMetadata app = **appMetadata;
    // The previous times have to be copied to the bundle before the setters below replace them.
    // Without a stored end time, neither field is set.
    if (app.lastBundleEndTimestamp() > 0) {
      NANOSetInt64(bundle.get(), kBundlePreviousEndTimestamp,
                   APMMillisecondsFromSeconds(app.lastBundleEndTimestamp()));
      // If just the end was stored, it serves as the start as well.
      double previousStart = app.lastBundleStartTimestamp() > 0 ? app.lastBundleStartTimestamp()
                                                                : app.lastBundleEndTimestamp();
      NANOSetInt64(bundle.get(), kBundlePreviousStartTimestamp,
                   APMMillisecondsFromSeconds(previousStart));
    }
    // The bundle index is given the number of messages left after sampling, while the delivery
    // index is stepped once per bundle.
    app.increaseLastBundleIndex(eventCount);
    app.incrementLastDeliveryIndex();
    app.setLastBundleStartTimestamp(start);
    app.setLastBundleEndTimestamp(end);
    NANOSetInt32(bundle.get(), kBundleSequentialIndex, app.lastBundleIndex());
    NANOSetInt32(bundle.get(), kBundleDeliveryIndex, app.lastDeliveryIndex());
    // Stored in the same transaction as the bundle, so a failure later on takes the new indexes
    // back and they are not used up.
    if (auto stored = database_->updateAppMetadata(app); !stored.ok()) {
      log(1, 23112, "Unable to update the app metadata. Error", {APMLogContext(stored.error())});
      return false;
    }
    if (shouldUpdateNPAUserProperty_) {
      setPersonalizedAdsUserPropertyOnWorkerQueue();
      shouldUpdateNPAUserProperty_ = false;
    }
    // Without ad storage the on-device values travel only with the event they produced.
    if (services_.consent->isAdStorageDenied() && !privateSetMembershipFirstOpen) {
      NANOClearField(bundle.get(), kBundleOnDeviceMeasurement);
      auto properties = userAttributesOf(*bundle);
      // This kept hides the event list of the same name. It holds bare pointers owned by
      // properties, which must live until setItems has run.
      std::vector<const NANOMessageBase*> kept;
      for (const auto& property : properties) {
        if (NANOGetString(property.get(), kUserAttributeName).value_or("").rfind("_psm", 0) != 0)
          kept.push_back(property.get());
      }
      // The list is rewritten only if a "_psm" property was filtered out.
      if (kept.size() != properties.size())
        apmpb::setItems(bundle.get(), kBundleUserAttributes, kept);
    }
    if (!analyticsDenied) {
      // Shares the cache used for the events and runs before the results are read, so that those
      // cover events and properties alike.
      for (const auto& property : userAttributesOf(*bundle)) {
        if (!audience_->evaluateFiltersForUserProperty(*property, &audienceCache, start))
          return false;
      }
      auto results = audience_->resultsForBundling();
      if (!results.ok()) {
        log(1, 23113, "Unable to read audience evaluation results");
        return false;
      }
      if (!results->empty()) {
        std::vector<const NANOMessageBase*> r;
        for (const auto& m : *results)
          r.push_back(reinterpret_cast<const NANOMessageBase*>(m.get()));
        apmpb::setItems(bundle.get(), kBundleAudienceResults, r);
      }
    }
    // Remaining bundle fields.
    auto experiments = configuration.experimentIDs();
    if (!experiments.empty()) {
      platform::List ids;
      for (int64_t id : experiments) ids.push_back(Value(id));
      NANOSetArray(bundle.get(), kBundleExperimentIDs, ids);
    }
    // The sampling time moves on only when data comes back, so a bundle without monitoring data
    // does not restart the period.
    if (auto monitoring = monitor()->monitoringDataForDispatchWithSamplePeriod(
            config->monitoringSamplePeriod(),
            persistedConfig_->lastMonitorDataSampledTimestamp())) {
      NANOSetString(bundle.get(), kBundleMonitoringData, *monitoring);
      persistedConfig_->setLastMonitorDataSampledTimestamp(now());
    }
    // Version 0 is sent; a negative number leaves the field unset.
    if (int64_t version = configuration.version(); version >= 0)
      NANOSetInt64(bundle.get(), kBundleConfigVersion, version);
    // An app ID that came with the metadata wins, then the one from identity_, and last the
    // platform's bundle identifier.
    if (NANOGetString(bundle.get(), kBundleAppID).value_or("").empty()) {
      std::string id = identity_ ? identity_->appID() : "";
      if (id.empty()) id = platform::Env::current().bundle->bundleIdentifier();
      NANOSetString(bundle.get(), kBundleAppID, id);
    }
    NANOSetInt64(bundle.get(), kBundleStartTimestamp, APMMillisecondsFromSeconds(start));
    NANOSetInt64(bundle.get(), kBundleEndTimestamp, APMMillisecondsFromSeconds(end));
    if (analyticsDenied || !config->sessionStitchingTokenFeatureEnabled())
      NANOClearField(bundle.get(), kBundleSessionStitchingToken);
    // Diagnostic signals, at most once per upload interval.
    if (config->diagnosticsEnabled()) {
      // An upload during app resign does not wait for the interval to pass.
      bool due = isUploadOnAppResignInProgress_ || now() - app.lastDiagnosticsUploadTimestamp() >=
                                                       config->diagnosticsUploadInterval();
      if (due) {
        auto signals = database_->consumeDiagnosticsSignals();
        // A failed read or an empty list leaves the upload time as it was, so the signals are due
        // again at the next bundle.
        if (signals.ok() && !signals->empty()) {
          // This list owns the signals while r holds bare pointers to them, so it must last until
          // setItems has run.
          std::vector<std::shared_ptr<APMPBDiagnosticSignal>> made_;
          std::vector<const NANOMessageBase*> r;
          for (const auto& row : *signals) {
            auto signal = APMPBDiagnosticSignal::initWithMessageInfo(nullptr);
            auto get = [&](const char* k) {
              auto it = row.find(Value(k));
              return it == row.end() ? Value() : it->second;
            };
            NANOSetString(signal.get(), kSignalName, get("signal_name").asString());
            if (get("metadata").isString())
              NANOSetString(signal.get(), kSignalMetadata, get("metadata").asString());
            NANOSetInt64(signal.get(), kSignalCount, get("count").asInt());
            r.push_back(signal.get());
            made_.push_back(std::move(signal));
          }
          apmpb::setItems(bundle.get(), kBundleDiagnosticSignals, r);
          app.setLastDiagnosticsUploadTimestamp(now());
          // Writes the same app object as before, which already has the new indexes, so they are
          // not undone. A failure is only logged here, and the bundle is still stored.
          if (auto stored = database_->updateAppMetadata(app); !stored.ok())
            log(1, 23331, "Failed to update app metadata for diagnostics. Error",
                {APMLogContext(stored.error())});
        }
      }
    }
    auto inserted = database_->insertBundle(*bundle, realtime);
    if (!inserted.ok()) {
      log(1, 23115, "Unable to insert bundle. Error", {APMLogContext(inserted.error())});
      return false;
    }
    log(8, 23221, services_.consent->description());
    log(7, 23116, "Bundle added to the upload queue. BundleID, timestamp (ms)",
        {APMLogContext(int64_t{app.lastBundleIndex()}),
         APMLogContext(APMMillisecondsFromSeconds(end))});
    // Insert and clean-up commit together. If the rows can't be deleted, the bundle is rolled back
    // too, so the same events do not end up in two bundles.
    made = cleanupRawEvents(*database_, lastRowID, fingerprint);
    return made;
  });
  // The consent text lies outside the database transaction. Saving it before the commit would make
  // a rolled-back transition look finished, and the next bundle would not handle it.
  if (committed && bundledConsentSignals)
    persistedConfig_->setPreviousBundledConsentSignals(*bundledConsentSignals);
  // The block may have set the flag before the commit itself failed, so both must hold.
  made = committed && made;
  if (made) suspendedUploadTimestamp_ = 0;
  return made;
}

// Restarts session state if the run holds "_s", then adds the run's engagement time to the
// lifetime and session totals. Any failure ends the remaining steps here, but nothing is reported
// back and the bundle goes on.
void APMMeasurement::evaluationTimeFromRawEvents(const std::vector<APMEvent>& events,
                                                 APMPBMeasurementBundle& bundle) {
  const bool sessionStarted =
      std::any_of(events.begin(), events.end(), [](const APMEvent& e) { return e.name() == "_s"; });
  if (sessionStarted) {
    // Session-scoped audience results and counts start again with the session.
    if (!audience_->clearEvaluationResultsForSessionScopedFilters()) return;
    for (const auto& property : userAttributesOf(bundle)) {
      if (!audience_->evaluateFiltersForUserProperty(*property, nullptr, std::nullopt)) return;
    }
    if (auto cleared = database_->clearCurrentSessionCounts(); !cleared.ok()) {
      log(1, 23185, "Failed to clear event session counts. Error",
          {APMLogContext(cleared.error())});
      return;
    }
  }
  int64_t engagement = 0;
  for (const auto& e : events) {
    const APMValue* et = parameter(e, "_et");
    // Adds up "_et" over the events that have it as an integer and carry no "_fr".
    if (!et || parameter(e, "_fr") || !et->isInt64()) continue;
    // On overflow the built-in leaves a wrapped sum behind, which is replaced with the nearest
    // limit. A sum can overflow only if both numbers have the same sign, so the sign of the added
    // one tells which limit applies.
    if (__builtin_add_overflow(engagement, et->int64Value(), &engagement))
      engagement = et->int64Value() < 0 ? std::numeric_limits<int64_t>::min()
                                        : std::numeric_limits<int64_t>::max();
  }
  // The lifetime total comes first. If it is refused, for instance for a negative sum, the session
  // total is left alone too.
  if (!updateUserEngagement(engagement, bundle, false)) return;
  if (sessionStarted) {
    // Removing the old total makes the next call start from this run alone. With 5000 stored and
    // 2000 new, "_se" becomes 2000 after a session start and 7000 without one.
    if (auto deleted = database_->deleteUserAttributeWithName("_se"); !deleted.ok()) {
      log(1, 23188, "Unable to delete session engagement property on session start. Error",
          {APMLogContext(deleted.error())});
      return;
    }
  }
  updateUserEngagement(engagement, bundle, true);
}

// Adds the time to a stored total, "_se" or "_lte", and puts the same property into the bundle's
// metadata, so the database and the bundle carry the same number.
bool APMMeasurement::updateUserEngagement(int64_t milliseconds, APMPBMeasurementBundle& bundle,
                                          bool sessionScoped) {
  if (milliseconds < 0) {
    log(2, 23186, "User engagement time is negative.");
    return false;
  }
  // No engagement counts as success without writing anything, so the caller goes on to its session
  // step.
  if (milliseconds == 0) return true;
  const std::string name = sessionScoped ? "_se" : "_lte";
  auto stored = database_->userAttributeWithName(name);
  if (!stored.ok()) {
    log(1, 23187, "Failed to query for user engagement user property. Name, error",
        {APMLogContext(name), APMLogContext(stored.error())});
    return false;
  }
  // A missing or non-integer stored value counts as nothing, and the total is then this run's
  // time. The added time is above zero here, so an overflow can only go upwards and stops at the
  // maximum.
  int64_t total = milliseconds;
  if (*stored && (*stored)->value().isInt64() &&
      __builtin_add_overflow((*stored)->value().int64Value(), milliseconds, &total))
    total = std::numeric_limits<int64_t>::max();
  auto property = APMUserAttribute::initWithOrigin("auto", name, APMValue(total), now());
  if (!property || !setUserPropertyInDatabaseOnWorkerQueue(*property)) return false;
  auto record = property->protoUserAttribute();
  if (!record) return false;
  auto properties = userAttributesOf(bundle);
  // An entry of the same name is replaced instead of being joined by a second one. An attribute
  // without a name compares unequal and is passed over.
  auto existing = std::find_if(properties.begin(), properties.end(), [&](const auto& p) {
    return NANOGetString(p.get(), kUserAttributeName) == std::optional<std::string>(name);
  });
  if (existing != properties.end()) {
    *existing = std::move(record);
  } else {
    properties.push_back(std::move(record));
  }
  // The vector is separate from the message, so the changed list has to be set again as a whole.
  NANOSetArray(&bundle, kBundleUserAttributes, properties);
  return true;
}

// Compares the bundle's consent text with the last one saved and returns the new text if it
// differs, for bundleRawEvents to save after the commit. Nothing is returned when there is no
// change. A missing text reads as empty, which counts as granted.
std::optional<std::string> APMMeasurement::handleAnalyticsStorageConsentTransitions(
    const APMPBMeasurementBundle& bundle) {
  const std::string current = NANOGetString(&bundle, kBundleConsentSignals).value_or("");
  const std::string previous = persistedConfig_->previousBundledConsentSignals().value_or("");
  if (current == previous) return std::nullopt;
  // Only a change of the analytics storage state touches the tables: going from "abc1" to "abc0"
  // takes a snapshot and going back restores it. From "abc1" to "abd1" the text is returned and
  // the tables stay as they are.
  const bool wasDenied = analyticsStorageDeniedIn(previous);
  const bool isDenied = analyticsStorageDeniedIn(current);
  // The aggregates counted while analytics storage was denied are dropped when it is granted
  // again.
  if (!wasDenied && isDenied) {
    if (!database_->createEventsSnapshotTable())
      log(4, 23266, "Unable to create table snapshot. Error");
  } else if (wasDenied && !isDenied) {
    if (!database_->restoreFromEventsSnapshotTable())
      log(4, 23267, "Unable to restore from table snapshot. Error");
  }
  return current;
}

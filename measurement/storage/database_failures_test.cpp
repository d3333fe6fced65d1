// What every database call answers when SQLite fails under it: a table gone from the file, or a
// change the file refuses. A failure is never answered as an empty result or as done, and a
// refused change leaves the rows as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "measurement/storage/database.h"
#include "measurement/storage/database_test_support.h"
#include "testing/scoped_immutable.h"

namespace {

using platform::Bytes;
using platform::List;
using platform::Value;
using namespace storage_test;

// What a call answered: empty when it succeeded, else its error's description.
template <class T>
std::string answer(const platform::Result<T>& result) {
  // The empty string stands for success, so a call that wrongly reports success cannot contain the
  // expected error text, and the case fails on its answer.
  return result.ok() ? std::string() : result.error().description;
}
std::string answer(const platform::Status& status) {
  return status.ok() ? std::string() : status.error().description;
}

// Builds a trigger that lets the table be read but fails the given change; for DELETE on queue it
// is named refuse_DELETE. RAISE(ABORT) undoes the statement and makes its text the error message.
// SQLite fires triggers per row, so a statement that matches no row is not refused, and the
// refused cases need a row to work on. The name holds the change but not the table, so a file can
// take one such trigger per kind of change.
std::string refusing(const char* change, const std::string& table) {
  return std::string("CREATE TRIGGER refuse_") + change + " BEFORE " + change + " ON " + table +
         " BEGIN SELECT RAISE(ABORT, 'refused by the file'); END";
}
std::string refuseDelete(const std::string& table) { return refusing("DELETE", table); }
std::string refuseUpdate(const std::string& table) { return refusing("UPDATE", table); }
// Lets a lookup pass and fails the insert that follows, which a dropped table cannot do because
// the lookup would fail first.
std::string refuseInsert(const std::string& table) { return refusing("INSERT", table); }
// Fails any statement that uses the table, reads included. The text must start with "DROP", since
// run() picks the expected error by that prefix.
std::string drop(const std::string& table) { return "DROP TABLE " + table; }

// Runs lists of failure cases against a seeded database: each case is one piece of sabotage, one
// call and, where rows could change, a query whose result must stay the same. The tests for a
// closed store and for refused input share the class for seed() and the sample filters, and do not
// use run().
class DatabaseFailureTest : public DatabaseTest {
 protected:
  struct Case {
    const char* name;
    std::string sabotage;
    // Makes the call and turns its outcome into text with answer(). It may first add rows of its
    // own, which then meet the sabotage already in place.
    std::function<std::string(APMDatabase&)> call;
    // The rows that must stay as they were (a query), when the call would change some.
    const char* kept = nullptr;
    // What the answer says; none: the missing table or the refusal.
    const char* says = nullptr;
  };

  // Each case runs on a fresh file holding one row of every kind.
  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      APMDatabase& db = open();
      // A new file does away with the dropped tables and triggers of the previous case; otherwise
      // a second refuse_DELETE would clash with the first by name.
      ASSERT_TRUE(db.reset().ok());
      seed(db);
      // Taken before the sabotage, while the rows are as seeded, and left empty when the case
      // names no query.
      const auto before = c.kept ? rows(c.kept) : APMDatabase::Records{};
      exec(c.sabotage);
      const std::string answered = c.call(db);
      // Searching backwards from position 0 tests the prefix alone: "DROP TABLE queue" gives true,
      // "CREATE TRIGGER refuse_DELETE ..." false.
      const bool dropped = c.sabotage.rfind("DROP", 0) == 0;
      // The case's own text wins; otherwise a drop must answer "no such table" and the rest the
      // trigger's text. Sabotage that is neither, such as the renamed column further down, has to
      // bring its own.
      const char* says = c.says ? c.says : dropped ? "no such table" : "refused by the file";
      EXPECT_NE(answered.find(says), std::string::npos) << "answered: \"" << answered << "\"";
      // Suits sabotage that leaves the table readable, as the triggers do; on a dropped table this
      // query would itself fail.
      if (c.kept) {
        EXPECT_EQ(rows(c.kept), before);
      }
    }
  }

  // Writes the rows that the refused updates and deletes need: without a matching row no trigger
  // would fire and the call would succeed. A new case of that kind on another table needs its row
  // added here or in its own call.
  void seed(APMDatabase& db) {
    // The bundle and the raw event below are dated before kNow, so that a maximum age of 0 can
    // make them stale. As the first rows of empty tables they get row identifier 1, the number the
    // cases pass.
    ASSERT_TRUE(db.insertBundle(*bundle(kNow - 10), true).ok());
    auto fingerprint = db.insertIfNotExistsRawEventMetadata(*metadata("p"));
    ASSERT_TRUE(fingerprint.ok());
    // The metadata comes before the raw event, because the event is stored under the fingerprint
    // this insert returns.
    fingerprint_ = *fingerprint;
    ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow - 10), fingerprint_, false).ok());
    ASSERT_TRUE(
        db.updateEventAggregates(APMEventAggregates::initWithName("level_up", 2, 1, 1, kNow)).ok());
    // Made after the aggregates are written so that the snapshot has a row; the refused delete on
    // events_snapshot needs one.
    ASSERT_TRUE(db.createEventsSnapshotTable());
    ASSERT_TRUE(db.updateUserAttribute(
                      APMUserAttribute::initWithOrigin("app", "color", APMValue("red"), kNow))
                    .ok());
    APMConditionalUserProperty property;
    property.setName("coupon");
    property.setOrigin("app");
    property.setValue(APMValue("yes"));
    property.setTriggerEventName("level_up");
    property.setTriggerTimeout(100);
    property.setCreationTimestamp(kNow);
    ASSERT_TRUE(db.updateConditionalUserProperty(property).ok());
    ASSERT_TRUE(db.updateEventFilters({eventFilter()}).ok());
    ASSERT_TRUE(db.updatePropertyFilters({propertyFilter()}).ok());
    ASSERT_TRUE(db.updateFilterResults({APMFilterResult(1, Bytes{1}, Bytes{2})}).ok());
    // The cases later offer "new" and "yearly" instead of these identifiers: a duplicate would be
    // found by the lookup, and the insert that has to be refused would not be tried.
    ASSERT_TRUE(db.insertIfNotDuplicatePurchaseFingerprint("bought").ok());
    ASSERT_TRUE(db.insertIfNotDuplicateSubscriptionID("monthly").ok());
    ASSERT_TRUE(db.updateODMValue("hashed", "email", kNow).ok());
    ASSERT_TRUE(db.incrementDiagnosticsSignalCountWithName("signal", std::nullopt).ok());
  }

  // Serves both as the seeded row and as the argument of the refused delete, so the delete names a
  // pair that is stored. Static, so that lambdas without a capture can call it.
  static APMEventFilter eventFilter() {
    return APMEventFilter(1, 1, "level_up", Bytes{0x08, 0x01}, true, false, false);
  }
  static APMPropertyFilter propertyFilter() {
    return APMPropertyFilter(2, 1, "color", Bytes{0x08, 0x01}, true, false, false);
  }

  // Set anew by seed() for each case. The lambdas capture this and read the field when they are
  // called; the case list is built before run() seeds anything, so a copy taken there would hold
  // 0.
  int64_t fingerprint_ = 0;
};

// Covers reads, changes and clean-up of the queue. The stale count is tried with queue gone and
// again with raw_events gone: it draws on both tables, and losing either must be an error, not a
// count of the other alone. Likewise a lost queue must not be reported as empty or as holding no
// realtime bundles.
TEST_F(DatabaseFailureTest, TheBundleQueue) {
  run({
      {"read for upload", drop("queue"),
       [](APMDatabase& db) { return answer(db.queryBundlesForUploadWithCountLimit(10, 1 << 20)); }},
      // Bytes that never decode must go before the read is answered, or they come back at
      // every read.
      {"undecodable bundles the file refuses to delete", refuseDelete("queue"),
       [](APMDatabase& db) {
         // Adds a row that cannot be decoded, to make the read attempt a delete. The trigger
         // already in place refuses deletes and lets this insert pass. EXPECT is used because
         // ASSERT does not compile in a function that returns a value.
         EXPECT_TRUE(db.store()
                         ->executeSQL("INSERT INTO queue (data, bundle_end_timestamp) VALUES "
                                      "(x'1f8b0800', 1)")
                         .ok());
         // The refused delete has to become the answer of the whole read, rather than being passed
         // over in favour of the seeded bundle.
         return answer(db.queryBundlesForUploadWithCountLimit(10, 1 << 20));
       }},
      {"read by row identifiers", drop("queue"),
       [](APMDatabase& db) { return answer(db.queryBundlesWithRowIDs({1})); }},
      {"retry count of a queue that is gone", drop("queue"),
       [](APMDatabase& db) { return answer(db.incrementRetryCounterForBundlesWithIDs({1})); }},
      {"retry count the file refuses to change", refuseUpdate("queue"),
       [](APMDatabase& db) { return answer(db.incrementRetryCounterForBundlesWithIDs({1})); },
       "SELECT rowid, retry_count FROM queue"},
      {"sent bundles the file refuses to delete", refuseDelete("queue"),
       [](APMDatabase& db) { return answer(db.deleteBundlesWithRowIDs({1})); },
       "SELECT rowid FROM queue"},
      {"emptiness", drop("queue"),
       [](APMDatabase& db) { return answer(db.isQueuedBundleTableEmpty()); }},
      {"realtime bundles", drop("queue"),
       [](APMDatabase& db) { return answer(db.containsRealtimeBundles()); }},
      {"latest bundle time", drop("queue"),
       [](APMDatabase& db) { return answer(db.queryLatestBundleTime()); }},
      {"stale bundles the file refuses to delete", refuseDelete("queue"),
       [](APMDatabase& db) { return answer(db.deleteStaleBundlesOlderThanMaxAge(0)); },
       "SELECT rowid FROM queue"},
      {"stale count of a queue that is gone", drop("queue"),
       [](APMDatabase& db) { return answer(db.totalStaleEventCountOlderThanMaxAge(0)); }},
      {"stale count of raw events that are gone", drop("raw_events"),
       [](APMDatabase& db) { return answer(db.totalStaleEventCountOlderThanMaxAge(0)); }},
  });
}

// Storing metadata takes a lookup and then an insert, and each step has its case: the drop fails
// the lookup, while the insert trigger lets it pass and fails the second step. The reads must tell
// a missing table from there being no events or no metadata left to process.
TEST_F(DatabaseFailureTest, RawEventsAndTheirMetadata) {
  run({
      {"metadata lookup before storing", drop("raw_events_metadata"),
       [](APMDatabase& db) {
         return answer(db.insertIfNotExistsRawEventMetadata(*metadata("other")));
       }},
      {"new metadata the file refuses", refuseInsert("raw_events_metadata"),
       [](APMDatabase& db) {
         // Offering the seeded "p" instead of "other" would end at the lookup and never reach the
         // refused insert.
         return answer(db.insertIfNotExistsRawEventMetadata(*metadata("other")));
       },
       "SELECT * FROM raw_events_metadata"},
      {"metadata read", drop("raw_events_metadata"),
       [this](APMDatabase& db) {
         return answer(db.queryRawEventsMetadataWithFingerprint(fingerprint_));
       }},
      {"metadata the file refuses to delete", refuseDelete("raw_events_metadata"),
       [this](APMDatabase& db) {
         // Has to name the seeded row: with another fingerprint the delete would match nothing,
         // the trigger would not fire and the call would succeed.
         return answer(db.deleteRawEventMetadataWithMetadataFingerprint(fingerprint_));
       },
       "SELECT * FROM raw_events_metadata"},
      {"unused metadata the file refuses to delete", refuseDelete("raw_events_metadata"),
       [](APMDatabase& db) {
         (void)db.insertIfNotExistsRawEventMetadata(*metadata("unused"));
         // The seeded metadata is in use by the seeded raw event, so one without events is added
         // first for the delete to find. Its result can be ignored: had that insert failed,
         // nothing would be deleted and the empty answer would fail the case.
         return answer(db.deleteUnusedRawEventsMetadata());
       }},
      {"events of a metadata", drop("raw_events"),
       [this](APMDatabase& db) {
         return answer(db.rawEventsWithMetadataFingerprint(fingerprint_, nullptr, nullptr));
       }},
      {"next metadata to bundle", drop("raw_events"),
       [](APMDatabase& db) { return answer(db.nextMetadataFingerprintToProcess()); }},
      {"events of a metadata exist", drop("raw_events"),
       [this](APMDatabase& db) {
         return answer(db.containsRawEventWithMetadataFingerprint(fingerprint_));
       }},
      {"first time of a name", drop("raw_events"),
       [](APMDatabase& db) { return answer(db.firstRawEventTimeWithName("level_up")); }},
      {"latest event time", drop("raw_events"),
       [](APMDatabase& db) { return answer(db.queryLatestRawEventTime()); }},
      {"bundled events the file refuses to delete", refuseDelete("raw_events"),
       [](APMDatabase& db) { return answer(db.deleteRawEventsWithMaxRowID(1)); },
       "SELECT rowid FROM raw_events"},
      {"stale events the file refuses to delete", refuseDelete("raw_events"),
       [](APMDatabase& db) { return answer(db.deleteStaleRawEventsDataOlderThanMaxAge(0)); },
       "SELECT rowid FROM raw_events"},
  });
}

// Covers user_attributes and conditional_properties. With the table gone a count must be an error,
// not 0, and a lookup an error, not an absent property. The refused deletes name the seeded
// "color" and "coupon", since a name without a row would not set off the trigger.
TEST_F(DatabaseFailureTest, UserProperties) {
  run({
      {"one by name", drop("user_attributes"),
       [](APMDatabase& db) { return answer(db.userAttributeWithName("color")); }},
      {"lifetime values", drop("user_attributes"),
       [](APMDatabase& db) { return answer(db.allLifetimeValueUserAttributes()); }},
      {"public count", drop("user_attributes"),
       [](APMDatabase& db) { return answer(db.publicUserAttributeCount()); }},
      {"count of an origin", drop("user_attributes"),
       [](APMDatabase& db) { return answer(db.userAttributeCountForOrigin("app")); }},
      {"one the file refuses to delete", refuseDelete("user_attributes"),
       [](APMDatabase& db) { return answer(db.deleteUserAttributeWithName("color")); },
       "SELECT * FROM user_attributes"},
      {"conditional ones by condition", drop("conditional_properties"),
       [](APMDatabase& db) { return answer(db.timedOutConditionalUserProperties()); }},
      {"conditional one by name", drop("conditional_properties"),
       [](APMDatabase& db) { return answer(db.conditionalUserPropertyWithName("coupon")); }},
      {"conditional one the file refuses to delete", refuseDelete("conditional_properties"),
       [](APMDatabase& db) { return answer(db.deleteConditionalUserPropertyWithName("coupon")); },
       "SELECT name FROM conditional_properties"},
  });
}

// The audience identifiers come from both filter tables. Only property_filters is dropped in the
// first case, so audience 1 can still be read from event_filters, and answering {1} would hide the
// loss of audience 2.
TEST_F(DatabaseFailureTest, AudienceFiltersAndResults) {
  run({
      {"audience identifiers", drop("property_filters"),
       [](APMDatabase& db) { return answer(db.allAudienceIDs()); }},
      {"event filters of a name", drop("event_filters"),
       [](APMDatabase& db) { return answer(db.eventFiltersForEventName("level_up")); }},
      {"property filters of a name", drop("property_filters"),
       [](APMDatabase& db) { return answer(db.propertyFiltersForPropertyName("color")); }},
      {"event filters the file refuses to delete", refuseDelete("event_filters"),
       [](APMDatabase& db) { return answer(db.deleteEventFilters({eventFilter()})); },
       "SELECT * FROM event_filters"},
      {"property filters the file refuses to delete", refuseDelete("property_filters"),
       [](APMDatabase& db) { return answer(db.deletePropertyFilters({propertyFilter()})); },
       "SELECT * FROM property_filters"},
      {"every event filter", refuseDelete("event_filters"),
       [](APMDatabase& db) { return answer(db.deleteAllEventFilters()); },
       "SELECT * FROM event_filters"},
      {"every property filter", refuseDelete("property_filters"),
       [](APMDatabase& db) { return answer(db.deleteAllPropertyFilters()); },
       "SELECT * FROM property_filters"},
      {"session-scoped filters", drop("event_filters"),
       [](APMDatabase& db) { return answer(db.allSessionScopedFilters()); }},
      {"every result", drop("audience_filter_values"),
       [](APMDatabase& db) { return answer(db.allFilterResults()); }},
      {"the result of an audience", drop("audience_filter_values"),
       [](APMDatabase& db) { return answer(db.filterResultForAudienceID(1)); }},
      {"results the file refuses to delete", refuseDelete("audience_filter_values"),
       [](APMDatabase& db) {
         return answer(db.deleteFilterResults({APMFilterResult(1, Bytes{1}, Bytes{})}));
       },
       "SELECT * FROM audience_filter_values"},
  });
}

// The purchase and subscription inserts look for a duplicate first and store second, so each has a
// case for either step: a dropped table for the lookup, a refused insert for the storing.
TEST_F(DatabaseFailureTest, PurchasesAndOnDeviceValues) {
  run({
      {"purchase lookup before storing", drop("purchase_transactions"),
       [](APMDatabase& db) { return answer(db.insertIfNotDuplicatePurchaseFingerprint("new")); }},
      {"a purchase the file refuses", refuseInsert("purchase_transactions"),
       [](APMDatabase& db) { return answer(db.insertIfNotDuplicatePurchaseFingerprint("new")); },
       "SELECT * FROM purchase_transactions"},
      {"purchases over the limit the file refuses to delete", refuseDelete("purchase_transactions"),
       [](APMDatabase& db) {
         // The recursion starts at 1 and goes on while i is below 1000, giving "old1" to
         // "old1000"; with the seeded "bought" the table holds 1001 rows. That is enough for the
         // next insert call to delete the surplus, which the trigger refuses.
         EXPECT_TRUE(db.store()
                         ->executeSQL("INSERT INTO purchase_transactions (fingerprint) WITH "
                                      "RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                      "WHERE i < 1000) SELECT 'old' || i FROM n")
                         .ok());
         return answer(db.insertIfNotDuplicatePurchaseFingerprint("new"));
       }},
      {"subscription lookup before storing", drop("subscriptions"),
       [](APMDatabase& db) { return answer(db.insertIfNotDuplicateSubscriptionID("yearly")); }},
      {"a subscription the file refuses", refuseInsert("subscriptions"),
       [](APMDatabase& db) { return answer(db.insertIfNotDuplicateSubscriptionID("yearly")); },
       "SELECT * FROM subscriptions"},
      {"subscriptions over the limit", drop("subscriptions"),
       [](APMDatabase& db) { return answer(db.deleteSubscriptionsOverLimit()); }},
      {"an on-device value by name", drop("odm_values"),
       [](APMDatabase& db) { return answer(db.ODMValueWithName("email")); }},
      {"an on-device value of a table that is gone", drop("odm_values"),
       [](APMDatabase& db) { return answer(db.updateODMValue("v", "email", kNow)); }},
      {"an on-device value the file refuses to delete", refuseDelete("odm_values"),
       [](APMDatabase& db) { return answer(db.deleteODMValueWithName("email")); },
       "SELECT * FROM odm_values"},
  });
}

// Covers the event aggregates, their snapshot, the app metadata and the diagnostics signals. The
// daily counts, the stored configuration and its update time also depend on app_metadata, so
// dropping that one table serves several cases.
TEST_F(DatabaseFailureTest, AggregatesAppMetadataAndSignals) {
  // The renamed column leaves the snapshot table in place, so SQLite answers with neither of the
  // two usual texts and the case states its own. The nullptr before that text fills the place of
  // the query for kept rows.
  run({
      {"aggregates of a name", drop("events"),
       [](APMDatabase& db) { return answer(db.eventAggregatesWithName("level_up")); }},
      // A snapshot an older version left without the columns it is read by.
      {"snapshot aggregates of a name", "ALTER TABLE events_snapshot RENAME COLUMN name TO old",
       [](APMDatabase& db) { return answer(db.eventAggregatesSnapshotWithName("level_up")); },
       nullptr, "no such column: name"},
      {"aggregates the file refuses to change", refuseUpdate("events"),
       [](APMDatabase& db) { return answer(db.clearCurrentSessionCounts()); },
       "SELECT * FROM events"},
      {"aggregates the file refuses to delete", refuseDelete("events"),
       [](APMDatabase& db) { return answer(db.deleteAllEventAggregates()); },
       "SELECT * FROM events"},
      {"snapshot the file refuses to delete", refuseDelete("events_snapshot"),
       [](APMDatabase& db) { return answer(db.deleteAllEventAggregatesInSnapshot()); },
       "SELECT * FROM events_snapshot"},
      {"app metadata", drop("app_metadata"),
       [](APMDatabase& db) { return answer(db.queryAppMetadata()); }},
      {"app metadata update", drop("app_metadata"),
       [](APMDatabase& db) {
         return answer(
             db.updateAppMetadata(APMAppMetadata::initWithLastBundleIndex(1, 1, 1, 1, 1)));
       }},
      {"daily counts", drop("app_metadata"),
       [](APMDatabase& db) { return answer(db.dailyCounts()); }},
      {"stored configuration", drop("app_metadata"),
       [](APMDatabase& db) { return answer(db.queryMeasurementConfig()); }},
      {"configuration time", drop("app_metadata"),
       [](APMDatabase& db) { return answer(db.lastRemoteConfigUpdateTimestamp()); }},
      {"signals to add to", drop("diagnostics_signals"),
       [](APMDatabase& db) {
         return answer(db.incrementDiagnosticsSignalCountWithName("signal", std::nullopt));
       }},
  });
}

}  // namespace

namespace {

// After a reset that could not delete the file, no store is open: every call answers so, none
// answers an empty result or done, until a reset succeeds.
TEST_F(DatabaseFailureTest, WithoutAnOpenStoreEveryCallAnswersThatTheDatabaseIsNotOpen) {
  APMDatabase& db = open();
  seed(db);
  {
    // The flag goes on the folder, not the file: removing a file changes its folder, so the delete
    // inside reset() fails. The braces limit the guard's life, and with it the time the folder is
    // locked; the reset at the end of the test depends on that.
    testkit::ScopedImmutable folder(std::filesystem::path(path()).parent_path());
    // Leaves the whole test, not just this block, because without a failed delete there is no
    // closed store to try the calls on.
    if (!folder.set()) GTEST_SKIP() << "this file system or user cannot set the immutable flag";
    ASSERT_FALSE(db.reset().ok());
  }
  // Qualified because the variable already hides the function of the same name within its own
  // initializer.
  auto event = DatabaseTest::event("level_up", kNow);
  // The configuration, the event and the property are filled in, so that they are not refused for
  // being empty before the missing store is noticed. They outlive the list below, whose lambdas
  // hold them by reference.
  auto config = APMPBMeasurementConfig::initWithMessageInfo(nullptr);
  NANOSetString(config.get(), 1, "1:123:ios:abc");
  APMConditionalUserProperty property;
  property.setName("coupon");
  property.setOrigin("app");
  property.setValue(APMValue("yes"));
  using Call = std::function<std::string(APMDatabase&)>;
  // Pairs each call with its name, which is printed when the answer is wrong. A call added to the
  // database is covered once it is listed here. The names and lists passed are not empty, because
  // empty ones can be refused with texts of their own, as the next test shows.
  const std::vector<std::pair<const char*, Call>> calls = {
      {"insertBundle", [](APMDatabase& d) { return answer(d.insertBundle(*bundle(kNow), false)); }},
      {"queryBundlesWithCountLimit",
       [](APMDatabase& d) { return answer(d.queryBundlesWithCountLimit(1, 1)); }},
      {"queryBundlesWithRowIDs",
       [](APMDatabase& d) { return answer(d.queryBundlesWithRowIDs({1})); }},
      {"incrementRetryCounterForBundlesWithIDs",
       [](APMDatabase& d) { return answer(d.incrementRetryCounterForBundlesWithIDs({1})); }},
      {"deleteBundlesWithRowIDs",
       [](APMDatabase& d) { return answer(d.deleteBundlesWithRowIDs({1})); }},
      {"isQueuedBundleTableEmpty",
       [](APMDatabase& d) { return answer(d.isQueuedBundleTableEmpty()); }},
      {"containsRealtimeBundles",
       [](APMDatabase& d) { return answer(d.containsRealtimeBundles()); }},
      {"queryLatestBundleTime", [](APMDatabase& d) { return answer(d.queryLatestBundleTime()); }},
      {"deleteStaleBundlesOlderThanMaxAge",
       [](APMDatabase& d) { return answer(d.deleteStaleBundlesOlderThanMaxAge(1)); }},
      {"totalStaleEventCountOlderThanMaxAge",
       [](APMDatabase& d) { return answer(d.totalStaleEventCountOlderThanMaxAge(1)); }},
      {"insertIfNotExistsRawEventMetadata",
       [](APMDatabase& d) { return answer(d.insertIfNotExistsRawEventMetadata(*metadata("p"))); }},
      {"queryRawEventsMetadataWithFingerprint",
       [](APMDatabase& d) { return answer(d.queryRawEventsMetadataWithFingerprint(1)); }},
      {"deleteRawEventMetadataWithMetadataFingerprint",
       [](APMDatabase& d) { return answer(d.deleteRawEventMetadataWithMetadataFingerprint(1)); }},
      {"deleteUnusedRawEventsMetadata",
       [](APMDatabase& d) { return answer(d.deleteUnusedRawEventsMetadata()); }},
      {"insertRawEvent", [&](APMDatabase& d) { return answer(d.insertRawEvent(event, 1, false)); }},
      {"allRawEvents", [](APMDatabase& d) { return answer(d.allRawEvents()); }},
      {"rawEventsWithMetadataFingerprint",
       [](APMDatabase& d) {
         return answer(d.rawEventsWithMetadataFingerprint(1, nullptr, nullptr));
       }},
      {"nextMetadataFingerprintToProcess",
       [](APMDatabase& d) { return answer(d.nextMetadataFingerprintToProcess()); }},
      {"isRawEventsTableEmpty", [](APMDatabase& d) { return answer(d.isRawEventsTableEmpty()); }},
      {"containsRealtimeRawEvents",
       [](APMDatabase& d) { return answer(d.containsRealtimeRawEvents()); }},
      {"deleteRawEventsWithMaxRowID",
       [](APMDatabase& d) { return answer(d.deleteRawEventsWithMaxRowID(1)); }},
      {"deleteRawEventsOverAbsoluteLimit",
       [](APMDatabase& d) { return answer(d.deleteRawEventsOverAbsoluteLimit()); }},
      {"deleteStaleRawEventsDataOlderThanMaxAge",
       [](APMDatabase& d) { return answer(d.deleteStaleRawEventsDataOlderThanMaxAge(1)); }},
      {"allEventAggregates", [](APMDatabase& d) { return answer(d.allEventAggregates()); }},
      {"eventAggregatesWithName",
       [](APMDatabase& d) { return answer(d.eventAggregatesWithName("e")); }},
      {"eventAggregatesSnapshotWithName",
       [](APMDatabase& d) { return answer(d.eventAggregatesSnapshotWithName("e")); }},
      {"updateEventAggregates",
       [](APMDatabase& d) {
         return answer(d.updateEventAggregates(APMEventAggregates::initWithName("e", 1, 0, 0, 1)));
       }},
      {"publicEventCount", [](APMDatabase& d) { return answer(d.publicEventCount()); }},
      {"clearCurrentSessionCounts",
       [](APMDatabase& d) { return answer(d.clearCurrentSessionCounts()); }},
      {"deleteAllEventAggregates",
       [](APMDatabase& d) { return answer(d.deleteAllEventAggregates()); }},
      {"deleteAllEventAggregatesInSnapshot",
       [](APMDatabase& d) { return answer(d.deleteAllEventAggregatesInSnapshot()); }},
      {"queryAppMetadata", [](APMDatabase& d) { return answer(d.queryAppMetadata()); }},
      {"updateAppMetadata",
       [](APMDatabase& d) {
         return answer(d.updateAppMetadata(APMAppMetadata::initWithLastBundleIndex(1, 1, 1, 1, 1)));
       }},
      {"dailyCounts", [](APMDatabase& d) { return answer(d.dailyCounts()); }},
      {"updateRemoteConfig", [&](APMDatabase& d) { return answer(d.updateRemoteConfig(*config)); }},
      {"queryMeasurementConfig", [](APMDatabase& d) { return answer(d.queryMeasurementConfig()); }},
      {"lastRemoteConfigUpdateTimestamp",
       [](APMDatabase& d) { return answer(d.lastRemoteConfigUpdateTimestamp()); }},
      {"incrementDiagnosticsSignalCountWithName",
       [](APMDatabase& d) {
         return answer(d.incrementDiagnosticsSignalCountWithName("s", std::nullopt));
       }},
      {"consumeDiagnosticsSignals",
       [](APMDatabase& d) { return answer(d.consumeDiagnosticsSignals()); }},
      {"userAttributeWithName",
       [](APMDatabase& d) { return answer(d.userAttributeWithName("c")); }},
      {"userAttributesIncludingInternal",
       [](APMDatabase& d) { return answer(d.userAttributesIncludingInternal(false)); }},
      {"allLifetimeValueUserAttributes",
       [](APMDatabase& d) { return answer(d.allLifetimeValueUserAttributes()); }},
      {"updateUserAttribute",
       [](APMDatabase& d) {
         return answer(
             d.updateUserAttribute(APMUserAttribute::initWithOrigin("app", "c", APMValue("v"), 1)));
       }},
      {"deleteUserAttributeWithName",
       [](APMDatabase& d) { return answer(d.deleteUserAttributeWithName("c")); }},
      {"publicUserAttributeCount",
       [](APMDatabase& d) { return answer(d.publicUserAttributeCount()); }},
      {"userAttributeCountForOrigin",
       [](APMDatabase& d) { return answer(d.userAttributeCountForOrigin("app")); }},
      {"containsUserAttributeWithName",
       [](APMDatabase& d) { return answer(d.containsUserAttributeWithName("c")); }},
      {"conditionalUserPropertyWithName",
       [](APMDatabase& d) { return answer(d.conditionalUserPropertyWithName("coupon")); }},
      {"deleteConditionalUserPropertyWithName",
       [](APMDatabase& d) { return answer(d.deleteConditionalUserPropertyWithName("coupon")); }},
      {"updateConditionalUserProperty",
       [&](APMDatabase& d) { return answer(d.updateConditionalUserProperty(property)); }},
      {"expiredConditionalUserProperties",
       [](APMDatabase& d) { return answer(d.expiredConditionalUserProperties()); }},
      {"triggeredConditionalUserPropertiesWithEventName",
       [](APMDatabase& d) {
         return answer(d.triggeredConditionalUserPropertiesWithEventName("e"));
       }},
      {"conditionalUserPropertiesWithPrefix",
       [](APMDatabase& d) { return answer(d.conditionalUserPropertiesWithPrefix("c", "app")); }},
      {"allAudienceIDs", [](APMDatabase& d) { return answer(d.allAudienceIDs()); }},
      {"eventFiltersForEventName",
       [](APMDatabase& d) { return answer(d.eventFiltersForEventName("e")); }},
      {"propertyFiltersForPropertyName",
       [](APMDatabase& d) { return answer(d.propertyFiltersForPropertyName("c")); }},
      {"updateEventFilters",
       [](APMDatabase& d) { return answer(d.updateEventFilters({eventFilter()})); }},
      {"updatePropertyFilters",
       [](APMDatabase& d) { return answer(d.updatePropertyFilters({propertyFilter()})); }},
      {"deleteEventFilters",
       [](APMDatabase& d) { return answer(d.deleteEventFilters({eventFilter()})); }},
      {"deletePropertyFilters",
       [](APMDatabase& d) { return answer(d.deletePropertyFilters({propertyFilter()})); }},
      {"deleteAllEventFilters", [](APMDatabase& d) { return answer(d.deleteAllEventFilters()); }},
      {"deleteAllPropertyFilters",
       [](APMDatabase& d) { return answer(d.deleteAllPropertyFilters()); }},
      {"allSessionScopedFilters",
       [](APMDatabase& d) { return answer(d.allSessionScopedFilters()); }},
      {"allFilterResults", [](APMDatabase& d) { return answer(d.allFilterResults()); }},
      {"filterResultForAudienceID",
       [](APMDatabase& d) { return answer(d.filterResultForAudienceID(1)); }},
      {"updateFilterResults",
       [](APMDatabase& d) {
         return answer(d.updateFilterResults({APMFilterResult(1, Bytes{1}, {})}));
       }},
      {"deleteFilterResults",
       [](APMDatabase& d) {
         return answer(d.deleteFilterResults({APMFilterResult(1, Bytes{1}, {})}));
       }},
      {"insertIfNotDuplicatePurchaseFingerprint",
       [](APMDatabase& d) { return answer(d.insertIfNotDuplicatePurchaseFingerprint("f")); }},
      {"insertIfNotDuplicateSubscriptionID",
       [](APMDatabase& d) { return answer(d.insertIfNotDuplicateSubscriptionID("s")); }},
      {"deleteSubscriptionsOverLimit",
       [](APMDatabase& d) { return answer(d.deleteSubscriptionsOverLimit()); }},
      {"ODMValueWithName", [](APMDatabase& d) { return answer(d.ODMValueWithName("n")); }},
      {"allODMValues", [](APMDatabase& d) { return answer(d.allODMValues()); }},
      {"updateODMValue", [](APMDatabase& d) { return answer(d.updateODMValue("v", "n", 1)); }},
      {"deleteODMValueWithName",
       [](APMDatabase& d) { return answer(d.deleteODMValueWithName("n")); }},
  };
  // Compares the whole text, where run() looks for a part of it: with no store open there is no
  // SQLite message to vary the answer.
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call(db), "Database not open") << name;
  }
  // These two return a plain bool with no error text, so they stay out of the list and false is
  // their whole answer.
  EXPECT_FALSE(db.createEventsSnapshotTable());
  EXPECT_FALSE(db.restoreFromEventsSnapshotTable());
  // The file still holds what it held until a reset can delete it.
  ASSERT_TRUE(db.reset().ok());
  EXPECT_EQ(count("queue"), 0);
}

}  // namespace

namespace {

// Input that names nothing is refused with its own text before the file is touched.
TEST_F(DatabaseFailureTest, InputThatNamesNothingIsRefusedWithItsText) {
  // Works on an open, seeded database, so that the texts below come from the checks on the input
  // and not from a missing store.
  APMDatabase& db = open();
  seed(db);
  using Call = std::function<std::string(APMDatabase&)>;
  // The expected text comes first, then the call. A vector of pairs is used, as a text can repeat:
  // reading and deleting bundles by identifier refuse an empty list in the same words, while the
  // retry counter has its own.
  const std::vector<std::pair<const char*, Call>> calls = {
      {"Received empty table name for inserting",
       [](APMDatabase& d) {
         // The record is filled in, so the empty table name is what gets refused.
         return answer(d.insertDataType(APMDatabase::Record{{"a", 1}}, ""));
       }},
      {"Failed to insert empty record",
       [](APMDatabase& d) { return answer(d.insertDataType(std::nullopt, "queue")); }},
      {"Received empty data type to update",
       [](APMDatabase& d) { return answer(d.updateDataType(std::nullopt, "queue", "rowid", 1)); }},
      {"Received empty table name for updating",
       [](APMDatabase& d) {
         return answer(d.updateDataType(APMDatabase::Record{{"a", 1}}, "", "rowid", 1));
       }},
      {"Received empty event name for getting event filters",
       [](APMDatabase& d) { return answer(d.eventFiltersForEventName("")); }},
      {"Received empty property name for getting property filters",
       [](APMDatabase& d) { return answer(d.propertyFiltersForPropertyName("")); }},
      {"Received empty event filters to update",
       [](APMDatabase& d) { return answer(d.updateEventFilters({})); }},
      {"Received empty property filters to update",
       [](APMDatabase& d) { return answer(d.updatePropertyFilters({})); }},
      {"Received empty event filters to delete",
       [](APMDatabase& d) { return answer(d.deleteEventFilters({})); }},
      {"Received empty property filters to delete",
       [](APMDatabase& d) { return answer(d.deletePropertyFilters({})); }},
      {"Received empty filter results to update",
       [](APMDatabase& d) { return answer(d.updateFilterResults({})); }},
      {"Received empty filter results to delete",
       [](APMDatabase& d) { return answer(d.deleteFilterResults({})); }},
      {"Received ODM value with empty name for query",
       [](APMDatabase& d) { return answer(d.ODMValueWithName("")); }},
      {"Failed to convert data to an event. Data must be a NSData instance",
       [](APMDatabase&) { return answer(APMEventFromNSData(Value("not data"))); }},
      {"Failed to parse event from data",
       [](APMDatabase&) {
         // Here the value has the right type, bytes, but does not parse as an event; the entry
         // before it passes text and is refused for its type, with a different error. Neither call
         // uses the database.
         return answer(APMEventFromNSData(Value(Bytes{0xff, 0xff})));
       }},
      {"Received empty event for inserting in the database",
       [](APMDatabase& d) { return answer(d.insertRawEvent(std::nullopt, 1, false)); }},
      {"Received empty dictionary for getting raw event data",
       [](APMDatabase& d) { return answer(d.rawEventDataFromDictionary(nullptr)); }},
      {"Received empty user property origin for count query",
       [](APMDatabase& d) { return answer(d.userAttributeCountForOrigin("")); }},
      {"Received empty row IDs to process",
       [](APMDatabase& d) { return answer(d.queryBundlesWithRowIDs({})); }},
      {"Received empty row IDs to process",
       [](APMDatabase& d) { return answer(d.deleteBundlesWithRowIDs({})); }},
      {"Failed to increment retry counter",
       [](APMDatabase& d) { return answer(d.incrementRetryCounterForBundlesWithIDs({})); }},
      {"Received empty user property name for exists query",
       [](APMDatabase& d) { return answer(d.containsUserAttributeWithName("")); }},
  };
  // Gives one row for queue and one for raw_events, 1 and 1 after seeding. UNION ALL matters: a
  // plain UNION would merge equal counts into a single row.
  const auto before =
      rows("SELECT count(1) AS n FROM queue UNION ALL SELECT count(1) FROM raw_events");
  for (const auto& [text, call] : calls) {
    EXPECT_EQ(call(db), text);
  }
  EXPECT_EQ(rows("SELECT count(1) AS n FROM queue UNION ALL SELECT count(1) FROM raw_events"),
            before);
}

}  // namespace

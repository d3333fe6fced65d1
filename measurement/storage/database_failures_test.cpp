// What every database call answers when SQLite fails under it: a table gone from the file, or a
// change the file refuses. A failure is never answered as an empty result or as done, and a
// refused change leaves the rows as they were.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "measurement/storage/database.h"
#include "measurement/storage/database_test_support.h"

namespace {

using platform::Bytes;
using platform::List;
using platform::Value;
using namespace storage_test;

// What a call answered: empty when it succeeded, else its error's description.
template <class T>
std::string answer(const platform::Result<T>& result) {
  return result.ok() ? std::string() : result.error().description;
}
std::string answer(const platform::Status& status) {
  return status.ok() ? std::string() : status.error().description;
}

std::string refusing(const char* change, const std::string& table) {
  return std::string("CREATE TRIGGER refuse_") + change + " BEFORE " + change + " ON " + table +
         " BEGIN SELECT RAISE(ABORT, 'refused by the file'); END";
}
std::string refuseDelete(const std::string& table) { return refusing("DELETE", table); }
std::string refuseUpdate(const std::string& table) { return refusing("UPDATE", table); }
std::string refuseInsert(const std::string& table) { return refusing("INSERT", table); }
std::string drop(const std::string& table) { return "DROP TABLE " + table; }

class DatabaseFailureTest : public DatabaseTest {
 protected:
  struct Case {
    const char* name;
    std::string sabotage;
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
      ASSERT_TRUE(db.reset().ok());
      seed(db);
      const auto before = c.kept ? rows(c.kept) : APMDatabase::Records{};
      exec(c.sabotage);
      const std::string answered = c.call(db);
      const bool dropped = c.sabotage.rfind("DROP", 0) == 0;
      const char* says = c.says ? c.says : dropped ? "no such table" : "refused by the file";
      EXPECT_NE(answered.find(says), std::string::npos) << "answered: \"" << answered << "\"";
      if (c.kept) {
        EXPECT_EQ(rows(c.kept), before);
      }
    }
  }

  void seed(APMDatabase& db) {
    ASSERT_TRUE(db.insertBundle(*bundle(kNow - 10), true).ok());
    auto fingerprint = db.insertIfNotExistsRawEventMetadata(*metadata("p"));
    ASSERT_TRUE(fingerprint.ok());
    fingerprint_ = *fingerprint;
    ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow - 10), fingerprint_, false).ok());
    ASSERT_TRUE(
        db.updateEventAggregates(APMEventAggregates::initWithName("level_up", 2, 1, 1, kNow)).ok());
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
    ASSERT_TRUE(db.insertIfNotDuplicatePurchaseFingerprint("bought").ok());
    ASSERT_TRUE(db.insertIfNotDuplicateSubscriptionID("monthly").ok());
    ASSERT_TRUE(db.updateODMValue("hashed", "email", kNow).ok());
    ASSERT_TRUE(db.incrementDiagnosticsSignalCountWithName("signal", std::nullopt).ok());
  }

  static APMEventFilter eventFilter() {
    return APMEventFilter(1, 1, "level_up", Bytes{0x08, 0x01}, true, false, false);
  }
  static APMPropertyFilter propertyFilter() {
    return APMPropertyFilter(2, 1, "color", Bytes{0x08, 0x01}, true, false, false);
  }

  int64_t fingerprint_ = 0;
};

TEST_F(DatabaseFailureTest, TheBundleQueue) {
  run({
      {"read for upload", drop("queue"),
       [](APMDatabase& db) { return answer(db.queryBundlesForUploadWithCountLimit(10, 1 << 20)); }},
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

TEST_F(DatabaseFailureTest, RawEventsAndTheirMetadata) {
  run({
      {"metadata lookup before storing", drop("raw_events_metadata"),
       [](APMDatabase& db) {
         return answer(db.insertIfNotExistsRawEventMetadata(*metadata("other")));
       }},
      {"new metadata the file refuses", refuseInsert("raw_events_metadata"),
       [](APMDatabase& db) {
         return answer(db.insertIfNotExistsRawEventMetadata(*metadata("other")));
       },
       "SELECT * FROM raw_events_metadata"},
      {"metadata read", drop("raw_events_metadata"),
       [this](APMDatabase& db) {
         return answer(db.queryRawEventsMetadataWithFingerprint(fingerprint_));
       }},
      {"metadata the file refuses to delete", refuseDelete("raw_events_metadata"),
       [this](APMDatabase& db) {
         return answer(db.deleteRawEventMetadataWithMetadataFingerprint(fingerprint_));
       },
       "SELECT * FROM raw_events_metadata"},
      {"unused metadata the file refuses to delete", refuseDelete("raw_events_metadata"),
       [](APMDatabase& db) {
         (void)db.insertIfNotExistsRawEventMetadata(*metadata("unused"));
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

TEST_F(DatabaseFailureTest, PurchasesAndOnDeviceValues) {
  run({
      {"purchase lookup before storing", drop("purchase_transactions"),
       [](APMDatabase& db) { return answer(db.insertIfNotDuplicatePurchaseFingerprint("new")); }},
      {"a purchase the file refuses", refuseInsert("purchase_transactions"),
       [](APMDatabase& db) { return answer(db.insertIfNotDuplicatePurchaseFingerprint("new")); },
       "SELECT * FROM purchase_transactions"},
      {"purchases over the limit the file refuses to delete", refuseDelete("purchase_transactions"),
       [](APMDatabase& db) {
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
      {"an on-device value the file refuses to delete", refuseDelete("odm_values"),
       [](APMDatabase& db) { return answer(db.deleteODMValueWithName("email")); },
       "SELECT * FROM odm_values"},
  });
}

TEST_F(DatabaseFailureTest, AggregatesAppMetadataAndSignals) {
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

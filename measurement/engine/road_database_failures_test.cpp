// The event road and bundling when the database fails under a step: a table that cannot be
// read (set aside under another name) or a change a trigger refuses. A failed step keeps
// nothing of its half-done work and loses nothing that was stored: once the database works
// again the same work succeeds whole.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "measurement/config/remote_config.h"
#include "measurement/engine/engine_test_support.h"
#include "measurement/engine/queued_bundles_test_support.h"
#include "measurement/engine/sql_test_support.h"

namespace {

using platform::Value;

std::string asideTable(const std::string& table) {
  return "ALTER TABLE " + table + " RENAME TO " + table + "_aside";
}
std::string backTable(const std::string& table) {
  return "ALTER TABLE " + table + "_aside RENAME TO " + table;
}
std::string refusing(const std::string& name, const std::string& change, const std::string& table,
                     const std::string& when = "") {
  return "CREATE TRIGGER " + name + " BEFORE " + change + " ON " + table +
         (when.empty() ? "" : " WHEN " + when) + " BEGIN SELECT RAISE(ABORT, 'refused'); END";
}
std::string dropTrigger(const std::string& name) { return "DROP TRIGGER " + name; }

class StoreFailureTest : public apmtest::EngineTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(engine()->didInitializeComponents());
  }
  void sql(const std::string& statement) { apmtest::runSQL(*engine(), statement); }
  void sql(const std::vector<std::string>& statements) {
    for (const auto& s : statements) sql(s);
  }
  int64_t number(const std::string& query) {
    auto n =
        onDatabaseQueue([&] { return engine()->database()->store()->numberForQuery(query, {}); });
    EXPECT_TRUE(n.ok()) << query;
    return n.ok() ? n->asInt() : -1;
  }
  std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    for (const auto& row : rawEvents()) names.push_back(row.rawEvent().name());
    return names;
  }
  bool bundleOnce() { return apmtest::bundleOnce(*engine()); }
  std::vector<std::vector<std::string>> bundles() { return apmtest::queuedEventNames(*engine()); }
  // The diagnostic signals each stored bundle carries, as "name/metadata=count".
  std::vector<std::vector<std::string>> bundledSignals() {
    std::vector<std::vector<std::string>> out;
    for (const auto& pair : apmtest::queuedBundles(*engine())) {
      std::vector<std::string> signals;
      for (const message_info* s :
           apmpb::itemRecords(pair.bundle.get(), apmslot::kBundleDiagnosticSignals)
               .value_or(std::vector<const message_info*>{})) {
        auto signal = APMPBDiagnosticSignal::initWithMessageInfo(s);
        signals.push_back(NANOGetString(signal.get(), apmslot::kSignalName).value_or("") + "/" +
                          NANOGetString(signal.get(), apmslot::kSignalMetadata).value_or("") + "=" +
                          std::to_string(NANOGetInt64(signal.get(), apmslot::kSignalCount)));
      }
      out.push_back(signals);
    }
    return out;
  }
};

// Each step of storing an event that the database fails refuses the whole event with its own
// error: no row, count or aggregate of it stays, and no "Event logged" line says otherwise.
// The same event is stored whole once the database works again.
TEST_F(StoreFailureTest, AnEventTheDatabaseFailsToStoreLeavesNothingAndIsStoredOnceItWorks) {
  struct Case {
    const char* label;
    std::vector<std::string> sabotage;
    std::vector<std::string> undo;
    int64_t code;
    std::map<std::string, Value> settings = {};
  };
  const std::vector<Case> cases = {
      {"the daily counts cannot be read",
       {asideTable("app_metadata")},
       {backTable("app_metadata")},
       23054},
      {"the daily counts cannot be written",
       {refusing("refuse_counts", "UPDATE", "app_metadata")},
       {dropTrigger("refuse_counts")},
       23061},
      {"the aggregates cannot be read", {asideTable("events")}, {backTable("events")}, 23063},
      {"a new aggregate cannot be written",
       {refusing("refuse_aggregate", "INSERT", "events")},
       {dropTrigger("refuse_aggregate")},
       23066},
      {"the user properties cannot be read",
       {asideTable("user_attributes")},
       {backTable("user_attributes")},
       23067},
      // A property of its own gives the event metadata not stored before.
      {"new metadata cannot be written",
       {"INSERT INTO user_attributes (name, set_timestamp, value, origin) VALUES ('tier', 1, "
        "'gold', 'app')",
        refusing("refuse_metadata", "INSERT", "raw_events_metadata")},
       {dropTrigger("refuse_metadata")},
       23068},
      // One event kept at most: the stored one must go before the new one comes.
      {"the stored events cannot be trimmed",
       {refusing("refuse_trim", "DELETE", "raw_events")},
       {dropTrigger("refuse_trim")},
       23069,
       {{"measurement.store.max_stored_events_per_app", Value("1")}}},
      {"the event cannot be written",
       {refusing("refuse_event", "INSERT", "raw_events")},
       {dropTrigger("refuse_event")},
       23071},
  };
  // One event on record, so that each failure has stored rows to keep.
  APMAnalytics::logEventWithName("tutorial_begin", Value::map());
  env().drain();
  ASSERT_EQ(storedNames(), std::vector<std::string>{"tutorial_begin"});
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A name of its own: the first of its kind, so its aggregate is new.
    const std::string name = "stage_" + std::to_string(++index);
    const auto namesBefore = storedNames();
    const int64_t dailyBefore = number("SELECT daily_events_count FROM app_metadata");
    const int64_t aggregatesBefore = number("SELECT count(1) FROM events");
    const int64_t metadataBefore = number("SELECT count(1) FROM raw_events_metadata");
    engine()->remoteConfigInstance()->setCachedValues(c.settings);
    sql(c.sabotage);
    logged().clear();
    APMAnalytics::logEventWithName(name, Value{{Value("step"), Value(int64_t{index})}});
    env().drain();
    sql(c.undo);
    engine()->remoteConfigInstance()->setCachedValues({});
    EXPECT_EQ(countOf(c.code), 1);
    EXPECT_EQ(countOf(23072), 0) << "a refused event logged as stored";
    EXPECT_EQ(storedNames(), namesBefore);
    EXPECT_EQ(number("SELECT daily_events_count FROM app_metadata"), dailyBefore);
    EXPECT_EQ(number("SELECT count(1) FROM events"), aggregatesBefore);
    EXPECT_EQ(number("SELECT count(1) FROM raw_events_metadata"), metadataBefore);

    logged().clear();
    APMAnalytics::logEventWithName(name, Value{{Value("step"), Value(int64_t{index})}});
    env().drain();
    EXPECT_EQ(countOf(c.code), 0);
    auto names = namesBefore;
    names.push_back(name);
    EXPECT_EQ(storedNames(), names);
    EXPECT_EQ(number("SELECT daily_events_count FROM app_metadata"), dailyBefore + 1);
    EXPECT_EQ(number("SELECT count(1) FROM events WHERE name = '" + name + "'"), 1);
  }
}

// A bundling step the database fails makes no bundle and keeps every stored event and its
// metadata; once the database works again the same events go into one bundle and leave the
// store.
TEST_F(StoreFailureTest, ABundleTheDatabaseFailsToMakeKeepsItsEventsForTheNextTry) {
  struct Case {
    const char* label;
    std::vector<std::string> sabotage;
    std::vector<std::string> undo;
    std::vector<int64_t> codes;
    std::vector<std::pair<std::string, Value>> events = {{"level_up", Value::map()},
                                                         {"level_end", Value::map()}};
    std::map<std::string, Value> settings = {};
  };
  const Value purchase{{Value("currency"), Value("EUR")}, {Value("value"), Value(2.5)}};
  const std::vector<Case> cases = {
      {"the next run of events cannot be read",
       {asideTable("raw_events")},
       {backTable("raw_events")},
       {23095}},
      {"the daily counts cannot be read",
       {asideTable("app_metadata")},
       {backTable("app_metadata")},
       {23101}},
      // A conversion moves the daily counts.
      {"the daily counts cannot be written",
       {refusing("refuse", "UPDATE", "app_metadata")},
       {dropTrigger("refuse")},
       {23106},
       {{"purchase", purchase}}},
      {"the aggregates cannot be read", {asideTable("events")}, {backTable("events")}, {23107}},
      {"the aggregates of every event cannot be read for the customer type",
       {asideTable("events")},
       {backTable("events")},
       {23274, 23107},
       {{"purchase", purchase}},
       {{"measurement.customer_type_enabled", Value("1")}}},
      {"the aggregates cannot be written",
       {refusing("refuse", "INSERT", "events"), refusing("refuse_update", "UPDATE", "events")},
       {dropTrigger("refuse"), dropTrigger("refuse_update")},
       {23108}},
      {"the bundle indexes cannot be written",
       {refusing("refuse", "UPDATE", "app_metadata",
                 "new.last_bundle_index IS NOT old.last_bundle_index")},
       {dropTrigger("refuse")},
       {23112}},
      // The row is found by its rowid: moved, it is gone.
      {"the bundle indexes are gone",
       {"UPDATE app_metadata SET rowid = 2"},
       {"UPDATE app_metadata SET rowid = 1"},
       {23111}},
      {"the audience results cannot be read",
       {asideTable("audience_filter_values")},
       {backTable("audience_filter_values")},
       {23113}},
      // A row that cannot be read poisons only the reads of every row.
      {"the aggregates of every event cannot be read for sampling",
       {"INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) "
        "VALUES ('poison', 1, 1, 1)",
        "ALTER TABLE events ADD COLUMN poisoned GENERATED ALWAYS AS (CASE WHEN name = 'poison' "
        "THEN json(name) END) VIRTUAL"},
       {"DELETE FROM events WHERE name = 'poison'", "ALTER TABLE events DROP COLUMN poisoned"},
       {23157},
       {{"level_up", Value::map()}, {"level_end", Value::map()}},
       {{"measurement.event_sampling_enabled", Value("1")}}},
      // Only sampling records a bundled day.
      {"the sampled aggregates cannot be written",
       {"UPDATE events SET last_bundled_day = 0",
        refusing("refuse", "INSERT", "events", "new.last_bundled_day > 0")},
       {dropTrigger("refuse")},
       {23152},
       {{"level_up", Value::map()}, {"level_end", Value::map()}},
       {{"measurement.event_sampling_enabled", Value("1")}}},
      {"the bundled events cannot be deleted",
       {refusing("refuse", "DELETE", "raw_events")},
       {dropTrigger("refuse")},
       {23119}},
      {"the bundled events' metadata cannot be deleted",
       {refusing("refuse", "DELETE", "raw_events_metadata")},
       {dropTrigger("refuse")},
       {23121}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sql("DELETE FROM queue");
    double at = 1700000000;
    for (const auto& [name, parameters] : c.events) {
      APMAnalytics::logInternalEventWithOrigin("app", name, at++, parameters);
      env().drain();
    }
    // Aggregates that exist already are rewritten, not added.
    ASSERT_TRUE(bundleOnce());
    sql("DELETE FROM queue");
    for (const auto& [name, parameters] : c.events) {
      APMAnalytics::logInternalEventWithOrigin("app", name, at++, parameters);
      env().drain();
    }
    engine()->remoteConfigInstance()->setCachedValues(c.settings);
    const auto stored = storedNames();
    ASSERT_EQ(stored.size(), c.events.size());
    const int64_t metadata = number("SELECT count(1) FROM raw_events_metadata");
    const int64_t bundleIndex = number("SELECT last_bundle_index FROM app_metadata");
    const int64_t lifetime = number("SELECT sum(lifetime_count) FROM events");
    sql(c.sabotage);
    logged().clear();
    EXPECT_FALSE(bundleOnce());
    sql(c.undo);
    for (int64_t code : c.codes) EXPECT_EQ(countOf(code), 1) << code;
    EXPECT_TRUE(bundles().empty());
    EXPECT_EQ(storedNames(), stored);
    EXPECT_EQ(number("SELECT count(1) FROM raw_events_metadata"), metadata);
    EXPECT_EQ(number("SELECT last_bundle_index FROM app_metadata"), bundleIndex);
    EXPECT_EQ(number("SELECT sum(lifetime_count) FROM events"), lifetime);

    logged().clear();
    EXPECT_TRUE(bundleOnce());
    EXPECT_EQ(bundles(), std::vector<std::vector<std::string>>{stored});
    EXPECT_TRUE(rawEvents().empty());
    EXPECT_EQ(number("SELECT count(1) FROM raw_events_metadata"), 0);
    EXPECT_EQ(number("SELECT sum(lifetime_count) FROM events"),
              lifetime + static_cast<int64_t>(stored.size()));
    engine()->remoteConfigInstance()->setCachedValues({});
  }
}

// The on-device values join every stored event's metadata. One row that cannot be read spoils
// the read of all rows, but each value is then read on its own: the readable ones still go.
TEST_F(StoreFailureTest, AnUnreadableOnDeviceRowDoesNotHideTheReadableValues) {
  sql(
      {"INSERT INTO odm_values (name, set_timestamp, value) VALUES ('odm1_value', 1700000000, "
       "'match-7')",
       "INSERT INTO odm_values (name, set_timestamp, value) VALUES ('poison', 1700000000, 'x')",
       "ALTER TABLE odm_values ADD COLUMN poisoned GENERATED ALWAYS AS (CASE WHEN name = "
       "'poison' THEN json(value) END) VIRTUAL"});
  logged().clear();
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  auto rows = rawEvents();
  ASSERT_EQ(rows.size(), 1u);
  for (int64_t code : {23287, 23288, 23291, 23302, 23327, 23325, 23326})
    EXPECT_EQ(countOf(code), 0) << code;
  auto metadata = onDatabaseQueue([&] {
    return engine()->database()->queryRawEventsMetadataWithFingerprint(
        rows[0].metadataFingerprint());
  });
  ASSERT_TRUE(metadata.ok() && *metadata);
  auto info = NANOGetMessage<APMPBOnDeviceMeasurementInfo>(metadata->get(),
                                                           apmslot::kBundleOnDeviceMeasurement);
  ASSERT_TRUE(info);
  auto value = NANOGetMessage<APMPBOnDeviceMeasurementValue>(info.get(), 0);
  ASSERT_TRUE(value);
  EXPECT_EQ(NANOGetString(value.get(), 1), "match-7");
  EXPECT_EQ(NANOGetInt64(value.get(), 0), int64_t{1700000000} * 1000);
}

// The engagement a session start records is a step of its own: when the database fails it,
// the step ends there with its error and the bundle still goes with every event.
TEST_F(StoreFailureTest, AnEngagementStepTheDatabaseFailsStillBundlesEveryEvent) {
  struct Case {
    const char* label;
    std::vector<std::string> sabotage;
    std::vector<std::string> undo;
    int64_t code;
    // The lifetime engagement stored after the bundle, in milliseconds.
    int64_t lifetimeEngagement;
  };
  const std::vector<Case> cases = {
      {"the session counts cannot be cleared",
       {refusing("refuse", "UPDATE", "events", "new.current_session_count = 0")},
       {dropTrigger("refuse")},
       23185,
       0},
      {"the engagement cannot be read",
       {asideTable("user_attributes")},
       {backTable("user_attributes")},
       23187,
       0},
      {"the last session's engagement cannot be deleted",
       {refusing("refuse", "DELETE", "user_attributes", "old.name = '_se'")},
       {dropTrigger("refuse")},
       23188,
       500},
  };
  const Value engaged{{Value("_et"), Value(int64_t{500})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    APMAnalytics::logInternalEventWithOrigin("auto", "_s", 1700000000, Value::map());
    APMAnalytics::logInternalEventWithOrigin("auto", "_e", 1700000001, engaged);
    env().drain();
    sql({"DELETE FROM queue", "DELETE FROM user_attributes WHERE name IN ('_lte', '_se')",
         "INSERT INTO user_attributes (name, set_timestamp, value, origin) VALUES ('_se', 1, 40, "
         "'auto')",
         // A count of this session that a new session sets back to none.
         "INSERT OR REPLACE INTO events (name, lifetime_count, current_bundle_count, "
         "last_fire_timestamp, current_session_count) VALUES ('level_up', 3, 0, 1, 3)"});
    sql(c.sabotage);
    logged().clear();
    EXPECT_TRUE(bundleOnce());
    sql(c.undo);
    EXPECT_EQ(countOf(c.code), 1);
    EXPECT_EQ(bundles(), (std::vector<std::vector<std::string>>{{"_s", "_e"}}));
    EXPECT_TRUE(rawEvents().empty());
    EXPECT_EQ(number("SELECT coalesce(max(value), 0) FROM user_attributes WHERE name = '_lte'"),
              c.lifetimeEngagement);
    // What the failed step did not do stays as it was.
    EXPECT_EQ(number("SELECT value FROM user_attributes WHERE name = '_se'"), 40);
  }
}

// A table the schedule cannot read counts as holding nothing: the wait follows what can be
// read, and with nothing readable no upload is due.
TEST_F(StoreFailureTest, AStoreTheScheduleCannotReadCountsAsHoldingNothing) {
  struct Case {
    const char* label;
    const char* table;
    bool bundleQueued;
    std::vector<int64_t> codes;
    bool hasData;
    double wait;  // after the last success; none: nothing is scheduled
  };
  const std::vector<Case> cases = {
      {"the events cannot be read beside a bundle", "raw_events", true, {23029, 23032}, true, 3600},
      {"the events cannot be read and no bundle waits",
       "raw_events",
       false,
       {23029, 23118},
       false,
       0},
      {"the bundles cannot be read beside stored events",
       "queue",
       true,
       {23030, 23031, 23117},
       false,
       3600},
  };
  APMAnalytics::logEventWithName("level_complete", Value::map());
  env().drain();
  const double now = env().clock().now();
  sql("UPDATE raw_events SET is_realtime = 0");
  APMPersistedConfig::sharedInstance()->setLastSuccessfulUploadTimestamp(now - 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sql("DELETE FROM queue");
    if (c.bundleQueued) {
      auto queued = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
      NANOSetString(queued.get(), apmslot::kBundleAppID, "1:1234567890:macos:feedc0de");
      NANOSetInt64(queued.get(), apmslot::kBundleEndTimestamp, static_cast<int64_t>(now * 1000));
      ASSERT_TRUE(
          onDatabaseQueue([&] { return engine()->database()->insertBundle(*queued, false); }).ok());
    }
    sql(asideTable(c.table));
    logged().clear();
    double wait = 0;
    bool hasData = false;
    engine()->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [&] {
      wait = engine()->nextUploadingTime();
      hasData = engine()->hasDataToUpload();
    });
    sql(backTable(c.table));
    for (int64_t code : c.codes) EXPECT_EQ(countOf(code), 1) << code;
    EXPECT_EQ(hasData, c.hasData);
    EXPECT_DOUBLE_EQ(wait, c.wait ? now - 5 + c.wait : 0);
  }
}

// Diagnostic signals go with a bundle only when the database gives them up: signals it cannot
// take out of the store stay there for the next bundle, never sent twice nor lost. A bundle
// whose signal time cannot be recorded still goes with its signals.
TEST_F(StoreFailureTest, DiagnosticSignalsTheDatabaseCannotTakeWaitForTheNextBundle) {
  struct Case {
    const char* label;
    std::vector<std::string> sabotage;
    std::vector<std::string> undo;
    // Bundled signals of the first and the second bundle.
    std::vector<std::vector<std::string>> signals;
    int64_t code;
  };
  const std::string signal = "event_dropped_count/unreadable=3";
  const std::vector<Case> cases = {
      {"the signals cannot be deleted",
       {refusing("refuse", "DELETE", "diagnostics_signals")},
       {dropTrigger("refuse")},
       {{}, {signal}},
       0},
      {"the signal time cannot be written",
       {refusing("refuse", "UPDATE", "app_metadata",
                 "new.last_diagnostics_signal_upload_timestamp IS NOT "
                 "old.last_diagnostics_signal_upload_timestamp")},
       {dropTrigger("refuse")},
       {{signal}, {}},
       23331},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    engine()->remoteConfigInstance()->setCachedValues(
        {{"measurement.diagnostics.enabled", Value("1")},
         {"measurement.upload.diagnostic_upload_interval", Value("0")}});
    sql({"DELETE FROM queue", "DELETE FROM diagnostics_signals",
         "UPDATE app_metadata SET last_diagnostics_signal_upload_timestamp = 0",
         "INSERT INTO diagnostics_signals (signal_name, metadata, count, "
         "last_increment_timestamp) VALUES ('event_dropped_count', 'unreadable', 3, 1700000000)"});
    APMAnalytics::logInternalEventWithOrigin("app", "level_up", 1700000000, Value::map());
    env().drain();
    sql(c.sabotage);
    logged().clear();
    EXPECT_TRUE(bundleOnce());
    sql(c.undo);
    EXPECT_EQ(countOf(23331), c.code == 23331 ? 1 : 0);
    APMAnalytics::logInternalEventWithOrigin("app", "level_up", 1700000001, Value::map());
    env().drain();
    EXPECT_TRUE(bundleOnce());
    EXPECT_EQ(bundledSignals(), c.signals);
    EXPECT_EQ(bundles(), (std::vector<std::vector<std::string>>{{"level_up"}, {"level_up"}}));
  }
}

}  // namespace

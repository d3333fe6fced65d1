/*
 * Runs APMDatabase against a real SQLite store through the DatabaseTest fixture, whose clock the
 * tests can move. Most expectations write through one method and read back through its
 * counterpart. States the public methods do not produce, such as a delete that fails, undecodable
 * bytes or a snapshot with fewer columns, are set up with raw SQL through exec. Steps within a
 * test build on the rows left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "measurement/config/configuration_size.h"
#include "measurement/messages/messages.h"
#include "measurement/storage/database.h"
#include "measurement/storage/database_test_support.h"

namespace {

using platform::Bytes;
using platform::List;
using platform::Value;
using namespace storage_test;

TEST_F(DatabaseTest, DiagnosticsSignalsAddUpAndAreConsumedOnce) {
  APMDatabase& db = open();
  // Two increments with the same name and metadata end in one row holding 3 + 4 = 7.
  ASSERT_TRUE(db.incrementDiagnosticsSignalCountBy(3, "event_dropped_count", "expired").ok());
  ASSERT_TRUE(db.incrementDiagnosticsSignalCountBy(4, "event_dropped_count", "expired").ok());
  ASSERT_TRUE(db.incrementDiagnosticsSignalCountWithName("other", std::nullopt).ok());
  // Neither refused call may leave a row behind, which is why exactly two signals are consumed
  // below.
  EXPECT_FALSE(db.incrementDiagnosticsSignalCountBy(0, "x", std::nullopt).ok());
  EXPECT_FALSE(db.incrementDiagnosticsSignalCountBy(1, "", std::nullopt).ok());
  auto consumed = db.consumeDiagnosticsSignals();
  ASSERT_TRUE(consumed.ok());
  ASSERT_EQ(consumed->size(), 2u);
  EXPECT_EQ(consumed->at(0).at(Value("count")), Value(7));
  // The second signal was recorded without metadata and reads back with an empty string, not NULL.
  EXPECT_EQ(consumed->at(1).at(Value("metadata")), Value(""));
  EXPECT_TRUE(db.consumeDiagnosticsSignals()->empty());

  // Signals that cannot be taken out are not answered, so they are never sent twice.
  ASSERT_TRUE(db.incrementDiagnosticsSignalCountWithName("other", std::nullopt).ok());
  // Lets the SELECT succeed and makes only the DELETE fail, which is the case where rows have been
  // read but must not be handed out.
  exec(
      "CREATE TRIGGER keep_signals BEFORE DELETE ON diagnostics_signals BEGIN "
      "SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_FALSE(db.consumeDiagnosticsSignals().ok());
  exec("DROP TRIGGER keep_signals");
  consumed = db.consumeDiagnosticsSignals();
  ASSERT_TRUE(consumed.ok());
  // The signal held back by the failed delete is still there and comes out now.
  EXPECT_EQ(consumed->size(), 1u);
}

// Checks both sides of the day change: counts add up until the last second and start again at the
// offset midnight itself.
TEST_F(DatabaseTest, DailyCountsStartAgainAtTheOffsetMidnight) {
  APMDatabase& db = open();
  const double offset = config_->midnightOffset();
  // One second before the offset midnight that ends some day D.
  const double day = std::floor((kNow - offset) / 86400.0) + 1;
  // Turns the day number back into a clock time, the reverse of currentDayNumber. With an offset
  // of 3600 and day 10 this is 867600, and one second earlier still falls in day 9.
  const double midnight = day * 86400.0 + offset;
  env().clock().setNow(midnight - 1);
  auto fresh = db.dailyCounts();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, APMDailyCounts(static_cast<int32_t>(day - 1), 0, 0, 0, 0, 0, 0));

  // Follows the cycle of reading, incrementing and writing back. The current day goes into each
  // increment, since that is where a stale day is noticed.
  auto bump = [&] {
    auto counts = db.dailyCounts();
    ASSERT_TRUE(counts.ok());
    int32_t today = db.currentDayNumber();
    counts->incrementCountsForCurrentDay(today, true, true);
    counts->incrementErrorEventsCountForCurrentDay(today);
    counts->incrementRealtimeCountsForCurrentDay(today);
    counts->incrementDCURealtimeCountsForCurrentDay(today);
    ASSERT_TRUE(db.updateDailyCounts(*counts).ok());
  };
  bump();
  bump();
  // Two bumps give 4 events but 2 of everything else, because an error event also adds to the
  // count of all events.
  EXPECT_EQ(*db.dailyCounts(), APMDailyCounts(static_cast<int32_t>(day - 1), 2, 4, 2, 2, 2, 2));
  env().clock().setNow(midnight);
  EXPECT_EQ(db.currentDayNumber(), static_cast<int32_t>(day));
  bump();
  // Before this bump the row still held the previous day with its counts of 2 and 4. The result is
  // one bump's worth, so the old counts were dropped and not added to.
  EXPECT_EQ(*db.dailyCounts(), APMDailyCounts(static_cast<int32_t>(day), 1, 2, 1, 1, 1, 1));
}

TEST_F(DatabaseTest, AppMetadataAndStoredConfigurationRoundTrip) {
  APMDatabase& db = open();
  auto metadata = APMAppMetadata::initWithLastBundleIndex(5, 6, 1.5, 2.5, 3.5);
  ASSERT_TRUE(db.updateAppMetadata(metadata).ok());
  auto read = db.queryAppMetadata();
  ASSERT_TRUE(read.ok() && *read);
  EXPECT_EQ((*read)->lastBundleIndex(), 5);
  EXPECT_EQ((*read)->lastDeliveryIndex(), 6);
  EXPECT_EQ((*read)->lastDiagnosticsUploadTimestamp(), 3.5);

  // Writing the bundle metadata has created no configuration: the result is ok and the pointer
  // null.
  EXPECT_FALSE(db.queryMeasurementConfig().valueOr(nullptr));
  auto config = APMPBMeasurementConfig::initWithMessageInfo(nullptr);
  // Gives the message some content, so that it encodes to bytes and the refusal comes from the
  // missing app ID, not from the check for empty data.
  NANOSetInt64(config.get(), 0, 12);
  auto refused = db.updateRemoteConfig(*config);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().description, "Missing Davazi app ID in measurement configuration");
  NANOSetString(config.get(), 1, "1:123:ios:abc");
  ASSERT_TRUE(db.updateRemoteConfig(*config).ok());
  auto stored = db.queryMeasurementConfig();
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ((*stored)->protoBuffer(), config->protoBuffer());
  EXPECT_EQ(db.lastRemoteConfigUpdateTimestamp().valueOr(std::nullopt), kNow);
  // Only the timestamp moves, from kNow to kNow + 9, with no new configuration stored.
  ASSERT_TRUE(db.updateRemoteConfigSuccessfulTimestamp(kNow + 9).ok());
  EXPECT_EQ(db.lastRemoteConfigUpdateTimestamp().valueOr(std::nullopt), kNow + 9);

  // Four bytes are far below the size limit, so this reaches the decoder and fails there.
  exec("UPDATE app_metadata SET remote_config_data = x'ffffffff'");
  auto corrupted = db.queryMeasurementConfig();
  ASSERT_FALSE(corrupted.ok());
  EXPECT_EQ(corrupted.error().description, "Remote config data is corrupted");
}

TEST_F(DatabaseTest, AStoredConfigurationLargerThanAnyFetchIsRefusedUndecoded) {
  // A configuration the engine could never have fetched is read back as damaged, before it is
  // decoded; one just within the size a fetch takes reads back whole.
  struct Case {
    const char* what;
    // Seven settings make about 3.5 MB and nine about 4.5 MB, so the limit has to lie between the
    // two.
    int settings;  // of 512 KB each
    bool read;
  } cases[] = {
      {"within the cap", 7, true},
      {"past the cap", 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    APMDatabase& db = open();
    auto config = APMPBMeasurementConfig::initWithMessageInfo(nullptr);
    NANOSetString(config.get(), 1, "1:123:ios:abc");
    std::vector<std::shared_ptr<APMPBSetting>> settings;
    for (int i = 0; i < c.settings; ++i) {
      auto setting = APMPBSetting::initWithMessageInfo(nullptr);
      NANOSetString(setting.get(), 0, "measurement.padding_" + std::to_string(i));
      NANOSetString(setting.get(), 1, std::string(size_t{512} << 10, 'p'));
      settings.push_back(setting);
    }
    NANOSetArray(config.get(), 3, settings);
    // Storing succeeds in both cases, as the size is checked only on reading.
    ASSERT_TRUE(db.updateRemoteConfig(*config).ok());
    auto stored = db.queryMeasurementConfig();
    EXPECT_EQ(stored.ok(), c.read);
    // The value is touched only if the read worked, so an unexpected failure is reported above
    // without reading the value of a failed result.
    if (c.read && stored.ok()) {
      ASSERT_TRUE(*stored);
      EXPECT_EQ((*stored)->protoBuffer(), config->protoBuffer());
    } else if (!stored.ok()) {
      EXPECT_EQ(stored.error().description, "Remote config data is corrupted");
    }
  }
}

TEST_F(DatabaseTest, SnapshotRestoreKeepsFirstOpenAndSurvivesAddedColumns) {
  APMDatabase& db = open();
  auto put = [&](const std::string& name, int64_t lifetime) {
    ASSERT_TRUE(
        db.updateEventAggregates(APMEventAggregates::initWithName(name, lifetime, 0, 0, 1)).ok());
  };
  // The events table gets 3 while the snapshot below holds 1, so the restored value shows which
  // side won.
  put("level_up", 3);
  // A snapshot taken by an older version, before the events table gained its add-on columns.
  exec(
      "CREATE TABLE events_snapshot (name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT "
      "NULL, current_bundle_count INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL)");
  exec("INSERT INTO events_snapshot VALUES ('level_up', 1, 0, 1.0)");
  // Present only in the events table, so it survives only if the restore carries it over.
  put("_f", 1);
  ASSERT_TRUE(db.restoreFromEventsSnapshotTable());
  auto all = db.allEventAggregates();
  ASSERT_TRUE(all.ok());
  std::map<std::string, int32_t> lifetimes;
  for (const auto& a : *all) lifetimes[a.name()] = a.lifetimeCount();
  EXPECT_EQ(lifetimes, (std::map<std::string, int32_t>{{"_f", 1}, {"level_up", 1}}));
  EXPECT_EQ(count("events_snapshot"), 0);

  put("level_up", 8);
  // The table left by the first restore still has its few columns, so this call also covers
  // replacing an existing snapshot.
  ASSERT_TRUE(db.createEventsSnapshotTable());
  EXPECT_EQ(db.eventAggregatesSnapshotWithName("level_up")->value().lifetimeCount(), 8);
  put("level_up", 9);
  ASSERT_TRUE(db.restoreFromEventsSnapshotTable());
  EXPECT_EQ(db.eventAggregatesWithName("level_up")->value().lifetimeCount(), 8);
  // An empty snapshot changes nothing.
  ASSERT_TRUE(db.restoreFromEventsSnapshotTable());
  EXPECT_EQ(db.eventAggregatesWithName("level_up")->value().lifetimeCount(), 8);
}

TEST_F(DatabaseTest, ARestoreNeverLosesTheFirstOpenCount) {
  struct Case {
    const char* name;
    std::optional<int64_t> snapshotFirstOpen;  // none: the snapshot has no "_f"
    int64_t currentFirstOpen;
    int64_t restored;
  };
  const std::vector<Case> cases = {
      {"snapshot without first open", std::nullopt, 2, 2},
      {"snapshot with a zero count", 0, 2, 2},
      {"snapshot with a count", 1, 2, 1},
  };
  APMDatabase& db = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one database, so events left by the previous case are cleared first.
    ASSERT_TRUE(db.deleteAllEventAggregates().ok());
    // Keeps the snapshot from being empty in the case without "_f". An empty one would end the
    // restore early, and carrying "_f" over would go untested.
    ASSERT_TRUE(
        db.updateEventAggregates(APMEventAggregates::initWithName("level_up", 1, 0, 0, 1)).ok());
    if (c.snapshotFirstOpen) {
      ASSERT_TRUE(db.updateEventAggregates(
                        APMEventAggregates::initWithName("_f", *c.snapshotFirstOpen, 0, 0, 1))
                      .ok());
    }
    ASSERT_TRUE(db.createEventsSnapshotTable());
    // Set after the snapshot is taken, so the current count of 2 differs from the one in the
    // snapshot.
    ASSERT_TRUE(db.updateEventAggregates(
                      APMEventAggregates::initWithName("_f", c.currentFirstOpen, 0, 0, 1))
                    .ok());
    ASSERT_TRUE(db.restoreFromEventsSnapshotTable());
    EXPECT_EQ(db.eventAggregatesWithName("_f")->value().lifetimeCount(), c.restored);
    EXPECT_TRUE(*db.eventAggregatesWithName("level_up"));
    EXPECT_EQ(count("events_snapshot"), 0);
  }
}

TEST_F(DatabaseTest, AggregatesCountPublicNamesAndClearSessionCounts) {
  APMDatabase& db = open();
  // Two names begin with an underscore and two do not. Each starts with a session count of 4, so
  // the zeros at the end can only come from the clearing.
  for (const char* name : {"_f", "_e", "level_up", "purchase"})
    ASSERT_TRUE(db.updateEventAggregates(APMEventAggregates::initWithName(name, 1, 1, 4, 1)).ok());
  EXPECT_EQ(db.publicEventCount().valueOr(-1), 2);
  ASSERT_TRUE(db.clearCurrentSessionCounts().ok());
  auto all = db.allEventAggregates();
  ASSERT_TRUE(all.ok());
  for (const auto& a : *all) EXPECT_EQ(a.currentSessionCount(), 0);
}

}  // namespace

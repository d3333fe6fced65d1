#include "measurement/storage/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>

#include "measurement/config/remote_config.h"
#include "measurement/messages/messages.h"
#include "measurement/base/file_locations.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/base/storage_test_support.h"
#include "measurement/base/user_defaults.h"
#include "utilities/gzip.h"

namespace {

using platform::Bytes;
using platform::List;
using platform::Value;

constexpr int32_t kBundleEvents = 1, kBundleEndTimestamp = 5, kBundlePlatform = 8,
                  kBundleAppID = 14, kBundleRetryCount = 35;
constexpr double kNow = 1'700'000'000;

class DatabaseTest : public storage_test::StorageTest {
 protected:
  DatabaseTest() {
    APMPersistedConfig::resetForTesting();
    APMUserDefaults::resetForTesting();
    env_.clock().setNow(kNow);
    config_ = APMPersistedConfig::initWithSuiteName(APMPersistedConfig::kSuiteName);
    remote_ = std::make_shared<APMRemoteConfig>();
    APMRemoteConfig::setCurrent(remote_);
  }
  ~DatabaseTest() override {
    database_.reset();
    APMRemoteConfig::setCurrent(nullptr);
    config_.reset();
    APMPersistedConfig::resetForTesting();
    APMUserDefaults::resetForTesting();
  }

  APMDatabase& open() {
    database_.reset();
    auto opened = APMDatabase::initWithDatabaseName(APMDatabaseFileName, config_);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().description);
    database_ = opened.ok() ? *opened : nullptr;
    return *database_;
  }
  std::string path() const { return APMFilePathForDatabaseName(APMDatabaseFileName); }

  APMDatabase::Records rows(const std::string& query, const List& parameters = {}) {
    auto result = database_->store()->recordsForQuery(query, parameters);
    EXPECT_TRUE(result.ok()) << query;
    return result.ok() ? *result : APMDatabase::Records{};
  }
  int64_t count(const std::string& table) {
    return database_->store()->rowCountForTableWithName(table).valueOr(-1);
  }
  void exec(const std::string& sql) {
    ASSERT_TRUE(database_->store()->executeSQL(sql).ok()) << sql;
  }

  static APMEvent event(const std::string& name, double timestamp, APMParameters parameters = {},
                        const std::string& origin = "app") {
    auto made = APMEvent::initWithOrigin(origin, false, name, timestamp, 0, parameters);
    EXPECT_TRUE(made) << name;
    return *made;
  }
  static std::shared_ptr<APMPBMeasurementBundle> bundle(double endSeconds, int events = 1,
                                                        size_t padding = 0) {
    auto made = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
    NANOSetString(made.get(), kBundleAppID, "1:123:ios:abc");
    NANOSetInt64(made.get(), kBundleEndTimestamp, static_cast<int64_t>(endSeconds * 1000));
    NANOSetString(made.get(), kBundlePlatform, std::string(padding, 'p'));
    std::vector<std::shared_ptr<APMPBEvent>> protos;
    for (int i = 0; i < events; ++i) protos.push_back(event("level_up", endSeconds).protoEvent());
    NANOSetArray(made.get(), kBundleEvents, protos);
    return made;
  }
  static std::shared_ptr<APMPBMeasurementBundle> metadata(const std::string& platform) {
    auto made = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
    NANOSetString(made.get(), kBundleAppID, "1:123:ios:abc");
    NANOSetString(made.get(), kBundlePlatform, platform);
    return made;
  }
  static size_t sizeOf(const APMPBMeasurementBundle& bundle) {
    return bundle.protoBuffer().value_or(Bytes()).size();
  }
  std::vector<int64_t> queued() {
    std::vector<int64_t> ids;
    for (const auto& row : rows("SELECT rowid FROM queue ORDER BY rowid"))
      ids.push_back(row.at(Value("rowid")).asInt());
    return ids;
  }

  std::shared_ptr<APMPersistedConfig> config_;
  std::shared_ptr<APMRemoteConfig> remote_;
  std::shared_ptr<APMDatabase> database_;
};

const std::vector<std::string> kTables = {"app_metadata",
                                          "raw_events_metadata",
                                          "raw_events",
                                          "events",
                                          "user_attributes",
                                          "queue",
                                          "event_filters",
                                          "property_filters",
                                          "audience_filter_values",
                                          "purchase_transactions",
                                          "subscriptions",
                                          "conditional_properties",
                                          "odm_values",
                                          "diagnostics_signals"};

TEST_F(DatabaseTest, FreshFileHoldsEveryTableAndOneZeroedAppMetadataRow) {
  APMDatabase& db = open();
  EXPECT_TRUE(std::filesystem::exists(path()));
  for (const std::string& table : kTables) {
    EXPECT_TRUE(db.store()->tableExists(table).valueOr(false)) << table;
  }
  EXPECT_FALSE(db.store()->tableExists("events_snapshot").valueOr(true));
  auto columns = db.store()->columnInfoForTableWithName("raw_events");
  ASSERT_TRUE(columns.ok());
  EXPECT_EQ(columns->at("timestamp"), "REAL");

  auto meta = rows("SELECT rowid, * FROM app_metadata");
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta[0].at(Value("rowid")), Value(1));
  for (const char* name :
       {"last_bundle_index", "last_delivery_index", "last_bundle_start_timestamp",
        "last_bundle_end_timestamp", "last_diagnostics_signal_upload_timestamp"}) {
    EXPECT_EQ(meta[0].at(Value(name)).asDouble(-1), 0.0) << name;
  }
  EXPECT_TRUE(db.isRawEventsTableEmpty().valueOr(false));
  EXPECT_TRUE(db.isQueuedBundleTableEmpty().valueOr(false));
}

TEST_F(DatabaseTest, EmptyNameIsRefused) {
  auto opened = APMDatabase::initWithDatabaseName("", config_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().code, 1);
  EXPECT_EQ(opened.error().description, "Received empty database name in init");
}

TEST_F(DatabaseTest, ReopeningKeepsRowsAndDoesNotRebuildRawEvents) {
  APMDatabase& db = open();
  ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow - 1.5), 7, false).ok());
  auto rootBefore = rows("SELECT rootpage FROM sqlite_master WHERE name = 'raw_events'");
  auto sqlBefore = rows("SELECT name, sql FROM sqlite_master ORDER BY name");

  open();
  EXPECT_EQ(rows("SELECT rootpage FROM sqlite_master WHERE name = 'raw_events'"), rootBefore);
  EXPECT_EQ(rows("SELECT name, sql FROM sqlite_master ORDER BY name"), sqlBefore);
  EXPECT_EQ(count("app_metadata"), 1);
  auto all = database_->allRawEvents();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_DOUBLE_EQ(all->front().rawEvent().timestamp(), kNow - 1.5);
}

// A file written before the add-on columns, the REAL timestamp and the indexes existed.
TEST_F(DatabaseTest, OlderFileGainsColumnsAndIndexesAndReadsDefaults) {
  std::filesystem::create_directories(std::filesystem::path(path()).parent_path());
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &handle), SQLITE_OK);
  const char* legacy =
      "CREATE TABLE app_metadata (last_bundle_index INTEGER NOT NULL, last_bundle_end_timestamp "
      "REAL NOT NULL);"
      "INSERT INTO app_metadata (rowid, last_bundle_index, last_bundle_end_timestamp) VALUES (1, "
      "42, 5.5);"
      "CREATE TABLE raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, "
      "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL);"
      "CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL, "
      "current_bundle_count INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL);"
      "INSERT INTO events VALUES ('level_up', 9, 2, 100.0);"
      "CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL);";
  ASSERT_EQ(sqlite3_exec(handle, legacy, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);

  APMDatabase& db = open();
  auto events = db.store()->columnsForTableWithName("events");
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(events->size(), 10u);
  EXPECT_EQ(db.store()->columnInfoForTableWithName("raw_events")->at("timestamp"), "REAL");
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name = "
                 "'raw_events_metadata_fingerprint_index'")
                .size(),
            1u);

  auto metadata = db.queryAppMetadata();
  ASSERT_TRUE(metadata.ok() && *metadata);
  EXPECT_EQ((*metadata)->lastBundleIndex(), 42);
  EXPECT_EQ((*metadata)->lastDeliveryIndex(), 0);
  EXPECT_EQ((*metadata)->lastBundleStartTimestamp(), 0);

  auto aggregates = db.eventAggregatesWithName("level_up");
  ASSERT_TRUE(aggregates.ok() && *aggregates);
  EXPECT_EQ((*aggregates)->lifetimeCount(), 9);
  EXPECT_EQ((*aggregates)->lastSamplingRate(), 1);
  EXPECT_FALSE((*aggregates)->lastExemptFromSampling());
  EXPECT_EQ((*aggregates)->lastBundledDay(), 0);
  EXPECT_EQ((*aggregates)->currentSessionCount(), 0);
  EXPECT_FALSE((*aggregates)->lastSampledComplexEventID());
}

TEST_F(DatabaseTest, TableMissingARequiredColumnIsDeletedSoTheNextOpenStartsClean) {
  std::filesystem::create_directories(std::filesystem::path(path()).parent_path());
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &handle), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(handle, "CREATE TABLE queue (bundle_end_timestamp REAL NOT NULL);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(handle);

  EXPECT_FALSE(APMDatabase::initWithDatabaseName(APMDatabaseFileName, config_).ok());
  EXPECT_TRUE(logged(12002));
  EXPECT_FALSE(std::filesystem::exists(path()));
  open();
  EXPECT_EQ(count("app_metadata"), 1);
}

// Another connection holds the write lock while an older file needs its new columns: the
// upgrade fails, but the file and its rows stay for the next attempt.
TEST_F(DatabaseTest, BusyFileDuringUpgradeKeepsItsRows) {
  std::filesystem::create_directories(std::filesystem::path(path()).parent_path());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other,
                         "CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, lifetime_count "
                         "INTEGER NOT NULL, current_bundle_count INTEGER NOT NULL, "
                         "last_fire_timestamp REAL NOT NULL);"
                         "INSERT INTO events VALUES ('level_up', 9, 2, 100.0);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  EXPECT_FALSE(APMDatabase::initWithDatabaseName(APMDatabaseFileName, config_).ok());
  EXPECT_TRUE(logged(12002));
  EXPECT_TRUE(std::filesystem::exists(path()));

  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  APMDatabase& db = open();
  auto aggregates = db.eventAggregatesWithName("level_up");
  ASSERT_TRUE(aggregates.ok() && *aggregates);
  EXPECT_EQ((*aggregates)->lifetimeCount(), 9);
}

TEST_F(DatabaseTest, ResetLeavesAnEmptyDatabaseWithItsAppMetadataRow) {
  APMDatabase& db = open();
  ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow), 1, false).ok());
  ASSERT_TRUE(db.updateODMValue("v", "n", kNow).ok());
  ASSERT_TRUE(db.reset().ok());
  EXPECT_EQ(count("raw_events"), 0);
  EXPECT_EQ(count("odm_values"), 0);
  EXPECT_EQ(count("app_metadata"), 1);
}

// Each limited table: a new key past the limit is refused, an existing key is replaced.
TEST_F(DatabaseTest, RowLimitsRefuseNewKeysAndAllowReplacements) {
  struct Case {
    const char* table;
    int64_t limit;
    // Fills the table directly; i is the row number.
    std::string fill;
    std::function<platform::Status(APMDatabase&, const std::string& key)> write;
  };
  const std::vector<Case> cases = {
      {"odm_values", 10, "INSERT INTO odm_values VALUES ('n%d', 1.0, 'v')",
       [](APMDatabase& db, const std::string& key) { return db.updateODMValue("w", key, 2); }},
      {"user_attributes", 1000, "INSERT INTO user_attributes VALUES ('n%d', 1.0, 'v', 'app')",
       [](APMDatabase& db, const std::string& key) {
         return db.updateUserAttribute(
             APMUserAttribute::initWithOrigin("app", key, APMValue("w"), 2));
       }},
      {"conditional_properties", 1000,
       "INSERT INTO conditional_properties (name, origin, value, creation_timestamp, active, "
       "trigger_timeout, triggered_timestamp, time_to_live) VALUES ('n%d', 'app', 'v', 1, 1, 1, "
       "1, 1)",
       [](APMDatabase& db, const std::string& key) {
         APMConditionalUserProperty property;
         property.setName(key);
         property.setOrigin("app");
         property.setValue(APMValue("w"));
         return db.updateConditionalUserProperty(property);
       }},
  };
  APMDatabase& db = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    ASSERT_TRUE(db.performTransaction([&] {
      for (int64_t i = 0; i < c.limit; ++i) {
        std::string sql = c.fill;
        sql.replace(sql.find("%d"), 2, std::to_string(i));
        if (!db.store()->executeSQL(sql).ok()) return false;
      }
      return true;
    }));
    auto refused = c.write(db, "fresh");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, 2);
    EXPECT_EQ(refused.error().description, "Failed to insert data type. Table is full");
    EXPECT_TRUE(c.write(db, "n0").ok());
    EXPECT_EQ(count(c.table), c.limit);
    ASSERT_TRUE(
        db.store()->executeSQL(std::string("DELETE FROM ") + c.table + " WHERE name = 'n1'").ok());
    EXPECT_TRUE(c.write(db, "fresh").ok());
  }
}

TEST_F(DatabaseTest, LimitedUpsertWithLimitZeroOrMinusOne) {
  APMDatabase& db = open();
  APMDatabase::Record row{{Value("name"), Value("a")},
                          {Value("set_timestamp"), Value(1.0)},
                          {Value("value"), Value("x")}};
  EXPECT_FALSE(db.upsertDataType(row, "odm_values", "name", Value("a"), 0).ok());
  EXPECT_TRUE(db.upsertDataType(row, "odm_values", "name", Value("a"), -1).ok());
  row[Value("value")] = Value("y");
  EXPECT_TRUE(db.upsertDataType(row, "odm_values", "name", Value("a"), 0).ok());
  EXPECT_EQ(rows("SELECT value FROM odm_values")[0].at(Value("value")), Value("y"));
  EXPECT_FALSE(db.upsertDataType(std::nullopt, "odm_values", "name", Value("a"), 1).ok());
  EXPECT_FALSE(db.upsertDataType(row, "", "name", Value("a"), 1).ok());
}

TEST_F(DatabaseTest, MetadataIsKeptOncePerFingerprintAndUnusedRowsGo) {
  APMDatabase& db = open();
  auto first = metadata("ios");
  auto second = metadata("macos");
  ASSERT_TRUE(db.insertIfNotExistsRawEventMetadata(*first).ok());
  ASSERT_TRUE(db.insertIfNotExistsRawEventMetadata(*metadata("ios")).ok());
  EXPECT_EQ(count("raw_events_metadata"), 1);
  ASSERT_TRUE(db.insertIfNotExistsRawEventMetadata(*second).ok());
  EXPECT_EQ(count("raw_events_metadata"), 2);

  int64_t fingerprint = APMDatabase::fingerprintOfMetadata(*first);
  auto read = db.queryRawEventsMetadataWithFingerprint(fingerprint);
  ASSERT_TRUE(read.ok() && *read);
  EXPECT_EQ((*read)->protoBuffer(), first->protoBuffer());
  EXPECT_FALSE(*db.queryRawEventsMetadataWithFingerprint(fingerprint + 1));

  ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow), fingerprint, false).ok());
  EXPECT_TRUE(db.containsRawEventWithMetadataFingerprint(fingerprint).valueOr(false));
  EXPECT_EQ(db.nextMetadataFingerprintToProcess().valueOr(std::nullopt), fingerprint);
  ASSERT_TRUE(db.deleteUnusedRawEventsMetadata().ok());
  EXPECT_EQ(count("raw_events_metadata"), 1);
}

TEST_F(DatabaseTest, MetadataTableRefusesNewFingerprintsWhenFull) {
  APMDatabase& db = open();
  ASSERT_TRUE(db.performTransaction([&] {
    return db.store()
        ->executeSQL(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
            "INSERT INTO raw_events_metadata SELECT i, x'00' FROM n")
        .ok();
  }));
  auto refused = db.insertIfNotExistsRawEventMetadata(*metadata("ios"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().description, "Failed to insert data type. Table is full");
}

TEST_F(DatabaseTest, StoredRawEventReadsBackWithOriginAndParameters) {
  APMDatabase& db = open();
  APMValue::Array items{{{"item_id", APMValue("a")}, {"price", APMValue(2.5)}},
                        {{"item_id", APMValue("b")}, {"quantity", APMValue(int64_t{3})}}};
  APMEvent stored =
      event("purchase", kNow - 0.25, {{"value", APMValue(3.5)}, {"items", APMValue(items)}}, "app");
  ASSERT_TRUE(db.insertRawEvent(stored, 11, true).ok());
  auto read = db.rawEventsWithMetadataFingerprint(11);
  ASSERT_TRUE(read.ok() && *read);
  ASSERT_EQ((*read)->size(), 1u);
  const APMRawEventData& data = (**read)[0];
  EXPECT_EQ(data.metadataFingerprint(), 11);
  EXPECT_EQ(data.rawEvent().origin(), "app");
  EXPECT_EQ(data.rawEvent().name(), "purchase");
  EXPECT_DOUBLE_EQ(data.rawEvent().timestamp(), kNow - 0.25);
  std::set<std::string> names;
  for (const auto& [name, value] : data.rawEvent().parameters()) names.insert(name);
  // The origin travels as "_o" again once the event is rebuilt.
  EXPECT_EQ(names, (std::set<std::string>{"_o", "items", "value"}));
  EXPECT_EQ(data.rawEvent().parameters().at("value"), APMValue(3.5));
  EXPECT_EQ(data.rawEvent().parameters().at("items"), APMValue(items));
  EXPECT_TRUE(db.containsRealtimeRawEvents().valueOr(false));
  // The name lives in its own column only.
  auto stored_rows = rows("SELECT data FROM raw_events");
  auto proto = APMPBEvent::initWithBuffer(stored_rows[0].at(Value("data")).bytesIf());
  ASSERT_TRUE(proto);
  EXPECT_FALSE(NANOHasField(proto.get(), 1));
}

TEST_F(DatabaseTest, RawEventWithoutOriginIsSkippedAndAloneGivesNothing) {
  APMDatabase& db = open();
  auto proto = event("level_up", kNow).protoEvent();
  NANOSetArray(proto.get(), 0, std::vector<std::shared_ptr<APMPBEventParam>>{});
  auto store = db.store();
  ASSERT_TRUE(store
                  ->upsertRecord({{Value("name"), Value("level_up")},
                                  {Value("timestamp"), Value(kNow)},
                                  {Value("metadata_fingerprint"), Value(5)},
                                  {Value("data"), Value(*proto->protoBuffer())}},
                                 "raw_events")
                  .ok());
  auto alone = db.rawEventsWithMetadataFingerprint(5);
  ASSERT_TRUE(alone.ok());
  EXPECT_FALSE(*alone);

  ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow), 5, false).ok());
  auto both = db.rawEventsWithMetadataFingerprint(5);
  ASSERT_TRUE(both.ok() && *both);
  EXPECT_EQ((*both)->size(), 1u);
  EXPECT_TRUE(db.rawEventsWithMetadataFingerprint(6)->value().empty());
}

TEST_F(DatabaseTest, DamagedRawEventRowsAreRefusedWithTheirReason) {
  auto param = [](const char* name, std::optional<Value> value) {
    auto made = APMPBEventParam::initWithMessageInfo(nullptr);
    NANOSetString(made.get(), 0, name);
    if (value && value->isString()) NANOSetString(made.get(), 1, value->asString());
    if (value && value->isInt()) NANOSetInt64(made.get(), 2, value->asInt());
    return made;
  };
  auto eventData = [](std::vector<std::shared_ptr<APMPBEventParam>> params) {
    auto proto = APMPBEvent::initWithMessageInfo(nullptr);
    NANOSetArray(proto.get(), 0, params);
    return Value(proto->protoBuffer().value_or(Bytes()));
  };
  const Value good = eventData({param("_o", Value("app"))});
  struct Case {
    const char* name;
    APMDatabase::Record row;
    int64_t code;
    const char* error;
  };
  auto row = [](std::optional<Value> rowID, std::optional<Value> data,
                std::optional<Value> fingerprint) {
    APMDatabase::Record made{{Value("name"), Value("level_up")}, {Value("timestamp"), Value(kNow)}};
    if (rowID) made[Value("rowid")] = *rowID;
    if (data) made[Value("data")] = *data;
    if (fingerprint) made[Value("metadata_fingerprint")] = *fingerprint;
    return made;
  };
  const std::vector<Case> cases = {
      {"no row id", row(std::nullopt, good, Value(1)), 1,
       "Unable to find row ID in the database dictionary"},
      {"null data", row(Value(1), Value(), Value(1)), 1,
       "Unable to find event data in the database dictionary"},
      {"no fingerprint", row(Value(1), good, std::nullopt), 1,
       "Unable to find event metadata in the database dictionary"},
      {"not a message", row(Value(1), Value(Bytes{0xff, 0xff, 0xff}), Value(1)), 3,
       "Failed to parse event from data"},
      {"origin not a string", row(Value(1), eventData({param("_o", Value(7))}), Value(1)), 2,
       "Cannot create an event from database. Origin parameter is not a string"},
      {"parameter without a value",
       row(Value(1), eventData({param("_o", Value("app")), param("value", std::nullopt)}),
           Value(1)),
       2, "Failed to parse event params from data"},
      {"no origin", row(Value(1), eventData({param("value", Value(3))}), Value(1)), 2,
       "Cannot create an event from database. Missing origin parameter"},
  };
  APMDatabase& db = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = db.rawEventDataFromDictionary(&c.row);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code, c.code);
    EXPECT_EQ(read.error().description, c.error);
  }
  auto fine = row(Value(1), good, Value(1));
  EXPECT_TRUE(db.rawEventDataFromDictionary(&fine).ok());
}

// One EventParam message to {name: value}: the first present value kind decides, arrays hold
// one flat dictionary per nameless item, and nested children are keyed by their own names.
TEST(EventParamConversion, ScalarsArraysAndNestedChildren) {
  struct ParamShape {
    std::optional<std::string> name;
    std::optional<Value> value;
    std::vector<ParamShape> children;
  };
  std::function<std::shared_ptr<APMPBEventParam>(const ParamShape&)> make =
      [&](const ParamShape& shape) {
        auto made = APMPBEventParam::initWithMessageInfo(nullptr);
        if (shape.name) NANOSetString(made.get(), 0, *shape.name);
        if (shape.value && shape.value->isString())
          NANOSetString(made.get(), 1, shape.value->asString());
        if (shape.value && shape.value->isInt()) NANOSetInt64(made.get(), 2, shape.value->asInt());
        if (shape.value && shape.value->isDouble())
          NANOSetDouble(made.get(), 4, shape.value->asDouble());
        std::vector<std::shared_ptr<APMPBEventParam>> children;
        for (const ParamShape& child : shape.children) children.push_back(make(child));
        if (!children.empty()) NANOSetArray(made.get(), 5, children);
        return made;
      };
  auto both = make({"s", Value("x"), {}});
  NANOSetInt64(both.get(), 2, 4);
  // Name "f" and only a float value, which no accessor writes.
  auto onlyFloat = APMPBEventParam::initWithBuffer(Bytes{0x0a, 0x01, 0x66, 0x25, 0, 0, 0x80, 0x3f});
  ASSERT_TRUE(onlyFloat);

  struct Case {
    const char* name;
    std::shared_ptr<APMPBEventParam> param;
    bool nested;
    APMParameters expected;
    int64_t code;  // 0 when the conversion succeeds
  };
  const Case cases[] = {
      {"string", make({"s", Value("x"), {}}), false, {{"s", APMValue("x")}}, 0},
      {"integer", make({"n", Value(3), {}}), false, {{"n", APMValue(int64_t{3})}}, 0},
      {"double", make({"d", Value(2.5), {}}), false, {{"d", APMValue(2.5)}}, 0},
      {"string wins over integer", both, false, {{"s", APMValue("x")}}, 0},
      {"no name", make({std::nullopt, Value(1), {}}), false, {}, 1},
      {"empty name", make({"", Value(1), {}}), false, {}, 1},
      {"nested without a name", make({std::nullopt, Value(1), {}}), true, {}, 0},
      {"only a float", onlyFloat, false, {}, 2},
      {"no value", make({"v", std::nullopt, {}}), false, {}, 2},
      {"array of items",
       make({"items",
             std::nullopt,
             {{std::nullopt, std::nullopt, {{"a", Value("x"), {}}, {"b", Value(1), {}}}},
              {std::nullopt,
               std::nullopt,
               {{std::nullopt, Value(2), {}}, {"bad", std::nullopt, {}}, {"e", Value(2.5), {}}}},
              {std::nullopt, std::nullopt, {}}}}),
       false,
       {{"items", APMValue(APMValue::Array{{{"a", APMValue("x")}, {"b", APMValue(int64_t{1})}},
                                           {{"e", APMValue(2.5)}}})}},
       0},
      {"nested children keyed by their own names",
       make({"outer",
             std::nullopt,
             {{"k", std::nullopt, {{"k", Value(1), {}}, {"z", Value(2), {}}}},
              {"m", std::nullopt, {{"z", Value(3), {}}}},
              {"a", Value(1), {}},
              {"a", Value(2), {}}}}),
       true,
       {{"k", APMValue(int64_t{1})}, {"a", APMValue(int64_t{2})}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto converted = APMParamDictionaryFromEventParam(c.param.get(), c.nested);
    if (c.code != 0) {
      ASSERT_FALSE(converted.ok());
      EXPECT_EQ(converted.error().code, c.code);
      continue;
    }
    ASSERT_TRUE(converted.ok());
    EXPECT_EQ(*converted, c.expected);
  }
  EXPECT_FALSE(APMParamDictionaryFromEventParam(nullptr, false).ok());
}

TEST_F(DatabaseTest, UpdatingARawEventRewritesItsRowOnly) {
  APMDatabase& db = open();
  ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow), 1, false).ok());
  auto all = db.allRawEvents();
  ASSERT_TRUE(all.ok() && all->size() == 1);
  APMRawEventData data = all->front();
  data.mutableRawEvent().setRealtime(true);
  ASSERT_TRUE(db.updateRawEvent(data).ok());
  EXPECT_TRUE(db.containsRealtimeRawEvents().valueOr(false));
  auto missing = APMRawEventData::initWithRawEvent(data.rawEvent(), 99, 1);
  auto refused = db.updateRawEvent(*missing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().description, "Failed to update record. Item doesn't exist");
}

TEST_F(DatabaseTest, AbsoluteLimitKeepsTheNewestRows) {
  struct Case {
    int64_t maxStored;
    int rows;
    std::vector<int64_t> kept;
  };
  for (const Case& c : std::vector<Case>{
           {5, 9, {6, 7, 8, 9}}, {5, 3, {1, 2, 3}}, {5, 4, {1, 2, 3, 4}}, {5, 5, {2, 3, 4, 5}}}) {
    SCOPED_TRACE(c.rows);
    remote_->setCachedValues({{"measurement.store.max_stored_events_per_app", Value(c.maxStored)}});
    APMDatabase& db = open();
    ASSERT_TRUE(db.reset().ok());
    for (int i = 0; i < c.rows; ++i)
      ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow + i), 1, false).ok());
    auto deleted = db.deleteRawEventsOverAbsoluteLimit();
    ASSERT_TRUE(deleted.ok());
    EXPECT_EQ(*deleted, c.rows - static_cast<int64_t>(c.kept.size()));
    std::vector<int64_t> ids;
    for (const auto& row : rows("SELECT rowid FROM raw_events ORDER BY rowid"))
      ids.push_back(row.at(Value("rowid")).asInt());
    EXPECT_EQ(ids, c.kept);
  }
}

TEST_F(DatabaseTest, AbsoluteLimitCountsRowsNotIdentifiersWhenRowsHaveGaps) {
  remote_->setCachedValues({{"measurement.store.max_stored_events_per_app", Value(4)}});
  APMDatabase& db = open();
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow), 1, false).ok());
  exec("DELETE FROM raw_events WHERE rowid IN (2, 4)");
  // Four rows left under identifiers 1..6: only the oldest goes.
  EXPECT_EQ(db.deleteRawEventsOverAbsoluteLimit().valueOr(-1), 1);
  EXPECT_EQ(count("raw_events"), 3);
}

TEST_F(DatabaseTest, BundleQueueWalkStopsAtTheSizeLimit) {
  APMDatabase& db = open();
  auto a = bundle(kNow, 1, 40), b = bundle(kNow, 1, 30), c = bundle(kNow, 1, 50);
  for (const auto& each : {a, b, c}) ASSERT_TRUE(db.insertBundle(*each, false).ok());
  int64_t sa = sizeOf(*a), sb = sizeOf(*b), sc = sizeOf(*c);
  struct Case {
    int64_t countLimit;
    int64_t sizeLimit;
    size_t expected;
  };
  const std::vector<Case> cases = {
      {10, sa + sb, 2},       // the third would pass the limit
      {10, sa + sb + sc, 3},  // exactly at the limit
      {10, 1, 1},             // the first is taken whatever its size
      {2, 1 << 20, 2},        // the count limit
      {10, sa + sb - 1, 1},
      {-1, 1 << 20, 3},  // no count limit
      {0, 1 << 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.countLimit);
    auto read = db.queryBundlesWithCountLimit(c.countLimit, c.sizeLimit);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->size(), c.expected) << c.countLimit << " " << c.sizeLimit;
    for (size_t i = 0; i < read->size(); ++i)
      EXPECT_EQ((*read)[i].rowID, static_cast<int64_t>(i + 1));
  }
  auto first = db.queryBundlesWithCountLimit(1, 1);
  EXPECT_EQ(first->at(0).bundle->protoBuffer(), a->protoBuffer());
}

TEST_F(DatabaseTest, UndecodableBundleIsRemovedAndDoesNotHoldAPlaceInTheLimit) {
  remote_->setCachedValues({{"measurement.diagnostics.enabled", Value(1)}});
  APMDatabase& db = open();
  ASSERT_TRUE(db.insertBundle(*bundle(kNow), false).ok());
  exec("UPDATE queue SET data = x'1f8b0800' WHERE rowid = 1");
  ASSERT_TRUE(db.insertBundle(*bundle(kNow), false).ok());
  ASSERT_TRUE(db.insertBundle(*bundle(kNow), false).ok());
  auto raw = dvu_dataByGzippingData(Bytes{0xff, 0xff, 0xff});
  ASSERT_TRUE(
      db.store()
          ->upsertRecord(
              {{Value("data"), Value(*raw)}, {Value("bundle_end_timestamp"), Value(kNow)}}, "queue")
          .ok());
  ASSERT_TRUE(db.insertBundle(*bundle(kNow), false).ok());

  auto read = db.queryBundlesWithCountLimit(3, 1 << 20);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0].rowID, 2);
  EXPECT_EQ((*read)[1].rowID, 3);
  EXPECT_EQ((*read)[2].rowID, 5);
  EXPECT_EQ(queued(), (std::vector<int64_t>{2, 3, 5}));
  EXPECT_EQ(db.removedUndecodableBundleCount(), 2);
  auto signals =
      rows("SELECT count FROM diagnostics_signals WHERE signal_name = 'event_dropped_count'");
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].at(Value("count")), Value(2));
}

TEST_F(DatabaseTest, BundlesAreRefusedWithoutAppIDOrTimestamp) {
  APMDatabase& db = open();
  auto noApp = bundle(kNow);
  NANOSetString(noApp.get(), kBundleAppID, std::nullopt);
  auto noTime = bundle(kNow);
  NANOSetInt64(noTime.get(), kBundleEndTimestamp, 0);
  struct Case {
    std::shared_ptr<APMPBMeasurementBundle> bundle;
    const char* error;
  };
  for (const Case& c :
       std::vector<Case>{{noApp, "Failed to insert bundle without App ID"},
                         {noTime, "Failed to insert bundle without valid timestamp"}}) {
    auto refused = db.insertBundle(*c.bundle, false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().description, c.error);
  }
  EXPECT_EQ(count("queue"), 0);
  ASSERT_TRUE(db.insertBundle(*bundle(kNow - 40 * 86400.0, 3), true).ok());
  EXPECT_TRUE(logged(12016));
  auto row = rows("SELECT bundle_end_timestamp, is_realtime, retry_count, events_count FROM queue");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_DOUBLE_EQ(row[0].at(Value("bundle_end_timestamp")).asDouble(), kNow - 40 * 86400.0);
  EXPECT_EQ(row[0].at(Value("is_realtime")), Value(1));
  EXPECT_EQ(row[0].at(Value("retry_count")), Value(0));
  EXPECT_EQ(row[0].at(Value("events_count")), Value(3));
  EXPECT_TRUE(db.containsRealtimeBundles().valueOr(false));
  EXPECT_DOUBLE_EQ(db.queryLatestBundleTime().valueOr(std::nullopt).value_or(0),
                   kNow - 40 * 86400.0);
}

TEST_F(DatabaseTest, RetryCounterCountsUpToTheCapAndCountsLegacyRows) {
  APMDatabase& db = open();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(db.insertBundle(*bundle(kNow), false).ok());
  const int64_t max = std::numeric_limits<int32_t>::max();
  exec("UPDATE queue SET retry_count = " + std::to_string(max) + " WHERE rowid = 2");
  exec("UPDATE queue SET retry_count = NULL WHERE rowid IN (3, 4)");
  clearLogged();
  ASSERT_TRUE(db.incrementRetryCounterForBundlesWithIDs({1, 2, 3}).ok());
  EXPECT_TRUE(logged(12054));
  auto retries = rows("SELECT rowid, retry_count FROM queue ORDER BY rowid");
  std::vector<Value> counts;
  for (const auto& row : retries) counts.push_back(row.at(Value("retry_count")));
  EXPECT_EQ(counts, (std::vector<Value>{Value(1), Value(max), Value(1), Value()}));

  auto read = db.queryBundlesWithRowIDs({1, 2, 4});
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ(NANOGetInt32((*read)[0].bundle.get(), kBundleRetryCount), 1);
  EXPECT_EQ(NANOGetInt32((*read)[1].bundle.get(), kBundleRetryCount), max);
  EXPECT_FALSE(NANOHasField((*read)[2].bundle.get(), kBundleRetryCount) &&
               NANOGetInt32((*read)[2].bundle.get(), kBundleRetryCount) != 0);

  EXPECT_FALSE(db.incrementRetryCounterForBundlesWithIDs({}).ok());
  ASSERT_TRUE(db.deleteBundlesWithRowIDs({1, 4}).ok());
  EXPECT_EQ(queued(), (std::vector<int64_t>{2, 3}));
}

TEST_F(DatabaseTest, RowIDConditionHasOnePlaceholderPerIdentifier) {
  EXPECT_EQ(*APMStatementConditionWithRowIDs({7}), "rowid IN (?)");
  EXPECT_EQ(*APMStatementConditionWithRowIDs({1, 2, 3}), "rowid IN (?,?,?)");
  auto empty = APMStatementConditionWithRowIDs({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code, 3);
}

TEST_F(DatabaseTest, StaleSweepDeletesOldRowsBothWaysAndCountsThem) {
  remote_->setCachedValues({{"measurement.diagnostics.enabled", Value(1)}});
  APMDatabase& db = open();
  const double maxAge = remote_->maxQueueTime();
  ASSERT_TRUE(db.insertIfNotExistsRawEventMetadata(*metadata("old")).ok());
  int64_t oldFingerprint = APMDatabase::fingerprintOfMetadata(*metadata("old"));
  for (double t : {kNow - maxAge - 10, kNow - maxAge - 5, kNow + maxAge + 3 * 86400.0})
    ASSERT_TRUE(db.insertRawEvent(event("level_up", t), oldFingerprint, false).ok());
  ASSERT_TRUE(db.insertRawEvent(event("level_up", kNow - 5), 77, false).ok());
  // The first insert ran the sweep already; the stale bundle goes in while it is not due.
  config_->setLastDeleteStaleBundlesTimestamp(kNow);
  ASSERT_TRUE(db.insertBundle(*bundle(kNow - maxAge - 1, 4), false).ok());
  ASSERT_TRUE(db.insertBundle(*bundle(kNow, 2), false).ok());
  EXPECT_FALSE(db.maybeDeleteStaleData().valueOr(true));
  EXPECT_EQ(db.totalStaleEventCountOlderThanMaxAge(maxAge).valueOr(-1), 7);

  env_.clock().setNow(kNow + remote_->databaseDeleteStaleBundlesInterval() + 1);
  // A second further on keeps the rows just as stale or fresh as they were.
  auto ran = db.maybeDeleteStaleData();
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(*ran);
  EXPECT_EQ(count("raw_events"), 1);
  EXPECT_EQ(count("queue"), 1);
  EXPECT_EQ(count("raw_events_metadata"), 0);
  auto signals = db.consumeDiagnosticsSignals();
  ASSERT_TRUE(signals.ok());
  ASSERT_EQ(signals->size(), 1u);
  EXPECT_EQ(signals->at(0).at(Value("signal_name")), Value("event_dropped_count"));
  EXPECT_EQ(signals->at(0).at(Value("metadata")), Value("expired"));
  EXPECT_EQ(signals->at(0).at(Value("count")), Value(7));
  EXPECT_DOUBLE_EQ(config_->lastDeleteStaleBundlesTimestamp(),
                   kNow + remote_->databaseDeleteStaleBundlesInterval() + 1);
  EXPECT_FALSE(db.maybeDeleteStaleData().valueOr(true));
}

// A queued bundle from before the events column existed still held at least one event.
TEST_F(DatabaseTest, StaleCountTakesALegacyBundleAsOneEvent) {
  APMDatabase& db = open();
  const double maxAge = remote_->maxQueueTime();
  auto gzipped = dvu_dataByGzippingData(*bundle(kNow - maxAge - 1)->protoBuffer());
  ASSERT_TRUE(db.store()
                  ->upsertRecord({{Value("data"), Value(*gzipped)},
                                  {Value("bundle_end_timestamp"), Value(kNow - maxAge - 1)}},
                                 "queue")
                  .ok());
  EXPECT_EQ(db.totalStaleEventCountOlderThanMaxAge(maxAge).valueOr(-1), 1);
  EXPECT_FALSE(db.totalStaleEventCountOlderThanMaxAge(-1).ok());
}

TEST_F(DatabaseTest, DiagnosticsSignalsAddUpAndAreConsumedOnce) {
  APMDatabase& db = open();
  ASSERT_TRUE(db.incrementDiagnosticsSignalCountBy(3, "event_dropped_count", "expired").ok());
  ASSERT_TRUE(db.incrementDiagnosticsSignalCountBy(4, "event_dropped_count", "expired").ok());
  ASSERT_TRUE(db.incrementDiagnosticsSignalCountWithName("other", std::nullopt).ok());
  EXPECT_FALSE(db.incrementDiagnosticsSignalCountBy(0, "x", std::nullopt).ok());
  EXPECT_FALSE(db.incrementDiagnosticsSignalCountBy(1, "", std::nullopt).ok());
  auto consumed = db.consumeDiagnosticsSignals();
  ASSERT_TRUE(consumed.ok());
  ASSERT_EQ(consumed->size(), 2u);
  EXPECT_EQ(consumed->at(0).at(Value("count")), Value(7));
  EXPECT_EQ(consumed->at(1).at(Value("metadata")), Value(""));
  EXPECT_TRUE(db.consumeDiagnosticsSignals()->empty());
}

TEST_F(DatabaseTest, DailyCountsStartAgainAtTheOffsetMidnight) {
  APMDatabase& db = open();
  const double offset = config_->midnightOffset();
  // One second before the offset midnight that ends some day D.
  const double day = std::floor((kNow - offset) / 86400.0) + 1;
  const double midnight = day * 86400.0 + offset;
  env_.clock().setNow(midnight - 1);
  auto fresh = db.dailyCounts();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, APMDailyCounts(static_cast<int32_t>(day - 1), 0, 0, 0, 0, 0, 0));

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
  EXPECT_EQ(*db.dailyCounts(), APMDailyCounts(static_cast<int32_t>(day - 1), 2, 4, 2, 2, 2, 2));
  env_.clock().setNow(midnight);
  EXPECT_EQ(db.currentDayNumber(), static_cast<int32_t>(day));
  bump();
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

  EXPECT_FALSE(db.queryMeasurementConfig().valueOr(nullptr));
  auto config = APMPBMeasurementConfig::initWithMessageInfo(nullptr);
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
  ASSERT_TRUE(db.updateRemoteConfigSuccessfulTimestamp(kNow + 9).ok());
  EXPECT_EQ(db.lastRemoteConfigUpdateTimestamp().valueOr(std::nullopt), kNow + 9);

  exec("UPDATE app_metadata SET remote_config_data = x'ffffffff'");
  auto corrupted = db.queryMeasurementConfig();
  ASSERT_FALSE(corrupted.ok());
  EXPECT_EQ(corrupted.error().description, "Remote config data is corrupted");
}

TEST_F(DatabaseTest, SnapshotRestoreKeepsFirstOpenAndSurvivesAddedColumns) {
  APMDatabase& db = open();
  auto put = [&](const std::string& name, int64_t lifetime) {
    ASSERT_TRUE(
        db.updateEventAggregates(APMEventAggregates::initWithName(name, lifetime, 0, 0, 1)).ok());
  };
  put("level_up", 3);
  // A snapshot taken by an older version, before the events table gained its add-on columns.
  exec(
      "CREATE TABLE events_snapshot (name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT "
      "NULL, current_bundle_count INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL)");
  exec("INSERT INTO events_snapshot VALUES ('level_up', 1, 0, 1.0)");
  put("_f", 1);
  ASSERT_TRUE(db.restoreFromEventsSnapshotTable());
  auto all = db.allEventAggregates();
  ASSERT_TRUE(all.ok());
  std::map<std::string, int32_t> lifetimes;
  for (const auto& a : *all) lifetimes[a.name()] = a.lifetimeCount();
  EXPECT_EQ(lifetimes, (std::map<std::string, int32_t>{{"_f", 1}, {"level_up", 1}}));
  EXPECT_EQ(count("events_snapshot"), 0);

  put("level_up", 8);
  ASSERT_TRUE(db.createEventsSnapshotTable());
  EXPECT_EQ(db.eventAggregatesSnapshotWithName("level_up")->value().lifetimeCount(), 8);
  put("level_up", 9);
  ASSERT_TRUE(db.restoreFromEventsSnapshotTable());
  EXPECT_EQ(db.eventAggregatesWithName("level_up")->value().lifetimeCount(), 8);
  // An empty snapshot changes nothing.
  ASSERT_TRUE(db.restoreFromEventsSnapshotTable());
  EXPECT_EQ(db.eventAggregatesWithName("level_up")->value().lifetimeCount(), 8);
}

TEST_F(DatabaseTest, AggregatesCountPublicNamesAndClearSessionCounts) {
  APMDatabase& db = open();
  for (const char* name : {"_f", "_e", "level_up", "purchase"})
    ASSERT_TRUE(db.updateEventAggregates(APMEventAggregates::initWithName(name, 1, 1, 4, 1)).ok());
  EXPECT_EQ(db.publicEventCount().valueOr(-1), 2);
  ASSERT_TRUE(db.clearCurrentSessionCounts().ok());
  auto all = db.allEventAggregates();
  ASSERT_TRUE(all.ok());
  for (const auto& a : *all) EXPECT_EQ(a.currentSessionCount(), 0);
}

// "_" and "%" in a prefix or origin match only themselves; ASCII case does not matter.
TEST_F(DatabaseTest, ConditionalPropertyPrefixesMatchLiterally) {
  APMDatabase& db = open();
  for (auto [name, origin] : std::vector<std::pair<const char*, const char*>>{{"a_b", "app"},
                                                                              {"axb", "app"},
                                                                              {"A_c", "auto"},
                                                                              {"a%z", "app"},
                                                                              {"abz", "a_p"},
                                                                              {"b", "axp"},
                                                                              {"c!_d", "app"},
                                                                              {"c!xd", "app"}}) {
    APMConditionalUserProperty property;
    property.setName(name);
    property.setOrigin(origin);
    property.setValue(APMValue("v"));
    ASSERT_TRUE(db.updateConditionalUserProperty(property).ok()) << name;
  }
  struct Case {
    std::optional<std::string> prefix;
    std::optional<std::string> origin;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a_", std::nullopt, {"a_b", "A_c"}},
      {"a%", std::nullopt, {"a%z"}},
      {"c!_", std::nullopt, {"c!_d"}},
      {"a", std::nullopt, {"a_b", "axb", "A_c", "a%z", "abz"}},
      {std::nullopt, "a_p", {"abz"}},
      {"a", "APP", {"a_b", "axb", "a%z"}},
      {std::nullopt, std::nullopt, {"a_b", "axb", "A_c", "a%z", "abz", "b", "c!_d", "c!xd"}},
  };
  for (const Case& c : cases) {
    auto found = db.conditionalUserPropertiesWithPrefix(c.prefix, c.origin);
    ASSERT_TRUE(found.ok());
    std::set<std::string> names;
    for (const auto& p : *found) names.insert(p.name());
    EXPECT_EQ(names, c.expected) << c.prefix.value_or("-") << " " << c.origin.value_or("-");
  }
}

TEST_F(DatabaseTest, ConditionalPropertiesTimeOutTriggerAndExpire) {
  APMDatabase& db = open();
  auto make = [&](const char* name, bool active, double created, double triggered) {
    APMConditionalUserProperty property;
    property.setName(name);
    property.setOrigin("app");
    property.setValue(APMValue(int64_t{4}));
    property.setActive(active);
    property.setCreationTimestamp(created);
    property.setTriggeredTimestamp(triggered);
    property.setTriggerTimeout(60);
    property.setTimeToLive(30);
    property.setTriggerEventName("level_up");
    property.setTimedOutEvent(event("timed_out", kNow));
    ASSERT_TRUE(db.updateConditionalUserProperty(property).ok());
  };
  make("late", false, kNow - 100, 0);
  make("waiting", false, kNow - 10, 0);
  make("expired", true, kNow - 100, kNow - 50);
  auto names = [](const platform::Result<std::vector<APMConditionalUserProperty>>& list) {
    std::set<std::string> out;
    for (const auto& p : *list) out.insert(p.name());
    return out;
  };
  EXPECT_EQ(names(db.timedOutConditionalUserProperties()), std::set<std::string>{"late"});
  EXPECT_EQ(names(db.triggeredConditionalUserPropertiesWithEventName("level_up")),
            std::set<std::string>{"waiting"});
  EXPECT_EQ(names(db.expiredConditionalUserProperties()), std::set<std::string>{"expired"});
  auto read = db.conditionalUserPropertyWithName("late");
  ASSERT_TRUE(read.ok() && *read);
  EXPECT_EQ((*read)->value(), APMValue(int64_t{4}));
  ASSERT_TRUE((*read)->timedOutEvent());
  EXPECT_EQ((*read)->timedOutEvent()->name(), "timed_out");
  EXPECT_FALSE((*read)->expiredEvent());
  EXPECT_FALSE(db.triggeredConditionalUserPropertiesWithEventName("").ok());
}

TEST_F(DatabaseTest, UserPropertiesHideInternalNamesAndCount) {
  APMDatabase& db = open();
  for (const char* name : {"_ltv_USD", "_ltv_EUR", "_fot", "favorite", "rozororu_x", "color"}) {
    auto attribute = APMUserAttribute::initWithOrigin("app", name, APMValue(int64_t{1}), kNow);
    if (!attribute) continue;
    ASSERT_TRUE(db.updateUserAttribute(attribute).ok()) << name;
  }
  auto publicOnes = db.userAttributesIncludingInternal(false);
  ASSERT_TRUE(publicOnes.ok());
  for (const auto& a : *publicOnes) EXPECT_NE(a.name().front(), '_');
  EXPECT_EQ(db.publicUserAttributeCount().valueOr(-1),
            static_cast<int64_t>(
                rows("SELECT name FROM user_attributes WHERE substr(name, 1, 1) != '_'").size()));
  EXPECT_EQ(db.allLifetimeValueUserAttributes()->size(), 2u);
  EXPECT_TRUE(db.containsUserAttributeWithName("favorite").valueOr(false));
  ASSERT_TRUE(db.deleteUserAttributeWithName("favorite").ok());
  EXPECT_FALSE(db.containsUserAttributeWithName("favorite").valueOr(true));
  EXPECT_EQ(db.userAttributeCountForOrigin("app").valueOr(-1), count("user_attributes"));
}

TEST_F(DatabaseTest, PurchasesKeepTheNewestThousand) {
  APMDatabase& db = open();
  ASSERT_TRUE(db.performTransaction([&] {
    for (int i = 0; i < 1001; ++i) {
      if (!db.insertIfNotDuplicatePurchaseFingerprint("p" + std::to_string(i)).valueOr(false))
        return false;
    }
    return true;
  }));
  EXPECT_EQ(count("purchase_transactions"), 1000);
  struct Case {
    const char* fingerprint;
    bool inserted;
  };
  for (const Case& c :
       std::vector<Case>{{"p1000", false}, {"p1", false}, {"p0", true}, {"", false}}) {
    auto answer = db.insertIfNotDuplicatePurchaseFingerprint(c.fingerprint);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, c.inserted) << c.fingerprint;
  }
  // p0 came back as the newest, so p1 is now the oldest and went.
  EXPECT_TRUE(rows("SELECT 1 FROM purchase_transactions WHERE fingerprint = 'p1'").empty());

  ASSERT_TRUE(db.performTransaction([&] {
    for (int i = 0; i < 1003; ++i) {
      if (!db.insertIfNotDuplicateSubscriptionID("s" + std::to_string(i)).valueOr(false))
        return false;
    }
    return true;
  }));
  EXPECT_FALSE(db.insertIfNotDuplicateSubscriptionID("s5").valueOr(true));
  EXPECT_EQ(db.deleteSubscriptionsOverLimit().valueOr(-1), 3);
  EXPECT_TRUE(
      rows("SELECT 1 FROM subscriptions WHERE subscription_id IN ('s0', 's1', 's2')").empty());
}

TEST_F(DatabaseTest, FiltersAndResultsRoundTrip) {
  APMDatabase& db = open();
  auto sessionScoped = APMPBEventFilter::initWithMessageInfo(nullptr);
  NANOSetBool(sessionScoped.get(), 7, true);
  Bytes scopedData = *sessionScoped->protoBuffer();
  if (scopedData.empty()) scopedData = Bytes{0x40, 0x01};
  ASSERT_TRUE(db.updateEventFilters(
                    {APMEventFilter(1, 1, "level_up", scopedData, true, false, false),
                     APMEventFilter(1, 2, "purchase", Bytes{0x08, 0x02}, false, false, false)})
                  .ok());
  ASSERT_TRUE(db.updatePropertyFilters(
                    {APMPropertyFilter(2, 1, "color", Bytes{0x08, 0x01}, false, false, false)})
                  .ok());
  auto filters = db.eventFiltersForEventName("level_up");
  ASSERT_TRUE(filters.ok());
  ASSERT_EQ(filters->size(), 1u);
  EXPECT_TRUE(filters->front().isSessionScoped());
  EXPECT_EQ(*db.allAudienceIDs(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(*db.allSessionScopedFilters(), (std::map<int32_t, std::vector<int32_t>>{{1, {1}}}));
  ASSERT_TRUE(
      db.deleteEventFilters({APMEventFilter(1, 1, "level_up", scopedData, true, false, false)})
          .ok());
  EXPECT_TRUE(db.eventFiltersForEventName("level_up")->empty());

  ASSERT_TRUE(db.updateFilterResults({APMFilterResult(3, Bytes{1}, Bytes{}),
                                      APMFilterResult(5, Bytes{2}, Bytes{3}),
                                      APMFilterResult(6, Bytes{4}, Bytes{})})
                  .ok());
  EXPECT_TRUE(rows("SELECT previous_results FROM audience_filter_values WHERE audience_id = 3")[0]
                  .at(Value("previous_results"))
                  .isNull());
  ASSERT_TRUE(
      db.deleteFilterResults({APMFilterResult(3, Bytes{1}, {}), APMFilterResult(3, Bytes{1}, {}),
                              APMFilterResult(5, Bytes{2}, {})})
          .ok());
  auto results = db.allFilterResults();
  ASSERT_TRUE(results.ok());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(results->begin()->first, 6);
  EXPECT_FALSE(db.updateFilterResults({APMFilterResult(7, Bytes{}, Bytes{})}).ok());
}

TEST_F(DatabaseTest, OnDeviceValuesAreLookedUpByName) {
  APMDatabase& db = open();
  ASSERT_TRUE(db.updateODMValue("hash", "email", kNow).ok());
  auto row = db.ODMValueWithName("email");
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->at(Value("value")), Value("hash"));
  EXPECT_EQ((*row)->at(Value("set_timestamp")), Value(kNow));
  EXPECT_FALSE(*db.ODMValueWithName("phone"));
  ASSERT_TRUE(db.deleteODMValueWithName("email").ok());
  EXPECT_FALSE(*db.ODMValueWithName("email"));
  struct Case {
    platform::Status status;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {db.updateODMValue("", "n", 1), "Received empty ODM value for update"},
           {db.updateODMValue("v", "", 1), "Received ODM value with empty name for update"},
           {db.deleteODMValueWithName(""), "Received ODM value with empty name for delete"}}) {
    ASSERT_FALSE(c.status.ok());
    EXPECT_EQ(c.status.error().description, c.error);
  }
}

// The per-event and per-bundle look-ups must read an index, not the whole table.
TEST_F(DatabaseTest, PerEventQueriesUseIndexes) {
  APMDatabase& db = open();
  const std::vector<std::string> queries = {
      "SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = 1 LIMIT 1)",
      "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = 1 ORDER BY rowid ASC LIMIT 10",
      "SELECT MAX(timestamp) FROM raw_events",
      "SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT 1)",
      "SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = 1 LIMIT 1)",
      "SELECT MAX(bundle_end_timestamp) FROM queue",
      "SELECT metadata_fingerprint, MIN(rowid) FROM raw_events",
      "SELECT (SELECT MIN(rowid) FROM raw_events) AS low, (SELECT MAX(rowid) FROM raw_events) AS "
      "high",
      "SELECT EXISTS (SELECT 1 FROM raw_events_metadata WHERE metadata_fingerprint = 1 LIMIT 1)",
      "SELECT rowid, * FROM event_filters WHERE event_name = 'x'",
      "SELECT rowid, * FROM conditional_properties WHERE active=0 and trigger_event_name='x' and "
      "abs(1 - creation_timestamp) <= trigger_timeout",
  };
  for (const std::string& query : queries) {
    std::string plan;
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.store()->sqliteHandle(),
                                 ("EXPLAIN QUERY PLAN " + query).c_str(), -1, &statement, nullptr),
              SQLITE_OK)
        << query;
    while (sqlite3_step(statement) == SQLITE_ROW)
      plan += reinterpret_cast<const char*>(sqlite3_column_text(statement, 3)) + std::string("; ");
    sqlite3_finalize(statement);
    EXPECT_EQ(plan.find("SCAN raw_events;"), std::string::npos) << query << " -> " << plan;
    bool scansWholeTable = false;
    for (const char* table : {"raw_events", "queue", "event_filters", "conditional_properties"}) {
      std::string scan = std::string("SCAN ") + table;
      size_t at = plan.find(scan);
      if (at != std::string::npos && plan.compare(at + scan.size(), 1, " ") != 0)
        scansWholeTable = true;
    }
    EXPECT_FALSE(scansWholeTable) << query << " -> " << plan;
  }
}

}  // namespace

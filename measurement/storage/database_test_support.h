// The fixture of the measurement database tests: a fresh file in a temporary root with the
// shared configuration in place, and readers of its rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "measurement/base/file_locations.h"
#include "measurement/base/test_support.h"
#include "measurement/base/user_defaults.h"
#include "measurement/config/remote_config.h"
#include "measurement/messages/messages.h"
#include "measurement/storage/database.h"
#include "measurement/storage/persisted_config.h"

namespace storage_test {

using platform::Bytes;
using platform::List;
using platform::Value;

// Field numbers that pick which bundle field a NANOSet call writes.
inline constexpr int32_t kBundleEvents = 1, kBundleEndTimestamp = 5, kBundlePlatform = 8,
                         kBundleAppID = 14, kBundleRetryCount = 35;
// In seconds, like the event timestamps; bundle() multiplies by 1000, so kNow is stored there as
// 1'700'000'000'000.
inline constexpr double kNow = 1'700'000'000;

// A test calls open() first: rows(), count(), exec() and queued() all go through database_, which
// is null until then.
class DatabaseTest : public apmtest::MeasurementTest {
 protected:
  DatabaseTest() {
    // The clock is fixed before anything else is built, so tests can state ages as plain offsets
    // such as kNow - 100.
    env().clock().setNow(kNow);
    config_ = APMPersistedConfig::initWithSuiteName(APMPersistedConfig::kSuiteName);
    remote_ = std::make_shared<APMRemoteConfig>();
    APMRemoteConfig::setCurrent(remote_);
  }
  ~DatabaseTest() override {
    // Released in reverse order of creation, since the database was opened with config_.
    database_.reset();
    config_.reset();
  }

  // A second call drops the fixture's handle and opens the same file name again with the same
  // config_. Don't use a reference from an earlier call after that.
  APMDatabase& open() {
    database_.reset();
    auto opened = APMDatabase::initWithDatabaseName(APMDatabaseFileName, config_);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().description);
    database_ = opened.ok() ? *opened : nullptr;
    return *database_;
  }
  std::string path() const { return APMFilePathForDatabaseName(APMDatabaseFileName); }

  // A failed query marks the test as failed and yields no rows, so the test carries on with an
  // empty list.
  APMDatabase::Records rows(const std::string& query, const List& parameters = {}) {
    auto result = database_->store()->recordsForQuery(query, parameters);
    EXPECT_TRUE(result.ok()) << query;
    return result.ok() ? *result : APMDatabase::Records{};
  }
  // Returns -1 on failure, a number no real row count can equal.
  int64_t count(const std::string& table) {
    return database_->store()->rowCountForTableWithName(table).valueOr(-1);
  }
  void exec(const std::string& sql) {
    // The assertion returns from this helper only; the calling test continues after a failed
    // statement.
    ASSERT_TRUE(database_->store()->executeSQL(sql).ok()) << sql;
  }

  static APMEvent event(const std::string& name, double timestamp, APMParameters parameters = {},
                        const std::string& origin = "app") {
    auto made = APMEvent::initWithOrigin(origin, false, name, timestamp, 0, parameters);
    EXPECT_TRUE(made) << name;
    return *made;
  }
  // Each event carries the bundle's end time. The padding becomes that many 'p' characters in the
  // platform field, which lets a test grow the serialised size at will.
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
  // A bundle with no events and no end timestamp, told apart from others by its platform string.
  static std::shared_ptr<APMPBMeasurementBundle> metadata(const std::string& platform) {
    auto made = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
    NANOSetString(made.get(), kBundleAppID, "1:123:ios:abc");
    NANOSetString(made.get(), kBundlePlatform, platform);
    return made;
  }
  // Serialised length in bytes, or 0 when the bundle gives no buffer.
  static size_t sizeOf(const APMPBMeasurementBundle& bundle) {
    return bundle.protoBuffer().value_or(Bytes()).size();
  }
  // Row ids in ascending order, so a test can compare them with a literal list.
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

}  // namespace storage_test

// A device with no space left refuses every write while the file stays sound: the database says
// so once per run of refusals, counts what it dropped, keeps what it held and never takes the
// file for damaged.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "measurement/storage/database.h"
#include "measurement/storage/database_test_support.h"
#include "testing/sqlite_vfs.h"

namespace {

namespace fs = std::filesystem;
using namespace storage_test;

class DatabaseFullDiskTest : public DatabaseTest {
 protected:
  // No connection outlives the file system it opened, also when a check ends the test early.
  struct CloseBeforeTheDisk {
    std::shared_ptr<APMDatabase>& database;
    ~CloseBeforeTheDisk() { database.reset(); }
  };
  std::vector<apmtest::LoggedLine> linesOf(int64_t code) {
    std::vector<apmtest::LoggedLine> found;
    for (const auto& line : logged().lines()) {
      if (line.code == code) found.push_back(line);
    }
    return found;
  }
  // One event written in a transaction of its own, as the event road writes it.
  bool writeEvent(APMDatabase& db, const std::string& name, const std::string& dropped) {
    return db.performTransaction(
        [&] {
          auto fingerprint = db.insertIfNotExistsRawEventMetadata(*metadata("p"));
          return fingerprint.ok() &&
                 db.insertRawEvent(event(name, kNow), *fingerprint, false).ok() &&
                 db.updateEventAggregates(APMEventAggregates::initWithName(name, 1, 1, 1, kNow))
                     .ok();
        },
        dropped);
  }
  std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    for (const auto& row : rows("SELECT name FROM raw_events ORDER BY rowid")) {
      names.push_back(row.at(Value("name")).asString());
    }
    return names;
  }
  std::vector<fs::path> setAside() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(fs::path(path()).parent_path())) {
      if (entry.path().string().find(".damaged") != std::string::npos) found.push_back(entry);
    }
    return found;
  }
};

TEST_F(DatabaseFullDiskTest, WritesRefusedForSpaceAreNamedOncePerRunAndCountedWhenSpaceReturns) {
  struct Case {
    const char* name;
    bool sharedMemory;  // without it the rollback journal is written by each step
  };
  const Case cases[] = {{"with the write-ahead log: the commit fails", true},
                        {"with the rollback journal: a step fails", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(path()).parent_path());
    logged().clear();
    testkit::SqliteTestVfs disk({.sharedMemory = c.sharedMemory});
    CloseBeforeTheDisk closing{database_};
    APMDatabase& db = open();
    ASSERT_TRUE(writeEvent(db, "stored_before", "event"));

    disk.setFull(true);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(writeEvent(db, "dropped", "event"));
    EXPECT_FALSE(db.performTransaction([&] { return db.updateODMValue("v", "other", kNow).ok(); }));
    EXPECT_GT(disk.refusedWrites(), 0);
    auto told = linesOf(12056);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].level, 1);
    EXPECT_EQ(told[0].message.rfind("Transaction failed. ", 0), 0u) << told[0].message;
    EXPECT_NE(told[0].message.find("no space left on the device"), std::string::npos)
        << told[0].message;
    EXPECT_TRUE(linesOf(12061).empty());
    EXPECT_EQ(db.droppedForLackOfSpace(), (std::map<std::string, int64_t>{{"", 1}, {"event", 5}}));
    // What the file held is still read, and nothing is taken for damage.
    EXPECT_EQ(storedNames(), std::vector<std::string>{"stored_before"});
    EXPECT_TRUE(setAside().empty());
    EXPECT_FALSE(logged().has(34023));

    disk.setFull(false);
    ASSERT_TRUE(writeEvent(db, "stored_after", "event"));
    auto counted = linesOf(12061);
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_EQ(counted[0].level, 1);
    ASSERT_EQ(counted[0].contexts.size(), 2u);
    EXPECT_EQ(counted[0].contexts[0].integer(), 6);
    EXPECT_EQ(counted[0].contexts[1].integer(), 5);
    EXPECT_TRUE(db.droppedForLackOfSpace().empty());
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"stored_before", "stored_after"}));

    // The next run of refusals is named again.
    disk.setFull(true);
    EXPECT_FALSE(writeEvent(db, "dropped", "event"));
    EXPECT_EQ(linesOf(12056).size(), 2u);
    disk.setFull(false);
    database_.reset();
  }
}

TEST_F(DatabaseFullDiskTest, ADatabaseThatFindsNoSpaceIsNeverSetAside) {
  struct Case {
    const char* name;
    bool existing;  // a database holding an event before the device filled
  };
  const Case cases[] = {{"a new database cannot be made", false},
                        {"a database holding events opens", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(path()).parent_path());
    logged().clear();
    testkit::SqliteTestVfs disk;
    CloseBeforeTheDisk closing{database_};
    if (c.existing) {
      ASSERT_TRUE(writeEvent(open(), "stored_before", "event"));
      database_.reset();
    }
    disk.setFull(true);
    // The engine's two attempts.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto opened = APMDatabase::initWithDatabaseName(APMDatabaseFileName, config_);
      EXPECT_EQ(opened.ok(), c.existing);
      if (opened.ok()) {
        database_ = *opened;
        EXPECT_EQ(storedNames(), std::vector<std::string>{"stored_before"});
        database_.reset();
      }
    }
    EXPECT_TRUE(setAside().empty());
    EXPECT_FALSE(logged().has(34023));
    if (c.existing) {
      EXPECT_FALSE(logged().has(12002));
    } else {
      // Nothing was made that a later open could take for a database that lost its rows.
      EXPECT_FALSE(fs::exists(path()));
      auto failed = linesOf(12002);
      ASSERT_EQ(failed.size(), 2u);
      EXPECT_NE(failed[0].message.find("no space left on the device"), std::string::npos)
          << failed[0].message;
    }

    disk.setFull(false);
    APMDatabase& db = open();
    ASSERT_TRUE(writeEvent(db, "stored_after", "event"));
    const std::vector<std::string> expected =
        c.existing ? std::vector<std::string>{"stored_before", "stored_after"}
                   : std::vector<std::string>{"stored_after"};
    EXPECT_EQ(storedNames(), expected);
    database_.reset();
  }
}

}  // namespace

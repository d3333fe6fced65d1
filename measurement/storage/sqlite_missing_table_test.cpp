// Writes and checks aimed at a table that is not there (dropped by another version, or a file
// that lost it): each fails with its reason, none reports success, and the tables that are
// there keep their rows.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "measurement/base/test_support.h"
#include "measurement/storage/sqlite_store.h"

namespace {

using platform::Value;
using Store = APMSqliteStore;

class SqliteMissingTableTest : public apmtest::MeasurementTest {
 protected:
  // A store with table "t" (k TEXT PRIMARY KEY, n INTEGER NOT NULL) and rows a=1, b=2.
  std::unique_ptr<Store> openWithRows() {
    auto store = Store::initWithDatabasePath((env().roots().home / "db" / "m.sql").string());
    EXPECT_TRUE(store.ok());
    if (!store.ok()) return nullptr;
    auto s = std::move(store).value();
    EXPECT_TRUE(s->ensureTableWithName("t", kColumns, {}).ok());
    EXPECT_TRUE(s->upsertRecord({{"k", "a"}, {"n", 1}}, "t").ok());
    EXPECT_TRUE(s->upsertRecord({{"k", "b"}, {"n", 2}}, "t").ok());
    return s;
  }
  const Store::ColumnInfo kColumns = {
      {"k", "TEXT"}, {"n", "INTEGER NOT NULL"}, {"PRIMARY KEY", "(k)"}};
};

TEST_F(SqliteMissingTableTest, EveryWriteToATableThatIsGoneFailsWithSQLitesReason) {
  auto store = openWithRows();
  ASSERT_TRUE(store);
  Store& s = *store;
  struct Case {
    const char* label;
    std::function<platform::Status()> call;
    const char* says;  // a part of the error's text
  };
  const std::vector<Case> cases = {
      {"validate", [&] { return s.validateTableWithName("gone", {"k"}, {}); },
       "Table does not exist for validate table"},
      {"update a record",
       [&] {
         return s.updateRecord({{"n", 5}}, "gone", "k", "a");
       },
       "no such table: gone"},
      {"update every record", [&] { return s.updateAllRecordsInTableWithName("gone", "n", 5); },
       "no such table: gone"},
      {"delete a record", [&] { return s.deleteRecordFromTableWithName("gone", "k", "a"); },
       "no such table: gone"},
      {"delete every record", [&] { return s.deleteAllRecordsFromTableWithName("gone"); },
       "no such table: gone"},
      {"delete by condition",
       [&] {
         auto deleted = s.deleteRecordsFromTableWithName("gone", "n > ?", {Value(0)});
         return deleted.ok() ? platform::Status() : platform::Status(deleted.error());
       },
       "no such table: gone"},
      {"increase", [&] { return s.increaseColumn("n", 1, "gone", "k = ?", {Value("a")}); },
       "Invalid column or table name"},
      // The table is there but the condition is no SQL.
      {"increase with a broken condition",
       [&] { return s.increaseColumn("n", 1, "t", "k = = ?", {Value("a")}); }, "syntax error"},
      // A list is no column value.
      {"update by a value that cannot be bound",
       [&] {
         return s.updateRecord({{"n", 5}}, "t", "k", Value(platform::List{Value("a")}));
       },
       "Failed to bind parameter of unexpected type to update statement"},
      // A schema change whose first step is refused changes nothing.
      {"ensure with changes but no columns",
       [&] {
         return s.ensureTableWithName("fresh", Store::ColumnInfo{}, {}, {{"n", "INTEGER"}});
       },
       "Received empty elementary column info for ensure table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    platform::Status status = c.call();
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().description.find(c.says), std::string::npos)
        << status.error().description;
  }
  auto rows = s.recordsForQuery("SELECT k, n FROM t ORDER BY k", {});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, (Store::Records{{{"k", "a"}, {"n", 1}}, {{"k", "b"}, {"n", 2}}}));
  EXPECT_FALSE(*s.tableExists("gone"));
  EXPECT_FALSE(*s.tableExists("fresh"));
}

}  // namespace

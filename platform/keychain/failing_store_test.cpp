// A keychain file whose database refuses a write, or whose table lacks what this version
// stores: each call answers an I/O error and the items already kept stay as they were.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/keychain/keychain.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "failing-keychain-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~Folder() { fs::remove_all(path_); }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

Value item(const std::string& account) {
  return Value{
      {kSecClass, kSecClassGenericPassword}, {kSecAttrService, "svc"}, {kSecAttrAccount, account}};
}

Value withData(Value query, const std::string& data) {
  query.set(kSecValueData, Bytes(data.begin(), data.end()));
  return query;
}

Value returnData(Value query) {
  query.set(kSecReturnData, true);
  return query;
}

Value dataOf(const std::string& s) { return Value(Bytes(s.begin(), s.end())); }

void run(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

TEST(FailingKeychainStore, AWriteTheDatabaseRefusesAnswersAnIOErrorAndKeepsTheItems) {
  struct Case {
    const char* name;
    const char* trigger;
    std::function<OSStatus(Keychain&)> act;
  };
  const std::vector<Case> cases = {
      {"an insert", "BEFORE INSERT", [](Keychain& k) { return k.add(withData(item("b"), "new")); }},
      {"an update", "BEFORE UPDATE",
       [](Keychain& k) {
         return k.update(item("a"), Value{{kSecValueData, dataOf("changed")}});
       }},
      {"a removal", "BEFORE DELETE", [](Keychain& k) { return k.remove(item("a")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    const fs::path path = folder / "login.db";
    ASSERT_EQ(makeFileKeychain(path)->add(withData(item("a"), "kept")), errSecSuccess);
    run(path, std::string("CREATE TRIGGER refuse ") + c.trigger +
                  " ON items BEGIN SELECT RAISE(ABORT, 'refused'); END;");

    auto keychain = makeFileKeychain(path);
    EXPECT_EQ(c.act(*keychain), errSecIO);
    Value data;
    ASSERT_EQ(keychain->copyMatching(returnData(item("a")), &data), errSecSuccess);
    EXPECT_EQ(data, dataOf("kept"));
    EXPECT_EQ(keychain->copyMatching(item("b"), nullptr), errSecItemNotFound);

    // Once the database takes writes again, the same call goes through.
    run(path, "DROP TRIGGER refuse;");
    EXPECT_EQ(c.act(*keychain), errSecSuccess);
  }
}

// A file of this version whose table was changed by someone else: nothing can be read or
// written, each call says so, and the file is not touched.
TEST(FailingKeychainStore, ATableWithoutTheColumnsOfThisVersionAnswersIOErrors) {
  Folder folder;
  const fs::path path = folder / "login.db";
  run(path,
      "CREATE TABLE items (id INTEGER PRIMARY KEY, class TEXT NOT NULL, data BLOB NOT NULL);"
      "INSERT INTO items (class, data) VALUES ('genp', x'00');"
      "PRAGMA user_version = 1;");
  auto keychain = makeFileKeychain(path);
  EXPECT_EQ(keychain->add(withData(item("a"), "v")), errSecIO);
  EXPECT_EQ(keychain->copyMatching(item("a"), nullptr), errSecIO);
  EXPECT_EQ(keychain->update(item("a"), Value{{kSecValueData, dataOf("w")}}), errSecIO);
  EXPECT_EQ(keychain->remove(item("a")), errSecIO);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM items", -1, &count, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 1);
  sqlite3_finalize(count);
  sqlite3_close(db);
}

}  // namespace
}  // namespace platform

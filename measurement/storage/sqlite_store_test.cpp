/*
 * Exercises the SQLite store against real files in the fixture's home folder, and checks each
 * promise from outside: by reading bytes, journals and file modes, by a second raw connection, and
 * by the lines the store logs. Tests of stored state usually build the file with openWithRows, act
 * on the store or on the file behind its back, then compare row counts and error texts. Many tests
 * walk a table of cases that share one path, so a case first removes or rebuilds what the one
 * before it left. A store must be closed before its file is altered or reopened as a new one,
 * which is why so many setups end in reset().
 */
#include "measurement/storage/sqlite_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "measurement/base/errors.h"
#include "measurement/base/test_support.h"
#include "testing/scoped_immutable.h"
#include "testing/sqlite_vfs.h"
#include "testing/temp_dir.h"

namespace {

using platform::Bytes;
using platform::Value;
using Store = APMSqliteStore;

// The helpers share one path, so two opens in the same test meet the same file and its rows.
// Stores are opened and used in the test body itself, because statements and transactions check
// that they run on the queue that opened the store.
class SqliteStoreTest : public apmtest::MeasurementTest {
 protected:
  // The "db" folder is not made here. Opening a store creates it, and writeFile creates it for the
  // tests that plant a file before any store has run.
  std::string path() const { return (env().roots().home / "db" / "measurement.sql").string(); }

  // A failed open is reported here without ending the test and gives null, so callers that go on
  // to use the store assert on it first. The error is read only when the result failed.
  std::unique_ptr<Store> open() {
    auto store = Store::initWithDatabasePath(path());
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().description);
    return store.ok() ? std::move(store).value() : nullptr;
  }

  // A store with table "t" (k TEXT PRIMARY KEY, n INTEGER NOT NULL) and rows a=1, b=2, c=3.
  std::unique_ptr<Store> openWithRows() {
    auto store = open();
    EXPECT_TRUE(store->ensureTableWithName("t", kColumns, {}).ok());
    // Upserting makes this repeatable on a file that already holds the table: the keys a, b and c
    // replace their own rows, so a second call still leaves three rows and not six.
    for (auto [k, n] : std::vector<std::pair<const char*, int>>{{"a", 1}, {"b", 2}, {"c", 3}}) {
      EXPECT_TRUE(store->upsertRecord({{"k", k}, {"n", n}}, "t").ok());
    }
    return store;
  }

  // A failed count gives -1, which no table can hold, so a read error fails comparisons such as
  // "equals 0" or "at least 3" instead of passing for an empty table.
  static int64_t count(Store& store, const std::string& table = "t") {
    auto rows = store.rowCountForTableWithName(table);
    return rows.ok() ? *rows : -1;
  }

  // Success becomes the empty string, so one comparison covers both outcomes: a case that expects
  // "" demands success, and one that expects a text demands that exact failure.
  static std::string text(const platform::Status& status) {
    return status.ok() ? "" : status.error().description;
  }
  template <class T>
  static std::string text(const platform::Result<T>& result) {
    return result.ok() ? "" : result.error().description;
  }

  // Two columns and a key constraint: the third pair is not a column, so a table made from this
  // list reports only k and n. The key on k is what makes an upsert replace a row, and NOT NULL on
  // n is what several failing inserts run into.
  const Store::ColumnInfo kColumns = {
      {"k", "TEXT"}, {"n", "INTEGER NOT NULL"}, {"PRIMARY KEY", "(k)"}};
};

// A second connection to the same file, as another process would hold it.
struct RawConnection {
  // It sets no busy timeout, unlike the store, so a statement that meets a lock fails at once
  // instead of waiting. Tests can therefore tell that the store did the waiting.
  explicit RawConnection(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db, Store::kOpenFlags, nullptr);
  }
  // Closing rolls back a transaction that is still open and releases its locks, so the scope of a
  // RawConnection also bounds how long it can stand in the store's way.
  ~RawConnection() { sqlite3_close_v2(db); }
  int exec(const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3* db = nullptr;
};

// The temporary stream is closed at the end of its statement, so the bytes are in the file before
// the caller goes on. An existing file is replaced whole, and empty contents still create a file
// of zero bytes.
void writeFile(const std::string& path, const std::string& contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// A file that is absent reads as the empty string, the same as an empty one, so tests that care
// about the difference ask for existence separately.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first line SQLite's own integrity check reports for a copy of the file at `path`.
std::string integrityReportOfACopy(const std::string& path) {
  // The check runs on a copy because the test later compares the kept file byte for byte with the
  // damaged one, and opening a database can change the file or leave journals beside it.
  const std::string copy = path + ".copy";
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
  std::string report;
  {
    RawConnection raw(copy);
    sqlite3_stmt* statement = nullptr;
    // Damage can show in two ways: as a row of the report, or as a failure to prepare or step when
    // SQLite cannot read the file that far. The second leaves its text in the connection's last
    // error, which is read before the statement is finalized. The statement must end before the
    // connection closes and the copy is removed.
    if (sqlite3_prepare_v2(raw.db, "PRAGMA integrity_check", -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      report = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    } else {
      report = sqlite3_errmsg(raw.db);
    }
    sqlite3_finalize(statement);
  }
  std::filesystem::remove(copy);
  return report;
}

// SQLite's header string is 15 characters followed by a zero byte. Reading just the 15 lets the
// result equal a plain literal. A file that is missing or shorter leaves zero bytes in the string,
// which match no such literal.
std::string readHeader(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string header(15, '\0');
  in.read(header.data(), 15);
  return header;
}

// ---- Opening -------------------------------------------------------------------------------

TEST_F(SqliteStoreTest, DamagedFilesAreKeptAsideAndRecreatedEmpty) {
  // Each case damages the file in its own way, and a null reason means the expected text cannot be
  // written down beforehand: it is taken from SQLite's check of that very file.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    // What the reason logged says; none: what SQLite's own check says of the file.
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"garbage", [](const std::string& p) { writeFile(p, std::string(8192, 'x')); },
       "file is not a database"},
      {"garbage after a valid header",
       [](const std::string& p) { writeFile(p, "SQLite format 3" + std::string(4096, '\x7f')); },
       "file is not a database"},
      // SQLite would take it for a new database; a store never leaves its file empty.
      {"zero bytes", [](const std::string& p) { writeFile(p, ""); }, "the database file is empty"},
      {"overwritten table pages",
       [](const std::string& p) {
         {
           RawConnection raw(p);
           // The page size must be set before the first table is written, since it is fixed from
           // then on. The 50 blobs of 500 bytes make about 25,000 bytes, far more than the part
           // overwritten below.
           raw.exec("PRAGMA page_size=1024");
           raw.exec("CREATE TABLE t (k TEXT, v BLOB)");
           for (int i = 0; i < 50; ++i) {
             raw.exec("INSERT INTO t VALUES ('" + std::to_string(i) + "', zeroblob(500))");
           }
         }
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         // With pages of 1024 bytes, this skips page 1, which holds the header and the schema, and
         // the 4096 bytes of junk cover pages 2 to 5. The file still opens as a database, so only
         // a check of its contents can find the damage.
         f.seekp(1024);
         std::string junk(4096, '\xA5');
         f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       },
       nullptr},
  };
  const std::string aside = path() + ".damaged";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    // An older kept copy, with a journal of its own that must not outlive it.
    writeFile(aside, "an older damaged file");
    writeFile(aside + "-journal", "the older file's journal");
    c.damage(path());
    // The bytes and the reason are taken before the open, because the open moves the file away and
    // puts a new one in its place.
    const std::string damaged = readFile(path());
    const std::string reason = c.reason ? c.reason : integrityReportOfACopy(path());
    logged().clear();

    auto store = open();
    ASSERT_TRUE(store);
    auto exists = store->tableExists("t");
    ASSERT_TRUE(exists.ok());
    // In the case of the overwritten pages the damaged file did hold a table t, so its absence
    // here shows that the store works on a fresh file and not on a repaired one.
    EXPECT_FALSE(*exists);
    EXPECT_TRUE(store->ensureTableWithName("t", kColumns, {}).ok());
    EXPECT_EQ(readHeader(path()), "SQLite format 3");

    EXPECT_EQ(readFile(aside), damaged);
    // SQLite pairs a journal with a database by name alone. An old journal left here could be
    // played into the newly kept copy when somebody opens it, and change the evidence.
    EXPECT_FALSE(std::filesystem::exists(aside + "-journal"));
    const apmtest::LoggedLine* line = logged().find(34023);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, 1);
    ASSERT_GE(line->contexts.size(), 2u);
    EXPECT_EQ(line->contexts[0].text(), path());
    EXPECT_EQ(line->contexts[1].text(), aside);
    ASSERT_GE(line->contexts.size(), 3u);
    EXPECT_NE(line->contexts[2].text().find(reason), std::string::npos)
        << line->contexts[2].text() << "\nexpected: " << reason;
    // A step's own result names nothing of the file.
    EXPECT_EQ(line->contexts[2].text().find("another row available"), std::string::npos);
  }
}

// The journals can hold changes that the main file does not have yet, so they have to travel with
// it, under names that still match the kept file.
TEST_F(SqliteStoreTest, ADamagedFileIsKeptAsideWithTheJournalsBesideIt) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::vector<const char*> journals;
  };
  const Case cases[] = {
      {"no journal", {}},
      {"a rollback journal", {"-journal"}},
      {"a write-ahead log and its index", {"-wal", "-shm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are cleared for all four names, since the previous case leaves its kept copy and
    // journals behind, and one of those could pass for the result of this case.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      fs::remove(path() + suffix);
      fs::remove(path() + ".damaged" + suffix);
    }
    writeFile(path(), "damaged pages");
    // The contents carry the suffix, "log-wal" or "log-shm" for example, so a journal moved to the
    // wrong name shows as well as one that was lost.
    for (const char* suffix : c.journals) writeFile(path() + suffix, std::string("log") + suffix);
    ASSERT_TRUE(Store::keepDamagedDatabaseAside(path(), "checked").ok());
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_EQ(readFile(path() + ".damaged"), "damaged pages");
    for (const char* suffix : c.journals) {
      EXPECT_FALSE(fs::exists(path() + suffix)) << suffix;
      EXPECT_EQ(readFile(path() + ".damaged" + suffix), std::string("log") + suffix);
    }
  }
}

// A folder where the copy or one of its journals would go is someone's: it stays as it is, and
// the damaged file is kept under the next free name with its journals.
TEST_F(SqliteStoreTest, ADamagedFileWhoseCopysNameIsAFolderIsKeptUnderTheNextFreeName) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::vector<const char*> folders;  // beside the database, each holding something
    const char* keptAs;
  };
  // A name is free only when the copy and its journals can all go there. In the third case
  // ".damaged" is a folder, and ".damaged-2" is free itself but its "-shm" name is a folder, so
  // the search goes on to ".damaged-3". The second case shows the same for the first name and its
  // "-wal".
  const Case cases[] = {
      {"a folder named as the copy", {".damaged"}, ".damaged-2"},
      {"a folder named as the copy's log", {".damaged-wal"}, ".damaged-2"},
      {"folders named as two copies", {".damaged", ".damaged-2-shm"}, ".damaged-3"},
      {"no folder", {}, ".damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(path()).parent_path());
    fs::create_directories(fs::path(path()).parent_path());
    // Each folder gets a folder inside it, because an empty one can be deleted by the same call
    // that removes a file. With something in it, its loss is both harder to cause and visible
    // afterwards.
    for (const char* folder : c.folders) fs::create_directories(path() + folder + "/in the way");
    writeFile(path(), "damaged pages");
    writeFile(path() + "-wal", "the damaged file's log");
    logged().clear();

    ASSERT_TRUE(Store::keepDamagedDatabaseAside(path(), "checked").ok());
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_FALSE(fs::exists(path() + "-wal"));
    const std::string kept = path() + c.keptAs;
    EXPECT_EQ(readFile(kept), "damaged pages");
    EXPECT_EQ(readFile(kept + "-wal"), "the damaged file's log");
    for (const char* folder : c.folders) {
      EXPECT_TRUE(fs::is_directory(path() + folder + "/in the way")) << folder;
    }
    const auto* line = logged().find(34023);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, 1);
    ASSERT_GE(line->contexts.size(), 2u);
    EXPECT_EQ(line->contexts[0].text(), path());
    // The log has to name the place really used, not the usual ".damaged", or nobody would find
    // the copy in the cases with a number.
    EXPECT_EQ(line->contexts[1].text(), kept);
  }
}

TEST_F(SqliteStoreTest, ADamagedFileThatCannotBeKeptAsideGoesWithItsJournalsAndSaysWhy) {
  namespace fs = std::filesystem;
  // What is in the way of the copy aside: an earlier copy that cannot be replaced.
  writeFile(path() + ".damaged", "an earlier copy");
  // A file with the immutable flag can be neither replaced nor deleted, even by root, so the move
  // aside fails for certain. Setting the flag needs a privilege and a file system that supports
  // it, hence the skip.
  testkit::ScopedImmutable earlier(path() + ".damaged");
  if (!earlier.set()) GTEST_SKIP() << "this file system or user cannot set the immutable flag";
  writeFile(path(), std::string(8192, 'x'));
  writeFile(path() + "-wal", "an older copy's log");
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->ensureTableWithName("t", kColumns, {}).ok());
  EXPECT_EQ(count(*store), 0);
  // The contents are compared and not the existence, because the fresh database writes a log of
  // its own under this same name once the table is made. The old log must be gone before that, or
  // it would lie beside a database it does not belong to.
  EXPECT_NE(readFile(path() + "-wal"), "an older copy's log");
  const auto* line = logged().find(34023);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, 1);
  EXPECT_NE(line->message.find("could not be kept aside"), std::string::npos) << line->message;
  ASSERT_GE(line->contexts.size(), 3u);
  EXPECT_EQ(line->contexts[0].text(), path());
  // The second context differs from the successful case: there it is the path of the copy, here it
  // is the system's reason for refusing the move, which for an immutable target is EPERM.
  EXPECT_EQ(line->contexts[1].text(), std::strerror(EPERM));
  EXPECT_NE(line->contexts[2].text().find("file is not a database"), std::string::npos);
  earlier.release();
  EXPECT_EQ(readFile(path() + ".damaged"), "an earlier copy");
}

TEST_F(SqliteStoreTest, ADamagedFileThatCanBeNeitherMovedNorDeletedIsLeftAndTheOpenFails) {
  namespace fs = std::filesystem;
  const std::string damaged(8192, 'x');
  writeFile(path(), damaged);
  {
    // The flag is on the folder this time, which blocks renaming and deleting the entries in it
    // while the file itself stays readable and writable. Its contents are therefore checked
    // afterwards as well as its presence. The scope ends the flag before those checks.
    testkit::ScopedImmutable folder(fs::path(path()).parent_path());
    if (!folder.set()) GTEST_SKIP() << "this file system or user cannot set the immutable flag";
    auto store = Store::initWithDatabasePath(path());
    ASSERT_FALSE(store.ok());
    EXPECT_NE(store.error().description.find("file is not a database"), std::string::npos)
        << store.error().description;
    // This outcome has its own log code. The line under 34023 tells that a file was set aside or
    // deleted, and neither happened, so it must be missing.
    EXPECT_TRUE(logged().has(34019));
    EXPECT_FALSE(logged().has(34023));
  }
  EXPECT_EQ(readFile(path()), damaged);
  EXPECT_FALSE(fs::exists(path() + ".damaged"));
}

TEST_F(SqliteStoreTest, BusyDatabaseAtOpenKeepsTheFileAndItsRows) {
  // The temporary store is closed at once, so the file is left with three committed rows and no
  // connection of ours that could conflict with the one below.
  openWithRows().reset();
  // A lock held past the store's wait; with the write-ahead log only a connection in exclusive
  // locking mode keeps readers out.
  {
    RawConnection other(path());
    ASSERT_EQ(other.exec("PRAGMA locking_mode=EXCLUSIVE"), SQLITE_OK);
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    ASSERT_EQ(other.exec("INSERT INTO t VALUES ('held', 0)"), SQLITE_OK);
    // The open waits out the store's busy timeout of 5000 milliseconds before it gives up, so this
    // test takes seconds by design. What matters is that being locked is not taken for damage,
    // which would move a sound file away.
    auto store = Store::initWithDatabasePath(path());
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().domain, kAPMErrorDomain);
    EXPECT_EQ(store.error().code, 3);
    // The context reads operation, SQLite code, then the last mark. The 5 is SQLITE_BUSY, and the
    // operation shows that the lock was met while validating and not in a later statement.
    EXPECT_EQ(APMErrorMonitorContext(store.error()), "validate database,5,A");
    EXPECT_NE(store.error().description.find("sqlite code 5"), std::string::npos);
    other.exec("ROLLBACK");
  }
  auto store = open();
  ASSERT_TRUE(store);
  // The row 'held' was rolled back with the other connection's transaction, so the three original
  // rows are the whole table.
  EXPECT_EQ(count(*store), 3);
}

// The counterpart of the test above: the same kind of lock, but released within the timeout, must
// cost the caller only time and no error.
TEST_F(SqliteStoreTest, ALockAnotherProcessHoldsForAMomentIsWaitedFor) {
  struct Case {
    const char* name;
    const char* lock;  // what the other connection holds
    std::function<bool(Store&)> use;
  };
  const std::vector<Case> cases = {
      {"opening while it writes", "BEGIN EXCLUSIVE", nullptr},
      {"writing while it writes", "BEGIN IMMEDIATE",
       [](Store& store) {
         return store.upsertRecord({{"k", "d"}, {"n", 4}}, "t").ok();
       }},
      {"reading while it commits", "BEGIN EXCLUSIVE",
       [](Store& store) { return count(store) >= 3; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    openWithRows().reset();
    // For the cases that use a store, it is opened before the lock is taken, so that the named
    // operation is the one that meets it. A case without a use leaves the store out, and the open
    // itself has to wait.
    std::unique_ptr<Store> store = c.use ? open() : nullptr;
    RawConnection other(path());
    ASSERT_EQ(other.exec(c.lock), SQLITE_OK);
    // Let go well within the store's wait; how soon does not change the outcome.
    std::thread release([&other] {
      // 300 milliseconds against a timeout of 5000 leaves room for a slow machine. The thread
      // touches only the raw connection, since the store belongs to the queue that opened it, and
      // the main thread leaves that connection alone until the join.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      other.exec("COMMIT");
    });
    if (c.use) {
      EXPECT_TRUE(c.use(*store));
    } else {
      auto opened = Store::initWithDatabasePath(path());
      EXPECT_TRUE(opened.ok()) << text(opened);
      if (opened.ok()) {
        EXPECT_EQ(count(**opened), 3);
      }
    }
    // The join comes after both branches because the thread refers to the raw connection, which
    // ends with this pass of the loop, and because destroying a thread that was not joined ends
    // the process.
    release.join();
  }
}

std::string journalMode(sqlite3* db) {
  std::string mode;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    // The text belongs to the statement and is gone once it is finalized, so it is copied into the
    // string first.
    mode = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  }
  sqlite3_finalize(statement);
  return mode;
}

// Two promises that pull against each other are checked together: commits are cheap because they
// do not wait for the disk, and yet the death of the process loses none of them.
TEST_F(SqliteStoreTest, CommitsPayNoFlushOfTheirOwnAndOutliveTheProcess) {
  namespace fs = std::filesystem;
  // The bound below is a tenth of this, 20 flushes for 200 commits. Even one flush per commit
  // would reach 200, so the test leaves ample room for checkpoints and still tells the two journal
  // modes apart.
  constexpr int kCommits = 200;
  testkit::SqliteTestVfs disk;
  // On the build's own disk, where a flush is real.
  testkit::TempDir folder("store-durability", testkit::onBuildDisk());
  const std::string file = (folder / "measurement.sql").string();
  auto opened = Store::initWithDatabasePath(file);
  ASSERT_TRUE(opened.ok()) << text(opened);
  std::unique_ptr<Store> store = std::move(opened).value();
  ASSERT_TRUE(store->ensureTableWithName("t", kColumns, {}).ok());
  EXPECT_EQ(journalMode(store->sqliteHandle()), "wal");
  // Opening the file, switching its journal mode and creating the table may flush, so the count
  // starts only after them.
  disk.resetSyncs();
  for (int i = 0; i < kCommits; ++i) {
    ASSERT_TRUE(
        store
            ->performTransactionWithError([&] {
              return store->upsertRecord({{"k", "row" + std::to_string(i)}, {"n", i}}, "t").ok();
            })
            .ok());
  }
  // A rollback journal flushes two or three times per commit; the log only at checkpoints.
  EXPECT_LT(disk.syncs(), kCommits / 10) << disk.syncs() << " flushes for " << kCommits;

  // What a killed process leaves: the files as the kernel holds them, the store never closed.
  const fs::path left = folder / "left";
  fs::create_directories(left);
  // The "-shm" file is left out on purpose. It is only an index of the log, and SQLite builds it
  // anew from the log when the next connection opens the database.
  for (const char* suffix : {"", "-wal"}) {
    ASSERT_TRUE(fs::exists(file + suffix)) << suffix;
    fs::copy_file(file + suffix, left / (std::string("measurement.sql") + suffix));
  }
  auto reopened = Store::initWithDatabasePath((left / "measurement.sql").string());
  ASSERT_TRUE(reopened.ok()) << text(reopened);
  // Rows that were still only in the log and not yet in the main file count here too, so the
  // reopened store must have recovered the log and not just read the main file.
  EXPECT_EQ(count(**reopened), kCommits);
  EXPECT_FALSE(logged().has(34023));
}

TEST_F(SqliteStoreTest, WithoutSharedMemoryTheRollbackJournalStaysAndSaysSoOnce) {
  {
    // The limited file system lasts for this block only, so the open after the block runs without
    // the limit. The store falls back because the write-ahead log needs shared memory between
    // connections.
    testkit::SqliteTestVfs noSharedMemory({.sharedMemory = false});
    // The counter hides the fixture's open() inside this loop; openWithRows still reaches it. The
    // second pass opens the same file again, which is what puts "once" to the test.
    for (int open = 0; open < 2; ++open) {
      auto store = openWithRows();
      ASSERT_TRUE(store);
      EXPECT_EQ(journalMode(store->sqliteHandle()), "delete");
      EXPECT_EQ(count(*store), 3);
    }
    std::vector<apmtest::LoggedLine> told;
    for (const auto& line : logged().lines()) {
      if (line.code == 34024) told.push_back(line);
    }
    // Two opens leave one line between them. The rows and the "delete" mode, SQLite's ordinary
    // rollback journal, are checked on both passes, so the silence of the second open does not
    // come from a different outcome.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].level, 4);
    ASSERT_FALSE(told[0].contexts.empty());
    EXPECT_EQ(told[0].contexts[0].text(), path());
  }
  // Where the log can be used, the same file takes it up, rows kept.
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(journalMode(store->sqliteHandle()), "wal");
  EXPECT_EQ(count(*store), 3);
}

TEST_F(SqliteStoreTest, TheDatabaseIsReadableByItsOwnerOnly) {
  auto mode = [](const std::string& p) {
    // The mask keeps the nine permission bits and drops the file type, so the result compares
    // directly with 0600 or 0700. A missing file gives -1 and fails such a comparison instead of
    // looking private.
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  const std::string fresh = (env().roots().home / "private" / "new.sql").string();
  // The folder "private" does not exist before this call, so both modes checked next are the
  // store's own choice. The store is a temporary and is closed by the end of the line.
  ASSERT_TRUE(Store::initWithDatabasePath(fresh).ok());
  EXPECT_EQ(mode(fresh), 0600);
  EXPECT_EQ(mode(std::filesystem::path(fresh).parent_path()), 0700);
  // A file an older run left readable to others is narrowed, its rows kept.
  openWithRows().reset();
  // The mode is widened while no store has the file open, as an older run could have left it, so
  // the next open has something to narrow.
  ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
  // So is an empty rollback journal an older run left beside it, which SQLite leaves in place.
  writeFile(path() + "-journal", "");
  ASSERT_EQ(::chmod((path() + "-journal").c_str(), 0644), 0);
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(mode(path()), 0600);
  // An empty journal holds nothing to roll back, so SQLite does not remove it. If it kept its wide
  // mode, rows written into it later could be read by others.
  EXPECT_EQ(mode(path() + "-journal"), 0600);
  EXPECT_EQ(count(*store), 3);
  // The log and its index hold rows too.
  ASSERT_TRUE(store->upsertRecord({{"k", "d"}, {"n", 4}}, "t").ok());
  EXPECT_EQ(mode(path() + "-wal"), 0600);
  EXPECT_EQ(mode(path() + "-shm"), 0600);
}

// A path that cannot hold a database must be refused without touching what stands there. Treating
// it as damage would move somebody's folder or socket away.
TEST_F(SqliteStoreTest, UnopenablePathIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* domain;  // nullptr: not checked, nor the code
    int64_t code;
    std::string description;  // empty: not checked
  };
  const std::string at = path();
  const std::string folder = std::filesystem::path(at).parent_path().string();
  // The first five cases expect the full text, which names the exact path at fault; in the shared
  // memory case that is the "-shm" name and not the database. The last case leaves the wording
  // open and asks only that the open fails and leaves things as they are.
  const std::vector<Case> cases = {
      // No file can keep a database where something else stands, which says nothing of
      // damage; the store names the place and what stands there. Opening a FIFO would wait
      // for a writer for good, and a device would read as an empty database.
      {"a folder",
       [](const std::string& p) {
         std::filesystem::create_directories(p);
         writeFile(p + "/keep", "x");
       },
       kAPMErrorDomain, 2,
       "Cannot keep a database at " + at + ": it is a folder, not a regular file"},
      {"a socket",
       [](const std::string& p) {
         std::filesystem::create_directories(std::filesystem::path(p).parent_path());
         // Binding creates the socket's file in the folder, and closing the descriptor does not
         // remove it, so it is still standing there when the store tries to open the path.
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // The structure starts zeroed and one byte fewer than its size is copied, so the path
         // ends in a zero byte whatever its length.
         std::strncpy(address.sun_path, p.c_str(), sizeof(address.sun_path) - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << p;
         ::close(fd);
       },
       kAPMErrorDomain, 2,
       "Cannot keep a database at " + at + ": it is a socket, not a regular file"},
      {"a FIFO",
       [](const std::string& p) {
         std::filesystem::create_directories(std::filesystem::path(p).parent_path());
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       kAPMErrorDomain, 2,
       "Cannot keep a database at " + at + ": it is a FIFO, not a regular file"},
      {"a link to a device",
       [](const std::string& p) {
         std::filesystem::create_directories(std::filesystem::path(p).parent_path());
         // The message expected is "a device" although the path itself is a link, so the store has
         // to judge what the link leads to. A check of the link alone would not know it from a
         // link to a regular file.
         std::filesystem::create_symlink("/dev/null", p);
       },
       kAPMErrorDomain, 2,
       "Cannot keep a database at " + at + ": it is a device, not a regular file"},
      {"a FIFO for its shared memory beside a database",
       [](const std::string& p) {
         std::filesystem::create_directories(std::filesystem::path(p).parent_path());
         sqlite3* db = nullptr;
         // A database made by plain SQLite uses a rollback journal and so has no "-shm" file,
         // which leaves that name free for the FIFO. The database is sound, so the refusal can
         // only come from what stands beside it.
         ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE kept (what TEXT)", nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(db);
         ASSERT_EQ(::mkfifo((p + "-shm").c_str(), 0600), 0);
       },
       kAPMErrorDomain, 2,
       "Cannot keep a database at " + at + "-shm: it is a FIFO, not a regular file"},
      // Its folder cannot be made.
      {"a file where its folder should be", [&](const std::string&) { writeFile(folder, "x"); },
       nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This works whether the folder is a folder or, after the last case, a plain file, and it
    // gives each case an empty start.
    std::filesystem::remove_all(folder);
    c.make(at);
    // The type is read without opening anything, which matters for the FIFO. In the last case
    // nothing can exist below a plain file, so the type is "not found" both before and after.
    const auto before = std::filesystem::status(at).type();
    auto store = Store::initWithDatabasePath(at);
    ASSERT_FALSE(store.ok());
    if (c.domain) {
      EXPECT_EQ(store.error().domain, c.domain);
      EXPECT_EQ(store.error().code, c.code);
    }
    if (!c.description.empty()) {
      EXPECT_EQ(store.error().description, c.description);
    }
    EXPECT_EQ(std::filesystem::status(at).type(), before);
    EXPECT_FALSE(std::filesystem::exists(at + Store::kDamagedSuffix));
    EXPECT_FALSE(logged().has(34023));
  }
  // This looks at what the last case left: the plain file in the folder's place must not have been
  // replaced to make room. The case has to stay last for this line to hold.
  EXPECT_TRUE(std::filesystem::is_regular_file(folder));
}

// An immutable file cannot be opened for writing, so the upsert below succeeds only if the open
// cleared the flag first.
TEST_F(SqliteStoreTest, ImmutableFileIsMadeMutableBeforeOpening) {
  openWithRows().reset();
  int fd = ::open(path().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  // The present flags are read first and the new one is added to them, because the second call
  // sets the whole group and would otherwise clear the others. A failure of either step means the
  // test cannot be set up, and it is skipped.
  bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
             (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  ::close(fd);
  if (!set) GTEST_SKIP() << "this file system or user cannot set the immutable flag";
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->upsertRecord({{"k", "d"}, {"n", 4}}, "t").ok());
  EXPECT_EQ(count(*store), 4);
}

TEST_F(SqliteStoreTest, OpeningRefusesAnEmptyPathAndCreatesMissingFolders) {
  auto refused = Store::initWithDatabasePath("");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 1);
  EXPECT_EQ(refused.error().description, "Received empty database path on init");

  // Two levels are missing here, "a" and "b" inside it, so creating only the direct parent would
  // not be enough.
  std::string deep = (env().roots().home / "a" / "b" / "c.sql").string();
  auto store = Store::initWithDatabasePath(deep);
  ASSERT_TRUE(store.ok());
  EXPECT_TRUE(std::filesystem::exists(deep));
}

TEST_F(SqliteStoreTest, CloseAndDeleteRemovesTheFileAndClosedCallsAreRefused) {
  auto store = openWithRows();
  {
    // Another connection keeps the log in place past the store's close; it goes all the same.
    RawConnection other(path());
    // SQLite opens the file and its log only when a statement needs them, so this read is what
    // makes the second connection hold them. Without it the store would be the last user, and its
    // close would remove the log by itself.
    ASSERT_EQ(other.exec("SELECT count(*) FROM t"), SQLITE_OK);
    ASSERT_TRUE(std::filesystem::exists(path() + "-wal"));
    EXPECT_TRUE(store->closeAndDeleteDatabase());
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      EXPECT_FALSE(std::filesystem::exists(path() + suffix)) << suffix;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(path()));
  // The store object outlives its database and its handle is null from here on. The cases below
  // check that each call looks at that before it reaches SQLite.
  EXPECT_EQ(store->sqliteHandle(), nullptr);

  struct Case {
    const char* expected;
    std::function<std::string()> call;
  };
  Store& s = *store;
  // Each text names the operation that was refused, so a wrapper that let an inner call fail for
  // it would show the inner name instead. The arguments are otherwise well formed, which leaves
  // the closed database as the reason.
  const std::vector<Case> cases = {
      {"Execute SQL failed. Database not open.", [&] { return text(s.executeSQL("SELECT 1")); }},
      {"Prepare SQL failed. Database not open.", [&] { return text(s.prepareSQL("SELECT 1")); }},
      {"Query records failed. Database not open.",
       [&] { return text(s.recordsForQuery("SELECT * FROM t", {})); }},
      {"Query numeric result failed. Database not open.",
       [&] { return text(s.numberForQuery("SELECT 1", {})); }},
      {"Upsert record failed. Database not open.",
       [&] {
         return text(s.upsertRecord({{"k", "a"}}, "t"));
       }},
      {"Update record failed. Database not open.",
       [&] {
         return text(s.updateRecord({{"n", 1}}, "t", "k", "a"));
       }},
      {"Increase column failed. Database not open.",
       [&] { return text(s.increaseColumn("n", 1, "t", "1", {})); }},
      {"Delete record failed. Database not open.",
       [&] { return text(s.deleteRecordFromTableWithName("t", "k", "a")); }},
      {"Delete records with condition failed. Database not open.",
       [&] { return text(s.deleteRecordsFromTableWithName("t", "n > 1", {})); }},
      {"Delete all records failed. Database not open.",
       [&] { return text(s.deleteAllRecordsFromTableWithName("t")); }},
      {"Ensure table failed. Database not open.",
       [&] { return text(s.ensureTableWithName("t", "CREATE TABLE t (k)", {"k"}, {})); }},
      {"Validate table failed. Database not open.",
       [&] { return text(s.validateTableWithName("t", {"k"}, {})); }},
      {"Database not open",
       [&] { return text(s.performTransactionWithError([] { return true; })); }},
      {"Statement for query failed. Database not open.",
       [&] { return text(s.statementForQuery("SELECT count(1) FROM t", {})); }},
      {"Table exists failed. Database not open.", [&] { return text(s.tableExists("t")); }},
      {"Table columns failed. Database not open.",
       [&] { return text(s.columnsForTableWithName("t")); }},
      {"Table column info failed. Database not open.",
       [&] { return text(s.columnInfoForTableWithName("t")); }},
      {"Update all records failed. Database not open.",
       [&] { return text(s.updateAllRecordsInTableWithName("t", "n", 1)); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected);
  // Reads asked to run together still run, alone.
  bool ran = false;
  s.performReadsTogether([&] { ran = true; });
  EXPECT_TRUE(ran);
  // An empty block is accepted and does nothing; calling an empty function object would throw.
  s.performReadsTogether(nullptr);
  EXPECT_FALSE(s.inTransaction());
  EXPECT_EQ(s.lastErrorMessage(), std::nullopt);
  EXPECT_TRUE(logged().has(34022));
}

// ---- Tables ------------------------------------------------------------------------------

TEST_F(SqliteStoreTest, AddOnColumnsAreAddedAndRowsKept) {
  openWithRows().reset();
  auto store = open();
  // The table already exists with k and n, so the two names are added to it by altering, in the
  // order of this list, and not by creating it.
  ASSERT_TRUE(
      store->ensureTableWithName("t", kColumns, {{"extra", "TEXT"}, {"more", "INTEGER"}}).ok());
  auto columns = store->columnsForTableWithName("t");
  ASSERT_TRUE(columns.ok());
  EXPECT_EQ(*columns, (std::vector<std::string>{"k", "n", "extra", "more"}));
  auto rows = store->recordsForQuery("SELECT * FROM t ORDER BY k", {});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  // Rows written before the columns existed read as null in them. The record still holds the
  // names, so a caller finds the key with a null value and not a missing key.
  EXPECT_EQ((*rows)[1],
            (Store::Record{{"k", "b"}, {"n", 2}, {"extra", nullptr}, {"more", nullptr}}));
}

// Ensuring a table that exists does not create it but validates it, so these cases decide which
// foreign tables the store will work with.
TEST_F(SqliteStoreTest, ValidationOfAnExistingTable) {
  struct Case {
    const char* name;
    const char* existing;
    std::string error;  // empty: valid
  };
  // An unknown column is harmless when it takes null, since inserts that do not name it leave it
  // null. One that is NOT NULL is refused even with a default, as the last case shows, so the
  // default is not weighed. The order and the types of the known columns do not matter to these
  // cases.
  const std::vector<Case> cases = {
      {"exact", "CREATE TABLE t (k TEXT, n INTEGER NOT NULL, PRIMARY KEY (k))", ""},
      {"missing required column", "CREATE TABLE t (k TEXT)", "Table is missing required columns"},
      {"unknown nullable column", "CREATE TABLE t (k TEXT, n INTEGER NOT NULL, old TEXT)", ""},
      {"unknown NOT NULL column",
       "CREATE TABLE t (k TEXT, n INTEGER NOT NULL, old TEXT NOT NULL DEFAULT '')",
       "Table contains unknown non-optional columns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = open();
    // The cases share one file, so the table of the case before is dropped first, or the next
    // CREATE would fail.
    ASSERT_TRUE(store->executeSQL("DROP TABLE IF EXISTS t").ok());
    ASSERT_TRUE(store->executeSQL(c.existing).ok());
    platform::Status ensured = store->ensureTableWithName("t", kColumns, {});
    EXPECT_EQ(text(ensured), c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(ensured.error().code, 2);
    }
  }
}

TEST_F(SqliteStoreTest, SchemaCallsRefuseWhatNamesNoTableAndLeaveTheTableAlone) {
  auto store = openWithRows();
  Store& s = *store;
  struct Case {
    const char* name;
    std::function<platform::Status()> call;
    const char* error;  // empty: done
  };
  // Each call gets one wrong argument, so the text tells which check answered. The last case is
  // different: it succeeds, and its column without a name is passed over rather than refused.
  const std::vector<Case> cases = {
      {"no columns", [&] { return s.ensureTableWithName("t", Store::ColumnInfo{}, {}); },
       "Received empty elementary column info for ensure table"},
      {"no required columns",
       [&] { return s.ensureTableWithName("t", "CREATE TABLE t (k)", {}, {}); },
       "Received no table columns for ensure table"},
      {"nothing to validate", [&] { return s.validateTableWithName("t", {}, {}); },
       "Received no table columns for validate table"},
      {"no schema", [&] { return s.ensureSchemaOfTableWithName("t", {}, {}); },
       "Received empty column info for ensure table schema"},
      {"schema of a missing table",
       [&] { return s.ensureSchemaOfTableWithName("gone", kColumns, {}); },
       "Table does not exist for ensure table schema"},
      {"rename without a name", [&] { return s.renameTable("", "u"); },
       "Received empty table name for rename table"},
      {"rename to itself", [&] { return s.renameTable("t", "t"); },
       "Received same table names for rename table"},
      {"copy without a name", [&] { return s.copyContentsFromTable("t", ""); },
       "Received empty table name for copy table"},
      {"copy into itself", [&] { return s.copyContentsFromTable("t", "t"); },
       "Received same table names for copy table"},
      {"empty copy without a name", [&] { return s.createEmptyTable("", "t"); },
       "Received empty table name for create empty table"},
      {"empty copy of itself", [&] { return s.createEmptyTable("t", "t"); },
       "Received same table names for create empty table"},
      // An add-on without a name is no column to add.
      {"add-on without a name",
       [&] {
         return s.ensureTableWithName("t", kColumns, {{"", "TEXT"}});
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.call()), c.error);
  }
  // These three look at the table after the whole run: no column was added, no row was lost, and
  // the refused rename left no table u behind.
  EXPECT_EQ(*s.columnsForTableWithName("t"), (std::vector<std::string>{"k", "n"}));
  EXPECT_EQ(count(s), 3);
  EXPECT_FALSE(*s.tableExists("u"));
}

TEST_F(SqliteStoreTest, ARebuildThatCannotTakeTheRowsLeavesTheTableAsItWas) {
  struct Case {
    const char* name;
    const char* existing;
    const char* row;
    Store::ColumnInfo addOn;
    Store::ModifyColumnInfo modify;
    const char* says;
  };
  // The two cases fail at different steps of the rebuild. In the first the new table is made but
  // the row with a null n cannot be copied into a NOT NULL column. In the second the column itself
  // cannot be added, since SQLite's ALTER TABLE refuses a UNIQUE column.
  const std::vector<Case> cases = {
      {"a row breaks the changed column's constraint",
       "CREATE TABLE t (k TEXT, n INTEGER, PRIMARY KEY (k))",
       "INSERT INTO t (k) VALUES ('a')",
       {},
       {{"n", "REAL NOT NULL"}},
       "NOT NULL constraint failed: t.n"},
      {"the changed add-on column cannot be added",
       "CREATE TABLE t (k TEXT, n INTEGER NOT NULL, extra TEXT, PRIMARY KEY (k))",
       "INSERT INTO t (k, n) VALUES ('a', 1)",
       {{"extra", "TEXT"}},
       {{"extra", "INTEGER UNIQUE"}},
       "Cannot add a UNIQUE column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = open();
    ASSERT_TRUE(store->executeSQL("DROP TABLE IF EXISTS t").ok());
    ASSERT_TRUE(store->executeSQL(c.existing).ok());
    ASSERT_TRUE(store->executeSQL(c.row).ok());
    // The names and declared types are kept for comparison afterwards, because a half done rebuild
    // could keep the row count and still leave the new types.
    const auto before = store->columnInfoForTableWithName("t");
    platform::Status rebuilt = store->ensureTableWithName("t", kColumns, c.addOn, c.modify);
    ASSERT_FALSE(rebuilt.ok());
    EXPECT_NE(text(rebuilt).find(c.says), std::string::npos) << text(rebuilt);
    EXPECT_EQ(*store->columnInfoForTableWithName("t"), *before);
    EXPECT_EQ(count(*store), 1);
    // The old table goes by the name t_old during a rebuild. Its absence here, together with the
    // old types and the row in t, shows that the whole rebuild was undone and not only its last
    // step.
    EXPECT_FALSE(*store->tableExists("t_old"));
    EXPECT_FALSE(store->inTransaction());
  }
}

TEST_F(SqliteStoreTest, ChangedColumnTypeRebuildsOnceKeepingRowsAndPrimaryKey) {
  openWithRows().reset();
  auto store = open();
  // The map names only the column that changes; k and the key constraint keep what kColumns says.
  Store::ModifyColumnInfo modify = {{"n", "REAL NOT NULL"}};
  ASSERT_TRUE(store->ensureTableWithName("t", kColumns, {}, modify).ok());

  auto info = store->columnInfoForTableWithName("t");
  ASSERT_TRUE(info.ok());
  // The declared type comes back without its constraint: "REAL NOT NULL" was asked for and "REAL"
  // is reported.
  EXPECT_EQ((*info)["n"], "REAL");
  auto old = store->tableExists("t_old");
  ASSERT_TRUE(old.ok());
  EXPECT_FALSE(*old);
  auto rows = store->recordsForQuery("SELECT k, n FROM t ORDER BY k", {});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  // The row at index 2 is c, stored as the integer 3. Copied into a REAL column it becomes 3.0, so
  // the check of the kind shows that the value was really written again under the new type.
  EXPECT_TRUE((*rows)[2][Value("n")].isDouble());
  EXPECT_EQ((*rows)[2][Value("n")], Value(3.0));

  // The key survived: an upsert of an existing key replaces its row.
  ASSERT_TRUE(store->upsertRecord({{"k", "a"}, {"n", 9.5}}, "t").ok());
  // Had the rebuild dropped the key, the upsert would have added a second row for a and the count
  // would be 4.
  EXPECT_EQ(count(*store), 3);

  // The next open finds the table current and copies nothing.
  store.reset();
  store = open();
  // This counter holds the rows changed since the connection opened. A second rebuild would copy
  // three rows and raise it by at least 3, so an equal value shows that no row was copied.
  int64_t before = sqlite3_total_changes64(store->sqliteHandle());
  ASSERT_TRUE(store->ensureTableWithName("t", kColumns, {}, modify).ok());
  EXPECT_EQ(sqlite3_total_changes64(store->sqliteHandle()), before);
}

TEST_F(SqliteStoreTest, RebuildCopiesColumnsByNameWhenAddOnOrderDiffers) {
  auto store = open();
  Store::ColumnInfo elementary = {{"id", "INTEGER NOT NULL"}};
  // The table starts as id, z. The next call adds b behind them, so its real order is id, z, b
  // while the list given for the rebuild says b, z. A copy by position would then put "zed" under
  // b and "bee" under z.
  ASSERT_TRUE(store->ensureTableWithName("u", elementary, {{"z", "TEXT"}}).ok());
  ASSERT_TRUE(store->ensureTableWithName("u", elementary, {{"b", "TEXT"}, {"z", "TEXT"}}).ok());
  ASSERT_TRUE(store->upsertRecord({{"id", 1}, {"b", "bee"}, {"z", "zed"}}, "u").ok());

  ASSERT_TRUE(store
                  ->ensureTableWithName("u", elementary, {{"b", "TEXT"}, {"z", "TEXT"}},
                                        {{"id", "REAL NOT NULL"}})
                  .ok());
  auto rows = store->recordsForQuery("SELECT id, b, z FROM u", {});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], (Store::Record{{"id", 1.0}, {"b", "bee"}, {"z", "zed"}}));
}

// ---- Statements --------------------------------------------------------------------------

TEST_F(SqliteStoreTest, MoreThanOneStatementIsRefused) {
  auto store = openWithRows();
  // Both statements are valid and would delete rows, so a count that is still 3 afterwards shows
  // that the refusal came before the first of them ran, and not after it.
  const std::string two = "DELETE FROM t; DELETE FROM t WHERE k='a'";
  std::vector<std::string> errors = {
      text(store->prepareSQL(two)),
      text(store->executeSQL(two)),
      text(store->recordsForQuery("SELECT * FROM t; DELETE FROM t", {})),
      text(store->numberForQuery("SELECT 1; DELETE FROM t", {})),
  };
  for (const auto& e : errors) EXPECT_EQ(e, "Query contained more than one SQL statement.");
  EXPECT_EQ(count(*store), 3);
  // Trailing blanks are not a second statement.
  EXPECT_TRUE(store->executeSQL("DELETE FROM t WHERE k='a';  \n").ok());
  EXPECT_EQ(count(*store), 2);
}

// A text with its values written into it differs for each value, and caching those would let the
// cache grow without end. Texts with placeholders, or with no condition, repeat and are worth
// keeping.
TEST_F(SqliteStoreTest, StatementsAreCachedOnlyForPlaceholdersOrTextsWithoutCondition) {
  struct Case {
    std::string query;
    platform::List parameters;
    bool cached;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM t WHERE k=?", {Value("a")}, true},
      {"SELECT count(1) FROM t", {}, true},
      {"SELECT * FROM t WHERE k='a'", {}, false},
      {"select * from t where n = 2", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto store = openWithRows();
    // The helper's own statements may already be in the cache, so only the growth is measured.
    // Three runs of a cached text add one entry, and three of an uncached text add none.
    size_t before = store->cachedStatementCountForTesting();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->recordsForQuery(c.query, c.parameters).ok());
    EXPECT_EQ(store->cachedStatementCountForTesting() - before, c.cached ? 1u : 0u);
  }
  auto store = openWithRows();
  // A placeholder without a value would be read as null by SQLite and match nothing. The store
  // refuses the call instead of answering with no rows.
  EXPECT_EQ(text(store->recordsForQuery("SELECT * FROM t WHERE k=?", {})),
            "Received empty parameters");
}

TEST_F(SqliteStoreTest, ACachedQueryCanRunInsideItsOwnRowFilter) {
  auto store = openWithRows();
  const std::string query = "SELECT k FROM t WHERE n >= ? ORDER BY k";
  std::vector<size_t> inner;
  // The outer query is still in the middle of its rows when the filter runs the same text. If both
  // used the one cached statement, the inner call would bind 3 and reset it, and the outer loop
  // would lose its place.
  auto rows = store->recordsForQuery(query, {Value(1)}, [&](size_t, const Store::Record&) {
    auto nested = store->recordsForQuery(query, {Value(3)});
    // The inner query matches only c, so it gives one row each time, and it runs once per outer
    // row, which makes three ones. The 99 marks a failed call, so that it cannot pass for an empty
    // result.
    inner.push_back(nested.ok() ? nested->size() : 99);
    return true;
  });
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 3u);
  EXPECT_EQ(inner, (std::vector<size_t>{1, 1, 1}));
}

// The statements the connection still holds prepared.
int preparedStatements(Store& store) {
  // SQLite keeps the list of a connection's statements, and cached ones are on it as well as those
  // in use. Tests therefore compare two counts and do not expect a fixed number.
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(store.sqliteHandle(), nullptr); s;
       s = sqlite3_next_stmt(store.sqliteHandle(), s))
    ++n;
  return n;
}

TEST_F(SqliteStoreTest, AnEndedStatementIsResetForTheNextCallerWhicheverWayItEnds) {
  const std::string query = "SELECT k FROM t WHERE n >= ? ORDER BY k";
  struct Case {
    const char* name;
    std::function<void(Store&, APMSqliteStatement&)> end;
  };
  // All three ways must lead to the same end. The last one moves the statement into a local that
  // is destroyed as the function returns.
  const std::vector<Case> cases = {
      {"given back", [](Store& s, APMSqliteStatement& st) { s.cleanUpStatement(std::move(st)); }},
      {"replaced by another", [](Store&, APMSqliteStatement& st) { st = APMSqliteStatement(); }},
      {"destroyed", [](Store&, APMSqliteStatement& st) { APMSqliteStatement gone(std::move(st)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = openWithRows();
    auto first = store->statementForQuery(query, {Value(2)});
    ASSERT_TRUE(first.ok());
    sqlite3_stmt* handle = first->get();
    // Left half read: the statement is still busy with its first row.
    ASSERT_EQ(sqlite3_step(handle), SQLITE_ROW);
    c.end(*store, *first);
    // The holder must test false after each way of ending, so it can neither be used again nor end
    // the statement a second time.
    EXPECT_FALSE(*first);
    const int prepared = preparedStatements(*store);
    // The next caller gets the same statement from the first row, with only its own value bound.
    auto rows = store->recordsForQuery(query, {Value(1)});
    ASSERT_TRUE(rows.ok());
    // Three rows need both halves of the clean-up: with the old value 2 still bound there would be
    // two rows, b and c, and without a reset the read would not start at a.
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ(rows->front().at(Value("k")), Value("a"));
    EXPECT_EQ(preparedStatements(*store), prepared);
    auto again = store->statementForQuery(query, {Value(3)});
    ASSERT_TRUE(again.ok());
    // The same pointer shows that the statement came back from the cache and was not prepared
    // again, so the results above do describe the statement that was left half read.
    EXPECT_EQ(again->get(), handle);
  }
}

TEST_F(SqliteStoreTest, AStatementGivenBackOutsideTheCacheIsFinalizedAndAStrangerIsReported) {
  auto store = openWithRows();
  const std::string cachedQuery = "SELECT count(1) FROM t";
  auto cached = store->statementForQuery(cachedQuery);
  ASSERT_TRUE(cached.ok());
  // The pointer is kept only to be compared later. The cache owns the statement, and giving it
  // back leaves it prepared.
  sqlite3_stmt* inCache = cached->get();
  store->cleanUpStatement(std::move(*cached));
  const int prepared = preparedStatements(*store);

  // A statement of a text the cache does not keep is finalized when given back.
  auto literal = store->statementForQuery("SELECT * FROM t WHERE k='a'");
  ASSERT_TRUE(literal.ok());
  // The literal text adds one prepared statement while it is held, and giving it back must bring
  // the number down again. A cached statement would leave the number where it was.
  EXPECT_EQ(preparedStatements(*store), prepared + 1);
  store->cleanUpStatement(std::move(*literal));
  EXPECT_EQ(preparedStatements(*store), prepared);
  EXPECT_FALSE(logged().has(34016));

  // One prepared apart under a cached text is reported, and the cache keeps its own.
  auto stranger = store->prepareSQL(cachedQuery);
  ASSERT_TRUE(stranger.ok());
  // Two statements can exist for one text; the cache knows its own by the pointer and not by the
  // text.
  ASSERT_NE(stranger->get(), inCache);
  store->cleanUpStatement(std::move(*stranger));
  const auto* line = logged().find(34016);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, 5);
  EXPECT_EQ(line->message, "Statement is not the same one in the cache");
  // The stranger was finalized and did not replace the cached statement. The next line confirms
  // this by asking for the text again and getting the first pointer.
  EXPECT_EQ(preparedStatements(*store), prepared);
  EXPECT_EQ(store->statementForQuery(cachedQuery)->get(), inCache);
  EXPECT_EQ(count(*store), 3);
}

// ---- Rows --------------------------------------------------------------------------------

TEST_F(SqliteStoreTest, TextsWithoutAStatementAndValuesThatCannotBeBoundAreRefused) {
  auto store = openWithRows();
  Store& s = *store;
  // The statement takes two values, so the cases that pass two fail for the kind of a value and
  // not for their number. It is a DELETE, so if one ran with a value missing, the count below
  // could show it.
  const std::string twoPlaceholders = "DELETE FROM t WHERE k=? OR k=?";
  struct Case {
    const char* name;
    std::function<std::string()> call;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"only a comment", [&] { return text(s.numberForQuery("-- nothing to run", {})); },
       "Received empty SQL string to prepare"},
      {"only a comment to execute", [&] { return text(s.executeSQL("/* nothing to run */")); },
       "Execute SQL statement failed. Statement is NULL."},
      {"more values than placeholders",
       [&] {
         return text(s.statementForQuery("SELECT * FROM t WHERE k=?", {"a", "b"}));
       },
       "\"bind values\" failed with sqlite code 25"},
      // The first call left the statement in the cache; the second binds the cached one.
      {"more values than placeholders again",
       [&] {
         // The store must refuse on the path that finds the statement already prepared just as on
         // the one that prepares it. The 25 is SQLITE_RANGE, SQLite's answer to a placeholder
         // number that does not exist.
         return text(s.statementForQuery("SELECT * FROM t WHERE k=?", {"a", "b"}));
       },
       "\"bind values\" failed with sqlite code 25"},
      {"a date",
       [&] {
         return text(s.statementForQuery(twoPlaceholders, {platform::Date{5}, "a"}));
       },
       "\"bind values\""},
      {"a list",
       [&] {
         return text(s.statementForQuery(twoPlaceholders, {"a", Value::list({1})}));
       },
       "\"bind values\""},
      {"no statement to bind to", [&] { return text(s.bindValues({"a"}, nullptr)); },
       "Failed to bind to NULL statement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.call().find(c.says), std::string::npos) << c.call();
  }
  EXPECT_EQ(count(s), 3);
  EXPECT_TRUE(Store::valueAtColumn(0, nullptr).isNull());
}

TEST_F(SqliteStoreTest, AFailedStatementIsAnsweredWithSQLitesOwnMessage) {
  struct Case {
    const char* sql;
    const char* message;
  };
  // One failure comes at preparing, the missing table, and two come at running: a row without its
  // required n, and a second row for the key a.
  const std::vector<Case> cases = {
      {"SELECT * FROM gone", "no such table: gone"},
      {"INSERT INTO t (k) VALUES ('d')", "NOT NULL constraint failed: t.n"},
      {"INSERT INTO t (k, n) VALUES ('a', 9)", "UNIQUE constraint failed: t.k"},
  };
  auto store = openWithRows();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    platform::Status status = store->executeSQL(c.sql);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, 3);
    EXPECT_NE(status.error().description.find(c.message), std::string::npos)
        << status.error().description;
    // The description wraps SQLite's words in the store's own text, while this call gives them
    // bare. It is asked right after the failure because the next statement on the connection would
    // replace the message.
    EXPECT_EQ(store->lastErrorMessage(), c.message);
  }
  EXPECT_EQ(count(*store), 3);
}

TEST_F(SqliteStoreTest, AColumnWithoutANameIsLeftOutOfItsRow) {
  auto store = openWithRows();
  auto rows = store->recordsForQuery("SELECT k AS \"\", n FROM t WHERE k=?", {"b"});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  // Dropping the value does not fail the query: the rest of the row is still returned, and only a
  // log line tells that something was left out.
  EXPECT_EQ(rows->front(), (Store::Record{{"n", 2}}));
  const auto* line = logged().find(34004);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, 4);
}

TEST_F(SqliteStoreTest, CallsThatNameNothingAreRefusedWithTheirText) {
  auto store = openWithRows();
  Store& s = *store;
  struct Case {
    const char* expected;
    std::function<std::string()> call;
  };
  // The record is complete and valid, so where it is passed, the refusal can only be for the name
  // left out.
  const Store::Record row{{"k", "z"}, {"n", 9}};
  const std::vector<Case> cases = {
      {"Received empty SQL string to prepare", [&] { return text(s.prepareSQL("")); }},
      {"Received empty SQL string to execute", [&] { return text(s.executeSQL("")); }},
      {"Received nil transaction block", [&] { return text(s.performTransactionWithError({})); }},
      {"Received empty table name for ensure table",
       [&] { return text(s.ensureTableWithName("", kColumns, {})); }},
      {"Received empty table name for ensure table",
       [&] { return text(s.ensureTableWithName("", "CREATE TABLE u (k)", {"k"}, {})); }},
      {"Received empty create statement for ensure table",
       [&] { return text(s.ensureTableWithName("u", "", {"k"}, {})); }},
      {"Received empty table name for validate table",
       [&] { return text(s.validateTableWithName("", {"k"}, {})); }},
      {"Received empty table name for ensure table schema",
       [&] { return text(s.ensureSchemaOfTableWithName("", kColumns, {})); }},
      {"Received empty table name for table exists", [&] { return text(s.tableExists("")); }},
      {"Received empty table name for drop table", [&] { return text(s.dropTableWithName("")); }},
      {"Received empty table name for table columns",
       [&] { return text(s.columnsForTableWithName("")); }},
      {"Received empty table name for table column info",
       [&] { return text(s.columnInfoForTableWithName("")); }},
      {"Received empty table name for row count",
       [&] { return text(s.rowCountForTableWithName("")); }},
      {"Received empty record for upsert", [&] { return text(s.upsertRecord({}, "t")); }},
      {"Received empty table name for upsert", [&] { return text(s.upsertRecord(row, "")); }},
      {"Empty record for update", [&] { return text(s.updateRecord({}, "t", "k", "a")); }},
      {"Empty table name for update", [&] { return text(s.updateRecord(row, "", "k", "a")); }},
      {"Empty column name for update", [&] { return text(s.updateRecord(row, "t", "", "a")); }},
      {"Empty table name for update",
       [&] { return text(s.updateAllRecordsInTableWithName("", "n", 1)); }},
      {"Empty column name for update",
       [&] { return text(s.updateAllRecordsInTableWithName("t", "", 1)); }},
      {"Nil column value for update",
       [&] { return text(s.updateAllRecordsInTableWithName("t", "n", Value())); }},
      {"Empty table name for increase column",
       [&] { return text(s.increaseColumn("n", 1, "", "1", {})); }},
      {"Empty column name for increase column",
       [&] { return text(s.increaseColumn("", 1, "t", "1", {})); }},
      {"Received empty table name for delete record",
       [&] { return text(s.deleteRecordFromTableWithName("", "k", "a")); }},
      {"Received empty column for delete record",
       [&] { return text(s.deleteRecordFromTableWithName("t", "", "a")); }},
      {"Received nil value for delete record",
       [&] { return text(s.deleteRecordFromTableWithName("t", "k", Value())); }},
      {"Received empty table name for delete record",
       [&] { return text(s.deleteRecordsFromTableWithName("", "n > 0", {})); }},
      {"Received empty condition for delete record",
       [&] { return text(s.deleteRecordsFromTableWithName("t", "", {})); }},
      {"Received empty table name for delete all records",
       [&] { return text(s.deleteAllRecordsFromTableWithName("")); }},
      {"Received empty query for records for query",
       [&] { return text(s.recordsForQuery("", {})); }},
      {"Received empty filter for selecting records",
       [&] { return text(s.recordsForQuery("SELECT * FROM t", {}, nullptr)); }},
      {"Received empty query to get numeric result",
       [&] { return text(s.numberForQuery("", {})); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected);
  // Several of these calls would change rows if the missing argument were ignored. A delete
  // without its condition, for one, would empty the table.
  EXPECT_EQ(count(s), 3);
  EXPECT_FALSE(*s.tableExists("u"));
}

TEST_F(SqliteStoreTest, ValuesRoundTripByKind) {
  struct Case {
    const char* name;
    Value stored;
    Value read;
  };
  const std::vector<Case> cases = {
      {"text", Value("héllo"), Value("héllo")},
      {"largest integer", Value(INT64_MAX), Value(INT64_MAX)},
      {"negative integer", Value(int64_t{-7}), Value(int64_t{-7})},
      {"double", Value(2.5), Value(2.5)},
      {"true", Value(true), Value(int64_t{1})},
      {"false", Value(false), Value(int64_t{0})},
      {"data", Value(Bytes{0, 1, 2, 255}), Value(Bytes{0, 1, 2, 255})},
      {"empty data", Value(Bytes{}), Value(Bytes{})},
      {"null", Value(), Value()},
  };
  auto store = open();
  // The column x has no declared type, so SQLite stores what it is given. A typed column could
  // convert a value, and the test would then check SQLite's conversion instead of the store's
  // binding.
  ASSERT_TRUE(store->executeSQL("CREATE TABLE v (k TEXT PRIMARY KEY, x)").ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store->upsertRecord({{"k", c.name}, {"x", c.stored}}, "v").ok());
    auto rows = store->recordsForQuery("SELECT x FROM v WHERE k=?", {Value(c.name)});
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    const Value& read = (*rows)[0][Value("x")];
    // The strict comparison matters for the booleans, which must come back as the integers 1 and
    // 0, and for empty data, which must stay data and not turn into null.
    EXPECT_TRUE(read.identical(c.read)) << read.description();
  }
}

TEST_F(SqliteStoreTest, RecordsWithUnsupportedValuesAreNotWritten) {
  const std::vector<Value> unsupported = {
      Value(platform::Date{1.0}),
      Value::list({Value(1)}),
      Value{{"nested", 1}},
      Value(platform::Int64List{1, 2}),
  };
  auto store = openWithRows();
  // Inserting and updating refuse with different texts and log codes, so both are tried with each
  // value, and the log is cleared first so that one value's line cannot serve for the next.
  for (const auto& value : unsupported) {
    SCOPED_TRACE(value.description());
    logged().clear();
    platform::Status upserted = store->upsertRecord({{"k", "z"}, {"n", value}}, "t");
    EXPECT_EQ(text(upserted), "Record has value of unexpected type");
    EXPECT_TRUE(logged().has(34020));
    platform::Status updated = store->updateRecord({{"n", value}}, "t", "k", "a");
    EXPECT_EQ(text(updated), "Failed to bind parameter of unexpected type to update statement");
    EXPECT_TRUE(logged().has(34021));
  }
  auto rows = store->recordsForQuery("SELECT k, n FROM t ORDER BY k", {});
  ASSERT_TRUE(rows.ok());
  // Neither the new key z nor a changed n for a is here, so the refusals came before anything was
  // written.
  EXPECT_EQ(*rows, (Store::Records{
                       {{"k", "a"}, {"n", 1}}, {{"k", "b"}, {"n", 2}}, {{"k", "c"}, {"n", 3}}}));
}

TEST_F(SqliteStoreTest, RowFilterStopsReading) {
  auto store = openWithRows();
  const std::string query = "SELECT k FROM t ORDER BY k";
  // Refusing the very first row ends the reading with an empty but successful result. That is the
  // case logged under 34005, and the next query, which keeps two rows, must not log it.
  auto none = store->recordsForQuery(query, {}, [](size_t, const Store::Record&) { return false; });
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(logged().has(34005));

  logged().clear();
  std::vector<size_t> seen;
  auto two = store->recordsForQuery(query, {}, [&](size_t index, const Store::Record& row) {
    seen.push_back(index);
    return row.at(Value("k")) != Value("c");
  });
  ASSERT_TRUE(two.ok());
  // The filter is asked about c at index 2 and says no, so it has seen three rows while two are
  // kept: the row that stops the reading is not part of the result.
  EXPECT_EQ(two->size(), 2u);
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2}));
  EXPECT_FALSE(logged().has(34005));

  EXPECT_EQ(text(store->recordsForQuery("DELETE FROM t", {})), "Received invalid select query");
}

TEST_F(SqliteStoreTest, NumbersFromQueries) {
  auto store = openWithRows();
  ASSERT_TRUE(store->executeSQL("CREATE TABLE e (n INTEGER)").ok());
  struct Case {
    const char* query;
    Value value;
    int64_t errorCode;  // 0: no error
  };
  // The answers separate three kinds of nothing: an aggregate over an empty table gives one row
  // holding null, which is a valid result; a text is not a number, code 1; and no row at all is an
  // error, code 3.
  const std::vector<Case> cases = {
      {"SELECT MAX(n) FROM t", Value(3), 0},   {"SELECT MAX(n) FROM e", Value(), 0},
      {"SELECT avg(n) FROM t", Value(2.0), 0}, {"SELECT k FROM t WHERE k='a'", Value(), 1},
      {"SELECT n FROM e", Value(), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto number = store->numberForQuery(c.query, {});
    ASSERT_EQ(number.ok(), c.errorCode == 0);
    if (number.ok()) {
      EXPECT_TRUE(number->identical(c.value)) << number->description();
    } else {
      EXPECT_EQ(number.error().code, c.errorCode);
    }
  }
}

TEST_F(SqliteStoreTest, IncreaseUpdateAndDelete) {
  auto store = openWithRows();
  ASSERT_TRUE(store->executeSQL("CREATE TABLE r (k TEXT, x REAL)").ok());
  // The bound value and the literal in the condition work together: a goes from 1 to 11 and b from
  // 2 to 12, while c stays at 3 until the update sets it to 100.
  EXPECT_TRUE(store->increaseColumn("n", 10, "t", "k=? OR k='b'", {Value("a")}).ok());
  // The check looks at the column's declared type and not at its values, since this table has no
  // rows.
  EXPECT_EQ(text(store->increaseColumn("x", 1, "r", "1", {})), "Column type is not integer.");
  EXPECT_EQ(text(store->increaseColumn("nope", 1, "t", "1", {})), "Invalid column or table name");
  EXPECT_EQ(text(store->increaseColumn("n", 1, "t", "", {})),
            "Empty condition for increase column");

  EXPECT_TRUE(store->updateRecord({{"n", 100}}, "t", "k", "c").ok());
  EXPECT_EQ(text(store->updateRecord({{"n", 1}}, "t", "k", Value())),
            "Nil column value for update");
  auto rows = store->recordsForQuery("SELECT n FROM t ORDER BY k", {});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, (Store::Records{{{"n", 11}}, {{"n", 12}}, {{"n", 100}}}));

  auto deleted = store->deleteRecordsFromTableWithName("t", "n > ?", {Value(11)});
  ASSERT_TRUE(deleted.ok());
  // The values are 11, 12 and 100, and the comparison is strict, so two rows go and a stays for
  // the delete by key that follows.
  EXPECT_EQ(*deleted, 2);
  EXPECT_TRUE(store->deleteRecordFromTableWithName("t", "k", "a").ok());
  EXPECT_EQ(count(*store), 0);
  auto counted = store->rowCountForTableWithName("t", "k", Value("a"));
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(*counted, 0);
}

// ---- Transactions ------------------------------------------------------------------------

TEST_F(SqliteStoreTest, TransactionCommitsOrRollsBack) {
  struct Case {
    const char* name;
    bool answer;
    int64_t rowsAfter;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"commit", true, 1, ""},
      {"rollback", false, 3, "Transaction failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    auto store = openWithRows();
    platform::Status done = store->performTransactionWithError([&] {
      EXPECT_TRUE(store->deleteRecordFromTableWithName("t", "k", "a").ok());
      EXPECT_TRUE(store->deleteAllRecordsFromTableWithName("t").ok());
      EXPECT_TRUE(store->upsertRecord({{"k", "new"}, {"n", 0}}, "t").ok());
      return c.answer;
    });
    EXPECT_EQ(text(done), c.error);
    // Committed, only the row "new" is left, which makes 1; rolled back, the three rows return,
    // which also proves that the delete by key and the delete of all rows were undone together.
    EXPECT_EQ(count(*store), c.rowsAfter);
    EXPECT_FALSE(store->inTransaction());
  }
}

TEST_F(SqliteStoreTest, ExceptionInTransactionRollsBackAndGoesOn) {
  auto store = openWithRows();
  // The return type is written out because the body has no return statement to deduce it from, and
  // the block has to answer a bool.
  auto failing = [&]() -> bool {
    EXPECT_TRUE(store->deleteAllRecordsFromTableWithName("t").ok());
    throw std::runtime_error("boom");
  };
  EXPECT_THROW((void)store->performTransactionWithError(failing), std::runtime_error);
  EXPECT_EQ(count(*store), 3);
  EXPECT_FALSE(store->inTransaction());
}

TEST_F(SqliteStoreTest, NestedTransactionIsRefusedAndOuterOneCommits) {
  auto store = openWithRows();
  platform::Status inner;
  platform::Status outer = store->performTransactionWithError([&] {
    EXPECT_TRUE(store->deleteRecordFromTableWithName("t", "k", "a").ok());
    inner = store->performTransactionWithError([&] {
      ADD_FAILURE() << "a nested block ran";
      return true;
    });
    // The refused inner call must neither end nor roll back the outer transaction, since the outer
    // delete is still uncommitted at this point.
    EXPECT_TRUE(store->inTransaction());
    return true;
  });
  EXPECT_TRUE(outer.ok());
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.error().code, 3);
  EXPECT_EQ(inner.error().description, "Failed to begin transaction");
  // One of three rows was deleted by the outer block, so 2 shows that its work was committed in
  // spite of the failure inside.
  EXPECT_EQ(count(*store), 2);
}

TEST_F(SqliteStoreTest, ReadsRunTogetherSeeOneStateOfTheFileAndEndTheirTransaction) {
  auto store = openWithRows();
  RawConnection other(path());
  std::vector<int64_t> counts;
  int otherWrite = SQLITE_OK;
  store->performReadsTogether([&] {
    EXPECT_TRUE(store->inTransaction());
    // This first read fixes the state the transaction sees, because a deferred transaction takes
    // its view of the file when it first reads and not when it begins. It has to come before the
    // other connection's write.
    counts.push_back(count(*store));
    // Another connection's write goes to the log meanwhile; the reads keep the state they
    // began with.
    otherWrite = other.exec("DELETE FROM t WHERE k='c'");
    counts.push_back(count(*store));
  });
  EXPECT_EQ(otherWrite, SQLITE_OK);
  EXPECT_EQ(counts, (std::vector<int64_t>{3, 3}));
  EXPECT_FALSE(store->inTransaction());
  // The delete by the other connection shows only now, which proves that the equal counts came
  // from the shared transaction and not from a write that failed.
  EXPECT_EQ(count(*store), 2);
  EXPECT_EQ(other.exec("DELETE FROM t WHERE k='a'"), SQLITE_OK);
  EXPECT_EQ(count(*store), 1);

  // A block that throws still gives the lock up.
  EXPECT_THROW(store->performReadsTogether([] { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_FALSE(store->inTransaction());
  EXPECT_TRUE(store->upsertRecord({{"k", "d"}, {"n", 4}}, "t").ok());
}

TEST_F(SqliteStoreTest, ReadsRunTogetherInsideATransactionLeaveItOpen) {
  auto store = openWithRows();
  int64_t seen = -1;
  platform::Status outer = store->performTransactionWithError([&] {
    EXPECT_TRUE(store->deleteRecordFromTableWithName("t", "k", "a").ok());
    // Since a transaction is already open, the block runs inside it and sees its uncommitted
    // delete: 2 rows, where a separate view of the file would have given 3.
    store->performReadsTogether([&] { seen = count(*store); });
    EXPECT_TRUE(store->inTransaction());
    return false;
  });
  EXPECT_EQ(text(outer), "Transaction failed");
  EXPECT_EQ(seen, 2);
  // The outer answer of false still undoes the delete, which it could not if the reads had
  // committed the transaction on their way out.
  EXPECT_EQ(count(*store), 3);
}

TEST_F(SqliteStoreTest, FailedCommitIsRolledBackSoLaterTransactionsWork) {
  auto store = open();
  // SQLite leaves foreign keys unchecked by default, and the setting belongs to the connection. It
  // has no effect inside a transaction, so it is made before the first one.
  ASSERT_TRUE(store->executeSQL("PRAGMA foreign_keys=ON").ok());
  ASSERT_TRUE(store->executeSQL("CREATE TABLE p (id INTEGER PRIMARY KEY)").ok());
  ASSERT_TRUE(store
                  ->executeSQL("CREATE TABLE c (pid INTEGER REFERENCES p(id) DEFERRABLE "
                               "INITIALLY DEFERRED)")
                  .ok());
  // The constraint is deferred, so the insert of a child without its parent succeeds and the block
  // answers true. The commit is what fails, and SQLite then leaves the transaction open, so the
  // store has to roll it back itself.
  platform::Status failed = store->performTransactionWithError([&] {
    return store->upsertRecord({{"pid", 42}}, "c").ok();
  });
  EXPECT_EQ(text(failed), "Failed to end transaction");
  EXPECT_FALSE(store->inTransaction());
  EXPECT_EQ(count(*store, "c"), 0);
  // With the parent written in the same transaction the commit can pass. It could not even begin
  // if the failed one were still open, because transactions do not nest.
  EXPECT_TRUE(store
                  ->performTransactionWithError([&] {
                    return store->upsertRecord({{"id", 42}}, "p").ok() &&
                           store->upsertRecord({{"pid", 42}}, "c").ok();
                  })
                  .ok());
  EXPECT_EQ(count(*store, "c"), 1);
}

}  // namespace

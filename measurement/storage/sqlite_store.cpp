/*
 * Keeps records in one SQLite file: opens and checks it, brings tables to the expected columns,
 * and reads and writes rows keyed by column name. A file judged damaged is set aside and replaced
 * on opening, while a busy or full one is reported and left in place. Row methods build SQL text,
 * take a prepared statement from a cache keyed by that text, bind values and step it; the
 * statement handle gives itself back when it ends. Errors come from the connection's last result,
 * so they are built before the next SQLite call. Statements and transactions must run on the
 * store's queue.
 */
#include "measurement/storage/sqlite_store.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "measurement/base/errors.h"
#include "measurement/base/file_locations.h"
#include "measurement/base/monitor.h"
#include "measurement/storage/database_internal.h"
#include "platform/foundation/files.h"
#include "platform/foundation/format.h"

namespace fs = std::filesystem;
using platform::Error;
using platform::Result;
using platform::Status;
using platform::Value;

namespace {

// The codes used here sort failures: 1 for an argument or text the store refuses, 2 for a database
// that is not open or a table that does not fit, 3 for a failed transaction. failureMeansDamage()
// reads code 2 as a sign of damage, so a new error needs the right code.
Error storeError(int64_t code, const std::string& description) {
  return apm_errorWithCode(code, description);
}

// The errno value comes in as an argument, so the text describes the failure the caller saved, not
// whatever errno holds by now. With ENOENT the text reads: Cannot read attributes of "/x/m.sql":
// No such file or directory.
Error fileError(int code, const std::string& what, const std::string& path) {
  return Error("NSPOSIXErrorDomain", code, what + " \"" + path + "\": " + std::strerror(code),
               Value{{"NSFilePath", path}});
}

template <class... A>
void monitorLog(int64_t level, int64_t code, std::string_view message, A&&... contexts) {
  APMMonitor::shared()->logWithLevel(level, code, message, std::forward<A>(contexts)...);
}

// The file system's immutable flag, the stand-in for the platform's immutable attribute.
// A file system without the flag reports it as clear.
Result<bool> isImmutable(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_CLOEXEC keeps the descriptor out of
  // child processes.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fileError(errno, "Cannot read attributes of", path);
  int flags = 0;
  int rc = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  // Saved before close(), which may overwrite errno.
  int code = errno;
  ::close(fd);
  if (rc != 0) {
    // These codes mean that the file system does not know the request, which counts as "not
    // immutable"; other codes are real failures and go to the caller.
    if (code == ENOTTY || code == ENOTSUP || code == EINVAL) return false;
    return fileError(code, "Cannot read attributes of", path);
  }
  return (flags & FS_IMMUTABLE_FL) != 0;
}

// Writes the flags back only when the immutable bit is set, and changes that bit alone, so the
// file's other attributes stay. Unlike isImmutable(), it reports a file system without such flags
// as an error; the deleting callers ignore that and let the deletion itself decide.
Status clearImmutable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fileError(errno, "Cannot change attributes of", path);
  int flags = 0;
  int rc = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  if (rc == 0 && (flags & FS_IMMUTABLE_FL)) {
    flags &= ~FS_IMMUTABLE_FL;
    rc = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  // After a successful ioctl this value means nothing; it is used only when rc tells of a failure.
  int code = errno;
  ::close(fd);
  if (rc != 0) return fileError(code, "Cannot change attributes of", path);
  return {};
}

// Whether another process holds a lock on the file (SQLite's locks are POSIX record locks).
bool lockedByAnotherProcess(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A file that cannot be opened counts as unlocked; the caller's later steps then meet the same
  // obstacle and report it.
  if (fd < 0) return false;
  struct flock lock {};
  // F_GETLK places no lock: it asks whether this one could be placed. A write lock conflicts with
  // shared and exclusive locks alike, so another process that is only reading shows up too. With
  // no conflict the kernel sets l_type to F_UNLCK.
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file, SQLite's lock bytes far past its end included
  const bool locked = ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  ::close(fd);
  return locked;
}

// Has to name the same types as the switch in bindValues(). The row methods ask here first, so a
// record holding a list, for example, is refused before a statement is prepared for it.
bool isBindable(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null:
    case Value::Type::Bool:
    case Value::Type::Int:
    case Value::Type::Double:
    case Value::Type::String:
    case Value::Type::Bytes:
      return true;
    default:
      return false;
  }
}

// A plain text search without regard to word borders: "WHERE" is also found inside a longer name.
// Its caller uses the answer only to decide whether a statement is worth caching, so a chance
// match costs one more prepare and nothing else.
bool containsNoCase(const std::string& text, const std::string& word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    // The cast matters: toupper() is undefined for negative values, which plain char can give for
    // bytes outside ASCII.
    return std::toupper(static_cast<unsigned char>(a)) ==
           std::toupper(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
  // A text shorter than the prefix cannot match, and the check keeps text[i] below within range.
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// Without a space find() gives npos and substr() takes the whole text: "INTEGER NOT NULL" becomes
// "INTEGER", and "TEXT" stays "TEXT".
std::string firstWord(const std::string& type) { return type.substr(0, type.find(' ')); }

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Stands in a column list where a column name would, so that {"PRIMARY KEY", "(k)"} joins into the
// table constraint "PRIMARY KEY (k)". Code that treats the list as real columns has to skip this
// entry.
constexpr const char* kPrimaryKey = "PRIMARY KEY";

// SQLite's own verdict that the file is damaged or is no database at all; only then may the
// file be thrown away.
bool isDamagedCode(int code) {
  // Extended codes carry the primary code in their low byte. SQLITE_CORRUPT_INDEX is 779, and 779
  // & 0xff is 11, SQLITE_CORRUPT.
  int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace

// ---- APMSqliteStatement ------------------------------------------------------------------

APMSqliteStatement::APMSqliteStatement(APMSqliteStatement&& other) noexcept
    : store_(other.store_),
      statement_(other.statement_),
      query_(std::move(other.query_)),
      cached_(other.cached_) {
  // The source must let go of both pointers: its destructor calls end() as well, and the same
  // statement would otherwise be given back twice.
  other.statement_ = nullptr;
  other.store_ = nullptr;
}

APMSqliteStatement& APMSqliteStatement::operator=(APMSqliteStatement&& other) noexcept {
  if (this != &other) {
    // Gives back the statement held so far before taking the other one; overwriting the pointer
    // would leak it or leave a cached one busy.
    end();
    store_ = other.store_;
    statement_ = other.statement_;
    query_ = std::move(other.query_);
    cached_ = other.cached_;
    other.statement_ = nullptr;
    other.store_ = nullptr;
  }
  return *this;
}

APMSqliteStatement::~APMSqliteStatement() { end(); }

// The store decides whether the statement is reset for reuse or finalized. Clearing the pointers
// makes a second call do nothing, so an explicit end() followed by the destructor is fine. The
// store is held as a raw pointer and so has to outlive its statements, even though its database
// may be closed earlier.
void APMSqliteStatement::end() {
  if (statement_ && store_) store_->endStatement(statement_, query_, cached_);
  statement_ = nullptr;
  store_ = nullptr;
}

// ---- Opening and closing -----------------------------------------------------------------

Result<std::unique_ptr<APMSqliteStore>> APMSqliteStore::initWithDatabasePath(
    const std::string& databasePath) {
  if (databasePath.empty()) return storeError(1, "Received empty database path on init");
  // The same store object serves both attempts below, since a failed attempt leaves it without an
  // open handle.
  std::unique_ptr<APMSqliteStore> store(new APMSqliteStore(databasePath));
  OpenFailure failure = OpenFailure::None;
  Status opened = store->openAndValidateDatabase(&failure);
  if (opened.ok()) return store;
  // A busy, locked, full or unreadable database still holds the user's rows: keep it.
  if (failure != OpenFailure::Damaged) return opened.error();
  // The file must not be open while it is moved or deleted. The failing paths of
  // openAndValidateDatabase() have closed it already, or had not opened it yet, and closing again
  // does nothing.
  store->closeDatabase();
  // If the damaged file can be neither set aside nor deleted, its path is still taken, and the
  // caller gets the first error, which tells what was wrong with the file.
  if (!keepDamagedDatabaseAside(databasePath, opened.error().localizedDescription()).ok()) {
    return opened.error();
  }
  // This attempt is the last: whatever stops it goes to the caller, even a second verdict of
  // damage, so opening cannot loop.
  Status reopened = store->openAndValidateDatabase(&failure);
  if (!reopened.ok()) return reopened.error();
  return store;
}

APMSqliteStore::~APMSqliteStore() { closeDatabase(); }

// The order matters: paths and attributes are checked before SQLite touches the file, permissions
// are narrowed before the contents are read, and the integrity check comes before the switch of
// journal mode. The failure kind starts as Other, so an early return makes the caller keep the
// file; only the places that recognise damage change it.
Status APMSqliteStore::openAndValidateDatabase(OpenFailure* failure) {
  *failure = OpenFailure::Other;
  // A folder, a FIFO or a device where the database or its journals go keeps nothing, and no
  // fresh file can take its place: the store is unusable, and says where and why. SQLite
  // itself would wait on a FIFO or take a device for an empty database.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    // The empty suffix gives the database itself: "/x/m.sql", then "/x/m.sql-journal",
    // "/x/m.sql-wal" and "/x/m.sql-shm".
    const std::string file = databasePath_ + suffix;
    if (const std::string kind = platform::files::notAFile(file); !kind.empty()) {
      return storeError(
          2, "Cannot keep a database at " + file + ": it is " + kind + ", not a regular file");
    }
  }
  std::error_code ec;
  // With an error code given, exists() does not throw; a path that cannot be examined reads as
  // absent, and the steps that follow report the trouble.
  if (fs::exists(databasePath_, ec)) {
    struct stat st;
    if (::stat(databasePath_.c_str(), &st) != 0) {
      return fileError(errno, "Cannot read attributes of", databasePath_);
    }
    // SQLite would take an empty file for a new database; a store never leaves its file empty
    // once it has opened it, so this one lost what it held. Unless another process is making
    // it at this moment: its lock says so, and SQLite waits for it.
    if (S_ISREG(st.st_mode) && st.st_size == 0 && !lockedByAnotherProcess(databasePath_)) {
      *failure = OpenFailure::Damaged;
      return damageError("the database file is empty");
    }
    // An immutable file cannot be opened for writing, so the attribute has to go before SQLite
    // opens it.
    Result<bool> immutable = isImmutable(databasePath_);
    if (!immutable.ok()) return immutable.error();
    if (*immutable) {
      Status cleared = clearImmutable(databasePath_);
      if (!cleared.ok()) return cleared;
    }
  } else {
    // SQLite creates files but no folders, so the parent has to be there first.
    Status created = platform::files::createDirectories(fs::path(databasePath_).parent_path());
    if (!created.ok()) return created;
  }

  int rc = sqlite3_open_v2(databasePath_.c_str(), &handle_, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    // Built before closeDatabase(), because the text comes from the handle. sqlite3_open_v2()
    // normally hands out a handle even when it fails, and that one needs closing too.
    Error error = databaseError("initialize sqlite handle");
    if (isDamagedCode(rc)) *failure = OpenFailure::Damaged;
    closeDatabase();
    return error;
  }
  // Another process on the same file (a tool, a test) holds its lock only for a moment: wait
  // for it rather than take "locked" for a failure.
  sqlite3_busy_timeout(handle_, kBusyTimeoutMilliseconds);
  // The user's data is the user's alone, also in a file an older run made readable to others;
  // SQLite gives its journals the mode of the database.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string file = databasePath_ + suffix;
    struct stat st;
    // The mask 077 picks the bits of group and others. For mode 0644 it gives 044, so the mode
    // becomes 0644 & 0600 = 0600. A side file that does not exist fails stat() and is passed over.
    if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      ::chmod(file.c_str(), st.st_mode & 0600);
    }
  }

  // A failure here is only logged: the database works without the exclusion, and refusing to open
  // would cost more than it saves.
  Status excluded = APMExcludeFilePathFromBackup(databasePath_);
  if (!excluded.ok()) {
    monitorLog(4, 34017, "Failed to exclude database file from backup", excluded.error());
  }

  Status valid = validateDatabase(failure);
  if (!valid.ok()) {
    closeDatabase();
    return valid;
  }
  // Returns no status, since a refused log leaves a working database in its former journal mode.
  useWriteAheadLog();
  *failure = OpenFailure::None;
  return {};
}

void APMSqliteStore::useWriteAheadLog() {
  // With the write-ahead log a commit appends to the log without a flush of its own and
  // survives the process being killed; the log is flushed at checkpoints, so a power loss can
  // cost the last commits but never the file's consistency.
  std::string mode;
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(handle_, "PRAGMA journal_mode=WAL", -1, &statement, nullptr);
  if (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    if (text) mode = reinterpret_cast<const char*>(text);
  }
  // The text was copied into mode before this, because finalizing the statement frees the buffer
  // it pointed to.
  sqlite3_finalize(statement);
  if (mode == "wal") {
    sqlite3_exec(handle_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    return;
  }
  // A full device refuses the switch too; the write that fails next says why.
  if (lastFailureWasNoSpaceLeft()) return;
  // A file system without shared memory (or a file another process keeps in its own mode)
  // refuses the log: the rollback journal, flushed at every commit, stays in use.
  static std::mutex mutex;
  // Shared by the stores of the process and guarded by the mutex, so that a path opened again and
  // again is reported once. insert() gives false in its second member when the path was already
  // there.
  static std::set<std::string> told;
  std::lock_guard lock(mutex);
  if (!told.insert(databasePath_).second) return;
  monitorLog(4, 34024,
             "Cannot use the write-ahead log; every commit is flushed through the rollback "
             "journal. Path, journal mode",
             databasePath_, mode.empty() ? std::string(sqlite3_errmsg(handle_)) : mode);
}

// A healthy file answers the integrity check with a single row holding "ok". Other answers are
// split in two: damage, after which the file may be replaced, and the rest, such as a lock that
// did not clear in time, after which it must be kept.
Status APMSqliteStore::validateDatabase(OpenFailure* failure) {
  if (!handle_) return storeError(2, "Validate database failed. Database not open.");
  sqlite3_stmt* statement = nullptr;
  // For a file that is no database this call can already fail. Then there is no report, and the
  // connection's own error both describes and sorts the failure.
  int rc = sqlite3_prepare_v2(handle_, "PRAGMA integrity_check", -1, &statement, nullptr);
  bool valid = false;
  // What the check itself reported, when it answered with rows other than "ok".
  std::string report;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      valid = sqlite3_column_count(statement) == 1 && text &&
              std::strcmp(reinterpret_cast<const char*>(text), "ok") == 0;
      // Rows other than "ok" are the check's list of damage: the first few say enough.
      for (int row = 0; !valid && rc == SQLITE_ROW && row < kIntegrityReportRows; ++row) {
        // The first pass reads the row that the step above already fetched, so the first finding
        // is not lost. Findings are joined as "first; second", up to kIntegrityReportRows of them.
        text = sqlite3_column_text(statement, 0);
        if (!report.empty()) report += "; ";
        report += text ? reinterpret_cast<const char*>(text) : "(no text)";
        rc = sqlite3_step(statement);
      }
      // The last step may have left a row, the end or an error in rc. Since damage was reported,
      // the code is set outright, and the sorting below does not depend on where the loop stopped.
      if (!valid) rc = SQLITE_CORRUPT;
    } else if (rc == SQLITE_DONE) {
      // A check that ends without a row has not confirmed the file, so it counts as damage as
      // well.
      report = "the integrity check gave no answer";
      rc = SQLITE_CORRUPT;
    }
  }
  Status result;
  if (!valid) {
    // A step's own result ("another row available") says nothing of the file: the report does.
    result = report.empty() ? databaseError("validate database") : damageError(report);
    // rc settles it when the check gave a verdict; otherwise the connection is asked. SQLITE_BUSY,
    // for example, gives Other, and the file stays.
    int code = rc == SQLITE_CORRUPT ? rc : sqlite3_extended_errcode(handle_);
    *failure = isDamagedCode(code) ? OpenFailure::Damaged : OpenFailure::Other;
  }
  // Finalized only now, since a further call on the connection may replace the error read above.
  sqlite3_finalize(statement);
  return result;
}

// Statements that callers still hold may be among these. They carry cached_ = true, and
// endStatement(), finding no entry for them, leaves them alone; emptying the map together with the
// finalizing is what makes that work.
void APMSqliteStore::finalizeAndClearStatements() {
  for (auto& [query, statement] : cache_) sqlite3_finalize(statement);
  cache_.clear();
}

// May be called repeatedly: without a handle it does nothing. The cache is emptied here too, which
// matters because statementForQuery() looks there before it checks the handle.
void APMSqliteStore::closeDatabase() {
  if (!handle_) return;
  finalizeAndClearStatements();
  // close_v2 lets statements still held by callers end later without leaking the connection.
  int rc = sqlite3_close_v2(handle_);
  if (rc != SQLITE_OK) monitorLog(1, 34018, "Failed to close database. Got error code", rc);
  // From here on the methods that check the handle answer "Database not open" instead of using a
  // closed connection.
  handle_ = nullptr;
}

// Closes first, so that no connection of this store keeps writing to files that are being removed.
// The store object remains but has no open database.
bool APMSqliteStore::closeAndDeleteDatabase() {
  closeDatabase();
  return storage::db::deleteDatabaseFiles(databasePath_);
}

bool storage::db::deleteDatabaseFiles(const std::string& path) {
  std::error_code ec;
  // A database that is not there counts as deleted.
  if (!fs::exists(path, ec)) return true;
  (void)clearImmutable(path);
  // The database goes first and its journals only after that succeeded: if it cannot be deleted,
  // it keeps the log that may hold its latest commits.
  Status removed = APMDeleteFile(path);
  if (!removed.ok()) {
    monitorLog(1, 34019, "Failed to delete database. Error", removed.error());
    return false;
  }
  // A journal left beside a new, empty file would be replayed into it.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    fs::remove(path + suffix, ec);
  }
  return true;
}

// Success means that the path is free for a new database: nothing was there, the damaged file was
// kept elsewhere, or it was deleted as the last resort. An error comes back only when the deletion
// fails as well. The reason is used for the log alone.
Status APMSqliteStore::keepDamagedDatabaseAside(const std::string& path,
                                                const std::string& reason) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  (void)clearImmutable(path);
  auto aside = platform::files::keepDamagedDatabase(path);
  if (aside.ok()) {
    monitorLog(1, 34023,
               "Database file is damaged. Kept it aside and starting a new one. Path, kept as, "
               "reason",
               path, aside->string(), reason);
    return {};
  }
  // Taken from the failed attempt to keep the file, so that the final message tells why that did
  // not work, even though the deletion then succeeded.
  const auto moveError = static_cast<int>(aside.error().userInfo["NSPOSIXErrorCode"].asInt());
  Status removed = APMDeleteFile(path);
  if (!removed.ok()) {
    monitorLog(1, 34019, "Failed to delete database. Error", removed.error());
    return removed;
  }
  for (const char* suffix : {"-journal", "-wal", "-shm"}) fs::remove(path + suffix, ec);
  monitorLog(1, 34023,
             "Database file is damaged and could not be kept aside. Deleted it and starting a "
             "new one. Path, error, reason",
             path, std::string(std::strerror(moveError)), reason);
  return {};
}

// Lack of space is ruled out first, because a full device can stop table creation on a sound file.
// Code 2 counts as damage at once; other errors count only if the connection's latest code says
// so. Ask before making another SQLite call, which would change that code.
bool APMSqliteStore::failureMeansDamage(const Error& error) const {
  if (isNoSpaceLeftError(error)) return false;
  return error.code == 2 || (handle_ && isDamagedCode(sqlite3_extended_errcode(handle_)));
}

// Damage sends the file aside. Otherwise it stays, except for an empty one left by a device
// without space.
Status APMSqliteStore::settleFileAfterFailedTables(const std::string& path, bool damaged,
                                                   bool noSpaceLeft) {
  if (damaged) {
    return keepDamagedDatabaseAside(path, "Failed to create or validate required database tables");
  }
  std::error_code ec;
  // An empty file would be judged damaged by the next openAndValidateDatabase(). Removing it lets
  // that opening start from a missing file instead. A file with content is kept, however little
  // space there is.
  if (noSpaceLeft && fs::is_regular_file(path, ec) && fs::file_size(path, ec) == 0 && !ec) {
    storage::db::deleteDatabaseFiles(path);
  }
  return {};
}

// ---- Errors ------------------------------------------------------------------------------

Error APMSqliteStore::databaseError(const std::string& operation) const {
  // Reads the connection's latest error, so it has to be called right after the failing call,
  // before a reset, finalize or rollback. In a return statement that holds by itself: the error is
  // built before local statements are destroyed. Without a handle the description is empty.
  Error error = apm_errorWithCode(3, errorDescriptionForDatabaseOperation(operation),
                                  monitorContextForDatabaseOperation(operation));
  if (lastFailureWasNoSpaceLeft()) markNoSpaceLeft(error);
  return error;
}

bool APMSqliteStore::lastFailureWasNoSpaceLeft() const {
  if (!handle_) return false;
  // Reduced to the primary code, so the extended forms of an I/O error are recognised too.
  const int primary = sqlite3_errcode(handle_) & 0xff;
  if (primary == SQLITE_FULL) return true;
  // SQLite names only a short write SQLITE_FULL; a quota, or space that ran out while it
  // grew a file, comes as an I/O error with the system's own code.
  const int system = sqlite3_system_errno(handle_);
  // The system's code counts only together with an I/O error; on its own it could stem from some
  // earlier call.
  return primary == SQLITE_IOERR && (system == ENOSPC || system == EDQUOT);
}

// Looks at the mark carried by the error itself, so it still answers rightly after the connection
// has moved on to other calls.
bool APMSqliteStore::isNoSpaceLeftError(const Error& error) {
  return error.userInfo[Value(kNoSpaceLeftKey)].asBool();
}

void APMSqliteStore::markNoSpaceLeft(Error& error) const {
  // Besides marking this error, it leaves a note for performTransactionWithError(), which clears
  // the flag before its block and reads it afterwards. A block that returns just false can thus
  // still be reported as out of space.
  refusedForSpace_ = true;
  error.userInfo.set(Value(kNoSpaceLeftKey), Value(true));
}

void APMSqliteStore::markNoSpaceLeft(Error& error, const std::string& what) const {
  // Replaces the text but keeps the code. The new error carries no mark yet, which is why the
  // other overload runs last.
  error = storeError(error.code, what + ": " + kNoSpaceLeftText);
  markNoSpaceLeft(error);
}

// Names SQLITE_CORRUPT itself instead of asking the connection, whose last code may be "row" or
// "done" after an integrity check, or which may not exist yet. An empty file gives: Database
// operation "validate database" failed with sqlite code 11 and error message "the database file is
// empty".
Error APMSqliteStore::damageError(const std::string& report) const {
  return apm_errorWithCode(
      3,
      platform::format("Database operation \"%@\" failed with sqlite code %d and error message "
                       "\"%@\"",
                       "validate database", SQLITE_CORRUPT, report),
      monitorContextForDatabaseOperation("validate database", SQLITE_CORRUPT));
}

std::string APMSqliteStore::errorDescriptionForDatabaseOperation(
    const std::string& operation) const {
  if (!handle_) return {};
  return platform::format(
      "Database operation \"%@\" failed with sqlite code %d and error message "
      "\"%@\"",
      operation, sqlite3_errcode(handle_), sqlite3_errmsg(handle_));
}

// Without a handle there is no code to report, and 0 stands in its place.
std::string APMSqliteStore::monitorContextForDatabaseOperation(const std::string& operation) const {
  return monitorContextForDatabaseOperation(operation, handle_ ? sqlite3_errcode(handle_) : 0);
}

std::string APMSqliteStore::monitorContextForDatabaseOperation(const std::string& operation,
                                                               int code) const {
  // The last field is "A" when this process may write the file and "NA" when it may not or the
  // file is missing: "validate database,11,A".
  bool writable = ::access(databasePath_.c_str(), W_OK) == 0;
  return platform::format("%@,%d,%@", operation.empty() ? "Unknown operation" : operation, code,
                          writable ? "A" : "NA");
}

// An empty optional means that no database is open. With one open there is a text even after
// success, so a value here is no proof of a failure. It is copied because SQLite reuses its
// buffer.
std::optional<std::string> APMSqliteStore::lastErrorMessage() const {
  if (!handle_) {
    monitorLog(1, 34022, "Failed to get last error message. Database not open");
    return std::nullopt;
  }
  return std::string(sqlite3_errmsg(handle_));
}

// ---- Statements --------------------------------------------------------------------------

Result<APMSqliteStatement> APMSqliteStore::statementForQuery(const std::string& query) {
  return statementForQuery(query, {});
}

Result<APMSqliteStatement> APMSqliteStore::statementForQuery(
    const std::string& query, const platform::List& parameterValues) {
  // The cache has no lock of its own; keeping callers on the queue is what protects it and the
  // statements in it.
  platform::assertOnQueue(queue_, "APMSqliteStore statement");
  auto cached = cache_.find(query);
  // A cached statement still being stepped by an outer reader cannot be shared.
  if (cached != cache_.end() && !sqlite3_stmt_busy(cached->second)) {
    // Wrapped before binding, so that an early return on a failed bind still resets the statement
    // and clears what was bound.
    APMSqliteStatement statement(this, cached->second, query, true);
    if (!parameterValues.empty()) {
      Status bound = bindValues(parameterValues, statement.get());
      if (!bound.ok()) return bound.error();
    }
    return statement;
  }
  if (!handle_) return storeError(2, "Statement for query failed. Database not open.");
  // Looks for the character anywhere in the text. Values are therefore to be passed through "?"
  // parameters, and a text containing one needs at least one value when it is first prepared.
  bool placeholders = query.find('?') != std::string::npos;
  if (placeholders && parameterValues.empty()) return storeError(1, "Received empty parameters");
  Result<APMSqliteStatement> prepared = prepareSQL(query);
  if (!prepared.ok()) return prepared.error();
  APMSqliteStatement statement = std::move(prepared).value();
  // SQL made up only of spaces or comments prepares without an error but yields no statement.
  if (!statement) return storeError(1, "Received empty SQL string to prepare");
  // Texts with literal values in a condition change from call to call: not worth keeping.
  if (cached == cache_.end() && (placeholders || !containsNoCase(query, "WHERE"))) {
    // "DELETE FROM t" and "DELETE FROM t WHERE k=?" are kept, "DELETE FROM t WHERE n > 5" is not.
    // While a cached statement is busy, the second one for the same text stays out of the map and
    // is finalized when it ends.
    cache_[query] = statement.get();
    // Belongs with the map entry: after the database closes, this flag alone tells endStatement()
    // that the pointer was already finalized.
    statement.cached_ = true;
  }
  if (!parameterValues.empty()) {
    // A failed bind leaves the new statement in the cache; it is reset on return and can serve the
    // next call.
    Status bound = bindValues(parameterValues, statement.get());
    if (!bound.ok()) return bound.error();
  }
  return statement;
}

// Taking the statement by value makes the caller move it in, so no usable handle stays behind.
void APMSqliteStore::cleanUpStatement(APMSqliteStatement statement) { statement.end(); }

// Gives a statement back in one of three ways: the one in the cache is reset for reuse, an
// uncached one is finalized, and a cached one whose entry is gone is left untouched.
void APMSqliteStore::endStatement(sqlite3_stmt* statement, const std::string& query, bool cached) {
  auto entry = cache_.find(query);
  if (entry != cache_.end()) {
    if (entry->second == statement) {
      // The reset ends a read that stopped early and with it the lock it held. Clearing the
      // bindings keeps one call's values from reaching the next user of the same text.
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
      return;
    }
    // Reached by the extra statement made while the cached one was busy. The entry stays as it is,
    // and the extra one is finalized below.
    monitorLog(5, 34016, "Statement is not the same one in the cache");
  }
  // A cached statement missing from the cache was finalized when the database closed.
  if (!cached) sqlite3_finalize(statement);
}

Result<APMSqliteStatement> APMSqliteStore::prepareSQL(const std::string& sql) {
  platform::assertOnQueue(queue_, "APMSqliteStore statement");
  if (sql.empty()) return storeError(1, "Received empty SQL string to prepare");
  if (!handle_) return storeError(2, "Prepare SQL failed. Database not open.");
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  // The length is given explicitly, and tail then points into the same buffer, just behind the
  // first statement.
  int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &statement, &tail);
  if (rc != SQLITE_OK) {
    Error error = databaseError("prepare statement");
    // The statement is null after a failed prepare, and finalizing null does nothing.
    sqlite3_finalize(statement);
    return error;
  }
  const char* end = sql.data() + sql.size();
  while (tail && tail < end && std::isspace(static_cast<unsigned char>(*tail))) ++tail;
  // Only spaces may follow: "SELECT 1;  " passes, "DROP TABLE a; DROP TABLE b" is refused before
  // either part runs. A comment after the semicolon counts as more text and is refused too.
  if (tail && tail < end) {
    sqlite3_finalize(statement);
    return storeError(1, "Query contained more than one SQL statement.");
  }
  return APMSqliteStatement(this, statement, sql, false);
}

// Goes past the cache, which suits schema changes and copies that run once. No values can be bound
// on this path, so they would have to stand in the text.
Status APMSqliteStore::executeSQL(const std::string& sql) {
  if (sql.empty()) return storeError(1, "Received empty SQL string to execute");
  if (!handle_) return storeError(2, "Execute SQL failed. Database not open.");
  Result<APMSqliteStatement> prepared = prepareSQL(sql);
  if (!prepared.ok()) return prepared.error();
  return executeSQLStatement(std::move(prepared).value());
}

// Steps once and expects the end, so it fits statements that return no rows; one that yields a row
// would be reported as an error. It owns the statement, which is ended on return.
Status APMSqliteStore::executeSQLStatement(APMSqliteStatement statement) {
  if (!statement) return storeError(1, "Execute SQL statement failed. Statement is NULL.");
  if (!handle_) return storeError(2, "Execute SQL statement failed. Database not open.");
  int rc = sqlite3_step(statement.get());
  if (rc == SQLITE_DONE) return {};
  return databaseError("execute statement");
}

Status APMSqliteStore::bindValues(const platform::List& values, sqlite3_stmt* statement) {
  if (!statement) return storeError(1, "Failed to bind to NULL statement");
  // A shorter list than last time leaves the remaining parameters NULL rather than holding old
  // values.
  sqlite3_clear_bindings(statement);
  Status result;
  for (size_t i = 0; i < values.size(); ++i) {
    const Value& value = values[i];
    // SQLite counts parameters from 1, so values[0] goes to the first "?".
    int index = static_cast<int>(i + 1);
    // Stays in place for a type without a case below, so a list is reported as a failed bind
    // instead of being stored as NULL.
    int rc = SQLITE_MISMATCH;
    switch (value.type()) {
      case Value::Type::Null:
        rc = sqlite3_bind_null(statement, index);
        break;
      case Value::Type::Bool:
        // SQLite has no boolean type: true is stored as 1 and reads back through valueAtColumn()
        // as an integer.
        rc = sqlite3_bind_int64(statement, index, *value.boolIf() ? 1 : 0);
        break;
      case Value::Type::Int:
        rc = sqlite3_bind_int64(statement, index, *value.intIf());
        break;
      case Value::Type::Double:
        rc = sqlite3_bind_double(statement, index, *value.doubleIf());
        break;
      case Value::Type::String: {
        const std::string& text = *value.stringIf();
        // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's list may go away before the
        // statement is stepped. The explicit size keeps zero bytes inside the text.
        rc = sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
      }
      case Value::Type::Bytes: {
        const platform::Bytes& bytes = *value.bytesIf();
        // An empty buffer has no address; a zero-length blob keeps it a blob, not NULL.
        rc = bytes.empty() ? sqlite3_bind_zeroblob(statement, index, 0)
                           : sqlite3_bind_blob64(statement, index, bytes.data(), bytes.size(),
                                                 SQLITE_TRANSIENT);
        break;
      }
      default:
        break;
    }
    // Keeps the first failure, while the loop goes on through the remaining values.
    if (rc != SQLITE_OK && result.ok()) result = databaseError("bind values");
  }
  return result;
}

// Follows the type of the stored value, not the column's declared type, so one column can give
// different types from row to row. The statement must stand on a row.
Value APMSqliteStore::valueAtColumn(int column, sqlite3_stmt* statement) {
  if (!statement) return Value();
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return Value(static_cast<int64_t>(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_column_text(statement, column);
      // Asked after the text was fetched: fetching may convert the value, and the size has to be
      // that of the converted form.
      int size = sqlite3_column_bytes(statement, column);
      return Value(std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(statement, column));
      int size = sqlite3_column_bytes(statement, column);
      // A stored empty blob reads back as empty data, not as a missing value.
      if (!data || size <= 0) return Value(platform::Bytes{});
      return Value(platform::Bytes(data, data + size));
    }
    default:
      return Value();
  }
}

// ---- Transactions ------------------------------------------------------------------------

bool APMSqliteStore::execTransactionText(const char* sql) {
  // Runs outside the statement cache. A false result carries no reason; it stays in the
  // connection, where lastFailureWasNoSpaceLeft() can find it if asked at once.
  platform::assertOnQueue(queue_, "APMSqliteStore transaction");
  return handle_ && sqlite3_exec(handle_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool APMSqliteStore::beginTransaction() {
  // Exclusive from the start, so a conflict with another writer shows here, after the busy
  // timeout, and not halfway through the block's writes.
  return execTransactionText("BEGIN EXCLUSIVE TRANSACTION");
}
bool APMSqliteStore::endTransaction() { return execTransactionText("END TRANSACTION"); }
bool APMSqliteStore::rollbackTransaction() { return execTransactionText("ROLLBACK"); }
bool APMSqliteStore::inTransaction() const {
  // Asks SQLite instead of keeping a flag, because some failures, a full disk among them, can make
  // SQLite roll back by itself.
  return handle_ && sqlite3_get_autocommit(handle_) == 0;
}

// Inside one transaction the block's queries see the same state of the database, even if another
// process commits between them. The block also runs when the transaction cannot begin; its queries
// then stand each for itself.
void APMSqliteStore::performReadsTogether(const std::function<void()>& block) {
  if (!block) return;
  // Inside a transaction that is already open nothing is begun, and so nothing is ended
  // afterwards: the outer one keeps control.
  const bool began = !inTransaction() && execTransactionText("BEGIN DEFERRED TRANSACTION");
  // A destructor does the ending, so the transaction closes even when the block throws. If the end
  // is refused, a rollback keeps the connection from staying inside it.
  struct End {
    APMSqliteStore* store;
    bool began;
    // Only reads ran, so ending the transaction gives up the shared lock and nothing else.
    ~End() {
      if (began && store->inTransaction() && !store->execTransactionText("END TRANSACTION"))
        store->rollbackTransaction();
    }
  } end{this, began};
  block();
}

// The block's result decides: true commits, false rolls back and gives code 3, and an exception
// rolls back and goes on to the caller. The block reports no reason of its own here, so a caller
// that needs one has to carry it out itself, as rebuildTable() does.
Status APMSqliteStore::performTransactionWithError(const TransactionBlock& block) {
  if (!block) return storeError(1, "Received nil transaction block");
  if (!handle_) return storeError(2, "Database not open");
  // SQLite refuses a BEGIN inside a transaction, so a nested call fails here and the outer
  // transaction goes on untouched.
  if (!beginTransaction()) {
    // Beginning an exclusive transaction may already have to write (a hot journal, a log to
    // reset).
    Error error = storeError(3, "Failed to begin transaction");
    if (lastFailureWasNoSpaceLeft()) markNoSpaceLeft(error, "Failed to begin transaction");
    return error;
  }
  // Cleared after the transaction began, so that only failures within this block count below.
  refusedForSpace_ = false;
  bool committed = false;
  try {
    committed = block();
  } catch (...) {
    if (!rollbackTransaction()) {
      monitorLog(1, 34009, "Failed to rollback transaction after exception");
    }
    throw;
  }
  if (committed) {
    if (endTransaction()) return {};
    // A commit that failed leaves the transaction open; without a rollback every later
    // transaction of this connection would fail to begin.
    Error error = storeError(3, "Failed to end transaction");
    // Asked before the rollback, which would replace the error of the failed commit.
    if (lastFailureWasNoSpaceLeft()) markNoSpaceLeft(error, "Failed to end transaction");
    // SQLite may have rolled back already; a ROLLBACK would then fail and be logged for nothing.
    if (inTransaction() && !rollbackTransaction()) {
      monitorLog(1, 34011, "Failed to rollback transaction");
    }
    return error;
  }
  Error error = storeError(3, "Transaction failed");
  // A step of the block found no space (it logged or passed on its own error).
  if (refusedForSpace_) markNoSpaceLeft(error, "Transaction failed");
  if (!rollbackTransaction()) monitorLog(1, 34011, "Failed to rollback transaction");
  return error;
}

// ---- Schema ------------------------------------------------------------------------------

APMSqliteStore::ColumnInfo APMCorrectedColumnInfo(const APMSqliteStore::ColumnInfo& columns,
                                                  const APMSqliteStore::ModifyColumnInfo& modify) {
  // Keeps the order of the columns and replaces only the types named in the changes: {k TEXT, n
  // INTEGER} with the change n to REAL gives {k TEXT, n REAL}. Names that match no column are
  // ignored, which lets one set of changes serve both the elementary and the add-on list.
  APMSqliteStore::ColumnInfo corrected;
  corrected.reserve(columns.size());
  for (const auto& [name, type] : columns) {
    auto change = modify.find(name);
    corrected.emplace_back(name, change == modify.end() ? type : change->second);
  }
  return corrected;
}

Status APMSqliteStore::ensureTableWithName(const std::string& name, const ColumnInfo& elementary,
                                           const ColumnInfo& addOn) {
  if (name.empty()) return storeError(1, "Received empty table name for ensure table");
  if (elementary.empty()) {
    return storeError(1, "Received empty elementary column info for ensure table");
  }
  // Names and types go into the text unquoted, so they have to be valid SQL as they stand; table
  // and column names cannot be bound as parameters.
  std::string create = "CREATE TABLE IF NOT EXISTS " + name + " ( ";
  for (const auto& [column, type] : elementary) create += column + " " + type + ", ";
  // Turns the last ", " into the closing bracket: "CREATE TABLE IF NOT EXISTS t ( k TEXT, n
  // INTEGER NOT NULL, PRIMARY KEY (k));". The check for an empty list above guarantees that there
  // is one to replace.
  create.replace(create.size() - 2, 2, ");");

  AddOnColumns alters;
  for (const auto& [column, type] : addOn) {
    if (column.empty()) continue;
    alters.emplace_back(column, "ALTER TABLE " + name + " ADD COLUMN " + column + " " + type);
  }
  std::vector<std::string> required;
  for (const auto& [column, type] : elementary) {
    if (column != kPrimaryKey) required.push_back(column);
  }
  return ensureTableWithName(name, create, required, alters);
}

// Validation follows in both cases. A table created just now has only the columns of its CREATE
// text, and it is validation that adds the add-on columns.
Status APMSqliteStore::ensureTableWithName(const std::string& name, const std::string& createSQL,
                                           const std::vector<std::string>& requiredColumnNames,
                                           const AddOnColumns& addOnColumns) {
  if (name.empty()) return storeError(1, "Received empty table name for ensure table");
  if (requiredColumnNames.empty()) {
    return storeError(1, "Received no table columns for ensure table");
  }
  if (createSQL.empty()) return storeError(1, "Received empty create statement for ensure table");
  if (!handle_) return storeError(2, "Ensure table failed. Database not open.");
  Result<bool> exists = tableExists(name);
  if (!exists.ok()) return exists.error();
  if (!*exists) {
    Status created = executeSQL(createSQL);
    if (!created.ok()) return created;
  }
  return validateTableWithName(name, requiredColumnNames, addOnColumns);
}

// Starts from the columns present and strikes out the known ones. With k, n and x present, k and n
// required and m as add-on, m is added and x remains; x is tolerated unless it is declared NOT
// NULL.
Status APMSqliteStore::validateTableWithName(const std::string& name,
                                             const std::vector<std::string>& requiredColumnNames,
                                             const AddOnColumns& addOnColumns) {
  if (name.empty()) return storeError(1, "Received empty table name for validate table");
  if (requiredColumnNames.empty()) {
    return storeError(1, "Received no table columns for validate table");
  }
  if (!handle_) return storeError(2, "Validate table failed. Database not open.");
  Result<std::vector<std::string>> columns = columnsForTableWithName(name);
  if (!columns.ok()) return columns.error();
  std::set<std::string> unknown(columns->begin(), columns->end());
  if (unknown.empty()) return storeError(2, "Table does not exist for validate table");
  for (const auto& required : requiredColumnNames) {
    if (!unknown.count(required)) return storeError(2, "Table is missing required columns");
  }
  // A second loop on purpose: erasing during the check would make a name listed twice look missing
  // the second time.
  for (const auto& required : requiredColumnNames) unknown.erase(required);
  for (const auto& [column, alter] : addOnColumns) {
    // A column found here exists already; running its ALTER again would fail with a duplicate
    // column.
    if (unknown.erase(column)) continue;
    Status added = executeSQL(alter);
    if (!added.ok()) return added;
  }
  if (unknown.empty()) return {};

  // A second pass over table_info, now for the leftover columns only. In its rows field 1 is the
  // name and field 3 the NOT NULL flag. Inserts that do not know of such a column would leave it
  // out, so the table is refused up front.
  Result<APMSqliteStatement> info = statementForQuery("PRAGMA table_info(" + name + ")");
  if (!info.ok()) return info.error();
  int rc;
  while ((rc = sqlite3_step(info->get())) == SQLITE_ROW) {
    const unsigned char* column = sqlite3_column_text(info->get(), 1);
    if (column && unknown.count(reinterpret_cast<const char*>(column)) &&
        sqlite3_column_int(info->get(), 3) != 0) {
      return storeError(2, "Table contains unknown non-optional columns");
    }
  }
  if (rc != SQLITE_DONE) return databaseError("validate table");
  return {};
}

Status APMSqliteStore::ensureTableWithName(const std::string& name, const ColumnInfo& elementary,
                                           const ColumnInfo& addOn,
                                           const ModifyColumnInfo& modify) {
  // Runs with the unchanged types first, so the table and its add-on columns exist before types
  // are compared. If this step is refused, no type change is tried. A table created here may be
  // rebuilt right below with the corrected types.
  Status ensured = ensureTableWithName(name, elementary, addOn);
  if (!ensured.ok()) return ensured;
  if (modify.empty()) return {};
  return ensureSchemaOfTableWithName(name, APMCorrectedColumnInfo(elementary, modify),
                                     APMCorrectedColumnInfo(addOn, modify));
}

Status APMSqliteStore::ensureSchemaOfTableWithName(const std::string& name,
                                                   const ColumnInfo& elementary,
                                                   const ColumnInfo& addOn) {
  if (name.empty()) return storeError(1, "Received empty table name for ensure table schema");
  if (elementary.empty()) {
    return storeError(1, "Received empty column info for ensure table schema");
  }
  Result<std::map<std::string, std::string>> current = columnInfoForTableWithName(name);
  if (!current.ok()) return current.error();
  if (current->empty()) return storeError(2, "Table does not exist for ensure table schema");

  // The table keeps only the type's name ("REAL" of "REAL NOT NULL"), for add-on columns
  // too, so constraints in a type never force a rebuild on every open.
  std::map<std::string, std::string> expected;
  // Both lists go into one map, "n" with "INTEGER NOT NULL" becoming n → INTEGER. Entries without
  // a type are left out because columnInfoForTableWithName() leaves them out too, and the two maps
  // have to be comparable.
  for (const ColumnInfo* list : {&elementary, &addOn}) {
    for (const auto& [column, type] : *list) {
      if (column == kPrimaryKey || column.empty() || type.empty()) continue;
      expected[column] = firstWord(type);
    }
  }
  // Column order plays no part, but names and the spelling of types must match exactly. A column
  // that the lists do not name also leads to a rebuild, and its values are not carried over.
  if (*current == expected) return {};
  return rebuildTable(name, elementary, addOn);
}

// Renames "t" to "t_old", creates "t" anew, copies the rows and drops "t_old". One transaction
// holds the four steps, so a failure in the middle brings the old table back under its name. It
// begins its own transaction and thus cannot be called inside another.
Status APMSqliteStore::rebuildTable(const std::string& name, const ColumnInfo& elementary,
                                    const ColumnInfo& addOn) {
  std::string old = name + "_old";
  // Lives outside the block to carry out the first failed step's error, which says more than the
  // transaction's general "Transaction failed".
  Status failure;
  Status done = performTransactionWithError([&] {
    failure = renameTable(name, old);
    if (failure.ok()) failure = ensureTableWithName(name, elementary, addOn);
    if (failure.ok()) failure = copyNamedColumns(old, name);
    if (failure.ok()) failure = dropTableWithName(old);
    return failure.ok();
  });
  // If the transaction could not begin, the block did not run and failure is still ok; done then
  // holds the reason, as it does for a failed commit.
  if (!failure.ok()) return failure;
  return done;
}

// Copies by column name: the old table's columns may stand in another order than the new
// one's (add-on columns were added over time), and a positional copy would shift values.
Status APMSqliteStore::copyNamedColumns(const std::string& source, const std::string& destination) {
  Result<std::vector<std::string>> from = columnsForTableWithName(source);
  if (!from.ok()) return from.error();
  Result<std::vector<std::string>> to = columnsForTableWithName(destination);
  if (!to.ok()) return to.error();
  // Walks the new table's columns and keeps those the old one has. From (n, k) to (k, n, m) the
  // text is "INSERT INTO t (k, n) SELECT k, n FROM t_old", and m takes its default.
  std::set<std::string> available(from->begin(), from->end());
  std::string list;
  for (const auto& column : *to) {
    if (!available.count(column)) continue;
    if (!list.empty()) list += ", ";
    list += column;
  }
  if (list.empty()) return {};
  return executeSQL("INSERT INTO " + destination + " (" + list + ") SELECT " + list + " FROM " +
                    source);
}

// The name is bound as a value, so one cached statement serves for whatever table is asked about.
// Views and indexes do not count.
Result<bool> APMSqliteStore::tableExists(const std::string& name) {
  if (name.empty()) return storeError(1, "Received empty table name for table exists");
  if (!handle_) return storeError(2, "Table exists failed. Database not open.");
  Result<APMSqliteStatement> statement = statementForQuery(
      "SELECT name FROM sqlite_master WHERE type='table' AND name=?", {Value(name)});
  if (!statement.ok()) return statement.error();
  int rc = sqlite3_step(statement->get());
  if (rc == SQLITE_ROW) return true;
  // Ending without a row is a plain "no"; anything but a row or the end is an error and must not
  // be read as "missing".
  if (rc == SQLITE_DONE) return false;
  return databaseError("table exists");
}

Status APMSqliteStore::dropTableWithName(const std::string& name) {
  if (name.empty()) return storeError(1, "Received empty table name for drop table");
  // Without IF EXISTS, dropping a table that is not there is an error.
  return executeSQL("DROP TABLE " + name);
}

Status APMSqliteStore::renameTable(const std::string& name, const std::string& newName) {
  if (name.empty() || newName.empty()) {
    return storeError(1, "Received empty table name for rename table");
  }
  if (name == newName) return storeError(1, "Received same table names for rename table");
  return executeSQL("ALTER TABLE " + name + " RENAME TO " + newName);
}

// Copies by position, so both tables need the same number of columns in the same order;
// copyNamedColumns() is the one for tables that differ.
Status APMSqliteStore::copyContentsFromTable(const std::string& source,
                                             const std::string& destination) {
  if (source.empty() || destination.empty()) {
    return storeError(1, "Received empty table name for copy table");
  }
  if (source == destination) return storeError(1, "Received same table names for copy table");
  return executeSQL("INSERT INTO " + destination + " SELECT * FROM " + source);
}

Status APMSqliteStore::createEmptyTable(const std::string& newTable, const std::string& fromTable) {
  if (newTable.empty() || fromTable.empty()) {
    return storeError(1, "Received empty table name for create empty table");
  }
  if (newTable == fromTable) {
    return storeError(1, "Received same table names for create empty table");
  }
  // The condition matches no row, so only the shape is taken over. CREATE TABLE AS keeps column
  // names and the types' affinity but no primary key, NOT NULL or default. An existing table is
  // left as it is, and the call succeeds.
  return executeSQL("CREATE TABLE IF NOT EXISTS " + newTable + " AS SELECT * FROM " + fromTable +
                    " WHERE false");
}

// Gives the names in table order. A missing table yields an empty list and no error, so callers
// that need the table have to check for that.
Result<std::vector<std::string>> APMSqliteStore::columnsForTableWithName(const std::string& name) {
  if (name.empty()) return storeError(1, "Received empty table name for table columns");
  if (!handle_) return storeError(2, "Table columns failed. Database not open.");
  Result<APMSqliteStatement> info = statementForQuery("PRAGMA table_info(" + name + ")");
  if (!info.ok()) return info.error();
  std::vector<std::string> columns;
  int rc;
  while ((rc = sqlite3_step(info->get())) == SQLITE_ROW) {
    const unsigned char* column = sqlite3_column_text(info->get(), 1);
    if (column && *column) columns.emplace_back(reinterpret_cast<const char*>(column));
  }
  // A step that failed midway must not pass a partial list off as the whole; callers would take
  // the rest of the columns for missing.
  if (rc != SQLITE_DONE) return databaseError("table columns");
  return columns;
}

Result<std::map<std::string, std::string>> APMSqliteStore::columnInfoForTableWithName(
    const std::string& name) {
  if (name.empty()) return storeError(1, "Received empty table name for table column info");
  if (!handle_) return storeError(2, "Table column info failed. Database not open.");
  Result<APMSqliteStatement> info = statementForQuery("PRAGMA table_info(" + name + ")");
  if (!info.ok()) return info.error();
  std::map<std::string, std::string> columns;
  int rc;
  while ((rc = sqlite3_step(info->get())) == SQLITE_ROW) {
    const unsigned char* column = sqlite3_column_text(info->get(), 1);
    const unsigned char* type = sqlite3_column_text(info->get(), 2);
    // A column declared without a type is left out, so absence from this map does not prove that
    // the table lacks the column.
    if (!column || !*column || !type || !*type) continue;
    columns[reinterpret_cast<const char*>(column)] = reinterpret_cast<const char*>(type);
  }
  if (rc != SQLITE_DONE) return databaseError("table column info");
  return columns;
}

Result<int64_t> APMSqliteStore::rowCountForTableWithName(const std::string& name) {
  return rowCountForTableWithName(name, {}, Value());
}

Result<int64_t> APMSqliteStore::rowCountForTableWithName(const std::string& name,
                                                         const std::string& columnName,
                                                         const Value& columnValue) {
  if (name.empty()) return storeError(1, "Received empty table name for row count");
  std::string query = "SELECT count(1) FROM " + name;
  platform::List parameters;
  // The filter applies only when both a name and a value are given; a null value counts the whole
  // table, not the rows holding NULL. With rows a and b, asking for k = "a" gives 1, and asking
  // without a column gives 2.
  if (!columnName.empty() && !columnValue.isNull()) {
    query += " WHERE " + columnName + "=?";
    parameters.push_back(columnValue);
  }
  Result<Value> count = numberForQuery(query, parameters);
  if (!count.ok()) return count.error();
  return count->asInt();
}

// ---- Rows --------------------------------------------------------------------------------

Status APMSqliteStore::upsertRecord(const Record& record, const std::string& table) {
  if (record.empty()) return storeError(1, "Received empty record for upsert");
  if (table.empty()) return storeError(1, "Received empty table name for upsert");
  if (!handle_) return storeError(2, "Upsert record failed. Database not open.");
  std::string columns;
  std::string placeholders;
  platform::List values;
  values.reserve(record.size());
  for (const auto& [key, value] : record) {
    // Refused before a statement exists, so a bad field anywhere in the record means that nothing
    // of it is written.
    if (!key.isString() || key.empty() || !isBindable(value)) {
      monitorLog(4, 34020, "Record has value of unexpected type", key);
      return storeError(1, "Record has value of unexpected type");
    }
    // Names, placeholders and values grow together in one pass, which keeps the n-th "?" matched
    // to the n-th column.
    columns += *key.stringIf() + ", ";
    placeholders += "?, ";
    values.push_back(value);
  }
  // For k and n the two pieces become "k, n) VALUES (" and "?, ?);", and the whole reads "INSERT
  // OR REPLACE INTO t (k, n) VALUES (?, ?);". REPLACE removes a row with the same key first, so
  // columns missing from the record take their defaults instead of keeping old values.
  columns.replace(columns.size() - 2, 2, ") VALUES (");
  placeholders.replace(placeholders.size() - 2, 2, ");");
  // Values travel as parameters, so the text repeats for every row of the same columns: worth
  // preparing once, like any other text with placeholders.
  Result<APMSqliteStatement> statement =
      statementForQuery("INSERT OR REPLACE INTO " + table + " (" + columns + placeholders, values);
  if (!statement.ok()) return statement.error();
  return executeSQLStatement(std::move(statement).value());
}

Status APMSqliteStore::updateRecord(const Record& record, const std::string& table,
                                    const std::string& columnName, const Value& columnValue) {
  if (record.empty()) return storeError(1, "Empty record for update");
  if (table.empty()) return storeError(1, "Empty table name for update");
  if (columnName.empty()) return storeError(1, "Empty column name for update");
  // In SQL a comparison with NULL matches no row, so the update would quietly do nothing.
  if (columnValue.isNull()) return storeError(1, "Nil column value for update");
  if (!handle_) return storeError(2, "Update record failed. Database not open.");
  std::string set;
  platform::List values;
  values.reserve(record.size() + 1);
  for (const auto& [key, value] : record) {
    if (!key.isString() || key.empty() || !isBindable(value)) {
      monitorLog(4, 34021, "Record has value of unexpected type (update)", key);
      return storeError(1, "Failed to bind parameter of unexpected type to update statement");
    }
    set += *key.stringIf() + "=?,";
    values.push_back(value);
  }
  // Drops the last comma; the record is not empty, so there is one. The text becomes "UPDATE t SET
  // n=? WHERE k=?".
  set.pop_back();
  if (!isBindable(columnValue)) {
    monitorLog(4, 34021, "Record has value of unexpected type (update)", columnName);
    return storeError(1, "Failed to bind parameter of unexpected type to update statement");
  }
  // Has to come last, since the condition's "?" stands behind those of the SET list: for n = 5
  // where k = "a" the values are 5, "a".
  values.push_back(columnValue);
  Result<APMSqliteStatement> statement =
      statementForQuery("UPDATE " + table + " SET " + set + " WHERE " + columnName + "=?", values);
  if (!statement.ok()) return statement.error();
  // Success means that the statement ran; a condition that matches no row is no error.
  if (sqlite3_step(statement->get()) != SQLITE_DONE) return databaseError("update record");
  return {};
}

Status APMSqliteStore::updateAllRecordsInTableWithName(const std::string& table,
                                                       const std::string& columnName,
                                                       const Value& columnValue) {
  if (table.empty()) return storeError(1, "Empty table name for update");
  if (columnName.empty()) return storeError(1, "Empty column name for update");
  // A column cannot be set to NULL through this method.
  if (columnValue.isNull()) return storeError(1, "Nil column value for update");
  if (!handle_) return storeError(2, "Update all records failed. Database not open.");
  Result<APMSqliteStatement> statement =
      statementForQuery("UPDATE " + table + " SET " + columnName + "=?", {columnValue});
  if (!statement.ok()) return statement.error();
  if (sqlite3_step(statement->get()) != SQLITE_DONE) {
    return databaseError("update all records value");
  }
  return {};
}

Status APMSqliteStore::increaseColumn(const std::string& column, int64_t byValue,
                                      const std::string& table, const std::string& condition,
                                      const platform::List& parameterValues) {
  if (table.empty()) return storeError(1, "Empty table name for increase column");
  if (column.empty()) return storeError(1, "Empty column name for increase column");
  if (condition.empty()) return storeError(1, "Empty condition for increase column");
  if (!handle_) return storeError(2, "Increase column failed. Database not open.");
  // The column's type is checked first because SQLite would add to text as well, turning it into a
  // number. A missing table gives an empty map and ends in the same error as an unknown column.
  Result<std::map<std::string, std::string>> info = columnInfoForTableWithName(table);
  if (!info.ok()) return info.error();
  auto type = info->find(column);
  if (type == info->end()) return storeError(1, "Invalid column or table name");
  // The comparison ignores case but wants the full word: "integer" passes, "INT" does not.
  if (upper(type->second) != "INTEGER") return storeError(1, "Column type is not integer.");
  // The addition happens inside SQLite, so the value need not be read first and no other writer
  // can slip in between. Adding 1 gives "UPDATE t SET n = n + 1 WHERE k = ?"; a negative amount
  // gives "n + -1", which is valid too. A NULL stays NULL.
  std::string query = platform::format("UPDATE %@ SET %@ = %@ + %lld WHERE %@", table, column,
                                       column, static_cast<long long>(byValue), condition);
  Result<APMSqliteStatement> statement = statementForQuery(query, parameterValues);
  if (!statement.ok()) return statement.error();
  if (sqlite3_step(statement->get()) != SQLITE_DONE) {
    return databaseError("increase records value");
  }
  return {};
}

Status APMSqliteStore::deleteRecordFromTableWithName(const std::string& table,
                                                     const std::string& columnName,
                                                     const Value& columnValue) {
  if (table.empty()) return storeError(1, "Received empty table name for delete record");
  if (columnName.empty()) return storeError(1, "Received empty column for delete record");
  // "column = NULL" would match nothing and report success, so a missing value is refused openly.
  if (columnValue.isNull()) return storeError(1, "Received nil value for delete record");
  if (!handle_) return storeError(2, "Delete record failed. Database not open.");
  Result<APMSqliteStatement> statement =
      statementForQuery("DELETE FROM " + table + " WHERE " + columnName + "=?", {columnValue});
  if (!statement.ok()) return statement.error();
  if (sqlite3_step(statement->get()) != SQLITE_DONE) return databaseError("delete record");
  return {};
}

Result<int64_t> APMSqliteStore::deleteRecordsFromTableWithName(
    const std::string& table, const std::string& condition, const platform::List& parameterValues) {
  if (table.empty()) return storeError(1, "Received empty table name for delete record");
  // An empty condition is an error rather than "delete everything"; that has its own method. The
  // condition goes into the text as written, and only its values are bound.
  if (condition.empty()) return storeError(1, "Received empty condition for delete record");
  if (!handle_) return storeError(2, "Delete records with condition failed. Database not open.");
  Result<APMSqliteStatement> statement =
      statementForQuery("DELETE FROM " + table + " WHERE " + condition, parameterValues);
  if (!statement.ok()) return statement.error();
  if (sqlite3_step(statement->get()) != SQLITE_DONE) {
    return databaseError("delete records with condition");
  }
  // Read right after the step, as another write on this connection would replace the count. It is
  // 0 when nothing matched.
  return static_cast<int64_t>(sqlite3_changes64(handle_));
}

Status APMSqliteStore::deleteAllRecordsFromTableWithName(const std::string& table) {
  if (table.empty()) return storeError(1, "Received empty table name for delete all records");
  if (!handle_) return storeError(2, "Delete all records failed. Database not open.");
  // Has neither a condition nor placeholders, so the statement is kept in the cache.
  Result<APMSqliteStatement> statement = statementForQuery("DELETE FROM " + table);
  if (!statement.ok()) return statement.error();
  if (sqlite3_step(statement->get()) != SQLITE_DONE) return databaseError("delete all records");
  return {};
}

Result<APMSqliteStore::Records> APMSqliteStore::recordsForQuery(
    const std::string& query, const platform::List& parameterValues) {
  // Accepts each row, so the result runs to the end of the query.
  return recordsForQuery(query, parameterValues, [](size_t, const Record&) { return true; });
}

Result<APMSqliteStore::Records> APMSqliteStore::recordsForQuery(
    const std::string& query, const platform::List& parameterValues, const RowFilter& filter) {
  if (query.empty()) return storeError(1, "Received empty query for records for query");
  if (!filter) return storeError(1, "Received empty filter for selecting records");
  if (!handle_) return storeError(2, "Query records failed. Database not open.");
  // Checks just the first six letters, so a query starting with a space or with "WITH" is refused.
  if (!startsWithNoCase(query, "select")) return storeError(1, "Received invalid select query");
  Result<APMSqliteStatement> statement = statementForQuery(query, parameterValues);
  if (!statement.ok()) return statement.error();
  sqlite3_stmt* st = statement->get();

  Records rows;
  size_t index = 0;
  int rc = sqlite3_step(st);
  while (rc == SQLITE_ROW) {
    Record row;
    int count = sqlite3_column_count(st);
    row.reserve(static_cast<size_t>(std::max(count, 0)));
    for (int c = 0; c < count; ++c) {
      const char* name = sqlite3_column_name(st, c);
      if (!name) {
        monitorLog(4, 34003, "Failed to get column name");
        continue;
      }
      if (!*name) {
        monitorLog(4, 34004, "Value is nil for column", name);
        continue;
      }
      // The key is the result column's name, so an alias given in the query becomes the key in the
      // record.
      row[Value(name)] = valueAtColumn(c, st);
    }
    // A refusal ends the whole query; it does not skip one row. The filter gets the number of rows
    // kept so far and can thus serve as a limit: "index < 10" keeps ten rows.
    if (!filter(index, row)) break;
    rows.push_back(std::move(row));
    ++index;
    rc = sqlite3_step(st);
  }
  // A step that fails is an error, not the end of the rows.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return databaseError("query records");
  // Tells "no rows matched" from "the filter refused the first one". In the second case index is 0
  // but rc still says SQLITE_ROW, because the loop was left before the next step.
  bool rowsCame = index > 0 || rc == SQLITE_ROW;
  if (rowsCame && rows.empty()) {
    monitorLog(4, 34005, "Database contains records that were all filtered out");
  }
  return rows;
}

// Looks at the first column of the first row and ignores the rest, which suits aggregates such as
// count(1).
Result<Value> APMSqliteStore::numberForQuery(const std::string& query,
                                             const platform::List& parameterValues) {
  if (query.empty()) return storeError(1, "Received empty query to get numeric result");
  if (!handle_) return storeError(2, "Query numeric result failed. Database not open.");
  Result<APMSqliteStatement> statement = statementForQuery(query, parameterValues);
  if (!statement.ok()) return statement.error();
  // A query without a row is an error here, not zero; an aggregate without GROUP BY gives a row
  // even for an empty table.
  if (sqlite3_step(statement->get()) != SQLITE_ROW) return databaseError("query numeric result");
  Value value = valueAtColumn(0, statement->get());
  // NULL passes as a valid answer, as max() over no rows gives it. Callers have to tell it from a
  // number; text and blobs are refused.
  if (value.isNull() || value.isNumber()) return value;
  return storeError(1, "Found result that was not numeric");
}

// The one wrapper through which the measurement and experiments databases reach SQLite: open
// with an integrity check, tables from column lists, rows as dictionaries, exclusive
// transactions and a cache of prepared statements keyed by query text.
//
// The store holds no lock: one owner calls it from one serial queue, the queue that opens it;
// statements and transactions check it (platform::assertOnQueue).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

class APMSqliteStore;

// A prepared statement handed out by the store. When it ends (destroyed, or given to
// cleanUpStatement or executeSQLStatement) a cached statement is reset and its bindings
// cleared, and any other statement is finalized. It must end before its store closes.
class APMSqliteStatement {
 public:
  APMSqliteStatement() = default;
  APMSqliteStatement(APMSqliteStatement&& other) noexcept;
  APMSqliteStatement& operator=(APMSqliteStatement&& other) noexcept;
  APMSqliteStatement(const APMSqliteStatement&) = delete;
  APMSqliteStatement& operator=(const APMSqliteStatement&) = delete;
  ~APMSqliteStatement();

  sqlite3_stmt* get() const { return statement_; }
  explicit operator bool() const { return statement_ != nullptr; }
  const std::string& query() const { return query_; }

 private:
  friend class APMSqliteStore;
  APMSqliteStatement(APMSqliteStore* store, sqlite3_stmt* statement, std::string query, bool cached)
      : store_(store), statement_(statement), query_(std::move(query)), cached_(cached) {}
  void end();

  APMSqliteStore* store_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  std::string query_;
  bool cached_ = false;
};

class APMSqliteStore {
 public:
  // Column name to value: a string, a 64-bit integer or a double (booleans are stored as
  // 0 and 1), data, or null.
  using Record = platform::Map;
  using Records = std::vector<Record>;
  // Ordered (name, declared type) pairs; a pair named "PRIMARY KEY" is the table's key
  // constraint with its column list, such as "(audience_id, filter_id)".
  using ColumnInfo = std::vector<std::pair<std::string, std::string>>;
  // Column name to ALTER text, in the order the columns are added.
  using AddOnColumns = std::vector<std::pair<std::string, std::string>>;
  // Column name to its new declared type.
  using ModifyColumnInfo = std::map<std::string, std::string>;
  // Given the row's index and the row; answers whether to keep it and read on.
  using RowFilter = std::function<bool(size_t index, const Record& row)>;
  using TransactionBlock = std::function<bool()>;

  static constexpr int kOpenFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  // How long a call waits for a lock that another connection holds before it fails as locked.
  static constexpr int kBusyTimeoutMilliseconds = 5000;

  // Opens and validates the file. Only a file that SQLite reports as damaged or as not a
  // database is deleted and opened once more; any other failure keeps the file and fails.
  static platform::Result<std::unique_ptr<APMSqliteStore>> initWithDatabasePath(
      const std::string& databasePath);
  ~APMSqliteStore();
  APMSqliteStore(const APMSqliteStore&) = delete;
  APMSqliteStore& operator=(const APMSqliteStore&) = delete;

  const std::string& databasePath() const { return databasePath_; }
  sqlite3* sqliteHandle() const { return handle_; }

  void closeDatabase();
  // Closes and removes the file (mutable first); true when no file is left.
  bool closeAndDeleteDatabase();
  // The suffix a damaged database file is kept under, beside its path.
  static constexpr const char* kDamagedSuffix = ".damaged";
  // Moves the damaged database file at `path`, with its journal files, to "<name>.damaged"
  // (replacing an older copy and that copy's journals) so that a fresh file can start, and
  // logs it at error level with the path and `reason`. When the file cannot be moved it is
  // deleted. Succeeds when no file is left at `path`. The file must not be open.
  static platform::Status keepDamagedDatabaseAside(const std::string& path,
                                                   const std::string& reason);
  // Whether a failure to make or check a table shows the file damaged: a table that breaks its
  // conditions (code 2) or SQLite's own verdict. A busy, locked, failing or full device does not.
  bool failureMeansDamage(const platform::Error& error) const;
  // The file at `path` after its tables could not be made or checked, its store closed: kept
  // aside when `damaged`; deleted when a full device left it empty, since a later open would
  // take an empty file for one that lost its rows; otherwise left for the next attempt with all
  // it holds. Fails only when a damaged file could not be kept aside.
  static platform::Status settleFileAfterFailedTables(const std::string& path, bool damaged,
                                                      bool noSpaceLeft);

  // Schema.
  platform::Status ensureTableWithName(const std::string& name, const ColumnInfo& elementary,
                                       const ColumnInfo& addOn);
  // The same, then rebuilds the table once when a column's declared type changed.
  platform::Status ensureTableWithName(const std::string& name, const ColumnInfo& elementary,
                                       const ColumnInfo& addOn, const ModifyColumnInfo& modify);
  platform::Status ensureSchemaOfTableWithName(const std::string& name,
                                               const ColumnInfo& elementary,
                                               const ColumnInfo& addOn);
  platform::Status ensureTableWithName(const std::string& name, const std::string& createSQL,
                                       const std::vector<std::string>& requiredColumnNames,
                                       const AddOnColumns& addOnColumns);
  // Succeeds when the table holds the required columns (missing add-on columns are added)
  // and no unknown column that refuses NULL.
  platform::Status validateTableWithName(const std::string& name,
                                         const std::vector<std::string>& requiredColumnNames,
                                         const AddOnColumns& addOnColumns);
  platform::Result<bool> tableExists(const std::string& name);
  platform::Status dropTableWithName(const std::string& name);
  platform::Status renameTable(const std::string& name, const std::string& newName);
  // "INSERT INTO destination SELECT * FROM source": both tables' columns in the same order.
  platform::Status copyContentsFromTable(const std::string& source, const std::string& destination);
  platform::Status createEmptyTable(const std::string& newTable, const std::string& fromTable);
  platform::Result<std::vector<std::string>> columnsForTableWithName(const std::string& name);
  // Column name to declared type; empty for an absent table.
  platform::Result<std::map<std::string, std::string>> columnInfoForTableWithName(
      const std::string& name);
  platform::Result<int64_t> rowCountForTableWithName(const std::string& name);
  platform::Result<int64_t> rowCountForTableWithName(const std::string& name,
                                                     const std::string& columnName,
                                                     const platform::Value& columnValue);

  // Rows.
  platform::Status upsertRecord(const Record& record, const std::string& table);
  platform::Status updateRecord(const Record& record, const std::string& table,
                                const std::string& columnName, const platform::Value& columnValue);
  platform::Status updateAllRecordsInTableWithName(const std::string& table,
                                                   const std::string& columnName,
                                                   const platform::Value& columnValue);
  platform::Status increaseColumn(const std::string& column, int64_t byValue,
                                  const std::string& table, const std::string& condition,
                                  const platform::List& parameterValues);
  platform::Status deleteRecordFromTableWithName(const std::string& table,
                                                 const std::string& columnName,
                                                 const platform::Value& columnValue);
  // The number of rows deleted.
  platform::Result<int64_t> deleteRecordsFromTableWithName(const std::string& table,
                                                           const std::string& condition,
                                                           const platform::List& parameterValues);
  platform::Status deleteAllRecordsFromTableWithName(const std::string& table);
  platform::Result<Records> recordsForQuery(const std::string& query,
                                            const platform::List& parameterValues);
  platform::Result<Records> recordsForQuery(const std::string& query,
                                            const platform::List& parameterValues,
                                            const RowFilter& filter);
  // The first column of the first row: a number, or null for SQL NULL.
  platform::Result<platform::Value> numberForQuery(const std::string& query,
                                                   const platform::List& parameterValues);

  // Runs the block inside one exclusive transaction: committed when it answers true, rolled
  // back when it answers false or throws (the exception goes on). Transactions never nest: a
  // call from inside the block fails and leaves the outer transaction as it is.
  platform::Status performTransactionWithError(const TransactionBlock& block);
  bool beginTransaction();
  bool endTransaction();
  bool rollbackTransaction();
  bool inTransaction() const;
  // Runs a run of reads inside one deferred transaction, so that the file is locked once for
  // all of them instead of once per statement. Inside a transaction already, or when none can
  // begin, the block runs as it is. The block must not begin a transaction of its own.
  void performReadsTogether(const std::function<void()>& block);

  // Statements.
  platform::Result<APMSqliteStatement> statementForQuery(const std::string& query);
  platform::Result<APMSqliteStatement> statementForQuery(const std::string& query,
                                                         const platform::List& parameterValues);
  void cleanUpStatement(APMSqliteStatement statement);
  // A statement of the caller's own, never cached; one SQL statement only.
  platform::Result<APMSqliteStatement> prepareSQL(const std::string& sql);
  platform::Status executeSQL(const std::string& sql);
  // Steps once and ends the statement; succeeds only when the step is done.
  platform::Status executeSQLStatement(APMSqliteStatement statement);
  platform::Status bindValues(const platform::List& values, sqlite3_stmt* statement);
  // By storage class; null for a null statement.
  static platform::Value valueAtColumn(int column, sqlite3_stmt* statement);

  // Errors: code 3 with the connection's last error and the context
  // "<operation>,<sqlite code>,<A|NA>". An error of a write the device had no space for also
  // carries kNoSpaceLeftKey.
  platform::Error databaseError(const std::string& operation) const;
  static constexpr const char* kNoSpaceLeftKey = "APMNoSpaceLeft";
  static constexpr const char* kNoSpaceLeftText = "no space left on the device";
  // Whether the error is that of a write refused for want of space on the device: the file is
  // sound and holds what it held, and the same write can succeed once space returns.
  static bool isNoSpaceLeftError(const platform::Error& error);
  // Whether the connection's last failure was a write the device had no space for.
  bool lastFailureWasNoSpaceLeft() const;
  std::string errorDescriptionForDatabaseOperation(const std::string& operation) const;
  std::string monitorContextForDatabaseOperation(const std::string& operation) const;
  std::string monitorContextForDatabaseOperation(const std::string& operation, int code) const;
  std::optional<std::string> lastErrorMessage() const;
  size_t cachedStatementCountForTesting() const { return cache_.size(); }

 private:
  friend class APMSqliteStatement;
  enum class OpenFailure { None, Damaged, Other };

  explicit APMSqliteStore(std::string path) : databasePath_(std::move(path)) {}
  platform::Status openAndValidateDatabase(OpenFailure* failure);
  platform::Status validateDatabase(OpenFailure* failure);
  // The write-ahead log with normal syncing where the file system allows it.
  void useWriteAheadLog();
  static constexpr int kIntegrityReportRows = 5;
  // The error of a file found damaged at open, with what the check (or the store) found.
  platform::Error damageError(const std::string& report) const;
  void finalizeAndClearStatements();
  void endStatement(sqlite3_stmt* statement, const std::string& query, bool cached);
  platform::Status rebuildTable(const std::string& name, const ColumnInfo& elementary,
                                const ColumnInfo& addOn);
  bool execTransactionText(const char* sql);
  // Marks the error as one of a write refused for want of space; with `what`, its description
  // becomes `what` with that cause.
  void markNoSpaceLeft(platform::Error& error) const;
  void markNoSpaceLeft(platform::Error& error, const std::string& what) const;
  platform::Status copyNamedColumns(const std::string& source, const std::string& destination);

  std::string databasePath_;
  // The queue that opened the store: every statement and transaction runs on it.
  std::weak_ptr<platform::DispatchQueue> queue_ = platform::currentQueueBinding();
  sqlite3* handle_ = nullptr;
  std::map<std::string, sqlite3_stmt*> cache_;
  // Set by an error of a write refused for want of space, so that the transaction it ran in
  // says why it failed.
  mutable bool refusedForSpace_ = false;
};

// The column list with each column named in `modify` given its new type. The "PRIMARY KEY"
// pair stays, so that a rebuilt table keeps its key.
APMSqliteStore::ColumnInfo APMCorrectedColumnInfo(const APMSqliteStore::ColumnInfo& columns,
                                                  const APMSqliteStore::ModifyColumnInfo& modify);

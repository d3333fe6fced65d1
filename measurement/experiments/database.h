// The experiments database "davazi_experimentation_database.sql": pending, activated and
// launched snapshots, one row per SDK and table. Only the task manager uses it, on its worker
// queue.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/experiments/snapshot.h"
#include "measurement/storage/sqlite_store.h"
#include "platform/foundation/error.h"

inline constexpr const char* APMEDatabaseName = "davazi_experimentation_database.sql";
inline constexpr const char* APMEPendingSnapshotTable = "pending_snapshot_table";
inline constexpr const char* APMEActivatedSnapshotTable = "activated_snapshot_table";
inline constexpr const char* APMELaunchedSnapshotTable = "launched_snapshot_table";

class APMEDatabase {
 public:
  // Null for an empty path (810000) or a database that cannot be opened with its tables. A file
  // whose tables break their conditions is kept aside so that the next open starts afresh; one
  // the device had no space for is named so (810002) and kept for when space returns.
  static std::unique_ptr<APMEDatabase> initWithPath(const std::string& path);
  ~APMEDatabase();
  APMEDatabase(const APMEDatabase&) = delete;
  APMEDatabase& operator=(const APMEDatabase&) = delete;

  bool initializeDatabaseResourcesWithContext(const std::string& context,
                                              const std::string& databasePath);
  bool ensureAllTables();
  void closeAndDelete();
  // Deletes the file and opens a new one.
  void reset();
  // One exclusive transaction; committed when the block answers true.
  bool performTransaction(const std::function<bool()>& block);
  bool isOpen() const { return store_ != nullptr; }

  // Rows that do not give a snapshot are left out, each logged (820016): one bad row costs
  // its own SDK's snapshot only.
  platform::Result<std::vector<std::shared_ptr<APMESnapshot>>> fetchAllActivatedSnapshots();
  platform::Result<std::vector<std::shared_ptr<APMESnapshot>>> fetchAllPendingSnapshots();
  platform::Result<std::vector<std::shared_ptr<APMESnapshot>>> fetchAllLaunchedSnapshots();

  platform::Status upsertPendingExperimentSnapshots(
      const std::vector<std::shared_ptr<APMESnapshot>>& snapshots);
  platform::Status upsertSnapshot(const APMPBSnapshot& snapshot, const std::string& tableName,
                                  double timestamp, std::optional<bool> manuallyActivated);

  // Writes the launched (experiment 0) and activated (the others) rows stamped `timestamp`
  // and deletes the SDK's pending rows stored at or before it.
  platform::Status activateSnapshot(const std::shared_ptr<APMESnapshot>& snapshot,
                                    double timestamp);
  // Every pending row not waiting for its client, each with its own fetch time. A row that
  // does not give a snapshot is deleted and logged, and the others go on.
  platform::Status activatePendingSnapshotsAutomatically();
  platform::Status deleteStaleActivatedSnapshots();

  platform::Status deleteActivatedExperimentsOfSDKName(const std::string& SDKName);
  platform::Status deletePendingExperimentsOfSDKName(const std::string& SDKName);
  platform::Status deleteLaunchedExperimentSDKName(const std::string& SDKName);
  platform::Status deleteExperimentsOfSDKName(const std::string& SDKName,
                                              const std::string& tableName);

  platform::Result<APMSqliteStore::Records> allDataTypesFromTableWithName(
      const std::string& tableName, int64_t tableLimit);

 private:
  APMEDatabase() = default;
  platform::Result<std::vector<std::shared_ptr<APMESnapshot>>> fetchAll(const std::string& table);
  platform::Status closedError() const;

  std::unique_ptr<APMSqliteStore> store_;
  // Whether the last ensureAllTables failed on the tables themselves, or for want of space.
  bool schemaDamaged_ = false;
  bool noSpaceLeftAtOpen_ = false;
};

// The snapshots of the rows that give one; each row that does not is logged and left out.
std::vector<std::shared_ptr<APMESnapshot>> APMESnapshotsFromRecords(
    const APMSqliteStore::Records& records);

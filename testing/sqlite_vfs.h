// A SQLite file system of the test's own, layered over the default one and made the default
// while it lives: it counts every flush (xSync) of every file, can make each flush take as long
// as it does on a slow or busy disk, can refuse shared memory as some file systems do, and can
// refuse every write as a full disk does. So a test or a benchmark sees a slow or full disk the
// same way on any machine.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace testkit {

class SqliteTestVfs {
 public:
  struct Options {
    std::chrono::microseconds syncDelay{0};
    bool sharedMemory = true;
  };
  explicit SqliteTestVfs(Options options);
  SqliteTestVfs() : SqliteTestVfs(Options{}) {}
  // The default file system of before is the default again; connections opened through this
  // one must be closed first.
  ~SqliteTestVfs();
  SqliteTestVfs(const SqliteTestVfs&) = delete;
  SqliteTestVfs& operator=(const SqliteTestVfs&) = delete;

  // Flushes of every file since the start, or since the last reset.
  int64_t syncs() const { return syncs_.load(); }
  void resetSyncs() { syncs_ = 0; }
  void setSyncDelay(std::chrono::microseconds delay) { delayMicros_ = delay.count(); }
  // While full, every write of every file fails as on a device with no space left (SQLITE_FULL);
  // reads go on.
  void setFull(bool full) { full_ = full; }
  // Writes refused since the start.
  int64_t refusedWrites() const { return refusedWrites_.load(); }
  const char* name() const { return name_.c_str(); }

 private:
  friend struct SqliteTestVfsShim;
  std::string name_;
  sqlite3_vfs vfs_{};
  sqlite3_vfs* base_ = nullptr;
  bool sharedMemory_ = true;
  std::atomic<int64_t> syncs_{0};
  std::atomic<int64_t> delayMicros_{0};
  std::atomic<bool> full_{false};
  std::atomic<int64_t> refusedWrites_{0};
};

}  // namespace testkit

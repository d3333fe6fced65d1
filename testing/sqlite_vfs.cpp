/*
 * Puts a layer between SQLite and its default file system that passes calls through, but counts
 * and can slow flushes and can refuse writes. The constructor finds the default VFS, fills a table
 * of callbacks whose pAppData is the object, and registers it as the new default; the destructor
 * puts the old one back. On open, the base opens its own file in the space behind a small header,
 * and the header gets one of two method tables. Later calls on that file go through the header to
 * the base's methods. The owner's atomic counters and switches can be used while connections are
 * open.
 */
#include "testing/sqlite_vfs.h"

#include <stdexcept>
#include <thread>

namespace testkit {

// Each file of this file system: our header, then the default file system's own file.
struct ShimFile {
  // Must stay the first member: SQLite holds only a pointer to this part, and shim() casts it back
  // to the whole header.
  sqlite3_file base;  // pMethods: the shim's methods
  // Not owned. Writes and flushes read the switches through it, so the owner must outlive its open
  // files.
  SqliteTestVfs* owner;
  // The base's file starts right behind the header, in the same block of memory. With two 8-byte
  // pointers in the header, this + 1 is 16 bytes further on.
  sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

// The functions are static because SQLite calls them through plain C function pointers; the object
// is found again through the file's header or the VFS's pAppData.
struct SqliteTestVfsShim {
  static ShimFile* shim(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file); }
  static sqlite3_file* inner(sqlite3_file* file) { return shim(file)->inner(); }
  // The method table is read from the inner file on each call, since the base sets it per file
  // when opening.
  static const sqlite3_io_methods* methods(sqlite3_file* file) { return inner(file)->pMethods; }

  static int close(sqlite3_file* f) { return methods(f)->xClose(inner(f)); }
  static int read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
    return methods(f)->xRead(inner(f), data, amount, offset);
  }
  // A refused write never reaches the base, so the file keeps its old content. Only writes are
  // refused while full: truncating, flushing and deleting still go through.
  static int write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    SqliteTestVfs* owner = shim(f)->owner;
    if (owner->full_.load()) {
      // Counts calls, not bytes: one refused write of 4096 bytes adds 1.
      ++owner->refusedWrites_;
      return SQLITE_FULL;
    }
    return methods(f)->xWrite(inner(f), data, amount, offset);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) {
    return methods(f)->xTruncate(inner(f), size);
  }
  // The flush is counted before the base runs it, so one that fails counts too. The delay comes on
  // top of the real flush: with 2000 microseconds set, a call takes at least 2 ms plus the base's
  // own time.
  static int sync(sqlite3_file* f, int flags) {
    SqliteTestVfs* owner = shim(f)->owner;
    ++owner->syncs_;
    // Read once, so the test and the sleep use the same value even if another thread changes the
    // delay in between.
    if (int64_t delay = owner->delayMicros_.load(); delay > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
    }
    return methods(f)->xSync(inner(f), flags);
  }
  static int fileSize(sqlite3_file* f, sqlite3_int64* size) {
    return methods(f)->xFileSize(inner(f), size);
  }
  static int lock(sqlite3_file* f, int level) { return methods(f)->xLock(inner(f), level); }
  static int unlock(sqlite3_file* f, int level) { return methods(f)->xUnlock(inner(f), level); }
  static int checkReservedLock(sqlite3_file* f, int* out) {
    return methods(f)->xCheckReservedLock(inner(f), out);
  }
  static int fileControl(sqlite3_file* f, int op, void* arg) {
    return methods(f)->xFileControl(inner(f), op, arg);
  }
  static int sectorSize(sqlite3_file* f) { return methods(f)->xSectorSize(inner(f)); }
  static int deviceCharacteristics(sqlite3_file* f) {
    return methods(f)->xDeviceCharacteristics(inner(f));
  }
  // From here to unfetch, the functions are reached only through the version 3 table. They call
  // the base's entries without a check, so with shared memory on, the base's own methods must have
  // them.
  static int shmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return methods(f)->xShmMap(inner(f), region, size, extend, out);
  }
  static int shmLock(sqlite3_file* f, int offset, int n, int flags) {
    return methods(f)->xShmLock(inner(f), offset, n, flags);
  }
  static void shmBarrier(sqlite3_file* f) { methods(f)->xShmBarrier(inner(f)); }
  static int shmUnmap(sqlite3_file* f, int deleteFlag) {
    return methods(f)->xShmUnmap(inner(f), deleteFlag);
  }
  static int fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return methods(f)->xFetch(inner(f), offset, amount, out);
  }
  static int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    return methods(f)->xUnfetch(inner(f), offset, page);
  }

  // Version 3 with shared memory and memory-mapped reads; version 1, without either, makes
  // SQLite refuse the write-ahead log.
  static constexpr sqlite3_io_methods kWithSharedMemory = {3,
                                                           close,
                                                           read,
                                                           write,
                                                           truncate,
                                                           sync,
                                                           fileSize,
                                                           lock,
                                                           unlock,
                                                           checkReservedLock,
                                                           fileControl,
                                                           sectorSize,
                                                           deviceCharacteristics,
                                                           shmMap,
                                                           shmLock,
                                                           shmBarrier,
                                                           shmUnmap,
                                                           fetch,
                                                           unfetch};
  // SQLite looks at the version number before it uses the later entries, so the null ones are not
  // called.
  static constexpr sqlite3_io_methods kWithoutSharedMemory = {1,
                                                              close,
                                                              read,
                                                              write,
                                                              truncate,
                                                              sync,
                                                              fileSize,
                                                              lock,
                                                              unlock,
                                                              checkReservedLock,
                                                              fileControl,
                                                              sectorSize,
                                                              deviceCharacteristics,
                                                              nullptr,
                                                              nullptr,
                                                              nullptr,
                                                              nullptr,
                                                              nullptr,
                                                              nullptr};

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* outFlags) {
    auto* owner = static_cast<SqliteTestVfs*>(vfs->pAppData);
    ShimFile* shimFile = shim(file);
    // SQLite calls xClose even after a failed xOpen if pMethods is set, so it must be null before
    // the base is tried.
    shimFile->base.pMethods = nullptr;
    shimFile->owner = owner;
    // The base gets its own VFS pointer, not ours, because its functions may read their data
    // through it. The name is passed on as the same pointer, since SQLite can keep URI parameters
    // behind a database's file name.
    int rc = owner->base_->xOpen(owner->base_, name, shimFile->inner(), flags, outFlags);
    // Without methods of its own the file was not opened and is not closed either.
    if (shimFile->inner()->pMethods) {
      // This depends on the base's methods and not on rc: when a failed open still left methods on
      // the inner file, SQLite's xClose has to reach the base.
      shimFile->base.pMethods = owner->sharedMemory_ ? &kWithSharedMemory : &kWithoutSharedMemory;
    }
    return rc;
  }
  // The calls below that work on the VFS, not on a file, follow one pattern: take the owner from
  // pAppData and call the base with the base's own pointer.
  static int remove(sqlite3_vfs* vfs, const char* name, int syncDir) {
    auto* base = static_cast<SqliteTestVfs*>(vfs->pAppData)->base_;
    return base->xDelete(base, name, syncDir);
  }
  static int access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    auto* base = static_cast<SqliteTestVfs*>(vfs->pAppData)->base_;
    return base->xAccess(base, name, flags, out);
  }
  static int fullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    auto* base = static_cast<SqliteTestVfs*>(vfs->pAppData)->base_;
    return base->xFullPathname(base, name, size, out);
  }
  static void* dlOpen(sqlite3_vfs* vfs, const char* name) {
    auto* base = static_cast<SqliteTestVfs*>(vfs->pAppData)->base_;
    return base->xDlOpen(base, name);
  }
  static void dlError(sqlite3_vfs* vfs, int size, char* out) {
    auto* base = static_cast<SqliteTestVfs*>(vfs->pAppData)->base_;
    base->xDlError(base, size, out);
  }
  // Returns a pointer to a function, the type that sqlite3_vfs declares for xDlSym.
  static void (*dlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
    auto* base = static_cast<SqliteTestVfs*>(vfs->pAppData)->base_;
    return base->xDlSym(base, handle, symbol);
  }
  static void dlClose(sqlite3_vfs* vfs, void* handle) {
    auto* base = static_cast<SqliteTestVfs*>(vfs->pAppData)->base_;
    base->xDlClose(base, handle);
  }
  static int randomness(sqlite3_vfs* vfs, int size, char* out) {
    auto* base = static_cast<SqliteTestVfs*>(vfs->pAppData)->base_;
    return base->xRandomness(base, size, out);
  }
  static int sleep(sqlite3_vfs* vfs, int micros) {
    auto* base = static_cast<SqliteTestVfs*>(vfs->pAppData)->base_;
    return base->xSleep(base, micros);
  }
  static int currentTime(sqlite3_vfs* vfs, double* out) {
    auto* base = static_cast<SqliteTestVfs*>(vfs->pAppData)->base_;
    return base->xCurrentTime(base, out);
  }
  // A base without xGetLastError is answered with 0.
  static int lastError(sqlite3_vfs* vfs, int size, char* out) {
    auto* base = static_cast<SqliteTestVfs*>(vfs->pAppData)->base_;
    return base->xGetLastError ? base->xGetLastError(base, size, out) : 0;
  }
  // This entry exists from VFS version 2 on, so the base must be at least of that version, as vfs_
  // itself claims to be.
  static int currentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    auto* base = static_cast<SqliteTestVfs*>(vfs->pAppData)->base_;
    return base->xCurrentTimeInt64(base, out);
  }
};

// The address in the name keeps two objects that live at once apart. The base is whatever default
// is in place now, so a second object is layered over the first and must be destroyed before it.
SqliteTestVfs::SqliteTestVfs(Options options)
    : name_("razivozev-test-vfs-" + std::to_string(reinterpret_cast<uintptr_t>(this))),
      sharedMemory_(options.sharedMemory),
      delayMicros_(options.syncDelay.count()) {
  // The built-in file systems are registered by this call, so it must come before the lookup; a
  // null name asks for the default one.
  sqlite3_initialize();
  base_ = sqlite3_vfs_find(nullptr);
  if (!base_) throw std::runtime_error("SQLite has no default file system");
  vfs_.iVersion = 2;
  // SQLite allocates this many bytes for a file, so it must cover the header and the base's file
  // behind it: a header of 16 and a base size of 120 would give 136.
  vfs_.szOsFile = static_cast<int>(sizeof(ShimFile)) + base_->szOsFile;
  vfs_.mxPathname = base_->mxPathname;
  // SQLite keeps this pointer, so name_ must not change while the VFS is registered.
  vfs_.zName = name_.c_str();
  vfs_.pAppData = this;
  vfs_.xOpen = SqliteTestVfsShim::open;
  vfs_.xDelete = SqliteTestVfsShim::remove;
  vfs_.xAccess = SqliteTestVfsShim::access;
  vfs_.xFullPathname = SqliteTestVfsShim::fullPathname;
  vfs_.xDlOpen = SqliteTestVfsShim::dlOpen;
  vfs_.xDlError = SqliteTestVfsShim::dlError;
  vfs_.xDlSym = SqliteTestVfsShim::dlSym;
  vfs_.xDlClose = SqliteTestVfsShim::dlClose;
  vfs_.xRandomness = SqliteTestVfsShim::randomness;
  vfs_.xSleep = SqliteTestVfsShim::sleep;
  vfs_.xCurrentTime = SqliteTestVfsShim::currentTime;
  vfs_.xGetLastError = SqliteTestVfsShim::lastError;
  vfs_.xCurrentTimeInt64 = SqliteTestVfsShim::currentTimeInt64;
  // Comes last, because connections may use the table as soon as it is registered. The 1 makes it
  // the default, so databases opened without naming a VFS go through it.
  if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) {
    throw std::runtime_error("cannot register the test file system");
  }
}

SqliteTestVfs::~SqliteTestVfs() {
  // The table lies inside this object, so it must leave SQLite's list before the memory goes.
  // Registering the base again only makes it the default once more.
  sqlite3_vfs_unregister(&vfs_);
  sqlite3_vfs_register(base_, 1);
}

}  // namespace testkit

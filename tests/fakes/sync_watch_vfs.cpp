/*
 * Wraps SQLite's default file system so that syncs of write-ahead logs can be counted. Opening a
 * file places a WatchedFile in front of the real file's own memory, and the method table then
 * passes calls on to that real file. Taking or releasing a log's write lock through the
 * shared-memory calls adjusts a counter, which the sync call reads to choose the tally to raise.
 * The counters are process-wide, so connections opened through the wrapper share them.
 */
#include "fakes/sync_watch_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>

namespace fakes {
namespace {

// The log's write lock is the first of the shared-memory locks.
constexpr int kWriteLockSlot = 0;

std::atomic<int> write_locks_held{0};
std::atomic<int> syncs_under_lock{0};
std::atomic<int> syncs_without_lock{0};
sqlite3_vfs* real_vfs = nullptr;

// SQLite sees only a sqlite3_file pointer, so base must stay first for the casts back to
// WatchedFile to hold.
struct WatchedFile {
  sqlite3_file base;
  sqlite3_file* real;  // the default file system's file, right after this
  bool log;
};

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<WatchedFile*>(file)->real; }

int watched_close(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  return real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
}
int watched_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  return real_of(file)->pMethods->xRead(real_of(file), out, amount, offset);
}
int watched_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  return real_of(file)->pMethods->xWrite(real_of(file), data, amount, offset);
}
int watched_truncate(sqlite3_file* file, sqlite3_int64 size) {
  return real_of(file)->pMethods->xTruncate(real_of(file), size);
}
int watched_sync(sqlite3_file* file, int flags) {
  if (reinterpret_cast<WatchedFile*>(file)->log) {
    ++(write_locks_held > 0 ? syncs_under_lock : syncs_without_lock);
  }
  return real_of(file)->pMethods->xSync(real_of(file), flags);
}
int watched_file_size(sqlite3_file* file, sqlite3_int64* size) {
  return real_of(file)->pMethods->xFileSize(real_of(file), size);
}
int watched_lock(sqlite3_file* file, int level) { return real_of(file)->pMethods->xLock(real_of(file), level); }
int watched_unlock(sqlite3_file* file, int level) { return real_of(file)->pMethods->xUnlock(real_of(file), level); }
int watched_check_reserved(sqlite3_file* file, int* out) {
  return real_of(file)->pMethods->xCheckReservedLock(real_of(file), out);
}
int watched_file_control(sqlite3_file* file, int op, void* arg) {
  return real_of(file)->pMethods->xFileControl(real_of(file), op, arg);
}
int watched_sector_size(sqlite3_file* file) { return real_of(file)->pMethods->xSectorSize(real_of(file)); }
int watched_device(sqlite3_file* file) { return real_of(file)->pMethods->xDeviceCharacteristics(real_of(file)); }
int watched_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return real_of(file)->pMethods->xShmMap(real_of(file), region, size, extend, out);
}
int watched_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  const int rc = real_of(file)->pMethods->xShmLock(real_of(file), offset, n, flags);
  // Only a granted lock counts: a busy one returns another code and must not raise the count. The
  // range test accepts offset 0 with n 1 and refuses offset 1 with n 2, which leaves slot 0 alone.
  // Shared locks are passed over both when taken and when released, so they cannot unbalance the
  // count.
  if (rc == SQLITE_OK && offset <= kWriteLockSlot && kWriteLockSlot < offset + n &&
      (flags & SQLITE_SHM_EXCLUSIVE) != 0) {
    write_locks_held += (flags & SQLITE_SHM_LOCK) != 0 ? 1 : -1;
  }
  return rc;
}
void watched_shm_barrier(sqlite3_file* file) { real_of(file)->pMethods->xShmBarrier(real_of(file)); }
int watched_shm_unmap(sqlite3_file* file, int delete_flag) {
  return real_of(file)->pMethods->xShmUnmap(real_of(file), delete_flag);
}

// Version 2: no memory-mapped reads, which the default only offers.
const sqlite3_io_methods kWatchedMethods = {
    2,
    watched_close,
    watched_read,
    watched_write,
    watched_truncate,
    watched_sync,
    watched_file_size,
    watched_lock,
    watched_unlock,
    watched_check_reserved,
    watched_file_control,
    watched_sector_size,
    watched_device,
    watched_shm_map,
    watched_shm_lock,
    watched_shm_barrier,
    watched_shm_unmap,
    nullptr,
    nullptr,
};

int watched_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* watched = reinterpret_cast<WatchedFile*>(file);
  // SQLite allocates szOsFile bytes per file, which watch_vfs() sizes for both parts, so the real
  // file needs no allocation of its own.
  watched->real = reinterpret_cast<sqlite3_file*>(watched + 1);
  watched->log = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = real_vfs->xOpen(real_vfs, name, watched->real, flags, out_flags);
  // SQLite calls xClose whenever pMethods is set, even after a failed open, so the wrapper mirrors
  // what the real open left there.
  watched->base.pMethods = watched->real->pMethods != nullptr ? &kWatchedMethods : nullptr;
  return rc;
}

sqlite3_vfs& watch_vfs() {
  static sqlite3_vfs vfs = [] {
    // Runs once, before the first registration, so the default found here is the real one and not
    // this wrapper, which would then forward to itself.
    real_vfs = sqlite3_vfs_find(nullptr);
    sqlite3_vfs copy = *real_vfs;
    copy.pNext = nullptr;
    copy.zName = "veltrin-sync-watch";
    copy.szOsFile = static_cast<int>(sizeof(WatchedFile)) + real_vfs->szOsFile;
    copy.xOpen = watched_open;
    return copy;
  }();
  return vfs;
}

}  // namespace

SyncWatch::SyncWatch() {
  sqlite3_vfs_register(&watch_vfs(), 1);
  reset();
}

SyncWatch::~SyncWatch() {
  sqlite3_vfs_unregister(&watch_vfs());
  if (real_vfs != nullptr) sqlite3_vfs_register(real_vfs, 1);
}

LogSyncs SyncWatch::log_syncs() const { return {syncs_under_lock.load(), syncs_without_lock.load()}; }

// write_locks_held is left alone: a lock held across the reset is still released later, and that
// would take a cleared count to -1.
void SyncWatch::reset() {
  syncs_under_lock = 0;
  syncs_without_lock = 0;
}

}  // namespace fakes

// A file system for SQLite that passes everything to the default one and
// counts the syncs of write-ahead logs, telling apart those made while a
// connection held a log's write lock (every other writer waits for the disk
// then) from those made without it.
#pragma once

namespace fakes {

struct LogSyncs {
  int under_write_lock = 0;
  int without_lock = 0;
};

/// Makes the watching file system the default for connections opened from
/// now on, until the returned guard ends (connections opened meanwhile keep
/// it), and starts its counts from zero.
class SyncWatch {
 public:
  SyncWatch();
  ~SyncWatch();
  SyncWatch(const SyncWatch&) = delete;
  SyncWatch& operator=(const SyncWatch&) = delete;

  /// The syncs of write-ahead logs since the last reset.
  LogSyncs log_syncs() const;
  void reset();
};

}  // namespace fakes

// A file of reserved disk space in the data folder. On a full disk nothing
// can be written, not even the journal SQLite needs to delete rows, so the
// user could not free space from the program. The reserve is made while
// there is room and given back to the file system at the moment a deletion
// finds the disk full, or when a run of an outside program has filled the
// disk (so the user's next message can still be stored); it is made again
// once space allows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace disk_reserve {

/// Size of the reserve: room for the journal of a large deletion.
inline constexpr uint64_t kReserveBytes = 16ull * 1024 * 1024;
/// Free space below which the data folder's disk counts as full.
inline constexpr uint64_t kFullBelowBytes = 4ull * 1024 * 1024;
/// The reserve's name inside the data folder.
inline constexpr const char* kFileName = ".space-reserve";

/// The reserve's path in `data_dir`.
std::filesystem::path path_in(const std::filesystem::path& data_dir);

/// Makes sure the reserve of `bytes` exists in `data_dir`, and remembers
/// `data_dir` as the folder after_run looks at. It is only made
/// when the file system has at least twice that much free, so making it
/// never fills a disk itself. Answers whether a complete reserve is there
/// afterwards; never fails its caller (a file that cannot be made is left
/// absent, and a half-made one is removed).
bool ensure(const std::filesystem::path& data_dir, uint64_t bytes = kReserveBytes);

/// Deletes the reserve, giving its space back. Answers whether there was
/// one to give.
bool release(const std::filesystem::path& data_dir);

/// The data folder's disk as a run found it at its start (see before_run).
struct Snapshot {
  /// Free bytes then, as free_bytes counts them; none when there was no
  /// remembered folder or it could not be asked.
  std::optional<uint64_t> free_before;
};

/// What a run's end found on the data folder's disk.
struct AfterRun {
  /// Less than kFullBelowBytes free now.
  bool full = false;
  /// The disk had room when the run started and is full now: the run is
  /// what most likely filled it (another program writing meanwhile cannot
  /// be told apart). False when it was full already.
  bool filled_by_run = false;
  /// The reserve was there and was given back now, so the user's next
  /// message can be stored.
  bool reserve_released = false;
};

/// Taken just before a run of an outside program starts.
Snapshot before_run();

/// After a run of an outside program, which may write where the data folder
/// lives: whether the data folder remembered by ensure() is now on a full
/// disk (less than kFullBelowBytes free to this program), and whether the
/// run found it so already. On a full disk the reserve is given back at
/// once, before anything else needs to write; otherwise a missing reserve is
/// made again when there is room. Nothing full when no folder was
/// remembered. Safe from any thread.
AfterRun after_run(const Snapshot& before);

}  // namespace disk_reserve

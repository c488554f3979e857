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

/// After a run of an outside program, which may write where the data folder
/// lives: whether the data folder remembered by ensure() is now on a full
/// disk (less than kFullBelowBytes free to this program). Then the reserve
/// is given back at once, before anything else needs to write; otherwise a
/// missing reserve is made again when there is room. False when no folder
/// was remembered. Safe from any thread.
bool after_run();

}  // namespace disk_reserve

// A folder of the program's own for one run of a separate program that
// reads or writes files for the model: the browser's screenshot, the deck
// scripts, the office converter. Such a program opens the names it is given
// like anyone else, through every link on the way, so a path in the
// workspace would send its output (or take its input) wherever a link that a
// process in the workspace swapped in meanwhile points. It is given paths in
// this folder instead, which nothing else can reach (a confined child sees
// only the workspace and its own temporary folder). Inputs are copied in and
// results copied out through descriptors: the workspace end opened below the
// workspace root without following a link, this end from this folder's own
// descriptor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/result.h"
#include "skills/builtins/workspace.h"

namespace skills::builtins {

/// The folder of the data folder that holds private folders when a
/// workspace holds the system's temporary folder, /tmp and /var/tmp.
inline constexpr const char* kPrivateFolderName = "private";

class PrivateFolder {
 public:
  /// Makes a new folder (for its owner only) with "in" and "out" inside,
  /// under the system's temporary folder, or /tmp or /var/tmp when the
  /// workspace `root` holds the temporary folder (a child confined to the
  /// workspace could reach it there), or under the data folder when it
  /// holds all three (a confined program cannot be given a folder there, so
  /// it then does not start). Fails with the OS error text.
  static Result<PrivateFolder> make(const WorkspaceRoot& root);

  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  /// Removes the folder with everything in it.
  ~PrivateFolder();

  /// The folder the program writes its results into.
  std::filesystem::path out_dir() const { return path_ / "out"; }
  /// The folder itself, and a descriptor holding it (O_PATH).
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  /// Copies the regular file `entry` to "in/<name>" and answers that path.
  /// Fails with "skills.fs.notFile" when it is no regular file (by the
  /// descriptor copied from), open_existing_path's texts when it is gone, or
  /// the OS error text of the copy.
  Result<std::filesystem::path> copy_in(const WorkspaceEntry& entry, const WorkspaceRoot& root,
                                        const std::string& name, bool is_zh);

  /// The path "out/<name>" for the program to write, shown as `shown` in
  /// what shown() passes on.
  std::filesystem::path output(const std::string& name, const std::filesystem::path& shown);

  /// Whether the program left a regular file "out/<name>" (links are not
  /// looked through).
  bool has_output(const std::string& name) const;

  /// Copies the regular file "out/<name>" (never through a link) to
  /// `target`, created, or replacing the file there with `overwrite`, by
  /// open_write_target's rules and texts (`exists_key` when something is
  /// there without overwrite). Answers the bytes copied. Fails with
  /// "skills.fs.verifyNotFile" when the program left no regular file there,
  /// or the OS error text.
  Result<uint64_t> move_out(const std::string& name, const WriteTarget& target, bool overwrite,
                            const WorkspaceRoot& root, bool is_zh,
                            std::string_view exists_key = "skills.targetExists");

  /// `text` with the paths in this folder that were handed out replaced by
  /// the workspace paths they stand for, so a program's messages name what
  /// the model named.
  std::string shown(std::string text) const;

  /// Shows the folder "out" itself as `shown` (a program given it whole).
  void show_out_dir_as(const std::filesystem::path& shown);

 private:
  PrivateFolder(std::filesystem::path path, process::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  process::UniqueFd fd_;
  std::vector<std::pair<std::string, std::string>> aliases_;  // handed-out path, shown path
};

}  // namespace skills::builtins

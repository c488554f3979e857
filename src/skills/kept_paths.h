// What a run and the program's own tools may read in a workspace but never
// change: what the user's own tools and the program later run there,
// unconfined, with the user's rights. Every repository's git folder (its
// configuration names programs git starts, its hooks are programs) with
// what that configuration makes git read or run inside the work tree, and
// everything a configured MCP server loads as it starts (the program starts
// it on the model's next call of one of its tools). One list, kept by
// every writer: the confinement of runs (confinement::Rules::
// read_only_within) and the program's own writers in the workspace
// (KeptSet, which skills/builtins/workspace.h consults for every file it
// creates or writes).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "skills/workspace_repositories.h"

namespace skills::execution {

/// Where what the configured servers load comes from: set once at start
/// (mcp::configured_server_loads on the program's database), read on every
/// look. Without one, nothing of a server is kept.
using ServerLoadsSource = std::function<std::vector<std::filesystem::path>()>;
void set_server_loads_source(ServerLoadsSource source);

/// What one workspace keeps.
struct Kept {
  /// Below the workspace as the caller wrote it: each kept entry (a link
  /// as itself, never where it leads, which is kept on its own when it
  /// lies inside), and, where something would be read if it appeared
  /// (a hooks folder not made yet, a node_modules folder Node would look
  /// in), the first name of that path that is not there: it must not be
  /// made.
  std::vector<std::filesystem::path> paths;
  /// The repositories found, for what a run makes (made_repositories.h).
  std::vector<GitEntry> repositories;
  /// A folder that holds what git or a configured server loads and is the
  /// workspace or holds it: nothing in the workspace may be changed then.
  std::optional<std::filesystem::path> holder;
  /// The folder where the look for repositories had to stop (no descriptor
  /// left, a path longer than the kernel takes): repositories past it may
  /// have been missed, so nothing may be changed.
  std::optional<std::filesystem::path> unsearched;

  /// Why nothing in `workspace` may be changed (the catalogue texts
  /// "skills.workspaceHoldsLoaded" or "skills.workspaceUnsearched"), or
  /// none when only `paths` are kept.
  std::optional<std::string> refusal(const std::filesystem::path& workspace, bool is_zh) const;
};

/// What `workspace` (an absolute folder) keeps: every repository in it
/// (workspace_repositories.h) and the one it lies in, with what git loads
/// for them, and what each configured server loads, where those lie
/// inside; each link on the way to one of them inside is kept as well.
Kept kept_paths(const std::filesystem::path& workspace);

/// The kept paths of a workspace by what they are (device and inode), for
/// the program's own writers: a target is checked on the descriptor of the
/// folder it goes in, never on a name that a process in the workspace could
/// change meanwhile.
class KeptSet {
 public:
  /// Looks `kept` up below the workspace held open as `root_fd`, whose path
  /// it was made for is `root_path`.
  static std::shared_ptr<const KeptSet> of(const Kept& kept, int root_fd, const std::filesystem::path& root_path,
                                          bool is_zh);

  /// Whether making or writing the entry `name` in the folder `folder_fd`
  /// (below the root) would change what is kept: the entry is kept, is
  /// named ".git", is a name that must not be made there, would complete a
  /// git folder (HEAD, objects and refs), or the folder is or lies below a
  /// kept folder or a folder named ".git". Always true when the whole
  /// workspace is kept (refusal()).
  bool covers(int folder_fd, std::string_view name) const;

  /// Whether what `fd` holds (opened below the root, its real names below
  /// it `names`) is kept, as covers() answers for its folder and name.
  /// True when those names no longer lead to it.
  bool covers_opened(int fd, std::string_view names) const;

  /// Why nothing may be written at all (Kept::refusal), if so.
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  using Identity = std::pair<dev_t, ino_t>;
  bool kept(const Identity& identity) const;
  bool missing_here(const Identity& folder, int folder_fd, const Identity& entry) const;

  process::UniqueFd root_fd_;
  Identity root_{};
  std::vector<Identity> entries_;
  std::vector<std::tuple<dev_t, ino_t, std::string>> missing_;
  std::optional<std::string> refusal_;
};

}  // namespace skills::execution

#include "skills/workspace_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace skills::execution {

namespace {

namespace fs = std::filesystem;
using process::UniqueFd;

// Workspaces whose search is held at once; the one used longest ago goes.
constexpr size_t kMaxHeld = 8;
// Folders one thread looks at, at least, and threads at most: below a few
// thousand folders a thread costs more than it saves.
constexpr size_t kFoldersPerThread = 2048;
constexpr size_t kMaxLookThreads = 4;

struct Folder {
  std::string relative;  // below the workspace, "" for its top
  uint32_t parent = 0;
  bool alive = false;
  bool unlisted = false;
  dev_t device = 0;
  ino_t inode = 0;
  struct statx_timestamp changed {};
  // When it was listed, on the clock file times come from: a change time
  // at or after it may hide a later change in the same tick.
  struct timespec listed_at {};
  std::vector<std::pair<std::string, struct statx_timestamp>> markers;
  std::vector<GitEntry> found;
  std::vector<std::pair<std::string, uint32_t>> children;
};

struct Held {
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<Folder> folders;
  std::vector<uint32_t> free;
  uint64_t used = 0;
};

std::mutex g_mutex;
std::map<std::string, Held> g_held;  // under g_mutex, by the workspace's path
uint64_t g_uses = 0;                 // under g_mutex
size_t g_listed_last = 0;            // under g_mutex

bool same_time(const struct statx_timestamp& a, const struct statx_timestamp& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool at_or_after(const struct statx_timestamp& time, const struct timespec& moment) {
  return time.tv_sec > moment.tv_sec ||
         (time.tv_sec == moment.tv_sec && static_cast<long>(time.tv_nsec) >= moment.tv_nsec);
}

struct timespec coarse_now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

// The kernel's word on `relative` below the root, not following a link in
// its last name.
bool look(int root, const std::string& relative, struct statx& info) {
  const int flags = AT_SYMLINK_NOFOLLOW | (relative.empty() ? AT_EMPTY_PATH : 0);
  return ::statx(root, relative.c_str(), flags, STATX_CTIME | STATX_INO | STATX_TYPE, &info) == 0;
}

class Refresh {
 public:
  Refresh(Held& held, int root, const fs::path& workspace) : held_(held), root_(root), workspace_(workspace) {}

  // Searches the workspace from its top.
  void whole() {
    held_.folders.clear();
    held_.free.clear();
    const uint32_t top = make("", 0);
    if (!list(top)) return;
    drain();
  }

  // Lists again what changed since it was listed, and what was made below.
  void changed() {
    const size_t count = held_.folders.size();
    // The looks only read, so a large workspace's are shared out among a
    // few threads; what they found is acted on in order afterwards.
    std::vector<Verdict> verdicts(count, Verdict::Same);
    const size_t threads = count < kFoldersPerThread ? 1 : std::min<size_t>(kMaxLookThreads, count / kFoldersPerThread);
    auto judge = [&](size_t first, size_t step) {
      for (size_t index = first; index < count; index += step) verdicts[index] = verdict(held_.folders[index]);
    };
    if (threads <= 1) {
      judge(0, 1);
    } else {
      std::vector<std::thread> helpers;
      for (size_t t = 1; t < threads; ++t) helpers.emplace_back(judge, t, threads);
      judge(0, threads);
      for (auto& helper : helpers) helper.join();
    }
    std::vector<uint32_t> again;
    for (uint32_t index = 0; index < count; ++index) {
      if (!held_.folders[index].alive) continue;
      if (verdicts[index] == Verdict::Gone) {
        // Gone, or something else in its place: its folder lists it anew.
        if (index == 0) {
          unfinished_ = workspace_;
          return;
        }
        kill(index);
      } else if (verdicts[index] == Verdict::Moved) {
        again.push_back(index);
      }
    }
    for (uint32_t index : again) {
      if (!held_.folders[index].alive) continue;
      if (!list(index)) return;
    }
    drain();
  }

  RepositorySearch answer() const {
    RepositorySearch search;
    search.unfinished = unfinished_;
    if (unfinished_) return search;
    for (const Folder& folder : held_.folders) {
      if (!folder.alive) continue;
      if (folder.unlisted) search.unlisted.push_back(path_of(folder));
      search.entries.insert(search.entries.end(), folder.found.begin(), folder.found.end());
    }
    return search;
  }

  size_t listed() const { return listed_; }
  bool finished() const { return !unfinished_; }

 private:
  fs::path path_of(const Folder& folder) const {
    return folder.relative.empty() ? workspace_ : workspace_ / folder.relative;
  }

  uint32_t make(std::string relative, uint32_t parent) {
    uint32_t index = 0;
    if (!held_.free.empty()) {
      index = held_.free.back();
      held_.free.pop_back();
    } else {
      index = static_cast<uint32_t>(held_.folders.size());
      held_.folders.emplace_back();
    }
    Folder& folder = held_.folders[index];
    folder = Folder{};
    folder.relative = std::move(relative);
    folder.parent = parent;
    folder.alive = true;
    return index;
  }

  // Forgets the folder and all below it.
  void kill(uint32_t index) {
    std::vector<uint32_t> pending = {index};
    while (!pending.empty()) {
      const uint32_t current = pending.back();
      pending.pop_back();
      Folder& folder = held_.folders[current];
      if (!folder.alive) continue;
      folder.alive = false;
      for (const auto& [name, child] : folder.children) pending.push_back(child);
      folder.children.clear();
      folder.found.clear();
      folder.markers.clear();
      held_.free.push_back(current);
    }
    if (index != 0) {
      auto& siblings = held_.folders[held_.folders[index].parent].children;
      std::erase_if(siblings, [index](const auto& child) { return child.second == index; });
    }
  }

  enum class Verdict : uint8_t { Same, Moved, Gone };

  Verdict verdict(const Folder& folder) const {
    if (!folder.alive) return Verdict::Same;
    struct statx info {};
    if (!look(root_, folder.relative, info) || !S_ISDIR(info.stx_mode) ||
        makedev(info.stx_dev_major, info.stx_dev_minor) != folder.device || info.stx_ino != folder.inode) {
      return Verdict::Gone;
    }
    if (!same_time(info.stx_ctime, folder.changed) || at_or_after(folder.changed, folder.listed_at) ||
        markers_moved(folder)) {
      return Verdict::Moved;
    }
    return Verdict::Same;
  }

  bool markers_moved(const Folder& folder) const {
    for (const auto& [name, changed] : folder.markers) {
      struct statx info {};
      const std::string relative = folder.relative.empty() ? name : folder.relative + "/" + name;
      if (!look(root_, relative, info) || !same_time(info.stx_ctime, changed)) return true;
    }
    return false;
  }

  // Lists the folder `index`; its new subfolders are listed by drain().
  // False when the search had to stop there.
  bool list(uint32_t index) {
    ++listed_;
    const struct timespec started = coarse_now();
    const fs::path path = path_of(held_.folders[index]);
    FolderListing listing = list_folder(root_, held_.folders[index].relative, path);
    Folder& folder = held_.folders[index];
    if (listing.gone()) {
      if (index == 0) {
        unfinished_ = workspace_;
        return false;
      }
      kill(index);
      return true;
    }
    if (listing.error != 0 && !listing.unlisted()) {
      unfinished_ = path;
      return false;
    }
    folder.listed_at = started;
    folder.changed = listing.changed;
    folder.device = listing.device;
    folder.inode = listing.inode;
    folder.unlisted = listing.unlisted();
    folder.found = std::move(listing.found);
    folder.markers = std::move(listing.markers);
    std::sort(listing.subfolders.begin(), listing.subfolders.end());
    // Subfolders gone since: forgotten; new ones: listed.
    std::vector<uint32_t> gone;
    for (const auto& [name, child] : folder.children) {
      if (!std::binary_search(listing.subfolders.begin(), listing.subfolders.end(), name)) gone.push_back(child);
    }
    for (uint32_t child : gone) kill(child);
    for (const auto& name : listing.subfolders) {
      auto& children = held_.folders[index].children;
      const bool known = std::any_of(children.begin(), children.end(),
                                     [&name](const auto& child) { return child.first == name; });
      if (known) continue;
      const std::string& relative = held_.folders[index].relative;
      const uint32_t child = make(relative.empty() ? name : relative + "/" + name, index);
      held_.folders[index].children.emplace_back(name, child);
      pending_.push_back(child);
    }
    return true;
  }

  void drain() {
    while (!pending_.empty()) {
      const uint32_t index = pending_.back();
      pending_.pop_back();
      if (held_.folders[index].alive && !list(index)) return;
    }
  }

  Held& held_;
  int root_;
  const fs::path& workspace_;
  std::vector<uint32_t> pending_;
  std::optional<fs::path> unfinished_;
  size_t listed_ = 0;
};

}  // namespace

RepositorySearch held_repositories(const fs::path& workspace) {
  UniqueFd root(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    RepositorySearch search;
    search.unfinished = workspace;
    return search;
  }
  struct stat top {};
  if (::fstat(root.get(), &top) != 0) {
    RepositorySearch search;
    search.unfinished = workspace;
    return search;
  }
  std::lock_guard lock(g_mutex);
  auto [place, made] = g_held.try_emplace(workspace.native());
  Held& held = place->second;
  held.used = ++g_uses;
  Refresh refresh(held, root.get(), workspace);
  if (made || held.folders.empty() || held.device != top.st_dev || held.inode != top.st_ino) {
    held.device = top.st_dev;
    held.inode = top.st_ino;
    refresh.whole();
  } else {
    refresh.changed();
  }
  g_listed_last = refresh.listed();
  RepositorySearch search = refresh.answer();
  // A search that had to stop is no answer to build on: the next look
  // starts over.
  if (!refresh.finished()) held.folders.clear();
  if (g_held.size() > kMaxHeld) {
    auto oldest = std::min_element(g_held.begin(), g_held.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    g_held.erase(oldest);
  }
  return search;
}

void forget_held_repositories() {
  std::lock_guard lock(g_mutex);
  g_held.clear();
}

size_t folders_listed_last() {
  std::lock_guard lock(g_mutex);
  return g_listed_last;
}

}  // namespace skills::execution

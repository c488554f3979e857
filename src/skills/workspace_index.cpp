#include "skills/workspace_index.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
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

// What a held folder's watch reports: entries made, removed or renamed in
// it, an entry's attributes or content changed (only git's markers count
// then), the folder itself changed, removed or moved. A watch is laid
// only where none is yet, so one folder never stands for two.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_MODIFY |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_CREATE;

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
  // The kernel's watch on it, laid before it was listed, or -1: a folder
  // without one is looked at by its change time at every look.
  int watch = -1;
};

struct Held {
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<Folder> folders;
  std::vector<uint32_t> free;
  uint64_t used = 0;
  // The watches on its folders (inotify), by watch, and the mount table,
  // whose change no watch reports (a folder mounted over changes no
  // folder): while both hold, only the folders the kernel reported and
  // those without a watch are looked at.
  process::UniqueFd notify;
  process::UniqueFd mounts;
  std::unordered_map<int, uint32_t> watched;
};

std::mutex g_mutex;
std::map<std::string, Held> g_held;  // under g_mutex, by the workspace's path
uint64_t g_uses = 0;                 // under g_mutex
size_t g_listed_last = 0;            // under g_mutex
size_t g_looked_last = 0;            // under g_mutex
size_t g_watches = 0;                // under g_mutex: laid, in every held search
std::optional<size_t> g_watch_budget;  // under g_mutex: none yet read

// The watches every held search may lay together: a quarter of what the
// kernel gives the user, so the user's own programs (editors, file
// managers) and runs keep the rest. What is left without one is looked at
// by its change time.
size_t watch_budget() {
  if (!g_watch_budget) {
    size_t limit = 8192;  // the kernel's default where unreadable
    std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
    if (size_t read = 0; in >> read) limit = read;
    g_watch_budget = limit / 4;
  }
  return *g_watch_budget;
}

bool is_marker(std::string_view name) {
  return same_git_name(name, "HEAD") || same_git_name(name, "objects") || same_git_name(name, "refs") ||
         same_git_name(name, "commondir");
}

// Forgets every watch of `held`, and starts its watching anew where the
// kernel allows.
void restart_watching(Held& held) {
  g_watches -= held.watched.size();
  held.watched.clear();
  held.notify = process::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  held.mounts = process::UniqueFd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  // Without the mount table a folder mounted over would go unseen.
  if (!held.mounts.valid()) held.notify.reset();
  if (held.mounts.valid()) {
    struct pollfd changed = {held.mounts.get(), POLLPRI, 0};
    (void)::poll(&changed, 1, 0);  // from now on, a change shows
  }
}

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
    restart_watching(held_);
    const uint32_t top = make("", 0);
    if (!list(top)) return;
    drain();
  }

  // Lists again what changed since it was listed, and what was made below.
  void changed() {
    const size_t count = held_.folders.size();
    // What the watches reported since the last look; where they cannot be
    // trusted this time (events lost, the mount table changed), every
    // folder is looked at by its change time.
    std::vector<uint8_t> reported(count, 0);
    const bool watches_hold = read_reports(reported);
    std::vector<uint32_t> judged;
    for (uint32_t index = 0; index < count; ++index) {
      const Folder& folder = held_.folders[index];
      if (folder.alive && (!watches_hold || folder.watch < 0 || reported[index] != 0)) judged.push_back(index);
    }
    looked_ = judged.size();
    // The looks only read, so a large workspace's are shared out among a
    // few threads; what they found is acted on in order afterwards.
    std::vector<Verdict> verdicts(count, Verdict::Same);
    const size_t threads =
        judged.size() < kFoldersPerThread ? 1 : std::min<size_t>(kMaxLookThreads, judged.size() / kFoldersPerThread);
    auto judge = [&](size_t first, size_t step) {
      for (size_t at = first; at < judged.size(); at += step) {
        const uint32_t index = judged[at];
        verdicts[index] = verdict(held_.folders[index], reported[index] != 0);
      }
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
  size_t looked() const { return looked_; }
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
      unwatch(folder);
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

  // `reported`: its watch reported a change.
  Verdict verdict(const Folder& folder, bool reported) const {
    if (!folder.alive) return Verdict::Same;
    struct statx info {};
    if (!look(root_, folder.relative, info) || !S_ISDIR(info.stx_mode) ||
        makedev(info.stx_dev_major, info.stx_dev_minor) != folder.device || info.stx_ino != folder.inode) {
      return Verdict::Gone;
    }
    if (reported || !same_time(info.stx_ctime, folder.changed) || at_or_after(folder.changed, folder.listed_at) ||
        markers_moved(folder)) {
      return Verdict::Moved;
    }
    return Verdict::Same;
  }

  // Reads what the watches reported into `reported` (by folder). False
  // when they cannot be trusted this time: none laid, events lost, the
  // mount table changed.
  bool read_reports(std::vector<uint8_t>& reported) {
    if (!held_.notify.valid() || !held_.mounts.valid()) return false;
    bool whole = false;
    struct pollfd mounts = {held_.mounts.get(), POLLPRI, 0};
    if (::poll(&mounts, 1, 0) != 0) whole = true;
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t got = ::read(held_.notify.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got < 0 && errno != EAGAIN) whole = true;
        break;
      }
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        if ((event->mask & (IN_Q_OVERFLOW | IN_UNMOUNT)) != 0) whole = true;
        const auto owner = held_.watched.find(event->wd);
        if (owner == held_.watched.end()) continue;
        const uint32_t index = owner->second;
        if ((event->mask & IN_IGNORED) != 0) {
          // The kernel dropped the watch (the folder went): looked at by
          // its change time from now on.
          held_.watched.erase(owner);
          --g_watches;
          held_.folders[index].watch = -1;
          if (index < reported.size()) reported[index] = 1;
          continue;
        }
        // An entry's attributes or content count only for git's markers
        // (a marker made executable, a HEAD written).
        const bool entry_only = event->len > 0 && (event->mask & (IN_ATTRIB | IN_MODIFY)) != 0 &&
                                (event->mask & ~(IN_ATTRIB | IN_MODIFY | IN_ISDIR)) == 0;
        if (entry_only && !is_marker(event->name)) continue;
        if (index < reported.size()) reported[index] = 1;
      }
    }
    return !whole;
  }

  // Lays a watch on the folder `index`, held open as `fd`, where it has
  // none and the budget allows: by the descriptor's own name in /proc, so
  // the watch is on the very folder listed, whatever its path leads to.
  void watch(uint32_t index, int fd) {
    Folder& folder = held_.folders[index];
    if (folder.watch >= 0 || !held_.notify.valid() || g_watches >= watch_budget()) return;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int wd = ::inotify_add_watch(held_.notify.get(), self.c_str(), kWatchMask);
    // Already watched (the same folder held twice for a moment, or
    // another search's): this one goes by its change time.
    if (wd < 0) return;
    folder.watch = wd;
    held_.watched[wd] = index;
    ++g_watches;
  }

  void unwatch(Folder& folder) {
    if (folder.watch < 0) return;
    const auto owner = held_.watched.find(folder.watch);
    if (owner != held_.watched.end()) {
      (void)::inotify_rm_watch(held_.notify.get(), folder.watch);
      held_.watched.erase(owner);
      --g_watches;
    }
    folder.watch = -1;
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
    // Watched before its entries are read: what changes after the listing
    // reaches the watch.
    bool laid = false;
    FolderListing listing = list_folder(root_, held_.folders[index].relative, path, [&](int fd) {
      laid = held_.folders[index].watch < 0;
      watch(index, fd);
    });
    Folder& folder = held_.folders[index];
    // Listed again but no longer the folder its watch is on (replaced
    // since it was judged): its change time serves from now on.
    if (!laid && folder.watch >= 0 && (listing.device != folder.device || listing.inode != folder.inode)) {
      unwatch(folder);
    }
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
    // A watched subfolder still known by its name may have had another
    // folder renamed over it, which its own watch need not report: it is
    // forgotten and listed anew unless it is still the folder held.
    std::vector<uint32_t> replaced;
    for (const auto& [name, child] : folder.children) {
      const Folder& known = held_.folders[child];
      if (known.watch < 0) continue;
      struct statx info {};
      if (!look(root_, known.relative, info) || makedev(info.stx_dev_major, info.stx_dev_minor) != known.device ||
          info.stx_ino != known.inode) {
        replaced.push_back(child);
      }
    }
    for (uint32_t child : replaced) kill(child);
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
  size_t looked_ = 0;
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
  g_looked_last = refresh.looked();
  RepositorySearch search = refresh.answer();
  // A search that had to stop is no answer to build on: the next look
  // starts over.
  if (!refresh.finished()) {
    held.folders.clear();
    g_watches -= held.watched.size();
    held.watched.clear();
    held.notify.reset();
  }
  if (g_held.size() > kMaxHeld) {
    auto oldest = std::min_element(g_held.begin(), g_held.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    g_watches -= oldest->second.watched.size();
    g_held.erase(oldest);
  }
  return search;
}

void forget_held_repositories() {
  std::lock_guard lock(g_mutex);
  g_held.clear();
  g_watches = 0;
}

size_t folders_listed_last() {
  std::lock_guard lock(g_mutex);
  return g_listed_last;
}

size_t folders_looked_last() {
  std::lock_guard lock(g_mutex);
  return g_looked_last;
}

size_t watches_laid() {
  std::lock_guard lock(g_mutex);
  return g_watches;
}

void set_watch_budget_for_testing(std::optional<size_t> budget) {
  std::lock_guard lock(g_mutex);
  g_held.clear();
  g_watches = 0;
  g_watch_budget = budget;
}

}  // namespace skills::execution

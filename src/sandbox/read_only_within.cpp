#include "sandbox/read_only_within.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "platform/os_error.h"
#include "platform/paths.h"
#include "sandbox/confinement.h"
#include "sandbox/landlock_rules.h"

namespace confinement {

namespace fs = std::filesystem;

namespace {

// Opens `name` in the folder `folder` without following a link; -1 when it
// is gone or is a link.
int open_entry(int folder, const char* name, struct stat& info) {
  const int fd = ::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &info) != 0 || S_ISLNK(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens the link `name` in the folder `folder` itself; -1 when it is no
// link (any more).
int open_link(int folder, const char* name) {
  const int fd = ::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISLNK(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool holds_strictly(const fs::path& folder, const std::vector<fs::path>& kept) {
  for (const auto& path : kept) {
    if (path != folder && paths::contains(folder, path)) return true;
  }
  return false;
}

}  // namespace

std::vector<fs::path> kept_within(const fs::path& path, const std::vector<fs::path>& read_only_within) {
  std::vector<fs::path> kept;
  for (const auto& entry : read_only_within) {
    const fs::path normal = entry.lexically_normal();
    if (normal != path && paths::contains(path, normal)) kept.push_back(normal);
  }
  // One inside another is kept with it; its own binds would put writable
  // folders back over the outer one.
  const std::vector<fs::path> all_kept = kept;
  std::erase_if(kept, [&all_kept](const fs::path& inner) {
    return std::any_of(all_kept.begin(), all_kept.end(),
                       [&inner](const fs::path& outer) { return outer != inner && paths::contains(outer, inner); });
  });
  return kept;
}

std::vector<fs::path> not_there_yet(const std::vector<fs::path>& kept) {
  std::vector<fs::path> missing;
  for (const auto& entry : kept) {
    struct stat there {};
    if (::lstat(entry.c_str(), &there) != 0 && errno == ENOENT) missing.push_back(entry);
  }
  return missing;
}

Status Ruleset::keep_in_root(int folder, const fs::path& path, const std::vector<fs::path>& kept,
                             std::vector<PendingBind>& pending) {
  for (const auto& target : kept) {
    // Walked from the held folder, never following a link, so a name swapped
    // for a link meanwhile binds nothing from elsewhere.
    std::vector<std::string> names;
    for (const auto& part : target.lexically_relative(path)) names.push_back(part.string());
    if (names.empty()) continue;
    int current = ::fcntl(folder, F_DUPFD_CLOEXEC, 3);
    if (current < 0) return oserr::error(errno);
    bool owned = false;  // whether `current` went into paths_
    fs::path place = path;
    // A kept path that is gone or lies below a file has nothing to keep
    // (a name that is not there is kept from being made by the file
    // rules); one that is a link is bound over itself, a link on a link,
    // so that it cannot be removed, renamed over or pointed elsewhere.
    for (size_t i = 0; i < names.size(); ++i) {
      struct stat info {};
      const bool last = i + 1 == names.size();
      const int next = open_entry(current, names[i].c_str(), info);
      const int link = next < 0 && last ? open_link(current, names[i].c_str()) : -1;
      if (!owned) ::close(current);
      if (link >= 0) {
        // No file rule: a link grants nothing, and Landlock takes none.
        paths_.push_back({link, 0, false});
        pending.push_back({link, (place / names[i]).string(), false, false, false, true});
      }
      if (next < 0) break;
      place /= names[i];
      if (!last && !S_ISDIR(info.st_mode)) {
        ::close(next);
        break;
      }
      if (last) {
        paths_.push_back({next, kReadRights & handled_fs_ & (S_ISDIR(info.st_mode) ? ~0ULL : kFileRights), false});
        pending.push_back({next, place.string(), false, S_ISDIR(info.st_mode), false});
      } else {
        // A mount of its own cannot be renamed or removed: nothing else can
        // take its name while the run lasts. Its file rights are the
        // writable folder's (or what granting around a name not there yet
        // left it): a rule here would only add to them.
        paths_.push_back({next, 0, false});
        pending.push_back({next, place.string(), true, true, false});
      }
      current = next;
      owned = true;
    }
  }
  return {};
}

// Reading only: every other right would reach the kept paths beneath.
// Moving a file between two folders granted one by one needs nothing of
// their common folder (the kernel asks it of the folders on either side).
uint64_t Ruleset::around_rights() const { return kReadRights & handled_fs_; }

Status Ruleset::grant_around(int folder, const fs::path& path, const std::vector<fs::path>& kept,
                             uint64_t write_rights) {
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return fail("cannot list " + paths::display(path) + " for the confinement: " + oserr::text(errno));
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    const int code = errno;
    ::close(listing);
    return fail("cannot list " + paths::display(path) + " for the confinement: " + oserr::text(code));
  }
  Status result;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path child = path / std::string(name);
    if (std::find(kept.begin(), kept.end(), child) != kept.end()) continue;  // read beneath `folder`, no more
    struct stat info {};
    const int fd = open_entry(folder, entry->d_name, info);
    if (fd < 0) continue;  // a link changes nothing by itself; it leads where its target's rules say
    if (paths_.size() >= kMaxPathRules) {
      ::close(fd);
      ++left_read_only_;
      continue;
    }
    if (S_ISDIR(info.st_mode) && holds_strictly(child, kept)) {
      paths_.push_back({fd, around_rights(), false});
      result = grant_around(fd, child, kept, write_rights);
      if (!result.ok()) break;
      continue;
    }
    paths_.push_back({fd, S_ISDIR(info.st_mode) ? write_rights : write_rights & kFileRights, false});
  }
  ::closedir(dir);
  return result;
}

}  // namespace confinement

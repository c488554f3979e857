// Run folders named for their program instance, and the sweep of those
// whose instance is gone.
#include "skills/run_folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "logs/log.h"
#include "platform/ids.h"
#include "platform/os_error.h"

namespace skills::run_folders {

namespace fs = std::filesystem;

namespace {

/// Characters of an owner's token: lower-case hex digits.
constexpr size_t kTokenLength = 16;
/// Characters mkdtemp puts after the token and its "-".
constexpr size_t kUniqueLength = 6;
/// Tries at a mark: a token taken already, or a mark that another start's
/// sweep removed between its making and its lock.
constexpr int kMarkTries = 8;

std::string new_token() {
  std::string token;
  for (char c : ids::new_uuid()) {
    if (c != '-') token.push_back(c);
    if (token.size() == kTokenLength) break;
  }
  return token;
}

bool is_token(std::string_view text) {
  if (text.size() != kTokenLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct Marks {
  std::mutex mutex;
  /// This instance's token per base folder. The descriptors that hold the
  /// locks stay open until the process ends: the lock is the mark.
  std::map<std::string, std::string> tokens;
};

Marks& marks() {
  static Marks all;
  return all;
}

/// Makes and locks this instance's mark in `base`: made new (never someone
/// else's file), locked shared (a sweep tries an exclusive lock), and kept
/// only when the name still leads to the file locked, since another start's
/// sweep may have removed it in between. Answers the token.
Result<std::string> make_mark(const fs::path& base) {
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kMarkTries; ++attempt) {
    const std::string token = new_token();
    const fs::path mark = base / (std::string(kOwnerPrefix) + token);
    const int fd = ::open(mark.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      last_error = errno;
      if (errno == EEXIST) continue;
      return oserr::error(errno);
    }
    struct stat held {};
    struct stat named {};
    if (::flock(fd, LOCK_SH) == 0 && ::fstat(fd, &held) == 0 && ::lstat(mark.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return token;  // the descriptor stays open: it holds the lock
    }
    last_error = errno;
    ::close(fd);
  }
  return oserr::error(last_error);
}

/// This instance's token in `base`, its mark made on first use.
Result<std::string> owner_token(const fs::path& base) {
  Marks& all = marks();
  std::lock_guard lock(all.mutex);
  auto it = all.tokens.find(base.native());
  if (it != all.tokens.end()) return it->second;
  std::string token = TRY(make_mark(base));
  all.tokens.emplace(base.native(), token);
  return token;
}

/// Whether the instance of `token` still holds its mark in `base`. One that
/// cannot be told (a mark that cannot be opened for another reason than its
/// absence) counts as alive: a live run is never removed.
bool owner_alive(const fs::path& base, std::string_view token) {
  const fs::path mark = base / (std::string(kOwnerPrefix) + std::string(token));
  const int fd = ::open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  // Free only when no instance holds it; any failure (held or not) keeps
  // the folders.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return !free;
}

/// The owner token in a run folder's name; empty for a name without one
/// (an earlier version's) and for a name that is no run folder at all,
/// which `is_run_folder` tells apart.
struct NameParts {
  bool is_run_folder = false;
  std::string_view token;
};

NameParts read_name(std::string_view name) {
  for (std::string_view prefix : {kToolPrefix, kPrivatePrefix}) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    if (rest.size() == kUniqueLength) return {true, {}};
    if (rest.size() == kTokenLength + 1 + kUniqueLength && rest[kTokenLength] == '-' &&
        is_token(rest.substr(0, kTokenLength))) {
      return {true, rest.substr(0, kTokenLength)};
    }
  }
  return {};
}

bool older_than(const struct stat& info, std::chrono::hours age) {
  const auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
  return std::chrono::system_clock::now() - modified > age;
}

/// Removes a folder with everything in it; links inside are removed, never
/// followed.
bool remove_folder(const fs::path& folder) {
  std::error_code error;
  fs::remove_all(folder, error);
  if (!error) return true;
  logs::warn("skills", "a run folder left by an earlier run could not be removed: " + folder.string() + ": " +
                           error.message());
  return false;
}

}  // namespace

fs::path system_temp() {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  return base;
}

Result<fs::path> make(const fs::path& base, std::string_view prefix) {
  const std::string token = TRY(owner_token(base));
  std::string pattern = (base / (std::string(prefix) + token + "-XXXXXX")).native();
  // mkdtemp makes the folder for its owner only.
  if (::mkdtemp(pattern.data()) == nullptr) return oserr::error(errno);
  return fs::path(pattern);
}

size_t sweep(const fs::path& base) {
  const uid_t self = ::geteuid();
  size_t removed = 0;
  std::map<std::string, bool> alive;  // by token, asked once each
  auto owner_gone = [&](std::string_view token) {
    auto [it, added] = alive.try_emplace(std::string(token), false);
    if (added) it->second = owner_alive(base, token);
    return !it->second;
  };
  std::error_code error;
  std::vector<std::string> dead_marks;
  for (fs::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || info.st_uid != self) continue;
    if (name.starts_with(kOwnerPrefix)) {
      const std::string_view token = std::string_view(name).substr(kOwnerPrefix.size());
      if (S_ISREG(info.st_mode) && is_token(token)) dead_marks.push_back(name);
      continue;
    }
    if (!S_ISDIR(info.st_mode)) continue;
    const NameParts parts = read_name(name);
    if (!parts.is_run_folder) continue;
    const bool gone = parts.token.empty() ? older_than(info, kUnmarkedFolderAge) : owner_gone(parts.token);
    if (gone && remove_folder(it->path())) ++removed;
  }
  for (const std::string& name : dead_marks) {
    if (!owner_gone(std::string_view(name).substr(kOwnerPrefix.size()))) continue;
    // Removed while locked, so an owner that locked it meanwhile notices
    // that its name leads elsewhere and makes another.
    const fs::path mark = base / name;
    const int fd = ::open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(mark.c_str());
    ::close(fd);
  }
  if (removed > 0) {
    logs::info("skills", "removed " + std::to_string(removed) + " run folder(s) left by runs that ended with the program in " +
                             base.string());
  }
  return removed;
}

}  // namespace skills::run_folders

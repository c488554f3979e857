// Following the search path and its programs' links to what a run needs.
#include "sandbox/user_programs.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/dirs.h"
#include "platform/paths.h"

namespace user_programs {

namespace fs = std::filesystem;

namespace {

// Where users keep what protects their accounts, below the home folder:
// keys (ssh, gpg, the password store), tokens and passwords (netrc, git's
// stored credentials, the registries' and cloud tools' logins), keyrings,
// browser and mail profiles (cookies, saved passwords). A folder that holds
// one of these is never given whole.
constexpr const char* kHomeSecrets[] = {
    ".ssh",           ".gnupg",           ".password-store",       ".netrc",
    ".git-credentials", ".npmrc",         ".pypirc",               ".docker",
    ".aws",           ".azure",           ".kube",                 ".terraform.d",
    ".vault-token",   ".pki",             ".mozilla",              ".thunderbird",
    ".cargo/credentials", ".cargo/credentials.toml", ".config/gcloud", ".config/gh",
    ".config/hub",    ".config/git/credentials", ".config/rclone", ".config/google-chrome",
    ".config/chromium", ".config/BraveSoftware", ".local/share/keyrings", ".local/share/kwalletd",
};

// The same secrets where a tool keeps them in a folder of its own named by
// a variable (CARGO_HOME, DOCKER_CONFIG): found directly in a folder.
constexpr const char* kSecretNames[] = {".ssh",   ".gnupg", ".netrc",      ".git-credentials",
                                        ".npmrc", ".pypirc", "credentials", "credentials.toml"};

bool exists_no_follow(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal() : absolute;
}

bool inside_any(const fs::path& path, const std::vector<fs::path>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return paths::contains(f, path); });
}

std::vector<fs::path> shielded_folders() {
  std::vector<fs::path> shielded = {"/tmp", "/var/tmp", "/dev/shm", "/run/user", "/proc", "/sys", "/dev", "/var"};
  std::error_code error;
  const fs::path temp = fs::temp_directory_path(error);
  if (!error) shielded.push_back(resolved(temp));
  return shielded;
}

// A folder of a store that keeps each installation under a name led by its
// hash ("<32 letters and digits>-name", as Nix and Guix do): what a program
// there loads (its interpreter, its libraries) lies in other entries of the
// same store, which no link of the program names.
bool store_entry(const fs::path& folder) {
  const std::string name = folder.filename().string();
  if (name.size() < 34 || name[32] != '-') return false;
  return std::all_of(name.begin(), name.begin() + 32,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// The folders to try for a program resolved to `file`, widest first: its
// installation prefix (the folder above its own: bin/../lib, a version
// manager's shims beside its versions), its own folder, the file.
std::vector<fs::path> candidates_for(const fs::path& file) {
  std::vector<fs::path> out;
  const fs::path folder = file.parent_path();
  const fs::path prefix = folder.parent_path();
  if (store_entry(prefix)) out.push_back(prefix.parent_path());
  out.push_back(prefix);
  out.push_back(folder);
  out.push_back(file);
  return out;
}

// The widest of `candidates` that may be given (empty: none), and why a
// wider one may not.
std::pair<fs::path, std::string> first_given(const std::vector<fs::path>& candidates,
                                             const std::vector<fs::path>& closed) {
  std::string why;
  for (const auto& candidate : candidates) {
    if (candidate.empty() || candidate == candidate.root_path()) continue;
    std::string refused = why_not_given(candidate, closed);
    if (refused.empty()) return {candidate, why};
    if (why.empty()) why = std::move(refused);
  }
  return {{}, why.empty() ? "it lies at the top of the file system" : why};
}

// A search path entry as compared: its parts normalised, no trailing
// slash, so that every spelling of one folder in PATH is one key.
fs::path spelt(const std::string& entry) {
  fs::path path = fs::path(entry).lexically_normal();
  if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
  return path;
}

// The search path's absolute entries in order, each as spelt(): an empty
// or relative entry names the working folder, the workspace, and is left
// out.
std::vector<fs::path> absolute_entries(const std::string& search_path) {
  std::vector<fs::path> entries;
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    fs::path entry = spelt(search_path.substr(start, end - start));
    start = end + 1;
    if (entry.is_absolute()) entries.push_back(std::move(entry));
  }
  return entries;
}

bool executable_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// Adds `grant` unless one already given holds it.
void add(std::vector<Grant>& grants, Grant grant) {
  for (const auto& given : grants) {
    if (paths::contains(given.path, grant.path) && (grant.at.empty() || given.at == grant.at)) return;
  }
  grants.push_back(std::move(grant));
}

// The most programs looked at in one folder of the search path, and the
// most grants one search path makes (each is a rule of the run's).
constexpr size_t kMaxProgramsPerFolder = 4096;
constexpr size_t kMaxGrants = 48;
constexpr const char* kTooManyFolders = "the search path leads to more folders than a run is given";

// rustup's proxies (cargo, rustc in ~/.cargo/bin, copies of rustup
// itself) run the toolchain that rustup's home names; the run's home is its
// own, so the home is named for it.
void give_rustup_home(Reach& reach, const std::vector<fs::path>& closed) {
  fs::path home;
  if (const char* set = ::getenv("RUSTUP_HOME"); set != nullptr && set[0] == '/') {
    home = set;
  } else if (auto user_home = dirs::home_dir()) {
    home = *user_home / ".rustup";
  }
  std::error_code error;
  if (home.empty() || !fs::is_directory(home, error)) return;
  const fs::path real = resolved(home);
  if (std::string why = why_not_given(real, closed); !why.empty()) {
    reach.withheld.push_back({"rustup", real, why, {}});
    return;
  }
  add(reach.grants, {real, {}});
  reach.variables.emplace_back("RUSTUP_HOME", real.native());
}

// A folder of the search path as the kernel last saw it: which folder a
// lookup reaches through the entry (links followed) and its change times,
// which move whenever an entry is added, removed or renamed in it.
struct Look {
  bool found = false;
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec modified {};
  struct timespec changed {};

  bool operator==(const Look& other) const {
    auto same = [](const struct timespec& a, const struct timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return found == other.found && device == other.device && inode == other.inode &&
           same(modified, other.modified) && same(changed, other.changed);
  }
};

std::vector<Look> look_at(const std::vector<fs::path>& entries) {
  std::vector<Look> looks;
  looks.reserve(entries.size());
  for (const fs::path& entry : entries) {
    struct stat info {};
    Look look;
    if (::stat(entry.c_str(), &info) == 0) {
      look = {true, info.st_dev, info.st_ino, info.st_mtim, info.st_ctim};
    }
    looks.push_back(look);
  }
  return looks;
}

// Whether a folder looked at may still change within the same tick of the
// clock file times come from, so that a change right after the look could
// leave its times as they were: changed at or after `before`, the clock read
// just before looking.
bool may_change_unseen(const std::vector<Look>& looks, const struct timespec& before) {
  auto at_or_after = [&](const struct timespec& t) {
    return t.tv_sec > before.tv_sec || (t.tv_sec == before.tv_sec && t.tv_nsec >= before.tv_nsec);
  };
  return std::any_of(looks.begin(), looks.end(), [&](const Look& look) {
    return look.found && (at_or_after(look.modified) || at_or_after(look.changed));
  });
}

// What a search path was judged to give, with how its folders looked then.
struct Judged {
  std::shared_ptr<const Reach> reach;
  std::vector<Look> looks;
  bool unsettled = false;  // judged again at the next ask
};

std::shared_ptr<Reach> judge(const std::string& search_path, const std::vector<fs::path>& system,
                             const std::vector<fs::path>& closed);

}  // namespace

std::string why_not_given(const fs::path& folder, const std::vector<fs::path>& closed) {
  for (const auto& shut : closed) {
    if (paths::contains(folder, shut) || paths::contains(shut, folder)) return "it holds or lies in the program's data folder";
  }
  for (const auto& shielded : shielded_folders()) {
    if (paths::contains(folder, shielded)) {
      return "it holds " + paths::display(shielded) + ", where other programs leave their files";
    }
  }
  for (const char* kernel : {"/proc", "/sys", "/dev"}) {
    if (paths::contains(kernel, folder)) return "it lies in " + std::string(kernel);
  }
  if (auto home = dirs::home_dir()) {
    const fs::path real_home = resolved(*home);
    if (paths::contains(folder, real_home)) return "it holds the home folder";
    for (const char* secret : kHomeSecrets) {
      const fs::path path = real_home / secret;
      if (paths::contains(path, folder)) return "it lies in " + paths::display(path) + ", which holds secrets";
      if (paths::contains(folder, path) && exists_no_follow(path)) {
        return "it holds " + paths::display(path) + ", which holds secrets";
      }
    }
  }
  std::error_code error;
  if (fs::is_directory(folder, error)) {
    for (const char* name : kSecretNames) {
      if (exists_no_follow(folder / name)) return "it holds " + paths::display(folder / name) + ", which may hold secrets";
    }
  }
  return {};
}

std::string in_words(const Withheld& withheld) {
  if (withheld.program.empty()) return paths::display(withheld.where) + " (" + withheld.why + ")";
  return withheld.program + " (" + paths::display(withheld.where) + ": " + withheld.why + ")";
}

std::optional<StandIn> found_in_place(std::string_view name, const std::string& search_path,
                                      const std::vector<Withheld>& withheld) {
  if (withheld.empty() || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  // Only a name one of them could be is looked up along the search path:
  // a program withheld by that name, or one in a folder withheld whole.
  const bool could_be = std::any_of(withheld.begin(), withheld.end(), [&](const Withheld& w) {
    if (w.named.empty()) return false;
    return w.program.empty() ? executable_file(w.named / name) : w.program == name;
  });
  if (!could_be) return std::nullopt;
  std::optional<Withheld> users;
  for (const fs::path& entry : absolute_entries(search_path)) {
    const fs::path file = entry / name;
    // As the user's shell sees it: a link whose target the run lacks is
    // still the user's program.
    if (!executable_file(file)) continue;
    const auto whole = std::find_if(withheld.begin(), withheld.end(),
                                    [&](const Withheld& w) { return w.program.empty() && w.named == entry; });
    const auto one = std::find_if(withheld.begin(), withheld.end(),
                                  [&](const Withheld& w) { return !w.program.empty() && w.named == file; });
    if (whole != withheld.end() || one != withheld.end()) {
      if (!users) {
        users = whole != withheld.end() ? *whole : *one;
        users->program = std::string(name);
        users->named = file;
      }
      continue;
    }
    if (!users) return std::nullopt;
    return StandIn{std::move(*users), file};
  }
  if (!users) return std::nullopt;
  return StandIn{std::move(*users), {}};
}

std::vector<Grant> for_program(const fs::path& program, const std::vector<fs::path>& system,
                               const std::vector<fs::path>& closed, std::vector<Withheld>* withheld) {
  std::vector<Grant> grants;
  if (!program.is_absolute()) return grants;
  // The path as named, its folder's links resolved but not the program's
  // own (a virtual environment's python leads to its base interpreter, and
  // the environment's pyvenv.cfg lies beside the link), then the file.
  const fs::path named = resolved(program.parent_path()) / program.filename();
  const fs::path file = resolved(program);
  std::vector<fs::path> both = {named};
  if (file != named) both.push_back(file);
  for (const fs::path& path : both) {
    if (inside_any(path, system)) continue;
    if (std::any_of(grants.begin(), grants.end(), [&](const Grant& g) { return paths::contains(g.path, path); })) {
      continue;
    }
    auto [given, why] = first_given(candidates_for(path), closed);
    if (!given.empty()) {
      add(grants, {given, {}});
    } else if (withheld != nullptr) {
      // Said of the program itself, not of the widest folder tried.
      std::string own = why_not_given(path, closed);
      withheld->push_back({program.filename().string(), path, own.empty() ? why : std::move(own),
                           program.lexically_normal()});
    }
  }
  return grants;
}

std::shared_ptr<const Reach> for_search_path(const std::string& search_path, const std::vector<fs::path>& system,
                                             const std::vector<fs::path>& closed) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::vector<fs::path>>, Judged> made;
  std::lock_guard lock(mutex);
  auto key = std::make_pair(search_path, closed);
  const std::vector<fs::path> entries = absolute_entries(search_path);
  // Read before the look: a folder changed at or after it is looked at
  // again next time, whatever its times say then.
  struct timespec before {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &before);
  std::vector<Look> looks = look_at(entries);
  if (auto found = made.find(key); found != made.end() && !found->second.unsettled && found->second.looks == looks) {
    return found->second.reach;
  }
  // What the folders hold changed (a program installed with links
  // elsewhere, a folder made): judged again, from the folders as just
  // looked at, so a change while judging is seen at the next ask.
  const bool unsettled = may_change_unseen(looks, before);
  std::shared_ptr<const Reach> reach = judge(search_path, system, closed);
  made.insert_or_assign(std::move(key), Judged{reach, std::move(looks), unsettled});
  return reach;
}

namespace {

std::shared_ptr<Reach> judge(const std::string& search_path, const std::vector<fs::path>& system,
                             const std::vector<fs::path>& closed) {
  auto reach = std::make_shared<Reach>();
  std::vector<fs::path> seen;
  bool full = false;  // no more grants: every folder after is left out, and said
  for (const fs::path& entry : absolute_entries(search_path)) {
    const fs::path folder = resolved(entry);
    std::error_code error;
    if (!fs::is_directory(folder, error) || inside_any(folder, system)) continue;
    if (std::find(seen.begin(), seen.end(), folder) != seen.end()) continue;
    seen.push_back(folder);
    if (full) {
      // Given already where what is given holds it, at its resolved path
      // and at its spelling (a root of the run's own has no links on the
      // way).
      auto held = [&](const fs::path& path) {
        return std::any_of(reach->grants.begin(), reach->grants.end(), [&](const Grant& g) {
          return paths::contains(g.path, path) || (!g.at.empty() && paths::contains(g.at, path));
        });
      };
      if (!held(folder) || !held(entry)) reach->withheld.push_back({{}, entry, kTooManyFolders, entry});
      continue;
    }
    auto [given, why] = first_given(candidates_for(folder / "program"), closed);
    if (given.empty() || !paths::contains(given, folder)) {
      // Said of the folder itself, not of the one above it.
      std::string own = why_not_given(folder, closed);
      reach->withheld.push_back({{}, entry, own.empty() ? why : std::move(own), entry});
      continue;
    }
    add(reach->grants, {given, {}});
    // Found at the search path's own spelling in a root of the run's own,
    // where the links on the way do not exist.
    // Where a folder already given holds the spelling, its links are there.
    const bool spelt_inside = std::any_of(reach->grants.begin(), reach->grants.end(),
                                          [&](const Grant& g) { return paths::contains(g.path, entry); });
    if (folder != entry && !spelt_inside) reach->grants.push_back({folder, entry});
    if (executable_file(folder / "rustup")) give_rustup_home(*reach, closed);
    size_t looked = 0;
    bool cut = false;  // programs of this folder left unlooked at for the limit
    for (const auto& item : fs::directory_iterator(folder, error)) {
      if (++looked > kMaxProgramsPerFolder) break;
      if (reach->grants.size() >= kMaxGrants) {
        cut = true;
        break;
      }
      if (!executable_file(item.path())) continue;
      const fs::path file = resolved(item.path());
      if (inside_any(file, system)) continue;
      if (std::any_of(reach->grants.begin(), reach->grants.end(),
                      [&](const Grant& g) { return g.at.empty() && paths::contains(g.path, file); })) {
        continue;
      }
      // Spelt as the search path names it, where a run looks it up.
      for (auto& grant : for_program(entry / item.path().filename(), system, closed, &reach->withheld)) {
        add(reach->grants, grant);
      }
    }
    // This folder is given, some of what its programs lead to may not be:
    // named, but not as a folder withheld whole (its programs given would
    // be said to stand in for themselves).
    if (cut) reach->withheld.push_back({{}, entry, kTooManyFolders, {}});
    full = reach->grants.size() >= kMaxGrants;
  }
  return reach;
}

}  // namespace

}  // namespace user_programs

// The secrets of /etc and the entries granted around them.
#include "sandbox/etc_reach.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/paths.h"

namespace etc_reach {

namespace {

namespace fs = std::filesystem;

// Paths below /etc, by name patterns (fnmatch) one component at a time;
// what lies inside a match is secret too.
constexpr const char* kSecrets[] = {
    // Password hashes and their backups.
    "shadow*", "gshadow*", "security/opasswd",
    // Who may become root, and how.
    "sudoers*", "doas.conf",
    // Private keys of the machine's services.
    "ssh/*_key", "ssl/private", "pki/*/private", "letsencrypt", "dovecot/private", "cups/ssl", "docker/key.json",
    "ipsec.secrets", "ipsec.d/private", "swanctl/private", "swanctl/rsa", "swanctl/ecdsa", "swanctl/pkcs8",
    "*.keytab", "credstore", "credstore.encrypted", "libvirt/secrets",
    // Stored network, mail and directory credentials.
    "NetworkManager/system-connections", "wpa_supplicant", "ppp/*-secrets", "openvpn", "wireguard",
    "iscsi/iscsid.conf", "davfs2/secrets", "postfix/sasl_passwd*", "exim4/passwd.client", "fetchmailrc",
    "mysql/debian.cnf", "*ldap.secret", "samba/smbpasswd",
};

// Where a link in /etc may lead and bring a whole folder: the system
// folders, whose files every run reads anyway.
constexpr const char* kSystemFolders[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/opt"};

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// How a path of /etc stands to the secrets: one itself (or inside one), a
// folder that holds one, or neither.
enum class Standing { Plain, HoldsSecret, Secret };

Standing standing_of(const std::vector<std::string>& path) {
  Standing found = Standing::Plain;
  for (const char* secret : kSecrets) {
    const std::vector<std::string> pattern = components(secret);
    const size_t common = std::min(pattern.size(), path.size());
    bool matches = true;
    for (size_t i = 0; i < common && matches; ++i) {
      matches = ::fnmatch(pattern[i].c_str(), path[i].c_str(), FNM_PERIOD) == 0;
    }
    if (!matches) continue;
    if (pattern.size() <= path.size()) return Standing::Secret;
    found = Standing::HoldsSecret;
  }
  return found;
}

bool in_system_folder(const fs::path& path) {
  for (const char* folder : kSystemFolders) {
    std::error_code error;
    const fs::path real = fs::weakly_canonical(folder, error);
    if (!error && paths::contains(real, path)) return true;
  }
  return false;
}

bool in_kernel_file_system(const fs::path& path) {
  for (const char* kernel : {"/sys", "/dev"}) {
    if (paths::contains(kernel, path)) return true;
  }
  return false;
}

// A program run as root reads everything in /etc; its runs read only what a
// user who is not root could: nothing whose mode keeps others from reading
// it (a folder: from listing or entering it). Judged by the mode as it is
// when the reach is made; the reach is made again once a folder walked
// changes. For any other user the kernel judges each open by the user's
// own rights.
bool judged_by_mode() { return ::geteuid() == 0; }

// The stand-in a test gave for /etc; empty: the machine's own.
std::mutex folder_mutex;
std::string stand_in;

// Whether `path` (not a link) is kept from others, or is a folder that
// holds such an entry at any depth.
bool holds_kept(const std::string& path, int depth = 0) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (kept_from_others(info)) return true;
  if (!S_ISDIR(info.st_mode) || depth > 32) return false;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(path, error)) {
    if (holds_kept(entry.path().string(), depth + 1)) return true;
  }
  return false;
}

// The folders whose changes make the reach stale, with their change times.
using Stamps = std::vector<std::pair<std::string, struct timespec>>;

struct timespec changed_at(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return info.st_mtim;
}

bool same(const Stamps& a, const Stamps& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first || a[i].second.tv_sec != b[i].second.tv_sec ||
        a[i].second.tv_nsec != b[i].second.tv_nsec) {
      return false;
    }
  }
  return true;
}

// Walks the folder `relative` of /etc (empty: /etc itself), adding its
// entries to `reach` and the folders walked to `stamps`.
void walk(const std::string& relative, Reach& reach, Stamps& stamps) {
  const std::string& etc = reach.folder;
  const std::string folder = relative.empty() ? etc : etc + "/" + relative;
  stamps.emplace_back(folder, changed_at(folder));
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    const std::string below = relative.empty() ? name : relative + "/" + name;
    const std::string path = etc + "/" + below;
    Standing standing = standing_of(components(below));
    std::error_code ignored;
    const bool link = entry.is_symlink(ignored);
    if (standing == Standing::Plain && !link && reach.by_mode) {
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0 || kept_from_others(info)) {
        standing = Standing::Secret;
      } else if (S_ISDIR(info.st_mode) && holds_kept(path)) {
        standing = Standing::HoldsSecret;
      }
    }
    if (standing == Standing::Secret) {
      if (!link) reach.secrets.push_back(path);
      continue;
    }
    if (standing == Standing::HoldsSecret && !link && entry.is_directory(ignored)) {
      walk(below, reach, stamps);
      continue;
    }
    if (!link) {
      int fd = -1;
      if (reach.held < kMaxHeld) {
        fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;  // gone meanwhile
        ++reach.held;
      }
      reach.granted.push_back({path, entry.is_directory(ignored), fd});
      continue;
    }
    // A link is granted where it leads, the way a program reads it.
    const fs::path target = fs::weakly_canonical(entry.path(), ignored);
    if (ignored || !fs::exists(target, ignored)) continue;
    if (in_kernel_file_system(target)) continue;
    // /etc/mtab leads to the mounts a process sees in its own /proc entry,
    // which a run reads as it is; granted, the link leads there too.
    if (paths::contains("/proc", target)) {
      reach.granted.push_back({path, false, -1, true});
      continue;
    }
    const bool inside_etc = paths::contains(etc, target);
    if (inside_etc && (standing_of(components(target.lexically_relative(etc).string())) != Standing::Plain ||
                       (reach.by_mode && holds_kept(target.string())))) {
      continue;
    }
    const bool directory = fs::is_directory(target, ignored);
    if (directory && !inside_etc && !in_system_folder(target)) continue;
    reach.granted.push_back({path, directory, -1, true});
    if (!inside_etc && !in_system_folder(target) && !directory) reach.link_targets.push_back(target.string());
  }
}

}  // namespace

Reach::~Reach() {
  for (const Entry& entry : granted) {
    if (entry.fd >= 0) ::close(entry.fd);
  }
}

bool kept_from_others(const struct stat& info) noexcept {
  if (S_ISLNK(info.st_mode)) return false;
  if (S_ISDIR(info.st_mode)) return (info.st_mode & S_IROTH) == 0 || (info.st_mode & S_IXOTH) == 0;
  return (info.st_mode & S_IROTH) == 0;
}

std::string folder() {
  std::lock_guard lock(folder_mutex);
  return stand_in.empty() ? "/etc" : stand_in;
}

void set_folder_for_testing(std::optional<std::string> given) {
  std::lock_guard lock(folder_mutex);
  stand_in.clear();
  if (given) {
    std::error_code error;
    const fs::path real = fs::weakly_canonical(*given, error);
    stand_in = error ? *given : real.string();
  }
}

bool is_secret(const std::string& relative) { return standing_of(components(relative)) == Standing::Secret; }

bool readable_whole(const std::string& relative) {
  if (relative.empty() || standing_of(components(relative)) != Standing::Plain) return false;
  if (!judged_by_mode()) return true;
  // Every folder on the way must let others through and nothing below be
  // kept from them: exactly what the reach judged for a folder it grants
  // whole. Asking it rather than walking again keeps a run's start from
  // reading every entry of a large folder (a certificate folder holds
  // hundreds), and can grant nothing a run does not get from the reach.
  const std::shared_ptr<const Reach> reach = current();
  const std::string path = reach->folder + "/" + relative;
  for (const Entry& entry : reach->granted) {
    if (entry.link) continue;  // the path is resolved: never one of its links
    if (entry.path == path || (entry.directory && paths::contains(entry.path, path))) return true;
  }
  return false;
}

std::shared_ptr<const Reach> current() {
  static std::mutex mutex;
  static std::shared_ptr<const Reach> made;
  static Stamps made_at;
  std::lock_guard lock(mutex);
  const std::string etc = folder();
  if (made && made->folder == etc) {
    Stamps now;
    for (const auto& [folder, when] : made_at) now.emplace_back(folder, changed_at(folder));
    if (same(now, made_at)) return made;
  }
  auto reach = std::make_shared<Reach>();
  reach->folder = etc;
  reach->by_mode = judged_by_mode();
  Stamps stamps;
  walk("", *reach, stamps);
  made = std::move(reach);
  made_at = std::move(stamps);
  return made;
}

}  // namespace etc_reach

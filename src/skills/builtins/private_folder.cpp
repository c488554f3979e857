// The private folder of one separate program's run, and the copies into and
// out of it.
#include "skills/builtins/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "i18n/catalogue.h"
#include "platform/beneath.h"
#include "platform/dirs.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "sessions/workspace.h"
#include "skills/builtins/filesystem_write.h"
#include "skills/run_folders.h"

namespace skills::builtins {

namespace {

namespace fs = std::filesystem;
using process::UniqueFd;

Error plain_error(bool is_zh, std::string_view key) { return fail(std::string(i18n::lookup(is_zh, key))); }

// Everything from `from` to its end, appended to `to`.
Result<uint64_t> copy_all(int from, int to) {
  char buffer[65536];
  uint64_t copied = 0;
  for (;;) {
    ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return oserr::error(errno);
    if (got == 0) return copied;
    TRY(write_all(to, std::string_view(buffer, static_cast<size_t>(got))));
    copied += static_cast<uint64_t>(got);
  }
}

// A name handed to a program stays one plain name, whatever the model chose.
std::string plain_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return "file";
  return name;
}

// Where private folders are made: the system's temporary folder, unless the
// workspace holds it; then /tmp or /var/tmp, whichever the workspace does not
// hold; only when it holds them all (a workspace of "/"), the data folder,
// which no workspace may hold or lie in. The data folder comes last because
// a confined run may not write there: a deck script given a folder in it
// does not start, which is safe, and says why.
Result<fs::path> private_base(const WorkspaceRoot& root) {
  for (const fs::path& candidate : {run_folders::system_temp(), fs::path("/tmp"), fs::path("/var/tmp")}) {
    std::error_code error;
    fs::path real = fs::canonical(candidate, error);
    if (!error && fs::is_directory(real, error) && !paths::contains(root.path, real)) return candidate;
  }
  auto data_dir = sessions::program_data_dir();
  if (!data_dir) return run_folders::system_temp();
  fs::path inside_data = *data_dir / kPrivateFolderName;
  TRY(dirs::create_dir_all(inside_data));
  return inside_data;
}

}  // namespace

Result<PrivateFolder> PrivateFolder::make(const WorkspaceRoot& root) {
  fs::path base = TRY(private_base(root));
  // Named for this instance, so a start after a crash knows it is left over.
  fs::path made = TRY(run_folders::make(base, run_folders::kPrivatePrefix));
  UniqueFd fd(::open(made.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  PrivateFolder folder(std::move(made), std::move(fd));  // removed again on any failure below
  if (!folder.fd_.valid()) return oserr::error(errno);
  for (const char* inner : {"in", "out"}) {
    if (::mkdirat(folder.fd_.get(), inner, 0700) != 0) return oserr::error(errno);
  }
  return folder;
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), aliases_(std::move(other.aliases_)) {
  other.path_.clear();
}

PrivateFolder::~PrivateFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);  // removes links, never what they point at
}

Result<fs::path> PrivateFolder::copy_in(const WorkspaceEntry& entry, const WorkspaceRoot& root,
                                        const std::string& name, bool is_zh) {
  if (!S_ISREG(entry.info.st_mode)) return plain_error(is_zh, "skills.fs.notFile");
  UniqueFd source = TRY(reopen_entry(entry, root, O_RDONLY | O_NONBLOCK | O_NOCTTY, is_zh));
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) return oserr::error(errno);
  if (!S_ISREG(info.st_mode)) return plain_error(is_zh, "skills.fs.notFile");
  const std::string plain = plain_name(name);
  beneath::Opened copy = beneath::open(fd_.get(), "in/" + plain, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!copy.ok()) return oserr::error(copy.error);
  TRY(copy_all(source.get(), copy.fd.get()));
  if (::close(copy.fd.release()) != 0) return oserr::error(errno);
  fs::path handed = path_ / "in" / plain;
  aliases_.emplace_back(paths::display(handed), paths::display(entry.path));
  return handed;
}

fs::path PrivateFolder::output(const std::string& name, const fs::path& shown) {
  fs::path handed = out_dir() / plain_name(name);
  aliases_.emplace_back(paths::display(handed), paths::display(shown));
  return handed;
}

void PrivateFolder::show_out_dir_as(const fs::path& shown) {
  aliases_.emplace_back(paths::display(out_dir()), paths::display(shown));
}

bool PrivateFolder::has_output(const std::string& name) const {
  beneath::Opened opened = beneath::open(fd_.get(), "out/" + plain_name(name), O_PATH);
  struct stat info {};
  return opened.ok() && ::fstat(opened.fd.get(), &info) == 0 && S_ISREG(info.st_mode);
}

Result<uint64_t> PrivateFolder::move_out(const std::string& name, const WriteTarget& target, bool overwrite,
                                         const WorkspaceRoot& root, bool is_zh, std::string_view exists_key) {
  beneath::Opened source = beneath::open(fd_.get(), "out/" + plain_name(name), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!source.ok() && source.error == ELOOP) return plain_error(is_zh, "skills.fs.verifyNotFile");
  if (!source.ok()) return oserr::error(source.error);
  struct stat info {};
  if (::fstat(source.fd.get(), &info) != 0) return oserr::error(errno);
  if (!S_ISREG(info.st_mode)) return plain_error(is_zh, "skills.fs.verifyNotFile");
  UniqueFd destination = TRY(open_write_target(target, overwrite, root, is_zh, exists_key));
  uint64_t copied = TRY(copy_all(source.fd.get(), destination.get()));
  if (::close(destination.release()) != 0) return oserr::error(errno);
  return copied;
}

std::string PrivateFolder::shown(std::string text) const {
  // Longest first, so a file's path is replaced before the folder holding it.
  auto aliases = aliases_;
  std::stable_sort(aliases.begin(), aliases.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [handed, shown] : aliases) {
    if (handed.empty()) continue;
    for (size_t at = text.find(handed); at != std::string::npos; at = text.find(handed, at + shown.size())) {
      text.replace(at, handed.size(), shown);
    }
  }
  return text;
}

}  // namespace skills::builtins

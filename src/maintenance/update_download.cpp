// The update download command: check, reuse or fetch, verify, open.
#include "maintenance/update_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>

#include "app/app_state.h"
#include "maintenance/update_package.h"
#include "platform/http_client.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/text.h"

namespace update {

namespace {

namespace fs = std::filesystem;

/// What the download needs of a check result.
struct Offer {
  std::string url;
  std::string sha256;
  std::string version;
};

Result<Offer> take_offer(const UpdateCheckResult& check) {
  // `hasUpdate` is false for an up-to-date program, a skipped check and a failed fetch alike, so
  // all three end with this text.
  if (!check.hasUpdate || !check.downloadUrl) return fail("No update package is available for download.");
  if (!check.sha256) return fail("Update package checksum is missing.");
  if (!check.latestVersion) return fail("Update version is missing.");
  // The version becomes part of the package's file name, so it has to pass before package_path is
  // called with it.
  if (!is_safe_version_text(*check.latestVersion)) return fail("Update version is not a valid file name.");
  return Offer{*check.downloadUrl, *check.sha256, *check.latestVersion};
}

Error system_error(const std::error_code& error) { return oserr::error(error.value()); }

/// The body length when the response states it exactly: a Content-Length
/// that is not about a compressed or chunked encoding of the body.
std::optional<uint64_t> exact_length(const http::ResponseHead& head) {
  // Nothing here only means that progress is sent without a total and percentage; the transfer
  // itself goes on.
  if (head.header("transfer-encoding")) return std::nullopt;
  auto encoding = head.header("content-encoding");
  if (encoding && !text::iequals_ascii(*encoding, "identity")) return std::nullopt;
  auto length = head.header("content-length");
  // The largest unsigned 64-bit number, 18446744073709551615, has 20 digits, so longer text is
  // refused before it is read.
  if (!length || length->empty() || length->size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : *length) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because the product could wrap. With 1844674407370955161 read so
    // far, a next digit of 5 still fits and gives the maximum, while a 6 is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A single write may take only part of the bytes, so the loop goes on with the rest until none is
// left. An interrupted call wrote nothing and is repeated.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return oserr::error(errno);
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
  return {};
}

/// One transfer of the package body into the partial file. The file is
/// opened only once a success status arrived, so an error page never
/// touches it.
class PackageTransfer {
 public:
  // Keeps references to both arguments, so they must outlive the transfer. One object serves one
  // run, since the byte count and the stored failure are not reset.
  PackageTransfer(const fs::path& partial, Shell& shell) : partial_(partial), shell_(shell) {}

  Status run(const http::Client& client, const std::string& url, std::chrono::milliseconds timeout,
             const http::AddressRule& addresses) {
    http::Request request;
    request.named_by = http::NamedBy::User;
    request.url = url;
    request.total_timeout = timeout;
    request.addresses = addresses;
    request.on_head = [this](const http::ResponseHead& head) { return start(head); };
    request.on_chunk = [this](std::string_view piece) { return take(piece); };
    auto response = client.send(request);
    // Comes before the look at the response: when a callback stopped the transfer over a file
    // error, such as a full disk, the real cause is stored here, whatever the client answered.
    if (failure_) return std::move(*failure_);
    if (!response.ok()) return response.take_error();
    if (!response->is_success()) {
      return fail("Update download failed with status " + http::status_text(response->status));
    }
    if (!file_.valid()) TRY(start_file());  // the head always comes first; an empty file if it did not
    return finish_file();
  }

 private:
  bool start(const http::ResponseHead& head) {
    // Stops without setting `failure_`, so that run can report the status instead of a file error.
    if (head.status < 200 || head.status > 299) return false;
    total_ = exact_length(head);
    auto opened = start_file();
    if (!opened.ok()) failure_ = opened.take_error();
    return opened.ok();
  }

  Status start_file() {
    // Truncating discards what an earlier broken transfer left behind; a download starts from the
    // first byte and is not resumed.
    int fd = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return oserr::error(errno);
    file_ = process::UniqueFd(fd);
    return {};
  }

  bool take(std::string_view piece) {
    auto written = write_all(file_.get(), piece);
    if (!written.ok()) {
      failure_ = written.take_error();
      return false;
    }
    // Counted only after the whole piece is written, so a progress event does not report bytes
    // that failed to reach the file.
    downloaded_ += piece.size();
    shell_.emit(std::string(kProgressEvent),
                to_json(DownloadProgress{downloaded_, total_, progress_percent(downloaded_, total_)}));
    return true;
  }

  Status finish_file() {
    // Releasing the descriptor first keeps its owner from closing it a second time. The result of
    // the close is checked because a file system may report a delayed write error only here.
    if (::close(file_.release()) != 0) return oserr::error(errno);
    return {};
  }

  const fs::path& partial_;
  Shell& shell_;
  process::UniqueFd file_;
  uint64_t downloaded_ = 0;
  std::optional<uint64_t> total_;
  std::optional<Error> failure_;
};

/// Keeps an intact package of this version; removes one that fails.
bool reuse_existing(const fs::path& package, const std::string& sha256) {
  if (!package_exists(package)) return false;
  if (verify_sha256(package, sha256).ok()) return true;
  // A failed removal is ignored because install_partial deals with whatever still stands at this
  // path and reports the error then.
  std::error_code ignored;
  fs::remove(package, ignored);
  return false;
}

/// Checks the finished partial file and moves it into place. A file that
/// does not match its checksum is removed rather than left for anyone to run.
Status install_partial(const fs::path& partial, const fs::path& package, const std::string& sha256) {
  auto verified = verify_sha256(partial, sha256);
  if (!verified.ok()) {
    std::error_code ignored;
    // Only a real mismatch condemns the file. A read error says nothing about its content, so the
    // partial file stays, and the next transfer truncates it.
    if (verified.error() == kChecksumMismatch) fs::remove(partial, ignored);
    return verified;
  }
  std::error_code error;
  // Looks at the entry itself without following links, so a dangling link, which package_exists
  // reports as absent, is cleared too. An empty directory, which a file could not be renamed over,
  // is also removed; one with content ends the run with an error.
  if (fs::symlink_status(package, error).type() != fs::file_type::not_found) {
    fs::remove(package, error);
    if (error) return system_error(error);
  }
  // The partial file lies in the same directory as the package, so the rename swaps it in as one
  // step and the final name never stands for a half-written file.
  fs::rename(partial, package, error);
  if (error) return system_error(error);
  return {};
}

Status download_package(AppState& state, Shell& shell, const Offer& offer, const fs::path& package,
                        std::chrono::milliseconds timeout, const http::AddressRule& addresses) {
  if (!state.http_client) return fail("HTTP client is not available");
  fs::path partial = partial_path(package);
  PackageTransfer transfer(partial, shell);
  // The run closes the file before it returns success, so the checksum below is taken over the
  // complete body.
  TRY(transfer.run(*state.http_client, offer.url, timeout, addresses));
  return install_partial(partial, package, offer.sha256);
}

}  // namespace

json to_json(const DownloadProgress& progress) {
  json out = json::object();
  out["downloaded"] = progress.downloaded;
  out["total"] = jsonx::or_null(progress.total);
  out["percent"] = jsonx::or_null(progress.percent);
  return out;
}

std::optional<uint64_t> progress_percent(uint64_t downloaded, std::optional<uint64_t> total) {
  if (!total) return std::nullopt;
  if (*total == 0) return 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Past a hundredth of the maximum the product would wrap, so it is held at the maximum. In the
  // usual case 50 of 200 gives 5000 / 200 = 25.
  uint64_t scaled = downloaded > kMax / 100 ? kMax : downloaded * 100;
  uint64_t percent = scaled / *total;
  // More bytes than announced would pass 100: 150 of 100 gives 150, which is cut to 100.
  return percent > 100 ? 100 : percent;
}

Result<fs::path> download_and_open_update(AppState& state, Shell& shell, const DownloadTimeouts& timeouts) {
  // The package address comes from the manifest: it keeps the manifest's rule.
  const http::AddressRule addresses = http::AddressRule::user_chosen();
  auto check = TRY(check_manifest(state, timeouts.manifest, addresses));
  Offer offer = TRY(take_offer(check));

  std::error_code error;
  fs::create_directories(updates_dir(state.data_dir_path), error);
  if (error) return system_error(error);
  fs::path package = package_path(state.data_dir_path, offer.version);

  // Reusing a package sends no progress events, so a run may finish without one.
  if (!reuse_existing(package, offer.sha256)) {
    TRY(download_package(state, shell, offer, package, timeouts.package, addresses));
  }
  // Reached only after a checksum match in this same run, on the old file or the new one. If
  // opening fails, the package stays on disk for the next run.
  TRY(open_package(package));
  return package;
}

}  // namespace update

// The speech-model download: sources, streaming with progress, digest check,
// unpacking and the ready markers.
#include "voice/sherpa_download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <system_error>

#include "app/app_config.h"
#include "app/app_state.h"
#include "platform/dirs.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/os_error.h"
#include "platform/text.h"
#include "voice/sherpa_archive.h"
#include "voice/sherpa_checksums.h"
#include "voice/sherpa_files.h"

namespace voice::sherpa::download {

namespace fs = std::filesystem;

namespace {

// The environment value wins over the configured one. An override that is set but empty still
// counts as a value, so value_or does not fall back to the configuration and sources_for leaves
// the release server out.
std::string release_base() {
  std::string base = env::get(kReleaseBaseEnv).value_or(app_config::load().releasePublicBaseUrl.value_or(""));
  base = text::trim(base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Unlike the release base, a blank override here falls back to the built-in address, so the
// project source cannot be switched off. Trailing slashes are cut because sources_for adds its
// own.
std::string project_base() {
  auto base = env::get(kProjectBaseEnv);
  if (!base || text::is_blank(*base)) return std::string(kProjectReleaseBase);
  std::string trimmed = text::trim(*base);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return trimmed;
}

// The order of the list is the order in which download_file tries it. `mirror_path` must begin and
// end with a slash, since it is joined to the trimmed base and the name without separators.
std::vector<std::string> sources_for(std::string_view mirror_path, std::string_view tag, std::string_view name) {
  std::vector<std::string> sources;
  if (std::string base = release_base(); !base.empty()) {
    sources.push_back(base + std::string(mirror_path) + std::string(name));
  }
  sources.push_back(project_base() + "/" + std::string(tag) + "/" + std::string(name));
  return sources;
}

/// An open ".part" file that hashes what it writes and removes itself unless
/// it was completed.
class PartFile {
 public:
  static Result<std::unique_ptr<PartFile>> create(const fs::path& path) {
    // O_TRUNC discards what an interrupted run left under the same name, so a download starts from
    // byte zero and the hash covers the whole file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return oserr::error(errno);
    return std::unique_ptr<PartFile>(new PartFile(path, fd));
  }
  // Runs on each way out of try_source. After a refused digest or a broken stream `kept_` is still
  // false and the partial file goes; after finish() the descriptor is -1 and is not closed twice.
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
    EVP_MD_CTX_free(hash_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // The chunk is hashed once, up front, while the loop may need several writes to store it: if
  // 4096 of 10000 bytes are taken, the remaining 5904 go round again. After a failure the hash is
  // ahead of the file, so the caller must give the file up.
  Status write(std::string_view bytes) {
    EVP_DigestUpdate(hash_, bytes.data(), bytes.size());
    while (!bytes.empty()) {
      ssize_t put = ::write(fd_, bytes.data(), bytes.size());
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return oserr::error(errno);
      bytes.remove_prefix(static_cast<size_t>(put));
    }
    return {};
  }

  /// Closes the file and answers the hex digest of everything written.
  Result<std::string> finish() {
    // The descriptor is given up before closing, so the destructor does not close it again even if
    // close reports an error.
    int fd = std::exchange(fd_, -1);
    // A write error can surface as late as close, so it has to be checked before the digest is
    // believed.
    if (::close(fd) != 0) return oserr::error(errno);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(hash_, digest, &length);
    std::string hex;
    char pair[3];
    // Two digits per byte with the leading zero kept: byte 10 becomes "0a", and the 32 bytes of
    // SHA-256 give 64 characters in lower case, the form expected_sha256 answers.
    for (unsigned int i = 0; i < length; ++i) {
      std::snprintf(pair, sizeof pair, "%02x", digest[i]);
      hex += pair;
    }
    return hex;
  }

  /// Renames the finished file into place; it is then no longer removed.
  Status move_to(const fs::path& target) {
    // Source and target share a folder (see part_path), so the rename stays within one file system
    // and replaces an older archive in a single step.
    if (::rename(path_.c_str(), target.c_str()) != 0) return oserr::error(errno);
    kept_ = true;
    return {};
  }

 private:
  PartFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd), hash_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(hash_, EVP_sha256(), nullptr);
  }
  fs::path path_;
  int fd_;
  bool kept_ = false;
  EVP_MD_CTX* hash_;
};

// The whole value must be a number: "123abc", an empty text or one too large for 64 bits gives
// none, and the caller then uses the approximate size. The length only feeds the progress display;
// it is not compared with the bytes received.
std::optional<uint64_t> announced_length(const http::ResponseHead& head) {
  auto value = head.header("content-length");
  if (!value) return std::nullopt;
  uint64_t length = 0;
  auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

/// What one source gave: the archive in place, a reason to try the next
/// source, or a failure that ends the download.
struct Attempt {
  enum class Outcome { Done, TryNext, Failed } outcome;
  std::string error;
};

// The callbacks record what happened in the locals, and the code after send() turns that into an
// outcome. `digest_out` is set only for Done. Returning destroys `file`, which removes the part
// file unless it was moved into place.
Attempt try_source(const http::Client& client, const FileJob& job, const std::string& url,
                   const std::optional<std::string>& expected_digest, const CancelFlag& cancel,
                   const ProgressSink& progress, std::string& digest_out) {
  const fs::path part = part_path(job.archive);
  std::unique_ptr<PartFile> file;
  std::optional<Error> write_error;
  bool cancelled = false;
  int status = 0;
  uint64_t total = job.approximate_bytes;
  uint64_t done = 0;

  http::Request request;
  request.named_by = http::NamedBy::User;
  request.url = url;
  request.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    // Refusing the body here keeps an error page from being written to the part file.
    if (head.status < 200 || head.status > 299) return false;
    total = announced_length(head).value_or(job.approximate_bytes);
    // The file is created only once a good head has arrived, so a non-null `file` later means that
    // the body was accepted.
    auto created = PartFile::create(part);
    if (!created.ok()) {
      write_error = created.take_error();
      return false;
    }
    file = created.take_value();
    return true;
  };
  request.on_chunk = [&](std::string_view bytes) {
    if (cancel->load()) {
      cancelled = true;
      return false;
    }
    if (auto written = file->write(bytes); !written.ok()) {
      write_error = written.take_error();
      return false;
    }
    done += bytes.size();
    progress({job.phase, done, total, std::nullopt});
    return true;
  };
  // on_chunk runs only when bytes arrive; this gives the client the flag as well, for the time in
  // between.
  request.cancelled = [&] { return cancel->load(); };

  auto answer = client.send(request);
  // Cancellation and write errors are looked at before the client's answer, because a callback
  // that stopped the transfer knows the real reason. A cancel that comes after the last byte still
  // counts.
  if (cancelled || cancel->load()) return {Attempt::Outcome::Failed, std::string(kCancelledText)};
  // Final, since the next source would be written to the same place.
  if (write_error) return {Attempt::Outcome::Failed, write_error->text};
  if (!answer.ok()) {
    // Once the body has started, a broken stream is final.
    if (file) return {Attempt::Outcome::Failed, answer.error()};
    return {Attempt::Outcome::TryNext, "Download failed: " + answer.error()};
  }
  if (status < 200 || status > 299) {
    return {Attempt::Outcome::TryNext, "Download failed with HTTP " + http::status_text(status)};
  }
  if (!file) return {Attempt::Outcome::Failed, "Download failed: no body"};
  auto digest = file->finish();
  if (!digest.ok()) return {Attempt::Outcome::Failed, digest.error()};
  // Both sides are lower-case hex, so a plain comparison is enough. This is the one case where a
  // complete body still leads to the next source.
  if (expected_digest && digest.value() != *expected_digest) {
    return {Attempt::Outcome::TryNext,
            "Downloaded " + job.archive.filename().string() + " failed SHA256 verification (expected " +
                *expected_digest + ", got " + digest.value() + ")"};
  }
  // The archive gets its final name only after the digest check, so a file that differs from a
  // pinned digest does not appear under it.
  if (auto moved = file->move_to(job.archive); !moved.ok()) return {Attempt::Outcome::Failed, moved.error()};
  digest_out = digest.value();
  return {Attempt::Outcome::Done, {}};
}

/// Fetches, verifies, unpacks and marks one archive.
Status install_archive(const http::Client& client, const FileJob& job, const fs::path& folder,
                       const fs::path& marker, const CancelFlag& cancel, const ProgressSink& progress) {
  // The marker comes last: if the download or the unpacking fails, none is written and the next
  // call starts this archive again. The archive itself is deleted after unpacking, and failing to
  // delete it does not fail the installation.
  const std::string digest = TRY(download_file(client, job, cancel, progress));
  TRY(extract_tar_bz2(job.archive, folder));
  std::error_code ignored;
  fs::remove(job.archive, ignored);
  return write_ready_marker(marker, digest + "  " + job.archive.filename().string());
}

void clear_slot() {
  if (auto slot = download_slot().lock(); slot.ok()) slot.value()->reset();
}

/// The runtime, then the tier's model, each skipped when already marked.
Status fetch_missing(AppState& state, const SherpaModelTier& tier, const CancelFlag& cancel,
                     const ProgressSink& progress) {
  const fs::path& data_dir = state.data_dir_path;
  // The runtime gets its own marker before the model is begun. If the model then fails, a second
  // call skips the runtime and fetches only the model.
  if (!marker_exists(runtime_marker(data_dir))) {
    FileJob job{runtime_sources(), runtime_dir(data_dir) / kRuntimeArchive, "runtime", kRuntimeApproximateBytes};
    TRY(install_archive(*state.http_client, job, runtime_dir(data_dir), runtime_marker(data_dir), cancel, progress));
  }
  if (marker_exists(model_marker(data_dir, tier.id))) return {};
  TRY(dirs::create_dir_all(models_dir(data_dir)));
  const fs::path folder = model_dir(data_dir, tier.id);
  FileJob job{model_sources(tier.archive), folder / tier.archive, "model", tier.approximate_bytes};
  return install_archive(*state.http_client, job, folder, model_marker(data_dir, tier.id), cancel, progress);
}

// The database lock is released on return, which matters because download_model takes it again to
// save the tier. If the lock cannot be had, the default tier is used.
std::string stored_tier(AppState& state) {
  auto db = state.db.lock();
  return db.ok() ? load_model_tier(*db.value()) : std::string(kDefaultTier);
}

// The check and the assignment happen under one lock, so two callers cannot both find the slot
// empty. The flag is shared: the download keeps its copy while cancel_download reaches it through
// the slot.
Result<CancelFlag> take_slot() {
  auto slot = TRY(download_slot().lock());
  if (*slot) return fail(std::string(kBusyText));
  *slot = std::make_shared<std::atomic<bool>>(false);
  return *slot;
}

}  // namespace

json to_json(const SherpaDownloadProgress& progress) {
  json out = json::object();
  out["phase"] = progress.phase;
  out["bytesDone"] = progress.bytesDone;
  out["bytesTotal"] = jsonx::or_null(progress.bytesTotal);
  out["message"] = jsonx::or_null(progress.message);
  return out;
}

std::vector<std::string> runtime_sources() { return sources_for("/models/sherpa/runtime/", kRuntimeTag, kRuntimeArchive); }

std::vector<std::string> model_sources(std::string_view archive_name) {
  return sources_for("/models/sherpa/", kModelTag, archive_name);
}

// For "x.tar.bz2" this gives "x.tar.part".
fs::path part_path(const fs::path& archive) {
  fs::path part = archive;
  part.replace_extension(".part");
  return part;
}

Result<std::string> download_file(const http::Client& client, const FileJob& job, const CancelFlag& cancel,
                                  const ProgressSink& progress) {
  TRY(dirs::create_dir_all(job.archive.parent_path()));
  const std::string name = job.archive.filename().string();
  const auto expected = expected_sha256(name);
  // Reported only when the list of sources is empty; otherwise a refusal or a failed attempt
  // replaces it.
  std::string last_error = "Download failed: no source";
  for (size_t attempt = 0; attempt < job.sources.size(); ++attempt) {
    if (cancel->load()) {
      std::error_code ignored;
      // Clears a part file that an earlier run may have left, as no PartFile exists here to do it.
      fs::remove(part_path(job.archive), ignored);
      return fail(std::string(kCancelledText));
    }
    const std::string& url = job.sources[attempt];
    // Without a digest, only a verified TLS connection vouches for the
    // program we are about to run.
    if (!expected && !url.starts_with("https://")) {
      // The refusal is not final: a later source with HTTPS is still tried.
      last_error = "Refusing to download " + name + " without HTTPS: no SHA256 checksum is pinned for it (" + url + ")";
      continue;
    }
    progress({job.phase, 0, job.approximate_bytes,
              attempt == 0 ? "Downloading from " + url : std::string("Trying alternate download source\u2026")});
    std::string digest;
    Attempt result = try_source(client, job, url, expected, cancel, progress, digest);
    if (result.outcome == Attempt::Outcome::Done) return digest;
    if (result.outcome == Attempt::Outcome::Failed) return fail(result.error);
    last_error = result.error;
  }
  return fail(last_error);
}

namespace {

Status write_whole_file(const fs::path& path, std::string_view text) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return oserr::error(errno);
  bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // Saved before fclose, which may overwrite errno. fclose also flushes the buffer, so its own
  // failure means that the text did not reach the file.
  int saved = errno;
  if (std::fclose(out) != 0 || !written) return oserr::error(written ? errno : saved);
  return {};
}

}  // namespace

Status write_ready_marker(const fs::path& marker, std::string_view unpacked) {
  TRY(dirs::create_dir_all(marker.parent_path()));
  if (!unpacked.empty()) TRY(write_whole_file(digest_file(marker), std::string(unpacked) + "\n"));
  return write_whole_file(marker, "ready");
}

Result<SherpaStatus> download_model(AppState& state, const std::optional<std::string>& given,
                                    const ProgressSink& progress) {
  const bool has_given = given && !text::is_blank(*given);
  const SherpaModelTier tier = TRY(require_tier(has_given ? *given : stored_tier(state)));
  {
    // The block ends the database lock before the long download. The tier is stored even if the
    // slot turns out to be busy or the download fails.
    auto db = TRY(state.db.lock());
    TRY(save_model_tier(*db, tier.id));
  }
  CancelFlag cancel = TRY(take_slot());
  Status fetched = fetch_missing(state, tier, cancel, progress);
  // Must come before the TRY below, which returns on failure: otherwise a failed download would
  // leave the slot taken and later calls would get kBusyText.
  clear_slot();
  TRY(std::move(fetched));
  return read_status(state, true);
}

// Only raises the flag; the slot stays taken until download_model sees the failure and clears it.
void cancel_download() {
  auto slot = download_slot().lock();
  if (!slot.ok()) return;
  if (*slot.value()) slot.value()->get()->store(true);
}

}  // namespace voice::sherpa::download

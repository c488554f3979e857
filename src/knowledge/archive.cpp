// Naming and removal of archive copies.
#include "knowledge/archive.h"

#include <mutex>
#include <system_error>

#include "logs/log.h"
#include "platform/format_chars.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace knowledge {

namespace {

namespace fs = std::filesystem;

bool is_slug_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'-';
}

// Format characters (bidirectional overrides, zero-width ones) would let a
// name read as another.
bool is_unsafe_in_file_name(char32_t c) {
  return c == U'/' || c == U'\\' || c < 0x20 || (c >= 0x7F && c <= 0x9F) || text::is_invisible_format(c);
}

/// The final name of a path as the import sees it; empty for a root, "."
/// and "..".
std::string final_name(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() && path.has_relative_path()) name = path.parent_path().filename();
  if (name == "." || name == "..") return {};
  return name.native();
}

std::string_view strip_char(std::string_view s, char c) {
  size_t first = s.find_first_not_of(c);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(c) - first + 1);
}

/// Number of components of `inner` below `outer`; -1 when it is not inside.
int depth_below(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return -1;
  }
  int depth = 0;
  for (; i != inner.end(); ++i) ++depth;
  return depth;
}

void remove_document_folder(const fs::path& sources, const std::string& stored) {
  std::error_code error;
  fs::path file = fs::canonical(fs::path(stored), error);
  if (error || depth_below(sources, file) < 0) return;
  fs::path folder = file.parent_path();
  // Only a document's own folder: never a base's folder or the sources root,
  // which hold other documents' copies.
  if (depth_below(sources, folder) != 2) return;
  fs::remove_all(folder, error);
  if (!error) return;
  logs::warn("knowledge",
             "failed to remove archived source " + paths::display(folder) + ": " + oserr::text(error.value()));
}

}  // namespace

namespace import_doc {

std::string slug(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = text::decode_at(text, pos);
    out.push_back(is_slug_char(c) ? static_cast<char>(c) : '_');
  }
  std::string trimmed(strip_char(out, '_'));
  return trimmed.empty() ? "item" : trimmed;
}

std::string safe_file_name_of(std::string_view path, std::string_view fallback) {
  std::string name = final_name(fs::path(std::string(path)));
  if (!text::is_valid_utf8(name)) name.clear();
  std::string_view trimmed = text::trim_view(name);
  std::string replaced;
  size_t pos = 0;
  while (pos < trimmed.size()) {
    char32_t c = text::decode_at(trimmed, pos);
    text::append_utf8(replaced, is_unsafe_in_file_name(c) ? U'_' : c);
  }
  std::string_view safe = strip_char(text::trim_view(replaced), '.');
  if (safe.empty()) return std::string(fallback);
  return std::string(safe);
}

}  // namespace import_doc

namespace {

struct PendingRemoval {
  fs::path data_dir;
  std::vector<std::string> stored_paths;
};

struct ReadHolds {
  std::mutex mutex;
  int count = 0;
  std::vector<PendingRemoval> pending;
};

// Never destroyed: an export thread may end its hold while the program exits.
ReadHolds& read_holds() {
  static auto* holds = new ReadHolds;
  return *holds;
}

void remove_now(const fs::path& data_dir, const std::vector<std::string>& stored_paths) {
  std::error_code error;
  fs::path sources = fs::canonical(data_dir / "knowledge" / "sources", error);
  if (error) return;
  for (const auto& stored : stored_paths) remove_document_folder(sources, stored);
}

}  // namespace

void remove_archived_sources(const fs::path& data_dir, const std::vector<std::string>& stored_paths) {
  {
    ReadHolds& holds = read_holds();
    std::lock_guard lock(holds.mutex);
    if (holds.count > 0) {
      holds.pending.push_back({data_dir, stored_paths});
      return;
    }
  }
  remove_now(data_dir, stored_paths);
}

ArchiveReadHold::ArchiveReadHold() {
  ReadHolds& holds = read_holds();
  std::lock_guard lock(holds.mutex);
  ++holds.count;
}

ArchiveReadHold::~ArchiveReadHold() {
  std::vector<PendingRemoval> due;
  {
    ReadHolds& holds = read_holds();
    std::lock_guard lock(holds.mutex);
    if (--holds.count > 0) return;
    due.swap(holds.pending);
  }
  for (const auto& removal : due) remove_now(removal.data_dir, removal.stored_paths);
}

}  // namespace knowledge

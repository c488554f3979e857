// Uploads of long message texts: filled part by part on the main thread,
// taken whole by the command's thread.
#include "shell/argument_parts.h"

#include <utility>

namespace shell {

Status UploadText::append(std::string part, bool last) {
  {
    std::lock_guard lock(mutex_);
    if (complete_ || abandoned_ || dropped_) return fail("the upload no longer takes parts");
    parts_.push_back(std::move(part));
    complete_ = last;
  }
  changed_.notify_all();
  return {};
}

Result<std::string> UploadText::wait(std::chrono::milliseconds part_wait) {
  std::vector<std::string> parts;
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (dropped_) return fail("the page that sent the command's arguments is gone");
      if (complete_) break;
      const size_t seen = parts_.size();
      // The time limit is per part: a long text takes as long as its parts do.
      if (!changed_.wait_for(lock, part_wait, [&] { return complete_ || dropped_ || parts_.size() != seen; })) {
        abandoned_ = true;
        std::vector<std::string>().swap(parts_);  // an upload the page left part way holds no memory
        return fail("the page stopped sending the command's arguments");
      }
    }
    parts.swap(parts_);
  }
  size_t size = 0;
  for (const auto& part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (const auto& part : parts) text += part;
  return text;
}

void UploadText::drop() {
  {
    std::lock_guard lock(mutex_);
    if (complete_) return;  // the reader has it all, or will have
    dropped_ = true;
    std::vector<std::string>().swap(parts_);
  }
  changed_.notify_all();
}

bool UploadText::abandoned() {
  std::lock_guard lock(mutex_);
  return abandoned_ || dropped_;
}

std::shared_ptr<UploadText> Uploads::open(const std::string& id) {
  std::erase_if(open_, [](const auto& entry) { return entry.second->abandoned(); });
  auto [it, added] = open_.try_emplace(id, nullptr);
  if (!added) return nullptr;
  it->second = std::make_shared<UploadText>();
  return it->second;
}

Status Uploads::add_part(const std::string& id, std::string part, bool last) {
  auto it = open_.find(id);
  if (it == open_.end()) return fail("no upload " + id + " is under way");
  Status added = it->second->append(std::move(part), last);
  if (!added.ok() || last) open_.erase(it);
  return added;
}

void Uploads::close(const std::string& id) { open_.erase(id); }

void Uploads::drop_all() {
  for (auto& [id, upload] : open_) upload->drop();
  open_.clear();
}

}  // namespace shell

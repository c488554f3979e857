// The page's transfers in parts and the calls it may take back, dropped
// when the page changes.
#include "shell/page_transfers.h"

namespace shell {

std::shared_ptr<CallMark> PageCalls::open(const std::string& id) {
  auto [it, added] = open_.try_emplace(id, nullptr);
  if (!added) return nullptr;
  it->second = std::make_shared<CallMark>();
  return it->second;
}

void PageCalls::answered(const std::string& id) { open_.erase(id); }

void PageCalls::leave(std::string_view id) {
  auto it = open_.find(id);
  if (it == open_.end()) return;
  it->second->leave();
  open_.erase(it);
}

void PageCalls::leave_all() {
  for (auto& [id, mark] : open_) mark->leave();
  open_.clear();
}

void PageTransfers::page_changed() {
  page_.fetch_add(1, std::memory_order_acq_rel);
  uploads.drop_all();
  answers.clear();
  calls.leave_all();
}

}  // namespace shell

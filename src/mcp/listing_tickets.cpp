// The registry of listings under way. Tickets are numbered in the order the
// listings took their turn, which is the order the page called them.
#include "mcp/listing_tickets.h"

#include <map>
#include <mutex>

namespace mcp {

namespace {

struct Entry {
  std::string server_id;
  /// The revision the listing may still write over: the one it read, moved on
  /// by every write made meanwhile that it need not heed.
  int64_t expected = 0;
  bool overtaken = false;
  ListingWrites writes = ListingWrites::Mirror;
};

struct Registry {
  std::mutex mutex;
  uint64_t next = 1;
  std::map<uint64_t, Entry> open;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

/// Whether a listing of this kind may ignore this write: it must change
/// neither the tools the server gives nor anything the listing writes.
bool changes_nothing_for(ListingWrites writes, const ServerWrite& write) {
  if (write.launch_changed) return false;
  if (writes == ListingWrites::Mirror) return true;
  // The later word on the switch stands unless it is the one the listing
  // would write anyway.
  return !write.switched.has_value() || *write.switched;
}

}  // namespace

ListingTicket::ListingTicket(std::string server_id, int64_t revision, ListingWrites writes) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  sequence_ = r.next++;
  r.open.emplace(sequence_, Entry{std::move(server_id), revision, false, writes});
}

ListingTicket::~ListingTicket() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.open.erase(sequence_);
}

ListingVerdict ListingTicket::verdict(int64_t current_revision) const {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const Entry& mine = r.open.at(sequence_);
  if (current_revision != mine.expected) return ListingVerdict::Changed;
  return mine.overtaken ? ListingVerdict::Overtaken : ListingVerdict::Write;
}

void ListingTicket::wrote(int64_t before, int64_t after) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const std::string server_id = r.open.at(sequence_).server_id;
  for (auto& [sequence, entry] : r.open) {
    if (entry.server_id != server_id || entry.expected != before) continue;
    entry.expected = after;
    if (sequence < sequence_) entry.overtaken = true;
  }
}

void note_server_write(std::string_view server_id, int64_t before, int64_t after, const ServerWrite& write) {
  if (before == after) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& [sequence, entry] : r.open) {
    if (entry.server_id == server_id && entry.expected == before && changes_nothing_for(entry.writes, write)) {
      entry.expected = after;
    }
  }
}

}  // namespace mcp

// The listings of a server's tools that are under way: a refresh (or a test
// that enables) reads the server in its turn, asks the server with no lock
// held, and writes afterwards. Whether it may still write is decided by the
// server's revision, which counts every write of the row and of its mirror
// (the database's triggers keep it), and by what this registry knows about
// the writes made meanwhile:
//   - a write by a command called after the listing is that command's later
//     word, so the late answer writes nothing, unless the write leaves alone
//     everything the answer depends on and everything it would write (a
//     rename, a new permission level, or, for a plain refresh, the switch:
//     the tools are the same and are written with the row as it now is);
//   - a write by a listing called before it is no one's later word (it was
//     simply slow), so a refresh repeated at once still writes;
//   - a write by a listing called after it makes it overtaken: the later
//     answer's mirror stands and this one adds none.
// Every call is made with the shared connection's lock held, so what the
// registry knows and what the database holds move together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mcp {

/// What a listing writes when it answers.
enum class ListingWrites {
  Mirror,           // the refresh: the mirrored skills only
  MirrorAndSwitch,  // the test that enables: the server's switch as well
};

/// What a listing may do once its server answered.
enum class ListingVerdict {
  Write,      // nothing it depends on changed: write everything
  Overtaken,  // a listing called later already wrote the mirror: write no mirror
  Changed,    // a command called later wrote something this answer would undo or that makes it stale
};

/// One listing under way, from its turn until it answered. Open it in the
/// command's turn with the revision read under that same hold of the lock;
/// it closes when destroyed.
class ListingTicket {
 public:
  ListingTicket(std::string server_id, int64_t revision, ListingWrites writes);
  ~ListingTicket();
  ListingTicket(const ListingTicket&) = delete;
  ListingTicket& operator=(const ListingTicket&) = delete;

  /// The verdict for the revision the server has now (read under the lock
  /// held for the write that follows).
  ListingVerdict verdict(int64_t current_revision) const;

  /// This listing moved the server from revision `before` to `after`. The
  /// listings called after it take that as their starting point; those
  /// called before it are overtaken.
  void wrote(int64_t before, int64_t after);

 private:
  uint64_t sequence_;
};

/// What a server command (not a listing) wrote.
struct ServerWrite {
  /// Whether anything that starting the server depends on changed value:
  /// transport, command, arguments, environment or address.
  bool launch_changed = true;
  /// The switch this command set, when it set one: an update whose value
  /// stayed the same did not.
  std::optional<bool> switched;
};

/// A server command moved `server_id` from revision `before` to `after`;
/// the listings under way for whose answers the write changes nothing take
/// `after` as their starting point. Call it under the hold of the lock that
/// made the write.
void note_server_write(std::string_view server_id, int64_t before, int64_t after, const ServerWrite& write);

}  // namespace mcp

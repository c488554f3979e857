// Which late answers of a server's tools may still be written, given the
// writes made while they waited: the rules without a server or a database.
#include "mcp/listing_tickets.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using mcp::ListingTicket;
using mcp::ListingVerdict;
using mcp::ListingWrites;
using mcp::ServerWrite;

constexpr ServerWrite kRename{false, std::nullopt};
constexpr ServerWrite kSwitchOff{false, false};
constexpr ServerWrite kSwitchOn{false, true};
constexpr ServerWrite kNewCommand{true, std::nullopt};

/// Each case runs on a server id of its own: the registry is the process's.
std::string fresh_server() {
  static int n = 0;
  return "listing_test_server_" + std::to_string(++n);
}

TEST(ListingTickets, ALaterCommandsWriteStopsOnlyTheAnswersItWouldUndo) {
  struct Case {
    const char* name;
    ListingWrites writes;
    std::function<void(const std::string& server)> meanwhile;  // moves the revision from 5 to `current`
    int64_t current;
    ListingVerdict verdict;
  };
  auto note = [](ServerWrite write) {
    return [write](const std::string& server) { mcp::note_server_write(server, 5, 6, write); };
  };
  const Case cases[] = {
      {"nothing meanwhile", ListingWrites::Mirror, nullptr, 5, ListingVerdict::Write},
      {"a writer that says nothing", ListingWrites::Mirror, nullptr, 6, ListingVerdict::Changed},
      {"rename, refresh", ListingWrites::Mirror, note(kRename), 6, ListingVerdict::Write},
      {"rename, test that enables", ListingWrites::MirrorAndSwitch, note(kRename), 6, ListingVerdict::Write},
      {"switched off, refresh", ListingWrites::Mirror, note(kSwitchOff), 6, ListingVerdict::Write},
      {"switched off, test that enables", ListingWrites::MirrorAndSwitch, note(kSwitchOff), 6,
       ListingVerdict::Changed},
      {"switched on, test that enables", ListingWrites::MirrorAndSwitch, note(kSwitchOn), 6, ListingVerdict::Write},
      {"new command", ListingWrites::Mirror, note(kNewCommand), 6, ListingVerdict::Changed},
      {"command changed and changed back", ListingWrites::Mirror,
       [](const std::string& server) {
         mcp::note_server_write(server, 5, 6, kNewCommand);
         mcp::note_server_write(server, 6, 7, kNewCommand);
       },
       7, ListingVerdict::Changed},
      {"switched off and on again", ListingWrites::MirrorAndSwitch,
       [](const std::string& server) {
         mcp::note_server_write(server, 5, 6, kSwitchOff);
         mcp::note_server_write(server, 6, 7, kSwitchOn);
       },
       7, ListingVerdict::Changed},
      {"rename after an unknown write", ListingWrites::Mirror,
       [](const std::string& server) { mcp::note_server_write(server, 6, 7, kRename); }, 7, ListingVerdict::Changed},
      {"another server's edit", ListingWrites::Mirror,
       [](const std::string&) { mcp::note_server_write("listing_test_other", 5, 6, kNewCommand); }, 5,
       ListingVerdict::Write},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string server = fresh_server();
    ListingTicket ticket(server, 5, c.writes);
    if (c.meanwhile) c.meanwhile(server);
    EXPECT_EQ(ticket.verdict(c.current), c.verdict);
  }
}

// Two listings of one server under way: a write by the one called first is
// no later word for the second (a refresh repeated at once writes), while a
// write by the one called second overtakes the first, whose older answer
// must not replace it.
TEST(ListingTickets, ListingsOfOneServerFollowTheOrderTheyWereCalledIn) {
  {
    const std::string server = fresh_server();
    ListingTicket first(server, 5, ListingWrites::Mirror);
    ListingTicket second(server, 5, ListingWrites::Mirror);
    ASSERT_EQ(first.verdict(5), ListingVerdict::Write);
    first.wrote(5, 9);
    EXPECT_EQ(second.verdict(9), ListingVerdict::Write);
    second.wrote(9, 12);
    EXPECT_EQ(first.verdict(12), ListingVerdict::Overtaken);
  }
  {
    const std::string server = fresh_server();
    ListingTicket first(server, 5, ListingWrites::MirrorAndSwitch);
    ListingTicket second(server, 5, ListingWrites::Mirror);
    second.wrote(5, 9);
    EXPECT_EQ(first.verdict(9), ListingVerdict::Overtaken);
    // The first one's switch, written after that, is no later word for a
    // third listing called after both.
    ListingTicket third(server, 9, ListingWrites::Mirror);
    first.wrote(9, 10);
    EXPECT_EQ(third.verdict(10), ListingVerdict::Write);
  }
  {
    // A later command's edit between the two turns: the first answer is
    // stale, the second read the edit and still writes.
    const std::string server = fresh_server();
    ListingTicket first(server, 5, ListingWrites::Mirror);
    mcp::note_server_write(server, 5, 6, kNewCommand);
    ListingTicket second(server, 6, ListingWrites::Mirror);
    EXPECT_EQ(first.verdict(6), ListingVerdict::Changed);
    EXPECT_EQ(second.verdict(6), ListingVerdict::Write);
  }
  {
    // A closed listing leaves nothing behind for one opened after it.
    const std::string server = fresh_server();
    auto done = std::make_unique<ListingTicket>(server, 5, ListingWrites::Mirror);
    done->wrote(5, 8);
    done.reset();
    ListingTicket next(server, 8, ListingWrites::Mirror);
    EXPECT_EQ(next.verdict(8), ListingVerdict::Write);
  }
}

}  // namespace

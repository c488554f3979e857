// The invoke handler: finds a command by its exact name, decodes its
// arguments strictly, hands in the application state and runs the handler:
// sync commands on the lane their row names (inside the call when no lanes
// are given), async commands as detached tasks on the async runtime (with
// lanes, those that take the state once the ordered commands called before
// them are done). It is
// the one place where failures become answer text: an exception escaping a
// handler is caught here and answered as an error; a PoisonableMutex guard
// destroyed while it unwinds poisons its lock until the lock's next holder
// repairs it.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/app_handle.h"
#include "app/command.h"
#include "platform/json.h"
#include "platform/result.h"

namespace app {

/// The window's command lanes: threads of their own, so that nothing
/// quick ever waits behind something slow.
/// - the ordered lane runs sync commands one at a time in call order, each
///   finished before the next starts, in two parts by what they write
///   (Scope): the knowledge store's writes on one thread, every other write
///   on another, and a command that writes both (the setup hook is the
///   first) after everything posted before it and before anything posted
///   after it in both; so a change to a conversation never waits for an
///   upload, and two writes of one part keep their order;
/// - work that waits on a child, a peer or the network starts in its turn on
///   the ordered lane but runs on a thread of its own, and the lane goes on
///   as soon as that work says the part that needed order is done;
/// - the read lane runs reads once every ordered item posted before them
///   that writes what they read (their Scope) is done, without waiting for
///   later items, for items of another part of the state, or for work that
///   left the lane; a read that waits holds no thread, so the reads behind
///   it go on;
/// - the quick lane runs registry-only commands (Stop) at once;
/// - the drafts lane runs the composer's reads and writes in their own call
///   order, once setup is done, without waiting for the ordered lane;
/// - work handed elsewhere (async commands to the runtime) may be started
///   once the ordered items posted before it that write what it touches,
///   and the draft items posted before it, are done, without any lane
///   holding it meanwhile.
/// Every item is guarded: an exception ends the item, never the lane.
class CommandLanes {
 public:
  /// Lets the ordered lane go on; idempotent, callable from any thread.
  using Leave = std::function<void()>;

  /// Starts the lanes. Fails only when the system has no thread to give.
  static Result<std::shared_ptr<CommandLanes>> start();
  /// Runs what is still queued on every lane, then joins. Needs: not called
  /// on one of the lanes.
  ~CommandLanes();
  CommandLanes(const CommandLanes&) = delete;
  CommandLanes& operator=(const CommandLanes&) = delete;

  /// Queues `work`, which writes `writes`, on the ordered lane; never
  /// blocks.
  void post(std::function<void()> work, Scope writes = Scope::All);
  /// Queues `work` on the ordered lane to run on a thread of its own: the
  /// lane waits until `work` calls its Leave argument or returns.
  void post_leaving(std::function<void(const Leave&)> work, Scope writes = Scope::All);
  /// Runs `work` on the read lane once everything posted on the ordered lane
  /// so far that writes what `reads` names is done (or has left it). The
  /// reads run in the order they become ready, which is call order among
  /// those that wait for the same items.
  void post_read(std::function<void()> work, Scope reads = Scope::All);
  /// Runs `work` on the quick lane, after nothing but other quick work.
  void post_quick(std::function<void()> work);
  /// Runs `work` on the quick lane once the ordered lane's first item (the
  /// setup hook) is done; the quick lane is not held meanwhile, so Stop never
  /// waits behind it.
  void post_quick_after_first(std::function<void()> work);
  /// Runs `work` on the drafts lane, after the draft items posted before it;
  /// with `after_setup`, also once the ordered lane's first item (the setup
  /// hook) is done, never after any other ordered item. The lane waits
  /// meanwhile, so drafts keep their order.
  void post_draft(std::function<void()> work, bool after_setup);
  /// Calls `start` once everything posted on the ordered lane so far that
  /// writes what `touches` names, and everything posted on the drafts lane
  /// so far, is done (or has left the ordered lane): at once, on this
  /// thread, when it already is, else on the thread that ends the last of
  /// those items. Nothing is held while it waits, so `start` must only hand
  /// its work on (a runtime task, another lane's queue).
  void after_ordered(std::function<void()> start, Scope touches = Scope::All);

 private:
  class SerialThread;
  /// The two parts of the ordered lane, by what their items write.
  enum Part { kOther = 0, kKnowledge = 1 };
  /// Counts of items of each part, 0 for a part not waited for.
  struct Tickets {
    uint64_t other = 0;
    uint64_t knowledge = 0;
  };
  CommandLanes();
  /// The counts of items posted so far in the parts `scope` meets. Needs
  /// mutex_.
  Tickets posted_for(Scope scope) const;
  /// Blocks until `part` has finished `ticket` items.
  void wait_for_part(Part part, uint64_t ticket);
  /// Calls `start` once `part` has finished `ticket` items.
  void after_part_count(Part part, uint64_t ticket, std::function<void()> start);
  /// Calls `start` once both parts have finished their counts of `tickets`.
  void after_tickets(Tickets tickets, std::function<void()> start);
  /// Calls `start` once the drafts lane has finished `ticket` items.
  void after_drafts_count(uint64_t ticket, std::function<void()> start);
  void ordered_item_done(Part part);
  void draft_item_done();

  std::mutex mutex_;
  std::condition_variable progressed_;
  /// Items posted and finished in each part; an item that writes both
  /// parts counts in each.
  uint64_t posted_[2] = {0, 0};
  uint64_t done_[2] = {0, 0};
  uint64_t drafts_posted_ = 0;
  uint64_t drafts_done_ = 0;
  /// Starts waiting for each part, by the count of its items they need.
  std::multimap<uint64_t, std::function<void()>> waiting_[2];
  /// Starts waiting for the drafts lane, likewise.
  std::multimap<uint64_t, std::function<void()>> waiting_drafts_;
  std::unique_ptr<SerialThread> ordered_[2];
  std::unique_ptr<SerialThread> reads_;
  std::unique_ptr<SerialThread> quick_;
  std::unique_ptr<SerialThread> drafts_;
};

class Dispatcher {
 public:
  using Reply = std::function<void(Result<json>)>;
  /// A call's arguments, made into a value where the call runs (its lane's
  /// thread or its runtime task): the window hands on the page's text, and
  /// parsing it on the main thread would hold every frame and every command
  /// called after it. It may wait for the rest of a long text the page is
  /// still sending, which keeps an ordered command's place in line; the
  /// quick lane's commands take a few words and never wait. Its failure is
  /// the call's answer.
  using ArgsSource = std::function<Result<json>()>;
  /// Whether whoever called still wants the answer: false once the page
  /// left what it asked for (another conversation) or is gone. Asked, from
  /// the command's thread, just before a read starts.
  using Wanted = std::function<bool()>;

  /// Without `lanes`, sync commands answer inside the call (tests rely on
  /// that). With them, each sync command goes to the lane its row names
  /// (the window runs its setup hook first on the ordered lane), and an
  /// async call that takes the state starts once the ordered commands called
  /// before it that write what it touches (its row's scope) are done, as a
  /// read does: it sees what they saved, and the state setup registered,
  /// without holding the ordered lane while it runs.
  Dispatcher(std::shared_ptr<const CommandTable> table, AppHandle app,
             std::shared_ptr<CommandLanes> lanes = nullptr);

  /// False for a name that is not in the table: nothing runs and `reply` is
  /// not called (the shell rejects the call as unknown). Otherwise `reply` is
  /// called exactly once: for a sync command before this returns, or, with
  /// lanes, from its lane as described above; for an async one later, from a
  /// runtime thread (argument errors included).
  bool invoke(std::string_view name, const json& args, Reply reply) const;
  /// As above with arguments that `args` makes where the call runs, before
  /// anything else about the call is looked at; neither is called for a
  /// name that is not in the table.
  /// A read (a command of the Read lane) that `wanted` says nobody wants
  /// any more when its turn comes is not run: it answers kNotWanted at
  /// once, so reads the page left behind do not hold the one it waits for.
  /// Other commands run whatever `wanted` says: the page cannot take back a
  /// change it asked for.
  bool invoke(std::string_view name, ArgsSource args, Reply reply, Wanted wanted = {}) const;

  const CommandTable& table() const { return *table_; }

 private:
  std::shared_ptr<const CommandTable> table_;
  AppHandle app_;
  std::shared_ptr<CommandLanes> lanes_;
};

/// The answer of a read whose caller no longer wanted it when its turn came.
inline constexpr std::string_view kNotWanted = "the page no longer wants this answer";

/// The error of a state-taking command called before setup registered the
/// state.
Error state_not_registered(std::string_view command);


}  // namespace app

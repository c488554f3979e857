// The contract between the command dispatcher and the subsystems that own
// command handlers. Each subsystem exposes `register_commands(CommandTable&)`
// in its folder and installs its handlers there; the table's rows (names,
// argument keys and kinds, modes) are fixed in app/command_table.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

struct AppState;
class Shell;

namespace app {

class AppHandle;

enum class ArgKind {
  Text,         // JSON string
  OptText,      // JSON string; absent or null = none
  Bool,         // true/false
  OptBool,      // true/false; absent or null = false
  Int,          // signed 64-bit integer
  OptUInt64,    // 0..UINT64_MAX; absent or null = none
  OptUInt32,    // 0..UINT32_MAX; absent or null = none
  TextList,     // array of strings
  Input,        // read by the named input type's reader (an object, or the
                // array form where that reader takes one); no reader: an object
};

enum class Mode { Sync, Async };

/// Where the window runs a sync command (tests without lanes answer every
/// sync command inside the call, whatever its lane).
enum class Lane {
  /// One at a time in call order among the commands that write the same
  /// part of the stored state (Scope), each answered before the next starts.
  /// Only quick work belongs here, but for uploads of what a part holds.
  Ordered,
  /// Reads: they start once every Ordered command called before them that
  /// writes what they read has answered (so they see what the page asked to
  /// change), then run on the read thread without waiting for later
  /// commands or for work that left the ordered lane.
  Read,
  /// Registry-only commands that touch nothing needing order (Stop, cancel
  /// flags, constant answers such as the app's status): answered at once on
  /// a thread of their own, whatever else runs. One that takes the state
  /// and comes before setup registered it waits for setup off that thread,
  /// never for the database.
  Quick,
  /// Commands that wait on a child, a peer or the network: they start in call
  /// order like Ordered ones, run on a thread of their own, and let the
  /// commands behind them go on once they call `Call::leave_lane` (or end).
  Leaves,
  /// The composer's unsent texts: read and written one at a time in call
  /// order on a thread of their own, never behind the ordered lane (an
  /// upload holds it for as long as the page takes to send it) and never
  /// behind a read. They depend only on one another: the page has the
  /// conversation's id from an answer before it writes its text. Async
  /// commands that take the state wait for the drafts called before them
  /// as they wait for ordered commands (a send clears the draft it was).
  Drafts,
};

/// The part of the stored state a command writes (Ordered and Leaves rows),
/// reads (Read rows), or writes and depends on (Async rows that take the
/// state). A command waits only for the ordered commands called before it
/// whose part meets its own: a conversation has nothing to wait for in a
/// knowledge upload, which holds its part of the ordered lane for as long
/// as the page takes to send it and then indexes it in one transaction.
/// Narrower than All only where the command's handler was read for it: All
/// meets every part.
enum class Scope {
  All,
  /// The knowledge store: items, documents, chunks, bases, sources and what
  /// links agents to them.
  Knowledge,
  /// Everything but the knowledge store. A reply is of this part: it
  /// depends on its conversation, agent and model, and consults the
  /// knowledge store as it stands when the reply gathers its context, the
  /// way a channel turn or a scheduled task does: an item, or a change to
  /// what the agent is linked to, still queued behind an upload is not
  /// there yet, as the page, still waiting for its answer, shows.
  AllButKnowledge,
};

/// Whether a command of scope `a` may see or change what one of scope `b`
/// touches.
constexpr bool scopes_meet(Scope a, Scope b) { return a == Scope::All || b == Scope::All || a == b; }

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  std::string_view input_type = {};  // for ArgKind::Input
};

struct CommandSpec {
  std::string_view name;
  Mode mode;
  bool takes_state;
  std::vector<ArgSpec> args;
  int owner;  // the subsystem that installs the handler, numbered as in docs/architecture.md
  Lane lane = Lane::Ordered;
  Scope scope = Scope::All;
};

/// Decoded arguments of one call: every key of the command's argument list
/// was checked against its kind before the handler runs, so these accessors
/// cannot fail for keys the list names.
class Args {
 public:
  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool flag(std::string_view key) const;  // Bool and OptBool
  int64_t integer(std::string_view key) const;
  std::optional<uint64_t> opt_uint(std::string_view key) const;  // OptUInt64 and OptUInt32
  const std::vector<std::string>& texts(std::string_view key) const;
  const json& input(std::string_view key) const;  // Input: as its reader accepted it

  // Filled by the decoder.
  std::map<std::string, json, std::less<>> values;
  std::map<std::string, std::vector<std::string>, std::less<>> lists;
};

/// Everything a handler receives. `state` is the registered AppState: never
/// null for commands whose row says takes_state (the dispatcher answers an
/// error instead of running them), and also passed to the others once it is
/// registered. `shell` is always set (events, dialogs, window); `app` is the
/// handle to give jobs that a handler starts (a worker restart, a task run).
struct Call {
  std::string_view name;
  const Args& args;
  AppState* state;
  Shell& shell;
  const AppHandle& app;
  /// Set by the dispatcher for a command of the Leaves lane.
  std::function<void()> on_leave_lane = {};
  /// Set by the dispatcher when the caller can take the call back.
  std::function<bool()> wanted_by_caller = {};

  /// Whether the caller still wants the answer: a long read asks between
  /// its steps and stops (answering kNotWanted, app/dispatcher.h) once the
  /// page has left what it was for. True when nobody can tell.
  bool still_wanted() const { return !wanted_by_caller || wanted_by_caller(); }

  /// For commands of the Leaves lane: the part that had to run in call order
  /// is done, so the commands called after this one may start while this one
  /// goes on waiting. Idempotent; does nothing for other lanes and without
  /// lanes.
  void leave_lane() const {
    if (on_leave_lane) on_leave_lane();
  }
};

using Handler = std::function<Result<json>(const Call&)>;

/// Reads an input value into its typed form; an error becomes the argument
/// error of the call (the handler does not run). The reader sees whatever
/// JSON value came (never an absent one), so it decides which shapes pass.
using InputReader = std::function<Status(const json&)>;

class CommandTable {
 public:
  CommandTable();  // all rows, every handler "not available yet"

  /// The row whose name matches exactly, byte for byte; null for any other.
  const CommandSpec* find(std::string_view name) const;
  const std::vector<CommandSpec>& specs() const { return specs_; }

  /// Installs the handler of a command named in the table (programmer error
  /// otherwise).
  void set_handler(std::string_view name, Handler handler);
  const Handler& handler(std::string_view name) const;
  bool has_real_handler(std::string_view name) const;

  void set_input_reader(std::string_view input_type, InputReader reader);
  const InputReader* input_reader(std::string_view input_type) const;

 private:
  std::vector<CommandSpec> specs_;
  std::map<std::string, Handler, std::less<>> handlers_;
  std::set<std::string, std::less<>> real_handlers_;
  std::map<std::string, InputReader, std::less<>> input_readers_;
};

/// The answer of a command whose subsystem is not built yet:
/// "command `NAME` is not available yet".
Error not_available(std::string_view name);

/// Decodes a call's arguments against its row (strict: exact keys, no
/// coercion; extra keys ignored). The error names the command and the key.
Result<Args> decode_args(const CommandSpec& spec, const json& payload, const CommandTable& table);

}  // namespace app

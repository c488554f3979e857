// Child processes: started from an argument list (never through a shell), each
// in its own process group so a time-out or a stop reaches its grandchildren
// too. `run` waits for a child and collects its output; `Child` is a running
// child that its owner keeps (workers, MCP servers); `spawn_detached` starts
// a child nobody waits for (the desktop opener) and reaps it in the
// background so no zombie is left behind.
//
// The process must ignore SIGPIPE (main and the test entry do): writing to a
// child that has exited must fail with EPIPE, not end the program. Children
// start with default signal dispositions and an empty signal mask, inherit
// no descriptor but their standard input, output and error, and no variable
// of the program's environment that holds a credential. A confined child
// inherits only the few variables its confinement lets pass (the search
// path, language, time zone, terminal) and gets what its command sets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace process {

/// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

/// A cap of a confined run that its supervisor ended it for passing.
enum class RunCap { None, Processes, Tasks, Memory, KernelMemory };

/// A boundary a child starts inside, seen from here only through this seam
/// (the sandbox's ruleset, sandbox/confinement.h, is the one there is): it
/// says which variables of the program's environment reach the child and
/// starts the child inside it under a supervisor of its own.
class Confinement {
 public:
  /// What the confined child is. Every pointer must stay valid during start.
  struct Spawn {
    const char* program = nullptr;  // a path
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;  // nullptr: the program's own
    /// The descriptors the child gets as its standard input, output and
    /// error; -1 for /dev/null.
    int stdio[3] = {-1, -1, -1};
    /// Also give the child the program's own stream of that number (wins
    /// over stdio).
    bool inherit[3] = {false, false, false};
  };

  struct Started {
    pid_t supervisor = -1;  // leads its own process group; the one to reap
    int lifeline = -1;      // closing it ends the run; close-on-exec
    /// Readable once the run has ended: one byte when the supervisor ended
    /// it for passing a cap (cap_reached reads it), nothing otherwise.
    int verdict = -1;
    /// The cap the supervisor ended the run for, read from `verdict` after
    /// the supervisor has ended (never blocks).
    RunCap (*cap_reached)(int verdict) = nullptr;
    /// Told once the supervisor was reaped, so what the run held beyond
    /// its processes goes with it.
    void (*reaped)(pid_t supervisor) = nullptr;
  };

  virtual ~Confinement() = default;

  /// Whether a variable of the program's environment passes into the child.
  virtual bool passes_into_run(std::string_view name) const = 0;

  /// Starts the supervisor and, through it, the confined child; fails with
  /// the system's error text, and nothing runs then.
  virtual Result<Started> start(const Spawn& spawn) const = 0;
};

/// What to start. argv[0] is a path, or a program name looked up in PATH.
struct Command {
  Command() = default;
  Command(std::vector<std::string> arguments) : argv(std::move(arguments)) {}  // NOLINT: implicit on purpose

  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  /// Changes to the inherited environment, in order: a value sets the
  /// variable, nullopt removes it. The inherited environment never carries
  /// variables whose names name credentials (secrets::is_secret_name), and
  /// a confined child's only what its confinement lets pass; one set here
  /// does.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  /// Start from an empty environment instead of the inherited one.
  bool clear_env = false;
  /// When set, the child starts inside this confinement, under a
  /// supervisor that ends whatever it starts with it; if the confinement
  /// cannot be applied, nothing starts.
  std::shared_ptr<const Confinement> confinement;
};

/// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
};

/// Settings of one `run`.
struct RunOptions {
  /// Written to the child's standard input, which is then closed; without it
  /// standard input is /dev/null.
  std::optional<std::string> stdin_text;
  /// Zero: wait as long as the child runs. Otherwise, once it has passed, the
  /// whole process group is killed. Callers pass their own named constant.
  std::chrono::milliseconds timeout{0};
  /// Polled while the child runs (about every kPollInterval); true kills the
  /// whole process group.
  std::function<bool()> cancelled;
  /// Bytes kept per stream; the rest is still read (so the child never
  /// blocks on a full pipe) and dropped.
  size_t max_output_bytes = SIZE_MAX;
};

inline constexpr std::chrono::milliseconds kPollInterval{50};

struct Output {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool timed_out = false;
  bool cancelled = false;
  /// The system's error number of a failed write of `stdin_text` (the child
  /// closed its input or exited before taking all of it); the child was
  /// stopped then, since it cannot have done the work it was given.
  std::optional<int> input_error;
  /// A confined run ended by its supervisor for passing a cap.
  RunCap cap_reached = RunCap::None;
};

/// Runs a child to its end, draining standard output and standard error
/// concurrently. Fails only when the child cannot be started (the operating
/// system's error text); a time-out, a cancellation or a failed input write
/// stops the child's group and is reported in Output.
Result<Output> run(const Command& command, const RunOptions& options = {});

enum class Stdio { Null, Pipe, Inherit };

struct StdioSetup {
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
};

/// A started child that its owner keeps. Dropping a Child that has not been
/// reaped kills its process group and reaps it, so no process outlives its
/// owner by accident and no zombie stays.
class Child {
 public:
  /// Starts the child; fails with the operating system's error text (an
  /// unknown program gives "No such file or directory (os error 2)").
  static Result<Child> start(const Command& command, StdioSetup stdio = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  /// Our ends of the pipes asked for in StdioSetup (invalid otherwise).
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }
  void close_pipes();

  /// The exit status when the child has ended (it is reaped then), nullopt
  /// while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  /// Waits for the child to end and reaps it.
  Result<ExitStatus> wait();
  /// Sends SIGKILL to the child's whole process group; a confined child's
  /// supervisor is told to kill everything of its run instead.
  Status kill();
  bool reaped() const { return reaped_; }
  /// For a confined child that has been reaped: the cap its supervisor
  /// ended the run for passing, if it did.
  RunCap cap_reached();

  /// Gives up ownership without stopping the child; the caller must reap it.
  pid_t release();

 private:
  Child() = default;
  static Result<Child> start_plain(const Command& command, StdioSetup stdio);
  static Result<Child> start_confined(const Command& command, StdioSetup stdio);
  void stop_if_running();

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  // A confined child's run lives while this is open.
  UniqueFd lifeline_;
  // Where its supervisor says why it ended the run.
  UniqueFd verdict_;
  // A confined child's: how the verdict reads, and who hears of its reaping
  // (its supervisor leads its group, and what the run held beyond its
  // processes, its control group, goes with it).
  RunCap (*cap_reached_)(int verdict) = nullptr;
  void (*tell_reaped_)(pid_t supervisor) = nullptr;
};

/// Starts a child that nobody waits for (standard input /dev/null, output
/// inherited). A background waiter reaps it when it ends. Fails only when the
/// child cannot be started.
Status spawn_detached(const Command& command);

/// The program file for argv[0]: itself when it contains "/", else the first
/// executable regular file of that name in PATH.
Result<std::filesystem::path> find_program(const std::string& name);

}  // namespace process

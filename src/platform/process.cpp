#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "platform/child_groups.h"
#include "platform/env.h"
#include "platform/os_error.h"
#include "platform/secret_names.h"

extern char** environ;

namespace process {

// ---- UniqueFd -----------------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

ExitStatus decode_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// The environment block of the child: the inherited one, less the
// credentials, with the changes. Whatever the user exported where the
// program was started (a provider's API key, a cloud or code-host token, the
// SSH agent's socket) is not handed to tools a model steers, to workers or
// to servers that were never meant to hold it. A value the caller sets in
// `command.env` (an MCP server's configured key) reaches its child.
std::vector<std::string> child_environment(const Command& command) {
  std::map<std::string, std::string> values;
  std::vector<std::string> order;
  const bool confined = command.confinement != nullptr;
  if (!command.clear_env) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view item(*entry);
      auto eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key(item.substr(0, eq));
      if (secrets::is_secret_name(key)) continue;
      if (confined && !command.confinement->passes_into_run(key)) continue;
      if (values.emplace(key, std::string(item.substr(eq + 1))).second) order.push_back(key);
    }
  }
  for (const auto& [key, value] : command.env) {
    if (!value) {
      values.erase(key);
      continue;
    }
    if (values.insert_or_assign(key, *value).second) order.push_back(key);
  }
  std::vector<std::string> block;
  for (const auto& key : order) {
    auto it = values.find(key);
    if (it != values.end()) block.push_back(key + "=" + it->second);
  }
  return block;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return oserr::error(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// posix_spawn attribute and file-action objects with their clean-up.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The program's own ignored or caught signals must not leak into children.
void reset_signals(posix_spawnattr_t& attr) {
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// Sets up one standard stream of the child; `ours` receives our pipe end.
Status plan_stream(SpawnSetup& setup, Stdio mode, int target, bool child_reads, UniqueFd& ours,
                   std::vector<UniqueFd>& keep_until_spawned) {
  if (mode == Stdio::Inherit) return {};
  if (mode == Stdio::Null) {
    int flags = child_reads ? O_RDONLY : O_WRONLY;
    if (posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", flags, 0) != 0) {
      return oserr::error(errno);
    }
    return {};
  }
  auto pipe = TRY(make_pipe());
  UniqueFd& child_end = child_reads ? pipe.read : pipe.write;
  if (posix_spawn_file_actions_adddup2(&setup.actions, child_end.get(), target) != 0) return oserr::error(errno);
  ours = std::move(child_reads ? pipe.write : pipe.read);
  keep_until_spawned.push_back(std::move(child_end));
  return {};
}

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

Result<std::filesystem::path> find_program(const std::string& name) {
  if (name.empty()) return oserr::error(ENOENT);
  if (name.find('/') != std::string::npos) return std::filesystem::path(name);
  std::string search = env::get("PATH").value_or(kDefaultPath);
  size_t start = 0;
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return oserr::error(ENOENT);
}

// ---- Child ------------------------------------------------------------------

Result<Child> Child::start(const Command& command, StdioSetup stdio) {
  if (command.argv.empty()) return fail("no program to start");
  return command.confinement ? start_confined(command, stdio) : start_plain(command, stdio);
}

Result<Child> Child::start_confined(const Command& command, StdioSetup stdio) {
  auto program = TRY(find_program(command.argv[0]));
  Child child;
  Confinement::Spawn spawn;
  std::vector<UniqueFd> child_ends;  // closed here once the child has them
  auto plan = [&](Stdio mode, int target, bool child_reads, UniqueFd& ours) -> Status {
    if (mode == Stdio::Inherit) spawn.inherit[target] = true;
    if (mode != Stdio::Pipe) return {};
    auto pipe = TRY(make_pipe());
    UniqueFd& child_end = child_reads ? pipe.read : pipe.write;
    spawn.stdio[target] = child_end.get();
    ours = std::move(child_reads ? pipe.write : pipe.read);
    child_ends.push_back(std::move(child_end));
    return {};
  };
  TRY(plan(stdio.in, STDIN_FILENO, true, child.stdin_));
  TRY(plan(stdio.out, STDOUT_FILENO, false, child.stdout_));
  TRY(plan(stdio.err, STDERR_FILENO, false, child.stderr_));

  std::vector<std::string> args = command.argv;
  std::vector<std::string> environment = child_environment(command);
  auto argv = pointers(args);
  auto envp = pointers(environment);
  const std::string path = program.native();
  const std::string cwd = command.cwd ? command.cwd->native() : std::string();
  spawn.program = path.c_str();
  spawn.argv = argv.data();
  spawn.envp = envp.data();
  spawn.cwd = command.cwd ? cwd.c_str() : nullptr;

  auto launch = TRY(child_groups::Launch::begin());
  auto started = TRY(command.confinement->start(spawn));
  launch.record(started.supervisor);
  child.pid_ = started.supervisor;
  child.lifeline_ = UniqueFd(started.lifeline);
  child.verdict_ = UniqueFd(started.verdict);
  child.cap_reached_ = started.cap_reached;
  child.tell_reaped_ = started.reaped;
  return child;
}

Result<Child> Child::start_plain(const Command& command, StdioSetup stdio) {
  auto program = TRY(find_program(command.argv[0]));

  Child child;
  SpawnSetup setup;
  std::vector<UniqueFd> child_ends;
  TRY(plan_stream(setup, stdio.in, STDIN_FILENO, true, child.stdin_, child_ends));
  TRY(plan_stream(setup, stdio.out, STDOUT_FILENO, false, child.stdout_, child_ends));
  TRY(plan_stream(setup, stdio.err, STDERR_FILENO, false, child.stderr_, child_ends));
  if (command.cwd && posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd->c_str()) != 0) {
    return oserr::error(errno);
  }
  // A child gets its three standard streams and nothing else: a descriptor
  // some library opened without close-on-exec (a listening socket, a lock
  // file) would otherwise live on in every worker, and outlive the program.
  if (posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1) != 0) return oserr::error(errno);
  reset_signals(setup.attr);

  std::vector<std::string> args = command.argv;
  std::vector<std::string> environment = child_environment(command);
  auto argv = pointers(args);
  auto envp = pointers(environment);
  // Held across the spawn so the program's end either sees this child or
  // refuses to start it.
  auto launch = TRY(child_groups::Launch::begin());
  pid_t pid = -1;
  int code = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (code != 0) return oserr::error(code);
  launch.record(pid);
  child.pid_ = pid;
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      status_(other.status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      lifeline_(std::move(other.lifeline_)),
      verdict_(std::move(other.verdict_)),
      cap_reached_(other.cap_reached_),
      tell_reaped_(other.tell_reaped_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop_if_running();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    status_ = other.status_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    lifeline_ = std::move(other.lifeline_);
    verdict_ = std::move(other.verdict_);
    cap_reached_ = other.cap_reached_;
    tell_reaped_ = other.tell_reaped_;
  }
  return *this;
}

Child::~Child() { stop_if_running(); }

void Child::stop_if_running() {
  close_pipes();
  if (pid_ <= 0 || reaped_) return;
  (void)kill();
  (void)wait();
}

void Child::close_pipes() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
}

pid_t Child::release() {
  close_pipes();
  lifeline_.release();  // the run goes on without its owner
  reaped_ = true;
  if (pid_ > 0) child_groups::forget(pid_);
  return std::exchange(pid_, -1);
}

RunCap Child::cap_reached() {
  if (!reaped_ || !verdict_.valid() || cap_reached_ == nullptr) return RunCap::None;
  const RunCap cap = cap_reached_(verdict_.get());
  verdict_.reset();
  return cap;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (reaped_) return status_;
  int raw = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &raw, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return oserr::error(errno);
  if (done == 0) return std::optional<ExitStatus>{};
  reaped_ = true;
  status_ = decode_status(raw);
  if (tell_reaped_ != nullptr) tell_reaped_(pid_);
  child_groups::reaped(pid_);
  return status_;
}

Result<ExitStatus> Child::wait() {
  if (reaped_) {
    if (status_) return *status_;
    return fail("child already reaped");
  }
  int raw = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &raw, 0);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return oserr::error(errno);
  reaped_ = true;
  status_ = decode_status(raw);
  if (tell_reaped_ != nullptr) tell_reaped_(pid_);
  child_groups::reaped(pid_);
  return *status_;
}

Status Child::kill() {
  if (pid_ <= 0 || reaped_) return {};
  if (lifeline_.valid()) {
    // The supervisor kills the whole run, daemons that left the group too,
    // and then ends; killing it here would leave them behind.
    lifeline_.reset();
    return {};
  }
  // The child leads its own group (pgid == pid); the group may outlive it.
  if (::kill(-pid_, SIGKILL) == 0) return {};
  int code = errno;
  if (code == ESRCH && ::kill(pid_, SIGKILL) == 0) return {};
  if (code == ESRCH) return {};  // already gone, not yet reaped
  return oserr::error(code);
}

// ---- run --------------------------------------------------------------------

namespace {

using SteadyClock = std::chrono::steady_clock;

// One output stream being drained into a capped buffer.
struct Drain {
  UniqueFd* fd;
  std::string* bytes;
  bool* truncated;
  size_t cap;

  // Reads what is there; false once the stream has ended.
  bool read_available() {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
      if (n > 0) {
        size_t room = bytes->size() < cap ? cap - bytes->size() : 0;
        size_t keep = std::min(room, static_cast<size_t>(n));
        bytes->append(buffer, keep);
        if (keep < static_cast<size_t>(n)) *truncated = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      fd->reset();
      return false;
    }
  }
};

// Writes as much of the pending input as the pipe takes and closes it when
// all is written. A write that fails (EPIPE once the child has closed its
// input or exited) closes it too and gives the system's error number: the
// child did not get its whole input.
std::optional<int> feed_input(UniqueFd& fd, const std::string& text, size_t& written) {
  while (written < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    const int error = n < 0 ? errno : EIO;  // a write that takes nothing
    fd.reset();
    return error;
  }
  fd.reset();
  return std::nullopt;
}

struct Watch {
  std::optional<SteadyClock::time_point> deadline;
  const std::function<bool()>* cancelled;

  // Whether the child must be stopped now; sets the matching flag.
  bool must_stop(Output& output) const {
    if (*cancelled && (*cancelled)()) {
      output.cancelled = true;
      return true;
    }
    if (deadline && SteadyClock::now() >= *deadline) {
      output.timed_out = true;
      return true;
    }
    return false;
  }

  int poll_timeout_ms() const {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPollInterval);
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      if (left < wait) wait = left;
    }
    return static_cast<int>(std::max<int64_t>(0, wait.count()));
  }
};

// Drains both streams and feeds the input until all three are closed or the
// child must be stopped; true when it must be stopped.
bool pump(Child& child, const RunOptions& options, const Watch& watch, Output& output) {
  Drain out{&child.stdout_pipe(), &output.stdout_bytes, &output.stdout_truncated, options.max_output_bytes};
  Drain err{&child.stderr_pipe(), &output.stderr_bytes, &output.stderr_truncated, options.max_output_bytes};
  size_t written = 0;
  for (UniqueFd* fd : {out.fd, err.fd, &child.stdin_pipe()}) {
    if (fd->valid()) set_nonblocking(fd->get());
  }
  while (out.fd->valid() || err.fd->valid() || child.stdin_pipe().valid()) {
    if (watch.must_stop(output)) return true;
    pollfd fds[3];
    int count = 0;
    if (out.fd->valid()) fds[count++] = {out.fd->get(), POLLIN, 0};
    if (err.fd->valid()) fds[count++] = {err.fd->get(), POLLIN, 0};
    if (child.stdin_pipe().valid()) fds[count++] = {child.stdin_pipe().get(), POLLOUT, 0};
    int ready = ::poll(fds, static_cast<nfds_t>(count), watch.poll_timeout_ms());
    if (ready < 0 && errno != EINTR) return true;
    if (ready <= 0) continue;
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (out.fd->valid() && fds[i].fd == out.fd->get()) out.read_available();
      else if (err.fd->valid() && fds[i].fd == err.fd->get()) err.read_available();
      else if (child.stdin_pipe().valid()) {
        if (auto error = feed_input(child.stdin_pipe(), *options.stdin_text, written)) {
          output.input_error = *error;
          // What the child printed before it left its input is its answer:
          // read what is there before it is stopped, whichever stream the
          // poll happened to report first.
          if (out.fd->valid()) out.read_available();
          if (err.fd->valid()) err.read_available();
          return true;
        }
      }
    }
  }
  return false;
}

// Waits for the child after its streams closed; true when it must be stopped.
// The child's end wakes the wait through a descriptor of the process
// itself: a confined run's supervisor still tidies up after its program has
// closed its streams, and waking on a timer would add up to a tick to every
// run. Where the kernel gives no such descriptor (before 5.3), a short sleep.
bool await_exit(Child& child, const Watch& watch, Output& output) {
  const long opened = child.pid() > 0 ? ::syscall(SYS_pidfd_open, child.pid(), 0) : -1;
  const UniqueFd ended(opened >= 0 ? static_cast<int>(opened) : -1);
  for (;;) {
    auto status = child.try_wait();
    if (!status.ok() || status.value().has_value()) return false;
    if (watch.must_stop(output)) return true;
    if (ended.valid()) {
      pollfd exit{ended.get(), POLLIN, 0};
      (void)::poll(&exit, 1, watch.poll_timeout_ms());
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1, std::min(10, watch.poll_timeout_ms()))));
  }
}

}  // namespace

Result<Output> run(const Command& command, const RunOptions& options) {
  StdioSetup stdio;
  stdio.in = options.stdin_text ? Stdio::Pipe : Stdio::Null;
  auto child = TRY(Child::start(command, stdio));
  Watch watch;
  if (options.timeout.count() > 0) watch.deadline = SteadyClock::now() + options.timeout;
  watch.cancelled = &options.cancelled;

  Output output;
  bool stop = pump(child, options, watch, output);
  if (!stop) stop = await_exit(child, watch, output);
  if (stop) {
    child.close_pipes();
    (void)child.kill();
  }
  output.status = TRY(child.wait());
  output.cap_reached = child.cap_reached();
  return output;
}

// ---- detached ---------------------------------------------------------------

Status spawn_detached(const Command& command) {
  auto child = TRY(Child::start(command, StdioSetup{Stdio::Null, Stdio::Inherit, Stdio::Inherit}));
  pid_t pid = child.release();
  try {
    std::thread([pid] {
      int raw = 0;
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread for the waiter: wait here rather than leave a zombie.
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  return {};
}

}  // namespace process

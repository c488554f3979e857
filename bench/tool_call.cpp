// What a tool call's run costs end to end, through the entry the tool loop
// uses (skills::execution::execute_skill: the restricted shell's built-in,
// a script skill), beside bubblewrap doing the same work in the same
// process: its namespaces, /usr and /etc read-only, a private /tmp and the
// workspace writable.
//
// Cases, each in the run's own namespaces and in the fallback (Landlock and
// the filter alone): `shell_command pwd` in an empty workspace, a Python and
// a Node skill printing one line, `git status` in a repository of 10,000
// files (run_command, the path script skills take), then 20 and 50 `pwd`
// calls started together (the time until all have answered, the median and
// the longest call).
//
// Usage: bench_tool_call [runs] [folder]   (default 30 runs per case; the
// folder holds the workspaces and the repository, made once and reused
// when it is there; default /var/tmp/veltrin-bench-tool-call), or
// bench_tool_call stress N: N calls, 24 at a time, in both modes, and the
// words of every failure.
// Prints medians and 90th percentiles in milliseconds.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/skill_record.h"
#include "platform/env.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/sqlite.h"
#include "sandbox/confinement.h"
#include "skills/command_runner.h"
#include "skills/confined_run.h"
#include "skills/execution.h"
#include "skills/kept_paths.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;

// Only the cases whose name holds BENCH_ONLY's text, or one of its
// '|'-separated texts, when it is set (for a profiler's view of one case,
// or a case beside bubblewrap's).
bool wanted(const std::string& name) {
  const char* only = std::getenv("BENCH_ONLY");
  if (only == nullptr) return true;
  const std::string texts = only;
  for (size_t from = 0;;) {
    const size_t bar = texts.find('|', from);
    std::string text = texts.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
    // A text ending in '$' must end the name ("bwrap true$" is not "bwrap true x8").
    const bool at_end = !text.empty() && text.back() == '$';
    if (at_end) text.pop_back();
    const size_t found = at_end ? name.rfind(text) : name.find(text);
    if (!text.empty() && found != std::string::npos && (!at_end || found + text.size() == name.size())) return true;
    if (bar == std::string::npos) return false;
    from = bar + 1;
  }
}

struct Figures {
  double median = 0;
  double p90 = 0;
  int failed = 0;
  std::string first_error;
};

Figures measure(int runs, const std::function<std::optional<std::string>()>& once) {
  Figures figures;
  if (runs <= 0) return figures;
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto error = once();
    times.push_back(bench::ms_since(started));
    if (error) {
      if (figures.failed++ == 0) figures.first_error = *error;
    }
  }
  figures.median = bench::percentile(times, 0.5);
  figures.p90 = bench::percentile(times, 0.9);
  return figures;
}

// `count` calls of `once` started together, each on a thread of its own:
// the time until all have answered, the median call and the longest.
struct Together {
  double all = 0;
  double median = 0;
  double longest = 0;
  int failed = 0;
  std::string first_error;
};

Together together(int count, const std::function<std::optional<std::string>()>& once) {
  std::vector<double> times(static_cast<size_t>(count));
  std::vector<std::optional<std::string>> errors(static_cast<size_t>(count));
  std::vector<std::thread> threads;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      const auto own = std::chrono::steady_clock::now();
      errors[static_cast<size_t>(i)] = once();
      times[static_cast<size_t>(i)] = bench::ms_since(own);
    });
  }
  for (auto& thread : threads) thread.join();
  Together figures;
  figures.all = bench::ms_since(started);
  figures.median = bench::percentile(times, 0.5);
  figures.longest = bench::percentile(times, 1.0);
  for (auto& error : errors) {
    if (error && figures.failed++ == 0) figures.first_error = *error;
  }
  return figures;
}

void print(const std::string& name, const Figures& f) {
  if (!wanted(name)) return;
  std::printf("%-52s %10.1f %10.1f%s%s\n", name.c_str(), f.median, f.p90,
              f.failed ? ("  (" + std::to_string(f.failed) + " failed: ").c_str() : "",
              f.failed ? (f.first_error.substr(0, 200) + ")").c_str() : "");
  std::fflush(stdout);
}

void print(const std::string& name, const Together& f) {
  if (!wanted(name)) return;
  std::printf("%-52s %10.1f %10.1f %10.1f%s%s\n", name.c_str(), f.all, f.median, f.longest,
              f.failed ? ("  (" + std::to_string(f.failed) + " failed: ").c_str() : "",
              f.failed ? (f.first_error.substr(0, 200) + ")").c_str() : "");
  std::fflush(stdout);
}

void report(const std::string& name, int runs, const std::function<std::optional<std::string>()>& once) {
  if (wanted(name)) print(name, measure(runs, once));
}

void report_together(const std::string& name, int count, const std::function<std::optional<std::string>()>& once) {
  if (wanted(name)) print(name, together(count, once));
}

void run_or_die(const std::vector<std::string>& argv, const fs::path& cwd) {
  process::Command command(argv);
  command.cwd = cwd;
  auto done = process::run(command);
  if (!done.ok() || !done->status.success()) {
    std::fprintf(stderr, "setting up failed: %s\n", argv.front().c_str());
    std::exit(1);
  }
}

// A repository of 10,000 committed files in 100 folders.
void make_repository(const fs::path& repo) {
  if (fs::exists(repo / ".git")) return;
  fs::create_directories(repo);
  for (int d = 0; d < 100; ++d) {
    const fs::path folder = repo / ("dir" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 100; ++f) std::ofstream(folder / ("file" + std::to_string(f) + ".txt")) << d << ' ' << f << '\n';
  }
  run_or_die({"git", "init", "-q"}, repo);
  run_or_die({"git", "add", "-A"}, repo);
  run_or_die({"git", "-c", "user.name=bench", "-c", "user.email=bench@example.invalid", "commit", "-q", "-m", "files"},
             repo);
}

skills::SkillRecord script_skill(const fs::path& folder, const std::string& runtime, const std::string& entry,
                                 const std::string& text) {
  fs::create_directories(folder);
  std::ofstream(folder / entry) << text;
  skills::SkillRecord skill;
  skill.id = "bench-" + runtime;
  skill.name = "bench_" + runtime;
  skill.handlerType = "command";
  skill.permissionLevel = "safe";
  skill.runtime = runtime;
  skill.entry = entry;
  skill.installPath = folder.string();
  return skill;
}

// bubblewrap doing a run's work: the same namespaces, the system read-only,
// a private /tmp, the workspace writable.
std::vector<std::string> bwrap(const fs::path& workspace, const std::vector<std::string>& argv,
                               const std::vector<fs::path>& readable = {}) {
  std::vector<std::string> line = {"bwrap",  "--unshare-all", "--die-with-parent", "--ro-bind", "/usr", "/usr",
                                   "--ro-bind", "/etc", "/etc", "--tmpfs", "/tmp", "--proc", "/proc", "--dev", "/dev"};
  for (const char* link : {"bin", "lib", "lib64", "sbin"}) {
    std::error_code error;
    const fs::path at = fs::path("/") / link;
    if (fs::is_symlink(at, error)) line.insert(line.end(), {"--symlink", fs::read_symlink(at).string(), at.string()});
  }
  for (const auto& folder : readable) line.insert(line.end(), {"--ro-bind", folder.string(), folder.string()});
  line.insert(line.end(), {"--bind", workspace.string(), workspace.string(), "--chdir", workspace.string()});
  line.insert(line.end(), argv.begin(), argv.end());
  return line;
}

std::optional<std::string> plain_run(const std::vector<std::string>& argv, const std::string& input = "") {
  process::Command command(argv);
  process::RunOptions options;
  options.stdin_text = input;
  auto done = process::run(command, options);
  if (!done.ok()) return done.error();
  if (!done->status.success()) return "exit " + std::to_string(done->status.code.value_or(-1)) + ": " + done->stderr_bytes;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // "stress N" runs N calls, many at a time, and lists what failed.
  const bool stressing = argc > 2 && std::string(argv[1]) == "stress";
  const int stress = stressing ? std::atoi(argv[2]) : 0;
  const int runs = !stressing && argc > 1 ? std::atoi(argv[1]) : 30;
  const fs::path root = !stressing && argc > 2 ? fs::path(argv[2]) : fs::path("/var/tmp/veltrin-bench-tool-call");
  // The system's programs, as a desktop session finds them (not a version
  // manager's shims, which start a shell first).
  ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
  ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
  const fs::path empty = root / "empty";
  const fs::path repo = root / "repo";
  fs::create_directories(empty);
  make_repository(repo);
  const fs::path skills_folder = root / "xdg" / "skills";
  const auto python = script_skill(skills_folder / "py", "python", "run.py",
                                   "import sys\nsys.stdin.read()\nprint('hello from python')\n");
  const auto node = script_skill(skills_folder / "node", "node", "run.js",
                                 "process.stdin.resume();process.stdin.on('end',()=>console.log('hello from node'));\n");
  skills::SkillRecord shell;
  shell.id = "bench-shell";
  shell.name = "shell_command";
  shell.handlerType = "builtin";
  shell.permissionLevel = "workspace_write";

  if (!confinement::available()) {
    std::printf("kernel confinement is not available here: %s\n", confinement::missing_layers().c_str());
    return 0;
  }
  const std::optional<std::string> empty_ws = empty.string();
  const std::optional<std::string> repo_ws = repo.string();
  auto call = [&](const skills::SkillRecord& skill, const std::string& arguments,
                  const std::optional<std::string>& workspace) -> std::optional<std::string> {
    // A connection of each caller's own, as the tool loop opens one per call.
    thread_local auto own = sqlite::Connection::open(":memory:");
    if (!own.ok()) return own.error();
    auto record =
        skills::execution::execute_skill(own.value(), "bench-session", skill, arguments, workspace, "bench-request");
    if (record.status != "success") return record.result;
    if (skill.handlerType == "builtin" && record.result.find("Exit code: 0") == std::string::npos) return record.result;
    return std::nullopt;
  };
  auto git_status = [&]() -> std::optional<std::string> {
    skills::execution::Reach reach;
    // The workspace is held as a tool holds it.
    const int held = ::open(repo.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    reach.workspace = skills::execution::Reach::Folder{held, repo};
    auto done = skills::execution::run_command("git", {"status", "--short"}, repo, "", 60, std::nullopt, false, reach);
    ::close(held);
    if (!done.ok()) return done.error();
    return std::nullopt;
  };
  const std::string pwd = R"({"command":"pwd"})";

  if (stress > 0) {
    // Many runs, `kStressAtOnce` at a time, in both modes: every failure
    // and its words, to find what fails now and then under load.
    constexpr int kStressAtOnce = 24;
    for (const std::optional<bool>& forced : {std::optional<bool>(), std::optional<bool>(false)}) {
      if (!forced && !confinement::namespaces_available()) continue;
      confinement::set_namespaces_for_testing(forced);
      std::map<std::string, int> failures;
      std::mutex mutex;
      for (int done = 0; done < stress; done += kStressAtOnce) {
        std::vector<std::thread> threads;
        for (int i = 0; i < kStressAtOnce; ++i) {
          threads.emplace_back([&, i] {
            auto error = (i % 3 == 0) ? call(python, "{}", empty_ws) : call(shell, pwd, empty_ws);
            if (!error) return;
            std::lock_guard lock(mutex);
            ++failures[error->substr(0, 300)];
          });
        }
        for (auto& thread : threads) thread.join();
      }
      std::printf("%s: %d runs, failures:\n", forced ? "fallback" : "namespaces", stress);
      for (const auto& [text, count] : failures) std::printf("  %d x %s\n", count, text.c_str());
      std::fflush(stdout);
    }
    return 0;
  }

  const bool has_bwrap = process::find_program("bwrap").ok() &&
                         !plain_run(bwrap(empty, {"true"})).has_value();
  std::printf("load: ");
  std::fflush(stdout);
  (void)std::system("cat /proc/loadavg");
  std::printf("layers missing here: %s\n",
              confinement::missing_layers().empty() ? "none" : confinement::missing_layers().c_str());
  std::printf("%-52s %10s %10s\n", "one at a time (ms)", "median", "p90");
  if (has_bwrap) {
    report("bwrap true", runs, [&] { return plain_run(bwrap(empty, {"true"})); });
    report("bwrap pwd", runs, [&] { return plain_run(bwrap(empty, {"pwd"})); });
    report("bwrap python3 skill", runs, [&] {
            return plain_run(bwrap(empty, {"python3", *python.installPath + "/run.py"}, {root / "xdg"}), "{}");
          });
    report("bwrap node skill", runs, [&] {
            return plain_run(bwrap(empty, {"node", *node.installPath + "/run.js"}, {root / "xdg"}), "{}");
          });
    report("bwrap git status (10,000 files)", runs,
           [&] { return plain_run(bwrap(repo, {"git", "status", "--short"})); });
  } else {
    std::printf("(bubblewrap is not installed or cannot start here)\n");
  }
  const bool namespaces = confinement::namespaces_available();
  std::vector<std::pair<std::string, std::optional<bool>>> modes;
  if (namespaces) modes.push_back({"namespaces", std::nullopt});
  modes.push_back({"fallback", false});
  for (const auto& [mode, forced] : modes) {
    confinement::set_namespaces_for_testing(forced);
    (void)call(shell, pwd, empty_ws);  // the first run's one-time work is not a run's cost
    report("shell_command pwd, " + mode, runs, [&] { return call(shell, pwd, empty_ws); });
    report("python skill, " + mode, runs, [&] { return call(python, "{}", empty_ws); });
    report("node skill, " + mode, runs, [&] { return call(node, "{}", empty_ws); });
    report("git status (10,000 files), " + mode, runs, git_status);
  }
  // What of a run's cost is the look for kept paths in its workspace
  // (made before the start; the repositories it made are looked for again
  // after the end), by itself.
  report("kept-path look alone, empty workspace", runs, [&]() -> std::optional<std::string> {
    (void)skills::execution::kept_paths(empty);
    return std::nullopt;
  });
  report("kept-path look alone, 10,000 files", runs, [&]() -> std::optional<std::string> {
    (void)skills::execution::kept_paths(repo);
    return std::nullopt;
  });
  // What a run costs the calling thread before its fork (the ruleset, the
  // kept-path look, the run's folder made and removed), without the fork:
  // the part of a run no other process shares, so a change to it shows
  // through a load that blurs whole runs.
  for (const auto& [mode, forced] : modes) {
    confinement::set_namespaces_for_testing(forced);
    report("before the fork alone, empty workspace, " + mode, runs, [&]() -> std::optional<std::string> {
      process::Command command({"pwd"});
      command.cwd = empty;
      skills::execution::Reach reach;
      const int held = ::open(empty.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      reach.workspace = skills::execution::Reach::Folder{held, empty};
      auto prepared = skills::execution::ConfinedRun::prepare(command, reach, false);
      ::close(held);
      if (!prepared.ok()) return prepared.error();
      return std::nullopt;
    });
  }
  confinement::set_namespaces_for_testing(std::nullopt);
  std::printf("%-52s %10s %10s %10s\n", "started together (ms)", "all done", "median", "longest");
  for (int count : {8, 20, 50}) {
    if (has_bwrap) {
      report_together("bwrap true x" + std::to_string(count), count,
                      [&] { return plain_run(bwrap(empty, {"true"})); });
    }
    for (const auto& [mode, forced] : modes) {
      confinement::set_namespaces_for_testing(forced);
      report_together("shell_command pwd x" + std::to_string(count) + ", " + mode, count,
                      [&] { return call(shell, pwd, empty_ws); });
    }
  }
  confinement::set_namespaces_for_testing(std::nullopt);
  return 0;
}

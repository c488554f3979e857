// What starting a confined run costs: the time from the start of a run to
// the end of a trivial program (/bin/true, and Python doing nothing, as a
// trivial script skill does), unconfined, confined without namespaces and
// confined in the run's own namespaces, with and without a network bridge,
// in a workspace that keeps its .git and a server's file from the run
// (40 entries at its top, each granted on its own without namespaces), and
// with the user's own programs where the search path finds them.
//
// Usage: bench_confined_start [runs] [no-group] (default 200 per case;
// "no-group" starts runs without a control group of their own, for the
// difference the group makes). Prints the median and the 90th percentile
// in milliseconds per case.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "sandbox/confinement.h"
#include "sandbox/run_cgroup.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;

struct Case {
  const char* name;
  std::vector<std::string> argv;
  bool confined;
  std::optional<bool> namespaces;
  bool network;
  /// The Landlock ABI to pretend (-1: the kernel's). Below 6 a run without
  /// namespaces has its signals checked by its supervisor.
  int abi = -1;
  bool kept = false;
  /// The program's own search path given to the run (its folders outside
  /// the system's readable, user_programs.h).
  bool search_path = false;
};

// One run of `c`; false when it did not succeed.
bool run_once(const Case& c, const fs::path& folder) {
  process::Command command(c.argv);
  command.cwd = folder;
  if (c.confined) {
    confinement::Rules rules;
    const int held = c.kept ? ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    if (c.kept) {
      rules.writable_held = {{held, folder}};
      rules.read_only_within = {folder / ".git", folder / "tools" / "server.js"};
    } else {
      rules.writable = {folder};
    }
    if (c.search_path) {
      if (const char* path = std::getenv("PATH")) rules.search_path = path;
    }
    if (c.network) {
      rules.network = confinement::Network::Tcp;
      rules.tcp_ports = {confinement::kNamespaceProxyPort};
      rules.network_listener = [](int fd) { ::close(fd); };
    }
    auto ruleset = confinement::Ruleset::create(rules);
    if (held >= 0) ::close(held);
    if (!ruleset.ok()) {
      std::fprintf(stderr, "%s: %s\n", c.name, ruleset.error().c_str());
      return false;
    }
    command.confinement = std::make_shared<const confinement::Ruleset>(std::move(ruleset.value()));
  }
  auto output = process::run(command);
  return output.ok() && output->status.success();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  if (argc > 2 && std::string(argv[2]) == "no-group") run_cgroup::set_disabled_for_testing(true);
  std::printf("runs' control groups: %s\n", run_cgroup::available() == run_cgroup::Version::None ? "none" : "made");
  const fs::path folder = fs::temp_directory_path() / ("veltrin-bench-confined-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  // A project's workspace: a repository, a server's folder, and the rest.
  fs::create_directories(folder / ".git" / "hooks");
  std::ofstream(folder / ".git" / "config") << "[core]\n";
  fs::create_directories(folder / "tools");
  std::ofstream(folder / "tools" / "server.js") << "";
  for (int i = 0; i < 19; ++i) {
    fs::create_directories(folder / ("dir" + std::to_string(i)));
    std::ofstream(folder / ("file" + std::to_string(i) + ".txt")) << "";
  }
  if (!confinement::available()) {
    std::printf("kernel confinement is not available here: %s\n", confinement::missing_layers().c_str());
    return 0;
  }
  const bool namespaces = confinement::namespaces_available();
  std::printf("layers missing here: %s\n",
              confinement::missing_layers().empty() ? "none" : confinement::missing_layers().c_str());
  const std::vector<std::string> nothing = {"/bin/true"};
  const std::vector<std::string> python = {"/usr/bin/python3", "-c", "pass"};
  std::vector<Case> cases = {
      {"true, unconfined", nothing, false, std::nullopt, false},
      {"true, confined without namespaces", nothing, true, false, false},
      {"python, unconfined", python, false, std::nullopt, false},
      {"python, confined without namespaces", python, true, false, false},
      {"true, without namespaces, .git kept", nothing, true, false, false, -1, true},
      {"true, without namespaces, network", nothing, true, false, true},
      {"true, without namespaces, the user's PATH", nothing, true, false, false, -1, false, true},
  };
  // What the supervisor's check of signals costs where the kernel cannot
  // scope them: 2,000 signals a process sends itself.
  const std::vector<std::string> signals = {
      "/usr/bin/python3", "-c",
      "import os, signal\nsignal.signal(signal.SIGUSR1, lambda *_: None)\n"
      "for _ in range(2000): os.kill(os.getpid(), signal.SIGUSR1)"};
  cases.push_back({"python, 2000 signals, unconfined", signals, false, std::nullopt, false});
  cases.push_back({"python, 2000 signals, without namespaces", signals, true, false, false});
  cases.push_back({"python, 2000 signals, without ns, ABI 5 (checked)", signals, true, false, false, 5});
  if (namespaces) {
    cases.push_back({"true, confined in namespaces", nothing, true, std::nullopt, false});
    cases.push_back({"true, confined in namespaces, network bridged", nothing, true, std::nullopt, true});
    cases.push_back({"python, confined in namespaces", python, true, std::nullopt, false});
    cases.push_back({"true, in namespaces, .git kept", nothing, true, std::nullopt, false, -1, true});
    cases.push_back({"true, in namespaces, the user's PATH", nothing, true, std::nullopt, false, -1, false, true});
  }
  std::printf("%-48s %10s %10s\n", "case", "median ms", "p90 ms");
  for (const Case& c : cases) {
    confinement::set_namespaces_for_testing(c.namespaces);
    confinement::set_abi_for_testing(c.abi);
    std::vector<double> times;
    int failed = 0;
    for (int i = 0; i < runs; ++i) {
      const auto started = std::chrono::steady_clock::now();
      if (!run_once(c, folder)) ++failed;
      times.push_back(bench::ms_since(started));
    }
    std::printf("%-48s %10.2f %10.2f%s\n", c.name, bench::percentile(times, 0.5), bench::percentile(times, 0.9),
                failed > 0 ? (" (" + std::to_string(failed) + " failed)").c_str() : "");
  }
  confinement::set_namespaces_for_testing(std::nullopt);
  confinement::set_abi_for_testing(-1);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}

#include "platform/process.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

namespace {

using namespace std::chrono_literals;
using process::Command;
using process::RunOptions;

// A safety net only: no test relies on it to pass.
constexpr auto kSafetyTimeout = std::chrono::milliseconds(60000);

Command sh(std::string script) { return Command({"/bin/sh", "-c", std::move(script)}); }

RunOptions with_timeout(std::chrono::milliseconds timeout) {
  RunOptions options;
  options.timeout = timeout;
  return options;
}

// 'R', 'S', 'Z', ... for a live or zombie process; nullopt once it is gone.
std::optional<char> process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

bool is_dead(pid_t pid) {
  auto state = process_state(pid);
  return !state || *state == 'Z' || *state == 'X';
}

// Child processes of this test process, zombies included.
std::vector<pid_t> children_of_self() {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    if (parent == getpid()) children.push_back(std::stoi(name));
  }
  return children;
}

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

TEST(ProcessRun, BothStreamsAndInputFlowConcurrently) {
  // Two megabytes on stderr before anything on stdout: a reader that drains
  // one stream at a time blocks forever on a full pipe.
  auto noisy = process::run(sh("head -c 2000000 /dev/zero >&2; head -c 3000000 /dev/zero; exit 7"),
                            with_timeout(kSafetyTimeout));
  ASSERT_TRUE(noisy.ok()) << noisy.error();
  EXPECT_FALSE(noisy->timed_out);
  EXPECT_EQ(noisy->stderr_bytes.size(), 2000000u);
  EXPECT_EQ(noisy->stdout_bytes.size(), 3000000u);
  EXPECT_EQ(noisy->status.code, 7);

  // A large input echoed back: writing it all before reading deadlocks too.
  std::string input(3'000'000, 'x');
  for (size_t i = 0; i < input.size(); i += 997) input[i] = static_cast<char>('a' + i % 26);
  RunOptions feed = with_timeout(kSafetyTimeout);
  feed.stdin_text = input;
  auto echoed = process::run(Command({"cat"}), feed);
  ASSERT_TRUE(echoed.ok()) << echoed.error();
  EXPECT_FALSE(echoed->timed_out);
  EXPECT_EQ(echoed->stdout_bytes, input);
  EXPECT_TRUE(echoed->status.success());
}

TEST(ProcessRun, TimeoutKillsTheWholeGroup) {
  // The grandchild keeps stdout open, so only a group kill ends the run.
  auto result = process::run(sh("sleep 300 & echo $!; wait"), with_timeout(300ms));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->timed_out);
  EXPECT_EQ(result->status.signal, SIGKILL);
  pid_t grandchild = std::stoi(result->stdout_bytes);
  EXPECT_TRUE(eventually([&] { return is_dead(grandchild); })) << "grandchild " << grandchild << " survived";
}

TEST(ProcessRun, CancellationStopsTheChild) {
  std::atomic<int> polls{0};
  RunOptions options = with_timeout(kSafetyTimeout);
  options.cancelled = [&] { return ++polls > 2; };
  auto result = process::run(Command({"sleep", "300"}), options);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->cancelled);
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(result->status.signal, SIGKILL);
}

TEST(ProcessRun, OutcomesAndSettings) {
  auto signalled = process::run(sh("kill -TERM $$"));
  ASSERT_TRUE(signalled.ok());
  EXPECT_EQ(signalled->status.signal, SIGTERM);
  EXPECT_FALSE(signalled->status.code.has_value());

  RunOptions capped_options;
  capped_options.max_output_bytes = 1000;
  auto capped = process::run(sh("head -c 100000 /dev/zero"), capped_options);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->stdout_bytes.size(), 1000u);
  EXPECT_TRUE(capped->stdout_truncated);
  EXPECT_TRUE(capped->status.success());

  Command with_env = sh("printf '%s|%s|' \"$VELTRIN_A\" \"${HOME-unset}\"; pwd");
  with_env.env = {{"VELTRIN_A", "one two"}, {"HOME", std::nullopt}};
  with_env.cwd = "/tmp";
  auto configured = process::run(with_env);
  ASSERT_TRUE(configured.ok());
  EXPECT_EQ(configured->stdout_bytes, "one two|unset|/tmp\n");

  // Arguments are never interpreted by a shell.
  auto literal = process::run(Command({"printf", "%s", "$(echo no); rm -rf /nonexistent"}));
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(literal->stdout_bytes, "$(echo no); rm -rf /nonexistent");

  auto missing = process::run(Command({"veltrin-no-such-program"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// What the user exported where the program started reaches its children
// only when it is no credential; a value the caller hands a child on purpose
// (an MCP server's configured key) reaches it whatever its name.
TEST(ProcessRun, InheritedCredentialsStayBehind) {
  struct Case {
    const char* name;
    bool passed;
  };
  const Case cases[] = {
      {"OPENAI_API_KEY", false},       {"AWS_SECRET_ACCESS_KEY", false}, {"GITHUB_TOKEN", false},
      {"SSH_AUTH_SOCK", false},        {"MYSQL_PWD", false},             {"PGPASSWORD", false},
      {"npm_config__authToken", false}, {"CREDENTIALS_JSON", false},     {"KEYBOARD_LAYOUT", true},
      {"MAX_TOKENS", true},            {"AWS_ACCESS_KEY_ID", true},      {"OLDPWD", true},
      {"VELTRIN_PLAIN_SETTING", true},
  };
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const Case& test : cases) {
    const char* before = ::getenv(test.name);
    saved.emplace_back(test.name, before ? std::optional<std::string>(before) : std::nullopt);
    ASSERT_EQ(::setenv(test.name, "value-of-test", 1), 0);
  }
  Command listing({"env"});
  listing.env = {{"GITHUB_TOKEN", "configured-for-this-child"}};
  auto ran = process::run(listing, with_timeout(kSafetyTimeout));
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ASSERT_TRUE(ran.ok()) << ran.error();
  const std::string seen = "\n" + ran->stdout_bytes;
  for (const Case& test : cases) {
    if (std::string_view(test.name) == "GITHUB_TOKEN") continue;
    const bool found = seen.find("\n" + std::string(test.name) + "=value-of-test\n") != std::string::npos;
    EXPECT_EQ(found, test.passed) << test.name;
  }
  EXPECT_NE(seen.find("\nGITHUB_TOKEN=configured-for-this-child\n"), std::string::npos);
  EXPECT_EQ(seen.find("GITHUB_TOKEN=value-of-test"), std::string::npos);
  EXPECT_NE(seen.find("\nPATH="), std::string::npos);
}

TEST(ProcessDetached, ChildrenAreReaped) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(process::spawn_detached(Command({"true"})).ok());
  EXPECT_TRUE(eventually([] { return children_of_self().empty(); }))
      << children_of_self().size() << " children (zombies) left";

  EXPECT_FALSE(process::spawn_detached(Command({"veltrin-no-such-program"})).ok());
}

TEST(ProcessChild, DroppingARunningChildStopsItsGroup) {
  pid_t pid;
  {
    auto child = process::Child::start(sh("sleep 300"));
    ASSERT_TRUE(child.ok()) << child.error();
    pid = child->pid();
    auto running = child->try_wait();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running->has_value());
  }
  EXPECT_FALSE(process_state(pid).has_value()) << "child left running or unreaped";
}

// A listening socket or file some library opened without close-on-exec must
// not reach a child: a worker that outlived the program would keep the
// program's port and files. Only the three standard streams get through.
TEST(ProcessChild, InheritsOnlyItsStandardStreams) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);  // no SOCK_CLOEXEC on purpose
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  int file = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC either
  ASSERT_GE(file, 0);

  // The shell looks at its own descriptors with a builtin, so it opens none.
  const std::string probe = "for fd in " + std::to_string(listener) + " " + std::to_string(file) +
                            "; do if [ -e /proc/$$/fd/$fd ]; then printf 'open '; else printf 'closed '; fi; done";
  auto ran = process::run(sh(probe));
  auto started = process::Child::start(sh(probe + "; exec sleep 300"));
  ::close(listener);
  ::close(file);
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->stdout_bytes, "closed closed ") << "a child that is run inherited the program's descriptors";

  ASSERT_TRUE(started.ok()) << started.error();
  std::string seen;
  char buffer[64];
  while (seen.size() < std::string("closed closed ").size()) {
    ssize_t n = ::read(started->stdout_pipe().get(), buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(seen, "closed closed ") << "a child that is kept inherited the program's descriptors";
}

}  // namespace

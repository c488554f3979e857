// Confining a tool's child: the rules it runs under, beside its private
// temporary folder and, for a program that may use the network, its proxy.
#include "skills/confined_run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/embedded_files.h"
#include "i18n/catalogue.h"
#include "i18n/outbound_refusal.h"
#include "logs/log.h"
#include "platform/dirs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "sandbox/confinement.h"
#include "sandbox/egress_proxy.h"
#include "sandbox/run_cgroup.h"
#include "sandbox/run_environment.h"
#include "sandbox/userns_policy.h"
#include "sessions/workspace.h"
#include "skills/builtins/project_root.h"
#include "skills/kept_paths.h"
#include "skills/made_repositories.h"
#include "skills/names_started.h"
#include "skills/refusal_signs.h"
#include "skills/user_settings.h"

namespace skills::execution {

namespace {

constexpr std::string_view kNodeNetworkPreload = "run-network-preload.cjs";

// NODE_OPTIONS naming `script` to load first, quoted as Node reads it.
std::string require_option(const std::filesystem::path& script) {
  std::string quoted = "--require \"";
  for (char c : script.native()) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// Every spelling of the proxy variables clients read (curl and Python take
// the lower-case ones, many others the upper-case ones; Node 24 honours them
// when NODE_USE_ENV_PROXY is set, and older Node through the preload). A
// bypass list would send requests around the proxy, where the kernel
// refuses them anyway.
void point_at_proxy(process::Command& command, const std::string& address, confinement::Rules& rules) {
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    command.env.emplace_back(name, address);
  }
  for (const char* name : {"no_proxy", "NO_PROXY"}) command.env.emplace_back(name, std::nullopt);
  command.env.emplace_back("NODE_USE_ENV_PROXY", "1");
  if (auto preload = node_network_preload()) {
    rules.readable.push_back(*preload);
    command.env.emplace_back("NODE_OPTIONS", require_option(*preload));
  }
}

// The value of `name` in the program's own environment, which is what a
// run inherits (process.h), not a test's override of it.
std::optional<std::string> inherited(std::string_view name) {
  const char* value = ::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Certificate files one folder a variable names gives a run, at most.
constexpr size_t kMaxCertificateFiles = 64;
// A certificate file is small; a larger file is something else.
constexpr uintmax_t kMaxCertificateBytes = 4 << 20;

// Whether a run may be given `path` (resolved) to read because a
// certificate-authority variable names it. The user chose these names, but
// a variable can be stale or set by a tool's installer: no kernel file
// system, nothing in or holding a closed folder, and no folder that holds
// the home folder or a folder where programs leave files for each other
// (the temporary folders, the user's runtime folder, shared memory).
// `closed` is resolved already (closed_folders_resolved).
bool certificate_path_may_be_read(const std::filesystem::path& path, const std::vector<std::filesystem::path>& closed) {
  for (const char* kernel : {"/proc", "/sys", "/dev"}) {
    if (paths::contains(kernel, path)) return false;
  }
  std::error_code error;
  for (const auto& held : closed) {
    if (paths::contains(held, path) || paths::contains(path, held)) return false;
  }
  const auto status = std::filesystem::status(path, error);
  if (error) return false;
  if (std::filesystem::is_regular_file(status)) return true;
  if (!std::filesystem::is_directory(status)) return false;
  std::vector<std::filesystem::path> shielded = {"/tmp", "/var/tmp", "/dev/shm",
                                                 "/run/user/" + std::to_string(::getuid())};
  for (auto& folder : shielded) folder = std::filesystem::weakly_canonical(folder, error);
  if (auto home = dirs::home_dir()) shielded.push_back(std::filesystem::weakly_canonical(*home, error));
  const auto temp = std::filesystem::temp_directory_path(error);
  if (!error) shielded.push_back(std::filesystem::weakly_canonical(temp, error));
  for (const auto& folder : shielded) {
    if (!folder.empty() && paths::contains(path, folder)) return false;
  }
  return true;
}

// Whether the file `path` (resolved) holds certificates or revocation
// lists in PEM form, and no private key.
bool holds_certificates(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error) ||
      std::filesystem::file_size(path, error) > kMaxCertificateBytes || error) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  if (text.find("PRIVATE KEY-----") != std::string::npos) return false;
  return text.find("-----BEGIN CERTIFICATE-----") != std::string::npos ||
         text.find("-----BEGIN TRUSTED CERTIFICATE-----") != std::string::npos ||
         text.find("-----BEGIN X509 CRL-----") != std::string::npos;
}

// Gives the run the certificate files of `folder` (resolved), each where
// the run finds it by its name there, and the folder to list; not the
// folder's other files nor its subfolders. A folder every run reads anyway
// (/etc/ssl/certs) is given as it is.
void give_certificate_folder(const std::filesystem::path& folder, confinement::Rules& rules) {
  if (confinement::readable_in_every_run(folder)) {
    rules.readable.push_back(folder);
    return;
  }
  size_t given = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (given == kMaxCertificateFiles) break;
    std::error_code unresolved;
    const std::filesystem::path file = std::filesystem::canonical(entry.path(), unresolved);
    if (unresolved || !holds_certificates(file)) continue;
    rules.readable_at.push_back({file, entry.path()});
    ++given;
  }
  rules.listable.push_back(folder);
}

// Hands the run the certificate authorities the user named: each file a
// variable of kCertificateVariables names becomes readable (a folder: the
// certificate files in it, give_certificate_folder), and
// the variable is given the resolved path, which is where the run's own
// root has it (a link elsewhere would lead nowhere there). A path the run
// may not be given stays out of the variable too, so the program falls back
// to the system's authorities instead of failing on a file it cannot open.
// The closed folders resolved, or nullopt when one cannot be: then no
// certificate path may be read, since none can be told apart from them.
std::optional<std::vector<std::filesystem::path>> closed_folders_resolved(
    const std::vector<std::filesystem::path>& closed) {
  std::vector<std::filesystem::path> held;
  for (const auto& folder : closed) {
    std::error_code error;
    held.push_back(std::filesystem::weakly_canonical(folder, error));
    if (error) return std::nullopt;
  }
  return held;
}

void give_certificate_authorities(process::Command& command, confinement::Rules& rules) {
  // Most variables name the same bundle (a distribution sets a dozen to
  // one file): each path is resolved, judged and given once a run.
  std::optional<std::optional<std::vector<std::filesystem::path>>> closed;
  std::map<std::string, std::optional<std::filesystem::path>> judged;
  auto judge = [&](const std::filesystem::path& named) -> std::optional<std::filesystem::path> {
    if (auto found = judged.find(named.native()); found != judged.end()) return found->second;
    std::optional<std::filesystem::path> verdict;
    std::error_code error;
    const std::filesystem::path path = std::filesystem::canonical(named, error);
    if (!closed) closed = closed_folders_resolved(rules.closed);
    if (!error && *closed && certificate_path_may_be_read(path, **closed)) {
      verdict = path;
      if (std::filesystem::is_directory(path, error)) {
        give_certificate_folder(path, rules);
      } else {
        rules.readable.push_back(path);
      }
    }
    judged.emplace(named.native(), verdict);
    return verdict;
  };
  for (std::string_view name : confinement::kCertificateVariables) {
    const bool set_by_caller = std::any_of(command.env.begin(), command.env.end(),
                                           [&](const auto& entry) { return entry.first == name; });
    if (set_by_caller) continue;
    auto value = inherited(name);
    if (!value || value->empty()) continue;
    const bool is_list = name == "SSL_CERT_DIR";
    std::string given;
    size_t start = 0;
    while (start <= value->size()) {
      size_t end = is_list ? value->find(':', start) : std::string::npos;
      if (end == std::string::npos) end = value->size();
      const std::filesystem::path named(value->substr(start, end - start));
      start = end + 1;
      if (!named.is_absolute()) continue;
      const auto path = judge(named);
      if (!path) continue;
      given += (given.empty() ? "" : ":") + path->native();
    }
    if (given != *value) {
      command.env.emplace_back(std::string(name), given.empty() ? std::nullopt : std::optional<std::string>(given));
    }
  }
}

// Which layer counts runs' memory and tasks is said at the first run, not
// at start: finding it may start a keeper and ask the user's service manager
// for a scope, which a program that never runs a tool should not do. A run
// whose own control group could not be made where others could is said
// once, with why.
void log_group_once() {
  static std::once_flag once;
  std::call_once(once, [] { logs::info("skills", run_cgroup::counting_layer()); });
  static std::atomic<bool> said{false};
  if (said.load()) return;
  const std::string failure = run_cgroup::first_failure();
  if (!failure.empty() && !said.exchange(true)) logs::warn("skills", "a run's own control group could not be made: " + failure);
}

// Said once per start of the program, where the kernel gives no finer way:
// a user whose tool cannot make a file at the top of a repository finds why.
void log_kept_limit_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    logs::warn("skills",
               "runs cannot make, rename or remove entries directly in a folder that holds what a workspace keeps "
               "(.git, what a configured server loads) where the kernel's file rules (Landlock) must keep it: "
               "without namespaces of their own, or for a name that must not be made. Those rules grant a folder's "
               "rights to everything beneath it, so only the entries already there are granted, one by one");
  });
}

// Whether a kept path is a name not there yet, which no bind can cover.
bool names_one_not_there(const std::vector<std::filesystem::path>& kept) {
  return std::any_of(kept.begin(), kept.end(), [](const std::filesystem::path& path) {
    std::error_code error;
    return !std::filesystem::exists(std::filesystem::symlink_status(path, error));
  });
}

// The workspace and every folder between it and one of `kept`, in order:
// the folders that get no write rights of their own without namespaces.
std::vector<std::filesystem::path> folders_on_the_way(const std::filesystem::path& workspace,
                                                      const std::vector<std::filesystem::path>& kept) {
  std::vector<std::filesystem::path> folders = {workspace};
  for (const auto& path : kept) {
    const std::filesystem::path below = path.lexically_relative(workspace);
    if (below.empty() || *below.begin() == "..") continue;
    std::filesystem::path folder = workspace;
    auto part = below.begin();
    for (auto next = std::next(part); next != below.end(); part = next, ++next) {
      folder /= *part;
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
  }
  return folders;
}

// Whether a line of `output` shows a refused file operation on the kept
// path `below` (relative to the workspace): named whole, or by its last
// two parts as a program in a folder of the way names it, each at the
// bounds of a path's parts, never a bare last name that any word can hold.
bool refused_at(std::string_view output, const std::string& below) {
  std::string tail = below;
  if (const size_t last = below.rfind('/'); last != std::string::npos && last > 0) {
    const size_t before = below.rfind('/', last - 1);
    tail = before == std::string::npos ? below : below.substr(before + 1);
  }
  auto bounded = [](std::string_view line, const std::string& name) {
    for (size_t at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
      const char before = at == 0 ? ' ' : line[at - 1];
      const size_t after_at = at + name.size();
      const char after = after_at < line.size() ? line[after_at] : ' ';
      if (std::string_view(" '\"`/=:(\t").find(before) != std::string_view::npos &&
          std::string_view("/ '\":,)\t").find(after) != std::string_view::npos) {
        return true;
      }
    }
    return false;
  };
  return any_line(output, [&](std::string_view line) { return shows_permission_refusal(line) && bounded(line, tail); });
}

// Whether `command` sets (or clears) the variable `name` itself.
bool sets(const process::Command& command, std::string_view name) {
  return std::any_of(command.env.begin(), command.env.end(), [name](const auto& entry) { return entry.first == name; });
}

// The search path the run will have: the one its command sets, else the
// program's own, which it inherits (run_environment.h).
std::optional<std::string> search_path_of(const process::Command& command) {
  for (auto it = command.env.rbegin(); it != command.env.rend(); ++it) {
    if (it->first == "PATH") return it->second;
  }
  return inherited("PATH");
}

}  // namespace

RunMode run_mode() {
  RunMode found;
  found.missing = confinement::missing_layers();
  if (!confinement::available()) {
    found.mode = "unavailable";
  } else if (confinement::namespaces_available()) {
    found.mode = "namespaces";
  } else {
    found.mode = "fallback";
    found.restriction = std::string(userns_policy::name(userns_policy::restriction()));
  }
  return found;
}

// Says once per start of the program which layers of the sandbox this
// machine does not give and how to get them, so a user wondering why a
// skill has no network or cannot make a file at a repository's top, or an
// administrator, finds the reason in the log.
void log_run_mode_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    const RunMode found = run_mode();
    if (found.mode == "namespaces" && found.missing.empty()) {
      logs::info("skills", "confined runs here get namespaces of their own");
      return;
    }
    std::string line = "confined runs here: " + found.mode;
    if (!found.missing.empty()) line += "; missing: " + found.missing;
    if (found.restriction == "apparmor") {
      line += "; AppArmor restricts unprivileged user namespaces: a profile allowing them for this program "
              "(scripts/userns-profile.sh install, as root) brings namespace mode back";
    } else if (found.restriction == "sysctl-clone") {
      line += "; sysctl kernel.unprivileged_userns_clone=1 brings namespace mode back";
    } else if (found.restriction == "sysctl-max") {
      line += "; a user.max_user_namespaces above 0 brings namespace mode back";
    }
    logs::warn("skills", line);
  });
}

bool network_can_be_held() { return confinement::namespaces_available() || confinement::tcp_ports_enforced(); }

std::optional<std::filesystem::path> node_network_preload() {
  static std::mutex mutex;
  static std::optional<std::filesystem::path> written;
  std::lock_guard lock(mutex);
  const std::filesystem::path root = builtins::project_root();
  if (root == ".") return std::nullopt;
  const std::filesystem::path target = root / std::string(kNodeNetworkPreload);
  // Compared in full once per data folder; after that it only has to be
  // there still.
  std::error_code error;
  if (written == target && std::filesystem::is_regular_file(target, error)) return written;
  auto bytes = embedded_files::read(kNodeNetworkPreload);
  if (!bytes.ok()) return std::nullopt;
  std::ifstream in(target, std::ios::binary);
  const std::string existing((std::istreambuf_iterator<char>(in)), {});
  if (existing != *bytes) {
    // Another version's, or changed: the program's own replaces it whole.
    std::error_code ignored;
    std::filesystem::remove(target, ignored);
    if (!builtins::provide_embedded_file(target, kNodeNetworkPreload).ok()) return std::nullopt;
  }
  written = target;
  return written;
}

size_t ConfinedRun::proxy_connections() const { return proxy_ ? proxy_->connections() : 0; }

std::vector<std::string> ConfinedRun::proxy_refusals() const {
  return proxy_ ? proxy_->refusals() : std::vector<std::string>{};
}

ConfinedRun::ConfinedRun(RunTempDir temp_dir) : temp_dir_(std::move(temp_dir)) {}

ConfinedRun::ConfinedRun(ConfinedRun&& other) noexcept
    : temp_dir_(std::move(other.temp_dir_)),
      proxy_(std::move(other.proxy_)),
      network_withheld_(other.network_withheld_),
      kept_(std::move(other.kept_)),
      setting_(other.setting_),
      fixed_folders_(std::move(other.fixed_folders_)),
      workspace_(std::exchange(other.workspace_, std::nullopt)),
      repositories_(std::move(other.repositories_)),
      withheld_(std::move(other.withheld_)),
      started_withheld_(std::move(other.started_withheld_)),
      stand_ins_(std::move(other.stand_ins_)),
      looked_at_(other.looked_at_),
      refusal_(std::move(other.refusal_)),
      fixed_for_names_not_there_(other.fixed_for_names_not_there_) {}

std::optional<std::string> ConfinedRun::settle(bool is_zh) {
  // A run that only read its workspace made nothing there; its answer says
  // why it could not write, once.
  if (refusal_) return std::exchange(refusal_, std::nullopt);
  if (!workspace_) return std::nullopt;
  const std::filesystem::path workspace = *std::exchange(workspace_, std::nullopt);
  return settle_made_repositories(workspace, repositories_, kept_, looked_at_, is_zh);
}

std::optional<std::string> ConfinedRun::kept_note(std::string_view output, const std::filesystem::path& workspace,
                                                  bool is_zh) const {
  std::string named;
  for (const auto& path : kept_) {
    const std::string below = path.lexically_relative(workspace).string();
    if (!refused_at(output, below)) continue;
    named += (named.empty() ? "" : ", ") + below;
  }
  if (named.empty()) return std::nullopt;
  return i18n::format_with_text(is_zh, "skills.readOnlyInRuns", "paths", named);
}

std::vector<std::string> ConfinedRun::failure_notes(const process::ExitStatus& status, std::string_view output,
                                                    const std::filesystem::path& workspace, bool is_zh) const {
  std::vector<std::string> sentences;
  if (auto kept = kept_note(output, workspace, is_zh)) {
    sentences.push_back(std::move(*kept));
  } else if (!fixed_folders_.empty() && shows_permission_refusal(output)) {
    std::string folders;
    for (const auto& folder : fixed_folders_) folders += (folders.empty() ? "" : ", ") + paths::display(folder);
    sentences.push_back(i18n::format_with_text(
        is_zh, fixed_for_names_not_there_ ? "skills.keptNamesFixFolders" : "skills.fallbackFixedFolders", "folders",
        folders));
  }
  if (shows_flag_refusal(output)) sentences.emplace_back(i18n::lookup(is_zh, "skills.flagsRefused"));
  if (auto withheld = withheld_note(output, is_zh)) sentences.push_back(std::move(*withheld));
  for (auto& note : run_notes(setting_, status, output, is_zh)) sentences.push_back(std::move(note));
  return sentences;
}

std::optional<std::string> ConfinedRun::withheld_note(std::optional<std::string_view> failed_output, bool is_zh,
                                                      bool not_started) const {
  std::vector<std::string> named;  // names already said
  std::string said;
  auto say = [&](const user_programs::Withheld& program) {
    const std::string name = program.program.empty() ? paths::display(program.where) : program.program;
    if (std::find(named.begin(), named.end(), name) != named.end()) return;
    named.push_back(name);
    said += (said.empty() ? "" : "; ") + user_programs::in_words(program);
  };
  if (started_withheld_ && (not_started || failed_output)) say(*started_withheld_);
  if (!not_started) {
    for (const auto& stand_in : stand_ins_) {
      if (failed_output || !stand_in.instead.empty()) say(stand_in.users);
    }
  }
  if (failed_output && !not_started) {
    // A program it started itself by name, where its output names it.
    for (const auto& program : withheld_) {
      const std::string name = program.program.empty() ? paths::display(program.where) : program.program;
      if (failed_output->find(name) != std::string_view::npos) say(program);
    }
  }
  if (said.empty()) return std::nullopt;
  return i18n::format_with_text(is_zh, "skills.programWithheld", "programs", said);
}

ConfinedRun::~ConfinedRun() {
  // A caller that did not ask for the words still gets the work done.
  (void)settle(false);
}

Result<ConfinedRun> ConfinedRun::prepare(process::Command& command, const Reach& reach, bool is_zh) {
  if (!confinement::available()) return fail(std::string(i18n::lookup(is_zh, "skills.confinementUnavailable")));
  log_run_mode_once();
  log_group_once();
  ConfinedRun run(TRY(RunTempDir::make_for(command)));

  confinement::Rules rules;
  if (reach.workspace) {
    // Taken before the look, so nothing changed after the look is missed.
    run.looked_at_ = change_clock_now();
    Kept kept = kept_paths(reach.workspace->path);
    if (auto refused = kept.refusal(reach.workspace->path, is_zh)) {
      // Nothing in it may change, but reading it takes nothing from anyone:
      // the run reads the workspace and writes only its temporary folder,
      // and a failed run is told why.
      rules.readable_held.push_back({reach.workspace->fd, reach.workspace->path});
      run.refusal_ = std::move(*refused);
    } else {
      rules.writable_held.push_back({reach.workspace->fd, reach.workspace->path});
      run.kept_ = std::move(kept.paths);
      run.repositories_ = std::move(kept.repositories);
      run.workspace_ = reach.workspace->path;
      rules.read_only_within = run.kept_;
    }
  }
  rules.writable.push_back(run.temp_dir());
  rules.readable = reach.readable;
  for (const auto& folder : reach.readable_held) rules.readable_held.push_back({folder.fd, folder.path});
  std::filesystem::path program;
  if (!command.argv.empty()) {
    if (auto found = process::find_program(command.argv.front()); found.ok()) program = *found;
  }
  if (!program.empty()) rules.programs.push_back(program);
  if (auto data_dir = sessions::program_data_dir()) rules.closed.push_back(*data_dir);
  if (!command.clear_env) {
    give_certificate_authorities(command, rules);
    rules.search_path = search_path_of(command);
    TRY(give_user_settings(run.temp_dir(), rules));
  }
  const bool namespaces = confinement::namespaces_available();
  if (reach.network == Reach::Network::Public && !network_can_be_held()) {
    run.network_withheld_ = true;
  } else if (reach.network == Reach::Network::LocalSockets) {
    rules.network = confinement::Network::LocalSockets;
  } else if (reach.network == Reach::Network::ListeningUnixStreams) {
    rules.network = confinement::Network::ListeningUnixStreams;
  } else if (reach.network != Reach::Network::None) {
    // The child shows what its proxy answers; the reason is said in the
    // language the user reads.
    run.proxy_ = TRY(egress_proxy::Proxy::start([is_zh](std::string_view address, std::string_view host,
                                                        net::Refusal why) {
      return i18n::outbound_refusal(is_zh, i18n::outbound_address(address, host), why);
    }));
    rules.network = confinement::Network::Tcp;
    if (namespaces) {
      // The run's network namespace has one way out: the proxy's socket,
      // made inside it when the run starts and served by this proxy.
      egress_proxy::Proxy* proxy = run.proxy_.get();
      rules.network_listener = [proxy](int fd) {
        // A socket it refuses leaves the run with no way out, as no network.
        if (auto served = proxy->serve_listener(fd); !served.ok()) {
          logs::warn("skills", "the run's proxy could not serve its network: " + served.error());
        }
      };
      point_at_proxy(command, "http://127.0.0.1:" + std::to_string(confinement::kNamespaceProxyPort), rules);
    } else {
      rules.tcp_ports = {run.proxy_->port()};
      point_at_proxy(command, run.proxy_->address(), rules);
    }
  }
  auto ruleset = std::make_shared<const confinement::Ruleset>(TRY(confinement::Ruleset::create(rules)));
  if (!run.kept_.empty() && (!ruleset->in_namespaces() || names_one_not_there(run.kept_))) log_kept_limit_once();
  // Without namespaces every kept path is held by the file rules; with
  // them, the names not there yet, which no bind covers: either way the
  // folders on the way get no rights of their own, and a run refused there
  // is told so.
  if (!run.kept_.empty()) {
    if (!ruleset->in_namespaces()) {
      run.fixed_folders_ = folders_on_the_way(reach.workspace->path, run.kept_);
    } else if (names_one_not_there(run.kept_)) {
      std::vector<std::filesystem::path> missing;
      for (const auto& path : run.kept_) {
        std::error_code error;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) missing.push_back(path);
      }
      run.fixed_folders_ = folders_on_the_way(reach.workspace->path, missing);
      run.fixed_for_names_not_there_ = true;
    }
  }
  if (const size_t left = ruleset->entries_left_read_only(); left > 0) {
    logs::warn("skills", "a run keeps " + std::to_string(left) +
                             " entries of its workspace read-only: the kernel's rules ran out of room while keeping "
                             "what the workspace keeps from it");
  }
  // The run's temporary folder is its home as well: the user's own is not
  // there to be read, and a program that writes its settings or caches
  // into its home finds a place that goes with the run.
  command.env.emplace_back("HOME", run.temp_dir().native());
  for (const auto& [name, value] : ruleset->program_variables()) {
    if (!sets(command, name)) command.env.emplace_back(name, value);
  }
  run.withheld_ = ruleset->withheld_programs();
  // Only where something was withheld is the command line read for what
  // it starts: a run given everything pays nothing.
  if (!run.withheld_.empty()) {
    const std::filesystem::path spelt = program.lexically_normal();
    for (const auto& withheld : run.withheld_) {
      if (!withheld.program.empty() && withheld.named == spelt) run.started_withheld_ = withheld;
    }
    if (rules.search_path) {
      for (const auto& name : names_started(command.argv, program)) {
        if (auto stand_in = user_programs::found_in_place(name, *rules.search_path, run.withheld_)) {
          run.stand_ins_.push_back(std::move(*stand_in));
        }
      }
    }
  }
  run.setting_ = {ruleset->in_namespaces(), confinement::landlock_abi(), ruleset->limits().cpu_seconds, {}};
  run.setting_.own_folders.push_back(run.temp_dir().native());
  if (reach.workspace) run.setting_.own_folders.push_back(reach.workspace->path.native());
  command.confinement = std::move(ruleset);
  return run;
}

}  // namespace skills::execution

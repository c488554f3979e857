// A tool's child process confined by the kernel: the restricted shell's
// programs and script skills run what a model or a downloaded package chose,
// so whatever their arguments mean they can write only in the workspace and
// a temporary folder of their own, read only that and what programs need to
// run, never touch the program's data folder, reach the network only as
// declared, and leave nothing running once the run ends. See
// sandbox/confinement.h for the rules and sandbox/run_supervisor.h for
// the run's containment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "sandbox/user_programs.h"
#include "skills/run_notes.h"
#include "skills/run_temp_dir.h"
#include "skills/workspace_repositories.h"

namespace process {
struct Command;
struct ExitStatus;
}

namespace egress_proxy {
class Proxy;
}

namespace skills::execution {

/// What a confined tool program may reach besides the system folders.
struct Reach {
  /// A folder held open by the caller and the path it was opened by.
  struct Folder {
    int fd = -1;
    std::filesystem::path path;
  };
  /// The workspace, already allowed as one: read and written. Held open
  /// (opened from "/" without following a link, skills/builtins/workspace.h)
  /// so that the kernel's rule is laid on that folder, whatever its name
  /// leads to by the time the child starts: a process that swaps the name
  /// for a link cannot redirect it. The caller keeps the descriptor open
  /// until prepare() returns.
  std::optional<Folder> workspace;
  /// Folders or files it may read (a script skill's own install folder,
  /// even inside the data folder).
  std::vector<std::filesystem::path> readable;
  /// Folders it may read, held open by the caller like the workspace.
  std::vector<Folder> readable_held;

  enum class Network {
    /// No socket at all.
    None,
    /// Public addresses only, through a checking proxy of the run's own
    /// (sandbox/egress_proxy.h) named in the proxy variables, and only
    /// where the kernel can hold the program to the proxy: its own network
    /// namespace whose only way out is the proxy, or Landlock's TCP rule
    /// for the proxy's port. Where it can do neither, no network at all
    /// (network_withheld() says so).
    Public,
    /// The same for a program known to use the proxy the variables name,
    /// whose arguments the caller checked (the shell's curl): where the
    /// kernel can hold it to nothing, it gets internet streams and is
    /// trusted to use the proxy.
    PublicKnownClient,
    /// Unix sockets of the run's own, and no network (a program that talks
    /// to itself through one). Only where the run gets a root of its own;
    /// prepare() fails elsewhere.
    LocalSockets,
    /// Unix stream sockets it can make and listen on but never connect
    /// with, and no network, in either mode (confinement::Network::
    /// ListeningUnixStreams): for a program that dies without a socket of
    /// its own but needs to reach none (Chromium).
    ListeningUnixStreams,
  };
  Network network = Network::None;
  /// Set when the run has ended (when not null): how many connections its
  /// proxy accepted, so a run that failed without asking it can be told
  /// why its requests reached nothing.
  size_t* proxy_connections = nullptr;
  /// Set when the run has ended (when not null): the connections its proxy
  /// turned down, each worded in the run's language (the address and why).
  std::vector<std::string>* proxy_refusals = nullptr;
};

/// Which sandbox runs get here, for the log and the Settings page.
struct RunMode {
  /// "namespaces" (a root of the run's own), "fallback" (Landlock and the
  /// filter alone) or "unavailable" (no run is started).
  std::string mode;
  /// In the fallback: what the kernel says refuses user namespaces
  /// (userns_policy::name: "apparmor", "sysctl-clone", "sysctl-max",
  /// "none").
  std::string restriction;
  /// The layers missing here, as confinement::missing_layers says them.
  std::string missing;
};
RunMode run_mode();

/// Says once per start of the program, in the log, which mode runs get and
/// (in the fallback) what brings namespace mode back. Runs call it; the
/// start-up calls it too, so it is said before any run.
void log_run_mode_once();

/// Whether a run that asks for the network as Reach::Network::Public gets
/// it here: the kernel can hold it to its proxy (namespaces, or Landlock's
/// TCP rules).
bool network_can_be_held();

/// The script every Node.js process of a run with a proxy loads first
/// (NODE_OPTIONS), pointing fetch and the http and https modules at the
/// proxy: Node before 24 ignores the proxy variables. Written into the
/// automation folder of the data directory when missing or not the
/// program's own; none when there is no data directory or it cannot be
/// written (the run then goes without it).
std::optional<std::filesystem::path> node_network_preload();

/// The confinement of one run: it owns the run's private temporary folder
/// (run_temp_dir.h), removed with everything in it when this object goes.
class ConfinedRun {
 public:
  /// Confines `command` to `reach` plus a new private temporary folder
  /// (TMPDIR, TMP, TEMP and HOME point at it). Its
  /// environment is what the program's passes into runs
  /// (confinement::passes_into_runs) and what `command` sets. Fails with
  /// the catalogue text
  /// "skills.confinementUnavailable" when the kernel cannot confine
  /// children (the program is then not to run at all), or with the text of
  /// a folder that cannot be made or a rule the kernel refuses. Where
  /// nothing in the workspace may be changed (Kept::refusal) the run reads
  /// it and writes nothing there, and settle() answers why.
  static Result<ConfinedRun> prepare(process::Command& command, const Reach& reach, bool is_zh);

  ConfinedRun(ConfinedRun&& other) noexcept;
  ConfinedRun& operator=(ConfinedRun&&) = delete;
  ConfinedRun(const ConfinedRun&) = delete;
  ConfinedRun& operator=(const ConfinedRun&) = delete;
  /// Stops the run's proxy, if it has one, and removes the temporary folder.
  ~ConfinedRun();

  const std::filesystem::path& temp_dir() const { return temp_dir_.path(); }
  /// Whether the program got the network through the proxy.
  bool has_proxy() const { return proxy_ != nullptr; }
  /// Connections its proxy accepted so far (0 without one).
  size_t proxy_connections() const;
  /// The connections its proxy turned down so far, worded in the run's
  /// language (none without one).
  std::vector<std::string> proxy_refusals() const;
  /// Whether the network it asked for was withheld because the kernel
  /// cannot hold it to the proxy here.
  bool network_withheld() const { return network_withheld_; }
  /// The workspace's paths the run may read but not change
  /// (kept_paths.h).
  const std::vector<std::filesystem::path>& kept() const { return kept_; }
  /// Once the run has ended: settles the repositories it made in its
  /// workspace (made_repositories.h) and answers what that says, once
  /// (the destructor does it otherwise, without the words); for a run that
  /// could only read its workspace, why (Kept::refusal).
  std::optional<std::string> settle(bool is_zh);
  /// When a line of `output` (what a failed run printed) shows a refused
  /// file operation on one of kept() (its path below `workspace`, or its
  /// last two parts, at the bounds of a path's parts), the sentence that
  /// says they are read-only to tools and which ones were named (catalogue
  /// "skills.readOnlyInRuns"): a refused write reads as a bare "Read-only
  /// file system" or "Permission denied" otherwise.
  std::optional<std::string> kept_note(std::string_view output, const std::filesystem::path& workspace,
                                       bool is_zh) const;
  /// The folders of the workspace where the run cannot make, rename or
  /// remove entries: the kernel's file rules grant a folder's rights to all
  /// beneath it, so where they must hold a kept path (without namespaces,
  /// or a name not there yet with them) the workspace and each folder on
  /// the way to it get none. Empty when binds hold everything kept, or
  /// when nothing is kept.
  const std::vector<std::filesystem::path>& fixed_folders() const { return fixed_folders_; }
  /// Every sentence a failed run's answer gets from the run's own rules, one
  /// each (zh when `is_zh`), given how it ended and what it printed:
  /// kept_note when a kept path is named; otherwise, in the fallback,
  /// "skills.fallbackFixedFolders" naming fixed_folders() when the output
  /// shows any refused file operation; "skills.flagsRefused" when it shows a
  /// refused change of a file's flags (chattr), which no mode allows; then
  /// the limits it met and what this machine's sandbox keeps from runs
  /// (run_notes.h); and withheld_note for a failed run. Empty when nothing
  /// applies.
  std::vector<std::string> failure_notes(const process::ExitStatus& status, std::string_view output,
                                         const std::filesystem::path& workspace, bool is_zh) const;
  /// How the run went short of the user's own programs, in one sentence
  /// ("skills.programWithheld", each program named with where the user's
  /// copy is and why the run could not be given it, user_programs::
  /// in_words), or none:
  /// - Succeeded: a program the command line starts by name
  ///   (names_started.h) whose copy the user's shell would run was not
  ///   given, and a program of that name stands in for it further along
  ///   the search path: the answer would otherwise come from another
  ///   program, silently.
  /// - Failed (`failed_output`, what it printed): those whether or not
  ///   one stands in, the program it started if that was not given, and
  ///   any program not given that its output names.
  /// - Not started (`not_started`): the program it was to start, where
  ///   that was not given.
  std::optional<std::string> withheld_note(std::optional<std::string_view> failed_output, bool is_zh,
                                           bool not_started = false) const;
  /// The user's copy of the program the run starts, where the run could
  /// not be given it (user_programs::in_words says it); none otherwise.
  const std::optional<user_programs::Withheld>& started_withheld() const { return started_withheld_; }

 private:
  explicit ConfinedRun(RunTempDir temp_dir);

  RunTempDir temp_dir_;
  std::unique_ptr<egress_proxy::Proxy> proxy_;
  bool network_withheld_ = false;
  std::vector<std::filesystem::path> kept_;
  RunSetting setting_;
  std::vector<std::filesystem::path> fixed_folders_;
  std::optional<std::filesystem::path> workspace_;  // until settled
  std::vector<GitEntry> repositories_;
  std::vector<user_programs::Withheld> withheld_;
  // The user's copy of the program the run starts, where it was withheld.
  std::optional<user_programs::Withheld> started_withheld_;
  // Programs the command line starts by name whose user's copy was
  // withheld, with what answers in their place.
  std::vector<user_programs::StandIn> stand_ins_;
  // When the workspace was looked at before the run: what changed since is
  // what settling may act on (made_repositories.h).
  struct timespec looked_at_ {};
  // Why nothing in the workspace may change (Kept::refusal): the run then
  // only reads it.
  std::optional<std::string> refusal_;
  // Whether fixed_folders_ hold names not there yet in namespace mode.
  bool fixed_for_names_not_there_ = false;
};

}  // namespace skills::execution

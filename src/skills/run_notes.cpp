// Which limit or refusal of the sandbox a failed run met, from how it ended
// and what it printed.
#include "skills/run_notes.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <initializer_list>

#include "i18n/catalogue.h"
#include "platform/process.h"
#include "sandbox/confinement.h"
#include "skills/refusal_signs.h"

namespace skills::execution {

namespace {

bool says(std::string_view output, std::string_view text) { return output.find(text) != std::string_view::npos; }

bool says_any(std::string_view output, std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    if (says(output, text)) return true;
  }
  return false;
}

// Ended by `signal`, itself or as a shell reports a child it ended.
bool ended_by(const process::ExitStatus& status, int signal) {
  return (status.signal && *status.signal == signal) || (status.code && *status.code == 128 + signal);
}

bool refused(std::string_view output) {
  return says_any(output, {"Permission denied", "EACCES", "Operation not permitted", "EPERM"});
}

// Whether a line of `output` shows a refusal of /tmp itself (not /var/tmp,
// ~/tmp or a folder named like it, nor the run's own folder in it).
bool tmp_refused(std::string_view output, const std::vector<std::string>& own) {
  return any_line(output, [&own](std::string_view line) {
    if (!refused(line) && !says(line, "Read-only file system")) return false;
    for (size_t at = line.find("/tmp"); at != std::string_view::npos; at = line.find("/tmp", at + 1)) {
      const char before = at == 0 ? ' ' : line[at - 1];
      const char after = at + 4 < line.size() ? line[at + 4] : ' ';
      const bool starts_path = std::string_view(" '\"`=:(\t").find(before) != std::string_view::npos;
      const bool ends_name = std::string_view("/ '\":,)\t").find(after) != std::string_view::npos;
      if (!starts_path || !ends_name) continue;
      const std::string_view path = line.substr(at);
      if (std::any_of(own.begin(), own.end(), [&](const std::string& folder) {
            return !folder.empty() && path.starts_with(folder) &&
                   (path.size() == folder.size() || path[folder.size()] == '/');
          })) {
        continue;
      }
      return true;
    }
    return false;
  });
}

}  // namespace

std::vector<std::string> run_notes(const RunSetting& setting, const process::ExitStatus& status,
                                   std::string_view output, bool is_zh) {
  std::vector<std::string> notes;
  if (ended_by(status, SIGXFSZ) || says(output, "File size limit exceeded")) {
    notes.push_back(i18n::format_with_int(is_zh, "skills.runLimitFileSize", "count",
                                          static_cast<int64_t>(confinement::kMaxFileBytes >> 30)));
  }
  if (setting.cpu_seconds > 0 && (ended_by(status, SIGXCPU) || says(output, "CPU time limit exceeded"))) {
    notes.push_back(i18n::format_with_int(is_zh, "skills.runLimitCpu", "count",
                                          static_cast<int64_t>(setting.cpu_seconds)));
  }
  // A sanitizer or runtime that reserves more address space than the data
  // limit lets it fails before it starts, and says ulimit -v; the limit
  // stands only where no group counts the run's memory.
  if (says_any(output, {"ReserveShadowMemoryRange failed", "Perhaps you're using ulimit -v"})) {
    notes.push_back(i18n::format_with_int(is_zh, "skills.runLimitAddressSpace", "count",
                                          static_cast<int64_t>(confinement::kMaxDataBytes >> 20)));
  } else if (says_any(output,
                      {"Cannot allocate memory", "MemoryError", "std::bad_alloc", "ENOMEM", "out of memory"})) {
    notes.push_back(i18n::format_with_int(is_zh, "skills.runLimitData", "count",
                                          static_cast<int64_t>(confinement::kMaxDataBytes >> 20)));
  }
  if ((says_any(output, {"Resource temporarily unavailable", "EAGAIN"}) &&
       says_any(output, {"fork", "thread", "spawn", "Thread"})) ||
      says_any(output, {"can't start new thread", "can't create new thread", "unable to create native thread"})) {
    notes.push_back(i18n::format_with_int(is_zh, "skills.runLimitTasks", "count",
                                          static_cast<int64_t>(confinement::kMaxTasks)));
  }
  if (setting.landlock_abi > 0 && setting.landlock_abi < 3 && !setting.namespaces &&
      says_any(output, {"Invalid cross-device link", "EXDEV", "cross-device link not permitted"})) {
    notes.push_back(i18n::format_with_int(is_zh, "skills.sandboxRename", "count", setting.landlock_abi));
  }
  if (setting.landlock_abi > 0 && setting.landlock_abi < 3 && !setting.namespaces && says(output, "truncat") &&
      refused(output)) {
    notes.push_back(i18n::format_with_int(is_zh, "skills.sandboxTruncate", "count", setting.landlock_abi));
  }
  if (setting.namespaces) return notes;
  if (tmp_refused(output, setting.own_folders)) {
    notes.emplace_back(i18n::lookup(is_zh, "skills.sandboxTmp"));
  }
  if (says_any(output, {"pseudo-terminal", "openpty", "/dev/ptmx", "/dev/pts", "pty.", "forkpty"})) {
    notes.emplace_back(i18n::lookup(is_zh, "skills.sandboxTerminal"));
  }
  if ((says(output, "/proc") && (refused(output) || says(output, "mount -t proc"))) ||
      says_any(output, {"uv_resident_set_memory", "uv_uptime", "psutil.AccessDenied"})) {
    notes.emplace_back(i18n::lookup(is_zh, "skills.sandboxProc"));
  }
  if (says_any(output, {"ConnectionRefusedError", "connect", "socket"}) && refused(output) &&
      says_any(output, {"AF_UNIX", ".sock", "socket"})) {
    notes.emplace_back(i18n::lookup(is_zh, "skills.sandboxSockets"));
  }
  // LeakSanitizer stops the program's threads from a helper that reads the
  // program's /proc entry and traces it: neither without a root of the
  // run's own.
  if (says(output, "LeakSanitizer has encountered a fatal error")) {
    notes.emplace_back(i18n::lookup(is_zh, "skills.sandboxLeakCheck"));
  }
  // gpg reaches its agent through a socket in its home; without a root of
  // the run's own a run connects only to sockets in its temporary folder.
  if (says(output, "gpg") && says_any(output, {"No secret key", "can't connect to the agent", "No agent running",
                                               "agent_genkey failed", "error running '/usr/bin/gpg-agent'"})) {
    notes.emplace_back(i18n::lookup(is_zh, "skills.sandboxGpgAgent"));
  }
  return notes;
}

}  // namespace skills::execution

// Which limit or refusal of the sandbox a failed run met, from how it ended
// and what it printed.
#include "skills/run_notes.h"

#include <csignal>
#include <cstdint>
#include <initializer_list>

#include "i18n/catalogue.h"
#include "platform/process.h"
#include "sandbox/confinement.h"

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
  if (says_any(output, {"Cannot allocate memory", "MemoryError", "std::bad_alloc", "ENOMEM", "out of memory"})) {
    notes.push_back(i18n::format_with_int(is_zh, "skills.runLimitData", "count",
                                          static_cast<int64_t>(confinement::kMaxDataBytes >> 20)));
  }
  if (says_any(output, {"Resource temporarily unavailable", "EAGAIN"}) &&
      says_any(output, {"fork", "thread", "spawn", "Thread"})) {
    notes.push_back(i18n::format_with_int(is_zh, "skills.runLimitTasks", "count",
                                          static_cast<int64_t>(confinement::kMaxTasks)));
  }
  if (setting.landlock_abi > 0 && setting.landlock_abi < 2 && !setting.namespaces &&
      says_any(output, {"Invalid cross-device link", "EXDEV"})) {
    notes.push_back(i18n::format_with_int(is_zh, "skills.sandboxRename", "count", setting.landlock_abi));
  }
  if (setting.landlock_abi > 0 && setting.landlock_abi < 3 && !setting.namespaces && says(output, "truncat") &&
      refused(output)) {
    notes.push_back(i18n::format_with_int(is_zh, "skills.sandboxTruncate", "count", setting.landlock_abi));
  }
  if (setting.namespaces) return notes;
  if (says(output, "/tmp/") && (refused(output) || says(output, "Read-only file system"))) {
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
  return notes;
}

}  // namespace skills::execution

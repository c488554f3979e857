// Whether the page is loaded again after its web process ended, and what the
// page is told once it is back. A web process can end under the program (a
// crash, the kernel's out-of-memory killer, a kill by hand); the window then
// shows its last frame and answers nothing, so it loads the page again, which
// reads the conversations and drafts the program keeps. A page that keeps
// killing its process is not loaded again and again without end.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "platform/json.h"

namespace shell {

/// Loads again after this many ends within kRecoveryWindow are not made:
/// a page that ends its process at once every time would otherwise keep the
/// machine busy restarting it.
inline constexpr int kRecoveriesPerWindow = 3;
inline constexpr std::chrono::seconds kRecoveryWindow{60};

/// How long a page loaded again after an end may take to say "boot-ready".
/// A start can stall for good where no end is ever reported (a process of
/// the engine's sandbox launch killed or frozen at the wrong moment): the
/// window would stay blank with nothing left to answer. A reload under a
/// loaded machine says it within a few seconds; past this the start is
/// taken for one that will not finish.
inline constexpr std::chrono::seconds kRecoveredBootWait{15};

/// The event the page gets once it is back ("page_recovered", {reason}).
inline constexpr const char* kPageRecoveredEvent = "page_recovered";

/// The events the page sends whenever it settles the language it shows
/// ("zh" or "en") and its theme ("light" or "dark"), so what the window
/// shows without it looks like it.
inline constexpr const char* kPageLanguageEvent = "page-language";
inline constexpr const char* kPageThemeEvent = "page-theme";

enum class ProcessEnd {
  Crashed,       ///< ended by a fault or a signal
  OutOfMemory,   ///< ended by the engine for using too much memory
  ByProgram,     ///< ended on purpose by the program itself
  Stalled,       ///< a start the program gave up on: no "boot-ready" within kRecoveredBootWait
};

class PageRecovery {
 public:
  using Clock = std::chrono::steady_clock;

  /// The web process ended at `now`. Returns whether the page is to be
  /// loaded again: never for an end the program asked for, and not once
  /// kRecoveriesPerWindow loads were made within the kRecoveryWindow before.
  bool process_ended(ProcessEnd end, Clock::time_point now);

  /// The user asked for the page again after loads were no longer made: the
  /// ends before count no more.
  void loaded_by_user() { recent_.clear(); }

  /// The page was loaded again at `now` (after an end, or by the user): it
  /// is awaited until it says "boot-ready", an end is reported, or
  /// kRecoveredBootWait passed.
  void page_loaded_again(Clock::time_point now) { loaded_at_ = now; }

  /// Whether the page loaded again is still awaited at `now` although
  /// kRecoveredBootWait has passed since: its start is then ended by the
  /// program and counted as an end (process_ended with Stalled). False when
  /// no load is awaited, so a check made after the page came back or
  /// after a newer load does nothing.
  bool boot_overdue(Clock::time_point now) const { return loaded_at_ && now - *loaded_at_ >= kRecoveredBootWait; }

  /// The page said "boot-ready": the payload of kPageRecoveredEvent when this
  /// page is one loaded again after an end, once; nullopt otherwise.
  std::optional<json> notice_on_boot();

 private:
  std::deque<Clock::time_point> recent_;
  std::optional<std::string> pending_;
  std::optional<Clock::time_point> loaded_at_;
};

}  // namespace shell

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

  /// The page said "boot-ready": the payload of kPageRecoveredEvent when this
  /// page is one loaded again after an end, once; nullopt otherwise.
  std::optional<json> notice_on_boot();

 private:
  std::deque<Clock::time_point> recent_;
  std::optional<std::string> pending_;
};

}  // namespace shell

// RecordingOpener: a stand-in "xdg-open" placed first on PATH (through the
// env seam) that appends one line per start, "<argument count>|<first
// argument>", to a file, so tests see exactly what the desktop opener was
// given without a desktop.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class RecordingOpener {
 public:
  RecordingOpener();
  ~RecordingOpener();
  RecordingOpener(const RecordingOpener&) = delete;
  RecordingOpener& operator=(const RecordingOpener&) = delete;

  /// The recorded lines once at least `count` are there. The opener is never
  /// waited for, so its record appears a little later; the wait is bounded
  /// and gives whatever is there when it ends.
  std::vector<std::string> calls(size_t count) const;
  /// calls(count) sorted: openers are started detached and never waited
  /// for, so two started one after the other may record in either order.
  std::vector<std::string> calls_in_any_order(size_t count) const;
  /// What is recorded right now.
  std::vector<std::string> calls_now() const;

  /// Leaves no "xdg-open" on PATH, so starting the opener fails.
  void remove_program();

 private:
  std::filesystem::path dir_;
  std::filesystem::path record_;
  std::optional<std::string> previous_path_;
};

// The maintenance commands behind the real dispatcher over a real
// application state, and a scoped local time zone, since the statistics work
// in local time.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "maintenance/register_commands.h"
#include "support/command_state_test.h"

namespace maintenance_test {

namespace fs = std::filesystem;
using support::TempDir;

/// Sets the process's local time zone (a POSIX TZ text) for one test and
/// restores the previous one afterwards. The C library and SQLite's
/// 'localtime' both read it.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

class StateTest : public support::CommandStateTest {
 protected:
  void register_commands(app::CommandTable& table) override { maintenance::register_commands(table); }
};

}  // namespace maintenance_test

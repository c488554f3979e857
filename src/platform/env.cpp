/*
 * Looks a name up in a mutex-guarded map of overrides first and falls back to getenv, so an
 * override hides the process variable until the map is cleared.
 */
#include "platform/env.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace env {

namespace {
std::mutex overrides_mutex;
std::map<std::string, std::optional<std::string>, std::less<>>& overrides() {
  static std::map<std::string, std::optional<std::string>, std::less<>> values;
  return values;
}
}  // namespace

std::optional<std::string> get(std::string_view name) {
  {
    std::lock_guard lock(overrides_mutex);
    auto it = overrides().find(name);
    // A stored nullopt is returned as it stands, so a name overridden as unset does not reach
    // getenv.
    if (it != overrides().end()) return it->second;
  }
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_for_testing(std::string_view name, std::optional<std::string> value) {
  std::lock_guard lock(overrides_mutex);
  overrides()[std::string(name)] = std::move(value);
}

void clear_testing_overrides() {
  std::lock_guard lock(overrides_mutex);
  overrides().clear();
}

}  // namespace env

// The areas a log line may name: the fixed list the log viewer filters by.
// A call site names its area with a literal, checked while compiling, so a
// line can never be filed under an area the viewer does not know.
#pragma once

#include <array>
#include <string_view>

namespace logs {

/// Every area of `app_logs`, and the part of the program that logs under it:
/// "boot" set-up, start-up jobs and the core (database, dispatcher, runtime,
/// window, log writer, settings and secrets), "channels" the channel runtime
/// and adapters, "chat" the conversation engine, "context" compression,
/// "feishu_ws" the Feishu long connection, "knowledge" extraction and import,
/// "memory" agent memories, "skills" the skill catalogue, "tasks" scheduled
/// tasks, "update" the update check, "wechat_personal" the personal-WeChat
/// worker and login.
inline constexpr std::array<std::string_view, 11> kAreas = {
    "boot",   "channels", "chat",  "context", "feishu_ws",      "knowledge",
    "memory", "skills",   "tasks", "update",  "wechat_personal"};

constexpr bool is_area(std::string_view name) {
  for (std::string_view area : kAreas) {
    if (area == name) return true;
  }
  return false;
}

/// One of kAreas. Made only from a constant text (a literal, or a constexpr
/// name), checked while compiling: an unknown name does not build.
class Area {
 public:
  consteval Area(const char* name) : name_(name) {  // NOLINT(google-explicit-constructor): literals at call sites
    if (!is_area(name_)) throw "not a log area: use one of logs::kAreas";
  }
  constexpr std::string_view name() const { return name_; }
  friend constexpr bool operator==(Area a, Area b) { return a.name_ == b.name_; }

 private:
  std::string_view name_;
};

}  // namespace logs

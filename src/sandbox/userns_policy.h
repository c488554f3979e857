// Why this machine refuses a program's user namespaces, where it says so:
// the security module's restriction (AppArmor's, the default of the most
// common desktop distribution), an older kernel switch, or a limit of none.
// Confined runs without namespaces of their own take the fallback; this
// tells the user which setting brings namespace mode back.
#pragma once

#include <string_view>

namespace userns_policy {

enum class Restriction {
  /// Nothing the kernel says refuses them (a container or a chroot may).
  None,
  /// kernel.apparmor_restrict_unprivileged_userns is 1: a profile for the
  /// program that allows "userns" lifts it for the program alone.
  AppArmor,
  /// kernel.unprivileged_userns_clone is 0 (Debian's older switch).
  CloneSwitch,
  /// user.max_user_namespaces is 0.
  NoneAllowed,
};

/// Reads the switches under `proc_sys` (tests point it elsewhere).
Restriction restriction(std::string_view proc_sys = "/proc/sys");

/// A short name for the log and the page: "apparmor", "sysctl-clone",
/// "sysctl-max", or "none".
std::string_view name(Restriction restriction);

}  // namespace userns_policy

/*
 * Reads up to three kernel switches as numbers, reports the first that refuses user namespaces,
 * and gives each outcome a fixed name.
 */
#include "sandbox/userns_policy.h"

#include <fstream>
#include <optional>
#include <string>

namespace userns_policy {

namespace {

std::optional<long> read_number(std::string_view proc_sys, std::string_view name) {
  std::ifstream in(std::string(proc_sys) + "/" + std::string(name));
  long value = 0;
  // A file that is missing or holds no number gives nullopt, which equals neither 0 nor 1, so that
  // switch never counts as refusing.
  if (!(in >> value)) return std::nullopt;
  return value;
}

}  // namespace

Restriction restriction(std::string_view proc_sys) {
  // Order decides when several refuse: 1 here and 0 in user/max_user_namespaces still gives
  // AppArmor.
  if (read_number(proc_sys, "kernel/apparmor_restrict_unprivileged_userns") == 1) return Restriction::AppArmor;
  if (read_number(proc_sys, "kernel/unprivileged_userns_clone") == 0) return Restriction::CloneSwitch;
  if (read_number(proc_sys, "user/max_user_namespaces") == 0) return Restriction::NoneAllowed;
  return Restriction::None;
}

std::string_view name(Restriction restriction) {
  switch (restriction) {
    case Restriction::AppArmor: return "apparmor";
    case Restriction::CloneSwitch: return "sysctl-clone";
    case Restriction::NoneAllowed: return "sysctl-max";
    case Restriction::None: return "none";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // of a missing case.
  return "none";
}

}  // namespace userns_policy

// The ways a confined run can be laid on a machine, for suites that check a
// rule in each: in namespaces of its own, in namespaces on Landlock ABI 2
// (Debian 12's stock 6.1 kernel, which governs files less than newer ones),
// and the fallback without namespaces.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "sandbox/confinement.h"

namespace support {

enum class RunMode { Fallback, Namespaces, NamespacesOnAbi2 };

inline bool has_namespaces(RunMode mode) { return mode != RunMode::Fallback; }

/// Lays `mode` for the test; the reason to skip when this machine cannot
/// give it, or an empty text. clear_run_mode() undoes it.
inline std::string apply_run_mode(RunMode mode) {
  if (has_namespaces(mode) && !confinement::namespaces_available()) return confinement::missing_layers();
  if (mode == RunMode::NamespacesOnAbi2 && confinement::landlock_abi() < 2) return "Landlock ABI 2 is not here";
  confinement::set_namespaces_for_testing(has_namespaces(mode) ? std::nullopt : std::optional<bool>(false));
  if (mode == RunMode::NamespacesOnAbi2) confinement::set_abi_for_testing(2);
  return {};
}

inline void clear_run_mode() {
  confinement::set_namespaces_for_testing(std::nullopt);
  confinement::set_abi_for_testing(-1);
}

inline auto every_run_mode() {
  return testing::Values(RunMode::Namespaces, RunMode::NamespacesOnAbi2, RunMode::Fallback);
}

inline std::string run_mode_name(const testing::TestParamInfo<RunMode>& info) {
  switch (info.param) {
    case RunMode::Namespaces: return "WithNamespaces";
    case RunMode::NamespacesOnAbi2: return "WithNamespacesOnAbi2";
    case RunMode::Fallback: return "WithoutNamespaces";
  }
  return "Unknown";
}

}  // namespace support

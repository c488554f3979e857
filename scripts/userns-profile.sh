#!/usr/bin/env bash
# Lets the program make user namespaces where AppArmor restricts them, as
# desktop programs that sandbox themselves do: a profile for the program's
# binary alone that allows "userns" and confines nothing else. With it the
# tools' runs get a root of their own ("namespaces" mode) instead of the
# fallback (see the README, "The sandbox's fallback").
#
#   scripts/userns-profile.sh install [BINARY]   write and load the profile,
#                                                only where the restriction is on
#   scripts/userns-profile.sh remove             unload and delete it
#   scripts/userns-profile.sh status             say what is in force
#
# BINARY defaults to build-release/veltrin in this checkout (what
# scripts/run.sh builds). install and remove need root (sudo is used when
# not root).
set -euo pipefail
cd "$(dirname "$0")/.."

profile_name=veltrin-userns
profile_file=/etc/apparmor.d/$profile_name
switch=/proc/sys/kernel/apparmor_restrict_unprivileged_userns
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

restricted() { [ -r "$switch" ] && [ "$(cat "$switch")" = 1 ]; }

profile_text() {
  # The path is quoted, so a checkout whose path holds blanks works too.
  cat <<PROFILE
# Written by scripts/userns-profile.sh: lets this program make user
# namespaces for the sandbox of its tools' runs; it confines nothing.
# Remove with: scripts/userns-profile.sh remove
abi <abi/4.0>,
include <tunables/global>

profile $profile_name "$1" flags=(unconfined) {
  userns,

  include if exists <local/$profile_name>
}
PROFILE
}

case "${1:-}" in
  install)
    binary=$(realpath -m "${2:-build-release/veltrin}")
    if ! restricted; then
      echo "userns-profile: AppArmor does not restrict user namespaces here; no profile is needed."
      exit 0
    fi
    if ! command -v apparmor_parser >/dev/null; then
      echo "userns-profile: AppArmor restricts user namespaces but apparmor_parser is missing; install the apparmor package." >&2
      exit 1
    fi
    profile_text "$binary" | $SUDO tee "$profile_file" >/dev/null
    $SUDO apparmor_parser -r "$profile_file"
    echo "userns-profile: AppArmor restricts user namespaces here, so $profile_file now lets $binary make them"
    echo "userns-profile: (tools' runs get namespace mode). Remove it with: scripts/userns-profile.sh remove"
    ;;
  remove)
    if [ -e "$profile_file" ]; then
      if command -v apparmor_parser >/dev/null && [ -d /sys/kernel/security/apparmor ]; then
        $SUDO apparmor_parser -R "$profile_file" || true
      fi
      $SUDO rm -f "$profile_file"
      echo "userns-profile: removed $profile_file; runs take the fallback again where AppArmor restricts user namespaces."
    else
      echo "userns-profile: no profile installed."
    fi
    ;;
  status)
    if restricted; then echo "AppArmor restricts unprivileged user namespaces."; else echo "AppArmor does not restrict user namespaces here."; fi
    if [ -e "$profile_file" ]; then echo "Installed: $profile_file"; grep '^profile' "$profile_file"; else echo "No profile installed."; fi
    ;;
  print)
    # The profile as install would write it, for review or checking.
    profile_text "$(realpath -m "${2:-build-release/veltrin}")"
    ;;
  *)
    echo "usage: $0 install [BINARY] | remove | status | print [BINARY]" >&2
    exit 2
    ;;
esac

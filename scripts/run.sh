#!/usr/bin/env bash
# Builds the application in release mode and starts it.
#
# VELTRIN_SMOKE=1 checks a build instead of starting it for use: the program
# runs on a virtual display with a throw-away data folder until its page
# reports "boot-ready", then it is stopped (exit 0), or the check fails after
# 120 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build_dir=${VELTRIN_BUILD_DIR:-build-release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRIN_BUILD_BENCH=OFF
cmake --build "$build_dir" --target veltrin

# Where AppArmor restricts unprivileged user namespaces (the default of the
# most common desktop distribution), a profile for this binary lets the
# tools' runs have namespaces of their own; the script says so, and how to
# remove it.
if [ "$(cat /proc/sys/kernel/apparmor_restrict_unprivileged_userns 2>/dev/null)" = 1 ]; then
  ./scripts/userns-profile.sh install "$build_dir/veltrin"
fi

if [ "${VELTRIN_SMOKE:-0}" = 1 ]; then
  exec ./scripts/smoke-start.sh "$build_dir/veltrin"
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<'MSG'
run.sh: Veltrin is a desktop program and there is no display to open its window on
(neither DISPLAY nor WAYLAND_DISPLAY is set). Start it from a desktop session, or on a
virtual display with:  xvfb-run -a ./scripts/run.sh
The build itself succeeded.
MSG
  exit 2
fi
exec "$build_dir/veltrin" "$@"

#!/usr/bin/env bash
# The window while a slow synchronous command runs (an MCP test against a
# server that never answers): frames per second and the time to answer an
# asynchronous command, idle and during the stall; Stop beside slow commands
# and beside a command with a 17 MB argument. See
# bench/window_while_stalled.mjs.
#
# Usage: bench/window_while_stalled.sh [veltrin binary] (default: a release
# build in build-bench/). Environment: PHASE_SECONDS (3), ASYNC_CALLS (25),
# STOPS (10), RECOGNISER_SECONDS (8), EXPORT_ITEMS (300), ITEM_KIB (64),
# SKILL_PACKAGES (2000), BIG_ARGUMENT_MB (17), BIG_ROUNDS (5).
set -euo pipefail
script=$(realpath "$0")
cd "$(dirname "$script")/.."

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$script" "$@"
fi

binary=${1:+$(realpath "$1")}
if [ -z "$binary" ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRIN_BUILD_BENCH=OFF >/dev/null
  cmake --build build-bench --target veltrin >/dev/null
  binary=$(realpath build-bench/veltrin)
fi
exec node bench/window_while_stalled.mjs "$binary"

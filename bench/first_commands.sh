#!/usr/bin/env bash
# The page's commands in the first second after "boot-ready" beside the same
# commands once the start has settled. See bench/first_commands.mjs.
#
# Usage: bench/first_commands.sh [veltrin binary] (default: a release build
# in build-bench/). Environment: RUNS (5), SPAN_MS (5000), BATCH_EVERY_MS (100).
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
exec node bench/first_commands.mjs "$binary"

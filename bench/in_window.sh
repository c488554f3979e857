#!/usr/bin/env bash
# Runs one window benchmark, bench/<name>.mjs, against the program, under
# Xvfb when there is no display.
#
# Usage: bench/in_window.sh <name> [veltrin binary] (default: a release build
# in build-bench/).
set -euo pipefail
script=$(realpath "$0")
name=$1
shift
cd "$(dirname "$script")/.."

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$script" "$name" "$@"
fi

binary=${1:+$(realpath "$1")}
if [ -z "$binary" ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRIN_BUILD_BENCH=OFF >/dev/null
  cmake --build build-bench --target veltrin >/dev/null
  binary=$(realpath build-bench/veltrin)
fi
exec node "bench/$name.mjs" "$binary"

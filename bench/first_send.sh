#!/usr/bin/env bash
# The first chat message after a start, time to the model's request, beside
# a later one. See bench/first_send.mjs.
#
# Usage: bench/first_send.sh [veltrin binary] (default: a release build in
# build-bench/). Environment: RUNS (7).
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
exec node bench/first_send.mjs "$binary"

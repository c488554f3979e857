#!/usr/bin/env bash
# The window while a provider streams without end, or sends one line that
# never ends: list_sessions answer times, the program's memory and CPU, and
# how the reply ended (see bench/endless_stream.mjs).
#
# Usage: bench/endless_stream.sh [veltrin binary] (default: build-rel/veltrin)
# Environment: MODE (endless | hugeline), SECONDS (90), SAMPLE_MS (3000),
# MAX_MB (2000: the run stops once the program's main process holds more).
set -euo pipefail
script=$(realpath "$0")
cd "$(dirname "$script")/.."

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$script" "$@"
fi

binary=$(realpath "${1:-build-rel/veltrin}")
VELTRIN_BINARY=$binary VELTRIN_E2E_ARTIFACTS=${VELTRIN_E2E_ARTIFACTS:-$(mktemp -d)} exec node bench/endless_stream.mjs

#!/usr/bin/env bash
# The window's memory over many turns sent through the page's bridge into one
# conversation (see chat_memory.mjs for what is measured).
#
# Usage: bench/chat_memory.sh [binary] (default: build-rel/veltrin)
# Environment: TURNS (default 400), OPEN (1: the conversation is open while
# its replies arrive; 0, the default: another conversation is open).
set -euo pipefail
script=$(realpath "$0")
cd "$(dirname "$script")/.."

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$script" "$@"
fi

binary=$(realpath "${1:-build-rel/veltrin}")
VELTRIN_BINARY=$binary VELTRIN_E2E_ARTIFACTS=${VELTRIN_E2E_ARTIFACTS:-$(mktemp -d)} exec node bench/chat_memory.mjs

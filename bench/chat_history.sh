#!/usr/bin/env bash
# A conversation of thousands of messages in the real window: opening it,
# showing a reply's answer and scrolling it (see chat_history.mjs).
#
# Usage: bench/chat_history.sh [binary] (default: build-rel/veltrin)
# Environment: MESSAGES (default 2000), RUNS (default 3).
set -euo pipefail
script=$(realpath "$0")
cd "$(dirname "$script")/.."

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$script" "$@"
fi

binary=$(realpath "${1:-build-rel/veltrin}")
VELTRIN_BINARY=$binary VELTRIN_E2E_ARTIFACTS=${VELTRIN_E2E_ARTIFACTS:-$(mktemp -d)} exec node bench/chat_history.mjs

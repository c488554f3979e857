#!/usr/bin/env bash
# Rendering a 20,000-character streamed reply at 50 pieces per second in the
# real window (see chat_render.mjs for what is measured).
#
# Usage: bench/chat_render.sh [binary] (default: build-test/veltrin)
# Environment: REPLY_CHARS (default 20000), DELTAS_PER_SECOND (default 50).
set -euo pipefail
script=$(realpath "$0")
cd "$(dirname "$script")/.."

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$script" "$@"
fi

binary=$(realpath "${1:-build-test/veltrin}")
VELTRIN_BINARY=$binary VELTRIN_E2E_ARTIFACTS=${VELTRIN_E2E_ARTIFACTS:-$(mktemp -d)} exec node bench/chat_render.mjs

#!/usr/bin/env bash
# Starts a built veltrin on a virtual display with an empty data folder and
# waits for its page to report "boot-ready". Exit 0 when it did, 1 otherwise.
set -euo pipefail
binary=${1:?usage: smoke-start.sh path/to/veltrin}

home=$(mktemp -d)
log="$home/stderr.log"
cleanup() {
  if [ -n "${pid:-}" ]; then kill -TERM -- "-$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT

# setsid: the program, the virtual display and the web processes share one
# process group that the clean-up ends together.
XDG_DATA_HOME="$home/data" VELTRIN_BOOT_TRACE=1 setsid xvfb-run -a "$binary" >"$log" 2>&1 &
pid=$!
for _ in $(seq 1 240); do
  if grep -q 'boot-ready received' "$log"; then
    echo "smoke-start: the window reached boot-ready"
    exit 0
  fi
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  sleep 0.5
done
echo "smoke-start: no boot-ready; the program's output:" >&2
tail -n 40 "$log" >&2
exit 1

#!/usr/bin/env bash
# Stop beside large arguments and answers (17, 30 and 100 MB): how long Stop
# takes to answer, pressed again and again while the large message crosses,
# and alone as the control in the same rounds; and the longest the page goes
# without a frame meanwhile. See bench/stop_beside_large.mjs.
#
# Usage: bench/stop_beside_large.sh [veltrin binary] (default: a release
# build in build-bench/). Compare with an earlier version by passing its
# binary. Environment: SIZES (17,30,100), ROUNDS (3), STOP_EVERY_MS (10),
# STOP_FOR_MS (5000), ALONE_FOR_MS (2000).
exec "$(dirname "$0")/in_window.sh" stop_beside_large "$@"

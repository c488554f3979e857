#!/usr/bin/env bash
# The first chat message after a start, time to the model's request, beside
# a later one. See bench/first_send.mjs.
#
# Usage: bench/first_send.sh [veltrin binary] (default: a release build in
# build-bench/). Environment: RUNS (7).
exec "$(dirname "$0")/in_window.sh" first_send "$@"

#!/usr/bin/env bash
# The page's commands in the first second after "boot-ready" beside the same
# commands once the start has settled. See bench/first_commands.mjs.
#
# Usage: bench/first_commands.sh [veltrin binary] (default: a release build
# in build-bench/). Environment: RUNS (5), SPAN_MS (5000), BATCH_EVERY_MS (100).
exec "$(dirname "$0")/in_window.sh" first_commands "$@"

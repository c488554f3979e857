#!/usr/bin/env bash
# The window while a slow synchronous command runs (an MCP test against a
# server that never answers): frames per second and the time to answer an
# asynchronous command, idle and during the stall; Stop beside slow commands
# and beside a command with a 17 MB argument. See
# bench/window_while_stalled.mjs.
#
# Usage: bench/window_while_stalled.sh [veltrin binary] (default: a release
# build in build-bench/). Environment: PHASE_SECONDS (3), ASYNC_CALLS (25),
# STOPS (10), RECOGNISER_SECONDS (8), EXPORT_ITEMS (300), ITEM_KIB (64),
# SKILL_PACKAGES (2000), BIG_ARGUMENT_MB (17), BIG_ROUNDS (5).
exec "$(dirname "$0")/in_window.sh" window_while_stalled "$@"

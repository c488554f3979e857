#!/usr/bin/env bash
# Builds everything with warnings as errors under AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs every test (unit, integration and the
# end-to-end suite under Xvfb). Ends with CTest's summary line.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
# Published MCP servers that the MCP client tests talk to, pinned by their lock file.
npm ci --prefix tests/fakes/mcp --no-audit --no-fund

build_dir=${VELTRIN_TEST_BUILD_DIR:-build-test}
cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DVELTRIN_WERROR=ON \
  -DVELTRIN_SANITIZE=ON
cmake --build "$build_dir"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build_dir"
ctest --output-on-failure --timeout 600 -j "$(nproc)" "$@"

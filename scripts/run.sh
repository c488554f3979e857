#!/usr/bin/env bash
# Builds the application in release mode and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build_dir=${VELTRIN_BUILD_DIR:-build-release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRIN_BUILD_BENCH=OFF
cmake --build "$build_dir" --target veltrin
exec "$build_dir/veltrin" "$@"

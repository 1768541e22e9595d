#!/usr/bin/env bash
# Configures and builds the project. Usage: scripts/build.sh <build folder> [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
shift
# clang reads precompiled libtorch headers lazily, which makes it several times faster here than g++.
export CC=${CC:-clang} CXX=${CXX:-clang++}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build" --parallel "$(nproc)"

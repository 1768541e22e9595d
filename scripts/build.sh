#!/usr/bin/env bash
# Configures and builds the project. Usage: scripts/build.sh <build folder> [cmake options...]
# The compiler is clang unless CC and CXX name another (CC=gcc CXX=g++ for g++).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
shift
# With its precompiled libtorch header clang builds the project in well under half the time of g++.
export CC=${CC:-clang} CXX=${CXX:-clang++}
# A compiler process takes up to about 2 GiB on libtorch's headers: one job per core, as far as
# the available memory holds them.
jobs=$(nproc)
memory_jobs=$(awk '/^MemAvailable:/ { print int($2 / (2 * 1024 * 1024)) }' /proc/meminfo)
if [ "$memory_jobs" -lt "$jobs" ]; then
  jobs=$((memory_jobs > 0 ? memory_jobs : 1))
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build" --parallel "$jobs"

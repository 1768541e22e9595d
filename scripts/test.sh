#!/usr/bin/env bash
# Installs what is missing, checks the formatting of every C++ file, builds everything and runs
# every test on both compilers' builds, and every fuzz target briefly; CI runs exactly this.
# Usage: scripts/test.sh [--sanitize]   (--sanitize: AddressSanitizer + UBSan build in build-sanitize/)
#
# clang, fast with its precompiled headers, builds everything in build/ first, then the fuzz
# targets in build-fuzz/, each of which fuzzes over its seeds for a few seconds so that they cannot
# stop building unseen. The clang build's tests run, each in a process of its own, while g++ builds
# the libraries, programs and tests in build-gcc/ (the benchmarks, which nothing here runs, are
# compiled by the clang build only). The same tests then run on the g++ build, each suite as one
# GoogleTest shard per core: a process of a suite spends most of a short test's time starting
# libtorch. Every ctest run fails when it finds no test, which only a broken build gives.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=0
for arg in "$@"; do
  case $arg in
    --sanitize) sanitize=1 ;;
    *) echo "unknown option: $arg (expected --sanitize)" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh
if [ $sanitize -eq 1 ]; then
  scripts/build.sh build-sanitize -DVANDEL_SANITIZE=ON -DVANDEL_BUILD_BENCHMARKS=OFF
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
  exec ctest --test-dir build-sanitize --no-tests=error --output-on-failure --parallel "$(nproc)"
fi

scripts/check-format.sh
scripts/build.sh build

failed=()
echo "== The fuzz targets (clang, in build-fuzz/), each over its seeds for a few seconds"
if CC=clang CXX=clang++ scripts/build.sh build-fuzz -DVANDEL_FUZZ=ON -DVANDEL_BUILD_TESTS=OFF \
  -DVANDEL_BUILD_BENCHMARKS=OFF -DVANDEL_FUZZ_SECONDS=5; then
  ctest --test-dir build-fuzz --no-tests=error --output-on-failure --parallel "$(nproc)" ||
    failed+=("the fuzz targets' runs")
else
  failed+=("the fuzz targets' build")
fi

mkdir -p build-gcc
gcc_log=build-gcc/test-build.log
CC=gcc CXX=g++ scripts/build.sh build-gcc -DVANDEL_BUILD_BENCHMARKS=OFF -DVANDEL_TEST_SHARDS="$(nproc)" \
  >"$gcc_log" 2>&1 &
gcc_build=$!

echo "== Tests of the clang build (g++ builds meanwhile, its output in $gcc_log)"
ctest --test-dir build --no-tests=error --output-on-failure --parallel "$(nproc)" ||
  failed+=("the clang build's tests")

gcc_built=0
wait "$gcc_build" || gcc_built=$?
echo "== The g++ build"
cat "$gcc_log"
if [ "$gcc_built" -ne 0 ]; then
  failed+=("the g++ build")
else
  echo "== Tests of the g++ build"
  ctest --test-dir build-gcc --no-tests=error --output-on-failure --parallel "$(nproc)" ||
    failed+=("the g++ build's tests")
fi

if [ ${#failed[@]} -ne 0 ]; then
  printf 'Failed: %s\n' "${failed[@]}" >&2
  exit 1
fi

#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Usage: scripts/test.sh [--sanitize]   (--sanitize: AddressSanitizer + UBSan build in build-sanitize/)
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
  build=build-sanitize
  scripts/build.sh "$build" -DVANDEL_SANITIZE=ON -DVANDEL_BUILD_BENCHMARKS=OFF
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
else
  build=build
  scripts/build.sh "$build"
fi
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"

#!/usr/bin/env bash
# The main job: installs what is missing and builds the engine, its extension library and tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
echo "Built build/lib/libvandel1.so and build/lib/libVandel.so; the test bench Korvet is not part of the tree yet."

#!/usr/bin/env bash
# The main job: installs what is missing, builds everything, writes a small ten-class digit image
# set to data/digits and trains the test bench's default network on it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build

# Written afresh each time, so that the set is exactly the one the generator's defaults describe.
rm -rf data/digits
build/bin/make_digits data/digits

log=data/korvet-digits.log
build/bin/Korvet --train data/digits/train --valid data/digits/valid | tee "$log"
echo
# On a terminal each progress line overwrites the one before; the end of every validation pass
# is shown here once more.
echo "Validation after each epoch:"
tr '\r' '\n' <"$log" | grep -E '^Valid epoch [0-9]+ batch [0-9]+ ([0-9]+)/\1 '

#!/usr/bin/env bash
# Checks every C++ file of the tree (tracked, or new and not ignored) against the root .clang-format
# and names each one that clang-format would change. Usage: scripts/check-format.sh
# Format before committing with: clang-format -i <files>
# A check that finds no file to check fails, naming why: outside a git checkout, or with a listing
# that comes back empty, it would otherwise pass having checked nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
if ! git_error=$(git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.h' 2>&1 >"$listing"); then
  echo "No C++ file checked: git ls-files, which lists the files to check, failed: ${git_error:-no message}" >&2
  exit 1
fi

checked=0
unformatted=()
while IFS= read -r -d '' file; do
  [ -f "$file" ] || continue
  checked=$((checked + 1))
  if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
    unformatted+=("$file")
  fi
done <"$listing"

if [ "$checked" -eq 0 ]; then
  echo "No C++ file checked: git ls-files lists no *.cpp or *.h file of the tree that exists" >&2
  exit 1
fi
if [ ${#unformatted[@]} -ne 0 ]; then
  echo "Not formatted by .clang-format (fix with clang-format -i <file>):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "Every C++ file is formatted by .clang-format ($checked checked)."

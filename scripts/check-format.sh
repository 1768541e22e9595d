#!/usr/bin/env bash
# Checks every C++ file of the tree (tracked, or new and not ignored) against the root .clang-format
# and names each one that clang-format would change. Usage: scripts/check-format.sh
# Format before committing with: clang-format -i <files>
set -euo pipefail
cd "$(dirname "$0")/.."

unformatted=()
while IFS= read -r -d '' file; do
  if [ -f "$file" ] && ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
    unformatted+=("$file")
  fi
done < <(git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.h')

if [ ${#unformatted[@]} -ne 0 ]; then
  echo "Not formatted by .clang-format (fix with clang-format -i <file>):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "Every C++ file is formatted by .clang-format."

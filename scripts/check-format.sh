#!/bin/sh
# Checks every C and C++ file against .clang-format; prints the files that
# differ and fails.  Run from anywhere; uses the repository's file list.
#   check-format.sh          check
#   check-format.sh --fix    rewrite the files in place
set -eu
cd "$(dirname "$0")/.."
tool="${CLANG_FORMAT:-clang-format}"
command -v "$tool" >/dev/null 2>&1 || { echo "check-format: $tool not found (Debian package clang-format)" >&2; exit 1; }
# Generated-text sources run through the preprocessor, not C: left out.
files=$(git ls-files '*.c' '*.h' '*.cpp' '*.hpp' | grep -v -E '\.(py|json)\.c$' || true)
if [ "${1:-}" = "--fix" ]; then
  # shellcheck disable=SC2086
  "$tool" -i $files
  exit 0
fi
bad=""
for f in $files; do
  if ! "$tool" --dry-run -Werror "$f" >/dev/null 2>&1; then bad="$bad $f"; fi
done
if [ -n "$bad" ]; then
  echo "check-format: not in the project's style (run scripts/check-format.sh --fix):" >&2
  for f in $bad; do echo "  $f" >&2; done
  exit 1
fi
echo "check-format: all files in style"

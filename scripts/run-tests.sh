#!/bin/sh
# Builds and runs every test suite: the Linux preset (build tree build/),
# then, where the mingw-w64 cross compiler and wine are installed, the
# Windows preset (build tree build-windows/, tests under wine).  Says so
# plainly when it skips the Windows suite.
set -eu
cd "$(dirname "$0")/.."
. ./scripts/build-jobs.sh
# Every test: a missing optional tool stops the configuration here, where
# a plain configure skips what needs it (the default preset reads this).
MORVAX_REQUIRE_ALL_TOOLS="${MORVAX_REQUIRE_ALL_TOOLS:-ON}"
export MORVAX_REQUIRE_ALL_TOOLS

status=0
cmake --workflow --preset default || status=1

missing=""
for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump wine wineserver wineboot; do
  command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [ -z "$missing" ]; then
  cmake --workflow --preset windows || status=1
  # Stop the wine server (and its helpers) that the tests used.
  ./build-windows/wine-run.sh --stop
else
  echo
  echo "run-tests: SKIPPED the Windows suite: missing$missing."
  echo "run-tests: to run it too, install the cross compiler and wine:"
  echo "    sudo apt-get install $(./scripts/install-deps.sh --list-windows)"
fi

if [ "$status" -ne 0 ]; then
  echo "run-tests: FAILED" >&2
fi
exit "$status"

#!/bin/sh
# Installs the Debian packages the build and the tests need, when missing.
# Runs apt-get as root, or through sudo otherwise.
#   install-deps.sh             the Linux build and tests
#   install-deps.sh --windows   the same, plus the Windows cross build and wine
#   install-deps.sh --list-windows   prints the Windows packages' names
set -eu

packages="
  build-essential cmake binutils pkg-config python3
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  python3-cffi python3-pycparser python3-numpy libcfitsio-dev libpng-dev
  clang libclang-rt-14-dev valgrind clang-format
  time
"
# The Windows x64 cross build (mingw-w64) and wine, which runs its tests.
windows_packages="g++-mingw-w64-x86-64-posix wine64 wine"

case "${1:-}" in
  "") ;;
  --windows) packages="$packages $windows_packages" ;;
  --list-windows) echo "$windows_packages"; exit 0 ;;
  *) echo "usage: install-deps.sh [--windows | --list-windows]" >&2; exit 2 ;;
esac

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -z "$missing" ]; then
  echo "install-deps: all packages present"
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
echo "install-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# With recommended packages: wine is tested in that configuration.
# shellcheck disable=SC2086
$sudo apt-get install -y -qq $missing

#!/bin/sh
# Installs the Debian packages the build and the tests need, when missing.
# Runs apt-get as root, or through sudo otherwise.
#   install-deps.sh             the Linux build and tests
#   install-deps.sh --demos     only what the demos' build needs (run-demos.sh)
#   install-deps.sh --windows   the Linux build and tests, plus the Windows cross build and wine
#   install-deps.sh --list-demos     prints the demos' packages' names
#   install-deps.sh --list-windows   prints the Windows packages' names
set -eu

# The demos' build (preset demos: the library, the simulated camera, the
# demos): a compiler, CMake and the simulator's JSON reader.
demo_packages="build-essential cmake nlohmann-json3-dev"

# mono: the C# binding and its tests (its System.Runtime.Serialization reads the
# tests' shared JSON data); dpkg-dev: dpkg-shlibdeps for the .deb;
# help2man: the programs' manual pages; lintian: the .deb packages' check;
# kstars, xvfb, dbus-daemon, python3-dbus: KStars driving the INDI driver
# under a virtual display, over D-Bus (tests/kstars).
packages="
  build-essential cmake binutils pkg-config python3
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libboost-dev python3-requests chromium
  python3-cffi python3-pycparser python3-numpy libcfitsio-dev libpng-dev libdeflate-dev
  python3-pyelftools python3-pefile
  python3-venv python3-pip python3-setuptools python3-wheel
  fitsverify util-linux
  clang libclang-rt-14-dev valgrind clang-format
  mono-mcs mono-runtime libmono-system-runtime-serialization4.0-cil dpkg-dev help2man lintian
  libindi-dev indi-bin iproute2 util-linux python3-astropy
  kstars xvfb dbus-daemon python3-dbus
  time
"
# The Windows x64 cross build (mingw-w64) and wine, which runs its tests;
# llvm-dlltool makes the MSVC import library, clang and lld-link build the
# MSVC-style client that tests it, python3-pefile reads the DLLs' resources;
# zlib for mingw-w64 and Debian's archive keyring, with which the build
# fetches and checks the capture tool's other libraries' sources
# (cmake/MorvaxWindowsLibraries.cmake).
windows_packages="g++-mingw-w64-x86-64-posix wine64 wine llvm lld clang python3-pefile libz-mingw-w64-dev debian-archive-keyring"

case "${1:-}" in
  "") ;;
  --demos) packages="$demo_packages" ;;
  --windows) packages="$packages $windows_packages" ;;
  --list-demos) echo "$demo_packages"; exit 0 ;;
  --list-windows) echo "$windows_packages"; exit 0 ;;
  *) echo "usage: install-deps.sh [--demos | --windows | --list-demos | --list-windows]" >&2; exit 2 ;;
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

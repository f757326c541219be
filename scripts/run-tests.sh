#!/bin/sh
# Builds and runs every test suite: configure, build and test the Linux
# preset (build tree build/).
set -eu
cd "$(dirname "$0")/.."

cmake --workflow --preset default

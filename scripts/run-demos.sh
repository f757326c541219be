#!/bin/sh
# Builds the library, the simulated camera and both demos, then runs the
# demos on the simulated camera.
set -eu
cd "$(dirname "$0")/.."
. ./scripts/build-jobs.sh

cmake --preset default >/dev/null
cmake --build --preset default --target single_frame_demo live_demo
echo "== single_frame_demo"
./build/bin/single_frame_demo
echo "== live_demo"
./build/bin/live_demo

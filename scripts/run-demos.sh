#!/bin/sh
# Builds the library, the simulated camera and both demos alone (preset
# demos, build tree build-demos/), then runs the demos on the simulated
# camera. What it needs: install-deps.sh --demos.
set -eu
cd "$(dirname "$0")/.."
. ./scripts/build-jobs.sh

cmake --preset demos >/dev/null
cmake --build --preset demos --target single_frame_demo live_demo
echo "== single_frame_demo"
./build-demos/bin/single_frame_demo
echo "== live_demo"
./build-demos/bin/live_demo

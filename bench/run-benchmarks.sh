#!/bin/sh
# Builds the benchmarks (the default build tree, build/) and prints their
# figures: forwarding cost, live-loop cost, frame production, memory, and
# how the Python package waits for frames (CPU share, live delivery latency),
# morvax_capture's cost per frame and its rate against the camera's, and the
# INDI driver beside INDI's own CCD simulator.
#   bench/run-benchmarks.sh           the full run, as in BENCHMARKS.md
#   bench/run-benchmarks.sh --quick   a short run of each, to see that all run
# With MORVAX_OLD_BUILD naming the build tree of an older version (default
# preset, benchmarks on), its simulator is measured against this one's too
# (bench/compare-simulator.sh).
set -eu
cd "$(dirname "$0")/.."

quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; fi
if [ $quick -eq 1 ]; then
  fast="--benchmark_min_time=0.01"
  slow="--benchmark_min_time=0.01"
  indi="--seconds 1 --exposures 2"
else
  indi="--seconds 6 --exposures 20"
  fast="--benchmark_repetitions=9 --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2"
  slow="--benchmark_repetitions=9 --benchmark_enable_random_interleaving=true --benchmark_min_time=0.5"
fi

cmake --preset default -DMORVAX_BUILD_BENCHMARKS=ON >/dev/null
cmake --build --preset default --target forwarding_bench live_loop_bench sim_frame_benchmark demo_memory \
  morvax_python morvax_sim_timing capture_bench capture_throughput single_frame_demo live_demo
indi_driver="build/bin/indi_morvax_ccd"
if grep -q '^MORVAX_BUILD_INDI:BOOL=ON' build/CMakeCache.txt; then
  cmake --build --preset default --target indi_morvax_ccd
fi

# shellcheck disable=SC2086
{
  echo "== forwarding cost"
  ./build/bin/forwarding_bench $fast
  echo
  echo "== live loop"
  ./build/bin/live_loop_bench $slow
  echo
  echo "== frame production"
  ./build/bin/sim_frame_benchmark $fast
  echo
  echo "== memory"
  ./build/bin/demo_memory
  echo
  echo "== Python package: waiting for frames"
  PYTHONPATH=build/python PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 bench/python_wait_bench.py \
    $([ $quick -eq 1 ] && echo --quick)
  echo
  echo "== morvax_capture: one full frame's preview and FITS encoding"
  ./build/bin/capture_bench $fast
  echo
  echo "== morvax_capture in real time, all CPUs, then pinned to two (taskset -c 0,1)"
  if [ $quick -eq 1 ]; then frames=5; else frames=25; fi
  ./build/bin/capture_throughput $frames 200 50
  if command -v taskset >/dev/null 2>&1; then
    taskset -c 0,1 ./build/bin/capture_throughput $frames 200 50
  else
    echo "taskset is not installed: the pinned run is left out"
  fi
  if [ -x "$indi_driver" ]; then
    echo
    echo "== INDI driver"
    LD_LIBRARY_PATH="$PWD/build/lib" /usr/bin/python3 bench/indi_bench.py "$indi_driver" $indi
  fi
  if [ -n "${MORVAX_OLD_BUILD:-}" ]; then
    echo
    echo "== simulator: the build in $MORVAX_OLD_BUILD against this one"
    ./bench/compare-simulator.sh "$MORVAX_OLD_BUILD" build
  fi
}

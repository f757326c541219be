#!/bin/sh
# Builds the benchmarks (the default build tree, build/) and prints their
# figures: forwarding cost, live-loop cost, frame production, memory, and
# how the Python package waits for frames (CPU share, live delivery latency),
# morvax_capture's cost per frame and its rate against the camera's, and the
# INDI driver beside INDI's own CCD simulator, and the Alpaca server's
# downloads and property reads over loopback (through the lean paths and
# users' clients) and its exposure to ImageReady against the timing model.
#   bench/run-benchmarks.sh           the full run, as in BENCHMARKS.md
#   bench/run-benchmarks.sh --quick   a short run of each, to see that all run
# With MORVAX_OLD_BUILD naming the build tree of an older version (default
# preset, benchmarks on), its simulator is measured against this one's too
# (bench/compare-simulator.sh).
#
# The full run writes its tables into BENCHMARKS.md: a benchmark prints each
# table between "<!-- bench:NAME begin -->" and "<!-- bench:NAME end -->"
# lines, and bench/splice-tables.py puts it between the same lines there
# (a new name is added at the end). The whole output is kept in
# build/bench/run-benchmarks.txt.
set -eu
cd "$(dirname "$0")/.."
. ./scripts/build-jobs.sh

quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; fi
if [ $quick -eq 1 ]; then
  fast="--benchmark_min_time=0.01"
  slow="--benchmark_min_time=0.01"
  indi="--seconds 1 --exposures 2"
  alpaca="--downloads 3 --reads 200 --exposures 3"
else
  alpaca="--downloads 30 --reads 5000 --exposures 20"
  indi="--seconds 6 --exposures 20"
  fast="--benchmark_repetitions=9 --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2"
  slow="--benchmark_repetitions=9 --benchmark_enable_random_interleaving=true --benchmark_min_time=0.5"
fi

cmake --preset default -DMORVAX_BUILD_BENCHMARKS=ON >/dev/null
cmake --build --preset default --target forwarding_bench live_loop_bench sim_frame_benchmark demo_memory \
  morvax_python morvax_sim_timing capture_bench capture_throughput single_frame_demo live_demo
indi_driver="build/bin/indi_morvax_ccd"
if grep -q '^MORVAX_BUILD_INDI:BOOL=ON' build/CMakeCache.txt; then
  cmake --build --preset default --target indi_morvax_ccd indi_blob_client
fi
alpaca_server="build/bin/morvax_alpaca"
if grep -q '^MORVAX_BUILD_ALPACA:BOOL=ON' build/CMakeCache.txt; then
  cmake --build --preset default --target morvax_alpaca
fi

mkdir -p build/bench
output=build/bench/run-benchmarks.txt
status_file=build/bench/run-benchmarks.status
# The run in a subshell (which stops at the first failure), its output shown
# and kept, its status kept apart from tee's.
# shellcheck disable=SC2086
{ (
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
    --c-loop ./build/bin/live_read_rate $([ $quick -eq 1 ] && echo --quick)
  echo
  echo "== morvax_capture: one full frame's preview and FITS encoding"
  ./build/bin/capture_bench $fast
  echo
  echo "== morvax_capture at the camera's rate, pinned to two CPUs (taskset -c 0,1)"
  # Full-size series with previews in real time at traffic 30 and 0, then at
  # time scale 0 against the disk's rate for the tool's own write pattern,
  # three passes of each alternated (1000 and 100 frames of 18.9 MB: about
  # 49 GB written and removed a run; the time scale 0 series held in 1.3 GB).
  if [ $quick -eq 1 ]; then frames="20 10"; else frames="1000 100"; fi
  if command -v taskset >/dev/null 2>&1; then
    taskset -c 0,1 ./build/bin/capture_throughput $frames || true
  else
    echo "taskset is not installed: run on every CPU"
    ./build/bin/capture_throughput $frames || true
  fi
  if [ -x "$indi_driver" ]; then
    echo
    echo "== INDI driver"
    LD_LIBRARY_PATH="$PWD/build/lib" /usr/bin/python3 bench/indi_bench.py "$indi_driver" $indi
  fi
  if [ -x "$alpaca_server" ]; then
    echo
    echo "== Alpaca server over loopback"
    LD_LIBRARY_PATH="$PWD/build/lib" /usr/bin/python3 bench/alpaca_bench.py "$alpaca_server" $alpaca
  fi
  if [ -n "${MORVAX_OLD_BUILD:-}" ]; then
    echo
    echo "== simulator: the build in $MORVAX_OLD_BUILD against this one"
    ./bench/compare-simulator.sh "$MORVAX_OLD_BUILD" build
  fi
) ; echo $? >"$status_file"; } 2>&1 | tee "$output"
status=$(cat "$status_file")
if [ "$status" -ne 0 ]; then
  echo "run-benchmarks: a benchmark failed (status $status); BENCHMARKS.md left as it was" >&2
  exit "$status"
fi
if [ $quick -eq 0 ]; then
  /usr/bin/python3 bench/splice-tables.py "$output" BENCHMARKS.md
  echo "BENCHMARKS.md: tables written from this run ($output)"
fi

#!/bin/sh
# Builds the benchmarks (the default build tree, build/) and prints their
# figures: forwarding cost, live-loop cost, frame production, memory.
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
else
  fast="--benchmark_repetitions=9 --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2"
  slow="--benchmark_repetitions=9 --benchmark_enable_random_interleaving=true --benchmark_min_time=0.5"
fi

cmake --preset default -DMORVAX_BUILD_BENCHMARKS=ON >/dev/null
cmake --build --preset default --target forwarding_bench live_loop_bench sim_frame_benchmark demo_memory \
  single_frame_demo live_demo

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
  if [ -n "${MORVAX_OLD_BUILD:-}" ]; then
    echo
    echo "== simulator: the build in $MORVAX_OLD_BUILD against this one"
    ./bench/compare-simulator.sh "$MORVAX_OLD_BUILD" build
  fi
}

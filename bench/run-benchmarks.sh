#!/bin/sh
# Builds the benchmarks (build tree build-bench/) and prints their figures.
#   bench/run-benchmarks.sh           the full run, as in BENCHMARKS.md
#   bench/run-benchmarks.sh --quick   a short run of each, to see that all run
set -eu
cd "$(dirname "$0")/.."

quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; fi
if [ $quick -eq 1 ]; then
  gbench="--benchmark_min_time=0.01"
else
  gbench="--benchmark_repetitions=9 --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2"
fi

cmake --preset bench >/dev/null
cmake --build --preset bench --target forwarding_bench

echo "== forwarding cost"
# shellcheck disable=SC2086
./build-bench/bin/forwarding_bench $gbench

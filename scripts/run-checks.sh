#!/bin/sh
# The robustness checks that CI (.ci/run) runs after the main test suite
# (scripts/run-tests.sh). Each has a build tree of its own:
#   asan      the whole Linux suite under AddressSanitizer and
#             UndefinedBehaviorSanitizer (build-asan/)
#   tsan      the thread-stress test under ThreadSanitizer (build-tsan/)
#   bench     a short run of every benchmark, to see that all still run
#             (build-bench/; bench/run-benchmarks.sh gives the real figures)
# With no argument it runs them all, in that order; otherwise the ones named.
set -eu
cd "$(dirname "$0")/.."

jobs=${*:-"asan tsan bench"}

run_asan() {
  cmake --workflow --preset asan
}

run_tsan() {
  cmake --preset tsan
  cmake --build --preset tsan --target wrapper_stress_tests
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan -R 'WrapperStress\.' --output-on-failure --no-tests=error
}

run_bench() {
  ./bench/run-benchmarks.sh --quick
}

for job in $jobs; do
  echo "== run-checks: $job"
  case "$job" in
    asan) run_asan ;;
    tsan) run_tsan ;;
    bench) run_bench ;;
    *) echo "run-checks: unknown check '$job' (asan, tsan, bench)" >&2; exit 2 ;;
  esac
done
echo "== run-checks: all passed ($jobs)"

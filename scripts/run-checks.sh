#!/bin/sh
# The robustness checks that CI (.ci/run) runs after the main test suite
# (scripts/run-tests.sh). Each has a build tree of its own:
#   asan      the whole Linux suite under AddressSanitizer and
#             UndefinedBehaviorSanitizer (build-asan/), but the tests whose
#             host program is not built here (the Python interpreter, cffi's,
#             the installed package's consumers): the sanitizer runtime must
#             come first in a process, which only our own programs do
#   tsan      the thread-stress test under ThreadSanitizer (build-tsan/)
#   fuzz      the libFuzzer target over the demos' bring-up and capture code,
#             FUZZ_SECONDS long (default 60), from the kept inputs
#             (build-fuzz/; clang)
#   valgrind  both demos under valgrind on the simulated camera (build/):
#             no invalid access, no leak, and nothing left at exit but the
#             frame buffer
#   bench     a short run of every benchmark, to see that all still run
#             (build/; bench/run-benchmarks.sh without --quick gives the figures)
# With no argument it runs them all, in that order; otherwise the ones named.
set -eu
cd "$(dirname "$0")/.."
. ./scripts/build-jobs.sh

jobs=${*:-"asan tsan fuzz valgrind bench"}

run_asan() {
  cmake --workflow --preset asan
}

run_tsan() {
  cmake --preset tsan
  cmake --build --preset tsan --target wrapper_stress_tests
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan -R 'WrapperStress\.' --output-on-failure --no-tests=error
}

run_fuzz() {
  cmake --preset fuzz
  cmake --build --preset fuzz --target demo_fuzzer
  mkdir -p build-fuzz/corpus build-fuzz/artifacts
  # New inputs go to the first folder (the build's); a crash is written to
  # build-fuzz/artifacts/ (keep it in tests/fuzz/regressions/).
  ./build-fuzz/bin/demo_fuzzer -max_total_time="${FUZZ_SECONDS:-60}" -len_control=0 -max_len=256 \
    -timeout=30 -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/ \
    build-fuzz/corpus tests/fuzz/corpus tests/fuzz/regressions
}

run_valgrind() {
  cmake --preset default >/dev/null
  cmake --build --preset default --target single_frame_demo live_demo
  work=build/valgrind
  mkdir -p "$work"
  echo '{"time_scale": 0}' >"$work/scenario.json"
  for demo in single_frame_demo live_demo; do
    log="$work/$demo.log"
    status=0
    MORVAX_SIM_SCENARIO="$work/scenario.json" valgrind --error-exitcode=1 \
      --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=definite,indirect,possible \
      --suppressions=tests/perf/valgrind.supp --log-file="$log" \
      "./build/bin/$demo" >"$work/$demo.out" || status=$?
    if [ "$status" -ne 0 ]; then
      cat "$log"
      echo "run-checks: valgrind found errors in $demo (exit status $status)" >&2
      return 1
    fi
    # What is left at exit must be exactly the frame buffer: one block of
    # image width x image height x 2 bytes, as the program reported them.
    size=$(sed -n 's/.* imagew = \([0-9]*\) imageh = \([0-9]*\) .*/\1 \2/p' "$work/$demo.out" |
           awk '{ print $1 * $2 * 2 }')
    left=$(sed -n 's/.*still reachable: \([0-9,]*\) bytes in \([0-9,]*\) blocks.*/\1 \2/p' "$log" | tr -d ,)
    if [ -z "$size" ] || [ "$left" != "$size 1" ]; then
      cat "$log"
      echo "run-checks: $demo leaves [$left] bytes and blocks reachable at exit; expected its frame buffer alone [$size 1]" >&2
      return 1
    fi
    echo "valgrind: $demo: no errors; left at exit: the frame buffer ($size bytes)"
  done
}

run_bench() {
  ./bench/run-benchmarks.sh --quick
}

for job in $jobs; do
  echo "== run-checks: $job"
  case "$job" in
    asan) run_asan ;;
    tsan) run_tsan ;;
    fuzz) run_fuzz ;;
    valgrind) run_valgrind ;;
    bench) run_bench ;;
    *) echo "run-checks: unknown check '$job' (asan, tsan, fuzz, valgrind, bench)" >&2; exit 2 ;;
  esac
done
echo "== run-checks: all passed ($jobs)"

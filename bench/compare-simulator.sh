#!/bin/sh
# The simulator of this build against an older build's, in one run on the
# same machine: frame production (all cores, then 2 cores), the first frame,
# a whole single_frame_demo run at real time, and a live_demo's memory.
#   bench/compare-simulator.sh OLD_BUILD_DIR [NEW_BUILD_DIR]
# Each build dir is a default-preset tree with benchmarks (bin/, lib/).
set -eu
old=$1
new=${2:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

filter='^(Frame|Memset|FirstFrameAfterChange|FirstFrameFreshBuffer|FirstTouch)/'
reps="--benchmark_repetitions=7 --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2"
# The best repetition of each benchmark, old beside new ("-": the old build
# has no such benchmark).
table() {
  python3 - "$1" "$2" <<'PY'
import json, sys
def best(path):
    out = {}
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        t = b["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        out[b["run_name"]] = min(t, out.get(b["run_name"], t))
    return out
old, new = best(sys.argv[1]), best(sys.argv[2])
print("    %-40s %12s %12s %9s" % ("benchmark (best run)", "old ms", "new ms", "old/new"))
for name, t in new.items():
    o = old.get(name)
    print("    %-40s %12s %12.3f %9s" % (name, "-" if o is None else "%.3f" % o, t,
                                          "-" if o is None else "%.2fx" % (o / t)))
PY
}
for cores in all 0,1; do
  for label in old new; do
    eval dir=\$$label
    run="$dir/bin/sim_frame_benchmark"
    if [ "$cores" != all ]; then run="taskset -c $cores $run"; fi
    # shellcheck disable=SC2086
    $run --benchmark_filter="$filter" $reps --benchmark_out_format=json \
      --benchmark_out="$work/$label.json" >/dev/null 2>&1
  done
  echo "-- frame production, old build against new, cores: $cores"
  table "$work/old.json" "$work/new.json"
done

# single_frame_demo at real time: 50 ms exposure + 89.7 ms readout modelled.
printf '%s\n' '{}' >"$work/real.json"
for label in old new; do
  eval dir=\$$label
  best=
  for i in 1 2 3 4 5 6 7; do
    start=$(date +%s%N)
    MORVAX_SIM_SCENARIO="$work/real.json" "$dir/bin/single_frame_demo" >/dev/null
    ms=$(( ($(date +%s%N) - start) / 1000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "-- single_frame_demo at real time, $label build: best of 7 $((best / 1000)).$(printf %03d $((best % 1000))) ms (modelled 139.700 ms)"
done

# Memory of a demo process: peak RSS of single_frame_demo (full size, time
# scale 0), and RSS, PSS and private memory of a live_demo running at real
# time (full size), read from /proc while it runs.
printf '%s\n' '{"time_scale": 0}' >"$work/fast.json"
for label in old new; do
  eval dir=\$$label
  peak=$(MORVAX_SIM_SCENARIO="$work/fast.json" /usr/bin/time -f %M "$dir/bin/single_frame_demo" 2>&1 >/dev/null | tail -1)
  bare=$(MORVAX_SIM_SCENARIO="$work/fast.json" /usr/bin/time -f %M sh -c 'printf "{\"camera_count\": 0}" >"$1"; MORVAX_SIM_SCENARIO="$1" "$2"' _ "$work/none.json" "$dir/bin/single_frame_demo" 2>&1 >/dev/null | tail -1)
  MORVAX_SIM_SCENARIO="$work/real.json" "$dir/bin/live_demo" >/dev/null &
  pid=$!
  sleep 1.5
  rollup=$(awk '/^(Rss|Pss|Private_Clean|Private_Dirty):/ {v[$1] = $2} END {printf "RSS %.1f MiB, PSS %.1f MiB, private %.1f MiB", v["Rss:"] / 1024, v["Pss:"] / 1024, (v["Private_Clean:"] + v["Private_Dirty:"]) / 1024}' "/proc/$pid/smaps_rollup")
  relocs=$(readelf -r "$dir/lib/libmorvax.so" | grep -c R_X86_64 || true)
  wait $pid
  echo "-- memory, $label build: single_frame_demo peak RSS $(awk "BEGIN {printf \"%.1f\", $peak / 1024}") MiB (buffer 12.0 MiB), bare process (no camera) $(awk "BEGIN {printf \"%.1f\", $bare / 1024}") MiB; live_demo running: $rollup; libmorvax.so relocations $relocs"
done

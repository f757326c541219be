"""How the Python package waits for frames on the simulated camera, in real
time: the process's CPU time as a share of the wall time while it waits for
1 s frames (single and live), and how late each live frame is delivered
against the time the simulator's timing model makes it ready (frame k at
live start + exposure + readout + (k - 1) x the live interval, both from
the camera's own formula through bench/sim_timing.py), measured from the
return of C_BeginMORVAXLive. Prints figures;
fails on nothing.

Then the goal of live waiting at full size (3072 x 2048, 16 bits, traffic 0,
50 ms exposures: 19.3 frames/s): the process's CPU per frame through
live_frame(), beside the SDK's own work, measured as the CPU per frame of
a reader that knows from the model when each frame is ready and reads it
once then (goal: within 1 ms), and each frame's delivery after the SDK has
it (goal: none later than 2 ms); these goals beside their figures also as
a Markdown table between bench:python_wait marker lines, for
bench/splice-tables.py. With --verbose, what the wait did for each frame
read over 2 ms late (when reading was due, each sleep and each read, any
garbage collection meanwhile), against the model's ready time.

Then at time scale 0, where every read finds a frame: live_frame()'s
frames/s beside those of a C loop over the wrapper (bench/live_read_rate.c,
--c-loop PATH, by default the build tree's) measured in the same run, in
rounds that take turns (goal: at least half the C loop's rate); alone with
--unthrottled.

    PYTHONPATH=build/python python3 bench/python_wait_bench.py [--quick] [--verbose]
        [--unthrottled] [--c-loop build/bin/live_read_rate]
"""

import ctypes
import gc
import json
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import morvax_wrapper as mw

from sim_timing import camera_timing

WIDTH, HEIGHT = 640, 480
# The C loop over the wrapper: --c-loop PATH, else the build tree's.
C_LOOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bin",
                      "live_read_rate")


def live_timing(width, height, exposure_us):
    """(readout, live frame interval) in microseconds at traffic 0, from the
    simulated camera's own timing formula."""
    timing = camera_timing(width=width, height=height, exposure_us=exposure_us, traffic=0)
    return timing["readout_us"], timing["live_interval_us"]


def frame_number(frame):
    raw = bytes(memoryview(frame.pixels).cast("B")[:8])
    return struct.unpack_from("<I", raw, 4)[0]


def cpu_share(wall, cpu):
    return 100.0 * cpu / wall if wall > 0 else float("nan")


def single_frames(camera, count, exposure_us):
    camera.configure(stream_mode=mw.StreamMode.SINGLE_FRAME, exposure_us=exposure_us)
    wall0, cpu0 = time.monotonic(), time.process_time()
    for _ in range(count):
        camera.single_frame()
    return time.monotonic() - wall0, time.process_time() - cpu0


def live_frames(camera, count, exposure_us, width=WIDTH, height=HEIGHT):
    """(wall, cpu, lateness of each frame in ms, the model's ready times)."""
    camera.configure(stream_mode=mw.StreamMode.LIVE, exposure_us=exposure_us)
    camera.set_traffic(0)
    readout, interval = live_timing(width, height, exposure_us)
    late, ready_times = [], []
    cpu0 = time.process_time()
    camera.start_live()
    begun = time.monotonic()
    first = None
    try:
        for _ in range(count):
            with camera.live_frame(timeout=exposure_us * 1e-6 + 5) as frame:
                delivered = time.monotonic()
                number = frame_number(frame)
            first = number if first is None else first
            k = number - first + 1
            ready = begun + (exposure_us + readout + (k - 1) * interval) * 1e-6
            ready_times.append(ready)
            late.append((delivered - ready) * 1e3)
    finally:
        camera.stop_live()
    return time.monotonic() - begun, time.process_time() - cpu0, late, ready_times


def sdk_alone(camera, count, exposure_us, width, height):
    """(wall, cpu, when each frame's read began after the model's ready
    time, in ms) of reading `count` live frames with the raw call, each from
    just before the model makes it ready, in 0.1 ms steps: the SDK's own
    work, and how late the machine lets even such a reader start."""
    camera.configure(stream_mode=mw.StreamMode.LIVE, exposure_us=exposure_us)
    camera.set_traffic(0)
    readout, interval = live_timing(width, height, exposure_us)
    lib, handle = camera.lib, camera.handle
    buffer = (ctypes.c_uint8 * camera.frame_buffer_size())()
    geometry = [ctypes.c_uint32() for _ in range(4)]
    late = []
    cpu0 = time.process_time()
    camera.start_live()
    begun = time.monotonic()
    try:
        for k in range(1, count + 1):
            ready = begun + (exposure_us + readout + (k - 1) * interval) * 1e-6
            pause = ready - 0.0003 - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            while True:
                began = time.monotonic()
                if lib.C_GetMORVAXLiveFrame(handle, *(ctypes.byref(g) for g in geometry),
                                            buffer) == 0:
                    break
                time.sleep(0.0001)
            late.append((began - ready) * 1e3)
    finally:
        camera.stop_live()
    return time.monotonic() - begun, time.process_time() - cpu0, late


class TimedLibrary:
    """The wrapper, noting when each live read that got a frame began."""

    def __init__(self, lib):
        self._lib = lib
        self.frame_reads_began = []

    def __getattr__(self, name):
        function = getattr(self._lib, name)
        if name != "C_GetMORVAXLiveFrame":
            return function

        def read(*args):
            began = time.monotonic()
            status = function(*args)
            if status == 0:
                self.frame_reads_began.append(began)
            return status

        return read


class Collections:
    """When the garbage collector ran (start, end, generation)."""

    def __init__(self):
        self.runs, self._start = [], None

    def __call__(self, phase, info):
        if phase == "start":
            self._start = time.monotonic()
        elif self._start is not None:
            self.runs.append((self._start, time.monotonic(), info["generation"]))

    def __enter__(self):
        gc.callbacks.append(self)
        return self

    def __exit__(self, *_):
        gc.callbacks.remove(self)


def why_late(record, ready):
    """What made a frame's read start over 2 ms after `ready`, from the
    wait's record: the sleep the frame came in, if it ended over 1 ms after
    the frame came, or else what was before."""
    if record.interval is None:
        return "no interval learnt yet"
    for began, asked, ended in record.sleeps:
        if began < ready < ended and ended > ready + 0.001:
            until_due = abs(began + asked - record.due) < 1e-6
            return "the sleep until due overslept" if until_due else "a poll's sleep overslept"
    if record.due > ready:
        return "reading was due after the frame came"
    return "delayed between sleep and read"


def account_of_late_frames(records, ready_times, began_times, collections, verbose):
    """Prints how many frames were read late for which reason and, with
    `verbose`, each late frame's wait."""
    causes = {}
    for k, (record, ready, began) in enumerate(zip(records, ready_times, began_times), start=1):
        if began - ready <= 0.002:
            continue
        cause = why_late(record, ready)
        causes[cause] = causes.get(cause, 0) + 1
        if not verbose:
            continue

        def ms(t):
            return "%+.3f" % ((t - ready) * 1e3)

        print("    frame %d: read began %s ms (%s); due %s ms, margin %.3f ms, interval %s"
              % (k, ms(began), cause, ms(record.due), record.margin * 1e3,
                 "%.3f ms" % (record.interval * 1e3) if record.interval else "not yet"))
        for start, asked, ended in record.sleeps:
            print("      sleep at %s ms: asked %.3f ms, slept %.3f ms"
                  % (ms(start), asked * 1e3, (ended - start) * 1e3))
        print("      reads at " + ", ".join(ms(t) + (" (frame)" if got else "")
                                          for t, got in record.reads) + " ms")
        start = record.sleeps[0][0] if record.sleeps else record.reads[0][0]
        for first, last, generation in collections.runs:
            if last >= start and first <= began:
                print("      garbage collection (generation %d) %s to %s ms"
                      % (generation, ms(first), ms(last)))
    learnt = [r for r in records if r.interval is not None]
    if learnt:
        margins = [r.margin * 1e3 for r in learnt]
        print("  the waits: %.1f reads a frame; reading began before due by a margin of median"
              " %.3f ms, max %.3f ms" % (sum(len(r.reads) for r in records) / len(records),
                                         statistics.median(margins), max(margins)))
    print("  frames read over 2 ms late, by cause: %s"
          % (", ".join("%s %d" % item for item in sorted(causes.items())) or "none"))


def full_size_goal(tmp, count, verbose, unthrottled_rows):
    """The live-waiting goal at full size: prints CPU per frame beside the
    SDK's own, and the lateness; in the table, the time scale 0 rows too."""
    width, height, exposure = 3072, 2048, 50_000
    scenario = os.path.join(tmp, "full.json")
    with open(scenario, "w") as f:
        json.dump({"time_scale": 1}, f)
    os.environ["MORVAX_SIM_SCENARIO"] = scenario
    lib = TimedLibrary(mw.load())
    with mw.Sdk(library=lib) as sdk, sdk.open(0) as camera:
        alone_wall, alone_cpu, alone_waited = sdk_alone(camera, count, exposure, width, height)
        begun = len(lib.frame_reads_began)
        camera._pacer.trace = records = []  # the waits' records
        with Collections() as collections:
            wall, cpu, late, ready_times = live_frames(camera, count, exposure, width, height)
    per_frame, alone_per_frame = cpu / count * 1e3, alone_cpu / count * 1e3
    print("live, full size, traffic 0: %d frames at %.2f frames/s (the SDK alone: %.2f)"
          % (count, count / wall, count / alone_wall))
    print("  CPU per frame: live_frame() %.3f ms, the SDK alone %.3f ms, difference %.3f ms"
          " (goal: within 1 ms)" % (per_frame, alone_per_frame, per_frame - alone_per_frame))
    waited = [(began - ready) * 1e3 for began, ready in zip(lib.frame_reads_began[begun:],
                                                            ready_times)]
    print("  live_frame() returned after the model's ready time: median %.3f ms, max %.3f ms"
          " (the SDK's copy of the frame included)" % (statistics.median(late), max(late)))
    print("  the frame waited for the binding's read (read start after ready): median %.3f ms,"
          " max %.3f ms, %d of %d over 2 ms (goal: none over 2 ms)"
          % (statistics.median(waited), max(waited), sum(1 for ms in waited if ms > 2.0),
             count))
    account_of_late_frames(records, ready_times, lib.frame_reads_began[begun:], collections,
                           verbose)
    print("  the same for the SDK alone, reading from 0.3 ms before ready: median %.3f ms,"
          " max %.3f ms, %d over 2 ms" % (statistics.median(alone_waited), max(alone_waited),
                                         sum(1 for ms in alone_waited if ms > 2.0)))

    # The goals beside their figures, for bench/splice-tables.py.
    camera = 1e6 / live_timing(width, height, exposure)[1]
    over = sum(1 for ms in waited if ms > 2.0)
    alone_over = sum(1 for ms in alone_waited if ms > 2.0)
    difference = per_frame - alone_per_frame
    print()
    print("<!-- bench:python_wait begin -->")
    print()
    print("| live, full size, traffic 0, %d frames | figure | goal | met |" % count)
    print("|---|---|---|---|")
    print("| frames/s, `live_frame()` / the SDK alone | %.2f / %.2f | the camera's %.2f | |"
          % (count / wall, count / alone_wall, camera))
    print("| CPU per frame, `live_frame()` | %.3f ms | | |" % per_frame)
    print("| CPU per frame, the SDK alone | %.3f ms | | |" % alone_per_frame)
    print("| difference | **%.3f ms** | within 1 ms | %s |"
          % (difference, "yes" if difference <= 1.0 else "no"))
    print("| frame waited for the binding's read: median, max | %.3f ms, %.3f ms | | |"
          % (statistics.median(waited), max(waited)))
    print("| frames that waited over 2 ms | %d of %d | none | %s |"
          % (over, count, "yes" if over == 0 else "no"))
    print("| the same for the SDK alone reading from before ready: median, max, over 2 ms "
          "| %.3f ms, %.3f ms, %d of %d | | |"
          % (statistics.median(alone_waited), max(alone_waited), alone_over, count))
    for name, exposure, frames, c_rate, py_rate, share in unthrottled_rows:
        print("| time scale 0, %s, %g ms, %d frames: frames/s, `live_frame()` / the C loop "
              "| %.0f / %.0f (**%.2fx**) | at least 0.5x | %s |"
              % (name, exposure / 1000, frames, py_rate, c_rate, share,
                 "yes" if share >= 0.5 else "no"))
    print()
    print("<!-- bench:python_wait end -->")


def c_loop_rate(exposure_us, count):
    """The C loop over the wrapper (bench/live_read_rate.c) on the scenario
    in MORVAX_SIM_SCENARIO: its figures as a dict."""
    run = subprocess.run([C_LOOP, str(exposure_us), str(count)], capture_output=True,
                         text=True, check=True, timeout=600)
    return json.loads(run.stdout)


def python_rate(exposure_us, count):
    """The same through live_frame(), each frame released at once: frames/s
    and CPU per frame in ms, from the first frame's return as the C loop."""
    with mw.Sdk() as sdk, sdk.open(0) as camera:
        camera.configure(stream_mode=mw.StreamMode.LIVE, exposure_us=exposure_us)
        with camera.live():
            camera.live_frame(timeout=60).release()
            wall0, cpu0 = time.monotonic(), time.process_time()
            for _ in range(count):
                with camera.live_frame(timeout=60):
                    pass
            wall, cpu = time.monotonic() - wall0, time.process_time() - cpu0
    return count / wall, cpu / count * 1e3


def unthrottled(tmp, quick):
    """Time scale 0: every read finds a frame, so live_frame() should read
    as fast as a C loop over the wrapper does (goal: at least half its
    rate), rounds of the C loop and the package interleaved; medians."""
    rounds = 1 if quick else 3
    cases = [("full size", {}, 50_000, 100 if quick else 1000),
             ("full size", {}, 1000, 100 if quick else 1000),
             ("640 x 480", {"chip": {"image_width": WIDTH, "image_height": HEIGHT}}, 50_000,
              500 if quick else 5000),
             ("640 x 480", {"chip": {"image_width": WIDTH, "image_height": HEIGHT}}, 1000,
              500 if quick else 5000)]
    print("time scale 0: live_frame() against a C loop over the wrapper (%d round%s, medians)"
          % (rounds, "" if rounds == 1 else "s"))
    print("%-10s %9s %7s %12s %14s %7s %16s %6s" % (
        "chip", "exposure", "frames", "C loop f/s", "live_frame f/s", "share",
        "CPU/frame Python", "goal"))
    rows = []
    for name, keys, exposure, count in cases:
        scenario = os.path.join(tmp, "unthrottled.json")
        with open(scenario, "w") as f:
            json.dump(dict(keys, time_scale=0), f)
        os.environ["MORVAX_SIM_SCENARIO"] = scenario
        c_rates, py_rates, py_cpu = [], [], []
        for _ in range(rounds):
            c_rates.append(c_loop_rate(exposure, count)["fps"])
            rate, cpu = python_rate(exposure, count)
            py_rates.append(rate)
            py_cpu.append(cpu)
        c_rate, py_rate = statistics.median(c_rates), statistics.median(py_rates)
        share = py_rate / c_rate
        rows.append((name, exposure, count, c_rate, py_rate, share))
        print("%-10s %6.0f ms %7d %12.0f %14.0f %6.2fx %13.3f ms %6s" % (
            name, exposure / 1000, count, c_rate, py_rate, share,
            statistics.median(py_cpu), "met" if share >= 0.5 else "missed"))
    print("(goal: live_frame() at least half the C loop's rate)")
    return rows


def main():
    global C_LOOP
    quick = "--quick" in sys.argv[1:]
    verbose = "--verbose" in sys.argv[1:]
    if "--c-loop" in sys.argv[1:-1]:
        C_LOOP = sys.argv[sys.argv.index("--c-loop") + 1]
    if "--unthrottled" in sys.argv[1:]:  # that part alone
        with tempfile.TemporaryDirectory(prefix="morvax_wait_bench_") as tmp:
            unthrottled(tmp, quick)
        return
    with tempfile.TemporaryDirectory(prefix="morvax_wait_bench_") as tmp:
        scenario = os.path.join(tmp, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"time_scale": 1, "chip": {"image_width": WIDTH, "image_height": HEIGHT}},
                      f)
        os.environ["MORVAX_SIM_SCENARIO"] = scenario
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            # Live first: the camera's frame numbers then count from live start.
            runs = [("live, 1 s frames", 2 if quick else 4, 1_000_000),
                    ("live, 20 ms frames", 10 if quick else 100, 20_000)]
            print("%-22s %6s %9s %8s %9s %12s %12s %10s" % (
                "wait", "frames", "wall s", "CPU s", "CPU %", "late median", "late max",
                "over 2 ms"))
            for name, count, exposure in runs:
                wall, cpu, late, _ = live_frames(camera, count, exposure)
                print("%-22s %6d %9.3f %8.4f %8.2f%% %9.3f ms %9.3f ms %10d"
                      % (name, count, wall, cpu, cpu_share(wall, cpu), statistics.median(late),
                         max(late), sum(1 for ms in late if ms > 2.0)))
            count = 1 if quick else 3
            wall, cpu = single_frames(camera, count, 1_000_000)
            print("%-22s %6d %9.3f %8.4f %8.2f%% %12s %12s"
                  % ("single, 1 s frames", count, wall, cpu, cpu_share(wall, cpu), "-", "-"))
        print("(CPU: the whole process, every thread; late: delivery after the model's ready "
              "time)")
        print()
        rows = unthrottled(tmp, quick)
        print()
        full_size_goal(tmp, 20 if quick else 200, verbose, rows)


if __name__ == "__main__":
    main()

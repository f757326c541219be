"""How the Python package waits for frames on the simulated camera, in real
time: the process's CPU time as a share of the wall time while it waits for
1 s frames (single and live), and how late each live frame is delivered
against the time the simulator's timing model makes it ready (sim/SCENARIO.md:
frame k at live start + exposure + readout + (k - 1) x max(exposure,
readout)), measured from the return of C_BeginMORVAXLive. Prints figures;
fails on nothing.

    PYTHONPATH=build/python python3 bench/python_wait_bench.py [--quick]
"""

import json
import math
import os
import statistics
import struct
import sys
import tempfile
import time

import morvax_wrapper as mw

WIDTH, HEIGHT = 640, 480
ROW_US = 10.0  # read mode 0
LINK_BYTES_PER_US_AT_TRAFFIC_0 = 400.0


def readout_us(width, height, bits):
    frame_bytes = width * height * (1 if bits == 8 else 2)
    return math.ceil(height * ROW_US + frame_bytes / LINK_BYTES_PER_US_AT_TRAFFIC_0)


def frame_number(frame):
    raw = bytes(memoryview(frame.pixels).cast("B")[:8])
    return struct.unpack_from("<I", raw, 4)[0]


def cpu_share(wall, cpu):
    return 100.0 * cpu / wall if wall > 0 else float("nan")


def single_frames(camera, count, exposure_us):
    camera.configure(exposure_us=exposure_us)
    wall0, cpu0 = time.monotonic(), time.process_time()
    for _ in range(count):
        camera.single_frame()
    return time.monotonic() - wall0, time.process_time() - cpu0


def live_frames(camera, count, exposure_us):
    """(wall, cpu, lateness of each frame in ms)."""
    camera.configure(stream_mode=mw.StreamMode.LIVE, exposure_us=exposure_us)
    camera.set_traffic(0)
    readout = readout_us(WIDTH, HEIGHT, 16)
    interval = max(exposure_us, readout)
    late = []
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
            late.append((delivered - ready) * 1e3)
    finally:
        camera.stop_live()
    return time.monotonic() - begun, time.process_time() - cpu0, late


def main():
    quick = "--quick" in sys.argv[1:]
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
                wall, cpu, late = live_frames(camera, count, exposure)
                print("%-22s %6d %9.3f %8.4f %8.2f%% %9.3f ms %9.3f ms %10d"
                      % (name, count, wall, cpu, cpu_share(wall, cpu), statistics.median(late),
                         max(late), sum(1 for ms in late if ms > 2.0)))
            count = 1 if quick else 3
            wall, cpu = single_frames(camera, count, 1_000_000)
            print("%-22s %6d %9.3f %8.4f %8.2f%% %12s %12s"
                  % ("single, 1 s frames", count, wall, cpu, cpu_share(wall, cpu), "-", "-"))
    print("(CPU: the whole process, every thread; late: delivery after the model's ready time)")


if __name__ == "__main__":
    main()

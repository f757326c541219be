"""Figures for the INDI driver beside INDI's own CCD simulator, in one run:
the video stream's frames received per second by a client at INDI's preview
caps and the driver's memory and page faults while it streams, frames
recorded per second through RECORD_STREAM at full size, and the time from an
exposure's request to its image at a client that takes the BLOB over its
socket, beside the camera's timing formula, with the time of each stage on
the way. Figures, not a test. The stream's and the exposure's goals beside
their figures (and INDI's simulator's, from the same run, at the same time
scale) are Markdown tables between bench:indi_stream and bench:indi_latency
marker lines, for bench/splice-tables.py. A stream's CPU is the driver's and
indiserver's (which copies every frame to the client); a latency that falls
in two groups is given as both.

    indi_bench.py DRIVER [--seconds S] [--exposures N] [--only stream|record|latency]

For each of the driver's streams it also shows where the camera's frames
went: made, read, left out by the driver's pacer, handed to INDI, received.
INDI's own cap leaves out the difference between the last two, as long as
indiserver dropped none for a slow client (it does when the client is more
than 5 MB, less than a frame, behind): the client's transfer time of a
frame and its busy share show it is not.

Runs indiserver in network and PID namespaces of its own (loopback only),
like the driver's tests, whose helpers it shares (tests/indi/).
"""

import argparse
import binascii
import collections
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "indi"))
import indi_driver_test as indi  # noqa: E402
from sim_timing import camera_timing  # noqa: E402

TIMEOUT = 120.0


class Server:
    """One indiserver with one driver, in a folder of its own."""

    def __init__(self, driver, device, folder, env=None):
        self.device, self.folder = device, folder
        self.port = indi.free_port()
        self.log = open(os.path.join(folder, "indiserver.log"), "w")
        self.process = subprocess.Popen(
            ["indiserver", "-r", "0", "-p", str(self.port), "-u",
             os.path.join(folder, "indiserver.socket"), driver],
            cwd=folder, env=dict(os.environ, HOME=folder, **(env or {})), stdout=self.log,
            stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            r = subprocess.run(["indi_getprop", "-p", str(self.port), "-t", "1",
                                device + ".CONNECTION.CONNECT"], capture_output=True, text=True)
            if r.stdout.strip():
                break
            time.sleep(0.1)
        self.watcher = indi.MessageWatcher(self.port)
        self.watcher.sock.sendall(('<enableBLOB device="%s">Never</enableBLOB>\n' % device)
                                  .encode())

    def setprop(self, *assignments):
        for a in assignments:
            subprocess.run(["indi_setprop", "-p", str(self.port), "-t", "10",
                            self.device + "." + a], check=True, capture_output=True,
                           timeout=TIMEOUT)

    def wait_state(self, prop, states, since):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if [s for s in self.watcher.states(prop, "set", since) if s in states]:
                return
            time.sleep(0.001)
        raise TimeoutError("%s: none of %s" % (prop, states))

    def change(self, assignment, states=("Ok", "Alert")):
        mark = self.watcher.mark()
        self.setprop(assignment)
        self.wait_state(assignment.split(".")[0], states, mark)

    def connect(self, *settings):
        self.setprop(*settings)
        self.change("CONNECTION.CONNECT=On")
        self.setprop("UPLOAD_MODE.UPLOAD_CLIENT;UPLOAD_LOCAL;UPLOAD_BOTH=Off;On;Off",
                     "UPLOAD_SETTINGS.UPLOAD_DIR;UPLOAD_PREFIX=%s;IMAGE_XXX" % self.folder)

    def stop(self):
        self.watcher.close()
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait(10)
            os.killpg(self.process.pid, signal.SIGKILL)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass
        self.log.close()


def read_ser(path):
    """Frame count, width, height, depth, the first and last frame's bytes,
    and the frames' timestamps (seconds) when the file has them."""
    with open(path, "rb") as f:
        header = f.read(178)
        _, _, width, height, depth, count = struct.unpack("<iiiiii", header[18:42])
        frame_bytes = width * height * (2 if depth > 8 else 1)
        first = f.read(64)
        f.seek(178 + (count - 1) * frame_bytes)
        last = f.read(64)
        f.seek(178 + count * frame_bytes)
        trailer = f.read(8 * count)
    stamps = []
    if len(trailer) == 8 * count:
        stamps = [t / 1e7 for t in struct.unpack("<%dQ" % count, trailer)]
    return count, width, height, depth, first, last, stamps


def record(server, seconds):
    """Records `seconds` of video through RECORD_STREAM; returns the SER file."""
    name = "record_%d" % time.monotonic_ns()
    server.setprop("RECORD_FILE.RECORD_FILE_DIR;RECORD_FILE_NAME=%s;%s" % (server.folder, name),
                   "RECORD_OPTIONS.RECORD_DURATION=%g" % seconds)
    mark = server.watcher.mark()
    server.setprop("RECORD_STREAM.RECORD_DURATION_ON=On")
    server.wait_state("RECORD_STREAM", ("Busy",), mark)
    server.wait_state("RECORD_STREAM", ("Idle", "Ok", "Alert"), mark)
    files = [f for f in os.listdir(server.folder) if f.startswith(name) and f.endswith(".ser")]
    if len(files) != 1:
        raise RuntimeError("no recording among %s" % os.listdir(server.folder))
    path = os.path.join(server.folder, files[0])
    # The recorder writes the frame count as it closes the file, once the
    # frames it buffered are written.
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        with open(path, "rb") as f:
            if struct.unpack("<i", f.read(42)[38:42])[0] > 0:
                break
        time.sleep(0.1)
    time.sleep(0.5)
    return path


def blob_latency(server, exposure, count):
    """Exposures of `exposure` s, one after the other, each taken as a user's
    client takes it: the BLOB over its own socket (UPLOAD_CLIENT, enableBLOB
    Also). Per exposure, the client's times in ms after the exposure's end
    (its request's send plus `exposure`): INDI's "Uploading file" message
    (the FITS made in memory), the BLOB's first bytes, its last byte, and its
    base64 decoded (Python's binascii); and the FITS's size."""
    server.setprop("UPLOAD_MODE.UPLOAD_CLIENT;UPLOAD_LOCAL;UPLOAD_BOTH=On;Off;Off")
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT)
    sock.sendall(('<getProperties version="1.7" device="%s"/>\n<enableBLOB device="%s">Also'
                  '</enableBLOB>\n' % (server.device, server.device)).encode())
    # The properties' definitions first, until the server is quiet.
    sock.settimeout(0.3)
    try:
        while sock.recv(1 << 20):
            pass
    except socket.timeout:
        pass
    sock.settimeout(TIMEOUT)
    start_tag, end_tag, fits_message = b"<setBLOBVector", b"</setBLOBVector>", b"Uploading file"
    exposure_done = re.compile(rb"""<setNumberVector(?=[^>]*\bname=["']CCD_EXPOSURE["'])"""
                               rb"""(?=[^>]*\bstate=["'](?:Ok|Alert)["'])""")
    figures, data = [], bytearray()
    try:
        for _ in range(count):
            sent = time.monotonic()
            sock.sendall((
                '<newNumberVector device="%s" name="CCD_EXPOSURE"><oneNumber '
                'name="CCD_EXPOSURE_VALUE">%g</oneNumber></newNumberVector>\n' %
                (server.device, exposure)).encode())
            made = first = last = None
            scanned = 0
            while last is None:
                chunk = sock.recv(1 << 22)
                received = time.monotonic()
                if not chunk:
                    raise RuntimeError("the server closed the connection")
                data += chunk
                # Markers are searched in the new bytes and a marker's length before.
                since = max(0, scanned - len(end_tag))
                if made is None and data.find(fits_message, since) >= 0:
                    made = received
                if first is None and data.find(start_tag, since) >= 0:
                    first = received
                if first is not None and data.find(end_tag, since) >= 0:
                    last = received
                scanned = len(data)
            end = data.find(end_tag)
            begin = data.find(b">", data.find(b"<oneBLOB", data.find(start_tag))) + 1
            with memoryview(data) as view:
                image = binascii.a2b_base64(view[begin:data.rfind(b"</oneBLOB>", begin, end)])
            decoded = time.monotonic()
            del data[:end + len(end_tag)]
            if not image.startswith(b"SIMPLE"):
                raise RuntimeError("the BLOB is not a FITS file")
            at_end = sent + exposure
            figures.append({"fits": (made - at_end) * 1000 if made else float("nan"),
                            "first": (first - at_end) * 1000, "last": (last - at_end) * 1000,
                            "decoded": (decoded - at_end) * 1000, "bytes": len(image)})
            # INDI shows the exposure done after the BLOB: the next request
            # comes once INDI's thread is done with this one, as a user's would.
            while not exposure_done.search(data):
                chunk = sock.recv(1 << 20)
                if not chunk:
                    raise RuntimeError("the server closed the connection")
                data += chunk
            data.clear()
    finally:
        sock.close()
    return figures


def library_latency(server, exposure, count, tool):
    """The same exposures through INDI's own client library (INDI::BaseClient,
    bench/indi_blob_client.cpp): ms from the exposure's end to the decoded
    BLOB handed to the client, per exposure."""
    run = subprocess.run([tool, str(server.port), server.device, "%g" % exposure, str(count)],
                         capture_output=True, text=True, check=True,
                         timeout=TIMEOUT + count * (exposure + 10))
    return [float(line.split()[0]) for line in run.stdout.splitlines()]


def process_of(driver, folder):
    """The driver's process as this machine's /proc numbers it (the PID
    namespace's own numbers are not /proc's): its command and HOME."""
    name = os.path.basename(driver).encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                command = f.read().split(b"\0")[0]
            with open("/proc/%s/environ" % pid, "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(command) == name and b"HOME=" + folder.encode() in environment:
            return int(pid)
    raise RuntimeError("no %s process for %s" % (driver, folder))


def process_figures(pid):
    """Resident memory (KiB), minor page faults, user and system CPU seconds."""
    with open("/proc/%d/status" % pid) as f:
        rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return rss, int(fields[7]), int(fields[11]) / ticks, int(fields[12]) / ticks


# A stream's figures after its warm-up: frames received a second, the
# driver's peak resident memory (MiB), its minor faults per frame received,
# the kernel's share of its CPU and its CPU as a share of a core;
# indiserver's CPU likewise; the two's CPU per frame received (ms).
StreamFigures = collections.namedtuple(
    "StreamFigures", "fps peak faults system cpu server_cpu cpu_ms driver_ms server_ms")


def stream(server, driver, seconds, warm_up=1.0, tally=None):
    """Streams for `seconds` to a client that takes every BLOB: its
    StreamFigures.
    `tally`, a dict, gets the whole stream's figures: its time, the frames
    received, the client's busy share (its time outside recv) and its
    longest transfer of one frame (s)."""
    pid = process_of(driver, server.folder)
    server_pid = process_of("indiserver", server.folder)
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=1)
    sock.sendall(('<getProperties version="1.7"/>\n<enableBLOB device="%s">Also</enableBLOB>\n'
                  % server.device).encode())
    start_tag, end_tag, tail = b"<setBLOBVector", b"</oneBLOB>", b""
    server.setprop("CCD_VIDEO_STREAM.STREAM_ON=On")
    started = time.monotonic()
    counted, peak, before = 0, 0, None
    total, busy, transfer, frame_began = 0, 0.0, 0.0, None
    first_end, last_end, ends_between = None, None, 0
    next_sample = started
    try:
        while time.monotonic() - started < warm_up + seconds:
            try:
                chunk = tail + sock.recv(1 << 22)
            except socket.timeout:
                chunk = tail  # no frame for a second: counted as none
            received = time.monotonic()
            ends = chunk.count(end_tag)
            total += ends
            if ends and frame_began is not None:
                transfer = max(transfer, received - frame_began)
            if chunk.rfind(start_tag) > chunk.rfind(end_tag):
                frame_began = received
            elif ends:
                frame_began = None
            if time.monotonic() - started >= warm_up:
                if before is None:
                    before = process_figures(pid)
                    server_before = process_figures(server_pid)
                    counted_from = time.monotonic()
                counted += ends
                if ends:
                    if first_end is None:
                        first_end, ends = received, ends - 1
                    last_end, ends_between = received, ends_between + ends
            tail = chunk[-len(end_tag) + 1:]
            if time.monotonic() >= next_sample:
                peak = max(peak, process_figures(pid)[0])
                next_sample += 0.1
            busy += time.monotonic() - received
        after = process_figures(pid)
        server_after = process_figures(server_pid)
        elapsed = time.monotonic() - counted_from
        # The stream stopped from this connection, which reads on meanwhile
        # (indiserver drops frames for a client that stops reading), up to
        # the driver's end message and the frames INDI still had.
        sock.sendall(('<newSwitchVector device="%s" name="CCD_VIDEO_STREAM"><oneSwitch '
                      'name="STREAM_OFF">On</oneSwitch></newSwitchVector>\n' % server.device)
                     .encode())
        off = time.monotonic()
        stopped, end_message, message_tail = None, b"Live capture stopped", b""
        sock.settimeout(0.3)
        while time.monotonic() - off < TIMEOUT:
            try:
                data = sock.recv(1 << 22)
            except socket.timeout:
                # INDI's simulator sends no such message.
                if stopped is not None or time.monotonic() - off > 2:
                    break
                continue
            if not data:
                break
            chunk, window = tail + data, message_tail + data
            total += chunk.count(end_tag)
            if stopped is None and end_message in window:
                stopped = time.monotonic()
            tail, message_tail = chunk[-len(end_tag) + 1:], window[-len(end_message) + 1:]
    finally:
        sock.close()
        server.setprop("CCD_VIDEO_STREAM.STREAM_OFF=On")
    if tally is not None:
        tally.update(steady=ends_between / (last_end - first_end) if ends_between else 0,
                     seconds=(stopped or time.monotonic()) - started, received=total,
                     busy=busy / (warm_up + seconds), transfer=transfer)
    cpu = (after[2] - before[2]) + (after[3] - before[3])
    server_cpu = (server_after[2] - server_before[2]) + (server_after[3] - server_before[3])
    frames = max(counted, 1)
    return StreamFigures(counted / elapsed, peak / 1024, (after[1] - before[1]) / frames,
                         (after[3] - before[3]) / cpu if cpu else 0, cpu / elapsed,
                         server_cpu / elapsed, 1000 * (cpu + server_cpu) / frames,
                         1000 * cpu / frames, 1000 * server_cpu / frames)


def wait_message(server, pattern, timeout=10.0):
    """The first message matching `pattern` (its match), or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for m in server.watcher.messages():
            found = re.search(pattern, m)
            if found:
                return found
        time.sleep(0.05)
    return None


def print_stream(label, f, goal=""):
    print("  %s: %5.1f fps received%s; peak memory %4.0f MiB; %6.0f minor faults a frame; "
          "CPU %3.0f %% of a core, %2.0f %% of it in the kernel, indiserver's %3.0f %%; "
          "CPU a frame received %.1f ms (driver %.1f, indiserver %.1f)" %
          (label, f.fps, goal, f.peak, f.faults, f.cpu * 100, f.system * 100, f.server_cpu * 100,
           f.cpu_ms, f.driver_ms, f.server_ms))


def simulator_stream(args, work, cap):
    """INDI's CCD simulator streaming at full size at preview cap `cap`."""
    folder = tempfile.mkdtemp(dir=work)
    server = Server("indi_simulator_ccd", "CCD Simulator", folder)
    try:
        server.setprop("SIMULATOR_SETTINGS.SIM_XRES;SIM_YRES=3072;2048")
        server.connect()
        server.setprop("LIMITS.LIMITS_PREVIEW_FPS=%d" % cap,
                       "STREAMING_EXPOSURE.STREAMING_EXPOSURE_VALUE=0.02")
        return stream(server, "indi_simulator_ccd", args.seconds)
    finally:
        server.stop()


def streaming(args, work):
    # The camera's live rate at the stream's settings (traffic 30, the
    # default), from the simulator's own formula.
    camera = camera_timing(width=3072, height=2048, exposure_us=20000, traffic=30)["live_fps"]
    print()
    print("Video stream to a client taking every frame, 3072 x 2048, streaming exposure 20 ms, "
          "%g s after 1 s (the camera: %.2f fps at traffic 30)" % (args.seconds, camera))
    ours = {}
    for time_scale, cap, goal in ((1, 10, 9.5), (1, 100, camera * 0.95), (0.25, 10, None)):
        folder = tempfile.mkdtemp(dir=work)
        scenario = os.path.join(folder, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"time_scale": time_scale, "journal": "run.journal"}, f)
        server = Server(args.driver, "Morvax CCD", folder, {"MORVAX_SIM_SCENARIO": scenario})
        tally = {}
        try:
            server.connect()
            # The pacer's own figures come in a debug message at the stream's end.
            server.change("DEBUG.ENABLE=On")
            server.change("DEBUG_LEVEL.DBG_DEBUG=On")
            server.setprop("LIMITS.LIMITS_PREVIEW_FPS=%d" % cap,
                           "STREAMING_EXPOSURE.STREAMING_EXPOSURE_VALUE=0.02")
            figures = stream(server, args.driver, args.seconds, tally=tally)
            pacing = wait_message(server, r"Preview pacing: (\d+) frame\(s\) left out before "
                                  r"their stretch, (\d+) after it; (\d+) sent over \d+ ms after "
                                  r"their slot \(([\d.]+) ms in all\)")
            dropped = server.watcher.numbers("STREAM_FRAMES", "FRAMES_DROPPED")
            sent = server.watcher.numbers("STREAM_FRAMES", "FRAMES_SENT")
        finally:
            server.stop()
        with open(os.path.join(folder, "run.journal")) as f:
            read = sum(1 for line in f if '"GetMORVAXLiveFrame"' in line and
                       json.loads(line)["result"] == 0)
        ours[time_scale, cap] = figures
        print_stream("indi_morvax_ccd, time scale %4g, cap %3d" % (time_scale, cap), figures,
                     " (goal: at least %.1f)" % goal if goal else " (goal: frames keep arriving)")
        sent, dropped = int(sent[-1]) if sent else 0, int(dropped[-1]) if dropped else 0
        print("    the driver's count: %d sent to INDI's stream, %d left out for the cap; from "
              "the first frame received after 1 s to the last: %.2f fps (the figure above counts "
              "whole frames in %g s: one frame more or less is %.2f fps)" %
              (sent, dropped, tally["steady"], args.seconds, 1 / args.seconds))
        unprepared, replaced, late, lateness = (pacing.groups() if pacing else ("?",) * 4)
        print("    where the frames went, whole stream (%.1f s): the camera made about %.0f, the "
              "driver read %d; its pacer left out %d (%s before their stretch, %s after it) and "
              "handed %d to INDI (%s later than 2 ms after their slot, %s ms in all); the client "
              "got %d, so INDI's cap refused about %d; the client was busy %.0f %% of the time "
              "and took at most %.0f ms to receive a frame" %
              (tally["seconds"], tally["seconds"] * camera / time_scale, read, dropped, unprepared,
               replaced, sent, late, lateness, tally["received"], sent - tally["received"],
               tally["busy"] * 100, tally["transfer"] * 1000))
    peer = {}
    for cap in (10, 100):
        peer[cap] = simulator_stream(args, work, cap)
        print_stream("indi_simulator_ccd, cap %3d          " % cap, peer[cap])
    # INDI's simulator runs in real time only: the driver's memory is set
    # beside it at time scale 1, at the same cap.
    memory = ours[1, 10].peak / peer[10].peak
    print("  memory at time scale 1, cap 10, against the peer's: %.2f (goal: at most 1.5); at "
          "time scale 0.25: %.0f MiB" % (memory, ours[0.25, 10].peak))

    # The goals beside their figures, INDI's simulator's from the same run.
    def met(ok):
        return "yes" if ok else "no"

    def fps(figures):
        return "%.1f fps" % figures.fps

    def cpu(f):
        return "%.1f ms (%.1f + %.1f)" % (f.cpu_ms, f.driver_ms, f.server_ms)

    default, fast, faster = ours[1, 10], ours[1, 100], ours[0.25, 10]
    print()
    print("<!-- bench:indi_stream begin -->")
    print()
    print("| stream (3072 x 2048, traffic 30, %g s) | goal | indi_morvax_ccd | "
          "indi_simulator_ccd, same run | met |" % args.seconds)
    print("|---|---|---|---|---|")
    print("| frames received, time scale 1, cap 10 (INDI's default) | at least 9.5 fps | %s | %s "
          "| %s |" % (fps(default), fps(peer[10]), met(default[0] >= 9.5)))
    print("| frames received, time scale 1, cap 100 | the camera's %.2f fps (at least %.2f) | %s "
          "| %s | %s |" % (camera, camera * 0.95, fps(fast), fps(peer[100]),
                           met(fast[0] >= camera * 0.95)))
    print("| frames received, time scale 0.25, cap 10 | frames keep arriving | %s | - | %s |" %
          (fps(faster), met(faster[0] > 0)))
    print("| driver's peak memory, time scale 1, cap 10, against the peer's at cap 10 | "
          "at most 1.5 x | %.0f MiB (%.2f x) | %.0f MiB | %s |" %
          (default.peak, memory, peer[10].peak, met(memory <= 1.5)))
    for cap, figures in ((10, default), (100, fast)):
        print("| CPU a frame received, driver + indiserver, time scale 1, cap %d | reported | %s "
              "| %s | - |" % (cap, cpu(figures), cpu(peer[cap])))
    print()
    print("<!-- bench:indi_stream end -->")


def summary(values, offset=0):
    """Median and range of figures in ms; when they fall in two groups (a
    gap between neighbours of more than 20 ms and a third of the lower),
    each group's. `offset` is added to the figures shown, not to the ones
    grouped: the same groups from another starting point."""
    values = sorted(values)

    def one(group):
        return "median %.0f, range %.0f to %.0f" % (group[len(group) // 2] + offset,
                                                    group[0] + offset, group[-1] + offset)

    gaps = [values[i + 1] - values[i] for i in range(len(values) - 1)]
    if not gaps:
        return one(values)
    cut = gaps.index(max(gaps)) + 1
    if max(gaps) <= max(20, values[cut - 1] / 3):
        return one(values)
    low, high = values[:cut], values[cut:]
    return "two groups: %d of %d %s; %d of %d %s" % (len(low), len(values), one(low), len(high),
                                                      len(values), one(high))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("driver")
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--exposures", type=int, default=10)
    parser.add_argument("--only", choices=("stream", "record", "latency"),
                        help="one part's figures: the video stream, the recording, or the "
                             "exposure's image at the client")
    args = parser.parse_args()
    args.driver = os.path.abspath(args.driver)
    work = tempfile.mkdtemp(prefix="indi_bench_")
    try:
        for part, measure in (("stream", streaming), ("record", recording), ("latency", latency)):
            if args.only in (None, part):
                measure(args, work)
    finally:
        shutil.rmtree(work, True)


def recording(args, work):
    print()
    print("Recording through RECORD_STREAM at 3072 x 2048, 16 bits, %g s each "
          "(frames in the SER file)" % args.seconds)
    for traffic, exposure in ((0, 0.02), (30, 0.02)):
        folder = tempfile.mkdtemp(dir=work)
        scenario = os.path.join(folder, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"journal": "run.journal"}, f)
        server = Server(args.driver, "Morvax CCD", folder, {"MORVAX_SIM_SCENARIO": scenario})
        try:
            server.connect()
            server.change("CCD_CONTROLS.TRAFFIC=%d" % traffic)
            server.setprop("STREAMING_EXPOSURE.STREAMING_EXPOSURE_VALUE=%g" % exposure)
            path = record(server, args.seconds)
        finally:
            server.stop()
        count, width, height, depth, first, last, stamps = read_ser(path)
        os.remove(path)  # some 12 MB a frame
        first_no = indi.parse_stamp(first)["number"]
        last_no = indi.parse_stamp(last)["number"]
        produced = last_no - first_no + 1
        with open(os.path.join(folder, "run.journal")) as f:
            reads = [json.loads(line) for line in f if '"GetMORVAXLiveFrame"' in line]
        delivered = sum(1 for r in reads if r["result"] == 0)
        rate = (count - 1) / (stamps[-1] - stamps[0]) if len(stamps) > 1 else count / args.seconds
        print("  indi_morvax_ccd, traffic %3d, exposure %2.0f ms: %4d frames, %5.1f fps; camera "
              "made %d frames from the first recorded to the last (%d not recorded); "
              "%d live reads got a frame, %d found none" %
              (traffic, exposure * 1000, count, rate, produced, produced - count, delivered,
               len(reads) - delivered))

    folder = tempfile.mkdtemp(dir=work)
    server = Server("indi_simulator_ccd", "CCD Simulator", folder)
    try:
        server.setprop("SIMULATOR_SETTINGS.SIM_XRES;SIM_YRES=3072;2048")
        server.connect()
        server.setprop("STREAMING_EXPOSURE.STREAMING_EXPOSURE_VALUE=0.02")
        path = record(server, args.seconds)
        count, width, height, depth, _, _, stamps = read_ser(path)
        os.remove(path)
        rate = (count - 1) / (stamps[-1] - stamps[0]) if len(stamps) > 1 else count / args.seconds
        print("  indi_simulator_ccd, %d x %d, exposure 20 ms:    %4d frames, %5.1f fps" %
              (width, height, count, rate))
    finally:
        server.stop()


# Short: most of the time measured is the image's way from the camera to the
# client.
LATENCY_EXPOSURE = 0.01


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def latency(args, work):
    """Request to image at a client taking the BLOB, ours at traffic 30 and 0
    beside the camera's timing formula, INDI's simulator beside them."""
    exposure = LATENCY_EXPOSURE
    print()
    print("Exposure to image at a client taking the BLOB over its socket (UPLOAD_CLIENT), "
          "3072 x 2048, 16 bits, %d exposures of %g ms one after the other; ms after the "
          "exposure's end (the client's request plus the exposure)" %
          (args.exposures, exposure * 1000))
    tool = os.path.join(os.path.dirname(args.driver), "indi_blob_client")
    rows = []
    for traffic in (30, 0):
        model = camera_timing(width=3072, height=2048, exposure_us=round(exposure * 1e6),
                              traffic=traffic)
        folder = tempfile.mkdtemp(dir=work)
        scenario = os.path.join(folder, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({}, f)
        server = Server(args.driver, "Morvax CCD", folder, {"MORVAX_SIM_SCENARIO": scenario})
        try:
            server.connect()
            server.change("DEBUG.ENABLE=On")
            server.change("DEBUG_LEVEL.DBG_DEBUG=On")
            server.change("CCD_CONTROLS.TRAFFIC=%d" % traffic)
            mark = len(server.watcher.messages())
            client = blob_latency(server, exposure, args.exposures)
            library = library_latency(server, exposure, args.exposures, tool)
            pattern = r"read ([\d.]+) ms after the exposure's end, handed on ([\d.]+) ms later"
            deadline = time.monotonic() + TIMEOUT
            while time.monotonic() < deadline:
                timings = [t for t in (re.search(pattern, m)
                                       for m in server.watcher.messages()[mark:]) if t]
                if len(timings) >= args.exposures:
                    break
                time.sleep(0.01)
        finally:
            server.stop()
        # The driver's figures of the socket client's exposures (the first
        # `exposures` of its messages).
        timings = timings[:args.exposures]
        read = [float(t.group(1)) for t in timings]
        handed = [float(t.group(1)) + float(t.group(2)) for t in timings]
        rows.append(("indi_morvax_ccd, traffic %d" % traffic, model, client, library, read,
                     handed))
        print("  indi_morvax_ccd, traffic %2d (the camera's readout: %.1f ms):" %
              (traffic, model["readout_us"] / 1000))
        print_stages(read, handed, client, library)
    folder = tempfile.mkdtemp(dir=work)
    server = Server("indi_simulator_ccd", "CCD Simulator", folder)
    try:
        server.setprop("SIMULATOR_SETTINGS.SIM_XRES;SIM_YRES=3072;2048")
        server.connect()
        server.change("DEBUG.ENABLE=On")
        server.change("DEBUG_LEVEL.DBG_DEBUG=On")
        peer = blob_latency(server, exposure, args.exposures)
        peer_library = library_latency(server, exposure, args.exposures, tool)
    finally:
        server.stop()
    print("  indi_simulator_ccd, 3072 x 2048 (no readout: it draws its frame at the "
          "exposure's end):")
    print_stages(None, None, peer, peer_library)

    exposure_ms = exposure * 1000

    def request_to(values):
        return summary(values, exposure_ms)

    print()
    print("<!-- bench:indi_latency begin -->")
    print()
    print("| %g ms exposure, 3072 x 2048, 16 bits | goal | the camera's exposure + readout | "
          "request to image decoded by INDI's client library (INDI::BaseClient), ms | x model "
          "(median) | request to the BLOB's last byte at a socket client, ms | after the "
          "readout: driver + INDI's FITS + indiserver to the last byte (medians), ms | met |" %
          exposure_ms)
    print("|---|---|---|---|---|---|---|---|")
    for label, model, client, library, read, handed in rows:
        model_ms = model["single_frame_us"] / 1000
        ratio = (median(library) + exposure_ms) / model_ms
        driver = median(handed) - model["readout_us"] / 1000
        fits = median([c["fits"] for c in client]) - median(handed)
        server = median([c["last"] for c in client]) - median([c["fits"] for c in client])
        last = [c["last"] for c in client]
        print("| %s | at most 1.2 x the model (%.1f ms) | %.1f ms | %s | %.2f | %s (%.2f x) | "
              "%.1f + %.1f + %.1f | %s |" %
              (label, 1.2 * model_ms, model_ms, request_to(library), ratio, request_to(last),
               (median(last) + exposure_ms) / model_ms, driver, fits, server,
               "yes" if ratio <= 1.2 else "no"))
    server = median([c["last"] for c in peer]) - median([c["fits"] for c in peer])
    print("| indi_simulator_ccd, same run | - | - (no readout) | %s | - | %s | - + - + %.1f | - |" %
          (request_to(peer_library), request_to([c["last"] for c in peer]), server))
    print()
    print("<!-- bench:indi_latency end -->")


def print_stages(read, handed, client, library):
    """Each stage's median and range (two groups when they fall in two)."""
    if read:
        print("    frame read (the camera's readout) %s" % summary(read))
        print("    handed to INDI (ExposureComplete) %s; %.2f ms after the read at the median" %
              (summary(handed), median([h - r for h, r in zip(handed, read)])))
    made = [c["fits"] for c in client if c["fits"] == c["fits"]]
    if made:
        print("    INDI's FITS made in memory (its \"Uploading file\" at the client) %s" %
              summary(made))
    print("    the BLOB's first bytes at the client %s" % summary([c["first"] for c in client]))
    print("    its last byte at the client %s" % summary([c["last"] for c in client]))
    print("    decoded by the client (Python's binascii, %d bytes of FITS) %s" %
          (client[0]["bytes"], summary([c["decoded"] for c in client])))
    print("    the same exposures through INDI's client library (INDI::BaseClient), the BLOB "
          "decoded and handed over %s" % summary(library))


if __name__ == "__main__":
    indi.enter_namespaces()
    main()

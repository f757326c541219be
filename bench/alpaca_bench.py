"""Figures for morvax_alpaca over loopback, measured at the client: a full
3072 x 2048 16-bit frame as ImageBytes (GB/s) and as JSON ImageArray
(seconds), a property read (median, us), each through a lean client and
through the clients users run (requests on a kept session, and requests
opening a connection per call as the ASCOM Python client does), the time
from StartExposure to ImageReady against the camera's timing model, and the
server's memory across exposures and downloads (frame buffers). Figures,
not a test.

    alpaca_bench.py SERVER [--downloads N] [--reads N] [--exposures N]

Runs the server on the simulated camera, with no journal, in network and
PID namespaces of its own, like its tests, whose helpers it shares
(tests/alpaca/).
"""

import argparse
import http.client
import json
import os
import re
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "alpaca"))
import alpaca_test as alpaca  # noqa: E402
import requests  # noqa: E402
from sim_timing import camera_timing  # noqa: E402

FRAME_BYTES = 3072 * 2048 * 2


def host_pid(server):
    """The server's process id as /proc shows it (the host's: the bench's
    PID namespace has no /proc of its own)."""
    mark = ("MORVAX_SIM_SCENARIO=" + server.scenario_path).encode()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if mark in f.read().split(b"\0"):
                        return int(entry)
            except OSError:
                continue
    raise AssertionError("the server is not in /proc")


def rss_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def figure(line):
    """A line of the table that run-benchmarks.sh splices into BENCHMARKS.md
    (an indented block there)."""
    print("    " + line, flush=True)


def get(conn, path, headers=None):
    conn.request("GET", path, headers=headers or {})
    r = conn.getresponse()
    return r


class Lean:
    """A lean client on one kept connection: the request sent as is, the
    answer read by its Content-Length, which leaves out most of Python's
    own cost."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def value(self, method, path, form=""):
        """The answer's Value (None when it has none); raises on an error."""
        body = form.encode()
        self.sock.sendall(("%s %s HTTP/1.1\r\nHost: bench\r\nContent-Length: %d\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n\r\n"
                           % (method, path, len(body))).encode() + body)
        data = b""
        while b"\r\n\r\n" not in data:
            data += self.sock.recv(4096)
        head, answer = data.split(b"\r\n\r\n", 1)
        length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
        while len(answer) < length:
            answer += self.sock.recv(4096)
        parsed = json.loads(answer)
        assert parsed["ErrorNumber"] == 0, parsed
        return parsed.get("Value")

    def close(self):
        self.sock.close()


def percentiles(times):
    times = sorted(times)
    return 1e6 * statistics.median(times), 1e6 * times[len(times) * 99 // 100]


class RssSampler(threading.Thread):
    """The highest VmRSS seen while it runs, read every millisecond."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.done = pid, 0, threading.Event()

    def run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, rss_kib(self.pid, "VmRSS"))
            self.done.wait(0.001)

    def stop(self):
        self.done.set()
        self.join()
        return self.peak


def downloads(server, base, count):
    """ImageBytes of the current image through three clients, interleaved
    (one download of each in turn): {client: [GB/s]}."""
    frame = 44 + FRAME_BYTES
    url = "http://127.0.0.1:%d%simagearray" % (server.port, base)
    kept = http.client.HTTPConnection("127.0.0.1", server.port)
    buffer = bytearray(frame)
    session = requests.Session()
    accept = {"Accept": "application/imagebytes"}

    def lean(i):
        # From the request to the last byte, into a buffer of its own.
        r = get(kept, base + "imagearray?ClientTransactionID=%d" % i, accept)
        view, got = memoryview(buffer), 0
        while got < frame:
            n = r.readinto(view[got:])
            if not n:
                break
            got += n
        assert r.read() == b""
        return got

    def kept_session(i):
        r = session.get(url, params=dict(ClientID=1, ClientTransactionID=i), headers=accept,
                        timeout=alpaca.TIMEOUT)
        return len(r.content)

    def per_call(i):
        r = requests.get(url, params=dict(ClientID=1, ClientTransactionID=i), headers=accept,
                         timeout=alpaca.TIMEOUT)
        return len(r.content)

    clients = (("http.client, one kept connection, into a buffer of its own", lean),
               ("requests, one kept session", kept_session),
               ("requests, a connection per call (as the ASCOM Python client)", per_call))
    rates = {name: [] for name, _ in clients}
    for i in range(count):
        for name, fetch in clients:
            start = time.perf_counter()
            got = fetch(i + 1)
            elapsed = time.perf_counter() - start
            assert got == frame, (name, got)
            rates[name].append(frame / elapsed / 1e9)
    kept.close()
    session.close()
    return rates


def property_reads(server, base, count):
    """CameraState through four clients, interleaved (one read of each in
    turn): {client: [seconds]}."""
    path = base + "camerastate"
    url = "http://127.0.0.1:%d%s" % (server.port, path)
    lean = Lean(server.port)
    kept = http.client.HTTPConnection("127.0.0.1", server.port)
    session = requests.Session()

    def lean_read(i):
        return lean.value("GET", "%s?ClientID=1&ClientTransactionID=%d" % (path, i))

    def kept_read(i):
        r = get(kept, "%s?ClientID=1&ClientTransactionID=%d" % (path, i))
        return json.loads(r.read())["Value"]

    def session_read(i):
        return session.get(url, params=dict(ClientID=1, ClientTransactionID=i),
                           timeout=alpaca.TIMEOUT).json()["Value"]

    def per_call_read(i):
        return requests.get(url, params=dict(ClientID=1, ClientTransactionID=i),
                            timeout=alpaca.TIMEOUT).json()["Value"]

    clients = (("a lean client, one kept connection", lean_read),
               ("http.client, one kept connection", kept_read),
               ("requests, one kept session", session_read),
               ("requests, a connection per call (as the ASCOM Python client)", per_call_read))
    times = {name: [] for name, _ in clients}
    for i in range(count):
        for name, read in clients:
            start = time.perf_counter()
            value = read(i + 1)
            times[name].append(time.perf_counter() - start)
            assert value == 0, (name, value)
    lean.close()
    kept.close()
    session.close()
    return times


def exposure_to_ready(server, base, count, poll=0.0005):
    """StartExposure of 1 ms to the first ImageReady true, polled every
    `poll` s on a kept connection: [seconds], the exposure the camera took
    (us)."""
    lean = Lean(server.port)
    lean.value("PUT", base + "connected", "Connected=True&ClientID=1&ClientTransactionID=1")
    figures = []
    for i in range(count):
        start = time.perf_counter()
        lean.value("PUT", base + "startexposure", "Duration=0.001&Light=True&ClientID=1")
        while not lean.value("GET", base + "imageready?ClientID=1"):
            time.sleep(poll)
        figures.append(time.perf_counter() - start)
    exposure_us = round(lean.value("GET", base + "lastexposureduration?ClientID=1") * 1e6)
    lean.close()
    return figures, exposure_us


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--downloads", type=int, default=30)
    parser.add_argument("--reads", type=int, default=5000)
    parser.add_argument("--exposures", type=int, default=20)
    args = parser.parse_args()
    os.environ["ALPACA_SERVER"] = os.path.abspath(args.server)
    alpaca.enter_namespaces()
    base = "/api/v1/camera/0/"

    print("<!-- bench:alpaca begin -->")
    # The camera's journal, which writes a line for every call, is off: a
    # user's server has none.
    with alpaca.Server({"journal": None}) as server:
        pid = host_pid(server)
        before = rss_kib(pid, "VmRSS")
        c = server.client()
        c.put("connected", Connected=True)
        connected = rss_kib(pid, "VmRSS")
        c.expose()
        exposed = rss_kib(pid, "VmRSS")

        rates = downloads(server, base, args.downloads)
        for name, figures in rates.items():
            figure("ImageBytes, 3072 x 2048 x 16 bits (%.1f MB), %d downloads, %s: median %.2f "
                   "GB/s, min %.2f GB/s (goal >= 1 GB/s)"
                   % ((44 + FRAME_BYTES) / 1e6, len(figures), name,
                      statistics.median(figures), min(figures)))

        # JSON ImageArray: transfer, then transfer and parse; the server's
        # memory before the downloads, at its highest during them, after.
        conn = http.client.HTTPConnection("127.0.0.1", server.port)
        transfers, parsed = [], []
        json_before = rss_kib(pid, "VmRSS")
        sampler = RssSampler(pid)
        sampler.start()
        for i in range(5):
            start = time.perf_counter()
            body = get(conn, base + "imagearray?ClientTransactionID=%d" % i).read()
            transfers.append(time.perf_counter() - start)
            value = json.loads(body)["Value"]
            parsed.append(time.perf_counter() - start)
            assert len(value) == 3072 and len(value[0]) == 2048
        json_during = sampler.stop()
        json_after = rss_kib(pid, "VmRSS")
        conn.close()
        figure("JSON ImageArray of the same frame (%.1f MB of text): median %.2f s received, "
               "%.2f s received and parsed by Python's json (goal <= 2 s)"
               % (len(body) / 1e6, statistics.median(transfers), statistics.median(parsed)))

        for name, times in property_reads(server, base, args.reads).items():
            figure("CameraState, %d reads, %s: median %.0f us, 99th percentile %.0f us%s"
                   % ((len(times), name) + percentiles(times) +
                      (" (goal: median <= 200 us)" if name.startswith("a lean") else "",)))

        # Memory: exposures while slow downloads of the earlier images run.
        def slow_download():
            s = http.client.HTTPConnection("127.0.0.1", server.port)
            r = get(s, base + "imagearray", {"Accept": "application/imagebytes"})
            while r.read(1 << 20):
                time.sleep(0.01)
            s.close()

        threads = []
        for i in range(10):
            threads.append(threading.Thread(target=slow_download))
            threads[-1].start()
            time.sleep(0.05)
            c.expose()  # its image waits for the downloads of the last one
        for t in threads:
            t.join()
        peak = rss_kib(pid, "VmHWM")
        mib = 1024 * 1024
        frame = FRAME_BYTES / mib
        figure("Server memory (MiB): %.1f before connecting, %.1f connected (+%.1f: the SDK, the "
               "camera, its worker), %.1f after the first exposure (%.2f frames of %.1f MiB above "
               "connected)" % (before / 1024, connected / 1024, (connected - before) / 1024,
                               exposed / 1024, (exposed - connected) / 1024 / frame, frame))
        figure("Server memory (MiB): the JSON downloads %+.1f at their highest, %+.1f after "
               "them (their text pieces; %.1f before them)"
               % ((json_during - json_before) / 1024, (json_after - json_before) / 1024,
                  json_before / 1024))
        figure("Server memory (MiB): peak %.1f after %d exposures with slow downloads running: "
               "%.2f frames above connected, %.2f above the start (goal: at most two frame "
               "buffers)" % (peak / 1024, 10 + 1, (peak - connected) / 1024 / frame,
                             (peak - before) / 1024 / frame))

    # StartExposure to ImageReady in real time, against the camera's own
    # formula for one exposure and its readout (sim/timing_model.h).
    with alpaca.Server({"journal": None, "time_scale": 1}) as server:
        times, exposure_us = exposure_to_ready(server, base, args.exposures)
        model = camera_timing(width=3072, height=2048, exposure_us=exposure_us)
        modelled = model["single_frame_us"] / 1000
        times = sorted(1000 * t for t in times)
        figure("StartExposure (%.0f ms) to ImageReady, real time, %d exposures, ImageReady polled "
               "every 0.5 ms: median %.1f ms, range %.1f to %.1f ms, against the timing model's "
               "%.1f ms (exposure and readout at traffic %g): %.2f x"
               % (exposure_us / 1000, len(times), statistics.median(times), times[0], times[-1],
                  modelled, model["traffic"], statistics.median(times) / modelled))
    print("<!-- bench:alpaca end -->")


if __name__ == "__main__":
    main()

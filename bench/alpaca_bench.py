"""Figures for morvax_alpaca over loopback, measured at the client: a full
3072 x 2048 16-bit frame as ImageBytes (GB/s) and as JSON ImageArray
(seconds), a property read over a kept connection (median, us), and the
server's memory across exposures and downloads (frame buffers). Figures,
not a test.

    alpaca_bench.py SERVER [--downloads N] [--reads N]

Runs the server on the simulated camera in network and PID namespaces of
its own, like its tests, whose helpers it shares (tests/alpaca/).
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--downloads", type=int, default=30)
    parser.add_argument("--reads", type=int, default=5000)
    args = parser.parse_args()
    os.environ["ALPACA_SERVER"] = os.path.abspath(args.server)
    alpaca.enter_namespaces()

    print("<!-- bench:alpaca begin -->")
    with alpaca.Server() as server:
        base = "/api/v1/camera/0/"
        pid = host_pid(server)
        before = rss_kib(pid, "VmRSS")
        c = server.client()
        c.put("connected", Connected=True)
        connected = rss_kib(pid, "VmRSS")
        c.expose()
        exposed = rss_kib(pid, "VmRSS")
        conn = http.client.HTTPConnection("127.0.0.1", server.port)
        buffer = bytearray(44 + FRAME_BYTES)

        # ImageBytes on one kept connection: from the request to the last byte.
        rates = []
        for i in range(args.downloads):
            start = time.perf_counter()
            r = get(conn, base + "imagearray?ClientTransactionID=%d" % i,
                    {"Accept": "application/imagebytes"})
            view = memoryview(buffer)
            got = 0
            while got < len(buffer):
                n = r.readinto(view[got:])
                if not n:
                    break
                got += n
            elapsed = time.perf_counter() - start
            assert got == len(buffer) and r.read() == b"", got
            rates.append(len(buffer) / elapsed / 1e9)
        figure("ImageBytes, 3072 x 2048 x 16 bits (%.1f MB), %d downloads on one connection: "
              "median %.2f GB/s, min %.2f GB/s (goal >= 1 GB/s)"
              % (len(buffer) / 1e6, len(rates), statistics.median(rates), min(rates)))

        # JSON ImageArray: transfer, then transfer and parse.
        transfers, parsed = [], []
        for i in range(5):
            start = time.perf_counter()
            body = get(conn, base + "imagearray?ClientTransactionID=%d" % i).read()
            transfers.append(time.perf_counter() - start)
            value = json.loads(body)["Value"]
            parsed.append(time.perf_counter() - start)
            assert len(value) == 3072 and len(value[0]) == 2048
        json_before = rss_kib(pid, "VmRSS")
        figure("JSON ImageArray of the same frame (%.1f MB of text): median %.2f s received, "
              "%.2f s received and parsed by Python's json (goal <= 2 s)"
              % (len(body) / 1e6, statistics.median(transfers), statistics.median(parsed)))
        json_after = rss_kib(pid, "VmRSS")

        # A property read on a kept connection: through http.client, and
        # through a lean client (the request sent as is, the answer read by
        # its Content-Length), which leaves out most of Python's own cost.
        def percentiles(times):
            times.sort()
            return 1e6 * statistics.median(times), 1e6 * times[len(times) * 99 // 100]

        times = []
        for i in range(args.reads):
            start = time.perf_counter()
            r = get(conn, base + "camerastate?ClientTransactionID=%d" % i)
            r.read()
            times.append(time.perf_counter() - start)
        figure("CameraState on one kept connection, %d reads through http.client: median %.0f us, "
              "99th percentile %.0f us" % ((len(times),) + percentiles(times)))
        lean = socket.create_connection(("127.0.0.1", server.port))
        lean.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        times = []
        for i in range(args.reads):
            request = ("GET %scamerastate?ClientTransactionID=%d HTTP/1.1\r\nHost: bench\r\n\r\n"
                       % (base, i)).encode()
            start = time.perf_counter()
            lean.sendall(request)
            data = b""
            while b"\r\n\r\n" not in data:
                data += lean.recv(4096)
            head, body = data.split(b"\r\n\r\n", 1)
            length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
            while len(body) < length:
                body += lean.recv(4096)
            times.append(time.perf_counter() - start)
            assert json.loads(body)["Value"] == 0
        lean.close()
        figure("CameraState on one kept connection, %d reads through a lean client: median %.0f "
              "us, 99th percentile %.0f us (goal: median <= 200 us)"
              % ((len(times),) + percentiles(times)))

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
        figure("Server memory (MiB): the JSON downloads +%.1f (their text pieces); peak %.1f "
               "after %d exposures with slow downloads running: %.2f frames above connected, "
               "%.2f above the start (goal: at most two frame buffers)"
               % ((json_after - json_before) / 1024, peak / 1024, 10 + 1,
                  (peak - connected) / 1024 / frame, (peak - before) / 1024 / frame))
        conn.close()
    print("<!-- bench:alpaca end -->")


if __name__ == "__main__":
    main()

"""morvax_alpaca driven by an Alpaca client written here from the protocol
(python3-requests), on the simulated camera with a journal.

The script re-executes itself in network and PID namespaces of its own
(unshare): only loopback is up, so discovery's broadcast stays inside, and
every server it starts ends with it.  Each server picks a free port
(--port 0) and says it on its first line.

Environment: ALPACA_SERVER (the program), LD_LIBRARY_PATH (the wrapper and
the simulated camera), ALPACA_VERSION (the project's version),
ALPACA_EMULATOR (optional: a launcher such as wine-run.sh, for the Windows
program), ALPACA_SANITIZED (set when the server is built with sanitizers),
ALPACA_CHROMIUM (optional: the browser of the setup page's test),
ALPACA_ARTEFACTS (where the screenshot is kept), ALPACA_PREVIEW (set when the
server has the setup page's preview).
"""

import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

import numpy
import requests

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import namespaces  # noqa: E402
from frame_stamp import parse_stamp  # noqa: E402
from mosaic_pixels import mosaic_cases, pattern_of_pixels, site_medians  # noqa: E402
from journal_time import utc_us  # noqa: E402

TIMEOUT = 60.0
HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data")
EMULATOR = os.environ.get("ALPACA_EMULATOR", "")

NOT_IMPLEMENTED, INVALID_VALUE, VALUE_NOT_SET = 0x400, 0x401, 0x402
NOT_CONNECTED, INVALID_OPERATION, ACTION_NOT_IMPLEMENTED = 0x407, 0x40B, 0x40C
# ICameraV4: the server serves Connect, Disconnect, Connecting, DeviceState.
INTERFACE_VERSION = 4
# What DeviceState may list, as the interface names them.
OPERATIONAL = ("CameraState", "CCDTemperature", "CoolerPower", "HeatSinkTemperature",
               "ImageReady", "IsPulseGuiding", "PercentCompleted")


def enter_namespaces():
    # Wine's server, which makes a Windows program's sockets, lives outside
    # any namespace the test could make: under wine the servers listen on
    # this machine's loopback, on free ports (discovery's too).
    if not EMULATOR:
        namespaces.enter_namespaces()


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class AlpacaError(Exception):
    def __init__(self, number, message):
        super().__init__("0x%X %s" % (number, message))
        self.number, self.message = number, message


class Client:
    """An Alpaca client on one kept connection."""

    def __init__(self, base, device=0, client_id=7):
        self.base, self.device, self.client_id = base, device, client_id
        self.session = requests.Session()
        self.transaction = 0

    def url(self, member):
        return "%sapi/v1/camera/%d/%s" % (self.base, self.device, member)

    def _check(self, response, transaction):
        assert response.status_code == 200, (response.status_code, response.text)
        body = response.json()
        assert body["ClientTransactionID"] == transaction, body
        assert body["ServerTransactionID"] > 0, body
        if body["ErrorNumber"]:
            assert body["ErrorMessage"], body
            raise AlpacaError(body["ErrorNumber"], body["ErrorMessage"])
        assert body["ErrorMessage"] == "", body
        return body

    def get(self, member, **params):
        self.transaction += 1
        params.update(ClientID=self.client_id, ClientTransactionID=self.transaction)
        r = self.session.get(self.url(member), params=params, timeout=TIMEOUT)
        return self._check(r, self.transaction)["Value"]

    def put(self, member, **params):
        self.transaction += 1
        params.update(ClientID=self.client_id, ClientTransactionID=self.transaction)
        r = self.session.put(self.url(member), data=params, timeout=TIMEOUT)
        body = self._check(r, self.transaction)
        assert "Value" not in body, body

    def error_of(self, method, member, **params):
        try:
            getattr(self, method)(member, **params)
        except AlpacaError as e:
            return e.number
        return 0

    def expose(self, duration=0.001, light=True):
        self.put("startexposure", Duration=duration, Light=light)
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if self.get("imageready"):
                return
            if self.get("camerastate") == 5:
                raise AssertionError("the exposure failed")
            time.sleep(0.005)
        raise AssertionError("no image after %s s" % TIMEOUT)

    def image_bytes(self):
        """ImageArray as ImageBytes: (header fields, columns as lists)."""
        self.transaction += 1
        r = self.session.get(self.url("imagearray"),
                             params=dict(ClientTransactionID=self.transaction),
                             headers={"Accept": "application/imagebytes"}, timeout=TIMEOUT)
        assert r.status_code == 200, r.text
        assert r.headers["Content-Type"] == "application/imagebytes", r.headers
        data = r.content
        header = struct.unpack("<11i", data[:44])
        (version, error, client, server, start, element, transmission, rank, d1, d2,
         d3) = header
        self_check = dict(version=version, error=error, client=client, server=server,
                          start=start, element=element, transmission=transmission, rank=rank,
                          x=d1, y=d2, planes=d3)
        assert client == self.transaction, self_check
        if error:
            raise AlpacaError(error, data[44:].decode("utf-8"))
        assert (version, start, element, rank, d3) == (1, 44, 2, 2, 0), self_check
        size = {8: 2, 6: 1}[transmission]
        pixels = data[44:]
        assert len(pixels) == d1 * d2 * size, (len(pixels), self_check)
        fmt = "<%d%s" % (d2, "H" if size == 2 else "B")
        columns = [list(struct.unpack_from(fmt, pixels, x * d2 * size)) for x in range(d1)]
        return self_check, columns

    def image_json(self):
        value = self.get("imagearray")
        return value

    def image_json_error(self):
        """The message of ImageArray's failure."""
        try:
            self.get("imagearray")
        except AlpacaError as e:
            return e.message
        raise AssertionError("ImageArray did not fail")

    @staticmethod
    def stamp_of(columns, bits=16):
        """The stamp from an image indexed [x][y]: row 0's first samples."""
        if bits == 8:
            return parse_stamp(bytes(columns[x][0] for x in range(32)))
        return parse_stamp(b"".join(struct.pack("<H", columns[x][0]) for x in range(16)))


class StartFailure(Exception):
    def __init__(self, status, output):
        super().__init__("the server did not start (%s): %r" % (status, output))
        self.status, self.output = status, output


class Server:
    """morvax_alpaca on a free port, on a scenario of its own."""

    def __init__(self, scenario=None, args=(), launcher=()):
        self.dir = tempfile.mkdtemp(prefix="alpaca_test_")
        merged = {"time_scale": 0, "journal": "journal.jsonl"}
        merged.update(scenario or {})
        # None leaves a key out: {"journal": None} runs with no journal.
        merged = {key: value for key, value in merged.items() if value is not None}
        self.scenario_path = os.path.join(self.dir, "scenario.json")
        with open(self.scenario_path, "w") as f:
            json.dump(merged, f)
        env = dict(os.environ, MORVAX_SIM_SCENARIO=self.scenario_path)
        self.discovery_port = free_udp_port() if EMULATOR else 32227
        command = [os.environ["ALPACA_SERVER"], "--port", "0",
                   "--discovery-port", str(self.discovery_port)] + list(args)
        command = list(launcher) + command
        if EMULATOR:
            command = [EMULATOR] + command
        # A launcher reads what to do from a pipe.
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.PIPE if launcher else None,
                                        env=env, cwd=self.dir, text=True)
        line = self.process.stdout.readline()
        # --bind 0.0.0.0 (or ::) says so in its URL; the tests reach it on
        # loopback.
        match = re.search(r"http://(127\.0\.0\.1|0\.0\.0\.0|\[::1?\]):(\d+)/", line)
        if not match:
            self.process.kill()
            status = self.process.wait(timeout=TIMEOUT)
            error = self.process.stderr.read()
            self.process.stdout.close()
            self.process.stderr.close()
            shutil.rmtree(self.dir, ignore_errors=True)
            raise StartFailure(status, line + error)
        self.port = int(match.group(2))
        host = "[::1]" if match.group(1).startswith("[") else "127.0.0.1"
        self.base = "http://%s:%d/" % (host, self.port)

    def client(self, device=0):
        return Client(self.base, device)

    def journal(self):
        with open(os.path.join(self.dir, "journal.jsonl")) as f:
            return [json.loads(line) for line in f if line.strip()]

    def ops(self):
        return [entry["op"] for entry in self.journal()]

    def stop(self, sig=signal.SIGTERM):
        """Stops the server; its exit status (its standard error kept)."""
        if self.process.poll() is None:
            if EMULATOR:
                self.process.kill()  # wine has no SIGTERM for a Windows program
            else:
                self.process.send_signal(sig)
        if self.process.stdout.closed:
            return self.process.returncode
        _, self.stderr = self.process.communicate(timeout=TIMEOUT)
        return self.process.returncode

    def close(self):
        """Stops the server, which must end as it should: exit status 0 and
        nothing from a sanitizer."""
        try:
            status = self.stop()
            if not EMULATOR:
                assert status == 0 and "Sanitizer" not in self.stderr, (status, self.stderr)
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def raw_request(port, data, read_until_close=True, timeout=10.0):
    """Sends bytes on a connection of its own; what came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
                if not read_until_close:
                    break
        except socket.timeout:
            pass
        return b"".join(chunks)


def read_png(data):
    """An 8-bit grey or RGB PNG as written by a PNG encoder: (colour type,
    array [y][x] or [y][x][channel])."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:8]
    at, idat, header = 8, [], None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        at += 12 + length
    width, height, depth, colour_type, _, _, interlace = header
    assert depth == 8 and colour_type in (0, 2) and interlace == 0, header
    channels = 3 if colour_type == 2 else 1
    stride = width * channels
    raw = zlib.decompress(b"".join(idat))
    assert len(raw) == height * (stride + 1), (len(raw), header)
    rows = numpy.zeros((height, stride), dtype=numpy.int64)
    previous = numpy.zeros(stride, dtype=numpy.int64)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], numpy.frombuffer(line[1:], dtype=numpy.uint8).astype(numpy.int64)
        if kind == 2:
            row = (row + previous) % 256
        elif kind in (1, 3, 4):
            out = row.copy()
            for i in range(stride):
                a = out[i - channels] if i >= channels else 0
                b = previous[i]
                c = previous[i - channels] if i >= channels else 0
                if kind == 1:
                    guess = a
                elif kind == 3:
                    guess = (a + b) // 2
                else:
                    pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                    guess = a if pa <= pb and pa <= pc else b if pb <= pc else c
                out[i] = (out[i] + guess) % 256
            row = out
        else:
            assert kind == 0, "row filter %d" % kind
        rows[y] = previous = row
    return colour_type, rows.reshape(height, width, channels) if channels == 3 else rows


def ended_in_order(ops):
    """Cancelled, then closed and released: the read the close ended may be
    journaled after the close, as each call is when it returns."""
    if "CancelMORVAXExposingAndReadout" not in ops or ops[-1] != "ReleaseMORVAXResource":
        return False
    cancel = len(ops) - 1 - ops[::-1].index("CancelMORVAXExposingAndReadout")
    tail = [op for op in ops[cancel + 1:-1] if op != "GetMORVAXSingleFrame"]
    return tail in (["CloseMORVAX"], ["CancelMORVAXExposingAndReadout", "CloseMORVAX"])


def wait_for_state(client, state):
    """Waits until the camera is in `state` (CameraState)."""
    deadline = time.monotonic() + TIMEOUT
    while client.get("camerastate") != state:
        assert time.monotonic() < deadline, "never in state %d" % state
        time.sleep(0.01)


def status_of(response):
    match = re.match(rb"HTTP/1\.[01] (\d{3})", response)
    return int(match.group(1)) if match else None


class ManagementTest(unittest.TestCase):
    def test_management_and_unique_ids(self):
        ids = []
        for _ in range(2):
            with Server({"camera_count": 2}) as server:
                s = requests.Session()
                r = s.get(server.base + "management/apiversions", params={"ClientTransactionID": 3})
                self.assertEqual(r.json()["Value"], [1])
                self.assertEqual(r.json()["ClientTransactionID"], 3)
                d = s.get(server.base + "management/v1/description").json()["Value"]
                self.assertEqual(d["ServerName"], "morvax_alpaca")
                self.assertEqual(d["ManufacturerVersion"], os.environ["ALPACA_VERSION"])
                for key in ("Manufacturer", "Location"):
                    self.assertIn(key, d)
                devices = s.get(server.base + "management/v1/configureddevices").json()["Value"]
                self.assertEqual([x["DeviceNumber"] for x in devices], [0, 1])
                self.assertEqual({x["DeviceType"] for x in devices}, {"Camera"})
                ids.append([x["UniqueID"] for x in devices])
                self.assertEqual(len(set(ids[-1])), 2, ids)
                for u in ids[-1]:
                    self.assertRegex(u, r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                        r"[0-9a-f]{12}$")
                # The second camera is a device of its own.
                second = server.client(1)
                second.put("connected", Connected=True)
                self.assertEqual(second.get("name"), "Morvax camera MVX-SIM-0002")
                self.assertFalse(server.client(0).get("connected"))
        self.assertEqual(ids[0], ids[1], "UniqueID changed across a restart")

    def test_device_numbers_stay_with_the_cameras_when_the_scan_order_changes(self):
        # Numbered by sorted identifier: "ZZ-CAM", the scan's camera 0, last.
        expected = ["MVX-SIM-0002", "MVX-SIM-0003", "ZZ-CAM"]
        seen = []
        for order in ("forward", "reversed", "forward"):
            with Server({"camera_count": 3, "camera_id": "ZZ-CAM", "scan_order": order}) as server:
                devices = requests.get(server.base + "management/v1/configureddevices",
                                       timeout=TIMEOUT).json()["Value"]
                self.assertEqual([x["DeviceNumber"] for x in devices], [0, 1, 2], order)
                self.assertEqual([x["DeviceName"] for x in devices],
                                 ["Morvax camera " + i for i in expected], order)
                seen.append([(x["DeviceNumber"], x["UniqueID"]) for x in devices])
                # Device 0 opens the camera it names.
                first = server.client(0)
                first.put("connected", Connected=True)
                self.assertEqual(first.get("name"), "Morvax camera " + expected[0])
                opened = [e["args"]["id"] for e in server.journal() if e["op"] == "OpenMORVAX"]
                self.assertEqual(opened, [expected[0]], order)
        self.assertEqual(seen[0], seen[1], "a reversed scan renumbered the cameras")
        self.assertEqual(seen[0], seen[2])

    def test_setup_pages_are_html(self):
        with Server() as server:
            for path in ("setup", "setup/v1/camera/0/setup"):
                r = requests.get(server.base + path, timeout=TIMEOUT)
                self.assertEqual(r.status_code, 200)
                self.assertTrue(r.headers["Content-Type"].startswith("text/html"))
                self.assertIn("MVX-SIM-0001", r.text)
                # No image yet, and no image element: a broken-image bar.
                self.assertNotIn("<img", r.text)
                # Offline: nothing is fetched from another host.
                self.assertIsNone(re.search(r"(src|href)=\"(https?:)?//", r.text), r.text)


class DiscoveryTest(unittest.TestCase):
    """Discovery listens where HTTP does: on 127.0.0.1 (the default) it
    answers this machine's probes (sent to 127.0.0.1, or broadcast on
    loopback) and nothing sent elsewhere; only --bind 0.0.0.0 answers every
    network's broadcasts (inside the namespace, where only lo exists; never
    under wine, whose servers listen on this machine)."""

    @staticmethod
    def probe(port, address, message=b"alpacadiscovery1", timeout=0.5):
        """The answer to a probe, or None when none came within timeout."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            s.settimeout(timeout)
            s.sendto(message, (address, port))
            try:
                data, _ = s.recvfrom(1024)
            except socket.timeout:
                return None
            return json.loads(data)

    def test_discovery_follows_the_bind_address(self):
        # (server arguments, address probed, message, answered)
        cases = [
            ((), "127.0.0.1", b"alpacadiscovery1", True),
            ((), "127.0.0.1", b"alpacadiscovery2", False),
            ((), "127.0.0.2", b"alpacadiscovery1", False),
        ]
        if not EMULATOR:
            cases += [
                ((), "127.255.255.255", b"alpacadiscovery1", True),
                ((), "127.255.255.255", b"alpacadiscovery2", False),
                (("--bind", "0.0.0.0"), "127.255.255.255", b"alpacadiscovery1", True),
                (("--bind", "0.0.0.0"), "127.0.0.2", b"alpacadiscovery1", True),
                (("--bind", "0.0.0.0"), "127.255.255.255", b"alpacadiscovery2", False),
            ]
        # One server at a time, so that each answer is its own.
        for group in dict.fromkeys(args for args, *_ in cases):
            with Server(args=group) as server:
                for args, address, message, answered in cases:
                    if args != group:
                        continue
                    with self.subTest(args=args, address=address, message=message):
                        # An answer comes at once; a missing one is waited for.
                        reply = self.probe(server.discovery_port, address, message,
                                           timeout=10 if answered else 0.5)
                        self.assertEqual(reply,
                                         {"AlpacaPort": server.port} if answered else None)

    @unittest.skipIf(EMULATOR, "wine's sockets are outside the namespace")
    def test_ipv6_discovery(self):
        # The multicast group on an interface that takes multicasts (a veth
        # pair of the namespace's own: loopback delivers none), and unicast
        # to ::1 on --bind ::1.
        made = subprocess.run("ip link add mvxa type veth peer name mvxb && "
                              "ip link set mvxa up && ip link set mvxb up && "
                              "ip -6 addr add fd00:a1::1/64 dev mvxa nodad",
                              shell=True, capture_output=True, text=True)
        if made.returncode:
            self.skipTest("no veth pair in this namespace: " + made.stderr)
        try:
            index = socket.if_nametoindex("mvxa")
            group = ("ff12::a1:9aca", None, 0, index)
            # (server arguments, address probed, message, answered)
            cases = [(("--bind", "::"), group, b"alpacadiscovery1", True),
                     (("--bind", "::"), group, b"alpacadiscovery2", False),
                     (("--bind", "::1"), ("::1", None, 0, 0), b"alpacadiscovery1", True)]
            for args, address, message, answered in cases:
                with self.subTest(args=args, address=address[0], message=message), \
                        Server(args=args) as server:
                    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
                        s.bind(("::", 0))
                        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
                        s.settimeout(10 if answered else 0.5)
                        s.sendto(message, (address[0], server.discovery_port) + address[2:])
                        try:
                            reply = json.loads(s.recvfrom(1024)[0])
                        except socket.timeout:
                            reply = None
                    self.assertEqual(reply, {"AlpacaPort": server.port} if answered else None)
                    if answered:  # and HTTP is on IPv6 too (http.client: requests
                        # decided at its import, before loopback was up, that
                        # there is no IPv6)
                        conn = http.client.HTTPConnection("::1", server.port, timeout=TIMEOUT)
                        try:
                            conn.request("GET", "/management/apiversions")
                            self.assertEqual(json.loads(conn.getresponse().read())["Value"], [1])
                        finally:
                            conn.close()
        finally:
            subprocess.run(["ip", "link", "del", "mvxa"], capture_output=True)

    def test_a_second_server_on_the_discovery_port_says_so(self):
        # It would take the first one's unicast probes: refused at its start.
        with Server() as first:
            for args in ((),) if EMULATOR else ((), ("--bind", "0.0.0.0")):
                with self.subTest(args=args):
                    try:
                        second = Server(args=args + ("--discovery-port",
                                                     str(first.discovery_port)))
                    except StartFailure as refused:
                        self.assertNotEqual(refused.status, 0)
                        self.assertIn("cannot listen for discovery", refused.output)
                        self.assertIn("another Alpaca server", refused.output)
                    else:
                        second.close()
                        self.fail("a second server shares the discovery port")
            self.assertEqual(self.probe(first.discovery_port, "127.0.0.1", timeout=10),
                             {"AlpacaPort": first.port})


class ProtocolTest(unittest.TestCase):
    """Malformed requests are HTTP 400 with a reason; device failures are
    HTTP 200 with ASCOM's error numbers."""

    def test_malformed_requests(self):
        cases = [
            ("get", "api/v1/camera/1/name", {}, "no camera device 1"),
            ("get", "api/v1/camera/x/name", {}, "no camera device"),
            ("get", "api/v1/telescope/0/name", {}, "cameras only"),
            ("get", "api/v1/camera/0/nosuchmember", {}, "no such member"),
            ("get", "api/v1/camera/0/startexposure", {}, "GET is not"),
            ("put", "api/v1/camera/0/cameraxsize", {}, "PUT is not"),
            ("put", "api/v1/camera/0/connected", {}, "missing parameter Connected"),
            ("put", "api/v1/camera/0/connected", {"Connected": "yes"}, "not True or False"),
            ("get", "api/v1/camera/0/name", {"ClientTransactionID": "-1"}, "unsigned"),
            ("get", "api/v1/camera/0/name", {"ClientTransactionID": "4294967296"}, "unsigned"),
            ("get", "api/v1/camera/0/name", {"ClientID": "abc"}, "not an integer"),
        ]
        with Server() as server:
            s = requests.Session()
            for method, path, params, reason in cases:
                with self.subTest(path=path, params=params):
                    if method == "get":
                        r = s.get(server.base + path, params=params, timeout=TIMEOUT)
                    else:
                        r = s.put(server.base + path, data=params, timeout=TIMEOUT)
                    self.assertEqual(r.status_code, 400, r.text)
                    self.assertIn(reason, r.text)
            c = server.client()
            c.put("connected", Connected=True)
            for params, reason in [({"Duration": "abc", "Light": "true"}, "not a number"),
                                   ({"Duration": "nan", "Light": "true"}, "not a number"),
                                   ({"Light": "true"}, "missing parameter Duration"),
                                   ({"Duration": "1"}, "missing parameter Light")]:
                with self.subTest(params=params):
                    r = s.put(c.url("startexposure"), data=params, timeout=TIMEOUT)
                    self.assertEqual(r.status_code, 400, r.text)
                    self.assertIn(reason, r.text)
            self.assertEqual(c.get("camerastate"), 0, "a refused start changed the state")

    def test_a_port_in_use_or_a_bad_address_is_said(self):
        with Server() as server:
            for args, said in [(("--port", str(server.port)), "cannot listen on 127.0.0.1 port"),
                               (("--bind", "no.such.address"), "cannot listen on no.such.address"),
                               (("--port", "70000"), "bad argument --port")]:
                with self.subTest(args=args):
                    command = [os.environ["ALPACA_SERVER"]] + list(args) + ["--no-discovery"]
                    if EMULATOR:
                        command = [EMULATOR] + command
                    done = subprocess.run(command, capture_output=True, text=True,
                                          timeout=TIMEOUT, env=dict(
                                              os.environ,
                                              MORVAX_SIM_SCENARIO=server.scenario_path))
                    self.assertNotEqual(done.returncode, 0)
                    self.assertIn(said, done.stderr)
            # The first server still serves.
            self.assertEqual(server.client().get("interfaceversion"), INTERFACE_VERSION)

    def test_key_and_route_casing(self):
        # GET query keys in any case; PUT form keys as the interface spells
        # them (a ClientID or ClientTransactionID in another casing is not
        # one: ignored); routes in lower case.
        # (method, route, parameters, HTTP status, ClientTransactionID echoed)
        cases = [
            ("put", "camera/0/connected", {"connected": "true"}, 400, None),
            ("put", "camera/0/binx", {"bINx": "1"}, 400, None),
            ("put", "camera/0/startexposure", {"dURATION": "1", "Light": "true"}, 400, None),
            ("put", "camera/0/startexposure", {"Duration": "1", "light": "true"}, 400, None),
            ("put", "camera/0/Connected", {"Connected": "true"}, 400, None),
            ("get", "CAMERA/0/description", {}, 400, None),
            ("get", "Camera/0/description", {}, 400, None),
            ("get", "camera/0/Description", {}, 400, None),
            ("get", "camera/0/connected", {"clientid": "abc"}, 400, None),
            ("get", "camera/0/connected", {"CLIENTTRANSACTIONID": "4294967295"}, 200, 4294967295),
            ("get", "camera/0/connected", {"clienttransactionid": "5"}, 200, 5),
            ("put", "camera/0/connected",
             {"Connected": "true", "clienttransactionid": "9", "clientid": "abc"}, 200, 0),
            ("put", "camera/0/connected", {"Connected": "TRUE", "ClientTransactionID": "9"},
             200, 9),
        ]
        with Server() as server:
            s = requests.Session()
            for method, route, params, status, echoed in cases:
                with self.subTest(method=method, route=route, params=params):
                    url = server.base + "api/v1/" + route
                    if method == "get":
                        r = s.get(url, params=params, timeout=TIMEOUT)
                    else:
                        r = s.put(url, data=params, timeout=TIMEOUT)
                    self.assertEqual(r.status_code, status, r.text)
                    if status == 200:
                        self.assertEqual(r.json()["ClientTransactionID"], echoed)
                        self.assertEqual(r.json()["ErrorNumber"], 0)
                    else:
                        self.assertTrue(r.text.strip())
            for prefix in ("API/v1/camera/0/", "api/V1/camera/0/"):
                r = s.get(server.base + prefix + "name", timeout=TIMEOUT)
                self.assertEqual(r.status_code, 400, prefix)
            self.assertTrue(server.client().get("connected"))
            first = s.get(server.base + "api/v1/camera/0/connected").json()
            second = s.get(server.base + "api/v1/camera/0/connected").json()
            self.assertGreater(second["ServerTransactionID"], first["ServerTransactionID"])

    def test_not_connected_and_not_implemented(self):
        with Server() as server:
            c = server.client()
            for member in ("cameraxsize", "camerastate", "ccdtemperature", "gain", "imagearray",
                           "binx", "readoutmodes"):
                with self.subTest(member=member):
                    self.assertEqual(c.error_of("get", member), NOT_CONNECTED)
            self.assertEqual(c.error_of("put", "startexposure", Duration=1, Light=True),
                             NOT_CONNECTED)
            # What needs no connection.
            self.assertEqual(c.get("interfaceversion"), INTERFACE_VERSION)
            self.assertEqual(c.get("driverversion"), os.environ["ALPACA_VERSION"])
            self.assertEqual(c.get("supportedactions"), [])
            self.assertFalse(c.get("connected"))
            c.put("connected", Connected=True)
            for method, member, params in [
                ("get", "coolerpower", {}), ("get", "electronsperadu", {}),
                ("get", "fullwellcapacity", {}), ("get", "gains", {}), ("get", "offsets", {}),
                ("get", "heatsinktemperature", {}), ("get", "fastreadout", {}),
                ("get", "bayeroffsetx", {}), ("get", "ispulseguiding", {}),
                ("put", "stopexposure", {}),
                ("put", "pulseguide", {"Direction": 0, "Duration": 1}),
                ("put", "commandblind", {"Command": "x", "Raw": "false"}),
            ]:
                with self.subTest(member=member):
                    self.assertEqual(c.error_of(method, member, **params), NOT_IMPLEMENTED)
            self.assertEqual(c.error_of("put", "action", Action="x", Parameters=""),
                             ACTION_NOT_IMPLEMENTED)


# ICameraV4's members as the interface names them: the methods (PUT only),
# the properties a client may set (GET and PUT); every other one is read
# only (GET).
INTERFACE_METHODS = {"Action", "CommandBlind", "CommandBool", "CommandString", "Connect",
                     "Disconnect", "AbortExposure", "PulseGuide", "StartExposure", "StopExposure"}
INTERFACE_SETTABLE = {"Connected", "BinX", "BinY", "CoolerOn", "FastReadout", "Gain", "NumX",
                      "NumY", "Offset", "ReadoutMode", "SetCCDTemperature", "StartX", "StartY",
                      "SubExposureDuration"}
INTERFACE_READ_ONLY = {
    "Connecting", "Description", "DeviceState", "DriverInfo", "DriverVersion",
    "InterfaceVersion", "Name", "SupportedActions", "BayerOffsetX", "BayerOffsetY", "CameraState",
    "CameraXSize", "CameraYSize", "CanAbortExposure", "CanAsymmetricBin", "CanFastReadout",
    "CanGetCoolerPower", "CanPulseGuide", "CanSetCCDTemperature", "CanStopExposure",
    "CCDTemperature", "CoolerPower", "ElectronsPerADU", "ExposureMax", "ExposureMin",
    "ExposureResolution", "FullWellCapacity", "GainMax", "GainMin", "Gains", "HasShutter",
    "HeatSinkTemperature", "ImageArray", "ImageArrayVariant", "ImageReady", "IsPulseGuiding",
    "LastExposureDuration", "LastExposureStartTime", "MaxADU", "MaxBinX", "MaxBinY", "OffsetMax",
    "OffsetMin", "Offsets", "PercentCompleted", "PixelSizeX", "PixelSizeY", "ReadoutModes",
    "SensorName", "SensorType"}


def served_members():
    """The server's own member table (morvax_alpaca --list-members)."""
    command = [os.environ["ALPACA_SERVER"], "--list-members"]
    if EMULATOR:
        command = [EMULATOR] + command
    done = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT, check=True)
    return json.loads(done.stdout)


class ProtocolWalkTest(unittest.TestCase):
    """Alpaca's protocol rules, as ConformU checks them, over every member
    the server's own table lists: its GET and PUT, key casing, bad client
    numbers, bad routes, other HTTP methods."""

    SAMPLES = {"integer": "1", "real": "0.5", "boolean": "true", "text": "x"}
    UNPARSABLE = {"integer": "1.5", "real": "abc", "boolean": "yes", "text": None}

    @classmethod
    def setUpClass(cls):
        cls.members = served_members()

    def test_the_table_is_the_interface(self):
        names = {m["Name"] for m in self.members}
        self.assertEqual(len(names), len(self.members))
        self.assertEqual(names, INTERFACE_METHODS | INTERFACE_SETTABLE | INTERFACE_READ_ONLY)
        for m in self.members:
            with self.subTest(member=m["Name"]):
                self.assertEqual(m["Route"], m["Name"].lower())
                self.assertEqual((m["Get"], m["Put"]),
                                 (m["Name"] not in INTERFACE_METHODS,
                                  m["Name"] not in INTERFACE_READ_ONLY))
                if m["Name"] in INTERFACE_SETTABLE:
                    # A property's setter takes the property's own name.
                    self.assertEqual([p["Name"] for p in m["Parameters"]], [m["Name"]])
                self.assertEqual(m["Operational"], m["Name"] in OPERATIONAL)

    def check_answer(self, r, transaction, value):
        """A device answer: HTTP 200, JSON in Alpaca's shape."""
        self.assertEqual(r.status_code, 200, r.text)
        self.assertTrue(r.headers["Content-Type"].startswith("application/json"), r.headers)
        body = r.json()
        self.assertEqual(body["ClientTransactionID"], transaction, body)
        self.assertGreater(body["ServerTransactionID"], self.server_transaction, body)
        self.server_transaction = body["ServerTransactionID"]
        number = body["ErrorNumber"]
        self.assertIs(type(number), int)
        self.assertTrue(number == 0 or 0x400 <= number <= 0xFFF, body)
        self.assertEqual(body["ErrorMessage"] == "", number == 0, body)
        self.assertEqual("Value" in body, value and number == 0, body)

    def check_refused(self, r):
        self.assertGreaterEqual(r.status_code, 400, r.text)
        self.assertLess(r.status_code, 500, r.text)
        self.assertTrue(r.text.strip(), "no reason given")

    def test_every_member(self):
        self.server_transaction = 0
        with Server() as server:
            s = requests.Session()
            base = server.base + "api/v1/camera/0/"
            Client(server.base).put("connected", Connected=True)
            transaction = 100
            # Reads first, on the connected camera; then the writes.
            for m in sorted(self.members, key=lambda m: m["Put"]):
                route, url = m["Route"], base + m["Route"]
                transaction += 1
                ids = {"ClientID": "42", "ClientTransactionID": str(transaction)}
                with self.subTest(member=m["Name"], method="GET"):
                    r = s.get(url, params=ids, timeout=TIMEOUT)
                    if not m["Get"]:
                        self.check_refused(r)
                    else:
                        self.check_answer(r, transaction, True)
                        # Query keys in any case.
                        r = s.get(url, params={k.lower(): v for k, v in ids.items()},
                                  timeout=TIMEOUT)
                        self.check_answer(r, transaction, True)
                        for key in ids:
                            for bad in ("abc", "-1", "4294967296", ""):
                                self.check_refused(s.get(url, params=dict(ids, **{key: bad}),
                                                         timeout=TIMEOUT))
                form = {p["Name"]: self.SAMPLES[p["Type"]] for p in m["Parameters"]}
                with self.subTest(member=m["Name"], method="PUT"):
                    r = s.put(url, data=dict(form, **ids), timeout=TIMEOUT)
                    if not m["Put"]:
                        self.check_refused(r)
                    else:
                        self.check_answer(r, transaction, False)
                        # A wrongly cased ClientID or ClientTransactionID is
                        # not one: ignored.
                        r = s.put(url, data=dict(form, clientid="x", clienttransactionid="7"),
                                  timeout=TIMEOUT)
                        self.check_answer(r, 0, False)
                        for key in ids:
                            for bad in ("abc", "-1", "4294967296"):
                                self.check_refused(s.put(url, data=dict(form, **{key: bad}),
                                                         timeout=TIMEOUT))
                        for p in m["Parameters"]:
                            key = p["Name"]
                            wrong = [{k: v for k, v in form.items() if k != key},
                                     {(k.swapcase() if k == key else k): v
                                      for k, v in form.items()},
                                     {(k.lower() if k == key else k): v for k, v in form.items()}]
                            if self.UNPARSABLE[p["Type"]] is not None:
                                wrong.append(dict(form, **{key: self.UNPARSABLE[p["Type"]]}))
                            for data in wrong:
                                self.check_refused(s.put(url, data=dict(data, **ids),
                                                         timeout=TIMEOUT))
                with self.subTest(member=m["Name"], method="others"):
                    for method in ("POST", "DELETE", "PATCH"):
                        self.check_refused(s.request(method, url, data=form, timeout=TIMEOUT))
                    verb = s.get if m["Get"] else s.put
                    for bad in ("api/v1/camera/1/" + route, "api/v1/camera/x/" + route,
                                "api/v1/camera/-1/" + route, "api/v1/telescope/0/" + route,
                                "api/v1/CAMERA/0/" + route, "api/v1/camera/0/" + m["Name"],
                                "api/v1/camera/0/" + route.upper(), "api/v2/camera/0/" + route,
                                "api/v1/camera/0/" + route + "/x", "api/v1/camera/0"):
                        if bad.endswith(route) and bad.endswith(m["Name"]) and \
                                bad.startswith("api/v1/camera/0/"):
                            continue  # a name that is all lower case already
                        self.check_refused(verb(server.base + bad, data=form, timeout=TIMEOUT))


class MembersTest(unittest.TestCase):
    def test_monochrome_camera(self):
        with Server() as server:
            c = server.client()
            c.put("connected", Connected=True)
            expected = dict(cameraxsize=3072, cameraysize=2048, pixelsizex=4.5, pixelsizey=4.5,
                            sensortype=0, maxadu=65535, maxbinx=4, maxbiny=4, binx=1, biny=1,
                            startx=0, starty=0, numx=3072, numy=2048, gainmin=0, gainmax=600,
                            offsetmin=0, offsetmax=255, canabortexposure=True,
                            canstopexposure=False, canasymmetricbin=True,
                            cansetccdtemperature=True, cangetcoolerpower=False,
                            hasshutter=False, canpulseguide=False, canfastreadout=False,
                            cooleron=False, readoutmode=0, camerastate=0, imageready=False,
                            interfaceversion=INTERFACE_VERSION, exposureresolution=1e-6,
                            connecting=False, sensorname="", percentcompleted=0)
            for member, value in expected.items():
                with self.subTest(member=member):
                    got = c.get(member)
                    self.assertEqual(got, value)
                    # 0 is not 0.0: an Int16 in a .NET client.
                    self.assertIs(type(got), type(value))
            self.assertEqual(c.get("readoutmodes"), ["Standard", "Standard (8 bits)",
                                                     "Fast readout", "Fast readout (8 bits)"])
            self.assertAlmostEqual(c.get("exposuremin"), 32e-6)
            self.assertEqual(c.get("exposuremax"), 3600)
            self.assertAlmostEqual(c.get("ccdtemperature"), 25, delta=0.5)
            self.assertEqual(c.get("name"), "Morvax camera MVX-SIM-0001")
            self.assertNotIn(",", c.get("driverinfo"))  # clients split it into a list there
            for member, error in [("lastexposureduration", VALUE_NOT_SET),
                                  ("lastexposurestarttime", VALUE_NOT_SET),
                                  ("imagearray", INVALID_OPERATION)]:
                self.assertEqual(c.error_of("get", member), error, member)
            state = {x["Name"]: x["Value"] for x in c.get("devicestate")}
            self.assertEqual(state["CameraState"], 0)
            self.assertFalse(state["ImageReady"])
            self.assertIs(type(state["PercentCompleted"]), int)

    def test_device_state_lists_every_operational_member_served(self):
        # Mid-exposure, so that the values change; each listed as its own
        # GET gives it, and one that is not served is not listed.
        with Server({"time_scale": 1}) as server:
            c = server.client()
            c.put("connected", Connected=True)
            c.put("numx", NumX=64)
            c.put("numy", NumY=64)
            c.put("startexposure", Duration=5, Light=True)
            wait_for_state(c, 2)
            time.sleep(0.3)
            listed = c.get("devicestate")
            state = {x["Name"]: x["Value"] for x in listed}
            self.assertEqual(len(state), len(listed), listed)
            self.assertRegex(state.pop("TimeStamp"), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}$")
            for name in OPERATIONAL:
                with self.subTest(member=name):
                    error = c.error_of("get", name.lower())
                    self.assertIn(error, (0, NOT_IMPLEMENTED))
                    if error:
                        self.assertNotIn(name, state)
                        continue
                    value = c.get(name.lower())
                    self.assertIn(name, state)
                    self.assertIs(type(state[name]), type(value))
                    if name == "CCDTemperature":
                        self.assertAlmostEqual(state[name], value, delta=0.5)
                    elif name == "PercentCompleted":
                        self.assertLessEqual(abs(state[name] - value), 10)
                    else:
                        self.assertEqual(state[name], value)
            self.assertEqual(set(state) - set(OPERATIONAL), set())
            self.assertEqual(state["CameraState"], 2)
            self.assertGreater(state["PercentCompleted"], 0)

    def test_max_adu_is_the_largest_sample_delivered(self):
        # A saturated frame's largest sample, outside the stamp, in each
        # readout mode: 16-bit frames of a 12-bit chip step by 16.
        cases = [("mono", 0, 1, 65535), ("mono", 1, 1, 255), ("mono", 2, 2, 65535),
                 ("color", 0, 1, 65520), ("color", 2, 2, 65520), ("color", 3, 1, 255)]
        for sensor, mode, binning, largest in cases:
            with self.subTest(sensor=sensor, mode=mode, binning=binning), \
                    Server({"sensor": sensor}) as server:
                c = server.client()
                c.put("connected", Connected=True)
                for key, value in dict(ReadoutMode=mode, BinX=binning, BinY=binning, NumX=64,
                                       NumY=64, Gain=600).items():
                    c.put(key.lower(), **{key: value})
                c.expose(600)
                _, columns = c.image_bytes()
                pixels = numpy.array(columns)[:, 1:]  # below the stamp
                self.assertEqual(int(pixels.max()), largest)
                self.assertEqual(c.get("maxadu"), largest)

    def test_colour_camera(self):
        with Server({"sensor": "color"}) as server:
            c = server.client()
            c.put("connected", Connected=True)
            self.assertEqual(c.get("sensortype"), 2)
            self.assertEqual((c.get("bayeroffsetx"), c.get("bayeroffsety")), (0, 0))
            self.assertEqual((c.get("cameraxsize"), c.get("cameraysize")), (3840, 2160))
            self.assertAlmostEqual(c.get("pixelsizex"), 2.9)

    def test_values_out_of_range_are_refused(self):
        cases = [("binx", "BinX", 0), ("binx", "BinX", 5), ("biny", "BinY", 5),
                 ("gain", "Gain", -1), ("gain", "Gain", 601), ("offset", "Offset", 256),
                 ("readoutmode", "ReadoutMode", 4), ("readoutmode", "ReadoutMode", -1),
                 ("numx", "NumX", 0), ("startx", "StartX", -1),
                 ("setccdtemperature", "SetCCDTemperature", -50.5),
                 ("setccdtemperature", "SetCCDTemperature", 51)]
        with Server() as server:
            c = server.client()
            c.put("connected", Connected=True)
            for member, key, value in cases:
                with self.subTest(member=member, value=value):
                    before = c.get(member)
                    self.assertEqual(c.error_of("put", member, **{key: value}), INVALID_VALUE)
                    self.assertEqual(c.get(member), before)
            for member, key, value in [("binx", "BinX", 3), ("biny", "BinY", 2),
                                       ("gain", "Gain", 600), ("offset", "Offset", 0),
                                       ("readoutmode", "ReadoutMode", 3),
                                       ("setccdtemperature", "SetCCDTemperature", -50)]:
                with self.subTest(member=member, value=value):
                    c.put(member, **{key: value})
                    self.assertEqual(c.get(member), value)
            self.assertEqual(c.error_of("put", "startexposure", Duration=-1, Light=True),
                             INVALID_VALUE)
            self.assertEqual(c.error_of("put", "startexposure", Duration=3601, Light=True),
                             INVALID_VALUE)

    def test_connect_and_disconnect_bring_the_camera_up_and_down(self):
        with Server() as server:
            c = server.client()
            c.put("connect")
            self.assertTrue(c.get("connected"))
            c.put("connected", Connected=True)  # again: nothing new
            c.put("disconnect")
            self.assertFalse(c.get("connected"))
            ops = server.ops()
            # One bring-up and one shutdown (the journal starts anew with
            # each InitMORVAXResource, after the scan at start).
            self.assertEqual(ops[:3], ["InitMORVAXResource", "ScanMORVAX", "GetMORVAXId"])
            self.assertEqual(ops.count("OpenMORVAX"), 1)
            self.assertEqual(ops[-2:], ["CloseMORVAX", "ReleaseMORVAXResource"])
            c.put("connected", Connected=True)
            self.assertEqual(c.get("cameraxsize"), 3072)


class ExposureTest(unittest.TestCase):
    def test_settings_reach_the_frame(self):
        with Server() as server:
            c = server.client()
            c.put("connected", Connected=True)
            for key, value in dict(BinX=2, BinY=3, StartX=10, StartY=20, NumX=100,
                                   NumY=50).items():
                c.put(key.lower(), **{key: value})
            c.put("gain", Gain=120)
            c.put("offset", Offset=30)
            c.expose(0.25)
            header, columns = c.image_bytes()
            self.assertEqual((header["x"], header["y"], header["transmission"]), (100, 50, 8))
            stamp = Client.stamp_of(columns)
            self.assertTrue(stamp["hash_ok"], stamp)
            self.assertEqual((stamp["bin_x"], stamp["bin_y"], stamp["width"], stamp["height"],
                              stamp["gain"], stamp["offset"], stamp["exposure"], stamp["bits"]),
                             (2, 3, 100, 50, 120, 30, 250000, 16))
            self.assertEqual(c.get("lastexposureduration"), 0.25)
            self.assertRegex(c.get("lastexposurestarttime"),
                             r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}$")
            self.assertEqual(c.get("percentcompleted"), 100)
            # A region outside the binned chip is refused at the start.
            c.put("startx", StartX=1500)
            self.assertEqual(c.error_of("put", "startexposure", Duration=0.1, Light=True),
                             INVALID_VALUE)
            self.assertEqual(c.get("camerastate"), 0)

    def test_gain_and_offset_hold_across_readout_mode_changes(self):
        # A camera that puts gain and offset back at every read-mode or
        # bit-depth change: each frame is taken at the Gain and Offset the
        # server reports (its stamp, the journal's held values), which are
        # set after the mode and the bits, before the exposure.
        bits, gain, offset, exposure = 10, 6, 7, 8  # control identifiers
        # readout mode, the controls set before the exposure, in order
        steps = [(0, [gain, offset, exposure]), (1, [bits, gain, offset]),
                 (2, [bits, gain, offset]), (3, [bits, gain, offset]), (0, [bits, gain, offset])]
        with Server({"reset_on_mode_change": ["Gain", "Offset"]}) as server:
            c = server.client()
            c.put("connected", Connected=True)
            c.put("numx", NumX=64)
            c.put("numy", NumY=8)
            c.put("gain", Gain=120)
            c.put("offset", Offset=30)
            for mode, controls in steps:
                with self.subTest(mode=mode):
                    c.put("readoutmode", ReadoutMode=mode)
                    mark = len(server.journal())
                    c.expose()
                    _, columns = c.image_bytes()
                    frame_bits = 8 if mode % 2 else 16
                    stamp = Client.stamp_of(columns, bits=frame_bits)
                    self.assertTrue(stamp["hash_ok"], stamp)
                    journal = server.journal()
                    held = [e["held"] for e in journal if "held" in e][-1]
                    self.assertEqual((stamp["gain"], stamp["offset"]),
                                     (c.get("gain"), c.get("offset")))
                    self.assertEqual((held["Gain"], held["Offset"], held["ReadMode"],
                                      held["Bits"]), (120, 30, mode // 2, frame_bits))
                    self.assertEqual([e["args"]["control"] for e in journal[mark:]
                                      if e["op"] == "SetMORVAXParam"], controls)

    def test_a_gain_the_camera_refuses_takes_no_frame(self):
        # The second parameter call, after the bits at connecting: the gain
        # the first exposure sets.
        with Server({"status": {"SetMORVAXParam": [{"call": 2, "status": 8}]}}) as server:
            c = server.client()
            c.put("connected", Connected=True)
            c.put("numx", NumX=64)
            c.put("numy", NumY=8)
            c.put("gain", Gain=120)
            with self.assertRaisesRegex(AssertionError, "the exposure failed"):
                c.expose()
            refused = [e for e in server.journal() if e["op"] == "SetMORVAXParam" and
                       e["result"] != 0]
            self.assertEqual([(e["args"]["control"], e["args"]["value"]) for e in refused],
                             [(6, 120.0)])
            self.assertRegex(c.image_json_error(), r"C_SetMORVAXParam_Gain failed: status 8")
            # No frame was taken at a gain other than the one asked for.
            self.assertEqual([e for e in server.journal() if "held" in e], [])
            # The next exposure sets the gain again, and the camera takes it.
            c.expose()
            _, columns = c.image_bytes()
            self.assertEqual(Client.stamp_of(columns)["gain"], 120)

    def test_the_start_time_is_when_the_light_fell(self):
        # At time_scale 1, against the camera's journal: LastExposureStartTime
        # (ISO 8601 UTC to the millisecond) is the exposure's start within
        # the client layer's single-frame bound (5 ms) and the rounding to
        # milliseconds; LastExposureDuration is the exposure as the camera
        # made it. The bracket is measured, so a loaded machine may widen
        # one: the bound is held by the median of three.
        with Server({"time_scale": 1, "chip": {"image_width": 320, "image_height": 240}}) as server:
            c = server.client()
            c.put("connected", Connected=True)
            errors = []
            for duration in (0.02, 0.03, 0.02):
                c.expose(duration)
                light = [entry for entry in server.journal() if "exposure_start_utc" in entry][-1]
                start = utc_us(light["exposure_start_utc"])
                end = utc_us(light["exposure_end_utc"])
                self.assertEqual(end - start, round(duration * 1e6))
                self.assertAlmostEqual(c.get("lastexposureduration"), (end - start) / 1e6, places=6)
                stated = c.get("lastexposurestarttime")
                self.assertRegex(stated, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}$")
                errors.append(abs(utc_us(stated) - start))
            self.assertLessEqual(sorted(errors)[1], 5500, errors)

    def test_eight_bit_readout_mode(self):
        with Server() as server:
            c = server.client()
            c.put("connected", Connected=True)
            for key, value in dict(NumX=64, NumY=8, ReadoutMode=3).items():
                c.put(key.lower(), **{key: value})
            c.expose()
            header, columns = c.image_bytes()
            self.assertEqual(header["transmission"], 6)
            stamp = Client.stamp_of(columns, bits=8)
            self.assertTrue(stamp["hash_ok"], stamp)
            self.assertEqual(stamp["bits"], 8)
            self.assertEqual(c.image_json(), columns)
            journal = server.journal()
            modes = [e["args"]["index"] for e in journal if e["op"] == "SetMORVAXReadMode"]
            self.assertEqual(modes[-1], 1)

    def test_json_and_image_bytes_agree(self):
        with Server() as server:
            c = server.client()
            c.put("connected", Connected=True)
            # Sizes that are not multiples of eight, at an odd origin.
            c.put("numx", NumX=301)
            c.put("numy", NumY=203)
            c.put("startx", StartX=7)
            c.put("starty", StartY=3)
            c.expose()
            header, columns = c.image_bytes()
            value = c.image_json()
            self.assertEqual(len(value), 301)
            self.assertEqual(len(value[0]), 203)
            self.assertEqual(value, columns)
            r = c.session.get(c.url("imagearray"), timeout=TIMEOUT).json()
            self.assertEqual((r["Type"], r["Rank"]), (2, 2))

    def test_binned_region_is_the_part_of_the_chips_2x2_sums(self):
        # The frames differ in their noise: the region is found in the full
        # frame's 2x2 sums by its stars and hot pixels, at exactly the place
        # its binned StartX, StartY say and nowhere next to it.
        with Server() as server:
            c = server.client()
            c.put("connected", Connected=True)
            c.expose(5)
            full = numpy.array(c.image_bytes()[1], dtype=numpy.float64)  # [x][y]
            sums = full.reshape(1536, 2, 1024, 2).sum(axis=(1, 3))
            c.put("binx", BinX=2)
            c.put("biny", BinY=2)
            for key, value in dict(StartX=700, StartY=300, NumX=400, NumY=300).items():
                c.put(key.lower(), **{key: value})
            c.expose(5)
            header, columns = c.image_bytes()
            self.assertEqual((header["x"], header["y"]), (400, 300))
            part = numpy.array(columns, dtype=numpy.float64)[:, 1:]  # below the stamp

        def match(dx, dy):
            crop = sums[700 + dx:1100 + dx, 301 + dy:600 + dy]
            return numpy.corrcoef(crop.ravel(), part.ravel())[0, 1]

        here = match(0, 0)
        beside = max(match(dx, dy) for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1), (2, 2)))
        self.assertGreater(here, 0.9, (here, beside))
        self.assertLess(beside, here - 0.2, (here, beside))

    def test_abort_discards_the_exposure(self):
        with Server({"time_scale": 1}) as server:
            c = server.client()
            c.put("connected", Connected=True)
            c.put("numx", NumX=16)
            c.put("numy", NumY=16)
            c.put("startexposure", Duration=30, Light=True)
            self.assertIn(c.get("camerastate"), (1, 2))
            self.assertEqual(c.error_of("put", "startexposure", Duration=1, Light=True),
                             INVALID_OPERATION)
            time.sleep(0.2)
            started = time.monotonic()
            c.put("abortexposure")
            while c.get("camerastate") != 0:
                self.assertLess(time.monotonic() - started, 5, "abort did not end the exposure")
                time.sleep(0.01)
            self.assertFalse(c.get("imageready"))
            self.assertEqual(c.error_of("get", "imagearray"), INVALID_OPERATION)
            self.assertIn("CancelMORVAXExposingAndReadout", server.ops())
            c.expose(0.01)  # and the camera takes the next one
            self.assertTrue(Client.stamp_of(c.image_bytes()[1])["hash_ok"])

    def test_a_failed_cancel_closes_the_camera_and_says_so(self):
        # The exposure would last 30 s and its read only ends by the
        # camera's close: each way out answers within a bound, the camera
        # closed, and the requests of other clients meanwhile too.
        ways = [("connected", {"Connected": False}), ("disconnect", {}), ("abortexposure", {})]
        for member, params in ways:
            with self.subTest(member=member), \
                    Server({"time_scale": 1,
                            "status": {"CancelMORVAXExposingAndReadout": 5}}) as server:
                c = server.client()
                c.put("connected", Connected=True)
                c.put("numx", NumX=16)
                c.put("numy", NumY=16)
                c.put("startexposure", Duration=30, Light=True)
                wait_for_state(c, 2)
                others = [server.client() for _ in range(4)]
                answered = []
                threads = [threading.Thread(target=lambda o=o: answered.append(
                    o.error_of("get", "camerastate") in (0, NOT_CONNECTED))) for o in others]
                started = time.monotonic()
                for t in threads:
                    t.start()
                with self.assertRaises(AlpacaError) as caught:
                    c.put(member, **params)
                self.assertLess(time.monotonic() - started, 10)
                for t in threads:
                    t.join(TIMEOUT)
                self.assertEqual(answered, [True] * len(others))
                self.assertEqual(caught.exception.number, 0x500)
                self.assertIn("C_CancelMORVAXExposingAndReadout failed", caught.exception.message)
                self.assertIn("closed", caught.exception.message)
                self.assertFalse(c.get("connected"))
                self.assertTrue(ended_in_order(server.ops()), server.ops()[-6:])
                # The camera comes back and exposes.
                c.put("connected", Connected=True)
                c.expose(0.01)
                self.assertTrue(Client.stamp_of(c.image_bytes()[1])["hash_ok"])

    def test_a_failed_read_leaves_the_next_exposure_free(self):
        # The failed read's exposure is cancelled: the camera takes the
        # next one rather than refusing it as out of order.
        with Server({"status": {"GetMORVAXSingleFrame": [{"call": 1, "status": 5}]}}) as server:
            c = server.client()
            c.put("connected", Connected=True)
            c.put("startexposure", Duration=0.001, Light=True)
            wait_for_state(c, 5)
            self.assertIn("C_GetMORVAXSingleFrame failed", c.image_json_error())
            ops = server.ops()
            read = ops.index("GetMORVAXSingleFrame")
            self.assertIn("CancelMORVAXExposingAndReadout", ops[read:])
            for _ in range(2):
                c.expose(0.001)
                self.assertTrue(Client.stamp_of(c.image_bytes()[1])["hash_ok"])

    def test_an_abort_right_after_the_start_ends_that_exposure(self):
        # Whatever phase the worker has reached (not begun, starting,
        # exposing), the abort ends the exposure: idle, no image, and the
        # next StartExposure is taken.  Changing the region each time gives
        # the worker's start more to do.
        with Server({"time_scale": 1}) as server:
            c = server.client()
            c.put("connected", Connected=True)
            for i in range(20):
                with self.subTest(attempt=i):
                    c.put("numx", NumX=3072 - 8 * (i % 2))
                    c.put("startexposure", Duration=10, Light=True)
                    c.put("abortexposure")
                    self.assertEqual(c.get("camerastate"), 0)
                    self.assertFalse(c.get("imageready"))
            c.expose(0.01)
            self.assertTrue(Client.stamp_of(c.image_bytes()[1])["hash_ok"])

    def test_sdk_lies(self):
        with open(os.path.join(DATA, "sdk_lies.json")) as f:
            lies = json.load(f)["lies"]
        for lie in lies:
            with self.subTest(lie=lie["name"]), Server(lie["scenario"]) as server:
                c = server.client()
                c.put("connected", Connected=True)
                c.put("numx", NumX=640)
                c.put("numy", NumY=480)
                c.put("startexposure", Duration=0.001, Light=True)
                deadline = time.monotonic() + TIMEOUT
                while c.get("camerastate") not in (0, 5) and time.monotonic() < deadline:
                    time.sleep(0.005)
                if lie["outcome"] == "frame":
                    header, columns = c.image_bytes()
                    stamp = Client.stamp_of(columns)
                    self.assertTrue(stamp["hash_ok"], stamp)
                    self.assertEqual((stamp["width"], stamp["height"]), (640, 480))
                    self.assertEqual((header["x"], header["y"]), (640, 480))
                else:
                    self.assertEqual(c.get("camerastate"), 5)
                    for fetch in (c.image_bytes, c.image_json):
                        with self.assertRaises(AlpacaError) as caught:
                            fetch()
                        self.assertGreaterEqual(caught.exception.number, 0x500)
                        self.assertLessEqual(caught.exception.number, 0xFFF)
                        self.assertRegex(caught.exception.message,
                                         r"C_GetMORVAX(MemLength|SingleFrame)")
                    self.assertEqual(c.get("camerastate"), 5)  # and still answers
                c.put("connected", Connected=False)
                self.assertEqual(server.ops()[-2:], ["CloseMORVAX", "ReleaseMORVAXResource"])

    def test_sdk_failure_names_the_call_and_status(self):
        with Server({"status": {"ExpMORVAXSingleFrame": [{"call": 1, "status": 5}]}}) as server:
            c = server.client()
            c.put("connected", Connected=True)
            c.put("startexposure", Duration=0.001, Light=True)
            while c.get("camerastate") not in (0, 5):
                time.sleep(0.005)
            with self.assertRaises(AlpacaError) as caught:
                c.image_json()
            self.assertEqual(caught.exception.number, 0x500)
            self.assertIn("C_ExpMORVAXSingleFrame failed: status 5", caught.exception.message)
        with Server({"open_returns_null": True}) as server:
            c = server.client()
            self.assertEqual(c.error_of("put", "connected", Connected=True), 0x500)
            self.assertFalse(c.get("connected"))
            self.assertEqual(server.ops()[-1], "ReleaseMORVAXResource")


class CoolingTest(unittest.TestCase):
    def test_cooler_ramp(self):
        with Server({"time_scale": 0.02}) as server:
            c = server.client()
            c.put("connected", Connected=True)
            c.put("setccdtemperature", SetCCDTemperature=-5)
            c.put("cooleron", CoolerOn=True)
            self.assertTrue(c.get("cooleron"))
            readings = []
            deadline = time.monotonic() + TIMEOUT
            while time.monotonic() < deadline:
                readings.append(c.get("ccdtemperature"))
                if readings[-1] <= -4.9:
                    break
                time.sleep(0.05)
            self.assertLessEqual(readings[-1], -4.9, readings)
            self.assertEqual(readings, sorted(readings, reverse=True), "not a ramp down")
            targets = [e["args"]["value"] for e in server.journal()
                       if e["op"] == "SetMORVAXParam" and e["args"]["control"] == 18]
            self.assertEqual(targets, [-5])
            c.put("cooleron", CoolerOn=False)
            pwm = [e["args"]["value"] for e in server.journal()
                   if e["op"] == "SetMORVAXParam" and e["args"]["control"] == 16]
            self.assertEqual(pwm, [0])


class ConcurrencyTest(unittest.TestCase):
    def test_two_clients_and_a_slow_one(self):
        with Server({"time_scale": 1}) as server:
            imaging, monitor = server.client(), server.client()
            imaging.put("connected", Connected=True)
            imaging.put("numx", NumX=32)
            imaging.put("numy", NumY=32)
            # An idle connection and one stuck in its headers, held open.
            idle = socket.create_connection(("127.0.0.1", server.port))
            stuck = socket.create_connection(("127.0.0.1", server.port))
            stuck.sendall(b"GET /api/v1/camera/0/name HTTP/1.1\r\nHost: x\r\n")
            imaging.put("startexposure", Duration=2, Light=True)
            # The monitor is answered at once while the camera exposes.
            times = []
            for _ in range(20):
                t = time.monotonic()
                self.assertIn(monitor.get("camerastate"), (1, 2, 3))
                monitor.get("ccdtemperature")
                times.append(time.monotonic() - t)
            self.assertLess(max(times), 1.0, times)
            while not imaging.get("imageready"):
                time.sleep(0.02)
            self.assertTrue(Client.stamp_of(monitor.image_bytes()[1])["hash_ok"])
            idle.close()
            stuck.close()

    def test_client_gone_mid_download_disturbs_nobody(self):
        with Server() as server:
            c = server.client()
            c.put("connected", Connected=True)
            c.expose()
            for _ in range(5):
                s = socket.create_connection(("127.0.0.1", server.port))
                s.sendall(b"GET /api/v1/camera/0/imagearray HTTP/1.1\r\nHost: x\r\n"
                          b"Accept: application/imagebytes\r\n\r\n")
                s.recv(1000)
                s.close()
            header, columns = c.image_bytes()
            self.assertTrue(Client.stamp_of(columns)["hash_ok"])
            c.expose()  # the buffers the broken downloads held are free again
            self.assertEqual(server.process.poll(), None)

    def test_an_image_under_download_is_not_overwritten_nor_holds_up_the_next(self):
        with Server() as server:
            c = server.client()
            c.put("connected", Connected=True)
            c.expose()
            _, first = c.image_bytes()
            # A slow download of the first image: its headers and a little.
            slow = socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT)
            slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            slow.sendall(b"GET /api/v1/camera/0/imagearray HTTP/1.1\r\nHost: x\r\n"
                         b"Accept: application/imagebytes\r\n\r\n")
            data = slow.recv(65536)
            # The next exposure ends while the download holds the image: it
            # waits, reading, rather than write over the image being sent,
            # and after a while takes a buffer of its own.
            c.put("startexposure", Duration=0.001, Light=True)
            time.sleep(0.5)
            self.assertEqual(c.get("camerastate"), 3)
            self.assertFalse(c.get("imageready"))
            deadline = time.monotonic() + TIMEOUT
            while not c.get("imageready"):
                self.assertLess(time.monotonic(), deadline, "a stalled download held it up")
                time.sleep(0.05)
            _, second = c.image_bytes()
            self.assertEqual(Client.stamp_of(first)["number"] + 1, Client.stamp_of(second)["number"])
            # The stalled download, read to its end, is the first image whole.
            head_end = data.index(b"\r\n\r\n") + 4
            length = int(re.search(rb"Content-Length: (\d+)", data[:head_end], re.I).group(1))
            body = data[head_end:]
            while len(body) < length:
                chunk = slow.recv(1 << 20)
                self.assertTrue(chunk)
                body += chunk
            slow.close()
            x, y = struct.unpack_from("<2i", body, 32)
            pixels = struct.unpack_from("<%dH" % (x * y), body, 44)
            self.assertEqual([list(pixels[i * y:(i + 1) * y]) for i in range(x)], first)

    def test_connection_limit(self):
        with Server() as server:
            held = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(32)]
            time.sleep(0.2)
            response = raw_request(server.port, b"GET /management/apiversions HTTP/1.1\r\n"
                                                b"Host: x\r\n\r\n")
            self.assertEqual(status_of(response), 503, response[:200])
            held.pop().close()
            time.sleep(0.2)
            r = requests.get(server.base + "management/apiversions", timeout=TIMEOUT)
            self.assertEqual(r.json()["Value"], [1])
            for s in held:
                s.close()


class HostileRequestTest(unittest.TestCase):
    def test_bounds_and_garbage(self):
        with Server(args=("--idle-timeout", "2")) as server:
            port = server.port
            cases = [
                ("huge header", b"GET /management/apiversions HTTP/1.1\r\nHost: x\r\nX-Big: " +
                 b"a" * 9000 + b"\r\n\r\n", 431),
                ("huge body", b"PUT /api/v1/camera/0/connected HTTP/1.1\r\nHost: x\r\n"
                 b"Content-Type: application/x-www-form-urlencoded\r\n"
                 b"Content-Length: 70000\r\n\r\n" + b"a" * 70000, 413),
                ("huge chunked body", b"PUT /api/v1/camera/0/connected HTTP/1.1\r\nHost: x\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n" + (b"8000\r\n" + b"a" * 0x8000 +
                                                          b"\r\n") * 3, 413),
                ("binary garbage", bytes(range(256)) * 4, 400),
                ("bad content length", b"PUT /api/v1/camera/0/connected HTTP/1.1\r\nHost: x\r\n"
                 b"Content-Length: -5\r\n\r\n", 400),
                ("bad escape", b"GET /api/v1/camera/0/name?ClientID=%zz HTTP/1.1\r\n"
                 b"Host: x\r\n\r\n", 400),
            ]
            for name, data, status in cases:
                with self.subTest(case=name):
                    response = raw_request(port, data)
                    self.assertEqual(status_of(response), status, response[:300])
            # A lying Content-Length: the body never comes; the server waits
            # for it only as long as for an idle client, and serves others.
            with socket.create_connection(("127.0.0.1", port), timeout=10) as liar:
                liar.sendall(b"PUT /api/v1/camera/0/connected HTTP/1.1\r\nHost: x\r\n"
                             b"Content-Length: 100\r\n\r\nConnected=true")
                r = requests.get(server.base + "management/apiversions", timeout=TIMEOUT)
                self.assertEqual(r.json()["Value"], [1])
                started = time.monotonic()
                self.assertEqual(liar.recv(100), b"")  # closed by the idle timeout
                self.assertLess(time.monotonic() - started, 8)
            r = requests.get(server.base + "api/v1/camera/0/connected", timeout=TIMEOUT)
            self.assertFalse(r.json()["Value"], "the cut request was acted on")


def proc_cpu_seconds(pid):
    """The process's CPU time so far (user and system)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class ConnectionTest(unittest.TestCase):
    """HTTP as clients use it: idle means no byte moved, HEAD, Expect:
    100-continue, a failed accept."""

    IMAGE_BYTES = (b"GET /api/v1/camera/0/imagearray HTTP/1.1\r\nHost: x\r\n"
                   b"Accept: application/imagebytes\r\n\r\n")

    @staticmethod
    def read_answer(sock, pause, stall=0):
        """Reads one answer, pausing `pause` s between pieces (`stall` s
        before the first of the body); (its Content-Length, the body bytes
        that came before the close)."""
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                raise AssertionError("closed in the headers: %r" % data[:200])
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
        received = len(body)
        time.sleep(stall)
        while received < length:
            time.sleep(pause)
            try:
                chunk = sock.recv(65536)
            except ConnectionError:
                break
            if not chunk:
                break
            received += len(chunk)
        return length, received

    def test_idle_means_no_byte_moved(self):
        # --idle-timeout 1: a full frame (12.6 MB) read steadily for
        # seconds comes whole, and so does a request sent a byte at a
        # time; a reader that stops for longer than the timeout is cut.
        with Server(args=("--idle-timeout", "1")) as server:
            c = server.client()
            c.put("connected", Connected=True)
            c.expose()
            for pause, stall, whole in ((0.01, 0, True), (0, 2.5, False)):
                with self.subTest(pause=pause, stall=stall):
                    with socket.create_connection(("127.0.0.1", server.port),
                                                  timeout=TIMEOUT) as s:
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
                        s.sendall(self.IMAGE_BYTES)
                        started = time.monotonic()
                        length, received = self.read_answer(s, pause, stall)
                        self.assertEqual(length, 44 + 3072 * 2048 * 2)
                        if whole:
                            self.assertGreater(time.monotonic() - started, 1.5,
                                               "not slow enough to show the timeout")
                            self.assertEqual(received, length)
                        else:
                            self.assertLess(received, length)
            with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as s:
                for byte in b"GET /management/apiversions HTTP/1.1\r\nHost: x\r\n\r\n":
                    s.sendall(bytes([byte]))
                    time.sleep(0.04)
                self.assertEqual(status_of(s.recv(65536)), 200)

    def test_head_has_no_body_and_keeps_the_connection(self):
        with Server() as server:
            c = server.client()
            c.put("connected", Connected=True)
            c.expose()
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=TIMEOUT)
            try:
                for path, headers in [("/api/v1/camera/0/name", {}),
                                      ("/api/v1/camera/0/imagearray",
                                       {"Accept": "application/imagebytes"}),
                                      ("/api/v1/camera/0/startexposure", {}),
                                      ("/management/apiversions", {})]:
                    with self.subTest(path=path):
                        conn.request("HEAD", path, headers=headers)
                        head = conn.getresponse()
                        self.assertEqual(head.read(), b"")
                        # The same connection then answers a GET: the HEAD
                        # left nothing behind on it.
                        conn.request("GET", path, headers=headers)
                        got = conn.getresponse()
                        body = got.read()
                        self.assertEqual(head.status, got.status)
                        self.assertEqual(head.getheader("Content-Type"),
                                         got.getheader("Content-Type"))
                        self.assertEqual(int(head.getheader("Content-Length")), len(body))
            finally:
                conn.close()

    def test_expect_100_continue_is_answered(self):
        with Server() as server, \
                socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
            s.sendall(b"PUT /api/v1/camera/0/connected HTTP/1.1\r\nHost: x\r\n"
                      b"Content-Type: application/x-www-form-urlencoded\r\n"
                      b"Content-Length: 14\r\nExpect: 100-continue\r\n\r\n")
            interim = s.recv(65536)
            self.assertEqual(status_of(interim), 100, interim)
            s.sendall(b"Connected=true")
            self.assertEqual(status_of(s.recv(65536)), 200)
            self.assertTrue(server.client().get("connected"))

    @unittest.skipIf(EMULATOR, "the limit is set on a Linux process")
    @unittest.skipIf(os.environ.get("ALPACA_SANITIZED"),
                     "the sanitizers' own checks need descriptors too (UBSan's opens a pipe)")
    def test_a_failed_accept_pauses(self):
        # With no descriptor left, accept fails while connections wait:
        # tried again after pauses, not at once on a spinning CPU; served
        # once descriptors are free again.
        with Server() as server:
            pid = server.process.pid
            soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
            in_use = len(os.listdir("/proc/%d/fd" % pid))
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (in_use, hard))
            waiting = [socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT)
                       for _ in range(3)]
            try:
                time.sleep(0.2)
                before = proc_cpu_seconds(pid)
                time.sleep(1.0)
                self.assertLess(proc_cpu_seconds(pid) - before, 0.5, "accept spins")
                resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
                waiting[0].sendall(b"GET /management/apiversions HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(status_of(waiting[0].recv(65536)), 200)
            finally:
                for w in waiting:
                    w.close()
        self.assertIn("cannot accept a connection", server.stderr)


class ReconnectTest(unittest.TestCase):
    """A camera that drops off the bus (the simulator's "vanish") comes back
    as it was, and a read that never returns ("block") is ended at its
    bound: the server waits, opens the camera again by its identifier, sets
    it as before and goes on; the journal's "held" is the camera's word."""

    ASKED = {"BinX": 2, "BinY": 2, "X": 3, "Y": 5, "Width": 20, "Height": 10, "Gain": 120.0,
             "Offset": 30.0}

    def set_everything(self, c):
        c.put("connected", Connected=True)
        for key, value in dict(BinX=2, BinY=2, StartX=3, StartY=5, NumX=20, NumY=10).items():
            c.put(key.lower(), **{key: value})
        c.put("gain", Gain=120)
        c.put("offset", Offset=30)
        c.put("setccdtemperature", SetCCDTemperature=-5)
        c.put("cooleron", CoolerOn=True)

    def wait_state(self, c, state):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if c.get("camerastate") == state:
                return
            time.sleep(0.01)
        raise AssertionError("camera state %d never came" % state)

    def check_held_after_return(self, server):
        journal = server.journal()
        opens = [(i, e) for i, e in enumerate(journal) if e["op"] == "OpenMORVAX" and e["result"]]
        self.assertEqual([e["args"]["id"] for _, e in opens], ["MVX-SIM-0001"] * 2)
        again = opens[-1][0]
        held = [e["held"] for e in journal[again:] if "held" in e]
        self.assertTrue(held, "a frame after the return")
        for h in [e["held"] for e in journal if "held" in e]:
            self.assertEqual({k: h[k] for k in self.ASKED}, self.ASKED)
        targets = [e["args"]["value"] for e in journal[again:]
                   if e["op"] == "SetMORVAXParam" and e["args"]["control"] == 18]
        self.assertEqual(targets, [-5.0], "the cooler's target set again")

    def test_a_camera_that_went_is_opened_again_and_the_exposure_goes_on(self):
        scenario = {"vanish": {"after_frames": 1, "seconds": 0.3},
                    "reset_on_mode_change": ["Gain", "Offset"]}
        with Server(scenario, ["--reconnect-timeout", "10"]) as server:
            c = server.client()
            self.set_everything(c)
            c.expose(0.01)
            began = time.monotonic()
            c.expose(0.01)  # the camera is gone at its start, and back
            self.assertGreaterEqual(time.monotonic() - began, 0.25)
            stamp = Client.stamp_of(c.image_bytes()[1])
            self.assertEqual((stamp["number"], stamp["gain"], stamp["offset"], stamp["width"]),
                             (1, 120, 30, 20), "the returned camera's first frame")
            c.put("connected", Connected=False)
            self.check_held_after_return(server)
            server.stop()
            self.assertIn("is back after", server.stderr)
            self.assertIn("set again: read mode 0, single frames", server.stderr)

    def test_a_read_that_never_returns_is_ended_and_the_next_exposure_works(self):
        scenario = {"block": {"GetMORVAXSingleFrame": {"call": 1}}}
        with Server(scenario, ["--read-margin", "0.3"]) as server:
            c = server.client()
            self.set_everything(c)
            began = time.monotonic()
            c.put("startexposure", Duration=0.01, Light=True)
            self.wait_state(c, 5)
            self.assertLess(time.monotonic() - began, 20)
            try:
                c.get("imagearray")
                self.fail("an image of a read that never returned")
            except AlpacaError as e:
                self.assertIn("did not return within", e.message)
                self.assertIn("is back after", e.message)
                self.assertIn("the exposure is lost: start it again", e.message)
            c.expose(0.01)
            c.put("connected", Connected=False)
            self.check_held_after_return(server)

    def test_a_camera_that_stays_away_fails_the_exposure_clearly(self):
        for args, said in ((["--reconnect-timeout", "0.5"], "did not come back within 0.5 s"),
                           (["--reconnect-timeout", "0"], "--reconnect-timeout 0")):
            with self.subTest(args), Server({"vanish": {"after_frames": 1, "seconds": 600}},
                                            args) as server:
                c = server.client()
                c.put("connected", Connected=True)
                c.expose(0.01)
                c.put("startexposure", Duration=0.01, Light=True)
                self.wait_state(c, 5)
                try:
                    c.get("imagearray")
                    self.fail("an image from a camera that went")
                except AlpacaError as e:
                    self.assertIn("the camera is gone from the bus", e.message)
                    self.assertIn(said, e.message)
                c.put("connected", Connected=False)
                self.assertEqual(server.ops()[-1], "ReleaseMORVAXResource")


class SignalTest(unittest.TestCase):
    @unittest.skipIf(EMULATOR, "wine gives a Windows program no SIGTERM")
    def test_ending_signals_during_exposure(self):
        # Each ends the server in order, within a bound however long the
        # exposure; a cancel that fails closes the camera, which ends it.
        # Every signal the capture tool ends in order on, the same list: a
        # timer's, a user's and a real-time one among them.
        cases = [(sig, False) for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP,
                                          signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM,
                                          signal.SIGXCPU, signal.SIGRTMIN + 3)]
        cases += [(signal.SIGTERM, True), (signal.SIGHUP, True)]
        for sig, cancel_fails in cases:
            with self.subTest(signal=sig, cancel_fails=cancel_fails):
                scenario = {"time_scale": 1}
                if cancel_fails:
                    scenario["status"] = {"CancelMORVAXExposingAndReadout": 5}
                server = Server(scenario)
                try:
                    c = server.client()
                    c.put("connected", Connected=True)
                    c.put("cooleron", CoolerOn=True)
                    c.put("startexposure", Duration=30, Light=True)
                    wait_for_state(c, 2)
                    started = time.monotonic()
                    self.assertEqual(server.stop(sig), 0)
                    self.assertLess(time.monotonic() - started, 10)
                    self.assertTrue(ended_in_order(server.ops()), server.ops()[-6:])
                    if cancel_fails:
                        self.assertIn("C_CancelMORVAXExposingAndReadout failed", server.stderr)
                        self.assertIn("closed", server.stderr)
                finally:
                    server.close()

    @unittest.skipIf(EMULATOR, "wine gives a Windows program no SIGTERM")
    def test_a_camera_that_does_not_close_at_the_end_is_said(self):
        server = Server({"status": {"CloseMORVAX": 10}})
        try:
            server.client().put("connected", Connected=True)
            self.assertEqual(server.stop(), 0)
            self.assertIn("Morvax camera MVX-SIM-0001: C_CloseMORVAX failed: status 10",
                          server.stderr)
            self.assertEqual(server.ops()[-2:], ["CloseMORVAX", "ReleaseMORVAXResource"])
        finally:
            shutil.rmtree(server.dir, ignore_errors=True)


class ConsoleEventTest(unittest.TestCase):
    """morvax_alpaca.exe given each console event as Windows gives it
    (tests/windows/console_event.cpp), during an exposure: it aborts the
    exposure, closes the camera and releases the SDK, in that order, before
    it ends; after close, logoff and shutdown, which Windows ends the
    process on, before its handler returns."""

    # (event, whether Windows ends the process once the handler returns)
    EVENTS = [("close", True), ("logoff", True), ("shutdown", True),
              ("break", False), ("c", False)]

    @unittest.skipUnless(os.environ.get("ALPACA_CONSOLE_EVENT"), "Windows only")
    def test_each_event_ends_the_server_in_order(self):
        for event, ended_by_windows in self.EVENTS:
            with self.subTest(event=event):
                server = Server({"time_scale": 1}, launcher=[os.environ["ALPACA_CONSOLE_EVENT"]])
                try:
                    c = server.client()
                    c.put("connected", Connected=True)
                    c.put("startexposure", Duration=60, Light=True)
                    time.sleep(0.3)
                    started = time.monotonic()
                    out, err = server.process.communicate(event + "\n", timeout=TIMEOUT)
                    self.assertLess(time.monotonic() - started, 10)
                    if ended_by_windows:
                        # Ended by Windows once the handler returned, or by
                        # itself while the handler waited for it.
                        self.assertRegex(err, "console_event: %s handled in \\d+ ms" % event)
                        self.assertRegex(err, "exit code (0xc000013a|0x0)\n")
                    else:
                        self.assertIn("morvax_alpaca: stopped", out)
                        self.assertIn("exit code 0x0\n", err)
                    ops = server.ops()
                    self.assertEqual(ops[-2:], ["CloseMORVAX", "ReleaseMORVAXResource"], ops)
                    self.assertIn("CancelMORVAXExposingAndReadout", ops)
                    self.assertLess(ops.index("CancelMORVAXExposingAndReadout"),
                                    ops.index("CloseMORVAX"), ops)
                finally:
                    if server.process.poll() is None:
                        server.process.kill()  # the launcher's job takes the server with it
                        server.process.communicate(timeout=TIMEOUT)
                    shutil.rmtree(server.dir, ignore_errors=True)


def mosaic_sites(raw, pattern):
    """Each colour's samples of a raw mosaic frame ([y][x]) by superpixel, as
    the pattern it starts with places them: red's, the sum of the two
    greens', blue's, each [cell y][cell x]."""
    h, w = raw.shape[0] // 2 * 2, raw.shape[1] // 2 * 2
    sites = {"R": [], "G": [], "B": []}
    for k, colour in enumerate(pattern):
        sites[colour].append(raw[k // 2:h:2, k % 2:w:2])
    return [sum(sites[colour]) for colour in "RGB"]


def order_reversals(source, shown):
    """How often a brighter source sample is shown darker than a fainter
    one: 0 when `shown` is a rising function of `source` (a stretch)."""
    order = numpy.argsort(source.ravel(), kind="stable")
    return int(numpy.count_nonzero(numpy.diff(shown.ravel()[order]) < 0))


def bayer_pattern_at(pattern, x, y):
    """`pattern` (at (0, 0)) as it starts at (x, y): ASCOM's rule for
    BayerOffsetX/Y plus StartX/StartY."""
    if x % 2:
        pattern = pattern[1] + pattern[0] + pattern[3] + pattern[2]
    if y % 2:
        pattern = pattern[2:] + pattern[:2]
    return pattern


class MosaicTest(unittest.TestCase):
    """What the server says of a colour image's mosaic (SensorType RGGB with
    BayerOffsetX/Y, which a client shifts by StartX/StartY) and how its
    setup page shows the image, against the mosaic the image's own pixels
    hold, over binning and the origin's parity (the cases every program's
    test reads)."""

    def test_the_mosaic_said_and_shown_is_the_one_the_pixels_hold(self):
        size, cases = mosaic_cases()
        with Server({"sensor": "color", "stamp": False}) as server:
            c = server.client()
            c.put("connected", Connected=True)
            for case in cases:
                with self.subTest(case["name"]):
                    (bx, by), (x, y) = case["bin"], case["origin"]
                    settings = dict(BinX=bx, BinY=by, StartX=x, StartY=y, NumX=size[0],
                                    NumY=size[1])
                    for key, value in settings.items():
                        c.put(key.lower(), **{key: value})
                    c.expose(4)
                    _, columns = c.image_bytes()
                    raw = numpy.array(columns, dtype=numpy.int64).T  # [y][x]
                    held = pattern_of_pixels(raw)
                    self.assertIsNotNone(held, "the image's sites show no mosaic: %s" %
                                         site_medians(raw))
                    self.assertEqual(c.get("sensortype"), 2)
                    said = bayer_pattern_at("RGGB", c.get("bayeroffsetx") + c.get("startx"),
                                            c.get("bayeroffsety") + c.get("starty"))
                    self.assertEqual(said, held)
                    if os.environ.get("ALPACA_PREVIEW"):
                        self.check_preview(server, raw, held)

    def check_preview(self, server, raw, pattern):
        # A superpixel's red is the stretch of the site that is red in the
        # frame: each channel rises with its sites and with nothing else,
        # and the grey sky's channels meet at one level.
        r = requests.get(server.base + "setup/v1/camera/0/preview.png", timeout=TIMEOUT)
        self.assertEqual(r.status_code, 200, r.text[:200])
        self.assertEqual(r.headers["Content-Type"], "image/png")
        colour_type, preview = read_png(r.content)
        self.assertEqual(colour_type, 2)
        self.assertEqual(preview.shape, (raw.shape[0] // 2, raw.shape[1] // 2, 3))
        sites = mosaic_sites(raw, pattern)
        reversals = [order_reversals(sites[k], preview[:, :, k]) for k in range(3)]
        medians = [float(numpy.median(preview[:, :, k])) for k in range(3)]
        print("%s: preview medians RGB %s, reversals %s" % (pattern, medians, reversals),
              file=sys.stderr)
        self.assertEqual(reversals, [0, 0, 0], "the preview was not debayered as %s" % pattern)
        for k in range(3):
            self.assertAlmostEqual(medians[k], medians[1], delta=3.0)
            self.assertAlmostEqual(medians[k], 64, delta=4.0)

    def test_a_monochrome_sensor_has_no_mosaic(self):
        with Server() as server:
            c = server.client()
            c.put("connected", Connected=True)
            for binning in (1, 2):
                c.put("binx", BinX=binning)
                self.assertEqual(c.get("sensortype"), 0)
                for member in ("bayeroffsetx", "bayeroffsety"):
                    self.assertEqual(c.error_of("get", member), NOT_IMPLEMENTED)


class SetupPageBrowserTest(unittest.TestCase):
    """The setup page in headless Chromium: the preview decodes, the page
    shows the state its action left, and a screenshot is kept."""

    @staticmethod
    def browser(server):
        """Chromium's command line, on a profile in the server's folder."""
        profile = tempfile.mkdtemp(prefix="alpaca_chromium_", dir=server.dir)
        flags = [os.environ["ALPACA_CHROMIUM"], "--headless", "--disable-gpu",
                 "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--virtual-time-budget=20000"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        return flags

    def dom(self, server, query=""):
        """The page's document once its scripts have run."""
        url = server.base + "setup/v1/camera/0/setup" + query
        dom = subprocess.run(self.browser(server) + ["--dump-dom", url], capture_output=True,
                             text=True, timeout=120)
        self.assertIn("</html>", dom.stdout, dom.stderr[-2000:])
        return dom.stdout

    @unittest.skipUnless(os.environ.get("ALPACA_CHROMIUM"), "no browser given")
    def test_preview_in_chromium(self):
        artefacts = os.environ["ALPACA_ARTEFACTS"]
        os.makedirs(artefacts, exist_ok=True)
        with Server() as server:
            flags = self.browser(server)
            dom = self.dom(server, "?preview=1")
            match = re.search(r'data-preview-width="(\d+)"', dom)
            self.assertTrue(match, dom[-2000:])
            self.assertGreater(int(match.group(1)), 0)
            self.assertIn("preview 3072 x 2048", dom)
            # The camera stays connected: the screenshot shows the last image.
            shot = os.path.join(artefacts, "alpaca_setup_page.png")
            if os.path.exists(shot):
                os.remove(shot)
            subprocess.run(flags + ["--window-size=1200,1400", "--screenshot=" + shot,
                                    server.base + "setup/v1/camera/0/setup"],
                           capture_output=True, timeout=120, cwd=server.dir)
            with open(shot, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    # The page as opened, or after "Take a preview": whether it shows an
    # image, its Connected and State rows, and what it says of the preview.
    PAGES = [
        ("before any preview", {}, "", False, "no", "idle", "no image yet"),
        ("after a preview", {}, "?preview=1", True, "yes", "idle", "preview 3072 x 2048"),
        ("after a preview whose read failed", {"status": {"GetMORVAXSingleFrame": 5}},
         "?preview=1", False, "yes", "error: C_GetMORVAXSingleFrame failed",
         "C_GetMORVAXSingleFrame failed"),
    ]

    @unittest.skipUnless(os.environ.get("ALPACA_CHROMIUM"), "no browser given")
    @unittest.skipUnless(os.environ.get("ALPACA_PREVIEW"), "this build has no preview")
    def test_the_page_shows_what_its_action_left(self):
        for name, scenario, query, image, connected, state, said in self.PAGES:
            with self.subTest(name), Server(scenario) as server:
                dom = self.dom(server, query)
                # No image element without an image: a broken-image bar.
                self.assertEqual(bool(re.search(r"<img\b", dom)), image, dom[-3000:])
                self.assertIn('<td id="connected">%s</td>' % connected, dom)
                self.assertRegex(dom, r'<td id="state">%s' % re.escape(state))
                self.assertRegex(dom, r'<span id="preview-status">[^<]*%s' % re.escape(said))
                if query:
                    self.assertIn('data-summary="refreshed"', dom)


if __name__ == "__main__":
    enter_namespaces()
    unittest.main()

"""indi_morvax_ccd under the real indiserver, driven by indi_setprop and
indi_getprop, on the simulated camera with a journal.

Every test runs in network and PID namespaces of its own (the script
re-executes itself under unshare): only loopback is up, and when the script
ends every server and driver it started ends with it. Each server also gets
its own port, local socket path, HOME (INDI's configuration) and folder.

Environment: INDI_DRIVER (the driver executable), LD_LIBRARY_PATH (where the
wrapper and the simulated camera are), MORVAX_EXPORTS_JSON (the export
table's description, with the contract's controls).
"""

import base64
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
import threading
import time
import unittest
import xml.sax.saxutils

import numpy
from astropy.io import fits

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from frame_stamp import parse_stamp  # noqa: E402
from ser_file import ser_counts, ser_frames, ser_timestamps  # noqa: E402
from journal_time import journal_light, utc_us  # noqa: E402
from mosaic_pixels import mosaic_cases, pattern_of_pixels, site_medians  # noqa: E402
from namespaces import enter_namespaces  # noqa: E402,F401  (the sweep's session uses it too)

DEVICE = "Morvax CCD"
TIMEOUT = 60.0  # generous: a loaded 2-core machine


def group_running(group):
    """Whether a process of the process group runs (zombies do not)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[2]) == group:
            return True
    return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def frame_stamp(data):
    """The stamp of a frame from its FITS image (samples back to the frame's
    little-endian bytes)."""
    flat = data.reshape(-1)
    if data.dtype.itemsize == 1:
        return parse_stamp(bytes(int(v) for v in flat[:32]))
    return parse_stamp(b"".join(struct.pack("<H", int(v)) for v in flat[:16]))


def ser_stamps(path):
    """The stamp of every frame a SER file holds."""
    _, count, width, height, depth, size, frame_bytes = ser_frames(path)
    stamps = []
    with open(path, "rb") as f:
        for k in range(count):
            f.seek(178 + k * frame_bytes)
            stamps.append(parse_stamp(f.read(32)))
    return stamps


def mosaic_medians(data, pattern):
    """The median of each colour's sites of a raw mosaic frame, by the
    pattern it is said to start with ("RGGB": R at (0, 0), G at (1, 0)...)."""
    sites = {"R": [], "G": [], "B": []}
    for k, colour in enumerate(pattern):
        sites[colour].append(data[k // 2::2, k % 2::2].ravel())
    return {colour: float(numpy.median(numpy.concatenate(v))) for colour, v in sites.items()}


class CpuBurner:
    """Processes that keep two CPUs busy while a test runs (a loaded
    machine), stopped by the test's clean-up."""

    def __init__(self, test, count=2):
        self.processes = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                          for _ in range(count)]
        test.addCleanup(self.stop)

    def stop(self):
        for p in self.processes:
            p.kill()
            p.wait()


class MessageWatcher(threading.Thread):
    """A client of its own that keeps every message the driver sends."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.sock.sendall(b'<getProperties version="1.7"/>\n'
                          b'<enableBLOB device="Morvax CCD">Never</enableBLOB>\n')
        self.text = ""
        self.lock = threading.Lock()
        self.start()

    def run(self):
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return
                with self.lock:
                    self.text += chunk.decode("utf-8", "replace")
        except OSError:
            return

    def messages(self):
        with self.lock:
            text = self.text
        return [xml.sax.saxutils.unescape(m, {"&quot;": '"', "&apos;": "'"})
                for m in re.findall(r"""\bmessage=(?:"([^"]*)"|'([^']*)')""", text)
                for m in (m[0] or m[1],)]

    def mark(self):
        """Where the messages received from now on begin."""
        with self.lock:
            return len(self.text)

    def states(self, prop, kinds="set|def", since=0):
        """Every state the driver sent for a property (its definition and
        updates, or `kinds` only) since `since`, in order."""
        with self.lock:
            text = self.text[since:]
        states = []
        for tag in re.findall(r"<(?:%s)\w+Vector\b[^>]*>" % kinds, text):
            attributes = dict(re.findall(r"""(\w+)=["']([^"']*)["']""", tag))
            if attributes.get("name") == prop and "state" in attributes:
                states.append(attributes["state"])
        return states

    def numbers(self, prop, element, since=0):
        """Every value the driver sent for a number element (updates only)
        since `since`, in order."""
        with self.lock:
            text = self.text[since:]
        values = []
        for vector in re.findall(r"""<setNumberVector[^>]*name=["']%s["'].*?"""
                                 r"""</setNumberVector>""" % prop, text, re.S):
            for v in re.findall(r"""<(?:one|def)Number[^>]*name=["']%s["'][^>]*>\s*([^<\s]+)"""
                                % element, vector):
                values.append(float(v))
        return values

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class BlobReader:
    """A client that takes the driver's BLOBs (the video stream's frames)."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.sock.sendall(b'<getProperties version="1.7"/>\n'
                          b'<enableBLOB device="Morvax CCD">Also</enableBLOB>\n')
        self.data = b""

    def frames(self, count, timeout=TIMEOUT):
        """The next `count` BLOBs as (format, bytes)."""
        found = []
        deadline = time.monotonic() + timeout
        pattern = re.compile(rb"<oneBLOB\b([^>]*)>\s*([^<]*)</oneBLOB>", re.S)
        while len(found) < count and time.monotonic() < deadline:
            match = pattern.search(self.data)
            if match is None:
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    break
                self.data += chunk
                continue
            attributes = dict(re.findall(rb"""(\w+)=["']([^"']*)["']""", match.group(1)))
            found.append((attributes.get(b"format", b"").decode(),
                          base64.b64decode(match.group(2))))
            self.data = self.data[match.end():]
        return found

    def close(self):
        self.sock.close()


class DriverFixture(unittest.TestCase):
    """One indiserver with the driver on a simulator scenario."""

    scenario = {}

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="indi_driver_test_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.server = None
        self.watcher = None
        self.addCleanup(self.stop_server)
        self.start_server(self.scenario)

    def start_server(self, scenario, driver=None):
        self.stop_server()
        self.journal_path = os.path.join(self.dir, "run.journal")
        if os.path.exists(self.journal_path):
            os.remove(self.journal_path)
        scenario = dict({"time_scale": 0}, **scenario, journal="run.journal")
        scenario_path = os.path.join(self.dir, "scenario.json")
        with open(scenario_path, "w") as f:
            json.dump(scenario, f)
        self.port = free_port()
        env = dict(os.environ, HOME=self.dir, MORVAX_SIM_SCENARIO=scenario_path)
        self.server_log = open(os.path.join(self.dir, "indiserver.log"), "w")
        self.server = subprocess.Popen(
            ["indiserver", "-r", "0", "-p", str(self.port), "-u",
             os.path.join(self.dir, "indiserver.socket"), driver or os.environ["INDI_DRIVER"]],
            cwd=self.dir, env=env, stdout=self.server_log, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.wait_for(lambda p: p.get(DEVICE + ".CONNECTION.CONNECT") is not None,
                      "CONNECTION", "CONNECTION.CONNECT")
        self.watcher = MessageWatcher(self.port)

    def stop_server(self):
        if self.watcher:
            self.watcher.close()
            self.watcher = None
        if self.server is None:
            return
        server, self.server = self.server, None
        # indiserver and the drivers it started share its process group.
        for sig, grace in ((signal.SIGTERM, 10), (signal.SIGKILL, 10)):
            try:
                os.killpg(server.pid, sig)
            except ProcessLookupError:
                break
            try:
                server.wait(grace)
            except subprocess.TimeoutExpired:
                continue
            # A driver ends its camera after the server is gone: it is
            # given the grace before any left behind are killed.
            deadline = time.monotonic() + grace
            while group_running(server.pid) and time.monotonic() < deadline:
                time.sleep(0.02)
            try:
                os.killpg(server.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            break
        self.server_log.close()
        # A sanitizer's report in a driver built with one is a failure.
        with open(self.server_log.name, errors="replace") as f:
            log = f.read()
        for report in ("ERROR: AddressSanitizer", "runtime error:"):
            self.assertNotIn(report, log)

    # ---- the stock clients ------------------------------------------------

    def setprop(self, *assignments):
        for a in assignments:
            r = subprocess.run(["indi_setprop", "-p", str(self.port), "-t", "10",
                                DEVICE + "." + a], capture_output=True, text=True,
                               timeout=TIMEOUT)
            self.assertEqual(r.returncode, 0, "indi_setprop %s: %s" % (a, r.stderr))

    def getprop(self, *patterns):
        r = subprocess.run(["indi_getprop", "-p", str(self.port), "-t", "1"] +
                           [DEVICE + "." + p for p in patterns or ("*.*",)],
                           capture_output=True, text=True, timeout=TIMEOUT)
        props = {}
        for line in r.stdout.splitlines():
            key, sep, value = line.partition("=")
            if sep:
                props[key] = value
        return props

    def wait_for(self, predicate, what, patterns=("*.*",), timeout=TIMEOUT):
        # indi_getprop returns at once for named elements it has; a wildcard
        # (or an element not defined) costs its whole 1 s timeout a poll.
        deadline = time.monotonic() + timeout
        props = {}
        while time.monotonic() < deadline:
            if self.server is not None and self.server.poll() is not None:
                self.fail("indiserver ended while waiting for %s" % what)
            props = self.getprop(*([patterns] if isinstance(patterns, str) else patterns))
            if predicate(props):
                return props
            time.sleep(0.05)
        self.fail("timed out waiting for %s; last: %s" % (what, props))

    def state(self, prop):
        return self.getprop(prop + "._STATE").get("%s.%s._STATE" % (DEVICE, prop))

    def wait_state(self, prop, states, timeout=TIMEOUT):
        key = "%s.%s._STATE" % (DEVICE, prop)
        return self.wait_for(lambda p: p.get(key) in states, "%s in %s" % (prop, states),
                             prop + "._STATE", timeout)[key]

    def change(self, assignment, states=("Ok", "Alert"), timeout=TIMEOUT):
        """Sets a property and returns the first of `states` the driver sends
        for it afterwards."""
        prop = assignment.split(".")[0]
        mark = self.watcher.mark()
        self.setprop(assignment)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            new = [s for s in self.watcher.states(prop, "set", since=mark) if s in states]
            if new:
                return new[0]
            time.sleep(0.02)
        self.fail("%s: none of %s after %s" % (prop, states, assignment))

    def value(self, prop_element):
        return self.getprop(prop_element).get(DEVICE + "." + prop_element)

    def wait_message(self, pattern, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [m for m in self.watcher.messages() if re.search(pattern, m)]
            if found:
                return found[0]
            time.sleep(0.05)
        self.fail("no message matching %r; messages: %s" % (pattern, self.watcher.messages()))

    def start_wrapped(self, scenario, preload=None):
        """start_server() with the driver under a shell that keeps its
        process number (driver.pid) and exit status (driver.status);
        `preload`: a library put before the camera's SDK."""
        self.status_path = os.path.join(self.dir, "driver.status")
        self.pid_path = os.path.join(self.dir, "driver.pid")
        for path in (self.status_path, self.pid_path):
            if os.path.exists(path):
                os.remove(path)
        wrapper = os.path.join(self.dir, "driver_wrapper")
        # AddressSanitizer's runtime stays first without its link order check.
        preloading = ('LD_PRELOAD="%s" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}'
                      'verify_asan_link_order=0" ' % preload) if preload else ""
        with open(wrapper, "w") as f:
            # An asynchronous command's input would be /dev/null: the
            # server's pipe goes through descriptor 3.
            f.write('#!/bin/sh\nexec 3<&0\n%s"$INDI_DRIVER" <&3 3<&- &\necho $! > "%s"\n'
                    'wait $!\necho $? > "%s"\n' % (preloading, self.pid_path, self.status_path))
        os.chmod(wrapper, 0o755)
        self.start_server(scenario, driver=wrapper)

    def driver_pid(self):
        with open(self.pid_path) as f:
            return int(f.read())

    @staticmethod
    def wait_gone(pid, timeout=TIMEOUT):
        """Whether the process ends (reaped here when its parent went first:
        this script is the namespace's first process)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return True
            time.sleep(0.05)
        return False

    def wait_for_release(self, timeout=TIMEOUT):
        """Waits for the journal to end with the SDK released; its ops."""
        deadline = time.monotonic() + timeout
        ops = []
        while time.monotonic() < deadline:
            ops = [e["op"] for e in self.journal()]
            if ops and ops[-1] == "ReleaseMORVAXResource":
                return ops
            time.sleep(0.05)
        self.fail("the SDK was not released; journal ends %s" % ops[-5:])

    # ---- driver steps -----------------------------------------------------

    def connect(self):
        self.assertEqual(self.change("CONNECTION.CONNECT=On"), "Ok")
        self.wait_for(lambda p: DEVICE + ".CCD_INFO.CCD_MAX_X" in p, "CCD_INFO", "CCD_INFO.CCD_MAX_X")
        self.setprop("UPLOAD_MODE.UPLOAD_CLIENT;UPLOAD_LOCAL;UPLOAD_BOTH=Off;On;Off",
                     "UPLOAD_SETTINGS.UPLOAD_DIR;UPLOAD_PREFIX=%s;IMAGE_XXX" % self.dir)

    def disconnect(self):
        self.change("CONNECTION.DISCONNECT=On", ("Idle",))

    def fits_files(self):
        return sorted(f for f in os.listdir(self.dir) if f.endswith(".fits"))

    def expose(self, seconds=0.05):
        """Exposes and returns the state the exposure ended in and the new FITS file."""
        before = set(self.fits_files())
        mark = self.watcher.mark()
        self.setprop("CCD_EXPOSURE.CCD_EXPOSURE_VALUE=%g" % seconds)
        # Ends in Alert, or in Ok with the saved file's path announced.
        deadline = time.monotonic() + TIMEOUT + seconds
        state = None
        while time.monotonic() < deadline and state is None:
            if self.watcher.states("CCD_FILE_PATH", "set", since=mark):
                state = "Ok"
            elif "Alert" in self.watcher.states("CCD_EXPOSURE", "set", since=mark):
                state = "Alert"
            time.sleep(0.02)
        self.assertIsNotNone(state, "the exposure did not end")
        new = sorted(set(self.fits_files()) - before)
        return state, (os.path.join(self.dir, new[0]) if new else None), new

    def record(self, frames=None, seconds=None, settings=("CCD_BINNING.HOR_BIN;VER_BIN=4;4",)):
        """Records `frames` frames (RECORD_FRAME_ON) or for about `seconds`
        once 20 frames were read (RECORD_ON, then RECORD_OFF)."""
        self.setprop("RECORD_FILE.RECORD_FILE_DIR;RECORD_FILE_NAME=%s;stream" % self.dir,
                     *settings, "STREAMING_EXPOSURE.STREAMING_EXPOSURE_VALUE=0.01")
        mark = len(self.journal())
        started = time.monotonic()
        if frames:
            self.setprop("RECORD_OPTIONS.RECORD_FRAME_TOTAL=%d" % frames,
                         "RECORD_STREAM.RECORD_FRAME_ON=On")
        else:
            self.setprop("RECORD_STREAM.RECORD_ON=On")
            self.wait_for(lambda p: len([e for e in self.ops("GetMORVAXLiveFrame", mark)
                                         if e["result"] == 0]) >= 20, "20 live frames",
                          "RECORD_STREAM._STATE")
            time.sleep(seconds)
            self.setprop("RECORD_STREAM.RECORD_OFF=On")
        self.wait_for(lambda p: "StopMORVAXLive" in [e["op"] for e in self.ops(since=mark)],
                      "live capture stopped", "CCD_VIDEO_STREAM._STATE")
        wall = time.monotonic() - started
        sers = [f for f in os.listdir(self.dir) if f.endswith(".ser")]
        self.assertEqual(len(sers), 1, os.listdir(self.dir))
        return mark, os.path.join(self.dir, sers[0]), wall

    def journal(self):
        """The journal's entries; a last line still being written is left
        for the next look."""
        with open(self.journal_path) as f:
            return [json.loads(line) for line in f if line.endswith("\n") and line.strip()]

    def ops(self, op=None, since=0):
        return [e for e in self.journal()[since:] if op is None or e["op"] == op]

    def param_sets(self, control, since=0):
        return [e["args"]["value"] for e in self.ops("SetMORVAXParam", since)
                if e["args"]["control"] == control]


CONTROL_EXPOSURE, CONTROL_GAIN, CONTROL_OFFSET, CONTROL_TRAFFIC = 8, 6, 7, 12
CONTROL_TARGET_TEMPERATURE, CONTROL_COOLER_PWM = 18, 16


class ConnectionTest(DriverFixture):

    def test_connect_reads_the_chip_and_disconnect_closes_and_releases(self):
        self.connect()
        props = self.getprop()
        self.assertEqual(props[DEVICE + ".CCD_INFO.CCD_MAX_X"], "3072")
        self.assertEqual(props[DEVICE + ".CCD_INFO.CCD_MAX_Y"], "2048")
        self.assertAlmostEqual(float(props[DEVICE + ".CCD_INFO.CCD_PIXEL_SIZE_X"]), 4.5, 3)
        self.assertEqual(props[DEVICE + ".CCD_INFO.CCD_BITSPERPIXEL"], "16")
        self.assertEqual(props[DEVICE + ".READ_MODE.MODE_0"], "On")
        self.assertEqual(props[DEVICE + ".READ_MODE.MODE_1"], "Off")
        ops = [e["op"] for e in self.journal()]
        self.assertEqual(ops[:4], ["InitMORVAXResource", "ScanMORVAX", "GetMORVAXId", "OpenMORVAX"])
        self.assertEqual(self.ops("OpenMORVAX")[0]["args"]["id"], "MVX-SIM-0001")
        self.assertEqual(self.ops("SetMORVAXStreamMode")[0]["args"]["mode"], 0)

        self.disconnect()
        ops = [e["op"] for e in self.journal()]
        self.assertEqual(ops[-2:], ["CloseMORVAX", "ReleaseMORVAXResource"])
        # The driver lives on and connects again.
        self.connect()
        self.assertEqual(self.state("CONNECTION"), "Ok")

    def test_properties_are_defined_before_they_are_updated(self):
        self.connect()
        self.disconnect()
        self.connect()
        with self.watcher.lock:
            text = self.watcher.text
        defined, early = set(), []
        for m in re.finditer(r"""<(def|set)\w+Vector\b[^>]*?\bname=["']([^"']*)["']|"""
                             r"""<delProperty\b([^>]*)>""", text):
            kind, name, deleted = m.groups()
            if deleted is not None:
                named = re.search(r"""\bname=["']([^"']*)["']""", deleted)
                defined.discard(named.group(1)) if named else defined.clear()
            elif kind == "def":
                defined.add(name)
            elif name not in defined:
                early.append(name)
        self.assertEqual(early, [])
        sizes = self.watcher.numbers("CCD_INFO", "CCD_MAX_X")
        self.assertTrue(sizes and all(v == 3072 for v in sizes), sizes)

    def test_read_mode_selects_and_reinitialises(self):
        self.connect()
        mark = len(self.journal())
        self.assertEqual(self.change("READ_MODE.MODE_1=On"), "Ok")
        after = [e["op"] for e in self.ops(since=mark)]
        self.assertIn("SetMORVAXReadMode", after)
        self.assertEqual(self.ops("SetMORVAXReadMode", mark)[0]["args"]["index"], 1)
        # Initialisation selects the whole chip: the region is set again after it.
        self.assertLess(after.index("InitMORVAX"), after.index("SetMORVAXResolution"))

    def test_identifier_and_mode_names_the_driver_cannot_trust(self):
        # A 45-byte identifier, written as 40 bytes with no terminator, and
        # mode names with XML markup and bytes that are not text.
        camera_id = "X" * 45
        self.start_server({"camera_id": camera_id,
                           "read_modes": ["Fast <1> & \"x\"", "\u00e9\u0001", "", "M" * 39]})
        self.connect()
        self.assertEqual(self.ops("OpenMORVAX")[0]["args"]["id"], camera_id[:40])
        self.wait_message("Camera 0 \\(%s\\)" % camera_id[:40])
        modes = self.getprop("READ_MODE.*")
        self.assertEqual(sorted(modes), [DEVICE + ".READ_MODE.MODE_%d" % i for i in range(4)])
        self.assertEqual(self.change("READ_MODE.MODE_3=On"), "Ok")

    def test_camera_index_selects_the_camera(self):
        self.start_server({"camera_count": 3})
        self.setprop("CAMERA_INDEX.INDEX=2")
        self.connect()
        self.assertEqual(self.ops("GetMORVAXId")[0]["args"]["index"], 2)
        self.assertEqual(self.ops("OpenMORVAX")[0]["args"]["id"], "MVX-SIM-0003")


class CameraChoiceTest(DriverFixture):
    """Which camera: by the identifier chosen (CAMERA_ID, kept in INDI's
    saved configuration) whatever order the scan lists the cameras in."""

    def opened(self):
        return [e["args"]["id"] for e in self.ops("OpenMORVAX")]

    def test_a_saved_identifier_keeps_its_camera_when_the_scan_order_changes(self):
        self.start_server({"camera_count": 2})
        self.setprop("CAMERA_INDEX.INDEX=1")
        self.connect()
        self.assertEqual(self.opened(), ["MVX-SIM-0002"])
        # The camera opened is the choice from now on.
        self.assertEqual(self.value("CAMERA_ID.ID"), "MVX-SIM-0002")
        self.setprop("CONFIG_PROCESS.CONFIG_SAVE=On")
        config = os.path.join(self.dir, ".indi", DEVICE + "_config.xml")
        self.wait_for(lambda p: os.path.exists(config), "the saved configuration",
                      "CONFIG_PROCESS._STATE")
        # scan order, where the scan lists the camera
        for order, index in (("reversed", 0), ("forward", 1), ("reversed", 0)):
            with self.subTest(order):
                self.start_server({"camera_count": 2, "scan_order": order})
                self.assertEqual(self.value("CAMERA_ID.ID"), "MVX-SIM-0002")
                self.connect()
                self.assertEqual(self.opened(), ["MVX-SIM-0002"])
                self.assertEqual(self.value("CAMERA_INDEX.INDEX"), str(index))
                state, path, _ = self.expose(0.01)
                self.assertEqual(state, "Ok")
                self.disconnect()
                self.assertEqual(self.state("CAMERA_INDEX"), "Ok")
                self.assertEqual([m for m in self.watcher.messages()
                                  if "choose another camera" in m], [])

    def test_an_identifier_or_an_index_chooses(self):
        # scenario, settings before connecting, camera opened (None: none),
        # message
        cases = [
            ("an identifier, reversed scan", {"camera_count": 3, "scan_order": "reversed"},
             ["CAMERA_ID.ID=MVX-SIM-0001"], "MVX-SIM-0001", None),
            ("an index after an identifier chooses by index",
             {"camera_count": 3, "scan_order": "reversed"},
             ["CAMERA_ID.ID=MVX-SIM-0001", "CAMERA_INDEX.INDEX=0"], "MVX-SIM-0003", None),
            ("an identifier no camera has", {"camera_count": 2},
             ["CAMERA_ID.ID=MVX-SIM-0009"], None,
             r"No camera has the identifier MVX-SIM-0009 chosen \(CAMERA_ID\); the cameras "
             r"found: MVX-SIM-0001 MVX-SIM-0002$"),
        ]
        for name, scenario, settings, opened, message in cases:
            with self.subTest(name):
                self.start_server(scenario)
                self.setprop(*settings)
                if opened is None:
                    self.assertEqual(self.change("CONNECTION.CONNECT=On"), "Alert")
                    self.wait_message(message)
                    self.assertEqual(self.opened(), [])
                    self.assertEqual(self.wait_for_release()[-1], "ReleaseMORVAXResource")
                else:
                    self.connect()
                    self.assertEqual(self.opened(), [opened])
                    self.assertEqual(self.value("CAMERA_ID.ID"), opened)
                    # Chosen while connected: refused.
                    self.assertEqual(self.change("CAMERA_ID.ID=OTHER"), "Alert")
                    self.assertEqual(self.value("CAMERA_ID.ID"), opened)


class DevicePerCameraTest(DriverFixture):
    """One device per camera: a driver per camera, each named by indiserver
    (its FIFO's "start DRIVER -n NAME", as KStars starts drivers), each
    device with its own saved configuration and so its own identifier."""

    NAMES = ["Morvax CCD", "Morvax CCD 2"]

    def start_named(self, order):
        self.stop_server()
        fifo = os.path.join(self.dir, "drivers.fifo")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        # Each driver its own simulator: its own scenario and journal.
        for name in self.NAMES:
            stem = name.replace(" ", "_")
            journal = os.path.join(self.dir, stem + ".journal")
            if os.path.exists(journal):
                os.remove(journal)
            with open(os.path.join(self.dir, stem + ".json"), "w") as f:
                json.dump({"time_scale": 0, "camera_count": 2, "scan_order": order,
                           "journal": journal}, f)
        wrapper = os.path.join(self.dir, "named_driver")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nMORVAX_SIM_SCENARIO="%s/$(echo "$INDIDEV" | tr " " _).json" '
                    'exec "$INDI_DRIVER"\n' % self.dir)
        os.chmod(wrapper, 0o755)
        self.port = free_port()
        self.server_log = open(os.path.join(self.dir, "indiserver.log"), "w")
        self.server = subprocess.Popen(
            ["indiserver", "-r", "0", "-p", str(self.port), "-u",
             os.path.join(self.dir, "indiserver.socket"), "-f", fifo],
            cwd=self.dir, env=dict(os.environ, HOME=self.dir), stdout=self.server_log,
            stderr=subprocess.STDOUT, start_new_session=True)
        with open(fifo, "w") as f:
            for name in self.NAMES:
                f.write('start %s -n "%s"\n' % (wrapper, name))
        self.named_wait(lambda p: all(p.get(n + ".CONNECTION.CONNECT") for n in self.NAMES),
                      "both devices", [n + ".CONNECTION.CONNECT" for n in self.NAMES])

    def named_setprop(self, device, assignment):
        r = subprocess.run(["indi_setprop", "-p", str(self.port), "-t", "10",
                            device + "." + assignment], capture_output=True, text=True,
                           timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)

    def named_getprop(self, *keys):
        r = subprocess.run(["indi_getprop", "-p", str(self.port), "-t", "1"] + list(keys),
                           capture_output=True, text=True, timeout=TIMEOUT)
        return dict(line.partition("=")[::2] for line in r.stdout.splitlines() if "=" in line)

    def named_wait(self, predicate, what, keys):
        deadline = time.monotonic() + TIMEOUT
        props = {}
        while time.monotonic() < deadline:
            props = self.named_getprop(*keys)
            if predicate(props):
                return
            time.sleep(0.05)
        self.fail("timed out waiting for %s; last: %s" % (what, props))

    def opened(self, device):
        with open(os.path.join(self.dir, device.replace(" ", "_") + ".journal")) as f:
            # Whole lines: the driver may be writing its next one.
            lines = [line for line in f if line.endswith("\n")]
        return [e["args"]["id"] for e in map(json.loads, lines) if e["op"] == "OpenMORVAX"]

    def connect_both(self):
        for name in self.NAMES:
            self.named_setprop(name, "CONNECTION.CONNECT=On")
        self.named_wait(lambda p: all(p.get(n + ".CONNECTION._STATE") == "Ok" for n in self.NAMES),
                      "both connected", [n + ".CONNECTION._STATE" for n in self.NAMES])

    def test_each_device_keeps_its_camera_across_restarts_and_scan_orders(self):
        self.start_named("forward")
        chosen = {self.NAMES[0]: "MVX-SIM-0002", self.NAMES[1]: "MVX-SIM-0001"}
        for name, camera_id in chosen.items():
            self.named_setprop(name, "CAMERA_ID.ID=" + camera_id)
        self.connect_both()
        for name, camera_id in chosen.items():
            self.assertEqual(self.opened(name), [camera_id])
            self.named_setprop(name, "CONFIG_PROCESS.CONFIG_SAVE=On")
        configs = [os.path.join(self.dir, ".indi", n + "_config.xml") for n in self.NAMES]
        self.named_wait(lambda p: all(os.path.exists(c) for c in configs), "both configurations",
                      [n + ".CONFIG_PROCESS._STATE" for n in self.NAMES])
        for order in ("reversed", "forward"):
            with self.subTest(order):
                self.start_named(order)
                self.connect_both()
                props = self.named_getprop(*[n + ".CAMERA_ID.ID" for n in self.NAMES])
                for name, camera_id in chosen.items():
                    self.assertEqual(self.opened(name), [camera_id])
                    self.assertEqual(props[name + ".CAMERA_ID.ID"], camera_id)


class ConnectionFaultTest(DriverFixture):
    # scenario, camera index, message expected, SDK released afterwards
    CASES = [
        ("no camera", {"camera_count": 0}, 0, r"No camera found", True),
        ("open fails", {"open_returns_null": True}, 0, r"C_OpenMORVAX returned no camera", True),
        ("index past the cameras", {"camera_count": 2}, 5, r"Camera 5 selected, but 2", True),
        ("SDK does not start", {"status": {"InitMORVAXResource": 10}}, 0,
         r"C_InitMORVAXResource failed: status 10", False),
        ("chip information fails", {"status": {"GetMORVAXChipInfo": 4}}, 0,
         r"C_GetMORVAXChipInfo failed: status 4", True),
        ("chip too large", {"chip": {"image_width": 70000}}, 0, r"chip of 70000 x 2048", True),
    ]

    def test_connection_fails_with_a_message_and_the_driver_lives_on(self):
        for name, scenario, index, message, released in self.CASES:
            with self.subTest(name):
                self.start_server(scenario)
                if index:
                    self.setprop("CAMERA_INDEX.INDEX=%d" % index)
                self.assertEqual(self.change("CONNECTION.CONNECT=On", ("Alert", "Ok")), "Alert")
                self.wait_message(message)
                ops = [e["op"] for e in self.journal()]
                self.assertEqual(ops[-1] == "ReleaseMORVAXResource", released, ops)
                self.assertNotIn("ExpMORVAXSingleFrame", ops)
                self.assertEqual(self.getprop("CONNECTION.CONNECT"),
                                 {DEVICE + ".CONNECTION.CONNECT": "Off"})
                self.assertIsNone(self.server.poll(), "indiserver or the driver ended")


class ExposureTest(DriverFixture):
    # name, settings (indi_setprop assignments), expected binned x, y, width, height, bits
    CASES = [
        ("whole chip", [], (0, 0, 3072, 2048), 16),
        ("2x2 region", ["CCD_BINNING.HOR_BIN;VER_BIN=2;2",
                        "CCD_FRAME.X;Y;WIDTH;HEIGHT=100;200;1000;600"], (50, 100, 500, 300), 16),
        ("3x1, 8 bits, region cut at the edge",
         ["CCD_CAPTURE_FORMAT.FORMAT_8BIT=On", "CCD_BINNING.HOR_BIN;VER_BIN=3;1",
          "CCD_FRAME.X;Y;WIDTH;HEIGHT=3000;2000;600;600"], (1000, 2000, 24, 48), 8),
        ("4x4 dark", ["CCD_FRAME_TYPE.FRAME_DARK=On", "CCD_BINNING.HOR_BIN;VER_BIN=4;4"],
         (0, 0, 768, 512), 16),
    ]

    def test_exposure_saves_the_frame_the_camera_made(self):
        self.connect()
        for name, settings, (x, y, width, height), bits in self.CASES:
            with self.subTest(name):
                self.setprop("CCD_FRAME_RESET.RESET=On")
                self.setprop("CCD_FRAME_TYPE.FRAME_LIGHT=On", "CCD_CAPTURE_FORMAT.FORMAT_16BIT=On",
                             "CCD_BINNING.HOR_BIN;VER_BIN=1;1",
                             "CCD_FRAME.X;Y;WIDTH;HEIGHT=0;0;3072;2048")
                self.setprop(*settings)
                mark = len(self.journal())
                state, path, new = self.expose(0.05)
                self.assertEqual(state, "Ok")
                self.assertEqual(len(new), 1, new)
                with fits.open(path) as hdul:
                    header, data = hdul[0].header, hdul[0].data
                self.assertEqual(data.shape, (height, width))
                self.assertEqual(header["BITPIX"], bits)
                self.assertAlmostEqual(header["EXPTIME"], 0.05, 6)
                self.assertEqual(header["IMAGETYP"].split()[0],
                                 "Dark" if "dark" in name else "Light")
                stamp = frame_stamp(data)
                self.assertEqual(stamp["magic"], b"MVXS")
                self.assertTrue(stamp["hash_ok"])
                self.assertEqual((stamp["width"], stamp["height"], stamp["bits"],
                                  stamp["channels"]), (width, height, bits, 1))
                self.assertEqual((stamp["bin_x"], stamp["bin_y"]),
                                 (header["XBINNING"], header["YBINNING"]))
                self.assertEqual(stamp["exposure"], 50000)
                # What reached the camera.
                self.assertEqual(self.param_sets(CONTROL_EXPOSURE, mark), [50000.0])
                regions = self.ops("SetMORVAXResolution")
                self.assertEqual([regions[-1]["args"][k] for k in ("x", "y", "width", "height")],
                                 [x, y, width, height])
                self.assertEqual([e["op"] for e in self.ops(since=mark)
                                  if "SingleFrame" in e["op"]],
                                 ["ExpMORVAXSingleFrame", "GetMORVAXSingleFrame"])

    # The read goes into INDI's frame buffer, sized by the frame-buffer rule:
    # here the whole chip's bytes, as C_GetMORVAXMemLength says, for a 768 x
    # 512 image. INDI sends the image alone, in either transfer format.
    TRANSFER_FORMATS = [("FITS", "FORMAT_FITS"), ("native", "FORMAT_NATIVE")]

    def test_a_read_buffer_larger_than_the_image_sends_the_image_alone(self):
        self.start_server({"status": {"GetMORVAXMemLength": 3072 * 2048 * 2}})
        self.connect()
        self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=4;4")
        for name, element in self.TRANSFER_FORMATS:
            with self.subTest(name):
                self.setprop("CCD_TRANSFER_FORMAT.%s=On" % element)
                state, path, _ = self.expose(0.01)
                self.assertEqual(state, "Ok")
                # INDI names the native file by the chip's image extension.
                path = self.value("CCD_FILE_PATH.FILE_PATH")
                if element == "FORMAT_FITS":
                    with fits.open(path) as hdul:
                        data = hdul[0].data
                    self.assertEqual(data.shape, (512, 768))
                    stamp = frame_stamp(data)
                else:
                    with open(path, "rb") as f:
                        raw = f.read()
                    self.assertEqual(len(raw), 768 * 512 * 2)
                    stamp = parse_stamp(raw)
                self.assertTrue(stamp["hash_ok"])
                self.assertEqual((stamp["width"], stamp["height"], stamp["bits"]), (768, 512, 16))

    def test_frame_numbers_follow_the_exposures(self):
        self.connect()
        self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=4;4")
        numbers = []
        for _ in range(3):
            state, path, _ = self.expose(0.01)
            self.assertEqual(state, "Ok")
            with fits.open(path) as hdul:
                numbers.append(frame_stamp(hdul[0].data)["number"])
        self.assertEqual(numbers, [numbers[0], numbers[0] + 1, numbers[0] + 2])

    # binning, frame asked for, frame used (unbinned)
    TRIMMED = [
        ("cut at the chip's edge", "1;1", "3000;2000;600;600", (3000, 2000, 72, 48)),
        ("whole bins", "3;3", "100;200;1000;601", (99, 198, 999, 600)),
    ]

    def test_the_frame_property_shows_the_frame_used(self):
        self.connect()
        for name, binning, asked, used in self.TRIMMED:
            with self.subTest(name):
                self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=%s" % binning)
                self.change("CCD_FRAME.X;Y;WIDTH;HEIGHT=%s" % asked)
                props = self.getprop("CCD_FRAME.*")
                self.assertEqual(tuple(int(float(props[DEVICE + ".CCD_FRAME." + k]))
                                       for k in ("X", "Y", "WIDTH", "HEIGHT")), used)
                state, path, _ = self.expose(0.01)
                self.assertEqual(state, "Ok")
                bin_x = int(binning.split(";")[0])
                with fits.open(path) as hdul:
                    self.assertEqual(hdul[0].data.shape, (used[3] // bin_x, used[2] // bin_x))

    def test_frame_off_the_chip_is_refused(self):
        self.connect()
        mark = len(self.journal())
        self.assertEqual(self.change("CCD_FRAME.X;Y;WIDTH;HEIGHT=4000;0;100;100"), "Alert")
        self.wait_message(r"not on the 3072 x 2048 chip")
        self.assertEqual(self.ops("SetMORVAXResolution", mark), [])


class LightTimeTest(DriverFixture):
    """When the light fell, at time_scale 1, against the camera's journal:
    every FITS file's DATE-OBS and DATE-END within its TIMSYER of the
    exposure, and every recorded SER frame's timestamp the start of its
    exposure. The brackets are measured, so a loaded machine widens some:
    the bounds (5 ms for single frames, a frame interval for live ones) are
    held by the median frame."""

    scenario = {"time_scale": 1}

    def test_every_fits_file_says_when_its_light_fell(self):
        self.connect()
        self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=4;4")
        widths = []
        for _ in range(3):
            state, path, _ = self.expose(0.02)
            self.assertEqual(state, "Ok")
            with fits.open(path) as hdul:
                header, data = hdul[0].header, hdul[0].data
            start, end = journal_light(self.journal())[frame_stamp(data)["number"]]
            self.assertEqual(header["TIMESYS"], "UTC")
            self.assertEqual(header["TIMESRC"], "host clock bracketing the SDK calls")
            stated = header["TIMSYER"] * 1e6
            self.assertLessEqual(abs(utc_us(header["DATE-OBS"]) - start), stated + 50, header)
            self.assertLessEqual(abs(utc_us(header["DATE-END"]) - end), stated + 50, header)
            widths.append(stated)
        self.assertLess(sorted(widths)[1], 5000, widths)

    def test_every_recorded_frame_is_stamped_with_its_exposure_start(self):
        self.connect()
        _, path, _ = self.record(frames=12)  # 768 x 512, about 25 ms apart
        light = journal_light(self.journal())
        numbers = [st["number"] for st in ser_stamps(path)]
        stamps = ser_timestamps(path)
        self.assertEqual(len(stamps), 12)
        errors = [abs(stamp - light[number][0]) for number, stamp in zip(numbers, stamps)]
        self.assertLess(sorted(errors)[len(errors) // 2], 5000, errors)
        interval = min(b[0] - a[0] for a, b in zip(list(light.values()), list(light.values())[1:]))
        self.assertLess(max(errors), 3 * interval, errors)


class ControlTest(DriverFixture):
    # property.element, value, control identifier
    CASES = [
        ("CCD_GAIN.GAIN", 120, CONTROL_GAIN),
        ("CCD_OFFSET.OFFSET", 30, CONTROL_OFFSET),
        ("CCD_CONTROLS.TRAFFIC", 0, CONTROL_TRAFFIC),
        ("CCD_CONTROLS.BRIGHTNESS", 5, 0),
        ("CCD_CONTROLS.CONTRAST", -3, 1),
        ("CCD_CONTROLS.GAMMA", 1.5, 5),
    ]

    def test_controls_reach_the_camera_and_the_frame(self):
        self.connect()
        for element, value, control in self.CASES:
            with self.subTest(element):
                mark = len(self.journal())
                self.assertEqual(self.change("%s=%g" % (element, value)), "Ok")
                self.assertEqual(self.param_sets(control, mark), [float(value)])
                self.assertAlmostEqual(float(self.value(element)), value)
        self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=4;4")
        state, path, _ = self.expose(0.02)
        self.assertEqual(state, "Ok")
        with fits.open(path) as hdul:
            header, stamp = hdul[0].header, frame_stamp(hdul[0].data)
        self.assertEqual((stamp["gain"], stamp["offset"]), (120, 30))
        self.assertEqual((header["GAIN"], header["OFFSET"]), (120, 30))

    def test_a_value_past_the_range_never_reaches_the_camera(self):
        self.connect()
        for assignment, message in (("CCD_GAIN.GAIN=700", r"Gain 700 is outside 0 to 600"),
                                    ("CCD_CONTROLS.GAMMA=0", r"Gamma 0 is outside 0.1 to 4"),
                                    ("CCD_OFFSET.OFFSET=-1", r"Offset -1 is outside 0 to 255")):
            with self.subTest(assignment):
                mark = len(self.journal())
                self.assertEqual(self.change(assignment), "Alert")
                self.wait_message(message)
                self.assertEqual(self.ops("SetMORVAXParam", mark), [])

    def test_a_value_the_camera_refuses_is_reported(self):
        self.connect()
        calls = len(self.ops("SetMORVAXParam"))
        # The same bring-up again, with the next parameter call refused.
        self.start_server({"status": {"SetMORVAXParam": [{"call": calls + 1, "status": 5}]}})
        self.connect()
        self.assertEqual(len(self.ops("SetMORVAXParam")), calls)
        self.assertEqual(self.change("CCD_GAIN.GAIN=300"), "Alert")
        self.wait_message(r"C_SetMORVAXParam_Gain failed: status 5")
        self.assertEqual(self.ops("SetMORVAXParam")[-1]["result"], 5)
        self.assertEqual(self.value("CCD_GAIN.GAIN"), "0")
        # The camera is still usable.
        self.assertEqual(self.change("CCD_GAIN.GAIN=300"), "Ok", self.journal()[-3:])


class ColourTest(DriverFixture):
    scenario = {"sensor": "color"}

    # Shown through INDI's own properties: exposure, capture format, cooler.
    SHOWN_ELSEWHERE = {"exposure", "bits", "current_temperature", "target_temperature",
                       "cooler_pwm"}

    def test_every_control_of_the_contract_is_a_number_with_its_range(self):
        with open(os.environ["MORVAX_EXPORTS_JSON"], encoding="utf-8") as f:
            controls = {c["control"]: c for c in json.load(f)["controls"]
                        if c["key"] not in self.SHOWN_ELSEWHERE}
        mark = self.watcher.mark()
        self.connect()
        with self.watcher.lock:
            text = self.watcher.text[mark:]
        reached = {}
        for name, body in re.findall(r"""<defNumberVector[^>]*name=["'](CCD_[A-Z_]+)["'][^>]*>"""
                                     r"""(.*?)</defNumberVector>""", text, re.S):
            if name not in ("CCD_GAIN", "CCD_OFFSET", "CCD_CONTROLS", "CCD_WHITE_BALANCE",
                            "CCD_COLOUR_CONTROLS"):
                continue
            for tag in re.findall(r"<defNumber\b[^>]*>", body):
                element = dict(re.findall(r"""(\w+)=["']([^"']*)["']""", tag))
                top = float(element["max"])
                since = len(self.journal())
                assignment = "%s.%s=%g" % (name, element["name"], top)
                with self.subTest(assignment):
                    self.assertEqual(self.change(assignment), "Ok")
                    sets = [e["args"] for e in self.ops("SetMORVAXParam", since)]
                    self.assertEqual(len(sets), 1, sets)
                    control = controls.get(sets[0]["control"])
                    self.assertIsNotNone(control, "%s set control %s" % (
                        assignment, sets[0]["control"]))
                    self.assertEqual((float(element["min"]), top, sets[0]["value"]),
                                     (control["min"], control["max"], control["max"]))
                    reached[sets[0]["control"]] = assignment
        self.assertEqual(sorted(reached), sorted(controls))

    def test_bayer_pattern_is_announced_and_white_balance_is_set(self):
        self.setprop("CCD_BAYER_PATTERN.RGGB=On")
        self.connect()
        self.assertEqual(self.value("CCD_CFA.CFA_TYPE"), "RGGB")
        for element, control in (("WB_R", 2), ("WB_G", 4), ("WB_B", 3)):
            mark = len(self.journal())
            self.assertEqual(self.change("CCD_WHITE_BALANCE.%s=150" % element), "Ok")
            self.assertEqual(self.param_sets(control, mark), [150.0])
        # Frames stay raw: debayering off after the probe.
        self.assertEqual(self.ops("SetMORVAXDebayerOnOff")[-1]["args"]["on"], 0)
        self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=2;2")
        state, path, _ = self.expose(0.01)
        self.assertEqual(state, "Ok")
        with fits.open(path) as hdul:
            self.assertEqual(hdul[0].header["BAYERPAT"], "RGGB")
            self.assertEqual(hdul[0].data.shape, (1080, 1920))

    # binning, frame (unbinned), the mosaic the saved frame starts with, the
    # SER's colour identifier for it (the stream's cases)
    REGIONS = [
        ("origin", "1;1", "0;0;256;256", "RGGB", 8),
        ("odd x and y", "1;1", "1;1;256;256", "BGGR", 11),
        ("2x2 at an odd binned origin", "2;2", "2;2;512;512", "BGGR", 11),
    ]

    def test_a_region_is_saved_with_the_mosaic_its_data_starts_with(self):
        # Over binning and the origin's parity (the cases every program's
        # test reads): CCD_CFA and the header's BAYERPAT name the mosaic the
        # frame's own pixels hold, as a program that debayers by them sees
        # it (the simulated sky is greenest and least red).
        size, cases = mosaic_cases()
        self.connect()
        self.change("CCD_GAIN.GAIN=200")
        for case in cases:
            with self.subTest(case["name"]):
                (bx, by), (x, y) = case["bin"], case["origin"]
                self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=%d;%d" % (bx, by))
                self.change("CCD_FRAME.X;Y;WIDTH;HEIGHT=%d;%d;%d;%d" %
                            (x * bx, y * by, size[0] * bx, size[1] * by))
                state, path, _ = self.expose(1)  # the driver waits it out
                self.assertEqual(state, "Ok")
                with fits.open(path) as hdul:
                    header, data = hdul[0].header, hdul[0].data.astype(float)
                self.assertEqual(data.shape, (size[1], size[0]))
                held = pattern_of_pixels(data)
                self.assertIsNotNone(held, "the frame's sites show no mosaic: %s" %
                                     site_medians(data))
                self.assertEqual(self.value("CCD_CFA.CFA_TYPE"), held)
                self.assertEqual(header["BAYERPAT"], held)
                self.assertEqual((header.get("XBAYROFF", 0), header.get("YBAYROFF", 0)), (0, 0))
                print("%s: %s, medians %s" % (case["name"], held, mosaic_medians(data, held)),
                      file=sys.stderr)

    def test_the_stream_carries_the_bayer_pattern(self):
        self.setprop("CCD_BAYER_PATTERN.RGGB=On")
        self.connect()
        whole = ("2x2 chip", "2;2", "0;0;3840;2160", "RGGB", 8)
        for name, binning, frame, pattern, colour_id in self.REGIONS + [whole]:
            with self.subTest(name):
                for f in os.listdir(self.dir):
                    if f.endswith(".ser"):
                        os.remove(os.path.join(self.dir, f))
                mark, path, _ = self.record(frames=5, settings=(
                    "CCD_BINNING.HOR_BIN;VER_BIN=%s" % binning,
                    "CCD_FRAME.X;Y;WIDTH;HEIGHT=%s" % frame))
                bin_x = int(binning[0])
                width, height = (int(v) // bin_x for v in frame.split(";")[2:])
                with open(path, "rb") as f:
                    color, _, w, h, depth, count = struct.unpack("<iiiiii", f.read(42)[18:42])
                self.assertEqual((color, w, h, depth), (colour_id, width, height, 16))
                self.assertEqual(ser_counts(path)[:2], (5, 5))

    def test_the_colour_sensor_starts_with_its_mosaic_and_the_user_may_change_it(self):
        self.connect()
        self.assertEqual(self.value("CCD_CFA.CFA_TYPE"), "RGGB")
        self.assertEqual(self.value("CCD_BAYER_PATTERN.RGGB"), "On")
        self.assertEqual(self.change("CCD_BAYER_PATTERN.GRBG=On"), "Ok")
        self.assertEqual(self.value("CCD_CFA.CFA_TYPE"), "GRBG")
        self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=4;4")
        state, path, _ = self.expose(0.01)
        with fits.open(path) as hdul:
            self.assertEqual(hdul[0].header["BAYERPAT"], "GRBG")

    def test_no_pattern_on_the_monochrome_sensor(self):
        self.start_server({"sensor": "mono"})
        self.connect()
        self.assertIsNone(self.value("CCD_CFA.CFA_TYPE"))
        self.assertEqual(self.value("CCD_BAYER_PATTERN.NONE"), "On")
        self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=4;4")
        state, path, _ = self.expose(0.01)
        self.assertEqual(state, "Ok")
        with fits.open(path) as hdul:
            self.assertNotIn("BAYERPAT", hdul[0].header)


class CoolingTest(DriverFixture):
    # The cooler moves 0.5 degrees a second of camera time: 10 a second here.
    scenario = {"time_scale": 0.05}

    def test_target_temperature_is_set_and_the_ramp_reported(self):
        self.connect()
        self.setprop("POLLING_PERIOD.PERIOD_MS=100")
        self.setprop("CCD_TEMPERATURE.CCD_TEMPERATURE_VALUE=10")
        self.wait_for(lambda p: p.get(DEVICE + ".CCD_TEMPERATURE._STATE") == "Ok" and
                      abs(float(p[DEVICE + ".CCD_TEMPERATURE.CCD_TEMPERATURE_VALUE"]) - 10) < 0.3,
                      "temperature at 10", ("CCD_TEMPERATURE.*", "CCD_TEMPERATURE._STATE"))
        self.assertEqual(self.param_sets(CONTROL_TARGET_TEMPERATURE), [10.0])
        reported = self.watcher.numbers("CCD_TEMPERATURE", "CCD_TEMPERATURE_VALUE")
        self.assertTrue([t for t in reported if 11 < t < 24], reported)
        self.assertGreater(len(self.ops("GetMORVAXParam")), 3)
        state, path, _ = self.expose(0.01)
        with fits.open(path) as hdul:
            self.assertAlmostEqual(hdul[0].header["CCD-TEMP"], 10, delta=0.5)
            self.assertEqual(hdul[0].header["SET-TEMP"], 10)

    def test_cooler_power_follows_the_camera_and_the_cooler_switches(self):
        self.connect()
        self.setprop("POLLING_PERIOD.PERIOD_MS=100")
        self.assertEqual(self.value("CCD_COOLER.COOLER_OFF"), "On")
        since = self.watcher.mark()
        self.setprop("CCD_TEMPERATURE.CCD_TEMPERATURE_VALUE=-10")
        self.assertEqual(self.value("CCD_COOLER.COOLER_ON"), "On")
        # Full power while it cools (10 degrees a second here), then the
        # share that holds -10 below 25 ambient.
        self.wait_for(lambda p: p.get(DEVICE + ".CCD_TEMPERATURE._STATE") == "Ok",
                      "temperature at -10", "CCD_TEMPERATURE._STATE")
        power = self.watcher.numbers("CCD_COOLER_POWER", "CCD_COOLER_VALUE", since)
        self.assertIn(100, power)
        self.wait_for(lambda p: abs(float(p[DEVICE + ".CCD_COOLER_POWER.CCD_COOLER_VALUE"]) -
                                    87.5) <= 1, "holding power", "CCD_COOLER_POWER.*")
        mark = len(self.journal())
        self.assertEqual(self.change("CCD_COOLER.COOLER_OFF=On"), "Ok")
        self.assertEqual(self.param_sets(CONTROL_COOLER_PWM, mark), [0.0])
        self.assertEqual(self.value("CCD_COOLER_POWER.CCD_COOLER_VALUE"), "0")
        self.assertEqual(self.change("CCD_COOLER.COOLER_ON=On"), "Ok")
        self.assertEqual(self.param_sets(CONTROL_TARGET_TEMPERATURE, mark), [-10.0])

    def test_cooler_power_is_the_pwm_last_set(self):
        self.connect()
        self.assertEqual(self.change("CCD_COOLER_POWER.CCD_COOLER_VALUE=40"), "Ok")
        self.assertEqual(self.param_sets(CONTROL_COOLER_PWM), [40.0])
        self.assertEqual(self.value("CCD_COOLER_POWER.CCD_COOLER_VALUE"), "40")


class ExposureFaultTest(DriverFixture):

    def test_abort_cancels_in_the_camera_and_sends_nothing(self):
        self.connect()
        self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=4;4")
        mark = len(self.journal())
        since = self.watcher.mark()
        self.assertEqual(self.change("CCD_EXPOSURE.CCD_EXPOSURE_VALUE=30", ("Busy",)), "Busy")
        # The time left counts down while the camera exposes.
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and not [
                v for v in self.watcher.numbers("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", since)
                if 0 < v < 29.5]:
            time.sleep(0.05)
        left = self.watcher.numbers("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", since)
        self.assertTrue([v for v in left if 0 < v < 29.5], left)
        aborting = self.watcher.mark()
        self.assertEqual(self.change("CCD_ABORT_EXPOSURE.ABORT=On"), "Ok")
        self.wait_for(lambda p: self.watcher.states("CCD_EXPOSURE", "set", since=aborting),
                      "exposure ended", "CONNECTION._STATE")
        self.assertNotIn("Ok", self.watcher.states("CCD_EXPOSURE", "set", since=aborting))
        ops = [e["op"] for e in self.ops(since=mark)]
        self.assertIn("CancelMORVAXExposingAndReadout", ops)
        self.assertLess(ops.index("ExpMORVAXSingleFrame"),
                        ops.index("CancelMORVAXExposingAndReadout"))
        self.assertNotIn("GetMORVAXSingleFrame", ops)
        self.assertEqual(self.fits_files(), [])
        # The next exposure works.
        state, path, _ = self.expose(0.01)
        self.assertEqual(state, "Ok")
        self.assertIsNotNone(path)

    def test_abort_during_the_readout_discards_the_frame(self):
        # Camera time 20 times slower than the driver's: the read waits about
        # 20 s for the camera after the driver's clock reached the end.
        self.start_server({"time_scale": 20})
        self.connect()
        mark = len(self.journal())
        since = self.watcher.mark()
        self.setprop("CCD_EXPOSURE.CCD_EXPOSURE_VALUE=1")
        # Time left 0: the driver is reading the frame.
        self.wait_for(lambda p: 0 in self.watcher.numbers("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE",
                                                          since), "the readout", "CONNECTION._STATE")
        self.assertEqual(self.change("CCD_ABORT_EXPOSURE.ABORT=On"), "Ok")
        # The cancel got through while the read waited, and ended it (the
        # two journal lines may come in either order: each is written as
        # its call returns).
        self.wait_for(lambda p: self.ops("GetMORVAXSingleFrame", mark), "the read's end",
                      "CONNECTION._STATE")
        ops = [e["op"] for e in self.ops(since=mark) if e["op"] != "GetMORVAXParam"]
        self.assertIn("ExpMORVAXSingleFrame", ops[:-2])
        self.assertEqual(sorted(ops[-2:]), ["CancelMORVAXExposingAndReadout",
                                            "GetMORVAXSingleFrame"])
        self.assertEqual(self.ops("GetMORVAXSingleFrame", mark)[-1]["result"], 9)  # cancelled
        time.sleep(0.5)  # a frame sent after the abort would be saved by now
        self.assertEqual(self.fits_files(), [])
        self.assertEqual(self.watcher.states("CCD_FILE_PATH", "set", since), [])
        self.start_server({"time_scale": 0})
        self.connect()
        state, path, _ = self.expose(0.01)
        self.assertEqual(state, "Ok")

    # name, scenario, message
    CASES = [
        ("read fails once", {"status": {"GetMORVAXSingleFrame": [{"call": 1, "status": 4}]}},
         r"C_GetMORVAXSingleFrame failed: status 4", True),
        ("read cancelled", {"status": {"GetMORVAXSingleFrame": [{"call": 1, "status": 9}]}},
         r"C_GetMORVAXSingleFrame failed: status 9", True),
        ("wider than asked", {"frame_geometry": {"width": 5000}},
         r"gave a frame of 5000 x 512", False),
        ("three channels", {"frame_geometry": {"channels": 3}}, r"3 channels", False),
        ("8 bits for 16", {"frame_geometry": {"bits_per_pixel": 8}}, r"8 bits", False),
        ("huge frame", {"frame_geometry": {"width": 4000000000, "height": 4000000000}},
         r"4000000000 x 4000000000", False),
    ]

    def test_a_failed_read_ends_in_alert_sends_nothing_and_the_next_works(self):
        for name, scenario, message, next_works in self.CASES:
            with self.subTest(name):
                self.start_server(scenario)
                self.connect()
                self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=4;4")
                state, path, new = self.expose(0.01)
                self.assertEqual(state, "Alert")
                self.assertEqual(new, [])
                self.wait_message(message)
                self.assertIn(self.value("CCD_FILE_PATH.FILE_PATH"), (None, ""))
                if next_works:
                    state, path, new = self.expose(0.01)
                    self.assertEqual(state, "Ok", self.journal()[-6:])
                    self.assertEqual(len(new), 1)


class StreamTest(DriverFixture):
    # Live frames 10x faster than real time; a small frame.
    scenario = {"time_scale": 0.1}

    def assert_stretched(self, frames, width, height):
        """Frames a person can see: 8 bits, the sky near a quarter of full
        scale (raw 16-bit frames shown in 8 bits give a mean of about 7)."""
        self.assertTrue(frames)
        for fmt, data in frames:
            self.assertEqual(fmt, ".stream")
            self.assertEqual(len(data), width * height)
            mean = sum(data) / len(data)
            self.assertGreater(mean, 40)
            self.assertLess(mean, 160)

    def assert_whole_recording(self, path, frames=None):
        """A raw 16-bit SER whose every frame is a whole frame of the camera,
        each once, in the camera's order; `frames`: how many. (A camera much
        faster than its reader skips frames, as a real one does: the gaps
        are shown, not failed.)"""
        _, count, width, height, depth, _, _ = ser_frames(path)
        self.assertEqual(depth, 16)
        self.assertEqual(ser_counts(path)[:2], (count, count))
        if frames is not None:
            self.assertEqual(count, frames)
        stamps = ser_stamps(path)
        self.assertTrue(all(st["hash_ok"] and st["bits"] == 16 for st in stamps))
        numbers = [st["number"] for st in stamps]
        self.assertEqual(numbers, sorted(set(numbers)))
        skipped = numbers[-1] - numbers[0] + 1 - count if numbers else 0
        print("%s: %d frame(s), %d skipped by the camera" % (os.path.basename(path), count,
                                                              skipped), file=sys.stderr)
        return stamps

    def test_the_watched_stream_stays_stretched_during_and_after_recordings(self):
        self.connect()
        self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=4;4",
                     "STREAMING_EXPOSURE.STREAMING_EXPOSURE_VALUE=0.01",
                     "RECORD_FILE.RECORD_FILE_DIR;RECORD_FILE_NAME=%s;watched" % self.dir)
        self.setprop("CCD_VIDEO_STREAM.STREAM_ON=On")

        def watched():
            # A client that comes now sees only frames sent from now on.
            reader = BlobReader(self.port)
            try:
                return reader.frames(3)
            finally:
                reader.close()

        self.assert_stretched(watched(), 768, 512)
        # During a recording ended by RECORD_OFF, and after it.
        self.setprop("RECORD_STREAM.RECORD_ON=On")
        self.wait_state("RECORD_STREAM", ("Busy",))
        self.assert_stretched(watched(), 768, 512)
        self.assertEqual(self.change("RECORD_STREAM.RECORD_OFF=On", ("Idle", "Alert")), "Idle")
        self.assert_stretched(watched(), 768, 512)
        # After a recording that ends at its frame count.
        self.setprop("RECORD_FILE.RECORD_FILE_DIR;RECORD_FILE_NAME=%s;counted" % self.dir,
                     "RECORD_OPTIONS.RECORD_FRAME_TOTAL=30")
        self.assertEqual(self.change("RECORD_STREAM.RECORD_FRAME_ON=On", ("Idle", "Alert")),
                         "Idle")
        self.assert_stretched(watched(), 768, 512)
        self.assertEqual(self.value("CCD_VIDEO_STREAM.STREAM_ON"), "On")
        self.change("CCD_VIDEO_STREAM.STREAM_OFF=On", ("Idle", "Ok", "Alert"))
        # The files stay raw and whole.
        self.assert_whole_recording(os.path.join(self.dir, "watched.ser"))
        self.assert_whole_recording(os.path.join(self.dir, "counted.ser"), 30)

    def test_a_new_stream_exposure_applies_from_the_next_frame(self):
        self.connect()
        self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=4;4",
                     "STREAMING_EXPOSURE.STREAMING_EXPOSURE_VALUE=0.05",
                     "RECORD_FILE.RECORD_FILE_DIR;RECORD_FILE_NAME=%s;exposures" % self.dir,
                     "RECORD_STREAM.RECORD_ON=On")
        self.wait_for(lambda p: len([e for e in self.ops("GetMORVAXLiveFrame")
                                     if e["result"] == 0]) >= 5, "5 live frames",
                      "RECORD_STREAM._STATE")
        mark = len(self.journal())
        self.assertEqual(self.change("STREAMING_EXPOSURE.STREAMING_EXPOSURE_VALUE=0.01"), "Ok")
        self.wait_for(lambda p: len([e for e in self.ops("GetMORVAXLiveFrame", mark)
                                     if e["result"] == 0]) >= 10, "10 more live frames",
                      "RECORD_STREAM._STATE")
        self.change("RECORD_STREAM.RECORD_OFF=On", ("Idle", "Alert"))
        self.assertEqual(self.param_sets(CONTROL_EXPOSURE, mark)[:1], [10000.0])
        # In the camera without a restart.
        ops = [e["op"] for e in self.ops(since=mark)]
        self.assertNotIn("BeginMORVAXLive", ops[:ops.index("StopMORVAXLive")])
        exposures = [st["exposure"] for st in
                     self.assert_whole_recording(os.path.join(self.dir, "exposures.ser"))]
        changed = exposures.index(10000)
        self.assertGreaterEqual(changed, 5)
        self.assertEqual(set(exposures[:changed]), {50000})
        self.assertEqual(set(exposures[changed:]), {10000})
        self.assertGreaterEqual(len(exposures) - changed, 5)

    def test_frames_that_stop_for_good_end_the_recording_whole_in_alert(self):
        # Five frames, then none: said after the capture tool's wait (10 s
        # and three exposures), not left Busy. The recording starts the
        # camera, so it gets all five; the stream joins it.
        self.start_server({"time_scale": 0.1, "live_failures": {"from_frame": 5}})
        self.connect()
        self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=4;4",
                     "STREAMING_EXPOSURE.STREAMING_EXPOSURE_VALUE=0.01",
                     "RECORD_FILE.RECORD_FILE_DIR;RECORD_FILE_NAME=%s;stopped" % self.dir,
                     "RECORD_STREAM.RECORD_ON=On", "CCD_VIDEO_STREAM.STREAM_ON=On")
        started = time.monotonic()
        self.wait_message(r"No live frame for 10\.0 s after 5 frame\(s\) "
                          r"\(C_GetMORVAXLiveFrame failed: status 6\b")
        self.assertLess(time.monotonic() - started, 30)
        self.wait_state("CCD_VIDEO_STREAM", ("Alert",))
        self.assertEqual(self.value("CCD_VIDEO_STREAM.STREAM_OFF"), "On")
        self.assertEqual(self.value("RECORD_STREAM.RECORD_OFF"), "On")
        self.assertEqual(self.state("RECORD_STREAM"), "Alert")
        self.assertIn("StopMORVAXLive", [e["op"] for e in self.journal()])
        self.assert_whole_recording(os.path.join(self.dir, "stopped.ser"), 5)
        # The camera serves again.
        state, path, _ = self.expose(0.01)
        self.assertEqual(state, "Ok")

    def test_a_recording_ends_at_its_duration_in_a_folder_named_by_the_date(self):
        self.connect()
        self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=4;4",
                     "STREAMING_EXPOSURE.STREAMING_EXPOSURE_VALUE=0.01",
                     "RECORD_FILE.RECORD_FILE_DIR;RECORD_FILE_NAME=%s/night__D_;run__T_" % self.dir,
                     "RECORD_OPTIONS.RECORD_DURATION=0.5")
        started = time.monotonic()
        self.assertEqual(self.change("RECORD_STREAM.RECORD_DURATION_ON=On", ("Idle", "Alert")),
                         "Idle")
        took = time.monotonic() - started
        self.assertGreaterEqual(took, 0.5)
        self.wait_for(lambda p: "StopMORVAXLive" in [e["op"] for e in self.journal()],
                      "live capture stopped", "RECORD_STREAM._STATE")
        folders = [f for f in os.listdir(self.dir) if f.startswith("night_")]
        self.assertEqual(len(folders), 1, os.listdir(self.dir))
        self.assertRegex(folders[0], r"^night_\d{4}-\d\d-\d\d$")
        sers = os.listdir(os.path.join(self.dir, folders[0]))
        self.assertEqual(len(sers), 1, sers)
        self.assertRegex(sers[0], r"^run_\d{4}-\d\d-\d\d@\d\d-\d\d-\d\d\.ser$")
        stamps = self.assert_whole_recording(os.path.join(self.dir, folders[0], sers[0]))
        self.assertGreater(len(stamps), 1)
        self.wait_message(r"Recording ended: %d frame\(s\) in .*%s" % (len(stamps), sers[0]))

    # how a recording that never got a frame ends
    EMPTY_ENDINGS = ("disconnect", "record off")

    def test_a_recording_ended_before_its_first_frame_leaves_no_file(self):
        for ending in self.EMPTY_ENDINGS:
            with self.subTest(ending):
                self.start_server({"time_scale": 0.1, "live_failures": {"first": 1000000}})
                self.connect()
                self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=4;4",
                             "RECORD_FILE.RECORD_FILE_DIR;RECORD_FILE_NAME=%s;empty" % self.dir,
                             "RECORD_STREAM.RECORD_ON=On")
                self.wait_state("RECORD_STREAM", ("Busy",))
                self.wait_for(lambda p: len(self.ops("GetMORVAXLiveFrame")) >= 3, "live reads",
                              "RECORD_STREAM._STATE")
                if ending == "disconnect":
                    self.disconnect()
                else:
                    self.change("RECORD_STREAM.RECORD_OFF=On", ("Idle", "Alert"))
                    self.wait_for(lambda p: "StopMORVAXLive" in [e["op"] for e in self.journal()],
                                  "live capture stopped", "RECORD_STREAM._STATE")
                self.assertEqual([f for f in os.listdir(self.dir) if f.endswith(".ser")], [])
                self.wait_message(r"ended before its first frame")

    # camera time scale, stream exposure (s), binning and region, and
    # whether the stream runs before the recording (KStars' order) or the
    # recording alone runs the camera. The second row lost the last frame to
    # INDI's own recorder in about one run of three, hence its attempts.
    LOADED_RECORDINGS = [
        ("2x2 region at an odd origin, recording alone", 0.1, 0.01, "2;2", "101;51;800;600",
         False),
        *[("2x2 region at an odd origin, stream first (attempt %d)" % k, 0.1, 0.01, "2;2",
            "101;51;800;600", True) for k in range(1, 4)],
        ("2x2 whole chip, stream first", 0.1, 0.01, "2;2", "0;0;3072;2048", True),
        ("2x2 whole chip in real time, stream first", 1, 0.1, "2;2", "0;0;3072;2048", True),
        ("2x2 whole chip in real time, recording alone", 1, 0.1, "2;2", "0;0;3072;2048", False),
    ]

    def test_recordings_under_load_keep_every_frame(self):
        CpuBurner(self)
        for name, time_scale, exposure, binning, frame, stream_first in self.LOADED_RECORDINGS:
            with self.subTest(name):
                self.start_server({"time_scale": time_scale})
                self.connect()
                for f in os.listdir(self.dir):
                    if f.endswith(".ser"):
                        os.remove(os.path.join(self.dir, f))
                self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=%s" % binning,
                             "CCD_FRAME.X;Y;WIDTH;HEIGHT=%s" % frame,
                             "STREAMING_EXPOSURE.STREAMING_EXPOSURE_VALUE=%g" % exposure,
                             "RECORD_FILE.RECORD_FILE_DIR;RECORD_FILE_NAME=%s;loaded" % self.dir,
                             "RECORD_OPTIONS.RECORD_FRAME_TOTAL=50")
                if stream_first:
                    self.setprop("CCD_VIDEO_STREAM.STREAM_ON=On")
                mark = len(self.journal())
                self.assertEqual(self.change("RECORD_STREAM.RECORD_FRAME_ON=On",
                                             ("Idle", "Alert")), "Idle")
                if stream_first:
                    self.change("CCD_VIDEO_STREAM.STREAM_OFF=On", ("Idle", "Ok", "Alert"))
                self.wait_for(lambda p: "StopMORVAXLive" in [e["op"] for e in self.ops(since=mark)],
                              "live capture stopped", "CCD_VIDEO_STREAM._STATE")
                self.assert_whole_recording(os.path.join(self.dir, "loaded.ser"), 50)
                delivered = [e for e in self.ops("GetMORVAXLiveFrame", mark) if e["result"] == 0]
                self.assertGreaterEqual(len(delivered), 50)

    def test_recording_keeps_every_frame_read(self):
        CpuBurner(self)
        self.connect()
        mark, path, _ = self.record(frames=40)
        reads = self.ops("GetMORVAXLiveFrame", mark)
        delivered = [e for e in reads if e["result"] == 0]
        magic, count, width, height, depth, size, frame_bytes = ser_frames(path)
        self.assertTrue(magic.startswith(b"INDI-RECORDER"), magic)
        self.assertEqual((width, height, depth), (768, 512, 16))
        self.assertEqual(count, 40)
        self.assertEqual(len(delivered), 40)
        self.assertGreaterEqual(size, 178 + count * frame_bytes)
        ops = [e["op"] for e in self.ops(since=mark)]
        modes = [e["args"]["mode"] for e in self.ops("SetMORVAXStreamMode", mark)]
        self.assertEqual(modes, [1, 0])
        self.assertLess(ops.index("BeginMORVAXLive"), ops.index("GetMORVAXLiveFrame"))
        self.assertEqual(ops.count("StopMORVAXLive"), 1)
        self.assertEqual(self.param_sets(CONTROL_EXPOSURE, mark)[0], 10000.0)
        # Single frames again afterwards.
        state, path, _ = self.expose(0.01)
        self.assertEqual(state, "Ok")

    def test_recording_of_500_binned_frames_in_a_region_keeps_them_all(self):
        CpuBurner(self)
        self.connect()
        mark, path, _ = self.record(frames=500, settings=(
            "CCD_BINNING.HOR_BIN;VER_BIN=2;2", "CCD_FRAME.X;Y;WIDTH;HEIGHT=100;100;400;300"))
        magic, count, width, height, depth, size, frame_bytes = ser_frames(path)
        self.assertEqual((width, height), (200, 150))
        self.assertEqual(count, 500)
        self.assertEqual(ser_counts(path)[:2], (500, 500))

    # how the recording ends
    RECORDING_ENDS = ("disconnect", "server killed", "record off while streaming")

    def test_a_recording_is_closed_whole_however_it_ends(self):
        for ending in self.RECORDING_ENDS:
            with self.subTest(ending):
                self.start_server({"time_scale": 0.1})
                self.connect()
                self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=4;4",
                             "STREAMING_EXPOSURE.STREAMING_EXPOSURE_VALUE=0.01")
                if ending == "record off while streaming":
                    self.setprop("CCD_VIDEO_STREAM.STREAM_ON=On")
                self.setprop("RECORD_FILE.RECORD_FILE_DIR;RECORD_FILE_NAME=%s;%s" %
                             (self.dir, ending.replace(" ", "_")), "RECORD_STREAM.RECORD_ON=On")
                # Every frame read once the recording runs is in the file.
                self.wait_state("RECORD_STREAM", ("Busy",))
                started = len(self.journal())
                self.wait_for(lambda p: len([e for e in self.ops("GetMORVAXLiveFrame", started)
                                             if e["result"] == 0]) >= 10, "10 live frames",
                              "CONNECTION._STATE")
                if ending == "disconnect":
                    self.disconnect()
                elif ending == "record off while streaming":
                    self.assertEqual(self.change("RECORD_STREAM.RECORD_OFF=On", ("Idle", "Alert")),
                                     "Idle")
                    # The stream goes on, as 8-bit frames for the eye.
                    mark = len(self.journal())
                    self.wait_for(lambda p: len([e for e in self.ops("GetMORVAXLiveFrame", mark)
                                                 if e["result"] == 0]) >= 3,
                                  "live frames after the recording", "CCD_VIDEO_STREAM._STATE")
                    self.assertEqual(self.value("CCD_VIDEO_STREAM.STREAM_ON"), "On")
                    self.assertNotIn("StopMORVAXLive", [e["op"] for e in self.ops(since=mark)])
                else:
                    self.watcher.close()
                    self.watcher = None
                    os.kill(self.server.pid, signal.SIGKILL)
                    self.wait_for_release()
                ser = [f for f in os.listdir(self.dir) if f.startswith(ending.replace(" ", "_"))]
                self.assertEqual(len(ser), 1, os.listdir(self.dir))
                count, held, _ = ser_counts(os.path.join(self.dir, ser[0]))
                self.assertGreaterEqual(count, 10)
                self.assertEqual(count, held)

    def test_non_finite_streaming_exposure_is_refused(self):
        self.connect()
        before = self.value("STREAMING_EXPOSURE.STREAMING_EXPOSURE_VALUE")
        for value in ("nan", "inf"):
            with self.subTest(value):
                self.assertEqual(
                    self.change("STREAMING_EXPOSURE.STREAMING_EXPOSURE_VALUE=%s" % value),
                    "Alert")
                self.wait_message(r"STREAMING_EXPOSURE_VALUE (nan|inf) is not a number")
                self.assertEqual(self.value("STREAMING_EXPOSURE.STREAMING_EXPOSURE_VALUE"), before)
        self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=4;4")
        self.assertEqual(self.change("CCD_VIDEO_STREAM.STREAM_ON=On", ("Busy", "Ok", "Alert")),
                         "Busy")
        self.change("CCD_VIDEO_STREAM.STREAM_OFF=On", ("Idle", "Ok", "Alert"))

    def test_a_stream_that_fails_to_start_shows_off(self):
        self.start_server({"time_scale": 0.1, "status": {"BeginMORVAXLive": 4}})
        self.connect()
        self.assertEqual(self.change("CCD_VIDEO_STREAM.STREAM_ON=On", ("Busy", "Alert")), "Alert")
        self.wait_message(r"C_BeginMORVAXLive failed: status 4")
        props = self.getprop("CCD_VIDEO_STREAM.*")
        self.assertEqual(props[DEVICE + ".CCD_VIDEO_STREAM.STREAM_ON"], "Off")
        self.assertEqual(props[DEVICE + ".CCD_VIDEO_STREAM.STREAM_OFF"], "On")
        state, path, _ = self.expose(0.01)
        self.assertEqual(state, "Ok")

    # how a recording fails before its first frame: the scenario, and the
    # frames the file then holds (None: no file; a file of no frame is
    # removed)
    RECORDING_FAILURES = (("the stream does not start", {"status": {"BeginMORVAXLive": 4}}, None),
                          ("the first live read fails",
                           {"status": {"GetMORVAXLiveFrame": [{"call": 1, "status": 10}]}}, None))

    def test_a_recording_that_fails_before_its_first_frame_leaves_no_open_file(self):
        for failure, scenario, frames in self.RECORDING_FAILURES:
            with self.subTest(failure):
                for name in os.listdir(self.dir):
                    if name.endswith(".ser"):
                        os.remove(os.path.join(self.dir, name))
                self.start_server(dict({"time_scale": 0.1}, **scenario))
                self.connect()
                self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=4;4",
                             "RECORD_FILE.RECORD_FILE_DIR;RECORD_FILE_NAME=%s;failed" % self.dir)
                self.assertEqual(self.change("RECORD_STREAM.RECORD_ON=On", ("Alert", "Idle")),
                                 "Alert" if frames is None else "Idle")
                self.wait_message(r"C_(BeginMORVAXLive|GetMORVAXLiveFrame) failed: status")
                self.wait_for(lambda p: "StopMORVAXLive" in [e["op"] for e in self.journal()]
                              or frames is None, "live capture stopped", "RECORD_STREAM.*")
                # Closed at once, not at the driver's end.
                sers = [f for f in os.listdir(self.dir) if f.endswith(".ser")]
                if frames is None:
                    self.assertEqual(sers, [])
                else:
                    self.assertEqual(len(sers), 1, sers)
                    path = os.path.join(self.dir, sers[0])
                    self.wait_for(lambda p: os.path.getsize(path) > 0, "the file closed",
                                  "RECORD_STREAM._STATE")
                    self.assertEqual(ser_counts(path)[:2], (frames, frames))
                state, path, _ = self.expose(0.01)
                self.assertEqual(state, "Ok")

    def test_a_live_read_failing_hard_is_reported_and_ends_the_stream(self):
        self.start_server({"time_scale": 0.1, "live_failures": {"from_frame": 3},
                           "live_failure_status": "0xFFFFFFFF"})
        self.connect()
        self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=4;4", "CCD_VIDEO_STREAM.STREAM_ON=On")
        self.wait_message(r"C_GetMORVAXLiveFrame failed: status 4294967295")
        self.wait_for(lambda p: p.get(DEVICE + ".CCD_VIDEO_STREAM.STREAM_OFF") == "On",
                      "the stream off", "CCD_VIDEO_STREAM.STREAM_OFF")
        ops = [e["op"] for e in self.journal()]
        self.assertIn("StopMORVAXLive", ops)
        failed = [e for e in self.ops("GetMORVAXLiveFrame") if e["result"] == 0xFFFFFFFF]
        self.assertEqual(len(failed), 1, failed[:3])  # one failure, no polling on
        state, path, _ = self.expose(0.01)
        self.assertEqual(state, "Ok")

    def test_the_stream_is_visible_paced_and_its_drops_counted(self):
        self.connect()
        self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=4;4")
        reader = BlobReader(self.port)
        self.addCleanup(reader.close)
        self.setprop("CCD_VIDEO_STREAM.STREAM_ON=On")
        frames = reader.frames(3)
        # The camera (about 100 frames a second here) is faster than the
        # preview cap of 10: frames are dropped before INDI queues them.
        self.wait_for(lambda p: float(p.get(DEVICE + ".STREAM_FRAMES.FRAMES_DROPPED", 0)) > 0,
                      "a frame left out", "STREAM_FRAMES.FRAMES_DROPPED")
        self.change("CCD_VIDEO_STREAM.STREAM_OFF=On", ("Idle", "Ok", "Alert"))
        self.assertEqual(len(frames), 3)
        for fmt, data in frames:
            self.assertEqual(fmt, ".stream")
            self.assertEqual(len(data), 768 * 512)  # 8 bits a pixel
        # 16-bit frames scaled to 8 bits give a mean of about 7: the stretch
        # puts the sky near a quarter of full scale.
        mean = sum(frames[-1][1]) / len(frames[-1][1])
        print("stream mean level %.1f of 255" % mean, file=sys.stderr)
        self.assertGreater(mean, 40)
        self.assertLess(mean, 160)
        # Counted, and the count shown.
        sent = float(self.value("STREAM_FRAMES.FRAMES_SENT"))
        dropped = float(self.value("STREAM_FRAMES.FRAMES_DROPPED"))
        delivered = len([e for e in self.ops("GetMORVAXLiveFrame") if e["result"] == 0])
        self.assertGreaterEqual(sent, 3)
        self.assertGreater(dropped, 0)
        self.assertLessEqual(sent + dropped, delivered)
        self.wait_message(r"Live capture stopped: %d frame\(s\) streamed, %d left out" %
                          (sent, dropped))

    def test_ending_the_server_during_a_fast_stream_always_ends_the_driver(self):
        # Frames 20 times faster than real time; the server gone by SIGKILL
        # (the driver's input ends) or the whole group's SIGTERM, in turns.
        for attempt in range(8):
            with self.subTest(attempt=attempt):
                self.start_wrapped({"time_scale": 0.05})
                self.connect()
                self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=2;2", "CCD_VIDEO_STREAM.STREAM_ON=On")
                self.wait_for(lambda p: len(self.ops("GetMORVAXLiveFrame")) > 5, "live frames",
                              "CONNECTION._STATE")
                driver = self.driver_pid()
                self.watcher.close()
                self.watcher = None
                if attempt % 2:
                    os.killpg(self.server.pid, signal.SIGTERM)
                else:
                    os.kill(self.server.pid, signal.SIGKILL)
                self.wait_for_release()
                self.assertTrue(self.wait_gone(driver), "the driver did not end")
                self.server.wait(TIMEOUT)

    def test_the_camera_ends_before_the_sdk_destroys_what_it_made(self):
        # An SDK's objects made at a camera's open go at exit; when the server
        # goes away mid-stream (libindi calls exit() at its input's end or at
        # a failed write), the camera is stopped, closed and released first.
        notes = os.path.join(self.dir, "sdk.notes")
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                if os.path.exists(notes):
                    os.remove(notes)
                os.environ["MORVAX_SDK_NOTES"] = notes
                try:
                    self.start_wrapped({"time_scale": 0.05},
                                       preload=os.environ["INDI_SDK_MADE_AT_OPEN"])
                finally:
                    del os.environ["MORVAX_SDK_NOTES"]
                self.connect()
                self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=2;2", "CCD_VIDEO_STREAM.STREAM_ON=On")
                self.wait_for(lambda p: len(self.ops("GetMORVAXLiveFrame")) > 5, "live frames",
                              "CONNECTION._STATE")
                driver = self.driver_pid()
                self.watcher.close()
                self.watcher = None
                os.kill(self.server.pid, signal.SIGKILL)
                self.assertTrue(self.wait_gone(driver), "the driver did not end")
                self.server.wait(TIMEOUT)
                with open(notes) as f:
                    self.assertEqual(f.read().split(), ["StopMORVAXLive", "CloseMORVAX",
                                                        "ReleaseMORVAXResource", "destroyed"])

    def test_reads_with_no_frame_back_off(self):
        # Every other read finds no frame, and real-time frames are 50 ms apart.
        self.start_server({"time_scale": 1, "live_failures": {"every": 2}})
        self.connect()
        mark, path, wall = self.record(seconds=1.0)
        reads = self.ops("GetMORVAXLiveFrame", mark)
        empty = [e for e in reads if e["result"] != 0]
        delivered = [e for e in reads if e["result"] == 0]
        self.assertTrue(empty)
        # A spinning loop reads thousands of times a millisecond; the backoff
        # keeps it under one read a millisecond.
        self.assertLess(len(empty), wall * 1000, (len(empty), wall))
        # Every frame read is recorded: at RECORD_OFF the camera's frames
        # stop, and the file is closed once INDI's recorder took them all
        # (INDI's own RECORD_OFF leaves out those its recorder still holds).
        self.assertEqual(ser_counts(path)[:2], (len(delivered), len(delivered)))
        # Polls that found no frame yet are debug detail, not a message.
        self.wait_message(r"Live capture stopped: \d+ frame\(s\) streamed")
        self.assertEqual([m for m in self.watcher.messages() if "no frame" in m], [])

    def test_server_ending_stops_and_releases_the_camera(self):
        # indiserver killed (the driver sees its input end); Ctrl-C in the
        # server's terminal (SIGINT to the whole process group); SIGTERM;
        # each during live capture and during an exposure.
        endings = (("server killed", signal.SIGKILL, False), ("Ctrl-C", signal.SIGINT, True),
                   ("SIGTERM", signal.SIGTERM, True))
        activities = (("streaming", "CCD_VIDEO_STREAM.STREAM_ON=On", "GetMORVAXLiveFrame",
                       "StopMORVAXLive"),
                      ("exposing", "CCD_EXPOSURE.CCD_EXPOSURE_VALUE=30", "ExpMORVAXSingleFrame",
                       "CancelMORVAXExposingAndReadout"))
        for ending, sig, whole_group in endings:
            for activity, assignment, running_op, stop_op in activities:
                with self.subTest(ending=ending, activity=activity):
                    self.start_server({"time_scale": 0.1})
                    self.connect()
                    self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=4;4", assignment)
                    self.wait_for(lambda p: any(e["op"] == running_op for e in self.journal()),
                                  running_op, "CONNECTION._STATE")
                    self.watcher.close()
                    self.watcher = None
                    (os.killpg if whole_group else os.kill)(self.server.pid, sig)
                    deadline = time.monotonic() + TIMEOUT
                    while time.monotonic() < deadline:
                        ops = [e["op"] for e in self.journal()]
                        if ops[-1] == "ReleaseMORVAXResource":
                            break
                        time.sleep(0.05)
                    self.assertEqual(ops[-3:], [stop_op, "CloseMORVAX", "ReleaseMORVAXResource"])

    def test_live_frames_not_as_asked_are_not_streamed_and_reported(self):
        self.start_server({"time_scale": 0.1, "frame_geometry": {"width": 5000}})
        self.connect()
        self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=4;4")
        self.change("CCD_VIDEO_STREAM.STREAM_ON=On", ("Busy", "Ok", "Alert"))
        self.wait_for(lambda p: len([e for e in self.journal() if e["op"] == "GetMORVAXLiveFrame"
                                     and e["result"] == 0]) >= 5, "live frames",
                      "CCD_VIDEO_STREAM._STATE")
        self.change("CCD_VIDEO_STREAM.STREAM_OFF=On", ("Idle", "Ok", "Alert"))
        self.wait_message(r"live frame\(s\) not streamed: C_GetMORVAXLiveFrame gave a frame of "
                          r"5000 x 512")
        self.wait_message(r"Live capture stopped: 0 frame\(s\) streamed")

    def test_disconnect_while_streaming_stops_live_capture(self):
        self.connect()
        self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=4;4")
        self.setprop("CCD_VIDEO_STREAM.STREAM_ON=On")
        self.wait_for(lambda p: any(e["op"] == "GetMORVAXLiveFrame" for e in self.journal()),
                      "live reads", "CCD_VIDEO_STREAM._STATE")
        self.disconnect()
        ops = [e["op"] for e in self.journal()]
        self.assertEqual(ops[-2:], ["CloseMORVAX", "ReleaseMORVAXResource"])
        self.assertIn("StopMORVAXLive", ops)
        self.assertGreater(ops.index("CloseMORVAX"), ops.index("StopMORVAXLive"))


class ProcessEndTest(DriverFixture):
    """Each signal in each phase: the driver ends as it does for Ctrl-C."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGPIPE)
    RECORD = ("CCD_BINNING.HOR_BIN;VER_BIN=4;4", "STREAMING_EXPOSURE.STREAMING_EXPOSURE_VALUE=0.01")
    # phase, time scale, assignments, what shows the phase (time left 0, or
    # so many successful calls), the call that stops what runs
    PHASES = [
        ("idle", 0, [], None, None),
        ("exposing", 0.1, ["CCD_EXPOSURE.CCD_EXPOSURE_VALUE=30"], ("ExpMORVAXSingleFrame", 1),
         "CancelMORVAXExposingAndReadout"),
        # Camera time 20 times slower: the read waits about 10 s.
        ("reading", 20, ["CCD_BINNING.HOR_BIN;VER_BIN=4;4", "CCD_EXPOSURE.CCD_EXPOSURE_VALUE=0.5"],
         "time left 0", "CancelMORVAXExposingAndReadout"),
        ("live", 0.1, list(RECORD) + ["CCD_VIDEO_STREAM.STREAM_ON=On"], ("GetMORVAXLiveFrame", 3),
         "StopMORVAXLive"),
        ("recording", 0.1, list(RECORD) + ["RECORD_STREAM.RECORD_ON=On"], ("GetMORVAXLiveFrame", 3),
         "StopMORVAXLive"),
    ]

    def test_every_signal_in_every_phase_ends_the_driver_in_order(self):
        for phase, time_scale, assignments, sign, stop_op in self.PHASES:
            for sig in self.SIGNALS:
                with self.subTest(phase=phase, signal=sig.name):
                    for name in os.listdir(self.dir):
                        if name.endswith((".ser", ".fits")):
                            os.remove(os.path.join(self.dir, name))
                    self.start_wrapped({"time_scale": time_scale})
                    self.connect()
                    self.setprop("RECORD_FILE.RECORD_FILE_DIR;RECORD_FILE_NAME=%s;video" % self.dir)
                    since = self.watcher.mark()
                    self.setprop(*assignments)
                    if sign == "time left 0":
                        self.wait_for(lambda p: 0 in self.watcher.numbers(
                            "CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", since), "the read",
                            "CONNECTION._STATE")
                    elif sign:
                        self.wait_for(lambda p: len([e for e in self.ops(sign[0])
                                                     if e["result"] == 0]) >= sign[1],
                                      sign[0], "CONNECTION._STATE")
                    driver = self.driver_pid()
                    os.kill(driver, sig)
                    if sig == signal.SIGPIPE:
                        # Ignored: a write to a server gone fails instead. The
                        # driver still serves, and ends in order at SIGTERM.
                        time.sleep(0.2)
                        self.assertEqual(self.state("CONNECTION"), "Ok")
                        self.assertFalse(os.path.exists(self.status_path))
                        os.kill(driver, signal.SIGTERM)
                    ops = self.wait_for_release()
                    deadline = time.monotonic() + TIMEOUT
                    # The shell creates the file, then writes the status.
                    while not (os.path.exists(self.status_path) and
                               os.path.getsize(self.status_path) > 0) and \
                            time.monotonic() < deadline:
                        time.sleep(0.05)
                    with open(self.status_path) as f:
                        self.assertEqual(f.read().strip(), "0")
                    self.assertEqual(ops[-2:], ["CloseMORVAX", "ReleaseMORVAXResource"])
                    if stop_op:
                        self.assertIn(stop_op, ops[:-2])
                    if phase == "live" or phase == "recording":
                        last_stop = len(ops) - 1 - ops[::-1].index("StopMORVAXLive")
                        self.assertNotIn("GetMORVAXLiveFrame", ops[last_stop:])
                    left = sorted(f for f in os.listdir(self.dir)
                                  if f.endswith((".ser", ".fits")) or f.startswith("."))
                    left = [f for f in left if f != ".indi"]
                    if phase == "recording":
                        self.assertEqual(len(left), 1, left)
                        count, held, _ = ser_counts(os.path.join(self.dir, left[0]))
                        self.assertGreaterEqual(count, 1)
                        self.assertEqual(count, held)
                        # Ended on the event loop, in order: every frame read
                        # was taken by INDI's recorder before the file closed.
                        self.assertEqual(count, len([e for e in self.ops("GetMORVAXLiveFrame")
                                                     if e["result"] == 0]))
                    else:
                        self.assertEqual(left, [])


class HeldTest(DriverFixture):
    """Each FITS header against what the camera held for its frame (the
    simulator's journal, "held", tied to the file by the frame's stamp), on
    a camera that puts gain and offset back at every read-mode or
    bit-depth change, and with a setter that fails."""

    RESETS = {"reset_on_mode_change": ["Gain", "Offset"]}
    FAILED = 8

    # name, settings after connecting (in order), the gain the failing call
    # sets (None: no call fails), the headers' GAIN (None: left out), a
    # message and a HISTORY text expected (None: no HISTORY)
    CASES = [
        ("gain and offset set again after read mode 1 and 8 bits, binned, cooling",
         ["CCD_GAIN.GAIN=120", "CCD_OFFSET.OFFSET=30", "READ_MODE.MODE_1=On",
          "CCD_CAPTURE_FORMAT.FORMAT_8BIT=On", "CCD_BINNING.HOR_BIN;VER_BIN=4;4",
          "CCD_TEMPERATURE.CCD_TEMPERATURE_VALUE=-10"], None, 120, None, None),
        ("gain set again after 8 bits alone", ["CCD_GAIN.GAIN=200", "CCD_BINNING.HOR_BIN;VER_BIN=4;4",
                                               "CCD_CAPTURE_FORMAT.FORMAT_8BIT=On"],
         None, 200, None, None),
        ("a gain the camera refuses", ["CCD_BINNING.HOR_BIN;VER_BIN=4;4", "CCD_GAIN.GAIN=77"],
         77, 0, r"C_SetMORVAXParam_Gain failed: status 8.*: gain 77 not taken; the camera holds "
                r"gain 0, the last value it accepted",
         r"gain 77 was refused \(C_SetMORVAXParam_Gain failed: status 8.*\): the camera held 0"),
        ("a gain refused as it is set again after a read-mode change",
         ["CCD_BINNING.HOR_BIN;VER_BIN=4;4", "CCD_GAIN.GAIN=120", "CCD_OFFSET.OFFSET=30",
          "READ_MODE.MODE_1=On"], 120, None,
         r"gain 120 not taken; what the camera holds of gain is not known",
         r"gain 120 was refused \(C_SetMORVAXParam_Gain failed: status 8.*\): what the camera "
         r"held is not known"),
    ]

    def labelled_frames(self, settings):
        self.connect()
        for assignment in settings:
            self.setprop(assignment)
        files = []
        for _ in range(2):
            state, path, _ = self.expose(0.5)
            self.assertEqual(state, "Ok")
            files.append(path)
        held = {e["frame"]: e["held"] for e in self.journal() if "held" in e}
        return files, held

    def test_every_header_holds_what_the_camera_held(self):
        for name, settings, failing_gain, gain, message, history in self.CASES:
            with self.subTest(name):
                scenario = dict(self.RESETS)
                if failing_gain is not None:
                    # The same steps once more, with that gain call failing.
                    self.start_server(scenario)
                    self.connect()
                    for assignment in settings:
                        self.setprop(assignment)
                    # Once exposed, every setting before it was taken.
                    self.assertEqual(self.expose(0.01)[0], "Ok")
                    calls = self.ops("SetMORVAXParam")
                    last_gain = max(k for k, e in enumerate(calls)
                                    if e["args"]["control"] == CONTROL_GAIN)
                    self.assertEqual(calls[last_gain]["args"]["value"], failing_gain)
                    scenario["status"] = {"SetMORVAXParam": [{"call": last_gain + 1,
                                                              "status": self.FAILED}]}
                self.start_server(scenario)
                files, held = self.labelled_frames(settings)
                if message:
                    self.wait_message(message)
                refused = [e for e in self.ops("SetMORVAXParam") if e["result"] != 0]
                self.assertEqual(len(refused), 1 if failing_gain is not None else 0, refused)
                for path in files:
                    with fits.open(path) as hdul:
                        header, data = hdul[0].header, hdul[0].data
                    stamp = frame_stamp(data)
                    self.assertTrue(stamp["magic"] == b"MVXS" and stamp["hash_ok"], path)
                    camera = held[stamp["number"]]
                    # The journal's held values are the frame's own.
                    self.assertEqual((stamp["gain"], stamp["offset"], stamp["exposure"]),
                                     (camera["Gain"], camera["Offset"], camera["Exposure"]))
                    if gain is None:
                        self.assertNotIn("GAIN", header)
                    else:
                        self.assertEqual(header["GAIN"], camera["Gain"], path)
                        self.assertEqual(header["GAIN"], gain, path)
                    self.assertEqual(header["OFFSET"], camera["Offset"], path)
                    self.assertAlmostEqual(header["EXPTIME"], camera["Exposure"] / 1e6, 6)
                    self.assertEqual((header["XBINNING"], header["YBINNING"]),
                                     (camera["BinX"], camera["BinY"]))
                    self.assertEqual((header["NAXIS1"], header["NAXIS2"]),
                                     (camera["Width"], camera["Height"]))
                    self.assertEqual(header["BITPIX"], camera["Bits"])
                    self.assertAlmostEqual(header["CCD-TEMP"], camera["CurrentTemperature"], 2)
                    text = " ".join(" ".join(str(c) for c in header.get("HISTORY", [])).split())
                    if history is None:
                        self.assertNotIn("HISTORY", header)
                    else:
                        self.assertRegex(text, history)
                asked_mode = 1 if "READ_MODE.MODE_1=On" in settings else 0
                asked_bits = 8 if "CCD_CAPTURE_FORMAT.FORMAT_8BIT=On" in settings else 16
                self.assertEqual({(c["ReadMode"], c["Bits"]) for c in held.values()},
                                 {(asked_mode, asked_bits)})
                temperatures = [held[n]["CurrentTemperature"] for n in sorted(held)]
                if "cooling" in name:
                    # The cooler moved between the frames: a header written
                    # from an earlier reading would miss it.
                    self.assertGreater(temperatures[0] - temperatures[-1], 0.1, temperatures)


class ReconnectTest(DriverFixture):
    """A camera that drops off the bus (the simulator's "vanish") is waited
    for, opened again by its identifier and set as before; the journal's
    "held" is the camera's word for what the frames were taken with."""

    SETTINGS = ("CCD_BINNING.HOR_BIN;VER_BIN=2;2", "CCD_FRAME.X;Y;WIDTH;HEIGHT=100;200;1000;600",
                "CCD_CAPTURE_FORMAT.FORMAT_8BIT=On")
    ASKED = {"BinX": 2, "BinY": 2, "X": 50, "Y": 100, "Width": 500, "Height": 300, "Bits": 8}

    def held_after_return(self):
        journal = self.journal()
        opened = [i for i, e in enumerate(journal) if e["op"] == "OpenMORVAX" and e["result"]]
        self.assertEqual([journal[i]["args"]["id"] for i in opened], ["MVX-SIM-0001"] * 2)
        held = [e["held"] for e in journal if "held" in e]
        self.assertTrue([e for e in journal[opened[-1]:] if "held" in e], "a frame after it")
        for h in held:
            self.assertEqual({k: h[k] for k in self.ASKED}, self.ASKED)

    def test_gone_before_the_exposure_the_exposure_starts_on_the_returned_camera(self):
        self.start_server({"vanish": {"after_frames": 1, "seconds": 0.3},
                           "reset_on_mode_change": ["Gain", "Offset"]})
        self.connect()
        self.setprop(*self.SETTINGS)
        self.assertEqual(self.expose(0.01)[0], "Ok")
        state, path, _ = self.expose(0.01)
        self.assertEqual(state, "Ok")
        self.wait_message(r"camera MVX-SIM-0001 is back after .* set again: read mode 0, ")
        with fits.open(path) as hdul:
            stamp = frame_stamp(hdul[0].data)
        self.assertEqual((stamp["number"], stamp["width"], stamp["bits"]), (1, 500, 8))
        self.held_after_return()

    def test_gone_during_the_read_the_exposure_fails_and_the_next_works(self):
        # The session's calls on the handle up to the exposure's start...
        self.start_server({})
        self.connect()
        self.setprop(*self.SETTINGS)
        self.assertEqual(self.expose(0.01)[0], "Ok")
        journal = self.journal()
        opened = max(i for i, e in enumerate(journal) if e["op"] == "OpenMORVAX")
        started = max(i for i, e in enumerate(journal) if e["op"] == "ExpMORVAXSingleFrame")
        calls = sum(1 for e in journal[opened + 1:started + 1] if e["args"].get("handle"))
        self.stop_server()
        # ... and the same session with the camera gone right after that call.
        self.start_server({"vanish": {"after_calls": calls, "seconds": 0.3}})
        self.connect()
        self.setprop(*self.SETTINGS)
        ops = [e["op"] for e in self.journal()]
        self.assertEqual(self.expose(0.01)[0], "Alert")
        self.wait_message(r"gone from the bus")
        self.wait_message(r"camera MVX-SIM-0001 is back after")
        self.assertEqual(self.expose(0.01)[0], "Ok")
        self.held_after_return()
        self.assertIn("ExpMORVAXSingleFrame", ops + [e["op"] for e in self.journal()])

    def test_a_recording_goes_on_when_the_camera_comes_back(self):
        self.start_server({"time_scale": 0.1, "vanish": {"after_frames": 3, "seconds": 0.3}})
        self.connect()
        mark, path, _ = self.record(frames=8, settings=(
            "CCD_BINNING.HOR_BIN;VER_BIN=4;4", "CCD_FRAME.X;Y;WIDTH;HEIGHT=0;0;2048;1024"))
        self.wait_message(r"gone from the bus")
        self.wait_message(r"camera MVX-SIM-0001 is back after .*; the stream goes on")
        _, count, width, height, _, _, _ = ser_frames(path)
        self.assertEqual((count, width, height), (8, 512, 256))
        numbers = [st["number"] for st in ser_stamps(path)]
        self.assertEqual(numbers[:3], sorted(numbers[:3]))
        journal = self.journal()[mark:]
        opened = max(i for i, e in enumerate(journal) if e["op"] == "OpenMORVAX")
        # The rest are the frames the returned camera delivered, in order,
        # numbered anew (a read takes the newest frame: the first of them
        # need not be its frame 1).
        again = [e["frame"] for e in journal[opened:] if "frame" in e]
        self.assertEqual(numbers[3:], again[:len(numbers) - 3])
        held = [e["held"] for e in journal if "held" in e]
        self.assertTrue([e for e in journal[opened:] if "held" in e])
        for h in held:
            self.assertEqual((h["BinX"], h["Width"], h["Height"], h["Exposure"]),
                             (4, 512, 256, 10000.0))

    def test_the_wait_and_the_read_margin_are_kept_in_the_configuration(self):
        self.connect()
        # The client layer's defaults, as the other programs have them.
        self.assertEqual((float(self.value("CCD_RECONNECT.TIMEOUT")),
                          float(self.value("CCD_RECONNECT.READ_MARGIN"))), (30, 10))
        self.assertEqual(self.change("CCD_RECONNECT.TIMEOUT;READ_MARGIN=0;0.5"), "Ok")
        # Out of range: refused whole, the values kept.
        self.assertEqual(self.change("CCD_RECONNECT.TIMEOUT;READ_MARGIN=5;-1"), "Alert")
        self.assertEqual(float(self.value("CCD_RECONNECT.TIMEOUT")), 0)
        self.setprop("CONFIG_PROCESS.CONFIG_SAVE=On")
        config = os.path.join(self.dir, ".indi", DEVICE + "_config.xml")
        self.wait_for(lambda p: os.path.exists(config), "the saved configuration",
                      "CONFIG_PROCESS._STATE")
        # Loaded as the other settings are, with the rest of the configuration.
        self.start_server({})
        self.connect()
        self.setprop("CONFIG_PROCESS.CONFIG_LOAD=On")
        self.wait_for(lambda p: float(p.get(DEVICE + ".CCD_RECONNECT.READ_MARGIN", 10)) == 0.5,
                      "the saved margin", "CCD_RECONNECT.READ_MARGIN")
        self.assertEqual(float(self.value("CCD_RECONNECT.TIMEOUT")), 0)

    def test_no_wait_a_camera_gone_fails_the_exposure_and_is_released(self):
        # It would be back after 2 s: a driver that waited would expose.
        self.start_server({"vanish": {"after_frames": 1, "seconds": 2}})
        self.connect()
        self.assertEqual(self.change("CCD_RECONNECT.TIMEOUT=0"), "Ok")
        self.assertEqual(self.expose(0.01)[0], "Ok")
        self.assertEqual(self.expose(0.01)[:2], ("Alert", None))
        self.wait_message(r"gone from the bus; waiting up to 0 s")
        self.wait_message(r"disconnect and connect again")
        journal = self.journal()
        opened = [e["result"] for e in journal if e["op"] == "OpenMORVAX" and e["result"]]
        self.assertEqual(len(opened), 1, "opened again")
        self.assertIn(opened[0], [e["args"].get("handle") for e in journal
                                  if e["op"] == "CloseMORVAX"], "the camera gone was closed")
        self.disconnect()
        self.wait_for_release()

    def test_no_wait_a_camera_gone_ends_the_recording_and_is_released(self):
        # Back after 2 s: a driver that waited would record all 8 frames.
        self.start_server({"time_scale": 0.1, "vanish": {"after_frames": 3, "seconds": 2}})
        self.connect()
        self.assertEqual(self.change("CCD_RECONNECT.TIMEOUT=0"), "Ok")
        mark, path, _ = self.record(frames=8, settings=(
            "CCD_BINNING.HOR_BIN;VER_BIN=4;4", "CCD_FRAME.X;Y;WIDTH;HEIGHT=0;0;2048;1024"))
        self.wait_message(r"gone from the bus; waiting up to 0 s")
        self.wait_message(r"disconnect and connect again")
        self.assertEqual(ser_frames(path)[1], 3)
        journal = self.journal()
        opened = [e["result"] for e in journal if e["op"] == "OpenMORVAX" and e["result"]]
        self.assertEqual(len(opened), 1, "opened again")
        self.assertIn(opened[0], [e["args"].get("handle") for e in journal
                                  if e["op"] == "CloseMORVAX"], "the camera gone was closed")
        self.disconnect()
        self.wait_for_release()

    def test_a_read_that_never_returns_ends_at_its_short_margin(self):
        self.start_server({"block": {"GetMORVAXSingleFrame": {"call": 1}}})
        self.connect()
        self.assertEqual(self.change("CCD_RECONNECT.TIMEOUT;READ_MARGIN=2;0.3"), "Ok")
        started = time.monotonic()
        self.assertEqual(self.expose(0.01)[0], "Alert")
        # Past its bound (0.01 s, the readout, 0.3 s), not the 10 s default.
        self.assertLess(time.monotonic() - started, 8)
        self.wait_message(r"did not return by exposure, readout and a margin")
        self.wait_message(r"camera MVX-SIM-0001 is back after")
        ops = [e["op"] for e in self.journal()]
        self.assertIn("CancelMORVAXExposingAndReadout", ops[ops.index("ExpMORVAXSingleFrame"):])
        self.assertEqual(self.expose(0.01)[0], "Ok")


class SdkLieTest(DriverFixture):
    """The SDK answers that lie, from the table every client's tests read."""

    LIES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data",
                        "sdk_lies.json")

    def test_each_lie_gives_a_whole_frame_or_a_refusal_naming_the_call(self):
        with open(self.LIES) as f:
            lies = json.load(f)["lies"]
        self.assertTrue(lies)
        for lie in lies:
            with self.subTest(lie["name"]):
                self.start_server(lie["scenario"])
                self.connect()
                # A 16-bit monochrome frame of 768 x 512: not the lie's size.
                self.setprop("CCD_BINNING.HOR_BIN;VER_BIN=4;4")
                since = self.watcher.mark()
                state, path, new = self.expose(0.01)
                if lie["outcome"] == "frame":
                    self.assertEqual(state, "Ok")
                    with fits.open(path) as hdul:
                        data = hdul[0].data
                    self.assertEqual(data.shape, (512, 768))
                    stamp = frame_stamp(data)
                    self.assertTrue(stamp["hash_ok"])
                    self.assertEqual((stamp["width"], stamp["height"], stamp["bits"]),
                                     (768, 512, 16))
                else:
                    self.assertEqual(state, "Alert")
                    self.assertEqual(new, [])
                    self.assertEqual(self.watcher.states("CCD_FILE_PATH", "set", since), [])
                    with self.watcher.lock:
                        text = self.watcher.text[since:]
                    said = re.findall(r"""message=["']([^"']*)""", text)
                    self.assertTrue([m for m in said if re.search(
                        r"C_GetMORVAX(SingleFrame|MemLength)", m)], said)
                self.disconnect()
                self.assertEqual([e["op"] for e in self.journal()][-2:],
                                 ["CloseMORVAX", "ReleaseMORVAXResource"])


if __name__ == "__main__":
    enter_namespaces()
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True,
                           check=True).stdout
    names = [line.split(":")[1].strip() for line in links.splitlines()]
    assert names == ["lo"], "network interfaces besides loopback: %s" % names
    unittest.main()

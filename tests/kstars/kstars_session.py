#!/usr/bin/python3
"""A KStars session with the INDI driver, as a user drives it, through
KStars' own D-Bus interfaces: KStars under a virtual display (Xvfb) on a
session bus of its own.

    /usr/bin/python3 tests/kstars/kstars_session.py [--keep] [--loaded] [BUILD_DIR]

BUILD_DIR (default build/) holds the driver and the simulated camera; under
CTest INDI_DRIVER and LD_LIBRARY_PATH say where they are, as for the INDI
tests. --keep leaves the folder (logs, the FITS, the SER, the journal, the
first and last stream frames as PGM); --loaded runs everything on two CPUs
that two busy processes share with it, as a loaded CI machine.

Needs the Debian packages kstars, xvfb, dbus-daemon, python3-dbus, indi-bin,
python3-astropy and python3-numpy (scripts/install-deps.sh). Runs in
network, PID and mount namespaces of its own (loopback only; everything it
starts ends with it), in a temporary folder that is KStars' HOME and
TMPDIR; the display listens on loopback's abstract socket alone and takes
no lock file. The simulated colour camera runs in real time.

What KStars does, through its D-Bus interfaces:
  Ekos (org.kde.kstars.Ekos): a profile that connects to our indiserver
    (on a free port), and connects the camera;
  Ekos Capture: a sequence of one 0.5 s exposure, 2x2 binned, in a region
    at an odd origin, saved by Ekos; then the video stream on (toggleVideo);
  KStars' INDI interface (org.kde.kstars.INDI): the recording of 50 frames,
    in the order KStars' stream window asks for it (RECORD_FILE,
    RECORD_OPTIONS, RECORD_STREAM.RECORD_FRAME_ON), which Ekos has no D-Bus
    call for;
  Ekos Capture: the stream off five seconds after the recording.
Alongside, a client of this script's reads the stream's frames and the
driver's states. Then the saved FITS, the SER and the stream are checked
against the pixels; the exit status is 1 when a check fails.
"""

import base64
import json
import os
import re
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from namespaces import enter_namespaces  # noqa: E402
from frame_stamp import parse_stamp  # noqa: E402
from ser_file import HEADER_BYTES, ser_counts, ser_frames  # noqa: E402

DEVICE = "Morvax CCD"
# The session's requests: a region of 1200 x 800 chip pixels at (303, 203),
# 2x2 binned: the driver puts it on whole bins, (302, 202), binned (151, 101).
EXPOSURE_S, BIN, FRAME = 0.5, 2, (303, 203, 1200, 800)
RECORD_FRAMES = 50
WAIT = 120.0  # a loaded machine: KStars takes tens of seconds to start
SER_COLOUR = {0: "NONE", 8: "RGGB", 9: "GRBG", 10: "GBRG", 11: "BGGR"}


def log(*words):
    print(time.strftime("%H:%M:%S"), *words, flush=True)


def wait_until(predicate, what, timeout=WAIT, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise RuntimeError("timed out waiting for " + what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Client(threading.Thread):
    """A client of the driver's: every state it sends (and, with blobs, the
    stream's frames as (arrival, format, bytes))."""

    def __init__(self, port, blobs):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.sock.sendall(b'<getProperties version="1.7"/>\n<enableBLOB device="%s">%s'
                          b'</enableBLOB>\n' % (DEVICE.encode(), b"Also" if blobs else b"Never"))
        self.states, self.frames, self.lock = [], [], threading.Lock()
        self.start()

    def run(self):
        data = b""
        tag = re.compile(rb"<(set|def)(\w+)Vector\b([^>]*)>")
        blob = re.compile(rb"<oneBLOB\b([^>]*)>\s*([^<]*)</oneBLOB>", re.S)
        try:
            while True:
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    return
                data += chunk
                now = time.monotonic()
                while True:
                    b = blob.search(data)
                    t = tag.search(data)
                    if t and (not b or t.start() < b.start()) and data.find(b">", t.start()) > 0:
                        attrs = dict(re.findall(rb"""(\w+)=["']([^"']*)["']""", t.group(3)))
                        with self.lock:
                            self.states.append((now, attrs.get(b"name", b"").decode(),
                                                attrs.get(b"state", b"").decode()))
                        data = data[t.end():]
                        continue
                    if b:
                        attrs = dict(re.findall(rb"""(\w+)=["']([^"']*)["']""", b.group(1)))
                        with self.lock:
                            self.frames.append((now, attrs.get(b"format", b"").decode(),
                                                base64.b64decode(b.group(2))))
                        data = data[b.end():]
                        continue
                    break
                if len(data) > (64 << 20):
                    data = data[-(32 << 20):]
        except OSError:
            return

    def state_times(self, prop):
        with self.lock:
            return [(t, s) for t, name, s in self.states if name == prop]

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def site_medians(image, row0=2):
    """The median of each site of the 2x2 cell, as (x, y), rows from `row0`
    (row 0 holds the frame's stamp)."""
    import numpy
    return {(x, y): float(numpy.median(image[row0 + y::2, x::2])) for y in (0, 1) for x in (0, 1)}


def pattern_of_pixels(m):
    """The mosaic the pixels start with: the two equal diagonal sites are
    green; of the others, the simulated sky is dimmest in red (its red sky
    and sensitivity 0.8 x 0.75 of green, blue 1.2 x 0.65)."""
    letters = {}
    if abs(m[(1, 0)] - m[(0, 1)]) <= abs(m[(0, 0)] - m[(1, 1)]):
        letters[(1, 0)] = letters[(0, 1)] = "G"
        others = [(0, 0), (1, 1)]
    else:
        letters[(0, 0)] = letters[(1, 1)] = "G"
        others = [(1, 0), (0, 1)]
    red = min(others, key=lambda s: m[s])
    for s in others:
        letters[s] = "R" if s == red else "B"
    return "".join(letters[s] for s in ((0, 0), (1, 0), (0, 1), (1, 1)))


class Session:
    def __init__(self, driver, lib_dir):
        self.driver, self.lib_dir = driver, lib_dir
        self.dir = tempfile.mkdtemp(prefix="kstars_session_")
        self.home = os.path.join(self.dir, "home")
        self.out = os.path.join(self.dir, "out")
        for d in (self.home, self.out, os.path.join(self.dir, "xdg"),
                  os.path.join(self.dir, "tmp")):
            os.makedirs(d, mode=0o700)
        self.processes = []
        self.failures = []
        self.env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=os.path.join(self.dir, "xdg"),
                        TMPDIR=os.path.join(self.dir, "tmp"),
                        QT_QPA_PLATFORM="xcb", DBUS_SESSION_BUS_ADDRESS="unix:path=" +
                        os.path.join(self.dir, "bus"))
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            self.env.pop(name, None)

    def check(self, ok, what):
        log("ok  " if ok else "FAIL", what)
        if not ok:
            self.failures.append(what)

    def spawn(self, name, args, env=None, cwd=None, pass_fds=()):
        logfile = open(os.path.join(self.dir, name + ".log"), "w")
        p = subprocess.Popen(args, env=env or self.env, cwd=cwd or self.dir, stdout=logfile,
                             stderr=subprocess.STDOUT, pass_fds=pass_fds)
        self.processes.append((name, p))
        return p

    # ---- the desktop: a virtual display and a session bus ----------------

    def start_desktop(self):
        read, write = os.pipe()
        self.fb = os.path.join(self.dir, "fb")
        os.makedirs(self.fb)
        # The screen's pixels in a file of the folder (XWD), read by screen().
        self.spawn("xvfb", ["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1000x24",
                            "-fbdir", self.fb, "-nolisten", "tcp", "-nolisten", "unix",
                            "-nolock"],
                   pass_fds=(write,))
        os.close(write)
        display = b""
        while not display.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                raise RuntimeError("Xvfb gave no display")
            display += chunk
        os.close(read)
        self.env["DISPLAY"] = ":" + display.decode().strip()
        self.spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                            "--address=" + self.env["DBUS_SESSION_BUS_ADDRESS"]])
        wait_until(lambda: os.path.exists(os.path.join(self.dir, "bus")), "the session bus")
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.env["DBUS_SESSION_BUS_ADDRESS"]
        import dbus
        self.dbus = dbus
        self.bus = dbus.SessionBus()

    # ---- the driver under indiserver ---------------------------------------

    def start_indiserver(self):
        scenario = os.path.join(self.dir, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"sensor": "color", "journal": "run.journal"}, f)
        self.port = free_port()
        env = dict(self.env, MORVAX_SIM_SCENARIO=scenario, LD_LIBRARY_PATH=self.lib_dir)
        # -vv shows every request with its values, and every BLOB too: the
        # log keeps the requests alone.
        server = subprocess.Popen(["indiserver", "-vv", "-p", str(self.port), "-u",
                                   os.path.join(self.dir, "indi.sock"),
                                   self.driver],
                                  env=env, cwd=self.out, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
        self.processes.append(("indiserver", server))
        self.requests = []
        threading.Thread(target=self.read_requests, args=(server.stderr,), daemon=True).start()

        def up():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_until(up, "indiserver")

    # ---- KStars ----------------------------------------------------------

    def kstars_object(self, path, interface):
        return self.dbus.Interface(self.bus.get_object("org.kde.kstars", path), interface)

    def has_path(self, path):
        try:
            self.bus.call_blocking("org.kde.kstars", path, "org.freedesktop.DBus.Introspectable",
                                   "Introspect", "", ())
            return True
        except self.dbus.DBusException:
            return False

    def start_kstars(self):
        started = time.monotonic()
        self.kstars = self.spawn("kstars", ["kstars"])
        wait_until(lambda: self.bus.name_has_owner("org.kde.kstars") and
                   self.has_path("/KStars/Ekos"), "KStars on D-Bus")
        log("KStars is on D-Bus after %.1f s" % (time.monotonic() - started))

    def quit_kstars(self):
        quit_action = "/kstars/MainWindow_1/actions/quit"
        self.kstars_object(quit_action, "org.qtproject.Qt.QAction").trigger()
        self.kstars.wait(WAIT)

    def configure_kstars(self):
        """No first-run wizard; the drivers' list with ours (KStars lists the
        driver by its XML file); an Ekos profile for our indiserver."""
        config = os.path.join(self.home, ".config")
        os.makedirs(config, exist_ok=True)
        drivers = os.path.join(self.dir, "drivers")
        os.makedirs(drivers)
        for name in os.listdir("/usr/share/indi"):
            if name.endswith(".xml"):
                os.symlink(os.path.join("/usr/share/indi", name), os.path.join(drivers, name))
        with open(os.path.join(HERE, "..", "..", "indi", "indi_morvax.xml.in")) as f:
            xml = f.read().replace("@PROJECT_VERSION_MAJOR@.@PROJECT_VERSION_MINOR@", "1.0")
        with open(os.path.join(drivers, "indi_morvax.xml"), "w") as f:
            f.write(xml)
        with open(os.path.join(config, "kstarsrc"), "w") as f:
            f.write("[GUI]\nRunStartupWizard=false\n\n[indi]\nindiDriversDir=%s\n"
                    "indiDriversAreInternal=false\n" % drivers)
        # KStars makes its user database on its first start.
        self.start_kstars()
        self.quit_kstars()
        db = sqlite3.connect(os.path.join(self.home, ".local", "share", "kstars", "userdb.sqlite"))
        db.execute("INSERT INTO profile (name, host, port, autoconnect, portselector) "
                   "VALUES ('Morvax', '127.0.0.1', ?, 1, 0)", (self.port,))
        profile = db.execute("SELECT id FROM profile WHERE name = 'Morvax'").fetchone()[0]
        db.execute("INSERT INTO driver (label, role, profile) VALUES (?, 'CCD', ?)",
                   (DEVICE, profile))
        db.commit()
        db.close()

    def read_requests(self, stream):
        """Each request a client sent the driver, as indiserver -vv shows it
        forwarded: (time, property, "element=value ...")."""
        block = None
        for line in stream:
            line = line.decode("utf-8", "replace")
            if block is None:
                if re.search(r"Driver .*: sending <new\w+Vector", line):
                    block = [time.monotonic(), line]
                continue
            block[1] += line
            if "</new" in line:
                name = re.search(r"name=.(\w+)", block[1]).group(1)
                values = re.findall(r"<one\w+\s+name=.(\w+).[^>]*>\s*([^<]*?)\s*</one", block[1])
                self.requests.append((block[0], name, " ".join("%s=%s" % v for v in values)))
                block = None

    def show_requests(self, phases):
        """The requests, under the session's step each came in."""
        time.sleep(1)  # the log's last lines
        for t, name, values in self.requests:
            if name in ("SCOPE_INFO", "WCS_CONTROL"):
                continue
            step = [p for start, p in phases if start <= t]
            log("  %-22s %s %s" % (step[-1] if step else "", name, values))

    # ---- the session -----------------------------------------------------

    def run(self):
        enter = time.monotonic()
        self.start_desktop()
        self.start_indiserver()
        self.configure_kstars()
        self.start_kstars()
        ekos = self.kstars_object("/KStars/Ekos", "org.kde.kstars.Ekos")
        indi = self.kstars_object("/KStars/INDI", "org.kde.kstars.INDI")
        watcher = Client(self.port, blobs=False)
        viewer = Client(self.port, blobs=True)

        log("Ekos: profile Morvax, start")
        self.check(bool(ekos.setProfile("Morvax")), "Ekos takes the profile")
        ekos.start()
        wait_until(lambda: str(indi.getSwitch(DEVICE, "CONNECTION", "CONNECT")) == "On" and
                   self.has_path("/KStars/Ekos/Capture"), "the camera connected by Ekos")
        capture = self.kstars_object("/KStars/Ekos/Capture", "org.kde.kstars.Ekos.Capture")
        wait_until(lambda: str(self.bus.get_object("org.kde.kstars", "/KStars/Ekos/Capture").Get(
            "org.kde.kstars.Ekos.Capture", "camera",
            dbus_interface="org.freedesktop.DBus.Properties")) == DEVICE, "Ekos Capture's camera")
        info = {k: float(indi.getNumber(DEVICE, "CCD_INFO", k))
                for k in ("CCD_MAX_X", "CCD_MAX_Y", "CCD_BITSPERPIXEL")}
        log("connected by Ekos:", info)
        phases = [(0, "Ekos connects")]
        phases.append((time.monotonic(), "the exposure"))

        # One exposure by an Ekos sequence, saved by Ekos.
        saved = os.path.join(self.out, "ekos")
        esq = os.path.join(self.dir, "exposure.esq")
        with open(esq, "w") as f:
            f.write(SEQUENCE % dict(exposure=EXPOSURE_S, bin=BIN, x=FRAME[0], y=FRAME[1],
                                    w=FRAME[2], h=FRAME[3], dir=saved))
        self.check(bool(capture.loadSequenceQueue(esq)), "Ekos loads the sequence")
        capture.start()
        wait_until(lambda: str(capture.getJobState(0)) == "Complete", "the exposure's job")
        fits_files = [os.path.join(r, n) for r, _, names in os.walk(saved) for n in names
                      if n.endswith(".fits")]
        self.check(len(fits_files) == 1, "Ekos saved one FITS file: %s" %
                   [os.path.relpath(p, saved) for p in fits_files])
        frame = [float(indi.getNumber(DEVICE, "CCD_FRAME", k))
                 for k in ("X", "Y", "WIDTH", "HEIGHT")]
        log("CCD_FRAME as the driver set it:", frame)
        if fits_files:
            self.check_fits(fits_files[0])

        # The stream, from Ekos Capture's video button.
        log("Ekos Capture: video on")
        phases.append((time.monotonic(), "video on"))
        before_video = self.screen("screen_before_video.ppm")
        capture.toggleVideo(True)
        wait_until(lambda: len(viewer.frames) >= 10, "10 stream frames")
        time.sleep(3)
        self.check_screen(before_video, self.screen("screen_video.ppm"), "before the recording")

        # The recording, in the stream window's order of requests.
        record_dir = os.path.join(self.out, "record")
        log("KStars INDI: RECORD_FILE, RECORD_OPTIONS, RECORD_STREAM.RECORD_FRAME_ON")
        phases.append((time.monotonic(), "the recording"))
        indi.setText(DEVICE, "RECORD_FILE", "RECORD_FILE_DIR", record_dir)
        indi.setText(DEVICE, "RECORD_FILE", "RECORD_FILE_NAME", "kstars_record__T_")
        indi.sendProperty(DEVICE, "RECORD_FILE")
        indi.setNumber(DEVICE, "RECORD_OPTIONS", "RECORD_FRAME_TOTAL", RECORD_FRAMES)
        indi.sendProperty(DEVICE, "RECORD_OPTIONS")
        record_start = time.monotonic()
        indi.setSwitch(DEVICE, "RECORD_STREAM", "RECORD_FRAME_ON", "On")
        indi.sendProperty(DEVICE, "RECORD_STREAM")
        wait_until(lambda: [s for t, s in watcher.state_times("RECORD_STREAM")
                            if t > record_start and s == "Busy"], "the recording Busy")
        record_busy = min(t for t, s in watcher.state_times("RECORD_STREAM")
                          if t > record_start and s == "Busy")
        time.sleep(2)
        self.check_screen(before_video, self.screen("screen_recording.ppm"), "during the recording")
        wait_until(lambda: [s for t, s in watcher.state_times("RECORD_STREAM")
                            if t > record_busy and s in ("Idle", "Ok", "Alert")],
                   "the recording's end")
        record_end, record_state = min((t, s) for t, s in watcher.state_times("RECORD_STREAM")
                                       if t > record_busy and s in ("Idle", "Ok", "Alert"))
        log("recording: Busy after %.2f s, %s %.2f s later" %
            (record_busy - record_start, record_state, record_end - record_busy))
        self.check(record_state != "Alert", "the recording ends without Alert")
        time.sleep(5)
        self.check_screen(before_video, self.screen("screen_after.ppm"), "after the recording")
        log("Ekos Capture: video off")
        phases.append((time.monotonic(), "video off"))
        capture.toggleVideo(False)
        wait_until(lambda: str(indi.getSwitch(DEVICE, "CCD_VIDEO_STREAM", "STREAM_OFF")) == "On",
                   "the stream off")
        stream_off = time.monotonic()
        sent = [float(indi.getNumber(DEVICE, "STREAM_FRAMES", k))
                for k in ("FRAMES_SENT", "FRAMES_DROPPED")]
        log("STREAM_FRAMES sent, left out:", sent)

        self.check_stream(viewer.frames, record_start, record_end, stream_off)
        stream = [data for t, fmt, data in viewer.frames if fmt == ".stream"]
        for name, data in (("first", stream[0]), ("last", stream[-1])):
            with open(os.path.join(self.dir, "stream_%s.pgm" % name), "wb") as f:
                f.write(b"P5 %d %d 255\n" % (FRAME[2] // BIN, FRAME[3] // BIN) + data)
        sers = sorted(os.listdir(record_dir)) if os.path.isdir(record_dir) else []
        self.check(len(sers) == 1 and sers[0].endswith(".ser"), "one SER file: %s" % sers)
        if sers:
            self.check_ser(os.path.join(record_dir, sers[0]))

        log("requests to the driver, in order:")
        self.show_requests(phases)
        ekos.stop()
        watcher.close()
        viewer.close()
        log("the session took %.0f s" % (time.monotonic() - enter))

    def check_screen(self, before, now, when):
        """KStars' stream window shows the stream: where the screen changed
        since the stream began, it is no darker than the stream's own
        frames (a near-black view would be)."""
        import numpy
        changed = numpy.abs(now - before).max(axis=2) > 24
        share = changed.mean()
        level = float(now.mean(axis=2)[changed].mean()) if changed.any() else 0.0
        log("screen %s: %.1f%% of it changed since the stream began, mean level there %.1f" %
            (when, 100 * share, level))
        self.check(share > 0.02 and level > 40, "KStars shows the stream %s" % when)

    def screen(self, name=None):
        """The virtual screen's pixels (height x width x RGB), from Xvfb's
        XWD file; saved as a PPM file `name` in the folder."""
        import numpy
        with open(os.path.join(self.fb, "Xvfb_screen0"), "rb") as f:
            raw = f.read()
        fields = struct.unpack(">25I", raw[:100])
        header, width, height, bpp, line, ncolors = (fields[0], fields[4], fields[5], fields[11],
                                                      fields[12], fields[19])
        start = header + ncolors * 12
        pixels = numpy.frombuffer(raw, numpy.uint8, line * height, start).reshape(height, line)
        rgb = pixels[:, :width * bpp // 8].reshape(height, width, bpp // 8)[:, :, 2::-1]
        if name:
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(b"P6 %d %d 255\n" % (width, height) + rgb.tobytes())
        return rgb.astype(float)

    def check_fits(self, path):
        from astropy.io import fits
        with fits.open(path) as f:
            header, data = f[0].header, f[0].data.astype(float)
        keys = {k: header.get(k) for k in ("NAXIS1", "NAXIS2", "XBINNING", "YBINNING", "BAYERPAT",
                                           "XBAYROFF", "YBAYROFF", "EXPTIME", "GAIN", "OFFSET")}
        log("FITS", os.path.basename(path), keys)
        m = site_medians(data)
        seen = pattern_of_pixels(m)
        log("FITS site medians (x, y):", m, "-> the pixels start with", seen)
        offsets = (int(header.get("XBAYROFF", 0)), int(header.get("YBAYROFF", 0)))
        said = header.get("BAYERPAT", "")
        # A reader applies the offsets before the pattern.
        if said:
            said = "".join(said[((y + offsets[1]) % 2) * 2 + (x + offsets[0]) % 2]
                           for y in (0, 1) for x in (0, 1))
        self.check(said == seen, "BAYERPAT %s with offsets %s is the pixels' %s" %
                   (header.get("BAYERPAT"), offsets, seen))
        self.check((keys["NAXIS1"], keys["NAXIS2"], keys["XBINNING"], keys["YBINNING"]) ==
                   (FRAME[2] // BIN, FRAME[3] // BIN, BIN, BIN), "the region's size, 2x2 binned")
        self.check(keys["EXPTIME"] == EXPOSURE_S, "EXPTIME is the sequence's exposure")

    def check_stream(self, frames, record_start, record_end, stream_off):
        phases = {"before": [], "during": [], "after": []}
        for t, fmt, data in frames:
            if t > stream_off or fmt == ".fits":  # the exposure's frame
                continue
            phase = "before" if t < record_start else "during" if t < record_end else "after"
            phases[phase].append(sum(data) / len(data) if data else 0)
            if len(data) != (FRAME[2] // BIN) * (FRAME[3] // BIN) or fmt != ".stream":
                self.check(False, "a stream frame of the region's 8-bit size: %s, %d bytes" %
                           (fmt, len(data)))
        for phase, means in phases.items():
            if not means:
                self.check(False, "stream frames %s the recording: none" % phase)
                continue
            log("stream %s the recording: %d frames, mean level %.1f to %.1f of 255 (first %s)" %
                (phase, len(means), min(means), max(means),
                 " ".join("%.1f" % v for v in means[:4])))
            # Raw 16-bit frames shown in 8 bits are near black (mean about 7).
            self.check(min(means) > 40, "stream frames %s the recording are not near-black" % phase)

    def check_ser(self, path):
        import numpy
        _, count, width, height, depth, size, frame_bytes = ser_frames(path)
        with open(path, "rb") as f:
            header = f.read(HEADER_BYTES)
        colour = int.from_bytes(header[18:22], "little")
        counts = ser_counts(path)
        log("SER %s: %d x %d, %d bits, colour id %d (%s), header count %d, frames held %d" %
            (os.path.basename(path), width, height, depth, colour, SER_COLOUR.get(colour, "?"),
             counts[0], counts[1]))
        self.check(counts[:2] == (RECORD_FRAMES, RECORD_FRAMES),
                   "the SER holds %d frames" % RECORD_FRAMES)
        numbers, seen = [], set()
        with open(path, "rb") as f:
            for k in range(counts[1]):
                f.seek(HEADER_BYTES + k * frame_bytes)
                raw = f.read(frame_bytes)
                numbers.append(parse_stamp(raw[:32])["number"])
                if k in (0, counts[1] - 1):
                    image = numpy.frombuffer(raw, dtype="<u2" if depth > 8 else "u1")
                    seen.add(pattern_of_pixels(site_medians(image.reshape(height, width)
                                                            .astype(float))))
        log("SER frame numbers %d to %d, %d skipped by the camera" %
            (numbers[0], numbers[-1], numbers[-1] - numbers[0] + 1 - len(numbers)))
        self.check(numbers == sorted(set(numbers)), "the SER's frames in order, each once")
        self.check(seen == {SER_COLOUR.get(colour)}, "the SER's colour id is the pixels' %s" % seen)

    def stop(self):
        for name, p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


SEQUENCE = """<?xml version="1.0" encoding="UTF-8"?>
<SequenceQueue version='2.4'>
<Observer></Observer>
<GuideDeviation enabled='false'>2</GuideDeviation>
<GuideStartDeviation enabled='false'>2</GuideStartDeviation>
<Autofocus enabled='false'>0</Autofocus>
<RefocusOnTemperatureDelta enabled='false'>1</RefocusOnTemperatureDelta>
<RefocusEveryN enabled='false'>60</RefocusEveryN>
<RefocusOnMeridianFlip enabled='false'/>
<Job>
<Exposure>%(exposure)s</Exposure>
<Format>16 bits</Format>
<Encoding>FITS</Encoding>
<Binning><X>%(bin)d</X><Y>%(bin)d</Y></Binning>
<Frame><X>%(x)d</X><Y>%(y)d</Y><W>%(w)d</W><H>%(h)d</H></Frame>
<Temperature force='false'>0</Temperature>
<Filter>--</Filter>
<Type>Light</Type>
<Count>1</Count>
<Delay>0</Delay>
<FITSDirectory>%(dir)s</FITSDirectory>
<PlaceholderFormat>/%%t_%%T_%%e_%%F</PlaceholderFormat>
<PlaceholderSuffix>3</PlaceholderSuffix>
<UploadMode>0</UploadMode>
<Properties></Properties>
<Calibration>
<FlatSource><Type>Manual</Type></FlatSource>
<FlatDuration><Type>ADU</Type><Value>0</Value><Tolerance>1000</Tolerance></FlatDuration>
<PreMountPark>False</PreMountPark>
<PreDomePark>False</PreDomePark>
</Calibration>
</Job>
</SequenceQueue>
"""


def main():
    enter_namespaces()
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if args or "INDI_DRIVER" not in os.environ:
        build = os.path.abspath(args[0] if args else os.path.join(HERE, "..", "..", "build"))
        driver, lib_dir = os.path.join(build, "bin", "indi_morvax_ccd"), os.path.join(build, "lib")
    else:
        driver, lib_dir = os.environ["INDI_DRIVER"], os.environ.get("LD_LIBRARY_PATH", "")
    burners = []
    if "--loaded" in sys.argv:
        cpus = sorted(os.sched_getaffinity(0))[:2]
        os.sched_setaffinity(0, cpus)  # everything started from now on inherits it
        burners = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
                   for _ in range(2)]
        log("on CPUs %s, with 2 busy processes" % cpus)
    session = Session(driver, lib_dir)
    log("folder", session.dir)
    try:
        session.run()
    finally:
        session.stop()
        for p in burners:
            p.kill()
            p.wait()
    if session.failures:
        log("%d check(s) failed:" % len(session.failures), *session.failures)
        return 1
    if "--keep" not in sys.argv:
        shutil.rmtree(session.dir, True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

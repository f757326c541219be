"""The failure sweep: every client of the camera, run through a short
session with SDK call N failing, for every N up to the session's call count,
once (that call only) and persistently (that operation from then on), as
SQLite sweeps its allocation failures.

After every run it checks what any client owes its user:
- the failure is reported: a non-zero exit (no crash, no hang), or for the
  demos, whose exit is always 0, the report line showing the failed status;
- after a successful OpenMORVAX the journal ends with live capture stopped
  (if it was started), CloseMORVAX and ReleaseMORVAXResource;
- no temporary or partial file is left in the session's folder;
- no sanitizer report on standard error.

    sweep.py --list                    the clients
    sweep.py CLIENT [--only N] [-v]    sweep one client (exit 1 on a fault)

The clients are the rows of CLIENTS below: adding one is one entry. Paths
come from the environment (CMake sets them): MORVAX_BIN_DIR (the programs),
MORVAX_EXE_SUFFIX (".exe" in the Windows build, whose rows run under wine),
MORVAX_PYTHON_DIR (the Python package), MORVAX_DOTNET_SWEEP (the C#
session program), MORVAX_MONO.
"""

import argparse
import dataclasses
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
from typing import Callable, Dict, List, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from frame_stamp import parse_stamp  # noqa: E402
from ser_file import ser_problems  # noqa: E402

# The status a failed call returns (MORVAX_SIM_NO_MEMORY): a hard failure,
# not the "no frame yet" of a live read. The operations that return a count
# fail by returning 0.
FAILURE_STATUS = 10
COUNT_OPERATIONS = {"ScanMORVAX": 0, "GetMORVAXMemLength": 0}
# GetMORVAXParam fails with NaN, which the status scripting (a 32-bit code)
# cannot give; OpenMORVAX fails by a null handle (open_returns_null).
NOT_SCRIPTABLE = {"GetMORVAXParam"}
RUN_TIMEOUT_S = 20

SANITIZER = re.compile(r"ERROR: (Address|Leak|Thread|Memory)Sanitizer|runtime error:|"
                       r"SUMMARY: UndefinedBehaviorSanitizer")
# Files a writer leaves while it works: hidden names, temporaries.
TEMPORARY = re.compile(r"^\.|\.tmp$|\.part$|~$")
BASE_SCENARIO = {"time_scale": 0, "chip": {"image_width": 64, "image_height": 48}}


@dataclasses.dataclass
class Run:
    returncode: Optional[int]  # None: killed after the timeout
    stdout: str
    stderr: str
    journal: List[dict]
    folder: str


@dataclasses.dataclass
class Client:
    """One row: how to start a session and how it reports a failure.

    argv(folder) gives the command, run in `folder` (the session's own
    temporary folder, which also holds the scenario and the journal).
    reports(run, op, value) says whether the run reported the failed call;
    files(folder) lists the problems with what the session left there.
    """
    name: str
    argv: Callable[[str], List[str]]
    reports: Callable[[Run, str, int], bool] = None
    files: Callable[[str], List[str]] = None
    scenario: Dict = dataclasses.field(default_factory=dict)
    environment: Callable[[], Dict[str, str]] = lambda: {}
    # More checks of the row: checks(run) lists the faults it finds.
    checks: Callable[[Run], List[str]] = None
    # (op, mode) or (op, mode, per-operation call number) whose failure the
    # client's own contract lets pass without a report, with the reason; the
    # other checks still hold.
    silent: Dict = dataclasses.field(default_factory=dict)
    # (op, mode) faults known and routed to the client's owner: printed, not
    # failing the sweep; one that no longer occurs fails it (remove the entry).
    known: Dict = dataclasses.field(default_factory=dict)
    # {op: status}: the calls of op that end with this status in the session
    # without a failure are polls, as many as the time they take, which
    # differs from run to run (reads after the camera's frames stopped); they
    # come after the op's other calls. The first stands for them all.
    polls: Dict = dataclasses.field(default_factory=dict)


def bin_path(name):
    return os.path.join(os.environ.get("MORVAX_BIN_DIR", ""),
                        name + os.environ.get("MORVAX_EXE_SUFFIX", ""))


def exit_reports(run, op, value):
    """A failure is reported by a non-zero exit (a signal is a crash, not a report)."""
    return run.returncode is not None and run.returncode > 0


def exports_of(op):
    """The wrapper's exports that forward to SDK operation `op`."""
    path = os.environ.get("MORVAX_EXPORTS_JSON")
    if not path:
        raise SystemExit("MORVAX_EXPORTS_JSON is not set")
    with open(path) as f:
        table = json.load(f)
    return [e["name"] for e in table["exports"] if e["sdk_op"] == op]


def demo_reports(run, op, value):
    """The demos exit 0 by their contract: their report is the line of the
    failed call showing its status (or its count)."""
    if run.returncode != 0:
        return False
    if value is None:  # a null handle
        shown = re.compile(r"handle = (0x0+|0|\(nil\)|null)$")
    else:
        shown = re.compile(r"(ret|num|len|length) = %d\b" % value)
    names = exports_of(op)
    lines = run.stdout.splitlines()
    if op == "GetMORVAXLiveFrame" and any("no new frame for" in line for line in lines):
        return True  # failed reads are not shown; frames that stop coming are
    return any(line.split("(")[0] in names and shown.search(line) for line in lines)


def fits_header(data):
    """The first header's cards (keyword -> value text) and the offset of
    its data; None when no whole header (2880-byte blocks ending in END)."""
    cards = {}
    for block in range(0, len(data) - len(data) % 2880, 2880):
        for at in range(block, block + 2880, 80):
            card = data[at:at + 80].decode("ascii", "replace")
            key = card[:8].strip()
            if key == "END":
                return cards, block + 2880
            if card[8:10] == "= ":
                cards[key] = card[10:].split("/")[0].strip()
    return None


def fits_problems(folder):
    """FITS files must be whole: a header of 2880-byte blocks ending in END,
    then the data the header gives, padded to a whole block."""
    problems = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".fits"):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        header = fits_header(data)
        if header is None:
            problems.append("%s: no whole FITS header (%d bytes)" % (name, len(data)))
            continue
        cards, end = header
        try:
            size = abs(int(cards["BITPIX"])) // 8
            for axis in range(1, int(cards["NAXIS"]) + 1):
                size *= int(cards["NAXIS%d" % axis])
        except (KeyError, ValueError):
            problems.append("%s: header without BITPIX/NAXIS" % name)
            continue
        whole = end + (size + 2879) // 2880 * 2880
        if len(data) != whole:
            problems.append("%s: %d bytes, a whole file has %d" % (name, len(data), whole))
    return problems


# The keywords that label a frame, and what the camera held for it under
# the journal's "held" (EXPTIME is in seconds, Exposure in microseconds).
HELD_KEYWORDS = {"GAIN": "Gain", "OFFSET": "Offset", "XBINNING": "BinX", "YBINNING": "BinY",
                 "XORGSUBF": "X", "YORGSUBF": "Y", "NAXIS1": "Width", "NAXIS2": "Height",
                 "BITDEPTH": "Bits"}


# INDI's FITS files: the bits as BITPIX, no region origin; GAIN and OFFSET
# left out where what the camera holds is not known.
INDI_HELD_KEYWORDS = {"GAIN": "Gain", "OFFSET": "Offset", "XBINNING": "BinX", "YBINNING": "BinY",
                      "NAXIS1": "Width", "NAXIS2": "Height", "BITPIX": "Bits"}
UNKNOWN_AFTER_REFUSAL = {"GAIN": "C_SetMORVAXParam_Gain", "OFFSET": "C_SetMORVAXParam_Offset"}


def control_of(export):
    """The control identifier an export sets."""
    with open(os.environ["MORVAX_EXPORTS_JSON"]) as f:
        return next(e["control"] for e in json.load(f)["exports"] if e["name"] == export)


def refused_keywords(run):
    """The keywords of UNKNOWN_AFTER_REFUSAL whose control the camera
    refused a value of in the run."""
    refused = {c["args"]["control"] for c in run.journal
               if c["op"] == "SetMORVAXParam" and c["result"] != 0}
    return {key for key, export in UNKNOWN_AFTER_REFUSAL.items() if control_of(export) in refused}


def held_problems(run, keywords=HELD_KEYWORDS, may_lack=()):
    """Every FITS file is labelled with what the camera held for its frame,
    found by the stamp over its first samples among the journal's
    delivered frames: never a value the camera refused or put back. The
    `keywords` are those of HELD_KEYWORDS' kind; one of `may_lack` may be
    left out."""
    held = {c["frame"]: c["held"] for c in run.journal if "held" in c}
    problems = []
    for name in sorted(os.listdir(run.folder)):
        if not name.endswith(".fits"):
            continue
        with open(os.path.join(run.folder, name), "rb") as f:
            data = f.read()
        header = fits_header(data)
        if header is None or len(data) < header[1] + 32:
            continue  # fits_problems says it
        cards, start = header
        first = data[start:start + 32]
        if cards.get("BITPIX") != "8":  # unsigned 16-bit: big-endian, offset by BZERO
            first = b"".join(struct.pack("<H", (v + 32768) & 0xFFFF)
                             for v in struct.unpack(">16h", first))
        stamp = parse_stamp(first)
        if stamp["magic"] != b"MVXS" or not stamp["hash_ok"]:
            problems.append("%s: no intact stamp: not the camera's frame" % name)
            continue
        camera = held.get(stamp["number"])
        if camera is None:
            problems.append("%s: frame %d was never delivered" % (name, stamp["number"]))
            continue
        labels = [(key, camera[kept]) for key, kept in keywords.items()]
        labels.append(("EXPTIME", camera["Exposure"] / 1e6))
        wrong = ["%s %s, the camera held %s" % (key, cards.get(key), value)
                 for key, value in labels
                 if (key not in cards and key not in may_lack) or
                 (key in cards and abs(float(cards[key]) - value) > 1e-9)]
        if wrong:
            problems.append("%s (frame %d): %s" % (name, stamp["number"], "; ".join(wrong)))
    return problems


def indi_held_problems(run):
    return held_problems(run, INDI_HELD_KEYWORDS, refused_keywords(run))


# What the Alpaca session says of each frame it downloaded (frames.json:
# the frame's number by its stamp and the labels under the journal's
# names): what the camera held for it.
ALPACA_LABELS = ("Gain", "Offset", "BinX", "BinY", "Width", "Height", "Bits", "Exposure")


def alpaca_held_problems(run):
    held = {c["frame"]: c["held"] for c in run.journal if "held" in c}
    path = os.path.join(run.folder, "frames.json")
    frames = []
    if os.path.exists(path):  # not after a start refused
        with open(path) as f:
            frames = json.load(f)
    problems = [] if frames or run.returncode != 0 else ["a session that succeeded has no frame"]
    for frame in frames:
        camera = held.get(frame["frame"])
        if camera is None:
            problems.append("frame %d was never delivered" % frame["frame"])
            continue
        wrong = ["%s %s, the camera held %s" % (key, frame[key], camera[key])
                 for key in ALPACA_LABELS if abs(frame[key] - camera[key]) > 1e-6]
        if wrong:
            problems.append("frame %d: %s" % (frame["frame"], "; ".join(wrong)))
    return problems


# ---- the clients ----------------------------------------------------------------

def python_environment():
    return {"PYTHONPATH": os.environ.get("MORVAX_PYTHON_DIR", ""), "PYTHONDONTWRITEBYTECODE": "1"}


def python_session(kind):
    return lambda folder: [sys.executable, os.path.join(HERE, "python_session.py"), kind]


def indi_session(kind):
    return lambda folder: [sys.executable, os.path.join(HERE, "indi_session.py"), kind]


def indi_environment():
    return {"INDI_DRIVER": bin_path("indi_morvax_ccd")}


def indi_reports(run, op, value):
    """The session's exit 1: the driver's Alert, error or failure line."""
    return run.returncode == 1


def alpaca_session(kind):
    return lambda folder: [sys.executable, os.path.join(HERE, "alpaca_session.py"), kind]


def alpaca_reports(run, op, value):
    """The server's report is a driver error, or a refused start, whose
    message names the failed call's export. A scan's count of 0 is an
    answer, not a status: the server's report is that it has no camera."""
    return run.returncode == 1 and (op == "ScanMORVAX" or
                                    any(name in run.stdout for name in exports_of(op)))


def released_problems(run):
    """The server holds the SDK only while a camera is connected: a started
    SDK is released by the end of the session, a camera opened or not."""
    ops = [c["op"] for c in run.journal]
    if ops and ops[0] == "InitMORVAXResource" and ops[-1] != "ReleaseMORVAXResource":
        return ["the SDK is still held: the journal ends with %s" % ops[-3:]]
    return []


def dotnet_session(kind):
    return lambda folder: [os.environ.get("MORVAX_MONO", "mono"),
                           os.environ.get("MORVAX_DOTNET_SWEEP", ""), kind]


# Operations whose failure every client may pass over: the frame-buffer rule
# (tests/data/frame_buffer_rule.json) sizes the buffer as the larger of
# GetMORVAXMemLength and the settings' frame, so a length of 0 changes
# nothing.
SILENT_FOR_ALL = {"GetMORVAXMemLength": "the frame-buffer rule sizes the buffer from the settings"}

# Every client may take one failed live read for "no frame yet" and read
# again (the SDK's contract): the session then succeeds, and rightly says so.
LIVE_SILENT = {("GetMORVAXLiveFrame", "once"): "a failed live read is read again"}
# The demos' contract: a null handle ends the program at once with no line
# and no further call.
DEMO_SILENT = {("OpenMORVAX", "once"): "a null handle ends the demo without a line",
               **LIVE_SILENT}

# The colour probe at connect (CameraSession::probe_colour) asks a refused
# debayering again: on the monochrome simulator one failed call of the two
# gives the same answer as a refusal, and rightly goes unsaid.
COLOUR_PROBE_SILENT = {("SetMORVAXDebayerOnOff", "once", n): "the colour probe asks again"
                       for n in (1, 2)}

# A program that opens a camera again: the handle of the camera that went
# (or was stuck) is released whatever its close says; a scan that finds
# nothing after a failed call is taken for the camera gone, which is said,
# and the camera opened again: the run goes on, rightly without a failure.
RECONNECT_SILENT = {
    **{(op, "once", 1): "the old handle is released whatever its close says"
       for op in ("CloseMORVAX", "StopMORVAXLive")},
    **{(op, "once", 1): "the camera is gone at that call anyway"
       for op in ("ExpMORVAXSingleFrame", "GetMORVAXSingleFrame")},
    **{("ScanMORVAX", "once", n): "a scan that finds nothing: the camera opened again"
       for n in range(2, 6)},
    **{("GetMORVAXId", "once", n): "an identifier unread: the next scan finds it"
       for n in range(2, 6)},
}
# A read stuck in the SDK whose cancel (or live stop) does nothing is ended
# by closing the camera under it, then the camera is opened again.
BLOCKED_SILENT = {
    ("CancelMORVAXExposingAndReadout", "once"): "the read is closed under, the camera reopened",
    ("CancelMORVAXExposingAndReadout", "persistent"): "the read is closed under, the camera "
                                                      "reopened",
    ("StopMORVAXLive", "once", 1): "the read is closed under, the camera reopened",
}

CLIENTS = [
    Client("single_frame_demo", lambda d: [bin_path("single_frame_demo")], demo_reports,
           silent=DEMO_SILENT),
    # live_demo's body with a bound of 1 s on frames that stop arriving (10 s
    # in live_demo itself).
    Client("live_demo", lambda d: [bin_path("live_demo_with_bound"), "1"], demo_reports,
           silent=DEMO_SILENT),
    Client("capture_single",
           lambda d: [bin_path("morvax_capture"), "-q", "-e", "1", "-p", "frame.png", "frame.fits"],
           exit_reports, fits_problems, checks=held_problems),
    Client("capture_series",
           lambda d: [bin_path("morvax_capture"), "-q", "-e", "1", "-n", "3", "--timeout", "1",
                      "-p", "frame.png", "frame.fits"],
           exit_reports, fits_problems, silent=LIVE_SILENT, checks=held_problems),
    # A camera that puts gain and offset back at every read-mode or
    # bit-depth change, both of which the series changes.
    Client("capture_reset",
           lambda d: [bin_path("morvax_capture"), "-q", "-e", "1", "-n", "2", "--timeout", "1",
                      "-g", "120", "--offset", "30", "--read-mode", "1", "--bits", "8",
                      "frame.fits"],
           exit_reports, fits_problems, silent=LIVE_SILENT, checks=held_problems,
           scenario={"reset_on_mode_change": ["Gain", "Offset"]}),
    # A camera that drops off the bus once (after the cooler's target, the
    # 15th call on its handle; after its 2nd live frame) and comes back
    # 0.2 s later: the run waits (at most 2 s here), opens it again, sets it
    # as before and goes on, every header what the camera held.
    Client("capture_vanish_single",
           lambda d: [bin_path("morvax_capture"), "-q", "-e", "1", "-g", "120", "--offset", "30",
                      "--cooler", "-5", "--reconnect-timeout", "2", "frame.fits"],
           exit_reports, fits_problems, checks=held_problems,
           scenario={"vanish": {"after_calls": 15, "seconds": 0.2}},
           silent=RECONNECT_SILENT, polls={"ScanMORVAX": 0}),
    Client("capture_vanish_series",
           lambda d: [bin_path("morvax_capture"), "-q", "-e", "1", "-n", "4", "--timeout", "1",
                      "-g", "120", "--offset", "30", "--read-mode", "1", "--bits", "8",
                      "--reconnect-timeout", "2", "frame.fits"],
           exit_reports, fits_problems, checks=held_problems,
           scenario={"vanish": {"after_frames": 2, "seconds": 0.2},
                     "reset_on_mode_change": ["Gain", "Offset"]},
           silent={**LIVE_SILENT, **RECONNECT_SILENT}, polls={"ScanMORVAX": 0}),
    # A read that never returns by itself (the first single-frame read; the
    # third live read): ended at its bound, the camera opened again.
    Client("capture_blocked_single",
           lambda d: [bin_path("morvax_capture"), "-q", "-e", "1", "-g", "120",
                      "--read-margin", "0.3", "--reconnect-timeout", "2", "frame.fits"],
           exit_reports, fits_problems, checks=held_problems,
           scenario={"block": {"GetMORVAXSingleFrame": {"call": 1}}},
           silent={**RECONNECT_SILENT, **BLOCKED_SILENT}),
    Client("capture_blocked_series",
           lambda d: [bin_path("morvax_capture"), "-q", "-e", "1", "-n", "4", "--timeout", "0.5",
                      "-g", "120", "--reconnect-timeout", "2", "frame.fits"],
           exit_reports, fits_problems, checks=held_problems,
           scenario={"block": {"GetMORVAXLiveFrame": {"call": 3}}},
           silent={**LIVE_SILENT, **RECONNECT_SILENT, **BLOCKED_SILENT}),
    Client("python_single", python_session("single"), exit_reports,
           environment=python_environment),
    Client("python_live", python_session("live"), exit_reports, environment=python_environment,
           silent=LIVE_SILENT),
    # The camera gone at the exposure's start (after the cooler's target
    # and the frame length, the 12th call on its handle) for 0.2 s:
    # MorvaxDisconnectedError, then reconnect() and the frame taken again.
    Client("python_vanish", python_session("reconnect"), exit_reports,
           environment=python_environment, checks=held_problems,
           scenario={"vanish": {"after_calls": 12, "seconds": 0.2}},
           silent=RECONNECT_SILENT, polls={"ScanMORVAX": 0}),
    # The INDI driver: connect, expose, disconnect; exit 1 is the driver's
    # Alert, exit 3 a driver that no longer serves after the disconnect.
    Client("indi_exposure",
           lambda d: [sys.executable, os.path.join(HERE, "indi_session.py")],
           lambda run, op, value: run.returncode == 1, fits_problems,
           environment=lambda: {"INDI_DRIVER": bin_path("indi_morvax_ccd")},
           silent=COLOUR_PROBE_SILENT),
    # As capture_reset: gain and offset, then a read mode and bits, on a
    # camera that puts them back at those; one exposure.
    Client("indi_reset", indi_session("reset"), indi_reports, fits_problems,
           environment=indi_environment, silent=COLOUR_PROBE_SILENT, checks=indi_held_problems,
           scenario={"reset_on_mode_change": ["Gain", "Offset"]}),
    # Gain and offset, then the camera gone at the exposure's start (after
    # the frame's length, the 24th call on its handle; a temperature poll
    # more or less still before the start) for 0.2 s: waited for (at most
    # 2 s, CCD_RECONNECT), opened again, set as before, and exposed.
    Client("indi_vanish", indi_session("vanish"), indi_reports, fits_problems,
           environment=indi_environment, checks=indi_held_problems,
           scenario={"vanish": {"after_calls": 24, "seconds": 0.2}},
           silent={**COLOUR_PROBE_SILENT, **RECONNECT_SILENT,
                   ("SetMORVAXParam", "once", 11): "the camera is gone at that call anyway"},
           polls={"ScanMORVAX": 0}),
    # A recording of 3 frames whose camera goes after its first live frame
    # for 0.2 s: opened again on the driver's worker, set as before, live
    # capture started again, and the recording ends with its 3 frames.
    Client("indi_vanish_record", indi_session("vanish_record"), indi_reports, ser_problems,
           environment=indi_environment, scenario={"vanish": {"after_frames": 1, "seconds": 0.2}},
           silent={**COLOUR_PROBE_SILENT, **LIVE_SILENT, **RECONNECT_SILENT},
           polls={"ScanMORVAX": 0}),
    # The first frame's read never returns: ended at 0.3 s past exposure
    # and readout (CCD_RECONNECT), that exposure in Alert, the camera
    # opened again; the next exposure works.
    Client("indi_blocked", indi_session("blocked"), indi_reports, fits_problems,
           environment=indi_environment, checks=indi_held_problems,
           scenario={"block": {"GetMORVAXSingleFrame": {"call": 1}}},
           silent={**COLOUR_PROBE_SILENT, **RECONNECT_SILENT, **BLOCKED_SILENT}),
    # Connect, stream the camera's first frames to a client (then the
    # camera has none: the reads poll), stop, disconnect.
    Client("indi_stream", indi_session("stream"), indi_reports,
           scenario={"live_failures": {"from_frame": 3}}, environment=indi_environment,
           silent={**COLOUR_PROBE_SILENT, **LIVE_SILENT}, polls={"GetMORVAXLiveFrame": 6}),
    # Connect, record a few frames to a SER file, stop, disconnect.
    Client("indi_record", indi_session("record"), indi_reports, ser_problems,
           environment=indi_environment, silent={**COLOUR_PROBE_SILENT, **LIVE_SILENT}),
    # The Alpaca server: connect, settings, one exposure and its download,
    # disconnect over HTTP (alpaca_start: the server's start alone, whose
    # scan of the cameras the session's journal does not hold).
    Client("alpaca", alpaca_session("session"), alpaca_reports,
           environment=lambda: {"ALPACA_SERVER": bin_path("morvax_alpaca")},
           silent=COLOUR_PROBE_SILENT, checks=released_problems),
    # As capture_reset: gain and offset, then a readout mode of another
    # read mode and bit depth, on a camera that puts them back at those.
    Client("alpaca_reset", alpaca_session("reset"), alpaca_reports,
           environment=lambda: {"ALPACA_SERVER": bin_path("morvax_alpaca")},
           silent=COLOUR_PROBE_SILENT,
           checks=lambda run: released_problems(run) + alpaca_held_problems(run),
           scenario={"reset_on_mode_change": ["Gain", "Offset"]}),
    Client("alpaca_start", alpaca_session("start"), alpaca_reports,
           environment=lambda: {"ALPACA_SERVER": bin_path("morvax_alpaca")},
           checks=released_problems),
    # The server's session with the camera gone at the exposure's start
    # (after the 19th call on its handle) for 0.2 s, and with its first
    # read never returning: the exposure goes on, or fails saying the
    # camera is back, and the next works.
    Client("alpaca_vanish", alpaca_session("bounded"), alpaca_reports,
           environment=lambda: {"ALPACA_SERVER": bin_path("morvax_alpaca")},
           scenario={"vanish": {"after_calls": 19, "seconds": 0.2},
                     "reset_on_mode_change": ["Gain", "Offset"]},
           silent={**COLOUR_PROBE_SILENT, **RECONNECT_SILENT}, checks=released_problems,
           polls={"ScanMORVAX": 0}),
    # As alpaca_vanish's server, the first read never returning: that
    # exposure fails at its bound saying the camera is back, and the next,
    # on the same connection, works.
    Client("alpaca_blocked", alpaca_session("blocked"), alpaca_reports,
           environment=lambda: {"ALPACA_SERVER": bin_path("morvax_alpaca")},
           scenario={"block": {"GetMORVAXSingleFrame": {"call": 1}}},
           silent={**COLOUR_PROBE_SILENT, **RECONNECT_SILENT, **BLOCKED_SILENT},
           checks=released_problems),
    Client("dotnet_single", dotnet_session("single"), exit_reports),
    Client("dotnet_live", dotnet_session("live"), exit_reports, silent=LIVE_SILENT),
    # The camera gone at the exposure's start (after the cooler's target,
    # the 12th call on its handle) for 0.2 s: MorvaxDisconnectedException,
    # then Reconnect() and the exposure started again.
    Client("dotnet_vanish", dotnet_session("reconnect"), exit_reports,
           scenario={"vanish": {"after_calls": 12, "seconds": 0.2}},
           silent=RECONNECT_SILENT, polls={"ScanMORVAX": 0}),
]


# ---- running ----------------------------------------------------------------------

def run_session(client, scenario_keys):
    folder = tempfile.mkdtemp(prefix="sweep_%s_" % client.name,
                              dir=os.environ.get("MORVAX_SWEEP_WORK"))
    scenario = dict(BASE_SCENARIO)
    scenario.update(client.scenario)
    scenario.update(scenario_keys)
    scenario["journal"] = "journal.jsonl"
    with open(os.path.join(folder, "scenario.json"), "w") as f:
        json.dump(scenario, f)
    env = dict(os.environ)
    env.update(client.environment())
    env["MORVAX_SIM_SCENARIO"] = os.path.join(folder, "scenario.json")
    # A session of its own, ended whole after the timeout: under wine a
    # session's programs are no children of a namespace that ends with it.
    with subprocess.Popen(client.argv(folder), cwd=folder, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          start_new_session=True) as process:
        try:
            out, err = process.communicate(timeout=RUN_TIMEOUT_S)
            returncode = process.returncode
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            out, err = process.communicate()
            returncode = None
    journal = []
    path = os.path.join(folder, "journal.jsonl")
    if os.path.exists(path):
        with open(path) as f:
            journal = [json.loads(line) for line in f if line.strip()]
    return Run(returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"),
               journal, folder)


def journal_problems(journal):
    """After a successful open: live stopped if started, every handle opened
    closed (a camera opened again after it went has two), and the SDK
    released, as the journal's last call."""
    opened = [c for c in journal if c["op"] == "OpenMORVAX" and c["result"] is not None]
    if not opened:
        return []
    ops = [c["op"] for c in journal]
    if ops[-1] != "ReleaseMORVAXResource":
        return ["the journal ends with %s, not ReleaseMORVAXResource" % ops[-3:]]
    for c in opened:
        handle = c["result"]
        closes = [i for i, d in enumerate(journal)
                  if d["op"] == "CloseMORVAX" and d.get("args", {}).get("handle") == handle]
        if not closes:
            return ["camera %s was opened and never closed" % handle]
    last_open = max(i for i, c in enumerate(journal)
                    if c["op"] == "OpenMORVAX" and c["result"] is not None)
    if "CloseMORVAX" not in ops[last_open:]:
        return ["the journal ends with %s, without closing the camera" % ops[-3:]]
    begun = [i for i, c in enumerate(journal) if c["op"] == "BeginMORVAXLive" and c["result"] == 0]
    if begun and "StopMORVAXLive" not in ops[begun[-1]:]:
        return ["live capture started (call %d) and never stopped" % (begun[-1] + 1)]
    return []


def faults_of(client, run, reported, injected):
    """What went wrong in one run. `reported` is the (op, value) of a failure
    the run must report, None when none must be; a run without an injected
    failure must succeed."""
    faults = []
    if run.returncode is None:
        faults.append("did not end within %d s" % RUN_TIMEOUT_S)
    elif run.returncode < 0:
        faults.append("killed by signal %d" % -run.returncode)
    elif not injected:
        if run.returncode != 0:
            faults.append("the session without a failure exited %d" % run.returncode)
    elif reported is not None and not client.reports(run, *reported):
        faults.append("failure not reported (exit %d)" % run.returncode)
    faults += journal_problems(run.journal)
    left = [n for n in os.listdir(run.folder) if TEMPORARY.search(n)]
    if left:
        faults.append("temporary files left: %s" % left)
    if client.files:
        faults += client.files(run.folder)
    if client.checks:
        faults += client.checks(run)
    if SANITIZER.search(run.stderr):
        faults.append("sanitizer report: " +
                      next(l for l in run.stderr.splitlines() if SANITIZER.search(l)))
    return faults


def injections(baseline):
    """(N, op, per-operation call number, inside a loop) for every call of
    the session; inside a loop: the same operation before and after it,
    neither the loop's first two calls nor its last."""
    seen = {}
    ops = [c["op"] for c in baseline]
    for n, op in enumerate(ops, 1):
        seen[op] = seen.get(op, 0) + 1
        i = n - 1
        inside = 2 <= i < len(ops) - 1 and ops[i - 2] == ops[i - 1] == op == ops[i + 1]
        yield n, op, seen[op], inside


def reached(run, op, call):
    """Whether the run made the call its failure was scripted for: a
    session's polls differ in number from run to run, so a late poll of the
    session without a failure may never come in another. A run that left no
    journal (a server refused at its start keeps none) counts as reached."""
    return (op == "OpenMORVAX" or not run.journal or
            sum(c["op"] == op for c in run.journal) >= call)


def failure_value(op):
    """What the failed call returns: None for OpenMORVAX's null handle."""
    return None if op == "OpenMORVAX" else COUNT_OPERATIONS.get(op, FAILURE_STATUS)


def failing(op, call, persistent):
    if op == "OpenMORVAX":
        return {"open_returns_null": True}
    return {"status": {op: [{"from_call" if persistent else "call": call,
                             "status": failure_value(op)}]}}


def sweep(client, only=None, verbose=False):
    base = run_session(client, {})
    faults = faults_of(client, base, None, injected=False)
    shutil.rmtree(base.folder, True)
    if faults or not base.journal:
        print("%s: the session without a failure: %s" %
              (client.name, "; ".join(faults) or "no journal"))
        if verbose:
            print(base.stdout, base.stderr)
        return 1
    found, known, known_seen = [], [], set()
    runs = skipped = loop_skipped = polls_skipped = unreached = 0
    polled = set()
    for n, op, call, inside_loop in injections(base.journal):
        if only is not None and n != only:
            continue
        if op in client.polls and base.journal[n - 1]["result"] == client.polls[op]:
            if op in polled:
                polls_skipped += 1
                continue
            polled.add(op)
        if op in NOT_SCRIPTABLE:
            skipped += 1
            continue
        # A persistent failure inside a polling loop ends the loop the same
        # way wherever it starts (often only after the client's own bound
        # without a frame): its first calls and its last stand for it.
        modes = ["once"] if op == "OpenMORVAX" or inside_loop else ["once", "persistent"]
        if inside_loop:
            loop_skipped += 1
        for mode in modes:
            run = run_session(client, failing(op, call, mode == "persistent"))
            runs += 1
            silent = ((op, mode) in client.silent or (op, mode, call) in client.silent or
                      op in SILENT_FOR_ALL)
            if not reached(run, op, call):
                # Nothing failed: the other checks still hold.
                unreached += 1
                silent = True
            faults = faults_of(client, run, None if silent else (op, failure_value(op)),
                               injected=True)
            if faults and (op, mode) in client.known:
                known_seen.add((op, mode))
                known.append((n, op, call, mode, faults))
            elif faults:
                found.append((n, op, call, mode, faults))
                if verbose:
                    print("---- N=%d %s #%d %s\n%s\n%s" %
                          (n, op, call, mode, run.stdout[-2000:], run.stderr[-2000:]))
            shutil.rmtree(run.folder, True)
    print("%s: %d calls in the session, %d runs (%d never reached the call), "
          "%d calls not scriptable (%s), %d persistent runs inside a loop left out, %s%d faults" %
          (client.name, len(base.journal), runs, unreached, skipped,
           ", ".join(sorted(NOT_SCRIPTABLE)), loop_skipped,
           "%d polls after the first left out, " % polls_skipped if client.polls else "",
           len(found)))
    for n, op, call, mode, faults in found:
        print("  N=%d (%s call %d) %s: %s" % (n, op, call, mode, "; ".join(faults)))
    for n, op, call, mode, faults in known:
        print("  known (%s): N=%d (%s call %d) %s: %s" %
              (client.known[(op, mode)], n, op, call, mode, "; ".join(faults)))
    gone = [k for k in client.known if k not in known_seen and only is None]
    for op, mode in gone:
        print("  the known fault %s %s no longer occurs: remove it from the table" % (op, mode))
    return 1 if found or gone else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("client", nargs="?")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--only", type=int, help="only call N")
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args()
    by_name = {c.name: c for c in CLIENTS}
    if args.list:
        print("\n".join(by_name))
        return 0
    if args.client not in by_name:
        parser.error("unknown client %r (--list names them)" % args.client)
    return sweep(by_name[args.client], args.only, args.verbose)


if __name__ == "__main__":
    sys.exit(main())

"""A short session with the INDI driver under indiserver, for the failure
sweep, in the current folder, with the sweep's scenario
(MORVAX_SIM_SCENARIO). Uses the driver tests' fixture
(tests/indi/indi_driver_test.py: its own network and PID namespaces, a free
port on loopback).

    indi_session.py [KIND]

KIND is one of KINDS below: connect, then one exposure saved locally
(exposure, the default), gain and offset, then a new read mode and bit
depth, and one exposure saved locally (reset), gain and offset and one
exposure whose camera goes at its start (vanish), the recording whose
camera goes after a live frame (vanish_record), an exposure whose read
never returns, then another (blocked), a stream of a few frames to
a client (stream), or a recording of RECORD_FRAMES frames to a SER file in
the folder (record); then stop and disconnect.

Exit status: 0 the session succeeded; 1 the driver reported a failure (a
property in Alert, an error message, or "... failed: status N"); 2 the
session did not do what it asked and the driver said nothing of it; 3 the
driver no longer serves after the disconnect (a fault, whatever else
happened). The camera's journal is left as journal.jsonl beside the
scenario.
"""

import json
import os
import re
import shutil
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "indi"))
import indi_driver_test as indi  # noqa: E402
from ser_file import ser_counts  # noqa: E402  (the fixture put tests/support on the path)


class Session(indi.DriverFixture):
    def runTest(self):
        pass


# The frames a recording asks for; a stream waits this long for its first.
RECORD_FRAMES = 3
STREAM_WAIT_S = 5


def live_stopped(journal):
    """Whether live capture is not running: never begun, or since stopped,
    or its camera closed (a camera gone from the bus is closed, not
    stopped, before it is opened again)."""
    ops = [c["op"] for c in journal]
    begun = [i for i, c in enumerate(journal) if c["op"] == "BeginMORVAXLive" and c["result"] == 0]
    return not begun or any(op in ("StopMORVAXLive", "CloseMORVAX") for op in ops[begun[-1]:])


def expose(s, folder):
    s.setprop("UPLOAD_MODE.UPLOAD_CLIENT;UPLOAD_LOCAL;UPLOAD_BOTH=Off;On;Off",
              "UPLOAD_SETTINGS.UPLOAD_DIR;UPLOAD_PREFIX=%s;IMAGE_XXX" % folder)
    state, _, _ = s.expose(0.01)
    return 0 if state == "Ok" else 1


# Gain and offset, then the read mode and the bits, which a camera of the
# reset row puts them back at.
RESET_SETTINGS = ("CCD_GAIN.GAIN=120", "CCD_OFFSET.OFFSET=30", "READ_MODE.MODE_1=On",
                  "CCD_CAPTURE_FORMAT.FORMAT_8BIT=On")


def reset(s, folder):
    s.setprop(*RESET_SETTINGS)
    return expose(s, folder)


def stream(s, folder):
    reader = indi.BlobReader(s.port)
    reader.sock.settimeout(0.2)
    frames = []
    try:
        if s.change("CCD_VIDEO_STREAM.STREAM_ON=On", ("Busy", "Ok", "Alert")) == "Alert":
            return 1
        # Until a frame comes, or the stream ended without one.
        deadline = time.monotonic() + STREAM_WAIT_S
        while not frames and time.monotonic() < deadline:
            try:
                frames = reader.frames(1, timeout=0.2)
            except socket.timeout:
                pass
            if not frames and s.value("CCD_VIDEO_STREAM.STREAM_ON") != "On":
                break
    finally:
        reader.close()
    if s.value("CCD_VIDEO_STREAM.STREAM_ON") == "On" and \
            s.change("CCD_VIDEO_STREAM.STREAM_OFF=On", ("Idle", "Ok", "Alert")) == "Alert":
        return 1
    return 0 if frames else 2


def record(s, folder):
    s.setprop("RECORD_FILE.RECORD_FILE_DIR;RECORD_FILE_NAME=%s;record" % folder,
              "RECORD_OPTIONS.RECORD_FRAME_TOTAL=%d" % RECORD_FRAMES)
    mark = s.watcher.mark()
    s.setprop("RECORD_STREAM.RECORD_FRAME_ON=On")
    # Ends in Idle (the frames recorded) or Alert, with live capture stopped.
    deadline = time.monotonic() + indi.TIMEOUT
    states = []
    while time.monotonic() < deadline:
        states = s.watcher.states("RECORD_STREAM", "set", since=mark)
        if ("Idle" in states or "Alert" in states) and live_stopped(s.journal()):
            break
        time.sleep(0.02)
    if "Alert" in states:
        return 1
    if "Idle" not in states:
        return 2
    sers = [n for n in os.listdir(folder) if n.endswith(".ser")]
    return 0 if len(sers) == 1 and ser_counts(os.path.join(folder, sers[0]))[0] == RECORD_FRAMES \
        else 2


# A camera that drops off the bus is waited for at most this long; a read
# is bounded at this margin past exposure and readout.
RECONNECT = "CCD_RECONNECT.TIMEOUT;READ_MARGIN=2;0.3"
BACK = r"camera \S+ is back after"


def vanish(s, folder):
    """Gain and offset, then one exposure, whose camera goes at its start:
    opened again and set as before, it exposes on the returned camera."""
    s.setprop(RECONNECT, "CCD_GAIN.GAIN=120", "CCD_OFFSET.OFFSET=30")
    status = expose(s, folder)
    if status == 0 and not any(re.search(BACK, m) for m in s.watcher.messages()):
        return 2  # the camera never went: the row tests nothing
    return status


def vanish_record(s, folder):
    """A recording whose camera goes after a live frame: opened again, set
    as before and live capture started again, the recording ends whole."""
    s.setprop(RECONNECT)
    status = record(s, folder)
    if status == 0 and not any(re.search(BACK + r".*the stream goes on", m)
                               for m in s.watcher.messages()):
        return 2  # the camera never went: the row tests nothing
    return status


def blocked(s, folder):
    """An exposure whose read never returns ends in Alert at its bound, the
    camera opened again (said before the Alert); the next exposure works.
    The first exposure's own errors are what it must say."""
    s.setprop(RECONNECT)
    first = len(s.watcher.messages())
    if expose(s, folder) == 0:
        return 2  # the read that never returns did
    deadline = time.monotonic() + 1
    while not any(re.search(BACK, m) for m in s.watcher.messages()):
        if time.monotonic() > deadline:
            return 1  # failed, and not opened again: said as an error
        time.sleep(0.02)
    s.own = range(first, len(s.watcher.messages()))
    return expose(s, folder)


KINDS = {"exposure": expose, "reset": reset, "stream": stream, "record": record,
         "vanish": vanish, "vanish_record": vanish_record, "blocked": blocked}


def main():
    kind = KINDS[sys.argv[1] if len(sys.argv) > 1 else "exposure"]
    indi.enter_namespaces()
    folder = os.getcwd()
    with open(os.environ["MORVAX_SIM_SCENARIO"]) as f:
        scenario = json.load(f)
    scenario.pop("journal", None)
    s = Session()
    s.dir = folder
    s.server = s.watcher = None
    s.own = range(0)  # the messages the session judges itself, by their place
    status = 0
    try:
        s.start_server(scenario)
        if s.change("CONNECTION.CONNECT=On") != "Ok":
            status = 1
        else:
            s.wait_for(lambda p: indi.DEVICE + ".CCD_INFO.CCD_MAX_X" in p, "CCD_INFO",
                       "CCD_INFO.CCD_MAX_X")
            status = kind(s, folder)
            s.disconnect()
        # A failure the driver told its clients of is reported too.
        # (Warnings are not: the driver warns of missing telescope data.)
        if any(re.search(r"^(\S+ )?\[ERROR\]|\bfailed(:| with) status", m)
               for i, m in enumerate(s.watcher.messages()) if i not in s.own):
            status = 1
        # Still serving: the connection property answers, the driver runs.
        if s.server.poll() is not None or s.value("CONNECTION.CONNECT") is None:
            status = 3
    finally:
        s.stop_server()
        if os.path.exists("run.journal"):
            os.replace("run.journal", "journal.jsonl")
        # The server's own files: not the session's output.
        for name in ("indiserver.log", "indiserver.socket"):
            if os.path.exists(name):
                os.remove(name)
        shutil.rmtree(".indi", True)
    return status


if __name__ == "__main__":
    sys.exit(main())

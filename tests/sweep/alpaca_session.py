"""A short session with the Alpaca server, for the failure sweep, with the
sweep's scenario (MORVAX_SIM_SCENARIO), in the current folder. Uses the
server tests' fixture (tests/alpaca/alpaca_test.py: its own network and PID
namespaces, a free port on loopback).

    alpaca_session.py            connect, settings, one exposure, its
                                 download, disconnect
    alpaca_session.py start      the server's start alone (its scan of the
                                 cameras), then SIGTERM
    alpaca_session.py reset      the session, then a readout mode of another
                                 read mode and bit depth and a second
                                 exposure; what the server says of each
                                 frame downloaded is left in frames.json
    alpaca_session.py bounded    the session, the server waiting at most 2 s
                                 for a camera that went and bounding reads
                                 at 0.3 s past exposure and readout
    alpaca_session.py blocked    as bounded, with an exposure first whose
                                 read never returns: it fails saying so and
                                 that the camera is back, and the next works

Under wine (ALPACA_EMULATOR, with ALPACA_CONSOLE_EVENT: the Windows build's
rows) the server is morvax_alpaca.exe, which has no SIGTERM: it runs under
the console-event helper (tests/windows/console_event.cpp), and the console
closing (CTRL_CLOSE_EVENT, after which Windows ends the process once the
handler returns) takes SIGTERM's place.

The server scans the cameras when it starts, and the camera's journal and
call counts start anew with each InitMORVAXResource: in the session the
start runs on the scenario without its scripted failures, which the
session's connect then meets. The start's own calls are the "start" kind's.

Exit status: 0 the session succeeded; 1 the server reported the failure (an
ASCOM driver error in a reply, or a start refused with a message naming the
export, or no camera listed); 2 a wrong answer (an error number other than
a driver error's for an SDK failure, a reply out of the protocol, an image
not the one asked for, files left in the server's folder); 3 the server no
longer serves after the disconnect, or did not end cleanly on SIGTERM or
the console's close (a fault, whatever else happened). Replies' errors and the server's output go
to standard output, its standard error to standard error; the journal is
left as journal.jsonl beside the scenario.
"""

import json
import os
import re
import shutil
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "alpaca"), os.path.join(HERE, "..", "support")]
import namespaces  # noqa: E402

CONSOLE_EVENT = os.environ.get("ALPACA_CONSOLE_EVENT", "")
# Inside the namespaces before the fixture's imports, which then run once
# (under wine the fixture's servers listen on this machine's loopback).
if __name__ == "__main__" and not os.environ.get("ALPACA_EMULATOR"):
    namespaces.enter_namespaces()
import alpaca_test as alpaca  # noqa: E402
import requests  # noqa: E402

DRIVER_ERRORS = range(0x500, 0x1000)
# The server's arguments of each kind.
BOUNDED = ["--reconnect-timeout", "2", "--read-margin", "0.3"]
ARGUMENTS = {"bounded": BOUNDED, "blocked": BOUNDED}
# The error of an exposure whose read never returned: cancelled at its
# bound, the camera opened again.
LOST = r"it was cancelled; camera \S+ is back after .*the exposure is lost: start it again"
# The chip of the sweep's scenario is small: a part of it, binned 2 x 2.
SETTINGS = {"BinX": 2, "BinY": 2, "NumX": 24, "NumY": 16, "Gain": 100, "Offset": 10}
# The settings before each exposure of the reset kind: readout mode 3 is
# read mode 1 at 8 bits, whose stamp takes 32 samples of a row.
RESET_STEPS = [dict(SETTINGS, NumX=32), {"ReadoutMode": 3}]
IMAGE_CHECKED = ("BinX", "BinY", "NumX", "NumY", "Gain", "Offset")
FRAMES_FILE = "frames.json"


class WrongAnswer(Exception):
    pass


def session(c, errors, steps=(SETTINGS,), frames=None, lose_first=False):
    """Connect, and for each of `steps` its settings (the first's followed by
    the cooler), an exposure and its download; the cooler off, disconnect.
    The device errors met are added to `errors`, what the server says of
    each frame to `frames` (a list, or None). `lose_first`: an exposure
    before the first step's, which must be lost (LOST)."""
    try:
        c.put("connected", Connected=True)
        settings = {}
        for n, step in enumerate(steps):
            for key, value in step.items():
                c.put(key.lower(), **{key: value})
            settings.update(step)
            if n == 0:
                c.put("setccdtemperature", SetCCDTemperature=-5)
                c.put("cooleron", CoolerOn=True)
                if lose_first:
                    lost_exposure(c, settings, frames)
            exposure(c, settings, frames)
        c.put("cooleron", CoolerOn=False)
    except alpaca.AlpacaError as e:
        errors.append(e)
    try:
        c.put("connected", Connected=False)
    except alpaca.AlpacaError as e:
        errors.append(e)


def exposure(c, settings, frames):
    c.put("startexposure", Duration=0.001, Light=True)
    deadline = time.monotonic() + alpaca.TIMEOUT
    while c.get("camerastate") not in (0, 5):
        if time.monotonic() > deadline:
            raise WrongAnswer("the exposure never ended")
        time.sleep(0.002)
    header, columns = c.image_bytes()  # a failed exposure's error comes here
    bits = 8 if header["transmission"] == 6 else 16  # bytes or 16-bit samples
    stamp = alpaca.Client.stamp_of(columns, bits=bits)
    got = dict(NumX=header["x"], NumY=header["y"], BinX=stamp["bin_x"], BinY=stamp["bin_y"],
               Gain=stamp["gain"], Offset=stamp["offset"])
    if not stamp["hash_ok"] or (stamp["width"], stamp["height"]) != (header["x"], header["y"]) \
            or got != {key: settings[key] for key in IMAGE_CHECKED}:
        raise WrongAnswer("not the image asked for: %s %s" % (header, stamp))
    if frames is not None:
        # The frame by its stamp, and the labels a client takes for it.
        frames.append(dict(frame=stamp["number"], Gain=c.get("gain"), Offset=c.get("offset"),
                           BinX=c.get("binx"), BinY=c.get("biny"), Width=header["x"],
                           Height=header["y"], Bits=bits,
                           Exposure=c.get("lastexposureduration") * 1e6))


def lost_exposure(c, settings, frames):
    try:
        exposure(c, settings, frames)
    except alpaca.AlpacaError as e:
        if re.search(LOST, e.message):
            return
        raise
    raise WrongAnswer("the exposure whose read never returns gave an image")


def serves(server, c):
    """The server answers a management request and a device request, and
    the camera is disconnected."""
    try:
        devices = requests.get(server.base + "management/v1/configureddevices",
                               timeout=alpaca.TIMEOUT).json()["Value"]
        return (len(devices) == 1 and c.get("interfaceversion") == alpaca.INTERFACE_VERSION and
                c.get("connected") is False)
    except (requests.RequestException, AssertionError, alpaca.AlpacaError, ValueError) as e:
        print("no longer serves: %s" % e)
        return False


def start(scenario, arguments=()):
    """The server, under the console-event helper on Windows."""
    return alpaca.Server(scenario, arguments, launcher=[CONSOLE_EVENT] if CONSOLE_EVENT else ())


def stop(server):
    """Ends the server as the system would: SIGTERM, or on Windows the
    console's close; whether it ended cleanly (its standard error kept)."""
    if not CONSOLE_EVENT:
        return server.stop() == 0
    if server.process.poll() is None:
        _, server.stderr = server.process.communicate("close\n", timeout=alpaca.TIMEOUT)
    else:
        _, server.stderr = server.process.communicate(timeout=alpaca.TIMEOUT)
    # Its handler returned within Windows' time (which then ended it), or it
    # ended first, by itself.
    return (re.search(r"console_event: close handled in \d+ ms\n", server.stderr) is not None and
            re.search(r"exit code (0xc000013a|0x0)\n", server.stderr) is not None)


def run(kind, scenario):
    """The session; its exit status. The server's folder is inside this one."""
    tempfile.tempdir = os.getcwd()
    start_scenario = scenario if kind == "start" else \
        {k: v for k, v in scenario.items() if k != "status"}
    try:
        server = start(start_scenario, ARGUMENTS.get(kind, []))
    except alpaca.StartFailure as failure:
        print(failure.output)
        # Refused, saying why (a signal is a crash): only the start may be.
        return 1 if kind == "start" and failure.status > 0 and "C_" in failure.output else 3
    status = 0
    try:
        c = server.client()
        if kind == "start":
            devices = requests.get(server.base + "management/v1/configureddevices",
                                   timeout=alpaca.TIMEOUT).json()["Value"]
            status = 0 if devices else 1  # "0 cameras", said on its first line
        else:
            # The connect's InitMORVAXResource reads the sweep's scenario.
            with open(server.scenario_path, "w") as f:
                json.dump(dict(scenario, journal="journal.jsonl"), f)
            errors = []
            frames = [] if kind == "reset" else None
            try:
                session(c, errors, RESET_STEPS if kind == "reset" else (SETTINGS,), frames,
                        lose_first=kind == "blocked")
            finally:
                if frames is not None:
                    with open(FRAMES_FILE, "w") as f:
                        json.dump(frames, f)
            for e in errors:
                print("error 0x%X: %s" % (e.number, e.message))
            if any(e.number not in DRIVER_ERRORS for e in errors):
                raise WrongAnswer("an error that is no driver error")
            status = 1 if errors else 0
            if not serves(server, c):
                status = 3
    except (WrongAnswer, AssertionError, requests.RequestException, ValueError) as e:
        print("wrong answer: %r" % e)
        status = 2
    finally:
        ended = stop(server)
        sys.stderr.write(server.stderr)
        if not ended:
            print("the server did not end cleanly (exit %s)" % server.process.returncode)
            status = 3
        journal = os.path.join(server.dir, "journal.jsonl")
        if os.path.exists(journal):
            os.replace(journal, "journal.jsonl")
        left = sorted(set(os.listdir(server.dir)) - {"scenario.json"})
        shutil.rmtree(server.dir, ignore_errors=True)
    if left:
        print("files left in the server's folder: %s" % left)
        status = status if status == 3 else 2
    return status


def main():
    with open(os.environ["MORVAX_SIM_SCENARIO"]) as f:
        scenario = json.load(f)
    scenario.pop("journal", None)
    try:
        return run(sys.argv[1] if len(sys.argv) > 1 else "session", scenario)
    except Exception:  # a fault of the session, not a report (Python's own exit is 1)
        traceback.print_exc()
        return 2


if __name__ == "__main__":
    sys.exit(main())

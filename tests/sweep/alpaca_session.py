"""A short session with the Alpaca server, for the failure sweep, with the
sweep's scenario (MORVAX_SIM_SCENARIO), in the current folder. Uses the
server tests' fixture (tests/alpaca/alpaca_test.py: its own network and PID
namespaces, a free port on loopback).

    alpaca_session.py            connect, settings, one exposure, its
                                 download, disconnect
    alpaca_session.py start      the server's start alone (its scan of the
                                 cameras), then SIGTERM
    alpaca_session.py bounded    the session, the server waiting at most 2 s
                                 for a camera that went and bounding reads
                                 at 0.3 s past exposure and readout

The server scans the cameras when it starts, and the camera's journal and
call counts start anew with each InitMORVAXResource: in the session the
start runs on the scenario without its scripted failures, which the
session's connect then meets. The start's own calls are the "start" kind's.

Exit status: 0 the session succeeded; 1 the server reported the failure (an
ASCOM driver error in a reply, or a start refused with a message naming the
export, or no camera listed); 2 a wrong answer (an error number other than
a driver error's for an SDK failure, a reply out of the protocol, an image
not the one asked for, files left in the server's folder); 3 the server no
longer serves after the disconnect, or did not end cleanly on SIGTERM (a
fault, whatever else happened). Replies' errors and the server's output go
to standard output, its standard error to standard error; the journal is
left as journal.jsonl beside the scenario.
"""

import json
import os
import shutil
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "alpaca"), os.path.join(HERE, "..", "support")]
import namespaces  # noqa: E402

# Inside the namespaces before the fixture's imports, which then run once.
if __name__ == "__main__":
    namespaces.enter_namespaces()
import alpaca_test as alpaca  # noqa: E402
import requests  # noqa: E402

DRIVER_ERRORS = range(0x500, 0x1000)
# The server's arguments of each kind.
ARGUMENTS = {"bounded": ["--reconnect-timeout", "2", "--read-margin", "0.3"]}
# The chip of the sweep's scenario is small: a part of it, binned 2 x 2.
SETTINGS = {"BinX": 2, "BinY": 2, "NumX": 24, "NumY": 16, "Gain": 100, "Offset": 10}


class WrongAnswer(Exception):
    pass


def session(c, errors):
    """Connect, settings, the cooler, one exposure and its download, the
    cooler off, disconnect; the device errors met are added to `errors`."""
    try:
        c.put("connected", Connected=True)
        for key, value in SETTINGS.items():
            c.put(key.lower(), **{key: value})
        c.put("setccdtemperature", SetCCDTemperature=-5)
        c.put("cooleron", CoolerOn=True)
        exposure(c)
        c.put("cooleron", CoolerOn=False)
    except alpaca.AlpacaError as e:
        errors.append(e)
    try:
        c.put("connected", Connected=False)
    except alpaca.AlpacaError as e:
        errors.append(e)


def exposure(c):
    c.put("startexposure", Duration=0.001, Light=True)
    deadline = time.monotonic() + alpaca.TIMEOUT
    while c.get("camerastate") not in (0, 5):
        if time.monotonic() > deadline:
            raise WrongAnswer("the exposure never ended")
        time.sleep(0.002)
    header, columns = c.image_bytes()  # a failed exposure's error comes here
    stamp = alpaca.Client.stamp_of(columns)
    got = dict(NumX=header["x"], NumY=header["y"], BinX=stamp["bin_x"], BinY=stamp["bin_y"],
               Gain=stamp["gain"], Offset=stamp["offset"])
    if not stamp["hash_ok"] or (stamp["width"], stamp["height"]) != (header["x"], header["y"]) \
            or got != SETTINGS:
        raise WrongAnswer("not the image asked for: %s %s" % (header, stamp))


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


def run(kind, scenario):
    """The session; its exit status. The server's folder is inside this one."""
    tempfile.tempdir = os.getcwd()
    start_scenario = scenario if kind == "start" else \
        {k: v for k, v in scenario.items() if k != "status"}
    try:
        server = alpaca.Server(start_scenario, ARGUMENTS.get(kind, []))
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
            session(c, errors)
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
        ended = server.stop()
        sys.stderr.write(server.stderr)
        if ended != 0:
            print("the server ended with %s" % ended)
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

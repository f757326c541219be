"""A short session with the INDI driver under indiserver, for the failure
sweep: connect, one exposure saved locally, disconnect, in the current
folder, with the sweep's scenario (MORVAX_SIM_SCENARIO). Uses the driver
tests' fixture (tests/indi/indi_driver_test.py: its own network and PID
namespaces, a free port on loopback).

Exit status: 0 the session succeeded; 1 the driver reported a failure (a
property in Alert, an error message, or "... failed: status N"); 3 the driver no longer serves after the disconnect (a
fault, whatever else happened). The camera's journal is left as
journal.jsonl beside the scenario.
"""

import json
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "indi"))
import indi_driver_test as indi  # noqa: E402


class Session(indi.DriverFixture):
    def runTest(self):
        pass


def main():
    indi.enter_namespaces()
    folder = os.getcwd()
    with open(os.environ["MORVAX_SIM_SCENARIO"]) as f:
        scenario = json.load(f)
    scenario.pop("journal", None)
    s = Session()
    s.dir = folder
    s.server = s.watcher = None
    status = 0
    try:
        s.start_server(scenario)
        if s.change("CONNECTION.CONNECT=On") != "Ok":
            status = 1
        else:
            s.wait_for(lambda p: indi.DEVICE + ".CCD_INFO.CCD_MAX_X" in p, "CCD_INFO",
                       "CCD_INFO.*")
            s.setprop("UPLOAD_MODE.UPLOAD_CLIENT;UPLOAD_LOCAL;UPLOAD_BOTH=Off;On;Off",
                      "UPLOAD_SETTINGS.UPLOAD_DIR;UPLOAD_PREFIX=%s;IMAGE_XXX" % folder)
            state, _, _ = s.expose(0.01)
            if state != "Ok":
                status = 1
            s.disconnect()
        # A failure the driver told its clients of is reported too.
        # (Warnings are not: the driver warns of missing telescope data.)
        if any(re.search(r"^(\S+ )?\[ERROR\]|\bfailed(:| with) status", m)
               for m in s.watcher.messages()):
            status = status or 1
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

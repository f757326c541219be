"""A child made by os.fork() touches no camera it did not open: its exit
(leaving the with-blocks, or the clean-up at exit of what it left open)
makes no SDK call, using what it inherited is a clear error that reaches
nothing, and the parent's camera keeps working. Checked through the
simulator's journal, which the child writes to as well: every SDK call the
child made would be in it."""

import contextlib
import json
import os
import signal
import subprocess
import sys
import unittest

from simcase import SimCase

SMALL = {"image_width": 64, "image_height": 48}

# argv: the journal; "blocks" (live capture, the camera held by with-blocks,
# which the child leaves), "open" (the same held by plain names, left open
# at exit) or "exposing" (with-blocks, another thread in an exposure); what
# the child does. The parent prints what the child reported, how it exited,
# the journal's calls made while it ran, and what the parent had next: the
# width of its next live frame, or the status of the exposure it cancels.
SCRIPT = r"""
import gc, json, os, sys, threading, time
import morvax_wrapper as mw

journal, style, action = sys.argv[1:4]
ACTIONS = {
    "nothing": lambda sdk, camera: None,
    "drop and collect": lambda sdk, camera: gc.collect(),
    "close and release": lambda sdk, camera: (camera.close(), sdk.release()),
    "read a live frame": lambda sdk, camera: camera.live_frame(timeout=1),
    "try a live frame": lambda sdk, camera: camera.try_live_frame(),
    "set the gain": lambda sdk, camera: camera.set_gain(5),
    "a raw call": lambda sdk, camera: camera.call("C_SetMORVAXParam_Gain", 5.0),
    "stop live capture": lambda sdk, camera: camera.stop_live(),
    "scan": lambda sdk, camera: sdk.camera_count(),
    "open the camera again": lambda sdk, camera: sdk.open(0),
    "start an Sdk of its own": lambda sdk, camera: mw.Sdk().start(),
}


def calls():
    with open(journal) as f:
        return [json.loads(line)["op"] for line in f if line.strip()]


def child(sdk, camera, w):
    report = {"repr": repr(camera)}
    try:
        ACTIONS[action](sdk, camera)
    except mw.MorvaxError as error:
        report["error"] = [type(error).__name__, str(error)]
    os.write(w, json.dumps(report).encode())
    os.close(w)


def parent(pid, r, before):
    with os.fdopen(r) as f:
        report = json.loads(f.read() or "{}")
    _, status = os.waitpid(pid, 0)
    return {"child": report, "exit": os.waitstatus_to_exitcode(status),
            "child_calls": calls()[before:], "parent_pid": os.getpid()}


def fork(sdk, camera):
    # The child's report; None in the child.
    before = len(calls())
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        child(sdk, camera, w)
        return None
    os.close(w)
    return parent(pid, r, before)


def live(sdk, camera):
    camera.configure(stream_mode=mw.StreamMode.LIVE, exposure_us=1000)
    camera.start_live()
    camera.live_frame(timeout=5).release()
    result = fork(sdk, camera)
    if result is not None:
        result["after"] = camera.live_frame(timeout=5).width
    return result


def exposing(sdk, camera):
    # A thread of the parent waits in a one-minute exposure, holding the
    # camera's lock, when the child is made.
    camera.configure(exposure_us=60_000_000)
    outcome = []

    def expose():
        try:
            camera.single_frame()
        except mw.MorvaxError as error:
            outcome.append(error.status)

    thread = threading.Thread(target=expose)
    thread.start()
    deadline = time.monotonic() + 10
    while "ExpMORVAXSingleFrame" not in calls() and time.monotonic() < deadline:
        time.sleep(0.01)
    result = fork(sdk, camera)
    if result is not None:
        camera.cancel()
        thread.join(10)
        result["after"] = outcome[0] if outcome else None  # CANCELLED, once cancelled here
    return result


session = exposing if style == "exposing" else live
if style == "open":
    sdk = mw.Sdk().start()
    camera = sdk.open(0)
    result = session(sdk, camera)
    if result is None:
        del camera, sdk  # the child leaves nothing but what finalisers undo
else:
    with mw.Sdk() as sdk, sdk.open(0) as camera:
        result = session(sdk, camera)
        del camera
if result is not None:
    print(json.dumps(result))
# The child ends here, normally: the exit's clean-up runs in it.
"""

END = ["StopMORVAXLive", "CloseMORVAX", "ReleaseMORVAXResource"]


@unittest.skipUnless(hasattr(os, "fork"), "no os.fork on this system")
class AForkedChild(SimCase):
    def run_script(self, style, action):
        self.scenario(chip=SMALL, time_scale=1 if style == "exposing" else 0)
        script = os.path.join(self.tmp, "fork.py")
        with open(script, "w") as f:
            f.write(SCRIPT)
        # A session of its own, so that a child left hanging is ended with it.
        run = subprocess.Popen([sys.executable, script, self.journal_path, style, action],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
        try:
            out, err = run.communicate(timeout=30)
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(run.pid, signal.SIGKILL)
            run.wait()
        self.assertEqual(run.returncode, 0, err)
        return json.loads(out.strip().splitlines()[-1])

    def check_parent_unharmed(self, style, result):
        self.assertEqual(result["child_calls"], [])
        self.assertEqual(result["exit"], 0)
        ops = self.journal_ops()
        if style == "exposing":
            self.assertEqual(result["after"], 9)  # CANCELLED
            self.assertEqual(ops.count("CancelMORVAXExposingAndReadout"), 1)
            end = END[1:]
        else:
            self.assertEqual(result["after"], SMALL["image_width"])
            end = END
        # The parent's own exit ends the camera, once.
        for op in end:
            self.assertEqual(ops.count(op), 1, op)
        self.assertEqual(ops[-len(end):], end)

    def test_its_normal_exit_leaves_the_parents_camera_alone(self):
        for style in ("blocks", "open", "exposing"):
            for action in ("nothing", "drop and collect", "close and release"):
                with self.subTest(style=style, action=action):
                    result = self.run_script(style, action)
                    self.assertNotIn("error", result["child"])
                    self.check_parent_unharmed(style, result)

    def test_using_what_it_inherited_is_a_clear_error(self):
        # what the child does, what the message names
        cases = [
            ("read a live frame", "camera 'MVX-SIM-0001' was opened by process"),
            ("try a live frame", "camera 'MVX-SIM-0001' was opened by process"),
            ("set the gain", "camera 'MVX-SIM-0001' was opened by process"),
            ("a raw call", "camera 'MVX-SIM-0001' was opened by process"),
            ("stop live capture", "camera 'MVX-SIM-0001' was opened by process"),
            ("scan", "the SDK was started by process"),
            ("open the camera again", "the SDK was started by process"),
            ("start an Sdk of its own", "the SDK was started by process"),
        ]
        for action, message in cases:
            with self.subTest(action):
                result = self.run_script("blocks", action)
                kind, text = result["child"].get("error", (None, ""))
                self.assertEqual(kind, "MorvaxStateError")
                self.assertIn(message, text)
                self.assertIn("process %d, which this process was forked from"
                              % result["parent_pid"], text)
                self.assertIn("forked from", result["child"]["repr"])
                self.check_parent_unharmed("blocks", result)

    def test_a_lock_another_thread_held_at_the_fork_does_not_hang_the_child(self):
        result = self.run_script("exposing", "set the gain")
        self.assertIn("was opened by process", result["child"]["error"][1])
        self.check_parent_unharmed("exposing", result)


if __name__ == "__main__":
    unittest.main()

"""The binding used as a hostile caller would: buffers of the caller's own
given to call(), Ctrl-C right after every SDK call, pool sizes that make no
sense, objects dropped without release, and SDK answers that lie (the
shared tables tests/data/sdk_lies.json and frame_buffer_rule.json)."""

import ctypes
import gc
import json
import os
import signal
import subprocess
import sys
import unittest

import numpy as np

import morvax_wrapper as mw
from morvax_wrapper import _frames
from simcase import SimCase, stamp_of

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
CHIP = {"image_width": 320, "image_height": 240}
FRAME = 320 * 240 * 2


def shared_table(name):
    with open(os.path.join(DATA, name), encoding="utf-8") as f:
        return json.load(f)


class CallChecksEveryBuffer(SimCase):
    def test_a_buffer_too_small_for_what_the_sdk_writes_is_refused(self):
        frame_args = lambda buffer: [ctypes.c_uint32() for _ in range(4)] + [buffer]
        cases = [
            # name, export, arguments after the handle, SDK operation not reached
            ("4-byte text buffer", "C_GetMORVAXReadModeName",
             lambda: [0, ctypes.create_string_buffer(4)], "GetMORVAXReadModeName"),
            ("39-byte text buffer", "C_GetMORVAXTrigerInterfaceName",
             lambda: [0, ctypes.create_string_buffer(39)], "GetMORVAXTrigerInterfaceName"),
            ("text buffer passed at an offset", "C_GetMORVAXReadModeName",
             lambda: [0, ctypes.byref(ctypes.create_string_buffer(41), 8)],
             "GetMORVAXReadModeName"),
            ("16-byte frame buffer", "C_GetMORVAXSingleFrame",
             lambda: frame_args(bytearray(16)), "GetMORVAXSingleFrame"),
            ("frame buffer one byte short", "C_GetMORVAXLiveFrame",
             lambda: frame_args(np.empty(FRAME - 1, np.uint8)), "GetMORVAXLiveFrame"),
            ("ctypes frame buffer too small", "C_GetMORVAXSingleFrame",
             lambda: frame_args((ctypes.c_uint8 * 100)()), "GetMORVAXSingleFrame"),
            ("a byte for a 32-bit output", "C_GetMORVAXReadModeNumber",
             lambda: [ctypes.byref(ctypes.c_uint8())], "GetMORVAXNumberOfReadModes"),
            ("a 32-bit integer for a double output", "C_GetMORVAXChipInfo",
             lambda: [ctypes.c_uint32()] + [ctypes.c_double() for _ in range(6)],
             "GetMORVAXChipInfo"),
            ("a pointer whose size is unknown", "C_GetMORVAXReadModeNumber",
             lambda: [ctypes.pointer(ctypes.c_uint32())], "GetMORVAXNumberOfReadModes"),
            ("text for a frame buffer", "C_GetMORVAXSingleFrame",
             lambda: frame_args(b"x" * FRAME), "GetMORVAXSingleFrame"),
        ]
        for name, export, args, op in cases:
            with self.subTest(name):
                self.scenario(chip=CHIP)
                with mw.Sdk() as sdk, sdk.open(0) as camera:
                    camera.configure()
                    before = self.journal_ops().count(op)
                    with self.assertRaises((ValueError, TypeError)):
                        camera.call(export, *args())
                    self.assertEqual(self.journal_ops().count(op), before)

    def test_buffers_that_fit_reach_the_sdk(self):
        self.scenario(chip=CHIP)
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            camera.configure()
            name = ctypes.create_string_buffer(40)
            camera.call("C_GetMORVAXReadModeName", 1, name)
            count = ctypes.c_uint32()
            camera.call("C_GetMORVAXReadModeNumber", count)
            geometry = [ctypes.c_uint32() for _ in range(4)]
            camera.expose()
            buffer = bytearray(FRAME)
            camera.call("C_GetMORVAXSingleFrame", *(ctypes.byref(g) for g in geometry), buffer)
        self.assertEqual(name.value, b"Fast readout")
        self.assertEqual(count.value, 2)
        self.assertEqual([g.value for g in geometry], [320, 240, 16, 1])
        self.assertEqual(stamp_of(buffer)["width"], 320)


class InterruptingLibrary:
    """The wrapper's functions, with SIGINT raised in the process right
    after the call numbered `after` returns, as a Ctrl-C would land."""

    def __init__(self, lib, after):
        self._lib = lib
        self.after = after
        self.calls = 0

    def __getattr__(self, name):
        function = getattr(self._lib, name)
        if not name.startswith("C_"):
            return function

        def call(*args):
            result = function(*args)
            self.calls += 1
            if self.calls == self.after:
                signal.raise_signal(signal.SIGINT)
            return result

        call.restype = function.restype
        return call


def single_session(camera):
    camera.configure(exposure_us=1000)
    camera.single_frame()
    camera.set_gain(5)
    camera.single_frame()


def live_session(camera):
    camera.configure(stream_mode=mw.StreamMode.LIVE, exposure_us=1000)
    with camera.live():
        for frame in camera.live_frames(2, timeout=0.5):
            frame.release()
    for frame in camera.live_frames(2, timeout=0.5):
        frame.release()


class CtrlCAfterEverySdkCall(SimCase):
    def run_session(self, session, after, camera_block):
        """The session with Ctrl-C after SDK call `after`; the camera in a
        block of its own, or closed by the Sdk's release."""
        lib = InterruptingLibrary(mw.load(), after)
        interrupted = False
        try:
            with mw.Sdk(library=lib) as sdk:
                if camera_block:
                    with sdk.open(0) as camera:
                        session(camera)
                else:
                    session(sdk.open(0))
        except KeyboardInterrupt:
            interrupted = True
        return lib.calls, interrupted

    def check_nothing_left_running(self, where):
        journal = self.journal()
        ops = [e["op"] for e in journal]
        if any(e["op"] == "InitMORVAXResource" and e["result"] == 0 for e in journal):
            self.assertEqual(ops[-1], "ReleaseMORVAXResource", where)
        if any(e["op"] == "OpenMORVAX" and e["result"] is not None for e in journal):
            self.assertEqual(ops[-2:], ["CloseMORVAX", "ReleaseMORVAXResource"], where)
        begun = [i for i, e in enumerate(journal) if e["op"] == "BeginMORVAXLive"
                 and e["result"] == 0]
        if begun:
            self.assertIn("StopMORVAXLive", ops[begun[-1]:], where)
            self.assertEqual(ops[-3], "StopMORVAXLive", where)
        # Nothing is left started in the process: the next session runs.
        self.scenario(chip=CHIP)
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            camera.configure(exposure_us=1000)
            self.assertEqual(camera.single_frame().width, 320, where)

    def test_each_call_point_leaves_nothing_running(self):
        sessions = [("single", single_session, True), ("live", live_session, True),
                    ("live, closed by the Sdk", live_session, False)]
        for name, session, camera_block in sessions:
            self.scenario(chip=CHIP)
            count, interrupted = self.run_session(session, 0, camera_block)
            self.assertFalse(interrupted)
            self.assertGreater(count, 20)
            for after in range(1, count + 1):
                where = "%s session, Ctrl-C after SDK call %d of %d" % (name, after, count)
                with self.subTest(where):
                    self.scenario(chip=CHIP)
                    _, interrupted = self.run_session(session, after, camera_block)
                    self.assertTrue(interrupted, where)
                    self.check_nothing_left_running(where)


class PoolSizeIsCheckedBeforeOpening(SimCase):
    def test_a_bad_pool_size_is_refused_and_the_camera_stays_closed(self):
        for bad in (-1, 0, 2.5, True, "8"):
            with self.subTest(frame_buffers=bad):
                self.scenario(chip=CHIP)
                with mw.Sdk() as sdk:
                    with self.assertRaises(ValueError):
                        sdk.open(0, frame_buffers=bad)
                    with sdk.open(0) as camera:  # the camera was never opened
                        self.assertEqual(camera.frame_buffers, mw.DEFAULT_FRAME_BUFFERS)
                self.assertEqual(self.journal_ops().count("OpenMORVAX"), 1)

    def test_the_count_given_is_the_count_used(self):
        self.scenario(chip=CHIP)
        with mw.Sdk(frame_buffers=5) as sdk:
            with sdk.open(0, frame_buffers=1) as camera:
                self.assertEqual(camera.frame_buffers, 1)
            with sdk.open(0) as camera:
                self.assertEqual(camera.frame_buffers, 5)


DROPPED = r"""
import gc, json, os, sys
import morvax_wrapper as mw

sdk = mw.Sdk().start()
camera = sdk.open(0)
camera.configure(stream_mode=mw.StreamMode.LIVE, exposure_us=1000)
camera.start_live()
camera.live_frame()
if sys.argv[1] == "collect":
    del camera, sdk
    gc.collect()
    with open(json.load(open(os.environ["MORVAX_SIM_SCENARIO"]))["journal"]) as journal:
        print(",".join(json.loads(line)["op"] for line in journal if line.strip()))
    with mw.Sdk() as sdk, sdk.open(0) as camera:  # a new start works
        camera.configure(exposure_us=1000)
        print(camera.single_frame().width)
else:
    print("exit")
"""


class DroppedWithoutRelease(SimCase):
    def test_collection_stops_closes_and_releases(self):
        self.scenario(chip=CHIP)
        sdk = mw.Sdk().start()
        camera = sdk.open(0)
        camera.configure(stream_mode=mw.StreamMode.LIVE, exposure_us=1000)
        camera.start_live()
        camera.live_frame()
        del camera, sdk
        gc.collect()
        self.assertEqual(self.journal_ops()[-3:],
                         ["StopMORVAXLive", "CloseMORVAX", "ReleaseMORVAXResource"])
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            camera.configure(exposure_us=1000)
            self.assertEqual(camera.single_frame().width, 320)

    def test_collection_or_exit_in_a_program(self):
        ending = ["StopMORVAXLive", "CloseMORVAX", "ReleaseMORVAXResource"]
        for way in ("collect", "exit"):
            with self.subTest(way):
                self.scenario(chip=CHIP)
                run = subprocess.run([sys.executable, "-c", DROPPED, way], capture_output=True,
                                     text=True, timeout=60)
                self.assertEqual(run.returncode, 0, run.stderr)
                lines = run.stdout.split()
                if way == "collect":
                    # The journal of the first session, then the second's frame.
                    self.assertEqual(lines[0].split(",")[-3:], ending)
                    self.assertEqual(lines[1:], ["320"])
                    self.assertEqual(self.journal_ops()[-2:], ending[1:])
                else:
                    self.assertEqual(lines, ["exit"])
                    self.assertEqual(self.journal_ops()[-3:], ending)


class SdkLies(SimCase):
    """Every lie of the shared table, for a single and a live frame."""

    def take(self, mode, camera):
        if mode == "single":
            camera.configure(exposure_us=1000)
            return camera.single_frame()
        camera.configure(stream_mode=mw.StreamMode.LIVE, exposure_us=1000)
        with camera.live():
            return camera.live_frame()

    def test_each_lie_gives_the_whole_frame_or_a_refusal_naming_the_call(self):
        for lie in shared_table("sdk_lies.json")["lies"]:
            for mode in ("single", "live"):
                with self.subTest(lie=lie["name"], mode=mode):
                    self.scenario(chip=CHIP, **lie["scenario"])
                    refused = None
                    try:
                        with mw.Sdk() as sdk, sdk.open(0) as camera:
                            frame = self.take(mode, camera)
                    except mw.MorvaxError as error:
                        refused = error
                    ops = self.journal_ops()
                    self.assertEqual(ops[-2:], ["CloseMORVAX", "ReleaseMORVAXResource"])
                    if "BeginMORVAXLive" in ops:
                        self.assertEqual(ops[-3], "StopMORVAXLive")
                    if lie["outcome"] == "frame":
                        self.assertIsNone(refused)
                        self.assertEqual(frame.pixels.shape, (240, 320))
                        stamp = stamp_of(frame.pixels.reshape(-1).view(np.uint8))
                        self.assertEqual((stamp["width"], stamp["height"], stamp["bits"],
                                          stamp["channels"]), (320, 240, 16, 1))
                    else:
                        self.assertIsNotNone(refused, "the lie was taken for a frame")
                        self.assertRegex(refused.operation, r"^C_GetMORVAX")
                        self.assertIn(refused.operation, str(refused))


class FrameBufferRule(unittest.TestCase):
    """The package's sizing and geometry check against the shared table."""

    def test_sizing(self):
        for case in shared_table("frame_buffer_rule.json")["sizing"]:
            with self.subTest(case["name"]):
                self.assertEqual(
                    _frames.frame_buffer_rule(case["chip"], case["frame"], case["mem_length"]),
                    case["buffer"])

    def test_geometry(self):
        for case in shared_table("frame_buffer_rule.json")["geometry"]:
            with self.subTest(case["name"]):
                self.assertEqual(
                    _frames.geometry_accepted(case["request"], case["buffer"], case["reported"]),
                    case["accepted"])


if __name__ == "__main__":
    unittest.main()


# The status a scripted failure returns: for the counts, one that fails
# the session (no camera; a frame length no buffer may take).
FAILING_RESULT = {"ScanMORVAX": 0, "GetMORVAXMemLength": "0xFFFFFFFF"}
FAILURE = 0x80000000


class EverySdkCallFailing(SimCase):
    """SDK call N of a session fails, once or from then on, for every N:
    the failure is reported, and after an open the camera is stopped,
    closed and the SDK released."""

    def session_journal(self, session, **keys):
        self.scenario(chip=CHIP, **keys)
        failure = None
        try:
            with mw.Sdk() as sdk, sdk.open(0) as camera:
                session(camera)
        except (mw.MorvaxError, IndexError) as error:
            failure = error
        return self.journal(), failure

    def test_each_call_failing_once_and_from_then_on(self):
        for name, session in (("single", single_session), ("live", live_session)):
            clean, failure = self.session_journal(session)
            self.assertIsNone(failure)
            for n, entry in enumerate(clean, start=1):
                op = entry["op"]
                k = sum(1 for e in clean[:n] if e["op"] == op)
                total = sum(1 for e in clean if e["op"] == op)
                code = FAILING_RESULT.get(op, FAILURE)
                for persistent in (False, True):
                    if persistent and op == "ReleaseMORVAXResource":
                        # A release that never succeeds keeps the SDK for
                        # the process: nothing a client can mend, and no
                        # session after it could start.
                        continue
                    where = "%s session, call %d (%s #%d) failing %s" % (
                        name, n, op, k, "from then on" if persistent else "once")
                    with self.subTest(where):
                        if op == "OpenMORVAX":
                            keys = {"open_returns_null": True}
                        elif op == "GetMORVAXLiveFrame" and persistent:
                            # Every read once the frames before it since
                            # live capture started were delivered.
                            begun = max(i for i, e in enumerate(clean[:n])
                                        if e["op"] == "BeginMORVAXLive")
                            delivered = sum(1 for e in clean[begun:n - 1] if e["op"] == op)
                            keys = {"live_failures": {"from_frame": delivered},
                                    "live_failure_status": FAILURE}
                        else:
                            # From then on: past the calls of the clean run,
                            # with room for the retries a failure brings.
                            calls = range(k, total + 200) if persistent else [k]
                            keys = {"status": {op: [{"call": c, "status": code}
                                                    for c in calls]}}
                        journal, failure = self.session_journal(session, **keys)
                        if op == "ReleaseMORVAXResource":
                            mw.load().C_ReleaseMORVAXResource()  # its second call
                        self.check(journal, failure, op, persistent, where)

    def check(self, journal, failure, op, persistent, where):
        ops = [e["op"] for e in journal]
        if op == "GetMORVAXLiveFrame" and not persistent:
            # A live read that fails is read again, as one with no frame.
            self.assertIsNone(failure, where)
        else:
            self.assertIsNotNone(failure, where + ": the failure was not reported")
        self.assertEqual(ops[-1], "ReleaseMORVAXResource", where)
        opened = [e for e in journal if e["op"] == "OpenMORVAX" and e["result"] is not None]
        if opened:
            self.assertEqual(ops[-2], "CloseMORVAX", where)
            begun = [i for i, e in enumerate(journal)
                     if e["op"] == "BeginMORVAXLive" and e["result"] == 0]
            if begun:
                self.assertIn("StopMORVAXLive", ops[begun[-1]:], where)

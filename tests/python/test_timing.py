"""When a frame's light fell: Frame.time against the simulator's journal at
time_scale 1 (every stamp within its stated uncertainty; the uncertainty,
measured, under 5 ms for the median single frame and under an interval for
the median live frame, since a loaded machine may hold a call up), and the
rule on given times, as the client layer's own tests hold it."""

import json
import os
import sys
import time
import unittest

import morvax_wrapper as mw
from morvax_wrapper._timing import FrameTimer
from simcase import SimCase, stamp_of

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from journal_time import journal_light  # noqa: E402

SMALL = {"image_width": 64, "image_height": 48}
JOURNAL_RESOLUTION_US = 50  # the journal lays one clock on another from one anchor (session_test.cpp)


class FramesSayWhenTheirLightFell(SimCase):
    def check(self, frames, median_bound_us):
        light = journal_light(self.journal())
        widths = []
        for number, t in frames:
            with self.subTest(frame=number):
                start, end = light[number]
                self.assertIsInstance(t, mw.FrameTime)
                self.assertEqual(t.source, "host clock bracketing the SDK calls")
                within = t.uncertainty_us + JOURNAL_RESOLUTION_US
                self.assertLessEqual(abs(t.start_us - start), within)
                self.assertLessEqual(abs(t.end_us - end), within)
                widths.append(t.uncertainty_us)
        self.assertLess(sorted(widths)[len(widths) // 2], median_bound_us, widths)

    def test_single_frames(self):
        self.scenario(chip=SMALL, time_scale=1)
        frames = []
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            camera.configure(exposure_us=2000)
            for _ in range(5):
                frame = camera.single_frame(timeout=10)
                frames.append((stamp_of(memoryview(frame.pixels).cast("B"))["frame_number"],
                               frame.time))
        self.check(frames, 5000)

    def test_live_frames(self):
        self.scenario(chip=SMALL, time_scale=1)
        frames = []
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            camera.configure(exposure_us=20000, stream_mode=mw.StreamMode.LIVE)
            with camera.live():
                for n in range(12):
                    if n == 6:  # the stream starts again from a new exposure
                        camera.set_exposure_us(15000)
                    with camera.live_frame(timeout=10) as frame:
                        frames.append((stamp_of(memoryview(frame.pixels).cast("B"))["frame_number"],
                                       frame.time))
                    if n % 4 == 3:
                        time.sleep(0.025)  # late, so that a frame waits for its read
        self.check(frames, 15000)


class TheSharedCases(unittest.TestCase):
    """tests/data/frame_time_rule.json, as the C++ and C# tests hold their rules."""

    def test_every_case(self):
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data",
                            "frame_time_rule.json")
        with open(path, encoding="utf-8") as f:
            cases = json.load(f)["cases"]
        self.assertTrue(cases)
        for case in cases:
            with self.subTest(case["name"]):
                timer = FrameTimer()
                for event in case["events"]:
                    op = event[0]
                    if op == "exposed":
                        timer.exposed(event[1], event[2], event[3])
                    elif op == "live_started":
                        timer.live_started(event[1], event[2], event[3])
                    elif op == "no_frame":
                        timer.live_no_frame(event[1])
                    elif op in ("single", "frame"):
                        if op == "single":
                            stamped, expected = timer.single_frame(), event[1]
                        else:
                            stamped, expected = timer.live_frame(event[1], event[2]), event[3]
                        if expected is None:
                            self.assertIsNone(stamped)
                            continue
                        self.assertEqual((stamped.start_us, stamped.end_us, stamped.uncertainty_us),
                                         (expected["start"], expected["end"],
                                          expected["uncertainty"]))
                        truth_start, truth_end = expected["truth"]
                        self.assertLessEqual(abs(stamped.start_us - truth_start),
                                             stamped.uncertainty_us)
                        self.assertLessEqual(abs(stamped.end_us - truth_end),
                                             stamped.uncertainty_us)
                    else:
                        self.fail("unknown event %r" % op)


if __name__ == "__main__":
    unittest.main()

"""When a frame's light fell: Frame.time against the simulator's journal at
time_scale 1 (every stamp within its stated uncertainty; the uncertainty,
measured, under 5 ms for the median single frame and under an interval for
the median live frame, since a loaded machine may hold a call up), and the
rule on given times, as the client layer's own tests hold it."""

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
JOURNAL_RESOLUTION_US = 4  # the journal lays whole microseconds of one clock on another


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


class TheRuleOnGivenTimes(unittest.TestCase):
    def test_a_single_frame_is_its_exposure_calls_bracket(self):
        timer = FrameTimer()
        self.assertIsNone(timer.single_frame())
        timer.exposed(1000, 1301, 50000)
        t = timer.single_frame()
        self.assertEqual((t.start_us, t.end_us, t.uncertainty_us), (1150, 51150, 151))

    def test_live_frames_and_a_change_while_live(self):
        timer = FrameTimer()
        self.assertIsNone(timer.live_frame(100, 200))
        timer.live_started(0, 10, 50000)
        timer.live_no_frame(52000)
        t = timer.live_frame(53010, 53030)
        self.assertLessEqual(abs(t.start_us - 0), t.uncertainty_us)
        self.assertLessEqual(t.uncertainty_us, 100)
        timer.live_started(60000, 60040, 20000)  # exposed 60020 to 80020, ready 83020
        timer.live_no_frame(82900)
        t = timer.live_frame(83100, 83120)
        self.assertLessEqual(abs(t.end_us - 80020), t.uncertainty_us)
        timer.live_no_frame(102900)  # the next one ready at 103020
        t = timer.live_frame(103100, 103120)
        self.assertLessEqual(abs(t.end_us - 100020), t.uncertainty_us)
        self.assertLessEqual(t.uncertainty_us, 500)


if __name__ == "__main__":
    unittest.main()

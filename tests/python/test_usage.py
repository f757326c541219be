"""What a user of the package meets next: configure() changes only what it
is given, frames say which they are, when they were read and with what
exposure, and the README's example runs with the standard library alone."""

import itertools
import os
import re
import subprocess
import sys
import time
import unittest

import morvax_wrapper as mw
from simcase import SimCase, stamp_of

SMALL = {"image_width": 64, "image_height": 48}
STAMP_MV = int.from_bytes(b"MV", "little")  # a frame's first pixel, 16 bits
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def stamp(frame):
    return stamp_of(memoryview(frame.pixels).cast("B"))


class ConfigureChangesOnlyWhatIsGiven(SimCase):
    def test_each_later_call_leaves_the_rest_as_it_was(self):
        first = dict(bits=8, binning=2, region=(2, 4, 20, 10), exposure_us=1500, gain=42,
                     offset=17)
        # configure() arguments, the SDK operations they make, the frame's
        # stamp fields that must follow
        # (a new read mode or bit depth sets gain and offset again, as they
        # were, since cameras may put them back: a camera that does is the
        # second run)
        cases = [
            ("bits", dict(bits=16), ["SetMORVAXParam"] * 3,
             dict(bits=16, bin_x=2, width=20, height=10, gain=42, offset=17)),
            ("gain", dict(gain=7), ["SetMORVAXParam"],
             dict(bits=8, bin_x=2, width=20, height=10, gain=7, exposure_us=1500)),
            ("binning: the whole binned chip", dict(binning=4), ["SetMORVAXBinMode"],
             dict(bits=8, bin_x=4, width=16, height=12, gain=42)),
            ("region", dict(region=(0, 0, 8, 6)), ["SetMORVAXResolution"],
             dict(bits=8, bin_x=2, width=8, height=6, offset=17)),
            ("read mode: initialised again, the region put back",
             dict(read_mode=1), ["SetMORVAXReadMode", "InitMORVAX", "SetMORVAXResolution"]
             + ["SetMORVAXParam"] * 2,
             dict(bits=8, bin_x=2, width=20, height=10, gain=42, offset=17)),
        ]
        for (name, given, ops, expected), resets in itertools.product(cases, (False, True)):
            with self.subTest(name, resets=resets):
                self.scenario(chip=SMALL, **({"reset_on_mode_change": ["Gain", "Offset"]}
                                             if resets else {}))
                with mw.Sdk() as sdk, sdk.open(0) as camera:
                    camera.configure(**first)
                    before = len(self.journal())
                    camera.configure(**given)
                    made = [e["op"] for e in self.journal()[before:]]
                    frame = camera.single_frame()
                self.assertEqual([op for op in made if op != "GetMORVAXChipInfo"], ops)
                fields = stamp(frame)
                self.assertEqual({k: fields[k] for k in expected}, expected)

    def test_the_first_call_brings_the_camera_up(self):
        self.scenario(chip=SMALL)
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            info = camera.configure(exposure_us=1000)
            frame = camera.single_frame()
        self.assertEqual((frame.width, frame.height, frame.bits_per_pixel, frame.channels),
                         (info.image_width, info.image_height, 16, 1))
        ops = self.journal_ops()
        for op in ("SetMORVAXReadMode", "SetMORVAXStreamMode", "InitMORVAX",
                   "SetMORVAXDebayerOnOff", "SetMORVAXBinMode"):
            self.assertEqual(ops.count(op), 1, op)


class FramesSayWhatTheyAre(SimCase):
    def test_number_exposure_and_time_of_reading(self):
        self.scenario(chip=SMALL)
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            camera.configure(exposure_us=1500)
            before = time.time()
            single = camera.single_frame()
            camera.configure(stream_mode=mw.StreamMode.LIVE, exposure_us=2500)
            with camera.live():
                live = [camera.live_frame() for _ in range(2)]
                # Without waiting (time_scale 0) the camera makes each live
                # frame when it is read: the change applies to the next.
                camera.set_exposure_us(3000)
                live += [camera.live_frame() for _ in range(2)]
            after = time.time()
        frames = [single] + live
        self.assertEqual([f.number for f in frames], [1, 2, 3, 4, 5])
        self.assertEqual([f.exposure_us for f in frames], [1500, 2500, 2500, 3000, 3000])
        self.assertEqual([f.exposure_us for f in frames], [stamp(f)["exposure_us"]
                                                          for f in frames])
        times = [f.read_time for f in frames]
        self.assertEqual(times, sorted(times))
        self.assertLessEqual(before, times[0])
        self.assertLessEqual(times[-1], after)
        pixels, width, height, bits, channels = live[0]  # still a 5-tuple
        self.assertEqual((width, height, bits, channels), (64, 48, 16, 1))


class ReadmeExample(SimCase):
    def example(self):
        with open(README, encoding="utf-8") as f:
            blocks = re.findall(r"```python\n(import morvax_wrapper as mw\n.*?)```", f.read(),
                                re.S)
        self.assertEqual(len(blocks), 1, "the README's example of the package")
        return blocks[0]

    def test_it_runs_with_and_without_numpy(self):
        code = self.example()
        for name, prelude in (("standard library alone", "import sys\n"
                               "sys.modules['numpy'] = None\n"), ("with numpy", "")):
            with self.subTest(name):
                self.scenario(chip=SMALL)
                run = subprocess.run([sys.executable, "-c", prelude + code],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode, 0, run.stderr)
                lines = run.stdout.splitlines()
                self.assertEqual(len(lines), 11)
                # Each live frame's line ends with a pixel of the image: not
                # the stamp's first bytes ("MV", 22093), and with its noise.
                shown = [int(line.split()[-1]) for line in lines[1:]]
                self.assertNotIn(STAMP_MV, shown)
                self.assertGreater(len(set(shown)), 1, shown)
                ops = self.journal_ops()
                self.assertEqual(ops[-3:], ["StopMORVAXLive", "CloseMORVAX",
                                            "ReleaseMORVAXResource"])


if __name__ == "__main__":
    unittest.main()


class ControlsFromTheContract(SimCase):
    def test_each_control_takes_its_range_and_reads_back_under_its_key(self):
        settable = [c for c in mw.controls() if not c.read_only]
        self.assertIn("gain", [c.key for c in settable])
        for control in settable:
            with self.subTest(control.key):
                self.scenario(chip=SMALL, sensor="color" if control.colour_only else "mono")
                setting = control.key + "_us" if control.unit == "us" else control.key
                name = control.exports[0][len("C_SetMORVAXParam_"):]
                with mw.Sdk() as sdk, sdk.open(0) as camera:
                    self.assertIsNone(camera.settings[setting])
                    camera.configure()
                    for value in (control.min, control.max, control.initial):
                        camera.set_param(name, value)
                        self.assertEqual(camera.settings[setting], value)
                    beyond = control.max + 1
                    with self.assertRaises(mw.MorvaxError) as caught:
                        camera.set_param(name, beyond)
                    self.assertEqual(mw.status_name(caught.exception.status), "OUT_OF_RANGE")
                    self.assertEqual(camera.settings[setting], control.initial)

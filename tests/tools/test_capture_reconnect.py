"""morvax_capture and a camera that drops off the bus, or a read that never
returns (the simulator's "vanish" and "block" keys).

The run waits for the camera (--reconnect-timeout), opens it again by its
identifier, sets it as before and goes on: every frame the camera delivered,
before and after, holds the settings asked for (the journal's "held", the
camera's own word), and so does every file's header. A camera that stays
away, --reconnect-timeout 0, and a read stuck again after the return end
the run with a clear message, the camera closed and the SDK released.

Environment: MORVAX_CAPTURE (the tool), MORVAX_TEST_WORK (a folder the
tests make their own folders in).
"""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from astropy.io import fits

TOOL = os.environ.get("MORVAX_CAPTURE", "morvax_capture")
READ_MODES = ["Standard", "Fast readout"]  # the simulator's own
BASE = {"time_scale": 0, "chip": {"image_width": 96, "image_height": 64},
        "reset_on_mode_change": ["Gain", "Offset"]}
# Every setting away from the camera's start values.
SETTINGS = ["-g", "300", "--offset", "40", "--read-mode", "1", "--bits", "8", "-b", "2",
            "--region", "3,5,20,10", "--traffic", "50", "-e", "2", "--cooler", "-5"]
ASKED = {"ReadMode": 1, "Bits": 8, "BinX": 2, "BinY": 2, "X": 3, "Y": 5, "Width": 20,
         "Height": 10, "Gain": 300.0, "Offset": 40.0, "Exposure": 2000.0}
GONE = "the camera is gone from the bus"
BACK = "camera MVX-SIM-0001 is back after"
STUCK = "did not return within"

# name, extra arguments, scenario keys, frames, what stderr says in order.
RECOVERED = [
    ("single frame, gone at the exposure's start",
     [], {"vanish": {"after_calls": 16, "seconds": 0.3}}, 1,  # the 16th: the cooler
     ["cannot start the exposure", GONE, BACK]),
    ("series, gone after its 3rd frame",
     ["-n", "6"], {"vanish": {"after_frames": 3, "seconds": 0.3}}, 6, [GONE, BACK]),
    ("single frame, its read stuck",
     ["--read-margin", "0.3s"], {"block": {"GetMORVAXSingleFrame": {"call": 1}}}, 1,
     [STUCK, "it was cancelled", BACK]),
    ("series, its 4th read stuck",
     ["-n", "6", "--timeout", "0.5s"], {"block": {"GetMORVAXLiveFrame": {"call": 4}}}, 6,
     ["a live read " + STUCK, "live capture was stopped", BACK]),
]

# name, extra arguments, scenario keys, what stderr says (the close of a
# camera that went may be said after it, failed).
ENDED = [
    ("--reconnect-timeout 0", ["--reconnect-timeout", "0", "-n", "4"],
     {"vanish": {"after_frames": 2, "seconds": 0.2}}, "(--reconnect-timeout 0: the run stops)"),
    ("a camera that stays away", ["--reconnect-timeout", "500ms"],
     {"vanish": {"after_calls": 16, "seconds": 600}},
     "camera MVX-SIM-0001 did not come back within 0.5 s"),
    ("every read stuck", ["--read-margin", "0.2s"],
     {"block": {"GetMORVAXSingleFrame": {"from_call": 1}}}, "again after the camera came back"),
    ("every live read stuck", ["-n", "3", "--timeout", "0.3s"],
     {"block": {"GetMORVAXLiveFrame": {"from_call": 1}}}, "again after the camera came back"),
]


class Run:
    def __init__(self, test, args, keys):
        folder = tempfile.mkdtemp(prefix="reconnect_", dir=os.environ.get("MORVAX_TEST_WORK"))
        test.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "scenario.json"), "w") as f:
            json.dump(dict(BASE, journal="journal.jsonl", **keys), f)
        env = dict(os.environ, MORVAX_SIM_SCENARIO=os.path.join(folder, "scenario.json"))
        began = time.monotonic()
        self.done = subprocess.run([TOOL, "-q"] + SETTINGS + args + ["frame.fits"], cwd=folder,
                                   env=env, capture_output=True, text=True, timeout=120)
        self.took = time.monotonic() - began
        with open(os.path.join(folder, "journal.jsonl")) as f:
            self.lines = [json.loads(line) for line in f]
        self.held = [line["held"] for line in self.lines if "held" in line]
        self.files = [os.path.join(folder, n) for n in sorted(os.listdir(folder))
                      if n.endswith(".fits")]
        self.ops = [line["op"] for line in self.lines]


class CameraComesBackAsItWas(unittest.TestCase):
    def test_the_run_goes_on_with_the_settings_asked_for(self):
        for name, args, keys, frames, said in RECOVERED:
            with self.subTest(name):
                run = Run(self, args, keys)
                self.assertEqual(run.done.returncode, 0, run.done.stderr)
                self.assertEqual(len(run.files), frames)
                opens = [line for line in self.lines_of(run, "OpenMORVAX") if line["result"]]
                self.assertEqual([line["args"]["id"] for line in opens], ["MVX-SIM-0001"] * 2,
                                 "opened again by its identifier")
                self.assertGreaterEqual(len(run.held), frames)
                for held in run.held:
                    self.assertEqual({k: held[k] for k in ASKED}, ASKED)
                # The cooler's target is set again after the new open.
                last_open = max(i for i, op in enumerate(run.ops) if op == "OpenMORVAX")
                targets = [line["args"]["value"] for line in run.lines[last_open:]
                           if line["op"] == "SetMORVAXParam" and line["args"]["control"] == 18]
                self.assertEqual(targets, [-5.0])
                for path in run.files:
                    with fits.open(path) as hdul:
                        h = hdul[0].header
                        self.assertEqual((h["GAIN"], h["OFFSET"], h["EXPTIME"]), (300, 40, 0.002))
                        self.assertEqual((h["XBINNING"], h["XORGSUBF"], h["YORGSUBF"]), (2, 3, 5))
                        self.assertEqual((h["NAXIS1"], h["NAXIS2"], h["BITDEPTH"]), (20, 10, 8))
                        self.assertEqual(h["READMODE"], READ_MODES[1])
                at = 0
                for text in said:
                    found = run.done.stderr.find(text, at)
                    self.assertGreaterEqual(found, 0, "%r in order in:\n%s" % (text, run.done.stderr))
                    at = found
                self.assertIn("set again: read mode 1, ", run.done.stderr)
                self.assertIn("gain 300, offset 40, exposure 2000 us, traffic 50, target "
                              "temperature -5 degrees Celsius", run.done.stderr)
                self.assertEqual(run.ops[-2:], ["CloseMORVAX", "ReleaseMORVAXResource"])

    def test_a_run_that_cannot_go_on_ends_clearly_and_releases_the_camera(self):
        for name, args, keys, last in ENDED:
            with self.subTest(name):
                run = Run(self, args, keys)
                self.assertEqual(run.done.returncode, 1, run.done.stderr)
                self.assertIn(last, run.done.stderr)
                self.assertLess(run.took, 30, "bounded waits only")
                self.assertEqual(run.ops[-1], "ReleaseMORVAXResource")
                opened = sum(1 for line in self.lines_of(run, "OpenMORVAX") if line["result"])
                self.assertEqual(sum(1 for op in run.ops if op == "CloseMORVAX"), opened,
                                 "every handle opened is closed")

    @staticmethod
    def lines_of(run, op):
        return [line for line in run.lines if line["op"] == op]


if __name__ == "__main__":
    unittest.main()

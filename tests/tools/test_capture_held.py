"""morvax_capture's FITS headers against what the camera held for each frame.

Every file the tool writes is read with astropy, tied to its frame's line in
the simulator's journal by the stamp in its first pixels, and every keyword
that labels the frame must be what the camera held then ("held"), never a
value the camera refused; a refusal is said on standard error, naming the
control and both values, and in a HISTORY line of every file.

Environment: MORVAX_CAPTURE (the tool), MORVAX_TEST_WORK (a folder the
tests make their own folders in).
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from astropy.io import fits

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from frame_stamp import parse_stamp  # noqa: E402

TOOL = os.environ.get("MORVAX_CAPTURE", "morvax_capture")
READ_MODES = ["Standard", "Fast readout"]  # the simulator's own
BASE = {"time_scale": 0, "chip": {"image_width": 96, "image_height": 64}}
RESETS = {"reset_on_mode_change": ["Gain", "Offset"]}


def failing(*calls):
    """The scenario's status scripting: these calls of SetMORVAXParam fail
    (with the tool's order: 1 bits, 2 gain, 3 offset, 4 exposure)."""
    return {"status": {"SetMORVAXParam": [{"call": n, "status": 8} for n in calls]}}


# name, arguments, scenario keys, refused: (control, asked, held) said.
CASES = [
    ("all taken", ["-g", "120", "--offset", "30", "-e", "2"], {}, []),
    ("all taken on a camera that resets, read mode 1, 8 bits",
     ["-g", "120", "--offset", "30", "--read-mode", "1", "--bits", "8", "-n", "2"], RESETS, []),
    ("gain refused", ["-g", "77"], failing(2), [("gain", 77, 0)]),
    ("offset refused, a series", ["-g", "200", "--offset", "25", "-n", "3"],
     {**RESETS, **failing(3)}, [("offset", 25, 10)]),
    ("both refused, binned region", ["-g", "300", "--offset", "40", "-b", "2",
                                     "--region", "3,5,20,10", "-n", "2"],
     failing(2, 3), [("gain", 300, 0), ("offset", 40, 10)]),
]


def stamp(hdu):
    """The stamp over the frame's first pixels (samples back to its
    little-endian bytes)."""
    flat = hdu.data.reshape(-1)
    if hdu.header["BITPIX"] == 8:
        return parse_stamp(bytes(int(v) for v in flat[:32]))
    return parse_stamp(b"".join(struct.pack("<H", int(v)) for v in flat[:16]))


def history(header):
    """The HISTORY text, its continuation cards joined."""
    return " ".join(" ".join(str(card) for card in header.get("HISTORY", [])).split())


class HeaderHoldsWhatTheCameraHeld(unittest.TestCase):
    def run_tool(self, args, keys):
        folder = tempfile.mkdtemp(prefix="held_", dir=os.environ.get("MORVAX_TEST_WORK"))
        self.addCleanup(shutil.rmtree, folder, True)
        scenario = dict(BASE, journal="journal.jsonl", **keys)
        with open(os.path.join(folder, "scenario.json"), "w") as f:
            json.dump(scenario, f)
        env = dict(os.environ, MORVAX_SIM_SCENARIO=os.path.join(folder, "scenario.json"))
        done = subprocess.run([TOOL, "-q"] + args + ["frame.fits"], cwd=folder, env=env,
                              capture_output=True, text=True, timeout=60)
        with open(os.path.join(folder, "journal.jsonl")) as f:
            lines = [json.loads(line) for line in f]
        held = {line["frame"]: line["held"] for line in lines if "held" in line}
        files = sorted(n for n in os.listdir(folder) if n.endswith(".fits"))
        return done, held, [os.path.join(folder, n) for n in files]

    def test_every_header_holds_what_the_camera_held(self):
        for name, args, keys, refused in CASES:
            with self.subTest(name):
                done, held, files = self.run_tool(args, keys)
                self.assertEqual(done.returncode, 1 if refused else 0, done.stderr)
                count = int(args[args.index("-n") + 1]) if "-n" in args else 1
                self.assertEqual(len(files), count)
                self.assertEqual(len(held), count, "one journal line per frame delivered")
                for path in files:
                    with fits.open(path) as hdul:
                        hdu = hdul[0]
                        h = hdu.header
                        frame = stamp(hdu)
                        self.assertTrue(frame["magic"] == b"MVXS" and frame["hash_ok"], path)
                        camera = held[frame["number"]]
                        # The journal's held values are the frame's own.
                        self.assertEqual((frame["gain"], frame["offset"], frame["exposure"]),
                                         (camera["Gain"], camera["Offset"], camera["Exposure"]))
                        self.assertEqual(h["EXPTIME"], camera["Exposure"] / 1e6, path)
                        self.assertEqual(h["GAIN"], camera["Gain"], path)
                        self.assertEqual(h["OFFSET"], camera["Offset"], path)
                        self.assertEqual(h["XBINNING"], camera["BinX"], path)
                        self.assertEqual(h["YBINNING"], camera["BinY"], path)
                        self.assertEqual(h["XORGSUBF"], camera["X"], path)
                        self.assertEqual(h["YORGSUBF"], camera["Y"], path)
                        self.assertEqual(h["NAXIS1"], camera["Width"], path)
                        self.assertEqual(h["NAXIS2"], camera["Height"], path)
                        self.assertEqual(h["BITDEPTH"], camera["Bits"], path)
                        self.assertEqual(h["READMODE"], READ_MODES[camera["ReadMode"]], path)
                        self.assertAlmostEqual(h["CCD-TEMP"], camera["CurrentTemperature"], 2)
                        text = history(h)
                        for control, asked, was in refused:
                            self.assertIn("%s %d was refused (C_SetMORVAXParam_%s failed: status 8"
                                          % (control, asked, control.capitalize()), text)
                            self.assertIn("the camera held %d" % was, text)
                        if not refused:
                            self.assertNotIn("HISTORY", h)
                said = [line for line in done.stderr.splitlines() if "refused" in line]
                self.assertEqual(len(said), len(refused), done.stderr)
                for (control, asked, was), line in zip(refused, said):
                    self.assertRegex(line, r"^morvax_capture: the camera refused %s %d \(.*\): "
                                           r"the frames are taken at %s %d, " %
                                     (control, asked, control, was))
                # What was not refused, the camera took: set after the read
                # mode and the bits that put gain and offset back.
                asked = {"Gain": args[args.index("-g") + 1],
                         "Offset": args[args.index("--offset") + 1] if "--offset" in args else None}
                for control, value in asked.items():
                    if value is not None and control.lower() not in [r[0] for r in refused]:
                        for camera in held.values():
                            self.assertEqual(camera[control], float(value), control)


if __name__ == "__main__":
    unittest.main()

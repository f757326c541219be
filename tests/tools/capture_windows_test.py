"""morvax_capture.exe under wine, on the simulated camera with a journal: a
series with previews, its ending by each console event (as Windows gives
them, through tests/windows/console_event.cpp), and names that cannot be
written.

Environment: CAPTURE (morvax_capture.exe), EMULATOR (wine-run.sh),
CONSOLE_EVENT (console_event.exe).
"""

import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

TIMEOUT = 120
WIDTH, HEIGHT = 3072, 2048
# The console events' series: a region, so that the files in flight when
# the event comes are written well within the time Windows gives a closing
# console, however loaded the machine.
REGION_WIDTH, REGION_HEIGHT = 512, 256


def fits_bytes(width, height):
    """A 16-bit frame: its header and data in 2880-byte blocks."""
    return 2880 * ((width * height * 2 + 2879) // 2880 + 1)


def fits_cards(path):
    with open(path, "rb") as f:
        header = f.read(2880).decode("ascii")
    cards = {}
    for i in range(0, 2880, 80):
        card = header[i:i + 80]
        if "=" in card[8:10]:
            cards[card[:8].strip()] = card[10:].split("/")[0].strip()
    return cards


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", head
    return struct.unpack(">II", head[16:24])


class CaptureOnWindows(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="capture_windows_")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def start(self, args, time_scale=0, event_launcher=False):
        scenario = os.path.join(self.dir, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"time_scale": time_scale, "journal": "journal.jsonl"}, f)
        command = [os.environ["EMULATOR"]]
        if event_launcher:
            command.append(os.environ["CONSOLE_EVENT"])
        command += [os.environ["CAPTURE"]] + args
        return subprocess.Popen(command, cwd=self.dir, text=True,
                                env=dict(os.environ, MORVAX_SIM_SCENARIO=scenario),
                                stdin=subprocess.PIPE if event_launcher else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def ops(self):
        path = os.path.join(self.dir, "journal.jsonl")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return [json.loads(line)["op"] for line in f if line.strip()]

    def files(self):
        return sorted(n for n in os.listdir(self.dir) if n not in ("scenario.json", "journal.jsonl"))

    def check_written(self, out, width=WIDTH, height=HEIGHT):
        """Every file the tool said it wrote is whole, and nothing else (no
        temporary file) is there; the names of the FITS files written."""
        written = re.findall(r"^wrote (\S+)", out, re.M)
        for name in written:
            path = os.path.join(self.dir, name)
            if name.endswith(".fits"):
                self.assertEqual(os.path.getsize(path), fits_bytes(width, height), name)
                cards = fits_cards(path)
                self.assertEqual((cards["SIMPLE"], cards["BITPIX"], cards["NAXIS1"],
                                  cards["NAXIS2"]), ("T", "16", str(width), str(height)), name)
            else:
                self.assertEqual(png_size(path), (width, height), name)
        self.assertEqual(self.files(), sorted(written))
        return [name for name in written if name.endswith(".fits")]

    def test_a_series_with_previews(self):
        run = self.start(["--count", "3", "--preview", "f.png", "f.fits"])
        out, err = run.communicate(timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0, err)
        self.assertEqual(self.check_written(out), ["f_0001.fits", "f_0002.fits", "f_0003.fits"])
        self.assertEqual(self.files(), ["f_0001.fits", "f_0001.png", "f_0002.fits",
                                        "f_0002.png", "f_0003.fits", "f_0003.png"])
        ops = self.ops()
        self.assertGreaterEqual(ops.count("GetMORVAXLiveFrame"), 3, ops)
        self.assertEqual(ops[-3:], ["StopMORVAXLive", "CloseMORVAX", "ReleaseMORVAXResource"])

    def test_each_console_event_ends_a_series_in_order(self):
        # (event, the exit status once the tool ended by itself: 128 + the
        # signal the client layer records; Windows may end it first after
        # close, logoff and shutdown, with STATUS_CONTROL_C_EXIT)
        cases = [("c", [130]), ("break", [130]), ("close", [143, 0xC000013A]),
                 ("logoff", [143, 0xC000013A]), ("shutdown", [143, 0xC000013A])]
        for event, statuses in cases:
            with self.subTest(event=event):
                for name in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, name))
                region = "0,0,%d,%d" % (REGION_WIDTH, REGION_HEIGHT)
                run = self.start(["--count", "1000", "--region", region, "--preview", "f.png",
                                  "f.fits"], time_scale=1, event_launcher=True)
                try:
                    out = ""
                    deadline = time.monotonic() + TIMEOUT
                    while "wrote f_0002.png" not in out and time.monotonic() < deadline:
                        line = run.stdout.readline()
                        if not line:
                            break
                        out += line
                    self.assertIn("wrote f_0002.png", out)
                    rest, err = run.communicate(event + "\n", timeout=TIMEOUT)
                finally:
                    if run.poll() is None:
                        run.kill()  # the launcher's job takes the tool with it
                        run.communicate(timeout=TIMEOUT)
                status = int(re.findall(r"console_event: exit code (0x[0-9a-f]+)", err)[-1], 16)
                self.assertIn(status, statuses, err)
                ops = self.ops()
                self.assertEqual(ops[-3:], ["StopMORVAXLive", "CloseMORVAX",
                                            "ReleaseMORVAXResource"], ops[-6:])
                written = self.check_written(out + rest, REGION_WIDTH, REGION_HEIGHT)
                self.assertGreaterEqual(len(written), 2)
                self.assertLess(len(written), 1000)

    def test_names_that_cannot_be_written(self):
        os.mkdir(os.path.join(self.dir, "folder.fits"))
        with open(os.path.join(self.dir, "plain"), "w") as f:
            f.write("not a folder")
        cases = [
            ("a missing folder", ["missing\\f.fits"], "cannot write missing\\f.fits: its folder missing: "),
            ("a file for a folder", ["plain\\f.fits"], "cannot write plain\\f.fits: plain is not a folder"),
            ("a folder for the file", ["folder.fits"],
             "folder.fits is a directory, not a regular file; it is not replaced"),
            ("a name too long", ["n" * 251 + ".fits"], "the name is 256 bytes long, the folder takes at most 255"),
            ("a preview into a missing folder", ["-p", "none\\f.png", "f.fits"],
             "cannot write none\\f.png: its folder none: "),
        ]
        before = self.files()
        for name, args, message in cases:
            with self.subTest(name):
                run = self.start(args)
                out, err = run.communicate(timeout=TIMEOUT)
                self.assertEqual(run.returncode, 1, err)
                self.assertIn(message, err)
                self.assertIsNone(self.ops(), "the camera was touched")
                self.assertEqual(self.files(), before)


if __name__ == "__main__":
    unittest.main()

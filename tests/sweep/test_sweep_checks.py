"""The sweep's own checks and the benchmark tables' splicing, on small
fixtures: each check must see the fault it exists for."""

import importlib.util
import json
import os
import shutil
import struct
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


sweep = load("sweep", os.path.join(HERE, "sweep.py"))
splice = load("splice_tables", os.path.join(HERE, "..", "..", "bench", "splice-tables.py"))


def call(op, result=0, handle=None):
    return {"op": op, "result": result, "args": {"handle": handle} if handle else {}}


WHOLE = [call("InitMORVAXResource"), call("ScanMORVAX", 1), call("OpenMORVAX", "0x5a5a0001"),
         call("BeginMORVAXLive"), call("GetMORVAXLiveFrame"), call("StopMORVAXLive"),
         call("CloseMORVAX", handle="0x5a5a0001"), call("ReleaseMORVAXResource")]
# The camera went after its live start and came back under a new handle.
AGAIN = WHOLE[:5] + [call("StopMORVAXLive", 11), call("CloseMORVAX", 11, "0x5a5a0001"),
                     call("ScanMORVAX", 0),
                     call("ScanMORVAX", 1), call("OpenMORVAX", "0x5a5a0002"),
                     call("BeginMORVAXLive"), call("StopMORVAXLive"),
                     call("CloseMORVAX", handle="0x5a5a0002"), call("ReleaseMORVAXResource")]


class JournalEnd(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("whole session", WHOLE, False),
            ("no open: nothing owed", [call("InitMORVAXResource"), call("ScanMORVAX", 0)], False),
            ("failed open: nothing owed", WHOLE[:2] + [call("OpenMORVAX", None)], False),
            ("release missing", WHOLE[:-1], True),
            ("close missing", WHOLE[:-2] + WHOLE[-1:], True),
            ("live never stopped", WHOLE[:5] + WHOLE[6:], True),
            ("a failed live start owes no stop", WHOLE[:3] + [call("BeginMORVAXLive", 4)] +
             WHOLE[6:], False),
            ("stopped, started again, not stopped",
             WHOLE[:6] + [call("BeginMORVAXLive")] + WHOLE[6:], True),
            ("opened again after it went, both closed", AGAIN, False),
            ("opened again, the first handle never closed", AGAIN[:6] + AGAIN[7:], True),
            ("opened again, the second never closed", AGAIN[:-2] + AGAIN[-1:], True),
            ("gone, and it never came back", AGAIN[:8] + AGAIN[-1:], False),
            ("opened again, live never stopped", AGAIN[:-3] + AGAIN[-2:], True),
        ]
        for name, journal, faulty in cases:
            with self.subTest(name):
                self.assertEqual(bool(sweep.journal_problems(journal)), faulty)


def fits(cards, data_bytes):
    header = b"".join(c.ljust(80).encode() for c in cards + ["END"])
    header = header.ljust((len(header) + 2879) // 2880 * 2880, b" ")
    return header + b"\0" * data_bytes


class InFolder(unittest.TestCase):
    """A test with a folder of its own, removed after it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sweep_checks_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def problems_of(self, name, content, check):
        """What `check` finds in this folder holding file `name` alone."""
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(content)
        return check(self.dir)


class FitsFiles(InFolder):
    def problems_of(self, content):
        return super().problems_of("f.fits", content, sweep.fits_problems)

    def test_cases(self):
        cards = ["SIMPLE  =                    T", "BITPIX  =                   16",
                 "NAXIS   =                    2", "NAXIS1  =                   64",
                 "NAXIS2  =                   48"]
        whole = fits(cards, 2880 * 3)  # 6144 bytes of data, padded to 3 blocks
        cases = [("whole", whole, False), ("data cut short", whole[:-2880], True),
                 ("header only", whole[:2880], True), ("header cut", whole[:1000], True),
                 ("empty", b"", True), ("no NAXIS", fits(cards[:2], 0), True)]
        for name, content, faulty in cases:
            with self.subTest(name):
                self.assertEqual(bool(self.problems_of(content)), faulty)


def stamp(number, bits):
    """The simulator's stamp of a 64 x 48 frame, as the FITS data's first
    samples (16 bits: big-endian, offset by BZERO 32768)."""
    raw = struct.pack("<4sIIHHBBBBII", b"MVXS", number, 1000, 120, 30, 1, 1, bits, 1, 64, 48)
    h = 0x811C9DC5
    for b in raw:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    raw += struct.pack("<I", h)
    if bits == 8:
        return raw
    return b"".join(struct.pack(">h", v - 32768) for v in struct.unpack("<16H", raw))


class HeldLabels(InFolder):
    """A header against what the journal says the camera held for its frame."""

    HELD = {"Gain": 120.0, "Offset": 30.0, "BinX": 1, "BinY": 1, "X": 0, "Y": 0, "Width": 64,
            "Height": 48, "Bits": 16, "Exposure": 1000.0}
    LABELS = {"GAIN": "120.000", "OFFSET": "30.000", "XBINNING": "1", "YBINNING": "1",
              "XORGSUBF": "0", "YORGSUBF": "0", "NAXIS1": "64", "NAXIS2": "48",
              "BITDEPTH": "16", "EXPTIME": "0.001000"}

    def problems_of(self, labels, data, held):
        cards = ["SIMPLE  =                    T", "NAXIS   =                    2"]
        cards += ["%-8s= %20s" % item for item in labels.items()]
        content = fits(cards, 0) + data.ljust(2880, b"\0")
        journal = [{"op": "GetMORVAXLiveFrame", "result": 0, "frame": 7, "held": held}]
        return super().problems_of(
            "f.fits", content, lambda d: sweep.held_problems(sweep.Run(0, "", "", journal, d)))

    def test_cases(self):
        eight = dict(self.LABELS, BITPIX="8", BITDEPTH="8")
        cases = [
            ("as held", {"BITPIX": "16"}, stamp(7, 16), {}, False),
            ("8 bits as held", eight, stamp(7, 8), {"Bits": 8}, False),
            ("a gain the camera refused", {"BITPIX": "16", "GAIN": "77.000"}, stamp(7, 16), {},
             True),
            ("a gain the camera put back", {"BITPIX": "16"}, stamp(7, 16), {"Gain": 0.0}, True),
            ("the exposure asked, not held", {"BITPIX": "16", "EXPTIME": "0.002000"},
             stamp(7, 16), {}, True),
            ("an offset left out", {"BITPIX": "16", "OFFSET": None}, stamp(7, 16), {}, True),
            ("a frame never delivered", {"BITPIX": "16"}, stamp(8, 16), {}, True),
            ("no stamp", {"BITPIX": "16"}, b"\0" * 32, {}, True),
        ]
        for name, changes, data, held, faulty in cases:
            with self.subTest(name):
                labels = {k: v for k, v in dict(self.LABELS, **changes).items() if v is not None}
                self.assertEqual(bool(self.problems_of(labels, data, dict(self.HELD, **held))),
                                 faulty)


class IndiHeldLabels(InFolder):
    """INDI's header: the bits as BITPIX; GAIN or OFFSET may be left out only
    when the camera refused a value of that control."""

    LABELS = {"GAIN": "120.000", "OFFSET": "30.000", "XBINNING": "1", "YBINNING": "1",
              "NAXIS1": "64", "NAXIS2": "48", "BITPIX": "16", "EXPTIME": "0.001000"}

    def test_cases(self):
        path = os.path.join(self.dir, "exports.json")
        with open(path, "w") as f:
            f.write('{"exports": [{"name": "C_SetMORVAXParam_Gain", "control": 6}, '
                    '{"name": "C_SetMORVAXParam_Offset", "control": 7}]}')
        os.environ["MORVAX_EXPORTS_JSON"] = path
        self.addCleanup(os.environ.pop, "MORVAX_EXPORTS_JSON")
        refused_gain = {"op": "SetMORVAXParam", "args": {"control": 6, "value": 120.0},
                        "result": 8}
        cases = [
            ("as held", {}, [], False),
            ("the gain left out, none refused", {"GAIN": None}, [], True),
            ("the gain left out after its refusal", {"GAIN": None}, [refused_gain], False),
            ("the offset left out after a refused gain", {"OFFSET": None}, [refused_gain], True),
            ("a gain the camera put back", {"GAIN": "0.000"}, [], True),
            ("a gain the camera put back, after a refusal", {"GAIN": "0.000"}, [refused_gain],
             True),
            ("8 bits asked, 16 held", {"BITPIX": "8"}, [], True),
        ]
        for name, changes, calls, faulty in cases:
            with self.subTest(name):
                labels = {k: v for k, v in dict(self.LABELS, **changes).items() if v is not None}
                cards = ["SIMPLE  =                    T", "NAXIS   =                    2"]
                cards += ["%-8s= %20s" % item for item in labels.items()]
                bits = int(labels["BITPIX"])
                content = fits(cards, 0) + stamp(7, bits).ljust(2880, b"\0")
                journal = calls + [{"op": "GetMORVAXSingleFrame", "result": 0, "frame": 7,
                                    "held": HeldLabels.HELD}]
                problems = super().problems_of(
                    "f.fits", content,
                    lambda d: sweep.indi_held_problems(sweep.Run(0, "", "", journal, d)))
                self.assertEqual(bool(problems), faulty, problems)


class AlpacaHeldLabels(InFolder):
    """What the Alpaca session says of each frame against the journal."""

    SAID = {"frame": 7, "Gain": 120, "Offset": 30, "BinX": 1, "BinY": 1, "Width": 64,
            "Height": 48, "Bits": 16, "Exposure": 1000.0}

    def test_cases(self):
        cases = [
            ("as held", [self.SAID], 0, False),
            ("the gain asked, not the one put back", [dict(self.SAID, Gain=0)], 0, True),
            ("8 bits said, 16 held", [dict(self.SAID, Bits=8)], 0, True),
            ("the exposure asked, not held", [dict(self.SAID, Exposure=2000.0)], 0, True),
            ("a frame never delivered", [dict(self.SAID, frame=8)], 0, True),
            ("a session that succeeded with no frame", [], 0, True),
            ("a failed session with no frame", [], 1, False),
        ]
        journal = [{"op": "GetMORVAXSingleFrame", "result": 0, "frame": 7,
                    "held": HeldLabels.HELD}]
        for name, frames, returncode, faulty in cases:
            with self.subTest(name):
                problems = super().problems_of(
                    "frames.json", json.dumps(frames).encode(),
                    lambda d: sweep.alpaca_held_problems(sweep.Run(returncode, "", "", journal, d)))
                self.assertEqual(bool(problems), faulty, problems)


def ser(count, width, height, depth, frames, stamps):
    header = b"INDI-RECORDER\0" + struct.pack("<7i", 0, 0, 1, width, height, depth, count)
    header = header.ljust(178, b"\0")
    return header + b"\1" * (frames * width * height * (2 if depth > 8 else 1)) + b"\2" * (8 * stamps)


class SerFiles(InFolder):
    def problems_of(self, content):
        return super().problems_of("r.ser", content, sweep.ser_problems)

    def test_cases(self):
        cases = [("closed: frames and a stamp each", ser(3, 8, 4, 16, 3, 3), False),
                 ("frames, no stamps", ser(3, 8, 4, 16, 3, 0), False),
                 ("8-bit frames", ser(2, 8, 4, 8, 2, 2), False),
                 ("empty, closed", ser(0, 8, 4, 16, 0, 0), False),
                 ("a frame more than the header says", ser(2, 8, 4, 16, 3, 3), True),
                 ("a frame fewer", ser(3, 8, 4, 16, 2, 2), True),
                 ("a frame cut short", ser(3, 8, 4, 16, 3, 0)[:-10], True),
                 ("stamps cut short", ser(3, 8, 4, 16, 3, 3)[:-4], True),
                 ("header cut", ser(3, 8, 4, 16, 0, 0)[:100], True),
                 ("empty", b"", True)]
        for name, content, faulty in cases:
            with self.subTest(name):
                self.assertEqual(bool(self.problems_of(content)), faulty)


class Names(unittest.TestCase):
    def test_temporary_names(self):
        for name, temporary in [(".frame.fits.a8Xk2Q", True), ("frame.fits.tmp", True),
                                ("frame.fits", False), ("frame_0001.fits", False),
                                ("frame.png", False), ("journal.jsonl", False),
                                ("scenario.json", False)]:
            with self.subTest(name):
                self.assertEqual(bool(sweep.TEMPORARY.search(name)), temporary)


class Injections(unittest.TestCase):
    def test_scenarios(self):
        self.assertEqual(sweep.failing("CloseMORVAX", 1, False),
                         {"status": {"CloseMORVAX": [{"call": 1, "status": 10}]}})
        self.assertEqual(sweep.failing("ScanMORVAX", 2, True),
                         {"status": {"ScanMORVAX": [{"from_call": 2, "status": 0}]}})
        self.assertEqual(sweep.failing("OpenMORVAX", 1, False), {"open_returns_null": True})

    def test_a_call_the_run_never_made_is_not_reached(self):
        journal = [call("OpenMORVAX", "0x1")] + [call("GetMORVAXLiveFrame", 6)] * 3
        run = sweep.Run(0, "", "", journal, "")
        for op, n, reached in (("GetMORVAXLiveFrame", 3, True), ("GetMORVAXLiveFrame", 4, False),
                               ("StopMORVAXLive", 1, False), ("OpenMORVAX", 1, True)):
            with self.subTest(op=op, call=n):
                self.assertEqual(sweep.reached(run, op, n), reached)
        self.assertTrue(sweep.reached(sweep.Run(1, "", "", [], ""), "ScanMORVAX", 1))

    def test_loops(self):
        ops = ["A", "L", "L", "L", "L", "B"]
        got = [(n, op, k, inside) for n, op, k, inside in
               sweep.injections([call(o) for o in ops])]
        self.assertEqual(got, [(1, "A", 1, False), (2, "L", 1, False), (3, "L", 2, False),
                               (4, "L", 3, True), (5, "L", 4, False), (6, "B", 1, False)])


class AlpacaRow(InFolder):
    def run_of(self, returncode=0, stdout="", journal=()):
        return sweep.Run(returncode, stdout, "", list(journal), self.dir)

    def test_the_sdk_is_released(self):
        start = [call("InitMORVAXResource"), call("ScanMORVAX", 1), call("GetMORVAXId")]
        cases = [("released", start + [call("ReleaseMORVAXResource")], False),
                 ("still held after the scan", start, True),
                 ("held after a failed start", [call("InitMORVAXResource", 10)], True),
                 ("no journal: nothing started", [], False)]
        for name, journal, faulty in cases:
            with self.subTest(name):
                self.assertEqual(bool(sweep.released_problems(self.run_of(journal=journal))),
                                 faulty)

    def test_a_report_names_the_export(self):
        path = os.path.join(self.dir, "exports.json")
        with open(path, "w") as f:
            f.write('{"exports": [{"name": "C_CloseMORVAX", "sdk_op": "CloseMORVAX"}]}')
        os.environ["MORVAX_EXPORTS_JSON"] = path
        self.addCleanup(os.environ.pop, "MORVAX_EXPORTS_JSON")
        named = "error 0x500: C_CloseMORVAX failed: status 10\n"
        cases = [("named", 1, named, "CloseMORVAX", True),
                 ("another export named", 1, named, "OpenMORVAX", False),
                 ("not named", 1, "error 0x500: no camera\n", "CloseMORVAX", False),
                 ("a scan of no camera", 1, "error 0x500: no camera\n", "ScanMORVAX", True),
                 ("a wrong answer", 2, named, "CloseMORVAX", False),
                 ("no error", 0, "", "CloseMORVAX", False)]
        for name, returncode, stdout, op, reported in cases:
            with self.subTest(name):
                self.assertEqual(sweep.alpaca_reports(self.run_of(returncode, stdout), op, 10),
                                 reported)


class Splice(unittest.TestCase):
    def test_tables_replace_their_sections_and_new_ones_are_added(self):
        doc = ["# B\n", "<!-- bench:a begin -->\n", "    old a\n", "<!-- bench:a end -->\n",
               "text\n", "<!-- bench:b begin -->\n", "    old b\n", "<!-- bench:b end -->\n"]
        run = ["noise\n", "<!-- bench:a begin -->\n", "    new a\n", "    new a2\n",
               "<!-- bench:a end -->\n", "<!-- bench:c begin -->\n", "    new c\n",
               "<!-- bench:c end -->\n"]
        out, missing = splice.splice(run, doc)
        self.assertEqual(out[:9], ["# B\n", "<!-- bench:a begin -->\n", "    new a\n",
                                   "    new a2\n", "<!-- bench:a end -->\n", "text\n",
                                   "<!-- bench:b begin -->\n", "    old b\n",
                                   "<!-- bench:b end -->\n"])
        self.assertIn("### c\n", out)
        self.assertEqual(out[-3:], ["<!-- bench:c begin -->\n", "    new c\n",
                                    "<!-- bench:c end -->\n"])
        self.assertEqual(missing, ["b"])

    def test_an_unended_section_is_refused(self):
        with self.assertRaises(SystemExit):
            splice.sections(["<!-- bench:a begin -->\n", "x\n"])


if __name__ == "__main__":
    unittest.main()

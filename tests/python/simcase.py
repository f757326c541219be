"""A unittest base for tests on the simulated camera: a scenario per test
(MORVAX_SIM_SCENARIO, read by C_InitMORVAXResource), no waiting, and the
journal of the calls that reached the SDK."""

import json
import os
import shutil
import struct
import tempfile
import unittest

STAMP = struct.Struct("<4sIIHHBBBBIII")  # see sim/morvax_sim.h
STAMP_FIELDS = ("magic", "frame_number", "exposure_us", "gain", "offset", "bin_x", "bin_y",
                "bits", "channels", "width", "height", "hash")

# A small chip keeps the tests fast; the default chip is used where it matters.
SMALL_CHIP = {"image_width": 320, "image_height": 240}


def fnv1a(data):
    value = 0x811C9DC5
    for byte in data:
        value = ((value ^ byte) * 0x01000193) & 0xFFFFFFFF
    return value


def stamp_of(raw):
    """The stamp in a frame's first bytes, as a dict; its hash checked."""
    raw = bytes(raw[:STAMP.size])
    fields = dict(zip(STAMP_FIELDS, STAMP.unpack(raw)))
    if fields["magic"] != b"MVXS" or fields["hash"] != fnv1a(raw[:28]):
        raise AssertionError("no intact stamp in %r" % raw)
    return fields


class SimCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="morvax_py_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.journal_path = os.path.join(self.tmp, "journal.jsonl")
        previous = os.environ.get("MORVAX_SIM_SCENARIO")
        self.addCleanup(self._restore, previous)
        self.scenario()

    @staticmethod
    def _restore(previous):
        if previous is None:
            os.environ.pop("MORVAX_SIM_SCENARIO", None)
        else:
            os.environ["MORVAX_SIM_SCENARIO"] = previous

    def scenario(self, **keys):
        """Writes this test's scenario: no waiting, a journal, and `keys`."""
        content = {"time_scale": 0, "journal": self.journal_path}
        content.update(keys)
        path = os.path.join(self.tmp, "scenario.json")
        with open(path, "w") as f:
            json.dump(content, f)
        os.environ["MORVAX_SIM_SCENARIO"] = path
        return path

    def journal(self):
        with open(self.journal_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def journal_ops(self):
        return [entry["op"] for entry in self.journal()]

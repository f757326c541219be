"""A unittest base for tests on the simulated camera: a scenario per test
(MORVAX_SIM_SCENARIO, read by C_InitMORVAXResource), no waiting, and the
journal of the calls that reached the SDK."""

import json
import os
import shutil
import struct
import subprocess
import sys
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


def run_interrupted(tmp, code, args=(), after_output="", after_seconds=0.0, timeout=60.0):
    """Runs `code` in a child Python through the project's process runner
    (morvax_run), sending it SIGINT once `after_output` has appeared on its
    output and `after_seconds` more have passed. Returns (the runner's
    result as a dict, the child's last line of output parsed as JSON)."""
    script = os.path.join(tmp, "child.py")
    with open(script, "w") as f:
        f.write(code)
    result_path = os.path.join(tmp, "run.json")
    command = [os.environ["MORVAX_RUN"], "--timeout", str(timeout),
               "--signal", "INT", "--after-output", after_output,
               "--after-seconds", str(after_seconds), "--result", result_path,
               "--", sys.executable, script, *args]
    # The runner's own output is not what is checked: the result file holds
    # the child's.
    subprocess.run(command, capture_output=True, check=False)
    with open(result_path) as f:
        result = json.load(f)
    lines = result["out"].strip().splitlines()
    try:
        last = json.loads(lines[-1]) if lines else None
    except ValueError:
        last = None
    return result, last

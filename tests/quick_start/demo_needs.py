"""The quick start's demo command installs only what the demos' build needs.

Configures the repository as the `demos` preset does (its cache variables,
read from CMakePresets.json) into a folder of its own, with CMake's trace,
and checks that every package and program the configuration looks for is
one that `install-deps.sh --demos` installs (or that every Debian system
has), and that the packages it installs are all needed.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CMAKE = os.environ.get("CMAKE", "cmake")

# What a find_package or find_program of the configuration needs installed:
# a Debian package, or None for what every Debian system has.
NEEDS = {
    "Threads": None,                    # libc
    "gzip": None,                       # essential
    "nlohmann_json": "nlohmann-json3-dev",
}
# Always needed to configure and build at all.
TOOLCHAIN = {"build-essential", "cmake"}

FIND = re.compile(
    r"^(\S+)\(\d+\):\s+(find_package|find_program|morvax_require_package|pkg_check_modules)"
    r"\((.*)\)\s*$")


def demos_preset():
    with open(os.path.join(SOURCE, "CMakePresets.json")) as f:
        presets = json.load(f)["configurePresets"]
    return next(p for p in presets if p["name"] == "demos")


def demo_packages():
    out = subprocess.run(["sh", os.path.join(SOURCE, "scripts", "install-deps.sh"),
                          "--list-demos"], check=True, capture_output=True, text=True).stdout
    return set(out.split())


def looked_for(trace):
    """The names the project's own find calls looked for (CMake's own, for
    the compilers and binutils, are the toolchain's)."""
    names = set()
    for line in trace.splitlines():
        m = FIND.match(line)
        if not m or not os.path.abspath(m.group(1)).startswith(SOURCE + os.sep):
            continue
        kind, args = m.group(2), m.group(3).split()
        if kind == "find_program":
            names.add(args[args.index("NAMES") + 1] if "NAMES" in args else args[1])
        elif kind == "pkg_check_modules":
            names.add(args[-1])
        else:
            names.add(args[0])
    return names


class DemoCommand(unittest.TestCase):
    def test_installs_what_the_demos_build_looks_for_and_nothing_more(self):
        preset = demos_preset()
        with tempfile.TemporaryDirectory() as build:
            args = [CMAKE, "-S", SOURCE, "-B", build, "--trace-expand"]
            args += [f"-D{k}={v}" for k, v in preset["cacheVariables"].items()]
            run = subprocess.run(args, capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            names = looked_for(run.stderr)
        self.assertIn("nlohmann_json", names, "the trace was not read")
        unknown = names - NEEDS.keys()
        self.assertEqual(unknown, set(),
                         "the demos' configuration looks for these; say which Debian package "
                         "has each (NEEDS) and install it with --demos")
        needed = {NEEDS[n] for n in names if NEEDS[n]} | TOOLCHAIN
        self.assertEqual(demo_packages(), needed)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])

"""The Windows build's wheel (win_amd64), read on the build machine, since
no Windows Python runs here: its name and tags, every file of the package
with morvax_wrapper.dll and morvax.dll beside the modules and nothing for
another platform, the DLLs being what the wrapper imports, and the loader
of the unpacked wheel choosing the DLL beside it with its folder on the
DLL search path (sys.platform, os.add_dll_directory and ctypes.CDLL
faked)."""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import pefile

LOADER = r"""
import ctypes, json, os, sys, types
events = []
os.add_dll_directory = lambda folder: events.append(["add_dll_directory", folder]) or object()
ctypes.CDLL = lambda path, *a, **k: events.append(["CDLL", path]) or types.SimpleNamespace()
from morvax_wrapper import _loader
sys.platform = "win32"
_loader.declare = lambda library: library
os.environ.pop(_loader.LIBRARY_ENV, None)
_loader.load()
print(json.dumps({"package": os.path.dirname(_loader.__file__), "events": events}))
"""


def installed_name(name):
    """Where pip puts a wheel member: files under <name>.data/purelib or
    platlib go to the site folder itself, as the root's do."""
    return re.sub(r"^[^/]+\.data/(purelib|platlib)/", "", name)


def install(wheel, folder):
    """The wheel's files laid out as pip installs them into `folder`."""
    for info in wheel.infolist():
        target = os.path.join(folder, installed_name(info.filename))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(wheel.read(info))


class WindowsWheel(unittest.TestCase):
    def setUp(self):
        wheels = glob.glob(os.path.join(os.environ["MORVAX_PYTHON_WHEEL_DIR"], "*.whl"))
        self.assertEqual(len(wheels), 1, wheels)
        self.wheel = wheels[0]
        self.tmp = tempfile.mkdtemp(prefix="morvax_winwheel_")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_name_tags_and_files(self):
        version = os.environ["EXPECTED_VERSION"]
        self.assertEqual(os.path.basename(self.wheel),
                         "morvax_wrapper-%s-py3-none-win_amd64.whl" % version)
        with zipfile.ZipFile(self.wheel) as wheel:
            members = wheel.namelist()
            names = {installed_name(name) for name in members}
            info = "morvax_wrapper-%s.dist-info/" % version
            tags = wheel.read(info + "WHEEL").decode()
            metadata = wheel.read(info + "METADATA").decode()
            record = wheel.read(info + "RECORD").decode()
            location = wheel.read(next(m for m in members
                                       if m.endswith("morvax_wrapper/_location.py"))).decode()
        self.assertIn("Tag: py3-none-win_amd64", tags)
        self.assertIn("Root-Is-Purelib: false", tags)
        self.assertIn("Operating System :: Microsoft :: Windows", metadata)
        package = {name[len("morvax_wrapper/"):] for name in names
                   if name.startswith("morvax_wrapper/")}
        expected = set(os.environ["PACKAGE_FILES"].split(",")) | {
            "_location.py", "morvax_wrapper.dll", "morvax.dll"}
        self.assertEqual(package, expected)
        self.assertEqual({n for n in names if not n.startswith(("morvax_wrapper/", info))},
                         set())
        for name in set(members) - {info + "RECORD"}:
            self.assertIn(name + ",", record)
        values = {}
        exec(location, values)
        self.assertEqual((values["LIBRARY_DIR"], values["LIBRARY_NAME"]),
                         (".", "morvax_wrapper.dll"))

    def test_the_wrapper_imports_the_sdk_beside_it(self):
        with zipfile.ZipFile(self.wheel) as wheel:
            install(wheel, self.tmp)
        folder = os.path.join(self.tmp, "morvax_wrapper")
        wrapper = pefile.PE(os.path.join(folder, "morvax_wrapper.dll"))
        sdk = pefile.PE(os.path.join(folder, "morvax.dll"))
        self.assertEqual(wrapper.FILE_HEADER.Machine,
                         pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"])
        imported = [entry.dll.decode().lower() for entry in wrapper.DIRECTORY_ENTRY_IMPORT]
        self.assertEqual(imported, ["morvax.dll"])
        exported = {e.name.decode() for e in sdk.DIRECTORY_ENTRY_EXPORT.symbols}
        needed = {i.name.decode() for i in wrapper.DIRECTORY_ENTRY_IMPORT[0].imports}
        self.assertLessEqual(needed, exported)

    def test_the_loader_takes_the_dll_beside_it_and_adds_its_folder(self):
        with zipfile.ZipFile(self.wheel) as wheel:
            install(wheel, self.tmp)
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        env["PYTHONPATH"] = self.tmp
        run = subprocess.run([sys.executable, "-c", LOADER], capture_output=True, text=True,
                             env=env, cwd=self.tmp, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        result = json.loads(run.stdout)
        package = os.path.join(self.tmp, "morvax_wrapper")
        self.assertEqual(os.path.realpath(result["package"]), os.path.realpath(package))
        self.assertEqual(result["events"], [
            ["add_dll_directory", result["package"]],
            ["CDLL", os.path.join(result["package"], "morvax_wrapper.dll")]])


if __name__ == "__main__":
    unittest.main()

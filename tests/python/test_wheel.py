"""The built wheel, installed with the README's commands into fresh virtual
environments (with and without Debian's numpy), runs on the simulated
camera from outside the repository with no setting: no
MORVAX_WRAPPER_LIBRARY, LD_LIBRARY_PATH, PYTHONPATH or scenario."""

import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
WHEEL_DIR_IN_README = "build/python/dist"

CODE = r"""
import json, os, sys
import morvax_wrapper as mw
with mw.Sdk() as sdk, sdk.open(0) as camera:
    camera.configure(exposure_us=1000)
    frame = camera.single_frame()
    raw = bytes(memoryview(frame.pixels).cast("B")[:4])
with open("/proc/self/maps") as maps:  # the SDK library the wrapper bound
    sdk = sorted({line.split()[-1] for line in maps if line.rstrip().endswith("/libmorvax.so")})
print(json.dumps({"sdk": sdk, "package": mw.__file__, "library": mw.load()._name,
                  "version": mw.__version__, "size": [frame.width, frame.height],
                  "pixels": type(frame.pixels).__name__, "magic": raw.decode("latin-1")}))
"""


def readme_install_commands():
    """The README's two lines that make the virtual environment and install
    the wheel into it."""
    with open(README, encoding="utf-8") as f:
        lines = [line.strip() for line in f]
    make = [line for line in lines if " -m venv " in line and "$VENV" in line]
    install = [line for line in lines if "pip\" install --no-index" in line]
    if len(make) != 1 or len(install) != 1:
        raise AssertionError("README: expected one venv line and one pip install line, found "
                             "%r and %r" % (make, install))
    return make[0], install[0]


class FreshVirtualEnvironment(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="morvax_wheel_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        wheels = glob.glob(os.path.join(os.environ["MORVAX_PYTHON_WHEEL_DIR"], "*.whl"))
        self.assertEqual(len(wheels), 1, wheels)
        self.wheel = wheels[0]

    def environment(self, venv):
        env = {k: v for k, v in os.environ.items()
               if k not in ("MORVAX_WRAPPER_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH",
                            "MORVAX_SIM_SCENARIO", "PYTHONHOME")}
        env["VENV"] = venv
        env["PIP_NO_INDEX"] = "1"
        env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
        return env

    def test_the_readme_commands_install_a_package_that_takes_a_frame(self):
        make, install = readme_install_commands()
        install = install.replace(WHEEL_DIR_IN_README, os.path.dirname(self.wheel))
        make = make.replace("python3 ", sys.executable + " ", 1)
        cases = [("with Debian's numpy", make, "ndarray"),
                 ("without numpy", make.replace(" --system-site-packages", ""), "memoryview")]
        for name, make_command, pixels in cases:
            with self.subTest(name):
                venv = os.path.join(self.tmp, name.replace(" ", "_").replace("'", ""))
                env = self.environment(venv)
                for command in (make_command, install):
                    run = subprocess.run(["sh", "-c", command], cwd=self.tmp, env=env,
                                         capture_output=True, text=True, timeout=240)
                    self.assertEqual(run.returncode, 0, "%s\n%s%s" % (command, run.stdout,
                                                                      run.stderr))
                work = os.path.join(self.tmp, "elsewhere")
                os.makedirs(work, exist_ok=True)
                run = subprocess.run([os.path.join(venv, "bin", "python"), "-c", CODE], cwd=work,
                                     env=env, capture_output=True, text=True, timeout=120)
                self.assertEqual(run.returncode, 0, run.stderr)
                result = json.loads(run.stdout)
                real_venv = os.path.realpath(venv)
                self.assertTrue(os.path.realpath(result["package"]).startswith(real_venv),
                                result["package"])
                self.assertTrue(os.path.realpath(result["library"]).startswith(real_venv),
                                result["library"])
                self.assertEqual(result["version"], os.environ["EXPECTED_VERSION"])
                self.assertEqual(result["size"], [3072, 2048])
                self.assertEqual(result["pixels"], pixels)
                self.assertEqual(result["magic"], "MVXS")
                # The SDK the wrapper bound is the one inside the package.
                self.assertEqual([os.path.realpath(p) for p in result["sdk"]],
                                 [os.path.join(os.path.dirname(os.path.realpath(
                                     result["library"])), "libmorvax.so")])


if __name__ == "__main__":
    unittest.main()

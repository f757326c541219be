"""The README's C# recipe, run as it stands: its shell lines (copy the files
it lists out of the build tree, build the example, run it under mono) and
its C# example, in a temporary folder where `build` is the build tree, with
LD_LIBRARY_PATH and MONO_PATH unset and the simulated camera at time scale 0.

    check_readme_layout.py README.md BUILD_DIR
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

README, BUILD_DIR = sys.argv[1:3]
del sys.argv[1:3]

# The recipe starts with this line (an indented block of shell lines).
FIRST_LINE = "mkdir app && cp build/lib/Morvax.Wrapper.dll"


def recipe(text):
    """The shell lines of the indented block that starts with FIRST_LINE."""
    lines = text.splitlines()
    for at, line in enumerate(lines):
        if line.startswith("    " + FIRST_LINE):
            block = []
            for line in lines[at:]:
                if not line.startswith("    "):
                    break
                block.append(line[4:])
            return "\n".join(block) + "\n"
    raise AssertionError("the README has no recipe starting with " + FIRST_LINE)


def example(text):
    found = re.findall(r"^```csharp\n(.*?)^```$", text, re.S | re.M)
    if len(found) != 1:
        raise AssertionError("the README has %d C# examples, not one" % len(found))
    return found[0]


class ReadmeLayout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(README, encoding="utf-8") as source:
            cls.text = source.read()

    def run_recipe(self, script):
        with tempfile.TemporaryDirectory() as folder:
            os.symlink(os.path.abspath(BUILD_DIR), os.path.join(folder, "build"))
            with open(os.path.join(folder, "app.cs"), "w", encoding="utf-8") as app:
                app.write(example(self.text))
            with open(os.path.join(folder, "scenario.json"), "w", encoding="utf-8") as scenario:
                scenario.write('{"time_scale": 0}\n')
            env = {k: v for k, v in os.environ.items()
                   if k not in ("LD_LIBRARY_PATH", "MONO_PATH")}
            env["MORVAX_SIM_SCENARIO"] = os.path.join(folder, "scenario.json")
            run = subprocess.run(["sh", "-e", "-c", script], cwd=folder, env=env,
                                 capture_output=True, text=True, timeout=120)
            copied = sorted(os.listdir(os.path.join(folder, "app")))
            links = [f for f in copied if os.path.islink(os.path.join(folder, "app", f))]
            return run, copied, links

    def test_the_recipe_runs_the_example(self):
        run, copied, links = self.run_recipe(recipe(self.text))
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.stdout, "3072 x 2048, 16 bits\n3 live frames of 3072 x 2048\n",
                         run.stderr)
        self.assertEqual(links, [], "the application's folder must hold files, not links")
        self.assertEqual(copied, ["Morvax.Wrapper.dll", "Morvax.Wrapper.dll.config", "app.exe",
                                  "libmorvax.so", "libmorvax_wrapper.so.1"])

    def test_the_listed_files_are_all_it_needs(self):
        # Each listed file left out in turn: the application must then fail,
        # so none is listed for nothing (and the run above used the copies).
        script = recipe(self.text)
        listed = re.findall(r"build/lib/(\S+)", script)
        self.assertEqual(len(listed), 4, script)
        for name in listed:
            with self.subTest(left_out=name):
                run, copied, _ = self.run_recipe(script.replace(" build/lib/" + name, "", 1))
                self.assertNotIn(name, copied)
                self.assertNotEqual(run.returncode, 0, run.stdout)


if __name__ == "__main__":
    unittest.main()

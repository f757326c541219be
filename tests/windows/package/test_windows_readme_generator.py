"""cmake/morvax_windows_readme.cmake on small templates and READMEs: the
sections it takes, the blocks it keeps and drops, and the mistakes in
either file it refuses.  Environment: CMAKE (the cmake program)."""

import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "cmake",
                      "morvax_windows_readme.cmake")

README = """# Project

<!-- windows-readme: first -->
Shared text; with a semicolon [and brackets].
<!-- /windows-readme: first -->

Linux only.

- a list item
  <!-- windows-readme: second -->
  indented, inside the item
  <!-- /windows-readme: second -->
"""
TEMPLATE = """<!-- The template's own note,
on two lines. -->
# For Windows @VERSION@

<!-- from README: first -->

<!-- if kept -->
Kept.
<!-- endif -->
<!-- if dropped -->
Dropped.
<!-- endif -->
Inline<!-- if dropped --> never<!-- endif --><!-- if kept --> here<!-- endif -->.
<!-- if kept -->
Outer<!-- if dropped --> not this<!-- endif --><!-- if other --> and inner<!-- endif -->.
<!-- endif -->
<!-- if dropped -->
<!-- if kept -->
Inside a dropped block.
<!-- endif -->
<!-- endif -->

<!-- from README: second -->
"""
EXPECTED = """# For Windows 2.3.4

Shared text; with a semicolon [and brackets].

Kept.
Inline here.
Outer and inner.

  indented, inside the item
"""

# (case, text of README.md, text of the template, what the failure says)
FAULTS = [
    ("a section README.md lacks", README.replace("first", "third"), TEMPLATE,
     'must hold the line "<!-- windows-readme: first -->'),
    ("a section marked twice", README + "<!-- windows-readme: first -->\nx\n", TEMPLATE,
     'must hold the line "<!-- windows-readme: first -->'),
    ("a section never closed", README.replace("<!-- /windows-readme: second -->", ""), TEMPLATE,
     'the section "second" has no "<!-- /windows-readme: second -->" of its own'),
    ("a section running into the next",
     README.replace("<!-- /windows-readme: first -->\n", "") + "<!-- /windows-readme: first -->\n",
     TEMPLATE, 'the section "first" has no "<!-- /windows-readme: first -->" of its own'),
    ("an if without its endif", README, TEMPLATE.replace("Dropped.\n<!-- endif -->", "Dropped."),
     '"<!-- if dropped -->" has no <!-- endif --> of its own'),
    ("an endif without its if", README, TEMPLATE + "<!-- endif -->\n",
     "an <!-- endif --> without its if"),
    ("a template without its note", README, TEMPLATE[TEMPLATE.index("# For"):],
     "does not begin with its note"),
]


class WindowsReadmeGeneratorTest(unittest.TestCase):
    def make(self, readme, template):
        folder = tempfile.mkdtemp(prefix="windows_readme_generator_")
        self.addCleanup(shutil.rmtree, folder)
        paths = {name: os.path.join(folder, name) for name in ("README.md", "template", "out")}
        for name, text in (("README.md", readme), ("template", template)):
            with open(paths[name], "w", encoding="utf-8") as f:
                f.write(text)
        run = subprocess.run([os.environ.get("CMAKE", "cmake"), "-DTEMPLATE=" + paths["template"],
                              "-DREADME=" + paths["README.md"], "-DOUTPUT=" + paths["out"],
                              "-DVERSION=2.3.4", "-DFEATURES=kept,other", "-P", SCRIPT],
                             capture_output=True, text=True, timeout=60)
        output = None
        if os.path.exists(paths["out"]):
            with open(paths["out"], encoding="utf-8") as f:
                output = f.read()
        return run, output

    def test_sections_blocks_and_version(self):
        run, output = self.make(README, TEMPLATE)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(output, EXPECTED)

    def test_mistakes_are_refused(self):
        for name, readme, template, message in FAULTS:
            with self.subTest(name):
                run, output = self.make(readme, template)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(message, " ".join(run.stderr.split()))
                self.assertIsNone(output)


if __name__ == "__main__":
    unittest.main()

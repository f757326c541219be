"""check_windows_readme.py on small made-up zips: a README that matches its
zip passes; each way of drifting apart is caught and named."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_windows_readme  # noqa: E402

FILES = ["README.md", "bin/a.dll", "bin/c.exe", "lib/cmake/x/one.cmake", "lib/cmake/x/two.cmake"]
README = """# The package

Some text, and `bin\\a.dll` in a sentence.

## Files

| file | what it is |
|---|---|
| `README.md` | this file |
| `bin/a.dll`, `bin/c.exe` | two of them in one row |
| `lib/cmake/x/` | a folder: every file in it |

## Next

The end.
"""

# (case, files added, text replaced: (old, new), the fault expected or None)
CASES = [
    ("matching", [], None, None),
    ("a file the table lacks", ["lib/python3/dist-packages/m/__init__.py"], None,
     "the zip holds lib/python3/dist-packages/m/__init__.py, which README.md's file table "
     "does not list"),
    ("a row taken out", [], ("`bin/a.dll`, ", ""),
     "the zip holds bin/a.dll, which README.md's file table does not list"),
    ("a row for a file not there", [], ("| `README.md` |", "| `README.md`, `bin/b.exe` |"),
     "README.md lists bin/b.exe, which the zip does not hold"),
    ("a folder row for an empty folder", [], ("| `lib/cmake/x/` |", "| `lib/cmake/x/`, `share/y/` |"),
     "README.md lists share/y/, but the zip has no file in it"),
    ("a row naming no path", [], ("## Next", "| the rest | all of it |\n\n## Next"),
     "README.md's file table has a row naming no file path: 'the rest'"),
    ("a Debian word", [], ("Some text", "On a fresh Debian machine"),
     "README.md line 3 speaks of Debian: 'Debian'"),
    ("a Linux library", [], ("The end.", "Or libmorvax.so beside it."),
     "speaks of a shared object"),
    ("a template marker left", [], ("The end.", "<!-- from README: msvc -->"),
     "speaks of a template marker"),
    ("no file table", [], ("## Files", "## Contents"), "README.md has no \"## Files\" section"),
]


class CheckWindowsReadmeTest(unittest.TestCase):
    def test_cases(self):
        for name, added, replace, expected in CASES:
            with self.subTest(name):
                top = tempfile.mkdtemp(prefix="windows_readme_")
                try:
                    text = README if replace is None else README.replace(*replace)
                    self.assertTrue(replace is None or text != README, "the case changes nothing")
                    for path in FILES + added:
                        os.makedirs(os.path.join(top, os.path.dirname(path)), exist_ok=True)
                        with open(os.path.join(top, path), "w", encoding="utf-8") as f:
                            f.write(text if path == "README.md" else "x")
                    faults = check_windows_readme.faults_of(top)
                    if expected is None:
                        self.assertEqual(faults, [])
                    else:
                        self.assertEqual(len(faults), 1, faults)
                        self.assertIn(expected, faults[0])
                finally:
                    shutil.rmtree(top)


if __name__ == "__main__":
    unittest.main()

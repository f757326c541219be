"""The Windows zip's README against the zip it is in.

    check_windows_readme.py PACKAGE_DIR

PACKAGE_DIR is the unpacked zip's top folder, README.md in it.  The
README's file table (its "## Files" section: the paths in each row's first
cell, a path ending in "/" standing for everything under that folder) must
name every file of the zip, and every path it names must be in the zip.
The README is for Windows users: no word of the Linux build or of its
packages, and no marker of the template left over.
"""

import os
import re
import sys

# What a Windows user's README never says, each with why it is there.
FORBIDDEN = [
    (r"\bDebian\b", "Debian"),
    (r"\bapt(-get)?\b", "apt"),
    (r"\bdpkg", "dpkg"),
    (r"\.deb\b", "a .deb package"),
    (r"\bLinux\b", "Linux"),
    (r"/usr/", "a system folder of Linux"),
    (r"\.so\b", "a shared object"),
    (r"dist-packages", "the Linux Python layout"),
    (r"LD_LIBRARY_PATH|ldconfig|\$ORIGIN", "the Linux library search"),
    (r"\bsudo\b", "sudo"),
    (r"\bmono\b", "mono"),
    (r"\bwine\b", "wine"),
    (r"build-windows|\bbuild/", "the build tree"),
    (r"<!--[^\n]*|-->", "a template marker"),
]


def file_rows(text):
    """The paths the "## Files" table names."""
    match = re.search(r"^## Files\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    if not match:
        return None
    paths = []
    for line in match.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not line.startswith("|") or len(cells) < 2 or set(cells[0]) <= set("-: "):
            continue
        if cells[0] == "file":
            continue
        named = re.findall(r"`([^`]+)`", cells[0])
        if not named:
            paths.append(cells[0])  # reported: a row that names no file
        paths.extend(named)
    return paths


def package_files(top):
    found = []
    for folder, _, names in os.walk(top):
        for name in names:
            found.append(os.path.relpath(os.path.join(folder, name), top).replace(os.sep, "/"))
    return sorted(found)


def faults_of(top):
    readme = os.path.join(top, "README.md")
    if not os.path.isfile(readme):
        return ["the zip holds no README.md"]
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    faults = []
    for pattern, what in FORBIDDEN:
        for m in re.finditer(pattern, text):
            line = text.count("\n", 0, m.start()) + 1
            faults.append("README.md line %d speaks of %s: %r" % (line, what, m.group(0)))
    rows = file_rows(text)
    if rows is None:
        return faults + ["README.md has no \"## Files\" section"]
    files = package_files(top)
    for path in rows:
        if not re.fullmatch(r"[A-Za-z0-9_.+-]+(/[A-Za-z0-9_.+-]+)*/?", path):
            faults.append("README.md's file table has a row naming no file path: %r" % path)
        elif path.endswith("/"):
            if not any(f.startswith(path) for f in files):
                faults.append("README.md lists %s, but the zip has no file in it" % path)
        elif path not in files:
            faults.append("README.md lists %s, which the zip does not hold" % path)
    for f in files:
        if f not in rows and not any(p.endswith("/") and f.startswith(p) for p in rows):
            faults.append("the zip holds %s, which README.md's file table does not list" % f)
    return faults


def main():
    faults = faults_of(sys.argv[1])
    for fault in faults:
        print(fault)
    if faults:
        sys.exit(1)
    print("README.md lists the zip's files, and only those")


if __name__ == "__main__":
    main()

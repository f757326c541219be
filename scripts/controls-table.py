#!/usr/bin/env python3
"""The README's table of controls, written from the contract's list (the
"controls" of the export table's description, morvax_exports.json).

    controls-table.py DESCRIPTION.json README.md          rewrites the table
    controls-table.py --check DESCRIPTION.json README.md  fails if it differs

The table stands between the README's lines <!-- controls-table --> and
<!-- /controls-table -->; the build's target `controls_table` runs the
first form, the test `readme_controls_table` the second.
"""

import json
import sys

BEGIN, END = "<!-- controls-table -->\n", "<!-- /controls-table -->\n"


def shown(value):
    """A limit as a reader writes it: 3600000000, 0.1, -50."""
    return str(int(value)) if float(value).is_integer() else repr(float(value))


def table(description):
    lines = ["| control | key | identifier | export | range | start | |\n",
             "|---|---|---|---|---|---|---|\n"]
    for c in description["controls"]:
        unit = " " + c["unit"] if c["unit"] else ""
        notes = [note for flag, note in (("whole_steps", "whole steps"), ("read_only", "read only"),
                                         ("colour_only", "colour only")) if c[flag]]
        exports = ", ".join("`%s`" % e for e in c["exports"])
        lines.append("| %s | `%s` | %d | %s | %s to %s%s | %s | %s |\n" % (
            c["name"], c["key"], c["control"], exports, shown(c["min"]), shown(c["max"]), unit,
            shown(c["initial"]), ", ".join(notes)))
    return "".join(lines)


def main():
    args = sys.argv[1:]
    check = args[:1] == ["--check"]
    if check:
        args = args[1:]
    if len(args) != 2:
        sys.exit(__doc__)
    with open(args[0], encoding="utf-8") as f:
        description = json.load(f)
    with open(args[1], encoding="utf-8", newline="") as f:
        readme = f.read()
    begin, end = readme.find(BEGIN), readme.find(END)
    if begin < 0 or end < begin:
        sys.exit("controls-table.py: %s has no %s...%s" % (args[1], BEGIN.strip(), END.strip()))
    begin += len(BEGIN)
    wanted = readme[:begin] + table(description) + readme[end:]
    if wanted == readme:
        return
    if check:
        sys.exit("controls-table.py: the table of controls in %s is not the contract's: "
                 "run `cmake --build <build folder> --target controls_table`" % args[1])
    with open(args[1], "w", encoding="utf-8", newline="") as f:
        f.write(wanted)


if __name__ == "__main__":
    main()

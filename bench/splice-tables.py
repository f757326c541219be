"""Writes the figures of a benchmark run into BENCHMARKS.md.

    splice-tables.py RUN_OUTPUT BENCHMARKS.md

A benchmark prints each table of figures between two marker lines,

    <!-- bench:NAME begin -->
        ... the table, as Markdown (an indented block shows as printed) ...
    <!-- bench:NAME end -->

and BENCHMARKS.md holds the same two lines where the table belongs: the
lines between them are replaced by the run's. A table that BENCHMARKS.md has
no place for yet is added at its end under its name (move the markers where
they belong); a place the run printed nothing for is kept as it was, and
named on standard error.
"""
import re
import sys

MARKER = re.compile(r"^<!-- bench:([A-Za-z0-9_.-]+) (begin|end) -->$")


def sections(lines):
    """{name: [lines]} of the marked sections, in order; malformed markers raise."""
    found, name, body = {}, None, []
    for number, line in enumerate(lines, 1):
        m = MARKER.match(line.rstrip("\n"))
        if not m:
            if name is not None:
                body.append(line)
            continue
        if m.group(2) == "begin":
            if name is not None:
                raise SystemExit("line %d: %s begins inside %s" % (number, m.group(1), name))
            name, body = m.group(1), []
        else:
            if m.group(1) != name:
                raise SystemExit("line %d: end of %s, not of %s" % (number, m.group(1), name))
            found[name] = body
            name = None
    if name is not None:
        raise SystemExit("section %s never ends" % name)
    return found


def splice(run_lines, doc_lines):
    tables = sections(run_lines)
    out, skipping, placed = [], None, set()
    for line in doc_lines:
        m = MARKER.match(line.rstrip("\n"))
        if m and m.group(2) == "begin":
            out.append(line)
            if m.group(1) in tables:
                out += tables[m.group(1)]
                skipping = m.group(1)
                placed.add(skipping)
            continue
        if m and m.group(2) == "end":
            skipping = None
        if skipping is None:
            out.append(line)
    for name, body in tables.items():
        if name not in placed:
            out += ["\n", "### %s\n" % name, "\n", "<!-- bench:%s begin -->\n" % name]
            out += body + ["<!-- bench:%s end -->\n" % name]
    missing = [name for name in sections(doc_lines) if name not in tables]
    return out, missing


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    with open(sys.argv[1]) as f:
        run_lines = [l if l.endswith("\n") else l + "\n" for l in f]
    with open(sys.argv[2]) as f:
        doc_lines = f.readlines()
    out, missing = splice(run_lines, doc_lines)
    with open(sys.argv[2], "w") as f:
        f.writelines(out)
    for name in missing:
        print("splice-tables: the run printed no %s table; BENCHMARKS.md keeps the old one" % name,
              file=sys.stderr)


if __name__ == "__main__":
    main()

"""The mosaic a raw colour frame holds, found in its own pixels, and the
cases of binning and origin every program's test reads
(tests/data/mosaic_cases.json)."""

import json
import os

import numpy

CASES_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data",
                          "mosaic_cases.json")


def mosaic_cases():
    """(region size [w, h], the cases)."""
    with open(CASES_PATH) as f:
        table = json.load(f)
    return table["size"], table["cases"]


def site_medians(data):
    """The medians of the four sites of 2x2 cells of `data` ([y][x]), in
    pattern order: (0, 0), (1, 0), (0, 1), (1, 1)."""
    data = numpy.asarray(data, dtype=float)
    return [float(numpy.median(data[k // 2::2, k % 2::2])) for k in range(4)]


def pattern_of_pixels(data):
    """The pattern ("RGGB", ...) the frame starts with, by its sky: the
    faintest site red, the brightest two green; None when the sites do not
    show three colours apart (a frame whose cells mix them: grey)."""
    medians = site_medians(data)
    order = sorted(range(4), key=lambda k: medians[k])
    red, blue, greens = order[0], order[1], order[2:]
    # Red, blue and green apart (the sky's are 0.6 : 0.78 : 1 above black),
    # the two greens together.
    spread = medians[order[3]] - medians[red]
    if spread <= 0 or medians[blue] - medians[red] < 0.2 * spread or \
            medians[greens[0]] - medians[blue] < 0.2 * spread or \
            medians[greens[1]] - medians[greens[0]] > 0.25 * spread:
        return None
    letters = ["G"] * 4
    letters[red], letters[blue] = "R", "B"
    return "".join(letters)

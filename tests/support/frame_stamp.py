"""The simulated camera's 32-byte frame stamp (sim/SCENARIO.md), read back
by the tests that see a frame's bytes through a program: the INDI driver's
and the Alpaca server's."""

import struct


def parse_stamp(raw):
    """The simulator's 32-byte stamp at the start of a frame's bytes."""
    (magic, number, exposure, gain, offset, bin_x, bin_y, bits, channels, width, height,
     digest) = struct.unpack("<4sIIHHBBBBIII", raw[:32])
    h = 0x811C9DC5
    for b in raw[:28]:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return dict(magic=magic, number=number, exposure=exposure, gain=gain, offset=offset,
                bin_x=bin_x, bin_y=bin_y, bits=bits, channels=channels, width=width,
                height=height, hash_ok=(h == digest))

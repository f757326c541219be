"""SER files as INDI's recorder writes them: a 178-byte header, the frames,
then (once closed) a trailer of one 8-byte timestamp a frame. Read back by
the INDI driver's tests and the failure sweep."""

import os
import struct

HEADER_BYTES = 178
STAMP_BYTES = 8


def ser_frames(path):
    """File id, frame count, width, height, depth, file size and frame size
    of a SER file, from its header."""
    with open(path, "rb") as f:
        header = f.read(HEADER_BYTES)
        size = os.fstat(f.fileno()).st_size
    if len(header) < HEADER_BYTES:
        raise ValueError("%s: %d bytes, no whole SER header" % (path, len(header)))
    file_id = header[:14]
    color, endian, width, height, depth, count = struct.unpack("<iiiiii", header[18:42])
    frame_bytes = width * height * (2 if depth > 8 else 1)
    return file_id, count, width, height, depth, size, frame_bytes


def ser_counts(path):
    """The header's frame count, the frames the file holds and the bytes
    after the header (a trailer of a timestamp a frame may follow)."""
    _, count, _, _, _, size, frame_bytes = ser_frames(path)
    body = size - HEADER_BYTES
    held = body // frame_bytes if frame_bytes > 0 else 0
    if count and body == count * (frame_bytes + STAMP_BYTES):
        held = count  # whole frames and a timestamp each
    return count, held, body


def ser_problems(folder):
    """SER files must be whole: the header's frame count is the frames the
    file holds, and its size the header, those frames and, if any, one
    timestamp a frame."""
    problems = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".ser"):
            continue
        path = os.path.join(folder, name)
        try:
            _, count, width, height, _, size, frame_bytes = ser_frames(path)
        except ValueError as e:
            problems.append(str(e).replace(path, name))
            continue
        if count < 0 or frame_bytes <= 0:
            problems.append("%s: a header of %d frames of %d x %d" % (name, count, width, height))
            continue
        body = size - HEADER_BYTES
        if body not in (count * frame_bytes, count * (frame_bytes + STAMP_BYTES)):
            problems.append("%s: the header says %d frame(s) of %d bytes, the file holds %d bytes "
                            "after it (%d frame(s) and %d bytes)" %
                            (name, count, frame_bytes, body, body // frame_bytes,
                             body % frame_bytes))
    return problems


def ser_timestamps(path):
    """The trailer's timestamps, one a frame, as microseconds since 1970 UTC
    (the file counts 100 ns ticks since 0001-01-01); empty with no trailer."""
    _, count, _, _, _, size, frame_bytes = ser_frames(path)
    trailer = HEADER_BYTES + count * frame_bytes
    if count <= 0 or size != trailer + count * STAMP_BYTES:
        return []
    with open(path, "rb") as f:
        f.seek(trailer)
        ticks = struct.unpack("<%dQ" % count, f.read(count * STAMP_BYTES))
    unix_epoch_ticks = 621355968000000000
    return [(t - unix_epoch_ticks) // 10 for t in ticks]

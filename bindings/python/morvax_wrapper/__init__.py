"""Python binding of morvax_wrapper, the flat C interface to the morvax
camera SDK.

    import morvax_wrapper as mw

    with mw.Sdk() as sdk, sdk.open(0) as camera:
        camera.configure(bits=16, exposure_us=50000, gain=50, offset=50)
        frame = camera.single_frame()          # frame.pixels: numpy (h, w) uint16

The library is found through $MORVAX_WRAPPER_LIBRARY (the path of the
library file), else beside the build or installed tree the package came
with, else by name on the system's search path.  `load()` gives the raw
ctypes functions (every export, declared from the library's export table),
which return status codes and raise nothing; the classes raise MorvaxError
for a non-zero status.  numpy is optional: without it frames are memoryviews.
"""

from ._loader import (LIBRARY_ENV, STREAM_LIVE, STREAM_SINGLE_FRAME, TEXT_BUFFER_SIZE,
                      Parameter, Signature, library_candidates, load, signatures)
from ._camera import (Area, Camera, ChipInfo, Frame, FrameGeometryError, MorvaxError, Sdk,
                      StreamMode, check)

__all__ = [
    "Area", "Camera", "ChipInfo", "Frame", "FrameGeometryError", "LIBRARY_ENV", "MorvaxError",
    "Parameter", "STREAM_LIVE", "STREAM_SINGLE_FRAME", "Sdk", "Signature", "StreamMode",
    "TEXT_BUFFER_SIZE", "check", "library_candidates", "load", "signatures",
]

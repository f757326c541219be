"""Python binding of morvax_wrapper, the flat C interface to the morvax
camera SDK.

    import morvax_wrapper as mw

    with mw.Sdk() as sdk, sdk.open(0) as camera:
        camera.configure(bits=16, exposure_us=50000, gain=50, offset=50)
        frame = camera.single_frame()          # frame.pixels: numpy (h, w) uint16

The library is found through $MORVAX_WRAPPER_LIBRARY (the path of the
library file), else inside the package (an installed wheel carries the
wrapper and, beside it, the SDK library it binds to) or beside the build
tree the package came with, else by name on the system's search path.
`load()` gives the raw ctypes functions (every export, declared from
the library's export table), which return status codes and raise nothing; the
classes check every argument against its C type, raise MorvaxError for a
non-zero status, wait for frames without spinning and stop what they
started on Ctrl-C. numpy is optional: without it frames are memoryviews.
"""

from ._version import __version__
from ._loader import (LIBRARY_ENV, RESULT_KINDS, STREAM_LIVE, STREAM_SINGLE_FRAME,
                      TEXT_BUFFER_SIZE, Control, Parameter, Signature, controls,
                      library_candidates, load, signatures)
from ._errors import (FrameGeometryError, FramePoolExhausted, MorvaxDisconnectedError,
                      MorvaxError, MorvaxStateError, MorvaxTimeoutError, check, status_name)
from ._frames import DEFAULT_FRAME_BUFFERS, Frame
from ._settings import Area, ChipInfo, StreamMode
from ._timing import FrameTime
from ._camera import Camera
from ._sdk import Sdk

__all__ = [
    "Area", "Camera", "ChipInfo", "Control", "DEFAULT_FRAME_BUFFERS", "Frame", "FrameGeometryError", "FrameTime",
    "FramePoolExhausted", "LIBRARY_ENV", "MorvaxDisconnectedError", "MorvaxError", "MorvaxStateError", "MorvaxTimeoutError",
    "Parameter", "RESULT_KINDS", "STREAM_LIVE", "STREAM_SINGLE_FRAME", "Sdk", "Signature", "StreamMode",
    "TEXT_BUFFER_SIZE", "__version__", "check", "controls", "library_candidates", "load", "signatures",
    "status_name",
]

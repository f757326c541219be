"""The package's exceptions and the check of a status code."""

from typing import Optional

try:
    from ._statuses import SIMULATOR_STATUSES
except ImportError:  # built without the simulated camera
    SIMULATOR_STATUSES = {}


def status_name(status: Optional[int]) -> Optional[str]:
    """The simulated camera's name of `status` ("OUT_OF_ORDER" for 4), or
    None. A real SDK's codes are its own: the name is a hint, not a fact."""
    return SIMULATOR_STATUSES.get(status) if status is not None else None


class MorvaxError(RuntimeError):
    """A call returned a non-zero status, or an open gave no camera.

    `operation` is the export called (or the package's method for errors of
    its own); `status` its 32-bit status code, or None when there is none (a
    null handle from C_OpenMORVAX, a frame size of 0, a wrong state)."""

    def __init__(self, operation: str, status: Optional[int], detail: Optional[str] = None):
        self.operation = operation
        self.status = status
        self.detail = detail
        text = operation
        if status is not None:
            text += " returned status %d (0x%08x)" % (status, status)
            name = status_name(status)
            if name:
                text += " [simulated camera: %s]" % name
        if detail:
            text += ": " + detail
        super().__init__(text)

    def __reduce__(self):
        return type(self), (self.operation, self.status, self.detail)


class MorvaxTimeoutError(MorvaxError, TimeoutError):
    """No frame came within the time asked for. `status` is the last read's
    status (None for a single frame the SDK was still exposing or reading);
    the exposure was cancelled, live capture keeps running."""


class MorvaxDisconnectedError(MorvaxError, ConnectionError):
    """The camera went from the bus: a call failed (`status`, None for a
    wait that ended) and a scan no longer lists its identifier, or it did
    not come back within reconnect()'s timeout. Camera.reconnect() opens it
    again and sets it as before."""


class MorvaxStateError(MorvaxError, ValueError):
    """A call the SDK or camera cannot take in its current state (SDK not
    started, camera closed or already open, live capture not running, ...).
    Nothing reached the camera; the message says what to call first."""

    def __init__(self, operation: str, detail: str):
        super().__init__(operation, None, detail)

    def __reduce__(self):
        return type(self), (self.operation, self.detail)


class FrameGeometryError(MorvaxError, ValueError):
    """A frame read reported a geometry other than the one asked for (the
    settings' width, height, bits per pixel and channels) or one the buffer
    cannot hold; no view of the bytes is made. `operation` is the read."""

    def __init__(self, operation: str, detail: str):
        super().__init__(operation, None, detail)

    def __reduce__(self):
        return type(self), (self.operation, self.detail)


class FramePoolExhausted(MorvaxError):
    """Every frame buffer of the camera's pool is held by a frame the caller
    keeps; no read was made (nothing is overwritten). Release frames
    (`frame.release()`, `with frame:`, or dropping them) or open the camera
    with a larger `frame_buffers`."""

    def __init__(self, operation: str, detail: str):
        super().__init__(operation, None, detail)

    def __reduce__(self):
        return type(self), (self.operation, self.detail)


def check(operation: str, status: int) -> int:
    """Raises MorvaxError for a non-zero status; returns 0 otherwise."""
    if status != 0:
        raise MorvaxError(operation, status)
    return status

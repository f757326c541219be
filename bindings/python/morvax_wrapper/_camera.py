"""An open camera: the Camera class, put together from one part per concern
(_settings: modes, region, parameters and chip; _buffers: frame-buffer
sizing and the pool; _single: single frames; _live: live capture), and
what must be undone for it, kept apart so that collection and exit can
undo it.

Threads: each Camera has one lock and every call through it takes that lock,
so calls from several threads are serialised, never interleaved; a single
frame's exposure and read run under it as one step. Two calls end a wait and
therefore get through while another thread waits: `cancel()` takes no lock
(it wakes the blocking single-frame read), and `stop_live()` and `close()`
first wake every live wait, which holds the lock only for each short read.
"""

import threading
import weakref
from typing import Any, Optional

from . import _fork, _loader
from ._buffers import FrameBuffers
from ._checks import checked_arguments, interrupts_held
from ._errors import MorvaxError, MorvaxStateError
from ._frames import DEFAULT_FRAME_BUFFERS, FramePool
from ._live import LiveCapture
from ._reconnect import Reconnect
from ._settings import _MODE_EXPORTS, Area, ChipInfo, Settings, StreamMode
from ._single import WAIT_STEP, SingleFrames
from ._timing import FrameTimer, host_clock_exit_us, host_clock_us

__all__ = ["Area", "Camera", "ChipInfo", "StreamMode"]

_SIGNATURES = {s.name: s for s in _loader.signatures()}


def inherited_camera(camera_id, parent):
    return ("camera %r was opened by process %d, which this process was forked from: a "
            "forked child cannot use its parent's camera (open cameras in a process that "
            "starts the SDK itself, e.g. multiprocessing's 'spawn' start method)"
            % (camera_id, parent))


class CameraState:
    """What runs on an open camera, as the binding knows it, and the undoing
    of it. Holds no reference to its Camera, so that a Camera dropped
    without close() is still stopped and closed when collected or at exit.
    In a child made by fork it holds nothing: the handle is the parent's
    (`inherited_from` is the parent's pid), and nothing is undone."""

    __slots__ = ("lib", "handle", "live", "exposing", "inherited_from", "__weakref__")

    def __init__(self, lib, handle):
        self.lib = lib
        self.handle = handle
        self.live = False
        self.exposing = False
        self.inherited_from = None
        _fork.track(self)

    def _forked(self, parent):
        if self.handle is not None:
            self.inherited_from = parent
            self.handle = None
            self.live = self.exposing = False

    def end(self):
        """Cancels an exposure, stops live capture and closes the camera;
        the first failure (a MorvaxError), or None."""
        handle = self.handle
        if handle is None:
            return None
        failure = None
        with interrupts_held():
            if self.exposing:
                self.lib.C_CancelMORVAXExposingAndReadout(handle)
                self.exposing = False
            if self.live:
                self.live = False
                status = self.lib.C_StopMORVAXLive(handle)
                if status != 0:
                    failure = MorvaxError("C_StopMORVAXLive", status)
            self.handle = None
            status = self.lib.C_CloseMORVAX(handle)
        if status != 0:
            failure = MorvaxError("C_CloseMORVAX", status)
        return failure


class Camera(Settings, FrameBuffers, SingleFrames, LiveCapture, Reconnect):
    """An open camera. A context manager: leaving the block stops live
    capture, cancels an exposure still running and closes the camera; so
    does its collection or the end of the program when it is dropped open.

    Methods raise MorvaxError for a non-zero status (MorvaxStateError when
    the call cannot be made in the camera's state, MorvaxTimeoutError when
    no frame came in time); integers are checked against their C type
    first (TypeError, OverflowError), so nothing out of range reaches the
    camera. `call()` reaches any per-camera export; `handle` and `Sdk.lib`
    give the raw calls, which return statuses and raise nothing.

    The settings made through this object read back as properties
    (`exposure_us`, `gain`, `offset`, `bits`, `binning`, `region`, ...):
    they are the values as set, since the SDK reads back nothing but the
    temperature; None for one not set since the camera was opened."""

    def __init__(self, lib, handle, camera_id, on_close=None,
                 frame_buffers: int = DEFAULT_FRAME_BUFFERS, index: Optional[int] = None,
                 state: Optional[CameraState] = None):
        self.lib = lib
        self._state = state if state is not None else CameraState(lib, handle)
        self._finalizer = weakref.finalize(self, self._state.end)
        self.camera_id = camera_id
        self.index = index
        self._on_close = on_close
        self.last_status = 0
        self._lock = threading.RLock()
        self._wake = threading.Event()  # set to end live waits (stop, close)
        self._pool = FramePool(frame_buffers)
        self._frames_read = 0
        self._exposed_us = None  # the exposure as set when the last one started
        self._timer = FrameTimer()  # when each frame's light fell
        Settings.__init__(self)
        LiveCapture.__init__(self)
        _fork.track(self)

    def _forked(self, parent):
        # A thread of the parent may have held these at the fork.
        self._lock = threading.RLock()
        self._pool._lock = threading.RLock()

    def __repr__(self) -> str:
        state = "closed"
        if self._state.inherited_from is not None and self._state.handle is None:
            state = "of process %d (this one was forked from it)" % self._state.inherited_from
        elif self._state.handle is not None:
            state = "open, handle 0x%x" % self._state.handle
            if self._state.live:
                state += ", live"
            elif self._state.exposing:
                state += ", exposing"
        return "<Camera %r %s>" % (self.camera_id, state)

    @property
    def handle(self) -> Optional[int]:
        """The SDK's camera handle (None once closed), for the raw calls."""
        return self._state.handle

    @property
    def is_open(self) -> bool:
        """True until close()."""
        return self._state.handle is not None

    @property
    def is_live(self) -> bool:
        """True while live capture started here runs."""
        return self._state.live

    def _require_handle(self, operation: str = "Camera"):
        handle = self._state.handle
        if handle is None:
            parent = self._state.inherited_from
            if parent is not None:
                raise MorvaxStateError(operation, inherited_camera(self.camera_id, parent))
            raise MorvaxStateError(operation, "camera %r is closed: open it again with Sdk.open()"
                                   % (self.camera_id,))
        return handle

    def close(self) -> None:
        """Stops live capture, cancels a running exposure and closes the
        camera; a second close does nothing. Safe from another thread while
        one waits for a frame: the wait ends first."""
        if self._state.handle is None:
            return
        # Another thread may hold the lock while it waits for a frame: end
        # that wait (again, should it begin only now) until the lock is ours.
        while True:
            self._wake.set()
            if self._state.exposing:
                self._cancel_quietly()
            if self._lock.acquire(timeout=WAIT_STEP):
                break
        try:
            if self._state.handle is None:
                return
            with interrupts_held():  # forgotten by the Sdk and closed, as one
                if self._on_close is not None:
                    self._on_close(self)
                failure = self._state.end()
            self.last_status = failure.status if failure is not None else 0
            if failure is not None:
                raise failure
        finally:
            self._lock.release()

    def __enter__(self) -> "Camera":
        return self

    def __exit__(self, kind, value, traceback) -> bool:
        try:
            self.close()
        except MorvaxError:
            if kind is None:
                raise
        return False

    def call(self, export: str, *args) -> Any:
        """Calls a per-camera export with the handle first. Every argument
        is checked first: integers against their C types, outputs against
        the type the SDK writes (a ctypes object of it, an array of them, or
        byref() of one), text buffers against the 40 bytes the SDK may
        write, frame buffers against frame_buffer_size(); nothing that does
        not fit reaches the SDK (ValueError, TypeError). Raises for a
        non-zero status, returns the result otherwise (a count or a value
        as it is)."""
        signature = _SIGNATURES.get(export)
        if signature is None or not signature.parameters or \
                signature.parameters[0].type != "MORVAX_HANDLE":
            raise ValueError("%r is no per-camera export" % (export,))
        function = getattr(self.lib, export)
        with self._lock:
            handle = self._require_handle(export)
            checked = checked_arguments(signature, args, self.frame_buffer_size)
            self._call_entry_us = host_clock_us()
            result = function(handle, *checked)
            self._call_exit_us = host_clock_exit_us()
            if _loader.RESULT_KINDS[export] == "status":
                self.last_status = result
                self._check_listed(export, result)
                self._track(export, checked)
                if export in _MODE_EXPORTS:
                    self._mode_changed(export)
        return result

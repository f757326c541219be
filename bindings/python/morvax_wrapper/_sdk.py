"""The SDK's resources: the Sdk class, and what must be undone for it when
it is dropped started, collected or left at exit."""

import contextlib
import ctypes
import threading
import weakref
from typing import List, Optional, Union

from . import _fork, _loader
from ._camera import Camera, CameraState
from ._checks import interrupts_held, text, text_buffer, u32
from ._errors import MorvaxError, MorvaxStateError, check
from ._frames import DEFAULT_FRAME_BUFFERS, check_pool_size

__all__ = ["Sdk"]

_active_sdk = None  # weak reference to the Sdk whose start() holds the SDK
_active_lock = threading.Lock()


def _new_active_lock(_parent):
    global _active_lock
    _active_lock = threading.Lock()  # a thread of the parent may have held it


_fork.on_fork(_new_active_lock)


def _inherited_sdk(parent):
    return ("the SDK was started by process %d, which this process was forked from: a forked "
            "child can neither use its parent's SDK nor start it again (start the SDK in a "
            "process of its own, e.g. with multiprocessing's 'spawn' start method)" % parent)


class SdkState:
    """Whether the SDK's resources are held, and the cameras open on them.
    Holds no reference to its Sdk, so that dropping a started Sdk still
    stops, closes and releases everything when it is collected or at exit.
    In a child made by fork it holds nothing (`inherited_from` is the
    parent's pid): the parent releases what it started."""

    __slots__ = ("lib", "started", "cameras", "inherited_from", "__weakref__")

    def __init__(self, lib):
        self.lib = lib
        self.started = False
        self.cameras: List[CameraState] = []
        self.inherited_from = None
        _fork.track(self)

    def _forked(self, parent):
        if self.started:
            self.inherited_from = parent
            self.started = False
            self.cameras.clear()  # each is told of the fork itself
            _fork.held_by_parent(parent)

    def end(self):
        """Ends every camera still open, then releases; the first failure
        (a MorvaxError), or None."""
        failures = [failure for failure in (camera.end() for camera in self.cameras)
                    if failure is not None]
        self.cameras.clear()
        if self.started:
            with interrupts_held():
                self.started = False
                status = self.lib.C_ReleaseMORVAXResource()
            if status != 0:
                failures.append(MorvaxError("C_ReleaseMORVAXResource", status))
        return failures[0] if failures else None


class Sdk:
    """The SDK's resources: C_InitMORVAXResource on entering the block,
    C_ReleaseMORVAXResource on leaving it (cameras still open are closed
    first); an Sdk dropped while started does the same when it is
    collected, or when the program ends. The SDK is one per process: one Sdk
    is started at a time. The Sdk keeps the cameras it opened until they are
    closed.

    `frame_buffers` is the pool size of the cameras it opens (see Frame)."""

    def __init__(self, library=None, frame_buffers: int = DEFAULT_FRAME_BUFFERS):
        self.lib = library if library is not None else _loader.load()
        self.frame_buffers = check_pool_size(frame_buffers)
        self._state = SdkState(self.lib)
        self._finalizer = weakref.finalize(self, self._state.end)
        self._cameras: List[Camera] = []
        self._count: Optional[int] = None  # cameras found by the last scan
        self._lock = threading.RLock()
        _fork.track(self)

    def _forked(self, _parent):
        self._lock = threading.RLock()  # a thread of the parent may have held it

    def __repr__(self) -> str:
        if self._state.inherited_from is not None:
            return "<Sdk of process %d (this one was forked from it)>" % self._state.inherited_from
        if not self._state.started:
            return "<Sdk not started>"
        open_ids = ", ".join(repr(c.camera_id) for c in self._cameras)
        scan = "not scanned" if self._count is None else "%d found" % self._count
        return "<Sdk started, cameras %s, open: %s>" % (scan, open_ids or "none")

    @property
    def started(self) -> bool:
        """True from start() to release()."""
        return self._state.started

    @property
    def cameras(self) -> List[Camera]:
        """The cameras open through this Sdk."""
        return list(self._cameras)

    def start(self) -> "Sdk":
        """Starts the SDK's resources (C_InitMORVAXResource). Interrupted
        (Ctrl-C), it leaves nothing started."""
        global _active_sdk
        with self._lock, _active_lock:
            if self._state.started:
                raise MorvaxStateError("Sdk.start", "this Sdk is already started")
            if _fork.forked_from is not None:
                raise MorvaxStateError("Sdk.start", _inherited_sdk(_fork.forked_from))
            other = _active_sdk() if _active_sdk is not None else None
            if other is not None and other.started:
                raise MorvaxStateError("Sdk.start", "the SDK is already started by %r: use it, "
                                       "or release it first" % (other,))
            try:
                with interrupts_held():
                    status = self.lib.C_InitMORVAXResource()
                    # A failed start may still have started something: it
                    # is released like a started one, as every client does.
                    self._state.started = True
                    if status == 0:
                        self._count = None
                        _active_sdk = weakref.ref(self)
            except BaseException:
                self._state.end()
                raise
            if status != 0:
                self._state.end()
                check("C_InitMORVAXResource", status)
        return self

    def release(self) -> None:
        """Closes the cameras still open, then releases the SDK's resources;
        nothing when not started."""
        global _active_sdk
        with self._lock:
            if not self._state.started:
                return
            errors = []
            try:
                for camera in list(self._cameras):
                    try:
                        camera.close()
                    except MorvaxError as error:
                        errors.append(error)
            finally:  # released even when Ctrl-C lands among the closes
                with _active_lock:
                    if _active_sdk is not None and _active_sdk() is self:
                        _active_sdk = None
                failure = self._state.end()
            if failure is not None:
                raise failure
            if errors:
                raise errors[0]

    def __enter__(self) -> "Sdk":
        return self.start()

    def __exit__(self, kind, value, traceback) -> bool:
        try:
            self.release()
        except MorvaxError:
            if kind is None:
                raise
        return False

    def _require_started(self, operation):
        if self._state.inherited_from is not None:
            raise MorvaxStateError(operation, _inherited_sdk(self._state.inherited_from))
        if not self._state.started:
            raise MorvaxStateError(operation, "the SDK is not started: call Sdk.start() first "
                                   "(or use `with Sdk() as sdk:`)")

    def camera_count(self) -> int:
        """Scans for cameras (C_ScanMORVAX) and returns how many there are."""
        with self._lock:
            self._require_started("Sdk.camera_count")
            self._count = self.lib.C_ScanMORVAX()
            return self._count

    def camera_id(self, index: int = 0) -> str:
        """Camera `index`'s identifier; scans first if no scan was made."""
        index = u32("index", index)
        with self._lock:
            self._require_started("Sdk.camera_id")
            if self._count is None:
                self.camera_count()
            if index >= self._count:
                raise IndexError("no camera %d: the scan found %d camera%s" % (
                    index, self._count, "" if self._count == 1 else "s"))
            buffer = text_buffer()
            check("C_GetMORVAXId", self.lib.C_GetMORVAXId(index, buffer))
            return text(buffer)

    def camera_ids(self) -> List[str]:
        """Every camera's identifier, after a new scan."""
        with self._lock:
            count = self.camera_count()
            return [self.camera_id(i) for i in range(count)]

    def _forget(self, camera):
        with contextlib.suppress(ValueError):
            self._cameras.remove(camera)
        with contextlib.suppress(ValueError):
            self._state.cameras.remove(camera._state)

    def open(self, camera: Union[int, str, bytes] = 0,
             frame_buffers: Optional[int] = None) -> Camera:
        """Opens a camera by index (its identifier is read first) or by
        identifier (after a scan, made here if none was). `frame_buffers`
        (a whole number of at least 1; None: the Sdk's) is checked before
        the camera is touched. MorvaxStateError when the SDK is not started
        or the camera is already open; MorvaxError (status None) when the SDK
        gives no handle. Interrupted (Ctrl-C), it leaves the camera closed."""
        pool = check_pool_size(self.frame_buffers if frame_buffers is None else frame_buffers)
        with self._lock:
            self._require_started("Sdk.open")
            index = None
            if isinstance(camera, int) and not isinstance(camera, bool):
                index = camera
                camera_id = self.camera_id(camera)
            else:
                camera_id = camera
                if self._count is None:
                    self.camera_count()  # the SDK opens only cameras a scan found
            raw = camera_id.encode("latin-1") if isinstance(camera_id, str) else bytes(camera_id)
            if len(raw) > _loader.TEXT_BUFFER_SIZE:
                raise ValueError("camera identifier longer than %d bytes"
                                 % _loader.TEXT_BUFFER_SIZE)
            name = ("camera %d (%r)" % (index, camera_id)) if index is not None \
                else "camera %r" % (camera_id,)
            for other in self._cameras:
                if other.camera_id == camera_id:
                    raise MorvaxStateError("Sdk.open", "%s is already open: use that Camera, or "
                                           "close it first" % name)
            buffer = ctypes.create_string_buffer(raw, _loader.TEXT_BUFFER_SIZE + 1)
            state = None
            try:
                with interrupts_held():
                    handle = self.lib.C_OpenMORVAX(buffer)
                    if handle:
                        state = CameraState(self.lib, handle)
                        self._state.cameras.append(state)
                if not handle:
                    raise MorvaxError("C_OpenMORVAX", None,
                                      "no camera %r: the SDK gave no handle; check the "
                                      "identifier (Sdk.camera_ids()) and that no other program "
                                      "has it open" % (camera_id,))
                opened = Camera(self.lib, handle, camera_id, on_close=self._forget,
                                frame_buffers=pool, index=index, state=state)
                self._cameras.append(opened)
            except BaseException:
                # Interrupted once the camera was open: no Camera holds it.
                if state is not None and all(c._state is not state for c in self._cameras):
                    with contextlib.suppress(ValueError):
                        self._state.cameras.remove(state)
                    state.end()
                raise
            return opened

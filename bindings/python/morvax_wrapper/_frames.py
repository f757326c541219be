"""Frames and the buffers they are read into: the caller's buffer (one-buffer
mode), a fresh buffer per frame, or a small pool of buffers that go back to
the pool when the frame holding them is released or collected."""

import ctypes
import gc
import threading
import weakref
from collections import namedtuple

from ._errors import FramePoolExhausted

try:
    import numpy
except ImportError:  # numpy is optional: frames are then memoryviews
    numpy = None

#: Frame buffers a camera's pool holds at most, unless opened with another count.
DEFAULT_FRAME_BUFFERS = 8

# What one read can deliver at most: its sizes are 32-bit.
MAX_FRAME_BYTES = 0xFFFFFFFF

_FrameFields = namedtuple("_FrameFields", "pixels width height bits_per_pixel channels")


class Frame(_FrameFields):
    """One frame: `pixels` is a view of the buffer it was read into (numpy
    array of shape (height, width) or (height, width, channels), dtype uint8
    or little-endian uint16; a memoryview of that shape without numpy).

    Beside the geometry: `number`, the frame's place among the frames this
    camera has read since it was opened (1, 2, ...; the SDK numbers none, so
    frames the camera made but no read received are not counted);
    `exposure_us`, the exposure as set through the Camera when the exposure
    started (single frames) or when the read was made (live frames: a
    change during live capture applies from a frame the SDK chooses, so the
    first frames after it may have been exposed as before); None if none
    was set; `read_time`, when the read returned (time.time(), seconds
    since the epoch); `held`, what the camera held for the frame as far as
    is known (Camera.held: each control's last accepted value, None for
    gain or offset a mode change may have put back), at the exposure's
    start (single frames) or the read (live frames); `time`, when its light
    fell (a FrameTime: `start_us`, `end_us` since 1970 UTC, either within
    `uncertainty_us` of the truth, and `source`, the clock), bracketed by
    the calls that start the exposure and deliver the frame.

    A frame from the pool (live frames read without `out=`) keeps its pixels
    until the caller lets go of it: `release()` (or leaving `with frame:`)
    gives its buffer back at once, dropping every reference does so when
    it is collected; after `release()` the pixels may be overwritten. A
    frame read into the caller's `out=` buffer is overwritten by the next
    read into that buffer. Still a 5-tuple, as before:
    `pixels, width, height, bits, channels = frame`."""

    def __new__(cls, pixels, width, height, bits_per_pixel, channels, _lease=None,
                number=None, exposure_us=None, read_time=None, held=None, time=None):
        frame = super().__new__(cls, pixels, width, height, bits_per_pixel, channels)
        frame._lease = _lease
        frame._from_pool = _lease is not None
        frame.number = number
        frame.exposure_us = exposure_us
        frame.read_time = read_time
        frame.held = held
        frame.time = time
        return frame

    def release(self) -> None:
        """Gives the frame's pool buffer back (nothing for other frames)."""
        lease, self._lease = self._lease, None
        if lease is not None:
            lease.release()

    @property
    def pooled(self) -> bool:
        """True while the frame holds a buffer of the camera's pool."""
        return self._lease is not None and not self._lease.released

    def __enter__(self) -> "Frame":
        return self

    def __exit__(self, *exc_info) -> bool:
        self.release()
        return False

    def __repr__(self) -> str:
        if self._from_pool:
            where = "pool buffer" if self.pooled else "pool buffer, released"
        else:
            where = "caller's or own buffer"
        number = "" if self.number is None else " %d" % self.number
        return "<Frame%s %dx%d, %d bits, %d channel%s, %s>" % (
            number, self.width, self.height, self.bits_per_pixel, self.channels,
            "" if self.channels == 1 else "s", where)


def frame_bytes(width: int, height: int, bits_per_pixel: int, channels: int) -> int:
    """Bytes of a frame: samples of 1 byte at 8 bits, else 2."""
    return width * height * channels * (1 if bits_per_pixel == 8 else 2)


def frame_buffer_rule(chip, request, mem_length: int):
    """Bytes of the buffer for the frame `request` (width, height, bits per
    pixel, channels) of a chip of `chip` (image width, height) pixels, when
    C_GetMORVAXMemLength says `mem_length`: the larger of the two, so that
    neither an SDK that under-reports nor a setting it has not told about
    can overflow it. None (no buffer) for an empty frame, or for a buffer
    larger than the chip's largest frame (3 channels of 2 bytes) or than one
    read can deliver: a length the SDK gives never decides an allocation
    beyond what the camera can make."""
    size = frame_bytes(*request)
    if size == 0:
        return None
    size = max(size, mem_length)
    if size > chip[0] * chip[1] * 3 * 2 or size > MAX_FRAME_BYTES:
        return None
    return size


def geometry_accepted(request, buffer_bytes: int, reported) -> bool:
    """A read's reported geometry is taken only when it is the one asked
    for and its bytes fit the buffer."""
    return tuple(reported) == tuple(request) and frame_bytes(*reported) <= buffer_bytes


def new_buffer(size: int):
    """A writable buffer of `size` bytes: uint8 numpy array, or bytearray."""
    return numpy.empty(size, numpy.uint8) if numpy is not None else bytearray(size)


def byte_view(out):
    """(pointer argument, byte length, flat byte view) of a writable,
    contiguous buffer: a numpy array, bytearray, array.array, mmap, ..."""
    if numpy is not None and isinstance(out, numpy.ndarray):
        if not (out.flags.c_contiguous and out.flags.writeable):
            raise ValueError("frame buffer must be a writable, C-contiguous array")
        flat = out.reshape(-1).view(numpy.uint8)
        return flat.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8)), flat.nbytes, flat
    try:
        view = memoryview(out)
    except TypeError:
        raise TypeError("frame buffer must be a writable buffer (numpy array, bytearray, "
                        "ctypes array, ...), not %s" % type(out).__name__) from None
    if view.readonly or not view.c_contiguous:
        raise ValueError("frame buffer must be writable and contiguous")
    view = view.cast("B")
    return (ctypes.c_uint8 * view.nbytes).from_buffer(view), view.nbytes, view


def flat_view(memory):
    """A flat byte view of a ctypes array (numpy if present)."""
    if numpy is not None:
        return numpy.frombuffer(memory, numpy.uint8)
    return memoryview(memory).cast("B")


def pixels(flat, width, height, bits_per_pixel, channels):
    """The image view of the first bytes of `flat` (a geometry accepted by
    geometry_accepted())."""
    sample = 1 if bits_per_pixel == 8 else 2
    size = frame_bytes(width, height, bits_per_pixel, channels)
    shape = (height, width) if channels == 1 else (height, width, channels)
    if isinstance(flat, memoryview):
        return flat[:size].cast("B" if sample == 1 else "H", shape)
    return flat[:size].view(numpy.uint8 if sample == 1 else numpy.dtype("<u2")).reshape(shape)


class _Slot:
    __slots__ = ("buffer", "size", "lease")

    def __init__(self, size):
        self.buffer = new_buffer(size)
        self.size = size
        self.lease = None  # the _Lease holding it, None when free


class _Lease:
    """One loan of a pool buffer, made with a ctypes array over the buffer
    that is fresh for each loan (`take()` returns both). Every view of the
    frame holds that array, so the buffer comes back when the last view is
    collected, or on release(). The lease itself holds no view."""

    __slots__ = ("released", "_pool", "_slot", "_finalizer")

    def __init__(self, pool, slot, memory):
        self._pool = pool
        self._slot = slot
        self.released = False
        self._finalizer = weakref.finalize(memory, pool._give_back, slot, self)

    def release(self):
        if not self.released:
            self._finalizer.detach()
            self._pool._give_back(self._slot, self)


def check_pool_size(capacity):
    """`capacity` if it is a whole number of at least 1, else ValueError."""
    if isinstance(capacity, bool) or not isinstance(capacity, int) or capacity < 1:
        raise ValueError("frame_buffers must be a whole number of at least 1, not %r"
                         % (capacity,))
    return capacity


class FramePool:
    """At most `capacity` frame buffers, allocated when first needed; a
    buffer smaller than the frame asked for is dropped, never read into."""

    def __init__(self, capacity: int = DEFAULT_FRAME_BUFFERS):
        self.capacity = check_pool_size(capacity)
        self._slots = []
        # Reentrant: a collected frame gives its buffer back from wherever
        # the collection runs, this pool's own code included.
        self._lock = threading.RLock()

    def _give_back(self, slot, lease):
        with self._lock:
            lease.released = True
            if slot.lease is lease:
                slot.lease = None

    def held(self) -> int:
        """Buffers held by frames now."""
        with self._lock:
            return sum(1 for s in self._slots if s.lease is not None)

    def allocated(self) -> int:
        with self._lock:
            return len(self._slots)

    def _lend(self, slot):
        memory = (ctypes.c_uint8 * slot.size).from_buffer(slot.buffer)
        slot.lease = _Lease(self, slot, memory)
        return slot.lease, memory

    def _take(self, size):
        with self._lock:
            free = [s for s in self._slots if s.lease is None]
            for slot in free:
                if slot.size >= size:
                    return self._lend(slot)
            for slot in free:  # too small for this frame
                self._slots.remove(slot)
            if len(self._slots) < self.capacity:
                slot = _Slot(size)
                self._slots.append(slot)
                return self._lend(slot)
            return None

    def take(self, size: int, operation: str):
        """(lease, ctypes array) of a free buffer of at least `size` bytes,
        lent until the lease is released or the array collected."""
        taken = self._take(size)
        if taken is None:
            gc.collect()  # frames kept only by reference cycles
            taken = self._take(size)
        if taken is None:
            raise FramePoolExhausted(
                operation, "all %d frame buffers are held by frames still in use; release "
                "frames (frame.release(), `with frame:`, or drop them) or open the camera with "
                "a larger frame_buffers" % self.capacity)
        return taken

"""The Pythonic layer: the SDK's resources and an open camera as context
managers, non-zero statuses as exceptions, frames read straight into the
memory of a numpy array (or of any writable buffer when numpy is absent)."""

import contextlib
import ctypes
import enum
import time
from collections import namedtuple

from . import _loader

try:
    import numpy
except ImportError:  # numpy is optional: frames are then memoryviews
    numpy = None


class MorvaxError(RuntimeError):
    """A call returned a non-zero status, or an open gave no camera.

    `operation` is the export called; `status` its 32-bit status code, or
    None when the call has none (a null handle from C_OpenMORVAX, a frame
    size of 0)."""

    def __init__(self, operation, status, detail=None):
        self.operation = operation
        self.status = status
        text = operation
        if status is not None:
            text += " returned status %d (0x%08x)" % (status, status)
        if detail:
            text += ": " + detail
        super().__init__(text)


class FrameGeometryError(ValueError):
    """A frame read reported a geometry that the buffer cannot hold or that
    describes no image; no view past the bytes read is made."""


def check(operation, status):
    """Raises MorvaxError for a non-zero status; returns 0 otherwise."""
    if status != 0:
        raise MorvaxError(operation, status)
    return status


class StreamMode(enum.IntEnum):
    SINGLE_FRAME = _loader.STREAM_SINGLE_FRAME
    LIVE = _loader.STREAM_LIVE


ChipInfo = namedtuple("ChipInfo", "chip_width_mm chip_height_mm image_width image_height "
                                  "pixel_width_um pixel_height_um bits_per_pixel")
Area = namedtuple("Area", "x y width height")
Frame = namedtuple("Frame", "pixels width height bits_per_pixel channels")
Frame.__doc__ = """One frame: `pixels` is a view of the buffer it was read into
(numpy array of shape (height, width) or (height, width, channels), dtype
uint8 or little-endian uint16; a memoryview of that shape without numpy).
The next read into the same buffer overwrites it: copy what you keep."""


def _text(buffer):
    # The SDK may fill all 40 bytes with no terminator; the buffer has one
    # byte more, always 0.
    return buffer.raw[:_loader.TEXT_BUFFER_SIZE].split(b"\0", 1)[0].decode("latin-1")


def _text_buffer():
    return ctypes.create_string_buffer(_loader.TEXT_BUFFER_SIZE + 1)


def _byte_view(out):
    """(pointer argument, byte length, flat byte view) of a writable,
    contiguous buffer: a numpy array, bytearray, array.array, mmap, ..."""
    if numpy is not None and isinstance(out, numpy.ndarray):
        if not (out.flags.c_contiguous and out.flags.writeable):
            raise ValueError("frame buffer must be a writable, C-contiguous array")
        flat = out.reshape(-1).view(numpy.uint8)
        return flat.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8)), flat.nbytes, flat
    view = memoryview(out)
    if view.readonly or not view.c_contiguous:
        raise ValueError("frame buffer must be writable and contiguous")
    view = view.cast("B")
    return (ctypes.c_uint8 * view.nbytes).from_buffer(view), view.nbytes, view


def _pixels(flat, width, height, bits_per_pixel, channels):
    if width == 0 or height == 0 or channels == 0 or not 1 <= bits_per_pixel <= 16:
        raise FrameGeometryError("the read reported no image: %dx%d, %d bits, %d channels"
                                 % (width, height, bits_per_pixel, channels))
    sample = 1 if bits_per_pixel <= 8 else 2
    size = width * height * channels * sample
    if size > len(flat):
        raise FrameGeometryError("the read reported %dx%d x %d channels x %d bytes = %d bytes; "
                                 "the buffer holds %d" % (width, height, channels, sample,
                                                          size, len(flat)))
    shape = (height, width) if channels == 1 else (height, width, channels)
    if isinstance(flat, memoryview):
        return flat[:size].cast("B" if sample == 1 else "H", shape)
    return flat[:size].view(numpy.uint8 if sample == 1 else numpy.dtype("<u2")).reshape(shape)


class Camera:
    """An open camera. A context manager: leaving the block closes it.

    Methods raise MorvaxError for a non-zero status. `call()` reaches any
    per-camera export; `handle` and `Sdk.lib` give the raw calls, which
    return statuses and raise nothing."""

    def __init__(self, lib, handle, camera_id, on_close=None):
        self.lib = lib
        self._handle = handle
        self.camera_id = camera_id
        self._on_close = on_close
        self.last_status = 0

    @property
    def handle(self):
        return self._handle

    @property
    def is_open(self):
        return self._handle is not None

    def _require_handle(self):
        if self._handle is None:
            raise ValueError("the camera is closed")
        return self._handle

    def close(self):
        if self._handle is None:
            return
        handle, self._handle = self._handle, None
        if self._on_close is not None:
            self._on_close(self)
        check("C_CloseMORVAX", self.lib.C_CloseMORVAX(handle))

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        try:
            self.close()
        except MorvaxError:
            if kind is None:
                raise
        return False

    def call(self, export, *args):
        """Calls a per-camera export with the handle first; raises for a
        non-zero status, returns the result otherwise."""
        function = getattr(self.lib, export)
        result = function(self._require_handle(), *args)
        if function.restype is ctypes.c_uint32 and export not in _COUNT_RESULTS:
            self.last_status = result
            check(export, result)
        return result

    # ---- modes and region

    def read_mode_count(self):
        count = ctypes.c_uint32(0)
        self.call("C_GetMORVAXReadModeNumber", ctypes.byref(count))
        return count.value

    def read_mode_name(self, index):
        name = _text_buffer()
        self.call("C_GetMORVAXReadModeName", index, name)
        return _text(name)

    def read_modes(self):
        return [self.read_mode_name(i) for i in range(self.read_mode_count())]

    def set_read_mode(self, index):
        self.call("C_SetMORVAXReadMode", index)

    def set_stream_mode(self, mode):
        self.call("C_SetMORVAXStreamMode", int(mode))

    def initialise(self):
        self.call("C_InitMORVAX")

    def set_debayer(self, on):
        self.call("C_SetMORVAXDebayerOnOff", 1 if on else 0)

    def set_binning(self, bin_x, bin_y=None):
        self.call("C_SetMORVAXBinMode", bin_x, bin_x if bin_y is None else bin_y)

    def set_region(self, x, y, width, height):
        self.call("C_SetMORVAXResolution", x, y, width, height)

    # ---- parameters

    def set_param(self, name, value):
        """Sets a parameter by its export's name: set_param("Gain", 50)
        calls C_SetMORVAXParam_Gain."""
        export = "C_SetMORVAXParam_" + name
        if export not in _SETTERS:
            raise ValueError("no parameter %r; known: %s" % (name, ", ".join(sorted(
                s[len("C_SetMORVAXParam_"):] for s in _SETTERS))))
        self.call(export, float(value))

    def set_bits(self, bits):
        self.set_param("Bits", bits)

    def set_exposure_us(self, microseconds):
        self.set_param("Exposure", microseconds)

    def set_gain(self, gain):
        self.set_param("Gain", gain)

    def set_offset(self, offset):
        self.set_param("Offset", offset)

    def set_traffic(self, traffic):
        self.set_param("Traffic", traffic)

    def temperature(self):
        """The sensor's current temperature, in degrees Celsius."""
        return self.lib.C_GetMORVAXParam_CurTempture(self._require_handle())

    # ---- geometry

    def chip_info(self):
        doubles = [ctypes.c_double(0) for _ in range(4)]
        ints = [ctypes.c_uint32(0) for _ in range(3)]
        self.call("C_GetMORVAXChipInfo", ctypes.byref(doubles[0]), ctypes.byref(doubles[1]),
                  ctypes.byref(ints[0]), ctypes.byref(ints[1]), ctypes.byref(doubles[2]),
                  ctypes.byref(doubles[3]), ctypes.byref(ints[2]))
        return ChipInfo(doubles[0].value, doubles[1].value, ints[0].value, ints[1].value,
                        doubles[2].value, doubles[3].value, ints[2].value)

    def _area(self, export):
        values = [ctypes.c_uint32(0) for _ in range(4)]
        self.call(export, *(ctypes.byref(v) for v in values))
        return Area(*(v.value for v in values))

    def effective_area(self):
        return self._area("C_GetMORVAXEffectiveArea")

    def overscan_area(self):
        return self._area("C_GetMORVAXOverScanArea")

    def frame_size(self):
        """Bytes of one frame at the current settings (C_GetMORVAXMemLength)."""
        size = self.lib.C_GetMORVAXMemLength(self._require_handle())
        if size == 0:
            raise MorvaxError("C_GetMORVAXMemLength", None, "the camera reported no frame size")
        return size

    def configure(self, stream_mode=StreamMode.SINGLE_FRAME, read_mode=0, bits=16, binning=1,
                  region=None, exposure_us=None, gain=None, offset=None, debayer=False):
        """The usual bring-up: read mode, stream mode, initialise, debayer,
        bits, binning, region (default: the whole binned chip), then the
        exposure, gain and offset given. Returns the chip information."""
        self.set_read_mode(read_mode)
        self.set_stream_mode(stream_mode)
        self.initialise()
        self.set_debayer(debayer)
        self.set_bits(bits)
        chip = self.chip_info()
        self.set_binning(binning)
        if region is None:
            region = (0, 0, chip.image_width // binning, chip.image_height // binning)
        self.set_region(*region)
        if exposure_us is not None:
            self.set_exposure_us(exposure_us)
        if gain is not None:
            self.set_gain(gain)
        if offset is not None:
            self.set_offset(offset)
        return chip

    # ---- capture

    def new_frame_buffer(self, size=None):
        """A buffer for one frame at the current settings: a uint8 numpy
        array, or a bytearray without numpy."""
        size = self.frame_size() if size is None else size
        return numpy.empty(size, numpy.uint8) if numpy is not None else bytearray(size)

    def _read(self, export, out, size):
        if out is None:
            out = self.new_frame_buffer(size)
        pointer, length, flat = _byte_view(out)
        needed = self.frame_size() if size is None else size
        if length < needed:
            raise ValueError("frame buffer of %d bytes is smaller than one frame (%d bytes)"
                             % (length, needed))
        geometry = [ctypes.c_uint32(0) for _ in range(4)]
        status = getattr(self.lib, export)(self._require_handle(),
                                           *(ctypes.byref(g) for g in geometry), pointer)
        self.last_status = status
        return status, flat, [g.value for g in geometry]

    def expose(self):
        """Starts one exposure (single-frame mode)."""
        self.call("C_ExpMORVAXSingleFrame")

    def read_single_frame(self, out=None, size=None):
        """Reads the exposed frame into `out` (a new buffer if None)."""
        status, flat, (w, h, bits, channels) = self._read("C_GetMORVAXSingleFrame", out, size)
        check("C_GetMORVAXSingleFrame", status)
        return Frame(_pixels(flat, w, h, bits, channels), w, h, bits, channels)

    def single_frame(self, out=None):
        """One exposure and its frame."""
        self.expose()
        return self.read_single_frame(out)

    def cancel(self):
        self.call("C_CancelMORVAXExposingAndReadout")

    def start_live(self):
        self.call("C_BeginMORVAXLive")

    def stop_live(self):
        self.call("C_StopMORVAXLive")

    @contextlib.contextmanager
    def live(self):
        """Live capture for the block: C_BeginMORVAXLive ... C_StopMORVAXLive."""
        self.start_live()
        try:
            yield self
        except BaseException:
            with contextlib.suppress(MorvaxError):
                self.stop_live()
            raise
        self.stop_live()

    def try_live_frame(self, out=None, size=None):
        """One live read: the Frame, or None when the camera had none (its
        status is then in `last_status`)."""
        status, flat, (w, h, bits, channels) = self._read("C_GetMORVAXLiveFrame", out, size)
        if status != 0:
            return None
        return Frame(_pixels(flat, w, h, bits, channels), w, h, bits, channels)

    def live_frame(self, out=None, timeout=5.0, size=None):
        """Polls until a live frame arrives; MorvaxError with the last
        status if none came within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            frame = self.try_live_frame(out, size)
            if frame is not None:
                return frame
            if time.monotonic() >= deadline:
                raise MorvaxError("C_GetMORVAXLiveFrame", self.last_status,
                                  "no new frame within %g s" % timeout)

    def live_frames(self, count, out=None, timeout=5.0):
        """Yields `count` live frames, all read into one buffer (`out`, or
        one allocated here): each frame is overwritten by the next."""
        size = self.frame_size()
        if out is None:
            out = self.new_frame_buffer(size)
        for _ in range(count):
            yield self.live_frame(out, timeout, size)


# The exports whose 32-bit result is a count, not a status.
_COUNT_RESULTS = frozenset(("C_ScanMORVAX", "C_GetMORVAXMemLength"))
_SETTERS = frozenset(s.name for s in _loader.signatures() if s.kind == "set")


class Sdk:
    """The SDK's resources: C_InitMORVAXResource on entering the block,
    C_ReleaseMORVAXResource on leaving it (cameras still open are closed
    first)."""

    def __init__(self, library=None):
        self.lib = library if library is not None else _loader.load()
        self._started = False
        self._cameras = []
        self._count = None  # cameras found by the last scan

    def start(self):
        check("C_InitMORVAXResource", self.lib.C_InitMORVAXResource())
        self._started = True
        self._count = None
        return self

    def release(self):
        if not self._started:
            return
        errors = []
        for camera in list(self._cameras):
            try:
                camera.close()
            except MorvaxError as error:
                errors.append(error)
        self._started = False
        check("C_ReleaseMORVAXResource", self.lib.C_ReleaseMORVAXResource())
        if errors:
            raise errors[0]

    def __enter__(self):
        return self.start()

    def __exit__(self, kind, value, traceback):
        try:
            self.release()
        except MorvaxError:
            if kind is None:
                raise
        return False

    def camera_count(self):
        """Scans for cameras (C_ScanMORVAX) and returns how many there are."""
        self._count = self.lib.C_ScanMORVAX()
        return self._count

    def camera_id(self, index=0):
        """Camera `index`'s identifier; scans first if no scan was made."""
        if self._count is None:
            self.camera_count()
        if index >= self._count:
            raise IndexError("no camera %d: %d found" % (index, self._count))
        buffer = _text_buffer()
        check("C_GetMORVAXId", self.lib.C_GetMORVAXId(index, buffer))
        return _text(buffer)

    def open(self, camera=0):
        """Opens a camera by index (its identifier is read first) or by
        identifier; MorvaxError (status None) when the SDK gives no handle."""
        camera_id = self.camera_id(camera) if isinstance(camera, int) else camera
        raw = camera_id.encode("latin-1") if isinstance(camera_id, str) else bytes(camera_id)
        if len(raw) > _loader.TEXT_BUFFER_SIZE:
            raise ValueError("camera identifier longer than %d bytes" % _loader.TEXT_BUFFER_SIZE)
        buffer = ctypes.create_string_buffer(raw, _loader.TEXT_BUFFER_SIZE + 1)
        handle = self.lib.C_OpenMORVAX(buffer)
        if not handle:
            raise MorvaxError("C_OpenMORVAX", None, "no camera %r" % camera_id)
        camera = Camera(self.lib, handle, camera_id, on_close=self._cameras.remove)
        self._cameras.append(camera)
        return camera

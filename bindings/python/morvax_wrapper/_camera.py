"""The Pythonic layer: the SDK's resources and an open camera as context
managers, non-zero statuses as exceptions, frames read straight into the
memory of a numpy array (or of any writable buffer when numpy is absent).

Threads: each Camera has one lock and every call through it takes that lock,
so calls from several threads are serialised, never interleaved; a single
frame's exposure and read run under it as one step. Two calls end a wait and
therefore get through while another thread waits: `cancel()` takes no lock
(it wakes the blocking single-frame read), and `stop_live()` and `close()`
first wake every live wait, which holds the lock only for each short read.
The Sdk has a lock of its own for starting, scanning, opening and releasing.
"""

import atexit
import contextlib
import ctypes
import enum
import math
import operator
import threading
import time
import weakref
from collections import namedtuple
from typing import Any, Dict, Iterator, List, Optional, Tuple, Union

from . import _loader
from ._errors import (FrameGeometryError, MorvaxError, MorvaxStateError, MorvaxTimeoutError,
                      check)
from ._frames import (DEFAULT_FRAME_BUFFERS, MAX_FRAME_BYTES, Frame, FramePool, byte_view,
                      flat_view, new_buffer, pixels)

__all__ = ["Area", "Camera", "ChipInfo", "Sdk", "StreamMode"]

UINT32_MAX = 0xFFFFFFFF

# A blocking single-frame read is waited for in steps this long, so that
# Ctrl-C and a timeout land promptly.
_WAIT_STEP = 0.05
# How long an abandoned read may take to return once it was cancelled.
_CANCEL_GRACE = 5.0
# Live polling: from the first to the last step, doubling, once the frame
# is due; a longer wait (the exposure as set) is slept through first.
_POLL_FIRST = 0.0001
_POLL_LAST = 0.0005
# A live wait's default timeout, plus twice the exposure as set.
_DEFAULT_LIVE_TIMEOUT = 5.0
# Before the exposure as set runs out, polling starts this much earlier.
_LIVE_MARGIN_S = 0.005
_LIVE_MARGIN_SHARE = 0.1


class StreamMode(enum.IntEnum):
    """The camera's stream mode (C_SetMORVAXStreamMode)."""
    SINGLE_FRAME = _loader.STREAM_SINGLE_FRAME
    LIVE = _loader.STREAM_LIVE


ChipInfo = namedtuple("ChipInfo", "chip_width_mm chip_height_mm image_width image_height "
                                  "pixel_width_um pixel_height_um bits_per_pixel")
ChipInfo.__doc__ = """The chip as C_GetMORVAXChipInfo reports it: size in mm,
image size in pixels, pixel size in um, the ADC's bits per pixel."""
Area = namedtuple("Area", "x y width height")
Area.__doc__ = "A rectangle in pixels: origin x, y and width, height."


def _u32(name: str, value: Any) -> int:
    """`value` as a uint32_t, or TypeError / OverflowError: never wrapped."""
    if isinstance(value, bool):
        return int(value)
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError("%s must be an integer, not %r" % (name, value)) from None
    if not 0 <= number <= UINT32_MAX:
        raise OverflowError("%s = %d is out of range for uint32_t (0 to %d)"
                            % (name, number, UINT32_MAX))
    return number


def _double(name: str, value: Any) -> float:
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError("%s must be a number, not %r" % (name, value)) from None


def _text(buffer) -> str:
    # The SDK may fill all 40 bytes with no terminator; the buffer has one
    # byte more, always 0.
    return buffer.raw[:_loader.TEXT_BUFFER_SIZE].split(b"\0", 1)[0].decode("latin-1")


def _text_buffer():
    return ctypes.create_string_buffer(_loader.TEXT_BUFFER_SIZE + 1)


_SIGNATURES = {s.name: s for s in _loader.signatures()}
# The exports whose 32-bit result is a count, not a status.
_COUNT_RESULTS = frozenset(("C_ScanMORVAX", "C_GetMORVAXMemLength"))
_SETTERS = frozenset(s.name for s in _SIGNATURES.values() if s.kind == "set")
_SETTER_PREFIX = "C_SetMORVAXParam_"
# Parameters whose value as set is kept for reading back: export suffix ->
# (setting, conversion of the value sent).
_KEPT_PARAMETERS = {
    "Exposure": ("exposure_us", float),
    "Gain": ("gain", float),
    "Offset": ("offset", float),
    "Bits": ("bits", int),
    "Traffic": ("traffic", float),
    "TargetTemperature": ("target_temperature", float),
    "CoolerPWM": ("cooler_pwm", float),
}


def _checked_arguments(signature, args) -> List[Any]:
    """The arguments after the handle, each checked against its C type."""
    parameters = signature.parameters[1:]
    if len(args) != len(parameters):
        raise TypeError("%s takes %d arguments after the handle, not %d"
                        % (signature.name, len(parameters), len(args)))
    checked = []
    for parameter, value in zip(parameters, args):
        if parameter.type == "uint32_t":
            checked.append(_u32(parameter.name, value))
        elif parameter.type == "double":
            checked.append(_double(parameter.name, value))
        else:
            checked.append(value)
    return checked


class Camera:
    """An open camera. A context manager: leaving the block stops live
    capture, cancels an exposure still running and closes the camera.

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
                 frame_buffers: int = DEFAULT_FRAME_BUFFERS, index: Optional[int] = None):
        self.lib = lib
        self._handle = handle
        self.camera_id = camera_id
        self.index = index
        self._on_close = on_close
        self.last_status = 0
        self._lock = threading.RLock()
        self._wake = threading.Event()  # set to end live waits (stop, close)
        self._pool = FramePool(frame_buffers)
        self._live = False
        self._exposing = False
        self._chip: Optional[ChipInfo] = None
        # What the next frame may cover: the region set last and, unless a
        # region was set after them, the whole binned chip (binning or
        # initialise() select it; a region set before binning may stay).
        self._sizing_region: Optional[Tuple[int, int]] = None
        self._sizing_whole_chip = True
        self._live_not_before = 0.0
        self._live_gap_us: Optional[float] = None
        self._settings: Dict[str, Any] = dict.fromkeys((
            "read_mode", "stream_mode", "debayer", "bits", "binning", "region", "exposure_us",
            "gain", "offset", "traffic", "target_temperature", "cooler_pwm"))

    def __repr__(self) -> str:
        state = "closed"
        if self._handle is not None:
            state = "open, handle 0x%x" % self._handle
            if self._live:
                state += ", live"
            elif self._exposing:
                state += ", exposing"
        return "<Camera %r %s>" % (self.camera_id, state)

    @property
    def handle(self) -> Optional[int]:
        """The SDK's camera handle (None once closed), for the raw calls."""
        return self._handle

    @property
    def is_open(self) -> bool:
        """True until close()."""
        return self._handle is not None

    @property
    def is_live(self) -> bool:
        """True while live capture started here runs."""
        return self._live

    def _require_handle(self, operation: str = "Camera"):
        handle = self._handle
        if handle is None:
            raise MorvaxStateError(operation, "camera %r is closed: open it again with Sdk.open()"
                                   % (self.camera_id,))
        return handle

    # ---- opening and closing

    def close(self) -> None:
        """Stops live capture, cancels a running exposure and closes the
        camera; a second close does nothing. Safe from another thread while
        one waits for a frame: the wait ends first."""
        if self._handle is None:
            return
        # Another thread may hold the lock while it waits for a frame: end
        # that wait (again, should it begin only now) until the lock is ours.
        while True:
            self._wake.set()
            if self._exposing:
                self._cancel_quietly()
            if self._lock.acquire(timeout=_WAIT_STEP):
                break
        try:
            if self._handle is None:
                return
            handle = self._handle
            errors = []
            if self._live:
                self._live = False
                status = self.lib.C_StopMORVAXLive(handle)
                if status != 0:
                    errors.append(MorvaxError("C_StopMORVAXLive", status))
            self._handle = None
            if self._on_close is not None:
                self._on_close(self)
            status = self.lib.C_CloseMORVAX(handle)
            self.last_status = status
            check("C_CloseMORVAX", status)
            if errors:
                raise errors[0]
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
        """Calls a per-camera export with the handle first; the arguments
        are checked against the export's C types; raises for a non-zero
        status, returns the result otherwise."""
        signature = _SIGNATURES.get(export)
        if signature is None or not signature.parameters or \
                signature.parameters[0].type != "MORVAX_HANDLE":
            raise ValueError("%r is no per-camera export" % (export,))
        checked = _checked_arguments(signature, args)
        function = getattr(self.lib, export)
        with self._lock:
            result = function(self._require_handle(export), *checked)
        if function.restype is ctypes.c_uint32 and export not in _COUNT_RESULTS:
            self.last_status = result
            check(export, result)
        return result

    # ---- modes and region

    def read_mode_count(self) -> int:
        """The number of read modes."""
        count = ctypes.c_uint32(0)
        self.call("C_GetMORVAXReadModeNumber", ctypes.byref(count))
        return count.value

    def read_mode_name(self, index: int) -> str:
        """Read mode `index`'s name."""
        name = _text_buffer()
        self.call("C_GetMORVAXReadModeName", index, name)
        return _text(name)

    def read_modes(self) -> List[str]:
        """The read modes' names, in index order."""
        return [self.read_mode_name(i) for i in range(self.read_mode_count())]

    def set_read_mode(self, index: int) -> None:
        """Selects read mode `index` (before initialise())."""
        self.call("C_SetMORVAXReadMode", index)
        self._settings["read_mode"] = index

    def set_stream_mode(self, mode: Union[StreamMode, int]) -> None:
        """Selects StreamMode.SINGLE_FRAME or StreamMode.LIVE (before
        initialise())."""
        self.call("C_SetMORVAXStreamMode", int(mode))
        self._settings["stream_mode"] = StreamMode(mode) if int(mode) in (0, 1) else int(mode)

    def initialise(self) -> None:
        """Initialises the camera in the selected modes; it then reads the
        whole chip again."""
        with self._lock:
            self.call("C_InitMORVAX")
            self._settings["region"] = None
            self._sizing_region = None
            self._sizing_whole_chip = True
            self._chip = None

    def set_debayer(self, on: bool) -> None:
        """Debayering on or off; on a colour sensor, on gives 3 channels."""
        self.call("C_SetMORVAXDebayerOnOff", 1 if on else 0)
        self._settings["debayer"] = bool(on)

    def set_binning(self, bin_x: int, bin_y: Optional[int] = None) -> None:
        """Selects the binning factors (bin_y = bin_x when left out); the
        region is then the whole binned chip."""
        bin_y = bin_x if bin_y is None else bin_y
        with self._lock:
            self.call("C_SetMORVAXBinMode", bin_x, bin_y)
            self._settings["binning"] = (operator.index(bin_x), operator.index(bin_y))
            self._settings["region"] = None
            self._sizing_whole_chip = True

    def set_region(self, x: int, y: int, width: int, height: int) -> None:
        """Selects the region of interest, in binned pixels."""
        with self._lock:
            self.call("C_SetMORVAXResolution", x, y, width, height)
            region = Area(*(operator.index(v) for v in (x, y, width, height)))
            self._settings["region"] = region
            self._sizing_region = (region.width, region.height)
            self._sizing_whole_chip = False

    # ---- parameters

    def set_param(self, name: str, value: float) -> None:
        """Sets a parameter by its export's name: set_param("Gain", 50)
        calls C_SetMORVAXParam_Gain."""
        export = _SETTER_PREFIX + name
        if export not in _SETTERS:
            raise ValueError("no parameter %r; known: %s" % (name, ", ".join(sorted(
                s[len(_SETTER_PREFIX):] for s in _SETTERS))))
        value = _double("value", value)
        with self._lock:
            self.call(export, value)
            kept = _KEPT_PARAMETERS.get(name)
            if kept is not None:
                setting, convert = kept
                self._settings[setting] = convert(value) if math.isfinite(value) else value
            if name == "Exposure" and self._live and self._live_gap_us is not None:
                # Applies from a coming frame: until then the shorter one bounds the wait.
                self._live_gap_us = min(self._live_gap_us, value)

    def set_bits(self, bits: int) -> None:
        """Bits per pixel of the frames: 8 or 16."""
        self.set_param("Bits", bits)

    def set_exposure_us(self, microseconds: float) -> None:
        """Exposure time in microseconds."""
        self.set_param("Exposure", microseconds)

    def set_gain(self, gain: float) -> None:
        """Gain."""
        self.set_param("Gain", gain)

    def set_offset(self, offset: float) -> None:
        """Offset (black level)."""
        self.set_param("Offset", offset)

    def set_traffic(self, traffic: float) -> None:
        """Link traffic (bandwidth) level."""
        self.set_param("Traffic", traffic)

    def set_target_temperature(self, celsius: float) -> None:
        """The cooler regulates to `celsius` degrees."""
        self.set_param("TargetTemperature", celsius)

    def set_cooler_pwm(self, percent: float) -> None:
        """The cooler runs at a fixed power, 0 to 100 %."""
        self.set_param("CoolerPWM", percent)

    def temperature(self) -> float:
        """The sensor's current temperature, in degrees Celsius, as read
        now; MorvaxError when the SDK reports none (NaN)."""
        value = self.call("C_GetMORVAXParam_CurTempture")
        if math.isnan(value):
            raise MorvaxError("C_GetMORVAXParam_CurTempture", None,
                              "the camera reported no temperature (NaN)")
        return value

    @property
    def settings(self) -> Dict[str, Any]:
        """Every setting as set through this object (None: not set)."""
        return dict(self._settings)

    @property
    def exposure_us(self) -> Optional[float]:
        """Exposure in microseconds, as set."""
        return self._settings["exposure_us"]

    @property
    def gain(self) -> Optional[float]:
        """Gain, as set."""
        return self._settings["gain"]

    @property
    def offset(self) -> Optional[float]:
        """Offset, as set."""
        return self._settings["offset"]

    @property
    def bits(self) -> Optional[int]:
        """Bits per pixel of the frames, as set."""
        return self._settings["bits"]

    @property
    def binning(self) -> Optional[Tuple[int, int]]:
        """(bin_x, bin_y), as set."""
        return self._settings["binning"]

    @property
    def region(self) -> Optional[Area]:
        """The region as set; None for the whole (binned) chip."""
        return self._settings["region"]

    @property
    def target_temperature(self) -> Optional[float]:
        """The cooler's target in degrees Celsius, as set."""
        return self._settings["target_temperature"]

    @property
    def cooler_pwm(self) -> Optional[float]:
        """The cooler's power in percent, as set (the SDK reads none back)."""
        return self._settings["cooler_pwm"]

    # ---- geometry

    def chip_info(self) -> ChipInfo:
        """The chip's size, image size, pixel size and ADC depth."""
        doubles = [ctypes.c_double(0) for _ in range(4)]
        ints = [ctypes.c_uint32(0) for _ in range(3)]
        self.call("C_GetMORVAXChipInfo", ctypes.byref(doubles[0]), ctypes.byref(doubles[1]),
                  ctypes.byref(ints[0]), ctypes.byref(ints[1]), ctypes.byref(doubles[2]),
                  ctypes.byref(doubles[3]), ctypes.byref(ints[2]))
        self._chip = ChipInfo(doubles[0].value, doubles[1].value, ints[0].value, ints[1].value,
                              doubles[2].value, doubles[3].value, ints[2].value)
        return self._chip

    def _area(self, export):
        values = [ctypes.c_uint32(0) for _ in range(4)]
        self.call(export, *(ctypes.byref(v) for v in values))
        return Area(*(v.value for v in values))

    def effective_area(self) -> Area:
        """The light-sensitive area, in sensor pixels."""
        return self._area("C_GetMORVAXEffectiveArea")

    def overscan_area(self) -> Area:
        """The overscan area, in sensor pixels."""
        return self._area("C_GetMORVAXOverScanArea")

    def frame_size(self) -> int:
        """Bytes of one frame at the current settings, as the SDK reports
        it (C_GetMORVAXMemLength). See frame_buffer_size()."""
        size = self.call("C_GetMORVAXMemLength")
        if size == 0:
            raise MorvaxError("C_GetMORVAXMemLength", None, "the camera reported no frame size")
        return size

    def settings_frame_size(self) -> int:
        """Bytes of the largest frame the settings made here can give: the
        region set last, or the chip's image (C_GetMORVAXChipInfo, read
        once) binned when binning or initialise() came after it (the larger
        of the two when both may apply), x 3 channels when debayering was
        switched on, x 2 bytes unless 8 bits were set."""
        with self._lock:
            chip = self._chip if self._chip is not None else self.chip_info()
            if chip.image_width == 0 or chip.image_height == 0:
                raise MorvaxError("C_GetMORVAXChipInfo", None,
                                  "the camera reported an image of %d x %d pixels: no frame "
                                  "buffer can be sized for it"
                                  % (chip.image_width, chip.image_height))
            bin_x, bin_y = self._settings["binning"] or (1, 1)
            area = 0
            if self._sizing_whole_chip or self._sizing_region is None:
                area = (chip.image_width // max(bin_x, 1)) * (chip.image_height // max(bin_y, 1))
            if self._sizing_region is not None:
                area = max(area, self._sizing_region[0] * self._sizing_region[1])
            channels = 3 if self._settings["debayer"] else 1
            sample = 1 if self._settings["bits"] == 8 else 2
            return area * channels * sample

    def frame_buffer_size(self) -> int:
        """Bytes a frame buffer needs: the larger of frame_size() and
        settings_frame_size(), so that neither an SDK that under-reports
        nor a setting it has not told about can overflow the buffer."""
        with self._lock:
            size = max(self.frame_size(), self.settings_frame_size())
        if size > MAX_FRAME_BYTES:
            raise MorvaxError("C_GetMORVAXMemLength", None,
                              "a frame of %d bytes at these settings exceeds what a read can "
                              "deliver (%d bytes)" % (size, MAX_FRAME_BYTES))
        return size

    def configure(self, stream_mode=StreamMode.SINGLE_FRAME, read_mode=0, bits=16, binning=1,
                  region=None, exposure_us=None, gain=None, offset=None,
                  debayer=False) -> ChipInfo:
        """The usual bring-up: read mode, stream mode, initialise, debayer,
        bits, binning, region (default: the whole binned chip), then the
        exposure, gain and offset given. Returns the chip information."""
        binning = _u32("binning", binning)
        if binning == 0:
            raise ValueError("binning must be at least 1")
        with self._lock:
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

    # ---- frame buffers

    def new_frame_buffer(self, size: Optional[int] = None):
        """A buffer for one frame at the current settings (at least
        frame_buffer_size() bytes): a uint8 numpy array, or a bytearray
        without numpy."""
        with self._lock:
            needed = self.frame_buffer_size()
            if size is not None:
                self._refuse_small("size", _u32("size", size), needed)
                needed = size
            return new_buffer(needed)

    @staticmethod
    def _refuse_small(what, length, needed):
        if length < needed:
            raise ValueError("%s of %d bytes is smaller than one frame at the current settings "
                             "(%d bytes: the larger of C_GetMORVAXMemLength and the frame the "
                             "settings give)" % (what, length, needed))

    def _target(self, out, size, pooled):
        """(pointer, flat view, lease) of the buffer a frame is read into,
        refused here, before anything reaches the camera, when too small."""
        needed = self.frame_buffer_size()
        if size is not None:
            size = _u32("size", size)
            self._refuse_small("size", size, needed)
            needed = size
        if out is not None:
            pointer, length, flat = byte_view(out)
            self._refuse_small("frame buffer", length, needed)
            return pointer, flat, None
        if pooled:
            lease, memory = self._pool.take(needed, "Camera.live_frame")
            return memory, flat_view(memory), lease
        pointer, _, flat = byte_view(new_buffer(needed))
        return pointer, flat, None

    @staticmethod
    def _frame(flat, geometry, lease):
        width, height, bits, channels = (g.value for g in geometry)
        try:
            view = pixels(flat, width, height, bits, channels)
        except FrameGeometryError:
            if lease is not None:
                lease.release()
            raise
        return Frame(view, width, height, bits, channels, lease)

    @property
    def frame_buffers(self) -> int:
        """The most frame buffers the pool holds (frames kept at once)."""
        return self._pool.capacity

    @property
    def frame_buffers_held(self) -> int:
        """Pool buffers now held by frames."""
        return self._pool.held()

    # ---- single frames

    def expose(self) -> None:
        """Starts one exposure (single-frame mode)."""
        with self._lock:
            if self._live:
                raise MorvaxStateError("C_ExpMORVAXSingleFrame", "live capture is running: "
                                       "stop it (stop_live()) before a single exposure")
            self._exposing = True  # before the call: close() then cancels it
            try:
                self.call("C_ExpMORVAXSingleFrame")
            except BaseException:
                self._exposing = False
                raise

    def read_single_frame(self, out=None, size: Optional[int] = None,
                          timeout: Optional[float] = None) -> Frame:
        """Reads the exposed frame into `out` (a new buffer if None), waiting
        in short steps: Ctrl-C or `timeout` seconds (MorvaxTimeoutError)
        cancel the exposure. A buffer too small is refused before the read."""
        with self._lock:
            pointer, flat, _ = self._target(out, size, pooled=False)
            return self._wait_for_single_frame(pointer, flat, timeout)

    def single_frame(self, out=None, timeout: Optional[float] = None) -> Frame:
        """One exposure and its frame, as one step for other threads. A
        buffer too small is refused before the exposure starts; an
        interrupt or a timeout during the wait cancels the exposure, so the
        camera takes the next one. Without `out`, each frame has a buffer of
        its own."""
        with self._lock:
            pointer, flat, _ = self._target(out, None, pooled=False)
            self.expose()
            try:
                return self._wait_for_single_frame(pointer, flat, timeout)
            except BaseException:
                if self._exposing:  # interrupted before the wait began
                    self._cancel_quietly()
                raise

    def _wait_for_single_frame(self, pointer, flat, timeout):
        # The SDK's read blocks until exposure and readout are over; it runs
        # on a worker while this thread waits in short steps. The worker
        # holds the buffer until the read returns, whatever happens here.
        handle = self._require_handle("C_GetMORVAXSingleFrame")
        geometry = [ctypes.c_uint32(0) for _ in range(4)]
        outcome = []
        done = threading.Event()
        read = self.lib.C_GetMORVAXSingleFrame

        def work(pointer=pointer, geometry=geometry):
            try:
                outcome.append(read(handle, *(ctypes.byref(g) for g in geometry), pointer))
            finally:
                done.set()

        deadline = None if timeout is None else time.monotonic() + timeout
        worker = threading.Thread(target=work, name="morvax single-frame read", daemon=True)
        try:
            worker.start()
            while not done.wait(_WAIT_STEP):
                if deadline is not None and time.monotonic() >= deadline:
                    raise MorvaxTimeoutError("C_GetMORVAXSingleFrame", None,
                                             "no frame within %g s; the exposure was cancelled"
                                             % timeout)
        except BaseException:
            self._cancel_quietly()
            done.wait(_CANCEL_GRACE)
            self._exposing = not done.is_set()
            raise
        self._exposing = False
        status = outcome[0]
        self.last_status = status
        check("C_GetMORVAXSingleFrame", status)
        return self._frame(flat, geometry, None)

    def cancel(self) -> None:
        """Cancels a running exposure and readout. Takes no lock: from
        another thread it ends the read that thread waits in."""
        handle = self._require_handle("C_CancelMORVAXExposingAndReadout")
        status = self.lib.C_CancelMORVAXExposingAndReadout(handle)
        self.last_status = status
        check("C_CancelMORVAXExposingAndReadout", status)

    def _cancel_quietly(self):
        handle = self._handle
        if handle is not None:
            self.lib.C_CancelMORVAXExposingAndReadout(handle)

    # ---- live capture

    def start_live(self) -> None:
        """Starts live capture (the camera configured in StreamMode.LIVE)."""
        with self._lock:
            if self._live:
                raise MorvaxStateError("C_BeginMORVAXLive", "live capture is already running")
            if self._settings["stream_mode"] == StreamMode.SINGLE_FRAME:
                raise MorvaxStateError("C_BeginMORVAXLive", "the camera is in single-frame "
                                       "mode: configure(stream_mode=StreamMode.LIVE) first")
            self.call("C_BeginMORVAXLive")
            self._live = True
            self._wake.clear()
            self._live_gap_us = self._settings["exposure_us"]
            self._live_not_before = self._next_live_frame_not_before(time.monotonic())

    def stop_live(self) -> None:
        """Stops live capture. Ends the wait of a live read in another
        thread first (it raises MorvaxStateError there)."""
        self._wake.set()
        with self._lock:
            self._live = False
            self.call("C_StopMORVAXLive")

    @contextlib.contextmanager
    def live(self) -> Iterator["Camera"]:
        """Live capture for the block: C_BeginMORVAXLive ... C_StopMORVAXLive,
        on every exit path."""
        self.start_live()
        try:
            yield self
        except BaseException:
            if self._live:
                with contextlib.suppress(MorvaxError):
                    self.stop_live()
            raise
        if self._live:
            self.stop_live()

    def _next_live_frame_not_before(self, now):
        # A camera gives no frame sooner than one exposure after the last:
        # until then there is nothing to poll for.
        gap_us = self._live_gap_us
        if gap_us is None or not math.isfinite(gap_us) or gap_us <= 0:
            return now
        gap = gap_us * 1e-6
        return now + gap - max(_LIVE_MARGIN_S, _LIVE_MARGIN_SHARE * gap)

    def _read_live(self, pointer, flat, lease):
        """One live read under the lock: the Frame, or None."""
        geometry = [ctypes.c_uint32(0) for _ in range(4)]
        with self._lock:
            if not self._live and self._wake.is_set():
                raise MorvaxStateError("C_GetMORVAXLiveFrame",
                                       "live capture was stopped or the camera closed")
            handle = self._require_handle("C_GetMORVAXLiveFrame")
            status = self.lib.C_GetMORVAXLiveFrame(handle, *(ctypes.byref(g) for g in geometry),
                                                   pointer)
            self.last_status = status
            if status != 0:
                return None
            now = time.monotonic()
            self._live_gap_us = self._settings["exposure_us"]
            self._live_not_before = self._next_live_frame_not_before(now)
        return self._frame(flat, geometry, lease)

    def _live_timeout(self, timeout):
        if timeout is not None:
            return _double("timeout", timeout)
        exposure_us = self._settings["exposure_us"]
        if exposure_us is None or not math.isfinite(exposure_us) or exposure_us < 0:
            return _DEFAULT_LIVE_TIMEOUT
        return _DEFAULT_LIVE_TIMEOUT + 2 * exposure_us * 1e-6

    def try_live_frame(self, out=None, size: Optional[int] = None) -> Optional[Frame]:
        """One live read: the Frame, or None when the camera had none (its
        status is then in `last_status`). Without `out`, the frame has a
        buffer of the pool."""
        with self._lock:
            pointer, flat, lease = self._target(out, size, pooled=True)
        frame = None
        try:
            frame = self._read_live(pointer, flat, lease)
        finally:
            if frame is None and lease is not None:
                lease.release()
        return frame

    def live_frame(self, out=None, timeout: Optional[float] = None,
                   size: Optional[int] = None) -> Frame:
        """Waits for the next live frame: sleeps while none can be ready
        (one exposure as set after the last), then polls with a bounded
        backoff (at most 0.5 ms between reads). MorvaxTimeoutError with the
        last status if none came within `timeout` seconds (None: 5 s plus
        twice the exposure as set, so long exposures do not time out by
        default). Any exception
        during the wait (Ctrl-C, the timeout) stops live capture; for a read
        that does not wait, see try_live_frame(). Without `out`, the frame
        has a buffer of the pool."""
        timeout = self._live_timeout(timeout)
        with self._lock:
            pointer, flat, lease = self._target(out, size, pooled=True)
        deadline = time.monotonic() + timeout
        frame = None
        try:
            step = _POLL_FIRST
            while True:
                frame = self._read_live(pointer, flat, lease)
                if frame is not None:
                    return frame
                now = time.monotonic()
                if now >= deadline:
                    raise MorvaxTimeoutError("C_GetMORVAXLiveFrame", self.last_status,
                                             "no new frame within %g s" % timeout)
                delay = max(self._live_not_before - now, step)
                delay = min(delay, deadline - now)
                step = min(step * 2, _POLL_LAST)
                if delay > 0.01:
                    self._wake.wait(delay)  # stop_live() or close() end it
                else:
                    time.sleep(delay)
        except BaseException:
            # Ctrl-C, a timeout, any fault: the camera must not stay live.
            if self._live:
                with contextlib.suppress(MorvaxError):
                    self.stop_live()
            raise
        finally:
            if frame is None and lease is not None:
                lease.release()

    def live_frames(self, count: int, out=None,
                    timeout: Optional[float] = None) -> Iterator[Frame]:
        """Yields `count` live frames. Each keeps its pixels while the
        caller holds it (a buffer of the pool, see Frame); with `out`, all
        are read into that one buffer and each overwrites the last. Starts
        live capture if it is not running, and then stops it at the end."""
        count = _u32("count", count)
        started_here = not self._live
        if started_here:
            self.start_live()
        try:
            for _ in range(count):
                yield self.live_frame(out, timeout)
        except BaseException:
            if started_here and self._live:
                with contextlib.suppress(MorvaxError):
                    self.stop_live()
            raise
        if started_here and self._live:
            self.stop_live()


_active_sdk = None  # weak reference to the Sdk whose start() holds the SDK
_active_lock = threading.Lock()


@atexit.register
def _release_at_exit():
    # A program that ends without leaving its `with` block (or calling
    # release()) still stops live capture and closes its cameras.
    sdk = _active_sdk() if _active_sdk is not None else None
    if sdk is not None and sdk.started:
        with contextlib.suppress(Exception):
            sdk.release()


class Sdk:
    """The SDK's resources: C_InitMORVAXResource on entering the block,
    C_ReleaseMORVAXResource on leaving it (cameras still open are closed
    first). The SDK is one per process: one Sdk is started at a time.

    `frame_buffers` is the pool size of the cameras it opens (see Frame)."""

    def __init__(self, library=None, frame_buffers: int = DEFAULT_FRAME_BUFFERS):
        self.lib = library if library is not None else _loader.load()
        FramePool(frame_buffers)  # checks the count now rather than at open
        self.frame_buffers = frame_buffers
        self._started = False
        self._cameras: List[Camera] = []
        self._count: Optional[int] = None  # cameras found by the last scan
        self._lock = threading.RLock()

    def __repr__(self) -> str:
        if not self._started:
            return "<Sdk not started>"
        open_ids = ", ".join(repr(c.camera_id) for c in self._cameras)
        scan = "not scanned" if self._count is None else "%d found" % self._count
        return "<Sdk started, cameras %s, open: %s>" % (scan, open_ids or "none")

    @property
    def started(self) -> bool:
        """True from start() to release()."""
        return self._started

    @property
    def cameras(self) -> List[Camera]:
        """The cameras open through this Sdk."""
        return list(self._cameras)

    def start(self) -> "Sdk":
        """Starts the SDK's resources (C_InitMORVAXResource)."""
        global _active_sdk
        with self._lock, _active_lock:
            if self._started:
                raise MorvaxStateError("Sdk.start", "this Sdk is already started")
            other = _active_sdk() if _active_sdk is not None else None
            if other is not None and other._started:
                raise MorvaxStateError("Sdk.start", "the SDK is already started by %r: use it, "
                                       "or release it first" % (other,))
            check("C_InitMORVAXResource", self.lib.C_InitMORVAXResource())
            self._started = True
            self._count = None
            _active_sdk = weakref.ref(self)
        return self

    def release(self) -> None:
        """Closes the cameras still open, then releases the SDK's resources;
        nothing when not started."""
        global _active_sdk
        with self._lock:
            if not self._started:
                return
            errors = []
            for camera in list(self._cameras):
                try:
                    camera.close()
                except MorvaxError as error:
                    errors.append(error)
            self._started = False
            with _active_lock:
                if _active_sdk is not None and _active_sdk() is self:
                    _active_sdk = None
            check("C_ReleaseMORVAXResource", self.lib.C_ReleaseMORVAXResource())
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
        if not self._started:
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
        index = _u32("index", index)
        with self._lock:
            self._require_started("Sdk.camera_id")
            if self._count is None:
                self.camera_count()
            if index >= self._count:
                raise IndexError("no camera %d: the scan found %d camera%s" % (
                    index, self._count, "" if self._count == 1 else "s"))
            buffer = _text_buffer()
            check("C_GetMORVAXId", self.lib.C_GetMORVAXId(index, buffer))
            return _text(buffer)

    def camera_ids(self) -> List[str]:
        """Every camera's identifier, after a new scan."""
        with self._lock:
            count = self.camera_count()
            return [self.camera_id(i) for i in range(count)]

    def _forget(self, camera):
        with contextlib.suppress(ValueError):
            self._cameras.remove(camera)

    def open(self, camera: Union[int, str, bytes] = 0,
             frame_buffers: Optional[int] = None) -> Camera:
        """Opens a camera by index (its identifier is read first) or by
        identifier (after a scan, made here if none was). MorvaxStateError when the SDK is not started or the
        camera is already open; MorvaxError (status None) when the SDK gives
        no handle."""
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
            handle = self.lib.C_OpenMORVAX(buffer)
            if not handle:
                raise MorvaxError("C_OpenMORVAX", None,
                                  "no camera %r: the SDK gave no handle; check the identifier "
                                  "(Sdk.camera_ids()) and that no other program has it open"
                                  % (camera_id,))
            opened = Camera(self.lib, handle, camera_id, on_close=self._forget,
                            frame_buffers=frame_buffers or self.frame_buffers, index=index)
            self._cameras.append(opened)
            return opened

"""A camera's settings: modes, region, parameters and the chip, each kept as
set (the SDK reads back nothing but the temperature), and the frame they
ask for, which sizes and checks every read."""

import ctypes
import enum
import math
from collections import namedtuple
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, Union

from . import _loader
from ._checks import double, text, text_buffer, u32
from ._errors import MorvaxError

__all__ = ["Area", "ChipInfo", "Settings", "StreamMode"]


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

_SETTERS = frozenset(s.name for s in _loader.signatures() if s.kind == "set")
_SETTER_PREFIX = "C_SetMORVAXParam_"
_CONTROLS = {c.key: c for c in _loader.controls()}
def _setting_of(control) -> str:
    """A control's key as a setting: with its unit when that is microseconds."""
    return control.key + "_us" if control.unit == "us" else control.key


# Every settable control's value as set is kept for reading back, under its
# setting: export -> (setting, the conversion of the value sent).
_KEPT_PARAMETERS = {
    export: (_setting_of(c), int if c.unit == "bits" else float)
    for c in _CONTROLS.values() if not c.read_only for export in c.exports}
# Settings that change a live frame's pace: the live wait learns it again.
_PACE_SETTINGS = frozenset(_CONTROLS["exposure"].exports + _CONTROLS["traffic"].exports)
# The camera's bits per pixel until bits are set.
_START_BITS = _CONTROLS["bits"].initial
# Each kept setting's value when the camera is opened.
_START_VALUES = {_setting_of(c): c.initial for c in _CONTROLS.values() if not c.read_only}
# The calls that change the read mode or the bit depth, and what they change.
_MODE_CHANGES = {"C_SetMORVAXReadMode": "read-mode"}
_MODE_CHANGES.update((export, "bit-depth") for export in _CONTROLS["bits"].exports)
_MODE_EXPORTS = frozenset(_MODE_CHANGES)
# What cameras may put back to its start value when the read mode or the
# bit depth changes (the client layer's reset_by_mode_change).
RESET_BY_MODE_CHANGE = ("gain", "offset")


class Settings:
    """The Camera's settings. Every successful per-camera call is tracked
    here (Camera.call() included), so that the frame asked for follows the
    camera: initialising selects the whole (binned) chip, binning the whole
    binned chip, a region itself."""

    def __init__(self):
        self._chip: Optional[ChipInfo] = None
        self._initialised = False
        self._settings: Dict[str, Any] = dict.fromkeys(
            ("read_mode", "stream_mode", "debayer", "binning", "region")
            + tuple(setting for setting, _ in _KEPT_PARAMETERS.values()))
        self._held: Dict[str, Any] = dict(_START_VALUES)
        self._exposed_held: Optional[Dict[str, Any]] = None  # held when the last exposure began
        # configure() sets gain and offset again once, after the region.
        self._setting_again_later = False
        self._mode_change_due: Optional[str] = None

    if TYPE_CHECKING:
        # The setters and properties made from the contract's list below.
        def __getattr__(self, name: str) -> Any: ...

    def _track(self, export: str, args) -> None:
        settings = self._settings
        if export == "C_SetMORVAXReadMode":
            settings["read_mode"] = args[0]
        elif export == "C_SetMORVAXStreamMode":
            try:
                settings["stream_mode"] = StreamMode(args[0])
            except ValueError:  # a mode of the SDK's that the table does not name
                settings["stream_mode"] = args[0]
        elif export == "C_InitMORVAX":
            settings["region"] = None
            self._chip = None
            self._initialised = True
        elif export == "C_SetMORVAXDebayerOnOff":
            settings["debayer"] = bool(args[0])
        elif export == "C_SetMORVAXBinMode":
            settings["binning"] = (args[0], args[1])
            settings["region"] = None
        elif export == "C_SetMORVAXResolution":
            settings["region"] = Area(*args)
        elif export in _KEPT_PARAMETERS:
            setting, convert = _KEPT_PARAMETERS[export]
            value = args[0]
            settings[setting] = convert(value) if math.isfinite(value) else value
            self._held[setting] = settings[setting]
            if export in _PACE_SETTINGS:
                self._pace_changed()
        if export in _MODE_EXPORTS:
            # The camera may have put these back; at their start value either way.
            for setting in RESET_BY_MODE_CHANGE:
                if self._held[setting] != _START_VALUES[setting]:
                    self._held[setting] = None

    def _mode_changed(self, export: str) -> None:
        """After a read-mode or bit-depth change the camera took: gain and
        offset set again to what the caller last set (cameras may have put
        them back); the first refusal raised once both were tried."""
        if self._setting_again_later:
            self._mode_change_due = export
            return
        failures = [f for f in (self._set_again(s, export) for s in RESET_BY_MODE_CHANGE) if f]
        if failures:
            raise failures[0]

    def _set_again(self, setting: str, change: str) -> Optional[MorvaxError]:
        value = self._settings[setting]
        # Never set by the caller, or at its start value: a reset leaves it.
        if value is None or value == _START_VALUES[setting]:
            return None
        export = _CONTROLS[setting].exports[0]
        try:
            self.call(export, value)
        except MorvaxError as error:
            held = self._held[setting]
            now = ("%s %s" % (setting, _number(held)) if held is not None else
                   "%s %s or its start value %s, not known which"
                   % (setting, _number(value), _number(_START_VALUES[setting])))
            why = " (%s)" % error.detail if error.detail else ""
            return MorvaxError(export, error.status, "%s %s not set again after the %s change%s; "
                               "the camera holds %s" % (setting, _number(value),
                                                        _MODE_CHANGES[change], why, now))
        return None

    def _request(self) -> Tuple[int, int, int, int]:
        """The frame the settings ask for: (width, height, bits per pixel,
        channels)."""
        settings = self._settings
        region = settings["region"]
        if region is not None:
            width, height = region.width, region.height
        else:
            chip = self._chip if self._chip is not None else self.chip_info()
            bin_x, bin_y = settings["binning"] or (1, 1)
            width, height = chip.image_width // max(bin_x, 1), chip.image_height // max(bin_y, 1)
        bits = settings["bits"] if settings["bits"] is not None else _START_BITS
        return width, height, bits, 3 if settings["debayer"] else 1

    # ---- modes and region

    def read_mode_count(self) -> int:
        """The number of read modes."""
        count = ctypes.c_uint32(0)
        self.call("C_GetMORVAXReadModeNumber", count)
        return count.value

    def read_mode_name(self, index: int) -> str:
        """Read mode `index`'s name."""
        name = text_buffer()
        self.call("C_GetMORVAXReadModeName", index, name)
        return text(name)

    def read_modes(self) -> List[str]:
        """The read modes' names, in index order."""
        return [self.read_mode_name(i) for i in range(self.read_mode_count())]

    def set_read_mode(self, index: int) -> None:
        """Selects read mode `index` (before initialise())."""
        self.call("C_SetMORVAXReadMode", index)

    def set_stream_mode(self, mode: Union[StreamMode, int]) -> None:
        """Selects StreamMode.SINGLE_FRAME or StreamMode.LIVE (before
        initialise())."""
        self.call("C_SetMORVAXStreamMode", int(mode))

    def initialise(self) -> None:
        """Initialises the camera in the selected modes; it then reads the
        whole (binned) chip again."""
        self.call("C_InitMORVAX")

    def set_debayer(self, on: bool) -> None:
        """Debayering on or off; on a colour sensor, on gives 3 channels."""
        self.call("C_SetMORVAXDebayerOnOff", 1 if on else 0)

    def set_binning(self, bin_x: int, bin_y: Optional[int] = None) -> None:
        """Selects the binning factors (bin_y = bin_x when left out); the
        region is then the whole binned chip."""
        self.call("C_SetMORVAXBinMode", bin_x, bin_x if bin_y is None else bin_y)

    def set_region(self, x: int, y: int, width: int, height: int) -> None:
        """Selects the region of interest, in binned pixels."""
        self.call("C_SetMORVAXResolution", x, y, width, height)

    # ---- parameters

    def set_param(self, name: str, value: float) -> None:
        """Sets a parameter by its export's name: set_param("Gain", 50)
        calls C_SetMORVAXParam_Gain."""
        export = _SETTER_PREFIX + name
        if export not in _SETTERS:
            raise ValueError("no parameter %r; known: %s" % (name, ", ".join(sorted(
                s[len(_SETTER_PREFIX):] for s in _SETTERS))))
        self.call(export, double("value", value))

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
        """Every setting as set through this object (None: not set): the
        modes, binning and region, and each control under its key
        (mw.controls(); the exposure as "exposure_us")."""
        return dict(self._settings)

    @property
    def held(self) -> Dict[str, Any]:
        """What the camera holds of each control as far as is known: the
        value it last accepted (its start value until one is set; the
        exposure as "exposure_us"). A read-mode or bit-depth change sets
        gain and offset again (cameras may put them back then): None for one
        whose setting again failed, until it is set, unless it was at its
        start value."""
        return dict(self._held)

    @property
    def binning(self) -> Optional[Tuple[int, int]]:
        """(bin_x, bin_y), as set."""
        return self._settings["binning"]

    @property
    def region(self) -> Optional[Area]:
        """The region as set; None for the whole (binned) chip."""
        return self._settings["region"]

    # ---- geometry

    def chip_info(self) -> ChipInfo:
        """The chip's size, image size, pixel size and ADC depth."""
        doubles = [ctypes.c_double(0) for _ in range(4)]
        ints = [ctypes.c_uint32(0) for _ in range(3)]
        self.call("C_GetMORVAXChipInfo", doubles[0], doubles[1], ints[0], ints[1], doubles[2],
                  doubles[3], ints[2])
        self._chip = ChipInfo(doubles[0].value, doubles[1].value, ints[0].value, ints[1].value,
                              doubles[2].value, doubles[3].value, ints[2].value)
        return self._chip

    def _area(self, export):
        values = [ctypes.c_uint32(0) for _ in range(4)]
        self.call(export, *values)
        return Area(*(v.value for v in values))

    def effective_area(self) -> Area:
        """The light-sensitive area, in sensor pixels."""
        return self._area("C_GetMORVAXEffectiveArea")

    def overscan_area(self) -> Area:
        """The overscan area, in sensor pixels."""
        return self._area("C_GetMORVAXOverScanArea")

    def configure(self, stream_mode: Optional[Union[StreamMode, int]] = None,
                  read_mode: Optional[int] = None, bits: Optional[int] = None,
                  binning: Optional[int] = None, region=None,
                  exposure_us: Optional[float] = None, gain: Optional[float] = None,
                  offset: Optional[float] = None, debayer: Optional[bool] = None) -> ChipInfo:
        """Changes the settings given, and only those; returns the chip
        information.

        The first configure() of a camera not yet initialised brings it up,
        taking for what is not given read mode 0, single-frame mode, no
        debayering, 16 bits and 1x1 binning, the whole chip. Later calls
        leave what is not given as it is: a new read or stream mode
        initialises the camera again (which selects the whole chip) and then
        puts back the region set before; a new binning selects the whole
        binned chip unless a region is given too. A new read mode or bit
        depth sets gain and offset again too (to the values last set, when
        they were), since cameras may put them back there. Order of the
        calls, the one cameras need: read mode, stream mode, initialise,
        debayering, bits, binning, region, gain, offset, exposure."""
        if binning is not None:
            binning = u32("binning", binning)
            if binning == 0:
                raise ValueError("binning must be at least 1")
        if region is not None:
            region = Area(*(u32(name, value) for name, value in zip(Area._fields, region)))
        with self._lock:
            bring_up = not self._initialised
            if bring_up:
                read_mode = 0 if read_mode is None else read_mode
                stream_mode = StreamMode.SINGLE_FRAME if stream_mode is None else stream_mode
                debayer = False if debayer is None else debayer
                bits = 16 if bits is None else bits
                binning = 1 if binning is None else binning
            self._setting_again_later = True
            try:
                if read_mode is not None:
                    self.set_read_mode(read_mode)
                if stream_mode is not None:
                    self.set_stream_mode(stream_mode)
                if bring_up or read_mode is not None or stream_mode is not None:
                    kept = self._settings["region"]
                    self.initialise()
                    if region is None and binning is None and kept is not None:
                        region = kept
                if debayer is not None:
                    self.set_debayer(debayer)
                if bits is not None:
                    self.set_bits(bits)
                chip = self.chip_info()
                if binning is not None:
                    self.set_binning(binning)
                if region is not None:
                    self.set_region(*region)
            except BaseException:
                self._mode_change_due = None
                raise
            finally:
                self._setting_again_later = False
            change, self._mode_change_due = self._mode_change_due, None
            failure, given = None, {"gain": gain, "offset": offset}
            for setting in RESET_BY_MODE_CHANGE:
                if given[setting] is not None:
                    getattr(self, "set_" + setting)(given[setting])
                elif change is not None:
                    failure = failure or self._set_again(setting, change)
            if exposure_us is not None:
                self.set_exposure_us(exposure_us)
            if failure is not None:
                raise failure
            return chip


# ---- a named setter and an "as set" property per settable control, from
# the contract's list: set_gain(value) calls C_SetMORVAXParam_Gain, and
# camera.gain is the value last set (None until then); the exposure's
# are set_exposure_us() and exposure_us.

def _number(value) -> str:
    return str(int(value)) if float(value).is_integer() else repr(float(value))


def _described(control) -> str:
    unit = " " + control.unit if control.unit else ""
    return "%s to %s%s%s; %s when the camera is opened%s" % (
        _number(control.min), _number(control.max), unit,
        ", whole steps" if control.whole_steps else "", _number(control.initial),
        "; colour sensors only" if control.colour_only else "")


def _named_setter(control):
    export = control.exports[0]

    def setter(self, value: float) -> None:
        self.call(export, double("value", value))

    setter.__name__ = setter.__qualname__ = "set_" + _setting_of(control)
    setter.__doc__ = "Sets the %s (%s): %s." % (control.name, export, _described(control))
    return setter


def _as_set(control):
    setting = _setting_of(control)

    def getter(self) -> Optional[float]:
        return self._settings[setting]

    getter.__name__ = setting
    return property(getter, doc="The %s as set (None until set): %s." % (
        control.name, _described(control)))


for _control in _CONTROLS.values():
    if not _control.read_only:
        setattr(Settings, "set_" + _setting_of(_control), _named_setter(_control))
        setattr(Settings, _setting_of(_control), _as_set(_control))
del _control

"""A camera that drops off the bus comes back as it was (the client layer's
rule, morvax/client/reconnect.h): a failed call whose camera a scan no
longer lists raises MorvaxDisconnectedError, and reconnect() releases the
old handle, waits (bounded) for the identifier to be listed again, opens it
and sets again every setting made, in the camera's order."""

import ctypes
import time
from typing import List, Optional

from . import _loader
from ._checks import interrupts_held, text, text_buffer
from ._errors import MorvaxDisconnectedError, MorvaxError

# The longest wait for a camera that went, and how often it scans meanwhile.
RECONNECT_TIMEOUT_S = 30.0
SCAN_INTERVAL_S = 0.1
# The controls cameras need first after the region, in this order.
_CONTROL_ORDER = ("gain", "offset", "exposure_us", "traffic")


class Reconnect:
    """The Camera's return after a drop."""

    def _listed(self) -> bool:
        """Whether a scan lists this camera's identifier."""
        wanted = self.camera_id if isinstance(self.camera_id, str) else \
            bytes(self.camera_id).decode("latin-1")
        for i in range(self.lib.C_ScanMORVAX()):
            buffer = text_buffer()
            if self.lib.C_GetMORVAXId(i, buffer) == 0 and text(buffer) == wanted:
                return True
        return False

    def _check_listed(self, operation: str, status: int) -> None:
        """Raises MorvaxDisconnectedError for a failed call of a camera gone
        from the bus, MorvaxError for any other failure."""
        if status == 0:
            return
        if not self._listed():
            raise MorvaxDisconnectedError(operation, status, "camera %r is gone from the bus: "
                                          "reconnect() opens it again" % (self.camera_id,))
        raise MorvaxError(operation, status)

    def _settings_made(self) -> List[tuple]:
        """(what, value) of every setting made, in the camera's order, each
        control at the value the camera held (what a mode change may have
        put back: as it was asked)."""
        s, held = self._settings, self._held
        made = []
        for key in ("read_mode", "stream_mode"):
            if s[key] is not None:
                made.append((key, s[key]))
        if self._initialised:
            made.append(("initialise", None))
        for key in ("debayer", "bits", "binning", "region"):
            if s[key] is not None:
                made.append((key, s[key]))
        controls = [k for k in s if k not in ("read_mode", "stream_mode", "debayer", "bits",
                                              "binning", "region") and s[k] is not None]
        controls.sort(key=lambda k: _CONTROL_ORDER.index(k) if k in _CONTROL_ORDER
                      else len(_CONTROL_ORDER))
        made += [(k, held[k] if held.get(k) is not None else s[k]) for k in controls]
        return made

    def reconnect(self, timeout: float = RECONNECT_TIMEOUT_S) -> str:
        """Releases the handle of a camera that went, waits up to `timeout`
        seconds for a scan to list its identifier again (0: one scan), opens
        it and sets again, in the camera's order, every setting made through
        this object (read mode, stream mode, initialise, debayering, bits,
        binning, region, gain, offset, exposure, traffic, cooler, ...).
        Returns what it did, in words; MorvaxDisconnectedError when the
        camera does not come back in time, MorvaxError when it cannot be
        set as before (the camera is closed then)."""
        with self._lock:
            made = self._settings_made()
            state = self._state
            old = state.handle
            if old is not None:
                with interrupts_held():
                    state.handle = None
                    state.live = state.exposing = False
                    self.lib.C_CloseMORVAX(old)  # released whatever it says: the camera went
            raw = self.camera_id.encode("latin-1") if isinstance(self.camera_id, str) \
                else bytes(self.camera_id)
            began = time.monotonic()
            while True:
                if self._listed():
                    buffer = ctypes.create_string_buffer(raw, _loader.TEXT_BUFFER_SIZE + 1)
                    with interrupts_held():
                        state.handle = self.lib.C_OpenMORVAX(buffer) or None
                    if state.handle is not None:
                        break
                left = began + timeout - time.monotonic()
                if left <= 0:
                    raise MorvaxDisconnectedError(
                        "Camera.reconnect", None, "camera %r did not come back within %g s"
                        % (self.camera_id, timeout))
                time.sleep(min(SCAN_INTERVAL_S, left))
            waited = time.monotonic() - began
            self._chip = None
            self._initialised = False
            # Gain and offset are among what is made again, after the read
            # mode and the bits: not sent a second time for the mode change.
            self._setting_again_later = True
            try:
                for key, value in made:
                    self._make_again(key, value)
            except MorvaxError:
                self.close()
                raise
            finally:
                self._setting_again_later = False
                self._mode_change_due = None
            return "camera %r is back after %.1f s; set again: %s" % (
                self.camera_id, waited, ", ".join(
                    key if value is None else "%s %s" % (key, value) for key, value in made))

    def _make_again(self, key, value):
        setters = {"read_mode": self.set_read_mode, "stream_mode": self.set_stream_mode,
                   "initialise": lambda _: self.initialise(), "debayer": self.set_debayer,
                   "bits": self.set_bits, "binning": lambda b: self.set_binning(*b),
                   "region": lambda r: self.set_region(*r)}
        if key in setters:
            setters[key](value)
        else:
            control = next(c for c in _loader.controls()
                           if key in (c.key, c.key + "_us") and c.exports)
            self.call(control.exports[0], float(value))

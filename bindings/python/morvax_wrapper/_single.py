"""A camera's single frames: one exposure and its blocking read, waited for
in short steps so that Ctrl-C and a timeout land, and cancelled on any
way out."""

import ctypes
import threading
import time
from typing import Optional

from ._checks import interrupts_held
from ._errors import MorvaxStateError, MorvaxTimeoutError, check
from ._frames import Frame
from ._timing import host_clock_exit_us, host_clock_us

# A blocking single-frame read is waited for in steps this long, so that
# Ctrl-C and a timeout land promptly.
WAIT_STEP = 0.05
# How long an abandoned read may take to return once it was cancelled.
_CANCEL_GRACE = 5.0
# A read with no timeout given is bounded by the client layer's rule
# (morvax/client/reconnect.h): the exposure, its readout reckoned at this
# rate, and the camera's read_margin_s.
READ_BOUND_LINK_BYTES_PER_S = 10e6
READ_BOUND_MARGIN_S = 10.0


class SingleFrames:
    """The Camera's single frames."""

    # What a read without a timeout may take beyond its exposure and readout.
    read_margin_s = READ_BOUND_MARGIN_S

    def expose(self) -> None:
        """Starts one exposure (single-frame mode). Interrupted (Ctrl-C), it
        leaves no exposure running."""
        with self._lock:
            if self._state.live:
                raise MorvaxStateError("C_ExpMORVAXSingleFrame", "live capture is running: "
                                       "stop it (stop_live()) before a single exposure")
            handle = self._require_handle("C_ExpMORVAXSingleFrame")
            self._state.exposing = True  # before the call: close() then cancels it
            try:
                with interrupts_held():
                    entry = host_clock_us()
                    status = self.lib.C_ExpMORVAXSingleFrame(handle)
                    exit_ = host_clock_exit_us()
                    self.last_status = status
                    if status == 0:
                        self._timer.exposed(entry, exit_, self._held["exposure_us"])
                    if status != 0:
                        self._state.exposing = False
                    self._exposed_us = self._settings["exposure_us"]
                    self._exposed_held = self.held
                self._check_listed("C_ExpMORVAXSingleFrame", status)
            except BaseException:
                if self._state.exposing:
                    self._cancel_quietly()
                raise

    def read_single_frame(self, out=None, size: Optional[int] = None,
                          timeout: Optional[float] = None) -> Frame:
        """Reads the exposed frame into `out` (a new buffer if None), waiting
        in short steps: Ctrl-C or `timeout` seconds (MorvaxTimeoutError)
        cancel the exposure; without a timeout, the exposure, its readout
        and `read_margin_s` bound it. A buffer too small is refused before
        the read."""
        with self._lock:
            target = self._target(out, size, pooled=False)
            return self._wait_for_single_frame(target, timeout)

    def single_frame(self, out=None, timeout: Optional[float] = None) -> Frame:
        """One exposure and its frame, as one step for other threads. A
        buffer too small is refused before the exposure starts; an
        interrupt or a timeout during the wait cancels the exposure, so the
        camera takes the next one. Without `out`, each frame has a buffer of
        its own."""
        with self._lock:
            target = self._target(out, None, pooled=False)
            self.expose()
            try:
                return self._wait_for_single_frame(target, timeout)
            except BaseException:
                if self._state.exposing:  # interrupted before the wait began
                    self._cancel_quietly()
                raise

    def _wait_for_single_frame(self, target, timeout):
        # The SDK's read blocks until exposure and readout are over; it runs
        # on a worker while this thread waits in short steps. The worker
        # holds the buffer until the read returns, whatever happens here.
        pointer, flat, _, request = target
        handle = self._require_handle("C_GetMORVAXSingleFrame")
        geometry = [ctypes.c_uint32() for _ in range(4)]
        outcome = []
        done = threading.Event()
        read = self.lib.C_GetMORVAXSingleFrame

        def work(pointer=pointer, geometry=geometry):
            try:
                outcome.append(read(handle, *(ctypes.byref(g) for g in geometry), pointer))
            finally:
                done.set()

        if timeout is None:
            # Nothing waits for ever: a read that never returns is cancelled.
            timeout = ((self._exposed_us or 0) / 1e6 + len(flat) / READ_BOUND_LINK_BYTES_PER_S +
                       self.read_margin_s)
        deadline = time.monotonic() + timeout
        worker = threading.Thread(target=work, name="morvax single-frame read", daemon=True)
        try:
            worker.start()
            while not done.wait(WAIT_STEP):
                if time.monotonic() >= deadline:
                    raise MorvaxTimeoutError("C_GetMORVAXSingleFrame", None,
                                             "no frame within %g s; the exposure was cancelled"
                                             % timeout)
        except BaseException:
            self._cancel_quietly()
            done.wait(_CANCEL_GRACE)
            self._state.exposing = not done.is_set()
            raise
        self._state.exposing = False
        status = outcome[0]
        self.last_status = status
        self._check_listed("C_GetMORVAXSingleFrame", status)
        return self._frame("C_GetMORVAXSingleFrame", flat, geometry, None, request,
                           self._exposed_us)

    def cancel(self) -> None:
        """Cancels a running exposure and readout. Takes no lock: from
        another thread it ends the read that thread waits in."""
        handle = self._require_handle("C_CancelMORVAXExposingAndReadout")
        status = self.lib.C_CancelMORVAXExposingAndReadout(handle)
        self.last_status = status
        check("C_CancelMORVAXExposingAndReadout", status)

    def _cancel_quietly(self):
        handle = self._state.handle
        if handle is not None:
            with interrupts_held():
                self.lib.C_CancelMORVAXExposingAndReadout(handle)
                self._state.exposing = False

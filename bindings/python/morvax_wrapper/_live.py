"""A camera's live capture: start and stop as one step with the binding's
record of them, and a wait that sleeps until the next frame is due (the
frame interval learnt from the frames so far) and then reads in short steps,
so that a frame is taken soon after the camera has it at little CPU."""

import collections
import contextlib
import ctypes
import math
import statistics
import time
from typing import Iterator, Optional

from ._checks import double, interrupts_held, u32
from ._errors import MorvaxError, MorvaxStateError, MorvaxTimeoutError, check
from ._frames import Frame
from ._settings import StreamMode

# A live wait's default timeout, plus twice the exposure as set.
_DEFAULT_LIVE_TIMEOUT = 5.0
# Until an interval is learnt: polling starts this much before one
# exposure (as set) is over, and backs off from the first step to the last.
_FIRST_MARGIN_S = 0.005
_FIRST_MARGIN_SHARE = 0.1
_POLL_FIRST = 0.0001
_POLL_LAST = 0.0005
# Once the interval is known: reads begin `margin` before the frame is
# due, one every _POLL_STEP; the margin grows when a frame was already
# there at the first read after the sleep (the wake may have been late) and
# shrinks back when many reads found none.
_POLL_STEP = 0.0004
_MARGIN_LEAST = 0.001
_MARGIN_START = 0.001
_MARGIN_MOST_SHARE = 0.25
_INTERVALS_KEPT = 8
# A sleep longer than this waits on the camera's wake event (stop_live()
# and close() end it); a shorter one is a plain sleep.
_EVENT_SLEEP = 0.01


class LivePacer:
    """When the next live frame is due. A camera's frames come at a steady
    interval; the shortest gap between frames seen back to back (of the last
    few) is taken for it, since a late read only lengthens a gap. Until two
    frames were seen, frames come no sooner than one exposure as set."""

    def __init__(self):
        self.restart(None, time.monotonic())

    def restart(self, exposure_us: Optional[float], now: float) -> None:
        """Live capture starts (or its pace changed): forget the interval."""
        self.last = now
        self.floor = exposure_us * 1e-6 if exposure_us and math.isfinite(exposure_us) \
            and exposure_us > 0 else 0.0
        self.gaps = collections.deque(maxlen=_INTERVALS_KEPT)
        self.seen_one = False
        self.margin = _MARGIN_START

    def pace_changed(self, exposure_us: Optional[float]) -> None:
        """The exposure or the link changed: the new pace applies from a
        coming frame; until it is learnt, the shorter exposure bounds it."""
        floor = self.floor
        self.restart(exposure_us, self.last)
        self.floor = min(floor, self.floor)

    def interval(self) -> Optional[float]:
        return statistics.median(self.gaps) if self.gaps else None

    def due(self) -> float:
        """When reading should begin."""
        interval = self.interval()
        if interval is None:
            return self.last + self.floor - max(_FIRST_MARGIN_S, _FIRST_MARGIN_SHARE * self.floor)
        return self.last + interval - self.margin

    def step(self, reads: int) -> float:
        """The pause after `reads` reads that found no frame."""
        if self.interval() is None:
            return min(_POLL_FIRST * (1 << min(reads, 8)), _POLL_LAST)
        return _POLL_STEP

    def seen(self, read_began: float, slept: bool, empty_reads: int,
             first_read: Optional[float]) -> None:
        """A frame was had by a read that began at `read_began`, after
        `empty_reads` reads that found none since the first read of the
        wait, at `first_read` (after a sleep until it was due, or not). The
        start of the read, not its end: the copy of the frame takes its own
        time."""
        if self.seen_one and empty_reads > 0:
            # A read one step earlier found nothing: the frame came within
            # that step, and the gap to the last such frame is the interval
            # (or a multiple, should frames have been missed).
            self.gaps.append(read_began - self.last)
        interval = self.interval()
        if interval is not None and slept:
            if empty_reads == 0:  # it was there already: wake earlier
                self.margin = min(self.margin * 2, _MARGIN_MOST_SHARE * interval)
            else:
                self.margin = max(self.margin * 0.9, _MARGIN_LEAST)
        self.last = read_began
        self.seen_one = True


class LiveCapture:
    """The Camera's live capture."""

    def __init__(self):
        self._pacer = LivePacer()

    def _pace_changed(self):
        if self._state.live:
            self._pacer.pace_changed(self._settings["exposure_us"])

    def start_live(self) -> None:
        """Starts live capture (the camera configured in StreamMode.LIVE).
        Interrupted (Ctrl-C), it leaves live capture stopped."""
        with self._lock:
            if self._state.live:
                raise MorvaxStateError("C_BeginMORVAXLive", "live capture is already running")
            if self._settings["stream_mode"] == StreamMode.SINGLE_FRAME:
                raise MorvaxStateError("C_BeginMORVAXLive", "the camera is in single-frame "
                                       "mode: configure(stream_mode=StreamMode.LIVE) first")
            handle = self._require_handle("C_BeginMORVAXLive")
            self._state.live = True  # before the call: close() then stops it
            try:
                with interrupts_held():
                    status = self.lib.C_BeginMORVAXLive(handle)
                    self.last_status = status
                    if status != 0:
                        self._state.live = False
                    else:
                        self._wake.clear()
                        self._pacer.restart(self._settings["exposure_us"], time.monotonic())
                check("C_BeginMORVAXLive", status)
            except BaseException:
                if self._state.live:
                    self._stop_quietly()
                raise

    def stop_live(self) -> None:
        """Stops live capture. Ends the wait of a live read in another
        thread first (it raises MorvaxStateError there)."""
        self._wake.set()
        with self._lock:
            handle = self._require_handle("C_StopMORVAXLive")
            with interrupts_held():
                self._state.live = False
                status = self.lib.C_StopMORVAXLive(handle)
                self.last_status = status
            check("C_StopMORVAXLive", status)

    def _stop_quietly(self):
        with contextlib.suppress(MorvaxError):
            self.stop_live()

    @contextlib.contextmanager
    def live(self) -> Iterator["LiveCapture"]:
        """Live capture for the block: C_BeginMORVAXLive ... C_StopMORVAXLive,
        on every exit path."""
        self.start_live()
        try:
            yield self
        except BaseException:
            if self._state.live:
                self._stop_quietly()
            raise
        if self._state.live:
            self.stop_live()

    def _read_live(self, pointer, flat, lease, request, slept=False, empty_reads=0,
                   first_read=None):
        """One live read under the lock: the Frame, or None."""
        geometry = [ctypes.c_uint32(0) for _ in range(4)]
        with self._lock:
            if not self._state.live and self._wake.is_set():
                raise MorvaxStateError("C_GetMORVAXLiveFrame",
                                       "live capture was stopped or the camera closed")
            handle = self._require_handle("C_GetMORVAXLiveFrame")
            began = time.monotonic()
            status = self.lib.C_GetMORVAXLiveFrame(handle, *(ctypes.byref(g) for g in geometry),
                                                   pointer)
            self.last_status = status
            if status != 0:
                return None
            self._pacer.seen(began, slept, empty_reads,
                             began if first_read is None else first_read)
            exposure_us = self._settings["exposure_us"]
        return self._frame("C_GetMORVAXLiveFrame", flat, geometry, lease, request, exposure_us)

    def _live_timeout(self, timeout):
        if timeout is not None:
            return double("timeout", timeout)
        exposure_us = self._settings["exposure_us"]
        if exposure_us is None or not math.isfinite(exposure_us) or exposure_us < 0:
            return _DEFAULT_LIVE_TIMEOUT
        return _DEFAULT_LIVE_TIMEOUT + 2 * exposure_us * 1e-6

    def try_live_frame(self, out=None, size: Optional[int] = None) -> Optional[Frame]:
        """One live read: the Frame, or None when the camera had none (its
        status is then in `last_status`). Without `out`, the frame has a
        buffer of the pool."""
        pointer, flat, lease, request = self._target(out, size, pooled=True)
        frame = None
        try:
            frame = self._read_live(pointer, flat, lease, request)
        finally:
            if frame is None and lease is not None:
                lease.release()
        return frame

    def _sleep(self, seconds):
        if seconds > _EVENT_SLEEP:
            self._wake.wait(seconds)  # stop_live() or close() end it
        elif seconds > 0:
            time.sleep(seconds)

    def live_frame(self, out=None, timeout: Optional[float] = None,
                   size: Optional[int] = None) -> Frame:
        """Waits for the next live frame: sleeps until it is due (the
        interval learnt from the frames so far; before that, one exposure as
        set after the last), then reads in short steps (0.4 ms once the
        interval is known, at most 0.5 ms before). MorvaxTimeoutError with
        the last status if none came within `timeout` seconds (None: 5 s
        plus twice the exposure as set, so long exposures do not time out by
        default). Any exception during the wait (Ctrl-C, the timeout) stops
        live capture; for a read that does not wait, see try_live_frame().
        Without `out`, the frame has a buffer of the pool."""
        timeout = self._live_timeout(timeout)
        pointer, flat, lease, request = self._target(out, size, pooled=True)
        deadline = time.monotonic() + timeout
        frame = None
        try:
            slept, empty_reads, first_read = False, 0, None
            while True:
                now = time.monotonic()
                due = self._pacer.due()
                if now < due and now < deadline and not self._wake.is_set():
                    self._sleep(min(due, deadline) - now)
                    slept = True
                    continue
                if first_read is None:
                    first_read = now
                frame = self._read_live(pointer, flat, lease, request, slept, empty_reads,
                                        first_read)
                if frame is not None:
                    return frame
                now = time.monotonic()
                if now >= deadline:
                    raise MorvaxTimeoutError("C_GetMORVAXLiveFrame", self.last_status,
                                             "no new frame within %g s" % timeout)
                self._sleep(min(self._pacer.step(empty_reads), deadline - now))
                empty_reads += 1
        except BaseException:
            # Ctrl-C, a timeout, any fault: the camera must not stay live.
            if self._state.live:
                self._stop_quietly()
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
        count = u32("count", count)
        started_here = not self._state.live
        if started_here:
            self.start_live()
        try:
            for _ in range(count):
                yield self.live_frame(out, timeout)
        except BaseException:
            if started_here and self._state.live:
                self._stop_quietly()
            raise
        if started_here and self._state.live:
            self.stop_live()

"""A camera's live capture: start and stop as one step with the binding's
record of them, and a wait that reads at once (a frame may be waiting) and,
only when that read found none, sleeps until the next frame is due (the
frame interval learnt from the frames so far) and then reads in short steps,
so that a frame is taken soon after the camera has it at little CPU, and
frames that come faster than expected are taken as fast as they come."""

import collections
import contextlib
import ctypes
import math
import statistics
import time
from typing import Callable, Iterator, List, Optional, Tuple

from ._checks import double, interrupts_held, u32
from ._errors import MorvaxError, MorvaxStateError, MorvaxTimeoutError, check
from ._frames import Frame
from ._settings import StreamMode
from ._timing import NO_NEW_FRAME, host_clock_exit_us, host_clock_us

# A live wait's default timeout, plus twice the exposure as set.
_DEFAULT_LIVE_TIMEOUT = 5.0
# Until an interval is learnt: polling starts this much before one
# exposure (as set) is over, and backs off from the first step to the last.
_FIRST_MARGIN_S = 0.005
_FIRST_MARGIN_SHARE = 0.1
_POLL_FIRST = 0.0001
_POLL_LAST = 0.0005
# Once the interval is known: reads begin `margin()` before the frame is
# due, one every _POLL_STEP. The margin is the least one, plus how much
# before its due time a recent frame was there already (the last frame's
# time is known to within a step), plus a boost that doubles whenever a
# frame was there at the first read after the sleep and halves when one came
# in time. It does not grow with how late sleeps wake: on a loaded machine
# every wake, a poll's too, may come milliseconds late, and polling from
# earlier only adds wakes that can.
_POLL_STEP = 0.0004
_STEP_MOST_SHARE = 0.25
_MARGIN_LEAST = 0.001
_MARGIN_MOST_SHARE = 0.25
_INTERVALS_KEPT = 8
_LEARNT_KEPT = 32
# A frame had by a read this soon after one that found none came in between.
_BRACKET_MOST = 0.001
# A sleep longer than this waits on the camera's wake event (stop_live()
# and close() end it); a shorter one is a plain sleep.
_EVENT_SLEEP = 0.01


class LivePacer:
    """When the next live frame is due. A camera's frames come at a steady
    interval; it is the median gap between frames whose ready time is known
    to within a poll step (a read that found none came just before the one
    that had it). The next frame is due one interval after the last one was
    ready: that is the read that had it, or, when the frame was already
    there at the first read (a late wake, a slow caller), the moment it was
    due, so that one late read does not make the next ones late. Until two
    frames were seen back to back, frames come no sooner than a floor after
    the last: one exposure as set, halved whenever a frame was there already
    at the first read after the sleep. A learnt interval that frames keep
    beating (still there at the first read once the margin is at its most)
    is forgotten and learnt again, from half of it."""

    def __init__(self):
        self.trace: Optional[List["WaitRecord"]] = None  # a list: every wait's record
        self.restart(None, time.monotonic())

    def restart(self, exposure_us: Optional[float], now: float) -> None:
        """Live capture starts (or its pace changed): forget the interval."""
        self.last = now  # when the last frame had was ready, at the latest
        self.floor = exposure_us * 1e-6 if exposure_us and math.isfinite(exposure_us) \
            and exposure_us > 0 else 0.0
        self.gaps = collections.deque(maxlen=_INTERVALS_KEPT)
        self.early = collections.deque(maxlen=_LEARNT_KEPT)
        self.boost = 0.0
        self.bracketed = False  # the last frame came within a step of its read

    def pace_changed(self, exposure_us: Optional[float]) -> None:
        """The exposure or the link changed: the new pace applies from a
        coming frame; until it is learnt, the shorter exposure bounds it."""
        floor = self.floor
        self.restart(exposure_us, self.last)
        self.floor = min(floor, self.floor)

    def interval(self) -> Optional[float]:
        return statistics.median(self.gaps) if self.gaps else None

    def margin(self) -> float:
        """How long before the frame is due reading begins."""
        margin = _MARGIN_LEAST + max(self.early, default=0.0) + self.boost
        interval = self.interval()
        return margin if interval is None else min(margin, _MARGIN_MOST_SHARE * interval)

    def due(self) -> float:
        """When reading should begin."""
        interval = self.interval()
        if interval is None:
            return self.last + self.floor - max(_FIRST_MARGIN_S, _FIRST_MARGIN_SHARE * self.floor)
        return self.last + interval - self.margin()

    def step(self, reads: int) -> float:
        """The pause after `reads` reads that found no frame."""
        interval = self.interval()
        if interval is None:
            return min(_POLL_FIRST * (1 << min(reads, 8)), _POLL_LAST)
        return min(_POLL_STEP, _STEP_MOST_SHARE * interval)  # several reads a frame

    def seen(self, read_began: float, slept: bool = False,
             empty_read: Optional[float] = None) -> None:
        """A frame was had by a read that began at `read_began` (its start,
        not its end: the copy of the frame takes its own time), in a wait
        that slept until the frame was due (`slept`), or not. `empty_read`:
        the start of the read before it in that wait, which found none
        (None: there was none)."""
        interval = self.interval()
        # Within a step of a read that found none: the frame came just
        # before its read. A read after a longer pause (a step that
        # overslept) only says that it came in between.
        bracketed = empty_read is not None and read_began - empty_read <= _BRACKET_MOST
        if interval is not None and slept:
            if bracketed:
                self.early.append(max(0.0, self.last + interval - read_began))
                self.boost *= 0.5
            elif empty_read is None:  # it was there already: the wake came too late
                most = _MARGIN_MOST_SHARE * interval
                if self.boost >= most:
                    # ... or the frames come sooner than the interval learnt.
                    self.restart(None, self.last)
                    self.floor = 0.5 * interval
                    interval = None
                else:
                    self.boost = min(max(2 * self.boost, _POLL_STEP), most)
        elif slept and empty_read is None:
            self.floor *= 0.5  # a frame came sooner than the floor said
        ready = read_began
        if bracketed:
            if self.bracketed:
                # Back to back, each within a step of its read: the gap is
                # the interval.
                self.gaps.append(read_began - self.last)
        elif interval is not None:
            # The newest frame ready by the read is had (any between are
            # skipped): it was ready a whole number of intervals after the
            # last (and after the read that found none), unless it came
            # sooner than that.
            intervals = math.floor((read_began - self.last) / interval)
            if intervals >= 1:
                ready = self.last + intervals * interval
                if empty_read is not None:
                    ready = min(read_began, max(ready, empty_read))
            else:
                # Sooner than one interval after the last: a frame that
                # waited in the SDK's queue (the last ready time stays the
                # newest one's), or the pace quickened; either way the next
                # read comes no later for it.
                ready = self.last
        self.last = ready
        self.bracketed = bracketed


class WaitRecord:
    """What one live wait did, for an account of a frame read late: when
    reading was due, with which margin and interval, each sleep (when it
    began, asked, when it ended) and each read (when it began, whether it
    had the frame)."""

    __slots__ = ("due", "margin", "interval", "sleeps", "reads")

    def __init__(self, pacer: LivePacer):
        self.due = pacer.due()
        self.margin = pacer.margin()
        self.interval = pacer.interval()
        self.sleeps: List[Tuple[float, float, float]] = []
        self.reads: List[Tuple[float, bool]] = []


def wait_for_frame(pacer: LivePacer, read: Callable, deadline: float,
                   clock: Callable[[], float] = time.monotonic,
                   sleep: Callable[[float], None] = time.sleep,
                   woken: Callable[[], bool] = lambda: False):
    """Waits for a live frame as `pacer` says: reads at once; after a read
    that found none, sleeps until reading is due, then reads one step
    apart. read(seen) makes one read and returns (the frame or None, when
    the read began), calling seen(began) under its lock when it had a
    frame. None when `deadline` passed without one. Once `woken()`, it no
    longer sleeps until due."""
    record = None
    if pacer.trace is not None:
        record = WaitRecord(pacer)
        pacer.trace.append(record)
    slept, tried, empty_reads, empty_read = False, False, 0, None
    due = record.due if record is not None else pacer.due()

    def seen(began):
        pacer.seen(began, slept, empty_read)

    # The first read is made at once: a frame may be waiting (frames that
    # come faster than the pacer knows, a queue after a pause). Only a read
    # that found none is followed by the sleep until reading is due.
    while True:
        frame, began = read(seen)
        if record is not None:
            record.reads.append((began, frame is not None))
        if frame is not None:
            return frame
        empty_read = began
        now = clock()
        if now >= deadline:
            return None
        if not tried:
            tried = True  # the sleep until due, once a wait
            if now < due and not woken():
                asked = min(due, deadline) - now
                sleep(asked)
                if record is not None:
                    record.sleeps.append((now, asked, clock()))
                slept = True
                # The read before the sleep says nothing of when the frame
                # came: a frame there at the next read was there already.
                empty_read = None
                continue
        pause = min(pacer.step(empty_reads), deadline - now)
        sleep(pause)
        if record is not None:
            record.sleeps.append((now, pause, clock()))
        empty_reads += 1


def _outputs():
    """A live read's four geometry outputs, and their byref()s."""
    geometry = [ctypes.c_uint32(0), ctypes.c_uint32(0), ctypes.c_uint32(0), ctypes.c_uint32(0)]
    return geometry, [ctypes.byref(g) for g in geometry]


class LiveCapture:
    """The Camera's live capture."""

    def __init__(self):
        self._pacer = LivePacer()

    def _pace_changed(self):
        if self._state.live:
            self._pacer.pace_changed(self._settings["exposure_us"])
            # Cameras restart the stream on a new exposure or traffic.
            self._timer.live_started(self._call_entry_us, self._call_exit_us,
                                     self._held["exposure_us"])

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
                    entry = host_clock_us()
                    status = self.lib.C_BeginMORVAXLive(handle)
                    exit_ = host_clock_exit_us()
                    self.last_status = status
                    if status == 0:
                        self._timer.live_started(entry, exit_, self._held["exposure_us"])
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

    def _read_live(self, pointer, flat, lease, request, seen, geometry, outputs):
        """One live read under the lock: (the Frame or None, when the read
        began); seen(began) is told of a frame under the lock. `geometry`:
        the read's four outputs, `outputs` their byref()s, made once a wait."""
        with self._lock:
            if not self._state.live and self._wake.is_set():
                raise MorvaxStateError("C_GetMORVAXLiveFrame",
                                       "live capture was stopped or the camera closed")
            handle = self._require_handle("C_GetMORVAXLiveFrame")
            for g in geometry:  # an output the SDK leaves unwritten reads as 0
                g.value = 0
            began = time.monotonic()
            entry = host_clock_us()
            status = self.lib.C_GetMORVAXLiveFrame(handle, *outputs, pointer)
            exit_ = host_clock_exit_us()
            self.last_status = status
            if status == NO_NEW_FRAME:
                self._timer.live_no_frame(entry)
            if status != 0:
                return None, began
            light = self._timer.live_frame(entry, exit_)
            seen(began)
            exposure_us = self._settings["exposure_us"]
        return self._frame("C_GetMORVAXLiveFrame", flat, geometry, lease, request,
                           exposure_us, light), began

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
            frame, _ = self._read_live(pointer, flat, lease, request, self._pacer.seen,
                                       *_outputs())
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
        """Waits for the next live frame: reads at once and, if that read
        found none, sleeps until the frame is due (the interval learnt from
        the frames so far, less a margin learnt from how late sleeps wake
        and how early frames come; before that, one exposure as set after
        the last), then reads in short steps (0.4 ms once the interval is
        known, or a quarter of it, at most 0.5 ms before). MorvaxTimeoutError
        with the last status if none came within `timeout` seconds (None: 5 s
        plus twice the exposure as set, so long exposures do not time out by
        default). Any exception during the wait (Ctrl-C, the timeout) stops
        live capture; for a read that does not wait, see try_live_frame().
        Without `out`, the frame has a buffer of the pool."""
        timeout = self._live_timeout(timeout)
        pointer, flat, lease, request = self._target(out, size, pooled=True)
        deadline = time.monotonic() + timeout
        frame = None
        geometry, outputs = _outputs()
        try:
            frame = wait_for_frame(
                self._pacer, lambda seen: self._read_live(pointer, flat, lease, request, seen,
                                                          geometry, outputs),
                deadline, sleep=self._sleep, woken=self._wake.is_set)
            if frame is None:
                raise MorvaxTimeoutError("C_GetMORVAXLiveFrame", self.last_status,
                                         "no new frame within %g s" % timeout)
            return frame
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

"""When a frame's light fell: the client layer's rule (clients/.../frame_time.h)
for the Python package. The SDK reads no clock, so the host's system clock,
read around the calls, brackets each exposure: a single frame by its
C_ExpMORVAXSingleFrame for the exposure set; a live frame between the read
before it (that found no new frame, or delivered the one before) and the read
that delivered it (and, the newest, at most an interval before that read began),
less the latency the run's first frame measured (it is
exposed from C_BeginMORVAXLive, and its delivery bracket is shorter than an
exposure). A change of exposure or traffic while live counts as a new start."""

import time
from collections import namedtuple

#: The clock a FrameTime comes from (FITS TIMESRC and the like).
HOST_BRACKET = "host clock bracketing the SDK calls"

# The simulated camera's "no new frame" status of a live read.
NO_NEW_FRAME = 6


class FrameTime(namedtuple("FrameTime", "start_us end_us uncertainty_us source")):
    """A frame's exposure start and end (microseconds since 1970, UTC), how
    far either may be from the truth, and the clock they came from."""

    __slots__ = ()

    @property
    def start(self) -> float:
        """The start in seconds since the epoch, as time.time() counts."""
        return self.start_us / 1e6

    @property
    def end(self) -> float:
        """The end in seconds since the epoch."""
        return self.end_us / 1e6


def host_clock_us() -> int:
    """The system clock, whole microseconds (truncated: a call's entry)."""
    return time.time_ns() // 1000


def host_clock_exit_us() -> int:
    """The same rounded up: a call's exit, so that the call lies within."""
    return -(-time.time_ns() // 1000)


def _between(earliest_end, latest_end, exposure):
    latest_end = max(latest_end, earliest_end)
    end = earliest_end + (latest_end - earliest_end) // 2
    uncertainty = max(end - earliest_end, latest_end - end)
    return FrameTime(end - exposure, end, uncertainty, HOST_BRACKET)


class FrameTimer:
    """The rule, fed the calls' brackets (entry, exit) in microseconds."""

    def __init__(self):
        self._single = None  # (entry, exit, exposure)
        self._live = False

    def exposed(self, entry, exit_, exposure_us):
        self._single = (entry, exit_, max(0, round(exposure_us or 0)))

    def single_frame(self):
        if self._single is None:
            return None
        entry, exit_, e = self._single
        return _between(entry + e, exit_ + e, e)

    def live_started(self, entry, exit_, exposure_us):
        self._live = True
        self._begun = (entry, exit_)
        self._exposure = max(0, round(exposure_us or 0))
        self._first_pending = True
        self._latency = None
        self._interval_max = None
        self._last_ready_min = None
        self._not_ready_at = entry
        self._last_end_min = entry

    def live_no_frame(self, entry):
        if self._live:
            self._not_ready_at = max(self._not_ready_at, entry)

    def live_frame(self, entry, exit_):
        if not self._live:
            return None
        ready_min, ready_max = self._not_ready_at, exit_
        # The newest frame: ready at most an interval before this read began.
        if self._interval_max is not None:
            ready_min = max(ready_min, entry - self._interval_max)
        self._not_ready_at = max(self._not_ready_at, entry)
        # Two deliveries are a whole number of intervals apart, one at least.
        if self._last_ready_min is not None:
            apart = ready_max - self._last_ready_min
            self._interval_max = apart if self._interval_max is None else min(self._interval_max,
                                                                               apart)
        self._last_ready_min = ready_min
        e = self._exposure
        if self._first_pending:
            self._first_pending = False
            if ready_max - ready_min < e:
                begun_entry, begun_exit = self._begun
                low = max(0, ready_min - begun_exit - e)
                self._latency = (low, max(low, ready_max - begun_entry - e))
                self._last_end_min = begun_entry + e
                return _between(begun_entry + e, begun_exit + e, e)
        earliest, latest = self._last_end_min + e, ready_max
        if self._latency is not None:
            earliest = max(earliest, ready_min - self._latency[1])
            latest = min(latest, ready_max - self._latency[0])
        self._last_end_min = earliest
        return _between(earliest, latest, e)

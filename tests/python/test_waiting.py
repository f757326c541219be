"""Waiting for frames: Ctrl-C lands during a long exposure or live wait and
leaves the camera usable, any exception cancels what runs, waits do not
poll the camera in a tight loop, and several threads share one camera one
call at a time while cancel, live stop and close still get through."""

import threading
import time
import unittest

import morvax_wrapper as mw
from morvax_wrapper import _live
from simcase import SimCase, run_interrupted, stamp_of

SMALL = {"image_width": 64, "image_height": 48}
ONE_MINUTE_US = 60_000_000

CHILD = r"""
import json, sys, time
import morvax_wrapper as mw

mode = sys.argv[1]
result = {}
with mw.Sdk() as sdk, sdk.open(0) as camera:
    camera.configure(stream_mode=mw.StreamMode.LIVE if mode == "live" else
                     mw.StreamMode.SINGLE_FRAME, exposure_us=%d)
    if mode == "live":
        camera.start_live()
    print("waiting", flush=True)
    start = time.monotonic()
    try:
        if mode == "live":
            camera.live_frame(timeout=600)
        else:
            camera.single_frame()
        result["interrupted"] = False
    except KeyboardInterrupt:
        result["interrupted"] = True
    result["seconds"] = time.monotonic() - start
    result["live_after"] = camera.is_live
    # The camera takes the next exposure.
    camera.configure(stream_mode=mw.StreamMode.SINGLE_FRAME, exposure_us=1000)
    frame = camera.single_frame()
    result["next_frame"] = [frame.width, frame.height]
print(json.dumps(result))
""" % ONE_MINUTE_US


class CtrlC(SimCase):
    def test_sigint_during_a_one_minute_wait_lands_at_once_and_stops_the_camera(self):
        # mode, the call that must follow the wait's start
        cases = [("single", "CancelMORVAXExposingAndReadout"), ("live", "StopMORVAXLive")]
        for mode, ending in cases:
            with self.subTest(mode):
                self.scenario(chip=SMALL, time_scale=1)
                run, result = run_interrupted(self.tmp, CHILD, [mode], after_output="waiting",
                                              after_seconds=1.0, timeout=50)
                self.assertEqual(run["exit_code"], 0, run["err"])
                self.assertFalse(run["timed_out"])
                self.assertTrue(result["interrupted"])
                # The point of the bound: seconds, not the minute of exposure.
                self.assertLess(result["seconds"], 10)
                self.assertFalse(result["live_after"])
                self.assertEqual(result["next_frame"], [64, 48])
                ops = self.journal_ops()
                begun = ops.index("ExpMORVAXSingleFrame" if mode == "single"
                                  else "BeginMORVAXLive")
                self.assertIn(ending, ops[begun:])
                last_read = [e for e in self.journal() if e["op"] == "GetMORVAXSingleFrame"][-1]
                self.assertEqual(last_read["result"], 0)


UNCAUGHT = r"""
import sys
import morvax_wrapper as mw

sdk = mw.Sdk().start()  # no with block: the package's exit handler cleans up
camera = sdk.open(0)
live = sys.argv[1] == "live"
camera.configure(stream_mode=mw.StreamMode.LIVE if live else mw.StreamMode.SINGLE_FRAME,
                 exposure_us=%d)
if live:
    camera.start_live()
print("waiting", flush=True)
camera.live_frame(timeout=600) if live else camera.single_frame()
""" % ONE_MINUTE_US


class UncaughtCtrlC(SimCase):
    def test_a_program_ended_by_ctrl_c_leaves_no_camera_running(self):
        cases = [("single", "CancelMORVAXExposingAndReadout"), ("live", "StopMORVAXLive")]
        for mode, ending in cases:
            with self.subTest(mode):
                self.scenario(chip=SMALL, time_scale=1)
                run, _ = run_interrupted(self.tmp, UNCAUGHT, [mode], after_output="waiting",
                                         after_seconds=1.0, timeout=50)
                self.assertFalse(run["timed_out"])
                self.assertIn("KeyboardInterrupt", run["err"])
                self.assertLess(run["wall_seconds"], 20)
                ops = self.journal_ops()
                self.assertIn(ending, ops)
                self.assertEqual(ops[-2:], ["CloseMORVAX", "ReleaseMORVAXResource"])


class ExceptionsEndWhatRuns(SimCase):
    def test_a_single_frame_timeout_cancels_the_exposure(self):
        self.scenario(chip=SMALL, time_scale=1)
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            camera.configure(exposure_us=ONE_MINUTE_US)
            start = time.monotonic()
            with self.assertRaises(mw.MorvaxTimeoutError) as caught:
                camera.single_frame(timeout=0.3)
            self.assertLess(time.monotonic() - start, 10)
            self.assertIsInstance(caught.exception, TimeoutError)
            self.assertEqual(caught.exception.operation, "C_GetMORVAXSingleFrame")
            camera.set_exposure_us(1000)
            self.assertEqual(camera.single_frame().width, 64)
        ops = self.journal_ops()
        self.assertIn("CancelMORVAXExposingAndReadout", ops)
        self.assertLess(ops.index("CancelMORVAXExposingAndReadout"),
                        len(ops) - 1 - ops[::-1].index("ExpMORVAXSingleFrame"))

    def test_live_frames_stop_live_capture_they_started_on_any_exit(self):
        cases = [
            ("all frames read", lambda frames: [f.width for f in frames]),
            ("loop left early", lambda frames: next(iter(frames))),
            ("exception in the loop", lambda frames: [1 / 0 for f in frames]),
        ]
        for name, consume in cases:
            with self.subTest(name):
                self.scenario(chip=SMALL)
                with mw.Sdk() as sdk, sdk.open(0) as camera:
                    camera.configure(stream_mode=mw.StreamMode.LIVE)
                    frames = camera.live_frames(3)
                    try:
                        consume(frames)
                    except ZeroDivisionError:
                        pass
                    frames.close()
                    self.assertFalse(camera.is_live)
                    ops = self.journal_ops()
                    self.assertEqual(ops.count("BeginMORVAXLive"), ops.count("StopMORVAXLive"))

    def test_leaving_the_camera_block_stops_live_capture_before_closing(self):
        with self.assertRaises(KeyError):
            with mw.Sdk() as sdk, sdk.open(0) as camera:
                camera.configure(stream_mode=mw.StreamMode.LIVE)
                camera.start_live()
                raise KeyError("user code")
        self.assertEqual(self.journal_ops()[-3:],
                         ["StopMORVAXLive", "CloseMORVAX", "ReleaseMORVAXResource"])


class NoBusyWaiting(SimCase):
    def test_a_live_wait_reads_the_camera_a_bounded_number_of_times(self):
        # A frame every 0.2 s: a tight loop would make tens of thousands of
        # reads; sleeping through the exposure leaves a few dozen.
        self.scenario(chip=SMALL, time_scale=1)
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            camera.configure(stream_mode=mw.StreamMode.LIVE, exposure_us=200_000)
            with camera.live():
                numbers = [stamp_of(f.pixels.reshape(-1).view("u1"))["frame_number"]
                           for f in camera.live_frames(4)]
        reads = self.journal_ops().count("GetMORVAXLiveFrame")
        self.assertLess(reads, 4 * 150, "%d live reads for 4 frames" % reads)
        self.assertEqual(numbers, sorted(set(numbers)))
        self.assertEqual(len(numbers), 4)


class PacedByTheFrameInterval(SimCase):
    def test_reads_begin_when_the_frame_is_due_not_after_one_exposure(self):
        # Exposure 1 ms, but a frame every 12.5 ms (the readout at traffic
        # 100): a wait bounded by the exposure alone polls through the whole
        # readout, about 25 reads a frame at 0.5 ms; one that learns the
        # interval reads a few times around each frame.
        self.scenario(chip={"image_width": 640, "image_height": 480}, time_scale=1)
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            camera.configure(stream_mode=mw.StreamMode.LIVE, exposure_us=1000)
            camera.set_traffic(100)
            with camera.live():
                for _ in range(4):
                    camera.live_frame().release()
                learnt = self.journal_ops().count("GetMORVAXLiveFrame")
                numbers = [stamp_of(f.pixels.reshape(-1).view("u1"))["frame_number"]
                           for f in camera.live_frames(10)]
        reads = self.journal_ops().count("GetMORVAXLiveFrame") - learnt
        self.assertLess(reads, 10 * 12, "%d live reads for 10 frames" % reads)
        # In order; a loaded machine may make the reader skip frames, so
        # which ones it gets is not checked.
        self.assertEqual(numbers, sorted(set(numbers)))

    def test_at_time_scale_0_no_wait_sleeps(self):
        # Every read has a frame: each wait reads once, whatever the
        # exposure as set says of when the next frame may come.
        self.scenario(chip=SMALL, time_scale=0)
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            camera.configure(stream_mode=mw.StreamMode.LIVE, exposure_us=50_000)
            camera._pacer.trace = records = []
            with camera.live():
                numbers = [stamp_of(f.pixels.reshape(-1).view("u1"))["frame_number"]
                           for f in camera.live_frames(20)]
        self.assertEqual(numbers, list(range(1, 21)))
        self.assertEqual([(len(r.reads), len(r.sleeps)) for r in records], [(1, 0)] * 20)
        self.assertEqual(self.journal_ops().count("GetMORVAXLiveFrame"), 20)

    def test_the_interval_is_learnt_from_frames_read_back_to_back(self):
        pacer = _live.LivePacer()
        pacer.restart(5000, 100.0)  # 5 ms exposures; frames every 50 ms
        self.assertAlmostEqual(pacer.due(), 100.0, delta=0.001)  # no interval yet
        # Reads that each found the frame one step after an empty one, but
        # one 20 ms after it (the process was not scheduled).
        for k, late in enumerate([0, 0, 0, 0.020, 0, 0], start=1):
            pacer.seen(100.0 + 0.05 * k + late, True, 100.0 + 0.05 * k - 0.0004)
        self.assertAlmostEqual(pacer.interval(), 0.05, delta=1e-9)
        last = 100.0 + 0.05 * 6
        self.assertLess(pacer.due(), last + 0.05)
        self.assertGreater(pacer.due(), last + 0.05 - 0.0126)
        # A frame already there at the first read after the sleep: the
        # wake was late, the next one comes earlier.
        before = last + 0.05 - pacer.due()
        pacer.seen(last + 0.05, True, None)
        self.assertGreater(last + 0.1 - pacer.due(), before)
        # A new exposure: the interval is learnt again, bounded by it.
        pacer.pace_changed(2000)
        self.assertIsNone(pacer.interval())
        self.assertAlmostEqual(pacer.due(), last + 0.05 + 0.002 - 0.005, delta=1e-9)


class FakeCamera:
    """Live frames ready at `ready` times on a clock of its own: a sleep
    moves it on by what was asked plus oversleep(asked), a read by
    `read_cost`; a read has the newest ready frame not yet had (with
    `queue`, the oldest: an SDK that queues frames). Notes the sleeps that
    woke late: (when they should have ended, when they did)."""

    def __init__(self, ready, oversleep, read_cost=20e-6, queue=False):
        self.ready, self.oversleep, self.read_cost = ready, oversleep, read_cost
        self.queue = queue
        self.now, self.reads, self.sleeps, self.taken = 0.0, 0, 0, -1
        self.late_wakes = []

    def clock(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps += 1
        late = self.oversleep(seconds)
        if late > 0:
            self.late_wakes.append((self.now + seconds, self.now + seconds + late))
        self.now += seconds + late

    def read(self, seen):
        began = self.now
        self.now += self.read_cost
        self.reads += 1
        newest = max((k for k, t in enumerate(self.ready) if t <= began), default=-1)
        if newest <= self.taken:
            return None, began
        if self.queue:
            newest = self.taken + 1
        self.taken = newest
        seen(began)
        return newest, began


def sleeps_late(seconds, every, steps=False):
    """Every `every`-th sleep until a frame is due (over 10 ms), or with
    `steps` of the poll steps (1 ms at most), wakes `seconds` late."""
    count = [0]

    def oversleep(asked):
        if (asked <= 0.001) if steps else (asked <= 0.01):
            return 0.0
        count[0] += 1
        return seconds if count[0] % every == 0 else 0.0

    return oversleep


class WaitingOnAFakeClock(unittest.TestCase):
    """The live wait against frames at known times: how late each read that
    had a frame began. 50 ms exposures, a frame every 51.9 ms, the first
    after exposure and readout."""

    EXPOSURE, INTERVAL, FRAMES = 0.05, 0.0519, 120

    def run_frames(self, oversleep, caller_delay, ready=None, queue=False, sleeps=None):
        """{frame: how late its read began}, the reads of each wait, the
        pacer, the frames late for a cause of their own (the caller came
        after the frame, or a sleep while it came woke over 1 ms late), and
        those read over 2 ms late with none: late only because an earlier
        one was. `ready`: the frames' times (None: the steady ones);
        `sleeps`: a list, given the sleeps of each wait."""
        if ready is None:
            ready = [self.EXPOSURE + self.INTERVAL * (1 + k) for k in range(self.FRAMES)]
        camera = FakeCamera(ready, oversleep, queue=queue)
        pacer = _live.LivePacer()
        pacer.restart(self.EXPOSURE * 1e6, 0.0)
        late, reads, caused, uncaused = {}, [], set(), []
        for call in range(len(ready)):
            camera.now += caller_delay(call)
            if camera.now > ready[-1] and (not queue or camera.taken == len(ready) - 1):
                break
            called, before, slept = camera.now, camera.reads, camera.sleeps
            frame = _live.wait_for_frame(pacer, camera.read, camera.now + 5, camera.clock,
                                         camera.sleep)
            self.assertIsNotNone(frame)
            late[frame] = camera.now - camera.read_cost - ready[frame]
            reads.append(camera.reads - before)
            if sleeps is not None:
                sleeps.append(camera.sleeps - slept)
            woke_late = any(end < ready[frame] < woke and woke - ready[frame] > 0.001
                            for end, woke in camera.late_wakes)
            if called >= ready[frame] or woke_late:
                caused.add(frame)
            elif late[frame] > 0.002:
                uncaused.append(frame)
        return late, reads, pacer, caused, uncaused

    def test_each_frame_is_read_soon_after_it_comes(self):
        def none(*_):
            return 0.0

        # name, oversleep(asked), the caller's delay before its call
        # number n, the first frame from which each with no cause of its
        # own to be late is read within `settled` seconds
        cases = [
            ("steady", none, none, 0, 0.0006),
            ("every 30th sleep 4 ms late", sleeps_late(0.004, 30), none, 31, 0.0006),
            # A machine under load: the margin learns how late sleeps wake.
            ("every 10th sleep 3.5 ms late", sleeps_late(0.0035, 10), none, 11, 0.0006),
            ("every 4th sleep 6 ms late", sleeps_late(0.006, 4), none, 5, 0.0006),
            # A poll's step that overslept tells little of when its frame came.
            ("every 3rd step 3 ms late", sleeps_late(0.003, 3, steps=True), none, 0, 0.0006),
            # A caller late once has its frame at once, the next ones on time.
            ("a caller 55 ms late once", none, lambda n: 0.055 if n == 20 else 0.0, 21, 0.0006),
            ("a caller 110 ms late once (a frame skipped)", none,
             lambda n: 0.110 if n == 20 else 0.0, 22, 0.0006),
            # A slow caller skips frames; once it keeps up, frames are on time.
            ("a caller slower than the camera, then not", none,
             lambda n: 0.070 if n < 30 else 0.0, 45, 0.0006),
        ]
        for name, oversleep, caller_delay, settled_from, settled in cases:
            with self.subTest(name):
                late, reads, pacer, caused, uncaused = self.run_frames(oversleep, caller_delay)
                self.assertEqual(uncaused, [])
                after = {k: t for k, t in late.items() if k >= settled_from and k not in caused}
                self.assertGreater(len(after), 20)
                worst = max(after, key=after.get)
                self.assertLessEqual(after[worst], settled,
                                     "frame %d read %.3f ms late" % (worst, after[worst] * 1e3))
                self.assertAlmostEqual(pacer.interval(), self.INTERVAL, delta=_live._POLL_STEP)
                # Few reads a frame: polling begins shortly before it comes.
                self.assertLess(sum(reads[-20:]) / 20, 20)

    def test_frames_that_come_sooner_than_expected_are_read_as_they_come(self):
        def none(*_):
            return 0.0

        steady = [self.EXPOSURE + self.INTERVAL * (1 + k) for k in range(self.FRAMES)]
        # name, the frames' ready times, queued (else the newest is had),
        # the caller's delay before its call number n, the interval to be
        # learnt (None: none), the first frame from which every frame is had
        # and each with no cause of its own to be late is read within 0.6 ms
        cases = [
            # 50 ms exposures as set, but frames faster: the camera runs at
            # another time scale, or set its own shorter exposure.
            ("frames every 5 ms", [0.055 + 0.005 * k for k in range(400)], False, none,
             0.005, 25),
            ("frames every 0.5 ms", [0.0505 + 0.0005 * k for k in range(2000)], False, none,
             0.0005, 200),
            # The camera's pace changes with nothing said (traffic set by a
            # raw call, another program): the learnt interval follows.
            ("the interval shrinks to 20 ms", steady[:40] + [steady[39] + 0.02 * (1 + k)
                                                            for k in range(200)], False, none,
             0.02, 80),
            ("the interval grows to 80 ms", steady[:40] + [steady[39] + 0.08 * (1 + k)
                                                          for k in range(100)], False, none,
             0.08, 45),
            # An SDK that queues frames: a caller away for 0.3 s has the
            # frames waiting one read each, then the next ones on time.
            ("queued frames after a pause", steady, True,
             lambda n: 0.3 if n == 20 else 0.0, self.INTERVAL, 0),
        ]
        for name, ready, queue, caller_delay, interval, settled_from in cases:
            with self.subTest(name):
                late, reads, pacer, caused, uncaused = self.run_frames(
                    lambda _: 0.0, caller_delay, ready, queue)
                self.assertEqual([k for k in uncaused if k >= settled_from], [])
                had = sorted(k for k in late if k >= settled_from)
                self.assertGreater(len(had), 20)
                self.assertEqual(had, list(range(settled_from, had[-1] + 1)), "frames skipped")
                worst = max((k for k in had if k not in caused), key=late.get)
                self.assertLessEqual(late[worst], 0.0006,
                                     "frame %d read %.3f ms late" % (worst, late[worst] * 1e3))
                self.assertAlmostEqual(pacer.interval(), interval, delta=_live._POLL_STEP)
                if queue:  # the waiting frames, one read each
                    self.assertIn([1] * 5, [reads[n:n + 5] for n in range(20, 23)])

    def test_a_frame_at_every_read_is_had_at_once(self):
        # Time scale 0, or a queue that never empties: no wait sleeps, each
        # reads once, whatever the exposure as set.
        for exposure in (0.05, 1.0):
            with self.subTest(exposure=exposure):
                self.EXPOSURE = exposure
                sleeps = []
                late, reads, _, _, _ = self.run_frames(lambda _: 0.0, lambda _: 0.0,
                                                       [0.0] * 200, True, sleeps)
                self.assertEqual(sorted(late), list(range(200)))
                self.assertEqual((set(reads), set(sleeps)), ({1}, {0}))

    def test_a_wait_that_sleeps_through_no_frame_polls_from_the_start(self):
        # Before any interval is known, reads begin before one exposure is
        # over and back off to 0.5 ms: the first frames wait at most that.
        late, _, _, _, _ = self.run_frames(lambda _: 0.0, lambda _: 0.0)
        for k in range(3):
            self.assertLess(late[k], _live._POLL_LAST + 0.0001, "frame %d" % k)

    def test_a_wait_leaves_a_record_of_its_sleeps_and_reads(self):
        camera = FakeCamera([0.1, 0.2], lambda _: 0.0)
        pacer = _live.LivePacer()
        pacer.restart(95_000, 0.0)
        pacer.trace = []
        self.assertEqual(_live.wait_for_frame(pacer, camera.read, 5.0, camera.clock,
                                              camera.sleep), 0)
        record, = pacer.trace
        self.assertAlmostEqual(record.due, 0.095 - 0.0095)
        self.assertIsNone(record.interval)
        # A read at once, which found none, then the sleep until due.
        self.assertEqual(record.reads[0], (0.0, False))
        began, asked, ended = record.sleeps[0]
        self.assertEqual((began, ended), (camera.read_cost, camera.read_cost + asked))
        self.assertAlmostEqual(began + asked, record.due)
        self.assertEqual([got for _, got in record.reads], [False] * (len(record.reads) - 1)
                         + [True])
        self.assertGreaterEqual(record.reads[-1][0], 0.1)
        self.assertEqual(len(record.reads), camera.reads)

    def test_a_wait_ends_at_its_deadline_without_a_frame(self):
        camera = FakeCamera([10.0], lambda _: 0.0)
        pacer = _live.LivePacer()
        pacer.restart(1000, 0.0)
        self.assertIsNone(_live.wait_for_frame(pacer, camera.read, 0.05, camera.clock,
                                               camera.sleep))
        self.assertGreaterEqual(camera.now, 0.05)
        self.assertLess(camera.now, 0.05 + 0.001)


class Threads(SimCase):
    def test_single_frames_from_two_threads_never_interleave(self):
        self.scenario(chip=SMALL, time_scale=1)
        errors, widths = [], []
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            camera.configure(exposure_us=20_000)

            def shoot():
                try:
                    for _ in range(3):
                        widths.append(camera.single_frame().width)
                except Exception as error:  # reported below
                    errors.append(error)

            threads = [threading.Thread(target=shoot) for _ in range(2)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(60)
        self.assertEqual(errors, [])
        self.assertEqual(widths, [64] * 6)
        capture = [op for op in self.journal_ops()
                   if op in ("ExpMORVAXSingleFrame", "GetMORVAXSingleFrame")]
        self.assertEqual(capture, ["ExpMORVAXSingleFrame", "GetMORVAXSingleFrame"] * 6)

    def wait_for_op(self, op, seconds=30):
        deadline = time.monotonic() + seconds
        while op not in self.journal_ops():
            self.assertLess(time.monotonic(), deadline, "%s never reached the camera" % op)
            time.sleep(0.01)

    def _waiter(self, camera, action):
        outcome = {}

        def wait():
            start = time.monotonic()
            try:
                action(camera)
                outcome["error"] = None
            except Exception as error:
                outcome["error"] = error
            outcome["seconds"] = time.monotonic() - start

        thread = threading.Thread(target=wait)
        thread.start()
        return thread, outcome

    def test_the_calls_that_end_a_wait_get_through_from_another_thread(self):
        # what the waiting thread does, what another thread does, the error
        # the waiter gets, the SDK operation it ends with
        single, live = "ExpMORVAXSingleFrame", "BeginMORVAXLive"
        cases = [
            ("cancel a single frame", mw.StreamMode.SINGLE_FRAME, lambda c: c.single_frame(),
             single, lambda c: c.cancel(), mw.MorvaxError, "CancelMORVAXExposingAndReadout"),
            ("close during a single frame", mw.StreamMode.SINGLE_FRAME,
             lambda c: c.single_frame(), single, lambda c: c.close(), mw.MorvaxError,
             "CloseMORVAX"),
            ("stop live during a live wait", mw.StreamMode.LIVE,
             lambda c: (c.start_live(), c.live_frame(timeout=600)), live,
             lambda c: c.stop_live(), mw.MorvaxStateError, "StopMORVAXLive"),
            ("close during a live wait", mw.StreamMode.LIVE,
             lambda c: (c.start_live(), c.live_frame(timeout=600)), live, lambda c: c.close(),
             mw.MorvaxStateError, "CloseMORVAX"),
        ]
        for name, mode, wait, started, end, error, op in cases:
            with self.subTest(name):
                self.scenario(chip=SMALL, time_scale=1)
                with mw.Sdk() as sdk, sdk.open(0) as camera:
                    camera.configure(stream_mode=mode, exposure_us=ONE_MINUTE_US)
                    thread, outcome = self._waiter(camera, wait)
                    self.wait_for_op(started)
                    time.sleep(0.2)  # into the wait
                    end(camera)
                    thread.join(30)
                    self.assertFalse(thread.is_alive())
                    self.assertIsInstance(outcome["error"], error)
                    self.assertLess(outcome["seconds"], 10)
                self.assertIn(op, self.journal_ops())


if __name__ == "__main__":
    unittest.main()

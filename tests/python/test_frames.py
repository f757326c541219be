"""Frames stay what they were: live frames come from a small pool of
buffers, each kept while the caller holds its frame (or only its pixels),
given back on release or collection, and a clear error, not an overwrite,
when the caller holds them all."""

import gc
import unittest

import numpy as np

import morvax_wrapper as mw
from simcase import SimCase, stamp_of

SMALL = {"image_width": 64, "image_height": 48}


def number(pixels):
    return stamp_of(np.asarray(pixels).reshape(-1).view(np.uint8))["frame_number"]


class Pool(SimCase):
    def setUp(self):
        super().setUp()
        self.scenario(chip=SMALL)
        self.sdk = mw.Sdk(frame_buffers=3).start()
        self.addCleanup(self.sdk.release)
        self.camera = self.sdk.open(0)
        self.camera.configure(stream_mode=mw.StreamMode.LIVE)

    def tokens(self):
        return [e["args"]["data"] for e in self.journal() if e["op"] == "GetMORVAXLiveFrame"]

    def test_frames_kept_together_keep_their_own_pixels(self):
        with self.camera.live():
            frames = list(self.camera.live_frames(3))
        numbers = [number(f.pixels) for f in frames]
        self.assertEqual(numbers, sorted(set(numbers)))
        self.assertEqual(len(set(self.tokens())), 3)
        for a in frames:
            for b in frames:
                if a is not b:
                    self.assertFalse(np.shares_memory(a.pixels, b.pixels))

    def test_holding_every_buffer_is_an_error_and_no_read(self):
        with self.camera.live():
            held = list(self.camera.live_frames(3))
            reads = len(self.tokens())
            for attempt in (lambda: self.camera.live_frame(), lambda: self.camera.try_live_frame(),
                            lambda: next(self.camera.live_frames(1))):
                with self.subTest(attempt=attempt), \
                        self.assertRaises(mw.FramePoolExhausted) as caught:
                    attempt()
                self.assertIn("all 3 frame buffers are held", str(caught.exception))
            self.assertEqual(len(self.tokens()), reads)
            kept = [number(f.pixels) for f in held]
            held[1].release()
            again = self.camera.live_frame()
            self.assertEqual(self.tokens()[-1], self.tokens()[1])  # the released buffer
            self.assertEqual([number(held[0].pixels), number(held[2].pixels)],
                             [kept[0], kept[2]])
            self.assertGreater(number(again.pixels), kept[2])

    def test_buffers_come_back_when_frames_are_dropped_or_released(self):
        ways = [
            ("dropped", lambda frame: None),
            ("released", lambda frame: frame.release()),
            ("with block", lambda frame: frame.__exit__(None, None, None)),
        ]
        for name, let_go in ways:
            with self.subTest(name), self.camera.live():
                for frame in self.camera.live_frames(10):
                    let_go(frame)
                del frame
                self.assertEqual(self.camera.frame_buffers_held, 0)
        self.assertLessEqual(len(set(self.tokens())), 3)

    def test_pixels_kept_without_their_frame_keep_the_buffer(self):
        with self.camera.live():
            kept = self.camera.live_frame().pixels  # the frame itself is dropped
            gc.collect()
            self.assertEqual(self.camera.frame_buffers_held, 1)
            first = number(kept)
            for _ in range(6):
                self.camera.live_frame()
            self.assertEqual(number(kept), first)
            del kept
            gc.collect()
            self.assertEqual(self.camera.frame_buffers_held, 0)

    def test_a_frame_is_still_the_five_tuple_it_was(self):
        with self.camera.live():
            pixels, width, height, bits, channels = frame = self.camera.live_frame()
        self.assertIs(pixels, frame.pixels)
        self.assertEqual((width, height, bits, channels), (64, 48, 16, 1))
        self.assertIn("64x48, 16 bits, 1 channel, pool buffer", repr(frame))

    def test_a_frame_of_the_callers_buffer_is_not_pooled(self):
        buffer = self.camera.new_frame_buffer()
        with self.camera.live():
            frame = self.camera.live_frame(out=buffer)
        self.assertFalse(frame.pooled)
        self.assertTrue(np.shares_memory(frame.pixels, buffer))
        self.assertEqual(self.camera.frame_buffers_held, 0)

    def test_the_pool_size_is_checked(self):
        for bad in (0, -1, 2.5, None):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                mw.Sdk(frame_buffers=bad)


if __name__ == "__main__":
    unittest.main()

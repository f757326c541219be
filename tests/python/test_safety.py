"""Nothing unsafe reaches the SDK: integers out of their C type's range,
frame buffers smaller than the frame the camera will write (whatever size
the caller or GetMORVAXMemLength claims), and a refused call leaves nothing
behind in the camera. Checked through the simulator's journal."""

import unittest

import numpy as np

import morvax_wrapper as mw
from simcase import SimCase, stamp_of

# 64 x 48 at 16 bits: 6144 bytes a frame.
TINY_CHIP = {"image_width": 64, "image_height": 48}
TINY_FRAME = 64 * 48 * 2


def raw_bytes(frame):
    return frame.pixels.reshape(-1).view(np.uint8)


class IntegersAreCheckedAgainstTheirCType(SimCase):
    CASES = [
        # what the caller does, exception, SDK operation that must not be called
        ("region x = 2**32", lambda c: c.set_region(2**32, 0, 10, 10), OverflowError,
         "SetMORVAXResolution"),
        ("region width = -1", lambda c: c.set_region(0, 0, -1, 10), OverflowError,
         "SetMORVAXResolution"),
        ("binning 2**32 + 1", lambda c: c.set_binning(2**32 + 1), OverflowError,
         "SetMORVAXBinMode"),
        ("binning -1", lambda c: c.set_binning(-1), OverflowError, "SetMORVAXBinMode"),
        ("bin_y = 2**40", lambda c: c.set_binning(1, 2**40), OverflowError, "SetMORVAXBinMode"),
        ("read mode 1.5", lambda c: c.set_read_mode(1.5), TypeError, "SetMORVAXReadMode"),
        ("read mode name -1", lambda c: c.read_mode_name(-1), OverflowError,
         "GetMORVAXReadModeName"),
        ("stream mode 2**32", lambda c: c.set_stream_mode(2**32), OverflowError,
         "SetMORVAXStreamMode"),
        ("raw call, burst end 2**32",
         lambda c: c.call("C_SetMORVAXBurstModeStartEnd", 0, 2**32), OverflowError,
         "SetMORVAXBurstModeStartEnd"),
        ("raw call, text for an integer",
         lambda c: c.call("C_SetMORVAXTrigerInterface", "1"), TypeError,
         "SetMORVAXTrigerInterface"),
        ("configure(binning=2**32)", lambda c: c.configure(binning=2**32), OverflowError,
         "SetMORVAXReadMode"),
        ("gain as text", lambda c: c.set_gain("high"), TypeError, "SetMORVAXParam"),
    ]

    def test_out_of_range_values_are_refused_before_the_call(self):
        for name, action, error, op in self.CASES:
            with self.subTest(name):
                self.scenario()
                with mw.Sdk() as sdk, sdk.open(0) as camera:
                    with self.assertRaises(error):
                        action(camera)
                self.assertNotIn(op, self.journal_ops())

    def test_the_extremes_of_the_range_cross_unchanged(self):
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            with self.assertRaises(mw.MorvaxError):  # the camera refuses it, but gets it
                camera.set_region(0xFFFFFFFF, 0, 1, 1)
            camera.call("C_SetMORVAXBurstModeStartEnd", 0, 0xFFFFFFFF)
        entries = {e["op"]: e["args"] for e in self.journal()}
        self.assertEqual(entries["SetMORVAXResolution"]["x"], 0xFFFFFFFF)
        self.assertEqual(entries["SetMORVAXBurstModeStartEnd"]["end_frame"], 0xFFFFFFFF)

    def test_sdk_level_indices_are_checked_too(self):
        with mw.Sdk() as sdk:
            for index in (-1, 2**32):
                with self.subTest(index=index), self.assertRaises(OverflowError):
                    sdk.camera_id(index)
        self.assertNotIn("GetMORVAXId", self.journal_ops())


class FrameBuffersHoldTheWholeFrame(SimCase):
    SINGLE = lambda c: c.single_frame()
    LIVE = {"stream_mode": mw.StreamMode.LIVE}
    # name, scenario keys, settings, what the caller does, the SDK operation
    # that must not be called, what then works
    REFUSED = [
        ("read_single_frame(size=16)", {}, {}, lambda c: (c.expose(), c.read_single_frame(size=16)),
         "GetMORVAXSingleFrame", lambda c: c.read_single_frame()),  # the caller's exposure
        ("single_frame(out=bytearray(10))", {}, {}, lambda c: c.single_frame(out=bytearray(10)),
         "ExpMORVAXSingleFrame", SINGLE),
        ("single_frame(out=) one byte short", {}, {},
         lambda c: c.single_frame(out=np.empty(TINY_FRAME - 1, np.uint8)), "ExpMORVAXSingleFrame",
         SINGLE),
        ("out= of GetMORVAXMemLength's lie", {"status": {"GetMORVAXMemLength": 100}}, {},
         lambda c: c.single_frame(out=bytearray(100)), "ExpMORVAXSingleFrame", SINGLE),
        ("try_live_frame(size=16)", {}, LIVE, lambda c: (c.start_live(), c.try_live_frame(size=16)),
         "GetMORVAXLiveFrame", lambda c: c.live_frame()),
        ("live_frame(size=16)", {}, LIVE, lambda c: (c.start_live(), c.live_frame(size=16)),
         "GetMORVAXLiveFrame", lambda c: c.live_frame()),
        ("live_frame(out=) the size of a mono frame, debayered colour", {"sensor": "color"},
         dict(LIVE, debayer=True),
         lambda c: (c.start_live(), c.live_frame(out=bytearray(TINY_FRAME))),
         "GetMORVAXLiveFrame", lambda c: c.live_frame()),
        ("new_frame_buffer(size=16)", {}, {}, lambda c: c.new_frame_buffer(size=16), None, SINGLE),
    ]

    def test_a_buffer_smaller_than_the_frame_is_refused_before_the_camera_sees_it(self):
        for name, keys, settings, action, op, afterwards in self.REFUSED:
            with self.subTest(name):
                self.scenario(chip=TINY_CHIP, **keys)
                with mw.Sdk() as sdk, sdk.open(0) as camera:
                    camera.configure(**settings)
                    with self.assertRaises(ValueError) as caught:
                        action(camera)
                    self.assertIn("smaller than one frame", str(caught.exception))
                    if op is not None:
                        self.assertNotIn(op, self.journal_ops())
                    # Nothing was left behind: the camera takes the next call.
                    frame = afterwards(camera)
                    self.assertEqual(frame.pixels.shape[:2], (48, 64))
                    self.assertEqual(stamp_of(raw_bytes(frame))["width"], 64)

    def test_a_camera_reporting_a_short_frame_length_still_gets_a_whole_buffer(self):
        # GetMORVAXMemLength says 100 bytes; the camera writes the whole
        # frame the settings give, in every layout.
        cases = [
            ("mono 16 bits", {}, {}, (48, 64), TINY_FRAME),
            ("mono 8 bits", {}, {"bits": 8}, (48, 64), TINY_FRAME // 2),
            ("binned 2", {}, {"binning": 2}, (24, 32), TINY_FRAME // 4),
            ("region", {}, {"region": (8, 8, 20, 10)}, (10, 20), 400),
            ("colour debayered", {"sensor": "color"}, {"debayer": True}, (48, 64, 3),
             TINY_FRAME * 3),
        ]
        for name, keys, settings, shape, size in cases:
            with self.subTest(name):
                self.scenario(chip=TINY_CHIP, status={"GetMORVAXMemLength": 100}, **keys)
                with mw.Sdk() as sdk, sdk.open(0) as camera:
                    camera.configure(**settings)
                    self.assertEqual(camera.frame_size(), 100)
                    self.assertEqual(camera.frame_buffer_size(), size)
                    frame = camera.single_frame()
                    self.assertEqual(frame.pixels.shape, shape)
                    self.assertEqual(stamp_of(raw_bytes(frame))["width"], shape[1])
                    camera.set_stream_mode(mw.StreamMode.LIVE)
                    for live in camera.live_frames(2):
                        self.assertEqual(live.pixels.shape, shape)
                        self.assertGreaterEqual(live.pixels.nbytes, size)

    def test_a_chip_of_no_pixels_gives_no_buffer_and_no_exposure(self):
        self.scenario(chip=TINY_CHIP, unwritten=["GetMORVAXChipInfo"])
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            with self.assertRaises(mw.MorvaxError) as caught:
                camera.single_frame()
        self.assertIn("no frame buffer can be sized", str(caught.exception))
        self.assertNotIn("ExpMORVAXSingleFrame", self.journal_ops())

    def test_a_frame_beyond_32_bits_is_refused_not_allocated(self):
        # 70000 x 40000 x 2 bytes: the camera's length is 0 (it does not
        # fit), and the settings' frame exceeds what a read can deliver.
        self.scenario(chip={"image_width": 70000, "image_height": 40000},
                      status={"GetMORVAXMemLength": 1000})
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            with self.assertRaises(mw.MorvaxError) as caught:
                camera.single_frame()
        self.assertIn("exceeds what a read can deliver", str(caught.exception))
        self.assertNotIn("ExpMORVAXSingleFrame", self.journal_ops())


if __name__ == "__main__":
    unittest.main()

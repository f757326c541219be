"""What a frame says the camera held: Camera.held and Frame.held carry each
control's last accepted value, never one the camera refused, and no gain or
offset a read-mode or bit-depth change may have put back; held against the
frame's stamp and the simulator's journal ("held")."""

import unittest

import morvax_wrapper as mw
from simcase import SimCase, stamp_of

SMALL = {"image_width": 64, "image_height": 48}
RESETS = ["Gain", "Offset"]


def stamp(frame):
    return stamp_of(memoryview(frame.pixels).cast("B"))


class FramesCarryWhatTheCameraHeld(SimCase):
    def delivered(self):
        return [e["held"] for e in self.journal() if "held" in e]

    def test_single_frames(self):
        def refused_gain(camera):
            with self.assertRaises(mw.MorvaxError):
                camera.set_gain(77)  # the scenario fails this call

        def set_again_after_bits(camera):
            camera.set_bits(8)
            camera.set_gain(120)

        def gain_changed_during_the_exposure(camera):
            camera.expose()
            camera.set_gain(200)
            return camera.read_single_frame()

        # name, scenario keys, what is done after configure(), the frame's
        # held gain and offset (None: not known)
        cases = [
            ("as configured", {}, None, 120, 30),
            ("a read mode on a camera that resets", {"reset_on_mode_change": RESETS},
             lambda c: c.set_read_mode(1), 120, 30),
            ("bits on a camera that keeps them", {}, lambda c: c.set_bits(8), 120, 30),
            ("set again after the change", {"reset_on_mode_change": RESETS},
             set_again_after_bits, 120, 30),
            ("a gain the camera refused",
             {"status": {"SetMORVAXParam": [{"call": 5, "status": 8}]}}, refused_gain, 120, 30),
            ("held at the exposure's start", {}, gain_changed_during_the_exposure, 120, 30),
        ]
        for name, keys, then, gain, offset in cases:
            with self.subTest(name):
                self.scenario(chip=SMALL, **keys)
                with mw.Sdk() as sdk, sdk.open(0) as camera:
                    # SetMORVAXParam calls: 1 bits, 2 exposure, 3 gain, 4 offset,
                    # then those of the case.
                    camera.configure(exposure_us=2000, gain=120)
                    camera.set_offset(30)
                    frame = then(camera) if then else None
                    if frame is None:
                        frame = camera.single_frame()
                self.assertEqual((frame.held["gain"], frame.held["offset"]), (gain, offset))
                self.assertEqual(frame.held["exposure_us"], 2000)
                fields, camera_held = stamp(frame), self.delivered()[-1]
                for key, kept in (("gain", "Gain"), ("offset", "Offset")):
                    if frame.held[key] is not None:
                        self.assertEqual(frame.held[key], fields[key])
                        self.assertEqual(frame.held[key], camera_held[kept])
                self.assertEqual(frame.held["exposure_us"], camera_held["Exposure"])

    def test_live_frames_and_the_start_values(self):
        self.scenario(chip=SMALL, reset_on_mode_change=RESETS)
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            self.assertEqual((camera.held["gain"], camera.held["offset"], camera.held["bits"]),
                             (0, 10, 16))
            camera.configure(stream_mode=mw.StreamMode.LIVE, bits=8, offset=10)
            # Offset at its start value is known after a mode change too.
            self.assertEqual(camera.held["offset"], 10)
            camera.set_gain(150)
            with camera.live():
                frames = list(camera.live_frames(3))
        delivered = self.delivered()
        self.assertEqual(len(delivered), 3)
        for frame, held in zip(frames, delivered):
            self.assertEqual((frame.held["gain"], frame.held["offset"], frame.held["bits"]),
                             (held["Gain"], held["Offset"], held["Bits"]))
            self.assertEqual(stamp(frame)["gain"], 150)


class GainAndOffsetSetAgain(SimCase):
    """On a camera that puts gain and offset back at a read-mode or
    bit-depth change, the binding sets them again to what was last set, so
    that the frame is taken at them (the journal's held values)."""

    CONTROL_KEYS = {c.control: c.key for c in mw.controls()}

    def delivered(self):
        return [e["held"] for e in self.journal() if "held" in e]

    def controls_sent(self, since):
        return [(self.CONTROL_KEYS[e["args"]["control"]], e["args"]["value"])
                for e in self.journal()[since:] if e["op"] == "SetMORVAXParam"]

    def test_each_change(self):
        def refused(camera):
            with self.assertRaises(mw.MorvaxError) as raised:
                camera.set_read_mode(1)
            text = str(raised.exception)
            self.assertEqual(raised.exception.operation, "C_SetMORVAXParam_Gain")
            for said in ("gain 120", "start value 0", "read-mode"):
                self.assertIn(said, text)

        # name, extra scenario keys, what is done after gain 120 and offset
        # 30 were set, the controls sent by it (camera order), the frame's
        # gain and offset as the binding holds them (None: not known) and
        # as the camera held them
        cases = [
            ("a read mode", {}, lambda c: c.set_read_mode(1),
             [("gain", 120), ("offset", 30)], (120, 30), (120, 30)),
            ("bits", {}, lambda c: c.set_bits(8),
             [("bits", 8), ("gain", 120), ("offset", 30)], (120, 30), (120, 30)),
            ("configure: a read mode, once after the region", {},
             lambda c: c.configure(read_mode=1, bits=8, exposure_us=3000),
             [("bits", 8), ("gain", 120), ("offset", 30), ("exposure", 3000)],
             (120, 30), (120, 30)),
            ("configure: a new gain given with the bits", {},
             lambda c: c.configure(bits=8, gain=50),
             [("bits", 8), ("gain", 50), ("offset", 30)], (50, 30), (50, 30)),
            ("the gain refused when set again: the offset still set",
             # SetMORVAXParam calls: 1 bits, 2 gain, 3 exposure, 4 offset, 5 gain again
             {"status": {"SetMORVAXParam": [{"call": 5, "status": 8}]}}, refused,
             [("gain", 120), ("offset", 30)], (None, 30), (0, 30)),
        ]
        for name, keys, then, sent, held, camera_held in cases:
            with self.subTest(name):
                self.scenario(chip=SMALL, reset_on_mode_change=RESETS, **keys)
                with mw.Sdk() as sdk, sdk.open(0) as camera:
                    camera.configure(exposure_us=2000, gain=120)
                    camera.set_offset(30)
                    before = len(self.journal())
                    then(camera)
                    self.assertEqual(self.controls_sent(before), sent)
                    self.assertEqual((camera.held["gain"], camera.held["offset"]), held)
                    frame = camera.single_frame()
                self.assertEqual((frame.held["gain"], frame.held["offset"]), held)
                truth = self.delivered()[-1]
                self.assertEqual((truth["Gain"], truth["Offset"]), camera_held)
                fields = stamp(frame)
                self.assertEqual((fields["gain"], fields["offset"]), camera_held)

    def test_a_gain_never_set_or_at_its_start_value_is_not_sent(self):
        for gain in (None, 0):  # the start value: a reset leaves it
            with self.subTest(gain=gain):
                self.scenario(chip=SMALL, reset_on_mode_change=RESETS)
                with mw.Sdk() as sdk, sdk.open(0) as camera:
                    camera.configure(exposure_us=2000, gain=gain, offset=30)
                    before = len(self.journal())
                    camera.set_bits(8)
                    self.assertEqual(self.controls_sent(before), [("bits", 8), ("offset", 30)])
                    frame = camera.single_frame()
                self.assertEqual((frame.held["gain"], frame.held["offset"]), (0, 30))
                truth = self.delivered()[-1]
                self.assertEqual((truth["Gain"], truth["Offset"]), (0, 30))

    def test_live_frames_after_the_bits(self):
        self.scenario(chip=SMALL, reset_on_mode_change=RESETS)
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            camera.configure(stream_mode=mw.StreamMode.LIVE, gain=150, offset=40)
            camera.set_bits(8)
            with camera.live():
                frames = list(camera.live_frames(3))
        delivered = self.delivered()
        self.assertEqual(len(delivered), 3)
        for frame, held in zip(frames, delivered):
            self.assertEqual((frame.held["gain"], frame.held["offset"]), (150, 40))
            self.assertEqual((held["Gain"], held["Offset"], held["Bits"]), (150, 40, 8))


if __name__ == "__main__":
    unittest.main()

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
             lambda c: c.set_read_mode(1), None, None),
            ("bits on a camera that keeps them", {}, lambda c: c.set_bits(8), None, None),
            ("set again after the change", {"reset_on_mode_change": RESETS},
             set_again_after_bits, 120, None),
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


if __name__ == "__main__":
    unittest.main()

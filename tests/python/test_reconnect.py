"""A camera that drops off the bus (the simulator's "vanish"): the call that
meets it raises MorvaxDisconnectedError, and Camera.reconnect() opens it
again by its identifier and sets it as before; frames after the return hold
what was asked (the journal's "held", the camera's own word)."""

import time
import unittest

import morvax_wrapper as mw
from simcase import SimCase, stamp_of

SMALL = {"image_width": 64, "image_height": 48}
ASKED = {"ReadMode": 1, "Bits": 8, "BinX": 2, "BinY": 2, "X": 3, "Y": 5, "Width": 20,
         "Height": 10, "Gain": 120.0, "Offset": 30.0, "Exposure": 2000.0}


class CameraComesBackAsItWas(SimCase):
    def configure(self, camera):
        camera.configure(read_mode=1, bits=8, binning=2, region=(3, 5, 20, 10),
                         exposure_us=2000, gain=120, offset=30)
        camera.set_traffic(50)
        camera.set_target_temperature(-5)

    def test_a_camera_that_went_is_set_as_before(self):
        self.scenario(chip=SMALL, vanish={"after_frames": 1, "seconds": 0.3},
                      reset_on_mode_change=["Gain", "Offset"])
        with mw.Sdk() as sdk, sdk.open("MVX-SIM-0001") as camera:
            self.configure(camera)
            camera.single_frame()
            with self.assertRaises(mw.MorvaxDisconnectedError) as caught:
                camera.single_frame()
            self.assertEqual(caught.exception.operation, "C_ExpMORVAXSingleFrame")
            self.assertIsInstance(caught.exception, mw.MorvaxError)
            began = time.monotonic()
            said = camera.reconnect(timeout=20)
            self.assertGreaterEqual(time.monotonic() - began, 0.2)
            self.assertIn("camera 'MVX-SIM-0001' is back after", said)
            self.assertIn("gain 120", said)
            self.assertIn("target_temperature -5", said)
            frame = camera.single_frame()
            self.assertEqual(stamp_of(memoryview(frame.pixels).cast("B"))["frame_number"], 1)
        journal = self.journal()
        held = [e["held"] for e in journal if "held" in e]
        self.assertEqual(len(held), 2)
        for h in held:
            self.assertEqual({k: h[k] for k in ASKED}, ASKED)
        opened = [i for i, e in enumerate(journal) if e["op"] == "OpenMORVAX" and e["result"]]
        self.assertEqual(len(opened), 2)
        again = [e["op"] if e["op"] != "SetMORVAXParam" else e["args"]["control"]
                 for e in journal[opened[1]:] if e["op"].startswith("Set") or
                 e["op"] == "InitMORVAX"]
        self.assertEqual(again, ["SetMORVAXReadMode", "SetMORVAXStreamMode", "InitMORVAX",
                                 "SetMORVAXDebayerOnOff", 10, "SetMORVAXBinMode",
                                 "SetMORVAXResolution", 6, 7, 8, 12, 18],
                         "the camera's order: modes, bits, binning, region, then the controls")

    def test_a_camera_that_stays_away(self):
        for timeout in (0.3, 0):
            with self.subTest(timeout=timeout):
                self.scenario(chip=SMALL, vanish={"after_calls": 1, "seconds": 600})
                with mw.Sdk() as sdk:
                    camera = sdk.open(0)
                    with self.assertRaises(mw.MorvaxDisconnectedError):
                        camera.configure()
                    began = time.monotonic()
                    with self.assertRaises(mw.MorvaxDisconnectedError) as caught:
                        camera.reconnect(timeout=timeout)
                    self.assertIn("did not come back within", str(caught.exception))
                    self.assertLess(time.monotonic() - began, 10)
                    self.assertFalse(camera.is_open)
                ops = [e["op"] for e in self.journal()]
                self.assertEqual(ops[-1], "ReleaseMORVAXResource")

    def test_a_read_that_never_returns_is_cancelled_at_its_bound(self):
        self.scenario(chip=SMALL, block={"GetMORVAXSingleFrame": {"call": 1}})
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            camera.configure(exposure_us=1000)
            camera.read_margin_s = 0.3
            began = time.monotonic()
            with self.assertRaises(mw.MorvaxTimeoutError):
                camera.single_frame()  # no timeout given: the bound holds
            self.assertGreaterEqual(time.monotonic() - began, 0.3)
            self.assertLess(time.monotonic() - began, 10)
            frame = camera.single_frame()
            self.assertEqual((frame.width, frame.height), (64, 48))
        ops = [e["op"] for e in self.journal()]
        self.assertIn("CancelMORVAXExposingAndReadout", ops)
        self.assertEqual(ops[-2:], ["CloseMORVAX", "ReleaseMORVAXResource"])

    def test_a_failure_of_a_camera_still_listed_is_no_disconnection(self):
        self.scenario(chip=SMALL, status={"ExpMORVAXSingleFrame": 5})
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            camera.configure()
            with self.assertRaises(mw.MorvaxError) as caught:
                camera.single_frame()
            self.assertNotIsInstance(caught.exception, mw.MorvaxDisconnectedError)
            self.assertEqual(caught.exception.status, 5)


if __name__ == "__main__":
    unittest.main()

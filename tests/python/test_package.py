"""What a Python user looks for: errors that say what to do, a repr for each
object, a docstring on every public name, type hints, the project's
version, and the settings made readable back."""

import inspect
import os
import typing
import unittest

import morvax_wrapper as mw
from simcase import SimCase

SMALL = {"image_width": 64, "image_height": 48}


class Errors(SimCase):
    def test_calls_in_the_wrong_state_say_what_to_do(self):
        def open_twice(sdk):
            sdk.open(0)
            sdk.open(0)

        def open_twice_by_identifier(sdk):
            sdk.open("MVX-SIM-0001")
            sdk.open(0)

        def closed_camera(sdk):
            camera = sdk.open(0)
            camera.close()
            camera.set_gain(1)

        def live_in_single_frame_mode(sdk):
            camera = sdk.open(0)
            camera.configure()
            camera.start_live()

        def live_twice(sdk):
            camera = sdk.open(0)
            camera.configure(stream_mode=mw.StreamMode.LIVE)
            camera.start_live()
            camera.start_live()

        def exposure_during_live(sdk):
            camera = sdk.open(0)
            camera.configure(stream_mode=mw.StreamMode.LIVE)
            camera.start_live()
            camera.single_frame()

        def second_sdk(sdk):
            mw.Sdk().start()

        cases = [
            # what the caller does, the op it must not reach, text of the message
            ("open twice", open_twice, None, "camera 0 ('MVX-SIM-0001') is already open"),
            ("open by identifier then index", open_twice_by_identifier, None, "is already open"),
            ("call on a closed camera", closed_camera, "SetMORVAXParam", "is closed"),
            ("live in single-frame mode", live_in_single_frame_mode, "BeginMORVAXLive",
             "configure(stream_mode=StreamMode.LIVE) first"),
            ("live twice", live_twice, None, "already running"),
            ("exposure during live", exposure_during_live, "ExpMORVAXSingleFrame",
             "stop it (stop_live())"),
            ("a second Sdk", second_sdk, None, "already started by <Sdk started"),
        ]
        for name, action, op, text in cases:
            with self.subTest(name):
                self.scenario(chip=SMALL)
                with mw.Sdk() as sdk:
                    with self.assertRaises(mw.MorvaxStateError) as caught:
                        action(sdk)
                self.assertIn(text, str(caught.exception))
                self.assertIsNone(caught.exception.status)
                if op is not None:
                    self.assertNotIn(op, self.journal_ops())
                ops = self.journal_ops()
                self.assertEqual(ops.count("OpenMORVAX"), ops.count("CloseMORVAX"))

    def test_the_sdk_must_be_started_first(self):
        sdk = mw.Sdk()
        for action in (lambda: sdk.open(0), lambda: sdk.camera_count(), lambda: sdk.camera_id(0)):
            with self.subTest(action=action), self.assertRaises(mw.MorvaxStateError) as caught:
                action()
            self.assertIn("call Sdk.start() first", str(caught.exception))
        self.assertFalse(os.path.exists(self.journal_path))  # nothing reached the SDK

    def test_a_missing_camera_index_names_the_scan(self):
        with mw.Sdk() as sdk:
            with self.assertRaises(IndexError) as caught:
                sdk.open(3)
        self.assertEqual(str(caught.exception), "no camera 3: the scan found 1 camera")

    def test_a_status_message_names_the_simulators_code(self):
        self.scenario(status={"SetMORVAXParam": 4})
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            with self.assertRaises(mw.MorvaxError) as caught:
                camera.set_gain(3)
        self.assertEqual(str(caught.exception), "C_SetMORVAXParam_Gain returned status 4 "
                         "(0x00000004) [simulated camera: OUT_OF_ORDER]")
        self.assertEqual(mw.status_name(9), "CANCELLED")
        self.assertIsNone(mw.status_name(0x80000000))

    def test_the_error_classes(self):
        self.assertTrue(issubclass(mw.MorvaxTimeoutError, mw.MorvaxError))
        self.assertTrue(issubclass(mw.MorvaxTimeoutError, TimeoutError))
        self.assertTrue(issubclass(mw.MorvaxStateError, mw.MorvaxError))
        self.assertTrue(issubclass(mw.MorvaxStateError, ValueError))
        self.assertTrue(issubclass(mw.FramePoolExhausted, mw.MorvaxError))
        error = mw.MorvaxTimeoutError("C_GetMORVAXLiveFrame", 6, "no new frame within 1 s")
        self.assertEqual((error.operation, error.status), ("C_GetMORVAXLiveFrame", 6))


class WhatUsersLookFor(SimCase):
    def test_reprs(self):
        self.scenario(chip=SMALL)
        sdk = mw.Sdk()
        self.assertEqual(repr(sdk), "<Sdk not started>")
        with sdk:
            camera = sdk.open(0)
            self.assertEqual(repr(sdk), "<Sdk started, cameras 1 found, open: 'MVX-SIM-0001'>")
            self.assertEqual(repr(camera), "<Camera 'MVX-SIM-0001' open, handle 0x%x>"
                             % camera.handle)
            camera.configure()
            frame = camera.single_frame()
        self.assertEqual(repr(camera), "<Camera 'MVX-SIM-0001' closed>")
        self.assertEqual(repr(frame),
                         "<Frame 1 64x48, 16 bits, 1 channel, caller's or own buffer>")

    def test_every_public_name_has_a_docstring(self):
        missing = []
        for name in mw.__all__:
            item = getattr(mw, name)
            if not (inspect.isclass(item) or inspect.isfunction(item)):
                continue
            if not inspect.getdoc(item):
                missing.append(name)
            # The class and the parts it is made of (Camera's concerns).
            parts = [c for c in inspect.getmro(item) if c.__module__.startswith("morvax_wrapper")
                     ] if inspect.isclass(item) else []
            for part in parts:
                for member, value in vars(part).items():
                    if member.startswith("_") or not (inspect.isfunction(value) or
                                                      isinstance(value, property)):
                        continue
                    if not inspect.getdoc(value):
                        missing.append("%s.%s" % (name, member))
        self.assertEqual(missing, [])

    def test_version_and_type_hints(self):
        self.assertEqual(mw.__version__, os.environ["EXPECTED_VERSION"])
        package = os.path.dirname(mw.__file__)
        self.assertTrue(os.path.isfile(os.path.join(package, "py.typed")))
        hints = inspect.signature(mw.Camera.live_frame)
        self.assertEqual(hints.parameters["timeout"].annotation, typing.Optional[float])

    def test_the_settings_read_back_as_set(self):
        self.scenario(chip=SMALL, status={"SetMORVAXParam": [{"call": 6, "status": 5}]})
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            self.assertIsNone(camera.exposure_us)
            camera.configure(bits=8, binning=2, region=(2, 4, 16, 8), exposure_us=1500, gain=42,
                             offset=17)
            camera.set_target_temperature(-10)
            with self.assertRaises(mw.MorvaxError):
                camera.set_cooler_pwm(50)  # call 6: refused by the camera
            read = (camera.exposure_us, camera.gain, camera.offset, camera.bits, camera.binning,
                    camera.region, camera.target_temperature, camera.cooler_pwm)
            temperature = camera.temperature()
        self.assertEqual(read, (1500.0, 42.0, 17.0, 8, (2, 2), mw.Area(2, 4, 16, 8), -10.0, None))
        self.assertEqual(camera.settings["stream_mode"], mw.StreamMode.SINGLE_FRAME)
        last = [e for e in self.journal() if e["op"] == "GetMORVAXParam"][-1]
        self.assertEqual(last["result"], temperature)

    def test_a_temperature_the_sdk_cannot_give_is_an_error(self):
        # The SDK answers NaN for a handle it does not know: one closed
        # behind the package's back.
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            self.assertEqual(sdk.lib.C_CloseMORVAX(camera.handle), 0)
            with self.assertRaises(mw.MorvaxError) as caught:
                camera.temperature()
            camera._state.handle = None  # already closed
        self.assertIn("reported no temperature", str(caught.exception))

if __name__ == "__main__":
    unittest.main()

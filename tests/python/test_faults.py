"""Faults scripted in a scenario, as the binding reports them: exceptions
carrying the export and its exact 32-bit status, a null handle, frames
whose geometry cannot be trusted, live reads that fail or stop."""

import os
import unittest

import numpy as np

import morvax_wrapper as mw
from simcase import SMALL_CHIP, SimCase, stamp_of


class StatusCodes(SimCase):
    CASES = [
        # SDK operation made to fail, status, configure first?, what the
        # caller does, the export the exception names
        ("SetMORVAXParam", 0x80000000, False, lambda c: c.set_gain(10), "C_SetMORVAXParam_Gain"),
        ("GetMORVAXChipInfo", 0xFFFFFFFF, False, lambda c: c.chip_info(), "C_GetMORVAXChipInfo"),
        ("SetMORVAXBinMode", 5, False, lambda c: c.set_binning(2), "C_SetMORVAXBinMode"),
        ("GetMORVAXNumberOfReadModes", 0x7FFFFFFF, False, lambda c: c.read_modes(),
         "C_GetMORVAXReadModeNumber"),
        ("ExpMORVAXSingleFrame", 4, True, lambda c: c.single_frame(), "C_ExpMORVAXSingleFrame"),
        ("GetMORVAXSingleFrame", 9, True, lambda c: c.single_frame(), "C_GetMORVAXSingleFrame"),
        ("BeginMORVAXLive", 12345, True,
         lambda c: (c.set_stream_mode(mw.StreamMode.LIVE), c.start_live()), "C_BeginMORVAXLive"),
        ("CloseMORVAX", 0x80000001, True, lambda c: c.close(), "C_CloseMORVAX"),
    ]

    def test_a_non_zero_status_raises_with_the_export_and_the_exact_code(self):
        for op, status, configure, action, export in self.CASES:
            with self.subTest(op=op):
                self.scenario(chip=SMALL_CHIP, status={op: status})
                with mw.Sdk() as sdk:
                    camera = sdk.open(0)
                    if configure:
                        camera.configure()
                    with self.assertRaises(mw.MorvaxError) as caught:
                        action(camera)
                self.assertEqual(caught.exception.status, status)
                self.assertEqual(caught.exception.operation, export)
                self.assertIn("%d (0x%08x)" % (status, status), str(caught.exception))

    def test_only_the_nth_call_fails(self):
        self.scenario(chip=SMALL_CHIP, status={"SetMORVAXParam": [{"call": 3, "status": 6}]})
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            camera.set_exposure_us(1000)
            camera.set_gain(1)
            with self.assertRaises(mw.MorvaxError) as caught:
                camera.set_offset(2)
            camera.set_offset(2)
        self.assertEqual((caught.exception.operation, caught.exception.status),
                         ("C_SetMORVAXParam_Offset", 6))

    def test_the_raw_layer_returns_statuses_and_raises_nothing(self):
        self.scenario(status={"SetMORVAXParam": 0xDEADBEEF})
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            status = sdk.lib.C_SetMORVAXParam_Gain(camera.handle, 3.0)
            self.assertEqual(status, 0xDEADBEEF)
            with self.assertRaises(mw.MorvaxError):
                mw.check("C_SetMORVAXParam_Gain", status)
            self.assertEqual(mw.check("C_SetMORVAXParam_Gain", 0), 0)

    def test_a_bad_scenario_fails_the_start(self):
        path = os.path.join(self.tmp, "broken.json")
        with open(path, "w") as f:
            f.write('{"camera_count": "many"}')
        os.environ["MORVAX_SIM_SCENARIO"] = path
        with self.assertRaises(mw.MorvaxError) as caught:
            with mw.Sdk():
                self.fail("the block must not run")
        self.assertEqual((caught.exception.operation, caught.exception.status),
                         ("C_InitMORVAXResource", 7))


class Cameras(SimCase):
    def test_open_without_a_handle_raises_with_no_status(self):
        self.scenario(open_returns_null=True)
        with mw.Sdk() as sdk:
            with self.assertRaises(mw.MorvaxError) as caught:
                sdk.open(0)
        self.assertEqual((caught.exception.operation, caught.exception.status),
                         ("C_OpenMORVAX", None))
        self.assertEqual(self.journal_ops()[-1], "ReleaseMORVAXResource")

    def test_no_camera(self):
        self.scenario(camera_count=0)
        with mw.Sdk() as sdk:
            self.assertEqual(sdk.camera_count(), 0)

    def test_an_identifier_filling_all_40_bytes(self):
        forty = "MVX-" + "9" * 36
        self.scenario(camera_id=forty + "-and-more")
        with mw.Sdk() as sdk:
            self.assertEqual(sdk.camera_id(0), forty)
            with sdk.open(0) as camera:
                self.assertEqual(camera.camera_id, forty)
        opened = [e for e in self.journal() if e["op"] == "OpenMORVAX"]
        self.assertEqual(opened[0]["args"]["id"], forty)

    def test_a_handle_above_32_bits_crosses_whole(self):
        self.scenario(handle="0x123456789abc0000")
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            self.assertEqual(camera.handle, 0x123456789ABC0000)
            camera.initialise()
        inits = [e for e in self.journal() if e["op"] == "InitMORVAX"]
        self.assertEqual(inits[0]["args"]["handle"], "0x123456789abc0000")


class UntrustedFrames(SimCase):
    def test_unwritten_or_oversized_geometry_gives_no_view(self):
        cases = [
            ("channels left unwritten", dict(unwritten=["GetMORVAXSingleFrame:channels"])),
            ("whole geometry left unwritten", dict(unwritten=["GetMORVAXSingleFrame"])),
            ("width larger than the frame", dict(frame_geometry={"width": 640})),
            ("more channels than delivered", dict(frame_geometry={"channels": 3})),
            ("32 bits per pixel", dict(frame_geometry={"bits_per_pixel": 32})),
        ]
        for name, keys in cases:
            with self.subTest(name):
                self.scenario(chip=SMALL_CHIP, **keys)
                with mw.Sdk() as sdk, sdk.open(0) as camera:
                    camera.configure()
                    with self.assertRaises(mw.FrameGeometryError):
                        camera.single_frame()

    def test_a_geometry_other_than_the_one_asked_for_is_refused(self):
        # Smaller than the request: the bytes fit the buffer, but what the
        # SDK wrote there is not the frame the settings ask for.
        for mode in ("single", "live"):
            with self.subTest(mode):
                self.scenario(chip=SMALL_CHIP, frame_geometry={"width": 100, "height": 50})
                with mw.Sdk() as sdk, sdk.open(0) as camera:
                    if mode == "single":
                        camera.configure()
                        take = camera.single_frame
                    else:
                        camera.configure(stream_mode=mw.StreamMode.LIVE)
                        take = lambda: next(camera.live_frames(1))
                    with self.assertRaises(mw.FrameGeometryError) as caught:
                        take()
                    self.assertEqual(camera.frame_buffers_held, 0)
                self.assertIn("100 x 50, 16 bits, 1 channel(s) where 320 x 240",
                              str(caught.exception))
                self.assertIsInstance(caught.exception, ValueError)


class GeometryWrittenOnFailure:
    """The wrapper, but a live read that fails writes the whole frame's
    geometry into its outputs all the same, as an SDK may."""

    def __init__(self, lib, geometry):
        self._lib, self._geometry = lib, geometry

    def __getattr__(self, name):
        function = getattr(self._lib, name)
        if name != "C_GetMORVAXLiveFrame":
            return function

        def read(handle, *outputs_and_data):
            status = function(handle, *outputs_and_data)
            if status != 0:
                for output, value in zip(outputs_and_data[:4], self._geometry):
                    output._obj.value = value  # the c_uint32 behind byref()
            return status

        return read


class StaleGeometry(SimCase):
    def test_a_read_that_writes_no_geometry_is_refused_after_one_that_failed(self):
        # The read that fails leaves the frame's geometry in the outputs; the
        # one after it, in the same wait, succeeds but writes none: no view
        # may be made of what the SDK did not report.
        self.scenario(chip=SMALL_CHIP, live_failures={"first": 1},
                      unwritten=["GetMORVAXLiveFrame"])
        geometry = (SMALL_CHIP["image_width"], SMALL_CHIP["image_height"], 16, 1)
        with mw.Sdk(library=GeometryWrittenOnFailure(mw.load(), geometry)) as sdk, \
                sdk.open(0) as camera:
            camera.configure(stream_mode=mw.StreamMode.LIVE)
            with camera.live():
                with self.assertRaises(mw.FrameGeometryError):
                    camera.live_frame(timeout=5)
        ops = self.journal_ops()
        self.assertEqual(ops.count("GetMORVAXLiveFrame"), 2)


class LiveFailures(SimCase):
    def test_failed_reads_give_none_with_their_status(self):
        self.scenario(chip=SMALL_CHIP, live_failures={"every": 2}, live_failure_status=0x80000000)
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            camera.configure(stream_mode=mw.StreamMode.LIVE)
            buffer = camera.new_frame_buffer()
            with camera.live():
                results = [camera.try_live_frame(out=buffer) for _ in range(6)]
                last = camera.last_status
                frames = list(stamp_of(f.pixels.reshape(-1).view(np.uint8))["frame_number"]
                              for f in camera.live_frames(3, out=buffer))
        self.assertEqual([r is None for r in results], [False, True] * 3)
        self.assertEqual(last, 0x80000000)
        self.assertEqual(len(frames), 3)
        self.assertEqual(frames, sorted(set(frames)))

    def test_frames_that_stop_raise_after_the_timeout_and_live_still_stops(self):
        self.scenario(chip=SMALL_CHIP, live_failures={"from_frame": 2},
                      live_failure_status=0xFFFFFFFF)
        got = []
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            camera.configure(stream_mode=mw.StreamMode.LIVE)
            with self.assertRaises(mw.MorvaxError) as caught:
                with camera.live():
                    for frame in camera.live_frames(5, timeout=0.2):
                        got.append(frame.width)
        self.assertEqual(len(got), 2)
        self.assertEqual((caught.exception.operation, caught.exception.status),
                         ("C_GetMORVAXLiveFrame", 0xFFFFFFFF))
        self.assertIn("no new frame within 0.2 s", str(caught.exception))
        ops = self.journal_ops()
        self.assertEqual(ops[-3:], ["StopMORVAXLive", "CloseMORVAX", "ReleaseMORVAXResource"])


if __name__ == "__main__":
    unittest.main()

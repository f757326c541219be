"""The binding on the simulated camera: every export's arguments reach the
SDK unchanged, single and live frames land in the caller's array with the
right shape, dtype and stamp, and the context managers bring the SDK down."""

import ctypes
import json
import os
import subprocess
import sys
import unittest

import numpy as np

import morvax_wrapper as mw
from simcase import SMALL_CHIP, SimCase, stamp_of


def raw_bytes(frame):
    return frame.pixels.reshape(-1).view(np.uint8)


class EveryExport(SimCase):
    """Each raw function, called with distinctive values, hands
    the SDK exactly those values, by name and in order (the journal)."""

    def test_arguments_and_results_cross_unchanged(self):
        self.scenario(chip=SMALL_CHIP)
        lib = mw.load()
        table = {s.name: s for s in mw.signatures()}
        made = []  # (signature, {journal arg name: expected value}, result)

        def call(name, *args):
            result = getattr(lib, name)(*args)
            made.append((table[name], args, result))
            return result

        call("C_InitMORVAXResource")
        call("C_ScanMORVAX")
        camera_id = ctypes.create_string_buffer(mw.TEXT_BUFFER_SIZE + 1)
        call("C_GetMORVAXId", 0, camera_id)
        handle = call("C_OpenMORVAX", camera_id)
        self.assertTrue(handle)

        outputs = []  # keep every buffer alive until the end
        for number, signature in enumerate(mw.signatures()):
            if signature.name in ("C_InitMORVAXResource", "C_ScanMORVAX", "C_GetMORVAXId",
                                  "C_OpenMORVAX", "C_CloseMORVAX", "C_ReleaseMORVAXResource"):
                continue
            args = []
            for position, parameter in enumerate(signature.parameters):
                if parameter.type == "MORVAX_HANDLE":
                    args.append(handle)
                elif parameter.type == "uint32_t":
                    args.append(0x80000000 + 16 * number + position)  # top bit set on purpose
                elif parameter.type == "double":
                    args.append(1000.25 + number + position / 8)
                else:
                    # Outputs and text buffers of 64 elements, a frame buffer
                    # far larger than a frame of the small chip.
                    element = mw._loader.ctype_of(parameter.type)._type_
                    count = 1 << 24 if parameter.type == "uint8_t *" else 64
                    buffer = (element * count)()
                    outputs.append(buffer)
                    args.append(buffer)
            call(signature.name, *args)
        call("C_CloseMORVAX", handle)
        call("C_ReleaseMORVAXResource")

        journal = self.journal()
        self.assertEqual(len(journal), len(made))
        pointers = {}
        for entry, (signature, args, result) in zip(journal, made):
            with self.subTest(export=signature.name):
                self.assertEqual(entry["op"], signature.sdk_op)
                expected = {}
                parameters = list(signature.parameters)
                if signature.kind != "pass":
                    parameters.insert(1, mw.Parameter("uint32_t", "control", "in"))
                    args = (args[0], signature.control) + tuple(args[1:])
                for parameter, value in zip(parameters, args):
                    name = "handle" if parameter.type == "MORVAX_HANDLE" else parameter.name
                    if parameter.type == "MORVAX_HANDLE":
                        expected[name] = "0x%x" % value
                    elif parameter.type in ("uint32_t", "double"):
                        expected[name] = value
                    elif signature.name == "C_OpenMORVAX":
                        expected[name] = value.value.decode("latin-1")
                    else:
                        # A buffer by identity: one token per distinct address.
                        address = ctypes.addressof(value)
                        expected[name] = pointers.setdefault(address, entry["args"].get(name))
                        self.assertRegex(str(entry["args"].get(name)), r"^ptr#\d+$")
                self.assertEqual(entry["args"], expected)
                if signature.result == "MORVAX_HANDLE":
                    self.assertEqual(entry["result"], "0x%x" % result)
                else:
                    self.assertEqual(entry["result"], result)
        self.assertEqual(len(set(pointers.values())), len(pointers), "two buffers, one token")


class SingleFrames(SimCase):
    CASES = [
        # name, chip override, configure() arguments, expected (dtype, channels)
        ("16 bits, whole default chip", None, dict(bits=16), ("<u2", 1)),
        ("8 bits", SMALL_CHIP, dict(bits=8), ("u1", 1)),
        ("binning 2", SMALL_CHIP, dict(bits=16, binning=2), ("<u2", 1)),
        ("region", SMALL_CHIP, dict(bits=16, region=(10, 20, 64, 48)), ("<u2", 1)),
        ("binning 2 and a region", SMALL_CHIP, dict(bits=8, binning=2, region=(0, 8, 100, 50)),
         ("u1", 1)),
    ]

    def test_shape_dtype_and_stamp_follow_the_settings(self):
        for name, chip, settings, (dtype, channels) in self.CASES:
            with self.subTest(name):
                self.scenario(**({"chip": chip} if chip else {}))
                with mw.Sdk() as sdk, sdk.open(0) as camera:
                    info = camera.configure(exposure_us=1500, gain=42, offset=17, **settings)
                    frame = camera.single_frame()
                binning = settings.get("binning", 1)
                width, height = settings.get("region", (0, 0, info.image_width // binning,
                                                        info.image_height // binning))[2:]
                self.assertEqual(frame.pixels.shape, (height, width))
                self.assertEqual(frame.pixels.dtype, np.dtype(dtype))
                self.assertEqual((frame.width, frame.height, frame.channels),
                                 (width, height, channels))
                stamp = stamp_of(raw_bytes(frame))
                self.assertEqual(
                    (stamp["exposure_us"], stamp["gain"], stamp["offset"], stamp["bin_x"],
                     stamp["bin_y"], stamp["bits"], stamp["channels"], stamp["width"],
                     stamp["height"]),
                    (1500, 42, 17, binning, binning, settings["bits"], channels, width, height))
                self.assertGreaterEqual(stamp["frame_number"], 1)

    def test_colour_sensor_debayered_gives_three_channels(self):
        self.scenario(sensor="color", chip=SMALL_CHIP)
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            info = camera.configure(debayer=True)
            frame = camera.single_frame()
        self.assertEqual(frame.pixels.shape, (info.image_height, info.image_width, 3))
        self.assertEqual(stamp_of(raw_bytes(frame))["channels"], 3)

    def test_frames_are_read_straight_into_the_callers_array(self):
        self.scenario(chip=SMALL_CHIP)
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            info = camera.configure()
            buffer = camera.new_frame_buffer()
            first = camera.single_frame(out=buffer)
            self.assertTrue(np.shares_memory(first.pixels, buffer))
            self.assertEqual(first.pixels.ctypes.data, buffer.ctypes.data)
            number = stamp_of(raw_bytes(first))["frame_number"]
            second = camera.single_frame(out=buffer)
            self.assertEqual(second.pixels.ctypes.data, buffer.ctypes.data)
            # The second read overwrote the first frame in place.
            self.assertEqual(stamp_of(raw_bytes(first))["frame_number"], number + 1)

            # A caller's image-shaped uint16 array works the same way.
            image = np.zeros((info.image_height, info.image_width), np.uint16)
            third = camera.single_frame(out=image)
            self.assertTrue(np.shares_memory(third.pixels, image))
            self.assertTrue(np.array_equal(third.pixels, image))
        reads = [e for e in self.journal() if e["op"] == "GetMORVAXSingleFrame"]
        self.assertEqual(len(reads), 3)
        self.assertEqual(reads[0]["args"]["data"], reads[1]["args"]["data"])
        self.assertNotEqual(reads[1]["args"]["data"], reads[2]["args"]["data"])

    def test_a_buffer_smaller_than_a_frame_is_refused_before_the_read(self):
        self.scenario(chip=SMALL_CHIP)
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            camera.configure()
            small = np.empty(camera.frame_size() - 1, np.uint8)
            camera.expose()
            with self.assertRaises(ValueError):
                camera.read_single_frame(out=small)
            with self.assertRaises(ValueError):
                camera.read_single_frame(out=np.empty(10, np.uint16)[::2])  # not contiguous
        self.assertNotIn("GetMORVAXSingleFrame", self.journal_ops())

    def test_without_numpy_frames_are_memoryviews(self):
        self.scenario(chip=SMALL_CHIP)
        code = (
            "import sys; sys.modules['numpy'] = None\n"
            "import morvax_wrapper as mw\n"
            "with mw.Sdk() as sdk, sdk.open(0) as cam:\n"
            "    cam.configure(bits=16, gain=9)\n"
            "    f = cam.single_frame()\n"
            "    buf = bytearray(cam.frame_size())\n"
            "    g = cam.single_frame(out=buf)\n"
            "print(json.dumps([type(f.pixels).__name__, f.pixels.format, list(f.pixels.shape),\n"
            "                  bytes(f.pixels.cast('B')[:32]).hex(), g.pixels.obj is buf]))\n")
        run = subprocess.run([sys.executable, "-c", "import json\n" + code], capture_output=True,
                             text=True, env=dict(os.environ))
        self.assertEqual(run.returncode, 0, run.stderr)
        kind, fmt, shape, stamp_hex, same_buffer = json.loads(run.stdout)
        self.assertEqual((kind, fmt, shape), ("memoryview", "H", [240, 320]))
        self.assertEqual(stamp_of(bytes.fromhex(stamp_hex))["gain"], 9)
        self.assertTrue(same_buffer)


class LiveFrames(SimCase):
    def test_live_frames_arrive_in_order_into_one_buffer(self):
        self.scenario(chip=SMALL_CHIP)
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            camera.configure(stream_mode=mw.StreamMode.LIVE, exposure_us=1000)
            buffer = camera.new_frame_buffer()
            numbers = []
            with camera.live():
                for frame in camera.live_frames(5, out=buffer):
                    self.assertEqual(frame.pixels.ctypes.data, buffer.ctypes.data)
                    self.assertEqual(frame.pixels.shape, (240, 320))
                    numbers.append(stamp_of(raw_bytes(frame))["frame_number"])
        self.assertEqual(len(numbers), 5)
        self.assertEqual(numbers, sorted(set(numbers)), "frames out of order or repeated")
        ops = self.journal_ops()
        self.assertLess(ops.index("BeginMORVAXLive"), ops.index("GetMORVAXLiveFrame"))
        self.assertEqual(ops[-3:], ["StopMORVAXLive", "CloseMORVAX", "ReleaseMORVAXResource"])
        tokens = {e["args"]["data"] for e in self.journal() if e["op"] == "GetMORVAXLiveFrame"}
        self.assertEqual(len(tokens), 1)


class GeometryAndParameters(SimCase):
    def test_chip_information_read_modes_and_areas(self):
        chip = dict(image_width=1000, image_height=600, chip_width_mm=7.5, chip_height_mm=4.5,
                    pixel_width_um=7.5, pixel_height_um=7.5, bits_per_pixel=14)
        self.scenario(chip=chip, read_modes=["Fast", "Low Noise", "Extended"])
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            self.assertEqual(camera.read_modes(), ["Fast", "Low Noise", "Extended"])
            info = camera.chip_info()
            effective = camera.effective_area()
            overscan = camera.overscan_area()
        self.assertEqual(info, mw.ChipInfo(7.5, 4.5, 1000, 600, 7.5, 7.5, 14))
        # Sensor coordinates: the image is the effective area, the overscan
        # columns lie beside it.
        self.assertEqual((effective.width, effective.height), (1000, 600))
        self.assertGreater(overscan.width, 0)
        self.assertLessEqual(overscan.x + overscan.width, effective.x)

    def test_temperature_is_the_sdks_value(self):
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            temperature = camera.temperature()
        self.assertIsInstance(temperature, float)
        reads = [e for e in self.journal() if e["op"] == "GetMORVAXParam"]
        self.assertEqual(reads[-1]["args"]["control"], 14)
        self.assertEqual(reads[-1]["result"], temperature)

    def test_every_setter_is_reachable_by_name(self):
        names = [s.name[len("C_SetMORVAXParam_"):] for s in mw.signatures() if s.kind == "set"]
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            camera.initialise()
            for name in names:
                try:
                    camera.set_param(name, 1)
                except mw.MorvaxError:
                    pass  # a value the camera refuses still reached it
            with self.assertRaises(ValueError):
                camera.set_param("Exposure_us", 1)
        sets = [e for e in self.journal() if e["op"] == "SetMORVAXParam"]
        controls = {s.name: s.control for s in mw.signatures() if s.kind == "set"}
        self.assertEqual([e["args"]["control"] for e in sets],
                         [controls["C_SetMORVAXParam_" + n] for n in names])


    def test_every_settable_control_has_its_named_setter_and_reads_back_as_set(self):
        # set_<key> (the exposure's set_exposure_us), from the contract's list.
        self.scenario(sensor="color")
        settable = [c for c in mw.controls() if not c.read_only]
        names = {c.key: "set_" + c.key + ("_us" if c.unit == "us" else "") for c in settable}
        with mw.Sdk() as sdk, sdk.open(0) as camera:
            camera.initialise()
            for control in settable:
                with self.subTest(control.key):
                    setter = getattr(camera, names[control.key], None)
                    self.assertIsNotNone(setter, "no camera.%s()" % names[control.key])
                    setter(control.initial)
                    self.assertEqual(getattr(camera, names[control.key][len("set_"):]),
                                     control.initial)
                    self.assertIn(control.exports[0], setter.__doc__)
        sets = [e for e in self.journal() if e["op"] == "SetMORVAXParam"]
        self.assertEqual([(e["args"]["control"], e["args"]["value"]) for e in sets],
                         [(c.control, c.initial) for c in settable])

class ContextManagers(SimCase):
    def test_leaving_the_sdk_closes_open_cameras_then_releases(self):
        with mw.Sdk() as sdk:
            camera = sdk.open(0)
        self.assertFalse(camera.is_open)
        self.assertEqual(self.journal_ops()[-2:], ["CloseMORVAX", "ReleaseMORVAXResource"])

    def test_an_exception_in_the_block_still_closes_and_releases(self):
        with self.assertRaises(KeyError):
            with mw.Sdk() as sdk, sdk.open(0) as camera:
                camera.initialise()
                raise KeyError("user code failed")
        self.assertEqual(self.journal_ops()[-2:], ["CloseMORVAX", "ReleaseMORVAXResource"])

    def test_a_closed_camera_refuses_calls(self):
        with mw.Sdk() as sdk:
            with sdk.open(0) as camera:
                pass
            with self.assertRaises(ValueError):
                camera.initialise()
            camera.close()  # a second close does nothing
        self.assertEqual(self.journal_ops().count("CloseMORVAX"), 1)



class WhichCamera(SimCase):
    """Two cameras alike but for their identifiers: opened by identifier,
    the camera is the same whatever order the scan lists them in; by
    index, it is the scan's."""

    def test_an_identifier_keeps_its_camera_when_the_scan_is_reversed(self):
        # scan order, the camera at index 0
        for order, first in (("forward", "MVX-SIM-0001"), ("reversed", "MVX-SIM-0002")):
            with self.subTest(order):
                self.scenario(chip=SMALL_CHIP, camera_count=2, scan_order=order)
                with mw.Sdk() as sdk:
                    self.assertEqual(sorted(sdk.camera_ids()), ["MVX-SIM-0001", "MVX-SIM-0002"])
                    self.assertEqual(sdk.camera_id(0), first)
                    with sdk.open("MVX-SIM-0002") as camera:
                        self.assertEqual(camera.camera_id, "MVX-SIM-0002")
                        self.assertIsNone(camera.index)
                        camera.configure(exposure_us=1000)
                        camera.single_frame()
                    with sdk.open(0) as camera:
                        self.assertEqual((camera.camera_id, camera.index), (first, 0))
                opened = [e for e in self.journal() if e["op"] == "OpenMORVAX"]
                self.assertEqual([e["args"]["id"] for e in opened], ["MVX-SIM-0002", first])
                # The frame came from the camera of that identifier.
                frames = [e for e in self.journal() if e["op"] == "GetMORVAXSingleFrame"]
                self.assertEqual(frames[0]["args"]["handle"], opened[0]["result"])
                with mw.Sdk() as sdk, self.assertRaises(mw.MorvaxError):
                    sdk.open("MVX-SIM-0003")


if __name__ == "__main__":
    unittest.main()

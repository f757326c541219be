"""The binding's declarations: derived from the export table, every export
bound by name with the right ctypes types, and the library found as
documented."""

import ctypes
import os
import subprocess
import sys
import unittest

import morvax_wrapper as mw
from morvax_wrapper import _loader

u32, f64, handle = ctypes.c_uint32, ctypes.c_double, ctypes.c_void_p
P = ctypes.POINTER


class Signatures(unittest.TestCase):
    def test_parameter_exports_drop_the_control_identifier(self):
        for s in mw.signatures():
            if s.kind == "set":
                self.assertEqual([p.type for p in s.parameters], ["MORVAX_HANDLE", "double"], s.name)
                self.assertEqual((s.sdk_op, s.result), ("SetMORVAXParam", "uint32_t"), s.name)
            elif s.kind == "get":
                self.assertEqual([p.type for p in s.parameters], ["MORVAX_HANDLE"], s.name)
                self.assertEqual((s.sdk_op, s.result), ("GetMORVAXParam", "double"), s.name)
            else:
                self.assertEqual(s.kind, "pass", s.name)
                self.assertIsNone(s.control, s.name)
        controls = {s.name: s.control for s in mw.signatures() if s.kind != "pass"}
        self.assertEqual(controls["C_SetMORVAXParam_Exposure"], 8)
        self.assertEqual(controls["C_GetMORVAXParam_CurTempture"], 14)
        self.assertEqual(controls["C_SetMORVAXParam_WBG"], 4)

    def test_the_constants_are_the_headers(self):
        self.assertEqual((mw.TEXT_BUFFER_SIZE, mw.STREAM_SINGLE_FRAME, mw.STREAM_LIVE), (40, 0, 1))

    def test_an_unknown_c_type_is_refused(self):
        with self.assertRaises(TypeError):
            _loader.ctype_of("int64_t")


class Declarations(unittest.TestCase):
    def setUp(self):
        self.lib = mw.load()

    def test_every_export_is_bound_with_one_ctype_per_parameter(self):
        for s in mw.signatures():
            with self.subTest(export=s.name):
                function = getattr(self.lib, s.name)
                self.assertEqual(len(function.argtypes), len(s.parameters))
                self.assertIsNotNone(function.restype)

    def test_spot_checks(self):
        # Written out by hand on purpose: an independent reading of the header.
        directions = {s.name: [p.direction for p in s.parameters] for s in mw.signatures()}
        self.assertEqual(directions["C_GetMORVAXId"], ["in", "text_out"])
        self.assertEqual(directions["C_OpenMORVAX"], ["text_in"])
        self.assertEqual(directions["C_GetMORVAXLiveFrame"], ["in", "out", "out", "out", "out", "frame"])
        cases = {
            "C_InitMORVAXResource": (u32, []),
            "C_GetMORVAXId": (u32, [u32, P(ctypes.c_char)]),
            "C_OpenMORVAX": (handle, [P(ctypes.c_char)]),
            "C_GetMORVAXChipInfo": (u32, [handle, P(f64), P(f64), P(u32), P(u32), P(f64), P(f64),
                                          P(u32)]),
            "C_SetMORVAXResolution": (u32, [handle, u32, u32, u32, u32]),
            "C_SetMORVAXParam_Gain": (u32, [handle, f64]),
            "C_GetMORVAXParam_CurTempture": (f64, [handle]),
            "C_GetMORVAXLiveFrame": (u32, [handle, P(u32), P(u32), P(u32), P(u32),
                                           P(ctypes.c_uint8)]),
        }
        for name, (result, arguments) in cases.items():
            with self.subTest(export=name):
                function = getattr(self.lib, name)
                self.assertIs(function.restype, result)
                self.assertEqual(function.argtypes, arguments)


def run_python(code, **env):
    environment = dict(os.environ, **env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=environment)


class Finding(unittest.TestCase):
    def test_the_build_trees_library_is_found_without_a_setting(self):
        run = run_python("import morvax_wrapper as mw; print(mw.load()._name)",
                         MORVAX_WRAPPER_LIBRARY="")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(os.path.realpath(run.stdout.strip()),
                         os.path.realpath(os.environ["EXPECTED_WRAPPER_LIBRARY"]))

    def test_the_environment_variable_names_the_library(self):
        path = os.environ["EXPECTED_WRAPPER_LIBRARY"]
        run = run_python("import morvax_wrapper as mw; print(mw.load()._name)",
                         MORVAX_WRAPPER_LIBRARY=path)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.strip(), path)

    def test_a_missing_library_is_a_clear_error(self):
        run = run_python("import morvax_wrapper as mw; mw.load()",
                         MORVAX_WRAPPER_LIBRARY=os.path.join("no", "such", "libmorvax_wrapper.so"))
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("cannot load the library (set MORVAX_WRAPPER_LIBRARY", run.stderr)
        self.assertIn("no such file", run.stderr)


if __name__ == "__main__":
    unittest.main()

"""The C# generator against the export table's description: the
declarations it writes, and the descriptions it must refuse rather than
guess at.

    test_generator.py GENERATOR DESCRIPTION.json
"""

import copy
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

GENERATOR = DESCRIPTION = None


def generate(description):
    """Runs the generator on `description`; returns (exit status, stderr, the
    declarations' text or None)."""
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "exports.json")
        target = os.path.join(folder, "NativeMethods.g.cs")
        with open(source, "w", encoding="utf-8") as out:
            json.dump(description, out)
        run = subprocess.run([sys.executable, GENERATOR, source, target],
                             capture_output=True, text=True, check=False)
        text = None
        if os.path.exists(target):
            with open(target, encoding="utf-8") as declarations:
                text = declarations.read()
        return run.returncode, run.stderr, text


class Declarations(unittest.TestCase):
    def setUp(self):
        with open(DESCRIPTION, encoding="utf-8") as source:
            self.description = json.load(source)

    def test_one_declaration_per_export_in_order_and_a_pointer_overload_per_frame_export(self):
        status, err, text = generate(self.description)
        self.assertEqual(status, 0, err)
        declared = re.findall(r'EntryPoint = "(\w+)"', text)
        expected = []
        for export in self.description["exports"]:
            expected.append(export["name"])
            if any(p["direction"] == "frame" for p in export["parameters"]):
                expected.append(export["name"])
        self.assertEqual(declared, expected)

    def test_each_c_type_and_direction_has_its_csharp_form(self):
        _, _, text = generate(self.description)
        cases = {
            "C_GetMORVAXId": "uint C_GetMORVAXId(uint index, [Out] byte[] id)",
            "C_OpenMORVAX": "IntPtr C_OpenMORVAX([In] byte[] id)",
            "C_SetMORVAXParam_Gain": "uint C_SetMORVAXParam_Gain(IntPtr h, double value)",
            "C_GetMORVAXParam_CurTempture": "double C_GetMORVAXParam_CurTempture(IntPtr h)",
            "C_GetMORVAXChipInfo": (
                "uint C_GetMORVAXChipInfo(IntPtr h, out double chipWidthMm, out double chipHeightMm, "
                "out uint imageWidth, out uint imageHeight, out double pixelWidthUm, "
                "out double pixelHeightUm, out uint bitsPerPixel)"),
            "C_GetMORVAXLiveFrame": (
                "uint C_GetMORVAXLiveFrame(IntPtr h, out uint width, out uint height, "
                "out uint bitsPerPixel, out uint channels, [Out] byte[] data)"),
            "C_GetMORVAXLiveFrame (pointer)": (
                "uint C_GetMORVAXLiveFrame(IntPtr h, out uint width, out uint height, "
                "out uint bitsPerPixel, out uint channels, IntPtr data)"),
        }
        for name, signature in cases.items():
            with self.subTest(name):
                self.assertIn("public static extern " + signature + ";", text)

    def test_calls_handle_each_result_as_its_kind_says(self):
        _, _, text = generate(self.description)
        calls = text[text.index("public static class Calls"):text.index("public static class Controls")]
        kinds = {e["name"]: e["result_kind"] for e in self.description["exports"]}
        # One of each kind: a status is checked and not returned; a count, a
        # handle and a value are returned as they came.
        cases = {
            "status": ("public static void C_InitMORVAX(IntPtr h)",
                       'MorvaxException.Check("C_InitMORVAX", NativeMethods.C_InitMORVAX(h));'),
            "count": ("public static uint C_GetMORVAXMemLength(IntPtr h)",
                      "return NativeMethods.C_GetMORVAXMemLength(h);"),
            "handle": ("public static IntPtr C_OpenMORVAX(byte[] id)",
                       "return NativeMethods.C_OpenMORVAX(id);"),
            "value": ("public static double C_GetMORVAXParam_CurTempture(IntPtr h)",
                      "return NativeMethods.C_GetMORVAXParam_CurTempture(h);"),
        }
        for kind, (signature, body) in cases.items():
            with self.subTest(kind):
                name = signature.split("(")[0].split()[-1]
                self.assertEqual(kinds[name], kind)
                self.assertIn(signature + "\n    {\n      " + body + "\n    }", calls)
        # Out parameters pass through.
        self.assertIn("NativeMethods.C_GetMORVAXReadModeNumber(h, out count)", calls)
        for name, kind in kinds.items():
            with self.subTest(name):
                checked = 'MorvaxException.Check("%s",' % name in calls
                self.assertEqual(checked, kind == "status")

    def test_controls_from_the_contract(self):
        _, _, text = generate(self.description)
        for control in self.description["controls"]:
            with self.subTest(control["key"]):
                self.assertRegex(text, r'new Control\(\s*"%s", %du, ' % (control["key"],
                                                                        control["control"]))

    def test_refuses_what_it_does_not_know(self):
        def direction(d):
            d["exports"][3]["parameters"][1]["direction"] = "inout"

        def result(d):
            d["exports"][0]["result"] = "int64_t"

        def count(d):
            del d["exports"][-1]

        def kind(d):
            d["exports"][0]["result_kind"] = "flag"

        def kind_of_another_type(d):
            d["exports"][4]["result_kind"] = "value"  # C_OpenMORVAX gives a handle

        cases = [
            ("unknown direction", direction, "C_GetMORVAXId: no C# type for parameter 'id'"),
            ("unknown result type", result, "C_InitMORVAXResource: no C# type for the result type"),
            ("export missing", count, "exports described, the contract says"),
            ("unknown result kind", kind, "C_InitMORVAXResource: no handling for the result kind"),
            ("result kind of another type", kind_of_another_type,
             "C_OpenMORVAX: a value result of type 'MORVAX_HANDLE'"),
        ]
        for name, change, message in cases:
            with self.subTest(name):
                description = copy.deepcopy(self.description)
                change(description)
                status, err, text = generate(description)
                self.assertNotEqual(status, 0)
                self.assertIn(message, err)
                self.assertIsNone(text, "no declarations written")


if __name__ == "__main__":
    GENERATOR, DESCRIPTION = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1], verbosity=2)

"""Writes the C# P/Invoke declarations of morvax_wrapper's exports from the
export table's description (morvax_exports.json, made by the build).

    generate_native_methods.py DESCRIPTION.json NativeMethods.g.cs [ExportTable.g.cs]

NativeMethods.g.cs: one [DllImport] per export, named as the export, in
export order; a frame export also gets an IntPtr overload for pinned or
unmanaged memory.  Beside them, Calls: each export again, its result
handled as its result kind says (a status throws MorvaxException unless 0
and is not returned; a count, a handle or a value is returned as it came),
Controls: the camera's controls as the contract lists them, and Camera's
named setters: Set<Name>(value) for each settable control, its name in
Pascal case (SetGain, SetWhiteBalanceRed, SetCoolerPwm).
ExportTable.g.cs (for the tests): each export's SDK operation, result kind,
control identifier and parameter directions.  A type, direction or result
kind this script does not know stops it: a new one must be mapped here, not
guessed.
"""

import json
import re
import sys

LIBRARY = "morvax_wrapper"

RESULT_TYPES = {"uint32_t": "uint", "MORVAX_HANDLE": "IntPtr", "double": "double"}

# Result kind -> (the C result type it has, what Calls returns: None for a
# status, which is checked instead).
RESULT_KINDS = {
    "status": ("uint32_t", None),
    "count": ("uint32_t", "uint"),
    "handle": ("MORVAX_HANDLE", "IntPtr"),
    "value": ("double", "double"),
}

# (C type, direction) -> C# parameter declaration prefix.
PARAMETER_TYPES = {
    ("MORVAX_HANDLE", "in"): "IntPtr",
    ("uint32_t", "in"): "uint",
    ("double", "in"): "double",
    ("uint32_t *", "out"): "out uint",
    ("double *", "out"): "out double",
    # The caller's 40-byte buffer, written by the SDK during the call.
    ("char *", "text_out"): "[Out] byte[]",
    # The caller's NUL-terminated text, read by the SDK during the call.
    ("char *", "text_in"): "[In] byte[]",
    # The caller's frame buffer: a byte array (pinned for the call) ...
    ("uint8_t *", "frame"): "[Out] byte[]",
}
# ... or, in the overload, the address of pinned or unmanaged memory.
FRAME_POINTER = "IntPtr"

# C#'s reserved words: a parameter so named gets an @.
CSHARP_KEYWORDS = set("""
    abstract as base bool break byte case catch char checked class const continue decimal
    default delegate do double else enum event explicit extern false finally fixed float for
    foreach goto if implicit in int interface internal is lock long namespace new null object
    operator out override params private protected public readonly ref return sbyte sealed
    short sizeof stackalloc static string struct switch this throw true try typeof uint ulong
    unchecked unsafe ushort using virtual void volatile while
""".split())

HEADER = """\
// Generated from the export table's description (morvax_exports.json) by
// bindings/dotnet/generate_native_methods.py; do not edit.
"""


def fail(message):
    sys.exit(f"generate_native_methods.py: {message}")


def camel_case(name):
    first, *rest = name.split("_")
    result = first + "".join(part[:1].upper() + part[1:] for part in rest)
    if result in CSHARP_KEYWORDS:
        result = "@" + result
    return result


def result_type(export):
    try:
        return RESULT_TYPES[export["result"]]
    except KeyError:
        fail(f"{export['name']}: no C# type for the result type {export['result']!r}")


def result_kind(export):
    kind = export.get("result_kind")
    if kind not in RESULT_KINDS:
        fail(f"{export['name']}: no handling for the result kind {kind!r}")
    c_type, returned = RESULT_KINDS[kind]
    if export["result"] != c_type:
        fail(f"{export['name']}: a {kind} result of type {export['result']!r}, not {c_type!r}")
    return kind, returned


def parameter_list(export, frame_pointer=False):
    declared = []
    for parameter in export["parameters"]:
        key = (parameter["type"], parameter["direction"])
        if frame_pointer and parameter["direction"] == "frame":
            cs_type = FRAME_POINTER
        elif key in PARAMETER_TYPES:
            cs_type = PARAMETER_TYPES[key]
        else:
            fail(f"{export['name']}: no C# type for parameter {parameter['name']!r} "
                 f"of type {key[0]!r}, direction {key[1]!r}")
        declared.append(f"{cs_type} {camel_case(parameter['name'])}")
    return ", ".join(declared)


def declaration(export, frame_pointer=False):
    return (f"    [DllImport(LibraryName, EntryPoint = \"{export['name']}\", ExactSpelling = true,\n"
            f"               CallingConvention = CallingConvention.Cdecl)]\n"
            f"    public static extern {result_type(export)} {export['name']}"
            f"({parameter_list(export, frame_pointer)});\n")


def checked_call(export, frame_pointer=False):
    """The export in Calls: the same parameters (without marshalling
    attributes), the result handled as its kind says."""
    kind, returned = result_kind(export)
    parameters = re.sub(r"\[(In|Out)\] ", "", parameter_list(export, frame_pointer))
    arguments = ", ".join(("out " if p["direction"] == "out" else "") + camel_case(p["name"])
                          for p in export["parameters"])
    raw = f"NativeMethods.{export['name']}({arguments})"
    if returned is None:
        body = f"MorvaxException.Check(\"{export['name']}\", {raw});"
        result = "void"
    else:
        body = f"return {raw};"
        result = returned
    return (f"    /// <summary>{export['name']}: {kind}.</summary>\n"
            f"    public static {result} {export['name']}({parameters})\n"
            f"    {{\n      {body}\n    }}\n")


def pascal_case(key):
    return "".join(part[:1].upper() + part[1:] for part in key.split("_"))


def literal(text):
    """A C# string literal: JSON's escapes are C#'s."""
    return json.dumps(text)


def number(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        fail(f"a control's limit {value!r} is not a number")
    text = repr(float(value))
    return text if "e" in text or "." in text else text + ".0"


def controls(description):
    lines = ["\n  /// <summary>The camera's controls as the contract lists them: identifier,\n"
             "  /// range and starting value as the simulated camera has them.</summary>\n"
             "  public static class Controls\n  {\n"]
    names = []
    for control in description["controls"]:
        name = pascal_case(control["key"])
        names.append(name)
        exports = ", ".join(literal(e) for e in control["exports"])
        flags = ", ".join("true" if control[f] else "false"
                          for f in ("whole_steps", "read_only", "colour_only"))
        lines.append(f"    public static readonly Control {name} = new Control(\n"
                     f"        {literal(control['key'])}, {int(control['control'])}u, "
                     f"{literal(control['name'])}, {number(control['min'])}, "
                     f"{number(control['max'])}, {number(control['initial'])}, "
                     f"{literal(control['unit'])}, {flags}, new string[] {{{exports}}});\n")
    lines.append(f"    public static readonly Control[] All = {{{', '.join(names)}}};\n  }}\n")
    return "".join(lines)


# Controls whose setter Camera (src/Camera.cs) writes by hand: SetBits takes
# a whole number and keeps the frame's bits; a new exposure or traffic
# restarts the live frames' timing.
HAND_WRITTEN_SETTERS = {"bits", "exposure", "traffic"}
# A setter's parameter, named by the control's unit.
PARAMETER_NAMES = {"us": "microseconds", "degrees Celsius": "celsius", "percent": "percent"}


def setter_name(control):
    """"white balance red" -> SetWhiteBalanceRed, "cooler PWM" -> SetCoolerPwm."""
    words = re.findall(r"[A-Za-z0-9]+", control["name"])
    return "Set" + "".join(w[:1].upper() + w[1:].lower() for w in words)


def shown(value):
    """A limit as a reader writes it: 3600000000, 0.1."""
    return str(int(value)) if float(value).is_integer() else repr(float(value))


def camera_setters(description):
    lines = ["\n  /// <summary>A setter per settable control of the contract's list.</summary>\n"
             "  public sealed partial class Camera\n  {\n"]
    for control in description["controls"]:
        if control["read_only"] or control["key"] in HAND_WRITTEN_SETTERS:
            continue
        if len(control["exports"]) != 1:
            fail(f"control {control['key']!r}: {len(control['exports'])} exports set it, "
                 "Camera's setter calls one")
        unit = f" {control['unit']}" if control["unit"] else ""
        steps = ", whole steps" if control["whole_steps"] else ""
        colour = "; colour sensors only" if control["colour_only"] else ""
        parameter = PARAMETER_NAMES.get(control["unit"], "value")
        lines.append(f"    /// <summary>The {control['name']} ({control['exports'][0]}): "
                     f"{shown(control['min'])} to {shown(control['max'])}{unit}{steps}; "
                     f"{shown(control['initial'])} when the camera is opened{colour}.</summary>\n"
                     f"    public void {setter_name(control)}(double {parameter})\n"
                     f"    {{\n      Set(Controls.{pascal_case(control['key'])}, "
                     f"Calls.{control['exports'][0]}, {parameter});\n    }}\n")
    lines.append("  }\n")
    return "".join(lines)


def native_methods(description):
    constants = description["constants"]
    text_size = constants["text_buffer_size"]
    lines = [HEADER, "using System;\nusing System.Runtime.InteropServices;\n\n",
             "namespace Morvax.Wrapper\n{\n",
             f"  /// <summary>The {len(description['exports'])} exports of morvax_wrapper as declared in its header: the\n"
             "  /// handle as IntPtr, 32-bit integers as uint, control values as double,\n"
             f"  /// text buffers as caller-owned arrays of {text_size} bytes, the frame buffer\n"
             "  /// as a caller-owned array or (overload) the address of pinned memory.\n"
             "  /// They return the SDK's results and throw nothing.</summary>\n",
             "  public static class NativeMethods\n  {\n",
             f"    /// <summary>morvax_wrapper.dll on Windows; on mono elsewhere mapped to the\n"
             f"    /// library file by the assembly's .config.</summary>\n"
             f"    public const string LibraryName = \"{LIBRARY}\";\n",
             f"    /// <summary>Bytes of every text buffer (identifier, mode and interface\n"
             f"    /// names).</summary>\n"
             f"    public const int TextBufferSize = {text_size};\n"]
    for mode, value in sorted(constants["stream_modes"].items(), key=lambda item: item[1]):
        lines.append(f"    public const uint StreamMode{''.join(p.title() for p in mode.split('_'))}"
                     f" = {value};\n")
    for export in description["exports"]:
        lines.append("\n" + declaration(export))
        if any(p["direction"] == "frame" for p in export["parameters"]):
            lines.append(declaration(export, frame_pointer=True))
    lines.append("  }\n\n"
                 "  /// <summary>The exports with their results handled by kind: a failing\n"
                 "  /// status throws MorvaxException naming the export; counts, handles and\n"
                 "  /// values are returned unchanged (a null handle too).</summary>\n"
                 "  public static class Calls\n  {\n")
    for export in description["exports"]:
        lines.append(checked_call(export))
        if any(p["direction"] == "frame" for p in export["parameters"]):
            lines.append(checked_call(export, frame_pointer=True))
    lines.append("  }\n")
    lines.append(controls(description))
    lines.append(camera_setters(description))
    lines.append("}\n")
    return "".join(lines)


def export_table(description):
    rows = []
    for export in description["exports"]:
        control = export["control"]
        directions = ", ".join(f"\"{p['direction']}\"" for p in export["parameters"])
        rows.append(f"      new Export(\"{export['name']}\", \"{export['kind']}\", "
                    f"\"{export['sdk_op']}\", \"{result_kind(export)[0]}\", "
                    f"{'null' if control is None else control}, "
                    f"new string[] {{{directions}}}),\n")
    return (HEADER + "namespace Morvax.Wrapper.Tests\n{\n"
            "  static partial class ExportTable\n  {\n"
            f"    public const int ContractExports = {description['contract']['exports']};\n"
            "    public static readonly Export[] Exports = {\n" + "".join(rows) + "    };\n"
            "  }\n}\n")


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as source:
        description = json.load(source)
    if len(description["exports"]) != description["contract"]["exports"]:
        fail(f"{len(description['exports'])} exports described, the contract says "
             f"{description['contract']['exports']}")
    outputs = [(sys.argv[2], native_methods(description))]
    if len(sys.argv) == 4:
        outputs.append((sys.argv[3], export_table(description)))
    for path, text in outputs:
        with open(path, "w", encoding="utf-8", newline="\n") as target:
            target.write(text)


if __name__ == "__main__":
    main()

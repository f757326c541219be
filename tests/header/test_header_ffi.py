"""The public header as foreign-function tools see it.

pycparser and cffi (clients of the header written by others) read the header
after the system's C preprocessor, as a consumer includes it.  The checks:
it stands alone and parses as plain C for several standards and for a
Windows consumer; an include guard; extern "C" only under __cplusplus; no
function-pointer types, no bool; every macro a consumer sees expands to
nothing or to an integer constant; the declarations are the export table's,
in order, with its parameter and result types (this is the one check of the
header's names and order); each prototype is followed by its contract,
saying what it returns, who owns every pointer and how large every buffer
is; no line is wider than the manual's 90 columns.  cffi binds every export
by name in the built library.  The SDK header, parsed the same way,
declares exactly the table's SDK operations with its types.

Each check is also run on doctored copies of the headers, each carrying one
fault, to show that the check catches it.

Environment: MORVAX_HEADER and MORVAX_SDK_HEADER (the headers), MORVAX_CC
and MORVAX_CXX (the compilers), MORVAX_EXPORTS_JSON (the export table's
description), MORVAX_WRAPPER_LIBRARY (the built library, for cffi).
"""

import copy
import json
import os
import re
import subprocess
import tempfile
import unittest

import cffi
import pycparser
from pycparser import c_ast, c_generator

HEADER = os.environ["MORVAX_HEADER"]
SDK_HEADER = os.environ["MORVAX_SDK_HEADER"]
CC = os.environ["MORVAX_CC"]
CXX = os.environ["MORVAX_CXX"]
LIBRARY = os.environ.get("MORVAX_WRAPPER_LIBRARY")
with open(os.environ["MORVAX_EXPORTS_JSON"], encoding="utf-8") as _file:
    DESCRIPTION = json.load(_file)

TABLE = DESCRIPTION["exports"]
SDK_OPERATIONS = DESCRIPTION["sdk_operations"]
STANDARDS = ("c99", "c11", "c17")
WIDEST_LINE = 90


class HeaderFault(Exception):
    pass


def preprocess(header_path, compiler=CC, flags=(), times=1):
    """The header as a consumer's translation unit sees it, preprocessed."""
    with tempfile.TemporaryDirectory() as tmp:
        unit = os.path.join(tmp, "unit.c" if compiler == CC else "unit.cpp")
        with open(unit, "w") as f:
            f.write('#include "%s"\n' % os.path.abspath(header_path) * times)
        run = subprocess.run([compiler, "-E", "-P", *flags, unit],
                             capture_output=True, text=True)
    if run.returncode != 0:
        raise HeaderFault("the preprocessor rejects the header (%s): %s"
                          % (" ".join(flags), run.stderr.strip()))
    return run.stdout


def consumer_macros(header_path, flags=()):
    """{name: expansion} of the macros that including the header adds."""
    def macros(text):
        with tempfile.TemporaryDirectory() as tmp:
            unit = os.path.join(tmp, "unit.c")
            with open(unit, "w") as f:
                f.write(text)
            run = subprocess.run([CC, "-E", "-dM", *flags, unit], capture_output=True, text=True)
        if run.returncode != 0:
            raise HeaderFault("the preprocessor rejects the header: " + run.stderr.strip())
        found = {}
        for line in run.stdout.splitlines():
            match = re.match(r"#define (\w+)(\([^)]*\))? ?(.*)$", line)
            if match:
                found[match.group(1) + (match.group(2) or "")] = match.group(3)
        return found
    base = macros("#include <stdint.h>\n")
    with_header = macros('#include "%s"\n' % os.path.abspath(header_path))
    return {name: value for name, value in with_header.items() if name not in base}


def parse(text, where):
    try:
        return pycparser.CParser().parse(text, where)
    except pycparser.plyparser.ParseError as error:
        raise HeaderFault("pycparser cannot parse the header as C (%s): %s" % (where, error))


def function_declarations(ast):
    return [node for node in ast.ext
            if isinstance(node, c_ast.Decl) and isinstance(node.type, c_ast.FuncDecl)]


def type_text(node):
    """A declarator's type as C text without the name: 'uint32_t *'."""
    node = copy.deepcopy(node)
    inner = node
    while not isinstance(inner, c_ast.TypeDecl):
        inner = inner.type
    inner.declname = None
    return " ".join(c_generator.CGenerator().visit(node).split())


def parameter_types(declaration):
    params = declaration.type.args.params if declaration.type.args else []
    if len(params) == 1 and type_text(params[0].type) == "void":
        return []
    return [type_text(p.type) for p in params]


class Walker(c_ast.NodeVisitor):
    def __init__(self):
        self.function_pointers = []
        self.bools = []

    def visit_PtrDecl(self, node):
        if isinstance(node.type, c_ast.FuncDecl):
            self.function_pointers.append(node)
        self.generic_visit(node)

    def visit_IdentifierType(self, node):
        if any(name in ("_Bool", "bool") for name in node.names):
            self.bools.append(node)


CONTRACT = re.compile(r"\b(C_\w+)\s*\([^;]*\);[ \t]*\n/\*(.*?)\*/", re.S)


def contracts_after_declarations(header_text):
    """{export name: the comment right after its prototype, blanks collapsed}."""
    return {name: " ".join(text.split()) for name, text in CONTRACT.findall(header_text)}


def declared_types(declaration):
    return (type_text(declaration.type.type), parameter_types(declaration))


def sdk_problems(header_path):
    """Every difference between the SDK header and the table's SDK operations."""
    try:
        ast = parse(preprocess(header_path, flags=("-std=c11",)), "SDK header")
    except HeaderFault as error:
        return [str(error)]
    declared = {}
    found = []
    for declaration in function_declarations(ast):
        if declaration.name in declared:
            found.append("%s is declared twice" % declaration.name)
        declared[declaration.name] = declared_types(declaration)
    wanted = {op["name"]: (op["result"], [p["type"] for p in op["parameters"]])
              for op in SDK_OPERATIONS}
    for name in sorted(set(declared) - set(wanted)):
        found.append("%s is declared but is no SDK operation of the table" % name)
    for name in sorted(set(wanted) - set(declared)):
        found.append("%s, an SDK operation of the table, is not declared" % name)
    for name in sorted(set(wanted) & set(declared)):
        if declared[name] != wanted[name]:
            found.append("%s is declared %s; the table says %s" % (name, declared[name], wanted[name]))
    return found


def problems(header_path):
    """Every FFI fault of the header at `header_path`, as text."""
    found = []
    try:
        asts = [parse(preprocess(header_path, flags=("-std=" + std,)), std) for std in STANDARDS]
        asts.append(parse(preprocess(header_path, flags=("-std=c11", "-D_WIN32")), "Windows"))
    except HeaderFault as error:
        return [str(error)]

    ast = asts[0]
    declarations = function_declarations(ast)
    names = [d.name for d in declarations]
    if names != [s["name"] for s in TABLE]:
        found.append("declarations differ from the export table: %s" % _first_difference(
            names, [s["name"] for s in TABLE]))
    else:
        for declaration, signature in zip(declarations, TABLE):
            got = parameter_types(declaration)
            want = [p["type"] for p in signature["parameters"]]
            if got != want:
                found.append("%s takes (%s); the table says (%s)"
                             % (signature["name"], ", ".join(got), ", ".join(want)))
            result = type_text(declaration.type.type)
            if result != signature["result"]:
                found.append("%s returns %s; the table says %s"
                             % (signature["name"], result, signature["result"]))

    for index, tree in enumerate(asts):
        walker = Walker()
        walker.visit(tree)
        if walker.function_pointers:
            found.append("function-pointer type in the header")
        if walker.bools:
            found.append("bool in the header")
        if [d.name for d in function_declarations(tree)] != names:
            found.append("the declarations depend on the C standard or platform")

    twice = function_declarations(parse(preprocess(header_path, flags=("-std=c11",), times=2),
                                        "included twice"))
    if len(twice) != len(declarations):
        found.append("no include guard: included twice it declares %d functions" % len(twice))

    cxx = preprocess(header_path, compiler=CXX, flags=("-std=c++17",))
    if not re.search(r'extern\s+"C"\s*\{', cxx):
        found.append('no extern "C" block for C++')

    for flags in ((), ("-D_WIN32",)):
        for name, value in consumer_macros(header_path, flags).items():
            if value and not re.fullmatch(r"\(?[0-9]+[uU]?\)?", value):
                found.append("macro %s expands to %r for a consumer%s"
                             % (name, value, " on Windows" if flags else ""))

    with open(header_path) as f:
        text = f.read()
    for number, line in enumerate(text.splitlines(), 1):
        if len(line) > WIDEST_LINE:
            found.append("line %d is %d columns wide" % (number, len(line)))
    contracts = contracts_after_declarations(text)
    for signature in TABLE:
        name = signature["name"]
        contract = contracts.get(name)
        if contract is None:
            found.append("%s: no contract after its prototype" % name)
            continue
        if "Returns" not in contract:
            found.append("%s: what it returns is not documented" % name)
        pointers = [p for p in signature["parameters"] if p["type"].endswith("*")]
        if pointers and "caller" not in contract:
            found.append("%s: the owner of its pointer arguments is not documented" % name)
        for parameter in pointers:
            if ("`%s`" % parameter["name"] not in contract
                    and "`*%s`" % parameter["name"] not in contract):
                found.append("%s: `%s` is not documented" % (name, parameter["name"]))
            if parameter["direction"] in ("text_out", "text_in", "frame") and not re.search(
                    r"\d+-byte|MORVAX_TEXT_BUFFER_SIZE|C_GetMORVAXMemLength|NUL-terminated",
                    contract):
                found.append("%s: the size of `%s` is not documented" % (name, parameter["name"]))
    return found


def _first_difference(got, want):
    for i, (a, b) in enumerate(zip(got, want)):
        if a != b:
            return "at %d: %s, expected %s" % (i, a, b)
    return "%d declarations, expected %d" % (len(got), len(want))


class TheHeader(unittest.TestCase):
    maxDiff = None

    def test_has_no_ffi_fault(self):
        self.assertEqual(problems(HEADER), [])

    def test_the_sdk_header_declares_the_tables_operations(self):
        self.assertEqual(sdk_problems(SDK_HEADER), [])

    def test_cffi_binds_every_export_by_name(self):
        # The types were compared above, as pycparser (which cffi uses too)
        # reads them; here the built library must resolve each declaration.
        if not LIBRARY:
            self.skipTest("MORVAX_WRAPPER_LIBRARY not set")
        ffi = cffi.FFI()
        ffi.cdef(preprocess(HEADER, flags=("-std=c11",)))
        lib = ffi.dlopen(LIBRARY)
        for signature in TABLE:
            with self.subTest(export=signature["name"]):
                function = ffi.typeof(getattr(lib, signature["name"]))
                self.assertEqual(function.kind, "function")
                self.assertFalse(function.ellipsis)


def _replace(old, new, count=1):
    def transform(text):
        if text.count(old) < count:
            raise AssertionError("the header no longer contains %r" % old)
        return text.replace(old, new)
    return transform


def _swap_lines(first, second):
    def transform(text):
        a = next(line for line in text.splitlines() if first in line and "MORVAX_WRAPPER_API" in line)
        b = next(line for line in text.splitlines() if second in line and "MORVAX_WRAPPER_API" in line)
        return text.replace(a, "\0").replace(b, a).replace("\0", b)
    return transform


# (fault, doctoring of the header, words of the problem it must raise)
DOCTORED = [
    ("function-pointer parameter",
     _replace("C_EnableMORVAXTrigerOut(MORVAX_HANDLE h);",
              "C_EnableMORVAXTrigerOut(MORVAX_HANDLE h, void (*done)(void));"),
     "function-pointer"),
    ("bool flag",
     _replace("C_SetMORVAXDebayerOnOff(MORVAX_HANDLE h, uint32_t on);",
              "C_SetMORVAXDebayerOnOff(MORVAX_HANDLE h, _Bool on);"),
     "bool"),
    ('extern "C" outside __cplusplus',
     _replace('#ifdef __cplusplus\nextern "C" {\n#endif', 'extern "C" {'),
     "cannot parse"),
    ("export macro not empty for a consumer",
     _replace("#else\n#  define MORVAX_WRAPPER_API\n",
              "#else\n#  define MORVAX_WRAPPER_API __declspec(dllimport)\n"),
     "cannot parse"),
    ("leftover macro for a consumer",
     _replace("#define MORVAX_TEXT_BUFFER_SIZE 40",
              "#define MORVAX_TEXT_BUFFER_SIZE 40\n#define MORVAX_CALL __cdecl"),
     "MORVAX_CALL"),
    ("no include guard",
     lambda text: _replace("#endif /* MORVAX_WRAPPER_H */", "")(
         _replace("#ifndef MORVAX_WRAPPER_H\n#define MORVAX_WRAPPER_H\n", "")(text)),
     "include guard"),
    ("not self-contained",
     _replace("#include <stdint.h>", ""),
     "cannot parse"),
    ("declarations out of table order",
     _swap_lines("C_SetMORVAXParam_Gain(", "C_SetMORVAXParam_Offset("),
     "differ from the export table"),
    ("parameter type differs from the table",
     _replace("C_GetMORVAXReadModeNumber(MORVAX_HANDLE h, uint32_t *count)",
              "C_GetMORVAXReadModeNumber(MORVAX_HANDLE h, int *count)"),
     "C_GetMORVAXReadModeNumber takes"),
    ("result type differs from the table",
     _replace("MORVAX_WRAPPER_API double C_GetMORVAXParam_CurTempture",
              "MORVAX_WRAPPER_API float C_GetMORVAXParam_CurTempture"),
     "C_GetMORVAXParam_CurTempture returns"),
    ("undocumented buffer",
     lambda text: re.sub(r"(C_GetMORVAXId\([^;]*\);\n/\*\n).*?(\n     Returns)",
                         r"\1     Writes camera `index`'s identifier into the caller's `id`.\2",
                         text, count=1, flags=re.S),
     "C_GetMORVAXId: the size of `id`"),
    ("undocumented owner",
     _replace("into the caller's `*count`.\n     Returns the status.  "
              "Forwards to GetMORVAXNumberOfReadModes.",
              "into `*count`.\n     Returns the status.  Forwards to GetMORVAXNumberOfReadModes."),
     "C_GetMORVAXReadModeNumber: the owner"),
    ("undocumented output",
     _replace("(`image_width`, `image_height`)", "(image width and height)"),
     "C_GetMORVAXChipInfo: `image_width` is not documented"),
    ("no contract after a prototype",
     lambda text: re.sub(r"(C_GetMORVAXId\([^;]*\);\n)/\*.*?\*/\n", r"\1", text,
                         count=1, flags=re.S),
     "C_GetMORVAXId: no contract"),
    ("contract above the prototype instead",
     lambda text: re.sub(r"(MORVAX_WRAPPER_API uint32_t C_SetMORVAXParam_Gain\([^;]*\);\n)"
                         r"(/\*.*?\*/\n)", r"\2\1", text, count=1, flags=re.S),
     "C_SetMORVAXParam_Gain: no contract"),
    ("result undocumented",
     _replace("     Sets the gain.\n     Returns the status.", "     Sets the gain."),
     "C_SetMORVAXParam_Gain: what it returns"),
    ("line wider than the manual",
     _replace("     Sets the gamma.\n",
              "     Sets the gamma, " + "a number the SDK passes on to the camera " * 2 + ".\n"),
     "columns wide"),
]

# (fault, doctoring of the SDK header, words of the problem it must raise)
DOCTORED_SDK = [
    ("operation not in the table",
     _replace("MORVAX_SDK_API uint32_t StopMORVAXLive(MORVAX_HANDLE handle);",
              "MORVAX_SDK_API uint32_t StopMORVAXLive(MORVAX_HANDLE handle);\n"
              "MORVAX_SDK_API uint32_t PauseMORVAXLive(MORVAX_HANDLE handle);"),
     "PauseMORVAXLive is declared but is no SDK operation"),
    ("operation missing",
     _replace("MORVAX_SDK_API uint32_t StopMORVAXLive(MORVAX_HANDLE handle);", ""),
     "StopMORVAXLive, an SDK operation of the table, is not declared"),
    ("operation declared twice",
     _replace("MORVAX_SDK_API uint32_t StopMORVAXLive(MORVAX_HANDLE handle);",
              "MORVAX_SDK_API uint32_t StopMORVAXLive(MORVAX_HANDLE handle);\n"
              "MORVAX_SDK_API uint32_t StopMORVAXLive(MORVAX_HANDLE handle);"),
     "StopMORVAXLive is declared twice"),
    ("parameter type differs from the table",
     _replace("SetMORVAXParam(MORVAX_HANDLE handle, uint32_t control, double value)",
              "SetMORVAXParam(MORVAX_HANDLE handle, uint32_t control, float value)"),
     "SetMORVAXParam is declared"),
]


class DoctoredHeaders(unittest.TestCase):
    """Each fault, planted in a copy of a header, is reported."""

    def check_faults(self, header, cases, check):
        with open(header) as f:
            original = f.read()
        for fault, doctor, expected in cases:
            with self.subTest(fault=fault), tempfile.TemporaryDirectory() as tmp:
                doctored = doctor(original)
                self.assertNotEqual(doctored, original, "the doctoring changed nothing")
                path = os.path.join(tmp, os.path.basename(header))
                with open(path, "w") as f:
                    f.write(doctored)
                found = check(path)
                self.assertTrue(any(expected in p for p in found),
                                "%s: expected a problem about %r, got %s" % (fault, expected, found))

    def test_each_fault_is_caught(self):
        self.check_faults(HEADER, DOCTORED, problems)

    def test_each_sdk_header_fault_is_caught(self):
        self.check_faults(SDK_HEADER, DOCTORED_SDK, sdk_problems)


if __name__ == "__main__":
    unittest.main()

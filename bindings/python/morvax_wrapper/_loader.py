"""Finding and loading morvax_wrapper, and declaring its functions.

The signatures come from _exports.json, the build's description of the
library's export table; nothing here repeats a parameter list.
"""

import ctypes
import json
import os
import sys
from collections import namedtuple

_EXPORTS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_exports.json")
try:
    with open(_EXPORTS_FILE, encoding="utf-8") as _file:
        _TABLE = json.load(_file)
except FileNotFoundError as error:  # running from the source tree
    raise ImportError(
        "morvax_wrapper: _exports.json is missing; use the package the build "
        "assembles (build/python) or the installed one") from error

try:
    from . import _location
except ImportError:
    _location = None

#: Environment variable naming the library file to load, overriding the search.
LIBRARY_ENV = "MORVAX_WRAPPER_LIBRARY"

TEXT_BUFFER_SIZE = _TABLE["constants"]["text_buffer_size"]
STREAM_SINGLE_FRAME = _TABLE["constants"]["stream_modes"]["single_frame"]
STREAM_LIVE = _TABLE["constants"]["stream_modes"]["live"]

# Every C type the table uses; a new one must be added here, and the
# binding refuses to load until it is.
C_TYPES = {
    "void": None,
    "uint32_t": ctypes.c_uint32,
    "double": ctypes.c_double,
    "MORVAX_HANDLE": ctypes.c_void_p,
    "char *": ctypes.POINTER(ctypes.c_char),
    "uint8_t *": ctypes.POINTER(ctypes.c_uint8),
    "uint32_t *": ctypes.POINTER(ctypes.c_uint32),
    "double *": ctypes.POINTER(ctypes.c_double),
}

#: direction: "in", "out", "text_out", "text_in" or "frame" (the table's).
Parameter = namedtuple("Parameter", "type name direction")
Signature = namedtuple("Signature", "name kind sdk_op result parameters control")


def signatures():
    """The exports in the library's order, as Signature tuples."""
    return tuple(
        Signature(row["name"], row["kind"], row["sdk_op"], row["result"],
                  tuple(Parameter(p["type"], p["name"], p["direction"])
                        for p in row["parameters"]),
                  row["control"])
        for row in _TABLE["exports"])


#: Export name -> what its result is, as the contract says (result_kind):
#: "status" (0 is success), "count", "handle" or "value".
try:
    RESULT_KINDS = {row["name"]: row["result_kind"] for row in _TABLE["exports"]}
except KeyError as error:
    raise ImportError("morvax_wrapper: _exports.json gives no result_kind for an export; "
                      "rebuild the package from this tree") from error

Control = namedtuple("Control", "key name control exports initial min max unit whole_steps "
                                "read_only colour_only")
Control.__doc__ = """One camera control as the contract lists it (the
simulated camera's): its key, name, control identifier, the exports that
set or read it, starting value, range, unit, whether it takes whole steps
only, is read only, or exists on colour sensors only."""


def controls():
    """The camera's controls, in the contract's order, as Control tuples."""
    return tuple(Control(c["key"], c["name"], c["control"], tuple(c["exports"]), c["initial"],
                         c["min"], c["max"], c["unit"], c["whole_steps"], c["read_only"],
                         c["colour_only"])
                 for c in _TABLE["controls"])


def ctype_of(type_name):
    try:
        return C_TYPES[type_name]
    except KeyError:
        raise TypeError("morvax_wrapper: no ctypes mapping for C type %r" % type_name) from None


def library_file_name():
    """The library's file name on this platform."""
    if _location is not None:
        return _location.LIBRARY_NAME
    if sys.platform == "win32":
        return "morvax_wrapper.dll"
    if sys.platform == "darwin":
        return "libmorvax_wrapper.dylib"
    return "libmorvax_wrapper.so"


def library_candidates():
    """Where load() looks, in order: $MORVAX_WRAPPER_LIBRARY, the library
    the package was built or installed with (in a wheel: beside the
    package's modules), then the name alone (the system's search:
    LD_LIBRARY_PATH, ldconfig, PATH on Windows)."""
    candidates = []
    explicit = os.environ.get(LIBRARY_ENV)
    if explicit:
        return [explicit]
    if _location is not None:
        here = os.path.dirname(os.path.abspath(__file__))
        candidates.append(os.path.normpath(
            os.path.join(here, _location.LIBRARY_DIR, _location.LIBRARY_NAME)))
    candidates.append(library_file_name())
    return candidates


def declare(library):
    """Sets restype and argtypes of every export on a loaded CDLL."""
    for signature in signatures():
        function = getattr(library, signature.name)
        function.restype = ctype_of(signature.result)
        function.argtypes = [ctype_of(p.type) for p in signature.parameters]
    return library


_loaded = None
_dll_directories = {}  # folder -> os.add_dll_directory()'s handle, kept open


def _open(path):
    """ctypes.CDLL of `path`. On Windows, a library given with its folder
    has that folder added to the DLL search path first, so that the SDK's
    morvax.dll beside morvax_wrapper.dll (and the SDK's own dependencies
    there) are found, whatever PATH says."""
    folder = os.path.dirname(path)
    if sys.platform == "win32" and folder:
        folder = os.path.abspath(folder)
        if folder not in _dll_directories:
            _dll_directories[folder] = os.add_dll_directory(folder)
        path = os.path.join(folder, os.path.basename(path))
    return ctypes.CDLL(path)


def load(path=None):
    """Loads morvax_wrapper (once) and returns the declared ctypes.CDLL.

    With `path`, that file is loaded instead of searching; it is not cached.
    """
    global _loaded
    if path is not None:
        return declare(_open(path))
    if _loaded is not None:
        return _loaded
    errors = []
    for candidate in library_candidates():
        # A path that does not exist is skipped; a bare name goes to the
        # system's search.
        if os.path.dirname(candidate) and not os.path.exists(candidate):
            errors.append("%s: no such file" % candidate)
            continue
        try:
            library = _open(candidate)
        except OSError as error:
            errors.append(str(error))
            continue
        _loaded = declare(library)
        return _loaded
    raise OSError("morvax_wrapper: cannot load the library (set %s to its path):\n  %s"
                  % (LIBRARY_ENV, "\n  ".join(errors)))

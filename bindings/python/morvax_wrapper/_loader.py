"""Finding and loading morvax_wrapper, and declaring its 48 functions.

The signatures come from _signatures.py, which the build generates from the
library's export table; nothing here repeats a parameter list.
"""

import ctypes
import os
import re
import sys
from collections import namedtuple

try:
    from . import _signatures
except ImportError as error:  # running from the source tree
    raise ImportError(
        "morvax_wrapper: _signatures.py is missing; use the package the build "
        "assembles (build/python) or the installed one") from error

try:
    from . import _location
except ImportError:
    _location = None

#: Environment variable naming the library file to load, overriding the search.
LIBRARY_ENV = "MORVAX_WRAPPER_LIBRARY"

TEXT_BUFFER_SIZE = _signatures.TEXT_BUFFER_SIZE
STREAM_SINGLE_FRAME = _signatures.STREAM_SINGLE_FRAME
STREAM_LIVE = _signatures.STREAM_LIVE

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

Parameter = namedtuple("Parameter", "type name")
Signature = namedtuple("Signature", "name kind sdk_op result parameters control")


def _normalise_type(text):
    return re.sub(r"\s*\*\s*", " *", " ".join(text.split())).strip()


def parse_parameters(text):
    """'(MORVAX_HANDLE h, uint32_t *count)' -> (Parameter, ...)."""
    inner = text.strip()
    if not (inner.startswith("(") and inner.endswith(")")):
        raise ValueError("not a parameter list: %r" % text)
    inner = inner[1:-1].strip()
    if inner in ("", "void"):
        return ()
    parameters = []
    for item in inner.split(","):
        match = re.fullmatch(r"\s*(.*?[\s*])(\w+)\s*", item)
        if not match:
            raise ValueError("unnamed or malformed parameter %r in %r" % (item, text))
        parameters.append(Parameter(_normalise_type(match.group(1)), match.group(2)))
    return tuple(parameters)


def _parameter_export(op_row, name, kind, control):
    # A parameter export is its SDK operation with the control identifier,
    # the parameter after the handle, fixed inside.
    sdk_op, result, params = op_row
    parameters = parse_parameters(params)
    if len(parameters) < 2 or parameters[1].name != "control":
        raise ValueError("%s: expected (handle, control, ...) but got %s" % (sdk_op, params))
    return Signature(name, kind, sdk_op, _normalise_type(result),
                     parameters[:1] + parameters[2:], control)


def signatures():
    """The 48 exports in the library's order, as Signature tuples."""
    ops = {row[0]: row for row in _signatures.PARAM_OPS}
    result = []
    for row in _signatures.EXPORTS:
        name, kind = row[0], row[1]
        if kind == "pass":
            _, _, sdk_op, result_type, params = row
            result.append(Signature(name, kind, sdk_op, _normalise_type(result_type),
                                    parse_parameters(params), None))
        elif kind == "set":
            result.append(_parameter_export(ops["SetMORVAXParam"], name, kind, row[2]))
        elif kind == "get":
            result.append(_parameter_export(ops["GetMORVAXParam"], name, kind, row[2]))
        else:
            raise ValueError("unknown export kind %r of %s" % (kind, name))
    return tuple(result)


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
    the package was built or installed with, then the name alone (the
    system's search: LD_LIBRARY_PATH, ldconfig, PATH on Windows)."""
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
    """Sets restype and argtypes of the 48 functions on a loaded CDLL."""
    for signature in signatures():
        function = getattr(library, signature.name)
        function.restype = ctype_of(signature.result)
        function.argtypes = [ctype_of(p.type) for p in signature.parameters]
    return library


_loaded = None


def load(path=None):
    """Loads morvax_wrapper (once) and returns the declared ctypes.CDLL.

    With `path`, that file is loaded instead of searching; it is not cached.
    """
    global _loaded
    if path is not None:
        return declare(ctypes.CDLL(path))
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
            library = ctypes.CDLL(candidate)
        except OSError as error:
            errors.append(str(error))
            continue
        _loaded = declare(library)
        return _loaded
    raise OSError("morvax_wrapper: cannot load the library (set %s to its path):\n  %s"
                  % (LIBRARY_ENV, "\n  ".join(errors)))

"""Checks of what a caller hands the SDK (integers against their C type,
every buffer against what the SDK writes into it), and the holding back of
Ctrl-C while an SDK call and the binding's record of it happen as one."""

import contextlib
import ctypes
import operator
import signal
import threading
from typing import Any, Callable, List

from . import _loader
from ._frames import byte_view

UINT32_MAX = 0xFFFFFFFF


def u32(name: str, value: Any) -> int:
    """`value` as a uint32_t, or TypeError / OverflowError: never wrapped."""
    if isinstance(value, bool):
        return int(value)
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError("%s must be an integer, not %r" % (name, value)) from None
    if not 0 <= number <= UINT32_MAX:
        raise OverflowError("%s = %d is out of range for uint32_t (0 to %d)"
                            % (name, number, UINT32_MAX))
    return number


def double(name: str, value: Any) -> float:
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError("%s must be a number, not %r" % (name, value)) from None


def text(buffer) -> str:
    # The SDK may fill all 40 bytes with no terminator; the buffer has one
    # byte more, always 0.
    return buffer.raw[:_loader.TEXT_BUFFER_SIZE].split(b"\0", 1)[0].decode("latin-1")


def text_buffer():
    return ctypes.create_string_buffer(_loader.TEXT_BUFFER_SIZE + 1)


_BYREF = type(ctypes.byref(ctypes.c_int()))


def _ctypes_room(name, value, element):
    """(argument, bytes from the address passed to the end of the object)
    of a ctypes object of `element`s, or of byref() of one."""
    target, offset = value, 0
    if isinstance(value, _BYREF):
        target = value._obj
        offset = ctypes.cast(value, ctypes.c_void_p).value - ctypes.addressof(target)
    if isinstance(target, ctypes._Pointer):
        raise TypeError("%s: a pointer carries no size to check; pass the ctypes object "
                        "itself (or byref() of it)" % name)
    kind = type(target)
    if issubclass(kind, ctypes.Array):
        kind = kind._type_
    if kind is not element:
        raise TypeError("%s must be a ctypes %s (or an array of them, or byref() of one), "
                        "not %s" % (name, element.__name__, type(target).__name__))
    room = ctypes.sizeof(target) - offset
    return (value if target is not value or isinstance(value, ctypes.Array)
            else ctypes.byref(value)), room


def _output(parameter, value):
    element = _loader.ctype_of(parameter.type)._type_
    argument, room = _ctypes_room(parameter.name, value, element)
    if room < ctypes.sizeof(element):
        raise ValueError("%s: %d bytes where the SDK writes a %s of %d" % (
            parameter.name, room, element.__name__, ctypes.sizeof(element)))
    return argument


def _text_out(parameter, value):
    if isinstance(value, (ctypes.Array, _BYREF)):
        argument, room = _ctypes_room(parameter.name, value, ctypes.c_char)
    else:
        _, room, flat = byte_view(value)
        argument = (ctypes.c_char * room).from_buffer(flat)
    if room < _loader.TEXT_BUFFER_SIZE:
        raise ValueError("%s: a text buffer of %d bytes; the SDK writes up to %d"
                         % (parameter.name, room, _loader.TEXT_BUFFER_SIZE))
    return argument


def _frame(parameter, value, needed):
    if isinstance(value, _BYREF):
        argument, room = _ctypes_room(parameter.name, value, ctypes.c_uint8)
    else:
        argument, room, _ = byte_view(value)
    size = needed()
    if room < size:
        raise ValueError("%s of %d bytes is smaller than one frame at the current settings "
                         "(%d bytes)" % (parameter.name, room, size))
    return argument


def checked_arguments(signature, args, frame_size: Callable[[], int]) -> List[Any]:
    """The arguments after the handle, each checked against its C type, and
    every output and buffer against what the SDK writes there (a frame
    buffer against `frame_size()`)."""
    parameters = signature.parameters[1:]
    if len(args) != len(parameters):
        raise TypeError("%s takes %d arguments after the handle, not %d"
                        % (signature.name, len(parameters), len(args)))
    checked = []
    for parameter, value in zip(parameters, args):
        if parameter.type == "uint32_t":
            checked.append(u32(parameter.name, value))
        elif parameter.type == "double":
            checked.append(double(parameter.name, value))
        elif parameter.direction == "out":
            checked.append(_output(parameter, value))
        elif parameter.direction == "text_out":
            checked.append(_text_out(parameter, value))
        elif parameter.direction == "frame":
            checked.append(_frame(parameter, value, frame_size))
        else:
            raise TypeError("%s: no check for a %s parameter of direction %r"
                            % (signature.name, parameter.type, parameter.direction))
    return checked


@contextlib.contextmanager
def interrupts_held():
    """Holds back Ctrl-C (SIGINT) for the block, so that an SDK call and
    the binding's record of what it started or ended happen as one; a
    SIGINT that came is delivered when the block ends. Only the main thread
    receives signals: elsewhere, and under a handler not set from Python,
    the block runs as it is."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.getsignal(signal.SIGINT)
    if previous is None:
        yield
        return
    came = []
    signal.signal(signal.SIGINT, lambda number, frame: came.append(frame))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        if came:
            if callable(previous):
                previous(signal.SIGINT, came[0])
            elif previous == signal.SIG_DFL:
                signal.raise_signal(signal.SIGINT)

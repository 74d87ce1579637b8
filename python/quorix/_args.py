"""Checks of the arguments the binding puts into packets: a wrong type or a
value outside its field raises ArgumentError instead of being truncated,
wrapped or reaching struct as a bare struct.error."""

from __future__ import annotations

import operator

from .errors import ArgumentError


def whole(command: str, name: str, value, low: int, high: int) -> int:
    """``value`` as an int in low..high. Floats, texts and bools are refused:
    1.5 is no controller number, and True is no device id."""
    if isinstance(value, bool):
        raise ArgumentError(command, name, "is a bool, not a number")
    try:
        n = operator.index(value)
    except TypeError:
        raise ArgumentError(command, name, "%r is not a whole number" % (value,)) from None
    if not low <= n <= high:
        raise ArgumentError(command, name, "%d outside %d..%d" % (n, low, high))
    return n


def u8(command: str, name: str, value) -> int:
    return whole(command, name, value, 0, 0xFF)


def u16(command: str, name: str, value) -> int:
    return whole(command, name, value, 0, 0xFFFF)


def u32(command: str, name: str, value) -> int:
    return whole(command, name, value, 0, 0xFFFFFFFF)

"""Loading the library and sending one packet."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import struct
import sys

from . import layout as L
from .errors import QuorixError

_lib = None


def _installed_library() -> str | None:
    """The library `cmake --install` put beside this package: the install
    writes _installed.py with its path relative to the package's directory,
    so a moved prefix still finds its own library."""
    try:
        from . import _installed
    except ImportError:
        return None  # a source tree or a pip install: no library of its own
    path = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), _installed.LIBRARY))
    return path if os.path.exists(path) else None


def library_path() -> str:
    """QUORIX_LIBRARY if set; else the library installed with this package
    by `cmake --install`; else what the system's loader finds."""
    path = os.environ.get("QUORIX_LIBRARY")
    if path:
        return path
    path = _installed_library()
    if path:
        return path
    found = ctypes.util.find_library("quorix")
    if found:
        return found
    return "quorix.dll" if sys.platform == "win32" else "libquorix.so.7"


def load(path: str | None = None):
    global _lib
    if _lib is None:
        if struct.calcsize("P") != 8:
            raise OSError("the Quorix interface is 64-bit only")
        lib = ctypes.CDLL(path or library_path())
        fn = lib.ProcessLibCommand
        fn.argtypes = [ctypes.c_void_p]
        fn.restype = ctypes.c_uint32
        _lib = lib
    return _lib


def packet(cmd_type: int, cmd: int, *, ctrl_id: int = 0, ref: bytes = b"", param: bytes = b"",
           data=None, size: int | None = None, ext_support: int = 0):
    """A 40-byte packet; ``data`` is a ctypes buffer whose size is ``dataSize``
    unless ``size`` says otherwise."""
    pkt = ctypes.create_string_buffer(L.PACKET_SIZE)
    struct.pack_into("<BBBx", pkt, L.PKT_CMD_TYPE, cmd_type, cmd, ext_support)
    struct.pack_into("<I", pkt, L.PKT_CTRL_ID, ctrl_id)
    if len(ref) > 8 or len(param) > 8:
        raise ValueError("reference and parameter are 8 bytes each")
    pkt[L.PKT_REF:L.PKT_REF + len(ref)] = ref
    pkt[L.PKT_PARAM:L.PKT_PARAM + len(param)] = param
    if data is not None:
        struct.pack_into("<I", pkt, L.PKT_DATA_SIZE, ctypes.sizeof(data) if size is None else size)
        struct.pack_into("<Q", pkt, L.PKT_DATA, ctypes.addressof(data))
    return pkt


def send(pkt) -> int:
    return load().ProcessLibCommand(ctypes.addressof(pkt))


def call(what: str, cmd_type: int, cmd: int, size: int = 0, fill: int = 0, **kw) -> bytes:
    """Sends one command with a buffer of ``size`` bytes of ``fill``; returns
    the buffer, or raises QuorixError with the status."""
    data = ctypes.create_string_buffer(size) if size else None
    if data is not None and fill:
        ctypes.memset(data, fill, size)
    status = send(packet(cmd_type, cmd, data=data, **kw))
    if status != 0:
        raise QuorixError(status, what)
    return data.raw if data is not None else b""

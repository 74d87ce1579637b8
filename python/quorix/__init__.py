"""Python binding of the Quorix library over its one entry point,
ProcessLibCommand, with the standard library's ctypes only.

    import quorix
    with quorix.open() as q:
        for ctrl in q.controllers():
            print(q.controller_info(ctrl).product_name, q.health(ctrl).drives_failed)

The library keeps one state per process: open one :class:`Library` at a
time. Set QUORIX_LIBRARY to choose the shared library's file.
"""

from __future__ import annotations

import ctypes
import dataclasses
import struct
import threading
import time
import warnings
from typing import Callable, Iterable, Iterator, Optional, Union

from . import _args
from . import layout as L
from ._native import call, library_path, load, packet, send
from .errors import ArgumentError, Error, EventsGoneWarning, QuorixError, RecordError
from .records import (Battery, Controller, ControllerHealth, ControllerInfo, Drive, EnclosureHealth, Event,
                      EventSequence, GoneRange, ImageComponent, LibraryVersion, LiveEvent, View, Volume,
                      decode_battery, decode_ctrl_health, decode_ctrl_info, decode_ctrl_list, decode_event,
                      decode_event_list, decode_ld_info, decode_ld_list, decode_pd_info, decode_pd_list,
                      decode_seq_info, decode_system_health, decode_version, raid_name)
from .status import status_name

#: The binding's version: the project's, as the library's version record gives it.
__version__ = "7.38.6.1"

__all__ = [
    "open", "Library", "Watch", "EventLog", "class_locale", "library_version", "status_name", "library_path",
    "Error", "QuorixError", "ArgumentError", "RecordError", "EventsGoneWarning",
    "Battery", "Controller", "ControllerHealth", "ControllerInfo", "Drive", "EnclosureHealth", "Event",
    "EventSequence", "GoneRange", "ImageComponent", "LibraryVersion", "LiveEvent", "Volume", "raid_name",
]

CtrlRef = Union[Controller, int]

_AEN_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p)
_open_lock = threading.Lock()
_open_instance: Optional["Library"] = None
# Callbacks of registrations that clean-up removed: a delivery thread that
# outlived clean-up's wait may still call one, so they are never freed.
_retired_callbacks: list = []


_M32 = 0xFFFFFFFF
_NOT_FOUND = 0x23  # TVI_STAT_NOT_FOUND: no kept entry has that number
_EVT_BURST_MAX = 4096


def _ctrl_id(ctrl: CtrlRef, command: str) -> int:
    if isinstance(ctrl, Controller):
        return _args.u32(command, "ctrl", ctrl.ctrl_id)
    return _args.u32(command, "ctrl", ctrl)


def class_locale(min_class: int = -2, locales: int = 0xFFFF) -> int:
    """The event filter word: the lowest class wanted (-2 debug .. 4 fatal)
    and a mask of locales (0xFFFF every locale)."""
    min_class = _args.whole("event filter", "min_class", min_class, -2, 4)
    locales = _args.u16("event filter", "locales", locales)
    if locales != 0xFFFF and locales >= 0x100:
        raise ArgumentError("event filter", "locales", "0x%x: 0xFFFF or below 0x100" % locales)
    return ((min_class & 0xFF) << 24) | locales


def library_version() -> LibraryVersion:
    """The library's version record; needs no initialise."""
    raw = call("library version", L.QX_SYSTEM_CMD_TYPE, L.QX_SYS_GET_LIB_VERSION, L.LIB_VERSION_SIZE)
    return decode_version(View(raw, "library version"))


class Library:
    """An initialised library: created by :func:`open`, ended by
    :meth:`close` (or the end of a ``with`` block)."""

    def __init__(self, path: Optional[str] = None, *, ext_support: bool = False, disable_log: bool = False):
        self._path = path
        self._ext_support = ext_support
        self._disable_log = disable_log
        self._watches: list[Watch] = []
        self._open = False
        self._ctrls: list[Controller] = []

    # ---- life cycle -------------------------------------------------------
    def open(self) -> "Library":
        global _open_instance
        with _open_lock:
            if _open_instance is not None:
                raise Error("the library is already open in this process")
            load(self._path)
            raw = call("initialise", L.QX_SYSTEM_CMD_TYPE, L.QX_SYS_INIT_LIB, L.CTRL_LIST_SIZE,
                       param=bytes([1 if self._disable_log else 0]), ext_support=1 if self._ext_support else 0)
            self._ctrls = _decode_ctrls(raw)
            self._open = True
            _open_instance = self
        return self

    def close(self) -> None:
        """Cleans the library up: removes every watch, closes the controllers."""
        global _open_instance
        with _open_lock:
            if not self._open:
                return
            self._open = False
            _open_instance = None
            try:
                call("clean-up", L.QX_SYSTEM_CMD_TYPE, L.QX_SYS_CLEANUP)
            finally:
                # Clean-up has removed the registrations; their callbacks may go.
                for w in self._watches:
                    w._closed = True
                    _retired_callbacks.append(w._thunk)
                self._watches.clear()

    def __enter__(self) -> "Library":
        return self if self._open else self.open()

    def __exit__(self, *exc) -> None:
        self.close()

    @property
    def is_open(self) -> bool:
        return self._open

    # ---- system -----------------------------------------------------------
    def controllers(self) -> list[Controller]:
        return _decode_ctrls(call("controller list", L.QX_SYSTEM_CMD_TYPE, L.QX_SYS_GET_CTRL_LIST, L.CTRL_LIST_SIZE))

    def version(self) -> LibraryVersion:
        return library_version()

    def health(self, ctrl: Optional[CtrlRef] = None):
        """One controller's :class:`ControllerHealth`, or with no controller a
        list of them, one per controller of the system."""
        if ctrl is None:
            raw = call("system health", L.QX_SYSTEM_CMD_TYPE, L.QX_SYS_GET_HEALTH, L.SYSTEM_HEALTH_SIZE)
            return decode_system_health(View(raw, "system health"))
        raw = call("controller health", L.QX_CTRL_CMD_TYPE, L.QX_CTRL_GET_HEALTH, L.CTRL_HEALTH_SIZE,
                   ctrl_id=_ctrl_id(ctrl, "controller health"))
        return decode_ctrl_health(View(raw, "controller health"))

    # ---- controller, drives, volumes, battery -----------------------------
    def controller_info(self, ctrl: CtrlRef) -> ControllerInfo:
        raw = call("controller information", L.QX_CTRL_CMD_TYPE, L.QX_CTRL_GET_INFO, L.CTRL_INFO_SIZE,
                   ctrl_id=_ctrl_id(ctrl, "controller information"))
        return decode_ctrl_info(View(raw, "controller information"))

    def drives(self, ctrl: CtrlRef) -> list[Drive]:
        """Every drive of the controller with its information record."""
        cid = _ctrl_id(ctrl, "drive list")
        # Bytes the firmware did not write keep 0xFF: a short answer then
        # shows in the header or as drive 0xFFFF instead of passing as zeros.
        raw = call("drive list", L.QX_CTRL_CMD_TYPE, L.QX_CTRL_GET_PD_LIST, L.PD_LIST_SIZE, fill=0xFF, ctrl_id=cid)
        return [self._drive(cid, entry) for entry in decode_pd_list(View(raw, "drive list"))]

    def drive(self, ctrl: CtrlRef, device_id: int, seq_num: int = 0) -> Drive:
        what = "drive information"
        return self._drive(_ctrl_id(ctrl, what), None, _args.u16(what, "device_id", device_id),
                           _args.u16(what, "seq_num", seq_num))

    def _drive(self, cid: int, listed, device_id: int = 0, seq_num: int = 0) -> Drive:
        if listed is not None:
            device_id, seq_num = listed[0], listed[1]
        raw = call("drive information 0x%x" % device_id, L.QX_PD_CMD_TYPE, L.QX_PD_GET_INFO, L.PD_INFO_SIZE,
                   ctrl_id=cid, ref=struct.pack("<HH", device_id, seq_num))
        return decode_pd_info(View(raw, "drive information"), listed)

    def volumes(self, ctrl: CtrlRef) -> list[Volume]:
        """Every volume of the controller with its information record."""
        cid = _ctrl_id(ctrl, "volume list")
        raw = call("volume list", L.QX_CTRL_CMD_TYPE, L.QX_CTRL_GET_LD_LIST, L.LD_LIST_SIZE, ctrl_id=cid)
        block_sizes: dict[int, Optional[int]] = {}  # each member drive asked once
        return [self._volume(cid, t, s, block_sizes) for t, s in decode_ld_list(View(raw, "volume list"))]

    def volume(self, ctrl: CtrlRef, target_id: int, seq_num: int = 0) -> Volume:
        what = "volume information"
        return self._volume(_ctrl_id(ctrl, what), _args.u8(what, "target_id", target_id),
                            _args.u16(what, "seq_num", seq_num), {})

    def _volume(self, cid: int, target_id: int, seq_num: int, block_sizes: dict) -> Volume:
        raw = call("volume information %d" % target_id, L.QX_LD_CMD_TYPE, L.QX_LD_GET_INFO, L.LD_INFO_SIZE,
                   ctrl_id=cid, ref=struct.pack("<HB", seq_num, target_id))
        vol = decode_ld_info(View(raw, "volume information"))
        return dataclasses.replace(vol, block_size=self._members_block_size(cid, vol.members, block_sizes))

    def _members_block_size(self, cid: int, members, known: dict) -> Optional[int]:
        """The block size the readable members agree on (the volume records
        count their blocks); None when none can be read or they differ."""
        common = None
        for device_id in members:
            if device_id == 0xFFFF:  # a missing member's slot
                continue
            if device_id not in known:
                try:
                    known[device_id] = self._drive(cid, None, device_id).block_size
                except QuorixError:
                    known[device_id] = None
            bs = known[device_id]
            if bs is None:
                continue
            if common is not None and bs != common:
                return None
            common = bs
        return common

    def battery(self, ctrl: CtrlRef) -> Optional[Battery]:
        """The battery's status, or None when the controller has none."""
        if not self.controller_info(ctrl).battery_present:
            return None
        raw = call("battery status", L.QX_BBU_CMD_TYPE, L.QX_BBU_GET_STATUS, L.BBU_STATUS_SIZE,
                   ctrl_id=_ctrl_id(ctrl, "battery status"))
        return decode_battery(View(raw, "battery status"))

    # ---- events -----------------------------------------------------------
    def event_sequence(self, ctrl: CtrlRef) -> EventSequence:
        raw = call("event sequence", L.QX_EVENT_CMD_TYPE, L.QX_EVT_GET_SEQ_INFO, L.EVT_SEQ_INFO_SIZE,
                   ctrl_id=_ctrl_id(ctrl, "event sequence"))
        return decode_seq_info(View(raw, "event sequence"))

    def events(self, ctrl: CtrlRef, start: Optional[int] = None, *, min_class: int = -2, locales: int = 0xFFFF,
               batch: int = 64) -> "EventLog":
        """The controller's event log from ``start`` (the oldest kept entry
        when None) up to the newest entry at the time of the call, in log
        order, filtered by class and locale. Numbers wrap from 0xFFFFFFFF to 0.

        A ``start`` the firmware no longer keeps reads from the oldest kept
        entry; the numbers skipped are in the iterator's ``gone`` and an
        :class:`EventsGoneWarning` says so. See :class:`EventLog`."""
        what = "events"
        cid = _ctrl_id(ctrl, what)
        if start is not None:
            start = _args.u32(what, "start", start)
        batch = _args.whole(what, "batch", batch, 1, _EVT_BURST_MAX)
        word = class_locale(min_class, locales)
        return EventLog(self, cid, self.event_sequence(cid), start, word, batch)

    def watch(self, callback: Callable[[LiveEvent], object], controllers: Optional[Iterable[CtrlRef]] = None, *,
              start: Union[None, int, dict] = None, min_class: int = -2, locales: int = 0xFFFF) -> "Watch":
        """Calls ``callback`` with a :class:`LiveEvent` for each new event of
        the controllers (all of them when None), on a thread of the library.
        ``start``: the first sequence number wanted, one for all or a dict by
        ctrl_id; None means the events logged from now on. Registering takes
        the library about five seconds."""
        what = "event registration"
        if not callable(callback):
            raise ArgumentError(what, "callback", "%r is not callable" % (callback,))
        if isinstance(controllers, (str, bytes)):
            raise ArgumentError(what, "controllers", "is a text, not controllers")
        try:
            listed = list(self.controllers() if controllers is None else controllers)
        except TypeError:
            raise ArgumentError(what, "controllers", "%r is not a list of controllers" % (controllers,)) from None
        ids = [_ctrl_id(c, what) for c in listed]
        if not 1 <= len(ids) <= L.REG_MAX_CTRL:
            raise ArgumentError(what, "controllers", "%d of them, 1 to %d" % (len(ids), L.REG_MAX_CTRL))
        word = class_locale(min_class, locales)
        if isinstance(start, dict):
            start = {_ctrl_id(k, what): v for k, v in start.items()}
            unknown = set(start) - set(ids)
            if unknown:
                raise ArgumentError(what, "start", "names controllers not registered: %s" % sorted(unknown, key=str))
        entries = []
        for cid in ids:
            first = start.get(cid) if isinstance(start, dict) else start
            if first is None:
                first = (self.event_sequence(cid).newest + 1) & _M32
            else:
                first = _args.u32(what, "start", first)
            entries.append((cid, word, first))
        w = Watch(self, callback, entries)
        self._watches.append(w)
        try:
            w._register()
        except BaseException:
            self._watches.remove(w)
            raise
        return w


class EventLog:
    """The iterator :meth:`Library.events` returns: the events from ``start``
    up to ``end``, the newest entry when the call was made.

    ``gone`` lists the :class:`GoneRange` of every stretch of numbers that was
    asked for but is no longer kept (it dropped out of the log, or the log was
    cleared), in order; each one also raises an :class:`EventsGoneWarning`.
    A start below the oldest kept entry gives its range at once, from the
    start to the oldest kept number minus one; entries that drop out while
    the iteration runs add theirs when it reaches them. An empty ``gone``
    means every event asked for was read."""

    def __init__(self, lib: Library, ctrl_id: int, seq: EventSequence, start: Optional[int], word: int,
                 batch: int):
        self.ctrl_id = ctrl_id
        self.end = seq.newest
        self.gone: list[GoneRange] = []
        self._word = word
        self._batch = batch
        self._lib = lib
        first = seq.oldest if start is None else start
        empty = (seq.newest - seq.oldest) & _M32 == _M32  # newest is the number before the oldest
        if 1 <= (first - seq.newest) & _M32 <= 0x80000000:
            self.start: Optional[int] = None  # after the newest: nothing to read
        elif empty or (first - seq.oldest) & _M32 > (seq.newest - seq.oldest) & _M32:
            # Before the oldest kept entry: what lies between is gone.
            self._lose(GoneRange(first, (seq.oldest - 1) & _M32))
            self.start = None if empty else seq.oldest
        else:
            self.start = first
        self._it = self._read()

    def __iter__(self) -> "EventLog":
        return self

    def __next__(self) -> Event:
        return next(self._it)

    def _lose(self, gone: GoneRange) -> None:
        self.gone.append(gone)
        # Level 4: the caller of Library.events or of next().
        warnings.warn(EventsGoneWarning(self.ctrl_id, gone), stacklevel=4)

    def _read(self) -> Iterator[Event]:
        if self.start is None:
            return
        origin, end = self.start, self.end
        span = (end - origin) & _M32
        pos = origin
        while True:
            buf = ctypes.create_string_buffer(L.EVT_LIST_HEADER + L.EVT_SIZE * self._batch)
            status = send(packet(L.QX_EVENT_CMD_TYPE, L.QX_EVT_GET_EVENTS, ctrl_id=self.ctrl_id,
                                 ref=struct.pack("<I", pos), param=struct.pack("<I", self._word), data=buf))
            if status == _NOT_FOUND:
                # Dropped out (or cleared) since the call: skip to what is kept.
                oldest = self._lib.event_sequence(self.ctrl_id).oldest
                ahead = (oldest - pos) & _M32
                if not 1 <= ahead <= 0x80000000:
                    raise QuorixError(status, "events from 0x%x" % pos)
                to_end = (end - pos) & _M32
                self._lose(GoneRange(pos, (pos + min(ahead - 1, to_end)) & _M32))
                if ahead - 1 >= to_end:
                    return
                pos = oldest
                continue
            if status != 0:
                raise QuorixError(status, "events from 0x%x" % pos)
            got = decode_event_list(View(buf.raw, "event list"), self._batch)
            if not got:
                return
            for ev in got:
                d = (ev.seq - origin) & _M32
                if d > span:
                    return  # logged after the call began
                if d < (pos - origin) & _M32:
                    raise RecordError("event list went backwards: 0x%x after 0x%x" % (ev.seq, pos))
                yield ev
            last = got[-1].seq
            if len(got) < self._batch or last == end:
                return
            pos = (last + 1) & _M32


class Watch:
    """A registered callback; :meth:`close` removes it. ``errors`` keeps what
    the callback raised (the library never sees Python exceptions)."""

    def __init__(self, lib: Library, callback, entries):
        self._lib = lib
        self._callback = callback
        self._entries = entries
        self._closed = False
        self.errors: list[BaseException] = []
        self.reg_id: Optional[int] = None
        self.controllers: list[int] = []
        self._thunk = _AEN_CALLBACK(self._deliver)
        self._input = ctypes.create_string_buffer(L.REG_INPUT_SIZE)
        self._output = ctypes.create_string_buffer(L.REG_OUTPUT_SIZE)

    def _register(self) -> None:
        struct.pack_into("<I", self._input, 0, len(self._entries))
        for i, e in enumerate(self._entries):
            struct.pack_into("<III", self._input, L.REG_INPUT_ENTRIES + i * L.REG_INPUT_ENTRY, *e)
        struct.pack_into("<Q", self._input, L.REG_INPUT_CALLBACK,
                         ctypes.cast(self._thunk, ctypes.c_void_p).value)
        status = send(packet(L.QX_SYSTEM_CMD_TYPE, L.QX_SYS_REGISTER_AEN,
                             param=struct.pack("<Q", ctypes.addressof(self._input)), data=self._output))
        if status != 0:
            raise QuorixError(status, "event registration")
        out = View(self._output.raw, "event registration output")
        n = out.u32(0)
        if n > L.REG_MAX_CTRL:
            raise RecordError("event registration: %d controllers registered, at most %d" % (n, L.REG_MAX_CTRL))
        self.controllers = [out.u32(4 + 4 * i) for i in range(n)]
        self.reg_id = out.u32(L.REG_OUTPUT_REG_ID)

    def _deliver(self, ptr) -> int:
        try:
            raw = ctypes.string_at(ptr, L.AEN_EVENT_SIZE)
            v = View(raw, "event record")
            status = v.u16(L.AEN_STATUS)
            event = decode_event(v.sub(L.AEN_EVENT, L.EVT_SIZE, "event")) if status == 0 else None
            self._callback(LiveEvent(v.u32(L.AEN_CTRL_ID), v.u32(L.AEN_REG_ID), status, event))
        except BaseException as e:  # never into the library's thread
            self.errors.append(e)
        return 0

    def close(self, timeout: float = 30.0) -> None:
        """Removes the registration; waits while a delivery is running."""
        if self._closed or self.reg_id is None:
            self._closed = True
            return
        deadline = time.monotonic() + timeout
        while True:
            status = send(packet(L.QX_SYSTEM_CMD_TYPE, L.QX_SYS_UNREGISTER_AEN, param=struct.pack("<I", self.reg_id)))
            if status == 0:
                break
            # Refused while the registration's delivery thread runs.
            if status != 0x8005 or time.monotonic() >= deadline:
                raise QuorixError(status, "event unregistration")
            time.sleep(0.2)
        self._closed = True
        if self in self._lib._watches:
            self._lib._watches.remove(self)

    def __enter__(self) -> "Watch":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def _decode_ctrls(raw: bytes) -> list[Controller]:
    return decode_ctrl_list(View(raw, "controller list"))


def open(path: Optional[str] = None, **kw) -> Library:  # noqa: A001 - the binding's verb
    """Initialises the library and returns it; use it as a context manager."""
    return Library(path, **kw).open()

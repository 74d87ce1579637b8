"""The Python binding against the simulated system: what a monitoring script
reads, checked against the scenario it runs on."""

import os
import struct
import threading
import time
import warnings

import pytest

import quorix
from quorix import layout as L

TB = 10**12
WRAP_START = 0xFFFFFFFE  # the log's numbers wrap from 0xFFFFFFFF to 0


def lab(**extra):
    """A hardware-RAID controller with a battery, an enclosure with a failing
    fan, a mirror, a degraded RAID 10 and an event log across the wrap; and a
    second controller without battery or drives."""
    drives = [
        {"deviceId": 20, "size": "1.2TB", "state": "online", "enclosure": 30, "slot": 0,
         "vendor": "QXLAB", "product": "QXL1200", "revision": "L001", "serial": "S20", "temperature": 33},
        {"deviceId": 21, "size": "1.2TB", "state": "online", "enclosure": 30, "slot": 1},
        {"deviceId": 22, "size": "2TB", "state": "failed", "enclosure": 30, "slot": 2},
        {"deviceId": 23, "size": "2TB", "state": "online", "enclosure": 30, "slot": 3},
        {"deviceId": 24, "size": "2TB", "state": "online", "enclosure": 30, "slot": 4},
        {"deviceId": 25, "size": "2TB", "state": "online", "enclosure": 30, "slot": 5},
        {"deviceId": 26, "size": "2TB", "state": "hot-spare", "enclosure": 30, "slot": 6},
        {"deviceId": 27, "size": "4TB", "blockSize": 4096, "interface": "nvme", "media": "ssd"},
    ]
    port0 = {
        "port": 0, "class": "hardware",
        "controller": {"productName": "QX-LAB 8i", "serial": "LAB0001", "packageVersion": "9.1.2-0003",
                       "memoryMB": 4096, "portCount": 8},
        "population": {
            "enclosures": [{"deviceId": 30, "slots": 8, "fans": 3, "powerSupplies": 2, "temperatureSensors": 2,
                            "elements": [{"type": "fan", "index": 1, "status": "critical", "rpm": 0}]}],
            "drives": drives,
            "volumes": [
                {"targetId": 0, "raidLevel": 1, "drives": [20, 21], "name": "Boot"},
                {"targetId": 1, "raidLevel": 1, "spans": 2, "drives": [22, 23, 24, 25], "name": "Data"},
            ],
            "battery": {"name": "LAB-BBU", "serial": "B0001", "chargePercent": 55, "charging": True,
                        "temperature": 41, "capacityMah": 1200, "cycles": 7},
        },
        "events": {"firstSeq": WRAP_START, "log": [
            {"class": 0, "locale": 1, "code": 1, "time": 1766563200, "description": "Controller started"},
            {"class": 2, "locale": 2, "code": 2, "description": "Drive 22 failed"},
            {"class": -1, "locale": 4, "code": 3, "description": "Patrol read progress"},
            {"class": 1, "locale": 2, "code": 4, "description": "Volume 1 degraded"},
            {"class": 0, "locale": 8, "code": 5, "description": "Battery charging"},
        ]},
    }
    port0.update(extra)
    return {"description": "Python binding tests", "ports": [port0, {"port": 1, "class": "hardware"}]}


def test_open_close_and_controllers(opened):
    lib = opened(lab())
    ctrls = lib.controllers()
    assert sorted(c.number for c in ctrls) == [0, 1]
    # The context manager closes; after clean-up the library refuses commands.
    with lib:
        pass
    assert not lib.is_open
    with pytest.raises(quorix.QuorixError) as err:
        lib.controllers()
    assert err.value.name == "QX_ERR_LIB_NOT_READY"
    # A new session starts again from the scenario.
    with quorix.open() as again:
        assert sorted(c.number for c in again.controllers()) == [0, 1]


def test_one_session_at_a_time(opened):
    opened(lab())
    with pytest.raises(quorix.Error):
        quorix.open()


def test_version_is_the_projects():
    # Needs no initialise; the fields are the project version, two digits a part.
    parts = [int(p) for p in os.environ["QX_PROJECT_VERSION"].split(".")]
    v = quorix.library_version()
    assert [f.rstrip(".") for f in v.fields[:4]] == ["%02d" % p for p in parts]


def test_controller_info(opened):
    lib = opened(lab())
    info = lib.controller_info(0)
    assert (info.product_name, info.serial, info.package_version) == ("QX-LAB 8i", "LAB0001", "9.1.2-0003")
    assert (info.memory_mb, info.port_count) == (4096, 8)
    assert info.battery_present
    assert (info.volumes, info.drives) == (2, 8)
    assert not lib.controller_info(1).battery_present


def test_drives(opened):
    lib = opened(lab())
    drives = {d.device_id: d for d in lib.drives(0)}
    assert sorted(drives) == [20, 21, 22, 23, 24, 25, 26, 27]
    states = {i: d.state for i, d in drives.items()}
    assert states == {20: "online", 21: "online", 22: "failed", 23: "online", 24: "online", 25: "online",
                      26: "hot-spare", 27: "unconfigured-good"}
    d = drives[20]
    assert (d.vendor, d.product, d.revision, d.serial) == ("QXLAB", "QXL1200", "L001", "S20")
    assert (d.enclosure_id, d.slot, d.temperature_c) == (30, 0, 33)
    # "1.2TB" in 512-byte blocks, coerced down to a whole GiB.
    assert d.raw_blocks * 512 == 1_200_000_000_000
    assert d.size_bytes == (1_200_000_000_000 // 2**30) * 2**30
    nvme = drives[27]
    assert (nvme.enclosure_id, nvme.interface, nvme.media, nvme.block_size) == (None, "nvme", "ssd", 4096)
    assert nvme.size_bytes == (4 * TB // 2**30) * 2**30
    assert lib.drives(1) == []


def test_volumes(opened):
    lib = opened(lab())
    vols = {v.target_id: v for v in lib.volumes(0)}
    boot, data = vols[0], vols[1]
    assert (boot.name, boot.raid, boot.state, boot.members) == ("Boot", "RAID 1", "optimal", (20, 21))
    assert (data.name, data.raid, data.span_count, data.state) == ("Data", "RAID 10", 2, "degraded")
    assert data.members == (22, 23, 24, 25)
    # A mirror of two 1.2 TB drives holds one drive's coerced size.
    assert boot.size_bytes == (1_200_000_000_000 // 2**30) * 2**30
    assert lib.volumes(1) == []


def test_battery(opened):
    lib = opened(lab())
    b = lib.battery(0)
    assert (b.name, b.serial, b.charge_percent, b.temperature_c, b.cycles) == ("LAB-BBU", "B0001", 55, 41, 7)
    assert b.charging and not b.replace
    assert b.capacity_mah == 1200
    assert lib.battery(1) is None


def test_health(opened):
    lib = opened(lab())
    h = lib.health(0)
    assert (h.volumes_optimal, h.volumes_degraded, h.volumes_offline) == (1, 1, 0)
    assert h.drives_failed == 1
    assert h.drives_good + h.drives_critical + h.drives_failed == 8
    assert h.battery_present and h.battery_status & 0x1  # charging
    (encl,) = h.enclosures
    assert (encl.cooling["ok"], encl.cooling["critical"]) == (2, 1)
    assert encl.power_supplies["ok"] == 2 and encl.temperature["ok"] == 2
    every = lib.health()
    assert len(every) == 2
    assert h in every


EVENT_CASES = [
    # (start, min_class, locales, descriptions)
    (None, -2, 0xFFFF, ["Controller started", "Drive 22 failed", "Patrol read progress", "Volume 1 degraded",
                        "Battery charging"]),
    (None, 1, 0xFFFF, ["Drive 22 failed", "Volume 1 degraded"]),
    (None, -2, 0x02, ["Drive 22 failed", "Volume 1 degraded"]),
    (0, -2, 0xFFFF, ["Patrol read progress", "Volume 1 degraded", "Battery charging"]),  # after the wrap
    (2, -2, 0xFFFF, ["Battery charging"]),  # the newest
    (3, -2, 0xFFFF, []),  # past the newest
]


@pytest.mark.parametrize("start,min_class,locales,want", EVENT_CASES)
@pytest.mark.parametrize("batch", [1, 2, 64])
def test_events_iterate_the_log(opened, start, min_class, locales, want, batch):
    lib = opened(lab())
    seq = lib.event_sequence(0)
    assert (seq.oldest, seq.newest) == (WRAP_START, 2)
    got = list(lib.events(0, start, min_class=min_class, locales=locales, batch=batch))
    assert [e.description for e in got] == want
    # Sequence numbers climb by one through the wrap (for what the filter kept).
    all_seqs = [(WRAP_START + i) & 0xFFFFFFFF for i in range(5)]
    assert all(e.seq in all_seqs for e in got)
    assert [all_seqs.index(e.seq) for e in got] == sorted(all_seqs.index(e.seq) for e in got)


def test_event_fields(opened):
    lib = opened(lab())
    first = next(iter(lib.events(0)))
    assert (first.seq, first.time, first.code, first.locale, first.event_class) == (WRAP_START, 1766563200, 1, 1, 0)
    assert len(first.raw) == L.EVT_SIZE


@pytest.mark.parametrize("ctrl,what,name", [
    (7, lambda lib, c: lib.controller_info(c), "QX_ERR_INVALID_CTRL"),
    (0, lambda lib, c: lib.drive(c, 99), "FW_STATUS_0x0C"),
    (0, lambda lib, c: lib.volume(c, 9), "FW_STATUS_0x0C"),
])
def test_errors_carry_the_status_name(opened, ctrl, what, name):
    lib = opened(lab())
    with pytest.raises(quorix.QuorixError) as err:
        what(lib, ctrl)
    assert err.value.name == name
    assert name in str(err.value)


def clear_log(ctrl_id):
    """Clears the controller's event log (event command 2): every kept entry goes."""
    from quorix._native import packet, send
    assert send(packet(L.QX_EVENT_CMD_TYPE, L.QX_EVT_RUN_0104_2, ctrl_id=ctrl_id)) == 0


def short_log(capacity, count):
    """An event log from 1 that keeps only the newest ``capacity`` of ``count`` entries."""
    return lab(events={"capacity": capacity,
                       "log": [{"description": "event %d" % (i + 1)} for i in range(count)]})


GONE_CASES = [
    # (scenario, start, gone ranges, first and last sequence numbers read)
    (lab(), WRAP_START - 10, [(WRAP_START - 10, WRAP_START - 1)], (WRAP_START, 2)),
    (lab(), WRAP_START - 1, [(WRAP_START - 1, WRAP_START - 1)], (WRAP_START, 2)),
    (short_log(3, 5), 1, [(1, 2)], (3, 5)),
    (short_log(3, 5), 0, [(0, 2)], (3, 5)),  # one below the first number ever logged
    (short_log(3, 5), 0xFFFFFFF0, [(0xFFFFFFF0, 2)], (3, 5)),  # before the wrap, 19 numbers back
    (short_log(3, 5), 3, [], (3, 5)),
    (short_log(3, 5), 5, [], (5, 5)),
    (short_log(3, 5), 6, [], None),  # past the newest: nothing, and nothing lost
]


@pytest.mark.parametrize("doc,start,gone,read", GONE_CASES)
def test_events_from_a_start_no_longer_kept_read_from_the_oldest(opened, doc, start, gone, read):
    lib = opened(doc)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        log = lib.events(0, start)
        got = [e.seq for e in log]
    assert [(g.first, g.last) for g in log.gone] == gone
    # One warning per gone range, naming it, pointing at the caller.
    assert [(w.message.gone.first, w.message.gone.last) for w in caught] == gone
    assert all(isinstance(w.message, quorix.EventsGoneWarning) and w.filename == __file__ for w in caught)
    if read is None:
        assert got == []
    else:
        assert (got[0], got[-1]) == read
        assert len(got) == ((read[1] - read[0]) & 0xFFFFFFFF) + 1


def test_gone_range_counts_across_the_wrap():
    assert quorix.GoneRange(0xFFFFFFF0, 2).count == 19
    assert quorix.GoneRange(5, 5).count == 1


def test_events_of_a_cleared_log_are_all_gone(opened):
    lib = opened(short_log(8, 5))
    clear_log(0)
    with pytest.warns(quorix.EventsGoneWarning):
        log = lib.events(0, 2)
    assert list(log) == []
    assert [(g.first, g.last) for g in log.gone] == [(2, 5)]
    # From the oldest (none kept) there is nothing to read and nothing lost.
    log = lib.events(0)
    assert list(log) == [] and log.gone == []


def test_events_that_drop_out_during_the_iteration_are_reported_where_they_were(opened):
    lib = opened(short_log(8, 5))
    log = lib.events(0, batch=1)
    assert next(log).seq == 1
    clear_log(0)  # 2..5 are gone before the iterator reaches them
    with pytest.warns(quorix.EventsGoneWarning) as caught:
        assert list(log) == []
    assert [(g.first, g.last) for g in log.gone] == [(2, 5)]
    assert caught[0].filename == __file__


@pytest.mark.parametrize("returned", [0, 2, 6, 8 + 24])
def test_short_drive_list_is_an_error_not_an_empty_controller(opened, returned):
    # The firmware answers fewer bytes than the list's header or count says:
    # inside the header, or after the first of eight entries.
    lib = opened(lab(faults=[{"kind": "returnedLength", "value": returned, "opcode": "0x02010000", "times": -1}]))
    with pytest.raises(quorix.RecordError):
        lib.drives(0)


@pytest.mark.parametrize("mutate,why", [
    (lambda b: struct.pack_into("<I", b, 0, 4), "bytes in use below the header"),
    (lambda b: struct.pack_into("<I", b, 4, 300), "count above the limit"),
    (lambda b: struct.pack_into("<II", b, 0, 8 + 24 * 3, 5), "count beyond the bytes in use"),
])
def test_drive_list_decoder_refuses_inconsistent_headers(mutate, why):
    from quorix.records import View, decode_pd_list
    buf = bytearray(L.PD_LIST_SIZE)
    struct.pack_into("<II", buf, 0, 8 + 24 * 2, 2)
    assert len(decode_pd_list(View(bytes(buf), "list"))) == 2
    mutate(buf)
    with pytest.raises(quorix.RecordError):
        decode_pd_list(View(bytes(buf), "list"))


def test_watch_delivers_live_events(opened):
    lib = opened(lab(events={"log": [{"description": "Controller started"}, {"description": "Fan 1 critical"}],
                             "rate": {"everyMs": 100, "class": 0, "locale": 16, "code": 77,
                                      "description": "Patrol read progress"}}))
    newest = lib.event_sequence(0).newest
    got, arrived = [], threading.Event()

    def on_event(ev):
        got.append(ev)
        if len(got) >= 4:
            arrived.set()
        if len(got) == 1:
            raise RuntimeError("a callback's failure stays in Python")

    # From the newest kept entry: it is delivered at once, the rest as they are logged.
    w = lib.watch(on_event, [0], start=newest)
    assert w.controllers == [0]
    assert arrived.wait(20), "only %d events arrived" % len(got)
    w.close()
    count = len(got)
    time.sleep(0.5)
    assert len(got) == count, "events kept arriving after the watch was closed"
    assert all(e.ok and e.ctrl_id == 0 and e.reg_id == w.reg_id for e in got)
    seqs = [e.event.seq for e in got]
    assert seqs == list(range(newest, newest + len(seqs)))
    assert got[0].event.description == "Fan 1 critical"
    assert {e.event.code for e in got[1:]} == {77}
    assert [type(e) for e in w.errors] == [RuntimeError]


def test_close_removes_open_watches(opened):
    lib = opened(lab())
    w = lib.watch(lambda ev: None, [0, 1])
    assert sorted(w.controllers) == [0, 1]
    lib.close()
    w.close()  # clean-up already removed it: nothing left to do
    with quorix.open() as again:
        assert again.event_sequence(0).newest == 2


def test_class_locale_refuses_what_the_library_would_skip():
    assert quorix.class_locale(-2, 0xFFFF) == 0xFE00FFFF
    assert quorix.class_locale(4, 0x10) == 0x04000010
    for bad in [(5, 0xFFFF), (-3, 0xFFFF), (0, 0x100)]:
        with pytest.raises(ValueError):
            quorix.class_locale(*bad)


def sectors_lab():
    """Volumes on 4096-byte-sector drives, and one whose members disagree."""
    drives = [{"deviceId": 40 + i, "size": "4TB", "blockSize": 4096, "state": "online"} for i in range(5)]
    drives += [{"deviceId": 50, "size": "4TB", "state": "online"},
               {"deviceId": 51, "size": "4TB", "blockSize": 4096, "state": "online"}]
    return {"ports": [{"port": 0, "class": "hardware", "population": {"drives": drives, "volumes": [
        {"targetId": 0, "raidLevel": 1, "drives": [40, 41]},
        {"targetId": 1, "raidLevel": 5, "drives": [42, 43, 44]},
        {"targetId": 2, "raidLevel": 1, "drives": [50, 51]},
    ]}}]}


def test_volume_bytes_count_the_members_blocks(opened):
    lib = opened(sectors_lab())
    drive = lib.drive(0, 40)
    assert drive.block_size == 4096
    vols = {v.target_id: v for v in lib.volumes(0)}
    # A mirror holds one member's coerced size, RAID 5 of three drives two of them.
    assert (vols[0].block_size, vols[0].size_bytes) == (4096, drive.size_bytes)
    assert (vols[1].block_size, vols[1].size_bytes) == (4096, 2 * drive.size_bytes)
    assert vols[0].size_bytes == (4 * TB // 2**30) * 2**30
    # Members of 512 and 4096 bytes: no block size is true for the volume's count.
    assert (vols[2].block_size, vols[2].size_bytes) == (None, None)
    assert lib.volume(0, 1) == vols[1]


def test_volume_with_a_missing_member_takes_the_block_size_of_those_present(opened):
    drives = [{"deviceId": 60 + i, "size": "2TB", "blockSize": 4096, "state": "online"} for i in range(2)]
    lib = opened({"ports": [{"port": 0, "class": "hardware", "population": {"drives": drives, "volumes": [
        {"targetId": 3, "raidLevel": 5, "drives": ["missing", 60, 61]}]}}]})
    (vol,) = lib.volumes(0)
    assert vol.state == "degraded" and vol.members[0] == 0xFFFF
    assert vol.block_size == 4096
    assert vol.size_bytes == 2 * lib.drive(0, 60).size_bytes


class Index:
    """An integer-like object (as numpy's integers are): accepted where an int is."""

    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


ARGUMENT_CASES = [
    # (the call, with lib the open library; the argument refused)
    ('lib.drives(1.5)', "ctrl"),
    ('lib.drives(-1)', "ctrl"),
    ('lib.drives(2**32)', "ctrl"),
    ('lib.drives(True)', "ctrl"),
    ('lib.drives("0")', "ctrl"),
    ('lib.drives(None)', "ctrl"),
    ('lib.controller_info(quorix.Controller(-1))', "ctrl"),
    ('lib.health(1.0)', "ctrl"),
    ('lib.volumes(-1)', "ctrl"),
    ('lib.battery(0.0)', "ctrl"),
    ('lib.event_sequence(-5)', "ctrl"),
    ('lib.drive(0, 0x10000)', "device_id"),
    ('lib.drive(0, -1)', "device_id"),
    ('lib.drive(0, 20, 1.0)', "seq_num"),
    ('lib.volume(0, 256)', "target_id"),
    ('lib.volume(0, -1)', "target_id"),
    ('lib.volume(0, 0, 0x10000)', "seq_num"),
    ('lib.events(0, -1)', "start"),
    ('lib.events(0, 2**32)', "start"),
    ('lib.events(0, 1.5)', "start"),
    ('lib.events(0, batch=0)', "batch"),
    ('lib.events(0, batch=4097)', "batch"),
    ('lib.events(0, min_class=5)', "min_class"),
    ('lib.events(0, min_class=0.5)', "min_class"),
    ('lib.events(0, locales=0x100)', "locales"),
    ('lib.watch(lambda ev: None, [0], start=-1)', "start"),
    ('lib.watch(lambda ev: None, [0], start={0: 2**32})', "start"),
    ('lib.watch(lambda ev: None, [0], start={1: 5})', "start"),  # not a registered controller
    ('lib.watch(lambda ev: None, [1.5])', "ctrl"),
    ('lib.watch(lambda ev: None, "0")', "controllers"),
    ('lib.watch(lambda ev: None, 0)', "controllers"),
    ('lib.watch(lambda ev: None, [])', "controllers"),
    ('lib.watch("print", [0])', "callback"),
]


@pytest.mark.parametrize("call,argument", ARGUMENT_CASES, ids=[c for c, _ in ARGUMENT_CASES])
def test_arguments_outside_their_fields_are_refused_before_sending(opened, call, argument):
    lib = opened(lab())
    with pytest.raises(quorix.ArgumentError) as err:
        eval(call, {"lib": lib, "quorix": quorix})
    e = err.value
    assert isinstance(e, quorix.QuorixError) and isinstance(e, ValueError)
    assert (e.argument, e.status, e.name) == (argument, 0x8019, "QX_ERR_INVALID_PARAM")
    assert argument in str(e)
    # Nothing was left half-done: the session still answers.
    assert len(lib.controllers()) == 2


def test_integer_like_arguments_are_taken(opened):
    lib = opened(lab())
    assert lib.drives(Index(0)) == lib.drives(0)
    assert lib.drive(Index(0), Index(20)).device_id == 20
    assert [e.seq for e in lib.events(0, Index(1))] == [1, 2]


def test_exported_names():
    import inspect
    import typing
    exported = set(quorix.__all__)
    assert len(exported) == len(quorix.__all__), "a name listed twice"
    for name in quorix.__all__:
        assert hasattr(quorix, name), name
        assert not inspect.ismodule(getattr(quorix, name)), name
    ns = {}
    exec("from quorix import *", ns)
    assert exported <= set(ns)
    # Every class a public method hands out, and every exception and warning
    # of the package, can be named by a caller.
    handed_out = set()
    for cls in (quorix.Library, quorix.Watch, quorix.EventLog):
        for meth_name, meth in inspect.getmembers(cls, inspect.isfunction):
            if meth_name.startswith("_") and meth_name not in ("__next__", "__enter__"):
                continue
            for hint in typing.get_type_hints(meth, vars(quorix)).values():
                stack = [hint]
                while stack:
                    h = stack.pop()
                    stack.extend(typing.get_args(h))
                    if inspect.isclass(h) and h.__module__.startswith("quorix"):
                        handed_out.add(h.__name__)
    for mod in (quorix.errors, quorix.records):
        for name, obj in vars(mod).items():
            if inspect.isclass(obj) and obj.__module__ == mod.__name__ and issubclass(obj, (Exception, Warning)):
                handed_out.add(name)
    assert {"Volume", "Drive", "Event", "EventLog", "ArgumentError", "EventsGoneWarning"} <= handed_out
    assert handed_out - exported == set()


def test_package_version_is_the_projects():
    assert quorix.__version__ == os.environ["QX_PROJECT_VERSION"]


def test_the_package_and_its_library_are_the_ones_installed(opened):
    opened(lab())  # loads the library
    real = os.path.realpath
    package = os.path.dirname(real(quorix.__file__))
    installed = os.environ.get("QX_INSTALLED_PACKAGE")
    if installed:
        # cmake --install: PYTHONPATH alone finds the package, which finds the
        # library of its own prefix.
        assert "QUORIX_LIBRARY" not in os.environ
        assert package == real(installed)
        want = real(os.environ["QX_INSTALLED_LIBRARY"])
    else:
        want = real(os.environ["QUORIX_LIBRARY"])
        assert not os.path.exists(os.path.join(package, "_installed.py")), "only cmake --install writes it"
        if os.environ.get("QX_PIP_PACKAGE"):
            assert package == real(os.environ["QX_PIP_PACKAGE"])
    assert real(quorix.library_path()) == want
    with open("/proc/self/maps") as maps:
        assert want in maps.read(), "the library loaded is not " + want

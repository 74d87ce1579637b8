"""Records decoded from the library's answers.

Firmware data is untrusted: every read goes through :class:`View`, which
refuses to read past what was received.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field
from typing import Optional

from . import layout as L
from .errors import RecordError

DRIVE_STATES = {
    0x00: "unconfigured-good",
    0x01: "unconfigured-bad",
    0x02: "hot-spare",
    0x10: "offline",
    0x11: "failed",
    0x14: "rebuild",
    0x18: "online",
}
VOLUME_STATES = {0: "offline", 1: "partially-degraded", 2: "degraded", 3: "optimal"}
INTERFACES = {0: "unknown", 1: "sas", 2: "sata", 3: "nvme"}
MEDIA = {0: "hdd", 1: "ssd"}
BATTERY_TYPES = {0: "none", 1: "lithium-ion", 2: "capacitor"}
VOLUME_ACTIVITIES = ("check", "background-init", "init", "reconstruction")
#: SES element status codes counted by the health record, counter s - 1 for code s.
ELEMENT_STATUS = ("ok", "critical", "noncritical", "unrecoverable", "not-installed", "unknown", "not-available")


class View:
    """Little-endian reads inside the bytes that were received."""

    def __init__(self, data: bytes, what: str):
        self._data = bytes(data)
        self._what = what

    def __len__(self) -> int:
        return len(self._data)

    def _take(self, offset: int, width: int) -> bytes:
        if offset < 0 or offset + width > len(self._data):
            raise RecordError("%s: %d bytes at %d lie outside the %d received"
                              % (self._what, width, offset, len(self._data)))
        return self._data[offset:offset + width]

    def u8(self, off: int) -> int:
        return self._take(off, 1)[0]

    def s8(self, off: int) -> int:
        return struct.unpack("<b", self._take(off, 1))[0]

    def u16(self, off: int) -> int:
        return struct.unpack("<H", self._take(off, 2))[0]

    def s16(self, off: int) -> int:
        return struct.unpack("<h", self._take(off, 2))[0]

    def u32(self, off: int) -> int:
        return struct.unpack("<I", self._take(off, 4))[0]

    def u64(self, off: int) -> int:
        return struct.unpack("<Q", self._take(off, 8))[0]

    def text(self, field_: tuple[int, int]) -> str:
        """A NUL-padded ASCII text; a text as long as its field has no NUL."""
        raw = self._take(*field_)
        raw = raw.split(b"\0", 1)[0]
        return raw.decode("ascii", errors="replace")

    def sub(self, offset: int, width: int, what: str) -> "View":
        return View(self._take(offset, width), what)

    def raw(self) -> bytes:
        return self._data


def raid_name(level: int, spans: int) -> str:
    """RAID 1, 5 and 6 over several spans are RAID 10, 50 and 60."""
    if spans > 1 and level in (1, 5, 6):
        return "RAID %d0" % level
    return "RAID %d" % level


@dataclass(frozen=True)
class Controller:
    """One controller of the list: ``ctrl_id`` as the library hands it out,
    ``number`` its low 24 bits."""
    ctrl_id: int

    @property
    def number(self) -> int:
        return self.ctrl_id & 0xFFFFFF


@dataclass(frozen=True)
class LibraryVersion:
    fields: tuple[str, ...]

    @property
    def text(self) -> str:
        """The fields one after the other, as the library's banner prints them."""
        return "".join(self.fields)


@dataclass(frozen=True)
class ImageComponent:
    name: str
    version: str


@dataclass(frozen=True)
class ControllerInfo:
    product_name: str
    serial: str
    package_version: str
    memory_mb: int
    port_count: int
    flash_count: int
    images: tuple[ImageComponent, ...]
    battery_present: bool
    volumes: int
    volumes_degraded: int
    volumes_offline: int
    drives: int
    drives_critical: int
    drives_failed: int

    @property
    def firmware_version(self) -> str:
        """The running firmware: the first image component."""
        return self.images[0].version if self.images else ""


@dataclass(frozen=True)
class Drive:
    device_id: int
    seq_num: int
    enclosure_id: Optional[int]   # None: not in an enclosure
    slot: int
    interface: str
    sas_addresses: tuple[int, int]
    state_code: int
    vendor: str
    product: str
    revision: str
    serial: str
    media: str
    temperature_c: int
    media_errors: int
    other_errors: int
    predictive_failures: int
    raw_blocks: int
    size_blocks: int              # the coerced size, what a volume can use
    block_size: int

    @property
    def state(self) -> str:
        return DRIVE_STATES.get(self.state_code, "unknown-0x%02x" % self.state_code)

    @property
    def size_bytes(self) -> int:
        return self.size_blocks * self.block_size


@dataclass(frozen=True)
class Volume:
    target_id: int
    seq_num: int
    state_code: int
    raid_level: int
    span_count: int
    drives_per_span: int
    stripe_blocks: int
    size_blocks: int
    name: str
    members: tuple[int, ...]
    activities: tuple[str, ...]
    progress_per_mille: int
    #: Bytes per block: the volume records count blocks of the member drives,
    #: so this is the block size the members' drive information agrees on;
    #: None when no member could be read or they disagree.
    block_size: Optional[int] = None

    @property
    def state(self) -> str:
        return VOLUME_STATES.get(self.state_code, "unknown-%d" % self.state_code)

    @property
    def raid(self) -> str:
        return raid_name(self.raid_level, self.span_count)

    @property
    def size_bytes(self) -> Optional[int]:
        """The size in bytes, or None when the block size is not known."""
        return None if self.block_size is None else self.size_blocks * self.block_size


@dataclass(frozen=True)
class Battery:
    type_code: int
    voltage_mv: int
    current_ma: int               # negative while discharging
    temperature_c: int
    status: int
    charge_percent: int
    capacity_mah: int
    remaining_mah: int
    cycles: int
    name: str
    serial: str

    @property
    def type(self) -> str:
        return BATTERY_TYPES.get(self.type_code, "unknown-%d" % self.type_code)

    @property
    def charging(self) -> bool:
        return bool(self.status & 0x1)

    @property
    def discharging(self) -> bool:
        return bool(self.status & 0x2)

    @property
    def replace(self) -> bool:
        return bool(self.status & 0x4)


@dataclass(frozen=True)
class EnclosureHealth:
    """Element counts by status name for each element group."""
    power_supplies: dict
    cooling: dict
    temperature: dict
    controllers: dict


@dataclass(frozen=True)
class ControllerHealth:
    volumes_optimal: int
    volumes_degraded: int
    volumes_offline: int
    drives_good: int
    drives_critical: int
    drives_failed: int
    enclosures: tuple[EnclosureHealth, ...]
    battery_present: bool
    battery_status: int
    counter_1494: int

    @property
    def battery_replace(self) -> bool:
        return bool(self.battery_status & 0x4)


@dataclass(frozen=True)
class EventSequence:
    newest: int
    oldest: int
    cleared: int
    boot: int


@dataclass(frozen=True)
class Event:
    seq: int
    time: int
    code: int
    locale: int
    event_class: int
    description: str
    raw: bytes = field(repr=False)


@dataclass(frozen=True)
class GoneRange:
    """Sequence numbers ``first`` to ``last`` (both included, wrapping from
    0xFFFFFFFF to 0) of events the firmware no longer keeps."""
    first: int
    last: int

    @property
    def count(self) -> int:
        return ((self.last - self.first) & 0xFFFFFFFF) + 1


@dataclass(frozen=True)
class LiveEvent:
    """What a watch callback receives: an event, or (``event`` None) the
    status of a fetch that failed."""
    ctrl_id: int
    reg_id: int
    status: int
    event: Optional[Event]

    @property
    def ok(self) -> bool:
        return self.status == 0


# ---- decoders -------------------------------------------------------------

def decode_ctrl_list(v: View) -> list[Controller]:
    count = v.u16(0)
    if count > L.CTRL_LIST_MAX:
        raise RecordError("controller list: count %d above %d" % (count, L.CTRL_LIST_MAX))
    return [Controller(v.u32(4 + 4 * i)) for i in range(count)]


def decode_version(v: View) -> LibraryVersion:
    return LibraryVersion(tuple(v.text((4 * i, 4)) for i in range(7)))


def decode_ctrl_info(v: View) -> ControllerInfo:
    n = min(v.u32(L.CI_IMAGE_COUNT), L.CI_IMAGE_MAX)
    images = []
    for i in range(n):
        e = v.sub(L.CI_IMAGE_TABLE + i * L.CI_IMAGE_ENTRY, L.CI_IMAGE_ENTRY, "image component %d" % i)
        images.append(ImageComponent(e.text((0, 8)), e.text((8, 32))))
    return ControllerInfo(
        product_name=v.text(L.CI_PRODUCT_NAME), serial=v.text(L.CI_SERIAL),
        package_version=v.text(L.CI_PACKAGE_VERSION), memory_mb=v.u16(L.CI_MEMORY_MB),
        port_count=v.u8(L.CI_PORT_COUNT), flash_count=v.u32(L.CI_FLASH_COUNT), images=tuple(images),
        battery_present=bool(v.u16(L.CI_BBU_PRESENT) & 1),
        volumes=v.u16(L.CI_LD_TOTAL), volumes_degraded=v.u16(L.CI_LD_DEGRADED), volumes_offline=v.u16(L.CI_LD_OFFLINE),
        drives=v.u16(L.CI_PD_TOTAL), drives_critical=v.u16(L.CI_PD_CRITICAL), drives_failed=v.u16(L.CI_PD_FAILED))


def _counted(v: View, count_off: int, header: int, entry: int, limit: int, what: str) -> int:
    if len(v) < header:
        raise RecordError("%s: %d bytes, shorter than its %d-byte header" % (what, len(v), header))
    count = v.u32(count_off)
    if count > limit:
        raise RecordError("%s: count %d above the limit %d" % (what, count, limit))
    if header + count * entry > len(v):
        raise RecordError("%s: count %d needs %d bytes, %d received"
                          % (what, count, header + count * entry, len(v)))
    return count


def decode_pd_list(v: View) -> list[tuple[int, int, Optional[int], int, str, tuple[int, int]]]:
    """(deviceId, seqNum, enclosure, slot, interface, SAS addresses) per entry.

    The list says at byte 0 how many of its bytes are in use: a list that
    claims fewer than its header, or more than was received, is refused."""
    if len(v) < L.PD_LIST_HEADER:
        raise RecordError("drive list: %d bytes, shorter than its header" % len(v))
    used = v.u32(0)
    if used < L.PD_LIST_HEADER or used > len(v):
        raise RecordError("drive list: %d bytes in use, outside %d..%d" % (used, L.PD_LIST_HEADER, len(v)))
    v = v.sub(0, used, "drive list")
    count = _counted(v, 4, L.PD_LIST_HEADER, L.PD_LIST_ENTRY, L.PD_LIST_MAX, "drive list")
    if used != L.PD_LIST_HEADER + count * L.PD_LIST_ENTRY:
        raise RecordError("drive list: %d bytes in use do not hold its %d entries" % (used, count))
    out = []
    for i in range(count):
        e = v.sub(L.PD_LIST_HEADER + i * L.PD_LIST_ENTRY, L.PD_LIST_ENTRY, "drive list entry %d" % i)
        encl = e.u16(L.PDL_ENCL_ID)
        if e.u16(L.PDL_DEVICE_ID) == 0xFFFF:
            raise RecordError("drive list entry %d: no drive (device id 0xFFFF)" % i)
        out.append((e.u16(L.PDL_DEVICE_ID), e.u16(L.PDL_SEQ_NUM), None if encl == 0xFFFF else encl,
                    e.u8(L.PDL_SLOT), INTERFACES.get(e.u8(L.PDL_INTERFACE), "unknown"),
                    (e.u64(L.PDL_SAS0), e.u64(L.PDL_SAS1))))
    return out


def decode_pd_info(v: View, listed=None) -> Drive:
    encl = v.u16(L.PDI_ENCL_ID)
    block = v.u16(L.PDI_BLOCK_SIZE) or 512
    sas = listed[5] if listed else (v.u64(200), v.u64(208))
    return Drive(
        device_id=v.u16(L.PDI_DEVICE_ID), seq_num=v.u16(L.PDI_SEQ_NUM),
        enclosure_id=None if encl == 0xFFFF else encl, slot=v.u8(L.PDI_SLOT),
        interface=INTERFACES.get(v.u8(L.PDI_INTERFACE), "unknown"), sas_addresses=sas,
        state_code=v.u16(L.PDI_FW_STATE), vendor=v.text(L.PDI_VENDOR), product=v.text(L.PDI_PRODUCT),
        revision=v.text(L.PDI_REVISION), serial=v.text(L.PDI_SERIAL),
        media=MEDIA.get(v.u8(L.PDI_MEDIA_TYPE), "unknown"), temperature_c=v.u16(L.PDI_TEMPERATURE),
        media_errors=v.u32(L.PDI_MEDIA_ERRORS), other_errors=v.u32(L.PDI_OTHER_ERRORS),
        predictive_failures=v.u32(L.PDI_PRED_FAILS), raw_blocks=v.u64(L.PDI_RAW_SIZE),
        size_blocks=v.u64(L.PDI_COERCED_SIZE), block_size=block)


def decode_ld_list(v: View) -> list[tuple[int, int]]:
    """(targetId, seqNum) of the list's volumes."""
    count = _counted(v, 0, L.LD_LIST_HEADER, L.LD_LIST_ENTRY, L.LD_LIST_MAX, "volume list")
    out = []
    for i in range(count):
        e = v.sub(L.LD_LIST_HEADER + i * L.LD_LIST_ENTRY, L.LD_LIST_ENTRY, "volume list entry %d" % i)
        out.append((e.u8(L.LDL_TARGET_ID), e.u16(L.LDL_SEQ_NUM)))
    return out


def decode_ld_info(v: View) -> Volume:
    members = min(v.u16(L.LDI_MEMBER_COUNT), L.LDI_MEMBERS_MAX)
    activity = v.u32(L.LDI_ACTIVITY)
    return Volume(
        target_id=v.u8(L.LDI_TARGET_ID), seq_num=v.u16(L.LDI_SEQ_NUM), state_code=v.u8(L.LDI_STATE),
        raid_level=v.u8(L.LDI_RAID_LEVEL), span_count=v.u8(L.LDI_SPAN_COUNT),
        drives_per_span=v.u8(L.LDI_DRIVES_PER_SPAN), stripe_blocks=1 << min(v.u8(L.LDI_STRIPE_EXP), 63),
        size_blocks=v.u64(L.LDI_SIZE), name=v.text(L.LDI_NAME),
        members=tuple(v.u16(L.LDI_MEMBERS + 2 * i) for i in range(members)),
        activities=tuple(n for b, n in enumerate(VOLUME_ACTIVITIES) if activity & (1 << b)),
        progress_per_mille=v.u16(L.LDI_PROGRESS))


def decode_battery(v: View) -> Battery:
    return Battery(
        type_code=v.u8(L.BBU_TYPE), voltage_mv=v.u16(L.BBU_VOLTAGE), current_ma=v.s16(L.BBU_CURRENT),
        temperature_c=v.u16(L.BBU_TEMPERATURE), status=v.u32(L.BBU_STATUS), charge_percent=v.u8(L.BBU_CHARGE),
        capacity_mah=v.u16(L.BBU_CAPACITY), remaining_mah=v.u16(L.BBU_REMAINING), cycles=v.u16(L.BBU_CYCLES),
        name=v.text(L.BBU_NAME), serial=v.text(L.BBU_SERIAL))


def _group(v: View, off: int) -> dict:
    return {name: v.u16(off + 2 * i) for i, name in enumerate(ELEMENT_STATUS)}


def decode_ctrl_health(v: View) -> ControllerHealth:
    n = v.u16(L.CH_ENCL_COUNT)
    if n > L.CH_ENCL_MAX:
        raise RecordError("controller health: %d enclosure blocks, at most %d" % (n, L.CH_ENCL_MAX))
    encls = []
    for i in range(n):
        e = v.sub(L.CH_ENCL + i * L.CH_ENCL_SIZE, L.CH_ENCL_SIZE, "enclosure health %d" % i)
        encls.append(EnclosureHealth(_group(e, 0), _group(e, 16), _group(e, 32), _group(e, 48)))
    return ControllerHealth(
        volumes_optimal=v.u16(L.CH_LD_OPTIMAL), volumes_degraded=v.u16(L.CH_LD_DEGRADED),
        volumes_offline=v.u16(L.CH_LD_OFFLINE), drives_good=v.u16(L.CH_PD_GOOD),
        drives_critical=v.u16(L.CH_PD_CRITICAL), drives_failed=v.u16(L.CH_PD_FAILED), enclosures=tuple(encls),
        battery_present=bool(v.u16(L.CH_BBU_PRESENT) & 1), battery_status=v.u16(L.CH_BBU_STATUS),
        counter_1494=v.u16(L.CH_COUNTER_1494))


def decode_system_health(v: View) -> list[ControllerHealth]:
    n = v.u16(0)
    if n > L.SYSTEM_HEALTH_MAX:
        raise RecordError("system health: %d controller records, at most %d" % (n, L.SYSTEM_HEALTH_MAX))
    return [decode_ctrl_health(v.sub(L.SYSTEM_HEALTH_CTRL + i * L.CTRL_HEALTH_SIZE, L.CTRL_HEALTH_SIZE,
                                     "controller health %d" % i)) for i in range(n)]


def decode_seq_info(v: View) -> EventSequence:
    return EventSequence(v.u32(L.ESI_NEWEST), v.u32(L.ESI_OLDEST), v.u32(L.ESI_CLEAR), v.u32(L.ESI_BOOT))


def decode_event(v: View) -> Event:
    return Event(seq=v.u32(L.EVT_SEQ), time=v.u32(L.EVT_TIME), code=v.u16(L.EVT_CODE),
                 locale=v.u16(L.EVT_LOCALE), event_class=v.s8(L.EVT_CLASS), description=v.text(L.EVT_TEXT),
                 raw=v.raw())


def decode_event_list(v: View, asked: int) -> list[Event]:
    count = _counted(v, 0, L.EVT_LIST_HEADER, L.EVT_SIZE, asked, "event list")
    return [decode_event(v.sub(L.EVT_LIST_HEADER + i * L.EVT_SIZE, L.EVT_SIZE, "event %d" % i))
            for i in range(count)]

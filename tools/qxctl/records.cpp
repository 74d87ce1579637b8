/*
 * Turns the raw bytes of library records into plain structs, and writes changed settings back into
 * a raw parameter block. Each decoder wraps its span in a ByteReader, picks fields out at fixed
 * offsets and returns a struct by value, so no state passes from one call to the next. Tables go
 * through EntriesThatFit, and the claimed count is kept beside the entries so that a shortfall can
 * be seen. The drive and volume list decoders then check their entries against each other, and
 * CompareWithRecord sets one entry against the object's own separately decoded record.
 * Disagreements are reported as texts and never repaired.
 */
#include "records.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <type_traits>

#include "bytes.h"
#include "quorix/quorix.h"
#include "quorix/quorix_records.h"

namespace qxctl {

// The count is a 16-bit value at offset 0, while the entries are 32 bits wide and start at ctrlId.
// A claim of 5 with n = 3 gives three numbers and truncated = true; claimedCount still says 5.
CtrlList DecodeCtrlList(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    CtrlList out;
    out.claimedCount = r.U16(0);
    constexpr size_t first = offsetof(QX_CTRL_LIST, ctrlId);
    size_t n = r.EntriesThatFit(first, sizeof(uint32_t), out.claimedCount, QX_MAX_CTRL_TABLE);
    // The top byte of an entry is dropped: 0x01000002 becomes controller number 2.
    for (size_t i = 0; i < n; ++i) out.numbers.push_back(r.U32(first + sizeof(uint32_t) * i) & 0x00FFFFFFu);
    out.truncated = out.claimedCount > n;
    return out;
}

VersionShort DecodeVersionShort(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    // Values go in by position, so the order of the members in VersionShort matters. Offsets and
    // widths come from the record's declaration and follow it when it changes.
    return VersionShort{r.Text(offsetof(QX_VERSION_SHORT, major), sizeof(QX_VERSION_SHORT::major)),
                        r.Text(offsetof(QX_VERSION_SHORT, minor), sizeof(QX_VERSION_SHORT::minor))};
}

// Row count and row width are taken from the two dimensions of the field array. The width also
// serves as a byte count, which holds while the elements are one byte each.
LibVersion DecodeLibVersion(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    LibVersion out;
    constexpr size_t count = std::extent_v<decltype(QX_LIB_VERSION::field), 0>;
    constexpr size_t width = std::extent_v<decltype(QX_LIB_VERSION::field), 1>;
    for (size_t i = 0; i < count; ++i) {
        out.fields.push_back(r.Text(offsetof(QX_LIB_VERSION, field) + width * i, width));
        // Nothing is put between the fields, so any dots in the joined version must come from the
        // fields themselves.
        out.joined += out.fields.back();
    }
    return out;
}

// The one-byte settings sit at offsets 0 to 5. ApplyParamChanges writes the debug level and the
// flags at the same offsets 0 and 1, so the two functions must change together.
LibParams DecodeLibParams(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    LibParams p;
    p.debugLevel = r.U8(0);
    p.flags = r.U8(1);
    p.overwrite = (p.flags & QX_LIB_PARAM_FLAG_OVERWRITE) != 0;
    p.oobPollInterval = r.U8(2);
    p.oobMaxWriteSize = r.U8(3);
    p.oobMaxReadSize = r.U8(4);
    p.oobMaxReadWriteSize = r.U8(5);
    p.logDir = r.Text(kParamLogDirOffset, kParamLogDirWidth);
    p.disableLog = r.U8(kParamDisableLogOffset);
    return p;
}

// Copies up to the first zero byte or to the end of the field, so a directory that fills the field
// without a terminator still ends at its width.
std::string LogDirBytes(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    std::string out;
    for (uint8_t b : r.Field(kParamLogDirOffset, kParamLogDirWidth)) {
        if (b == 0) break;
        out.push_back(static_cast<char>(b));
    }
    return out;
}

// Every check that can fail stands before the first write; this order is what leaves the block
// untouched when an error text is returned. A new check belongs above the assignment to block[0].
std::optional<std::string> ApplyParamChanges(std::span<uint8_t> block, const ParamChanges& c) {
    // The comparison is <= because the byte at kParamDisableLogOffset must itself exist: for an
    // offset k the smallest accepted block has k + 1 bytes.
    if (block.size() <= kParamDisableLogOffset) return "parameter block too short";
    if (c.logDir) {
        // A text as long as the field is refused too, since one byte has to remain for the
        // terminator.
        if (c.logDir->size() >= kParamLogDirWidth)
            return "log directory longer than " + std::to_string(kParamLogDirWidth - 1) + " characters";
        // A reader such as LogDirBytes stops at the first zero byte, so anything behind an
        // embedded one would be lost without notice.
        if (c.logDir->find('\0') != std::string::npos) return "log directory contains a NUL character";
    }
    // What counts is whether the optional is set, not its value: a level of 0 is written like any
    // other, and an unset one leaves the byte alone.
    if (c.debugLevel) block[0] = *c.debugLevel;
    // Only the overwrite bit is set or cleared; the other flag bits keep what the library had in
    // them. The cast brings the int result of the bit operation back to a byte.
    if (c.overwrite)
        block[1] = static_cast<uint8_t>(*c.overwrite ? (block[1] | QX_LIB_PARAM_FLAG_OVERWRITE)
                                                     : (block[1] & ~QX_LIB_PARAM_FLAG_OVERWRITE));
    if (c.logDir) {
        // Clearing the whole width first removes the tail of a longer old path and supplies the
        // terminator. An empty new directory simply leaves the field all zero.
        std::memset(block.data() + kParamLogDirOffset, 0, kParamLogDirWidth);
        std::memcpy(block.data() + kParamLogDirOffset, c.logDir->data(), c.logDir->size());
    }
    if (c.disableLog) block[kParamDisableLogOffset] = *c.disableLog;
    return std::nullopt;
}

namespace {
// The bit number counts from 0 at the low end and must stay below 32, as a larger shift is
// undefined. Bit(0x05, 2) is true, Bit(0x05, 1) is false.
bool Bit(uint32_t word, unsigned bit) { return ((word >> bit) & 1u) != 0; }
}  // namespace

CtrlInfo DecodeCtrlInfo(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    CtrlInfo c;
    c.productName = r.Text(QX_CI_OFF_PRODUCT_NAME, QX_CI_LEN_PRODUCT_NAME);
    c.serial = r.Text(QX_CI_OFF_SERIAL, QX_CI_LEN_SERIAL);
    c.packageVersion = r.Text(QX_CI_OFF_PACKAGE_VERSION, QX_CI_LEN_PACKAGE_VERSION);
    c.memoryMb = r.U16(QX_CI_OFF_MEMORY_MB);
    c.portCount = r.U8(QX_CI_OFF_PORT_COUNT);
    c.flashCount = r.U32(QX_CI_OFF_FLASH_COUNT);

    // The table ends where the health counters begin, whatever the count says.
    c.imageCountClaimed = r.U32(QX_CI_OFF_IMAGE_COUNT);
    size_t n = r.EntriesThatFit(QX_CI_OFF_IMAGE_TABLE, QX_CI_IMAGE_ENTRY_SIZE, c.imageCountClaimed, QX_CI_IMAGE_MAX);
    for (size_t i = 0; i < n; ++i) {
        size_t e = QX_CI_OFF_IMAGE_TABLE + i * QX_CI_IMAGE_ENTRY_SIZE;
        c.images.push_back({r.Text(e + QX_CI_IMAGE_E_OFF_NAME, QX_CI_IMAGE_LEN_NAME),
                            r.Text(e + QX_CI_IMAGE_E_OFF_VERSION, QX_CI_IMAGE_LEN_VERSION)});
    }
    // front() on an empty vector is undefined, hence the test; without components firmwareVersion
    // stays empty.
    if (!c.images.empty()) c.firmwareVersion = c.images.front().version;

    // The flag words are stored whole as well as bit by bit, so a caller can still see bits that
    // have no member of their own.
    c.capabilityFlags = r.U32(QX_CI_OFF_CAPS_1504);
    c.supportFlags = r.U32(QX_CI_OFF_SUPPORT_FLAGS);
    c.pdOpFlags = r.U32(QX_CI_OFF_PD_OP_FLAGS);
    c.extMboxWord = r.U32(QX_CI_OFF_EXT_MBOX);
    c.topologyFlags = r.U8(QX_CI_OFF_TOPOLOGY_FLAGS);
    c.maxLdsPerArray = r.U8(QX_CI_OFF_MAX_LDS_PER_ARRAY);
    c.supportEnclEnumeration = Bit(c.capabilityFlags, QX_CI_CAPS_1504_ENCL_ENUM_BIT);
    c.viewSupport = Bit(c.capabilityFlags, QX_CI_CAPS_1504_VIEWS_BIT);
    c.generatedReconstruction = Bit(c.supportFlags, QX_CI_SUPPORT_RECON_BIT);
    c.extLdAllowedOps = Bit(c.supportFlags, QX_CI_SUPPORT_EXT_LD_OPS_BIT);
    // This bit and the next have a negative sense: a set bit means the operation is suppressed.
    c.hotSpareOpSuppressed = Bit(c.pdOpFlags, QX_CI_PD_OP_NO_BIT3_BIT);
    c.missingDriveOpsSuppressed = Bit(c.pdOpFlags, QX_CI_PD_OP_NO_BIT7_8_BIT);
    c.extMailbox = Bit(c.extMboxWord, QX_CI_EXT_MBOX_BIT);
    c.pcieTopology = Bit(c.topologyFlags, QX_CI_PCIE_TOPOLOGY_BIT);
    // Only bit 0 of this word counts, so a value of 2 reads as no battery. The word itself is not
    // kept.
    c.batteryPresent = Bit(r.U16(QX_CI_OFF_BBU_PRESENT), 0);

    c.volumesTotal = r.U16(QX_CI_OFF_LD_TOTAL);
    c.volumesDegraded = r.U16(QX_CI_OFF_LD_DEGRADED);
    c.volumesOffline = r.U16(QX_CI_OFF_LD_OFFLINE);
    c.drivesTotal = r.U16(QX_CI_OFF_PD_TOTAL);
    c.drivesCritical = r.U16(QX_CI_OFF_PD_CRITICAL);
    c.drivesFailed = r.U16(QX_CI_OFF_PD_FAILED);
    c.healthCounter = r.U16(QX_CI_OFF_COUNTER_1494);
    return c;
}

// The widths are minimums, so a bus above 0xFF prints in full. Three full 32-bit values need 8 + 1
// + 8 + 1 + 8 = 26 characters, which fits the buffer with its terminator.
std::string PciLocation::Text() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02x:%02x.%x", bus, device, function);
    return buf;
}

// Device is in bits 0 to 4, function in bits 5 to 7 and bus in everything above. For 0x523 that
// gives device 3, function 1 and bus 5, printed as "05:03.1". The usual PCI devfn byte has
// function below device, so its macros do not fit here.
PciLocation DecodePciLocation(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    PciLocation p;
    p.packed = r.U32(0);
    p.device = p.packed & 0x1F;
    p.function = (p.packed >> 5) & 0x7;
    p.bus = p.packed >> 8;
    return p;
}

PciInfo DecodePciInfo(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    return PciInfo{r.U16(0), r.U16(2), r.U32(80)};
}

// The texts lie back to back: 12 + 16 = 28, 28 + 12 = 40, 40 + 20 = 60. The driver version takes
// whatever follows offset 60.
DriverInfo DecodeDriverInfo(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    DriverInfo d;
    d.osName = r.Text(12, 16);
    d.osVersion = r.Text(28, 12);
    d.driverName = r.Text(40, 20);
    // The sizes are unsigned, so for a 40-byte record the plain subtraction would wrap to a huge
    // width; the test makes it 0.
    d.driverVersion = r.Text(60, rec.size() > 60 ? rec.size() - 60 : 0);
    return d;
}

namespace {
// Keeps the number visible for values without a name: 5 becomes "unknown (0x05)", and larger
// values use as many digits as they need.
std::string Unknown(uint32_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "unknown (0x%02X)", v);
    return buf;
}
}  // namespace

std::string PdStateName(uint16_t s) {
    switch (s) {
        case QX_PD_STATE_UNCONFIGURED_GOOD: return "unconfigured-good";
        case QX_PD_STATE_UNCONFIGURED_BAD: return "unconfigured-bad";
        case QX_PD_STATE_HOT_SPARE: return "hot-spare";
        case QX_PD_STATE_OFFLINE: return "offline";
        case QX_PD_STATE_FAILED: return "failed";
        case QX_PD_STATE_REBUILD: return "rebuild";
        case QX_PD_STATE_ONLINE: return "online";
        default: return Unknown(s);
    }
}

// Unlike the state names, the fallback leaves out the code, so all unlisted codes share one text.
std::string PdInterfaceName(uint8_t i) {
    switch (i) {
        case QX_PD_INTF_SAS: return "SAS";
        case QX_PD_INTF_SATA: return "SATA";
        case QX_PD_INTF_NVME: return "NVMe";
        default: return "unknown";
    }
}

std::string LdStateName(uint8_t s) {
    switch (s) {
        case QX_LD_STATE_OFFLINE: return "offline";
        case QX_LD_STATE_PARTIALLY_DEGRADED: return "partially-degraded";
        case QX_LD_STATE_DEGRADED: return "degraded";
        case QX_LD_STATE_OPTIMAL: return "optimal";
        default: return Unknown(s);
    }
}

std::string BbuTypeName(uint8_t t) {
    switch (t) {
        case 0: return "none";
        case 1: return "lithium-ion pack";
        case 2: return "capacitor module";
        default: return Unknown(t);
    }
}

PdList DecodePdList(std::span<const uint8_t> rec) {
    // Entries past the bytes the record says are in use are not entries,
    // whatever the count says; 0 there means the firmware does not say.
    const uint32_t inUse = ByteReader(rec).U32(QX_PD_LIST_OFF_SIZE);
    // The size in use can shorten the view but never extend it. With 1000 bytes received, 200 in
    // use limits reading to 200, while 0 or 5000 leaves all 1000.
    ByteReader r(inUse != 0 && inUse < rec.size() ? rec.first(inUse) : rec);
    PdList out;
    out.received = rec.size();
    // This tests the shortened view, so a size in use smaller than the header also sets
    // headerShort, although received still counts all the bytes that came back.
    out.headerShort = !r.Fits(0, QX_PD_LIST_OFF_ENTRIES);
    out.claimedCount = r.U32(QX_PD_LIST_OFF_COUNT);
    size_t n = r.EntriesThatFit(QX_PD_LIST_OFF_ENTRIES, QX_PD_LIST_ENTRY_SIZE, out.claimedCount, QX_PD_LIST_MAX);
    for (size_t i = 0; i < n; ++i) {
        // e is the start of entry i, and the entry offsets below are relative to it.
        size_t e = QX_PD_LIST_OFF_ENTRIES + QX_PD_LIST_ENTRY_SIZE * i;
        PdListEntry d;
        d.deviceId = r.U16(e + QX_PD_LIST_E_OFF_DEVICE_ID);
        d.enclDeviceId = r.U16(e + QX_PD_LIST_E_OFF_ENCL_ID);
        d.slot = r.U8(e + QX_PD_LIST_E_OFF_SLOT);
        d.interface = r.U8(e + QX_PD_LIST_E_OFF_INTERFACE);
        d.seqNum = r.U16(e + QX_PD_LIST_E_OFF_SEQ_NUM);
        d.sasAddress0 = r.U64(e + QX_PD_LIST_E_OFF_SAS_ADDR0);
        d.sasAddress1 = r.U64(e + QX_PD_LIST_E_OFF_SAS_ADDR1);
        out.drives.push_back(d);
    }
    // A short header counts as truncated by itself, because the claimed count cannot then show
    // whether entries are lacking.
    out.truncated = out.headerShort || out.claimedCount > n;
    std::map<uint16_t, size_t> seen;
    std::map<std::pair<uint16_t, uint8_t>, uint16_t> slots;
    for (const PdListEntry& d : out.drives) {
        // Testing for exactly 2 reports an id once, however many more times it is listed.
        if (++seen[d.deviceId] == 2) {
            out.contradictions.push_back("device id " + std::to_string(d.deviceId) + " is listed more than once");
            out.doubtful.insert(d.deviceId);
        }
        // Drives outside an enclosure have no place to clash over. The duplicate id test stands
        // above this line so that it covers them too.
        if (d.enclDeviceId == 0xFFFF) continue;
        // emplace keeps the first drive seen in a slot, and later ones are compared with that one.
        // Ids 10, 11 and 12 in one slot give the pairs 10 and 11, then 10 and 12.
        auto [at, fresh] = slots.emplace(std::make_pair(d.enclDeviceId, d.slot), d.deviceId);
        // The same id twice in the same slot is no slot clash; the duplicate id test has already
        // reported it.
        if (!fresh && at->second != d.deviceId) {
            out.contradictions.push_back("drives " + std::to_string(at->second) + " and " + std::to_string(d.deviceId) +
                                         " are both listed in slot " + std::to_string(d.enclDeviceId) + ":" +
                                         std::to_string(d.slot));
            out.doubtful.insert(at->second);
            out.doubtful.insert(d.deviceId);
        }
    }
    return out;
}

// Works like DecodePdList, except that no size in use is consulted: the whole of rec is read. The
// only check between entries is for repeated target ids.
LdList DecodeLdList(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    LdList out;
    out.received = rec.size();
    out.headerShort = !r.Fits(0, QX_LD_LIST_OFF_ENTRIES);
    out.claimedCount = r.U32(QX_LD_LIST_OFF_COUNT);
    size_t n = r.EntriesThatFit(QX_LD_LIST_OFF_ENTRIES, QX_LD_LIST_ENTRY_SIZE, out.claimedCount, QX_LD_LIST_MAX);
    for (size_t i = 0; i < n; ++i) {
        size_t e = QX_LD_LIST_OFF_ENTRIES + QX_LD_LIST_ENTRY_SIZE * i;
        LdListEntry v;
        v.targetId = r.U8(e + QX_LD_LIST_E_OFF_TARGET_ID);
        v.seqNum = r.U16(e + QX_LD_LIST_E_OFF_SEQ_NUM);
        v.state = r.U8(e + QX_LD_LIST_E_OFF_STATE);
        v.raidLevel = r.U8(e + QX_LD_LIST_E_OFF_RAID_LEVEL);
        v.sizeBlocks = r.U64(e + QX_LD_LIST_E_OFF_SIZE);
        out.volumes.push_back(v);
    }
    out.truncated = out.headerShort || out.claimedCount > n;
    std::map<uint8_t, size_t> seen;
    for (const LdListEntry& v : out.volumes)
        if (++seen[v.targetId] == 2) {
            out.contradictions.push_back("target id " + std::to_string(v.targetId) + " is listed more than once");
            out.doubtful.insert(v.targetId);
        }
    return out;
}

namespace {
// Callers pass values already turned into text, so equality means equal wording. A mismatch reads
// like "drive 12: the list says sequence number 3, its own record 4".
template <typename A, typename B>
void Differ(std::vector<std::string>& out, const std::string& what, const char* field, const A& listed, const B& own) {
    if (listed == own) return;
    out.push_back(what + ": the list says " + field + " " + listed + ", its own record " + own);
}
// Without an enclosure the slot is ignored, so two such places compare equal even if their slot
// bytes differ.
std::string Place(uint16_t encl, uint8_t slot) {
    return encl == 0xFFFF ? std::string("none") : std::to_string(encl) + ":" + std::to_string(slot);
}
}  // namespace

std::vector<std::string> CompareWithRecord(const PdListEntry& e, const PdInfo& p) {
    std::vector<std::string> out;
    // The object is named by the list's id, also when the record gives another; the first
    // comparison then shows both.
    const std::string what = "drive " + std::to_string(e.deviceId);
    Differ(out, what, "device id", std::to_string(e.deviceId), std::to_string(p.deviceId));
    Differ(out, what, "sequence number", std::to_string(e.seqNum), std::to_string(p.seqNum));
    Differ(out, what, "enclosure slot", Place(e.enclDeviceId, e.slot), Place(p.enclDeviceId, p.slot));
    Differ(out, what, "interface", PdInterfaceName(e.interface), PdInterfaceName(p.interface));
    return out;
}

std::vector<std::string> CompareWithRecord(const LdListEntry& e, const LdInfo& l) {
    std::vector<std::string> out;
    const std::string what = "volume " + std::to_string(e.targetId);
    Differ(out, what, "target id", std::to_string(e.targetId), std::to_string(l.targetId));
    Differ(out, what, "sequence number", std::to_string(e.seqNum), std::to_string(l.seqNum));
    Differ(out, what, "RAID level", std::to_string(e.raidLevel), std::to_string(l.raidLevel));
    return out;
}

PdInfo DecodePdInfo(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    PdInfo p;
    p.deviceId = r.U16(QX_PD_INFO_OFF_DEVICE_ID);
    p.seqNum = r.U16(QX_PD_INFO_OFF_SEQ_NUM);
    p.slot = r.U8(QX_PD_INFO_OFF_SLOT);
    p.vendor = r.Text(QX_PD_INFO_OFF_VENDOR, QX_PD_INFO_LEN_VENDOR);
    p.product = r.Text(QX_PD_INFO_OFF_PRODUCT, QX_PD_INFO_LEN_PRODUCT);
    p.revision = r.Text(QX_PD_INFO_OFF_REVISION, QX_PD_INFO_LEN_REVISION);
    p.serial = r.Text(QX_PD_INFO_OFF_SERIAL, QX_PD_INFO_LEN_SERIAL);
    p.mediaErrors = r.U32(QX_PD_INFO_OFF_MEDIA_ERRORS);
    p.otherErrors = r.U32(QX_PD_INFO_OFF_OTHER_ERRORS);
    p.predictiveFailures = r.U32(QX_PD_INFO_OFF_PRED_FAILS);
    p.foreign = r.U8(QX_PD_INFO_OFF_FOREIGN) != 0;
    p.fwState = r.U16(QX_PD_INFO_OFF_FW_STATE);
    p.interface = r.U8(QX_PD_INFO_OFF_INTERFACE);
    // Only the value 1 means solid state; every other media type reads as false.
    p.solidState = r.U8(QX_PD_INFO_OFF_MEDIA_TYPE) == 1;
    p.temperatureC = r.U16(QX_PD_INFO_OFF_TEMPERATURE);
    p.sasAddress0 = r.U64(QX_PD_INFO_OFF_SAS_ADDR0);
    p.sasAddress1 = r.U64(QX_PD_INFO_OFF_SAS_ADDR1);
    p.rawSize = r.U64(QX_PD_INFO_OFF_RAW_SIZE);
    p.nonCoercedSize = r.U64(QX_PD_INFO_OFF_NONCOERCED);
    p.coercedSize = r.U64(QX_PD_INFO_OFF_COERCED_SIZE);
    p.enclDeviceId = r.U16(QX_PD_INFO_OFF_ENCL_ID);
    p.notADisk = r.U8(QX_PD_INFO_OFF_NOT_A_DISK) != 0;
    p.blockSize = r.U16(QX_PD_INFO_OFF_BLOCK_SIZE);
    // A caller multiplying a block count by this size would otherwise get 0 bytes. The physical
    // block size has no such fallback and may stay 0.
    if (p.blockSize == 0) p.blockSize = 512;
    p.physicalBlockSize = r.U16(QX_PD_INFO_OFF_PHYS_BLOCK);
    return p;
}

LdInfo DecodeLdInfo(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    LdInfo l;
    l.targetId = r.U8(QX_LD_INFO_OFF_TARGET_ID);
    l.seqNum = r.U16(QX_LD_INFO_OFF_SEQ_NUM);
    l.sizeBlocks = r.U64(QX_LD_INFO_OFF_SIZE);
    l.kind = r.U8(QX_LD_INFO_OFF_KIND);
    l.raidLevel = r.U8(QX_LD_INFO_OFF_RAID_LEVEL);
    l.stripeExp = r.U8(QX_LD_INFO_OFF_STRIPE_EXP);
    l.drivesPerSpan = r.U8(QX_LD_INFO_OFF_DRIVES_PER_SPAN);
    l.spanCount = r.U8(QX_LD_INFO_OFF_SPAN_COUNT);
    l.state = r.U8(QX_LD_INFO_OFF_STATE);
    l.hidden = Bit(r.U8(QX_LD_INFO_OFF_ACCESS), QX_LD_INFO_ACCESS_HIDDEN_BIT);
    l.notPresented = Bit(r.U8(QX_LD_INFO_OFF_FLAGS_303), 0);
    l.name = r.Text(QX_LD_INFO_OFF_NAME, QX_LD_INFO_LEN_NAME);
    l.memberCountClaimed = r.U16(QX_LD_INFO_OFF_MEMBER_COUNT);
    // The 2 is the width of one device id and has to match the U16 reads and the step in the loop.
    // There is no truncated flag here; comparing memberCountClaimed with members.size() shows a
    // shortfall.
    size_t n = r.EntriesThatFit(QX_LD_INFO_OFF_MEMBERS, 2, l.memberCountClaimed, QX_LD_INFO_MEMBERS_MAX);
    for (size_t i = 0; i < n; ++i) l.members.push_back(r.U16(QX_LD_INFO_OFF_MEMBERS + 2 * i));
    l.activity = r.U32(QX_LD_INFO_OFF_ACTIVITY);
    // The activity bits are independent, so several can be true at once, while the record has one
    // progress value that does not say which of them it belongs to.
    l.checkActive = Bit(l.activity, QX_LD_ACT_CHECK_BIT);
    l.bgiActive = Bit(l.activity, QX_LD_ACT_BGI_BIT);
    l.initActive = Bit(l.activity, QX_LD_ACT_INIT_BIT);
    l.reconActive = Bit(l.activity, QX_LD_ACT_RECON_BIT);
    l.progressPerMille = r.U16(QX_LD_INFO_OFF_PROGRESS);
    std::span<const uint8_t> vpd83 = r.Field(QX_LD_INFO_OFF_VPD83, QX_LD_INFO_LEN_VPD83);
    // A span does not own its bytes, so they are copied for LdInfo to outlive the record buffer.
    l.vpd83.assign(vpd83.begin(), vpd83.end());
    return l;
}

BbuStatus DecodeBbuStatus(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    BbuStatus b;
    b.type = r.U8(QX_BBU_OFF_TYPE);
    b.voltageMv = r.U16(QX_BBU_OFF_VOLTAGE_MV);
    // The raw 16 bits are reinterpreted as signed: 0xFF38 becomes -200, a discharge of 200 mA.
    // Without the cast to int16_t the intent of the sign would be hidden in the assignment.
    b.currentMa = static_cast<int16_t>(r.U16(QX_BBU_OFF_CURRENT_MA));
    b.temperatureC = r.U16(QX_BBU_OFF_TEMPERATURE_C);
    b.status = r.U32(QX_BBU_OFF_STATUS);
    b.charging = Bit(b.status, QX_BBU_STATUS_CHARGING_BIT);
    b.discharging = Bit(b.status, QX_BBU_STATUS_DISCHARGING_BIT);
    b.replace = Bit(b.status, QX_BBU_STATUS_REPLACE_BIT);
    b.chargePct = r.U8(QX_BBU_OFF_CHARGE_PCT);
    b.capacityMah = r.U16(QX_BBU_OFF_CAPACITY_MAH);
    b.remainingMah = r.U16(QX_BBU_OFF_REMAINING_MAH);
    b.cycleCount = r.U16(QX_BBU_OFF_CYCLE_COUNT);
    b.name = r.Text(QX_BBU_OFF_NAME, QX_BBU_LEN_NAME);
    b.serial = r.Text(QX_BBU_OFF_SERIAL, QX_BBU_LEN_SERIAL);
    return b;
}

}  // namespace qxctl

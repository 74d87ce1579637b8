#include "records.h"

#include <cstdio>
#include <cstring>

#include "bytes.h"

namespace qxctl {

CtrlList DecodeCtrlList(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    CtrlList out;
    out.claimedCount = r.U16(0);
    size_t n = r.EntriesThatFit(4, 4, out.claimedCount, 64);
    for (size_t i = 0; i < n; ++i) out.numbers.push_back(r.U32(4 + 4 * i) & 0x00FFFFFFu);
    return out;
}

VersionShort DecodeVersionShort(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    return VersionShort{r.Text(0, 7), r.Text(7, 8)};
}

LibVersion DecodeLibVersion(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    LibVersion out;
    for (size_t i = 0; i < 7; ++i) {
        out.fields.push_back(r.Text(4 * i, 4));
        out.joined += out.fields.back();
    }
    return out;
}

LibParams DecodeLibParams(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    LibParams p;
    p.debugLevel = r.U8(0);
    p.flags = r.U8(1);
    p.overwrite = (p.flags & 0x01) != 0;
    p.oobPollInterval = r.U8(2);
    p.oobMaxWriteSize = r.U8(3);
    p.oobMaxReadSize = r.U8(4);
    p.oobMaxReadWriteSize = r.U8(5);
    p.logDir = r.Text(kParamLogDirOffset, kParamLogDirWidth);
    p.disableLog = r.U8(kParamDisableLogOffset);
    return p;
}

std::optional<std::string> ApplyParamChanges(std::span<uint8_t> block, const ParamChanges& c) {
    if (block.size() <= kParamDisableLogOffset) return "parameter block too short";
    if (c.logDir) {
        if (c.logDir->size() >= kParamLogDirWidth)
            return "log directory longer than " + std::to_string(kParamLogDirWidth - 1) + " characters";
        if (c.logDir->find('\0') != std::string::npos) return "log directory contains a NUL character";
    }
    if (c.debugLevel) block[0] = *c.debugLevel;
    if (c.overwrite) block[1] = static_cast<uint8_t>(*c.overwrite ? (block[1] | 0x01) : (block[1] & ~0x01));
    if (c.logDir) {
        std::memset(block.data() + kParamLogDirOffset, 0, kParamLogDirWidth);
        std::memcpy(block.data() + kParamLogDirOffset, c.logDir->data(), c.logDir->size());
    }
    if (c.disableLog) block[kParamDisableLogOffset] = *c.disableLog;
    return std::nullopt;
}

CtrlInfo DecodeCtrlInfo(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    CtrlInfo c;
    c.imageCountClaimed = r.U32(kImageCountOffset);
    size_t n = r.EntriesThatFit(kImageTableOffset, kImageEntrySize, c.imageCountClaimed, SIZE_MAX);
    for (size_t i = 0; i < n; ++i) {
        size_t e = kImageTableOffset + i * kImageEntrySize;
        c.images.push_back({r.Text(e, kImageNameWidth), r.Text(e + kImageVersionOffset, kImageVersionWidth)});
    }
    for (const auto& img : c.images)
        if (img.name == "APP") {
            c.firmwareVersion = img.version;
            break;
        }
    if (c.firmwareVersion.empty() && !c.images.empty()) c.firmwareVersion = c.images.front().version;

    c.capsWord1504 = r.U32(1504);
    c.supportFlags = r.U32(1508);
    c.pdOpFlags = r.U32(1516);
    c.word2024 = r.U32(2024);
    c.byte2120 = r.U8(2120);
    c.maxLdsPerArray = r.U8(1928);
    c.supportEnclEnumeration = (c.capsWord1504 >> 21) & 1;
    c.viewSupport = (c.capsWord1504 >> 30) & 1;
    c.generatedReconstruction = (c.supportFlags >> 5) & 1;
    c.extLdAllowedOps = (c.supportFlags >> 25) & 1;
    c.suppressPdBit3 = (c.pdOpFlags >> 4) & 1;
    c.suppressPdBits7And8 = (c.pdOpFlags >> 5) & 1;
    c.extMailbox = (c.word2024 >> 5) & 1;
    c.pcieTopology = (c.byte2120 >> 4) & 1;
    c.batteryPresent = r.U16(1456) & 1;
    c.drivesTotal = r.U16(1472);
    c.drivesSubsetA = r.U16(1474);
    c.drivesSubsetB = r.U16(1476);
    c.volumesTotal = r.U16(1480);
    c.volumesSubsetA = r.U16(1482);
    c.volumesSubsetB = r.U16(1484);
    c.counter1494 = r.U16(1494);
    return c;
}

std::string PciLocation::Text() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02x:%02x.%x", bus, device, function);
    return buf;
}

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

DriverInfo DecodeDriverInfo(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    DriverInfo d;
    d.osName = r.Text(12, 16);
    d.osVersion = r.Text(28, 12);
    d.driverName = r.Text(40, 20);
    d.driverVersion = r.Text(60, rec.size() > 60 ? rec.size() - 60 : 0);
    return d;
}

PdList DecodePdList(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    PdList out;
    out.claimedCount = r.U32(4);
    size_t n = r.EntriesThatFit(8, 24, out.claimedCount, kMaxListedDrives);
    for (size_t i = 0; i < n; ++i) {
        size_t e = 8 + 24 * i;
        out.drives.push_back({r.U16(e), r.U64(e + 8), r.U64(e + 16)});
    }
    return out;
}

LdList DecodeLdList(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    LdList out;
    out.claimedCount = r.U32(0);
    size_t n = r.EntriesThatFit(8, 16, out.claimedCount, kMaxListedVolumes);
    for (size_t i = 0; i < n; ++i) out.volumes.push_back({r.U8(8 + 16 * i)});
    return out;
}

PdInfo DecodePdInfo(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    PdInfo p;
    p.deviceId = r.U16(0);
    p.fwState = r.U16(184);
    p.sasAddress = r.U64(200);
    p.coercedSize = r.U64(248);
    p.enclDeviceId = r.U16(256);
    p.userDataBlockSize = r.U16(404);
    return p;
}

LdInfo DecodeLdInfo(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    LdInfo l;
    l.raidLevel = r.U8(32);
    l.spanCount = r.U8(37);
    l.ldState = r.U8(38);
    l.ldActivity = r.U32(264);
    for (size_t i = 0; i < 64 && r.Fits(304 + i, 1); ++i) l.vpd83.push_back(r.U8(304 + i));
    return l;
}

BbuStatus DecodeBbuStatus(std::span<const uint8_t> rec) {
    ByteReader r(rec);
    BbuStatus b;
    b.stateWord = r.U32(8);
    b.state = static_cast<uint8_t>(b.stateWord & 0x7);
    return b;
}

}  // namespace qxctl

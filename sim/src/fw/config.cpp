// Configuration changes: adding arrays, volumes and hot spares described by a
// configuration record, clearing the configuration, and the foreign
// configuration reads.
//
// The record a caller sends has the layout the firmware reports (VX_CONFIG),
// and it only ever adds: its arrays are new arrays of unconfigured-good
// drives, its volumes lie on those arrays, its spares are unconfigured-good
// drives that become global hot spares. Clearing is 0x04030000's job.
#include <algorithm>
#include <cstring>
#include <set>

#include "fw_util.h"

namespace qx::sim {
namespace {

// Drives per span the level allows, as a scenario allows them.
bool DrivesFitLevel(uint8_t level, size_t perSpan) {
    return perSpan >= MinDrivesPerSpan(level) && perSpan <= QX_ARRAY_MEMBERS_MAX;
}

struct NewArray {
    std::vector<uint16_t> ids;
    uint64_t driveSize = UINT64_MAX;
    uint64_t used = 0;
    unsigned volumes = 0;
};

// A drive the record may claim: present, current and unconfigured good.
uint8_t Claimable(const Population& m, uint16_t id, uint16_t seq, std::set<uint16_t>& claimed,
                  const Drive** out) {
    if (!claimed.insert(id).second) return kStatusInvalidParameter;  // named twice in the record
    const Drive* d = m.FindDrive(id);
    if (!d) return kStatusNotFound;
    if (d->seqNum != seq) return kStatusSeqMismatch;
    if (d->state != QX_PD_STATE_UNCONFIGURED_GOOD || d->foreign) return kStatusDriveInUse;
    *out = d;
    return kStatusOk;
}

// Validates the whole record before anything changes, so that a refused
// record leaves the configuration as it was.
DcmdResult SetConfig(DcmdCall& c) {
    if (!c.ToController()) return {kStatusInvalidParameter, 0};
    const std::span<const uint8_t> d = c.data;
    if (d.size() < 16) return {kStatusInvalidParameter, 0};
    const uint32_t size = Get32(d, QX_CFG_OFF_SIZE);
    const uint16_t arrayCount = Get16(d, QX_CFG_OFF_ARRAY_COUNT);
    const uint16_t ldCount = Get16(d, QX_CFG_OFF_LD_COUNT);
    const uint16_t spareCount = Get16(d, QX_CFG_OFF_SPARE_COUNT);
    if (Get16(d, QX_CFG_OFF_ARRAY_REC_SIZE) != QX_CFG_ARRAY_SIZE || Get16(d, QX_CFG_OFF_LD_REC_SIZE) != QX_CFG_LD_SIZE ||
        Get16(d, QX_CFG_OFF_SPARE_REC_SIZE) != QX_CFG_SPARE_SIZE)
        return {kStatusInvalidParameter, 0};
    // A record without entries may end after the 16 bytes that hold the counts.
    const bool empty = arrayCount == 0 && ldCount == 0 && spareCount == 0;
    const uint64_t need = empty ? 16
                                : QX_CFG_HEADER_SIZE + uint64_t{arrayCount} * QX_CFG_ARRAY_SIZE +
                                      uint64_t{ldCount} * QX_CFG_LD_SIZE + uint64_t{spareCount} * QX_CFG_SPARE_SIZE;
    if (need > d.size() || size < need || size > d.size()) return {kStatusInvalidParameter, 0};
    if (empty) return {kStatusOk, static_cast<uint32_t>(need)};

    const Population& m = fw::Read(c);
    std::set<uint16_t> claimed;
    std::vector<NewArray> arrays(arrayCount);
    for (size_t i = 0; i < arrayCount; ++i) {
        const size_t at = QX_CFG_HEADER_SIZE + i * QX_CFG_ARRAY_SIZE;
        const uint8_t n = Get8(d, at + QX_ARRAY_OFF_DRIVE_COUNT);
        if (n == 0 || n > QX_ARRAY_MEMBERS_MAX) return {kStatusInvalidParameter, 0};
        for (size_t j = 0; j < n; ++j) {
            const size_t s = at + QX_ARRAY_OFF_MEMBERS + j * QX_ARRAY_MEMBER_SIZE;
            const Drive* drive = nullptr;
            if (uint8_t st = Claimable(m, Get16(d, s + QX_MEMBER_OFF_DEVICE_ID), Get16(d, s + QX_MEMBER_OFF_SEQ_NUM),
                                       claimed, &drive))
                return {st, 0};
            arrays[i].ids.push_back(drive->deviceId);
            // The firmware works out the space each member gives; the
            // record's own arrayDriveSize is not trusted.
            arrays[i].driveSize = std::min(arrays[i].driveSize, drive->CoercedSize());
        }
    }

    const uint8_t perArray = c.fw.VolumesPerArray();
    std::set<uint8_t> targets;
    std::vector<Volume> volumes;
    const size_t ldBase = QX_CFG_HEADER_SIZE + size_t{arrayCount} * QX_CFG_ARRAY_SIZE;
    for (size_t k = 0; k < ldCount; ++k) {
        const size_t at = ldBase + k * QX_CFG_LD_SIZE;
        Volume v;
        v.targetId = Get8(d, at + QX_LDCFG_OFF_TARGET_ID);
        if (m.FindVolume(v.targetId) || !targets.insert(v.targetId).second) return {kStatusTargetInUse, 0};
        v.raidLevel = Get8(d, at + QX_LDCFG_OFF_RAID_LEVEL);
        if (!SupportedRaidLevel(v.raidLevel)) return {kStatusInvalidParameter, 0};
        v.stripeSizeExp = Get8(d, at + QX_LDCFG_OFF_STRIPE_EXP);
        v.spanCount = Get8(d, at + QX_LDCFG_OFF_SPAN_COUNT);
        if (v.stripeSizeExp > 31 || v.spanCount == 0 || v.spanCount > QX_LDCFG_SPANS_MAX)
            return {kStatusInvalidParameter, 0};
        v.sscd = Get8(d, at + QX_LDCFG_OFF_IS_SSCD) != 0;
        const char* name = reinterpret_cast<const char*>(d.data() + at + QX_LDCFG_OFF_NAME);
        v.name.assign(name, strnlen(name, QX_LDCFG_LEN_NAME));
        std::set<uint16_t> used;
        size_t perSpan = 0;
        for (size_t s = 0; s < v.spanCount; ++s) {
            const size_t sp = at + QX_LDCFG_OFF_SPANS + s * QX_SPAN_SIZE;
            const uint64_t start = Get64(d, sp + QX_SPAN_OFF_START);
            const uint64_t blocks = Get64(d, sp + QX_SPAN_OFF_BLOCKS);
            const uint16_t ref = Get16(d, sp + QX_SPAN_OFF_ARRAY_REF);
            if (ref >= arrayCount || !used.insert(ref).second) return {kStatusInvalidParameter, 0};
            NewArray& a = arrays[ref];
            // Spans of one volume are alike: as many drives, as many blocks.
            if (s == 0) {
                v.blocksPerDrive = blocks;
                perSpan = a.ids.size();
            }
            if (blocks == 0 || blocks != v.blocksPerDrive || a.ids.size() != perSpan)
                return {kStatusInvalidParameter, 0};
            // Volumes fill an array from its start, one after the other.
            if (start != a.used || blocks > a.driveSize - a.used) return {kStatusInvalidParameter, 0};
            if (++a.volumes > perArray) return {kStatusInvalidParameter, 0};
            a.used += blocks;
            v.extents.push_back({start, blocks});
            v.drives.insert(v.drives.end(), a.ids.begin(), a.ids.end());
        }
        if (!DrivesFitLevel(v.raidLevel, perSpan)) return {kStatusInvalidParameter, 0};
        volumes.push_back(std::move(v));
    }
    for (const NewArray& a : arrays)
        if (a.volumes == 0) return {kStatusInvalidParameter, 0};  // arrays exist only under volumes here

    std::vector<uint16_t> spares;
    const size_t spBase = ldBase + size_t{ldCount} * QX_CFG_LD_SIZE;
    for (size_t s = 0; s < spareCount; ++s) {
        const size_t at = spBase + s * QX_CFG_SPARE_SIZE;
        const uint8_t flags = Get8(d, at + QX_SPARE_OFF_FLAGS);
        if (!(flags & 0x01) || (flags & 0x02)) return {kStatusInvalidParameter, 0};  // global spares only
        const Drive* drive = nullptr;
        if (uint8_t st = Claimable(m, Get16(d, at + QX_SPARE_OFF_DEVICE_ID), Get16(d, at + QX_SPARE_OFF_SEQ_NUM),
                                   claimed, &drive))
            return {st, 0};
        spares.push_back(drive->deviceId);
    }

    Population& w = c.fw.Model();
    for (const NewArray& a : arrays)
        for (uint16_t id : a.ids) w.FindDrive(id)->state = QX_PD_STATE_ONLINE;
    for (uint16_t id : spares) w.FindDrive(id)->state = QX_PD_STATE_HOT_SPARE;
    w.volumes.insert(w.volumes.end(), volumes.begin(), volumes.end());
    return {kStatusOk, size};
}

// Mailbox byte 0 bit 0: keep the hot spares.
DcmdResult ClearConfig(DcmdCall& c) {
    Population& m = c.fw.Model();
    const bool keepSpares = (c.mbox[0] >> QX_CFG_CLEAR_KEEP_SPARES_BIT) & 1;
    for (const Volume& v : m.volumes)
        for (uint16_t id : v.drives)
            if (Drive* d = m.FindDrive(id)) fw::ReleaseDrive(*d);
    m.volumes.clear();
    if (!keepSpares)
        for (Drive& d : m.drives)
            if (d.state == QX_PD_STATE_HOT_SPARE) d.state = QX_PD_STATE_UNCONFIGURED_GOOD;
    return {kStatusOk, 0};
}

DcmdResult ForeignSummary(DcmdCall& c) { return AnswerRead(c, fw::Read(c).ForeignSummary()); }

// Mailbox byte 0: the foreign configuration's index.
DcmdResult ForeignIndexed(DcmdCall& c, std::vector<uint8_t> (Population::*record)(size_t) const) {
    if (!c.FromController()) return {kStatusInvalidParameter, 0};
    const std::vector<uint8_t> r = (fw::Read(c).*record)(c.mbox[0]);
    if (r.empty()) return {kStatusNotFound, 0};
    return AnswerRead(c, r);
}

const DcmdRegistration kSet{QX_OP_CONFIG_SET, SetConfig};
const DcmdRegistration kClear{QX_OP_CONFIG_CLEAR, ClearConfig};
const DcmdRegistration kForeignSummary{QX_OP_FOREIGN_SUMMARY, ForeignSummary};
const DcmdRegistration kForeignConfig{QX_OP_FOREIGN_CONFIG,
                                      [](DcmdCall& c) { return ForeignIndexed(c, &Population::ForeignConfig); }};
const DcmdRegistration kForeignDrives{QX_OP_FOREIGN_DRIVES,
                                      [](DcmdCall& c) { return ForeignIndexed(c, &Population::ForeignDriveList); }};

}  // namespace
}  // namespace qx::sim

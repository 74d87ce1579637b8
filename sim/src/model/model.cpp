// Records generated from the population.
#include <algorithm>
#include <array>
#include <unordered_map>

#include "qxsim/model.h"
#include "qxsim/wire.h"

namespace qx::sim {

namespace {

// Every other state, rebuilding included, counts as down when a volume's state is worked out.
bool Online(uint16_t state) { return state == QX_PD_STATE_ONLINE; }

constexpr uint64_t kGiBBlocks = 2 * 1024 * 1024;  // 1 GiB of 512-byte blocks

}  // namespace

// A size set explicitly wins. Otherwise the raw size is rounded down to whole GiB, counted in the
// drive's own blocks: with 4096-byte blocks a GiB is 262144 blocks, so 1000000 raw blocks become
// 786432. A drive below 1 GiB comes out as 0, and a block size of 0 is read as 512.
uint64_t Drive::CoercedSize() const {
    if (coercedSize) return coercedSize;
    uint64_t perGiB = kGiBBlocks * 512 / (blockSize ? blockSize : 512);
    return rawSize / perGiB * perGiB;
}

namespace {

using Slot = DerivedCache::Slot;

// Device id -> position of the first drive with it; target id -> position of
// the first volume with it (-1: none).
using DriveIndex = std::unordered_map<uint16_t, uint32_t>;
using VolumeIndex = std::array<int32_t, 256>;

}  // namespace

Drive* Population::FindDrive(uint16_t id) {
    for (auto& d : drives)
        if (d.deviceId == id) return &d;
    return nullptr;
}
const Drive* Population::FindDrive(uint16_t id) const {
    const auto index = derived_.IfKept<DriveIndex>(Slot::DriveIndex, 0, [this] {
        DriveIndex ix;
        ix.reserve(drives.size());
        for (size_t i = 0; i < drives.size(); ++i) ix.emplace(drives[i].deviceId, static_cast<uint32_t>(i));
        return ix;
    });
    if (!index) return const_cast<Population*>(this)->FindDrive(id);
    const auto it = index->find(id);
    return it == index->end() ? nullptr : &drives[it->second];
}
Volume* Population::FindVolume(uint8_t id) {
    for (auto& v : volumes)
        if (v.targetId == id) return &v;
    return nullptr;
}
const Volume* Population::FindVolume(uint8_t id) const {
    const auto index = derived_.IfKept<VolumeIndex>(Slot::VolumeIndex, 0, [this] {
        VolumeIndex ix;
        ix.fill(-1);
        for (size_t i = volumes.size(); i-- > 0;) ix[volumes[i].targetId] = static_cast<int32_t>(i);
        return ix;
    });
    if (!index) return const_cast<Population*>(this)->FindVolume(id);
    return (*index)[id] < 0 ? nullptr : &volumes[static_cast<size_t>((*index)[id])];
}
const Enclosure* Population::FindEnclosure(uint16_t id) const {
    for (const auto& e : enclosures)
        if (e.deviceId == id) return &e;
    return nullptr;
}

namespace {

// Holds the span count between 1 and what a configuration record can store, so callers may divide
// by it.
size_t SpanCount(const Volume& v) { return std::max<size_t>(1, std::min<size_t>(v.spanCount, QX_LDCFG_SPANS_MAX)); }

}  // namespace

ArrayLayout Population::Layout() const { return *SharedLayout(); }

std::shared_ptr<const ArrayLayout> Population::SharedLayout() const {
    return derived_.Get<ArrayLayout>(Slot::Layout, 0, [this] { return ComputeLayout(); });
}

ArrayLayout Population::ComputeLayout() const {
    ArrayLayout out;
    // Arrays by their member list: volumes on the same drives share one.
    std::map<std::vector<uint16_t>, uint16_t> arrayOf;
    // Placed extents first, whatever their volume's position, so that a
    // volume not placed yet never overlaps one that is.
    for (const auto& v : volumes) {
        const size_t spans = SpanCount(v);
        const size_t per = v.drives.size() / spans;
        if (per == 0) continue;
        const bool placed = v.extents.size() == spans;
        auto& mine = out.spans[v.targetId];
        for (size_t s = 0; s < spans; ++s) {
            std::vector<uint16_t> ids(v.drives.begin() + static_cast<long>(s * per),
                                      v.drives.begin() + static_cast<long>((s + 1) * per));
            ArrayLayout::Array* arr = nullptr;
            if (auto it = arrayOf.find(ids); it != arrayOf.end()) arr = &out.arrays[it->second];
            if (!arr) {
                ArrayLayout::Array a;
                a.ref = static_cast<uint16_t>(out.arrays.size());
                a.driveSize = UINT64_MAX;
                for (uint16_t id : ids) {
                    const Drive* d = FindDrive(id);
                    ArrayLayout::Member m{id, 0, 0};
                    if (d) {
                        m.seqNum = d->seqNum;
                        m.state = d->state;
                        a.driveSize = std::min(a.driveSize, d->CoercedSize());
                    } else {
                        m = {0xFFFF, 0, 0};  // a drive the array misses
                    }
                    a.members.push_back(m);
                }
                if (a.driveSize == UINT64_MAX) a.driveSize = 0;
                arrayOf.emplace(ids, a.ref);
                out.arrays.push_back(a);
                arr = &out.arrays.back();
            }
            ArrayLayout::Span sp;
            sp.arrayRef = arr->ref;
            if (placed) {
                sp.start = v.extents[s].start;
                sp.blocks = v.extents[s].blocks;
                const uint64_t end = sp.start + std::min(sp.blocks, UINT64_MAX - sp.start);
                arr->used = std::max(arr->used, end);
            }
            mine.push_back(sp);
        }
    }
    for (const auto& v : volumes) {
        const size_t spans = SpanCount(v);
        if (v.drives.size() / spans == 0 || v.extents.size() == spans) continue;
        for (ArrayLayout::Span& sp : out.spans[v.targetId]) {
            ArrayLayout::Array& arr = out.arrays[sp.arrayRef];
            sp.start = arr.used;
            const uint64_t left = arr.driveSize > arr.used ? arr.driveSize - arr.used : 0;
            sp.blocks = v.blocksPerDrive ? std::min(v.blocksPerDrive, left) : left;
            arr.used += sp.blocks;
        }
    }
    return out;
}

void Population::Place() {
    const ArrayLayout layout = ComputeLayout();
    for (auto& v : volumes) {
        auto it = layout.spans.find(v.targetId);
        if (it == layout.spans.end() || v.extents.size() == it->second.size()) continue;
        v.extents.clear();
        for (const auto& sp : it->second) v.extents.push_back({sp.start, sp.blocks});
    }
}

// A state set by hand wins over the drives. Otherwise each span is judged by itself, and the worst
// one decides.
uint8_t Population::VolumeState(const Volume& v) const {
    if (v.state) return *v.state;
    size_t spans = SpanCount(v);
    // Too few drives to fill the spans are treated as a single span. A volume without drives has
    // nothing down and comes out optimal.
    if (v.drives.size() < spans) spans = 1;
    const size_t per = v.drives.size() / spans;
    // The number of drives each span can lose and still serve data. Levels not listed below
    // tolerate none.
    size_t tolerated = 0;
    switch (v.raidLevel) {
        // A mirror of a single drive has no second copy to fall back on.
        case 1: tolerated = per > 1 ? 1 : 0; break;
        case 5: tolerated = 1; break;
        case 6: tolerated = 2; break;
        default: break;
    }
    bool degraded = false, partially = false;
    for (size_t s = 0; s < spans; ++s) {
        // Drives left over by an uneven split count with the last span.
        const size_t end = s + 1 == spans ? v.drives.size() : (s + 1) * per;
        size_t down = 0;
        for (size_t i = s * per; i < end; ++i) {
            const Drive* d = FindDrive(v.drives[i]);
            // A member that no longer exists counts as down, just like one that is not online.
            if (!d || !Online(d->state)) ++down;
        }
        // One span beyond its limit takes the whole volume offline, whatever the others look like.
        if (down > tolerated) return QX_LD_STATE_OFFLINE;
        if (down == 0) continue;
        // RAID 6 with one drive down still has redundancy left and is only partially degraded;
        // with two down it is degraded.
        if (v.raidLevel == 6 && down == 1)
            partially = true;
        else
            degraded = true;
    }
    if (degraded) return QX_LD_STATE_DEGRADED;
    if (partially) return QX_LD_STATE_PARTIALLY_DEGRADED;
    return QX_LD_STATE_OPTIMAL;
}

// Adds up the data capacity of all spans in blocks. The layout must come from Layout() on the same
// population, because array references index into it. A RAID 5 span over five drives with 1000
// blocks on each gives 4000.
uint64_t Population::VolumeSize(const Volume& v, const ArrayLayout& layout) const {
    auto it = layout.spans.find(v.targetId);
    if (it == layout.spans.end()) return 0;
    uint64_t total = 0;
    for (const auto& sp : it->second) {
        // Missing drives keep their place among the members, so losing one does not shrink the
        // volume.
        uint64_t n = layout.arrays[sp.arrayRef].members.size();
        uint64_t data = n;
        switch (v.raidLevel) {
            // Half the members hold data, rounded down but at least one: four give 2, while three
            // or one give 1.
            case 1: data = n / 2 ? n / 2 : 1; break;
            case 5: data = n > 1 ? n - 1 : 1; break;
            case 6: data = n > 2 ? n - 2 : 1; break;
            default: break;
        }
        uint64_t part = 0;
        // A total that does not fit is reported as the largest value rather than wrapped to a
        // small one.
        if (__builtin_mul_overflow(data, sp.blocks, &part) || __builtin_add_overflow(total, part, &total))
            return UINT64_MAX;
    }
    return total;
}

std::vector<uint8_t> Population::DriveList() const { return *SharedDriveList(); }
std::shared_ptr<const std::vector<uint8_t>> Population::SharedDriveList() const {
    return derived_.Get<std::vector<uint8_t>>(Slot::DriveList, 0, [this] { return ComputeDriveList(); });
}

std::vector<uint8_t> Population::ComputeDriveList() const {
    std::vector<uint8_t> r(QX_PD_LIST_SIZE, 0);
    const size_t n = std::min<size_t>(drives.size(), QX_PD_LIST_MAX);
    Put32(r, QX_PD_LIST_OFF_SIZE, static_cast<uint32_t>(QX_PD_LIST_OFF_ENTRIES + n * QX_PD_LIST_ENTRY_SIZE));
    Put32(r, QX_PD_LIST_OFF_COUNT, static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) {
        const Drive& d = drives[i];
        const size_t e = QX_PD_LIST_OFF_ENTRIES + i * QX_PD_LIST_ENTRY_SIZE;
        Put16(r, e + QX_PD_LIST_E_OFF_DEVICE_ID, d.deviceId);
        Put16(r, e + QX_PD_LIST_E_OFF_ENCL_ID, d.enclDeviceId);
        Put8(r, e + QX_PD_LIST_E_OFF_SLOT, d.slot);
        Put8(r, e + QX_PD_LIST_E_OFF_INTERFACE, d.interface);
        Put16(r, e + QX_PD_LIST_E_OFF_SEQ_NUM, d.seqNum);
        Put64(r, e + QX_PD_LIST_E_OFF_SAS_ADDR0, d.sasAddress[0]);
        Put64(r, e + QX_PD_LIST_E_OFF_SAS_ADDR1, d.sasAddress[1]);
    }
    return r;
}

// Fields that are not written here read as zero, since the buffer starts out cleared.
std::vector<uint8_t> Population::DriveInfo(const Drive& d) const {
    std::vector<uint8_t> r(QX_PD_INFO_SIZE, 0);
    Put16(r, QX_PD_INFO_OFF_DEVICE_ID, d.deviceId);
    Put16(r, QX_PD_INFO_OFF_SEQ_NUM, d.seqNum);
    Put8(r, QX_PD_INFO_OFF_SLOT, d.slot);
    PutPadded(r, QX_PD_INFO_OFF_VENDOR, QX_PD_INFO_LEN_VENDOR, d.vendor);
    PutPadded(r, QX_PD_INFO_OFF_PRODUCT, QX_PD_INFO_LEN_PRODUCT, d.product);
    PutPadded(r, QX_PD_INFO_OFF_REVISION, QX_PD_INFO_LEN_REVISION, d.revision);
    PutPadded(r, QX_PD_INFO_OFF_SERIAL, QX_PD_INFO_LEN_SERIAL, d.serial);
    Put32(r, QX_PD_INFO_OFF_MEDIA_ERRORS, d.mediaErrors);
    Put32(r, QX_PD_INFO_OFF_OTHER_ERRORS, d.otherErrors);
    Put32(r, QX_PD_INFO_OFF_PRED_FAILS, d.predictiveFailures);
    Put8(r, QX_PD_INFO_OFF_FOREIGN, d.foreign ? 1 : 0);
    Put16(r, QX_PD_INFO_OFF_FW_STATE, d.state);
    Put8(r, QX_PD_INFO_OFF_INTERFACE, d.interface);
    Put8(r, QX_PD_INFO_OFF_MEDIA_TYPE, d.mediaType);
    Put16(r, QX_PD_INFO_OFF_TEMPERATURE, d.temperature);
    Put64(r, QX_PD_INFO_OFF_SAS_ADDR0, d.sasAddress[0]);
    Put64(r, QX_PD_INFO_OFF_SAS_ADDR1, d.sasAddress[1]);
    Put64(r, QX_PD_INFO_OFF_RAW_SIZE, d.rawSize);
    Put64(r, QX_PD_INFO_OFF_NONCOERCED, d.rawSize);
    Put64(r, QX_PD_INFO_OFF_COERCED_SIZE, d.CoercedSize());
    Put16(r, QX_PD_INFO_OFF_ENCL_ID, d.enclDeviceId);
    Put8(r, QX_PD_INFO_OFF_NOT_A_DISK, d.notADisk ? 1 : 0);
    Put16(r, QX_PD_INFO_OFF_BLOCK_SIZE, d.blockSize);
    // Drives of media type 0 with blocks under 4096 bytes report 4096-byte physical blocks, so 512
    // is reported as 512 logical on 4096 physical. All others repeat their block size.
    Put16(r, QX_PD_INFO_OFF_PHYS_BLOCK, d.blockSize < 4096 && d.mediaType == 0 ? 4096 : d.blockSize);
    return r;
}

// Describes a switch in the record used for drives, with its handle as the device id. The
// not-a-disk flag tells the two apart; state and sizes stay zero.
std::vector<uint8_t> Population::SwitchInfo(const PcieSwitch& s) const {
    std::vector<uint8_t> r(QX_PD_INFO_SIZE, 0);
    Put16(r, QX_PD_INFO_OFF_DEVICE_ID, s.deviceHandle);
    Put16(r, QX_PD_INFO_OFF_SEQ_NUM, 1);
    PutPadded(r, QX_PD_INFO_OFF_VENDOR, QX_PD_INFO_LEN_VENDOR, s.vendor);
    PutPadded(r, QX_PD_INFO_OFF_PRODUCT, QX_PD_INFO_LEN_PRODUCT, s.product);
    PutPadded(r, QX_PD_INFO_OFF_REVISION, QX_PD_INFO_LEN_REVISION, s.revision);
    Put8(r, QX_PD_INFO_OFF_INTERFACE, QX_PD_INTF_NVME);
    Put64(r, QX_PD_INFO_OFF_SAS_ADDR0, s.sasAddress);
    Put16(r, QX_PD_INFO_OFF_ENCL_ID, kNoEnclosure);
    Put8(r, QX_PD_INFO_OFF_NOT_A_DISK, 1);
    return r;
}

std::vector<uint8_t> Population::VolumeList() const { return *SharedVolumeList(); }
std::shared_ptr<const std::vector<uint8_t>> Population::SharedVolumeList() const {
    return derived_.Get<std::vector<uint8_t>>(Slot::VolumeList, 0, [this] { return ComputeVolumeList(); });
}

std::vector<uint8_t> Population::ComputeVolumeList() const {
    std::vector<uint8_t> r(QX_LD_LIST_SIZE, 0);
    const auto shared = SharedLayout();
    const ArrayLayout& layout = *shared;
    const size_t n = std::min<size_t>(volumes.size(), QX_LD_LIST_MAX);
    Put32(r, QX_LD_LIST_OFF_COUNT, static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) {
        const Volume& v = volumes[i];
        const size_t e = QX_LD_LIST_OFF_ENTRIES + i * QX_LD_LIST_ENTRY_SIZE;
        Put8(r, e + QX_LD_LIST_E_OFF_TARGET_ID, v.targetId);
        Put16(r, e + QX_LD_LIST_E_OFF_SEQ_NUM, v.seqNum);
        Put8(r, e + QX_LD_LIST_E_OFF_STATE, VolumeState(v));
        Put8(r, e + QX_LD_LIST_E_OFF_RAID_LEVEL, v.raidLevel);
        Put64(r, e + QX_LD_LIST_E_OFF_SIZE, VolumeSize(v, layout));
    }
    return r;
}

namespace {

// Identification page as the host reads it from a volume or view: one NAA-6
// designator, binary, associated with the logical unit.
void PutIdentificationImage(std::span<uint8_t> r, size_t p, const std::array<uint8_t, 16>& naa) {
    // Bytes 0 and 6 of the page are not written, so the caller must pass a cleared buffer.
    Put8(r, p + 1, 0x83);
    Put8(r, p + 2, 0);        // big-endian page length: the designator's
    Put8(r, p + 3, 4 + 16);   // 4 header bytes and 16 NAA bytes
    Put8(r, p + 4, 0x01);     // binary
    Put8(r, p + 5, 0x03);     // NAA, associated with the logical unit
    Put8(r, p + 7, 16);
    PutBytes(r, p + 8, naa.data(), naa.size());
}

}  // namespace

std::vector<uint8_t> Population::VolumeInfo(const Volume& v) const {
    std::vector<uint8_t> r(QX_LD_INFO_SIZE, 0);
    const auto shared = SharedLayout();
    const ArrayLayout& layout = *shared;
    const auto spans = layout.spans.find(v.targetId);
    const size_t spanCount = spans == layout.spans.end() ? 0 : spans->second.size();
    Put8(r, QX_LD_INFO_OFF_TARGET_ID, v.targetId);
    Put16(r, QX_LD_INFO_OFF_SEQ_NUM, v.seqNum);
    Put64(r, QX_LD_INFO_OFF_SIZE, VolumeSize(v, layout));
    Put8(r, QX_LD_INFO_OFF_KIND, v.kind);
    Put8(r, QX_LD_INFO_OFF_RAID_LEVEL, v.raidLevel);
    Put8(r, QX_LD_INFO_OFF_STRIPE_EXP, v.stripeSizeExp);
    Put8(r, QX_LD_INFO_OFF_DRIVES_PER_SPAN, static_cast<uint8_t>(spanCount ? v.drives.size() / spanCount : 0));
    Put8(r, QX_LD_INFO_OFF_SPAN_COUNT, static_cast<uint8_t>(spanCount));
    Put8(r, QX_LD_INFO_OFF_STATE, VolumeState(v));
    Put8(r, QX_LD_INFO_OFF_ACCESS, v.hidden ? (1u << QX_LD_INFO_ACCESS_HIDDEN_BIT) : 0);
    PutPadded(r, QX_LD_INFO_OFF_NAME, QX_LD_INFO_LEN_NAME, v.name);
    const size_t members = std::min<size_t>(v.drives.size(), QX_LD_INFO_MEMBERS_MAX);
    Put16(r, QX_LD_INFO_OFF_MEMBER_COUNT, static_cast<uint16_t>(members));
    for (size_t i = 0; i < members; ++i) Put16(r, QX_LD_INFO_OFF_MEMBERS + 2 * i, v.drives[i]);
    Put32(r, QX_LD_INFO_OFF_ACTIVITY, v.activity);
    Put16(r, QX_LD_INFO_OFF_PROGRESS, v.progress);
    Put8(r, QX_LD_INFO_OFF_FLAGS_303, v.notPresented ? 1 : 0);
    PutIdentificationImage(r, QX_LD_INFO_OFF_VPD83, VolumeNaa(v));
    return r;
}

// The buffer grows with the number of views, so unlike the drive and volume lists it drops none.
std::vector<uint8_t> Population::ViewList() const {
    std::vector<uint8_t> r(QX_VIEW_LIST_OFF_ENTRIES + QX_VIEW_SIZE * views.size(), 0);
    Put32(r, QX_VIEW_LIST_OFF_SIZE, static_cast<uint32_t>(r.size()));
    Put32(r, QX_VIEW_LIST_OFF_COUNT, static_cast<uint32_t>(views.size()));
    for (size_t i = 0; i < views.size(); ++i) {
        const size_t e = QX_VIEW_LIST_OFF_ENTRIES + QX_VIEW_SIZE * i;
        Put8(r, e + QX_VIEW_OFF_INDEX, views[i].index);
        PutPadded(r, e + QX_VIEW_OFF_NAME, QX_VIEW_LEN_NAME, views[i].name);
        Put8(r, e + QX_VIEW_OFF_TARGET_ID, views[i].targetId);
        PutIdentificationImage(r, e + QX_VIEW_OFF_VPD83, ViewNaa(views[i]));
    }
    return r;
}

std::vector<uint8_t> Population::Config() const { return *SharedConfig(); }
std::shared_ptr<const std::vector<uint8_t>> Population::SharedConfig() const {
    return derived_.Get<std::vector<uint8_t>>(Slot::Config, 0, [this] { return ComputeConfig(); });
}

std::vector<uint8_t> Population::ComputeConfig() const {
    const auto shared = SharedLayout();
    const ArrayLayout& layout = *shared;
    std::vector<const Volume*> vols;
    for (const auto& v : volumes)
        if (layout.spans.count(v.targetId)) vols.push_back(&v);
    std::vector<const Drive*> spares;
    for (const auto& d : drives)
        if (d.state == QX_PD_STATE_HOT_SPARE) spares.push_back(&d);
    const size_t size = QX_CFG_HEADER_SIZE + layout.arrays.size() * QX_CFG_ARRAY_SIZE +
                        vols.size() * QX_CFG_LD_SIZE + spares.size() * QX_CFG_SPARE_SIZE;
    std::vector<uint8_t> r(size, 0);
    Put32(r, QX_CFG_OFF_SIZE, static_cast<uint32_t>(size));
    Put16(r, QX_CFG_OFF_ARRAY_COUNT, static_cast<uint16_t>(layout.arrays.size()));
    Put16(r, QX_CFG_OFF_ARRAY_REC_SIZE, QX_CFG_ARRAY_SIZE);
    Put16(r, QX_CFG_OFF_LD_COUNT, static_cast<uint16_t>(vols.size()));
    Put16(r, QX_CFG_OFF_LD_REC_SIZE, QX_CFG_LD_SIZE);
    Put16(r, QX_CFG_OFF_SPARE_COUNT, static_cast<uint16_t>(spares.size()));
    Put16(r, QX_CFG_OFF_SPARE_REC_SIZE, QX_CFG_SPARE_SIZE);
    size_t at = QX_CFG_HEADER_SIZE;
    for (const auto& a : layout.arrays) {
        Put64(r, at + QX_ARRAY_OFF_DRIVE_SIZE, a.driveSize);
        const size_t n = std::min<size_t>(a.members.size(), QX_ARRAY_MEMBERS_MAX);
        Put8(r, at + QX_ARRAY_OFF_DRIVE_COUNT, static_cast<uint8_t>(n));
        Put16(r, at + QX_ARRAY_OFF_REF, a.ref);
        for (size_t i = 0; i < n; ++i) {
            const size_t m = at + QX_ARRAY_OFF_MEMBERS + i * QX_ARRAY_MEMBER_SIZE;
            Put16(r, m + QX_MEMBER_OFF_DEVICE_ID, a.members[i].deviceId);
            Put16(r, m + QX_MEMBER_OFF_SEQ_NUM, a.members[i].seqNum);
            const Drive* d = FindDrive(a.members[i].deviceId);
            Put16(r, m + QX_MEMBER_OFF_STATE, d ? d->state : a.members[i].state);
        }
        at += QX_CFG_ARRAY_SIZE;
    }
    for (const Volume* v : vols) {
        const auto& spans = layout.spans.at(v->targetId);
        Put8(r, at + QX_LDCFG_OFF_TARGET_ID, v->targetId);
        Put16(r, at + QX_LDCFG_OFF_SEQ_NUM, v->seqNum);
        Put64(r, at + QX_LDCFG_OFF_SIZE, VolumeSize(*v, layout));
        PutPadded(r, at + QX_LDCFG_OFF_NAME, QX_LDCFG_LEN_NAME, v->name);
        Put8(r, at + QX_LDCFG_OFF_RAID_LEVEL, v->raidLevel);
        Put8(r, at + QX_LDCFG_OFF_STRIPE_EXP, v->stripeSizeExp);
        Put8(r, at + QX_LDCFG_OFF_DRIVES_PER_SPAN, static_cast<uint8_t>(v->drives.size() / spans.size()));
        Put8(r, at + QX_LDCFG_OFF_SPAN_COUNT, static_cast<uint8_t>(spans.size()));
        Put8(r, at + QX_LDCFG_OFF_STATE, VolumeState(*v));
        Put8(r, at + QX_LDCFG_OFF_IS_SSCD, v->sscd ? 1 : 0);
        for (size_t i = 0; i < spans.size(); ++i) {
            const size_t s = at + QX_LDCFG_OFF_SPANS + i * QX_SPAN_SIZE;
            Put64(r, s + QX_SPAN_OFF_START, spans[i].start);
            Put64(r, s + QX_SPAN_OFF_BLOCKS, spans[i].blocks);
            Put16(r, s + QX_SPAN_OFF_ARRAY_REF, spans[i].arrayRef);
        }
        at += QX_CFG_LD_SIZE;
    }
    for (const Drive* d : spares) {
        Put16(r, at + QX_SPARE_OFF_DEVICE_ID, d->deviceId);
        Put16(r, at + QX_SPARE_OFF_SEQ_NUM, d->seqNum);
        Put8(r, at + QX_SPARE_OFF_FLAGS, 0x01);  // valid, global
        at += QX_CFG_SPARE_SIZE;
    }
    return r;
}

std::vector<uint8_t> Population::BatteryStatus() const {
    std::vector<uint8_t> r(QX_BBU_STATUS_SIZE, 0);
    // Without a battery the record keeps its full length and is all zero.
    if (!battery.present) return r;
    const Battery& b = battery;
    Put8(r, QX_BBU_OFF_TYPE, b.type);
    Put16(r, QX_BBU_OFF_VOLTAGE_MV, b.voltageMv);
    // A discharge current is negative and goes out as two's complement: -500 becomes 0xFE0C.
    Put16(r, QX_BBU_OFF_CURRENT_MA, static_cast<uint16_t>(b.currentMa));
    Put16(r, QX_BBU_OFF_TEMPERATURE_C, b.temperature);
    Put32(r, QX_BBU_OFF_STATUS, b.status);
    Put8(r, QX_BBU_OFF_CHARGE_PCT, b.chargePercent);
    Put16(r, QX_BBU_OFF_CAPACITY_MAH, b.capacityMah);
    Put16(r, QX_BBU_OFF_REMAINING_MAH, b.remainingMah);
    Put16(r, QX_BBU_OFF_CYCLE_COUNT, b.cycleCount);
    PutPadded(r, QX_BBU_OFF_NAME, QX_BBU_LEN_NAME, b.name);
    PutPadded(r, QX_BBU_OFF_SERIAL, QX_BBU_LEN_SERIAL, b.serial);
    return r;
}

// Enclosures are numbered by their position in the list, so removing one renumbers those after it.
std::vector<uint8_t> Population::EnclosureList() const {
    std::vector<uint8_t> r(QX_ENCL_LIST_SIZE, 0);
    const size_t n = std::min<size_t>(enclosures.size(), QX_ENCL_LIST_MAX);
    Put32(r, QX_ENCL_LIST_OFF_COUNT, static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) {
        const Enclosure& x = enclosures[i];
        const size_t e = QX_ENCL_LIST_OFF_ENTRIES + i * QX_ENCL_LIST_ENTRY_SIZE;
        Put16(r, e + QX_ENCL_E_OFF_DEVICE_ID, x.deviceId);
        Put8(r, e + QX_ENCL_E_OFF_INDEX, static_cast<uint8_t>(i));
        Put8(r, e + QX_ENCL_E_OFF_PS_COUNT, x.powerSupplies);
        Put8(r, e + QX_ENCL_E_OFF_FAN_COUNT, x.fans);
        Put8(r, e + QX_ENCL_E_OFF_TEMP_COUNT, x.tempSensors);
        Put8(r, e + QX_ENCL_E_OFF_ALARM_COUNT, x.alarms);
        Put8(r, e + QX_ENCL_E_OFF_ESM_COUNT, x.esms);
        Put8(r, e + QX_ENCL_E_OFF_SLOT_COUNT, x.slots);
        PutPadded(r, e + QX_ENCL_E_OFF_VENDOR, QX_ENCL_LEN_VENDOR, x.vendor);
        PutPadded(r, e + QX_ENCL_E_OFF_PRODUCT, QX_ENCL_LEN_PRODUCT, x.product);
        PutPadded(r, e + QX_ENCL_E_OFF_REVISION, QX_ENCL_LEN_REVISION, x.revision);
        Put64(r, e + QX_ENCL_E_OFF_SAS_ADDR, x.sasAddress);
    }
    return r;
}

namespace {

// What the controller information reports of the population beyond the
// battery and flash counts.
struct Health {
    bool pcie = false;
    bool counted = false;  // drives or volumes exist
    uint16_t lds = 0, ldDegraded = 0, ldOffline = 0;
    uint16_t pds = 0, pdCritical = 0, pdFailed = 0;
    bool operator==(const Health&) const = default;
};

}  // namespace

void Population::FillCtrlInfo(std::span<uint8_t> ci) const {
    if (battery.present)
        Put16(ci, QX_CI_OFF_BBU_PRESENT, static_cast<uint16_t>(Get16(ci, QX_CI_OFF_BBU_PRESENT) | 1u));
    Put32(ci, QX_CI_OFF_FLASH_COUNT, flash.programs);
    const auto h = derived_.Get<Health>(Slot::Health, 0, [this] {
        Health x;
        x.pcie = ReportsPcieTopology();
        x.counted = !drives.empty() || !volumes.empty();
        for (const auto& v : volumes) {
            ++x.lds;
            const uint8_t st = VolumeState(v);
            if (st == QX_LD_STATE_OFFLINE) ++x.ldOffline;
            else if (st != QX_LD_STATE_OPTIMAL) ++x.ldDegraded;
        }
        for (const auto& d : drives) {
            ++x.pds;
            if (d.state == QX_PD_STATE_FAILED || d.state == QX_PD_STATE_UNCONFIGURED_BAD) ++x.pdFailed;
            else if (d.state == QX_PD_STATE_OFFLINE || d.state == QX_PD_STATE_REBUILD || d.predictiveFailures) ++x.pdCritical;
        }
        return x;
    });
    if (h->pcie)
        Put8(ci, QX_CI_OFF_TOPOLOGY_FLAGS, static_cast<uint8_t>(Get8(ci, QX_CI_OFF_TOPOLOGY_FLAGS) | (1u << QX_CI_PCIE_TOPOLOGY_BIT)));
    if (!h->counted) return;  // counters stay as set by hand
    Put16(ci, QX_CI_OFF_LD_TOTAL, h->lds);
    Put16(ci, QX_CI_OFF_LD_DEGRADED, h->ldDegraded);
    Put16(ci, QX_CI_OFF_LD_OFFLINE, h->ldOffline);
    Put16(ci, QX_CI_OFF_PD_TOTAL, h->pds);
    Put16(ci, QX_CI_OFF_PD_CRITICAL, h->pdCritical);
    Put16(ci, QX_CI_OFF_PD_FAILED, h->pdFailed);
}

}  // namespace qx::sim

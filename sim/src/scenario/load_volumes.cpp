// A population's volumes, and the arrays their drives make.
#include <algorithm>
#include <set>

#include "loader.h"

namespace qx::sim::loader {

namespace {

// Reads a population's volumes one at a time and refuses those its drives cannot hold. ReadVolume
// checks what can be judged from the entry itself and the drives already read, appends the volume,
// and then has CheckPlacement compute the layout of all volumes so far. Because the check runs
// after each volume, earlier ones have already passed and a conflict involves the newest. A
// partition table is written last, since it needs the volume's final size.
const std::map<std::string, uint64_t> kVolumeStates = {
    {"offline", QX_LD_STATE_OFFLINE}, {"partially-degraded", QX_LD_STATE_PARTIALLY_DEGRADED},
    {"degraded", QX_LD_STATE_DEGRADED}, {"optimal", QX_LD_STATE_OPTIMAL}};
const std::map<std::string, uint64_t> kActivities = {
    {"check", 1u << QX_LD_ACT_CHECK_BIT}, {"background-init", 1u << QX_LD_ACT_BGI_BIT},
    {"init", 1u << QX_LD_ACT_INIT_BIT}, {"reconstruction", 1u << QX_LD_ACT_RECON_BIT}};

// The volume just added must fit beside those before it: its drives in no
// other array, room for it on its arrays, and a size that fits 64 bits.
void CheckPlacement(const Population& pop, const Obj& o, uint8_t volumesPerArray) {
    const Volume& v = pop.volumes.back();
    const std::string dpath = o.Sub("drives");
    // The layout is computed from the whole population, so it already includes the volume under
    // test.
    const ArrayLayout layout = pop.Layout();
    std::map<uint16_t, uint16_t> arrayOf;
    for (const auto& a : layout.arrays) {
        for (const auto& m : a.members) {
            // emplace fails when the drive is already mapped, which means a second array claims
            // it. Volumes on drives 8, 9 and on 9, 8 clash this way, because their order differs.
            // Missing slots are skipped, as they share one marker and would clash with each other.
            if (m.deviceId == kMissingDrive || arrayOf.emplace(m.deviceId, a.ref).second) continue;
            // Finds the drive's position in the new volume's list, only to point the message at
            // the right element.
            const size_t i = static_cast<size_t>(std::find(v.drives.begin(), v.drives.end(), m.deviceId) - v.drives.begin());
            Fail(dpath + "[" + std::to_string(i) + "]",
                 "drive " + std::to_string(m.deviceId) +
                     " is in another array already (volumes sharing an array list the same drives in the same order)");
        }
    }
    // The limit counts volumes: two spans of one volume on an array are one.
    std::map<uint16_t, std::set<uint8_t>> volumesOn;
    for (const auto& [target, spans] : layout.spans)
        for (const auto& sp : spans) volumesOn[sp.arrayRef].insert(target);
    // Below, arrayRef is used both as a key and as an index into layout.arrays, so an array's ref
    // has to equal its position there.
    const auto& mine = layout.spans.at(v.targetId);
    for (const auto& sp : mine) {
        if (!v.extents.empty()) {
            // An explicit start: inside the array and clear of every other extent on it.
            const ArrayLayout::Array& arr = layout.arrays[sp.arrayRef];
            // The start is tested first so that the subtraction cannot wrap. On an array of 1000
            // blocks, a span of 200 at 900 fails because 200 is more than the 100 left.
            if (sp.start > arr.driveSize || sp.blocks > arr.driveSize - sp.start)
                Fail(o.Sub("startBlocks"), "a span at " + std::to_string(sp.start) + " runs past the array's " +
                                               std::to_string(arr.driveSize) + " blocks");
            // The loop also meets the span itself, so one overlap is expected and only a second is
            // an error. Extents that merely touch pass: 0 to 99 and a start at 100 do not overlap.
            size_t overlaps = 0;
            for (const auto& [target, spans] : layout.spans)
                for (const auto& other : spans)
                    if (other.arrayRef == sp.arrayRef && other.start < sp.start + sp.blocks &&
                        sp.start < other.start + other.blocks)
                        ++overlaps;
            if (overlaps > 1) Fail(o.Sub("startBlocks"), "a span overlaps another extent on its array");
        }
        if (volumesOn[sp.arrayRef].size() > volumesPerArray)
            Fail(dpath, "more than " + std::to_string(volumesPerArray) + " volumes on one array (controller.volumesPerArray)");
        const uint64_t left = sp.blocks;  // what the array had left for this volume
        // A zero blocksPerDrive asks for no particular size, so the volume takes what the layout
        // gave it and only an empty result is refused below.
        if (v.blocksPerDrive && left < v.blocksPerDrive)
            Fail(o.Sub("blocksPerDrive"), std::to_string(v.blocksPerDrive) + " blocks per drive, but the array has " +
                                              std::to_string(left) + " left");
        if (left == 0) Fail(o.Path(), "no room left on the array for this volume");
    }
    // VolumeSize signals a size too large for 64 bits by returning UINT64_MAX.
    if (pop.VolumeSize(v, layout) == UINT64_MAX) Fail(o.Path(), "the volume's size in blocks does not fit 64 bits");
}

}  // namespace

void ReadVolume(const json& e, const std::string& path, Population& pop, uint8_t volumesPerArray) {
    Obj o(e, path);
    Volume v;
    v.targetId = static_cast<uint8_t>(o.NeedUInt("targetId", 255));
    if (pop.FindVolume(v.targetId)) Fail(o.Sub("targetId"), "target id used twice");
    v.seqNum = static_cast<uint16_t>(o.UInt("seqNum", 0xFFFF, 1));
    v.raidLevel = static_cast<uint8_t>(o.NeedUInt("raidLevel", 255));
    if (!SupportedRaidLevel(v.raidLevel))
        Fail(o.Sub("raidLevel"), "expected 0, 1, 5 or 6 (spans make 10, 50, 60)");
    v.spanCount = static_cast<uint8_t>(o.UInt("spans", QX_LDCFG_SPANS_MAX, 1));
    // The span count is a divisor further down, so 0 has to be stopped here.
    if (v.spanCount == 0) Fail(o.Sub("spans"), "at least one span");
    v.stripeSizeExp = static_cast<uint8_t>(o.UInt("stripeSizeExp", 31, 7));
    if (const json* s = o.Get("state")) v.state = static_cast<uint8_t>(Named(*s, o.Sub("state"), kVolumeStates, 255, "volume state"));
    if (const json* a = o.Get("activity")) {
        // A list combines its activities, each being one bit: "check" with "init" sets both. A
        // single name may be given without a list.
        if (a->is_array()) {
            for (size_t i = 0; i < a->size(); ++i)
                v.activity |= static_cast<uint32_t>(Named((*a)[i], o.Sub("activity") + "[" + std::to_string(i) + "]", kActivities, UINT32_MAX, "activity"));
        } else {
            v.activity = static_cast<uint32_t>(Named(*a, o.Sub("activity"), kActivities, UINT32_MAX, "activity"));
        }
    }
    v.progress = static_cast<uint16_t>(o.UInt("progress", 1000, 0));
    v.kind = static_cast<uint8_t>(o.UInt("kind", 255, 0));
    v.hidden = o.Bool("hidden", false);
    v.notPresented = o.Bool("notPresented", false);
    v.sscd = o.Bool("cache", false);
    v.name = o.Str("name", "", QX_LD_INFO_LEN_NAME);
    if (o.Get("blocksPerDrive")) v.blocksPerDrive = o.UInt("blocksPerDrive", UINT64_MAX / 2, 0);
    const std::string dpath = o.Sub("drives");
    const json& dl = o.Need("drives");
    if (!dl.is_array() || dl.empty()) Fail(dpath, "expected a list of drive device ids");
    for (size_t i = 0; i < dl.size(); ++i) {
        const std::string ip = dpath + "[" + std::to_string(i) + "]";
        if (dl[i].is_string() && dl[i].get<std::string>() == "missing") {
            // The marker keeps the slot's place in the list, so the drives after it still fall in
            // the right span and position.
            v.drives.push_back(kMissingDrive);  // a slot whose drive is gone
            continue;
        }
        uint16_t id = static_cast<uint16_t>(Obj::ToUInt(dl[i], ip, 0xFFFE));
        // Members are looked up among the drives already read, so the population's drives must
        // come before its volumes.
        const Drive* member = pop.FindDrive(id);
        if (!member) Fail(ip, "no drive with device id " + std::to_string(id));
        const uint16_t st = member->state;
        if (st == QX_PD_STATE_UNCONFIGURED_GOOD || st == QX_PD_STATE_UNCONFIGURED_BAD || st == QX_PD_STATE_HOT_SPARE)
            Fail(ip, "drive " + std::to_string(id) + (st == QX_PD_STATE_HOT_SPARE ? " is a hot spare" : " is unconfigured") +
                         ": a volume's drives are online, offline, failed or rebuilding");
        v.drives.push_back(id);
    }
    if (v.drives.size() % v.spanCount) Fail(dpath, "the drives do not split evenly into the spans");
    // Index i lies in span i / per at position i % per. With six drives in two spans, per is 3 and
    // index 4 is position 1 of the second span.
    const size_t per = v.drives.size() / v.spanCount;
    // A drive appears once, unless a whole span repeats another: two spans
    // of the volume then lie on one array.
    for (size_t i = 0; i < v.drives.size(); ++i) {
        if (v.drives[i] == kMissingDrive) continue;
        for (size_t j = 0; j < i; ++j) {
            if (v.drives[j] != v.drives[i]) continue;
            const bool sameSpan = i / per == j / per;
            // A repeat is allowed only at the same position in another span whose whole list is
            // equal. With two spans, 8, 9, 8, 9 passes; 8, 9, 9, 8 fails on position, and 8, 9, 8,
            // 10 fails because the spans differ.
            const bool repeats = !sameSpan && i % per == j % per &&
                                 std::equal(v.drives.begin() + static_cast<long>(j / per * per),
                                            v.drives.begin() + static_cast<long>((j / per + 1) * per),
                                            v.drives.begin() + static_cast<long>(i / per * per));
            if (!repeats) Fail(dpath + "[" + std::to_string(i) + "]", "drive listed twice");
        }
    }
    if (const json* sb = o.Get("startBlocks")) {
        // Explicit places: one start per span, each span blocksPerDrive long.
        if (!sb->is_array() || sb->size() != v.spanCount)
            Fail(o.Sub("startBlocks"), "expected one start block for each of the " + std::to_string(v.spanCount) + " spans");
        // blocksPerDrive is the length of each extent, so without it an explicit start would
        // describe nothing.
        if (v.blocksPerDrive == 0) Fail(o.Sub("blocksPerDrive"), "required with startBlocks");
        for (size_t i = 0; i < sb->size(); ++i) {
            const uint64_t start = Obj::ToUInt((*sb)[i], o.Sub("startBlocks") + "[" + std::to_string(i) + "]", UINT64_MAX / 2);
            // Extents follow the order of the spans. Having any makes CheckPlacement test bounds
            // and overlaps.
            v.extents.push_back({start, v.blocksPerDrive});
        }
    }
    const size_t least = MinDrivesPerSpan(v.raidLevel);
    // The limits apply to one span, not to the volume's whole drive list.
    if (per < least || per > QX_ARRAY_MEMBERS_MAX)
        Fail(dpath, "RAID " + std::to_string(v.raidLevel) + " needs " + std::to_string(least) + " to 32 drives per span");
    const json* parts = o.Get("partitions");
    o.Done();
    // The append has to come first: CheckPlacement takes the volume from the back of the list, and
    // the layout must include it.
    pop.volumes.push_back(v);
    CheckPlacement(pop, o, volumesPerArray);
    if (parts) {
        // Written as the host would on the volume's disk: its sectors are the
        // first member's, its size what the host sees.
        const Drive* first = v.drives.front() == kMissingDrive ? nullptr : pop.FindDrive(v.drives.front());
        // If the first slot is missing there is no drive to take a block size from, so 512 is
        // used, even when other members differ.
        const uint32_t ss = first ? first->blockSize : 512;
        const PartitionTable t = ReadPartitionTable(*parts, o.Sub("partitions"));
        // The image is set on the stored copy, because v was already copied into the list. The
        // size comes from a fresh layout.
        pop.volumes.back().hostImage = WriteTable(t, o.Sub("partitions"), ss, pop.VolumeSize(pop.volumes.back(), pop.Layout()));
    }
}

}  // namespace qx::sim::loader

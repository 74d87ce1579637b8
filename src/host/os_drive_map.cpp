// OS drive mapping. The controller cannot say which host disk number a
// volume or drive received, so the host's disks are walked and each disk's
// identification page is compared with the identifiers the controller
// reports. Every path to a device is kept: a volume reached over two paths
// has two entries.
#include "host/os_drive_map.h"

#include <cstring>
#include <utility>

#include "common/buffer.h"
#include "common/bytes.h"
#include "config/arrays.h"
#include "diag/debug.h"
#include "host/os_disks.h"
#include "host/vpd83.h"
#include "quorix/quorix_records.h"
#include "registry/system.h"
#include "transport/dcmd.h"
#include "transport/discovery.h"

namespace qx {


namespace {

constexpr uint32_t kViewFirstRead = kViewListHeader + kViewEntrySize;  // 152 bytes
// Each view is given a full entry's room plus the header's, as the list is
// read in one transfer of count x 152 bytes.
constexpr uint32_t kViewSlot = kViewListHeader + kViewEntrySize;

bool ViewsReported(uint32_t ctrlId, uint32_t* status) {
    Buffer info(QX_CTRL_INFO_SIZE);
    if (!info) {
        *status = QX_ERR_MEMORY_ALLOC_FAILED;
        return false;
    }
    *status = QX_GetCtrlInfoFunc(ctrlId, info.get());
    return *status == 0 && (info.View().u32(QX_CI_OFF_CAPS_1504) & (1u << QX_CI_CAPS_1504_VIEWS_BIT)) != 0;
}

void Append(QX_OS_DRIVE_MAP* out, uint32_t id, uint32_t diskNumber, const OsDisk& disk, const char* fn) {
    // The walk goes on when the map is full, so later disks are still compared and logged. Nothing
    // is returned, and callers cannot tell a dropped entry from a recorded one.
    if (out->count >= QX_OS_DRIVE_MAP_MAX) {
        DebugLog(WARN, "%s: map full (%u entries); os drive num 0x%x not recorded", fn, QX_OS_DRIVE_MAP_MAX,
                 diskNumber);
        return;
    }
    QX_OS_DRIVE_ENTRY& e = out->entry[out->count++];
    std::memset(&e, 0, sizeof e);
    e.id = id;
    e.osDriveNum = diskNumber;
    e.osPathId = disk.address.path;
    e.osTargetId = disk.address.target;
    // Copies one byte less than the field holds; the zero left by the memset above ends the name.
    std::memcpy(e.dev_name, disk.name, QX_OS_DEV_NAME_LEN - 1);
    DebugLog(INFO, "%s: dev count 0x%x ld #0x%x, os drive num 0x%x, os path id 0x%x, os target id 0x%x", fn,
             out->count, id, diskNumber, e.osPathId, e.osTargetId);
}

// The distinct identifiers a walk must find, each with a flag once a disk
// matched it: two map entries or views with one identifier are one target.
class Targets {
public:
    // Keeps pointers into the identifier map and the view list, so both must outlive this object.
    // The arrays have room for QX_VPD83_MAP_MAX identifiers plus kViewsMax views, which relies on
    // the clamps in GetOSDriveFunc and GetViewDistribution.
    Targets(const QX_VPD83_MAP* idMap, uint32_t idCount, const ViewList& views) {
        for (uint32_t i = 0; i < idCount; ++i) Add(idMap->entry[i].vpd83);
        for (uint32_t j = 0; j < views.Count(); ++j) Add(views.Vpd83(j));
    }
    // Every target the disk's identifier names.
    void Found(const uint8_t* disk) {
        // Does not stop at the first match, so one disk can settle several targets.
        for (uint32_t k = 0; k < n_; ++k)
            if (Vpd83Matches(images_[k], disk)) found_[k] = true;
    }
    uint32_t Missing() const {
        uint32_t m = 0;
        for (uint32_t k = 0; k < n_; ++k) m += found_[k] ? 0 : 1;
        return m;
    }

private:
    // Keeps the first of several matching images. A volume listed in the map and again as a view
    // takes one slot, and one disk is enough to find it.
    void Add(const uint8_t* image) {
        for (uint32_t k = 0; k < n_; ++k)
            if (Vpd83Matches(images_[k], image)) return;
        images_[n_] = image;
        found_[n_++] = false;
    }
    const uint8_t* images_[QX_VPD83_MAP_MAX + kViewsMax] = {};
    bool found_[QX_VPD83_MAP_MAX + kViewsMax] = {};
    uint32_t n_ = 0;
};

uint32_t WalkAll(const QX_VPD83_MAP* idMap, uint32_t idCount, const ViewList& views, QX_OS_DRIVE_MAP* out,
                 const char* fn) {
    // Built before the walk, so that success is judged by identifiers found and not by the number
    // of entries written.
    Targets targets(idMap, idCount, views);
    bool viewMatched[kViewsMax] = {};
    for (uint32_t n = 0; n < kOsDiskMax; ++n) {
        OsDisk disk;
        const uint32_t pv = ProbeOsDisk(n, true, &disk);
        // Running out of memory says nothing about the disk, so the walk ends. Other failures mean
        // that this number has no usable disk; as numbers may have gaps, the walk goes on to the
        // next one.
        if (pv == QX_ERR_MEMORY_ALLOC_FAILED) return pv;
        if (pv != 0) continue;
        // Every view not yet matched is a candidate, whatever the disk's
        // number; a disk naming a view matched before is another path to it.
        int32_t hit = -1;
        // Views not yet matched go first, so that views sharing one identifier each get a disk.
        // With views A and B alike and disks 2, 5 and 7 naming them, disk 2 goes to A and disk 5
        // to B; disk 7 finds both taken and falls to the second loop, which gives it to A.
        for (uint32_t j = 0; j < views.Count() && hit < 0; ++j)
            if (!viewMatched[j] && Vpd83Matches(views.Vpd83(j), disk.vpd83)) hit = static_cast<int32_t>(j);
        for (uint32_t j = 0; j < views.Count() && hit < 0; ++j)
            if (Vpd83Matches(views.Vpd83(j), disk.vpd83)) hit = static_cast<int32_t>(j);
        // Runs for each probed disk, whether or not a view was hit, because the identifiers from
        // the map are targets too.
        targets.Found(disk.vpd83);
        if (hit >= 0) {
            viewMatched[hit] = true;
            Append(out, views.TargetId(static_cast<uint32_t>(hit)), n, disk, fn);
        }
        // Independent of the view match above: a disk that names both a view and a map entry is
        // recorded twice, once under each id. Among the map entries only the first match counts.
        for (uint32_t i = 0; i < idCount; ++i) {
            if (!Vpd83Matches(idMap->entry[i].vpd83, disk.vpd83)) continue;
            Append(out, idMap->entry[i].id, n, disk, fn);
            break;
        }
    }
    // Comparing counts would not do. With two volumes, one seen over two paths and the other
    // absent, the map has 2 entries for 2 volumes, yet one identifier is missing. The entries
    // found stay in `out` even when the mismatch is returned.
    const uint32_t missing = targets.Missing();
    DebugLog(INFO, "%s: mappedDevicesCount 0x%x, ld count 0x%x", fn, out->count, idCount + views.Count());
    if (missing == 0) return 0;
    DebugLog(ERR, "%s: OS drive count less than # ld present OS drv cnt 0x%x, num ld 0x%x", fn, out->count, idCount);
    DebugLog(ERR, "%s: 0x%x identifiers matched no host disk", fn, missing);
    return QX_ERR_OS_DRIVE_COUNT_MISMATCH;
}

// Every disk whose identifier `known` names; *added counts the entries.
uint32_t WalkFor(const uint8_t* known, uint32_t id, QX_OS_DRIVE_MAP* out, const char* fn, uint32_t* added) {
    *added = 0;
    // Walks on after a match, since the same device may appear again under a higher number.
    for (uint32_t n = 0; n < kOsDiskMax; ++n) {
        OsDisk disk;
        const uint32_t pv = ProbeOsDisk(n, true, &disk);
        if (pv == QX_ERR_MEMORY_ALLOC_FAILED) return pv;
        if (pv != 0 || !Vpd83Matches(known, disk.vpd83)) continue;
        Append(out, id, n, disk, fn);
        ++*added;
    }
    return 0;
}

// Tries the view with the wanted target id first and falls back to the identifier map when no disk
// matched it. Only entry 0 of the map is used, so the caller must have filled it for this one
// volume. Each try is a full walk over the disk numbers.
uint32_t WalkOne(const QX_VPD83_MAP* idMap, uint32_t idCount, const ViewList& views, QX_OS_DRIVE_MAP* out,
                 uint8_t targetId, const char* fn) {
    bool viewed = false;
    for (uint32_t j = 0; j < views.Count(); ++j) {
        if (views.TargetId(j) != targetId) continue;
        viewed = true;
        uint32_t added = 0;
        const uint32_t rv = WalkFor(views.Vpd83(j), targetId, out, fn, &added);
        // A hard failure or at least one entry settles the answer; only an empty result goes on to
        // the identifier below.
        if (rv != 0 || added != 0) return rv;
        // Later views with the same target id are not tried.
        break;
    }
    if (idCount > 0) {
        uint32_t added = 0;
        const uint32_t rv = WalkFor(idMap->entry[0].vpd83, idMap->entry[0].id, out, fn, &added);
        if (rv != 0 || added != 0) return rv;
    }
    // With neither a view nor an identifier there was nothing to look for, which is not a mismatch
    // and must not make GetLDDistributionFunc retry.
    if (!viewed && idCount == 0) return 0;  // nothing the host could show
    DebugLog(ERR, "%s: OS drive count less than # ld present OS drv cnt 0x%x, num ld 0x%x", fn, out->count, idCount);
    return QX_ERR_OS_DRIVE_COUNT_MISMATCH;
}

}  // namespace

void ViewList::Reset() {
    list_.Reset();
    count_ = 0;
}

uint32_t GetViewDistribution(ViewList* out, uint32_t ctrlId) {
    static const char* const fn = "GetViewDistribution";
    out->Reset();
    Buffer first(kViewFirstRead);
    if (!first) {
        DebugLog(ERR, "%s: [pListfunc] Memory allocation failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    QX_DCMD_REQUEST d = MakeDcmd(QX_OP_VIEW_LIST, QX_DCMD_DIR_FROM_CTRL, kViewFirstRead, first.get());
    uint32_t rv = SendDCMD(ctrlId, &d);
    if (rv == QX_ERR_MEMORY_ALLOC_FAILED) return rv;
    if (rv != 0) {
        DebugLog(ERR, "%s: ProcessLibCommandCall failed; rval = 0x%x", fn, rv);
        return 0;
    }
    uint32_t count = first.View().u32(4);
    if (count == 0) return 0;
    if (count > kViewsMax) {
        DebugLog(ERR, "%s: view count %u exceeds %u; clamping", fn, count, kViewsMax);
        count = kViewsMax;
    }
    const uint32_t size = count * kViewSlot;
    Buffer list(size);
    if (!list) {
        DebugLog(ERR, "%s: [pListfunc] Memory allocation failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    Buffer temp(size);
    if (!temp) {
        DebugLog(ERR, "%s: [tempStr] Memory allocation failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    d = MakeDcmd(QX_OP_VIEW_LIST, QX_DCMD_DIR_FROM_CTRL, size, temp.get());
    rv = SendDCMD(ctrlId, &d);
    if (rv != 0) {
        DebugLog(ERR, "%s: ProcessLibCommandCall failed; rval = 0x%X", fn, rv);
        return rv == QX_ERR_MEMORY_ALLOC_FAILED ? rv : 0;
    }
    std::memcpy(list.get(), temp.get(), size);
    // The list may have shrunk between the two reads: the smaller count holds.
    const uint32_t second = list.View().u32(4);
    out->list_ = std::move(list);
    out->count_ = second < count ? second : count;
    return 0;
}

uint32_t GetOSDriveFunc(uint32_t ctrlId, const QX_VPD83_MAP* idMap, QX_OS_DRIVE_MAP* out, uint8_t mode,
                        uint8_t targetId) {
    static const char* const fn = "GetOSDriveFunc";
    // Clearing first lets a retry start over instead of adding to the entries of the attempt
    // before.
    std::memset(out, 0, sizeof *out);
    uint32_t rv = 0;
    const bool viewsOn = ViewsReported(ctrlId, &rv);
    if (rv != 0) {
        DebugLog(ERR, "%s: QX_GetCtrlInfoFunc failed rval 0x%x", fn, rv);
        return rv;
    }
    ViewList views;
    if (viewsOn) {
        // The views are read anew on each call, so a retry works with the controller's current
        // list.
        rv = GetViewDistribution(&views, ctrlId);
        if (rv == QX_ERR_MEMORY_ALLOC_FAILED) return rv;
        if (rv != 0) DebugLog(ERR, "%s: GetViewDistribution failed rval = %x", fn, rv);
    }
    // The count bounds loops over the map and the slots in Targets, so it is limited to the
    // entries the map can hold.
    const uint32_t idCount = idMap->count < QX_VPD83_MAP_MAX ? idMap->count : QX_VPD83_MAP_MAX;
    if (mode == QX_LD_MAP_ALL) return WalkAll(idMap, idCount, views, out, fn);
    return WalkOne(idMap, idCount, views, out, targetId, fn);
}

// The drive counterpart of WalkAll, without views. A drive whose identifier no disk shows is not
// an error: drives that the host cannot see are simply left out, and the result is 0 unless memory
// runs out.
uint32_t GetPdOSDriveFunc(const QX_VPD83_MAP* idMap, QX_OS_DRIVE_MAP* out) {
    static const char* const fn = "GetPdOSDriveFunc";
    std::memset(out, 0, sizeof *out);
    const uint32_t idCount = idMap->count < QX_VPD83_MAP_MAX ? idMap->count : QX_VPD83_MAP_MAX;
    for (uint32_t n = 0; n < kOsDiskMax; ++n) {
        OsDisk disk;
        // Unlike the volume walks, this one accepts a first designator of any type, not only NAA
        // names.
        const uint32_t pv = ProbeOsDisk(n, false, &disk);
        if (pv == QX_ERR_MEMORY_ALLOC_FAILED) return pv;
        if (pv != 0) continue;
        DebugLog(INFO, "%s: tgt 0x%x dev_name %s", fn, n, disk.name);
        for (uint32_t i = 0; i < idCount; ++i) {
            if (!Vpd83Matches(idMap->entry[i].vpd83, disk.vpd83)) continue;
            // Only the low 16 bits of the id are recorded: 0x00020011 becomes 0x0011.
            Append(out, idMap->entry[i].id & 0xFFFFu, n, disk, fn);
            break;
        }
    }
    return 0;
}

uint32_t GetLDDistributionFunc(uint32_t ctrlId, void* buffer, uint32_t size, uint8_t mode, uint8_t targetId) {
    static const char* const fn = "GetLDDistributionFunc";
    const uint32_t n = size < QX_OS_DRIVE_MAP_SIZE ? size : QX_OS_DRIVE_MAP_SIZE;
    if (buffer != nullptr) std::memset(buffer, 0, n);
    Buffer work(QX_OS_DRIVE_MAP_SIZE);
    Buffer idMapBuf(QX_VPD83_MAP_SIZE);
    if (!work || !idMapBuf) {
        DebugLog(ERR, "%s: Memory alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    if (CQXSystem_GetCtrl(&g_system, ctrlId) == nullptr) {
        DebugLog(ERR, "%s: Invalid controller ID 0x%x", fn, ctrlId);
        return QX_ERR_INVALID_CTRL;
    }
    uint32_t rv = 0;
    const bool viewsOn = ViewsReported(ctrlId, &rv);
    if (rv != 0) {
        DebugLog(ERR, "%s: failed %x", fn, rv);
        return rv;
    }
    ViewList views;
    if (viewsOn) {
        rv = GetViewDistribution(&views, ctrlId);
        if (rv == QX_ERR_MEMORY_ALLOC_FAILED) return rv;
        if (rv != 0) DebugLog(ERR, "%s: Failed rval = %x", fn, rv);
    }
    auto* idMap = static_cast<QX_VPD83_MAP*>(idMapBuf.get());
    if (mode == QX_LD_MAP_ONE) {
        bool sscd = false;
        const uint32_t sv = IsLdSscd(targetId, ctrlId, &sscd);
        if (sv != 0) {
            // Unread, the configuration cannot say the volume is not a cache
            // volume: an empty map would say it has no disk.
            DebugLog(ERR, "%s: IsLdSscd failed rval 0x%x", fn, sv);
            return sv;
        }
        if (sscd) {
            DebugLog(INFO, "%s: This LD is a SSCD", fn);
            return QX_ERR_LD_IS_SSCD;
        }
        rv = GetSpecificLdVpd83(ctrlId, idMap, targetId);
    } else {
        rv = GetAllLdVpd83(ctrlId, idMap);
    }
    if (rv != 0) return rv;
    if (idMap->count == 0 && views.Count() == 0) return 0;

    auto* map = static_cast<QX_OS_DRIVE_MAP*>(work.get());
    for (uint32_t attempt = 1; attempt <= kMapAttempts; ++attempt) {
        rv = GetOSDriveFunc(ctrlId, idMap, map, mode, targetId);
        if (rv != QX_ERR_OS_DRIVE_COUNT_MISMATCH || attempt == kMapAttempts) break;
        // Disks the host has not made visible yet may appear.
        plat::SleepMs(kMapRetrySleepMs);
    }
    if (buffer != nullptr) std::memcpy(buffer, map, n);
    return rv;
}

namespace {

// What the two drive maps share: the controller check and the identifier
// map of all drives, into `idMapBuf` (QX_VPD83_MAP_SIZE bytes).
uint32_t DriveIdentifiers(uint32_t ctrlId, Buffer& idMapBuf, const char* fn) {
    if (!idMapBuf) {
        DebugLog(ERR, "%s: Memory alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    if (CQXSystem_GetCtrl(&g_system, ctrlId) == nullptr) {
        DebugLog(ERR, "%s: Invalid controller ID 0x%x", fn, ctrlId);
        return QX_ERR_INVALID_CTRL;
    }
    return GetAllPdVpd83(ctrlId, static_cast<QX_VPD83_MAP*>(idMapBuf.get()));
}

}  // namespace

uint32_t GetPDDistributionFunc(uint32_t ctrlId, void* buffer) {
    std::memset(buffer, 0, QX_OS_DRIVE_MAP_SIZE);
    Buffer idMapBuf(QX_VPD83_MAP_SIZE);
    uint32_t rv = DriveIdentifiers(ctrlId, idMapBuf, "GetPDDistributionFunc");
    const auto* idMap = static_cast<const QX_VPD83_MAP*>(idMapBuf.get());
    if (rv != 0 || idMap->count == 0) return rv;
    auto* map = static_cast<QX_OS_DRIVE_MAP*>(buffer);
    for (uint32_t attempt = 1; attempt <= kMapAttempts; ++attempt) {
        rv = GetPdOSDriveFunc(idMap, map);
        if (rv != QX_ERR_OS_DRIVE_COUNT_MISMATCH || attempt == kMapAttempts) break;
        plat::SleepMs(kMapRetrySleepMs);
    }
    return rv;
}

uint32_t GetExtPDDistributionFunc(uint32_t ctrlId, void* buffer) {
    static const char* const fn = "GetExtPDDistributionFunc";
    std::memset(buffer, 0, QX_EXT_PD_MAP_SIZE);
    Buffer idMapBuf(QX_VPD83_MAP_SIZE);
    const uint32_t rv = DriveIdentifiers(ctrlId, idMapBuf, fn);
    if (rv != 0 || static_cast<const QX_VPD83_MAP*>(idMapBuf.get())->count == 0) return rv;
    std::memset(buffer, 0, QX_EXT_PD_MAP_SIZE);
    DebugLog(ERR, "%s: the extended drive map is not produced", fn);
    return QX_ERR_INVALID_CMD;
}

// Parameter byte 0 is the mode. Byte 1 is the target id, which matters only for one volume; the
// walk over all volumes ignores it.
uint32_t QX_GetLDDistribution(QX_CMD_PACKET* p) {
    const uint8_t mode = p->cmdParam.u8[0];
    if (mode != QX_LD_MAP_ALL && mode != QX_LD_MAP_ONE) {
        DebugLog(ERR, "%s: mode 0x%x is neither 0 (all volumes) nor 1 (one volume)", "QX_GetLDDistribution", mode);
        return QX_ERR_INVALID_PARAM;
    }
    // A null pointer with size 0 is let through: the caller then gets the status without a map.
    // Shorter buffers are accepted too, since GetLDDistributionFunc cuts its copy to the size.
    if (p->pData == nullptr && p->dataSize != 0) return QX_ERR_NULL_DATA_PTR;
    return GetLDDistributionFunc(p->ctrlId, p->pData, p->dataSize, mode, p->cmdParam.u8[1]);
}

uint32_t QX_GetPDDistribution(QX_CMD_PACKET* p) {
    // Size and pointer were tested by the routing table.
    return GetPDDistributionFunc(p->ctrlId, p->pData);
}

uint32_t QX_GetExtPDDistribution(QX_CMD_PACKET* p) {
    // Size and pointer were tested by the routing table.
    return GetExtPDDistributionFunc(p->ctrlId, p->pData);
}

}  // namespace qx

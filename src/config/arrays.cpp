// Array information with its free-space walk, and the configuration lookups.
#include "config/arrays.h"

#include <algorithm>
#include <cstring>

#include "commands/catalogue.h"
#include "commands/os_notify.h"
#include "common/buffer.h"
#include "diag/debug.h"
#include "transport/dcmd.h"
#include "transport/discovery.h"

namespace qx {

using config::ArrayRec;
using config::Config;
using config::ConfigView;
using config::LdRec;
using config::Span;

namespace {

// Follows the links between volumes, arrays and drives in the controller's configuration and finds
// the free blocks of an array. A volume's spans name arrays by reference and an array's slots name
// drives; the lookups walk this chain in either direction. For free space, GetArrayInfoFunc
// collects the spans on one array, sorts them and lets FreeWalk list the gaps, and
// IsSpaceAvailableInArrays asks this of one array after another. Block arithmetic stops at the
// largest 64-bit value instead of wrapping, so damaged sizes look too big rather than small.
uint64_t SatMul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
// The comparison is made against the room left above a, so the sum is not formed when it would
// wrap: with a two below the maximum, b = 2 still fits and b = 3 gives the maximum.
uint64_t SatAdd(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Volumes one array may hold, from the controller information (byte 1928),
// or the default when the query fails or reports 0.
uint8_t MaxLdsPerArray(uint32_t ctrlId) {
    Buffer info(QX_CTRL_INFO_SIZE);
    if (!info || QX_GetCtrlInfoFunc(ctrlId, info.get()) != 0) return kDefaultLdsPerArray;
    const uint8_t n = info.View().u8(QX_CI_OFF_MAX_LDS_PER_ARRAY);
    return n != 0 ? n : kDefaultLdsPerArray;
}

// Orders by start block, as FreeWalk requires. Size and target id only break ties, so extents with
// the same start come out in the same order each time. Entries equal in all three compare false
// both ways, as std::sort demands.
bool EntryBefore(const QX_ARRAY_LD_ENTRY& a, const QX_ARRAY_LD_ENTRY& b) {
    if (a.startBlock != b.startBlock) return a.startBlock < b.startBlock;
    if (a.numBlocks != b.numBlocks) return a.numBlocks < b.numBlocks;
    return a.targetId < b.targetId;
}

// Gaps between the sorted extents and after the last one. The position only
// moves forward and every segment ends inside the array, so no segment can
// overlap an extent however the extents overlap each other.
void FreeWalk(QX_ARRAY_INFO* out, uint64_t driveSize, uint64_t stripe) {
    // pos is the first block not yet covered by an extent or passed over. On a drive of 10000
    // blocks with extents of 1000 at 0 and 500 at 2000, it goes from 0 to 1000 to 2500, leaving an
    // inner gap of 1000 and a tail of 7500.
    uint64_t pos = 0;
    for (uint32_t i = 0; i < out->ldCount; ++i) {
        const QX_ARRAY_LD_ENTRY e = out->ld[i];
        const Span s{e.startBlock, e.numBlocks, 0};
        if (pos < e.startBlock && out->freeCount < QX_ARRAY_FREE_MAX) {
            // An extent may start beyond the end of the drive in a damaged record; the gap before
            // it is then cut at driveSize.
            const uint64_t gapEnd = std::min(e.startBlock, driveSize);
            if (pos < gapEnd) {
                uint64_t len = gapEnd - pos;
                // Rounding shortens the segment at its end and leaves its start alone. With a
                // stripe of 128, a gap of 1000 blocks becomes 896. A stripe of 0 means no rounding
                // and also avoids a division by zero.
                if (stripe != 0) len -= len % stripe;
                if (len >= kMinInnerGap) out->free[out->freeCount++] = QX_FREE_SEGMENT{pos, len};
            }
        }
        // The max matters for nested extents: after one covering 0 to 1000, another covering 100
        // to 200 must not pull the position back into occupied blocks.
        pos = std::max(pos, s.End());
    }
    // The tail is offered to the block: neither rounded nor held to a minimum.
    if (pos < driveSize && out->freeCount < QX_ARRAY_FREE_MAX)
        out->free[out->freeCount++] = QX_FREE_SEGMENT{pos, driveSize - pos};
}

}  // namespace

// ---- Array information ----------------------------------------------------------------

uint32_t GetArrayInfoFunc(uint32_t ctrlId, uint16_t arrayRef, QX_ARRAY_INFO* out) {
    // The caller has to pass a zeroed record: used capacity, entry count and free count are added
    // to here without being reset.
    constexpr const char* fn = "GetArrayInfoFunc";
    Config cfg;
    const uint32_t rv = cfg.Read(ctrlId);
    DebugLog(INFO, "%s : rval = 0x%x", fn, rv);
    if (rv != 0) return rv;
    const ConfigView& v = cfg.View();

    // The array the output reports is the one every figure below uses.
    const int idx = v.FindArray(arrayRef);
    uint8_t driveCount = 0;
    uint64_t driveSize = 0;
    if (idx >= 0) {
        const ArrayRec a = v.Array(static_cast<size_t>(idx));
        (void)a.Bytes().copy(0, out->array, QX_CFG_ARRAY_SIZE);
        driveCount = a.DriveCount();
        driveSize = a.DriveSize();
    }
    // Capacities count blocks over all drives, with redundancy included: four drives of 1000
    // blocks give 4000. Span sizes are per drive, so a span of 300 adds 1200 to the used figure.
    out->rawCapacity = SatMul(driveCount, driveSize);

    uint32_t volumesHere = 0;
    uint64_t stripe = 0;
    bool entriesCut = false;
    for (size_t i = 0; i < v.LdCount(); ++i) {
        const LdRec ld = v.Ld(i);
        bool here = false;
        // Every span on the array holds data, not only the volume's first.
        for (size_t s = 0; s < ld.SpanCount(); ++s) {
            const Span sp = ld.SpanAt(s);
            if (sp.arrayRef != arrayRef) continue;
            if (sp.arrayRef >= v.ArrayCount()) {
                // A reference past the table names no array by position; when
                // it names the record reported here, its span still holds data
                // there, so it is counted rather than offered as free space.
                DebugLog(ERR, "%s: span arrayRef 0x%x out of range (arrayCount 0x%x)", fn, sp.arrayRef,
                         v.ArrayCount());
                if (idx < 0) continue;
            }
            here = true;
            out->usedCapacity = SatAdd(out->usedCapacity, SatMul(driveCount, sp.numBlocks));
            // Only the listing is limited. Capacity is summed for spans beyond the last entry too,
            // and entriesCut later prevents a free-space walk over the incomplete list.
            if (out->ldCount < QX_ARRAY_LD_MAX) {
                QX_ARRAY_LD_ENTRY& e = out->ld[out->ldCount++];
                e.targetId = ld.TargetId();
                e.raidLevel = ld.RaidLevel();
                e.startBlock = sp.startBlock;
                e.numBlocks = sp.numBlocks;
            } else {
                entriesCut = true;
            }
        }
        // Counted after the span loop, so a volume with several spans on this array is one volume
        // for the limit.
        if (here) {
            ++volumesHere;
            // The exponent is taken modulo 32 to keep the shift in range; 7 gives 128 blocks. When
            // volumes differ, the last one found on the array sets the rounding for its gaps.
            stripe = uint64_t{1} << (ld.StripeExp() % 32);
        }
    }

    if (out->usedCapacity > out->rawCapacity) {
        // Spans claim more than the array holds: report it full rather than
        // more than full, so that raw - used never wraps for the caller.
        DebugLog(ERR, "%s: array 0x%x usedCapacity 0x%llx above rawCapacity 0x%llx", fn, arrayRef,
                 static_cast<unsigned long long>(out->usedCapacity), static_cast<unsigned long long>(out->rawCapacity));
        out->usedCapacity = out->rawCapacity;
    }
    const uint8_t maxLds = MaxLdsPerArray(ctrlId);
    // A full array, or one that already has its maximum number of volumes, returns with the free
    // count still 0.
    if (out->rawCapacity <= out->usedCapacity || volumesHere >= maxLds) return 0;
    if (entriesCut) {
        // Extents that are not listed cannot be walked around.
        DebugLog(ERR, "%s: array 0x%x has more than %u spans; no free space reported", fn, arrayRef,
                 QX_ARRAY_LD_MAX);
        return 0;
    }
    // Sorting comes before the walk, which reads the extents in order of start and would otherwise
    // miss gaps.
    std::sort(out->ld, out->ld + out->ldCount, EntryBefore);
    FreeWalk(out, driveSize, stripe);

    // Spans that overlap or lie past the array make the figures disagree;
    // such an array offers nothing rather than space that may hold data.
    uint64_t freeBlocks = 0;
    for (uint32_t i = 0; i < out->freeCount; ++i) freeBlocks = SatAdd(freeBlocks, out->free[i].numBlocks);
    // Separate spans cannot exceed the raw figure, since rounding only lowers the free part.
    // Overlap can: on four drives of 1000 blocks, spans 0 to 400 and 200 to 600 count as 3200
    // used, the tail of 400 adds 1600, and 4800 is more than 4000.
    if (SatAdd(out->usedCapacity, SatMul(driveCount, freeBlocks)) > out->rawCapacity) {
        DebugLog(ERR, "%s: array 0x%x spans overlap or leave the array; no free space reported", fn, arrayRef);
        std::memset(out->free, 0, sizeof out->free);
        out->freeCount = 0;
    }
    return 0;
}

uint32_t QX_GetArrayInfo(QX_CMD_PACKET* p) {
    // Size and pointer were tested by the routing table.
    auto* out = static_cast<QX_ARRAY_INFO*>(p->pData);
    std::memset(out, 0, QX_ARRAY_INFO_SIZE);
    uint16_t ref = 0;
    std::memcpy(&ref, p->ref.raw + 2, sizeof ref);  // u16 at packet byte 10
    return GetArrayInfoFunc(p->ctrlId, ref, out);
}

// ---- Lookups ------------------------------------------------------------------------

uint32_t GetArrayFromTargetId(const ConfigView& cfg, uint8_t targetId, uint16_t* arrayRef) {
    // Returns the first span's array that really exists in the table; a span with an unknown
    // reference is passed over. On failure the output is left unwritten.
    constexpr const char* fn = "GetArrayFromTargetId";
    for (size_t i = 0; i < cfg.LdCount(); ++i) {
        const LdRec ld = cfg.Ld(i);
        if (ld.TargetId() != targetId) continue;
        for (size_t s = 0; s < ld.SpanCount(); ++s) {
            const uint16_t ref = ld.SpanAt(s).arrayRef;
            if (cfg.FindArray(ref) >= 0) {
                *arrayRef = ref;
                DebugLog(INFO, "%s: arrayref 0x%x", fn, ref);
                return 0;
            }
        }
        break;  // only the first record with the target id counts
    }
    DebugLog(ERR, "%s: No matching array found", fn);
    return QX_ERR_INVALID_PARAM;
}

// Counts spans, not volumes: one volume with two spans on the array gives 2, and IsReconPossible
// then refuses it.
void GetNumLdInArray(const ConfigView& cfg, uint16_t arrayRef, uint8_t* count) {
    // Saturates: a count that wrapped to 1 would call a crowded array a lone one.
    unsigned n = 0;
    for (size_t i = 0; i < cfg.LdCount(); ++i) {
        const LdRec ld = cfg.Ld(i);
        for (size_t s = 0; s < ld.SpanCount(); ++s)
            if (ld.SpanAt(s).arrayRef == arrayRef && n < UINT8_MAX) ++n;
    }
    *count = static_cast<uint8_t>(n);
    DebugLog(INFO, "%s: NumLD %d", "GetNumLdInArray", static_cast<int>(n));
}

// Gives the reference of the first array that holds the drive, or kNoArray for one that sits in no
// array, such as an unconfigured drive.
uint16_t GetArrayRefOfPd(uint16_t deviceId, const ConfigView& cfg) {
    // 0xFFFF names the missing slots, never a drive.
    if (deviceId == config::kMissingDevice) return config::kNoArray;
    for (size_t i = 0; i < cfg.ArrayCount(); ++i) {
        const ArrayRec a = cfg.Array(i);
        if (a.Holds(deviceId)) return a.Ref();
    }
    return config::kNoArray;
}

// True when the volume's array carries exactly one span and the configuration has fewer than
// QX_LIST_MAX volumes. Failures to read or to find the array also give false. The own object must
// outlive cfg, which may point into it.
bool IsReconPossible(uint32_t ctrlId, uint8_t targetId, const ConfigView* given) {
    Config own;
    const ConfigView* cfg = nullptr;
    bool yes = false;
    if (config::ConfigOrRead(ctrlId, given, own, &cfg) == 0 && cfg->HeaderLdCount() < QX_LIST_MAX) {
        uint16_t ref = 0;
        if (GetArrayFromTargetId(*cfg, targetId, &ref) == 0) {
            uint8_t n = 0;
            GetNumLdInArray(*cfg, ref, &n);
            yes = n == 1;
        }
    }
    DebugLog(LEVEL1, "%s: Exit rval 0x%x", "IsReconPossible", yes ? 1u : 0u);
    return yes;
}

uint32_t IsSpaceAvailableInArrays(uint32_t ctrlId, uint32_t* flag) {
    constexpr const char* fn = "IsSpaceAvailableInArrays";
    DebugLog(LEVEL1, "%s: Entry", fn);
    *flag = 0;
    Config cfg;
    uint32_t rv = cfg.Read(ctrlId);
    if (rv != 0) return rv;
    const ConfigView& v = cfg.View();
    if (v.ArrayCount() == 0) return 0;
    Buffer scratch(QX_ARRAY_INFO_SIZE);
    if (!scratch) return QX_ERR_MEMORY_ALLOC_FAILED;
    auto* info = static_cast<QX_ARRAY_INFO*>(scratch.get());
    // An array we had no memory to look at may be the one with space: "none"
    // is then not known. Space found elsewhere is the answer all the same.
    bool unseen = false;
    for (size_t i = 0; i < v.ArrayCount(); ++i) {
        const uint16_t ref = v.Array(i).Ref();
        std::memset(info, 0, QX_ARRAY_INFO_SIZE);
        rv = GetArrayInfoFunc(ctrlId, ref, info);
        unseen |= rv == QX_ERR_MEMORY_ALLOC_FAILED;
        if (rv == 0 && info->freeCount > 0) {
            *flag = 1;
            DebugLog(INFO, "%s: free space found on array 0x%x, *pRet 0x%x", fn, ref, *flag);
            break;
        }
    }
    if (unseen && *flag == 0) rv = QX_ERR_MEMORY_ALLOC_FAILED;
    DebugLog(LEVEL1, "%s: Exit retVal %x, *pRet 0x%x", fn, rv, *flag);
    return rv;
}

uint32_t QX_GetUnconfigPds(uint32_t ctrlId, QX_PD_OF_LD_LIST* list) {
    constexpr const char* fn = "QX_GetUnconfigPds";
    std::memset(list, 0, QX_PD_OF_LD_LIST_SIZE);
    Buffer pdList(QX_PD_LIST_SIZE);
    if (!pdList) {
        DebugLog(ERR, "%s: [pPdList] Memory alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    QX_DCMD_REQUEST r = MakeDcmd(QX_OP_PD_LIST, QX_DCMD_DIR_FROM_CTRL, QX_PD_LIST_SIZE, pdList.get());
    uint32_t rv = SendDCMD(ctrlId, &r);
    if (rv != 0) return rv;
    const config::PdListView pl(pdList.View());
    const uint32_t count = pl.Count();
    uint8_t info[QX_PD_INFO_SIZE];
    for (uint32_t i = 0; i < count; ++i) {
        rv = QX_GetPDInfoFunc(ctrlId, pl.DeviceId(i), info);
        // Leaving out a drive we had no memory to ask about would call it configured.
        if (rv == QX_ERR_MEMORY_ALLOC_FAILED) return rv;
        const ByteView pi(info, sizeof info);
        if (rv == 0 && pi.u16(QX_PD_INFO_OFF_FW_STATE) == QX_PD_STATE_UNCONFIGURED_GOOD &&
            pi.u8(QX_PD_INFO_OFF_FOREIGN) == 0 && list->count < QX_LIST_MAX)
            list->deviceId[list->count++] = pi.u16(QX_PD_INFO_OFF_DEVICE_ID);
    }
    return rv;
}

// size is in bytes and each id takes two, so 64 bytes give room for 32 ids, with QX_LIST_MAX as
// the upper limit. Filling the list with 0xFFFF first provides the end mark that IsLdRebuildActive
// looks for.
uint32_t GetPDRbldList(const ConfigView* cfg, QX_REBUILD_LIST* list, uint32_t size) {
    if (cfg == nullptr || list == nullptr) return QX_ERR_NULL_DATA_PTR;
    const size_t room = std::min<size_t>(size / 2, QX_LIST_MAX);
    for (size_t i = 0; i < room; ++i) list->deviceId[i] = config::kMissingDevice;
    size_t n = 0;
    for (size_t i = 0; i < cfg->ArrayCount(); ++i) {
        const ArrayRec a = cfg->Array(i);
        for (size_t s = 0; s < a.DriveCount(); ++s) {
            if (a.SlotState(s) != QX_PD_STATE_REBUILD || n >= room) continue;
            list->deviceId[n++] = a.SlotDevice(s);
            DebugLog(INFO, "%s: pd 0x%x rebuilding", "GetPDRbldList", a.SlotDevice(s));
        }
    }
    return 0;
}

// Joins volume to spans, arrays and slots, and compares each slot's drive with the rebuilding
// ones. A first entry of 0xFFFF means an empty list and answers at once.
bool IsLdRebuildActive(uint8_t targetId, const ConfigView* cfg, const QX_REBUILD_LIST* list) {
    if (cfg == nullptr || list == nullptr || list->deviceId[0] == config::kMissingDevice) return false;
    // A completely full list has no end mark, hence the second bound. Because counting stops
    // before the first 0xFFFF, a missing slot cannot match a listed drive.
    size_t listed = 0;
    while (listed < QX_LIST_MAX && list->deviceId[listed] != config::kMissingDevice) ++listed;
    for (size_t i = 0; i < cfg->LdCount(); ++i) {
        const LdRec ld = cfg->Ld(i);
        if (ld.TargetId() != targetId) continue;
        for (size_t s = 0; s < ld.SpanCount(); ++s) {
            const uint16_t ref = ld.SpanAt(s).arrayRef;
            for (size_t j = 0; j < cfg->ArrayCount(); ++j) {
                const ArrayRec a = cfg->Array(j);
                if (a.Ref() != ref) continue;
                for (size_t k = 0; k < a.DriveCount(); ++k)
                    for (size_t m = 0; m < listed; ++m)
                        if (a.SlotDevice(k) == list->deviceId[m]) {
                            DebugLog(INFO, "%s: array 0x%x, pd deviceId 0x%x", "IsLdRebuildActive", ref,
                                     a.SlotDevice(k));
                            return true;
                        }
            }
        }
    }
    return false;
}

// Lists the volumes that share the drive's array. A volume appears once per span there, so it can
// be listed twice. An empty result is returned as QX_ERR_INVALID_PARAM, which GetPDAllowedOpFunc
// takes to mean a drive without a volume.
uint32_t GetLDOfPDFunc(uint32_t ctrlId, uint16_t deviceId, QX_LD_OF_PD_LIST* list) {
    // Zeroed before anything can fail, so every failure leaves an empty list.
    std::memset(list, 0, QX_LD_OF_PD_LIST_SIZE);
    Config cfg;
    const uint32_t rv = cfg.Read(ctrlId);
    if (rv != 0) return rv;
    const ConfigView& v = cfg.View();
    const uint16_t ref = GetArrayRefOfPd(deviceId, v);
    if (ref != config::kNoArray) {
        for (size_t i = 0; i < v.LdCount() && list->count < QX_LIST_MAX; ++i) {
            const LdRec ld = v.Ld(i);
            for (size_t s = 0; s < ld.SpanCount() && list->count < QX_LIST_MAX; ++s)
                if (ld.SpanAt(s).arrayRef == ref) list->targetId[list->count++] = ld.TargetId();
        }
    }
    return list->count == 0 ? QX_ERR_INVALID_PARAM : 0;
}

uint32_t QX_GetLDOfPD(QX_CMD_PACKET* p) {
    // Size and pointer were tested by the routing table.
    return GetLDOfPDFunc(p->ctrlId, p->ref.pd.deviceId, static_cast<QX_LD_OF_PD_LIST*>(p->pData));
}

namespace {

// The drives of the volume's records. *absent is set only when the whole
// configuration was read and no volume record has the target id: a failed
// read, or a volume table cut short, says nothing about the volume.
uint32_t PdsOfLd(uint32_t ctrlId, uint8_t targetId, QX_PD_OF_LD_LIST* list, bool* absent) {
    *absent = false;
    std::memset(list, 0, QX_PD_OF_LD_LIST_SIZE);
    Config cfg;
    const uint32_t rv = cfg.Read(ctrlId);
    if (rv != 0) return rv;
    const ConfigView& v = cfg.View();
    bool found = false;
    for (size_t i = 0; i < v.LdCount(); ++i) {
        const LdRec ld = v.Ld(i);
        if (ld.TargetId() != targetId) continue;
        found = true;
        for (size_t s = 0; s < ld.SpanCount(); ++s) {
            const uint16_t ref = ld.SpanAt(s).arrayRef;
            for (size_t j = 0; j < v.ArrayCount(); ++j) {
                const ArrayRec a = v.Array(j);
                if (a.Ref() != ref) continue;
                // Missing slots are listed too (0xFFFF), in slot order.
                for (size_t k = 0; k < a.DriveCount(); ++k) {
                    if (list->count >= QX_LIST_MAX) return 0;
                    list->deviceId[list->count++] = a.SlotDevice(k);
                }
            }
        }
    }
    *absent = !found && v.LdCount() == v.HeaderLdCount();
    return list->count == 0 ? QX_ERR_INVALID_PARAM : 0;
}

}  // namespace

uint32_t GetPdsOfLd(uint32_t ctrlId, uint8_t targetId, QX_PD_OF_LD_LIST* list) {
    bool absent = false;
    return PdsOfLd(ctrlId, targetId, list, &absent);
}

uint32_t QX_GetPdsOfLd(QX_CMD_PACKET* p) {
    // Size and pointer were tested by the routing table.
    return GetPdsOfLd(p->ctrlId, p->ref.ld.targetId, static_cast<QX_PD_OF_LD_LIST*>(p->pData));
}

// Takes the answer from the first record with the target id. An unknown id is not an error: it
// returns 0 with the flag false.
uint32_t IsLdSscd(uint8_t targetId, uint32_t ctrlId, bool* yes) {
    *yes = false;
    Config cfg;
    const uint32_t rv = cfg.Read(ctrlId);
    if (rv != 0) return rv;
    const ConfigView& v = cfg.View();
    for (size_t i = 0; i < v.LdCount(); ++i) {
        const LdRec ld = v.Ld(i);
        if (ld.TargetId() != targetId) continue;
        *yes = ld.IsSscd();
        break;
    }
    return 0;
}

uint32_t GetUserDataBlockSizeOfPDinLD(uint32_t ctrlId, uint8_t targetId, uint16_t* blockSize) {
    constexpr const char* fn = "GetUserDataBlockSizeOfPDinLD";
    QX_PD_OF_LD_LIST pds;
    bool absent = false;
    uint16_t deviceId = 0;
    const uint32_t pv = PdsOfLd(ctrlId, targetId, &pds, &absent);
    if (pv == 0) {
        for (uint32_t i = 0; i < pds.count; ++i)
            if (pds.deviceId[i] != config::kMissingDevice) {
                deviceId = pds.deviceId[i];
                break;
            }
    } else if (absent) {
        deviceId = targetId;  // no volume by that id: a drive the host sees directly
    } else {
        // Any other drive's block size would place the tables wrongly.
        DebugLog(ERR, "%s: GetPdsOfLd failed rval 0x%x", fn, pv);
        return pv;
    }
    uint8_t info[QX_PD_INFO_SIZE];
    const uint32_t rv = QX_GetPDInfoFunc(ctrlId, deviceId, info);
    if (rv != 0) {
        DebugLog(ERR, "%s: QX_GetPDInfo Failed rval 0x%x", fn, rv);
        return rv;
    }
    const uint16_t bs = ByteView(info, sizeof info).u16(QX_PD_INFO_OFF_BLOCK_SIZE);
    *blockSize = bs != 0 ? bs : 512;
    return 0;
}

// ---- Spare record and foreign import --------------------------------------------------------

uint32_t GetSpareRecordOfPd(QX_CMD_PACKET* p) {
    if (p->pData == nullptr) return QX_ERR_NULL_DATA_PTR;
    if (p->dataSize < QX_SPARE_RECORD_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
    auto* out = static_cast<uint8_t*>(p->pData);
    std::memset(out, 0, QX_SPARE_RECORD_SIZE);
    Config cfg;
    const uint32_t rv = cfg.Read(p->ctrlId);
    if (rv != 0) return rv;
    const ConfigView& v = cfg.View();
    // Without records, or with records of size 0, there is nothing to compare, and the answer is
    // the same as for a drive that is no spare.
    if (v.SpareCount() == 0 || v.SpareRecordSize() == 0) return QX_ERR_INVALID_PARAM;
    for (size_t i = 0; i < v.SpareCount(); ++i) {
        const ByteView s = v.Spare(i);
        // A record counts only if the lowest flag bit is set; its device id is ignored otherwise.
        if ((s.u8(QX_SPARE_OFF_FLAGS) & 0x01) == 0 || s.u16(QX_SPARE_OFF_DEVICE_ID) != p->ref.pd.deviceId) continue;
        (void)s.copy(0, out, s.size());
        return 0;
    }
    return QX_ERR_INVALID_PARAM;
}

uint32_t ImportForeignConfig(QX_CMD_PACKET* p) {
    constexpr const char* fn = "ImportForeignConfig";
    QX_DCMD_REQUEST r = MakeDcmd(QX_OP_CONFIG_IMPORT, QX_DCMD_DIR_NONE, 0, nullptr);
    r.mbox[0] = p->ref.cfg.index;
    uint32_t rv = SendDCMD(p->ctrlId, &r);
    if (rv != 0) return rv;
    Buffer lds(QX_LD_LIST_SIZE);
    if (!lds) return QX_ERR_MEMORY_ALLOC_FAILED;
    rv = GetLDListFunc(p->ctrlId, lds.get());
    if (rv != 0) {
        DebugLog(ERR, "%s: GetLDListFunc failed!! rval 0x%X", fn, rv);
        return rv;
    }
    if (config::LdListView(lds.View()).RawCount() == 0) {
        DebugLog(INFO, "%s: No config exists!!", fn);
        return 0;
    }
    return OSNotifyConfigChange(p->ctrlId, 0, kOsNotifyConfigChanged);
}

}  // namespace qx

#include "transport/discovery.h"

#include <cstdio>
#include <cstring>

#include "common/buffer.h"
#include "common/bytes.h"
#include "diag/debug.h"
#include "os/wrappers.h"
#include "quorix/quorix_records.h"
#include "registry/system.h"
#include "transport/dcmd.h"
#include "transport/ioctl.h"

namespace qx {

namespace {

constexpr uint32_t kInquiryBufferSize = 20480;

// Adapter bus information as the port driver returns it: a bus count, 8-byte
// bus records from offset 4 (logical-unit count, initiator id, the offset of
// the first inquiry entry), and entries {path, target, lun, claimed,
// u32 length, u32 next offset, data} chained by offsets from the buffer start.
constexpr uint32_t kBusRecordsOffset = 4;
constexpr uint32_t kBusRecordSize = 8;
constexpr uint32_t kEntryHeaderSize = 12;

}  // namespace

// Walks the bus records, then the chain of entries under each. Record 0 starts at offset 4 and
// record 1 at 12; a record's first byte bounds the number of entries followed, and its last four
// bytes give the offset of the first one. An offset of zero ends a chain.
uint32_t QX_ClassifyInquiryData(const uint8_t* data, size_t size) {
    const ByteView v(data, size);
    uint32_t cls = kClassNone;
    const uint8_t buses = v.u8(0);
    for (uint32_t b = 0; b < buses; ++b) {
        const size_t rec = kBusRecordsOffset + size_t{b} * kBusRecordSize;
        if (!v.has(rec, kBusRecordSize)) break;
        const uint8_t units = v.u8(rec);
        uint32_t off = v.u32(rec + 4);
        // Each entry is visited at most once per bus; a hostile chain can
        // neither run past the buffer nor loop.
        for (uint32_t n = 0; n < units && off != 0; ++n) {
            if (!v.has(off, kEntryHeaderSize)) break;
            const uint8_t path = v.u8(off);
            const uint8_t target = v.u8(off + 1);
            // There is no early exit, so if several entries match, the last one decides the class.
            if (path == 1 && (target == 0x40 || target == 0xFE)) cls = kClassHardwareRaid;
            else if (path == 3 && target == 3) cls = kClassSoftwareRaid;
            off = v.u32(off + 8);
        }
    }
    return cls;
}

namespace {

// A working buffer of discovery could not be had. Going on would drop the
// port's controller, renumber the ones after it, or keep it without the
// capability flags and sort key for the whole session, all reported as a
// success: the pass stops instead, and initialise undoes what it registered.
uint32_t OutOfMemory(const char* fn, uint32_t port) {
    DebugLog(ERR, "%s: memory allocation failed for scsi port %u", fn, port);
    return QX_ERR_MEMORY_ALLOC_FAILED;
}

// Compares bus, then device, then function, and uses pciSortKey only when all three agree: bus 3
// device 0 ranks above bus 2 device 31. Full equality gives false, so the sort does not swap equal
// records.
bool KeyGreater(const CQXCtrl& a, const CQXCtrl& b) {
    if (CQXCtrl_GetPciBus(&a) != CQXCtrl_GetPciBus(&b)) return CQXCtrl_GetPciBus(&a) > CQXCtrl_GetPciBus(&b);
    if (CQXCtrl_GetPciDevice(&a) != CQXCtrl_GetPciDevice(&b))
        return CQXCtrl_GetPciDevice(&a) > CQXCtrl_GetPciDevice(&b);
    if (CQXCtrl_GetPciFunction(&a) != CQXCtrl_GetPciFunction(&b))
        return CQXCtrl_GetPciFunction(&a) > CQXCtrl_GetPciFunction(&b);
    return a.pciSortKey > b.pciSortKey;
}

}  // namespace

uint32_t GetInquiryData(uint32_t ctrlId, uint32_t* ctrlClass) {
    static const char* const fn = "GetInquiryData";
    *ctrlClass = kClassNone;
    plat::Handle h = QX_GetCtrlHandle(ctrlId);
    if (h == nullptr) {
        DebugLog(ERR, "%s: Invalid controller handle, hCtrl null, return 0x%x", fn, QX_ERR_INVALID_CTRL);
        return 0;
    }
    Buffer buf(kInquiryBufferSize);
    if (!buf) {
        DebugLog(ERR, "%s: [AdapterInfo] Error in allocating memory", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    uint32_t returned = 0;
    if (!plat::DeviceIoControl(h, IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0, buf.get(), kInquiryBufferSize, &returned)) {
        DebugLog(ERR, "%s: Error in IOCTL_SCSI_GET_INQUIRY_DATA", fn);
    } else {
        // Only what the driver says it returned is examined.
        const uint32_t valid = returned < kInquiryBufferSize ? returned : kInquiryBufferSize;
        *ctrlClass = QX_ClassifyInquiryData(buf.bytes(), valid);
    }
    return 0;
}

// pciLocation is written even when the request fails, so the return value has to be checked before
// it is used.
uint32_t GetDriverCtrlId(uint32_t ctrlId, uint32_t* pciLocation) {
    uint8_t loc[4] = {};
    QX_DCMD_REQUEST r = MakeDcmd(kOpDriverPciLocation, QX_DCMD_DIR_FROM_CTRL, sizeof loc, loc);
    r.controlCode = kCtlDriverCtrl;
    uint32_t rv = SendDCMD(ctrlId, &r);
    *pciLocation = ByteView(loc, sizeof loc).u32(0);
    return rv;
}

uint32_t QX_GetCtrlInfoFunc(uint32_t ctrlId, void* record) {
    QX_DCMD_REQUEST r = MakeDcmd(QX_OP_CTRL_INFO, QX_DCMD_DIR_FROM_CTRL, QX_CTRL_INFO_SIZE, record);
    uint32_t rv = SendDCMD(ctrlId, &r);
    auto* p = static_cast<uint8_t*>(record);
    if (rv == 0 && p[kCtrlInfoLdPerArrayOffset] == 0) {
        PutU32(p + 1888, 0x00220201u);
        PutU16(p + 1892, 0x0203u);
        PutU32(p + 1896, 0x01040203u);
        PutU32(p + 1900, 0x10061006u);
        PutU32(p + 1920, 0x00550100u);
        PutU32(p + 1924, 0x02000055u);
        p[kCtrlInfoLdPerArrayOffset] = 0x10;
    }
    return rv;
}

// record must hold QX_PCI_INFO_SIZE bytes. The control code has to be set here because MakeDcmd
// leaves it zero.
uint32_t QX_GetPCIInfoFunc(uint32_t ctrlId, void* record) {
    QX_DCMD_REQUEST r = MakeDcmd(kOpDriverPciInfo, QX_DCMD_DIR_FROM_CTRL, QX_PCI_INFO_SIZE, record);
    r.controlCode = kCtlDriverInfo;
    return SendDCMD(ctrlId, &r);
}

uint32_t QX_DiscoverCtrl(QX_CTRL_LIST* list, uint32_t ctrlClass) {
    static const char* const fn = "QX_DiscoverCtrl";
    // After a pass that stopped early the list lags behind the table; numbers
    // must never be handed out twice.
    uint32_t next = list->count > CQXSystem_GetCount(&g_system) ? list->count : CQXSystem_GetCount(&g_system);
    CQXCtrl rec;
    CQXCtrl_Reset(&rec);
    DebugLog(LEVEL1, "%s: Entry. pCtrlList->count", fn);

    for (uint32_t port = 0; port <= 255; ++port) {
        if (CQXSystem_GetCount(&g_system) >= QX_MAX_HBA_COUNT) break;
        char name[32];
        std::snprintf(name, sizeof name, "\\\\.\\scsi%u:", port);
        plat::Handle h = plat::DeviceOpen(name, plat::kGenericRead | plat::kGenericWrite, 0);
        if (h == nullptr) {
            if (plat::LastError() == plat::kErrorAccessDenied) return QX_ERR_ACCESS_DENIED;
            continue;
        }
        rec = CQXCtrl{};
        rec.ctrlId = next;
        rec.portNumber = port;
        rec.hDevice = h;
        rec.inUse = 1;
        if (QX_QXInitMutex(&rec.m_mutex) != 0) {
            DebugLog(ERR, "%s: [ctrl.m_mutex] QX_QXInitMutex failed", fn);
            QX_QXCloseHandle(&h);
            return QX_ERR_MUTEX_INIT_FAILED;
        }
        const uint32_t before = CQXSystem_GetCount(&g_system);
        CQXSystem_AddCtrl(&g_system, &rec);
        CQXCtrl* c = CQXSystem_GetCtrl(&g_system, next);
        if (c == nullptr || CQXSystem_GetCount(&g_system) == before) {
            // The table refused the record: release what it would have owned.
            CQXCtrl_CleanUp(&rec);
            continue;
        }

        uint32_t pciLocation = 0;
        uint32_t rv = GetDriverCtrlId(next, &pciLocation);
        if (rv == QX_ERR_MEMORY_ALLOC_FAILED) return OutOfMemory(fn, port);
        if (rv != 0) {
            CQXSystem_RemoveCtrl(&g_system, next);
            DebugLog(ERR, "%s: GetDriverCtrlId failed for scsi port %d. rval 0x%x", fn, static_cast<int>(port), rv);
            continue;
        }
        DebugLog(INFO, "%s: GetDriverCtrlId succeeded for scsi port 0x%x", fn, port);
        uint32_t cls = kClassNone;
        if (GetInquiryData(next, &cls) != 0) return OutOfMemory(fn, port);
        if (cls != ctrlClass) {
            CQXSystem_RemoveCtrl(&g_system, next);
            DebugLog(INFO, "%s: GetInquiryData failed for scsi port 0x%x", fn, port);
            continue;
        }
        DebugLog(INFO, "%s: GetInquiryData succeeded for scsi port 0x%x", fn, port);
        CQXCtrl_SetPciLocation(c, &pciLocation);
        const uint32_t id = next++;

        {
            Buffer info(QX_CTRL_INFO_SIZE);
            rv = info ? QX_GetCtrlInfoFunc(id, info.get()) : QX_ERR_MEMORY_ALLOC_FAILED;
            if (rv == QX_ERR_MEMORY_ALLOC_FAILED) return OutOfMemory(fn, port);
            if (rv != 0) {
                DebugLog(INFO, "%s: AddCtrl verification - QX_GetCtrlInfo failed for scsi port %d. retVal 0x%x", fn,
                         static_cast<int>(port), rv);
                continue;
            }
            const ByteView iv = info.View();
            c->extMboxSupport = (iv.u32(kCtrlInfoExtFlagsOffset) >> 5) & 1u;
            DebugLog(INFO, "%s: AddCtrl verification - QX_GetCtrlInfo succeeded for scsi port 0x%x", fn, port);
            c->supportExtLDAllowedOps = (iv.u32(kCtrlInfoCapsOffset) >> 25) & 1u;
            DebugLog(INFO, "%s:  supportExtLDAllowedOps = %d", fn, static_cast<int>(c->supportExtLDAllowedOps));
        }

        uint8_t pci[QX_PCI_INFO_SIZE] = {};
        rv = QX_GetPCIInfoFunc(id, pci);
        if (rv == QX_ERR_MEMORY_ALLOC_FAILED) return OutOfMemory(fn, port);
        if (rv == 0) c->pciSortKey = ByteView(pci, sizeof pci).u32(kPciInfoSortKeyOffset);
    }

    SortCtrlListBasedOnBDF(list);
    const uint16_t arch = plat::NativeProcessorArchitecture();
    g_system.m_native64 = (arch == 6 || arch == 9) ? 1 : 0;
    DebugLog(LEVEL1, "%s: Exit. cmdStatus 0x%x", fn, 0u);
    return 0;
}

// Sorts only the table slots from list->count up, so controllers found by an earlier pass keep
// their places. With 2 in the list and 5 in the table, slots 2, 3 and 4 are put in order and then
// written to the list.
void SortCtrlListBasedOnBDF(QX_CTRL_LIST* list) {
    static const char* const fn = "SortCtrlListBasedOnBDF";
    DebugLog(LEVEL1, "%s: Entry", fn);
    const uint32_t first = list->count;
    const uint32_t count = CQXSystem_GetCount(&g_system);
    CQXCtrl* t = g_system.m_ctrl;
    if (count > first && count - first > 1) {
        for (uint32_t i = first; i < count; ++i) {
            for (uint32_t j = i + 1; j < count; ++j) {
                if (t[i].ctrlId == kFreeCtrlId || t[j].ctrlId == kFreeCtrlId) continue;
                if (KeyGreater(t[i], t[j])) {
                    // Whole records trade places, ids included, so list order need not follow id
                    // order: id 3 on bus 1 comes before id 2 on bus 4. A record pointer obtained
                    // before the sort may refer to another controller afterwards.
                    CQXCtrl tmp = t[i];
                    t[i] = t[j];
                    t[j] = tmp;
                }
            }
        }
    }
    for (uint32_t i = first; i < count && i < QX_MAX_CTRL_TABLE; ++i) {
        list->ctrlId[i] = t[i].ctrlId & 0x00FFFFFFu;
        DebugLog(INFO, "%s: Ctrl id = 0x%x, bus = 0x%x, device = 0x%x, function = 0x%x", fn, t[i].ctrlId,
                 CQXCtrl_GetPciBus(&t[i]), CQXCtrl_GetPciDevice(&t[i]), CQXCtrl_GetPciFunction(&t[i]));
    }
    // This count is where the next pass starts, so it is stored after the new entries are written.
    list->count = static_cast<uint16_t>(count);
    DebugLog(LEVEL1, "%s: Exit: [pCtrlList->count] %d", fn, static_cast<int>(list->count));
}

// Rebuilds the list from the table instead of appending. Free slots are skipped and the ids packed
// together: with slots 0 and 2 in use, they land in entries 0 and 1. Ids follow table order, which
// discovery has sorted.
void QX_FillCtrlList(QX_CTRL_LIST* list) {
    static const char* const fn = "QX_FillCtrlList";
    std::memset(list, 0, sizeof *list);
    const uint32_t count = CQXSystem_GetCount(&g_system);
    list->count = static_cast<uint16_t>(count);
    DebugLog(INFO, "%s: total %d controllers", fn, static_cast<int>(count));
    uint32_t written = 0;
    for (uint32_t i = 0; i < QX_MAX_CTRL_TABLE && written < count; ++i) {
        const CQXCtrl& c = g_system.m_ctrl[i];
        if (c.ctrlId == kFreeCtrlId) continue;
        list->ctrlId[written] = c.ctrlId & 0x00FFFFFFu;
        DebugLog(INFO, "%s: pCtrlList->ctrlId[0x%x] = 0x%x", fn, written, list->ctrlId[written]);
        ++written;
    }
}

// The size is tested before the pointer, so a packet with both wrong reports the size error.
uint32_t QX_GetCtrlList(QX_CMD_PACKET* p) {
    static const char* const fn = "QX_GetCtrlList";
    DebugLog(LEVEL1, "%s: Entry", fn);
    if (p->dataSize < QX_CTRL_LIST_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
    if (p->pData == nullptr) return QX_ERR_NULL_DATA_PTR;
    QX_FillCtrlList(static_cast<QX_CTRL_LIST*>(p->pData));
    DebugLog(LEVEL1, "%s: Exit", fn);
    return 0;
}

uint32_t QX_GetCtrlInfo(QX_CMD_PACKET* p) {
    if (p->pData == nullptr) return QX_ERR_NULL_DATA_PTR;
    std::memset(p->pData, 0, p->dataSize);
    Buffer rec(QX_CTRL_INFO_SIZE);
    if (!rec) {
        DebugLog(ERR, "%s: [pCtrlInfo] Memory alloc failed", "QX_GetCtrlInfo");
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    uint32_t rv = QX_GetCtrlInfoFunc(p->ctrlId, rec.get());
    std::memcpy(p->pData, rec.get(), p->dataSize < QX_CTRL_INFO_SIZE ? p->dataSize : QX_CTRL_INFO_SIZE);
    return rv;
}

uint32_t QX_GetPCIInfo(QX_CMD_PACKET* p) {
    static const char* const fn = "QX_GetPCIInfo";
    DebugLog(LEVEL1, "%s: Entry", fn);
    if (p->dataSize < QX_PCI_INFO_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
    if (p->pData == nullptr) return QX_ERR_NULL_DATA_PTR;
    std::memset(p->pData, 0, p->dataSize);
    Buffer rec(QX_PCI_INFO_SIZE);
    if (!rec) {
        DebugLog(ERR, "%s: pPciInfo Memory alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    uint32_t rv = QX_GetPCIInfoFunc(p->ctrlId, rec.get());
    std::memcpy(p->pData, rec.get(), QX_PCI_INFO_SIZE);
    DebugLog(LEVEL1, "%s: Exit rval 0x%x", fn, rv);
    return rv;
}

// Sends straight into the caller's buffer and leaves the null check to SendDCMD. The length the
// driver reports ends up in r, so p->dataSize does not change.
uint32_t QX_GetDriverInfo(QX_CMD_PACKET* p) {
    if (p->dataSize < QX_DRIVER_INFO_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
    QX_DCMD_REQUEST r = MakeDcmd(kOpDriverInfo, QX_DCMD_DIR_FROM_CTRL, p->dataSize, p->pData);
    r.controlCode = kCtlDriverInfo;
    return SendDCMD(p->ctrlId, &r);
}

}  // namespace qx

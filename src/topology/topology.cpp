// The topology record, the working object's lists and the controller-level
// pass: what each controller phy and PCIe lane is attached to.
#include "topology/topology.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "commands/catalogue.h"
#include "config/config_model.h"
#include "diag/debug.h"
#include "transport/dcmd.h"
#include "transport/discovery.h"

namespace qx {

namespace {

// Builds the topology record of one controller in a single zeroed buffer, appending elements at a
// shared write position and linking them by byte offsets from the record's head. The constructor
// has to fetch the PD list first, because end devices are matched against it. The pass then fills
// the controller phy entries, and after that hands the expanders and switches to the traversal,
// which appends through the same helpers. A helper that cannot record something notes the failure
// in m_status and returns 0 or -1, so a partial record can still be copied to the caller's packet.
constexpr uint32_t kHdrTotalSize = offsetof(QX_TOPOLOGY, totalSize);
constexpr uint32_t kHdrNumCtrlPhy = offsetof(QX_TOPOLOGY, numCtrlPhy);

uint32_t CtrlPhyAt(uint32_t i) { return offsetof(QX_TOPOLOGY, ctrlPhy) + i * QX_TOPO_CTRL_PHY_SIZE; }
// An element is a header followed by numPhy entries of fixed size. There is no bound check here:
// CTopologyDiscovery_SetElemPhy compares phy with the element's numPhy before it writes through
// this offset.
uint32_t ElemPhyAt(uint32_t elem, uint32_t phy) {
    return elem + QX_TOPO_EXPANDER_HDR_SIZE + phy * QX_TOPO_EXPANDER_PHY_SIZE;
}
// The phy count settles how many bytes an element takes, and the next element starts right behind
// it. The count therefore has to be known before the element is created and cannot grow later.
uint32_t ExpanderSize(uint32_t numPhy) { return QX_TOPO_EXPANDER_HDR_SIZE + numPhy * QX_TOPO_EXPANDER_PHY_SIZE; }

// Both passes take the port from the device info with this function, so the second looks list
// entries up under the same address and port as the first added them.
uint8_t PortOf(uint32_t deviceInfo) {
    return static_cast<uint8_t>((deviceInfo >> QX_PHYCFG_DI_PORT_SHIFT) & QX_PHYCFG_DI_PORT_MASK);
}

QX_TOPO_EXP_ENTRY* Entry(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port) {
    for (uint32_t i = 0; i < t->m_expCount; ++i)
        if (t->m_expList[i].m_sasAddress == sasAddress && t->m_expList[i].m_port == port) return &t->m_expList[i];
    return nullptr;
}

// An entry is keyed by address and port together, so one address seen on ports 0 and 1 gives two
// entries. When *added is set, m_elemOffset is still 0: the caller must either create the element
// or drop the entry again.
int FindOrAdd(CTopologyDiscovery* t, const char* fn, uint64_t sasAddress, uint8_t port, bool* added) {
    *added = false;
    for (uint32_t i = 0; i < t->m_expCount; ++i)
        if (t->m_expList[i].m_sasAddress == sasAddress && t->m_expList[i].m_port == port) return static_cast<int>(i);
    if (t->m_expCount >= kTopoExpListMax) {
        DebugLog(ERR, "%s: expander list full (%u/%u); dropping SAS addr 0x%llX", fn, t->m_expCount, kTopoExpListMax,
                 static_cast<unsigned long long>(sasAddress));
        // What the list cannot hold the record cannot describe.
        CTopologyDiscovery_Fail(t, QX_ERR_INVALID_FW_DATA);
        return -1;
    }
    QX_TOPO_EXP_ENTRY& e = t->m_expList[t->m_expCount];
    // The slot may hold the marks of an entry that was dropped, since dropping just lowers the
    // count. Without clearing, a new expander could start out with phys already marked as visited.
    std::memset(&e, 0, sizeof e);
    e.m_sasAddress = sasAddress;
    e.m_port = port;
    *added = true;
    return static_cast<int>(t->m_expCount++);
}

// Room below the 16-bit offsets for `size` more bytes at the write position.
bool Room(CTopologyDiscovery* t, uint32_t size, const char* fn) {
    const uint32_t at = *t->m_pWritePos;
    // An element that ends exactly at the limit still fits. A refused one leaves the write
    // position where it was, so a smaller element may be recorded afterwards.
    if (at + size <= QX_TOPO_LIMIT) return true;
    DebugLog(ERR, "%s: element of %u bytes at 0x%x passes the record limit 0x%x; not recorded", fn, size, at,
             QX_TOPO_LIMIT);
    CTopologyDiscovery_Fail(t, QX_ERR_INVALID_FW_DATA);
    return false;
}

int PdIndex(const CTopologyDiscovery* t, uint64_t sasAddress) {
    // Address 0 is refused because it would match the first list entry that has a zero in either
    // address field.
    if (sasAddress == 0) return -1;
    const ByteView list(t->m_pPdList, QX_PD_LIST_SIZE);
    for (uint32_t i = 0; i < t->m_pdCount; ++i) {
        const size_t e = QX_PD_LIST_OFF_ENTRIES + size_t{i} * QX_PD_LIST_ENTRY_SIZE;
        // Either address of an entry matches, so both paths of a dual-ported drive give the same
        // index. CTopologyDiscovery_AttachEndDevice relies on this to gather the paths in one
        // element.
        if (list.u64(e + QX_PD_LIST_E_OFF_SAS_ADDR0) == sasAddress ||
            list.u64(e + QX_PD_LIST_E_OFF_SAS_ADDR1) == sasAddress)
            return static_cast<int>(i);
    }
    return -1;
}

// Releases what one pass allocated and clears the pointers. The PD list is left alone: it belongs
// to the constructor's side and goes with CTopologyDiscovery_FreePdList.
void FreeRecord(CTopologyDiscovery* t) {
    plat::FreeBuffer(t->m_pHead);
    t->m_pHead = nullptr;
    plat::FreeBuffer(t->m_pWritePos);
    t->m_pWritePos = nullptr;
    plat::FreeBuffer(t->m_pPdElemTable);
    t->m_pPdElemTable = nullptr;
}

// The SAS expander cabled to controller phy i: its element, created with the
// phy count REPORT GENERAL gives; 0 when it cannot be recorded.
uint32_t ControllerExpander(CTopologyDiscovery* t, const ByteView& cfg, uint32_t i, uint8_t type, uint8_t port,
                            bool* answered) {
    static const char* const fn = "CTopologyDiscovery_GetTopologyInfo";
    const size_t e = QX_PHYCFG_OFF_ENTRIES + size_t{i} * QX_PHYCFG_ENTRY_SIZE;
    const uint64_t address = cfg.u64(e + QX_PHYCFG_E_OFF_SAS_ADDR);
    bool added = false;
    const int index = CTopologyDiscovery_findExpander(t, address, port, &added);
    if (index < 0) return 0;
    // Several controller phys can lead to one expander. With phys 0 to 3 cabled to the same
    // address on one port, phy 0 creates the element and the other three get its offset from here.
    if (!added) return t->m_expList[index].m_elemOffset;
    uint8_t numPhy = 0;
    const uint32_t rv = CTopologyDiscovery_GetExpanderNumPhy(t, address, port, &numPhy);
    if (rv != 0) {
        DebugLog(ERR, "%s: phy %u: expander 0x%llX did not report its phys (0x%x); recorded as nothing attached", fn,
                 i, static_cast<unsigned long long>(address), rv);
        CTopologyDiscovery_Fail(t, rv);
        // Dropping the last entry removes the right one, because nothing was added to the list
        // since the lookup above. The next phy cabled to this expander then finds no entry and
        // asks for the phy count again.
        CTopologyDiscovery_DropLastExpander(t);
        *answered = false;
        return 0;
    }
    return CTopologyDiscovery_CreateElement(t, index, type, numPhy,
                                            CTopologyDiscovery_CopyDevInfo(cfg.u32(e + QX_PHYCFG_E_OFF_DEVICE_INFO)));
}

// The managed switch behind PCIe lane i; the upstream lane takes none of
// its slots. 0 when the element does not fit.
uint32_t ControllerSwitch(CTopologyDiscovery* t, uint64_t swAddress, uint16_t slots, uint8_t port, bool* lookupFailed) {
    static const char* const fn = "CTopologyDiscovery_GetTopologyInfo";
    bool added = false;
    const int index = CTopologyDiscovery_findSwitch(t, swAddress, port, &added);
    // A full list counts as a failed lookup here, which makes the pass give up the whole record.
    // For an expander, the same condition leaves the phy without a link and the pass goes on.
    if (index < 0) {
        *lookupFailed = true;
        return 0;
    }
    if (!added) return t->m_expList[index].m_elemOffset;
    // The clamp comes before the count is narrowed to uint8_t for the element. The visited marks
    // have the same limit and reject phy numbers from it upwards.
    if (slots > QX_TOPO_EXPANDER_MAX_PHY) {
        DebugLog(ERR, "%s: slotCount %u exceeds QX_TOPO_EXPANDER_MAX_PHY (%u); clamping", fn, slots,
                 QX_TOPO_EXPANDER_MAX_PHY);
        slots = QX_TOPO_EXPANDER_MAX_PHY;
    }
    DebugLog(INFO, "%s: pTopoEx->numPhy = %d", fn, slots);
    if (slots == 0) DebugLog(INFO, "%s : number of phys is 0", fn);
    return CTopologyDiscovery_CreateElement(t, index, QX_TOPO_TYPE_PCIE_SWITCH, static_cast<uint8_t>(slots), 0);
}

}  // namespace

// ---- Device types and protocol bits ---------------------------------------------

uint8_t CTopologyDiscovery_getDeviceType(uint8_t field, bool isPCIe) {
    // The same code means different things on the two sides: 1 is an end device for SAS but a
    // switch for PCIe, and 2 is an edge expander for SAS but unknown for PCIe. Zero is an ordinary
    // "nothing" and is not logged, unlike the unknown codes.
    if (field == 0) return QX_TOPO_TYPE_NONE;
    if (!isPCIe) {
        if (field == 1) return QX_TOPO_TYPE_END_DEVICE;
        if (field == 2) return QX_TOPO_TYPE_EDGE_EXPANDER;
        if (field == 3) return QX_TOPO_TYPE_FANOUT_EXPANDER;
    } else {
        if (field == 1) return QX_TOPO_TYPE_PCIE_SWITCH;
        if (field == 3) return QX_TOPO_TYPE_PCIE_DEVICE;
    }
    DebugLog(INFO, "%s:isPCIe %d get Device Type Failed %d Not a Device Type", "CTopologyDiscovery_getDeviceType",
             isPCIe ? 1 : 0, field);
    return QX_TOPO_TYPE_NONE;
}

// Moves seven protocol bits of the device info to their places in the record's protocolFlags. For
// example, 0x248 has bits 9, 6 and 3 set; they land in bits 4, 0 and 7, which gives 0x91. Bit 3 of
// the result has no source and stays 0.
uint32_t CTopologyDiscovery_CopyDevInfo(uint32_t d) {
    auto bit = [d](unsigned from, unsigned to) { return ((d >> from) & 1u) << to; };
    return bit(6, 0) | bit(5, 1) | bit(4, 2) | bit(9, 4) | bit(8, 5) | bit(7, 6) | bit(3, 7);
}

// Reverses the low four bits of each byte and puts b14 in bits 0 to 3 and b15 in bits 4 to 7. With
// b14 = 0x08 and b15 = 0x0E the result is 0x01 | 0x70 = 0x71. The high halves of both bytes are
// ignored.
uint32_t CTopologyDiscovery_CopySmpDevInfo(uint8_t b14, uint8_t b15) {
    uint32_t f = 0;
    for (unsigned k = 0; k < 4; ++k) {
        f |= ((b14 >> (3 - k)) & 1u) << k;
        f |= ((b15 >> (3 - k)) & 1u) << (4 + k);
    }
    return f;
}

void CTopologyDiscovery_Fail(CTopologyDiscovery* t, uint32_t status) {
    // The memory flag is set even when an earlier error already holds m_status. The status then
    // still names the first failure, while the flag decides how the pass reports the size at its
    // end.
    if (status == QX_ERR_MEMORY_ALLOC_FAILED) t->m_outOfMemory = 1;
    if (status != 0 && t->m_status == 0) t->m_status = status;
}

// ---- Lists and marks ------------------------------------------------------------------

int CTopologyDiscovery_findExpander(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port, bool* added) {
    // Expanders and switches share one list and one key; the two lookups differ just in the name
    // they log.
    return FindOrAdd(t, "CTopologyDiscovery_findExpander", sasAddress, port, added);
}

int CTopologyDiscovery_findSwitch(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port, bool* added) {
    return FindOrAdd(t, "CTopologyDiscovery_findSwitch", sasAddress, port, added);
}

void CTopologyDiscovery_DropLastExpander(CTopologyDiscovery* t) {
    // Undoes the latest addition, so it has to run before anything else is added. The slot keeps
    // its old contents until FindOrAdd clears it for the next entry.
    if (t->m_expCount > 0) --t->m_expCount;
}

uint16_t CTopologyDiscovery_findDeviceID(CTopologyDiscovery* t, uint64_t sasAddress) {
    // A device that is missing from the PD list is no error: it is still recorded, with
    // QX_TOPO_NO_DEVICE_ID in place of an ID.
    const int i = PdIndex(t, sasAddress);
    if (i < 0) {
        DebugLog(INFO, "%s: %-llX SAS Address not found in PD list", "CTopologyDiscovery_findDeviceID",
                 static_cast<unsigned long long>(sasAddress));
        return QX_TOPO_NO_DEVICE_ID;
    }
    const ByteView list(t->m_pPdList, QX_PD_LIST_SIZE);
    return list.u16(QX_PD_LIST_OFF_ENTRIES + size_t(i) * QX_PD_LIST_ENTRY_SIZE + QX_PD_LIST_E_OFF_DEVICE_ID);
}

uint32_t CTopologyDiscovery_AttachEndDevice(CTopologyDiscovery* t, uint64_t sasAddress, uint32_t protocolFlags) {
    static const char* const fn = "CTopologyDiscovery_findPdEntry";
    const int i = PdIndex(t, sasAddress);
    // A listed drive has one element however many paths lead to it; the claimed row in the table
    // says where that element is. A device outside the PD list has no row, so each sighting of it
    // makes a new element.
    if (i >= 0 && t->m_pPdElemTable != nullptr && t->m_pPdElemTable[i].m_claimed != 0) {
        const uint32_t elem = t->m_pPdElemTable[i].m_elemOffset;
        uint8_t* d = t->m_pHead + elem;
        const uint8_t count = d[offsetof(QX_TOPO_END_DEVICE, addressCount)];
        // With all path slots taken, the extra address is logged and left out, but the offset is
        // still returned, so the phy that leads here keeps its link.
        if (count >= QX_TOPO_END_DEVICE_PATHS) {
            DebugLog(WARN, "%s: device 0x%x already has %u paths; path 0x%llX not recorded", fn,
                     ByteView(d, QX_TOPO_END_DEVICE_SIZE).u16(offsetof(QX_TOPO_END_DEVICE, deviceId)), count,
                     static_cast<unsigned long long>(sasAddress));
            return elem;
        }
        // The count is also the index of the next free path: with one path stored, the second goes
        // one QX_TOPO_PATH further on. The protocol flags remain those of the first path.
        PutU64(d + offsetof(QX_TOPO_END_DEVICE, address) + count * sizeof(QX_TOPO_PATH), sasAddress);
        d[offsetof(QX_TOPO_END_DEVICE, addressCount)] = static_cast<uint8_t>(count + 1);
        return elem;
    }
    // An offset of 0 can stand for "not recorded" because elements start behind the record header,
    // at QX_TOPO_HEADER_SIZE or later.
    if (!Room(t, QX_TOPO_END_DEVICE_SIZE, fn)) return 0;
    const uint32_t elem = *t->m_pWritePos;
    uint8_t* d = t->m_pHead + elem;
    d[offsetof(QX_TOPO_END_DEVICE, type)] = QX_TOPO_TYPE_END_DEVICE;
    d[offsetof(QX_TOPO_END_DEVICE, addressCount)] = 1;
    PutU16(d + offsetof(QX_TOPO_END_DEVICE, deviceId), CTopologyDiscovery_findDeviceID(t, sasAddress));
    PutU32(d + offsetof(QX_TOPO_END_DEVICE, protocolFlags), protocolFlags);
    PutU64(d + offsetof(QX_TOPO_END_DEVICE, address), sasAddress);
    *t->m_pWritePos += QX_TOPO_END_DEVICE_SIZE;
    // The row is claimed after the element has been written. If there was no room, the drive stays
    // unclaimed and its next path tries again.
    if (i >= 0 && t->m_pPdElemTable != nullptr) {
        t->m_pPdElemTable[i].m_elemOffset = elem;
        t->m_pPdElemTable[i].m_claimed = 1;
    }
    return elem;
}

uint32_t CTopologyDiscovery_CreateElement(CTopologyDiscovery* t, int index, uint8_t type, uint8_t numPhy,
                                          uint32_t protocolFlags) {
    QX_TOPO_EXP_ENTRY& e = t->m_expList[index];
    // On failure the last list entry is dropped, so index must be the entry the caller has just
    // added. Otherwise a listed expander would remain with offset 0 and later phys would take it
    // as recorded.
    if (!Room(t, ExpanderSize(numPhy), "CTopologyDiscovery_CreateElement")) {
        CTopologyDiscovery_DropLastExpander(t);
        return 0;
    }
    const uint32_t elem = *t->m_pWritePos;
    uint8_t* x = t->m_pHead + elem;
    x[offsetof(QX_TOPO_EXPANDER, type)] = type;
    x[offsetof(QX_TOPO_EXPANDER, numPhy)] = numPhy;
    PutU32(x + offsetof(QX_TOPO_EXPANDER, protocolFlags), protocolFlags);
    PutU64(x + offsetof(QX_TOPO_EXPANDER, sasAddress), e.m_sasAddress);
    *t->m_pWritePos += ExpanderSize(numPhy);
    // Later phys that reach the same address and port read the offset from the list entry instead
    // of building a second element.
    e.m_elemOffset = elem;
    return elem;
}

bool CTopologyDiscovery_IsExpanderVisited(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port) {
    const QX_TOPO_EXP_ENTRY* e = Entry(t, sasAddress, port);
    // An address that is not in the list counts as not visited, the same answer as for an entry
    // whose mark is still clear.
    return e != nullptr && e->m_expVisited != 0;
}

void CTopologyDiscovery_SetExpanderVisited(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port) {
    QX_TOPO_EXP_ENTRY* e = Entry(t, sasAddress, port);
    if (e == nullptr) {
        DebugLog(INFO, "%s: PHY NOT FOUND!!", "CTopologyDiscovery_SetExpanderVisited");
        return;
    }
    e->m_expVisited = 1;
}

bool CTopologyDiscovery_IsExpPhyVisited(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port, uint32_t phy) {
    if (phy >= QX_TOPO_EXPANDER_MAX_PHY) {
        DebugLog(ERR, "%s: phyId %u out of range; returning not-visited", "CTopologyDiscovery_IsExpPhyVisited", phy);
        return false;
    }
    const QX_TOPO_EXP_ENTRY* e = Entry(t, sasAddress, port);
    return e != nullptr && e->m_phyVisited[phy] != 0;
}

void CTopologyDiscovery_SetExpanderPhyVisited(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port,
                                              uint32_t phy) {
    static const char* const fn = "CTopologyDiscovery_SetExpanderPhyVisited";
    // The phy number can come from what a device reported, so it is checked before it indexes the
    // marks. The limit is the size all entries share, not the phy count of this one expander.
    if (phy >= QX_TOPO_EXPANDER_MAX_PHY) {
        DebugLog(ERR, "%s: phyIdentifier %u out of range (max %u); dropping", fn, phy, QX_TOPO_EXPANDER_MAX_PHY - 1);
        return;
    }
    QX_TOPO_EXP_ENTRY* e = Entry(t, sasAddress, port);
    if (e == nullptr) {
        DebugLog(WARN, "%s: PHY NOT FOUND!!", fn);
        return;
    }
    e->m_phyVisited[phy] = 1;
}

bool CTopologyDiscovery_SetElemPhy(CTopologyDiscovery* t, uint32_t elem, uint32_t phy, uint8_t type, uint8_t phyId,
                                   uint16_t elemOffset, const char* fn) {
    // Callers may pass on the result of a failed creation directly; offset 0 would otherwise mean
    // writing into the record header.
    if (elem == 0) return false;
    uint8_t* x = t->m_pHead + elem;
    // The bound is read back from the element itself. A phy number at or above it would fall into
    // the bytes of the next element.
    const uint8_t numPhy = x[offsetof(QX_TOPO_EXPANDER, numPhy)];
    if (phy >= numPhy) {
        DebugLog(WARN, "%s: phy %u is beyond the %u phys of the element at 0x%x; not recorded", fn, phy, numPhy,
                 elem);
        return false;
    }
    uint8_t* e = t->m_pHead + ElemPhyAt(elem, phy);
    e[offsetof(QX_TOPO_EXPANDER_PHY, attachedDeviceType)] = type;
    e[offsetof(QX_TOPO_EXPANDER_PHY, attachedPhyId)] = phyId;
    PutU16(e + offsetof(QX_TOPO_EXPANDER_PHY, elemOffset), elemOffset);
    return true;
}

ByteView CTopologyDiscovery_Record(const CTopologyDiscovery* t) { return ByteView(t->m_pHead, QX_TOPOLOGY_SIZE); }

// ---- Construction ---------------------------------------------------------------------

uint32_t CTopologyDiscovery_ctor_with_plcp(CTopologyDiscovery* t, const QX_CMD_PACKET* p) {
    // Gets the object ready for one pass. When it fails, m_pPdList is null, so no list is left to
    // free.
    static const char* const fn = "CTopologyDiscovery_ctor_with_plcp";
    t->m_ctrlId = p->ctrlId;
    t->m_pHead = nullptr;
    t->m_expCount = 0;
    t->m_status = 0;
    t->m_outOfMemory = 0;
    std::memset(t->m_expList, 0, sizeof t->m_expList);
    t->m_pPdList = static_cast<uint8_t*>(plat::AllocZeroed(QX_PD_LIST_SIZE));
    if (t->m_pPdList == nullptr) {
        DebugLog(ERR, "%s: This->m_pPdList Memory Alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    QX_DCMD_REQUEST r = MakeDcmd(QX_OP_PD_LIST, QX_DCMD_DIR_FROM_CTRL, QX_PD_LIST_SIZE, t->m_pPdList);
    const uint32_t rv = SendDCMD(t->m_ctrlId, &r);
    if (rv != 0) {
        DebugLog(ERR, "%s: Get PD List failed! rval 0x%x", fn, rv);
        CTopologyDiscovery_FreePdList(t);
        return rv;
    }
    const uint32_t count = ByteView(t->m_pPdList, QX_PD_LIST_SIZE).u32(QX_PD_LIST_OFF_COUNT);
    t->m_pdCount = count;
    // The count bounds the search in PdIndex and sets the size of the element table. A larger
    // value would lead the search past the list buffer, so it is cut down and the walk continues
    // with the entries that exist.
    if (count > QX_PD_LIST_MAX) {
        DebugLog(ERR, "%s: pd count %u exceeds the %u entries of the list; clamping", fn, count, QX_PD_LIST_MAX);
        t->m_pdCount = QX_PD_LIST_MAX;
    }
    return 0;
}

void CTopologyDiscovery_FreePdList(CTopologyDiscovery* t) {
    plat::FreeBuffer(t->m_pPdList);
    t->m_pPdList = nullptr;
}

// ---- The controller-level pass ------------------------------------------------------------

uint32_t CTopologyDiscovery_GetTopologyInfo(CTopologyDiscovery* t, QX_CMD_PACKET* p) {
    // The controller reads come before the record is allocated. A failure among them returns
    // without touching the packet and with no record to free.
    static const char* const fn = "CTopologyDiscovery_GetTopologyInfo";
    uint32_t rv;
    bool pcie = false;
    config::Scratch ctrlInfo(QX_CTRL_INFO_SIZE);
    config::Scratch ioc(QX_PHYCFG_SIZE);
    config::Scratch lanes(QX_PHYCFG_SIZE);
    if (!ctrlInfo || !ioc || !lanes) {
        DebugLog(ERR, "%s: Memory Alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    rv = QX_GetCtrlInfoFunc(t->m_ctrlId, ctrlInfo.get());
    if (rv != 0) {
        DebugLog(ERR, "%s: QX_GetCtrlInfoFunc failed rval 0x%x", fn, rv);
        return rv;
    }
    QX_DCMD_REQUEST r = MakeDcmd(QX_OP_IOC_PHY_CONFIG, QX_DCMD_DIR_FROM_CTRL, QX_PHYCFG_SIZE, ioc.get());
    rv = SendDCMD(t->m_ctrlId, &r);
    if (rv != 0) {
        DebugLog(ERR, "%s: Send Dcmd IOC FAILED! rval %X", fn, rv);
        return rv;
    }
    // The lane data is requested just when the controller reports a PCIe topology. Both passes
    // test this flag before they look at a lane.
    pcie = (ctrlInfo.View().u8(QX_CI_OFF_TOPOLOGY_FLAGS) >> QX_CI_PCIE_TOPOLOGY_BIT) & 1u;
    if (pcie) {
        r = MakeDcmd(QX_OP_PCIE_LANE_CONFIG, QX_DCMD_DIR_FROM_CTRL, QX_PHYCFG_SIZE, lanes.get());
        rv = SendDCMD(t->m_ctrlId, &r);
        if (rv != 0) {
            DebugLog(ERR, "%s: ERROR: GetPCIeLaneConnection Failed :  rval 0x%x", fn, rv);
            return rv;
        }
    }

    // The zeroed buffer matters: phys and fields that are not written later read as no type and no
    // link.
    t->m_pHead = static_cast<uint8_t*>(plat::AllocZeroed(QX_TOPOLOGY_SIZE));
    if (t->m_pHead == nullptr) {
        DebugLog(ERR, "%s: pTempDataBuffer Memory Alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    t->m_pWritePos = static_cast<uint32_t*>(plat::AllocZeroed(sizeof(uint32_t)));
    if (t->m_pWritePos == nullptr) {
        DebugLog(ERR, "%s: Memory Alloc failed", fn);
        FreeRecord(t);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    t->m_pHead[offsetof(QX_TOPOLOGY, recordType)] = QX_TOPO_RECORD_TYPE;

    const ByteView cfg = ioc.View();
    const ByteView lane = lanes.View();
    uint32_t count = cfg.u32(0);
    // A count above 255 cannot be a phy count in a one-byte field and is rejected as bad data. One
    // between the table limit and 255 is cut to the limit, and the walk goes on.
    if (count > 255) {
        DebugLog(ERR, "%s: invalid iocConfig.count %d", fn, count);
        FreeRecord(t);
        return QX_ERR_INVALID_FW_DATA;
    }
    if (count > QX_TOPO_MAX_CTRL_PHY) {
        DebugLog(ERR, "%s: iocConfig.count %u exceeds MAX_PHYS_PER_CONTROLLER (%u); clamping", fn, count,
                 QX_TOPO_MAX_CTRL_PHY);
        count = QX_TOPO_MAX_CTRL_PHY;
    }
    t->m_pHead[kHdrNumCtrlPhy] = static_cast<uint8_t>(count);
    *t->m_pWritePos = QX_TOPO_HEADER_SIZE;

    // The table runs parallel to the PD list, one row per drive, so the index from PdIndex serves
    // both. Without drives that index is -1 and no table is needed.
    if (t->m_pdCount != 0) {
        t->m_pPdElemTable =
            static_cast<QX_TOPO_PD_ELEM*>(plat::AllocZeroed(size_t{t->m_pdCount} * sizeof(QX_TOPO_PD_ELEM)));
        if (t->m_pPdElemTable == nullptr) {
            DebugLog(ERR, "%s: Memory Alloc failed", fn);
            FreeRecord(t);
            return QX_ERR_MEMORY_ALLOC_FAILED;
        }
    } else {
        DebugLog(INFO, "%s: pd count is 0", fn);
    }

    // First pass: what each controller phy is attached to.
    for (uint32_t i = 0; i < count; ++i) {
        const size_t e = QX_PHYCFG_OFF_ENTRIES + size_t{i} * QX_PHYCFG_ENTRY_SIZE;
        uint8_t* phy = t->m_pHead + CtrlPhyAt(i);
        const uint64_t address = cfg.u64(e + QX_PHYCFG_E_OFF_SAS_ADDR);
        const uint32_t devInfo = cfg.u32(e + QX_PHYCFG_E_OFF_DEVICE_INFO);
        const uint8_t port = PortOf(devInfo);
        uint32_t elem = 0;
        uint8_t type = QX_TOPO_TYPE_NONE;
        // The entry keeps its zeroed type and offset and gets the flag alone. An address of 0
        // without this marker goes on to the PCIe check further down.
        if (address == 0 && cfg.u8(e + QX_PHYCFG_E_OFF_ATTACH_FLAG) == QX_PHYCFG_NOTHING_ATTACHED) {
            phy[offsetof(QX_TOPO_CTRL_PHY, flags)] |= QX_TOPO_CTRL_PHY_FLAG_NOTHING;
            continue;
        }
        if (address != 0) {
            phy[offsetof(QX_TOPO_CTRL_PHY, attachedPhyId)] = cfg.u8(e + QX_PHYCFG_E_OFF_ATTACHED_PHY);
            type = CTopologyDiscovery_getDeviceType(static_cast<uint8_t>(devInfo & QX_PHYCFG_DI_TYPE_MASK), false);
            if (type == QX_TOPO_TYPE_EDGE_EXPANDER || type == QX_TOPO_TYPE_FANOUT_EXPANDER) {
                bool answered = true;
                elem = ControllerExpander(t, cfg, i, type, port, &answered);
                // Type and link are separate: an expander that answered but could not be recorded
                // keeps its type with offset 0, while one that gave no phy count is shown as
                // nothing attached.
                if (!answered) type = QX_TOPO_TYPE_NONE;  // it did not answer as an expander
                if (elem != 0) {
                    // Writes the way back at once. If controller phy 2 leads to expander phy 9,
                    // entry 9 of the element names the controller and phy 2. Marking it visited
                    // keeps the walk from sending a DISCOVER for it.
                    const uint8_t attached = cfg.u8(e + QX_PHYCFG_E_OFF_ATTACHED_PHY);
                    (void)CTopologyDiscovery_SetElemPhy(t, elem, attached, QX_TOPO_TYPE_CONTROLLER,
                                                        static_cast<uint8_t>(i), 0, fn);
                    CTopologyDiscovery_SetExpanderPhyVisited(t, address, port, attached);
                }
            } else if (type == QX_TOPO_TYPE_END_DEVICE) {
                elem = CTopologyDiscovery_AttachEndDevice(t, address, CTopologyDiscovery_CopyDevInfo(devInfo));
            }
        } else if (pcie && lane.u64(e + QX_PHYCFG_E_OFF_SAS_ADDR) != 0) {
            const uint64_t laneAddress = lane.u64(e + QX_PHYCFG_E_OFF_SAS_ADDR);
            phy[offsetof(QX_TOPO_CTRL_PHY, attachedPhyId)] = lane.u8(e + QX_PHYCFG_E_OFF_ATTACHED_PHY);
            type = CTopologyDiscovery_getDeviceType(static_cast<uint8_t>((lane.u8(e + QX_PHYCFG_E_OFF_PCIE_TYPE) >> QX_PHYCFG_PCIE_TYPE_SHIFT) & 0x0F), true);
            // A lane with an address has something on it, so an unknown type is recorded as an end
            // device rather than as nothing.
            if (type == QX_TOPO_TYPE_NONE) type = QX_TOPO_TYPE_END_DEVICE;
            DebugLog(INFO, "%s: Phy:%d Attached DeviceType = 0x%x", fn, i, type);
            if (type == QX_TOPO_TYPE_END_DEVICE || type == QX_TOPO_TYPE_PCIE_DEVICE) {
                elem = CTopologyDiscovery_AttachEndDevice(t, laneAddress, 0);
            } else if (type == QX_TOPO_TYPE_PCIE_SWITCH) {
                uint64_t sw = 0;
                uint16_t slots = 0;
                // The address returned can differ from the lane's, since without a match the last
                // switch in the list is given. The element is keyed by the returned one.
                const uint32_t st = QX_GetManagedSwitch(t->m_ctrlId, laneAddress, &sw, &slots);
                bool lookupFailed = false;
                if (st == QX_ERR_MEMORY_ALLOC_FAILED) {
                    // Out of memory says nothing about the switch: the lane
                    // keeps its type, links to nothing, and the walk goes on.
                    DebugLog(ERR, "%s: Phy:%d managed switch not read (0x%x); not recorded", fn, i, st);
                    CTopologyDiscovery_Fail(t, st);
                } else if (st != 0) {
                    lookupFailed = true;
                } else {
                    elem = ControllerSwitch(t, sw, slots, port, &lookupFailed);
                }
                // Apart from a failed allocation, a switch that cannot be looked up ends the
                // command: the record is freed and the packet stays as it came.
                if (lookupFailed) {
                    DebugLog(ERR, "%s: [pTopoEx] is null", fn);
                    FreeRecord(t);
                    return QX_ERR_NULL_DATA_PTR;
                }
            }
        }
        phy[offsetof(QX_TOPO_CTRL_PHY, attachedDeviceType)] = type;
        PutU16(phy + offsetof(QX_TOPO_CTRL_PHY, elemOffset), static_cast<uint16_t>(elem));
    }

    // Second pass: explore each expander and switch once per port.
    for (uint32_t i = 0; i < count; ++i) {
        // Exploring waits until the first pass has marked the expander phys that lead to the
        // controller. Starting at phy 0 straight away would query the expander phys cabled to
        // controller phys 1 to 3, which are not yet marked.
        const size_t e = QX_PHYCFG_OFF_ENTRIES + size_t{i} * QX_PHYCFG_ENTRY_SIZE;
        const ByteView phy(t->m_pHead + CtrlPhyAt(i), QX_TOPO_CTRL_PHY_SIZE);
        const bool attached = cfg.u64(e + QX_PHYCFG_E_OFF_SAS_ADDR) != 0 || (pcie && lane.u64(e + QX_PHYCFG_E_OFF_SAS_ADDR) != 0);
        const uint8_t type = phy.u8(offsetof(QX_TOPO_CTRL_PHY, attachedDeviceType));
        const uint16_t elem = phy.u16(offsetof(QX_TOPO_CTRL_PHY, elemOffset));
        if (!attached || elem == 0 ||
            (type != QX_TOPO_TYPE_EDGE_EXPANDER && type != QX_TOPO_TYPE_FANOUT_EXPANDER &&
             type != QX_TOPO_TYPE_PCIE_SWITCH))
            continue;
        const uint8_t port = PortOf(cfg.u32(e + QX_PHYCFG_E_OFF_DEVICE_INFO));
        DebugLog(INFO, "%s: Explore Expander: Phy 0x%x : Type 0x%x, Port: 0x%x", fn, i, type, port);
        // The address is taken from the element, because for a switch it need not be the address
        // of the lane.
        const uint64_t address = ByteView(t->m_pHead + elem, QX_TOPO_EXPANDER_HDR_SIZE).u64(offsetof(QX_TOPO_EXPANDER, sasAddress));
        // Further phys of the same wide link stop here. The result of the visit below can be
        // ignored, since its failures are already in m_status.
        if (CTopologyDiscovery_IsExpanderVisited(t, address, port)) continue;
        DebugLog(INFO, "%s: Not explored Expander: Phy 0x%x : Type 0x%x, Port: 0x%x", fn, i, type, port);
        (void)CTopologyDiscovery_VisitExpander(t, elem, port);
    }

    const uint32_t total = *t->m_pWritePos;
    PutU16(t->m_pHead + kHdrTotalSize, static_cast<uint16_t>(total));
    rv = t->m_status;
    if (t->m_outOfMemory != 0) {
        // What was found, as far as the buffer holds it. Its size is not the
        // size needed, so dataSize says only what the buffer holds.
        const uint32_t n = std::min(total, p->dataSize);
        if (n != 0) std::memcpy(p->pData, t->m_pHead, n);
        DebugLog(ERR, "%s: walk cut short by a failed allocation; %u of the %u bytes found returned, rval 0x%x", fn,
                 n, total, rv);
        p->dataSize = n;
    } else {
        // The copy is cut to the caller's buffer, but dataSize is set to the full size so that the
        // caller can try again. With 1500 bytes found and room for 1000, 1000 are copied and
        // dataSize becomes 1500. This status replaces any failure of the walk.
        if (total > p->dataSize) {
            if (p->pData != nullptr) std::memcpy(p->pData, t->m_pHead, p->dataSize);
            DebugLog(ERR, "%s:INSUFFICIENT DATA buffer length This->m_pHead->totalSize=%d plcp->dataSize=%d", fn,
                     total, p->dataSize);
            rv = QX_ERR_INCORRECT_DATA_SIZE;
        } else {
            std::memcpy(p->pData, t->m_pHead, total);
        }
        p->dataSize = total;
    }
    FreeRecord(t);
    return rv;
}

}  // namespace qx

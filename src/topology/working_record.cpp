// The working record: the topology record with its write position, the
// expander list with its marks, and the drive list with the elements claimed.
#include "topology/working_record.h"

#include <cstddef>
#include <cstring>

#include "commands/catalogue.h"
#include "common/bytes.h"
#include "config/config_model.h"
#include "diag/debug.h"
#include "transport/dcmd.h"

namespace qx {

namespace {

uint32_t ExpanderSize(uint32_t numPhy) { return QX_TOPO_EXPANDER_HDR_SIZE + numPhy * QX_TOPO_EXPANDER_PHY_SIZE; }

uint32_t& WritePos(CTopologyDiscovery* t) { return CTopologyDiscovery_WritePos(t); }

QX_TOPO_PD_ELEM* PdElem(const CTopologyDiscovery* t, int i) { return t->m_pdElemTable.As<QX_TOPO_PD_ELEM>() + i; }

QX_TOPO_EXP_ENTRY* Entry(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port) {
    for (uint32_t i = 0; i < t->m_expCount; ++i)
        if (t->m_expList[i].m_sasAddress == sasAddress && t->m_expList[i].m_port == port) return &t->m_expList[i];
    return nullptr;
}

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
    std::memset(&e, 0, sizeof e);
    e.m_sasAddress = sasAddress;
    e.m_port = port;
    *added = true;
    return static_cast<int>(t->m_expCount++);
}

// Room below the 16-bit offsets for `size` more bytes at the write position.
bool Room(CTopologyDiscovery* t, uint32_t size, const char* fn) {
    const uint32_t at = WritePos(t);
    if (at + size <= QX_TOPO_LIMIT) return true;
    DebugLog(ERR, "%s: element of %u bytes at 0x%x passes the record limit 0x%x; not recorded", fn, size, at,
             QX_TOPO_LIMIT);
    CTopologyDiscovery_Fail(t, QX_ERR_INVALID_FW_DATA);
    return false;
}

int PdIndex(const CTopologyDiscovery* t, uint64_t sasAddress) {
    if (sasAddress == 0) return -1;
    const config::PdListView list(t->m_pdList.View());
    for (uint32_t i = 0; i < t->m_pdCount; ++i)
        if (list.SasAddress0(i) == sasAddress || list.SasAddress1(i) == sasAddress) return static_cast<int>(i);
    return -1;
}

}  // namespace

// ---- Construction -------------------------------------------------------------------

uint32_t CTopologyDiscovery_ctor_with_plcp(CTopologyDiscovery* t, const QX_CMD_PACKET* p) {
    static const char* const fn = "CTopologyDiscovery_ctor_with_plcp";
    t->m_ctrlId = p->ctrlId;
    t->m_expCount = 0;
    t->m_status = 0;
    t->m_outOfMemory = 0;
    std::memset(t->m_expList, 0, sizeof t->m_expList);
    t->m_pdList = Buffer(QX_PD_LIST_SIZE);
    if (!t->m_pdList) {
        DebugLog(ERR, "%s: This->m_pPdList Memory Alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    QX_DCMD_REQUEST r = MakeDcmd(QX_OP_PD_LIST, QX_DCMD_DIR_FROM_CTRL, QX_PD_LIST_SIZE, t->m_pdList.get());
    const uint32_t rv = SendDCMD(t->m_ctrlId, &r);
    if (rv != 0) {
        DebugLog(ERR, "%s: Get PD List failed! rval 0x%x", fn, rv);
        return rv;
    }
    const config::PdListView list(t->m_pdList.View());
    t->m_pdCount = list.Count();
    if (list.RawCount() > t->m_pdCount)
        DebugLog(ERR, "%s: pd count %u exceeds the %u entries of the list; clamping", fn, list.RawCount(),
                 QX_PD_LIST_MAX);
    return 0;
}

// ---- Device types and protocol bits ---------------------------------------------

uint8_t CTopologyDiscovery_getDeviceType(uint8_t field, bool isPCIe) {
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

uint32_t CTopologyDiscovery_CopyDevInfo(uint32_t d) {
    auto bit = [d](unsigned from, unsigned to) { return ((d >> from) & 1u) << to; };
    return bit(6, 0) | bit(5, 1) | bit(4, 2) | bit(9, 4) | bit(8, 5) | bit(7, 6) | bit(3, 7);
}

uint32_t CTopologyDiscovery_CopySmpDevInfo(uint8_t b14, uint8_t b15) {
    uint32_t f = 0;
    for (unsigned k = 0; k < 4; ++k) {
        f |= ((b14 >> (3 - k)) & 1u) << k;
        f |= ((b15 >> (3 - k)) & 1u) << (4 + k);
    }
    return f;
}

void CTopologyDiscovery_Fail(CTopologyDiscovery* t, uint32_t status) {
    if (status == QX_ERR_MEMORY_ALLOC_FAILED) t->m_outOfMemory = 1;
    if (status != 0 && t->m_status == 0) t->m_status = status;
}

// ---- Lists and marks ------------------------------------------------------------------

int CTopologyDiscovery_findExpander(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port, bool* added) {
    return FindOrAdd(t, "CTopologyDiscovery_findExpander", sasAddress, port, added);
}

int CTopologyDiscovery_findSwitch(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port, bool* added) {
    return FindOrAdd(t, "CTopologyDiscovery_findSwitch", sasAddress, port, added);
}

void CTopologyDiscovery_DropLastExpander(CTopologyDiscovery* t) {
    if (t->m_expCount > 0) --t->m_expCount;
}

uint16_t CTopologyDiscovery_findDeviceID(CTopologyDiscovery* t, uint64_t sasAddress) {
    const int i = PdIndex(t, sasAddress);
    if (i < 0) {
        DebugLog(INFO, "%s: %-llX SAS Address not found in PD list", "CTopologyDiscovery_findDeviceID",
                 static_cast<unsigned long long>(sasAddress));
        return QX_TOPO_NO_DEVICE_ID;
    }
    return config::PdListView(t->m_pdList.View()).DeviceId(static_cast<size_t>(i));
}

uint32_t CTopologyDiscovery_AttachEndDevice(CTopologyDiscovery* t, uint64_t sasAddress, uint32_t protocolFlags) {
    static const char* const fn = "CTopologyDiscovery_findPdEntry";
    const int i = PdIndex(t, sasAddress);
    if (i >= 0 && t->m_pdElemTable && PdElem(t, i)->m_claimed != 0) {
        const uint32_t elem = PdElem(t, i)->m_elemOffset;
        uint8_t* d = t->m_head.bytes() + elem;
        const uint8_t count = d[offsetof(QX_TOPO_END_DEVICE, addressCount)];
        if (count >= QX_TOPO_END_DEVICE_PATHS) {
            DebugLog(WARN, "%s: device 0x%x already has %u paths; path 0x%llX not recorded", fn,
                     ByteView(d, QX_TOPO_END_DEVICE_SIZE).u16(offsetof(QX_TOPO_END_DEVICE, deviceId)), count,
                     static_cast<unsigned long long>(sasAddress));
            return elem;
        }
        PutU64(d + offsetof(QX_TOPO_END_DEVICE, address) + count * sizeof(QX_TOPO_PATH), sasAddress);
        d[offsetof(QX_TOPO_END_DEVICE, addressCount)] = static_cast<uint8_t>(count + 1);
        return elem;
    }
    if (!Room(t, QX_TOPO_END_DEVICE_SIZE, fn)) return 0;
    const uint32_t elem = WritePos(t);
    uint8_t* d = t->m_head.bytes() + elem;
    d[offsetof(QX_TOPO_END_DEVICE, type)] = QX_TOPO_TYPE_END_DEVICE;
    d[offsetof(QX_TOPO_END_DEVICE, addressCount)] = 1;
    PutU16(d + offsetof(QX_TOPO_END_DEVICE, deviceId), CTopologyDiscovery_findDeviceID(t, sasAddress));
    PutU32(d + offsetof(QX_TOPO_END_DEVICE, protocolFlags), protocolFlags);
    PutU64(d + offsetof(QX_TOPO_END_DEVICE, address), sasAddress);
    WritePos(t) += QX_TOPO_END_DEVICE_SIZE;
    if (i >= 0 && t->m_pdElemTable) {
        PdElem(t, i)->m_elemOffset = elem;
        PdElem(t, i)->m_claimed = 1;
    }
    return elem;
}

uint32_t CTopologyDiscovery_CreateElement(CTopologyDiscovery* t, int index, uint8_t type, uint8_t numPhy,
                                          uint32_t protocolFlags) {
    QX_TOPO_EXP_ENTRY& e = t->m_expList[index];
    if (!Room(t, ExpanderSize(numPhy), "CTopologyDiscovery_CreateElement")) {
        CTopologyDiscovery_DropLastExpander(t);
        return 0;
    }
    const uint32_t elem = WritePos(t);
    uint8_t* x = t->m_head.bytes() + elem;
    x[offsetof(QX_TOPO_EXPANDER, type)] = type;
    x[offsetof(QX_TOPO_EXPANDER, numPhy)] = numPhy;
    PutU32(x + offsetof(QX_TOPO_EXPANDER, protocolFlags), protocolFlags);
    PutU64(x + offsetof(QX_TOPO_EXPANDER, sasAddress), e.m_sasAddress);
    WritePos(t) += ExpanderSize(numPhy);
    e.m_elemOffset = elem;
    return elem;
}

bool CTopologyDiscovery_IsExpanderVisited(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port) {
    const QX_TOPO_EXP_ENTRY* e = Entry(t, sasAddress, port);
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
    if (elem == 0) return false;
    uint8_t* x = t->m_head.bytes() + elem;
    const uint8_t numPhy = x[offsetof(QX_TOPO_EXPANDER, numPhy)];
    if (phy >= numPhy) {
        DebugLog(WARN, "%s: phy %u is beyond the %u phys of the element at 0x%x; not recorded", fn, phy, numPhy,
                 elem);
        return false;
    }
    uint8_t* e = t->m_head.bytes() + ElemPhyAt(elem, phy);
    e[offsetof(QX_TOPO_EXPANDER_PHY, attachedDeviceType)] = type;
    e[offsetof(QX_TOPO_EXPANDER_PHY, attachedPhyId)] = phyId;
    PutU16(e + offsetof(QX_TOPO_EXPANDER_PHY, elemOffset), elemOffset);
    return true;
}

}  // namespace qx

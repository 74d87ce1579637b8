// The controller-level pass of controller command 6: what each controller phy
// and PCIe lane is attached to, then each expander and switch explored once
// per port, then the record copied to the caller.
#include "topology/topology.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/buffer.h"
#include "common/bytes.h"
#include "diag/debug.h"
#include "quorix/quorix_records.h"
#include "topology/traversal.h"
#include "transport/dcmd.h"
#include "transport/discovery.h"

namespace qx {

namespace {

constexpr const char* kFn = "CTopologyDiscovery_GetTopologyInfo";
constexpr uint32_t kHdrTotalSize = offsetof(QX_TOPOLOGY, totalSize);
constexpr uint32_t kHdrNumCtrlPhy = offsetof(QX_TOPOLOGY, numCtrlPhy);

uint32_t CtrlPhyAt(uint32_t i) { return offsetof(QX_TOPOLOGY, ctrlPhy) + i * QX_TOPO_CTRL_PHY_SIZE; }
size_t EntryAt(uint32_t i) { return QX_PHYCFG_OFF_ENTRIES + size_t{i} * QX_PHYCFG_ENTRY_SIZE; }

uint8_t PortOf(uint32_t deviceInfo) {
    return static_cast<uint8_t>((deviceInfo >> QX_PHYCFG_DI_PORT_SHIFT) & QX_PHYCFG_DI_PORT_MASK);
}

// What the controller says of its phys: the phy configuration and, when it
// reports PCIe topology, the lane connections (same shape).
struct ControllerPhys {
    Buffer ctrlInfo{QX_CTRL_INFO_SIZE};
    Buffer ioc{QX_PHYCFG_SIZE};
    Buffer lanes{QX_PHYCFG_SIZE};
    bool pcie = false;

    ByteView Config() const { return ioc.View(); }
    ByteView Lanes() const { return lanes.View(); }
    // Phy i has something on its SAS side, or on its lane.
    bool Attached(uint32_t i) const {
        return Config().u64(EntryAt(i) + QX_PHYCFG_E_OFF_SAS_ADDR) != 0 ||
               (pcie && Lanes().u64(EntryAt(i) + QX_PHYCFG_E_OFF_SAS_ADDR) != 0);
    }
};

uint32_t ReadControllerPhys(uint32_t ctrlId, ControllerPhys* c) {
    if (!c->ctrlInfo || !c->ioc || !c->lanes) {
        DebugLog(ERR, "%s: Memory Alloc failed", kFn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    uint32_t rv = QX_GetCtrlInfoFunc(ctrlId, c->ctrlInfo.get());
    if (rv != 0) {
        DebugLog(ERR, "%s: QX_GetCtrlInfoFunc failed rval 0x%x", kFn, rv);
        return rv;
    }
    QX_DCMD_REQUEST r = MakeDcmd(QX_OP_IOC_PHY_CONFIG, QX_DCMD_DIR_FROM_CTRL, QX_PHYCFG_SIZE, c->ioc.get());
    rv = SendDCMD(ctrlId, &r);
    if (rv != 0) {
        DebugLog(ERR, "%s: Send Dcmd IOC FAILED! rval %X", kFn, rv);
        return rv;
    }
    c->pcie = (c->ctrlInfo.View().u8(QX_CI_OFF_TOPOLOGY_FLAGS) >> QX_CI_PCIE_TOPOLOGY_BIT) & 1u;
    if (!c->pcie) return 0;
    r = MakeDcmd(QX_OP_PCIE_LANE_CONFIG, QX_DCMD_DIR_FROM_CTRL, QX_PHYCFG_SIZE, c->lanes.get());
    rv = SendDCMD(ctrlId, &r);
    if (rv != 0) DebugLog(ERR, "%s: ERROR: GetPCIeLaneConnection Failed :  rval 0x%x", kFn, rv);
    return rv;
}

// The record with its header, the write position behind the controller phy
// table, and the drives' element table; *count the controller phys recorded.
uint32_t StartRecord(CTopologyDiscovery* t, const ByteView& cfg, uint32_t* count) {
    t->m_head = Buffer(QX_TOPOLOGY_SIZE);
    if (!t->m_head) {
        DebugLog(ERR, "%s: pTempDataBuffer Memory Alloc failed", kFn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    t->m_writePos = Buffer(sizeof(uint32_t));
    if (!t->m_writePos) {
        DebugLog(ERR, "%s: Memory Alloc failed", kFn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    uint8_t* const head = CTopologyDiscovery_Head(t);
    head[offsetof(QX_TOPOLOGY, recordType)] = QX_TOPO_RECORD_TYPE;
    *count = cfg.u32(0);
    if (*count > 255) {
        DebugLog(ERR, "%s: invalid iocConfig.count %d", kFn, *count);
        return QX_ERR_INVALID_FW_DATA;
    }
    if (*count > QX_TOPO_MAX_CTRL_PHY) {
        DebugLog(ERR, "%s: iocConfig.count %u exceeds MAX_PHYS_PER_CONTROLLER (%u); clamping", kFn, *count,
                 QX_TOPO_MAX_CTRL_PHY);
        *count = QX_TOPO_MAX_CTRL_PHY;
    }
    head[kHdrNumCtrlPhy] = static_cast<uint8_t>(*count);
    CTopologyDiscovery_WritePos(t) = QX_TOPO_HEADER_SIZE;
    if (t->m_pdCount == 0) {
        DebugLog(INFO, "%s: pd count is 0", kFn);
        return 0;
    }
    t->m_pdElemTable = Buffer(size_t{t->m_pdCount} * sizeof(QX_TOPO_PD_ELEM));
    if (!t->m_pdElemTable) {
        DebugLog(ERR, "%s: Memory Alloc failed", kFn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    return 0;
}

// The SAS expander cabled to controller phy i: its element, created with the
// phy count REPORT GENERAL gives; 0 when it cannot be recorded.
uint32_t ControllerExpander(CTopologyDiscovery* t, const ByteView& cfg, uint32_t i, uint8_t type, uint8_t port,
                            bool* answered) {
    const size_t e = EntryAt(i);
    const uint64_t address = cfg.u64(e + QX_PHYCFG_E_OFF_SAS_ADDR);
    bool added = false;
    const int index = CTopologyDiscovery_findExpander(t, address, port, &added);
    if (index < 0) return 0;
    if (!added) return t->m_expList[index].m_elemOffset;
    uint8_t numPhy = 0;
    const uint32_t rv = CTopologyDiscovery_GetExpanderNumPhy(t, address, port, &numPhy);
    if (rv != 0) {
        DebugLog(ERR, "%s: phy %u: expander 0x%llX did not report its phys (0x%x); recorded as nothing attached",
                 kFn, i, static_cast<unsigned long long>(address), rv);
        CTopologyDiscovery_Fail(t, rv);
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
    bool added = false;
    const int index = CTopologyDiscovery_findSwitch(t, swAddress, port, &added);
    if (index < 0) {
        *lookupFailed = true;
        return 0;
    }
    if (!added) return t->m_expList[index].m_elemOffset;
    if (slots > QX_TOPO_EXPANDER_MAX_PHY) {
        DebugLog(ERR, "%s: slotCount %u exceeds QX_TOPO_EXPANDER_MAX_PHY (%u); clamping", kFn, slots,
                 QX_TOPO_EXPANDER_MAX_PHY);
        slots = QX_TOPO_EXPANDER_MAX_PHY;
    }
    DebugLog(INFO, "%s: pTopoEx->numPhy = %d", kFn, slots);
    if (slots == 0) DebugLog(INFO, "%s : number of phys is 0", kFn);
    return CTopologyDiscovery_CreateElement(t, index, QX_TOPO_TYPE_PCIE_SWITCH, static_cast<uint8_t>(slots), 0);
}

// What the SAS side of controller phy i is attached to; *elem its element.
uint8_t SasAttachment(CTopologyDiscovery* t, const ByteView& cfg, uint32_t i, uint8_t* phy, uint32_t* elem) {
    const size_t e = EntryAt(i);
    const uint64_t address = cfg.u64(e + QX_PHYCFG_E_OFF_SAS_ADDR);
    const uint32_t devInfo = cfg.u32(e + QX_PHYCFG_E_OFF_DEVICE_INFO);
    const uint8_t port = PortOf(devInfo);
    phy[offsetof(QX_TOPO_CTRL_PHY, attachedPhyId)] = cfg.u8(e + QX_PHYCFG_E_OFF_ATTACHED_PHY);
    uint8_t type = CTopologyDiscovery_getDeviceType(static_cast<uint8_t>(devInfo & QX_PHYCFG_DI_TYPE_MASK), false);
    if (type == QX_TOPO_TYPE_EDGE_EXPANDER || type == QX_TOPO_TYPE_FANOUT_EXPANDER) {
        bool answered = true;
        *elem = ControllerExpander(t, cfg, i, type, port, &answered);
        if (!answered) type = QX_TOPO_TYPE_NONE;  // it did not answer as an expander
        if (*elem != 0) {
            const uint8_t attached = cfg.u8(e + QX_PHYCFG_E_OFF_ATTACHED_PHY);
            (void)CTopologyDiscovery_SetElemPhy(t, *elem, attached, QX_TOPO_TYPE_CONTROLLER, static_cast<uint8_t>(i),
                                                0, kFn);
            CTopologyDiscovery_SetExpanderPhyVisited(t, address, port, attached);
        }
    } else if (type == QX_TOPO_TYPE_END_DEVICE) {
        *elem = CTopologyDiscovery_AttachEndDevice(t, address, CTopologyDiscovery_CopyDevInfo(devInfo));
    }
    return type;
}

// What PCIe lane i is attached to; *elem its element. QX_ERR_NULL_DATA_PTR
// when the lane leads to a switch that cannot be found.
uint32_t LaneAttachment(CTopologyDiscovery* t, const ControllerPhys& c, uint32_t i, uint8_t* phy, uint8_t* type,
                        uint32_t* elem) {
    const size_t e = EntryAt(i);
    const ByteView lane = c.Lanes();
    const uint64_t laneAddress = lane.u64(e + QX_PHYCFG_E_OFF_SAS_ADDR);
    phy[offsetof(QX_TOPO_CTRL_PHY, attachedPhyId)] = lane.u8(e + QX_PHYCFG_E_OFF_ATTACHED_PHY);
    *type = CTopologyDiscovery_getDeviceType(
        static_cast<uint8_t>((lane.u8(e + QX_PHYCFG_E_OFF_PCIE_TYPE) >> QX_PHYCFG_PCIE_TYPE_SHIFT) & 0x0F), true);
    if (*type == QX_TOPO_TYPE_NONE) *type = QX_TOPO_TYPE_END_DEVICE;
    DebugLog(INFO, "%s: Phy:%d Attached DeviceType = 0x%x", kFn, i, *type);
    if (*type == QX_TOPO_TYPE_END_DEVICE || *type == QX_TOPO_TYPE_PCIE_DEVICE) {
        *elem = CTopologyDiscovery_AttachEndDevice(t, laneAddress, 0);
        return 0;
    }
    if (*type != QX_TOPO_TYPE_PCIE_SWITCH) return 0;
    uint64_t sw = 0;
    uint16_t slots = 0;
    const uint32_t st = QX_GetManagedSwitch(t->m_ctrlId, laneAddress, &sw, &slots);
    bool lookupFailed = false;
    if (st == QX_ERR_MEMORY_ALLOC_FAILED) {
        // Out of memory says nothing about the switch: the lane keeps its
        // type, links to nothing, and the walk goes on.
        DebugLog(ERR, "%s: Phy:%d managed switch not read (0x%x); not recorded", kFn, i, st);
        CTopologyDiscovery_Fail(t, st);
    } else if (st != 0) {
        lookupFailed = true;
    } else {
        *elem = ControllerSwitch(t, sw, slots, PortOf(c.Config().u32(e + QX_PHYCFG_E_OFF_DEVICE_INFO)), &lookupFailed);
    }
    if (!lookupFailed) return 0;
    DebugLog(ERR, "%s: [pTopoEx] is null", kFn);
    return QX_ERR_NULL_DATA_PTR;
}

// First pass, controller phy i: what it is attached to, in its entry.
uint32_t AttachControllerPhy(CTopologyDiscovery* t, const ControllerPhys& c, uint32_t i) {
    const ByteView cfg = c.Config();
    const size_t e = EntryAt(i);
    uint8_t* const phy = CTopologyDiscovery_Head(t) + CtrlPhyAt(i);
    const uint64_t address = cfg.u64(e + QX_PHYCFG_E_OFF_SAS_ADDR);
    if (address == 0 && cfg.u8(e + QX_PHYCFG_E_OFF_ATTACH_FLAG) == QX_PHYCFG_NOTHING_ATTACHED) {
        phy[offsetof(QX_TOPO_CTRL_PHY, flags)] |= QX_TOPO_CTRL_PHY_FLAG_NOTHING;
        return 0;
    }
    uint32_t elem = 0;
    uint8_t type = QX_TOPO_TYPE_NONE;
    if (address != 0) {
        type = SasAttachment(t, cfg, i, phy, &elem);
    } else if (c.pcie && c.Lanes().u64(e + QX_PHYCFG_E_OFF_SAS_ADDR) != 0) {
        const uint32_t rv = LaneAttachment(t, c, i, phy, &type, &elem);
        if (rv != 0) return rv;
    }
    phy[offsetof(QX_TOPO_CTRL_PHY, attachedDeviceType)] = type;
    PutU16(phy + offsetof(QX_TOPO_CTRL_PHY, elemOffset), static_cast<uint16_t>(elem));
    return 0;
}

// Second pass, controller phy i: the expander or switch it leads to,
// explored once per port.
void ExploreControllerPhy(CTopologyDiscovery* t, const ControllerPhys& c, uint32_t i) {
    uint8_t* const head = CTopologyDiscovery_Head(t);
    const ByteView phy(head + CtrlPhyAt(i), QX_TOPO_CTRL_PHY_SIZE);
    const uint8_t type = phy.u8(offsetof(QX_TOPO_CTRL_PHY, attachedDeviceType));
    const uint16_t elem = phy.u16(offsetof(QX_TOPO_CTRL_PHY, elemOffset));
    const bool explorable = type == QX_TOPO_TYPE_EDGE_EXPANDER || type == QX_TOPO_TYPE_FANOUT_EXPANDER ||
                            type == QX_TOPO_TYPE_PCIE_SWITCH;
    if (!c.Attached(i) || elem == 0 || !explorable) return;
    const uint8_t port = PortOf(c.Config().u32(EntryAt(i) + QX_PHYCFG_E_OFF_DEVICE_INFO));
    DebugLog(INFO, "%s: Explore Expander: Phy 0x%x : Type 0x%x, Port: 0x%x", kFn, i, type, port);
    const uint64_t address =
        ByteView(head + elem, QX_TOPO_EXPANDER_HDR_SIZE).u64(offsetof(QX_TOPO_EXPANDER, sasAddress));
    if (CTopologyDiscovery_IsExpanderVisited(t, address, port)) return;
    DebugLog(INFO, "%s: Not explored Expander: Phy 0x%x : Type 0x%x, Port: 0x%x", kFn, i, type, port);
    (void)CTopologyDiscovery_VisitExpander(t, elem, port);
}

// The record to the caller, as far as its buffer holds it, with the size the
// complete record needs; the walk's first failure is the status.
uint32_t CopyOut(CTopologyDiscovery* t, QX_CMD_PACKET* p) {
    uint8_t* const head = CTopologyDiscovery_Head(t);
    const uint32_t total = CTopologyDiscovery_WritePos(t);
    PutU16(head + kHdrTotalSize, static_cast<uint16_t>(total));
    uint32_t rv = t->m_status;
    if (t->m_outOfMemory != 0) {
        // What was found, as far as the buffer holds it. Its size is not the
        // size needed, so dataSize says only what the buffer holds.
        const uint32_t n = std::min(total, p->dataSize);
        if (n != 0) std::memcpy(p->pData, head, n);
        DebugLog(ERR, "%s: walk cut short by a failed allocation; %u of the %u bytes found returned, rval 0x%x", kFn,
                 n, total, rv);
        p->dataSize = n;
        return rv;
    }
    if (total > p->dataSize) {
        if (p->pData != nullptr) std::memcpy(p->pData, head, p->dataSize);
        DebugLog(ERR, "%s:INSUFFICIENT DATA buffer length This->m_pHead->totalSize=%d plcp->dataSize=%d", kFn, total,
                 p->dataSize);
        rv = QX_ERR_INCORRECT_DATA_SIZE;
    } else {
        std::memcpy(p->pData, head, total);
    }
    p->dataSize = total;
    return rv;
}

}  // namespace

uint32_t CTopologyDiscovery_GetTopologyInfo(CTopologyDiscovery* t, QX_CMD_PACKET* p) {
    // What this pass allocates belongs to the working record or to this scope.
    ControllerPhys c;
    uint32_t rv = ReadControllerPhys(t->m_ctrlId, &c);
    if (rv != 0) return rv;
    uint32_t count = 0;
    rv = StartRecord(t, c.Config(), &count);
    if (rv != 0) return rv;
    for (uint32_t i = 0; i < count; ++i) {
        rv = AttachControllerPhy(t, c, i);
        if (rv != 0) return rv;
    }
    for (uint32_t i = 0; i < count; ++i) ExploreControllerPhy(t, c, i);
    return CopyOut(t, p);
}

}  // namespace qx

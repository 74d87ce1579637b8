// The working record of controller command 6: the QX_TOPOLOGY record being
// built with its write position, the expanders and switches found per
// controller port with their visited marks, and the drive list with the
// element each drive claimed. Both passes build the record through these
// operations only; they call nothing of the passes.
//
// Everything the devices answer is hostile: element offsets are 16 bits and
// the record never grows past QX_TOPO_LIMIT, a phy entry is written only
// below the numPhy its element was created with, offset 0 is never followed.
#pragma once

#include <cstdint>

#include "common/buffer.h"
#include "quorix/quorix.h"
#include "quorix/quorix_records.h"

namespace qx {

inline constexpr uint32_t kTopoObjectSize = 19488;  // what the dispatcher allocates at least
inline constexpr uint32_t kTopoExpListMax = 128;

// One expander or switch found through one controller port.
struct QX_TOPO_EXP_ENTRY {
    uint32_t m_elemOffset;  // its element in the record
    uint64_t m_sasAddress;
    uint8_t m_port;
    uint8_t m_phyVisited[QX_TOPO_EXPANDER_MAX_PHY];
    uint32_t m_expVisited;
};

// The element claimed for one drive-list entry.
struct QX_TOPO_PD_ELEM {
    uint32_t m_elemOffset;
    uint32_t m_claimed;
};

// Built in the zeroed buffer the dispatcher allocates for it (Buffer::Make);
// the buffers it holds go with it.
struct CTopologyDiscovery {
    Buffer m_head;         // the QX_TOPOLOGY record being built
    Buffer m_pdList;       // the controller's drive list
    QX_TOPO_EXP_ENTRY m_expList[kTopoExpListMax];
    Buffer m_pdElemTable;  // one QX_TOPO_PD_ELEM per drive-list entry
    uint32_t m_ctrlId;
    uint32_t m_expCount;
    uint32_t m_pdCount;     // drive-list entries used, at most QX_PD_LIST_MAX
    uint32_t m_status;      // first failure of the walk; 0 while none
    uint32_t m_outOfMemory; // an allocation failed along the walk: the record is incomplete
    Buffer m_writePos;      // the cell with the offset where the next element is created
};

// Offset of phy entry `phy` of the expander or switch element at `elem`.
inline uint32_t ElemPhyAt(uint32_t elem, uint32_t phy) {
    return elem + QX_TOPO_EXPANDER_HDR_SIZE + phy * QX_TOPO_EXPANDER_PHY_SIZE;
}

// Reads the drive list; the object is fresh from the dispatcher.
uint32_t CTopologyDiscovery_ctor_with_plcp(CTopologyDiscovery* t, const QX_CMD_PACKET* p);

inline uint8_t* CTopologyDiscovery_Head(const CTopologyDiscovery* t) { return t->m_head.bytes(); }
inline uint32_t& CTopologyDiscovery_WritePos(CTopologyDiscovery* t) { return *t->m_writePos.As<uint32_t>(); }

// ---- Device types and protocol bits ------------------------------------------------
uint8_t CTopologyDiscovery_getDeviceType(uint8_t field, bool isPCIe);
uint32_t CTopologyDiscovery_CopyDevInfo(uint32_t deviceInfo);
uint32_t CTopologyDiscovery_CopySmpDevInfo(uint8_t byte14, uint8_t byte15);
// Keeps the first failure, and notes a failed allocation whenever it comes.
void CTopologyDiscovery_Fail(CTopologyDiscovery* t, uint32_t status);

// ---- Expander list and marks -------------------------------------------------------
// Index of the m_expList entry of (address, port), adding one when absent and
// the list has room (`added` tells); -1 when the list is full.
int CTopologyDiscovery_findExpander(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port, bool* added);
int CTopologyDiscovery_findSwitch(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port, bool* added);
// Drops the entry just added when its element cannot be created.
void CTopologyDiscovery_DropLastExpander(CTopologyDiscovery* t);
bool CTopologyDiscovery_IsExpanderVisited(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port);
void CTopologyDiscovery_SetExpanderVisited(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port);
bool CTopologyDiscovery_IsExpPhyVisited(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port, uint32_t phy);
void CTopologyDiscovery_SetExpanderPhyVisited(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port,
                                              uint32_t phy);

// ---- Elements ----------------------------------------------------------------------
uint16_t CTopologyDiscovery_findDeviceID(CTopologyDiscovery* t, uint64_t sasAddress);
// The end-device element of a drive reached at `sasAddress`: the one already
// claimed for its drive-list entry (the address added as its next path), or
// a new one. 0 when it does not fit.
uint32_t CTopologyDiscovery_AttachEndDevice(CTopologyDiscovery* t, uint64_t sasAddress, uint32_t protocolFlags);
// A new expander or switch element for the entry `index`; 0 when it does
// not fit (the entry is dropped then).
uint32_t CTopologyDiscovery_CreateElement(CTopologyDiscovery* t, int index, uint8_t type, uint8_t numPhy,
                                          uint32_t protocolFlags);
// Phy entry `phy` of the element at `elem`, written only below the numPhy the
// element was created with; false (and a log line) otherwise.
bool CTopologyDiscovery_SetElemPhy(CTopologyDiscovery* t, uint32_t elem, uint32_t phy, uint8_t type,
                                   uint8_t phyId, uint16_t elemOffset, const char* fn);

}  // namespace qx

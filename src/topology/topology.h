// Topology discovery: the QX_TOPOLOGY record of controller command 6, built
// from the controller's phy configuration and PCIe lanes (topology.cpp), the
// walk of SAS expanders with SMP REPORT GENERAL and DISCOVER, and of managed
// PCIe switches slot by slot from the extended enclosure list (traversal.cpp).
//
// Everything the devices answer is hostile: element offsets are 16 bits and
// the record never grows past QX_TOPO_LIMIT, a phy entry is written only
// below the numPhy its element was created with, offset 0 is never followed,
// and the first failure of the walk is the command's status while the
// partial record is still returned. A walk cut short by a failed allocation
// never answers with a size: its record is smaller than the fabric's.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "quorix/quorix.h"
#include "quorix/quorix_records.h"

namespace qx {

inline constexpr uint32_t kTopoObjectSize = 19488;  // what the dispatcher allocates at least
inline constexpr uint32_t kTopoExpListMax = 128;
// The switch walk reads the extended enclosure list twice: this much first,
// for the size of the whole.
inline constexpr uint32_t kEnclExtFirstRead = 40;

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

struct CTopologyDiscovery {
    uint8_t* m_pHead;       // the QX_TOPOLOGY working buffer
    uint8_t* m_pPdList;     // the controller's drive list
    QX_TOPO_EXP_ENTRY m_expList[kTopoExpListMax];
    QX_TOPO_PD_ELEM* m_pPdElemTable;
    uint32_t m_ctrlId;
    uint32_t m_expCount;
    uint32_t m_pdCount;     // drive-list entries used, at most QX_PD_LIST_MAX
    uint32_t m_status;      // first failure of the walk; 0 while none
    uint32_t m_outOfMemory; // an allocation failed along the walk: the record is incomplete
    uint32_t* m_pWritePos;  // offset where the next element is created
};

// ---- Construction (topology.cpp) ----------------------------------------------
uint32_t CTopologyDiscovery_ctor_with_plcp(CTopologyDiscovery* t, const QX_CMD_PACKET* p);
uint32_t CTopologyDiscovery_GetTopologyInfo(CTopologyDiscovery* t, QX_CMD_PACKET* p);
// Frees the drive list; the object itself belongs to the caller.
void CTopologyDiscovery_FreePdList(CTopologyDiscovery* t);

// ---- Shared by both passes ------------------------------------------------------
uint8_t CTopologyDiscovery_getDeviceType(uint8_t field, bool isPCIe);
uint32_t CTopologyDiscovery_CopyDevInfo(uint32_t deviceInfo);
uint32_t CTopologyDiscovery_CopySmpDevInfo(uint8_t byte14, uint8_t byte15);
// Keeps the first failure, and notes a failed allocation whenever it comes.
void CTopologyDiscovery_Fail(CTopologyDiscovery* t, uint32_t status);

// Index of the m_expList entry of (address, port), adding one when absent and
// the list has room (`added` tells); -1 when the list is full.
int CTopologyDiscovery_findExpander(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port, bool* added);
int CTopologyDiscovery_findSwitch(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port, bool* added);
// Drops the entry just added when its element cannot be created.
void CTopologyDiscovery_DropLastExpander(CTopologyDiscovery* t);
uint16_t CTopologyDiscovery_findDeviceID(CTopologyDiscovery* t, uint64_t sasAddress);
// The end-device element of a drive reached at `sasAddress`: the one already
// claimed for its drive-list entry (the address added as its next path), or
// a new one. 0 when it does not fit.
uint32_t CTopologyDiscovery_AttachEndDevice(CTopologyDiscovery* t, uint64_t sasAddress, uint32_t protocolFlags);
// A new expander or switch element for the entry `index`; 0 when it does
// not fit (the entry is dropped then).
uint32_t CTopologyDiscovery_CreateElement(CTopologyDiscovery* t, int index, uint8_t type, uint8_t numPhy,
                                          uint32_t protocolFlags);

bool CTopologyDiscovery_IsExpanderVisited(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port);
void CTopologyDiscovery_SetExpanderVisited(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port);
bool CTopologyDiscovery_IsExpPhyVisited(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port, uint32_t phy);
void CTopologyDiscovery_SetExpanderPhyVisited(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port,
                                              uint32_t phy);

// Phy entry `phy` of the element at `elem`, written only below the numPhy the
// element was created with; false (and a log line) otherwise.
bool CTopologyDiscovery_SetElemPhy(CTopologyDiscovery* t, uint32_t elem, uint32_t phy, uint8_t type,
                                   uint8_t phyId, uint16_t elemOffset, const char* fn);
ByteView CTopologyDiscovery_Record(const CTopologyDiscovery* t);

// ---- Traversal (traversal.cpp) ----------------------------------------------------
// REPORT GENERAL: 0 and *numPhy, the pass-through's status, or
// QX_ERR_INVALID_FW_DATA for an answer that is not a successful response.
uint32_t CTopologyDiscovery_GetExpanderNumPhy(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port,
                                              uint8_t* numPhy);
uint32_t CTopologyDiscovery_VisitExpander(CTopologyDiscovery* t, uint32_t elem, uint8_t port);
// The managed switch behind a controller lane: the type-7 entry of the
// extended enclosure list whose device handle has `wanted` as its SAS
// address, else the last type-7 entry; address and slot count stay 0 when
// there is none.
uint32_t QX_GetManagedSwitch(uint32_t ctrlId, uint64_t wanted, uint64_t* sasAddress, uint16_t* slotCount);
void QX_SwapBytes(const void* src, void* dst, uint32_t length);

}  // namespace qx

// The traversal behind the controller's phys: SAS expanders phy by phy with
// SMP REPORT GENERAL and DISCOVER, managed PCIe switches slot by slot from the
// extended enclosure list. It builds the working record through its own
// operations and calls nothing of the controller-level pass.
#pragma once

#include <cstdint>

#include "topology/working_record.h"

namespace qx {

// The switch walk reads the extended enclosure list twice: this much first,
// for the size of the whole.
inline constexpr uint32_t kEnclExtFirstRead = 40;

// REPORT GENERAL: 0 and *numPhy, the pass-through's status, or
// QX_ERR_INVALID_FW_DATA for an answer that is not a successful response.
uint32_t CTopologyDiscovery_GetExpanderNumPhy(CTopologyDiscovery* t, uint64_t sasAddress, uint8_t port,
                                              uint8_t* numPhy);
// Explores the expander or switch element at `elem` through `port`, and
// depth first every expander found behind it.
uint32_t CTopologyDiscovery_VisitExpander(CTopologyDiscovery* t, uint32_t elem, uint8_t port);
// The managed switch behind a controller lane: the type-7 entry of the
// extended enclosure list whose device handle has `wanted` as its SAS
// address, else the last type-7 entry; address and slot count stay 0 when
// there is none.
uint32_t QX_GetManagedSwitch(uint32_t ctrlId, uint64_t wanted, uint64_t* sasAddress, uint16_t* slotCount);
void QX_SwapBytes(const void* src, void* dst, uint32_t length);

}  // namespace qx

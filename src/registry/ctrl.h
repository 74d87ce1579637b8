// One discovered controller. Stored by value in the system object's table.
#pragma once

#include <cstdint>

#include "qxplat/platform.h"

namespace qx {

inline constexpr uint32_t kFreeCtrlId = 0xFFFFFFFFu;

struct CQXCtrl {
    uint32_t ctrlId;                  // kFreeCtrlId marks a free entry
    uint32_t portNumber;              // N of "\\.\scsiN:"
    uint8_t inUse;
    uint32_t extMboxSupport;          // controller information u32@2024 bit 5
    uint32_t supportExtLDAllowedOps;  // controller information u32@1508 bit 25
    plat::Handle hDevice;
    uint32_t pciLocation;             // bits 0-4 device, 5-7 function, 8-31 bus
    uint32_t pciSortKey;              // PCI information u32@80
    plat::Handle m_mutex;
    plat::Handle m_oobMutex;
    uint8_t oobStatus;
};

// Reset: number free, port, in-use, handle and PCI location zero.
void CQXCtrl_Reset(CQXCtrl* c);
void CQXCtrl_CleanUp(CQXCtrl* c);

inline uint32_t CQXCtrl_GetPciBus(const CQXCtrl* c) { return c->pciLocation >> 8; }
inline uint32_t CQXCtrl_GetPciDevice(const CQXCtrl* c) { return c->pciLocation & 0x1Fu; }
inline uint32_t CQXCtrl_GetPciFunction(const CQXCtrl* c) { return (c->pciLocation >> 5) & 0x7u; }
inline void CQXCtrl_SetPciBus(CQXCtrl* c, uint32_t bus) {
    c->pciLocation = (c->pciLocation & 0xFFu) | (bus << 8);
}
inline void CQXCtrl_SetPciDevice(CQXCtrl* c, uint32_t dev) {
    c->pciLocation = (c->pciLocation & ~0x1Fu) | (dev & 0x1Fu);
}
inline void CQXCtrl_SetPciFunction(CQXCtrl* c, uint32_t fn) {
    c->pciLocation = (c->pciLocation & ~0xE0u) | ((fn & 0x7u) << 5);
}
inline void CQXCtrl_SetPciLocation(CQXCtrl* c, const uint32_t* loc) {
    if (loc != nullptr) c->pciLocation = *loc;
}
inline plat::Handle* CQXCtrl_GetMutex(CQXCtrl* c) { return &c->m_mutex; }
inline plat::Handle* CQXCtrl_GetOobMutex(CQXCtrl* c) { return &c->m_oobMutex; }

// Device handle of a registered controller, or null.
plat::Handle QX_GetCtrlHandle(uint32_t ctrlId);

}  // namespace qx

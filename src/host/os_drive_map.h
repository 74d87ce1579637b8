// Volumes and drives matched to the host's disks: controller commands 12
// (volume map), 21 (drive map) and 25 (extended drive map), and the view list
// they read.
#pragma once

#include <cstdint>

#include "common/buffer.h"
#include "quorix/quorix.h"
#include "quorix/quorix_records.h"

namespace qx {

inline constexpr uint32_t kViewListHeader = 8;        // u32 at 4: the view count
inline constexpr uint32_t kViewEntrySize = 144;
inline constexpr uint32_t kViewOffTargetId = 65;
inline constexpr uint32_t kViewOffVpd83 = 72;
inline constexpr uint32_t kViewsMax = 256;
inline constexpr uint32_t kMapAttempts = 15;
inline constexpr uint32_t kMapRetrySleepMs = 1000;

// The controller's views; count 0 when it has none or they could not be read.
class ViewList {
public:
    uint32_t Count() const { return count_; }
    uint8_t TargetId(uint32_t i) const { return *Entry(i, kViewOffTargetId); }
    const uint8_t* Vpd83(uint32_t i) const { return Entry(i, kViewOffVpd83); }

private:
    friend uint32_t GetViewDistribution(ViewList* out, uint32_t ctrlId);
    void Reset();
    const uint8_t* Entry(uint32_t i, uint32_t field) const {
        return list_.bytes() + kViewListHeader + kViewEntrySize * i + field;
    }
    Buffer list_;
    uint32_t count_ = 0;  // entries the list really holds
};

uint32_t GetViewDistribution(ViewList* out, uint32_t ctrlId);

// One walk of the host's disks against the identifier map and the views.
uint32_t GetOSDriveFunc(uint32_t ctrlId, const QX_VPD83_MAP* idMap, QX_OS_DRIVE_MAP* out, uint8_t mode,
                        uint8_t targetId);
uint32_t GetPdOSDriveFunc(const QX_VPD83_MAP* idMap, QX_OS_DRIVE_MAP* out);

uint32_t GetLDDistributionFunc(uint32_t ctrlId, void* buffer, uint32_t size, uint8_t mode, uint8_t targetId);
uint32_t GetPDDistributionFunc(uint32_t ctrlId, void* buffer);
uint32_t GetExtPDDistributionFunc(uint32_t ctrlId, void* buffer);

// ---- Commands -------------------------------------------------------------------
// The two drive maps rely on their routing rows for the size and pointer
// tests: they are reached only through them.
uint32_t QX_GetLDDistribution(QX_CMD_PACKET* p);      // QX_CTRL_GET_LD_DISTRIBUTION
uint32_t QX_GetPDDistribution(QX_CMD_PACKET* p);      // QX_CTRL_GET_PD_DISTRIBUTION
uint32_t QX_GetExtPDDistribution(QX_CMD_PACKET* p);   // QX_CTRL_GET_EXT_PD_DISTRIBUTION

}  // namespace qx

// NVMe drives behind the simulated controller: their Identify data, which the
// controller's SCSI translation also reads to name a namespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qxsim/model.h"

namespace qx::sim::nvme {

inline constexpr size_t kIdentifySize = 4096;
// Identify Namespace: the namespace's names.
inline constexpr size_t kNamespaceNguid = 104;  // 16 bytes, big-endian
inline constexpr size_t kNamespaceEui64 = 120;  // 8 bytes, big-endian
inline constexpr size_t kNguidSize = 16;
inline constexpr size_t kEui64Size = 8;

std::vector<uint8_t> IdentifyController(const Drive& d);
// The drive's one namespace (namespace id 1).
std::vector<uint8_t> IdentifyNamespace(const Drive& d);

}  // namespace qx::sim::nvme

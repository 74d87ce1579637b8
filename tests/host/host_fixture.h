// Shared by the host-mapping tests: simulated controllers with volumes and
// drives, the host's disks in front of them, and the library's answers read
// back at the literal offsets of their public tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorix/quorix.h"
#include "qxsim/host_disk.h"
#include "qxsim/platform_records.h"
#include "qxsim/system.h"
#include "support/library_fixture.h"

namespace qxhost {

using qx::sim::HostDisk;

inline uint64_t GetLe(const std::vector<uint8_t>& b, size_t off, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width && off + i < b.size(); ++i) v |= uint64_t{b[off + i]} << (8 * i);
    return v;
}
inline void PutLe(std::vector<uint8_t>& b, size_t off, uint64_t v, size_t width) {
    if (b.size() < off + width) b.resize(off + width, 0);
    for (size_t i = 0; i < width; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One entry of the OS disk map: u32 count at 0, then 36-byte entries from 4.
struct MapEntry {
    uint32_t id, disk, path, target;
    std::string name;
    bool operator==(const MapEntry& o) const {
        return id == o.id && disk == o.disk && path == o.path && target == o.target && name == o.name;
    }
};
inline std::ostream& operator<<(std::ostream& os, const MapEntry& e) {
    return os << "{id " << e.id << " disk " << e.disk << " " << e.path << ":" << e.target << " '" << e.name << "'}";
}

struct OsMap {
    uint32_t count = 0;
    std::vector<MapEntry> entries;
    bool reservedZero = true;  // bytes 32..35 of every entry, and byte 15 of each name
};

inline OsMap ParseMap(const std::vector<uint8_t>& b) {
    OsMap m;
    m.count = static_cast<uint32_t>(GetLe(b, 0, 4));
    for (uint32_t i = 0; i < m.count && i < 300; ++i) {
        const size_t e = 4 + 36 * size_t{i};
        MapEntry x{static_cast<uint32_t>(GetLe(b, e, 4)), static_cast<uint32_t>(GetLe(b, e + 4, 4)),
                   static_cast<uint32_t>(GetLe(b, e + 8, 4)), static_cast<uint32_t>(GetLe(b, e + 12, 4)), {}};
        for (size_t k = 0; k < 16 && b[e + 16 + k] != 0; ++k) x.name.push_back(static_cast<char>(b[e + 16 + k]));
        if (b[e + 31] != 0 || GetLe(b, e + 32, 4) != 0) m.reservedZero = false;
        m.entries.push_back(x);
    }
    return m;
}

inline MapEntry At(uint32_t id, uint32_t disk, uint32_t path, uint32_t target) {
    return MapEntry{id, disk, path, target, "Disk " + std::to_string(disk)};
}

inline qx::sim::Drive OnlineDrive(uint32_t port, uint16_t deviceId) {
    qx::sim::Drive d;
    d.deviceId = deviceId;
    d.state = QX_PD_STATE_ONLINE;
    d.rawSize = 1ull << 24;
    d.sasAddress[0] = 0x5000C50000000000ull | (uint64_t{port + 1} << 24) | (uint64_t{deviceId} << 4);
    return d;
}

inline qx::sim::Volume OneDriveVolume(uint8_t targetId, uint16_t deviceId) {
    qx::sim::Volume v;
    v.targetId = targetId;
    v.raidLevel = 0;
    v.drives = {deviceId};
    return v;
}

class HostTest : public qxtest::LibraryTest {
protected:
    using Fill = std::function<void(uint32_t port, qx::sim::FirmwareState& fw)>;

    // `boards` hardware-RAID controllers on ports 0.., each filled by `fill`
    // before the library starts; the debug log is written when `log`.
    void Start(uint32_t boards, const Fill& fill, bool log = false) {
        for (uint32_t port = 0; port < boards; ++port) {
            auto& c = sim_->AddHardwareRaid(port).Pci(port + 1, 0, 0);
            fill(port, c.Firmware());
        }
        if (log) EnableFullLog();
        ASSERT_EQ(Init(0, log ? 0 : 1), 0u);
        ASSERT_EQ(list_.count, boards);
        for (uint32_t i = 0; i < boards; ++i) ctrl_.push_back(list_.ctrlId[i]);
        sim_->ClearFrames();
        qx::sim::ClearPlatformRecords();
    }

    // Volumes at the given target ids, each on a drive of its own (device
    // id = 8 + target id).
    static Fill Volumes(std::vector<uint8_t> targets) {
        return [targets](uint32_t port, qx::sim::FirmwareState& fw) {
            for (uint8_t t : targets) {
                const uint16_t dev = static_cast<uint16_t>(8 + t);
                fw.Model().drives.push_back(OnlineDrive(port, dev));
                fw.Model().volumes.push_back(OneDriveVolume(t, dev));
            }
        };
    }

    uint32_t VolumeMap(uint32_t ctrlId, uint8_t mode, uint8_t targetId, std::vector<uint8_t>* out,
                       uint32_t size = 10804) {
        out->assign(size, 0xA5);
        QX_CMD_PACKET p =
            qxtest::Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_LD_DISTRIBUTION, ctrlId, size ? out->data() : nullptr, size);
        p.cmdParam.u8[0] = mode;
        p.cmdParam.u8[1] = targetId;
        return ProcessLibCommand(&p);
    }
    uint32_t DriveMap(uint32_t ctrlId, std::vector<uint8_t>* out, uint8_t cmd = QX_CTRL_GET_PD_DISTRIBUTION,
                      uint32_t size = 10804) {
        out->assign(size, 0xA5);
        QX_CMD_PACKET p = qxtest::Packet(QX_CTRL_CMD_TYPE, cmd, ctrlId, out->data(), size);
        return ProcessLibCommand(&p);
    }
    uint32_t Partitions(uint32_t ctrlId, uint8_t disk, uint8_t targetId, std::vector<uint8_t>* out,
                        uint32_t size = 8 + 112 * 128) {
        out->assign(size, 0xA5);
        QX_CMD_PACKET p = qxtest::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_PARTITIONS, ctrlId, out->data(), size);
        p.cmdParam.u8[0] = disk;
        p.cmdParam.u8[1] = targetId;
        return ProcessLibCommand(&p);
    }

    // Opens of host disks the library made since the last clear.
    size_t DiskOpens() const {
        size_t n = 0;
        for (const auto& o : sim_->Opens())
            if (o.disk.has_value()) ++n;
        return n;
    }

    std::vector<uint32_t> ctrl_;
};

}  // namespace qxhost

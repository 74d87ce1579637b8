// Shared by the growth benchmarks: the library initialised on one simulated
// system behind the seam counter, and the systems they grow.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "entry/system_commands.h"
#include "quorix/quorix.h"
#include "qxplat/device_backend.h"
#include "qxsim/model.h"
#include "qxsim/system.h"
#include "seam_counter.h"

namespace qxbench {

namespace ws = qx::sim;

inline uint32_t Command(uint32_t type, uint32_t cmd, uint32_t ctrlId, void* data, uint32_t size, uint8_t p0 = 0,
                        uint8_t p1 = 0) {
    QX_CMD_PACKET p{};
    p.cmdType = type;
    p.cmd = cmd;
    p.ctrlId = ctrlId;
    p.pData = data;
    p.dataSize = size;
    p.cmdParam.u8[0] = p0;
    p.cmdParam.u8[1] = p1;
    return ProcessLibCommand(&p);
}

// The library initialised (without its log file) on `sys`, every device
// call counted on the way; clean-up when it goes.
class Session {
public:
    explicit Session(ws::System& sys) : counter_(&sys) {
        qx::QX_ResetLibraryStateForTests();
        qx::plat::InstallDeviceBackend(&counter_);
        QX_CTRL_LIST list{};
        ok_ = Command(QX_SYSTEM_CMD_TYPE, QX_SYS_INIT_LIB, 0, &list, sizeof list, /*no log file*/ 1) == 0 &&
              list.count >= 1;
        ctrlId_ = list.ctrlId[0];
        counter_.Take();
    }
    ~Session() {
        Command(QX_SYSTEM_CMD_TYPE, QX_SYS_CLEANUP, 0, nullptr, 0);
        qx::QX_ResetLibraryStateForTests();
        qx::plat::InstallDeviceBackend(nullptr);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool Ok() const { return ok_; }
    uint32_t CtrlId() const { return ctrlId_; }
    SeamCounter& Counter() { return counter_; }

private:
    SeamCounter counter_;
    bool ok_ = false;
    uint32_t ctrlId_ = 0;
};

// `volumes` RAID 0 volumes at target ids 0, 1, ..., each alone on a 1 GiB
// drive of its own (device id = target id), using half of it or (`fill`)
// all of it.
inline void AddVolumes(ws::Population& m, int volumes, bool fill = false) {
    for (int i = 0; i < volumes; ++i) {
        ws::Drive d;
        d.deviceId = static_cast<uint16_t>(i);
        d.state = QX_PD_STATE_ONLINE;
        d.rawSize = uint64_t{1} << 30;
        d.vendor = "QXSIM";
        d.product = "QX BENCH DISK";
        d.sasAddress[0] = 0x5000C50000000000ull | (uint64_t(d.deviceId) << 4);
        m.drives.push_back(d);
        ws::Volume v;
        v.targetId = static_cast<uint8_t>(i);
        v.raidLevel = 0;
        v.drives = {d.deviceId};
        v.blocksPerDrive = fill ? 0 : 1u << 20;
        m.volumes.push_back(v);
    }
}

// Expanders of 12 phys: expander i hangs off phy 1 + (i - 1) % 3 of
// expander (i - 1) / 3 through its phy 0; phys 10 and 11 cross-link
// neighbours, which closes loops; phys 4 and 5 hold a drive each. Controller
// phy 0 is cabled to expander 0.
inline constexpr uint8_t kExpanderPhys = 12;
inline uint64_t ExpanderSas(size_t i) { return 0x500A0B2C00000000ull | (uint64_t(i + 1) << 8); }
inline void BuildFabric(ws::Population& pop, size_t expanders) {
    using K = ws::FabricEnd::Kind;
    auto exp = [](size_t i, uint8_t phy) { return ws::FabricEnd{K::Expander, ExpanderSas(i), 0, phy}; };
    for (size_t i = 0; i < expanders; ++i) {
        ws::Expander x;
        x.sasAddress = ExpanderSas(i);
        x.phys = kExpanderPhys;
        pop.fabric.expanders.push_back(x);
        if (i > 0) pop.fabric.links.push_back({exp((i - 1) / 3, uint8_t(1 + (i - 1) % 3)), exp(i, 0)});
        if (i + 1 < expanders) pop.fabric.links.push_back({exp(i, 11), exp(i + 1, 10)});
        for (uint8_t k = 0; k < 2; ++k) {
            ws::Drive d;
            d.deviceId = uint16_t(2 * i + k);
            d.rawSize = 1u << 30;
            d.sasAddress[0] = 0x5000C50000000000ull | (uint64_t(d.deviceId) << 4);
            pop.drives.push_back(d);
            pop.fabric.links.push_back({exp(i, uint8_t(4 + k)), ws::FabricEnd{K::Drive, 0, d.deviceId, 0}});
        }
    }
    pop.fabric.links.push_back({ws::FabricEnd{K::Controller, 0, 0, 0}, exp(0, 0)});
}

}  // namespace qxbench

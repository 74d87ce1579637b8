// The controller's phy configuration and PCIe lane connections, generated
// from the fabric graph: one entry per controller phy, describing what the
// link from that phy reaches.
#include "qxsim/model.h"
#include "qxsim/wire.h"

namespace qx::sim {

namespace {

// Protocol bits of the device information word, from DISCOVER's initiator
// (byte 14) and target (byte 15) bits of the same identity.
uint32_t ProtocolBits(const EndIdentity& a) {
    uint32_t d = 0;
    auto set = [&](bool on, unsigned bit) {
        if (on) d |= 1u << bit;
    };
    set(a.initiators & 0x02, QX_PHYCFG_DI_SMP_INIT_BIT);
    set(a.initiators & 0x04, QX_PHYCFG_DI_STP_INIT_BIT);
    set(a.initiators & 0x08, QX_PHYCFG_DI_SSP_INIT_BIT);
    set(a.targets & 0x01, QX_PHYCFG_DI_SATA_DEVICE_BIT);
    set(a.targets & 0x02, QX_PHYCFG_DI_SMP_TARGET_BIT);
    set(a.targets & 0x04, QX_PHYCFG_DI_STP_TARGET_BIT);
    set(a.targets & 0x08, QX_PHYCFG_DI_SSP_TARGET_BIT);
    return d;
}

uint32_t PortBits(uint8_t port) { return static_cast<uint32_t>(port & QX_PHYCFG_DI_PORT_MASK) << QX_PHYCFG_DI_PORT_SHIFT; }

// `pcie` chooses the table: a phy appears attached in the one its link
// belongs to and as nothing attached in the other, except that the SAS table
// keeps a PCIe lane's port number and does not call it "nothing attached",
// so that a reader goes on to the lane connections for it.
std::vector<uint8_t> Table(const Population& pop, bool pcie) {
    std::vector<uint8_t> r(QX_PHYCFG_SIZE, 0);
    const auto ports = pop.ControllerPorts();
    Put32(r, QX_PHYCFG_OFF_COUNT, static_cast<uint32_t>(ports.size()));
    for (uint8_t i = 0; i < ports.size(); ++i) {
        const size_t e = QX_PHYCFG_OFF_ENTRIES + size_t{i} * QX_PHYCFG_ENTRY_SIZE;
        const auto peer = pop.fabric.Peer(FabricEnd{FabricEnd::Kind::Controller, 0, 0, i});
        const EndIdentity a = peer ? pop.Identify(peer->first) : EndIdentity{};
        if (!peer || a.Pcie() != pcie) {
            if (peer && !pcie) {
                Put32(r, e + QX_PHYCFG_E_OFF_DEVICE_INFO, PortBits(*ports[i]));
                continue;
            }
            Put8(r, e + QX_PHYCFG_E_OFF_ATTACH_FLAG, QX_PHYCFG_NOTHING_ATTACHED);
            continue;
        }
        Put64(r, e + QX_PHYCFG_E_OFF_SAS_ADDR, a.address);
        Put8(r, e + QX_PHYCFG_E_OFF_ATTACHED_PHY, a.phy);
        if (!pcie) Put8(r, e + QX_PHYCFG_E_OFF_LINK_RATE, peer->second);
        if (pcie) Put8(r, e + QX_PHYCFG_E_OFF_PCIE_TYPE, static_cast<uint8_t>(a.pcieType << QX_PHYCFG_PCIE_TYPE_SHIFT));
        const uint32_t type = pcie ? 0 : (a.sasType & QX_PHYCFG_DI_TYPE_MASK);
        Put32(r, e + QX_PHYCFG_E_OFF_DEVICE_INFO, type | ProtocolBits(a) | PortBits(*ports[i]));
    }
    return r;
}

}  // namespace

std::vector<uint8_t> Population::PhyConfig() const { return Table(*this, false); }
std::vector<uint8_t> Population::PcieLanes() const { return Table(*this, true); }

}  // namespace qx::sim

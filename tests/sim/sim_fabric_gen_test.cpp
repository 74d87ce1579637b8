// Generated fabrics, and fabrics at the limits, read through the library:
// every fact the firmware and the devices report about the one graph agrees
// with every other (the phy configuration with DISCOVER from the expander's
// side, each expander cable from both of its ends, each drive's address with
// the drive list, the extended enclosure list with the switches' slots), and
// the largest fabrics load and answer.
#include <map>
#include <set>

#include "qxsim/fabric_gen.h"
#include "qxsim/fabric_view.h"
#include "qxsim/scenario.h"
#include "sim_test_util.h"
#include "support/library_fixture.h"

namespace {

using namespace simtest;
using AK = qx::sim::FabricView::Attached::Kind;

// SMP responses carry addresses with the highest byte first, unlike the lists and tables read with
// Rd64. A read past the end throws through at().
uint64_t Be64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = v << 8 | b.at(at + i);
    return v;
}

class SimFabricGen : public qxtest::LibraryTest {
protected:
    // One hardware controller whose population the generator cabled.
    void Install(const qx::sim::FabricShape& shape) {
        auto& c = sim_->AddHardwareRaid(0);
        placed_ = qx::sim::GenerateFabric(c.Firmware().Model(), shape);
        // The view is a snapshot, so it is taken once the generator is done. A later change to the
        // model would leave CheckAgainstTheGraph comparing with an old graph.
        view_ = qx::sim::DescribeFabric(c.Firmware().Model());
        ASSERT_EQ(Init(), 0u);
        ctrl_ = list_.ctrlId[0];
    }
    std::vector<uint8_t> Read(uint32_t opcode, uint32_t len, uint16_t mbox0 = 0) {
        // The 0xEE filling keeps bytes that were never written from passing as zeros in the
        // comparisons.
        std::vector<uint8_t> d(len, 0xEE);
        QX_DCMD_REQUEST rq{};
        rq.opcode = opcode;
        rq.dataDirection = 2;
        rq.dataTransferLength = len;
        rq.mbox[0] = uint8_t(mbox0);
        rq.mbox[1] = uint8_t(mbox0 >> 8);
        rq.pData = d.data();
        EXPECT_EQ(qxtest::PassThrough(ctrl_, rq), 0u) << std::hex << opcode << " " << mbox0;
        return d;
    }
    // SMP through the layout with a controller port at record byte 12 (0xFF:
    // none); the response is at 24, the function result at 24 + 2.
    std::vector<uint8_t> Smp(uint64_t expander, std::vector<uint8_t> req, uint32_t& status, uint8_t port = 0xFF) {
        // The record is a 24-byte header, 1032 bytes for the response and then the request, which
        // starts at 1056. For a 12-byte DISCOVER the total is 1068.
        std::vector<uint8_t> rec(24 + 1032 + req.size(), 0);
        Wr32(rec, 0, uint32_t(expander));
        Wr32(rec, 4, uint32_t(expander >> 32));
        rec[10] = 3;
        rec[12] = port;
        Wr32(rec, 16, 1032);
        Wr32(rec, 20, uint32_t(req.size()));
        std::copy(req.begin(), req.end(), rec.begin() + 24 + 1032);
        QX_CMD_PACKET p = qxtest::Packet(QX_PASSTHRU_CMD_TYPE, QX_PT_SMP_EXT, ctrl_, rec.data(), 24);
        status = ProcessLibCommand(&p);
        // The record comes back even when the command fails, and it started out zeroed, so a
        // function result of 0 means something only together with a status of 0.
        return rec;
    }
    std::vector<uint8_t> Discover(uint64_t expander, uint8_t phy) {
        uint32_t st = 0;
        auto r = Smp(expander, {0x40, 0x10, 0, 0, 0, 0, 0, 0, 0, phy, 0, 0}, st);
        // Only the command's own status is checked here. The function result is left to the
        // caller, because a vacant phy answers 0x16 in a command that succeeds.
        EXPECT_EQ(st, 0u) << std::hex << expander << " phy " << std::dec << int(phy);
        return r;
    }

    // The whole comparison; counts the cable ends checked into `ends`.
    void CheckAgainstTheGraph(size_t& ends) {
        // The count goes out through a reference because the ASSERT macros below need a function
        // that returns void. It is reset first, so callers may reuse the variable.
        ends = 0;
        // Both tables have the same layout, 16-byte entries from offset 8 indexed by controller
        // phy; one covers SAS, the other PCIe lanes.
        const auto sas = Read(0x07010000, 392), lanes = Read(0x0C010000, 392);
        const auto pd = Read(0x02010000, 6152);
        // Drive list entries are 24 bytes from offset 8: the id at 0 and the addresses of the two
        // ports at 8 and 16. Keyed by id, they serve as the reference for the addresses reported
        // elsewhere.
        std::map<uint16_t, std::pair<uint64_t, uint64_t>> listed;
        for (uint32_t i = 0; i < Rd32(pd, 4); ++i)
            listed[Rd16(pd, 8 + 24 * i)] = {Rd64(pd, 8 + 24 * i + 8), Rd64(pd, 8 + 24 * i + 16)};
        auto driveAddress = [&](uint16_t id, uint8_t port) {
            auto it = listed.find(id);
            EXPECT_NE(it, listed.end()) << "drive " << id << " in the drive list";
            // An unlisted drive yields address 0 after its failure is recorded, so the remaining
            // comparisons still run.
            return it == listed.end() ? 0 : port ? it->second.second : it->second.first;
        };

        // Controller phys: the right table, address and phy; one port per address.
        std::map<uint64_t, uint32_t> portOf;
        std::set<uint32_t> ports;
        for (const auto& cp : view_.ctrlPhys) {
            SCOPED_TRACE(::testing::Message() << "controller phy " << int(cp.phy));
            // Phy 3, for example, has its entry at 8 + 16 * 3 = 56.
            const size_t e = 8 + 16 * size_t(cp.phy);
            const auto& a = cp.attached;
            if (a.kind == AK::Nothing) {
                EXPECT_EQ(Rd64(sas, e), 0u);
                EXPECT_EQ(sas[e + 11], 0xFF);
                EXPECT_EQ(lanes[e + 11], 0xFF);
                continue;
            }
            ++ends;
            const auto& table = a.pcie ? lanes : sas;
            EXPECT_EQ(Rd64(table, e), a.address);
            // For a drive this byte is the port it is cabled by: 1 for the second SAS port,
            // otherwise 0. For other devices it is the phy at the far end of the cable.
            EXPECT_EQ(table[e + 8], a.kind == AK::Drive && !a.pcie && a.phy == 1 ? 1 : a.kind == AK::Drive ? 0 : a.phy);
            if (a.kind == AK::Drive) {
                // A drive's phy in the graph selects its port, so dual-path drives must show their
                // second address on the second path.
                EXPECT_EQ(a.address, driveAddress(a.deviceId, a.phy));
            }
            if (a.pcie) {
                EXPECT_EQ((lanes[e + 10] >> 2) & 0x0F, a.kind == AK::Switch ? 1 : 3);
                EXPECT_NE(sas[e + 11], 0xFF) << "a lane is not \"nothing attached\" in the SAS table";
            } else {
                // The low three bits are the attached device type: 1 for an end device, 2 for an
                // edge expander, 3 for a fanout expander.
                EXPECT_EQ(Rd32(sas, e + 12) & 7u, a.kind == AK::Expander ? (view_.FindExpander(a.address)->fanout ? 3u : 2u) : 1u);
            }
            // The shift binds before the mask, so the port is the six bits from bit 11; port 2 is
            // stored as 0x1000. It is read from the SAS table for PCIe lanes as well.
            const uint32_t port = Rd32(sas, e + 12) >> 11 & 0x3F;
            // emplace keeps the port first seen for an address. A later phy to the same address
            // must match it, and a new address must bring a port that no earlier one used.
            const auto [it, fresh] = portOf.emplace(a.address, port);
            EXPECT_EQ(it->second, port) << "phys to one address share their port";
            if (fresh) {
                EXPECT_TRUE(ports.insert(port).second) << "a port of its own for each address";
            }
            if (a.kind != AK::Expander) continue;
            // The same cable from the expander's side.
            auto d = Discover(a.address, a.phy);
            // Seen from the expander, the controller is an end device (type 1), and the address
            // and phy must be the controller's own.
            EXPECT_EQ(d[24 + 12] >> 4, 1);
            EXPECT_EQ(Be64(d, 24 + 24), view_.controllerSasAddress);
            EXPECT_EQ(d[24 + 32], cp.phy);
        }

        // Expanders: unreachable ones stay silent; every phy of the others
        // answers from the graph, and every expander cable from both ends.
        for (const auto& x : view_.expanders) {
            SCOPED_TRACE(::testing::Message() << std::hex << "expander 0x" << x.sasAddress);
            uint32_t st = 0;
            auto rg = Smp(x.sasAddress, {0x40, 0x00, 0, 0}, st);
            if (!x.reachable) {
                // An expander without a path fails at the command level. There is no response to
                // examine, so its phys are skipped.
                EXPECT_NE(st, 0u);
                continue;
            }
            EXPECT_EQ(st, 0u);
            EXPECT_EQ(rg[24 + 9], x.phys.size());
            for (const auto& ph : x.phys) {
                SCOPED_TRACE(int(ph.phy));
                auto d = Discover(x.sasAddress, ph.phy);
                if (ph.vacant) {
                    EXPECT_EQ(d[24 + 2], 0x16) << "phy vacant";
                    continue;
                }
                EXPECT_EQ(d[24 + 2], 0);
                const auto& a = ph.attached;
                const uint8_t type = d[24 + 12] >> 4;
                if (a.kind == AK::Nothing) {
                    EXPECT_EQ(type, 0);
                    continue;
                }
                ++ends;
                // For a controller the expected address comes from the view as a whole, not from
                // the attached entry.
                EXPECT_EQ(Be64(d, 24 + 24), a.kind == AK::Controller ? view_.controllerSasAddress : a.address);
                switch (a.kind) {
                    case AK::Expander: {
                        const auto* far = view_.FindExpander(a.address);
                        ASSERT_NE(far, nullptr);
                        EXPECT_EQ(type, far->fanout ? 3 : 2);
                        EXPECT_EQ(d[24 + 32], a.phy);
                        // The far phy is asked as well and must name this expander and this phy. A
                        // cable between two reachable expanders is thus checked from both sides,
                        // and counts twice in ends.
                        auto back = Discover(a.address, a.phy);
                        EXPECT_EQ(Be64(back, 24 + 24), x.sasAddress) << "the cable seen from its other end";
                        EXPECT_EQ(back[24 + 32], ph.phy);
                        break;
                    }
                    case AK::Drive:
                        EXPECT_EQ(type, 1);
                        EXPECT_EQ(Be64(d, 24 + 24), driveAddress(a.deviceId, a.phy));
                        break;
                    default: EXPECT_EQ(type, 1); break;
                }
            }
            uint32_t past = 0;
            // Phys are numbered from 0, so the count itself is the first number past the end: an
            // expander with 8 phys is asked for phy 8.
            auto none = Smp(x.sasAddress, {0x40, 0x10, 0, 0, 0, 0, 0, 0, 0, uint8_t(x.phys.size()), 0, 0}, past);
            EXPECT_EQ(none[24 + 2], 0x10) << "phy does not exist";
        }

        // Switches: the extended list's type-7 entries are the switches, with
        // their slots; the handle's drive information carries the address.
        const auto head = Read(0x09010000, 40, 1);
        // The first read fetches just the head, whose first word is the size of the whole list;
        // the second uses a buffer of exactly that size.
        const uint32_t total = Rd32(head, 0);
        std::vector<uint8_t> list(total);
        {
            QX_CMD_PACKET p = qxtest::Packet(QX_CTRL_CMD_TYPE, QX_CTRL_GET_ENCL_LIST, ctrl_, list.data(), total);
            p.cmdParam.u8[0] = 1;
            EXPECT_EQ(ProcessLibCommand(&p), 0u);
        }
        size_t at = 8, switches = 0;
        for (uint32_t i = 0; i < Rd32(list, 4); ++i) {
            const uint32_t size = Rd32(list, at);
            // Entries vary in length and each begins with its own size. The lower bound keeps a
            // zero size from holding the walk in place, and the upper bound keeps the reads below
            // inside the list.
            ASSERT_GE(size, 32u);
            ASSERT_LE(at + size, list.size());
            if (list[at + 21] == 7) {
                ++switches;
                const uint16_t handle = Rd16(list, at + 6);
                const uint64_t address = Rd64(Read(0x02020000, 512, handle), 200);
                const auto* sw = view_.FindSwitch(address);
                ASSERT_NE(sw, nullptr) << "handle " << handle;
                EXPECT_EQ(sw->deviceHandle, handle);
                EXPECT_EQ(Rd16(list, at + 8), sw->slots.size());
                // The 16-bit value at 18 is an offset from the start of the entry, not of the
                // list.
                EXPECT_EQ(Rd64(list, at + Rd16(list, at + 18)), address) << "the identity block";
                for (const auto& slot : sw->slots) {
                    // Slot ids are 16-bit values from offset 30, indexed by the slot's phy: phy 3
                    // is at 36. An empty slot holds 0xFFFF.
                    const uint16_t id = Rd16(list, at + 30 + 2 * size_t(slot.phy));
                    if (slot.attached.kind != AK::Drive) {
                        EXPECT_EQ(id, 0xFFFF);
                        continue;
                    }
                    ++ends;
                    EXPECT_EQ(id, slot.attached.deviceId);
                    EXPECT_EQ(Rd64(Read(0x02020000, 512, id), 200), driveAddress(id, 0));
                }
            }
            at += size;
        }
        // The entries must fill the list exactly, with nothing left over after the last one.
        EXPECT_EQ(at, total);
        EXPECT_EQ(switches, view_.switches.size());
    }

    qx::sim::FabricView view_;
    size_t placed_ = 0;
    uint32_t ctrl_ = 0;
};

TEST_F(SimFabricGen, GeneratedFabricsAgreeWithTheirGraph) {
    struct Shape {
        const char* name;
        qx::sim::FabricShape shape;
    } shapes[] = {
        {"tree", {.seed = 1, .expanders = 6, .drives = 30}},
        {"wide loops", {.seed = 2, .expanders = 10, .minPhys = 6, .maxPhys = 12, .drives = 24, .loops = true}},
        {"dual paths", {.seed = 3, .expanders = 8, .drives = 40, .dualPaths = true, .vacantPercent = 10}},
        {"switches", {.seed = 4, .expanders = 2, .drives = 8, .nvmeDrives = 20, .switches = 3, .maxSlots = 10}},
        {"narrow cascade", {.seed = 5, .expanders = 20, .minPhys = 3, .maxPhys = 4, .drives = 12, .widePorts = false}},
        {"everything", {.seed = 6, .expanders = 24, .minPhys = 4, .maxPhys = 40, .drives = 120, .nvmeDrives = 12,
                        .switches = 2, .maxSlots = 200, .loops = true, .dualPaths = true, .vacantPercent = 5}},
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.name);
        // Each shape gets a new system, because Install puts its controller on port 0 and reads
        // the first id. The backend has to point at the new system before Install calls Init.
        sim_ = std::make_shared<qx::sim::System>();
        qx::plat::InstallDeviceBackend(sim_.get());
        Install(s.shape);
        EXPECT_GE(placed_, 1u);
        size_t ends = 0;
        CheckAgainstTheGraph(ends);
        // Without a floor on the cable ends, a nearly empty fabric would pass with hardly a
        // comparison made.
        EXPECT_GT(ends, 10u);
        // The library is shut down after each shape so that the next Init starts from the newly
        // installed system.
        QX_CMD_PACKET c = qxtest::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_CLEANUP);
        EXPECT_EQ(ProcessLibCommand(&c), 0u);
    }
}

TEST_F(SimFabricGen, SameSeedSameFabric) {
    const qx::sim::FabricShape shape{.seed = 77, .expanders = 12, .drives = 40, .nvmeDrives = 4, .switches = 1,
                                     .loops = true, .dualPaths = true};
    qx::sim::Population a, b, c;
    qx::sim::GenerateFabric(a, shape);
    qx::sim::GenerateFabric(b, shape);
    // The third shape differs in the seed alone, so a difference in the result can come from
    // nothing else.
    auto other = shape;
    other.seed = 78;
    qx::sim::GenerateFabric(c, other);
    ASSERT_EQ(a.fabric.links.size(), b.fabric.links.size());
    for (size_t i = 0; i < a.fabric.links.size(); ++i) {
        EXPECT_EQ(a.fabric.links[i].a, b.fabric.links[i].a);
        EXPECT_EQ(a.fabric.links[i].b, b.fabric.links[i].b);
    }
    EXPECT_EQ(a.PhyConfig(), b.PhyConfig());
    EXPECT_NE(a.EnclosureListExt(), c.EnclosureListExt());
}

// 128 expanders of 255 phys (and more expanders than that) load, cabled in a
// chain with loops back, and every one of them answers: the queries of the
// graph stay cheap at that size.
TEST_F(SimFabricGen, LimitFabricsLoadAndAnswer) {
    Install({.seed = 9, .expanders = 160, .minPhys = 255, .maxPhys = 255, .drives = 256, .loops = true});
    EXPECT_EQ(placed_, 160u);
    size_t reachable = 0;
    for (const auto& x : view_.expanders) {
        uint32_t st = 0;
        auto rg = Smp(x.sasAddress, {0x40, 0x00, 0, 0}, st);
        ASSERT_EQ(st, 0u);
        EXPECT_EQ(rg[24 + 9], 255);
        // With 255 phys the last one is 254. Two commands per expander keep the test short, where
        // asking for all phys would take 160 * 255 = 40800.
        auto last = Discover(x.sasAddress, 254);
        EXPECT_EQ(last[24 + 2], 0);
        reachable += x.reachable;
    }
    EXPECT_EQ(reachable, 160u);
    // A scenario with 128 expanders of 255 phys, each behind the one before.
    std::string text = R"({"ports": [{"port": 0, "class": "hardware", "population": {"expanders": [)";
    // Expander i has the base address plus i, so the links below can compute both of their ends.
    // The comma goes before each entry but the first.
    for (int i = 0; i < 128; ++i) text += (i ? "," : "") + std::string(R"({"sasAddress": )") + std::to_string(0x5000000000100000ull + i) + R"(, "phys": 255})";
    text += R"(], "links": [{"from": {"controller": 0}, "to": {"expander": )" + std::to_string(0x5000000000100000ull) + R"(, "phy": 0}})";
    // Each link runs from the last phy (254) of one expander to phy 0 of the next; the final one
    // joins expanders 126 and 127.
    for (int i = 1; i < 128; ++i)
        text += R"(, {"from": {"expander": )" + std::to_string(0x5000000000100000ull + i - 1) + R"(, "phy": 254}, "to": {"expander": )" +
                std::to_string(0x5000000000100000ull + i) + R"(, "phy": 0}})";
    text += "]}}]}";
    qx::sim::System s;
    std::string err;
    ASSERT_TRUE(qx::sim::LoadScenarioText(s, text, "limit.json", &err)) << err;
    const auto& f = s.At(0)->Firmware().Model().fabric;
    // The first expander hangs on the controller at depth 0, so the 128th is at depth 127.
    EXPECT_EQ(f.Depth(0x5000000000100000ull + 127), 127u);
}

TEST_F(SimFabricGen, ScenarioKey) {
    std::string err;
    ASSERT_TRUE(qx::sim::LoadScenarioText(*sim_, R"({"ports": [{"port": 0, "class": "hardware", "population": {
        "drives": [{"deviceId": 40, "size": 1000, "sasAddress": "0x5000000000000040"}],
        "generated": {"seed": 5, "expanders": 3, "drives": 6, "nvmeDrives": 2, "switches": 1, "dualPaths": true}}}]})",
                                          "gen.json", &err))
        << err;
    // The scenario builds the controller itself, so Install is not used. The view is taken from
    // the loaded model, before Init, as Install does.
    sim_->At(0)->Edit([&](qx::sim::FirmwareState& fw) { view_ = qx::sim::DescribeFabric(fw.Model()); });
    EXPECT_EQ(view_.expanders.size(), 3u);
    EXPECT_EQ(view_.switches.size(), 1u);
    ASSERT_EQ(Init(), 0u);
    ctrl_ = list_.ctrlId[0];
    size_t ends = 0;
    CheckAgainstTheGraph(ends);
    EXPECT_GT(ends, 5u);
    EXPECT_EQ(view_.FindDrive(40), nullptr) << "the scenario's own drive stays uncabled";
    // A range whose maximum is below its minimum must make the load fail, with an error that names
    // the offending key.
    EXPECT_FALSE(qx::sim::LoadScenarioText(*sim_, R"({"ports": [{"port": 0, "class": "hardware", "population": {
        "generated": {"minPhys": 9, "maxPhys": 8}}}]})", "bad.json", &err));
    EXPECT_NE(err.find("generated.maxPhys"), std::string::npos) << err;
}

}  // namespace

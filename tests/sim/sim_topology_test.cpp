// The fabric as the controller reports it: the phy configuration and PCIe
// lane connections, the expanders' SMP answers through the port a request
// names, the extended enclosure list's switch entries and a switch's device
// handle, all read through the library and checked at the records' literal
// offsets against the scenario that built them.
#include <set>

#include "qxsim/fabric_view.h"
#include "qxsim/scenario.h"
#include "sim_test_util.h"
#include "support/library_fixture.h"

namespace {

using namespace simtest;

// Phy configuration and lane connections: 392 bytes, u32 count at 0, 16-byte
// entries from 8; entry: u64 address 0, u8 attached phy 8, u8 byte 10 (bits
// 2..5 PCIe type), u8 byte 11 (0xFF: nothing), u32 device information 12.
constexpr uint32_t kPhyConfigOp = 0x07010000, kLanesOp = 0x0C010000;
// Entries follow the 8-byte head, 16 bytes apart, so phy 8 is at 136. Phy 23, the last of 24,
// starts at 376 and ends at 392, exactly the length the tests read.
constexpr size_t kEntry(size_t phy) { return 8 + 16 * phy; }

// Load comes first in a test: the base fixture resets the library and installs a system but does
// not initialise, so list_ has no controllers until Load has run Init. Read, Smp and Discover then
// ask through the library, while View looks at the simulator's model directly, which gives the
// tests a second account to compare with.
class SimTopology : public qxtest::LibraryTest {
protected:
    // The scenario must be in the system before Init, which fills list_. A failed ASSERT here
    // leaves only Load, not the test that called it, so the lines after the call may still run
    // with an empty list_.
    void Load(const std::string& text) {
        std::string err;
        ASSERT_TRUE(qx::sim::LoadScenarioText(*sim_, text, "topo.json", &err)) << err;
        ASSERT_EQ(Init(), 0u);
        ASSERT_GE(list_.count, 1);
    }
    // The controller whose frames reach `port`.
    uint32_t CtrlOn(uint32_t port) {
        // Finds the id by trying: each listed controller gets a small read, and the port of the
        // last recorded frame tells where it went. Tests thus need not assume an order of ids in
        // list_. With no match the test is marked failed, but the caller goes on with id 0.
        for (uint32_t i = 0; i < list_.count; ++i) {
            // Frames of the previous try must go, or a read that sent nothing would be judged by
            // the old frame's port.
            sim_->ClearFrames();
            Read(list_.ctrlId[i], 0x01010000, 16);
            auto f = sim_->Frames();
            if (!f.empty() && f.back().port == port) return list_.ctrlId[i];
        }
        ADD_FAILURE() << "no controller on port " << port;
        return 0;
    }
    // Reads `len` bytes with one direct command and expects `want` as the library's return code. A
    // mismatch is only recorded, so the buffer comes back either way. mbox0 is stored low byte
    // first: 0x0102 becomes 02, 01.
    std::vector<uint8_t> Read(uint32_t ctrl, uint32_t opcode, uint32_t len, uint16_t mbox0 = 0,
                              uint32_t want = 0) {
        // The 0xEE fill keeps bytes the call leaves alone from passing for zeros, so a test that
        // expects 0 in an unused entry also shows that the zero was written.
        std::vector<uint8_t> d(len, 0xEE);
        QX_DCMD_REQUEST rq{};
        rq.opcode = opcode;
        rq.dataDirection = 2;
        rq.dataTransferLength = len;
        rq.mbox[0] = uint8_t(mbox0);
        rq.mbox[1] = uint8_t(mbox0 >> 8);
        rq.pData = d.data();
        EXPECT_EQ(qxtest::PassThrough(ctrl, rq), want) << std::hex << opcode;
        return d;
    }
    // An SMP request through the layout with a phy identifier (24-byte
    // header); `port` goes at record byte 12. Returns the record; the SMP
    // status is at 11, the response from 24.
    std::vector<uint8_t> Smp(uint32_t ctrl, uint64_t expander, uint8_t port, std::vector<uint8_t> req,
                             uint32_t* status = nullptr) {
        // The response area lies before the request, so this length decides where the request
        // starts: 24 + 1032 = 1056. A 4-byte request makes a record of 1060 bytes, a 12-byte one
        // 1068.
        const uint32_t respLen = 1032;
        std::vector<uint8_t> rec(24 + respLen + req.size(), 0);
        Wr32(rec, 0, uint32_t(expander));
        Wr32(rec, 4, uint32_t(expander >> 32));
        rec[10] = 3;
        rec[12] = port;
        Wr32(rec, 16, respLen);
        Wr32(rec, 20, uint32_t(req.size()));
        std::copy(req.begin(), req.end(), rec.begin() + 24 + respLen);
        // The size passed is that of the header alone, though the pointer leads to the whole
        // record; the lengths of the two areas stand in the header at 16 and 20.
        QX_CMD_PACKET p = qxtest::Packet(QX_PASSTHRU_CMD_TYPE, QX_PT_SMP_EXT, ctrl, rec.data(), 24);
        const uint32_t st = ProcessLibCommand(&p);
        // A caller that passes `status` takes over the check and may expect a refusal; without it
        // a non-zero result fails the test here.
        if (status) *status = st;
        else
            EXPECT_EQ(st, 0u);
        return rec;
    }
    // SMP DISCOVER (function 0x10), with the phy asked about in request byte 9. The tests add 24
    // to reach the response: attached device type in the high bits of its byte 12, initiator bits
    // in 14, target bits in 15, attached address from 24, attached phy at 32.
    std::vector<uint8_t> Discover(uint32_t ctrl, uint64_t expander, uint8_t port, uint8_t phy, uint32_t* st = nullptr) {
        return Smp(ctrl, expander, port, {0x40, 0x10, 0, 0, 0, 0, 0, 0, 0, phy, 0, 0}, st);
    }
    qx::sim::FabricView View(uint32_t port) {
        qx::sim::FabricView v;
        // The callback fills v by reference, so the returned view relies on Edit having run it
        // before coming back.
        sim_->At(port)->Edit([&](qx::sim::FirmwareState& fw) { v = qx::sim::DescribeFabric(fw.Model()); });
        return v;
    }
};

// SMP responses carry addresses high byte first, while the controller's tables are low byte first
// and need Rd64. With the wrong reader 0x50000000000000E1 would come out as 0xE100000000000050.
uint64_t Be64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = v << 8 | b.at(at + i);
    return v;
}

// One controller of every attachment: a wide port to an edge expander (phys
// 0, 1), a SAS drive (2), a SATA drive (3), the enclosure device (4), a
// fanout expander (5), an NVMe drive on a lane (6), a switch on two lanes (7,
// 8) with an NVMe drive in slot 2; phys 9 and up are empty.
const char* kEveryAttachment = R"({"ports": [{"port": 0, "class": "hardware",
  "controller": {"sasAddress": "0x5000000000001000"},
  "population": {
    "enclosures": [{"deviceId": 9, "sasAddress": "0x5000000000000009"}],
    "drives": [{"deviceId": 1, "size": 1000, "sasAddress": ["0x5000000000000001", "0x5000000000000011"]},
               {"deviceId": 2, "size": 1000, "interface": "sata", "sasAddress": "0x5000000000000002"},
               {"deviceId": 3, "size": 1000, "interface": "nvme", "sasAddress": "0x5000000000000003"},
               {"deviceId": 4, "size": 1000, "interface": "nvme", "sasAddress": "0x5000000000000004"}],
    "expanders": [{"sasAddress": "0x50000000000000E1", "phys": 8},
                  {"sasAddress": "0x50000000000000F1", "phys": 16, "fanout": true}],
    "switches": [{"sasAddress": "0x50000000000000C1", "deviceHandle": 300, "slots": 4}],
    "links": [
      {"from": {"controller": 0}, "to": {"expander": "0x50000000000000E1", "phy": 3}},
      {"from": {"controller": 1}, "to": {"expander": "0x50000000000000E1", "phy": 4}},
      {"from": {"controller": 2}, "to": {"drive": 1, "port": 1}},
      {"from": {"controller": 3}, "to": {"drive": 2}, "rate": "3G"},
      {"from": {"controller": 4}, "to": {"enclosure": 9}},
      {"from": {"controller": 5}, "to": {"expander": "0x50000000000000F1", "phy": 7}},
      {"from": {"controller": 6}, "to": {"drive": 3}},
      {"from": {"controller": 7}, "to": {"switch": "0x50000000000000C1", "lane": 0}},
      {"from": {"controller": 8}, "to": {"switch": "0x50000000000000C1", "lane": 1}},
      {"from": {"switch": "0x50000000000000C1", "slot": 2}, "to": {"drive": 4}}
    ]}}]})";

TEST_F(SimTopology, PhyConfigurationOfEveryAttachment) {
    Load(kEveryAttachment);
    const uint32_t c = list_.ctrlId[0];
    const auto sas = Read(c, kPhyConfigOp, 392), pcie = Read(c, kLanesOp, 392);
    EXPECT_EQ(Rd32(sas, 0), 24u);
    EXPECT_EQ(Rd32(pcie, 0), 24u);
    // Device information: type 0..2, SATA 3, SMP/STP/SSP initiator 4/5/6,
    // SMP/STP/SSP target 7/8/9, port 11..16.
    struct Row {
        // Ports are numbered in phy order, and phys cabled to the same device share one: 0 and 1
        // both lead to expander E1 and form port 0, so phy 2 opens port 1. Phy 2 shows the drive's
        // second address and attached phy 1 because its link names port 1 of the drive.
        uint8_t phy;
        uint64_t address;
        // The link given as "3G" reads 0x09; the links without a rate read 0x0B.
        uint8_t attachedPhy, rate;
        uint32_t info;  // without the port bits
        uint8_t port;
    } rows[] = {
        {0, 0x50000000000000E1, 3, 0x0B, 2 | 1u << 7, 0},
        {1, 0x50000000000000E1, 4, 0x0B, 2 | 1u << 7, 0},
        {2, 0x5000000000000011, 1, 0x0B, 1 | 1u << 9, 1},
        {3, 0x5000000000000002, 0, 0x09, 1 | 1u << 3, 2},
        {4, 0x5000000000000009, 0, 0x0B, 1 | 1u << 9, 3},
        {5, 0x50000000000000F1, 7, 0x0B, 3 | 1u << 7, 4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.phy));
        const size_t e = kEntry(r.phy);
        EXPECT_EQ(Rd64(sas, e), r.address);
        EXPECT_EQ(sas[e + 8], r.attachedPhy);
        EXPECT_EQ(sas[e + 9], r.rate);
        EXPECT_EQ(sas[e + 11], 0);
        // The port number sits above the protocol bits, from bit 11. For phy 5 the word is 3 |
        // 0x80 | 4 << 11 = 0x2083.
        EXPECT_EQ(Rd32(sas, e + 12), r.info | uint32_t(r.port) << 11);
        EXPECT_EQ(Rd64(pcie, e), 0u) << "a SAS phy has no lane connection";
        EXPECT_EQ(pcie[e + 11], 0xFF);
    }
    // PCIe lanes: the SAS table keeps their port and does not call them empty.
    struct Lane {
        // Both switch lanes carry the switch's own address and differ in the attached phy, which
        // is the lane on the switch; together they form port 6. The type is 3 for a directly
        // cabled NVMe drive and 1 for a switch. Drive 4, in the switch's slot, has no row because
        // no controller phy leads to it directly.
        uint8_t phy;
        uint64_t address;
        uint8_t attachedPhy, type, port;
    } lanes[] = {{6, 0x5000000000000003, 0, 3, 5}, {7, 0x50000000000000C1, 0, 1, 6}, {8, 0x50000000000000C1, 1, 1, 6}};
    for (const Lane& l : lanes) {
        SCOPED_TRACE(int(l.phy));
        const size_t e = kEntry(l.phy);
        EXPECT_EQ(Rd64(sas, e), 0u);
        EXPECT_EQ(sas[e + 11], 0);
        // The whole word is compared, so a lane may show its port here but no device type or
        // protocol bits; port 6 gives 0x3000.
        EXPECT_EQ(Rd32(sas, e + 12), uint32_t(l.port) << 11);
        EXPECT_EQ(Rd64(pcie, e), l.address);
        EXPECT_EQ(pcie[e + 8], l.attachedPhy);
        EXPECT_EQ((pcie[e + 10] >> 2) & 0x0F, l.type);
        EXPECT_EQ(Rd32(pcie, e + 12) >> 11 & 0x3F, l.port);
    }
    // Byte 11 has to be read in both tables: a SAS phy has 0 in the first and 0xFF in the second,
    // a lane has 0 in the first, and an empty phy has 0xFF in both.
    for (size_t phy = 9; phy < 24; ++phy) {
        SCOPED_TRACE(phy);
        for (const auto* t : {&sas, &pcie}) {
            EXPECT_EQ(Rd64(*t, kEntry(phy)), 0u);
            EXPECT_EQ((*t)[kEntry(phy) + 11], 0xFF);
            EXPECT_EQ(Rd32(*t, kEntry(phy) + 12), 0u);
        }
    }
    EXPECT_EQ(Read(c, 0x01010000, 2488)[2120] & 0x10, 0x10) << "lanes in use: PCIe topology reported";
}

TEST_F(SimTopology, NoPcieBitWithoutLanesAndTheCountFollowsTheController) {
    Load(R"({"ports": [{"port": 0, "class": "hardware", "population": {
      "controllerPhys": 8,
      "drives": [{"deviceId": 1, "size": 1000, "sasAddress": "0x5000000000000001"}],
      "links": [{"from": {"controller": 7}, "to": {"drive": 1}}]}}]})");
    const uint32_t c = list_.ctrlId[0];
    // The counterpart of the check in the test above: the only link here goes to a SAS drive, so
    // the bit must stay clear.
    EXPECT_EQ(Read(c, 0x01010000, 2488)[2120] & 0x10, 0);
    const auto sas = Read(c, kPhyConfigOp, 392);
    EXPECT_EQ(Rd32(sas, 0), 8u);
    EXPECT_EQ(Rd64(sas, kEntry(7)), 0x5000000000000001u);
    EXPECT_EQ(Rd32(sas, kEntry(7) + 12) >> 11 & 0x3F, 0u) << "the first port in use is port 0";
    // Past the count byte 11 is 0, not 0xFF, so it does not mark an empty phy there. Whoever walks
    // the table has to stop at the count.
    EXPECT_EQ(Rd64(sas, kEntry(8)), 0u) << "no entry past the count";
    EXPECT_EQ(sas[kEntry(8) + 11], 0);
}

// Seen from the expander's side, each controller phy's cable is the same one.
TEST_F(SimTopology, PhyConfigurationAgreesWithDiscoverFromTheExpander) {
    Load(kEveryAttachment);
    const uint32_t c = list_.ctrlId[0];
    const auto sas = Read(c, kPhyConfigOp, 392);
    const auto view = View(0);
    size_t checked = 0;
    // The view only selects the phys; the address, port and attached phy for Discover come from
    // the controller's table, so a wrong entry there shows up in the answer. Phy 5 leads to F1
    // through port 4 at phy 7, and F1's phy 7 must name controller phy 5 in return.
    for (const auto& cp : view.ctrlPhys) {
        if (cp.attached.kind != qx::sim::FabricView::Attached::Kind::Expander) continue;
        const size_t e = kEntry(cp.phy);
        const uint8_t port = uint8_t(Rd32(sas, e + 12) >> 11 & 0x3F);
        auto d = Discover(c, Rd64(sas, e), port, sas[e + 8]);
        EXPECT_EQ(d[11], 0) << "function accepted";
        EXPECT_EQ(d[24 + 12] >> 4, 1) << "an end device: the controller";
        EXPECT_EQ(d[24 + 14] & 0x0E, 0x0E) << "SSP, STP and SMP initiator";
        EXPECT_EQ(Be64(d, 24 + 24), 0x5000000000001000u);
        EXPECT_EQ(d[24 + 32], cp.phy);
        ++checked;
    }
    // Phys 0, 1 and 5 lead to expanders. Without the count, a view that listed none would let the
    // loop pass with nothing checked.
    EXPECT_EQ(checked, 3u);
}

// A request names the controller port it leaves through; an expander behind
// another port does not answer it.
TEST_F(SimTopology, ExpanderAnswersOnlyThroughAPortThatReachesIt) {
    Load(kEveryAttachment);
    const uint32_t c = list_.ctrlId[0];
    // E1 is behind port 0 and F1 behind port 4, while port 1 holds a SAS drive and reaches
    // neither. With 0xFF the request is not tied to one of these ports, and E1 still answers.
    struct Case {
        uint64_t expander;
        uint8_t port;
        bool answers;
    } cases[] = {
        {0x50000000000000E1, 0, true}, {0x50000000000000E1, 4, false}, {0x50000000000000F1, 4, true},
        {0x50000000000000F1, 0, false}, {0x50000000000000F1, 1, false}, {0x50000000000000E1, 0xFF, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << k.expander << " port " << int(k.port));
        uint32_t st = 0;
        // SMP REPORT GENERAL (function 0x00): 0x41 marks a response frame, and response byte 9
        // holds the phy count, which must match the scenario's 8 and 16. Taking the status in st
        // keeps Smp from failing the refused cases.
        auto rg = Smp(c, k.expander, k.port, {0x40, 0x00, 0, 0}, &st);
        if (k.answers) {
            EXPECT_EQ(st, 0u);
            EXPECT_EQ(rg[24 + 0], 0x41);
            EXPECT_EQ(rg[24 + 9], k.expander == 0x50000000000000E1 ? 8 : 16) << "number of phys";
        } else {
            EXPECT_NE(st, 0u);
        }
    }
}

// A population without a fabric is cabled the plausible way: an expander per
// enclosure on phys 0-3 and 4-7, drives in slot order behind the four
// upstream phys, the enclosure device on the phy after the slots, loose and
// NVMe drives on the next controller phys.
TEST_F(SimTopology, DerivedFabric) {
    Load(R"({"ports": [{"port": 0, "class": "hardware",
      "controller": {"sasAddress": "0x5000000000004000"},
      "population": {
        "enclosures": [{"deviceId": 200, "slots": 4}, {"deviceId": 201, "slots": 2, "sasAddress": "0x50000000000002C1"}],
        "drives": [{"deviceId": 1, "enclosure": 200, "slot": 2, "size": 1000, "sasAddress": "0x5000000000000001"},
                   {"deviceId": 2, "enclosure": 200, "slot": 0, "size": 1000, "interface": "sata"},
                   {"deviceId": 3, "enclosure": 201, "slot": 1, "size": 1000, "sasAddress": "0x5000000000000003"},
                   {"deviceId": 4, "size": 1000, "sasAddress": "0x5000000000000004"},
                   {"deviceId": 5, "size": 1000, "interface": "nvme"}]}}]})");
    const uint32_t c = list_.ctrlId[0];
    const auto sas = Read(c, kPhyConfigOp, 392), pcie = Read(c, kLanesOp, 392);
    // Phys 0 and 4 are the first of the two four-wide ports. The scenario gives no expander
    // address, so both are derived from the controller's, the second 0x40 below the first. The
    // address written for enclosure 201 belongs to its device, not to its expander.
    const uint64_t x0 = Rd64(sas, kEntry(0)), x1 = Rd64(sas, kEntry(4));
    EXPECT_EQ(x0, 0x5000000000004F3Fu);
    EXPECT_EQ(x1, 0x5000000000004EFFu);
    for (uint8_t phy = 0; phy < 8; ++phy) {
        SCOPED_TRACE(int(phy));
        EXPECT_EQ(Rd64(sas, kEntry(phy)), phy < 4 ? x0 : x1);
        EXPECT_EQ(sas[kEntry(phy) + 8], phy % 4);
        // Phy 6, for example, is on upstream phy 6 % 4 = 2 of the second expander, in port 6 / 4 =
        // 1, and its word is 2 | 0x80 | 0x800 = 0x882.
        EXPECT_EQ(Rd32(sas, kEntry(phy) + 12), 2u | 1u << 7 | uint32_t(phy / 4) << 11);
    }
    EXPECT_EQ(Rd64(sas, kEntry(8)), 0x5000000000000004u) << "the loose drive";
    EXPECT_NE(Rd64(pcie, kEntry(9)), 0u) << "the NVMe drive on a lane";
    EXPECT_EQ((pcie[kEntry(9) + 10] >> 2) & 0x0F, 3);
    EXPECT_EQ(sas[kEntry(10) + 11], 0xFF);

    // Behind the first expander: upstream phys 0-3, slots 0-3 on phys 4-7,
    // the enclosure device on phy 8; nine phys in all.
    auto rg = Smp(c, x0, 0, {0x40, 0x00, 0, 0});
    EXPECT_EQ(rg[24 + 9], 9);
    struct Seen {
        // Slot n is on phy 4 + n. Slot 0 holds drive 2, which has no address in the scenario, so
        // any non-zero one will do; slot 2 holds drive 1. Slots 1 and 3 are empty: the expander
        // accepts the question and reports type 0.
        uint8_t phy, type;
        uint64_t address;  // 0: any non-zero
    } seen[] = {{4, 1, 0}, {5, 0, 0}, {6, 1, 0x5000000000000001}, {7, 0, 0}, {8, 1, 0}};
    for (const Seen& s : seen) {
        SCOPED_TRACE(int(s.phy));
        auto d = Discover(c, x0, 0, s.phy);
        EXPECT_EQ(d[24 + 2], 0) << "accepted";
        EXPECT_EQ(d[24 + 12] >> 4, s.type);
        if (s.type && s.address) {
            EXPECT_EQ(Be64(d, 24 + 24), s.address);
        } else if (s.type) {
            EXPECT_NE(Be64(d, 24 + 24), 0u);
        }
    }
    EXPECT_EQ(Discover(c, x0, 0, 4)[24 + 15], 0x01) << "slot 0 holds the SATA drive";
    EXPECT_EQ(Discover(c, x0, 0, 8)[24 + 15], 0x08) << "the enclosure's SSP target";
    // Enclosure 201 has two slots, so its device sits on phy 4 + 2 = 6, and its expander is
    // reached through port 1.
    auto encl = Discover(c, x1, 1, 6);
    EXPECT_EQ(Be64(encl, 24 + 24), 0x50000000000002C1u) << "its given address kept";
    // The drive list carries the addresses the derivation gave.
    const auto pd = Read(c, 0x02010000, 6152);
    // The list has its count at 4 and 24-byte entries from 8, each with the address at its byte 8.
    // A set drops duplicates, so a size of 5 means that five different addresses were found,
    // drives 2 and 5 with their derived ones among them.
    std::set<uint64_t> addresses;
    for (uint32_t i = 0; i < Rd32(pd, 4); ++i) addresses.insert(Rd64(pd, 8 + 24 * i + 8));
    EXPECT_EQ(addresses.size(), 5u);
    EXPECT_FALSE(addresses.count(0));
    EXPECT_TRUE(addresses.count(Rd64(pcie, kEntry(9))));
}

// The built-in scenario: the first board's expander on a four-wide port, its
// NVMe drive on a lane; the second board's fabric derived.
TEST_F(SimTopology, DefaultScenario) {
    Load(std::string(qx::sim::DefaultScenarioText()));
    // The two boards are expected to differ, so each id is looked up by its port and not by its
    // place in list_.
    const uint32_t first = CtrlOn(0), second = CtrlOn(1);
    auto sas = Read(first, kPhyConfigOp, 392);
    for (uint8_t phy = 0; phy < 4; ++phy) {
        EXPECT_EQ(Rd64(sas, kEntry(phy)), 0x500A0B2C3D4E5F3Fu);
        EXPECT_EQ(sas[kEntry(phy) + 8], phy);
        EXPECT_EQ(Rd32(sas, kEntry(phy) + 12) >> 11 & 0x3F, 0u);
    }
    auto pcie = Read(first, kLanesOp, 392);
    EXPECT_EQ(Rd64(pcie, kEntry(8)), 0x500A0B2C3D4E5C10u);
    EXPECT_EQ(Read(first, 0x01010000, 2488)[2120] & 0x10, 0x10);

    sas = Read(second, kPhyConfigOp, 392);
    // The derived address is not pinned to a value: it has to be non-zero and the same on phys
    // 0-3. Phy 4 must then be empty, which rules out a second expander on the next four phys.
    const uint64_t x = Rd64(sas, kEntry(0));
    EXPECT_NE(x, 0u);
    for (uint8_t phy = 1; phy < 4; ++phy) EXPECT_EQ(Rd64(sas, kEntry(phy)), x);
    EXPECT_EQ(sas[kEntry(4) + 11], 0xFF);
    EXPECT_EQ(Read(second, 0x01010000, 2488)[2120] & 0x10, 0);
    const uint64_t slots[] = {0x5000CCA0AA000101, 0x5000CCA0AA000105, 0x5000C500AB000109, 0x5000C500AB00010D};
    for (uint8_t s = 0; s < 4; ++s) EXPECT_EQ(Be64(Discover(second, x, 0, uint8_t(4 + s)), 24 + 24), slots[s]);
    EXPECT_EQ(Be64(Discover(second, x, 0, 8), 24 + 24), 0x500A0B2C3D4E6F3Eu) << "the backplane's device";
}

// The picture tests compare against: every phy, every path of a drive.
TEST_F(SimTopology, FabricViewListsEveryPath) {
    Load(R"({"ports": [{"port": 0, "class": "hardware", "population": {
      "drives": [{"deviceId": 1, "size": 1000, "sasAddress": ["0x5000000000000001", "0x5000000000000011"]}],
      "expanders": [{"sasAddress": "0x50000000000000E1", "phys": 4}, {"sasAddress": "0x50000000000000E2", "phys": 4},
                    {"sasAddress": "0x50000000000000E3", "phys": 2}],
      "links": [
        {"from": {"controller": 0}, "to": {"expander": "0x50000000000000E1", "phy": 0}},
        {"from": {"controller": 1}, "to": {"expander": "0x50000000000000E2", "phy": 0}},
        {"from": {"expander": "0x50000000000000E1", "phy": 1}, "to": {"drive": 1, "port": 0}},
        {"from": {"expander": "0x50000000000000E2", "phy": 1}, "to": {"drive": 1, "port": 1}},
        {"from": {"expander": "0x50000000000000E1", "phy": 2}, "to": {"expander": "0x50000000000000E2", "phy": 2}}
      ]}}]})");
    // E1 and E2 are also cabled to each other, so either drive port could be reached from both
    // controller phys. The view still lists a path per attachment of the drive, two and not four.
    const auto v = View(0);
    ASSERT_EQ(v.ctrlPhys.size(), 24u);
    EXPECT_EQ(v.ctrlPhys[0].port, 0);
    EXPECT_EQ(v.ctrlPhys[1].port, 1);
    // An unused phy has no port value at all; 0 would be mistaken for the first port.
    EXPECT_FALSE(v.ctrlPhys[2].port.has_value());
    const auto* d = v.FindDrive(1);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->paths.size(), 2u);
    EXPECT_EQ(d->paths[0].atAddress, 0x50000000000000E1u);
    EXPECT_EQ(d->paths[0].address, 0x5000000000000001u);
    EXPECT_EQ(d->paths[1].atAddress, 0x50000000000000E2u);
    EXPECT_EQ(d->paths[1].address, 0x5000000000000011u);
    const auto* e1 = v.FindExpander(0x50000000000000E1);
    ASSERT_NE(e1, nullptr);
    ASSERT_EQ(e1->phys.size(), 4u);
    EXPECT_EQ(e1->phys[2].attached.kind, qx::sim::FabricView::Attached::Kind::Expander);
    EXPECT_EQ(e1->phys[2].attached.address, 0x50000000000000E2u);
    EXPECT_EQ(e1->phys[2].attached.phy, 2);
    EXPECT_EQ(e1->phys[3].attached.kind, qx::sim::FabricView::Attached::Kind::Nothing);
    // No link touches E3. It stays in the view, marked unreachable, so a lookup by address still
    // finds it.
    const auto* e3 = v.FindExpander(0x50000000000000E3);
    ASSERT_NE(e3, nullptr);
    EXPECT_FALSE(e3->reachable);
}

TEST_F(SimTopology, RefusedFabrics) {
    // `extra` lands right behind the first switch and must bring its own leading comma; `links`
    // fills the whole array and may be empty.
    auto doc = [](const std::string& extra, const std::string& links) {
        return R"({"ports": [{"port": 0, "class": "hardware", "population": {
          "drives": [{"deviceId": 1, "size": 1000, "sasAddress": "0x5000000000000001"},
                     {"deviceId": 2, "size": 1000, "interface": "nvme", "sasAddress": "0x5000000000000002"}],
          "expanders": [{"sasAddress": "0x50000000000000E1", "phys": 4}],
          "switches": [{"sasAddress": "0x50000000000000C1", "deviceHandle": 300, "slots": 2})" + extra + R"(],
          "links": [)" + links + "]}}]}";
    };
    // Limits are tested with the first value outside: phy 24 where 0-23 exist, slot 2 where 0-1
    // exist. Handle 1 is refused because drive 1 already has that number, so drives and switches
    // share one range of handles; expanders and switches likewise share one set of addresses.
    struct Case {
        const char* name;
        std::string text, message;
    } cases[] = {
        {"phy past the controller's", doc("", R"({"from": {"controller": 24}, "to": {"drive": 1}})"), "24 phys"},
        {"NVMe drive on an expander",
         doc("", R"({"from": {"expander": "0x50000000000000E1", "phy": 0}, "to": {"drive": 2}})"), "not on the SAS fabric"},
        {"switch behind an expander",
         doc("", R"({"from": {"expander": "0x50000000000000E1", "phy": 0}, "to": {"switch": "0x50000000000000C1"}})"),
         "PCIe link"},
        {"SAS drive in a switch slot",
         doc("", R"({"from": {"switch": "0x50000000000000C1", "slot": 0}, "to": {"drive": 1}})"), "PCIe link"},
        {"slot past the switch's", doc("", R"({"from": {"switch": "0x50000000000000C1", "slot": 2}, "to": {"drive": 2}})"),
         "2 slots"},
        {"handle of a drive", doc(R"(, {"sasAddress": "0x50000000000000C2", "deviceHandle": 1})", ""), "already names"},
        {"address of an expander", doc(R"(, {"sasAddress": "0x50000000000000E1", "deviceHandle": 301})", ""),
         "used twice"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A system of its own for each case, so nothing a refused document leaves behind can
        // influence the next one.
        qx::sim::System s;
        std::string err;
        EXPECT_FALSE(qx::sim::LoadScenarioText(s, k.text, "bad.json", &err));
        // The message is matched as well, because a document refused for another reason, such as a
        // slip in its JSON, would otherwise pass.
        EXPECT_NE(err.find(k.message), std::string::npos) << err;
    }
}

}  // namespace

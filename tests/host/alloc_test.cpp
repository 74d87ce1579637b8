// Out of memory at each allocation of the host-mapping commands in turn, over
// a controller whose every path is taken: a GPT and an MBR disk, volumes
// matched by identifier and through a view, drives exposed to the host. A
// failed allocation answers 0x8015, frees what was allocated, and leaves in
// the caller's buffer only what was really found before it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "qxplat/testing.h"

namespace qxhost {
namespace {

namespace pt = qx::plat::testing;

enum class Answer { Partitions, Map, Nothing };

struct AllocCase {
    const char* name;
    uint8_t cmdType, cmd;
    uint32_t size;
    uint8_t param0, param1;  // packet bytes 16 and 17
    uint32_t status;         // without a fault
    Answer answer;
};

void PrintTo(const AllocCase& c, std::ostream* os) { *os << c.name; }

class HostAlloc : public HostTest, public ::testing::WithParamInterface<AllocCase> {
protected:
    void SetUp() override {
        HostTest::SetUp();
        Start(1, [](uint32_t port, qx::sim::FirmwareState& fw) {
            Volumes({0, 1})(port, fw);  // on drives 8 and 9
            fw.Model().drives[0].blockSize = 4096;
            qx::sim::Drive loose = OnlineDrive(port, 20);
            loose.state = QX_PD_STATE_UNCONFIGURED_GOOD;
            fw.Model().drives.push_back(loose);
            fw.Model().views.push_back(qx::sim::View{0, 1, "shown"});
            fw.SetViewSupport(true);
        });
        qx::sim::PartitionTable gpt;
        gpt.style = qx::sim::PartitionTable::Style::Gpt;
        gpt.gpt = {qx::sim::GptEntry{*qx::sim::ParseGuid("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), {}, 256, 2303, 0, "data"}};
        qx::sim::PartitionTable mbr;
        mbr.mbr = {qx::sim::MbrEntry{0x07, true, 2048, 409600}};
        HostDisk g = HostDisk::OfVolume(3, 0, 0), m = HostDisk::OfVolume(5, 0, 1);
        g.image = qx::sim::WritePartitionTable(gpt, 4096, 1u << 16);
        m.image = qx::sim::WritePartitionTable(mbr, 512, 1u << 20);
        sim_->SetHostDisks({HostDisk::Standalone(0), g, m, HostDisk::OfView(6, 0, 0), HostDisk::OfDrive(7, 0, 20)});
    }

    uint32_t Send(const AllocCase& c, std::vector<uint8_t>* out) {
        out->assign(c.size, 0xA5);
        QX_CMD_PACKET p = qxtest::Packet(c.cmdType, c.cmd, ctrl_[0], out->data(), c.size);
        p.cmdParam.u8[0] = c.param0;
        p.cmdParam.u8[1] = c.param1;
        return ProcessLibCommand(&p);
    }
};

TEST_P(HostAlloc, EachFailedAllocationAnswers0x8015WithWhatWasFoundBeforeIt) {
    const AllocCase& c = GetParam();
    std::vector<uint8_t> full;
    pt::ResetAllocFaults();
    ASSERT_EQ(Send(c, &full), c.status);
    const uint64_t calls = pt::AllocCalls();
    ASSERT_GT(calls, 0u);
    const OsMap fullMap = ParseMap(full);
    if (c.answer == Answer::Map) {
        ASSERT_GT(fullMap.count, 0u) << "the fixture maps something";
    }
    if (c.answer == Answer::Partitions) {
        ASSERT_EQ(GetLe(full, 4, 4), 1u) << "the fixture has a partition";
    }

    for (uint64_t nth = 1; nth <= calls; ++nth) {
        SCOPED_TRACE(testing::Message() << "allocation " << nth << " of " << calls);
        pt::ResetAllocFaults();
        pt::FailAllocNth(nth);
        std::vector<uint8_t> out;
        EXPECT_EQ(Send(c, &out), QX_ERR_MEMORY_ALLOC_FAILED);
        pt::ResetAllocFaults();
        EXPECT_EQ(pt::LiveAllocations(), 0);
        switch (c.answer) {
            case Answer::Partitions:
                // No partition is reported that was not read: the record is
                // as the caller left it, or zeroed.
                EXPECT_TRUE(out == std::vector<uint8_t>(c.size, 0xA5) || out == std::vector<uint8_t>(c.size, 0));
                break;
            case Answer::Map: {
                // The entries found before the failure, in the order a
                // complete walk gives them, and nothing else.
                const OsMap m = ParseMap(out);
                ASSERT_LE(m.count, fullMap.count);
                EXPECT_EQ(m.entries, std::vector<MapEntry>(fullMap.entries.begin(), fullMap.entries.begin() + m.count));
                for (size_t i = 4 + 36 * size_t{m.count}; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
                break;
            }
            case Answer::Nothing:
                EXPECT_EQ(out, std::vector<uint8_t>(c.size, 0));
                break;
        }
    }
    std::vector<uint8_t> again;
    EXPECT_EQ(Send(c, &again), c.status);
    EXPECT_EQ(again, full);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, HostAlloc,
    ::testing::Values(
        AllocCase{"partitions_gpt_4k", QX_SYSTEM_CMD_TYPE, QX_SYS_GET_PARTITIONS, 8 + 112 * 128, 3, 0, 0,
                  Answer::Partitions},
        AllocCase{"partitions_mbr", QX_SYSTEM_CMD_TYPE, QX_SYS_GET_PARTITIONS, 8 + 112 * 4, 5, 1, 0,
                  Answer::Partitions},
        AllocCase{"volume_map_all", QX_CTRL_CMD_TYPE, QX_CTRL_GET_LD_DISTRIBUTION, 10804, 0, 0, 0, Answer::Map},
        AllocCase{"volume_map_one_by_identifier", QX_CTRL_CMD_TYPE, QX_CTRL_GET_LD_DISTRIBUTION, 10804, 1, 0, 0,
                  Answer::Map},
        AllocCase{"volume_map_one_through_its_view", QX_CTRL_CMD_TYPE, QX_CTRL_GET_LD_DISTRIBUTION, 10804, 1, 1, 0,
                  Answer::Map},
        AllocCase{"drive_map", QX_CTRL_CMD_TYPE, QX_CTRL_GET_PD_DISTRIBUTION, 10804, 0, 0, 0, Answer::Map},
        AllocCase{"extended_drive_map", QX_CTRL_CMD_TYPE, QX_CTRL_GET_EXT_PD_DISTRIBUTION, 82804, 0, 0,
                  QX_ERR_INVALID_CMD, Answer::Nothing}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qxhost

// Scenario configuration shapes: missing members, explicit span starts, two
// spans of a volume on one array, a drive that is its own enclosure device,
// and the switch that has the firmware answer the allowed-operation opcodes.
// Records are read at raw offsets straight from the firmware.
#include <string>

#include "qxsim/scenario.h"
#include "sim_test_util.h"

namespace simtest {
namespace {

// Loads small JSON scenarios into the simulated system and checks the replies of the resulting
// firmware, or the error text when a scenario is refused. Doc pastes the caller's fragments into a
// fixed document with three online drives, Load applies it and opens port 0, and the tests then
// read records or send commands through that port. Fragments go in verbatim, so extra drives must
// begin with their own comma and controller members come without braces.
std::string Doc(const std::string& controller, const std::string& volumes, const std::string& extraDrives = "") {
    return R"({"ports": [{"port": 0, "class": "hardware", "controller": {)" + controller + R"(},
      "population": {"drives": [
        {"deviceId": 1, "size": "100GiB", "state": "online"},
        {"deviceId": 2, "size": "100GiB", "state": "online"},
        {"deviceId": 3, "size": "100GiB", "state": "online"})" +
           extraDrives + R"(],
      "volumes": [)" + volumes + "]}}]}";
}

class SimConfigScenario : public SimPortFixture {
protected:
    bool Load(const std::string& text, std::string* err) {
        const bool ok = qx::sim::LoadScenarioText(*sys, text, "cfg.json", err);
        // The port is opened again after each successful load; a refused scenario leaves the
        // handle as it was.
        if (ok) h = OpenPort(0);
        return ok;
    }
    std::vector<uint8_t> Config() {
        // The first read is there for the total size in its first word; the second asks for
        // exactly that many bytes.
        const std::vector<uint8_t> head = Read(0x04010000, 616);
        return Read(0x04010000, Rd32(head, 0));
    }
};

TEST_F(SimConfigScenario, MissingMemberMakesTheVolumeDegraded) {
    std::string err;
    // Slots follow the list order, so "missing" takes slot 1 between drives 1 and 2. RAID 5
    // survives one lost member, hence degraded.
    ASSERT_TRUE(Load(Doc("", R"({"targetId": 0, "raidLevel": 5, "drives": [1, "missing", 2]})"), &err)) << err;
    const std::vector<uint8_t> c = Config();
    ASSERT_EQ(Rd16(c, 4), 1u);  // one array
    EXPECT_EQ(c[32 + 8], 3);    // driveCount counts the missing slot
    // Slot entries start 32 bytes into the array record and are 8 bytes apart, which puts slot 1
    // at offset 72.
    EXPECT_EQ(Rd32(c, 32 + 32 + 8), 0x0000FFFFu);  // slot 1: device 0xFFFF, sequence 0
    EXPECT_EQ(Rd16(c, 32 + 32 + 8 + 4), 0u);
    const std::vector<uint8_t> li = Read(0x03020000, 384, {0});
    EXPECT_EQ(li[38], 2);  // degraded
}

TEST_F(SimConfigScenario, ExplicitStartsAndTwoSpansOnOneArray) {
    std::string err;
    ASSERT_TRUE(Load(Doc(R"("volumesPerArray": 2)",
                         R"({"targetId": 0, "raidLevel": 1, "spans": 2, "drives": [1, 2, 1, 2], "blocksPerDrive": 1000,
                             "startBlocks": [5000, 0]},
                            {"targetId": 1, "raidLevel": 1, "drives": [1, 2], "blocksPerDrive": 500})"),
                     &err))
        << err;
    const std::vector<uint8_t> c = Config();
    ASSERT_EQ(Rd16(c, 4), 1u);  // both spans on one array; the limit of 2 counts volume 0 once
    // Volume records follow the 32-byte header and the single 288-byte array record, so they start
    // at 320 and 576.
    const size_t v0 = 32 + 288, v1 = v0 + 256;
    EXPECT_EQ(c[v0 + 37], 2);
    // Span entries are 24 bytes apart and keep the order given, 5000 before 0, rather than being
    // sorted by start.
    EXPECT_EQ(Rd64(c, v0 + 64), 5000u);
    EXPECT_EQ(Rd64(c, v0 + 64 + 24), 0u);
    EXPECT_EQ(Rd16(c, v0 + 64 + 16), Rd16(c, v0 + 64 + 24 + 16));
    // The last extent covers 5000 to 5999. The new volume goes behind it although its 500 blocks
    // would fit in the gap from 1000 to 4999.
    EXPECT_EQ(Rd64(c, v1 + 64), 6000u);  // after the last extent on the array
}

TEST_F(SimConfigScenario, ShapesThatCannotExistAreRefused) {
    // A 100GiB drive has 209715200 blocks of 512 bytes, so a start at 300000000 lies past its end.
    // In the overlap case the first volume takes blocks 0 to 99 and the second would start at 50.
    // The last case names the same pair in reverse order, which is refused, while two spans with
    // the same order are accepted above.
    const struct {
        std::string volumes;
        const char* field;
    } cases[] = {
        {R"({"targetId": 0, "raidLevel": 1, "drives": [1, 2], "startBlocks": [0]})", "blocksPerDrive: required"},
        {R"({"targetId": 0, "raidLevel": 1, "drives": [1, 2], "blocksPerDrive": 10, "startBlocks": [0, 5]})",
         "startBlocks: expected one start block"},
        {R"({"targetId": 0, "raidLevel": 1, "drives": [1, 2], "blocksPerDrive": 10, "startBlocks": [300000000]})",
         "startBlocks: a span at"},
        {R"({"targetId": 0, "raidLevel": 1, "drives": [1, 2], "blocksPerDrive": 100, "startBlocks": [0]},
            {"targetId": 1, "raidLevel": 1, "drives": [1, 2], "blocksPerDrive": 100, "startBlocks": [50]})",
         "volumes[1].startBlocks: a span overlaps"},
        {R"({"targetId": 0, "raidLevel": 1, "drives": [1, 1]})", "drives[1]: drive listed twice"},
        {R"({"targetId": 0, "raidLevel": 1, "spans": 2, "drives": [1, 2, 2, 1]})", "drive listed twice"},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_FALSE(qx::sim::LoadScenarioText(*sys, Doc("", c.volumes), "cfg.json", &err)) << c.volumes;
        // Matching part of the message makes sure the load failed for the intended reason and not
        // for another mistake in the text.
        EXPECT_NE(err.find(c.field), std::string::npos) << err;
    }
}

TEST_F(SimConfigScenario, DriveThatIsItsOwnEnclosure) {
    std::string err;
    ASSERT_TRUE(Load(Doc("", "", R"(, {"deviceId": 9, "size": "1GiB", "enclosure": "self"})"), &err)) << err;
    const std::vector<uint8_t> d = Read(0x02020000, 512, {9, 0});
    EXPECT_EQ(Rd16(d, 0), 9u);
    // The field at offset 256 holds the enclosure's device ID, here the drive's own.
    EXPECT_EQ(Rd16(d, 256), 9u);
}

TEST_F(SimConfigScenario, AllowedOperationOpcodesOnlyWhenSwitchedOn) {
    std::string err;
    const std::string vols = R"({"targetId": 0, "raidLevel": 1, "drives": [1, 2], "blocksPerDrive": 1000})";
    ASSERT_TRUE(Load(Doc("", vols), &err)) << err;
    std::vector<uint8_t> out;
    // Without the switch both opcodes come back with status 0x01, even though the volume exists.
    EXPECT_EQ(Cmd(0x030B0000, {0}, 4, 2, &out), 0x01);
    EXPECT_EQ(Cmd(0x04070000, {}, 4, 2, &out), 0x01);
    // The same volume is loaded again, so the switch is the only difference between the two halves
    // of the test.
    ASSERT_TRUE(Load(Doc(R"("answersAllowedOps": true)", vols), &err)) << err;
    ASSERT_EQ(Cmd(0x030B0000, {0}, 4, 2, &out), 0x00);
    EXPECT_EQ(Rd32(out, 0), 0x25u);  // initialize, check, delete
    // No volume has target 7, so the status differs from the 0x01 of an unanswered opcode.
    EXPECT_EQ(Cmd(0x030B0000, {7}, 4, 2, &out), 0x0C);
    // The volume uses drives 1 and 2, which leaves drive 3 online but unused.
    ASSERT_EQ(Cmd(0x020A0000, {3, 0}, 4, 2, &out), 0x00);
    EXPECT_EQ(Rd32(out, 0), 0x0u);  // an online drive of no volume: nothing to do
    ASSERT_EQ(Cmd(0x04070000, {}, 4, 2, &out), 0x00);
    EXPECT_EQ(Rd32(out, 0), 0x3u);
    ASSERT_EQ(Cmd(0x030B0100, {1}, 1032, 2, &out), 0x00);
    EXPECT_EQ(Rd32(out, 0), 1u);
    EXPECT_EQ(Rd32(out, 8), 0x25u);  // target 0's word
    // The second list form is also accepted with a 64-byte buffer. With a single volume both forms
    // give a count of 1 and put its word at offset 8.
    ASSERT_EQ(Cmd(0x030B0100, {2}, 64, 2, &out), 0x00);
    EXPECT_EQ(Rd32(out, 0), 1u);
    EXPECT_EQ(Rd32(out, 4), 0u);
    EXPECT_EQ(Rd32(out, 8), 0x25u);
}

}  // namespace
}  // namespace simtest

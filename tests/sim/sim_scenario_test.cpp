// Scenario loader: refused documents name file, line, column and field; the
// example and the built-in scenario have the shape they describe; the
// default backend honours QUORIX_SIM_SCENARIO.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "quorix/quorix.h"
#include "qxsim/default_system.h"
#include "qxsim/scenario.h"
#include "sim_test_util.h"

namespace {

// setenv is POSIX; the Windows runtime spells it differently.
void SetEnv(const char* name, const char* value) {
#if defined(_WIN32)
    _putenv_s(name, value);
#else
    ::setenv(name, value, 1);
#endif
}
void UnsetEnv(const char* name) {
#if defined(_WIN32)
    _putenv_s(name, "");
#else
    ::unsetenv(name);
#endif
}

}  // namespace


#ifndef QX_SOURCE_DIR
#error "QX_SOURCE_DIR names the source tree"
#endif

namespace {

using namespace simtest;
using K = qx::sim::Controller::Kind;

std::vector<uint8_t> ReadRecord(qx::sim::System& s, uint32_t port, uint32_t opcode, uint32_t len,
                                std::array<uint8_t, 12> mbox = {}) {
    uint32_t err = 0;
    std::string name = "\\\\.\\scsi" + std::to_string(port) + ":";
    void* h = s.Open(name.c_str(), 0xC0000000u, 0, &err);
    EXPECT_NE(h, nullptr) << name;
    if (!h) return {};
    auto b = BuildDcmd({.opcode = opcode, .dataLength = len, .direction = 2, .mbox = mbox});
    uint32_t n = 0;
    EXPECT_TRUE(s.Ioctl(h, 0x4D008, b.data(), uint32_t(b.size()), b.data(), uint32_t(b.size()), &n, &err));
    EXPECT_EQ(FrameStatus(b), 0) << std::hex << opcode;
    s.Close(h);
    return Data(b);
}

TEST(SimScenario, BadDocumentsAreRefusedWithFileLineAndField) {
    // `at` marks where the message must point: its first occurrence in the
    // text (line and column counted here); null: only the line is checked.
    struct Case {
        const char* text;
        const char* at;
        const char* field;
    } cases[] = {
        {"{\n  \"ports\": [\n    {\"port\": 0, \"class\": \"hardware\",}\n  ]\n}", nullptr, "3:"},
        {"{\"ports\": [", nullptr, "1:"},
        {"[]", "[", "(document): expected an object"},
        {"{}", "{", "missing field \"ports\""},
        {"{\"ports\": [{\"port\": 0, \"class\": \"hardware\"},\n {\"port\": 300, \"class\": \"hardware\"}]}", "300",
         "ports[1].port: 300 is above"},
        {"{\"ports\": [{\"port\": 0, \"class\": \"hardwre\"}]}", "\"hardwre", "ports[0].class: unknown class \"hardwre\""},
        {"{\"ports\": [{\"port\": 0, \"clas\": \"hardware\"}]}", "{\"port\": 0", "ports[0]: missing field \"class\""},
        {"{\"ports\": [{\"port\": 0, \"class\": \"software\", \"colour\": 1}]}", "1}", "ports[0].colour: unknown field"},
        {"{\"ports\": [{\"port\": 1, \"class\": \"hardware\"}, {\"port\": 1, \"class\": \"software\"}]}", "1, \"class\": \"s",
         "ports[1].port: port described twice"},
        {R"({"ports": [{"port": 0, "class": "hardware", "population": {
  "drives": [
    {"deviceId": 1, "size": 1000},
    {"deviceId": 2, "size": 1000, "state": "onlien"}
  ]}}]})",
         "\"onlien", "ports[0].population.drives[1].state: unknown drive state \"onlien\""},
        {R"({"ports": [{"port": 0, "class": "hardware", "population": {
  "drives": [{"deviceId": 1, "size": "lots"}]}}]})",
         "\"lots", "ports[0].population.drives[0].size: \"lots\" is not a number"},
        {R"({"ports": [{"port": 0, "class": "hardware", "population": {
  "drives": [{"deviceId": 1, "size": 1000}],
  "volumes": [{"targetId": 0, "raidLevel": 1, "drives": [1, 7]}]}}]})",
         "7]", "ports[0].population.volumes[0].drives[1]: no drive with device id 7"},
        {R"({"ports": [{"port": 0, "class": "hardware", "population": {
  "drives": [{"deviceId": 1, "size": 1000}, {"deviceId": 2, "size": 1000}],
  "volumes": [{"targetId": 0, "raidLevel": 5, "drives": [1, 2]}]}}]})",
         "[1, 2]", "volumes[0].drives: RAID 5 needs 3"},
        {R"({"ports": [{"port": 0, "class": "software", "population": {"battery": {}}}]})", "{}",
         "ports[0].population.battery: only a hardware-RAID controller"},
        {R"({"ports": [{"port": 0, "class": "hardware", "population": {
  "drives": [{"deviceId": 1, "size": 1000, "enclosure": 9}]}}]})",
         "9}", "drives[0].enclosure: no enclosure with device id 9"},
        {R"({"ports": [{"port": 0, "class": "hardware", "faults": [{"kind": "firmwareStatus", "value": -1}]}]})", "-1",
         "ports[0].faults[0].value: expected a number of at least 0"},
        {R"({"ports": [{"port": 0, "class": "hardware", "controller": {"productName": 7}}]})", "7}",
         "ports[0].controller.productName: expected a text"},
    };
    auto lineCol = [](const std::string& t, size_t at) {
        size_t line = 1, col = 1;
        for (size_t i = 0; i < at; ++i) {
            if (t[i] == '\n') {
                ++line;
                col = 1;
            } else {
                ++col;
            }
        }
        return std::to_string(line) + ":" + std::to_string(col) + ":";
    };
    for (const auto& c : cases) {
        qx::sim::System s;
        s.AddHardwareRaid(9);  // a refused document leaves the system as it was
        std::string err;
        EXPECT_FALSE(qx::sim::LoadScenarioText(s, c.text, "bad.json", &err)) << c.text;
        const std::string text = c.text;
        if (c.at) {
            ASSERT_NE(text.find(c.at), std::string::npos) << c.at;
            EXPECT_EQ(err.rfind("bad.json:" + lineCol(text, text.find(c.at)) + " ", 0), 0u) << err;
            EXPECT_NE(err.find(c.field), std::string::npos) << err;
        } else {
            EXPECT_EQ(err.rfind(std::string("bad.json:") + c.field, 0), 0u) << err;
            EXPECT_NE(err.find("not valid JSON"), std::string::npos) << err;
        }
        EXPECT_NE(s.At(9), nullptr);
    }
    std::string err;
    qx::sim::System s;
    EXPECT_FALSE(qx::sim::LoadScenarioFile(s, "/nonexistent/scenario.json", &err));
    EXPECT_NE(err.find("/nonexistent/scenario.json"), std::string::npos) << err;
}

TEST(SimScenario, ExampleLoadsWithEveryPart) {
    qx::sim::System s;
    std::string err;
    ASSERT_TRUE(qx::sim::LoadScenarioFile(s, QX_SOURCE_DIR "/sim/scenarios/example.json", &err)) << err;
    ASSERT_NE(s.At(0), nullptr);
    EXPECT_EQ(s.At(0)->GetKind(), K::HardwareRaid);
    EXPECT_EQ(s.At(1)->GetKind(), K::SoftwareRaid);
    EXPECT_EQ(s.At(2)->GetKind(), K::Foreign);
    EXPECT_EQ(s.At(4), nullptr);
    uint32_t e = 0;
    EXPECT_EQ(s.Open("\\\\.\\scsi4:", 0xC0000000u, 0, &e), nullptr);
    EXPECT_EQ(e, 5u);
    EXPECT_EQ(s.PendingFaults(0), 2u);
    EXPECT_EQ(s.At(0)->PciLocationValue(), qx::sim::PackPci(5, 0, 0));
    EXPECT_EQ(Rd32(s.At(0)->PciInfoRecord(), 80), 0x500u);
    EXPECT_EQ(Text(s.At(0)->DriverInfoBytes(), 40, 20), "qxraid.sys");
    s.ClearFaults();
    auto ci = ReadRecord(s, 0, 0x01010000, 2488);
    EXPECT_EQ(Text(ci, 0, 80), "QX-R1600 16-port SAS RAID");
    EXPECT_EQ(Text(ci, 184 + 8, 32), "7.30.0-0007");
    EXPECT_EQ(Rd32(ci, 180), 2u);
    EXPECT_EQ(Rd32(ci, 1504), 1u << 21);
    EXPECT_EQ(Rd32(ci, 2024) & 0x20, 0x20u);
    auto pd = ReadRecord(s, 0, 0x02010000, 6152);
    EXPECT_EQ(Rd32(pd, 4), 5u);
    auto d3 = ReadRecord(s, 0, 0x02020000, 512, {3});
    EXPECT_EQ(Rd16(d3, 184), 0x14);
    auto d4 = ReadRecord(s, 0, 0x02020000, 512, {4});
    EXPECT_EQ(d4[165], 1);  // foreign
    auto ld = ReadRecord(s, 0, 0x03010000, 4104);
    EXPECT_EQ(Rd32(ld, 0), 2u);
    auto v1 = ReadRecord(s, 0, 0x03020000, 384, {1});
    EXPECT_EQ(v1[38], 2);  // stated degraded
    auto v0 = ReadRecord(s, 0, 0x03020000, 384, {0});
    EXPECT_EQ(v0[38], 2);  // drive 3 rebuilds: derived degraded
    EXPECT_EQ(Rd32(v0, 264), 2u);
    // Both volumes lie on one array, one after the other.
    auto cfg = ReadRecord(s, 0, 0x04010000, 616);
    EXPECT_EQ(Rd16(cfg, 4), 1);
    EXPECT_EQ(Rd16(cfg, 8), 2);
}

TEST(SimScenario, BuiltInDefaultHasTheDescribedShape) {
    qx::sim::System s;
    std::string err;
    ASSERT_TRUE(qx::sim::BuildDefaultSystem(s, &err)) << err;
    ASSERT_NE(s.At(0), nullptr);
    ASSERT_NE(s.At(1), nullptr);
    ASSERT_NE(s.At(2), nullptr);
    ASSERT_NE(s.At(3), nullptr);
    EXPECT_EQ(s.At(0)->GetKind(), K::HardwareRaid);
    EXPECT_EQ(s.At(1)->GetKind(), K::HardwareRaid);
    EXPECT_EQ(s.At(2)->GetKind(), K::SoftwareRaid);
    EXPECT_EQ(s.At(3)->GetKind(), K::Foreign);
    // The lower port sits on the higher bus.
    EXPECT_GT(s.At(0)->PciLocationValue() >> 8, s.At(1)->PciLocationValue() >> 8);
    uint32_t drives[2], levels = 0;
    for (uint32_t port : {0u, 1u}) {
        auto pd = ReadRecord(s, port, 0x02010000, 6152);
        drives[port] = Rd32(pd, 4);
        auto el = ReadRecord(s, port, 0x09010000, 4616);
        EXPECT_EQ(Rd32(el, 0), 1u);
        auto ll = ReadRecord(s, port, 0x03010000, 4104);
        for (uint32_t i = 0; i < Rd32(ll, 0); ++i) {
            auto vi = ReadRecord(s, port, 0x03020000, 384, {ll[8 + 16 * i]});
            levels |= 1u << vi[32];
            EXPECT_EQ(vi[38], 3);
        }
        auto ci = ReadRecord(s, port, 0x01010000, 2488);
        EXPECT_FALSE(Text(ci, 0, 80).empty());
        EXPECT_GE(Rd32(ci, 180), 2u);
        EXPECT_EQ(Rd16(ci, 1456) & 1, 1);  // each carries a battery (port 1 a capacitor module)
    }
    EXPECT_EQ(drives[0], 8u);
    EXPECT_EQ(drives[1], 4u);
    EXPECT_EQ(levels, (1u << 0) | (1u << 1) | (1u << 5));
    EXPECT_EQ(Rd32(ReadRecord(s, 0, 0x05010000, 64), 8) & 4, 0u);
}

// The default backend reloads on every Prepare: from the file the variable
// names, else from the built-in scenario.
TEST(SimScenario, DefaultBackendHonoursTheScenarioVariable) {
    qx::plat::DeviceBackend* def = qx::plat::DefaultDeviceBackend();
    ASSERT_EQ(def, &qx::sim::DefaultSystem());
    const std::string good = ::testing::TempDir() + "qx_one_controller.json";
    const std::string bad = ::testing::TempDir() + "qx_bad.json";
    {
        std::ofstream(good) << R"({"ports": [{"port": 6, "class": "hardware"}]})";
        std::ofstream(bad) << "{\"ports\": [\n  {\"port\": 6, \"class\": 3}]}";
    }
    SetEnv("QUORIX_SIM_SCENARIO", good.c_str());
    EXPECT_EQ(def->Prepare(), 0u);
    EXPECT_NE(qx::sim::DefaultSystem().At(6), nullptr);
    EXPECT_EQ(qx::sim::DefaultSystem().At(0), nullptr);

    SetEnv("QUORIX_SIM_SCENARIO", bad.c_str());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(def->Prepare(), 0x8019u);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(bad + ":2:24: ports[0].class"), std::string::npos) << said;

    // The library's initialisation fails with that status.
    qx::plat::InstallDeviceBackend(nullptr);
    QX_CTRL_LIST list{};
    QX_CMD_PACKET p{};
    p.cmdType = QX_SYSTEM_CMD_TYPE;
    p.cmd = QX_SYS_INIT_LIB;
    p.pData = &list;
    p.dataSize = sizeof list;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ProcessLibCommand(&p), 0x8019u);
    ::testing::internal::GetCapturedStderr();

    SetEnv("QUORIX_SIM_SCENARIO", "");
    EXPECT_EQ(def->Prepare(), 0u);
    EXPECT_EQ(qx::sim::DefaultSystem().At(6), nullptr);
    EXPECT_NE(qx::sim::DefaultSystem().At(0), nullptr);
    UnsetEnv("QUORIX_SIM_SCENARIO");
    std::remove(good.c_str());
    std::remove(bad.c_str());
}

}  // namespace

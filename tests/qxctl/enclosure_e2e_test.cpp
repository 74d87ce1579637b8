// qxctl's enclosure views and health, run as a child process against
// scenarios written here: what it prints must be what the scenario holds,
// and health's exit status must say whether anything is degraded or failed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_document.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// rc stays -1 until a run fills it in. Json() hands the captured text to qxjson::Payload on each
// call, so the tests keep its result in a local when they read several fields.
struct Result {
    int rc = -1;
    std::string out;
    json Json() const { return qxjson::Payload(out); }
};

// {drives} and {enclosure elements} go into one controller's population.
std::string Scenario(const std::string& drives, const std::string& volumes, const std::string& elements,
                     const std::string& battery = R"({"status": 0})") {
    // The arguments are spliced in as raw JSON text. drives, volumes and elements are
    // comma-separated objects without brackets, so an empty string gives an empty array; battery
    // is a whole object and must not be empty. The counts here (4 slots, 2 supplies, 3 fans, 2
    // temperature sensors, 1 voltage sensor) are what the tests index into and compare with.
    return R"({"ports": [{"port": 0, "class": "hardware", "pci": {"bus": 5, "device": 0, "function": 0},
      "population": {
        "enclosures": [{"deviceId": 40, "slots": 4, "powerSupplies": 2, "fans": 3, "temperatureSensors": 2,
                        "voltageSensors": 1, "vendor": "QXSIM", "product": "BP4 Backplane",
                        "elements": [)" + elements + R"(]}],
        "drives": [)" + drives + R"(],
        "volumes": [)" + volumes + R"(],
        "battery": )" + battery + R"(}}]})";
}

// Slot 2 is left empty on purpose: ShowNamesWhatTheScenarioHolds expects a null deviceId there.
const std::string kDrives = R"(
  {"deviceId": 10, "size": 1000000000, "state": "online", "enclosure": 40, "slot": 0},
  {"deviceId": 11, "size": 1000000000, "state": "online", "enclosure": 40, "slot": 1},
  {"deviceId": 12, "size": 1000000000, "state": "online", "enclosure": 40, "slot": 3})";
// Drives 10 and 11 are the mirror's two members, so a scenario that fails drive 11 also degrades
// this volume. Drive 12 belongs to no volume.
const std::string kVolume = R"({"targetId": 0, "raidLevel": 1, "drives": [10, 11]})";

class QxctlEnclosureE2E : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name keep tests that run at the same time out of each
        // other's files.
        root_ = fs::temp_directory_path() / ("qxctl_encl_" + std::to_string(::getpid()) + "_" + info->name());
        // A directory left by an earlier process that had the same id would otherwise be reused.
        fs::remove_all(root_);
        fs::create_directories(root_ / "sys");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Writes the scenario, runs qxctl on it and returns exit status and standard output. The file
    // is rewritten per call, so one test can go through several scenarios.
    Result Run(const std::string& scenario, const std::vector<std::string>& args) {
        const fs::path file = root_ / "system.json";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the child process opens it.
        std::ofstream(file) << scenario;
        // The scenario option comes before the subcommand words, which are appended after it.
        std::vector<std::string> all = {"--scenario", file.string()};
        all.insert(all.end(), args.begin(), args.end());
        qxtool::Outcome o = qxtool::RunProcess(QXCTL_EXE, all, root_, root_ / "sys", root_ / "stderr.txt");
        return {o.rc, std::move(o.out)};
    }
    fs::path root_;
};

TEST_F(QxctlEnclosureE2E, ShowNamesWhatTheScenarioHolds) {
    // Three elements are overridden; the others keep the simulator's defaults, and the checks
    // below read both kinds: fan 1 is critical while fan 0 still turns at 5000 rpm.
    const std::string s = Scenario(kDrives, kVolume,
                                   R"({"type": "fan", "index": 1, "status": "critical", "rpm": 0},
                                      {"type": "temperature", "index": 0, "reading": 47},
                                      {"type": "slot", "index": 3, "identify": true})");
    Result r = Run(s, {"--json", "enclosure", "show", "0", "40"});
    ASSERT_EQ(r.rc, 0) << r.out;
    json j = r.Json();
    // Four slots are listed for three drives, because an empty slot has an entry too.
    ASSERT_EQ(j["slots"].size(), 4u);
    EXPECT_EQ(j["slots"][0]["deviceId"], 10);
    EXPECT_TRUE(j["slots"][2]["deviceId"].is_null());
    // The whole object is compared, so an extra key beside name and code would fail as well.
    EXPECT_EQ(j["slots"][2]["status"], json({{"name", "not installed"}, {"code", 5}}));
    EXPECT_EQ(j["slots"][3]["identify"], true);
    EXPECT_EQ(j["fans"][1]["status"], json({{"name", "critical"}, {"code", 2}}));
    EXPECT_EQ(j["fans"][0]["rpm"], 5000);
    EXPECT_EQ(j["temperatureSensors"][0]["temperatureC"], 47);
    EXPECT_EQ(j["temperatureSensors"][1]["temperatureC"], 30);
    EXPECT_DOUBLE_EQ(j["voltageSensors"][0]["volts"].get<double>(), 12.0);

    // The text view must show the same readings in its own format: 47 with its unit, 12.0 volts
    // with two decimals.
    Result text = Run(s, {"enclosure", "show", "0", "40"});
    EXPECT_NE(text.out.find("47 C"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("12.00 V"), std::string::npos) << text.out;
}

TEST_F(QxctlEnclosureE2E, ThresholdsWarningAndShutdown) {
    const std::string s = Scenario(kDrives, kVolume, "");
    Result th = Run(s, {"--json", "enclosure", "thresholds", "0", "40"});
    ASSERT_EQ(th.rc, 0) << th.out;
    json t = th.Json()["thresholds"];
    ASSERT_EQ(t.size(), 3u);  // two temperature sensors, one voltage sensor
    // The raw threshold carries an offset of 20, so 60 C is sent as 80 and the document must give
    // it back converted... no conversion is applied to a raw 60.
    EXPECT_EQ(t[0]["highCritical"], 80);  // 60 C on the wire
    EXPECT_EQ(Run(s, {"enclosure", "set-warning", "0", "40", "--high", "55", "--low", "15"}).rc, 0);
    // 65 lies above the 60 C critical limit and ends with 2, while a high limit of 15 under a low
    // one of 20 ends with 1.
    EXPECT_EQ(Run(s, {"enclosure", "set-warning", "0", "40", "--high", "65", "--low", "15"}).rc, 2);
    EXPECT_EQ(Run(s, {"enclosure", "set-warning", "0", "40", "--high", "15", "--low", "20"}).rc, 1);
    EXPECT_EQ(Run(s, {"enclosure", "shutdown", "0", "40"}).rc, 5);  // no terminal to confirm on
    EXPECT_EQ(Run(s, {"enclosure", "shutdown", "0", "40", "--yes"}).rc, 0);
}

TEST_F(QxctlEnclosureE2E, HealthExitStatusSaysHowBad) {
    // rc, verdict and word describe one outcome in three forms, so a changed case needs all three
    // changed together.
    struct Case {
        const char* what;
        std::string scenario;
        int rc;
        const char* verdict;  // in JSON
        const char* word;     // in the text
    };
    const std::string failedDrive = R"(
      {"deviceId": 10, "size": 1000000000, "state": "online", "enclosure": 40, "slot": 0},
      {"deviceId": 11, "size": 1000000000, "state": "failed", "enclosure": 40, "slot": 1})";
    // Exit status 6 goes with degraded and 7 with failed. Where both apply the worse one wins:
    // failing drive 11 also degrades volume 0, yet the expected status is 7.
    const Case cases[] = {
        {"healthy", Scenario(kDrives, kVolume, ""), 0, "ok", "PASSED"},
        {"battery to replace", Scenario(kDrives, kVolume, "", R"({"replace": true})"), 6, "degraded", "DEGRADED"},
        {"warm sensor", Scenario(kDrives, kVolume, R"({"type": "temperature", "index": 1, "reading": 52})"), 6,
         "degraded", "DEGRADED"},
        {"degraded volume, failed drive", Scenario(failedDrive, kVolume, ""), 7, "failed", "FAILED"},
        {"failed fan", Scenario(kDrives, kVolume, R"({"type": "fan", "index": 2, "status": "critical"})"), 7,
         "failed", "FAILED"},
        {"enclosure off", Scenario(kDrives, kVolume, R"({"type": "powerSupply", "index": 0, "off": true},
                                                        {"type": "powerSupply", "index": 1, "off": true})"),
         7, "failed", "FAILED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This run names no controller and the text run below names controller 0. The scenario has
        // one controller, so both must end with the same status.
        Result r = Run(c.scenario, {"--json", "health"});
        EXPECT_EQ(r.rc, c.rc) << r.out;
        json j = r.Json();
        EXPECT_EQ(j["verdict"], c.verdict);
        EXPECT_EQ(j["exitCode"], c.rc);
        // The problem list must be empty exactly when the status is 0, so a bad verdict cannot
        // come without a reason.
        EXPECT_EQ(j["problems"].empty(), c.rc == 0) << j["problems"].dump();
        Result one = Run(c.scenario, {"health", "0"});
        EXPECT_EQ(one.rc, c.rc) << one.out;
        EXPECT_NE(one.out.find(std::string("Overall health: ") + c.word), std::string::npos) << one.out;
    }
}

}  // namespace

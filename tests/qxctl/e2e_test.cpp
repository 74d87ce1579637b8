// Runs the built qxctl against the shared library and its simulated system,
// and checks what it prints with --json. The default system may grow, so
// these tests check structure and relations between commands; exact values
// come from settings and scenario files the tests write themselves.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_document.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qxtool::Quote;
using qxtool::ReadFile;

// What one run of the tool left behind. Text-mode checks read out and err directly; JSON checks go
// through Json().
struct Result {
    // The exit codes these tests pin: 0 success, 1 a usage error or an import index the controller
    // does not list, 2 a QX_ERR_ status from the library, 3 a firmware or device failure and also
    // a truncated list, 4 a file that cannot be read or an output that cannot be written, 5 a
    // missing confirmation, 8 events lost from the log. The default of -1 lies outside the 0 to
    // 255 of a process exit status.
    int rc = -1;
    std::string out, err;
    // Works on standard output alone, so the run must have had --json. Refused runs can be read
    // the same way, since their error object goes to standard output too. The result is a fresh
    // value on each call: copy what is taken from it, because a reference into r.Json()["x"] would
    // dangle after the statement.
    json Json() const { return qxjson::Payload(out); }
};

// Gives each test a directory tree of its own and runs the tool inside it. The derived fixtures
// add a scenario file to the same tree and reach the tool through Run as well.
class QxctlE2E : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id, suite and test name together keep tests that run in parallel out of each
        // other's trees. A later process can get the same id again, which is why a leftover tree
        // is removed before the new one is made.
        root_ = fs::temp_directory_path() /
                ("qxctl_e2e_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
        fs::remove_all(root_);
        // The library reads its settings from the working directory, then
        // from the system directory: both are ours, so nothing on the machine
        // leaks in, and the debug log stays in the temporary tree.
        fs::create_directories(root_ / "cwd");
        // Run passes sys as the system directory by default, and WriteSettings puts the settings
        // file there. The logs directory serves as a log directory that exists, and in one test as
        // a scenario name that is a directory.
        fs::create_directories(root_ / "sys");
        fs::create_directories(root_ / "logs");
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp skipped the test. QxctlScenarioE2E can skip
        // before root_ is set, and then there is no tree to remove.
        if (!root_.empty()) fs::remove_all(root_);
    }

    // The working directory and the standard error file are the same for all runs of a test, so
    // runs must follow one another and not overlap. The returned Result owns its strings and stays
    // valid after later runs.
    Result Run(const std::vector<std::string>& args) {
        // A test that sets systemDir_ redirects its following runs; the sys directory from SetUp
        // still exists but is no longer passed.
        fs::path sys = systemDir_.empty() ? root_ / "sys" : systemDir_;
        qxtool::Outcome o = qxtool::RunProcess(QXCTL_EXE, args, root_ / "cwd", sys, root_ / "stderr.txt");
        return {o.rc, std::move(o.out), std::move(o.err)};
    }

    // Asks for the default system, since no scenario is given.
    json Controllers() {
        Result r = Run({"--json", "ctrl", "list"});
        // EXPECT and not ASSERT, because ASSERT returns without a value and so compiles only in a
        // void function.
        EXPECT_EQ(r.rc, 0) << r.err;
        return r.Json();
    }

    // Opening the stream truncates the file, so each call replaces the settings and an empty text
    // leaves no keys. The temporary stream is closed at the end of the statement, which puts the
    // text on disk before the next Run.
    void WriteSettings(const std::string& text) { std::ofstream(root_ / "sys" / "quorixconf.ini") << text; }

    fs::path root_;
    fs::path systemDir_;  // empty: root_/sys
};

// Holds for a default system of whatever content: counts match the array, numbers are unique and
// without gaps, and the text form reports the same total.
TEST_F(QxctlE2E, ControllerListIsConsistent) {
    json j = Controllers();
    ASSERT_TRUE(j.contains("controllers"));
    const json& list = j["controllers"];
    EXPECT_EQ(j["count"], list.size());
    // countReported is what the record claims, count is what the tool lists. They differ when a
    // list comes back short, as in ShortDriveListShowsOnlyWhatCameBack, so equality here means a
    // complete list.
    EXPECT_EQ(j["countReported"], list.size());
    EXPECT_GE(list.size(), 1u);
    std::set<int> numbers;
    // Lower-case hex for bus and device, then one function digit from 0 to 7. For example 00:1f.2
    // matches, while 00:1F.2 and 00:1f.8 do not.
    const std::regex pci("^[0-9a-f]{2,6}:[0-9a-f]{2}\\.[0-7]$");
    for (const auto& c : list) {
        int n = c["controller"];
        EXPECT_LT(n, 64);
        // insert reports false in second when the number is already in the set, which is how a
        // duplicate shows.
        EXPECT_TRUE(numbers.insert(n).second) << "controller " << n << " listed twice";
        // Has to stop the test on failure: get<std::string>() on the next line throws for a value
        // that is not a string.
        ASSERT_TRUE(c["pciLocation"]["location"].is_string()) << c.dump();
        EXPECT_TRUE(std::regex_match(c["pciLocation"]["location"].get<std::string>(), pci)) << c["pciLocation"];
        EXPECT_TRUE(c["firmwareVersion"].is_string()) << c.dump();
        EXPECT_FALSE(c.contains("errors")) << c.dump();
    }
    // Numbers are handed out consecutively from 0, whatever order the list has.
    EXPECT_EQ(*numbers.begin(), 0);
    // As the numbers are unique, a lowest of 0 and a highest of size - 1 leave no room for a gap:
    // {0,1,2} gives 2 == 3 - 1, while {0,1,3} gives 3 and fails.
    EXPECT_EQ(*numbers.rbegin(), static_cast<int>(numbers.size()) - 1);

    Result text = Run({"ctrl", "list"});
    EXPECT_EQ(text.rc, 0);
    // rfind with position 0 can match only at the start, so a result of 0 means the output begins
    // with this line, for instance "3 controller(s)".
    EXPECT_EQ(text.out.rfind(std::to_string(list.size()) + " controller(s)\n", 0), 0u) << text.out;
}

// Runs the detailed command once for each listed controller and compares the fields both commands
// print, so neither can change its source of a value alone.
TEST_F(QxctlE2E, ControllerShowAgreesWithTheList) {
    json list = Controllers()["controllers"];
    for (const auto& c : list) {
        int n = c["controller"];
        Result r = Run({"--json", "ctrl", "show", std::to_string(n)});
        ASSERT_EQ(r.rc, 0) << r.err;
        json s = r.Json();
        EXPECT_EQ(s["controller"], n);
        EXPECT_EQ(s["pciLocation"], c["pciLocation"]);
        const json& info = s["controllerInformation"];
        EXPECT_EQ(info["firmwareVersion"], c["firmwareVersion"]);
        EXPECT_EQ(info["product"], c["product"]);
        // Fatal, because the next line indexes element 0.
        ASSERT_FALSE(info["imageComponents"].empty());
        // The first image component is the firmware itself; components such as a BIOS follow it.
        // ControllersAreNumberedByPortAndListedByPciLocation shows this with one declared
        // component and two reported.
        EXPECT_EQ(info["imageComponents"][0]["version"], info["firmwareVersion"]);
        EXPECT_LE(info["imageComponents"].size(), 16u);
        EXPECT_FALSE(s["driverInformation"]["osName"].get<std::string>().empty());
        EXPECT_EQ(s["driverInformation"]["driverName"], c["driverName"]);
    }
}

TEST_F(QxctlE2E, UnknownControllerIsNamed) {
    json list = Controllers()["controllers"];
    std::set<int> numbers;
    for (const auto& c : list) numbers.insert(c["controller"].get<int>());
    // Searches downward from 63, the highest number the list test accepts, to the first one not in
    // use. With controllers 0 to 2 present that is 63 at once. The number is thus within range and
    // refused only because no controller has it.
    int absent = 63;
    while (numbers.count(absent)) --absent;
    Result r = Run({"ctrl", "show", std::to_string(absent)});
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.err.find("QX_ERR_INVALID_CTRL"), std::string::npos) << r.err;
}

// These values belong to the library and not to the simulated system, so they are compared exactly
// and must change together with the library's version.
TEST_F(QxctlE2E, VersionRecords) {
    Result r = Run({"--json", "version"});
    ASSERT_EQ(r.rc, 0) << r.err;
    json j = r.Json();
    // Compared as text: the dash is part of the major string, and the leading zeros count.
    EXPECT_EQ(j["versionShort"]["major"], "06-");
    EXPECT_EQ(j["versionShort"]["minor"], "07");
    EXPECT_EQ(j["libraryVersion"]["text"], "07.3806.0100.0000");
    EXPECT_EQ(j["libraryVersion"]["fields"].size(), 7u);
}

// Runs the same command against two settings files, one with keys and one empty, to tell values
// that were read from values that are defaults.
TEST_F(QxctlE2E, ParamsGetReportsTheSettingsFile) {
    WriteSettings("DEBUGLEVEL=1\nOVERWRITE=1\nDEBUGDIR=" + (root_ / "logs").string() + "\n");
    Result r = Run({"--json", "params", "get"});
    ASSERT_EQ(r.rc, 0) << r.err;
    json j = r.Json();
    EXPECT_EQ(j["debugLevel"], 1);
    EXPECT_EQ(j["overwrite"], true);
    EXPECT_EQ(j["logDir"], (root_ / "logs").string());
    // The settings above have no key for this, so false is the default and not something read
    // back.
    EXPECT_EQ(j["disableLog"], false);

    WriteSettings("");  // no keys: the log goes to the system directory
    json d = Run({"--json", "params", "get"}).Json();
    EXPECT_EQ(d["debugLevel"], 0);
    EXPECT_EQ(d["overwrite"], false);
    EXPECT_EQ(d["logDir"], (root_ / "sys").string());
}

// A log directory that does not exist and a debug level of 3 must be refused under the library's
// status name. ParamsSetAcceptedShowsTheNewBlock covers the other side, with level 2 and an
// existing directory.
TEST_F(QxctlE2E, ParamsSetRefusalsAreNamed) {
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        {{"params", "set", "--log-dir", (root_ / "missing").string()}},
        {{"params", "set", "--debug-level", "3"}},
    };
    // args[2] is the option under test, --log-dir or --debug-level, and labels a failure. Without
    // --json the error goes to standard error only, so standard output must stay empty.
    for (const auto& c : cases) {
        Result r = Run(c.args);
        EXPECT_EQ(r.rc, 2) << c.args[2];
        EXPECT_NE(r.err.find("QX_ERR_INVALID_PARAM"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    // The global option has to precede the command, hence a new vector that starts with --json and
    // gets the first case appended. In this mode the error object arrives on standard output with
    // the same exit code.
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), cases[0].args.begin(), cases[0].args.end());
    Result j = Run(args);
    EXPECT_EQ(j.rc, 2);
    EXPECT_EQ(j.Json()["error"]["status"]["name"], "QX_ERR_INVALID_PARAM");
}

// The log directory has to be one that exists, which logs from SetUp does; a missing one is
// refused with exit code 2.
TEST_F(QxctlE2E, ParamsSetAcceptedShowsTheNewBlock) {
    Result r = Run({"--json", "params", "set", "--debug-level", "2", "--log-dir", (root_ / "logs").string(),
                    "--disable-log", "1"});
    ASSERT_EQ(r.rc, 0) << r.err;
    json j = r.Json();
    EXPECT_EQ(j["debugLevel"], 2);
    EXPECT_EQ(j["logDir"], (root_ / "logs").string());
    EXPECT_EQ(j["disableLog"], true);
}

// A fresh machine: no system directory, so no settings file and an empty
// log directory, which the library will not take back.
TEST_F(QxctlE2E, ParamsSetWithoutASystemDirectoryAsksForALogDirectory) {
    // This path is never created. Setting it here affects both runs below, so the second one
    // succeeds through --log-dir alone and not because a system directory came back.
    systemDir_ = root_ / "absent";
    Result r = Run({"params", "set", "--debug-level", "1"});
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.err.find("QX_ERR_INVALID_PARAM"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("empty log directory"), std::string::npos) << r.err;
    // The message has to name the directory that was looked at, so a user can see why the log
    // directory is empty.
    EXPECT_NE(r.err.find((root_ / "absent").string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pass --log-dir DIR"), std::string::npos) << r.err;

    Result fixed = Run({"--json", "params", "set", "--debug-level", "1", "--log-dir", (root_ / "logs").string()});
    ASSERT_EQ(fixed.rc, 0) << fixed.err;
    EXPECT_EQ(fixed.Json()["debugLevel"], 1);
    EXPECT_EQ(fixed.Json()["logDir"], (root_ / "logs").string());
}

// Drives, volumes and the battery of the first listed controller: whatever
// the default system holds, the lists succeed, every listed object can be
// shown, and what the commands say of one object agrees.
TEST_F(QxctlE2E, ObjectsListedCanBeShown) {
    json list = Controllers()["controllers"];
    ASSERT_FALSE(list.empty());
    // The list is ordered by location and not by number, so its first entry need not be controller
    // 0. Its number is taken from the record and used for the drives, volumes and battery below.
    std::string ctrl = std::to_string(list[0]["controller"].get<int>());
    const std::regex sas("^0x[0-9a-f]{16}$");

    Result drives = Run({"--json", "drive", "list", ctrl});
    ASSERT_EQ(drives.rc, 0) << drives.err;
    json d = drives.Json();
    EXPECT_EQ(d["count"], d["drives"].size());
    EXPECT_EQ(d["countReported"], d["count"]);
    EXPECT_LE(d["drives"].size(), 256u);
    // Filled by the drive loop and read by the volume loop, which looks up each member here. The
    // drives therefore have to be walked first.
    std::map<int, json> shown;  // deviceId -> drive show
    for (const auto& e : d["drives"]) {
        std::string id = std::to_string(e["deviceId"].get<int>());
        Result s = Run({"--json", "drive", "show", ctrl, id});
        ASSERT_EQ(s.rc, 0) << s.err;
        json drive = s.Json()["drive"];
        EXPECT_EQ(drive["deviceId"], e["deviceId"]);
        // The list and the single drive must give the same addresses in the same order, since JSON
        // arrays compare element by element.
        EXPECT_EQ(drive["sasAddresses"], e["sasAddresses"]) << id;
        for (const auto& a : e["sasAddresses"]) EXPECT_TRUE(std::regex_match(a.get<std::string>(), sas)) << a;
        shown[e["deviceId"].get<int>()] = drive;
    }

    Result volumes = Run({"--json", "volume", "list", ctrl});
    ASSERT_EQ(volumes.rc, 0) << volumes.err;
    json v = volumes.Json();
    EXPECT_EQ(v["count"], v["volumes"].size());
    for (const auto& e : v["volumes"]) {
        std::string id = std::to_string(e["targetId"].get<int>());
        Result s = Run({"--json", "volume", "show", ctrl, id});
        ASSERT_EQ(s.rc, 0) << s.err;
        json vol = s.Json()["volume"];
        EXPECT_EQ(vol["targetId"], e["targetId"]);
        EXPECT_EQ(vol["blockSize"], e["blockSize"]) << id;
        ASSERT_FALSE(vol["members"].empty()) << id;
        for (const auto& m : vol["members"]) {
            // A volume may name only drives that the drive list showed. This is fatal because the
            // next line would otherwise add an empty entry to the map through operator[].
            ASSERT_TRUE(shown.count(m.get<int>())) << "member " << m << " of volume " << id << " is not listed";
            // The volume's block size must be that of each member, so a volume over 4096-byte
            // drives cannot claim 512.
            EXPECT_EQ(vol["blockSize"], shown[m.get<int>()]["blockSize"]) << "member " << m;
        }
    }

    // Requires that the first controller of the default system has a battery: a controller without
    // one makes this command exit with 3, as board B does in DrivesVolumesAndBattery.
    Result bbu = Run({"--json", "battery", ctrl});
    ASSERT_EQ(bbu.rc, 0) << bbu.err;
    EXPECT_TRUE(bbu.Json()["battery"].contains("statusFlags"));
}

// Without --yes the command must stop with exit code 5 and print nothing on standard output,
// although the image exists and is readable.
TEST_F(QxctlE2E, FlashNeedsConfirmation) {
    fs::path image = root_ / "fw.img";
    std::ofstream(image, std::ios::binary) << std::string(40000, 'x');
    json list = Controllers()["controllers"];
    ASSERT_FALSE(list.empty());
    std::string ctrl = std::to_string(list[0]["controller"].get<int>());
    Result r = Run({"flash", ctrl, image.string()});
    EXPECT_EQ(r.rc, 5);
    EXPECT_NE(r.err.find("--yes"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());

    // A missing file, a directory and an endless device. /dev/zero never reports an end of file,
    // so a tool that read until the end would hang here. --yes is given so that the missing
    // confirmation, exit code 5, cannot hide the file error. The explicit std::string gives all
    // three elements one type, which the braced list needs.
    for (const std::string& bad : {(root_ / "absent.img").string(), root_.string(), std::string("/dev/zero")}) {
        Result unreadable = Run({"flash", ctrl, bad, "--yes"});
        EXPECT_EQ(unreadable.rc, 4) << bad;
        EXPECT_NE(unreadable.err.find("firmware image '" + bad + "'"), std::string::npos) << unreadable.err;
    }
}

// A system of the test's own, so that exact values can be checked: two
// hardware-RAID controllers whose PCI order is the reverse of their port
// order, and a software-RAID controller.
constexpr const char* kScenario = R"({
  "description": "qxctl end-to-end test system",
  "ports": [
    {"port": 0, "class": "hardware", "pci": {"bus": 32, "device": 0, "function": 0},
     "driver": {"osName": "Windows", "osVersion": "10.0.17763", "name": "qxraid.sys", "version": "7.30.0.4"},
     "controller": {"productName": "QX-TEST board A", "serial": "QXA0001", "packageVersion": "24.1.0-0007",
                    "firmwareVersion": "7.30.0-0007", "imageComponents": [{"name": "BIOS", "version": "7.30.0.0"}],
                    "memoryMB": 2048, "portCount": 8},
     "population": {
       "enclosures": [{"deviceId": 200, "slots": 4, "powerSupplies": 2, "fans": 2, "temperatureSensors": 1,
                       "alarms": 1, "controllers": 1}],
       "drives": [
         {"deviceId": 4, "seqNum": 3, "enclosure": 200, "slot": 0, "state": "online", "size": 2000000000,
          "interface": "sas", "media": "ssd", "vendor": "QXSIM", "product": "QXDISK", "serial": "SN-A-4"},
         {"deviceId": 5, "enclosure": 200, "slot": 1, "state": "online", "size": 2000000000},
         {"deviceId": 6, "enclosure": 200, "slot": 2, "state": "unconfigured-good", "size": 2000000000,
          "interface": "sata"}
       ],
       "volumes": [
         {"targetId": 3, "name": "Mirror", "raidLevel": 1, "drives": [4, 5], "blocksPerDrive": 1000000000}
       ],
       "battery": {"type": 2, "name": "QX-CAP", "serial": "CAP77", "chargePercent": 55, "charging": true}
     }},
    {"port": 1, "class": "hardware", "pci": {"bus": 16, "device": 0, "function": 0},
     "controller": {"productName": "QX-TEST board B", "serial": "QXB0002", "firmwareVersion": "7.31.0-0001"}},
    {"port": 2, "class": "software", "pci": {"bus": 0, "device": 31, "function": 2},
     "controller": {"productName": "QX-TEST host RAID", "firmwareVersion": "7.30.0-0001"}}
  ]
})";

// Adds a scenario file to the tree and a RunIn that selects it. Tests needing another system
// overwrite the file at scenario_ before their first run.
class QxctlScenarioE2E : public QxctlE2E {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once and the test body is not run. It comes before the
        // base SetUp, so a skipped test creates no directories.
        if (!fs::exists(fs::path(QXCTL_SOURCE_DIR) / "docs" / "scenarios.md"))
            GTEST_SKIP() << "the simulator's scenario file format is not documented yet (docs/scenarios.md)";
        // Has to come first: scenario_ is built on root_, which the base sets, and the file needs
        // the directory the base creates.
        QxctlE2E::SetUp();
        scenario_ = (root_ / "system.json").string();
        std::ofstream(scenario_) << kScenario;
    }
    // Puts the global options in front of the command. args is taken by value, so the caller's
    // list is unchanged. Tests of the text output call Run with --scenario themselves, because
    // this adds --json.
    Result RunIn(std::vector<std::string> args) {
        args.insert(args.begin(), {"--json", "--scenario", scenario_});
        return Run(args);
    }
    std::string scenario_;
};

// Numbers follow the port while the order follows the location. Board B on port 1 has bus 16, hex
// 10, and so comes before board A on port 0 with bus 32, hex 20. The software controller comes
// last although its bus 0 is the lowest. Its device 31 is printed as 1f.
TEST_F(QxctlScenarioE2E, ControllersAreNumberedByPortAndListedByPciLocation) {
    Result r = RunIn({"ctrl", "list"});
    ASSERT_EQ(r.rc, 0) << r.err;
    json j = r.Json();
    ASSERT_EQ(j["count"], 3);
    struct Want {
        int number;
        const char *pci, *product, *firmware, *driverVersion;
    } want[] = {
        {1, "10:00.0", "QX-TEST board B", "7.31.0-0001", nullptr},
        {0, "20:00.0", "QX-TEST board A", "7.30.0-0007", "7.30.0.4"},
        {2, "00:1f.2", "QX-TEST host RAID", "7.30.0-0001", nullptr},
    };
    for (size_t i = 0; i < 3; ++i) {
        const json& c = j["controllers"][i];
        EXPECT_EQ(c["controller"], want[i].number);
        EXPECT_EQ(c["pciLocation"]["location"], want[i].pci);
        EXPECT_EQ(c["product"], want[i].product);
        EXPECT_EQ(c["firmwareVersion"], want[i].firmware);
        // A null pointer marks a controller whose scenario entry has no driver block. Nothing is
        // compared for it.
        if (want[i].driverVersion) {
            EXPECT_EQ(c["driverVersion"], want[i].driverVersion);
        }
    }

    // Kept in a variable of its own because info below is a reference into it.
    json s = RunIn({"ctrl", "show", "0"}).Json();
    const json& info = s["controllerInformation"];
    EXPECT_EQ(info["serial"], "QXA0001");
    EXPECT_EQ(info["packageVersion"], "24.1.0-0007");
    // 2048 MB are 2147483648 bytes, one more than a 32-bit int holds, hence the unsigned long long
    // factor.
    EXPECT_EQ(info["memoryBytes"], 2048ull * 1024 * 1024);
    EXPECT_EQ(info["portCount"], 8);
    // One component is declared in the scenario, the BIOS. The controller's own firmware version
    // is put in front of it, which makes two.
    ASSERT_EQ(info["imageComponents"].size(), 2u);
    EXPECT_EQ(info["imageComponents"][0]["version"], "7.30.0-0007");
    EXPECT_EQ(info["imageComponents"][1]["name"], "BIOS");
    EXPECT_EQ(info["imageComponents"][1]["version"], "7.30.0.0");
    EXPECT_EQ(s["driverInformation"]["osVersion"], "10.0.17763");
}

// Each value is one that kScenario sets for port 0, so a mismatch points at a field lost or mixed
// up between the scenario and the printed record.
TEST_F(QxctlScenarioE2E, DrivesVolumesAndBattery) {
    json d = RunIn({"drive", "list", "0"}).Json();
    ASSERT_EQ(d["count"], 3) << d.dump();
    EXPECT_EQ(d["drives"][0]["deviceId"], 4);
    EXPECT_EQ(d["drives"][0]["enclosureId"], 200);
    EXPECT_EQ(d["drives"][0]["seqNum"], 3);
    EXPECT_EQ(d["drives"][2]["slot"], 2);
    // nlohmann reads a braced list of pairs that begin with strings as an object, so this compares
    // name and code together. The braces further down that hold plain numbers make an array.
    EXPECT_EQ(d["drives"][2]["interface"], json({{"name", "SATA"}, {"code", 2}}));

    json p = RunIn({"drive", "show", "0", "4"}).Json()["drive"];
    EXPECT_EQ(p["state"]["name"], "online");
    EXPECT_EQ(p["vendor"], "QXSIM");
    EXPECT_EQ(p["product"], "QXDISK");
    EXPECT_EQ(p["serial"], "SN-A-4");
    EXPECT_EQ(p["solidState"], true);
    EXPECT_EQ(p["rawSizeBlocks"], 2000000000);
    // A bare number as size in the scenario counts blocks: 2000000000 blocks of 512 bytes are
    // 1024000000000 bytes. The ull suffix keeps the product from overflowing an int.
    EXPECT_EQ(p["rawSizeBytes"], 2000000000ull * 512);
    EXPECT_EQ(RunIn({"drive", "show", "0", "6"}).Json()["drive"]["state"]["name"], "unconfigured-good");
    Result absent = RunIn({"drive", "show", "0", "99"});
    EXPECT_EQ(absent.rc, 3);
    // With --json the error text still goes to standard error. It has to carry the number, the
    // name of the firmware status and the drive that was asked for.
    EXPECT_NE(absent.err.find("firmware status 0x0C (QX_FW_STATUS_NOT_FOUND); the controller has no drive 99"),
              std::string::npos)
        << absent.err;

    json v = RunIn({"volume", "list", "0"}).Json();
    ASSERT_EQ(v["count"], 1) << v.dump();
    EXPECT_EQ(v["volumes"][0]["targetId"], 3);
    EXPECT_EQ(v["volumes"][0]["raidLevel"], json({{"name", "RAID 1"}, {"code", 1}}));
    json l = RunIn({"volume", "show", "0", "3"}).Json()["volume"];
    EXPECT_EQ(l["name"], "Mirror");
    EXPECT_EQ(l["members"], json({4, 5}));
    EXPECT_EQ(l["state"]["name"], "optimal");

    json b = RunIn({"battery", "0"}).Json()["battery"];
    EXPECT_EQ(b["type"], json({{"name", "capacitor module"}, {"code", 2}}));
    EXPECT_EQ(b["name"], "QX-CAP");
    EXPECT_EQ(b["serial"], "CAP77");
    EXPECT_EQ(b["chargePct"], 55);
    EXPECT_EQ(b["charging"], true);
    Result none = RunIn({"battery", "1"});  // board B has none
    EXPECT_EQ(none.rc, 3);
    EXPECT_NE(none.err.find("the controller has no battery"), std::string::npos) << none.err;

    // Board B has no population at all. An absent volume list is an empty list and not an error,
    // unlike the absent battery above.
    EXPECT_EQ(RunIn({"volume", "list", "1"}).Json()["count"], 0);
}

// The firmware returns the header and one entry of a three-drive list.
TEST_F(QxctlScenarioE2E, ShortDriveListShowsOnlyWhatCameBack) {
    // Replaces the file SetUp wrote. The fault has to act in both runs below, the JSON one and the
    // text one.
    std::ofstream(scenario_) << R"({"ports": [{"port": 0, "class": "hardware",
      "controller": {"productName": "QX-TEST short", "firmwareVersion": "7.30.0-0001"},
      "population": {"drives": [{"deviceId": 21, "size": 1000000}, {"deviceId": 22, "size": 1000000},
                                {"deviceId": 23, "size": 1000000}]},
      "faults": [{"kind": "returnedLength", "value": 32, "opcode": "0x02010000", "times": -1}]}]})";
    Result r = RunIn({"drive", "list", "0"});
    // A truncated list is reported as a failure, yet the entries that did arrive are still
    // printed. A caller must therefore read both the exit code and the output.
    ASSERT_EQ(r.rc, 3) << r.err;
    json j = r.Json();
    EXPECT_EQ(j["count"], 1);
    // The header still claims three drives while a single entry came back. The tool has to go by
    // the bytes returned, or it would print two entries that were never filled.
    EXPECT_EQ(j["countReported"], 3);
    EXPECT_EQ(j["truncated"], true);
    ASSERT_EQ(j["drives"].size(), 1u);
    EXPECT_EQ(j["drives"][0]["deviceId"], 21);

    Result text = Run({"--scenario", scenario_, "drive", "list", "0"});
    ASSERT_EQ(text.rc, 3) << text.err;
    EXPECT_EQ(text.out.rfind("controller 0: 1 drive(s) (record claims 3; truncated)\n", 0), 0u) << text.out;
}

// Two 4 TB drives with 4096-byte blocks in a RAID 1: the volume holds a
// drive's worth of 4 KiB blocks, not of 512-byte ones.
TEST_F(QxctlScenarioE2E, VolumeSizesCountTheMembersBlocks) {
    std::ofstream(scenario_) << R"({"ports": [{"port": 0, "class": "hardware",
      "controller": {"productName": "QX-TEST 4K", "firmwareVersion": "7.30.0-0001"},
      "population": {
        "drives": [{"deviceId": 1, "state": "online", "size": "4TB", "blockSize": 4096},
                   {"deviceId": 2, "state": "online", "size": "4TB", "blockSize": 4096}],
        "volumes": [{"targetId": 0, "raidLevel": 1, "drives": [1, 2]}]}}]})";
    json d = RunIn({"drive", "show", "0", "1"}).Json()["drive"];
    ASSERT_EQ(d["blockSize"], 4096) << d.dump();
    json v = RunIn({"volume", "show", "0", "0"}).Json()["volume"];
    EXPECT_EQ(v["blockSize"], 4096) << v.dump();
    // Compared with the coerced size of the drive and not with its raw size, since the coerced
    // size is what a volume can use.
    EXPECT_EQ(v["sizeBlocks"], d["coercedSizeBlocks"]);
    EXPECT_EQ(v["sizeBytes"], d["coercedSizeBytes"]);  // RAID 1: one drive's worth
    json l = RunIn({"volume", "list", "0"}).Json();
    ASSERT_EQ(l["volumes"].size(), 1u) << l.dump();
    EXPECT_EQ(l["volumes"][0]["blockSize"], 4096);

    Result text = Run({"--scenario", scenario_, "volume", "list", "0"});
    ASSERT_EQ(text.rc, 0) << text.err;
    // 4 TB are 4000000000000 bytes, about 3.64 TiB. Counting the 976562500 blocks as 512 bytes
    // each would give about 466 GiB, so the check below that no GiB appears catches exactly that
    // mistake.
    EXPECT_NE(text.out.find("3.6 TiB"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("GiB"), std::string::npos) << text.out;
}

// The simulated firmware installs the version the image names after its
// "QXFW-VERSION=" tag.
TEST_F(QxctlScenarioE2E, FlashChangesTheReportedFirmware) {
    fs::path image = root_ / "fw.img";
    std::string bytes(100000, 'x');
    // The tag has 13 characters and the version 11; with the two zero bytes that makes 26, the
    // length replaced, so the image keeps its 100000 bytes. The zero bytes end the version, which
    // would otherwise run on into the x filler. They are appended as characters because a string
    // literal would stop at the first one.
    bytes.replace(5000, 26, std::string("QXFW-VERSION=7.31.2-0042") + '\0' + '\0');
    std::ofstream(image, std::ios::binary) << bytes;
    Result r = RunIn({"flash", "0", image.string(), "--yes"});
    ASSERT_EQ(r.rc, 0) << r.err;
    json j = r.Json();
    // Both versions come from this one run: the old one is what kScenario gives board A, the new
    // one what the tag in the image names.
    EXPECT_EQ(j["firmwareVersionBefore"], "7.30.0-0007");
    EXPECT_EQ(j["firmwareVersionAfter"], "7.31.2-0042");
    EXPECT_NE(j["firmwareVersionAfter"], j["firmwareVersionBefore"]);
    EXPECT_EQ(j["imageBytes"], 100000);

    fs::path tiny = root_ / "tiny.img";
    std::ofstream(tiny, std::ios::binary) << std::string(100, 'x');
    Result small = RunIn({"flash", "0", tiny.string(), "--yes"});
    // The file can be read, so this is the library's refusal with exit code 2 and not the file
    // error 4 that an unreadable image gives.
    EXPECT_EQ(small.rc, 2);
    EXPECT_EQ(small.Json()["error"]["status"]["name"], "QX_ERR_FW_IMAGE_TOO_SMALL");
}

TEST_F(QxctlScenarioE2E, RefusedScenarioFailsInitialise) {
    // The text is valid JSON with an unknown class, so the refusal concerns the content and not
    // the reading of the file. Just the start of the status name is compared, which leaves open
    // which status the library picks.
    std::ofstream(scenario_) << R"({"ports": [{"port": 0, "class": "sideways"}]})";
    Result r = RunIn({"ctrl", "list"});
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.err.find("initialise: QX_ERR_"), std::string::npos) << r.err;
}

// Scenario names that cannot be read, a directory and a name that is not
// UTF-8 included, are file errors, also when the error goes out as JSON.
TEST_F(QxctlE2E, UnreadableScenarioFileIsAFileError) {
    // The byte 0xFE occurs nowhere in valid UTF-8. The escape ends at the dot because a dot is no
    // hex digit. None of the three names can be opened as a regular file.
    for (const std::string& name : {(root_ / "absent.json").string(), (root_ / "logs").string(),
                                    (root_ / "no\xfe.json").string()}) {
        Result r = Run({"--scenario", name, "ctrl", "list"});
        EXPECT_EQ(r.rc, 4) << name;
        // A byte that is not UTF-8 reaches the terminal as its \xNN notation.
        std::string shown = name;
        // One byte becomes the four characters \xfe. The other two names lack the byte and are
        // expected unchanged.
        if (auto bad = shown.find('\xfe'); bad != std::string::npos) shown.replace(bad, 1, "\\xfe");
        EXPECT_NE(r.err.find("'" + shown + "'"), std::string::npos) << r.err;
        // Run again with --json because nlohmann's dump throws by default on text that is not
        // UTF-8, so the name has to be made printable before it goes into the error object.
        Result j = Run({"--json", "--scenario", name, "ctrl", "list"});
        EXPECT_EQ(j.rc, 4) << name << ": " << j.err;
        EXPECT_EQ(j.Json()["error"]["exitCode"], 4) << name;
    }
}

// Arrays, allowed operations by name, the spare record and the import, on a
// scenario with a gap, a missing member and a spare.
TEST_F(QxctlScenarioE2E, ArraysFreeSpaceAndAllowedOperations) {
    std::ofstream(scenario_) << R"({"ports": [{"port": 0, "class": "hardware",
      "population": {
        "drives": [
          {"deviceId": 1, "size": "100GiB", "state": "online"},
          {"deviceId": 2, "size": "100GiB", "state": "online"},
          {"deviceId": 3, "size": "100GiB", "state": "online", "blockSize": 4096},
          {"deviceId": 4, "size": "100GiB", "state": "hot-spare"},
          {"deviceId": 5, "size": "200GiB"},
          {"deviceId": 6, "size": "100GiB", "foreign": true}
        ],
        "volumes": [
          {"targetId": 0, "raidLevel": 1, "drives": [1, 2], "blocksPerDrive": 1000, "startBlocks": [4096]},
          {"targetId": 1, "raidLevel": 1, "drives": [3, "missing"], "blocksPerDrive": 1000}
        ]}}]})";
    Result r = RunIn({"array", "list", "0"});
    ASSERT_EQ(r.rc, 0) << r.err;
    // A copy and not a reference, as Json() returns a temporary. a0 and a1 below refer into this
    // copy.
    const json arrays = r.Json()["arrays"];
    ASSERT_EQ(arrays.size(), 2u);
    const json& a0 = arrays[0];
    EXPECT_EQ(a0["members"], json::parse("[1, 2]"));
    // The volume starts at block 4096 and takes 1000 blocks on each drive. That leaves a gap of
    // blocks 0 to 4095 and the rest from 4096 + 1000 = 5096.
    EXPECT_EQ(a0["free"][0]["startBlock"], 0);
    EXPECT_EQ(a0["free"][0]["perDriveBlocks"], 4096);
    EXPECT_EQ(a0["free"][0]["perDriveBytes"], 4096 * 512);
    EXPECT_EQ(a0["free"][1]["startBlock"], 5096);
    EXPECT_EQ(a0["volumes"][0]["targetId"], 0);
    EXPECT_EQ(a0["volumes"][0]["startBlock"], 4096);
    EXPECT_EQ(a0["volumes"][0]["perDriveBlocks"], 1000);
    EXPECT_EQ(a0["volumes"][0]["sizeBlocks"], 1000);  // a mirror holds one drive's share
    // Counted over both members, 2 x 1000, whereas the size of the mirror volume is the 1000
    // blocks of one drive.
    EXPECT_EQ(a0["usedCapacityBlocks"], 2000);
    const json& a1 = arrays[1];
    // A missing member keeps its place in the row as null, so the position of the others does not
    // shift.
    EXPECT_EQ(a1["members"], json::parse(R"([3, null])"));
    EXPECT_EQ(a1["blockSize"], 4096);
    // No start is given for this volume, so it begins at 0 and the free space follows at block
    // 1000. In bytes that is 1000 x 4096 = 4096000, since this array has 4096-byte blocks.
    EXPECT_EQ(a1["free"][0]["startBytes"], 1000 * 4096);

    Result text = Run({"--scenario", scenario_, "array", "show", "0", "0"});
    EXPECT_EQ(text.rc, 0) << text.err;
    EXPECT_NE(text.out.find("Free start"), std::string::npos) << text.out;

    json v = RunIn({"volume", "ops", "0", "1"}).Json();
    EXPECT_EQ(v["allowed"], json::parse(R"(["delete"])")) << v.dump();  // degraded by its missing member
    json d = RunIn({"drive", "ops", "0", "5"}).Json();
    // Arrays compare in order, so the sequence of the names is part of what is expected and a new
    // operation has to be added here in its place.
    EXPECT_EQ(d["allowed"], json::parse(R"(["make-hot-spare", "make-unconfigured-bad", "replace-missing"])"))
        << d.dump();
    json cfg = RunIn({"config", "ops", "0"}).Json();
    EXPECT_EQ(cfg["allowed"], json::parse(R"(["add-config", "remove-config"])"));
    json sp = RunIn({"drive", "spare", "0", "4"}).Json();
    EXPECT_EQ(sp["spare"]["deviceId"], 4);
    // Drive 4 is a hot spare that the scenario ties to no array.
    EXPECT_EQ(sp["spare"]["dedicated"], false);
    Result none = RunIn({"drive", "spare", "0", "5"});
    // A drive that is no spare is refused by the library with 2, not with the firmware's 3.
    EXPECT_EQ(none.rc, 2);
    EXPECT_EQ(none.Json()["error"]["status"]["name"], "QX_ERR_INVALID_PARAM");

    // Only what the controller lists can be imported, and that is checked
    // before anything is asked.
    json foreign = RunIn({"config", "foreign", "0"}).Json();
    ASSERT_EQ(foreign["foreignConfigurations"].size(), 1u) << foreign.dump();
    EXPECT_EQ(foreign["foreignConfigurations"][0]["foreignIndex"], 0);
    EXPECT_EQ(foreign["foreignConfigurations"][0]["drives"][0]["deviceId"], 6);
    // Sent without --yes on purpose. Had the tool asked first, the exit code would be 5; the 1
    // shows that the index is checked against the controller's list before the confirmation.
    Result absent = RunIn({"config", "import", "0", "7"});
    EXPECT_EQ(absent.rc, 1);
    EXPECT_NE(absent.err.find("controller 0 has no foreign configuration 7 (it has 0;"), std::string::npos)
        << absent.err;
    // Import asks first; without a terminal and without --yes nothing is sent.
    Result ask = RunIn({"config", "import", "0", "0"});
    EXPECT_EQ(ask.rc, 5);
    Result imp = RunIn({"config", "import", "0", "0", "--yes"});
    EXPECT_EQ(imp.rc, 0) << imp.err;
    EXPECT_EQ(imp.Json()["foreignIndex"], 0);
}

// ---- Device commands against a fabric this test describes --------------------------

constexpr const char* kFabricScenario = R"({"ports": [{"port": 0, "class": "hardware",
  "controller": {"productName": "QX-TEST fabric", "firmwareVersion": "7.30.0-0001", "sasAddress": "0x500A0B2C00000C00"},
  "population": {
    "drives": [
      {"deviceId": 4, "state": "online", "size": "1.2TB", "product": "QXTESTSAS", "revision": "T001",
       "serial": "SASSER04", "sasAddress": ["0x5000C500000C0004", "0x5000C500000C0005"]},
      {"deviceId": 5, "state": "unconfigured-good", "size": "960GB", "interface": "sata", "product": "QXTESTSATA",
       "revision": "T002", "serial": "SATASER5", "sasAddress": "0x500A0B2C00000C05"},
      {"deviceId": 6, "state": "unconfigured-good", "size": "1.6TB", "interface": "nvme", "blockSize": 4096,
       "product": "QXTESTNVME", "revision": "T003", "serial": "NVMESER6"}
    ],
    "volumes": [{"targetId": 2, "name": "Single", "raidLevel": 0, "drives": [4]}],
    "expanders": [{"sasAddress": "0x500A0B2C00000C3F", "phys": 4, "vacantPhys": [3]}],
    "links": [
      {"from": {"controller": 0}, "to": {"expander": "0x500A0B2C00000C3F", "phy": 0}},
      {"from": {"expander": "0x500A0B2C00000C3F", "phy": 1}, "to": {"drive": 4}},
      {"from": {"expander": "0x500A0B2C00000C3F", "phy": 2}, "to": {"drive": 5}}
    ],
    "twoWire": [
      {"index": 0, "kind": "eeprom", "contents": "0011223344556677"},
      {"index": 1, "kind": "temperature", "celsius": 40.5},
      {"index": 2, "answers": false}
    ]}}]})";

class QxctlDeviceE2E : public QxctlE2E {
protected:
    void SetUp() override {
        QxctlE2E::SetUp();
        scenario_ = (root_ / "fabric.json").string();
        std::ofstream(scenario_) << kFabricScenario;
    }
    Result RunIn(std::vector<std::string> args) {
        args.insert(args.begin(), {"--json", "--scenario", scenario_});
        return Run(args);
    }
    // For commands that must succeed. After a failure it returns null JSON and does not parse, so
    // later lookups yield null and the comparisons fail along with the message logged here.
    json Ok(std::vector<std::string> args) {
        Result r = RunIn(args);
        EXPECT_EQ(r.rc, 0) << r.err;
        return r.rc == 0 ? r.Json() : json();
    }
    std::string scenario_;
};

TEST_F(QxctlDeviceE2E, InquiryAndVpdPagesOfADriveAndAVolume) {
    json inq = Ok({"scsi", "inquiry", "0", "--drive", "4"});
    EXPECT_EQ(inq["inquiry"]["product"], "QXTESTSAS");
    // The revision of the scenario drive is what the inquiry prints as firmware version.
    EXPECT_EQ(inq["inquiry"]["firmwareVersion"], "T001");
    EXPECT_EQ(inq["inquiry"]["peripheralType"], json({{"name", "disk"}, {"code", 0}}));
    EXPECT_EQ(Ok({"scsi", "inquiry", "0", "--drive", "4", "--page", "0x80"})["vpd"]["serial"], "SASSER04");
    json pages = Ok({"scsi", "inquiry", "0", "--drive", "4", "--page", "0"})["vpd"]["supportedPages"];
    EXPECT_EQ(pages, json({0x00, 0x80, 0x83}));
    json ids = Ok({"scsi", "inquiry", "0", "--drive", "4", "--page", "0x83"})["vpd"];
    EXPECT_FALSE(ids["truncated"]);
    std::set<std::string> naa;
    // Drive 4 has two SAS addresses and the page may hold more than one NAA name, so all are
    // collected and one is looked for. Names in designators are bare lower-case hex, without the
    // 0x that addresses have elsewhere.
    for (const auto& d : ids["designators"])
        if (d["type"]["name"] == "NAA") naa.insert(d["value"].get<std::string>());
    EXPECT_TRUE(naa.count("5000c500000c0004")) << ids.dump();

    json vol = Ok({"scsi", "inquiry", "0", "--volume", "2"});
    EXPECT_EQ(vol["targetId"], 2);
    EXPECT_EQ(vol["inquiry"]["product"], "QX VOLUME");
    json vid = Ok({"scsi", "inquiry", "0", "--volume", "2", "--page", "0x83"})["vpd"]["designators"];
    ASSERT_EQ(vid.size(), 1u);
    EXPECT_EQ(vid[0]["type"]["name"], "NAA");
    // The first hex digit of an NAA name gives its format. A volume has the long format 6, while
    // the drive's address above starts with 5.
    EXPECT_EQ(vid[0]["value"].get<std::string>().substr(0, 1), "6");

    Result absent = RunIn({"scsi", "inquiry", "0", "--volume", "9"});
    EXPECT_EQ(absent.rc, 3);
    EXPECT_NE(absent.err.find("QX_FW_STATUS_NOT_FOUND"), std::string::npos) << absent.err;
}

TEST_F(QxctlDeviceE2E, RawScsiCommands) {
    // The ten bytes are the SCSI command READ CAPACITY (10). Its 8-byte answer holds the last
    // block address and then the block length. substr(8) skips the eight hex digits of the
    // address, and 00000200 is 512.
    json cap = Ok({"scsi", "raw", "0", "--drive", "4", "25 00 00 00 00 00 00 00 00 00", "--in", "8"});
    EXPECT_EQ(cap["scsiStatus"]["name"], "GOOD");
    EXPECT_EQ(cap["dataLength"], 8);
    EXPECT_EQ(cap["data"].get<std::string>().substr(8), "00000200") << "512-byte blocks";
    // Ok demands exit code 0 here as well: a raw command that the drive rejects has still been
    // carried out, and the SCSI status and sense data are its result. ASC 0x20 means an invalid
    // operation code.
    json bad = Ok({"scsi", "raw", "0", "--drive", "4", "c5 00 00 00 00 00"});
    EXPECT_EQ(bad["scsiStatus"]["name"], "CHECK CONDITION");
    EXPECT_EQ(bad["sense"]["key"]["name"], "ILLEGAL REQUEST");
    EXPECT_EQ(bad["sense"]["asc"], 0x20);
    Result text = Run({"--scenario", scenario_, "scsi", "raw", "0", "--drive", "4", "c5 00 00 00 00 00"});
    EXPECT_NE(text.out.find("Sense: ILLEGAL REQUEST, ASC 0x20, ASCQ 0x00"), std::string::npos) << text.out;
}

TEST_F(QxctlDeviceE2E, SataAndNvmeIdentity) {
    json sata = Ok({"sata", "identify", "0", "5"})["identity"];
    EXPECT_EQ(sata["product"], "QXTESTSATA");
    EXPECT_EQ(sata["serial"], "SATASER5");
    EXPECT_EQ(sata["firmwareVersion"], "T002");
    EXPECT_EQ(sata["lba48Supported"], true);
    // 960 GB in 512-byte blocks are 1875000000, so the bound leaves a little room below. The
    // number is far beyond the 268435456 blocks that 28-bit addressing reaches, which is why
    // lba48Supported matters.
    EXPECT_GT(sata["sizeBlocks"].get<uint64_t>(), 1800000000u);
    EXPECT_EQ(RunIn({"sata", "identify", "0", "4"}).rc, 3) << "a SAS drive is no SATA device";

    json nvme = Ok({"nvme", "identify", "0", "6"})["identity"];
    EXPECT_EQ(nvme["product"], "QXTESTNVME");
    EXPECT_EQ(nvme["serial"], "NVMESER6");
    EXPECT_EQ(nvme["firmwareVersion"], "T003");
    EXPECT_EQ(nvme["namespaceCount"], 1);
    json ns = Ok({"nvme", "identify", "0", "6", "--namespace", "1"})["namespace"];
    EXPECT_EQ(ns["blockSize"], 4096);
    EXPECT_GT(ns["sizeBlocks"].get<uint64_t>(), 0u);
    EXPECT_EQ(ns["sizeBytes"], ns["sizeBlocks"].get<uint64_t>() * 4096);
    // The drive reports a single namespace, so number 2 is the first one beyond the end.
    Result other = RunIn({"nvme", "identify", "0", "6", "--namespace", "2"});
    EXPECT_EQ(other.rc, 3) << other.err;
}

// An NVMe drive's page 0x83 shows the names its Identify Namespace data
// report (the NGUID, else the EUI-64); a namespace with neither shows the
// NAA 6 name its controller derives.
TEST_F(QxctlDeviceE2E, NvmeNamesAgreeAcrossCommands) {
    json none = Ok({"nvme", "identify", "0", "6", "--namespace", "1"})["namespace"];
    EXPECT_TRUE(none["nguid"].is_null()) << none.dump();
    EXPECT_TRUE(none["eui64Identifier"].is_null()) << none.dump();
    json derived = Ok({"scsi", "inquiry", "0", "--drive", "6", "--page", "0x83"})["vpd"]["designators"];
    // Exactly one designator is allowed, so the derived name stands in for the absent ones and is
    // not added to something else.
    ASSERT_EQ(derived.size(), 1u);
    EXPECT_EQ(derived[0]["type"]["name"], "NAA");
    EXPECT_EQ(derived[0]["form"], "NAA 6");
    EXPECT_EQ(derived[0]["wellFormed"], true);
    EXPECT_EQ(derived[0]["identifier"], "naa." + derived[0]["value"].get<std::string>());

    // From here on Ok and the text run use this file. The checks above need the fabric scenario
    // and have to stay before this line.
    scenario_ = (root_ / "named.json").string();
    std::ofstream(scenario_) << R"({"ports": [{"port": 0, "class": "hardware", "population": {"drives": [
      {"deviceId": 1, "size": "1.6TB", "interface": "nvme", "wwn": "0x00A5E70000000001"},
      {"deviceId": 2, "size": "1.6TB", "interface": "nvme", "wwn": "0x00A5E70000000002",
       "nguid": "3c100b7a5500000200a5e70000000002"}]}}]})";
    // Drive 1 has only a wwn, which shows up as its EUI-64. Drive 2 has a wwn and an NGUID, and
    // the page must then carry the NGUID alone.
    struct Case {
        const char* drive;
        const char* key;   // the name the page must carry
        const char* form;
    } cases[] = {{"1", "eui64Identifier", "EUI-64"}, {"2", "nguid", "EUI-64 16-byte"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drive);
        json ns = Ok({"nvme", "identify", "0", c.drive, "--namespace", "1"})["namespace"];
        ASSERT_TRUE(ns[c.key].is_string()) << ns.dump();
        json ds = Ok({"scsi", "inquiry", "0", "--drive", c.drive, "--page", "0x83"})["vpd"]["designators"];
        ASSERT_EQ(ds.size(), 1u);
        EXPECT_EQ(ds[0]["association"]["name"], "logical unit");
        EXPECT_EQ(ds[0]["type"]["name"], "EUI-64");
        EXPECT_EQ(ds[0]["form"], c.form);
        EXPECT_EQ(ds[0]["wellFormed"], true);
        // The two values come from different commands, Identify Namespace and VPD page 0x83.
        // Equality here is what ties the two together.
        EXPECT_EQ(ds[0]["value"], ns[c.key]);
        EXPECT_EQ(ds[0]["identifier"], "eui." + ns[c.key].get<std::string>());
        Result text = Run({"--scenario", scenario_, "scsi", "inquiry", "0", "--drive", c.drive, "--page", "0x83"});
        EXPECT_NE(text.out.find(std::string("logical unit  ") + c.form), std::string::npos) << text.out;
    }
}

TEST_F(QxctlDeviceE2E, ExpanderGeneralAndEveryPhy) {
    // Given in upper case as a user might type it; the addresses in the output are expected in
    // lower case.
    const std::string exp = "0x500A0B2C00000C3F";
    json g = Ok({"smp", "report-general", "0", exp})["reportGeneral"];
    // The vacant phy counts too: phys 0 to 2 have links in the scenario and phy 3 has none.
    EXPECT_EQ(g["phyCount"], 4);
    json d = Ok({"smp", "discover", "0", exp});
    ASSERT_EQ(d["phys"].size(), 4u);
    const json& p = d["phys"];
    EXPECT_EQ(p[0]["attachedSasAddress"], "0x500a0b2c00000c00") << "the controller";
    // The drive has two addresses, and the link that names only the drive uses the first of them.
    EXPECT_EQ(p[1]["attachedSasAddress"], "0x5000c500000c0004");
    EXPECT_EQ(p[1]["attachedTarget"], json::array({"SSP"}));
    EXPECT_EQ(p[2]["attachedSasAddress"], "0x500a0b2c00000c05");
    EXPECT_EQ(p[2]["attachedTarget"], json::array({"SATA"}));
    EXPECT_EQ(p[3]["result"]["name"], "PHY VACANT");
    // Stops before phy 3, which is vacant and is checked by its result alone.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(p[i]["phy"], i);
        EXPECT_EQ(p[i]["sasAddress"], "0x500a0b2c00000c3f");
        EXPECT_TRUE(p[i]["complete"]);
    }
    json one = Ok({"smp", "discover", "0", exp, "--phy", "1"});
    ASSERT_EQ(one["phys"].size(), 1u);
    // Asking for one phy must give the very object that the full discovery shows for it.
    EXPECT_EQ(one["phys"][0], p[1]);
    EXPECT_EQ(RunIn({"smp", "report-general", "0", "0x500A0B2C00000DDD"}).rc, 3) << "no such expander";
}

TEST_F(QxctlDeviceE2E, TwoWireReads) {
    json e = Ok({"twowire", "read", "0", "0", "6", "--offset", "2"});
    EXPECT_EQ(e["received"], 6);
    // The memory holds the bytes 00 11 22 33 44 55 66 77. Six bytes from offset 2 begin at 22 and
    // reach exactly to the last one.
    EXPECT_EQ(e["data"], "223344556677");
    json t = Ok({"twowire", "read", "0", "1", "2", "--offset", "0"});
    // The first byte holds whole degrees, 0x28 = 40. The second holds the fraction in 256ths, 0x80
    // = 128, which is a half.
    EXPECT_EQ(t["data"], "2880") << "40.5 degrees";
    Result silent = RunIn({"twowire", "read", "0", "2", "1"});
    EXPECT_EQ(silent.rc, 3);
    EXPECT_NE(silent.err.find("did not answer"), std::string::npos) << silent.err;
}

}  // namespace

// ---- Events ----------------------------------------------------------------------------

class QxctlEventsE2E : public QxctlE2E {
protected:
    // One hardware-RAID controller whose log starts near the wrap, holds
    // five entries and gains one every 50 ms.
    std::string Scenario() {
        // The five entries get the numbers 4294967294, 4294967295, 0, 1 and 2, so the ticks that
        // follow start at 3. The ticks have locale 16, which none of the five uses, so a filter on
        // locale can keep them out.
        const fs::path p = root_ / "events.json";
        std::ofstream(p) << R"({"ports": [{"port": 0, "class": "hardware", "events": {
            "firstSeq": 4294967294, "capacity": 64,
            "log": [
              {"class": 0, "locale": 1, "code": 1, "description": "started"},
              {"class": 2, "locale": 2, "code": 2, "description": "drive failed"},
              {"class": 0, "locale": 4, "code": 3, "description": "volume online"},
              {"class": 1, "locale": 2, "code": 4, "description": "drive hot"},
              {"class": -1, "locale": 8, "code": 5, "description": "progress"}],
            "rate": {"everyMs": 50, "class": 3, "locale": 16, "code": 6, "description": "tick"}}}]})";
        return p.string();
    }
};

TEST_F(QxctlEventsE2E, LogReadsFromANumberWithAFilterAndTheNewestN) {
    const std::string scenario = Scenario();
    Result r = Run({"--json", "--scenario", scenario, "events", "log", "0", "--from", "4294967294", "--class", "1",
                    "--locale", "2"});
    ASSERT_EQ(r.rc, 0) << r.err;
    json j = r.Json();
    // The log grows while the tool runs, but a tick passes the class filter and not the locale
    // filter, so the count stays at two. Entry 0 lies between the two matches and is dropped for
    // its locale.
    ASSERT_EQ(j["events"].size(), 2u) << r.out;  // the two of class 1 or more in locale 2, across the wrap
    EXPECT_EQ(j["events"][0]["seqNum"], 4294967295u);
    EXPECT_EQ(j["events"][0]["description"], "drive failed");
    EXPECT_EQ(j["events"][1]["seqNum"], 1u);
    EXPECT_EQ(j["events"][1]["class"], json({{"name", "warning"}, {"code", 1}}));

    r = Run({"--json", "--scenario", scenario, "events", "log", "0", "--newest", "3"});
    ASSERT_EQ(r.rc, 0) << r.err;
    j = r.Json();
    ASSERT_EQ(j["events"].size(), 3u);
    // Ticks may have arrived by now, so the newest number is read from the answer and only the
    // distance to it is checked. Unsigned 32-bit arithmetic would carry the sum over the wrap.
    const uint32_t newest = j["newestSeqNum"];
    EXPECT_EQ(j["events"][2]["seqNum"], newest);
    EXPECT_EQ(static_cast<uint32_t>(j["events"][0]["seqNum"]) + 2, newest);

    // Class 5 has to be turned away for its value alone, so no scenario is passed.
    r = Run({"events", "log", "0", "--class", "5"});
    EXPECT_NE(r.rc, 0);  // refused by the argument check
}

// A bookmark older than what the log keeps: the entries still kept are shown
// from the oldest, the lost numbers are named on standard error and in JSON,
// and the exit code (8) says so. Also across the wrap of the numbers.
TEST_F(QxctlEventsE2E, LogFromBelowTheOldestKeptSaysWhatIsGone) {
    const fs::path p = root_ / "kept.json";
    // Five entries numbered from 4294967294, of which the log keeps three: 0, 1, 2.
    std::ofstream(p) << R"({"ports": [{"port": 0, "class": "hardware", "events": {
        "firstSeq": 4294967294, "capacity": 3,
        "log": [{"description": "a"}, {"description": "b"}, {"description": "c", "time": 1766563200},
                {"description": "d"}, {"description": "e", "class": 2}]}}]})";
    const std::string scenario = p.string();
    // One row for each position of the bookmark: two entries lost, one lost, exactly the oldest
    // kept, the newest, and one past the newest. Numbers must be ordered across the wrap:
    // 4294967295 is older than 0 although it is larger, while 3 lies ahead of 2 and means nothing
    // new, not something lost.
    struct Case {
        const char* from;
        int rc;
        std::vector<uint32_t> shown;
        std::optional<std::pair<uint32_t, uint32_t>> gone;
        const char* message;
    } cases[] = {
        {"4294967294", 8, {0, 1, 2}, {{4294967294u, 4294967295u}},
         "qxctl: controller 0: events 4294967294 to 4294967295 are no longer in the controller's log (the oldest it keeps is 0)"},
        {"4294967295", 8, {0, 1, 2}, {{4294967295u, 4294967295u}},
         "qxctl: controller 0: event 4294967295 is no longer in the controller's log (the oldest it keeps is 0)"},
        {"0", 0, {0, 1, 2}, std::nullopt, ""},
        {"2", 0, {2}, std::nullopt, ""},
        {"3", 0, {}, std::nullopt, ""},  // nothing new since the bookmark
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string("--from ") + k.from);
        Result r = Run({"--json", "--scenario", scenario, "events", "log", "0", "--from", k.from});
        EXPECT_EQ(r.rc, k.rc) << r.err;
        json j = r.Json();
        std::vector<uint32_t> shown;
        for (const auto& e : j["events"]) shown.push_back(e["seqNum"]);
        EXPECT_EQ(shown, k.shown);
        EXPECT_EQ(j["oldestSeqNum"], 0u);
        EXPECT_EQ(j["newestSeqNum"], 2u);
        if (k.gone) {
            // The inner braces make one object with two keys, the outer array holds the single
            // range. Both ends are inclusive, so one lost entry has equal ends.
            EXPECT_EQ(j["gone"], json::array({{{"fromSeqNum", k.gone->first}, {"toSeqNum", k.gone->second}}})) << r.out;
            EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
        } else {
            EXPECT_FALSE(j.contains("gone")) << r.out;
            EXPECT_TRUE(r.err.empty()) << r.err;
        }
    }
    // The text form: the same words on standard error, times in UTC.
    Result t = Run({"--scenario", scenario, "events", "log", "0", "--from", "4294967295"});
    EXPECT_EQ(t.rc, 8);
    EXPECT_NE(t.err.find("event 4294967295 is no longer in the controller's log"), std::string::npos) << t.err;
    EXPECT_NE(t.out.find("2025-12-24T08:00:00Z"), std::string::npos) << t.out;
    // This log has no rate and does not grow, so the newest three are the entries 0, 1 and 2. The
    // first of them is entry c, the one with a time.
    json e = Run({"--json", "--scenario", scenario, "events", "log", "0", "--newest", "3"}).Json()["events"][0];
    EXPECT_EQ(e["time"], 1766563200u);
    EXPECT_EQ(e["timeUtc"], "2025-12-24T08:00:00Z");

    // Both ways of choosing the first entry at once is a usage error.
    Result both = Run({"--scenario", scenario, "events", "log", "0", "--from", "1", "--newest", "2"});
    EXPECT_EQ(both.rc, 1);
    EXPECT_NE(both.err.find("--from excludes --newest"), std::string::npos) << both.err;
}

// Goes through the shell because watch runs until it is interrupted. timeout sends it INT after 7
// seconds, and --preserve-status passes on the tool's own exit code where timeout would otherwise
// return 124. Standard error goes to a file, so the pipe carries nothing but the JSON lines.
TEST_F(QxctlEventsE2E, WatchPrintsOneObjectPerLineAndEndsCleanlyOnInterrupt) {
    const std::string scenario = Scenario();
    // Interrupted after the registration's pause has passed and a few ticks arrived.
    std::string cmd = "cd " + Quote((root_ / "cwd").string()) + " && QUORIX_SYSTEM_DIR=" + Quote((root_ / "sys").string()) +
                      " timeout --preserve-status -s INT 7 " + Quote(QXCTL_EXE) + " --json --scenario " + Quote(scenario) +
                      " events watch 2>" + Quote((root_ / "stderr.txt").string()) + " </dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(root_ / "stderr.txt");
    std::vector<json> lines;
    size_t start = 0;
    // Only text that ends in a newline is taken as a line; end + 1 skips the newline itself. Each
    // line has to parse on its own, which is what one object per line means.
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(qxjson::Payload(out.substr(start, end - start)));
    }
    // A tick every 50 ms would give up to 140 in 7 seconds. The low bound allows for the pause at
    // the start and for a slow machine.
    ASSERT_GE(lines.size(), 3u) << out;
    for (size_t i = 0; i < lines.size(); ++i) {
        // None of the five entries already in the log may appear: watch starts with what comes
        // after it registered.
        EXPECT_EQ(lines[i]["description"], "tick");
        if (i) {
            // The numbers have to follow without a gap or a repeat, so no tick was dropped or
            // printed twice. The cast makes the addition wrap at 32 bits like the numbers
            // themselves.
            EXPECT_EQ(static_cast<uint32_t>(lines[i]["seqNum"]), static_cast<uint32_t>(lines[i - 1]["seqNum"]) + 1);
        }
    }
}

namespace {

// The real standard output of the tool, not a test's stream: a full device
// behind it fails the run.
TEST_F(QxctlE2E, AFullStandardOutputFailsTheRun) {
    // Run captures standard output, so the shell is used here to connect it to /dev/full, where
    // each write fails for lack of space. Output this short can sit in a buffer until it is
    // flushed, so the tool has to notice a failed flush and not just a failed print. Standard
    // error goes to a normal file and can still carry the message.
    for (const std::string args : {"ctrl list", "--json ctrl list", "--version", "--help"}) {
        const std::string cmd = "cd " + Quote((root_ / "cwd").string()) + " && QUORIX_SYSTEM_DIR=" +
                                Quote((root_ / "sys").string()) + " " + Quote(QXCTL_EXE) + " " + args +
                                " >/dev/full 2>" + Quote((root_ / "err.txt").string());
        const int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << args;
        EXPECT_EQ(WEXITSTATUS(status), 4) << args;
        EXPECT_NE(ReadFile(root_ / "err.txt").find("qxctl: cannot write to standard output"), std::string::npos)
            << args;
    }
}

}  // namespace

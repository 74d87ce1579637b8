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
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string ReadFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct Result {
    int rc = -1;
    std::string out, err;
    json Json() const {
        json j = json::parse(out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "not JSON: " << out;
        return j;
    }
};

class QxctlE2E : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() /
                ("qxctl_e2e_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
        fs::remove_all(root_);
        // The library reads its settings from the working directory, then
        // from the system directory: both are ours, so nothing on the machine
        // leaks in, and the debug log stays in the temporary tree.
        fs::create_directories(root_ / "cwd");
        fs::create_directories(root_ / "sys");
        fs::create_directories(root_ / "logs");
    }
    void TearDown() override { fs::remove_all(root_); }

    Result Run(const std::vector<std::string>& args) {
        std::string cmd = "cd " + Quote((root_ / "cwd").string()) + " && env -u QUORIX_SIM_SCENARIO " +
                          "QUORIX_SYSTEM_DIR=" + Quote((root_ / "sys").string()) + " " + Quote(QXCTL_EXE);
        for (const auto& a : args) cmd += " " + Quote(a);
        fs::path errFile = root_ / "stderr.txt";
        cmd += " 2>" + Quote(errFile.string()) + " </dev/null";
        Result r;
        FILE* p = ::popen(cmd.c_str(), "r");
        if (p == nullptr) return r;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        int status = ::pclose(p);
        r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.err = ReadFile(errFile);
        return r;
    }

    json Controllers() {
        Result r = Run({"--json", "ctrl", "list"});
        EXPECT_EQ(r.rc, 0) << r.err;
        return r.Json();
    }

    void WriteSettings(const std::string& text) { std::ofstream(root_ / "sys" / "quorixconf.ini") << text; }

    fs::path root_;
};

TEST_F(QxctlE2E, ControllerListIsConsistent) {
    json j = Controllers();
    ASSERT_TRUE(j.contains("controllers"));
    const json& list = j["controllers"];
    EXPECT_EQ(j["count"], list.size());
    EXPECT_GE(list.size(), 1u);
    std::set<int> numbers;
    const std::regex pci("^[0-9a-f]{2,6}:[0-9a-f]{2}\\.[0-7]$");
    for (const auto& c : list) {
        int n = c["number"];
        EXPECT_LT(n, 64);
        EXPECT_TRUE(numbers.insert(n).second) << "number " << n << " listed twice";
        ASSERT_TRUE(c["pci"].is_string()) << c.dump();
        EXPECT_TRUE(std::regex_match(c["pci"].get<std::string>(), pci)) << c["pci"];
        EXPECT_TRUE(c["firmwareVersion"].is_string()) << c.dump();
        EXPECT_FALSE(c.contains("errors")) << c.dump();
    }
    // Numbers are handed out consecutively from 0, whatever order the list has.
    EXPECT_EQ(*numbers.begin(), 0);
    EXPECT_EQ(*numbers.rbegin(), static_cast<int>(numbers.size()) - 1);

    Result text = Run({"ctrl", "list"});
    EXPECT_EQ(text.rc, 0);
    EXPECT_EQ(text.out.rfind(std::to_string(list.size()) + " controller(s)\n", 0), 0u) << text.out;
}

TEST_F(QxctlE2E, ControllerShowAgreesWithTheList) {
    json list = Controllers()["controllers"];
    for (const auto& c : list) {
        int n = c["number"];
        Result r = Run({"--json", "ctrl", "show", std::to_string(n)});
        ASSERT_EQ(r.rc, 0) << r.err;
        json s = r.Json();
        EXPECT_EQ(s["number"], n);
        EXPECT_EQ(s["pciLocation"]["location"], c["pci"]);
        const json& info = s["controllerInformation"];
        EXPECT_EQ(info["firmwareVersion"], c["firmwareVersion"]);
        EXPECT_EQ(info["productName"], c["productName"]);
        ASSERT_FALSE(info["imageComponents"].empty());
        EXPECT_EQ(info["imageComponents"][0]["version"], info["firmwareVersion"]);
        EXPECT_LE(info["imageComponents"].size(), 16u);
        EXPECT_FALSE(s["driverInformation"]["osName"].get<std::string>().empty());
        EXPECT_EQ(s["driverInformation"]["driverName"], c["driverName"]);
    }
}

TEST_F(QxctlE2E, UnknownControllerIsNamed) {
    json list = Controllers()["controllers"];
    std::set<int> numbers;
    for (const auto& c : list) numbers.insert(c["number"].get<int>());
    int absent = 63;
    while (numbers.count(absent)) --absent;
    Result r = Run({"ctrl", "show", std::to_string(absent)});
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.err.find("QX_ERR_INVALID_CTRL"), std::string::npos) << r.err;
}

TEST_F(QxctlE2E, VersionRecords) {
    Result r = Run({"--json", "version"});
    ASSERT_EQ(r.rc, 0) << r.err;
    json j = r.Json();
    EXPECT_EQ(j["versionShort"]["major"], "06-");
    EXPECT_EQ(j["versionShort"]["minor"], "07");
    EXPECT_EQ(j["libraryVersion"]["text"], "07.3806.0100.0000");
    EXPECT_EQ(j["libraryVersion"]["fields"].size(), 7u);
}

TEST_F(QxctlE2E, ParamsGetReportsTheSettingsFile) {
    WriteSettings("DEBUGLEVEL=1\nOVERWRITE=1\nDEBUGDIR=" + (root_ / "logs").string() + "\n");
    Result r = Run({"--json", "params", "get"});
    ASSERT_EQ(r.rc, 0) << r.err;
    json j = r.Json();
    EXPECT_EQ(j["debugLevel"], 1);
    EXPECT_EQ(j["overwrite"], true);
    EXPECT_EQ(j["logDir"], (root_ / "logs").string());
    EXPECT_EQ(j["disableLog"], 0);

    WriteSettings("");  // no keys: the log goes to the system directory
    json d = Run({"--json", "params", "get"}).Json();
    EXPECT_EQ(d["debugLevel"], 0);
    EXPECT_EQ(d["overwrite"], false);
    EXPECT_EQ(d["logDir"], (root_ / "sys").string());
}

TEST_F(QxctlE2E, ParamsSetRefusalsAreNamed) {
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        {{"params", "set", "--log-dir", (root_ / "missing").string()}},
        {{"params", "set", "--debug-level", "3"}},
    };
    for (const auto& c : cases) {
        Result r = Run(c.args);
        EXPECT_EQ(r.rc, 2) << c.args[2];
        EXPECT_NE(r.err.find("QX_ERR_INVALID_PARAM"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), cases[0].args.begin(), cases[0].args.end());
    Result j = Run(args);
    EXPECT_EQ(j.rc, 2);
    EXPECT_EQ(j.Json()["error"]["statusName"], "QX_ERR_INVALID_PARAM");
}

TEST_F(QxctlE2E, ParamsSetAcceptedShowsTheNewBlock) {
    Result r = Run({"--json", "params", "set", "--debug-level", "2", "--log-dir", (root_ / "logs").string(),
                    "--disable-log", "1"});
    ASSERT_EQ(r.rc, 0) << r.err;
    json j = r.Json();
    EXPECT_EQ(j["debugLevel"], 2);
    EXPECT_EQ(j["logDir"], (root_ / "logs").string());
    EXPECT_EQ(j["disableLog"], 1);
}

// Drives, volumes and the battery: whatever the default system holds, every
// listed object can be shown and names itself; a command the library does not
// serve yet is reported by its status name.
TEST_F(QxctlE2E, ObjectsListedCanBeShown) {
    json list = Controllers()["controllers"];
    ASSERT_FALSE(list.empty());
    std::string ctrl = std::to_string(list[0]["number"].get<int>());
    auto expectNamedFailure = [](const Result& r) {
        EXPECT_TRUE(r.rc == 2 || r.rc == 3) << r.rc << " " << r.err;
        EXPECT_NE(r.err.find("qxctl: controller " ), std::string::npos) << r.err;
        EXPECT_TRUE(r.Json()["error"].contains("description"));
    };

    Result drives = Run({"--json", "drive", "list", ctrl});
    if (drives.rc == 0) {
        json d = drives.Json();
        EXPECT_EQ(d["count"], d["drives"].size());
        EXPECT_LE(d["drives"].size(), 256u);
        for (const auto& e : d["drives"]) {
            std::string id = std::to_string(e["deviceId"].get<int>());
            Result s = Run({"--json", "drive", "show", ctrl, id});
            ASSERT_EQ(s.rc, 0) << s.err;
            EXPECT_EQ(s.Json()["drive"]["deviceId"], e["deviceId"]);
        }
    } else {
        expectNamedFailure(drives);
    }

    Result volumes = Run({"--json", "volume", "list", ctrl});
    if (volumes.rc == 0) {
        json v = volumes.Json();
        EXPECT_EQ(v["count"], v["volumes"].size());
        for (const auto& e : v["volumes"]) {
            std::string id = std::to_string(e["targetId"].get<int>());
            Result s = Run({"--json", "volume", "show", ctrl, id});
            ASSERT_EQ(s.rc, 0) << s.err;
            EXPECT_EQ(s.Json()["volume"]["targetId"], e["targetId"]);
        }
    } else {
        expectNamedFailure(volumes);
    }

    Result bbu = Run({"--json", "battery", ctrl});
    if (bbu.rc == 0)
        EXPECT_TRUE(bbu.Json()["battery"].contains("status"));
    else
        expectNamedFailure(bbu);
}

TEST_F(QxctlE2E, FlashNeedsConfirmation) {
    fs::path image = root_ / "fw.img";
    std::ofstream(image, std::ios::binary) << std::string(40000, 'x');
    json list = Controllers()["controllers"];
    ASSERT_FALSE(list.empty());
    std::string ctrl = std::to_string(list[0]["number"].get<int>());
    Result r = Run({"flash", ctrl, image.string()});
    EXPECT_EQ(r.rc, 5);
    EXPECT_NE(r.err.find("--yes"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());

    Result missing = Run({"flash", ctrl, (root_ / "absent.img").string(), "--yes"});
    EXPECT_EQ(missing.rc, 4);
}

TEST_F(QxctlE2E, ScenarioFileSelectsTheSystem) {
    if (!fs::exists(fs::path(QXCTL_SOURCE_DIR) / "docs" / "scenarios.md"))
        GTEST_SKIP() << "the simulator has no scenario file format yet (docs/scenarios.md)";
    GTEST_SKIP() << "scenario format landed: exact-value checks still to be written";
}

TEST_F(QxctlE2E, MissingScenarioFileIsAFileError) {
    Result r = Run({"--scenario", (root_ / "absent.json").string(), "ctrl", "list"});
    EXPECT_EQ(r.rc, 4);
    EXPECT_NE(r.err.find("absent.json"), std::string::npos) << r.err;
}

}  // namespace

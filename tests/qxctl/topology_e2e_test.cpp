// qxctl topology run as a child process against the built-in system: the
// JSON agrees with the drive list and with itself, the text names every
// drive, and the --dot output is a graph that Graphviz renders (a missing
// `dot` fails the test).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Wraps s for a POSIX shell. Inside single quotes the shell expands nothing, so the one character
// to handle is the quote itself: it closes the string, adds an escaped quote and opens a new
// string, and a'b becomes 'a'\''b'. Run nests this, quoting the arguments first and then the whole
// script for bash -c.
std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Result {
    int rc = -1;
    std::string out;
};

// Collects the command's standard output. rc stays -1 when popen fails and is also -1 when the
// child ends by a signal, so neither can pass for an exit code of 0.
Result Shell(const std::string& cmd) {
    Result r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    // pclose yields a wait status, not an exit code, hence the macros below. Reading to end of
    // file first means the child cannot block on a full pipe while it is waited for.
    const int st = ::pclose(p);
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class QxctlTopologyE2E : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id and test name together keep tests that run in parallel processes out of one
        // another's directories.
        root_ = fs::temp_directory_path() / ("qxctl_topo_" + std::to_string(::getpid()) + "_" + info->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "sys");
    }
    void TearDown() override { fs::remove_all(root_); }

    // qxctl on the built-in system, standard error dropped; `pipe` is a
    // command standard output goes through.
    Result Run(const std::vector<std::string>& args, const std::string& pipe = "") {
        // A scenario named in the caller's environment would replace the built-in system, so the
        // variable is unset for the child.
        std::string cmd = "cd " + Quote(root_.string()) + " && env -u QUORIX_SIM_SCENARIO QUORIX_SYSTEM_DIR=" +
                          Quote((root_ / "sys").string()) + " " + Quote(QXCTL_EXE);
        for (const auto& a : args) cmd += " " + Quote(a);
        cmd += " 2>/dev/null </dev/null";
        // Without pipefail the exit code would be that of the last command in the pipe, hiding a
        // failure of qxctl. It is a bash option, which is why the script goes through bash and not
        // straight to popen's sh.
        if (!pipe.empty()) cmd = "set -o pipefail; " + cmd + " | " + pipe;
        return Shell("bash -c " + Quote(cmd));
    }
    // A function that returns a value cannot use ASSERT_, so failures are recorded with EXPECT_
    // and an empty object comes back. Parsing runs with exceptions off: bad text gives a discarded
    // value, not a throw.
    json Json(const std::vector<std::string>& args) {
        Result r = Run(args);
        EXPECT_EQ(r.rc, 0) << r.out;
        json j = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out;
        EXPECT_TRUE(j.contains("data")) << r.out;
        return j.is_object() && j.contains("data") ? j["data"] : json::object();
    }
    fs::path root_;
};

TEST_F(QxctlTopologyE2E, JsonAgreesWithTheDriveListAndItself) {
    const json topo = Json({"--json", "topology", "0"});
    const json drives = Json({"--json", "drive", "list", "0"});
    ASSERT_FALSE(topo.contains("errors")) << topo.dump(2);
    ASSERT_TRUE(topo["damaged"].is_null());
    std::map<int, json> byOffset;
    std::set<int> deviceIds;
    for (const auto& e : topo["elements"]) {
        byOffset[e["offset"].get<int>()] = e;
        // A null id has to be filtered out here, since get<int>() throws on null.
        if (e["type"]["name"] == "end device" && !e["deviceId"].is_null()) deviceIds.insert(e["deviceId"].get<int>());
    }
    ASSERT_FALSE(byOffset.empty());
    // Every link names an element of the record.
    auto linked = [&](const json& l) { return l["element"].is_null() || byOffset.count(l["element"].get<int>()); };
    size_t attached = 0;
    for (const auto& p : topo["controllerPhys"]) {
        // A phy whose element is null passes; one that names an offset absent from the record
        // fails.
        EXPECT_TRUE(linked(p)) << p.dump();
        attached += !p["nothingAttached"].get<bool>();
    }
    EXPECT_GE(attached, 1u);
    for (const auto& [off, e] : byOffset) {
        for (const char* key : {"phys", "slots"}) {
            // e is const here, and operator[] on a const json must not be given a key that is
            // absent.
            if (!e.contains(key)) continue;
            for (const auto& p : e[key]) EXPECT_TRUE(linked(p)) << off << ": " << p.dump();
        }
    }
    // The drives the controller lists are the end devices the walk found.
    std::set<int> listed;
    for (const auto& d : drives["drives"]) listed.insert(d["deviceId"].get<int>());
    // Two empty sets would compare equal below, so an empty drive list has to fail first.
    ASSERT_FALSE(listed.empty()) << drives.dump(2);
    EXPECT_EQ(deviceIds, listed);
}

TEST_F(QxctlTopologyE2E, TextNamesEveryDrive) {
    const json topo = Json({"--json", "topology", "0"});
    Result text = Run({"topology", "0"});
    ASSERT_EQ(text.rc, 0) << text.out;
    EXPECT_NE(text.out.find("Controller phys"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("End devices"), std::string::npos);
    for (const auto& e : topo["elements"]) {
        // Elements other than end devices carry a single address; an end device has a list, and
        // its addresses are looked up one by one.
        if (e["type"]["name"] != "end device") {
            EXPECT_NE(text.out.find(e["sasAddress"].get<std::string>()), std::string::npos) << e.dump();
            continue;
        }
        for (const auto& a : e["sasAddresses"]) EXPECT_NE(text.out.find(a.get<std::string>()), std::string::npos) << a;
    }
}

TEST_F(QxctlTopologyE2E, DotRendersWithGraphviz) {
    Result dot = Run({"topology", "0", "--dot"});
    ASSERT_EQ(dot.rc, 0) << dot.out;
    // rfind with position 0 can match at the very start and nowhere else, so this is a "starts
    // with" test.
    EXPECT_EQ(dot.out.rfind("graph topology {", 0), 0u) << dot.out;
    const json topo = Json({"--json", "topology", "0"});
    // Nodes are named by offset. The trailing " [" ends the name, so offset 1 looks for "e1 [" and
    // is not satisfied by "e12 [".
    for (const auto& e : topo["elements"])
        EXPECT_NE(dot.out.find("e" + std::to_string(e["offset"].get<int>()) + " ["), std::string::npos) << e.dump();
    // Through pipefail this exit code covers both qxctl and dot; a shell that cannot find dot
    // reports 127.
    Result svg = Run({"topology", "0", "--dot"}, "dot -Tsvg");
    ASSERT_EQ(svg.rc, 0) << "dot -Tsvg failed (is graphviz installed?): " << svg.out;
    EXPECT_NE(svg.out.find("<svg"), std::string::npos);
    EXPECT_NE(svg.out.find("Controller 0"), std::string::npos);
}

}  // namespace

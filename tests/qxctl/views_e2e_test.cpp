// What qxctl's views tell a person, run as a child process against the
// built-in system and scenarios written here: identifiers come from what was
// asked or from the object's own record, a list that contradicts itself or
// comes back short says so and fails the run, health names what it counts,
// config import knows what it may import, and tables fit a terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_document.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Result {
    int rc = -1;
    std::string out, err;
    json Json() const { return qxjson::Payload(out); }
};

// A degraded system: a RAID 5 rebuilding onto one of its drives, a RAID 0
// whose drive failed, a second enclosure (id 41, the list's second) with a
// failed fan and a noncritical power supply, and a battery to replace.
const char* const kDegraded = R"({"ports": [
  {"port": 0, "class": "hardware", "pci": {"bus": 5, "device": 0, "function": 0},
   "controller": {"productName": "QX-TEST degraded"},
   "population": {
     "enclosures": [{"deviceId": 40, "slots": 4, "vendor": "QXSIM", "product": "BP4 Backplane"},
                    {"deviceId": 41, "slots": 4, "vendor": "QXSIM", "product": "JBOD4 Long Name",
                     "elements": [{"type": "fan", "index": 1, "status": "critical", "rpm": 0},
                                  {"type": "powerSupply", "index": 0, "status": "noncritical"}]}],
     "drives": [
       {"deviceId": 10, "size": "2TB", "state": "online", "enclosure": 40, "slot": 0},
       {"deviceId": 11, "size": "2TB", "state": "rebuild", "enclosure": 40, "slot": 1},
       {"deviceId": 12, "size": "2TB", "state": "online", "enclosure": 40, "slot": 2,
        "vendor": "QXLONGVN", "product": "QXS2000HDD7KLONG"},
       {"deviceId": 13, "size": "2TB", "state": "failed", "enclosure": 41, "slot": 0},
       {"deviceId": 14, "size": "2TB", "state": "hot-spare", "enclosure": 41, "slot": 1},
       {"deviceId": 15, "size": "2TB", "enclosure": 41, "slot": 2}],
     "volumes": [
       {"targetId": 0, "raidLevel": 5, "drives": [10, 11, 12], "name": "Data volume with a long name"},
       {"targetId": 3, "raidLevel": 0, "drives": [13], "name": "Scratch"}],
     "battery": {"type": 1, "replace": true}}}]})";

class QxctlViewsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() / ("qxctl_views_" + std::to_string(::getpid()) + "_" + info->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "sys");
    }
    void TearDown() override { fs::remove_all(root_); }

    // `scenario`: none for the built-in system.
    Result Run(const std::optional<std::string>& scenario, std::vector<std::string> args) {
        if (scenario) {
            const fs::path file = root_ / "system.json";
            std::ofstream(file) << *scenario;
            args.insert(args.begin(), {"--scenario", file.string()});
        }
        qxtool::Outcome o = qxtool::RunProcess(QXCTL_EXE, args, root_, root_ / "sys", root_ / "stderr.txt");
        return {o.rc, std::move(o.out), std::move(o.err)};
    }

    fs::path root_;
};

// A hardware-RAID port whose population and faults the test gives.
std::string Port(const std::string& population, const std::string& faults = "") {
    return R"({"ports": [{"port": 0, "class": "hardware", "population": {)" + population + "}" +
           (faults.empty() ? "" : R"(, "faults": [)" + faults + "]") + "}]}";
}

const std::string kTwoVolumes = R"(
  "drives": [{"deviceId": 1, "size": "100GiB", "state": "online"}, {"deviceId": 2, "size": "100GiB", "state": "online"},
             {"deviceId": 3, "size": "100GiB", "state": "online"}],
  "volumes": [{"targetId": 0, "raidLevel": 1, "drives": [1, 2], "name": "Mirror"},
              {"targetId": 5, "raidLevel": 0, "drives": [3], "name": "Scratch", "seqNum": 4}])";

// ---- identifiers -----------------------------------------------------------------------

// A phy the expander refuses is named as asked: the refusal is too short to
// name it, and it is an answer that fails (exit 3), not phy 0 at exit 0.
TEST_F(QxctlViewsE2E, RefusedPhysAreNamedAsAskedAndFailTheRun) {
    const std::string expander = "0x500A0B2C3D4E5F3F";  // 13 phys on the built-in system's first board
    Result text = Run(std::nullopt, {"smp", "discover", "0", expander, "--phy", "13"});
    EXPECT_EQ(text.rc, 3) << text.out << text.err;
    EXPECT_TRUE(text.out.empty()) << text.out;
    EXPECT_NE(text.err.find("DISCOVER phy 13: PHY DOES NOT EXIST"), std::string::npos) << text.err;
    Result j = Run(std::nullopt, {"--json", "smp", "discover", "0", expander, "--phy", "13"});
    EXPECT_EQ(j.rc, 3);
    EXPECT_EQ(j.Json()["error"]["exitCode"], 3);
    EXPECT_NE(j.Json()["error"]["message"].get<std::string>().find("phy 13"), std::string::npos) << j.out;

    // A vacant phy in the middle of an expander: one row among the others,
    // with the number it was asked by.
    const std::string vacant = Port(R"("expanders": [{"sasAddress": "0x50000000000000E0", "phys": 8, "vacantPhys": [5]}],
        "links": [{"from": {"controller": 0}, "to": {"expander": "0x50000000000000E0", "phy": 0}}])");
    Result all = Run(vacant, {"--json", "smp", "discover", "0", "0x50000000000000E0"});
    ASSERT_EQ(all.rc, 0) << all.err;
    json phys = all.Json()["phys"];
    ASSERT_EQ(phys.size(), 8u);
    for (size_t i = 0; i < phys.size(); ++i) EXPECT_EQ(phys[i]["phy"], i) << phys[i].dump();
    EXPECT_EQ(phys[5]["result"]["name"], "PHY VACANT");
    Result listed = Run(vacant, {"smp", "discover", "0", "0x50000000000000E0"});
    EXPECT_NE(listed.out.find("\n5    PHY VACANT"), std::string::npos) << listed.out;
    Result one = Run(vacant, {"smp", "discover", "0", "0x50000000000000E0", "--phy", "5"});
    EXPECT_EQ(one.rc, 3);
    EXPECT_NE(one.err.find("DISCOVER phy 5: PHY VACANT"), std::string::npos) << one.err;
}

// ---- lists that are short or contradict themselves ------------------------------------------

// The firmware answers 4 bytes of the volume list: its count and nothing
// else. Nothing of the zeroed rest is a volume.
TEST_F(QxctlViewsE2E, AShortVolumeListShowsNoPhantomVolumes) {
    const std::string fault = R"({"kind": "returnedLength", "value": 4, "opcode": "0x03010000", "times": -1})";
    Result text = Run(Port(kTwoVolumes, fault), {"volume", "list", "0"});
    EXPECT_EQ(text.rc, 3);
    EXPECT_TRUE(text.out.empty()) << text.out;
    EXPECT_NE(text.err.find("volume list: the firmware returned 4 bytes, shorter than the list's 8-byte header"),
              std::string::npos)
        << text.err;
    Result j = Run(Port(kTwoVolumes, fault), {"--json", "volume", "list", "0"});
    EXPECT_EQ(j.rc, 3);
    EXPECT_TRUE(j.Json().contains("error")) << j.out;

    // The header and one entry of two: the entry that came back, truncated.
    const std::string one = R"({"kind": "returnedLength", "value": 24, "opcode": "0x03010000", "times": -1})";
    Result cut = Run(Port(kTwoVolumes, one), {"--json", "volume", "list", "0"});
    EXPECT_EQ(cut.rc, 3);
    json d = cut.Json();
    EXPECT_EQ(d["truncated"], true);
    EXPECT_EQ(d["countReported"], 2);
    ASSERT_EQ(d["volumes"].size(), 1u) << cut.out;
    EXPECT_EQ(d["volumes"][0]["targetId"], 0);
    EXPECT_EQ(d["volumes"][0]["name"], "Mirror");
}

// Each contradiction, made by altering the firmware's answer in place: the
// list is shown, marked inconsistent in text and JSON, the entries concerned
// are marked, the contradiction is named, and the run ends with 3.
TEST_F(QxctlViewsE2E, ListsThatContradictThemselvesAreMarkedInconsistent) {
    const std::string encls = R"("enclosures": [{"deviceId": 40, "slots": 4}, {"deviceId": 41, "slots": 4}],
        "drives": [{"deviceId": 1, "size": "100GiB", "state": "online", "enclosure": 40, "slot": 0},
                   {"deviceId": 2, "size": "100GiB", "state": "online", "enclosure": 40, "slot": 1}],
        "volumes": [{"targetId": 0, "raidLevel": 1, "drives": [1, 2]}])";
    struct Case {
        const char* what;
        std::string scenario;
        std::vector<std::string> command;
        const char* list;      // the array of entries in the JSON
        const char* idKey;     // their identifier
        std::vector<int> marked;  // ids of the entries concerned
        const char* problem;   // the contradiction as named
    } cases[] = {
        // Entry 1 of the volume list (byte 8 + 16) names target 0 as entry 0 does.
        {"a target id twice",
         Port(kTwoVolumes, R"({"kind": "patch", "opcode": "0x03010000", "offset": 24, "bytes": "00", "times": -1})"),
         {"volume", "list", "0"}, "volumes", "targetId", {0}, "target id 0 is listed more than once"},
        // Entry 1's sequence number (byte 24 + 2) no longer that of volume 5's own record.
        {"a sequence number the volume's record does not have",
         Port(kTwoVolumes, R"({"kind": "patch", "opcode": "0x03010000", "offset": 26, "bytes": "0900", "times": -1})"),
         {"volume", "list", "0"}, "volumes", "targetId", {5},
         "volume 5: the list says sequence number 9, its own record 4"},
        // Drive list entries are 24 bytes from 8: entry 1's device id names drive 1 again.
        {"a device id twice",
         Port(encls, R"({"kind": "patch", "opcode": "0x02010000", "offset": 32, "bytes": "0100", "times": -1})"),
         {"drive", "list", "0"}, "drives", "deviceId", {1}, "device id 1 is listed more than once"},
        // Entry 1's slot (entry byte 4) moved into drive 1's slot.
        {"two drives in one slot",
         Port(encls, R"({"kind": "patch", "opcode": "0x02010000", "offset": 36, "bytes": "00", "times": -1})"),
         {"drive", "list", "0"}, "drives", "deviceId", {1, 2}, "drives 1 and 2 are both listed in slot 40:0"},
        // Enclosure list entries are 144 bytes from 8: entry 1 names enclosure 40.
        {"an enclosure id twice",
         Port(encls, R"({"kind": "patch", "opcode": "0x09010000", "offset": 152, "bytes": "2800", "times": -1})"),
         {"enclosure", "list", "0"}, "enclosures", "enclosureId", {40}, "enclosure 40 is listed more than once"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.command;
        args.insert(args.begin(), "--json");
        Result j = Run(c.scenario, args);
        EXPECT_EQ(j.rc, 3) << j.err;
        json d = j.Json();
        EXPECT_EQ(d["inconsistent"], true) << j.out;
        ASSERT_TRUE(d["inconsistencies"].is_array()) << j.out;
        EXPECT_NE(std::find(d["inconsistencies"].begin(), d["inconsistencies"].end(), c.problem),
                  d["inconsistencies"].end())
            << d["inconsistencies"].dump();
        for (const json& e : d[c.list]) {
            const int id = e[c.idKey];
            const bool concerned = std::find(c.marked.begin(), c.marked.end(), id) != c.marked.end();
            if (concerned) {
                EXPECT_EQ(e["inconsistent"], true) << e.dump();
            }
        }
        EXPECT_NE(j.err.find(std::string(": inconsistent: ") + c.problem), std::string::npos) << j.err;

        Result t = Run(c.scenario, c.command);
        EXPECT_EQ(t.rc, 3);
        EXPECT_NE(t.out.substr(0, t.out.find('\n')).find("(inconsistent)"), std::string::npos) << t.out;
        EXPECT_NE(t.out.find(std::to_string(c.marked[0]) + "!"), std::string::npos) << t.out;
        EXPECT_NE(t.out.find(c.problem), std::string::npos) << t.out;
    }

    // A drive named by a slot two entries claim is no drive for certain.
    Result slot = Run(cases[3].scenario, {"drive", "show", "0", "40:0"});
    EXPECT_EQ(slot.rc, 3);
    EXPECT_NE(slot.err.find("inconsistent: drives 1 and 2 are both listed in slot 40:0"), std::string::npos)
        << slot.err;

    // A list that agrees with itself says so.
    Result fine = Run(Port(encls), {"--json", "drive", "list", "0"});
    EXPECT_EQ(fine.rc, 0) << fine.err;
    const json agreed = fine.Json();
    EXPECT_EQ(agreed.value("inconsistent", true), false);
    EXPECT_FALSE(agreed.contains("inconsistencies"));
    ASSERT_TRUE(agreed.contains("drives"));
    for (const json& e : agreed["drives"]) EXPECT_EQ(e["inconsistent"], false);
}

// A record that names another object than the one asked about is no answer
// about it.
TEST_F(QxctlViewsE2E, RecordsOfAnotherObjectAreRefused) {
    struct Case {
        std::string fault;
        std::vector<std::string> command;
        const char* message;
    } cases[] = {
        {R"({"kind": "patch", "opcode": "0x02020000", "offset": 0, "bytes": "0200", "times": -1})",
         {"drive", "show", "0", "1"}, "drive 1 information: inconsistent: the record names drive 2"},
        {R"({"kind": "patch", "opcode": "0x03020000", "offset": 0, "bytes": "05", "times": -1})",
         {"volume", "show", "0", "0"}, "volume 0 information: inconsistent: the record names volume 5"},
    };
    // An array reference the configuration does not hold comes back from the
    // library as zeros: no array, not an empty one.
    Result array = Run(Port(kTwoVolumes), {"--json", "array", "show", "0", "9"});
    EXPECT_EQ(array.rc, 3);
    EXPECT_NE(array.err.find("array 9: the configuration holds no array 9"), std::string::npos) << array.err;
    EXPECT_EQ(Run(Port(kTwoVolumes), {"array", "show", "0", "1"}).rc, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Result r = Run(Port(kTwoVolumes, c.fault), c.command);
        EXPECT_EQ(r.rc, 3);
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// ---- health ----------------------------------------------------------------------------------

TEST_F(QxctlViewsE2E, HealthNamesEachProblemByTheIdsTheOtherViewsUse) {
    Result text = Run(kDegraded, {"health"});
    EXPECT_EQ(text.rc, 7) << text.err;
    for (const char* line : {"controller 0: 1 degraded volume(s): volume 0",
                             "controller 0: 1 offline volume(s): volume 3",
                             "controller 0: 1 critical drive(s): drive 11 (40:1, rebuild)",
                             "controller 0: 1 failed drive(s): drive 13 (41:0, failed)",
                             "controller 0: enclosure 41: 1 fan(s) failed (fan 1)",
                             "controller 0: enclosure 41: 1 power supply(s) noncritical (power supply 0)"})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
    // The enclosure's position in the list (1) is no name for it.
    EXPECT_EQ(text.out.find("enclosure 1"), std::string::npos) << text.out;

    Result j = Run(kDegraded, {"--json", "health"});
    EXPECT_EQ(j.rc, 7);
    json d = j.Json();
    EXPECT_EQ(d["verdict"], "failed");
    json& encls = d["controllers"][0]["enclosures"];
    ASSERT_EQ(encls.size(), 2u);
    EXPECT_EQ(encls[0]["enclosureId"], 40);
    EXPECT_EQ(encls[1]["enclosureId"], 41);
    EXPECT_EQ(encls[1]["fans"]["critical"], 1);
    bool fan = false, critical = false;
    for (const json& p : d["problems"]) {
        EXPECT_EQ(p["controller"], 0);
        EXPECT_TRUE(p["message"].is_string());
        if (p["kind"] == "enclosure" && p["element"] == "fans") {
            fan = true;
            EXPECT_EQ(p["enclosureId"], 41);
            EXPECT_EQ(p["indexes"], json::array({1}));
            EXPECT_EQ(p["severity"], "failed");
        }
        if (p["kind"] == "drive" && p["severity"] == "degraded") {
            critical = true;
            ASSERT_EQ(p["drives"].size(), 1u) << p.dump();
            EXPECT_EQ(p["drives"][0]["deviceId"], 11);
            EXPECT_EQ(p["drives"][0]["enclosureId"], 40);
            EXPECT_EQ(p["drives"][0]["slot"], 1);
            EXPECT_EQ(p["drives"][0]["state"]["name"], "rebuild");
        }
        if (p["kind"] == "volume") {
            EXPECT_TRUE(p["targetIds"] == json::array({0}) || p["targetIds"] == json::array({3})) << p.dump();
        }
    }
    EXPECT_TRUE(fan && critical) << d["problems"].dump();

    // The one controller's record names the same.
    Result one = Run(kDegraded, {"health", "0"});
    EXPECT_EQ(one.rc, 7);
    EXPECT_NE(one.out.find("drive 11 (40:1, rebuild)"), std::string::npos) << one.out;
}

// ---- foreign configurations ---------------------------------------------------------------------

TEST_F(QxctlViewsE2E, ImportTakesOnlyAForeignConfigurationTheControllerLists) {
    // None: nothing to import, whatever the index, and nothing is asked.
    const std::string none = Port(kTwoVolumes);
    Result list = Run(none, {"--json", "config", "foreign", "0"});
    ASSERT_EQ(list.rc, 0) << list.err;
    EXPECT_EQ(list.Json()["count"], 0);
    EXPECT_TRUE(list.Json()["foreignConfigurations"].empty());
    for (const char* index : {"0", "255"}) {
        Result r = Run(none, {"config", "import", "0", index, "--yes"});
        EXPECT_EQ(r.rc, 1) << index;
        EXPECT_EQ(r.out.find("imported"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(std::string("controller 0 has no foreign configuration ") + index + " (it has none;"),
                  std::string::npos)
            << r.err;
    }

    // Two foreign drives make the firmware's one foreign configuration, index 0.
    const std::string foreign = Port(R"("drives": [{"deviceId": 7, "size": "100GiB", "foreign": true},
                                                   {"deviceId": 9, "size": "100GiB", "foreign": true}])");
    Result shown = Run(foreign, {"--json", "config", "foreign", "0"});
    ASSERT_EQ(shown.rc, 0) << shown.err;
    json c = shown.Json()["foreignConfigurations"];
    ASSERT_EQ(c.size(), 1u) << shown.out;
    EXPECT_EQ(c[0]["foreignIndex"], 0);
    EXPECT_EQ(c[0]["driveCount"], 2);
    ASSERT_EQ(c[0]["drives"].size(), 2u);
    EXPECT_EQ(c[0]["drives"][0]["deviceId"], 7);
    EXPECT_EQ(c[0]["drives"][1]["deviceId"], 9);
    Result text = Run(foreign, {"config", "foreign", "0"});
    EXPECT_NE(text.out.find("7 9"), std::string::npos) << text.out;
    EXPECT_EQ(Run(foreign, {"config", "import", "0", "3", "--yes"}).rc, 1);
    EXPECT_EQ(Run(foreign, {"config", "import", "0", "0"}).rc, 5);  // listed: now the confirmation
    Result imported = Run(foreign, {"config", "import", "0", "0", "--yes"});
    EXPECT_EQ(imported.rc, 0) << imported.err;
    EXPECT_NE(imported.out.find("foreign configuration 0 imported"), std::string::npos);
}

// ---- width ------------------------------------------------------------------------------------

// Columns as a terminal counts them: a UTF-8 sequence is one.
size_t Columns(const std::string& line) {
    size_t n = 0;
    for (unsigned char ch : line) n += (ch & 0xC0) != 0x80;
    return n;
}

std::string WidestLine(const std::string& text, size_t& width) {
    std::istringstream in(text);
    std::string line, widest;
    width = 0;
    while (std::getline(in, line))
        if (Columns(line) > width) {
            width = Columns(line);
            widest = line;
        }
    return widest;
}

// Every command that prints a table or key-value lines, on the built-in
// system and on a degraded one with long names: nothing wider than 80
// columns without --wide.
TEST_F(QxctlViewsE2E, TablesFitEightyColumns) {
    const std::vector<std::vector<std::string>> builtIn = {
        {"ctrl", "list"}, {"ctrl", "show", "0"}, {"version"}, {"params", "get"},
        {"drive", "list", "0"}, {"drive", "show", "0", "8"}, {"drive", "ops", "0", "8"}, {"drive", "spare", "0", "14"},
        {"volume", "list", "0"}, {"volume", "show", "0", "0"}, {"volume", "ops", "0", "0"}, {"battery", "0"},
        {"array", "list", "0"}, {"array", "show", "0", "1"}, {"config", "ops", "0"}, {"config", "foreign", "0"},
        {"scsi", "inquiry", "0", "--drive", "8"}, {"scsi", "inquiry", "0", "--drive", "8", "--page", "0x83"},
        {"scsi", "inquiry", "0", "--volume", "0", "--page", "0x83"}, {"sata", "identify", "0", "15"},
        {"nvme", "identify", "0", "16"}, {"nvme", "identify", "0", "16", "--namespace", "1"},
        {"smp", "report-general", "0", "0x500A0B2C3D4E5F3F"}, {"smp", "discover", "0", "0x500A0B2C3D4E5F3F"},
        {"twowire", "read", "0", "0", "200"}, {"events", "log", "0"}, {"enclosure", "list", "0"},
        {"enclosure", "show", "0", "252"}, {"enclosure", "thresholds", "0", "252"}, {"health"}, {"topology", "0"},
        {"disk", "list"}, {"disk", "partitions", "0", "0"}};
    const std::vector<std::vector<std::string>> degraded = {
        {"ctrl", "list"}, {"drive", "list", "0"}, {"drive", "show", "0", "12"}, {"volume", "list", "0"},
        {"volume", "show", "0", "0"}, {"array", "list", "0"}, {"enclosure", "list", "0"},
        {"enclosure", "show", "0", "41"}, {"health"}, {"topology", "0"}, {"disk", "list"}, {"events", "log", "0"}};
    for (const auto& [scenario, commands] :
         {std::pair<std::optional<std::string>, const std::vector<std::vector<std::string>>*>{std::nullopt, &builtIn},
          {std::string(kDegraded), &degraded}}) {
        for (const auto& command : *commands) {
            std::string name;
            for (const auto& w : command) name += " " + w;
            SCOPED_TRACE((scenario ? "degraded:" : "built-in:") + name);
            Result r = Run(scenario, command);
            EXPECT_TRUE(r.rc == 0 || (command[0] == "health" && r.rc == 7)) << r.rc << r.err;
            EXPECT_FALSE(r.out.empty());
            size_t width = 0;
            const std::string widest = WidestLine(r.out, width);
            EXPECT_LE(width, 80u) << widest;
        }
    }

    // --wide gives every column and every cell whole.
    Result narrow = Run(kDegraded, {"drive", "list", "0"});
    Result wide = Run(kDegraded, {"--wide", "drive", "list", "0"});
    ASSERT_EQ(wide.rc, 0);
    EXPECT_EQ(narrow.out.find("SAS address"), std::string::npos) << narrow.out;
    EXPECT_NE(narrow.out.find("~"), std::string::npos) << "the long model is shortened: " << narrow.out;
    EXPECT_NE(wide.out.find("SAS address"), std::string::npos) << wide.out;
    EXPECT_NE(wide.out.find("Serial"), std::string::npos) << wide.out;
    EXPECT_NE(wide.out.find("QXLONGVN QXS2000HDD7KLONG"), std::string::npos) << wide.out;
    size_t width = 0;
    WidestLine(wide.out, width);
    EXPECT_GT(width, 80u);
    // The volume's page image is for the wide form; its identifier is shown always.
    Result show = Run(std::nullopt, {"volume", "show", "0", "0"});
    EXPECT_NE(show.out.find("Identifier:       naa."), std::string::npos) << show.out;
    EXPECT_EQ(show.out.find("Identification page"), std::string::npos) << show.out;
    EXPECT_NE(Run(std::nullopt, {"--wide", "volume", "show", "0", "0"}).out.find("Identification page"),
              std::string::npos);
}

}  // namespace

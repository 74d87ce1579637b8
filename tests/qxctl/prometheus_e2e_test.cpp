// qxctl export prometheus, run as a child process against the built-in
// system and scenarios written here. The output is read back with the
// Prometheus client library's own parser (python3-prometheus-client, run
// with Debian's interpreter), never with the tool's code, and the values are
// compared with what the scenario holds.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Labels = std::map<std::string, std::string>;

constexpr const char* kPython = "/usr/bin/python3";  // Debian's, which sees Debian's packages

using qxtool::Quote;
using qxtool::ReadFile;
using Result = qxtool::Outcome;

// Runs a shell command line (qxctl with a umask, a redirection, a loop).
Result Shell(const std::string& cmd, const fs::path& errFile) {
    Result r;
    // Standard output comes through the pipe and standard error goes to a file, so one reader is
    // enough and neither stream can fill up and stall the child. Input from /dev/null keeps a
    // command from waiting on a terminal. A redirection at the end of cmd takes effect as well and
    // leaves r.out empty.
    FILE* p = ::popen((cmd + " 2>" + Quote(errFile.string()) + " </dev/null").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    // Reached at end of file on the pipe; pclose waits for the shell, so the error file read below
    // is finished by then.
    const int st = ::pclose(p);
    // The status is that of the shell popen started; -1 stands for a shell that did not exit
    // normally.
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.err = ReadFile(errFile);
    return r;
}

// What the parser read: every sample by name and labels.
struct Metrics {
    // An array of families, each with a "name" and its "samples"; a sample has "name", "labels"
    // and "value". It stays an empty array when the parser's output cannot be used, so lookups
    // find nothing instead of throwing.
    json families = json::array();
    // Complaints of the checking script about text that still parsed, such as a series given
    // twice. Parse fails the test if there are any.
    std::vector<std::string> problems;

    // The label set must be equal, not merely contained: asking for quorix_drives with the
    // controller alone finds nothing, since its samples also carry a state. A missing sample gives
    // nullopt, which differs from 0.0, so a comparison with 0 also proves that the sample was
    // written. Use Samples where some labels are left open.
    std::optional<double> Value(const std::string& name, const Labels& labels = {}) const {
        for (const auto& f : families)
            for (const auto& s : f["samples"])
                if (s["name"] == name && s["labels"].get<Labels>() == labels) return s["value"].get<double>();
        return std::nullopt;
    }
    // Samples of `name` whose labels include `match`.
    std::vector<json> Samples(const std::string& name, const Labels& match = {}) const {
        std::vector<json> out;
        for (const auto& f : families)
            for (const auto& s : f["samples"]) {
                if (s["name"] != name) continue;
                const Labels l = s["labels"].get<Labels>();
                bool all = true;
                // count() comes before at(), which would throw on a label the sample lacks. An
                // empty match leaves all true and so takes every sample of that name.
                for (const auto& [k, v] : match) all = all && l.count(k) && l.at(k) == v;
                if (all) out.push_back(s);
            }
        return out;
    }
    std::set<std::string> FamilyNames() const {
        std::set<std::string> out;
        for (const auto& f : families) out.insert(f["name"].get<std::string>());
        return out;
    }
    // The controller label of the controller whose product is `product`.
    std::string ControllerOf(const std::string& product) const {
        auto s = Samples("quorix_controller_info", {{"product", product}});
        // Not fatal, as a fatal assertion cannot be used in a function that returns a value. With
        // no such controller the empty label returned makes later lookups come back empty.
        EXPECT_EQ(s.size(), 1u) << product;
        return s.empty() ? "" : s[0]["labels"]["controller"].get<std::string>();
    }
};

// Two controllers: the first with a degraded RAID 5 whose member rebuilds, a
// RAID 10 under a consistency check, a RAID 0 gone offline with its failed
// drive, a failed fan, a sensor in a reserved status and a battery to
// replace; the second with nothing.
const char* const kLab = R"({"ports": [
  {"port": 0, "class": "hardware", "pci": {"bus": 5, "device": 0, "function": 0},
   "controller": {"productName": "QX \"lab\" \\ R8", "serial": "LAB0001", "firmwareVersion": "7.38.0-0031"},
   "population": {
     "enclosures": [{"deviceId": 40, "slots": 12, "powerSupplies": 2, "fans": 3, "temperatureSensors": 2,
                     "vendor": "QXSIM", "product": "BP12", "revision": "0300",
                     "elements": [{"type": "fan", "index": 1, "status": "critical", "rpm": 0},
                                  {"type": "fan", "index": 0, "rpm": 4200},
                                  {"type": "temperature", "index": 0, "reading": 47},
                                  {"type": "powerSupply", "index": 1, "status": "noncritical"},
                                  {"type": "temperature", "index": 1, "status": 9}]}],
     "drives": [
       {"deviceId": 10, "size": 2000000000, "state": "online", "enclosure": 40, "slot": 0, "temperature": 33},
       {"deviceId": 11, "size": 2000000000, "state": "rebuild", "enclosure": 40, "slot": 1},
       {"deviceId": 12, "size": 2000000000, "state": "online", "enclosure": 40, "slot": 2, "mediaErrors": 7},
       {"deviceId": 13, "size": "1TB", "state": "online", "enclosure": 40, "slot": 3, "blockSize": 4096},
       {"deviceId": 14, "size": "1TB", "state": "online", "enclosure": 40, "slot": 4, "blockSize": 4096},
       {"deviceId": 15, "size": "1TB", "state": "online", "enclosure": 40, "slot": 5, "blockSize": 4096},
       {"deviceId": 16, "size": "1TB", "state": "online", "enclosure": 40, "slot": 6, "blockSize": 4096},
       {"deviceId": 17, "size": 2000000000, "state": "failed", "enclosure": 40, "slot": 7},
       {"deviceId": 18, "size": 2000000000, "state": "hot-spare", "enclosure": 40, "slot": 8,
        "vendor": "QXSIM", "product": "QXS1000", "serial": "SP18"}],
     "volumes": [
       {"targetId": 0, "raidLevel": 5, "drives": [10, 11, 12], "name": "Data", "blocksPerDrive": 1000000},
       {"targetId": 1, "raidLevel": 1, "spans": 2, "drives": [13, 14, 15, 16], "name": "a\"b\\c",
        "blocksPerDrive": 2000, "activity": ["check"], "progress": 250},
       {"targetId": 2, "raidLevel": 0, "drives": [17], "name": "Scratch"}],
     "battery": {"type": 1, "name": "QX-BBU3", "serial": "B300102", "chargePercent": 64, "charging": true,
                 "replace": true, "temperature": 29, "voltageMv": 3950, "cycles": 120}},
   "events": {"firstSeq": 100, "log": [{"description": "one"}, {"description": "two"}, {"description": "three"}]}},
  {"port": 1, "class": "hardware", "pci": {"bus": 9, "device": 0, "function": 0},
   "controller": {"productName": "QX empty"}}
]})";

class QxctlPrometheusE2E : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name keep tests running at the same time out of each other's
        // files.
        root_ = fs::temp_directory_path() / ("qxctl_prom_" + std::to_string(::getpid()) + "_" + info->name());
        // A directory of the same name can remain from a run that was killed before TearDown; its
        // files would upset the checks on what a directory holds.
        fs::remove_all(root_);
        fs::create_directories(root_ / "sys");
        fs::create_directories(root_ / "out");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs qxctl with `scenario` (none: the built-in system); `redirect`
    // replaces the capture of standard output ("> /dev/full").
    std::string Command(const std::optional<std::string>& scenario, const std::vector<std::string>& args) {
        // Isolates the tool from the machine: a private working and system directory, no scenario
        // inherited from the environment, so that none given really means the built-in system, and
        // a fixed umask, on which the mode of written files can depend.
        std::string cmd = "cd " + Quote(root_.string()) + " && umask 022 && env -u QUORIX_SIM_SCENARIO QUORIX_SYSTEM_DIR=" +
                          Quote((root_ / "sys").string()) + " " + Quote(QXCTL_EXE);
        if (scenario) {
            const fs::path file = root_ / "system.json";
            // The file is written when the command line is built, not when it runs; the temporary
            // stream closes at the end of the statement. Every call uses the same system.json, so
            // a command must have run before Command is called with another scenario.
            std::ofstream(file) << *scenario;
            cmd += " --scenario " + Quote(file.string());
        }
        for (const auto& a : args) cmd += " " + Quote(a);
        return cmd;
    }
    Result Run(const std::optional<std::string>& scenario, const std::vector<std::string>& args,
               const std::string& redirect = {}) {
        // The redirection lands between the arguments and Shell's own redirection of standard
        // error, so messages are still captured when output goes elsewhere. stderr.txt is
        // overwritten by each run.
        return Shell(Command(scenario, args) + redirect, root_ / "stderr.txt");
    }

    Metrics Parse(const std::string& text) {
        const fs::path file = root_ / "exposition.txt";
        std::ofstream(file, std::ios::binary) << text;
        Result r = Shell(std::string(kPython) + " " + Quote(QXCTL_PROM_CHECK) + " " + Quote(file.string()),
                         root_ / "python.txt");
        Metrics m;
        // Goes on after a failure, so that whatever the script printed is still looked at and
        // reported below.
        EXPECT_EQ(r.rc, 0) << "the Prometheus parser refused the text (" << r.out << r.err
                           << "); python3-prometheus-client is part of the native package set, scripts/deps.sh\n"
                           << text;
        // With exceptions switched off, text that is not JSON gives a discarded value, which the
        // next check turns into a test failure with the output shown.
        json j = json::parse(r.out, nullptr, false);
        if (j.is_discarded() || !j.contains("families")) {
            ADD_FAILURE() << "parser output: " << r.out << r.err;
            return m;
        }
        m.families = j["families"];
        m.problems = j["problems"].get<std::vector<std::string>>();
        // Every test that parses an export passes here, so each also checks for duplicate series
        // without saying so.
        EXPECT_TRUE(m.problems.empty()) << ::testing::PrintToString(m.problems);
        return m;
    }

    // The order of a directory listing is unspecified; callers that expect more than one name sort
    // the result first.
    std::vector<std::string> FilesIn(const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        return out;
    }

    fs::path root_;
};

// Rounds down to whole GiB: 2.4e12 / 1073741824 is 2235.17, so the result is 2235 GiB, or
// 2399812976640 bytes.
double Gib(double bytes) { return std::floor(bytes / (1u << 30)) * (1u << 30); }

TEST_F(QxctlPrometheusE2E, BuiltInSystem) {
    Result r = Run(std::nullopt, {"export", "prometheus"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    Metrics m = Parse(r.out);
    EXPECT_EQ(m.Value("quorix_scrape_success"), 1.0);
    // Fatal, since the next line dereferences the optional.
    ASSERT_TRUE(m.Value("quorix_scrape_duration_seconds").has_value());
    EXPECT_GE(*m.Value("quorix_scrape_duration_seconds"), 0.0);
    EXPECT_EQ(m.Value("quorix_controllers"), 3.0);  // two hardware-RAID boards and the software-RAID one

    // The first board of sim/scenarios/default.json.
    const std::string c = m.ControllerOf("QX-R800 8-port SAS RAID");
    const std::map<std::string, double> drives = {{"online", 6},   {"hot-spare", 1}, {"unconfigured-good", 2},
                                                  {"failed", 0},   {"offline", 0},   {"rebuild", 0},
                                                  {"unconfigured-bad", 0}, {"unknown", 0}};
    // States without drives are listed with 0 on purpose: they must have a sample of 0, so that a
    // query on a state does not lose its series when the last such drive goes.
    for (const auto& [state, n] : drives)
        EXPECT_EQ(m.Value("quorix_drives", {{"controller", c}, {"state", state}}), n) << state;
    EXPECT_EQ(m.Value("quorix_drive_state", {{"controller", c}, {"drive", "14"}, {"state", "hot-spare"}}), 1.0);
    // "2.4TB" coerced down to whole GiB, 512-byte blocks.
    EXPECT_EQ(m.Value("quorix_drive_size_bytes", {{"controller", c}, {"drive", "10"}}), Gib(2.4e12));
    // Looked up by part of the labels, because an info sample carries more of them than matter
    // here; its facts are in the labels.
    EXPECT_EQ(m.Samples("quorix_drive_info", {{"controller", c}, {"drive", "16"}, {"interface", "NVMe"}}).size(), 1u);
    EXPECT_EQ(m.Value("quorix_volumes", {{"controller", c}, {"state", "optimal"}}), 2.0);
    EXPECT_EQ(m.Value("quorix_volumes", {{"controller", c}, {"state", "degraded"}}), 0.0);
    EXPECT_EQ(m.Samples("quorix_volume_info", {{"controller", c}, {"volume", "1"}, {"name", "Data"},
                                               {"raid_level", "raid5"}}).size(), 1u);
    EXPECT_EQ(m.Value("quorix_battery_present", {{"controller", c}}), 1.0);
    // EXPECT_DOUBLE_EQ takes plain numbers, so a missing sample becomes -1, a value no ratio has,
    // and fails the comparison.
    EXPECT_DOUBLE_EQ(m.Value("quorix_battery_charge_ratio", {{"controller", c}}).value_or(-1), 0.97);
    EXPECT_EQ(m.Value("quorix_battery_temperature_celsius", {{"controller", c}}), 31.0);
    EXPECT_EQ(m.Value("quorix_enclosure_up", {{"controller", c}, {"enclosure", "252"}}), 1.0);
    // The index label is left open, so this counts one series for each fan. The lab test checks
    // the values of such series.
    EXPECT_EQ(m.Samples("quorix_enclosure_element_state",
                        {{"controller", c}, {"enclosure", "252"}, {"element", "fan"}, {"state", "ok"}}).size(), 3u);
    EXPECT_EQ(m.Samples("quorix_enclosure_temperature_celsius", {{"controller", c}, {"enclosure", "252"}}).size(), 2u);
    // Three preloaded entries, and a live one every ten seconds.
    EXPECT_GE(m.Value("quorix_events_newest_sequence_number", {{"controller", c}}).value_or(0), 3.0);

    const std::string c2 = m.ControllerOf("QX-R400 4-port SAS RAID");
    EXPECT_DOUBLE_EQ(m.Value("quorix_battery_voltage_volts", {{"controller", c2}}).value_or(-1), 8.9);
    EXPECT_EQ(m.Samples("quorix_battery_info", {{"controller", c2}, {"type", "capacitor module"}}).size(), 1u);
    EXPECT_EQ(m.Value("quorix_battery_charge_cycles_total", {{"controller", c2}}), 3.0);

    // Every family written is described in docs/monitoring.md.
    const std::string doc = ReadFile(fs::path(QXCTL_SOURCE_DIR) / "docs" / "monitoring.md");
    // The backquotes are part of the search: without them quorix_volume_members would be found
    // inside quorix_volume_members_required and pass undocumented.
    for (const std::string& name : m.FamilyNames())
        EXPECT_NE(doc.find("`" + name + "`"), std::string::npos) << name << " is not in docs/monitoring.md";
}

TEST_F(QxctlPrometheusE2E, ValuesFollowTheScenario) {
    Result r = Run(kLab, {"export", "prometheus"});
    ASSERT_EQ(r.rc, 0) << r.err;
    Metrics m = Parse(r.out);
    EXPECT_EQ(m.Value("quorix_scrape_success"), 1.0);
    EXPECT_EQ(m.Value("quorix_controllers"), 2.0);
    // Quotes and backslashes in firmware texts come through the escaping intact.
    const std::string c = m.ControllerOf("QX \"lab\" \\ R8");
    const std::string e = m.ControllerOf("QX empty");
    // The label tells the two controllers apart in everything below; were it the same, the checks
    // on the empty one would read the first one's samples.
    ASSERT_NE(c, e);

    struct DriveCase {
        const char* drive;
        const char* state;
    } driveCases[] = {{"10", "online"}, {"11", "rebuild"}, {"17", "failed"}, {"18", "hot-spare"}};
    for (const auto& d : driveCases) {
        // A state set: exactly one state at 1.
        double sum = 0;
        // The state label is left open to add up the whole set. A sum of 1 together with the
        // expected state at 1 leaves nothing for the other states.
        for (const auto& s : m.Samples("quorix_drive_state", {{"controller", c}, {"drive", d.drive}}))
            sum += s["value"].get<double>();
        EXPECT_EQ(sum, 1.0) << d.drive;
        EXPECT_EQ(m.Value("quorix_drive_state", {{"controller", c}, {"drive", d.drive}, {"state", d.state}}), 1.0)
            << d.drive;
    }
    // Drives 10, 12, 13, 14, 15 and 16 are online; 11 rebuilds, 17 has failed and 18 is the spare.
    const std::map<std::string, double> drives = {{"online", 6}, {"rebuild", 1}, {"failed", 1}, {"hot-spare", 1},
                                                  {"offline", 0}, {"unconfigured-good", 0}};
    for (const auto& [state, n] : drives)
        EXPECT_EQ(m.Value("quorix_drives", {{"controller", c}, {"state", state}}), n) << state;
    EXPECT_EQ(m.Value("quorix_drive_temperature_celsius", {{"controller", c}, {"drive", "10"}}), 33.0);
    EXPECT_EQ(m.Value("quorix_drive_media_errors_total", {{"controller", c}, {"drive", "12"}}), 7.0);
    // "1TB" is 931.32 GiB, so 931 GiB are expected; the drive's 4096-byte blocks do not change the
    // rounding.
    EXPECT_EQ(m.Value("quorix_drive_size_bytes", {{"controller", c}, {"drive", "13"}}), Gib(1e12));
    EXPECT_EQ(m.Samples("quorix_drive_info", {{"controller", c}, {"drive", "18"}, {"enclosure", "40"}, {"slot", "8"},
                                              {"product", "QXS1000"}, {"serial", "SP18"}}).size(), 1u);

    // Volume 0 is degraded because its member 11 is still rebuilding, and volume 2 is offline
    // because its one drive failed. Volume 1 is level 1 with two spans in the scenario and must
    // come out as raid10.
    struct VolumeCase {
        const char* volume;
        const char* state;
        const char* raid;
        const char* name;
    } volumeCases[] = {{"0", "degraded", "raid5", "Data"},
                       {"1", "optimal", "raid10", "a\"b\\c"},
                       {"2", "offline", "raid0", "Scratch"}};
    for (const auto& v : volumeCases) {
        EXPECT_EQ(m.Value("quorix_volume_state", {{"controller", c}, {"volume", v.volume}, {"state", v.state}}), 1.0)
            << v.volume;
        EXPECT_EQ(m.Samples("quorix_volume_info", {{"controller", c}, {"volume", v.volume}, {"name", v.name},
                                                   {"raid_level", v.raid}}).size(), 1u)
            << v.volume;
    }
    for (const char* state : {"degraded", "optimal", "offline"})
        EXPECT_EQ(m.Value("quorix_volumes", {{"controller", c}, {"state", state}}), 1.0) << state;
    EXPECT_EQ(m.Value("quorix_volumes", {{"controller", c}, {"state", "partially-degraded"}}), 0.0);
    // Two spans of two 4096-byte drives, 2000 blocks each: two drives' worth of data.
    EXPECT_EQ(m.Value("quorix_volume_size_bytes", {{"controller", c}, {"volume", "1"}}), 2.0 * 2000 * 4096);

    // The check runs at 25.0 %; the other operations do not run.
    const Labels check{{"controller", c}, {"volume", "1"}, {"operation", "consistency-check"}};
    EXPECT_EQ(m.Value("quorix_volume_operation_running", check), 1.0);
    // The scenario counts progress in thousandths: 250 / 1000 = 0.25.
    EXPECT_DOUBLE_EQ(m.Value("quorix_volume_operation_progress_ratio", check).value_or(-1), 0.25);
    EXPECT_EQ(m.Value("quorix_volume_operation_elapsed_seconds", check), 0.0);
    for (const char* op : {"background-initialisation", "initialisation", "reconstruction"}) {
        const Labels idle{{"controller", c}, {"volume", "1"}, {"operation", op}};
        EXPECT_EQ(m.Value("quorix_volume_operation_running", idle), 0.0) << op;
        // An idle operation has a running sample of 0 but no progress at all; a progress of 0
        // would look like an operation that has just begun.
        EXPECT_FALSE(m.Value("quorix_volume_operation_progress_ratio", idle).has_value()) << op;
    }
    // A rebuild belongs to the member drive, so the degraded volume shows no operation of its own.
    EXPECT_TRUE(m.Samples("quorix_volume_operation_progress_ratio", {{"volume", "0"}}).empty());

    const Labels bc{{"controller", c}};
    EXPECT_EQ(m.Value("quorix_battery_present", bc), 1.0);
    // Percent becomes a ratio and, below, millivolts become volts: 64 gives 0.64 and 3950 gives
    // 3.95.
    EXPECT_DOUBLE_EQ(m.Value("quorix_battery_charge_ratio", bc).value_or(-1), 0.64);
    EXPECT_DOUBLE_EQ(m.Value("quorix_battery_voltage_volts", bc).value_or(-1), 3.95);
    EXPECT_EQ(m.Value("quorix_battery_temperature_celsius", bc), 29.0);
    EXPECT_EQ(m.Value("quorix_battery_charging", bc), 1.0);
    EXPECT_EQ(m.Value("quorix_battery_discharging", bc), 0.0);
    EXPECT_EQ(m.Value("quorix_battery_replace_required", bc), 1.0);
    EXPECT_EQ(m.Value("quorix_battery_charge_cycles_total", bc), 120.0);
    EXPECT_EQ(m.Samples("quorix_battery_info", {{"controller", c}, {"name", "QX-BBU3"}, {"serial", "B300102"}}).size(),
              1u);
    // No battery is an answer, not a failure.
    EXPECT_EQ(m.Value("quorix_battery_present", {{"controller", e}}), 0.0);
    // Without a battery its readings are left out; a charge of 0 would look like an empty battery.
    EXPECT_TRUE(m.Samples("quorix_battery_charge_ratio", {{"controller", e}}).empty());

    const Labels encl{{"controller", c}, {"enclosure", "40"}};
    EXPECT_EQ(m.Value("quorix_enclosure_up", encl), 1.0);
    EXPECT_EQ(m.Samples("quorix_enclosure_info", {{"controller", c}, {"enclosure", "40"}, {"product", "BP12"}}).size(),
              1u);
    // Fan 2 and power supply 0 are not among the scenario's elements, only in its counts, and are
    // expected to be ok. Temperature sensor 1 has status 9, which must come out as "reserved" and
    // not be dropped.
    struct ElementCase {
        const char* element;
        const char* index;
        const char* state;
    } elementCases[] = {{"fan", "0", "ok"},          {"fan", "1", "critical"},        {"fan", "2", "ok"},
                        {"power-supply", "0", "ok"}, {"power-supply", "1", "noncritical"},
                        {"temperature-sensor", "0", "ok"}, {"temperature-sensor", "1", "reserved"}};
    for (const auto& x : elementCases) {
        // The state is added to the labels after the sum: set earlier, it would narrow the sum to
        // a single series and the check that just one state holds would prove nothing.
        Labels l = encl;
        l["element"] = x.element;
        l["index"] = x.index;
        double sum = 0;
        for (const auto& s : m.Samples("quorix_enclosure_element_state", l)) sum += s["value"].get<double>();
        EXPECT_EQ(sum, 1.0) << x.element << " " << x.index;
        l["state"] = x.state;
        EXPECT_EQ(m.Value("quorix_enclosure_element_state", l), 1.0) << x.element << " " << x.index;
    }
    EXPECT_EQ(m.Value("quorix_enclosure_fan_speed_rpm", {{"controller", c}, {"enclosure", "40"}, {"fan", "0"}}), 4200.0);
    // A stopped fan reports a speed of 0, a real reading, and so it has a sample, unlike a value
    // that could not be read.
    EXPECT_EQ(m.Value("quorix_enclosure_fan_speed_rpm", {{"controller", c}, {"enclosure", "40"}, {"fan", "1"}}), 0.0);
    EXPECT_EQ(m.Value("quorix_enclosure_temperature_celsius", {{"controller", c}, {"enclosure", "40"}, {"sensor", "0"}}),
              47.0);

    // Three entries from sequence number 100 on: 100, 101 and 102.
    EXPECT_EQ(m.Value("quorix_events_newest_sequence_number", {{"controller", c}}), 102.0);
    // The empty controller: zero counts, present and complete.
    EXPECT_EQ(m.Value("quorix_drives", {{"controller", e}, {"state", "online"}}), 0.0);
    EXPECT_EQ(m.Value("quorix_volumes", {{"controller", e}, {"state", "optimal"}}), 0.0);
}

// A record that cannot be read, or arrives cut short, leaves its metrics out,
// never reports them as zero, and fails the scrape; the rest is still written.
TEST_F(QxctlPrometheusE2E, PartialScrapeSaysSo) {
    // Adds a "faults" member to the first port by inserting text in front of its "events" key. The
    // anchor must stay word for word in kLab and occur once: if it is not found, insert throws,
    // and the second port must remain without faults.
    auto withFault = [](const std::string& fault) {
        std::string s = kLab;
        const std::string anchor = R"("events": {"firstSeq")";
        s.insert(s.find(anchor), R"("faults": [)" + fault + "], ");
        return s;
    };
    // The numbers in the table follow the list layouts. Drive entries are 24 bytes after an 8-byte
    // header, so the second starts at 32; volume entries are 16 bytes after 8, so the second
    // starts at 24. Patched values are little-endian: "0a00" is 10 and "0700" is 7. A returned
    // length of 32 thus leaves one drive, and 24 leaves one volume.
    struct Case {
        const char* what;
        std::string scenario;
        int rc;  // 0: any non-zero exit
        const char* message;
        // Left out means without a sample, so this is checked with Samples; a sample of 0 would
        // fail it.
        const char* missing;  // a family of controller 0 that must not be written
        const char* present;  // one that still must be
    } cases[] = {
        {"volume information refused",
         withFault(R"({"kind": "firmwareStatus", "value": 2, "opcode": "0x03020000", "times": -1})"), 3,
         "volume 0 information", "quorix_volumes", "quorix_drives"},
        {"drive list shorter than its header",
         withFault(R"({"kind": "returnedLength", "value": 4, "opcode": "0x02010000", "times": -1})"), 0,
         "drive list", "quorix_drives", "quorix_volumes"},
        {"drive list holding fewer drives than it counts",
         withFault(R"({"kind": "returnedLength", "value": 32, "opcode": "0x02010000", "times": -1})"), 0,
         "drive list", "quorix_drives", "quorix_drive_info"},
        {"battery status refused",
         withFault(R"({"kind": "firmwareStatus", "value": 2, "opcode": "0x05010000", "times": -1})"), 3,
         "battery status", "quorix_battery_present", "quorix_drives"},
        {"event sequence refused",
         withFault(R"({"kind": "firmwareStatus", "value": 2, "opcode": "0x01040100", "times": -1})"), 3,
         "event sequence", "quorix_events_newest_sequence_number", "quorix_battery_present"},
        // Four bytes: the count and nothing else. The zeroed rest is no volume.
        {"volume list shorter than its header",
         withFault(R"({"kind": "returnedLength", "value": 4, "opcode": "0x03010000", "times": -1})"), 0,
         "volume list: 4 bytes", "quorix_volume_info", "quorix_drives"},
        {"volume list holding fewer volumes than it counts",
         withFault(R"({"kind": "returnedLength", "value": 24, "opcode": "0x03010000", "times": -1})"), 0,
         "holds 1 of the 3 volumes", "quorix_volumes", "quorix_volume_info"},
        // The second entry names target 0 as the first does.
        {"volume list giving a target id twice",
         withFault(R"({"kind": "patch", "opcode": "0x03010000", "offset": 24, "bytes": "00", "times": -1})"),
         3, "volume list: inconsistent: target id 0 is listed more than once", "quorix_volumes", "quorix_volume_info"},
        // The first entry's sequence number is not that of volume 0's own record.
        {"volume list disagreeing with a volume's own record",
         withFault(R"({"kind": "patch", "opcode": "0x03010000", "offset": 10, "bytes": "0700", "times": -1})"), 3,
         "volume 0: the list says sequence number 7, its own record 1", "quorix_volumes", "quorix_volume_info"},
        // The second drive list entry names drive 10 as the first does.
        {"drive list giving a device id twice",
         withFault(R"({"kind": "patch", "opcode": "0x02010000", "offset": 32, "bytes": "0a00", "times": -1})"), 3,
         "drive list: inconsistent: device id 10 is listed more than once", "quorix_drives", "quorix_drive_info"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Result r = Run(k.scenario, {"export", "prometheus"});
        if (k.rc != 0) {
            EXPECT_EQ(r.rc, k.rc) << r.err;
        }
        // Applies to each case, including those whose exact code is left open.
        EXPECT_NE(r.rc, 0) << r.err;
        EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
        // A failed scrape must still give text the parser accepts, or monitoring would lose the
        // healthy part and the success flag with it.
        Metrics m = Parse(r.out);
        EXPECT_EQ(m.Value("quorix_scrape_success"), 0.0);
        const std::string c = m.ControllerOf("QX \"lab\" \\ R8");
        EXPECT_TRUE(m.Samples(k.missing, {{"controller", c}}).empty()) << k.missing;
        EXPECT_FALSE(m.Samples(k.present, {{"controller", c}}).empty()) << k.present;
        // The other controller is unaffected.
        EXPECT_FALSE(m.Samples("quorix_drives", {{"controller", m.ControllerOf("QX empty")}}).empty());
    }
    // What a contradiction concerns is left out, the rest is still written,
    // and no series is written twice.
    {
        // Rows are picked by position: 7 is the target id given twice, 9 the device id given
        // twice, and 2, further down, the drive list cut to one entry. A row inserted above them
        // shifts these numbers.
        Metrics m = Parse(Run(cases[7].scenario, {"export", "prometheus"}).out);
        const std::string c = m.ControllerOf("QX \"lab\" \\ R8");
        // The patch makes the second entry claim target 0 too, so neither entry can be believed
        // about it; volume 2 is not touched by the contradiction and stays.
        EXPECT_TRUE(m.Samples("quorix_volume_info", {{"controller", c}, {"volume", "0"}}).empty());
        EXPECT_EQ(m.Samples("quorix_volume_info", {{"controller", c}, {"volume", "2"}}).size(), 1u);
        // The failure is charged to the controller it happened on, while quorix_scrape_success
        // covers the whole run.
        EXPECT_EQ(m.Value("quorix_controller_scrape_success", {{"controller", c}}), 0.0);
        EXPECT_EQ(m.Value("quorix_controller_scrape_success", {{"controller", m.ControllerOf("QX empty")}}), 1.0);
        Metrics d = Parse(Run(cases[9].scenario, {"export", "prometheus"}).out);
        EXPECT_TRUE(d.Samples("quorix_drive_info", {{"drive", "10"}}).empty());
        EXPECT_TRUE(d.Samples("quorix_drive_info", {{"drive", "11"}}).empty()) << "the entry that names drive 10";
        // Drive 12 is the third entry, behind the two in conflict: reading goes on after them.
        EXPECT_EQ(d.Samples("quorix_drive_info", {{"drive", "12"}}).size(), 1u);
    }
    // Of two drives counted, the one that arrived is still shown.
    Result cut = Run(cases[2].scenario, {"export", "prometheus"});
    Metrics m = Parse(cut.out);
    // The 32 bytes returned are the header and one 24-byte entry. Drive 10 is in it; drive 11
    // would be the next, although the header still counts nine.
    EXPECT_EQ(m.Samples("quorix_drive_info", {{"drive", "10"}}).size(), 1u);
    EXPECT_TRUE(m.Samples("quorix_drive_info", {{"drive", "11"}}).empty());
    EXPECT_NE(cut.err.find("holds 1 of the 9 drives"), std::string::npos) << cut.err;
}

// What monitoring joins on and alerts on: the drive's firmware, address and
// name, each controller's own scrape success, each volume's host disk and
// its member drives against the drives its layout holds.
TEST_F(QxctlPrometheusE2E, IdentitiesHostDisksAndMembers) {
    // The first controller is complete and healthy, while the second refuses one command, so the
    // run fails as a whole and the first must still count as a success. The null member of volume
    // 1 is written as "missing", and the address and the name of drive 10 differ in their last
    // digits so that a mix-up shows.
    const std::string scenario = R"({"ports": [
      {"port": 0, "class": "hardware", "pci": {"bus": 5, "device": 0, "function": 0},
       "controller": {"productName": "QX join"},
       "population": {
         "drives": [
           {"deviceId": 10, "size": "100GiB", "state": "online", "revision": "F123", "serial": "SER10",
            "sasAddress": "0x5000C500AAAA0011", "wwn": "0x5000C500AAAA0010"},
           {"deviceId": 11, "size": "100GiB", "state": "online"},
           {"deviceId": 12, "size": "100GiB", "state": "online"},
           {"deviceId": 13, "size": "100GiB", "state": "online"},
           {"deviceId": 14, "size": "100GiB", "state": "online"}],
         "volumes": [
           {"targetId": 0, "raidLevel": 1, "drives": [10, 11], "name": "Boot"},
           {"targetId": 1, "raidLevel": 5, "drives": [12, 13, "missing"], "name": "Data"},
           {"targetId": 2, "raidLevel": 0, "drives": [14], "name": "Hidden", "hidden": true}]}},
      {"port": 1, "class": "hardware", "pci": {"bus": 9, "device": 0, "function": 0},
       "controller": {"productName": "QX refused"},
       "population": {"drives": [{"deviceId": 1, "size": "100GiB", "state": "online"}]},
       "faults": [{"kind": "firmwareStatus", "value": 2, "opcode": "0x02020000", "times": -1}]}]})";
    Result r = Run(scenario, {"export", "prometheus"});
    EXPECT_NE(r.rc, 0) << r.err;
    Metrics m = Parse(r.out);
    const std::string c = m.ControllerOf("QX join");
    const std::string bad = m.ControllerOf("QX refused");
    EXPECT_EQ(m.Value("quorix_scrape_success"), 0.0);
    EXPECT_EQ(m.Value("quorix_controller_scrape_success", {{"controller", c}}), 1.0);
    EXPECT_EQ(m.Value("quorix_controller_scrape_success", {{"controller", bad}}), 0.0);

    // The address keeps its 0x and the name takes the naa. form, both in lower case whatever the
    // scenario's spelling.
    EXPECT_EQ(m.Samples("quorix_drive_info", {{"controller", c}, {"drive", "10"}, {"firmware_version", "F123"},
                                              {"serial", "SER10"}, {"sas_address", "0x5000c500aaaa0011"},
                                              {"wwn", "naa.5000c500aaaa0010"}}).size(), 1u)
        << r.out;
    // Every drive_info sample has every label, so a family's label set is one.
    std::set<std::set<std::string>> labelSets;
    // Collects the label names of each sample as a set. One distinct set at the end means that
    // drives without a serial or a name still carry those labels; no samples at all would give 0
    // and fail too.
    for (const auto& s : m.Samples("quorix_drive_info")) {
        std::set<std::string> names;
        for (const auto& [k, v] : s["labels"].items()) names.insert(k);
        labelSets.insert(names);
    }
    EXPECT_EQ(labelSets.size(), 1u);

    EXPECT_EQ(m.Value("quorix_volume_members", {{"controller", c}, {"volume", "0"}}), 2.0);
    EXPECT_EQ(m.Value("quorix_volume_members_required", {{"controller", c}, {"volume", "0"}}), 2.0);
    // Its layout holds three drives and one is missing: 2 against 3 is the gap an alert can
    // compare.
    EXPECT_EQ(m.Value("quorix_volume_members", {{"controller", c}, {"volume", "1"}}), 2.0);
    EXPECT_EQ(m.Value("quorix_volume_members_required", {{"controller", c}, {"volume", "1"}}), 3.0);

    // The host disks are those disk list finds: the presented volumes in
    // target order from disk 0 on; the hidden volume has none.
    Result disks = Run(scenario, {"--json", "disk", "list"});
    // Host disks are taken from the tool's own listing of the same scenario, so the two commands
    // are held to the same numbering.
    json d = json::parse(disks.out)["data"]["disks"];
    // Counts the volumes really compared; a loop that skipped every disk would otherwise pass.
    size_t volumes = 0;
    for (const json& disk : d) {
        // dump() turns the JSON number into its digits, the form the label has.
        if (disk["kind"] != "volume" || disk["controller"].dump() != c) continue;
        ++volumes;
        const std::string n = disk["disk"].dump();
        EXPECT_EQ(m.Samples("quorix_volume_disk_info", {{"controller", c}, {"volume", disk["targetId"].dump()},
                                                        {"disk", n}, {"device", "PhysicalDrive" + n}}).size(), 1u)
            << disk.dump();
    }
    EXPECT_EQ(volumes, 2u) << disks.out;
    // With each listed volume matched above, a total of two rules out samples for anything the
    // listing does not show.
    EXPECT_EQ(m.Samples("quorix_volume_disk_info", {{"controller", c}}).size(), 2u);
    EXPECT_EQ(m.Samples("quorix_volume_disk_info", {{"volume", "0"}, {"disk", "0"}}).size(), 1u);
    EXPECT_EQ(m.Samples("quorix_volume_disk_info", {{"volume", "1"}, {"disk", "1"}}).size(), 1u);
    EXPECT_TRUE(m.Samples("quorix_volume_disk_info", {{"volume", "2"}}).empty());
}

// Every scenario the project ships and hostile ones written here: whatever
// the export reads, the Prometheus parser takes it and no series is there
// twice (prometheus_check.py names a series given twice as a problem).
TEST_F(QxctlPrometheusE2E, EveryScenarioGivesEachSeriesOnce) {
    std::vector<std::pair<std::string, std::string>> scenarios;
    for (const auto& e : fs::directory_iterator(fs::path(QXCTL_SOURCE_DIR) / "sim" / "scenarios"))
        if (e.path().extension() == ".json") scenarios.emplace_back(e.path().filename().string(), ReadFile(e.path()));
    // Guards against an empty or wrong directory, with which the shipped scenarios would go
    // unchecked.
    ASSERT_GE(scenarios.size(), 2u);
    // Inserts faults into the first port of the lab scenario, by the same anchor text as in the
    // test of partial scrapes.
    auto hostile = [](const std::string& faults) {
        std::string s = kLab;
        const std::string anchor = R"("events": {"firstSeq")";
        s.insert(s.find(anchor), R"("faults": [)" + faults + "], ");
        return s;
    };
    scenarios.emplace_back("lab", kLab);
    scenarios.emplace_back("short volume list",
                           hostile(R"({"kind": "returnedLength", "value": 4, "opcode": "0x03010000", "times": -1})"));
    // Offsets 24 and 40 are the second and third of the 16-byte entries, so all three volumes
    // claim target 0.
    scenarios.emplace_back("every volume entry names target 0",
                           hostile(R"({"kind": "patch", "opcode": "0x03010000", "offset": 24, "bytes": "00", "times": -1},
                                      {"kind": "patch", "opcode": "0x03010000", "offset": 40, "bytes": "00", "times": -1})"));
    // Offsets 32 and 56 are the second and third of the 24-byte entries; with the first, three
    // entries then claim drive 10.
    scenarios.emplace_back("every drive entry names drive 10",
                           hostile(R"({"kind": "patch", "opcode": "0x02010000", "offset": 32, "bytes": "0a00", "times": -1},
                                      {"kind": "patch", "opcode": "0x02010000", "offset": 56, "bytes": "0a00", "times": -1})"));
    // The count at offset 0 is raised to 2 and the second entry's id, at 152, set to 0x28 = 40,
    // the id of the one enclosure the lab has.
    scenarios.emplace_back("enclosure list giving its enclosure twice",
                           hostile(R"({"kind": "patch", "opcode": "0x09010000", "offset": 0, "bytes": "02", "times": -1},
                                      {"kind": "patch", "opcode": "0x09010000", "offset": 152, "bytes": "2800", "times": -1})"));
    for (const auto& [name, text] : scenarios) {
        SCOPED_TRACE(name);
        Result r = Run(text, {"export", "prometheus"});
        Metrics m = Parse(r.out);  // fails on any series given twice
        ASSERT_TRUE(m.Value("quorix_scrape_success").has_value()) << r.out;
        // No result is prescribed for a scenario; what must hold is that the flag in the text and
        // the exit code agree.
        EXPECT_EQ(*m.Value("quorix_scrape_success") == 1.0, r.rc == 0) << r.err;
    }
}

TEST_F(QxctlPrometheusE2E, RefusedInitialiseIsAFailedScrape) {
    // A scenario the simulator refuses: the library does not initialise.
    const std::string refused = R"({"ports": [{"port": 0, "class": "hardware", "population": {"drivs": []}}]})";
    Result r = Run(refused, {"export", "prometheus"});
    EXPECT_EQ(r.rc, 2) << r.err;
    EXPECT_NE(r.err.find("qxctl: initialise"), std::string::npos) << r.err;
    // Even with no library to ask, standard output carries a complete text that says the scrape
    // failed.
    Metrics m = Parse(r.out);
    EXPECT_EQ(m.Value("quorix_scrape_success"), 0.0);
    // The count is absent: a 0 would claim that the machine was looked at and has no controllers.
    EXPECT_FALSE(m.Value("quorix_controllers").has_value());

    // The textfile is replaced too: an old healthy file must not stay behind.
    const fs::path file = root_ / "out" / "quorix.prom";
    // Puts a healthy file in place first, so that the 0 read at the end can only come from the
    // failed run replacing it.
    ASSERT_EQ(Run(kLab, {"export", "prometheus", "--textfile", file.string()}).rc, 0);
    EXPECT_EQ(Parse(ReadFile(file)).Value("quorix_scrape_success"), 1.0);
    Result t = Run(refused, {"export", "prometheus", "--textfile", file.string()});
    EXPECT_EQ(t.rc, 2);
    EXPECT_EQ(Parse(ReadFile(file)).Value("quorix_scrape_success"), 0.0);
}

TEST_F(QxctlPrometheusE2E, TextfileIsWrittenWhole) {
    const fs::path dir = root_ / "out";
    const fs::path file = dir / "quorix.prom";
    // An earlier file stands at the target, so the run must replace it and not merely create it;
    // the appended or kept text "old" would not pass the parser's checks unnoticed.
    std::ofstream(file) << "old\n";
    Result r = Run(kLab, {"export", "prometheus", "--textfile", file.string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    // With --textfile the metrics go to the file alone.
    EXPECT_TRUE(r.out.empty()) << r.out;
    const std::string text = ReadFile(file);
    Metrics m = Parse(text);
    EXPECT_EQ(m.Value("quorix_scrape_success"), 1.0);
    EXPECT_EQ(m.Value("quorix_controllers"), 2.0);
    // Readable by a collector running as another user; no temporary left.
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Read and write for the owner, read for everyone else: what 0666 leaves under the umask 022
    // that Command sets.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"quorix.prom"});

    // A reader polling the file while exports replace it sees only whole
    // files: each has as many lines as the first, ending with its last one.
    const auto lines = std::count(text.begin(), text.end(), '\n');
    // A marker file the shell creates after the last export; the reading loop below ends on it.
    const fs::path done = root_ / "done";
    // Command is evaluated once, so system.json is written before the loop starts and does not
    // change under the running exports. Any export that fails leaves the file "failed", because
    // the exit codes inside the loop are otherwise lost.
    const std::string loop = "for i in $(seq 15); do " + Command(kLab, {"export", "prometheus", "--textfile",
                                                                          file.string()}) +
                             " || echo failed >" + Quote((root_ / "failed").string()) + "; done; touch " +
                             Quote(done.string());
    // popen returns at once and the shell works beside this process, which gives the overlap of
    // reading and replacing that the test needs.
    FILE* writer = ::popen((loop + " >/dev/null 2>&1").c_str(), "r");
    ASSERT_NE(writer, nullptr);
    int reads = 0;
    while (!fs::exists(done)) {
        const std::string seen = ReadFile(file);
        ++reads;
        // Compares line counts and not the text, since values such as the scrape duration differ
        // from one export to the next. A file caught empty or half written has fewer lines.
        ASSERT_EQ(std::count(seen.begin(), seen.end(), '\n'), lines) << "after " << reads << " reads:\n" << seen;
        // Comes after the count: equal to a healthy file's, it also proves that seen is not empty,
        // as back() requires. The last character shows that the final line is whole.
        ASSERT_EQ(seen.back(), '\n');
    }
    ::pclose(writer);
    // Checked after pclose, which waits for the shell, so every export has finished by now.
    EXPECT_FALSE(fs::exists(root_ / "failed"));
    EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"quorix.prom"});
}

TEST_F(QxctlPrometheusE2E, UnwritableTargetFailsWithAMessage) {
    // A regular file to be used as a parent directory; together with the empty "adir" it is also
    // the whole content the directory must have afterwards.
    std::ofstream(root_ / "out" / "plain") << "x";
    fs::create_directories(root_ / "out" / "adir");
    struct Case {
        const char* what;
        fs::path target;
        const char* reason;
    } cases[] = {
        {"missing directory", root_ / "out" / "missing" / "quorix.prom", "No such file or directory"},
        {"parent is a file", root_ / "out" / "plain" / "quorix.prom", "Not a directory"},
        {"target is a directory", root_ / "out" / "adir", "it is a directory; nothing was replaced"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Result r = Run(kLab, {"export", "prometheus", "--textfile", k.target.string()});
        // 4 is the exit code for output that cannot be written, the same as for standard output
        // further down.
        EXPECT_EQ(r.rc, 4);
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_NE(r.err.find("qxctl: cannot write '" + k.target.string() + "': " + k.reason), std::string::npos)
            << r.err;
        // Nothing is left behind, and what stood there still does.
        std::vector<std::string> files = FilesIn(root_ / "out");
        std::sort(files.begin(), files.end());
        // Sorted first. An exact list shows a leftover temporary file as well as a "missing"
        // directory created on the way.
        EXPECT_EQ(files, (std::vector<std::string>{"adir", "plain"}));
        EXPECT_TRUE(fs::is_empty(root_ / "out" / "adir"));
    }
}

// Run from root's cron, a mistyped --textfile must not turn a device node,
// a FIFO or a link into a regular file: each is refused, named, and left as
// it was, and no temporary file stays behind.
TEST_F(QxctlPrometheusE2E, TextfileReplacesOnlyARegularFile) {
    const fs::path dir = root_ / "out";
    const fs::path real = dir / "real.prom";
    std::ofstream(real) << "kept\n";
    const fs::path link = dir / "link.prom";
    fs::create_symlink(real, link);
    const fs::path dangling = dir / "dangling.prom";
    // Points at a name that does not exist. A check that follows links would take the target for a
    // new file; the link itself has to be looked at.
    fs::create_symlink(dir / "nothing-here", dangling);
    const fs::path fifo = dir / "fifo.prom";
    // Opening a FIFO for writing waits for a reader, so a tool that opened it before looking at
    // its type could hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const fs::path sock = dir / "sock.prom";
    const int sfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sfd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a fixed array. The strict comparison leaves room for the terminating NUL that
    // strcpy writes, and a long temporary directory fails here with a clear message.
    ASSERT_LT(sock.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock.c_str());
    // bind is what creates the socket's name in the directory; nothing listens on it.
    ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A device node of our own where we may make one (as root); otherwise
    // /dev/null itself, which a process without root could not replace
    // anyway.
    fs::path device = dir / "null.prom";
    // Major 1, minor 3 is the null device on Linux. Creating a node needs privileges, so failure
    // is expected for ordinary users and selects the fallback.
    if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) device = "/dev/null";
    struct stat devBefore{};
    ASSERT_EQ(::lstat(device.c_str(), &devBefore), 0);

    struct Case {
        fs::path target;
        const char* kind;
    } cases[] = {{link, "a symbolic link"},
                 {dangling, "a symbolic link"},
                 {fifo, "a FIFO"},
                 {sock, "a socket"},
                 {device, "a character device"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target.string());
        struct stat before{};
        // lstat, here and after the run, so that a link is compared as itself and not as the file
        // it points to.
        ASSERT_EQ(::lstat(k.target.c_str(), &before), 0);
        Result r = Run(kLab, {"export", "prometheus", "--textfile", k.target.string()});
        EXPECT_EQ(r.rc, 4);
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_NE(r.err.find("qxctl: cannot write '" + k.target.string() + "': it is " + k.kind +
                             ", not a regular file; nothing was replaced"),
                  std::string::npos)
            << r.err;
        struct stat after{};
        ASSERT_EQ(::lstat(k.target.c_str(), &after), 0);
        // The mode includes the file type. A replaced object would also have another inode, and
        // the device number shows that a node still stands for the same device.
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_rdev, before.st_rdev);
    }
    ::close(sfd);
    // The links were neither replaced nor followed: the link still points to its file and that
    // file has its old text.
    EXPECT_EQ(fs::read_symlink(link), real);
    EXPECT_EQ(ReadFile(real), "kept\n");
    std::vector<std::string> files = FilesIn(dir);
    std::sort(files.begin(), files.end());
    std::vector<std::string> want = {"dangling.prom", "fifo.prom", "link.prom", "real.prom", "sock.prom"};
    // Expected when the node was created here and not when /dev/null was used. Index 3 keeps the
    // list sorted, between link.prom and real.prom.
    if (device.parent_path() == dir) want.insert(want.begin() + 3, "null.prom");
    EXPECT_EQ(files, want) << "a temporary file stayed behind";

    // A regular file is still replaced, through the same path.
    Result ok = Run(kLab, {"export", "prometheus", "--textfile", real.string()});
    EXPECT_EQ(ok.rc, 0) << ok.err;
    EXPECT_EQ(Parse(ReadFile(real)).Value("quorix_scrape_success"), 1.0);
}

// A reader that leaves early: the export ends with exit 4 (not SIGPIPE) and
// the library's clean-up is still sent (the debug log shows its entry line).
TEST_F(QxctlPrometheusE2E, AClosedPipeIsAWriteFailureAfterTheCleanUp) {
    fs::create_directories(root_ / "log");
    // The debug settings go into the private system directory that Command passes on; they must be
    // there before the tool starts, because the log they ask for is the evidence at the end.
    std::ofstream(root_ / "sys" / "quorixconf.ini") << "DEBUGLEVEL=1\nDEBUGDIR=" << (root_ / "log").string() << "\n";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // nobody reads: the first write meets a closed pipe
    // Standard output is joined to the write end by its descriptor number, which the child
    // inherits. Shell is not used, since it would put its own reader behind the output.
    const std::string cmd = Command(kLab, {"export", "prometheus"}) + " >&" + std::to_string(fds[1]) + " 2>" +
                            Quote((root_ / "stderr.txt").string());
    const int status = std::system(cmd.c_str());
    ::close(fds[1]);
    // A death by SIGPIPE can show up in two ways: as a signal here, or as exit code 128 + 13 = 141
    // when a shell stands in between, which the next check refuses.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 4);
    const std::string err = ReadFile(root_ / "stderr.txt");
    EXPECT_NE(err.find("qxctl: cannot write to standard output"), std::string::npos) << err;
    // First and last occurrence are the same, so the message is printed once although several
    // writes may have failed.
    EXPECT_EQ(err.find("cannot write to standard output"), err.rfind("cannot write to standard output")) << err;
    const std::string log = ReadFile(root_ / "log" / "quorixdebug.txt");
    // The clean-up command must still reach the library after the write error; an early exit would
    // leave this line out of the log.
    EXPECT_NE(log.find("Entry cmdType = 0x0, cmd = 0x9"), std::string::npos) << "no clean-up in the log";
}

TEST_F(QxctlPrometheusE2E, OutputFailuresAndMisuse) {
    // Every write to /dev/full fails as if the disk were full, which reaches the same error by
    // another way than a closed pipe.
    Result full = Run(kLab, {"export", "prometheus"}, " >/dev/full");
    EXPECT_EQ(full.rc, 4);
    EXPECT_NE(full.err.find("cannot write to standard output"), std::string::npos) << full.err;

    Result json = Run(kLab, {"--json", "export", "prometheus"});
    // Misuse of the options has a code of its own, apart from the 4 of a failed write.
    EXPECT_EQ(json.rc, 1);
    EXPECT_NE(json.err.find("--json does not apply"), std::string::npos) << json.err;
}

}  // namespace

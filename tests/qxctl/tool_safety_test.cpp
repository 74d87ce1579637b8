// The tool as a script relies on it: arguments, files it reads, answers cut
// short, output that cannot be written, versions, flash and confirmations,
// run in this process against the library and its simulated system.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "cli.h"
#include "commands.h"
#include "quorix/quorix.h"
#include "qxsim/scenario.h"
#include "support/library_fixture.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Two controllers; board A has drives 4 and 5 in slots 0 and 1 of enclosure
// 200 and drive 6 outside any enclosure.
constexpr const char* kSystem = R"({"ports": [
  {"port": 0, "class": "hardware",
   "controller": {"productName": "QX-TEST board A", "firmwareVersion": "7.30.0-0007"},
   "population": {
     "enclosures": [{"deviceId": 200, "slots": 4}],
     "drives": [{"deviceId": 4, "size": "100GiB", "state": "online", "enclosure": 200, "slot": 0},
                {"deviceId": 5, "size": "100GiB", "state": "online", "enclosure": 200, "slot": 1},
                {"deviceId": 6, "size": "100GiB"}]}},
  {"port": 1, "class": "hardware",
   "controller": {"productName": "QX-TEST board B", "firmwareVersion": "7.31.0-0001"}}]})";

// What one run of the tool left behind. The tests below expect 1 for arguments the tool cannot
// use, 2 when the library refuses, 3 when the firmware reports a failure or its answer is cut
// short, 4 when a file cannot be read or the output cannot be written, and 5 when a confirmation
// is not given.
struct Result {
    int rc = -1;
    std::string out, err;
    std::vector<std::pair<int, int>> sent;  // (cmdType, cmd) of every packet
    // Parsing with exceptions turned off gives a discarded value for bad text, so the failure is
    // reported together with the output instead of ending the test in a parse error. The check is
    // not fatal: the caller still gets the value back.
    json Json() const {
        json j = json::parse(out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "not JSON: " << out;
        return j;
    }
    // Tests use this to show that a flash packet was sent exactly once or not at all, whatever
    // other packets the tool needed on the way.
    size_t Count(int type, int cmd) const {
        size_t n = 0;
        // The comparison yields a bool, which adds 1 for a matching packet and 0 otherwise.
        for (const auto& s : sent) n += s.first == type && s.second == cmd;
        return n;
    }
};

// Runs the tool inside the test process: Load puts a scenario into the base fixture's simulated
// system, and Run then drives the whole command line against it while recording packets. A test
// may call Load again to replace the system and may call Run several times.
class QxctlTool : public qxtest::LibraryTest {
protected:
    // The base fixture is set up first, because Load works on its sim_. Each test therefore starts
    // from kSystem unless it loads something else.
    void SetUp() override {
        LibraryTest::SetUp();
        Load(kSystem);
    }
    // The assertion leaves only this function when the scenario does not parse; the calling test
    // goes on, with the parser's message in the failure.
    void Load(const std::string& scenario) {
        std::string error;
        ASSERT_TRUE(qx::sim::LoadScenarioText(*sim_, scenario, "test.json", &error)) << error;
    }

    // Everything about a run apart from its arguments. The defaults describe a run from a script:
    // empty input, no terminal on either side, output kept in a string and no hook called.
    struct Options {
        std::string input;
        bool inTerminal = false;
        bool errTerminal = false;
        // When this is set, the tool's output goes there and Result::out stays empty. The stream
        // is not owned and has to outlive the call to Run.
        std::ostream* out = nullptr;  // a stream of the test's own instead of a string
        // Runs before each packet reaches the library.
        std::function<void(QX_CMD_PACKET*)> before;
        // Runs on each packet the library answered, to damage the answer.
        std::function<void(QX_CMD_PACKET*)> after;
    };

    Result Run(std::vector<std::string> args) { return Run(std::move(args), Options{}); }
    // The arguments are taken by value because the program name is put in front of them, as the
    // first element of a real argument vector.
    Result Run(std::vector<std::string> args, const Options& o) {
        // This has to come before argv is filled: inserting moves the strings, and pointers taken
        // earlier would no longer be valid.
        args.insert(args.begin(), "qxctl");
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        std::ostringstream out, err;
        std::istringstream in(o.input);
        qxctl::Io io{o.out ? *o.out : out, err, in, o.inTerminal, o.errTerminal};
        Result r;
        // Stands between the tool and the library. It refers to the local result and to the
        // options, so it is usable only during this call. The tool gets the library's own status
        // back, even when a hook has changed the packet's data.
        auto entry = [&](QX_CMD_PACKET* p) {
            // Recorded before the hooks and the library see the packet, so a refused command is
            // counted too, under the numbers the tool gave it.
            r.sent.emplace_back(p->cmdType, p->cmd);
            if (o.before) o.before(p);
            const uint32_t status = ProcessLibCommand(p);
            // A failed command is left alone: the hook is meant for data the library has filled
            // in, and it may read buffers behind the packet.
            if (o.after && status == QX_SUCCESS) o.after(p);
            return status;
        };
        r.rc = qxctl::RunQxctl(static_cast<int>(argv.size()), argv.data(), io, entry);
        r.out = out.str();
        r.err = err.str();
        // Each run is a process of its own in real use.
        qx::QX_ResetLibraryStateForTests();
        return r;
    }

    // Standard input is a terminal that answers `input`.
    static Options Asked(const std::string& input) {
        // Standard error stays a non-terminal, so a run that asks a question still prints no
        // progress messages.
        Options o;
        o.input = input;
        o.inTerminal = true;
        return o;
    }

    fs::path File(const std::string& name, const std::string& content) {
        fs::path p = dir_ / name;
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the path is handed out. Binary mode keeps the size exact, which the image size
        // tests depend on.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

// ---- numeric arguments -----------------------------------------------------------------------

TEST_F(QxctlTool, NumbersAreDecimalOrHexAndAnythingElseIsAUsageError) {
    // A minus sign is judged by the argument's range. A controller number cannot be negative, so
    // '-1' is refused for its sign, while --class reaches down to -2 and '-3' is refused for its
    // range. The limits are tested one past the end: 256 where 255 is the largest, 65536 where it
    // is 65535. The row with 08 proves that the number was accepted, because the run gets as far
    // as the image file and fails there with 4.
    struct Case {
        std::vector<std::string> args;
        int rc;
        const char* err;  // in the message; for rc 0, in the output
    } cases[] = {
        // A leading zero is decimal: 010 is ten, not eight.
        {{"ctrl", "show", "010"}, 2, "controller 10: controller information: QX_ERR_INVALID_CTRL"},
        {{"ctrl", "show", "01"}, 0, "QX-TEST board B"},
        {{"ctrl", "show", "0x1"}, 0, "QX-TEST board B"},
        {{"ctrl", "show", "0X01"}, 0, "QX-TEST board B"},
        {{"ctrl", "show", ""}, 1, "qxctl: ctrl: an empty value is not a number"},
        {{"ctrl", "show", "-1"}, 1, "qxctl: ctrl: '-1' has a sign"},
        {{"ctrl", "show", "+1"}, 1, "qxctl: ctrl: '+1' has a sign"},
        {{"ctrl", "show", "1.0"}, 1, "qxctl: ctrl: '1.0' is not a whole number"},
        {{"ctrl", "show", "1e3"}, 1, "qxctl: ctrl: '1e3' is not a whole number"},
        {{"ctrl", "show", "1x"}, 1, "qxctl: ctrl: '1x' is not a number"},
        {{"ctrl", "show", " 1"}, 1, "qxctl: ctrl: ' 1' is not a number"},
        {{"ctrl", "show", "0x"}, 1, "qxctl: ctrl: '0x' is not a number"},
        {{"ctrl", "show", "0b1"}, 1, "qxctl: ctrl: '0b1' is not a number"},
        {{"ctrl", "show", "4294967296"}, 1, "qxctl: ctrl: '4294967296' is out of range (0 to 4294967295)"},
        {{"ctrl", "show", "99999999999999999999999"}, 1, "is out of range"},
        {{"volume", "show", "0", "256"}, 1, "qxctl: targetId: '256' is out of range (0 to 255)"},
        {{"volume", "show", "0", "0x100"}, 1, "qxctl: targetId: '0x100' is out of range (0 to 255)"},
        {{"events", "log", "0", "--class", "-3"}, 1, "qxctl: --class: '-3' is out of range (-2 to 4)"},
        {{"events", "log", "0", "--class", "+1"}, 1, "qxctl: --class: '+1': write the number without '+'"},
        {{"flash", "0", "x.img", "--option", "08", "--yes"}, 4, "firmware image 'x.img'"},  // 08 parses
        {{"flash", "0", "x.img", "--option", "256"}, 1, "qxctl: --option: '256' is out of range (0 to 255)"},
        {{"drive", "show", "0", "65536"}, 1, "qxctl: deviceId: '65536' is out of range (0 to 65535)"},
        // Arguments that contradict each other are usage errors too.
        {{"events", "log", "0", "--from", "1", "--newest", "2"}, 1, "qxctl: --from excludes --newest"},
        {{"events", "watch", "0", "1", "0"}, 1, "qxctl: ctrl: controller 0 is named twice"},
        {{"events", "watch", "--count", "0"}, 1, "qxctl: --count: '0' is out of range"},
    };
    for (const auto& c : cases) {
        // Brackets around each argument make an empty one or a leading space visible in a failure,
        // as in [ctrl][show][ 1].
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "]";
        Result r = Run(c.args);
        EXPECT_EQ(r.rc, c.rc) << label << ": " << r.err;
        EXPECT_NE((c.rc == 0 ? r.out : r.err).find(c.err), std::string::npos) << label << ": " << r.err << r.out;
        // A usage error is found before the library is asked anything.
        if (c.rc == 1) {
            EXPECT_TRUE(r.sent.empty()) << label;
            // Usage errors end with a pointer to the help text; this is checked for exit code 1
            // only.
            EXPECT_NE(r.err.find("Run with --help"), std::string::npos) << label;
        }
    }
}

// Every numeric argument of every command, whoever added it, goes through
// the same checked parser: junk in any of them is named by it.
TEST_F(QxctlTool, EveryNumericArgumentOfEveryCommandIsChecked) {
    // The command tree is built here just to be inspected; nothing is parsed with it. The leaves
    // keep plain pointers into it, so it has to stay alive until the loop below is done.
    CLI::App app{"qxctl"};
    qxctl::Action action;
    qxctl::AddCommandGroups(app, action);
    struct Leaf {
        std::vector<std::string> path;
        const CLI::App* app;
    };
    std::vector<Leaf> leaves;
    // A std::function, because the lambda calls itself by name to go down the tree.
    std::function<void(const CLI::App*, std::vector<std::string>)> walk = [&](const CLI::App* a,
                                                                               std::vector<std::string> path) {
        // The filter accepts everything. Without a filter, CLI11 returns the subcommands that were
        // parsed, which would be none here.
        auto subs = a->get_subcommands([](const CLI::App*) { return true; });
        // Only a command without subcommands can be run by itself. The path test keeps the bare
        // program from counting as a command if nothing were registered.
        if (subs.empty() && !path.empty()) leaves.push_back({path, a});
        for (const CLI::App* s : subs) {
            auto p = path;
            p.push_back(s->get_name());
            walk(s, p);
        }
    };
    walk(&app, {});
    ASSERT_FALSE(leaves.empty());
    size_t checked = 0;
    for (const Leaf& leaf : leaves) {
        // Flags take no value, so their largest item count is 0 and they drop out here.
        auto options = leaf.app->get_options([](const CLI::Option* o) { return o->get_items_expected_max() > 0; });
        for (const CLI::Option* target : options) {
            const std::string type = target->get_type_name();
            // The type name shown in the help tells which arguments are numbers; the last of the
            // three is a drive given by ID or by enclosure and slot. An argument with another type
            // name is passed over.
            if (type != "INT" && type != "UINT" && type != "ID|ENCL:SLOT") continue;
            std::vector<std::string> args = leaf.path;
            // Every other required argument gets a value that parses; the
            // one under test gets junk.
            for (const CLI::Option* o : options) {
                // Optional arguments other than the one under test are left out, so a complaint
                // can only come from the junk value. For a command with two required numbers,
                // testing the second one gives '1 7junk'.
                if (o != target && !o->get_required()) continue;
                const std::string value = o == target ? "7junk" : "1";
                // A positional argument is given by its value alone, an option by its name
                // followed by the value.
                if (!o->get_positional()) args.push_back(o->get_name());
                args.push_back(value);
            }
            Result r = Run(args);
            std::string label;
            for (const auto& a : args) label += " " + a;
            EXPECT_EQ(r.rc, 1) << label << ": " << r.err;
            EXPECT_NE(r.err.find("'7junk' is not a number (decimal, or hexadecimal after 0x)"), std::string::npos)
                << label << ": " << r.err;
            EXPECT_TRUE(r.sent.empty()) << label;
            ++checked;
        }
    }
    // Guards the test itself: if the type names changed, the loop would skip every argument and
    // the test would pass without having checked anything.
    EXPECT_GT(checked, 0u);
}

// A drive can be given as its device ID or as ENCL:SLOT, which the tool looks up in the
// controller's drive list. Both parts take decimal or hexadecimal, so 0xC8:0 is enclosure 200,
// slot 0, and finds drive 4. The text is split at the first colon: 200:1:2 leaves '1:2' as the
// slot, which is not a number. An unoccupied slot is an argument error with exit code 1, although
// it takes the controller's answer to find out; for that reason this test does not ask for an
// empty packet list.
TEST_F(QxctlTool, DrivesCanBeNamedByEnclosureAndSlot) {
    struct Case {
        std::vector<std::string> args;
        int rc;
        const char* text;
    } cases[] = {
        {{"--json", "drive", "show", "0", "200:1"}, 0, "\"deviceId\": 5"},
        {{"--json", "drive", "show", "0", "0xC8:0"}, 0, "\"deviceId\": 4"},
        {{"--json", "drive", "show", "0", "5"}, 0, "\"deviceId\": 5"},
        {{"--json", "drive", "ops", "0", "200:0"}, 0, "\"deviceId\": 4"},
        {{"drive", "show", "0", "200:3"}, 1, "qxctl: deviceId: controller 0 lists no drive in enclosure 200 slot 3"},
        {{"drive", "show", "0", "201:0"}, 1, "lists no drive in enclosure 201 slot 0"},
        {{"drive", "show", "0", "200:"}, 1, "qxctl: deviceId (slot): an empty value is not a number"},
        {{"drive", "show", "0", ":1"}, 1, "qxctl: deviceId (enclosure): an empty value is not a number"},
        {{"drive", "show", "0", "200:256"}, 1, "qxctl: deviceId (slot): '256' is out of range (0 to 255)"},
        {{"drive", "show", "0", "65535:0"}, 1, "'65535' is out of range (0 to 65534)"},
        {{"drive", "show", "0", "200:1:2"}, 1, "qxctl: deviceId (slot): '1:2' is not a number"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += " " + a;
        Result r = Run(c.args);
        EXPECT_EQ(r.rc, c.rc) << label << ": " << r.err;
        EXPECT_NE((c.rc == 0 ? r.out : r.err).find(c.text), std::string::npos) << label << ": " << r.err << r.out;
    }
}

// ---- files -------------------------------------------------------------------------------------

// Only regular files below the cap are read, by the tool and by the
// simulator's loader (the one QUORIX_SIM_SCENARIO names for any program).
TEST_F(QxctlTool, ScenarioFilesAndImagesMustBeRegularFilesBelowTheirCap) {
    // Opening a FIFO for reading normally blocks until a writer appears, and this one has no
    // writer. A reader that did not look at the file type first would hang the test instead of
    // failing it.
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path big = dir_ / "big.json";
    { std::ofstream(big, std::ios::binary); }
    // One byte over the cap: 16 << 20 is 16777216, so the file has 16777217 bytes. Resizing sets
    // the length without writing the content; the empty file has to exist before that.
    fs::resize_file(big, (16u << 20) + 1);
    const fs::path hugeImage = dir_ / "huge.img";
    { std::ofstream(hugeImage, std::ios::binary); }
    // The cap for firmware images is four times as large: 64 << 20 is 67108864, and this file is
    // one byte longer.
    fs::resize_file(hugeImage, (64u << 20) + 1);
    // The device row needs a check of the file type, not just of the size, because /dev/zero has
    // no end to read to.
    struct Case {
        std::string path;
        const char* reason;
    } cases[] = {
        {"/dev/zero", "it is a character device, not a regular file"},
        {fifo.string(), "it is a FIFO, not a regular file"},
        {dir_.string(), "it is a directory"},
        {big.string(), "it is 16777217 bytes, more than the 16777216 allowed"},
    };
    for (const auto& c : cases) {
        Result r = Run({"--json", "--scenario", c.path, "ctrl", "list"});
        EXPECT_EQ(r.rc, 4) << c.path;
        EXPECT_NE(r.err.find("qxctl: cannot read scenario file '" + c.path + "': " + c.reason), std::string::npos)
            << r.err;
        // With --json, a failed run still prints a JSON document, and the exit code in it agrees
        // with the one of the process.
        EXPECT_EQ(r.Json()["error"]["exitCode"], 4);
        EXPECT_TRUE(r.sent.empty()) << c.path;

        // The loader is called directly on a system of its own, so the fixture's system keeps its
        // scenario for the runs that follow.
        qx::sim::System sys;
        std::string error;
        EXPECT_FALSE(qx::sim::LoadScenarioFile(sys, c.path, &error)) << c.path;
        EXPECT_NE(error.find(c.path + ": cannot read the scenario file"), std::string::npos) << error;
    }
    // The counterpart to the failures above: an ordinary file with a valid scenario loads, so the
    // loader does not simply refuse everything.
    std::string error;
    qx::sim::System sys;
    EXPECT_TRUE(qx::sim::LoadScenarioFile(sys, File("ok.json", kSystem).string(), &error)) << error;

    struct Image {
        std::string path;
        const char* reason;
    } images[] = {
        {"/dev/zero", "it is a character device, not a regular file"},
        {fifo.string(), "it is a FIFO, not a regular file"},
        {hugeImage.string(), "it is 67108865 bytes, more than the 67108864 allowed"},
    };
    // --yes takes the confirmation out of the way, so the unreadable image is what stops the run.
    // Other packets may have been sent by then; what must not appear is the flash command.
    for (const auto& i : images) {
        Result r = Run({"flash", "0", i.path, "--yes"});
        EXPECT_EQ(r.rc, 4) << i.path;
        EXPECT_NE(r.err.find("qxctl: cannot read firmware image '" + i.path + "': " + i.reason), std::string::npos)
            << r.err;
        EXPECT_EQ(r.Count(QX_CTRL_CMD_TYPE, QX_CTRL_FLASH_FW), 0u) << i.path;
    }
}

// ---- answers cut short -----------------------------------------------------------------------

TEST_F(QxctlTool, ADriveListShorterThanItsHeaderIsAnErrorNotAnEmptyList) {
    // Each length is below the 8-byte header, from nothing at all to one byte short of it.
    for (int returned : {0, 4, 7}) {
        // The fault shortens the answer to the drive list. It has to stay in force for both runs
        // below, since each of them asks for the list.
        Load(std::string(R"({"ports": [{"port": 0, "class": "hardware",
          "population": {"drives": [{"deviceId": 1, "size": 1000000}]},
          "faults": [{"kind": "returnedLength", "value": )") +
             std::to_string(returned) + R"(, "opcode": "0x02010000", "times": -1}]}]})");
        Result r = Run({"--json", "drive", "list", "0"});
        EXPECT_EQ(r.rc, 3) << returned << ": " << r.err;
        EXPECT_NE(r.err.find("drive list: the firmware returned " + std::to_string(returned) +
                             " bytes, shorter than the list's 8-byte header"),
                  std::string::npos)
            << r.err;
        // Without a data member, a script cannot take the failure for a controller that has no
        // drives.
        EXPECT_FALSE(r.Json().contains("data")) << r.out;
        // Looking up a slot needs the same list. The result has to be the firmware error 3, not
        // the 1 that means the slot is empty.
        Result slot = Run({"drive", "show", "0", "1:1"});
        EXPECT_EQ(slot.rc, 3) << slot.err;
    }
}

// The records are damaged after the library has answered: the counts in them are raised while the
// buffers keep their size. The tool has to limit itself to what the buffer holds, still report
// that part, mark it as truncated and exit with 3.
TEST_F(QxctlTool, EnclosureRecordsThatClaimMoreThanTheyHoldAreMarkedTruncated) {
    // Writes a 32-bit value in little-endian order, lowest byte first, whatever the byte order of
    // the host. The caller makes sure that four bytes fit at the offset.
    auto put32 = [](QX_CMD_PACKET* p, size_t at, uint32_t v) {
        auto* b = static_cast<uint8_t*>(p->pData);
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    Options o;
    // The order of the conditions matters: the data may be read as a direct command request only
    // once the packet's type and command have shown that it is one.
    o.after = [&](QX_CMD_PACKET* p) {
        // Enclosure list (direct command 0x09010000): count at byte 0, 32 entries fit.
        if (p->cmdType == QX_PASSTHRU_CMD_TYPE && p->cmd == QX_PT_DCMD &&
            static_cast<QX_DCMD_REQUEST*>(p->pData)->opcode == QX_OP_ENCL_LIST) {
            // The list sits one level further down than in an ordinary packet: the packet points
            // to the request, and the request points to the list. put32 writes to the packet's own
            // data and so does not fit here. The count 300 is 0x12C, stored as 2C 01 00 00.
            auto* req = static_cast<QX_DCMD_REQUEST*>(p->pData);
            auto* b = static_cast<uint8_t*>(req->pData);
            for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(300u >> (8 * i));
        }
        // Compact status (enclosure command 1), second call: the slot count at
        // byte 4 claims far more elements than the record's size holds.
        if (p->cmdType == QX_ENCL_CMD_TYPE && p->cmd == QX_ENCL_GET_STATUS && p->dataSize > 28)
            put32(p, 4, 0xFFFFFFFFu);
    };
    // One listing meets both damaged records, because it also asks for the status of each
    // enclosure it found.
    Result list = Run({"--json", "enclosure", "list", "0"}, o);
    EXPECT_EQ(list.rc, 3) << list.err;
    EXPECT_NE(list.err.find("enclosure list: truncated: the record claims 300 entries"), std::string::npos) << list.err;
    EXPECT_NE(list.err.find("enclosure 200: status: truncated: the record claims 4294967"), std::string::npos)
        << list.err;
    const json lj = list.Json();
    EXPECT_EQ(lj["data"]["truncated"], true) << list.out;
    // Fatal on purpose: the next line takes the first element, and indexing an empty constant
    // array is undefined.
    ASSERT_FALSE(lj["data"]["enclosures"].empty()) << list.out;
    EXPECT_EQ(lj["data"]["enclosures"][0]["truncated"], true) << list.out;

    // The text report for a single enclosure follows the same rule: an error and exit code 3, but
    // what could be read is printed all the same.
    Result show = Run({"enclosure", "show", "0", "200"}, o);
    EXPECT_EQ(show.rc, 3) << show.err;
    EXPECT_NE(show.err.find("truncated"), std::string::npos) << show.err;
    EXPECT_FALSE(show.out.empty());
}

// ---- output ------------------------------------------------------------------------------------

class FailingBuf : public std::streambuf {
protected:
    // No buffer is ever set, so single characters end up here and longer runs in xsputn. Both
    // report that nothing was written, which makes the stream go bad, as it would on a full disk.
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// Covers a text report, a JSON report and the two outputs that come from options instead of a
// command. A script that saw exit code 0 would take the missing report for a complete one.
TEST_F(QxctlTool, AReportThatCannotBeWrittenFailsTheRun) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ctrl", "list"}, {"--json", "ctrl", "list"}, {"--version"}, {"--help"}}) {
        FailingBuf buf;
        std::ostream out(&buf);
        Options o;
        o.out = &out;
        Result r = Run(args, o);
        EXPECT_EQ(r.rc, 4) << args.back();
        EXPECT_NE(r.err.find("qxctl: cannot write to standard output"), std::string::npos) << r.err;
    }
}

// ---- versions and a refused initialise ----------------------------------------------------

TEST_F(QxctlTool, VersionsWithoutAControllerAndWithARefusedInitialise) {
    // The option --version and the command version differ. The option asks for a single record and
    // gets by without initialising; the command initialises, and has to cope when that is refused.
    Result v = Run({"--version"});
    ASSERT_EQ(v.rc, 0) << v.err;
    EXPECT_EQ(v.out, std::string("qxctl ") + QXCTL_VERSION + "\nlibrary 07.3806.0100.0000\n");
    // Only the version record, which needs no initialise, is asked for.
    ASSERT_EQ(v.sent.size(), 1u);
    // The braces turn both constants into int, so that the pair has the same type as the recorded
    // ones.
    EXPECT_EQ(v.sent[0], std::make_pair(int{QX_SYSTEM_CMD_TYPE}, int{QX_SYS_GET_LIB_VERSION}));
    json vj = Run({"--json", "--version"}).Json();
    EXPECT_EQ(vj["toolVersion"], QXCTL_VERSION);
    EXPECT_EQ(vj["data"]["libraryVersion"], "07.3806.0100.0000");

    // The only port of this system cannot be opened, so initialising the library fails with access
    // denied.
    Load(R"({"ports": [{"port": 0, "openError": "access-denied"}]})");
    Result version = Run({"version"});
    // A refused initialise is no failure for this command: what is known goes to standard output,
    // the reason goes to standard error as a note, and the exit code stays 0.
    EXPECT_EQ(version.rc, 0) << version.err;
    EXPECT_NE(version.out.find("Library version: 07.3806.0100.0000"), std::string::npos) << version.out;
    EXPECT_NE(version.out.find("Short version:   unavailable (QX_ERR_ACCESS_DENIED (0x802B))"), std::string::npos)
        << version.out;
    EXPECT_NE(version.err.find("qxctl: note: initialise: QX_ERR_ACCESS_DENIED"), std::string::npos) << version.err;
    json j = Run({"--json", "version"}).Json()["data"];
    EXPECT_EQ(j["libraryVersion"]["text"], "07.3806.0100.0000");
    EXPECT_EQ(j["initialise"]["name"], "QX_ERR_ACCESS_DENIED");
    // The member is present but null, so a script can tell an unavailable value from a version
    // string.
    EXPECT_TRUE(j["versionShort"].is_null());

    // Listing controllers cannot do without initialising, so here the same refusal ends the run
    // with 2.
    Result list = Run({"ctrl", "list"});
    EXPECT_EQ(list.rc, 2);
    EXPECT_NE(list.err.find("qxctl: initialise: QX_ERR_ACCESS_DENIED (0x802B); the library may not open a "
                            "controller's port: the simulated system's scenario denies access to it"),
              std::string::npos)
        << list.err;
}

// ---- flash -------------------------------------------------------------------------------------

std::string Image(size_t size, const std::string& version) {
    std::string bytes(size, 'x');
    // Puts a version tag at offset 1000, ended by a zero byte so that the filler does not run on
    // into the version. The count covers the 13 characters of the prefix, the version and the
    // zero: 25 bytes for 7.40.0-0001. As many bytes go out as come in, so the image keeps its
    // size, provided it reaches beyond the tag. An empty version leaves plain filler.
    if (!version.empty()) bytes.replace(1000, 13 + version.size() + 1, "QXFW-VERSION=" + version + '\0');
    return bytes;
}

// Tests both sides of the limit: 32767 bytes are refused and 32768 bytes are flashed.
TEST_F(QxctlTool, FlashChecksTheImageSizeBeforeAskingAndSendsNothingWhenItIsTooSmall) {
    const std::string small = File("small.img", Image(32767, "")).string();
    // The prepared answer would allow the flash. The run can therefore stop only because of the
    // size, and the missing question shows that the size was looked at first.
    Result r = Run({"flash", "0", small}, Asked("yes\n"));
    EXPECT_EQ(r.rc, 2) << r.err;
    EXPECT_NE(r.err.find("32767 bytes; an image has at least 32768 bytes; nothing was sent"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Type 'yes'"), std::string::npos) << r.err;  // never asked
    EXPECT_EQ(r.Count(QX_CTRL_CMD_TYPE, QX_CTRL_FLASH_FW), 0u);
    Result j = Run({"--json", "flash", "0", small, "--yes"});
    EXPECT_EQ(j.Json()["error"]["status"]["name"], "QX_ERR_FW_IMAGE_TOO_SMALL");

    // The smallest image the library takes is flashed.
    const std::string least = File("least.img", Image(32768, "7.40.0-0001")).string();
    Result ok = Run({"--json", "flash", "0", least, "--yes"});
    ASSERT_EQ(ok.rc, 0) << ok.err;
    EXPECT_EQ(ok.Json()["data"]["firmwareVersionAfter"], "7.40.0-0001");
}

TEST_F(QxctlTool, FlashShowsProgressOnlyOnATerminal) {
    const std::string image = File("fw.img", Image(100000, "7.40.0-0002")).string();
    Options tty;
    // Only standard error is made a terminal, since that is where progress goes. The report itself
    // stays on standard output.
    tty.errTerminal = true;
    Result shown = Run({"flash", "0", image, "--yes"}, tty);
    ASSERT_EQ(shown.rc, 0) << shown.err;
    EXPECT_NE(shown.err.find("qxctl: flashing controller 0 ..."), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find(" done in "), std::string::npos) << shown.err;
    EXPECT_NE(shown.out.find("Firmware after:  7.40.0-0002"), std::string::npos) << shown.out;

    Result piped = Run({"flash", "0", image, "--yes"});
    ASSERT_EQ(piped.rc, 0) << piped.err;
    // Compared with the empty string, not searched for progress text: a script that treats any
    // error output as trouble must see nothing at all.
    EXPECT_EQ(piped.err, "");
}

// Ctrl-C while the flash command runs: the command finishes and the tool
// says why it did not stop.
TEST_F(QxctlTool, CtrlCDuringAFlashDoesNotInterruptIt) {
    const std::string image = File("fw.img", Image(100000, "7.40.0-0003")).string();
    Options o;
    // The signal is raised just before the flash packet goes to the library. std::raise returns
    // only after the handler has run, so the interrupt surely arrives while the tool is busy with
    // the flash.
    o.before = [](QX_CMD_PACKET* p) {
        if (p->cmdType == QX_CTRL_CMD_TYPE && p->cmd == QX_CTRL_FLASH_FW) std::raise(SIGINT);
    };
    auto* const previous = std::signal(SIGINT, SIG_DFL);  // an interrupt that got through would end the test
    Result r = Run({"--json", "flash", "0", image, "--yes"}, o);
    // Restored before the first assertion that can leave the test, so that the default action does
    // not carry over into later tests.
    std::signal(SIGINT, previous);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("qxctl: interrupt ignored: a flash must not be interrupted; waiting for it to finish"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.Json()["data"]["firmwareVersionAfter"], "7.40.0-0003");
}

// Each row makes one flash opcode fail with one status and names the step the tool should report.
// In the last row the status does not settle the step, so the tool lists the candidates instead of
// picking one.
TEST_F(QxctlTool, AFailedFlashNamesTheStepAndBothVersions) {
    struct Case {
        const char* opcode;
        int status;
        const char* step;
    } cases[] = {
        {"0x010F0300", 0x43, "program"},
        {"0x010F0200", 0x41, "transfer"},
        {"0x010F0100", 0x05, "open, transfer or program (the status does not say which)"},
    };
    const std::string image = File("fw.img", Image(100000, "7.40.0-0004")).string();
    for (const auto& c : cases) {
        // Loaded anew for each row, because opcode and status are part of the scenario. The status
        // goes in as a decimal number: 0x43 becomes 67.
        Load(std::string(R"({"ports": [{"port": 0, "class": "hardware",
          "controller": {"productName": "QX-TEST", "firmwareVersion": "7.30.0-0007"},
          "faults": [{"kind": "firmwareStatus", "value": )") +
             std::to_string(c.status) + R"(, "opcode": ")" + c.opcode + R"(", "times": -1}]}]})");
        Result r = Run({"--json", "flash", "0", image, "--yes"});
        EXPECT_EQ(r.rc, 3) << c.opcode << ": " << r.err;
        json j = r.Json()["error"];
        EXPECT_EQ(j["failedStep"], c.step) << j.dump();
        EXPECT_EQ(j["status"]["code"], c.status) << j.dump();
        // The version is read again after the failure. Finding the old one in both places tells
        // the user that the controller still runs its former firmware.
        EXPECT_EQ(j["firmwareVersionBefore"], "7.30.0-0007");
        EXPECT_EQ(j["firmwareVersionAfter"], "7.30.0-0007");
        EXPECT_EQ(j["exitCode"], 3);
        Result text = Run({"flash", "0", image, "--yes"});
        EXPECT_EQ(text.rc, 3);
        EXPECT_NE(text.err.find(std::string("qxctl: controller 0: flash failed at step ") + c.step), std::string::npos)
            << text.err;
        EXPECT_NE(text.err.find("(firmware before 7.30.0-0007, after 7.30.0-0007)"), std::string::npos) << text.err;
    }
}

// ---- messages and confirmations -------------------------------------------------------------

TEST_F(QxctlTool, EchoedTextCannotReachTheTerminalAsEscapes) {
    // Sets a window title and clears the screen on a terminal that obeys it. The rows put it into
    // a number, two file names and a command name, which are all text the tool repeats in its
    // messages.
    const std::string esc = "\x1b]0;owned\x07\x1b[2J";
    struct Case {
        std::vector<std::string> args;
        const char* shown;
    } cases[] = {
        {{"ctrl", "show", esc}, "'\\x1b]0;owned\\x07\\x1b[2J' is not a number"},
        {{"--scenario", (dir_ / ("x" + esc)).string(), "ctrl", "list"}, "x\\x1b]0;owned\\x07\\x1b[2J"},
        {{"flash", "0", "fw" + esc + "\xc2\x9b" + "1m", "--yes"}, "fw\\x1b]0;owned\\x07\\x1b[2J\\xc2\\x9b1m"},
        {{"no" + esc}, "unknown command or argument 'no\\x1b]0;owned"},
    };
    for (const auto& c : cases) {
        Result r = Run(c.args);
        EXPECT_NE(r.rc, 0);
        // The raw control bytes must be gone. The last of these checks covers the two-byte UTF-8
        // form of U+009B, which can start an escape sequence without any ESC byte.
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\x07'), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos) << r.err;
        // The text is not dropped but shown in \x notation, so the user can still see what was
        // passed.
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
        // Searching backwards from position 0 can only match at the very start, so this tests for
        // the prefix.
        EXPECT_EQ(r.err.rfind("qxctl: ", 0), 0u) << r.err;
    }
}

// White space after the answer is ignored, which also covers input with \r\n line ends. Anything
// else means no: other words, an empty line, and the end of input, for which the empty string
// stands. Only the whole word counts, so 'ye' and 'yess' are refused.
TEST_F(QxctlTool, ConfirmationsTakeYOrYesInAnyCase) {
    // Large enough to pass the size check, so the answer alone decides whether the flash is sent.
    const std::string image = File("fw.img", Image(40000, "")).string();
    struct Case {
        const char* answer;
        int rc;
    } cases[] = {{"y\n", 0},     {"Y\n", 0},     {"yes\n", 0}, {"YES\n", 0}, {"Yes \n", 0}, {"yes\r\n", 0},
                 {"no\n", 5},    {"\n", 5},      {"", 5},      {"yess\n", 5}, {"ye\n", 5},   {"y e s\n", 5}};
    for (const auto& c : cases) {
        Result r = Run({"flash", "0", image}, Asked(c.answer));
        EXPECT_EQ(r.rc, c.rc) << c.answer << r.err;
        EXPECT_EQ(r.Count(QX_CTRL_CMD_TYPE, QX_CTRL_FLASH_FW), c.rc == 0 ? 1u : 0u) << c.answer;
        // The announcement comes first on standard error in either case, so the user knows which
        // controller is meant before answering.
        EXPECT_EQ(r.err.rfind("qxctl: about to replace the firmware of controller 0", 0), 0u) << r.err;
    }
}

// ---- manual page, completion, help examples ------------------------------------------------

std::string ReadText(const fs::path& p) {
    // A file that cannot be opened gives an empty string, not an error; the caller has to check
    // for that.
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// What a shell command printed on standard output, and its exit status.
std::pair<int, std::string> Shell(const std::string& cmd) {
    std::string out;
    // Only standard output is captured; a command that should have its errors included must
    // redirect them itself. A status of -1 means that the command could not be started or did not
    // exit normally.
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return {-1, out};
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Waits for the command to end. All output has been read by then, so the command cannot be
    // stuck on a full pipe.
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Every command path the tool registers ("drive show"), whoever added it.
std::vector<std::vector<std::string>> CommandPaths() {
    // Because the paths come from the registered commands themselves, a newly added command is
    // checked for its documentation without a change here. The names are copied, so they outlive
    // the tree, which ends with this function.
    CLI::App app{"qxctl"};
    qxctl::Action action;
    qxctl::AddCommandGroups(app, action);
    std::vector<std::vector<std::string>> paths;
    std::function<void(const CLI::App*, std::vector<std::string>)> walk = [&](const CLI::App* a,
                                                                               std::vector<std::string> path) {
        auto subs = a->get_subcommands([](const CLI::App*) { return true; });
        if (subs.empty() && !path.empty()) paths.push_back(path);
        for (const CLI::App* s : subs) {
            auto p = path;
            p.push_back(s->get_name());
            walk(s, p);
        }
    };
    walk(&app, {});
    return paths;
}

std::string Join(const std::vector<std::string>& words) {
    std::string s;
    // The space goes in front of each word but the first, so no words give an empty string and no
    // space is left at the end.
    for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

// Keeps three descriptions in step with the registered commands: the manual page, the bash
// completion and the help text. All of them are compared by the command's full path.
TEST_F(QxctlTool, EveryCommandHasItsManualEntryCompletionAndHelpExample) {
    const fs::path src = QXCTL_SOURCE_DIR;
    std::string man = ReadText(src / "tools/qxctl/qxctl.1");
    ASSERT_FALSE(man.empty());
    // The manual page writes a hyphen as a backslash and a minus. These are reduced to plain
    // hyphens so that command names can be found as the user types them.
    for (size_t at = man.find("\\-"); at != std::string::npos; at = man.find("\\-", at)) man.replace(at, 2, "-");
    const std::string completion = (src / "tools/qxctl/qxctl.bash-completion").string();
    // Imitates what bash sets up when Tab is pressed after the given words: an empty word is being
    // completed, and COMP_CWORD is its index. For 'drive' the words are qxctl, drive and the empty
    // one, with index 2. The path of the completion file is passed after the script and arrives
    // there as $0. User startup files are switched off so that they cannot affect the result.
    auto complete = [&](const std::vector<std::string>& words) {
        std::string cmd = "bash --norc --noprofile -c 'source \"$0\"; COMP_WORDS=(qxctl";
        for (const auto& w : words) cmd += " " + w;
        cmd += " \"\"); COMP_CWORD=" + std::to_string(words.size() + 1) +
               "; _qxctl; printf \"%s\\n\" \"${COMPREPLY[@]}\"' " + completion;
        return Shell(cmd);
    };
    const auto paths = CommandPaths();
    ASSERT_FALSE(paths.empty());
    for (const auto& path : paths) {
        const std::string name = Join(path);
        // Accepts a heading that consists of the name alone or of the name followed by arguments.
        // The line break in front and the character required behind it keep a longer command name
        // from counting as a match.
        const bool inMan = man.find("\n.BI \"" + name + "\"") != std::string::npos ||
                           man.find("\n.BI \"" + name + " ") != std::string::npos ||
                           man.find("\n.B " + name + "\n") != std::string::npos;
        EXPECT_TRUE(inMan) << "qxctl.1 does not describe '" << name << "'";

        // Completion is tried at each level. For 'drive show', the empty command line must offer
        // 'drive', and 'drive' must then offer 'show'.
        for (size_t depth = 0; depth < path.size(); ++depth) {
            const std::vector<std::string> before(path.begin(), path.begin() + static_cast<long>(depth));
            auto [rc, words] = complete(before);
            EXPECT_EQ(rc, 0);
            // Each offer stands on a line of its own. With a line break on both sides, only a
            // whole word matches, not a part of another one.
            EXPECT_NE(("\n" + words).find("\n" + path[depth] + "\n"), std::string::npos)
                << "completion after '" << Join(before) << "' does not offer '" << path[depth] << "': " << words;
        }

        std::vector<std::string> help = path;
        help.push_back("--help");
        Result r = Run(help);
        EXPECT_EQ(r.rc, 0) << name;
        EXPECT_NE(r.out.find("Example:\n  qxctl "), std::string::npos) << name << ":\n" << r.out;
        EXPECT_NE(r.out.find(name), std::string::npos) << name;
    }
}

// The manual page is well-formed roff: groff (Debian's groff-base) reads it
// without a warning.
TEST(QxctlManual, GroffReadsItWithoutWarnings) {
    // Needs neither the library nor a simulated system, so it stands outside the fixture.
    const fs::path page = fs::path(QXCTL_SOURCE_DIR) / "tools/qxctl/qxctl.1";
    // -ww turns on all warnings, -z drops the formatted page, and -t runs the table preprocessor.
    // Warnings go to standard error, so they are redirected to where Shell reads; any text at all
    // then fails the test, and so does a system without groff.
    auto [rc, out] = Shell("groff -ww -z -t -man " + page.string() + " 2>&1");
    EXPECT_EQ(rc, 0) << "groff is part of the native package set (scripts/deps.sh): " << out;
    EXPECT_EQ(out, "");
}

}  // namespace

// The commands and the argument handling, run against a stand-in for the
// library that records every packet it is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "json_document.h"
#include "put_bytes.h"
#include "quorix/quorix.h"
#include "quorix/quorix_records.h"

namespace qxctl {
namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

using namespace testbytes;

// A copy by value of one packet, taken on arrival. The packet and its buffer belong to the tool,
// which may change or free them before a test looks, so nothing here points back into them.
struct Sent {
    uint8_t type, cmd;
    uint32_t ctrl;
    uint32_t dataSize;
    uint8_t cmdParam2;
    // The eight raw bytes of the packet's reference field, which starts at packet byte 8. So
    // ref[0] is packet byte 8 and ref[2] is packet byte 10, and tests can check byte positions
    // without going through the union's members.
    uint8_t ref[8];
    Bytes data;  // what the buffer held when the packet arrived
    // The value of QUORIX_SIM_SCENARIO at the moment of the call. It is empty (nullopt) when the
    // variable is not set at all, which is a different state from being set to an empty text.
    std::optional<std::string> scenarioEnv;
};

// Answers in a fixed order: initialise and clean-up are built in, then come direct commands by
// opcode, then handlers by type and command, and whatever is left gets QX_ERR_INVALID_CMD. The
// record in sent grows over all runs made with one instance, so checks that count packets need a
// fresh instance or must come before the next run.
class FakeLibrary {
public:
    using Handler = std::function<uint32_t(QX_CMD_PACKET*)>;

    // Controller numbers in the order the list record gives them. They need not be sorted or
    // distinct; tests use both to see what the tool does with such a list.
    std::vector<uint32_t> controllers = {0, 1};
    uint16_t listCount = 0xFFFF;  // 0xFFFF: the number of controllers
    // Returned by initialise after the list has been written, so a failing initialise still leaves
    // a filled record behind.
    uint32_t initStatus = 0;
    // Keyed by command type and command. Registering a pair again replaces the earlier handler,
    // which is how a test overrides one answer of ServeControllers, provided it does so
    // afterwards.
    std::map<std::pair<int, int>, Handler> handlers;
    // Direct commands through the pass-through route, by opcode; others go to
    // the pass-through handler, if any.
    using DcmdHandler = std::function<uint32_t(QX_CMD_PACKET*, QX_DCMD_REQUEST*)>;
    std::map<uint32_t, DcmdHandler> dcmds;
    std::vector<Sent> sent;

    void On(int type, int cmd, Handler h) { handlers[{type, cmd}] = std::move(h); }
    void OnDcmd(uint32_t opcode, DcmdHandler h) { dcmds[opcode] = std::move(h); }

    // Stands in for the library's single entry point. The return value is the status the tool
    // sees: 0 for success, small values for firmware statuses and the QX_ERR_ values for errors of
    // the library itself.
    uint32_t Call(QX_CMD_PACKET* p) {
        Sent s{p->cmdType, p->cmd, p->ctrlId, p->dataSize, p->cmdParam2, {}, {}, std::nullopt};
        std::memcpy(s.ref, p->ref.raw, 8);
        // A packet without a buffer, or with a size of zero, is recorded with empty data; copying
        // from a null pointer must not be tried.
        if (p->pData != nullptr && p->dataSize != 0) {
            auto* d = static_cast<const uint8_t*>(p->pData);
            s.data.assign(d, d + p->dataSize);
        }
        // Read on each call, so the first recorded packet shows what the environment held when
        // initialise was called. getenv gives null for an unset variable, and the field then stays
        // empty.
        if (const char* env = std::getenv("QUORIX_SIM_SCENARIO")) s.scenarioEnv = env;
        // Recorded before any answer is worked out. Handlers write their reply into the same
        // buffer, so a later copy would show the reply instead of what was sent, and refused
        // commands have to be counted too.
        sent.push_back(std::move(s));

        // The controller list is a 16-bit count at byte 0 and 32-bit controller numbers from byte
        // 4. With controllers {1, 0, 2} the count is 3 and the numbers stand at bytes 4, 8 and 12;
        // the rest is zero.
        if (p->cmdType == QX_SYSTEM_CMD_TYPE && p->cmd == QX_SYS_INIT_LIB) {
            auto* list = static_cast<uint8_t*>(p->pData);
            std::memset(list, 0, QX_CTRL_LIST_SIZE);
            // The claimed count is independent of the entries written, so a test can have the
            // record claim 500 while it holds 64.
            Put16(list, listCount == 0xFFFF ? static_cast<uint16_t>(controllers.size()) : listCount);
            for (size_t i = 0; i < controllers.size() && i < 64; ++i) Put32(list + 4 + 4 * i, controllers[i]);
            return initStatus;
        }
        // Succeeds even after a failed initialise, and is answered before the handler table is
        // looked at, so a handler registered for it would not run.
        if (p->cmdType == QX_SYSTEM_CMD_TYPE && p->cmd == QX_SYS_CLEANUP) return 0;
        // The size is checked before the opcode is read, because the request structure has to lie
        // wholly inside the buffer for that read.
        if (p->cmdType == QX_PASSTHRU_CMD_TYPE && p->cmd == QX_PT_DCMD && p->dataSize >= sizeof(QX_DCMD_REQUEST)) {
            auto* req = static_cast<QX_DCMD_REQUEST*>(p->pData);
            auto d = dcmds.find(req->opcode);
            // An opcode without its own entry falls through to the general pass-through handler
            // below. That lets a test add a drive list by opcode while ServeControllers keeps
            // answering the PCI location request.
            if (d != dcmds.end()) return d->second(p, req);
        }
        auto it = handlers.find({p->cmdType, p->cmd});
        return it == handlers.end() ? QX_ERR_INVALID_CMD : it->second(p);
    }

    EntryPoint Entry() {
        // The returned callable holds a plain pointer to this object, so the FakeLibrary must
        // outlive every run that uses it and must not be moved meanwhile.
        return [this](QX_CMD_PACKET* p) { return Call(p); };
    }

    size_t Count(int type, int cmd) const {
        size_t n = 0;
        // The whole comparison is evaluated first and then added as 0 or 1.
        for (const auto& s : sent) n += s.type == type && s.cmd == cmd;
        return n;
    }
    // Gives the first matching packet, or null if there is none. The pointer goes into the sent
    // vector, and a further run with the same library may reallocate that vector, so use the
    // result before the next RunTool.
    const Sent* Find(int type, int cmd) const {
        for (const auto& s : sent)
            if (s.type == type && s.cmd == cmd) return &s;
        return nullptr;
    }
};

// Controller information whose firmware version and product name follow the
// controller number; `version` lets a test change what the firmware runs.
void ServeControllers(FakeLibrary& lib, std::string* version = nullptr) {
    // The version pointer is captured, not the text, and is read at each query. A flash handler
    // that changes the string is therefore seen by the next query, and the string must live as
    // long as the handler is in use. All return statements must deduce the same type, hence the u
    // suffixes.
    lib.On(QX_CTRL_CMD_TYPE, QX_CTRL_GET_INFO, [version](QX_CMD_PACKET* p) {
        auto* b = static_cast<uint8_t*>(p->pData);
        if (p->dataSize < QX_CTRL_INFO_SIZE) return 0x03u;
        // Controllers 0 to 5 exist. A higher number is refused with a library error rather than a
        // firmware status, so "ctrl show 9" ends with exit code 2 and not 3.
        if (p->ctrlId > 5) return QX_ERR_INVALID_CTRL;
        PutText(b + QX_CI_OFF_PRODUCT_NAME, "Board " + std::to_string(p->ctrlId));
        PutText(b + QX_CI_OFF_SERIAL, "SN" + std::to_string(p->ctrlId));
        Put32(b + QX_CI_OFF_IMAGE_COUNT, 1);
        PutText(b + QX_CI_OFF_IMAGE_TABLE, "APP");
        // An entry of the image table has its name at byte 0 and its version at byte 8. Without a
        // version string, controller 1 runs "1.0.1" and controller 2 runs "1.0.2", so a mix-up
        // between controllers shows in the report.
        PutText(b + QX_CI_OFF_IMAGE_TABLE + 8, version ? *version : "1.0." + std::to_string(p->ctrlId));
        return 0u;
    });
    // Serves exactly one direct command, the one that asks for the PCI location, and checks its
    // opcode, control code, length and direction. Any other request gets firmware status 0x01,
    // which is why drive and volume lists fail with that status when a test adds no list of its
    // own.
    lib.On(QX_PASSTHRU_CMD_TYPE, QX_PT_DCMD, [](QX_CMD_PACKET* p) {
        auto* req = static_cast<QX_DCMD_REQUEST*>(p->pData);
        if (req->opcode != 0xF0020300u || req->controlCode != 0xF0020000u || req->dataTransferLength != 4 ||
            req->dataDirection != QX_DCMD_DIR_FROM_CTRL)
            return 0x01u;
        // Bus in the bits from 8 up, function in the bits from 5, device in the low five.
        // Controller 1 gives (4 << 8) | 0x20 | 0x02 = 0x0422, which the tool shows as 04:02.1;
        // controller 2 gives 0x0522, shown as 05:02.1.
        Put32(static_cast<uint8_t*>(req->pData), ((p->ctrlId + 3) << 8) | (1u << 5) | 2u);  // bus, fn 1, dev 2
        return 0u;
    });
    lib.On(QX_CTRL_CMD_TYPE, QX_CTRL_GET_DRIVER_INFO, [](QX_CMD_PACKET* p) {
        auto* b = static_cast<uint8_t*>(p->pData);
        PutText(b + 12, "Windows");
        PutText(b + 40, "qxraid.sys");
        PutText(b + 60, "7.38.0.1");
        return 0u;
    });
}

struct Result {
    int rc;
    std::string out, err;
    // Takes the payload out of the report, so tests name the fields of a successful run directly;
    // a test that parses the output itself finds them under "data". An error report keeps its
    // "error" member at the top in both cases.
    json Json() const { return qxjson::Payload(out); }
};

// Runs the tool once, in process, with its own output and input streams. The program name is put
// in front as argv[0], so callers pass only the arguments. The tty flag tells the tool whether its
// input is a terminal, which decides if it may ask for a confirmation.
Result RunTool(FakeLibrary& lib, std::vector<std::string> args, const std::string& input = "", bool tty = false) {
    args.insert(args.begin(), "qxctl");
    std::vector<const char*> argv;
    // These pointers go into the strings held by args, so args must not change from here until the
    // run is over.
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    std::istringstream in(input);
    Io io{out, err, in, tty};
    int rc = RunQxctl(static_cast<int>(argv.size()), argv.data(), io, lib.Entry());
    return {rc, out.str(), err.str()};
}

std::filesystem::path TempFile(const std::string& name, const Bytes& content) {
    // The process number in the name keeps test processes that run at the same time out of each
    // other's files. Within one process the same name is overwritten, and the directory stays
    // after the tests.
    auto dir = std::filesystem::temp_directory_path() / ("qxctl_cli_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto path = dir / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                static_cast<std::streamsize>(content.size()));
    return path;
}

// Checks the frame of a single run: initialise first, clean-up last and only once. It fits a
// library that has served exactly one run, since a second run adds a second clean-up.
void ExpectOneCleanupLast(const FakeLibrary& lib) {
    // Reading front or back of an empty vector is undefined, so this check must stop the helper
    // first. It ends only the helper; the calling test goes on.
    ASSERT_FALSE(lib.sent.empty());
    EXPECT_EQ(lib.Count(QX_SYSTEM_CMD_TYPE, QX_SYS_CLEANUP), 1u);
    EXPECT_EQ(lib.sent.back().type, QX_SYSTEM_CMD_TYPE);
    EXPECT_EQ(lib.sent.back().cmd, QX_SYS_CLEANUP);
    EXPECT_EQ(lib.sent.front().cmd, QX_SYS_INIT_LIB);
}

// ---- ctrl ------------------------------------------------------------------------

TEST(QxctlCtrl, ListReportsEveryControllerInListOrder) {
    FakeLibrary lib;
    // Deliberately unsorted, so a tool that sorted the list or reported positions instead of
    // controller numbers would fail: entry 0 must be controller 1.
    lib.controllers = {1, 0, 2};
    ServeControllers(lib);
    Result r = RunTool(lib, {"--json", "ctrl", "list"});
    ASSERT_EQ(r.rc, 0) << r.err;
    json j = r.Json();
    EXPECT_EQ(j["count"], 3);
    EXPECT_EQ(j["countReported"], 3);
    ASSERT_EQ(j["controllers"].size(), 3u);
    EXPECT_EQ(j["controllers"][0]["controller"], 1);
    EXPECT_EQ(j["controllers"][0]["pciLocation"]["location"], "04:02.1");
    EXPECT_EQ(j["controllers"][0]["pciLocation"]["bus"], 4);
    EXPECT_EQ(j["controllers"][0]["product"], "Board 1");
    EXPECT_EQ(j["controllers"][0]["firmwareVersion"], "1.0.1");
    EXPECT_EQ(j["controllers"][0]["driverName"], "qxraid.sys");
    EXPECT_EQ(j["controllers"][2]["controller"], 2);
    EXPECT_EQ(j["controllers"][2]["pciLocation"]["location"], "05:02.1");
    // Must stand before the next two runs, which use the same library and add their own initialise
    // and clean-up packets.
    ExpectOneCleanupLast(lib);

    Result trailing = RunTool(lib, {"ctrl", "list", "--json"});  // global options after the command
    ASSERT_EQ(trailing.rc, 0) << trailing.err;
    EXPECT_EQ(trailing.Json()["count"], 3);

    Result text = RunTool(lib, {"ctrl", "list"});
    ASSERT_EQ(text.rc, 0);
    EXPECT_NE(text.out.find("3 controller(s)"), std::string::npos);
    EXPECT_NE(text.out.find("04:02.1"), std::string::npos);
    EXPECT_NE(text.out.find("Board 2"), std::string::npos);
}

TEST(QxctlCtrl, ListClampsAHostileCountAndNamesFailedQueries) {
    FakeLibrary lib;
    // Fills all 64 places of the record with the same number. ServeControllers is not called here,
    // so each detail query is refused with QX_ERR_INVALID_CMD.
    lib.controllers.assign(64, 7);
    lib.listCount = 500;
    // A count the record cannot hold: what fits is shown, marked as cut short.
    Result r = RunTool(lib, {"--json", "ctrl", "list"});
    // The code is 3 because the list itself is damaged, not because detail queries failed: the
    // scenario test also lists controllers with nothing served and ends with 0.
    ASSERT_EQ(r.rc, 3) << r.err;
    json j = r.Json();
    EXPECT_EQ(j["count"], 64);
    EXPECT_EQ(j["countReported"], 500);
    EXPECT_EQ(j["truncated"], true);
    EXPECT_EQ(j["controllers"].size(), 64u);
    // Nothing is served: every detail is missing and says why.
    EXPECT_TRUE(j["controllers"][0]["firmwareVersion"].is_null());
    EXPECT_EQ(j["controllers"][0]["errors"]["controllerInformation"]["status"]["name"], "QX_ERR_INVALID_CMD");
    // Every entry names controller 7: the list contradicts itself.
    EXPECT_EQ(j["inconsistent"], true);
    // The 63 repeats of controller 7 give a single message, not one for each repeat.
    EXPECT_EQ(j["inconsistencies"], json::array({"controller 7 is listed more than once"}));
    Result text = RunTool(lib, {"ctrl", "list"});
    ASSERT_EQ(text.rc, 3);
    // Searching backwards from position 0 can match only at position 0, so this tests that the
    // output starts with the text.
    EXPECT_EQ(text.out.rfind("64 controller(s) (record claims 500; truncated) (inconsistent)\n", 0), 0u) << text.out;
    EXPECT_NE(text.err.find("qxctl: controller list: truncated: the record claims 500 entries and holds 64"),
              std::string::npos)
        << text.err;
    EXPECT_NE(text.err.find("qxctl: controller list: inconsistent: controller 7 is listed more than once"),
              std::string::npos)
        << text.err;
}

TEST(QxctlCtrl, ShowDecodesTheRecordsAndMarksWhatIsMissing) {
    FakeLibrary lib;
    ServeControllers(lib);
    // Replaces nothing that ServeControllers set up: the PCI location comes from the direct
    // command and still works, while the PCI information record fails with 0x0C.
    lib.On(QX_CTRL_CMD_TYPE, QX_CTRL_GET_PCI_INFO, [](QX_CMD_PACKET*) { return 0x0Cu; });
    Result r = RunTool(lib, {"--json", "ctrl", "show", "1"});
    // One part that cannot be read does not fail the run. It becomes null in the report, and the
    // reason is filed under "errors" with the same key.
    ASSERT_EQ(r.rc, 0) << r.err;
    json j = r.Json();
    EXPECT_EQ(j["controller"], 1);
    EXPECT_EQ(j["controllerInformation"]["serial"], "SN1");
    EXPECT_EQ(j["controllerInformation"]["imageComponents"][0]["name"], "APP");
    EXPECT_EQ(j["pciLocation"]["location"], "04:02.1");
    EXPECT_TRUE(j["pciInformation"].is_null());
    EXPECT_EQ(j["errors"]["pciInformation"]["status"]["description"], "firmware status 0x0C (QX_FW_STATUS_NOT_FOUND)");
    EXPECT_EQ(j["driverInformation"]["driverVersion"], "7.38.0.1");
    const Sent* info = lib.Find(QX_CTRL_CMD_TYPE, QX_CTRL_GET_INFO);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->ctrl, 1u);
    EXPECT_EQ(info->dataSize, QX_CTRL_INFO_SIZE);
}

// ---- failures and exit codes ---------------------------------------------------------------

TEST(QxctlErrors, StatusNamesAndExitCodes) {
    // Exit code 2 goes with statuses of the library, such as 0x800A, and 3 with those the firmware
    // gave, such as 0x0C. Some texts also carry a hint after the status, for example that the
    // controller has no drive 7.
    struct Case {
        std::vector<std::string> args;
        int rc;
        const char* text;
    } cases[] = {
        {{"ctrl", "show", "9"}, 2, "QX_ERR_INVALID_CTRL (0x800A)"},
        {{"drive", "list", "0"}, 3, "firmware status 0x01 (QX_FW_STATUS_INVALID_COMMAND)"},  // unknown opcode
        {{"volume", "list", "0"}, 3, "firmware status 0x01 (QX_FW_STATUS_INVALID_COMMAND)"},
        {{"array", "list", "0"}, 2, "QX_ERR_INVALID_CMD (0x800E); this library build does not serve the command"},
        {{"battery", "1"}, 3, "firmware status 0x0C (QX_FW_STATUS_NOT_FOUND); the controller has no battery"},
        {{"drive", "show", "0", "7"}, 3, "firmware status 0x0C (QX_FW_STATUS_NOT_FOUND); the controller has no drive 7"},
        {{"volume", "show", "0", "4"}, 3, "firmware status 0x23 (TVI_STAT_NOT_FOUND)"},
        {{"volume", "show", "0", "5"}, 3, "firmware status 0x0C (QX_FW_STATUS_NOT_FOUND); the controller has no volume 5"},
        {{"ctrl", "show", "2"}, 3, "firmware status 0x99"},
    };
    for (const auto& c : cases) {
        // A fresh library for each case, because the clean-up check at the end of the loop counts
        // the packets of one run only.
        FakeLibrary lib;
        ServeControllers(lib);
        lib.On(QX_BBU_CMD_TYPE, QX_BBU_GET_STATUS, [](QX_CMD_PACKET*) { return 0x0Cu; });
        lib.On(QX_PD_CMD_TYPE, QX_PD_GET_INFO, [](QX_CMD_PACKET*) { return 0x0Cu; });
        // Two different failures for the same command: volume 4 gives 0x23 and any other 0x0C. The
        // hint that the controller has no such volume is expected with the second.
        lib.On(QX_LD_CMD_TYPE, QX_LD_GET_INFO,
               [](QX_CMD_PACKET* p) { return p->ref.ld.targetId == 4 ? 0x23u : 0x0Cu; });
        // Has to follow ServeControllers, whose handler for the same command it replaces.
        if (c.args == std::vector<std::string>{"ctrl", "show", "2"})  // a status no header names
            lib.On(QX_CTRL_CMD_TYPE, QX_CTRL_GET_INFO, [](QX_CMD_PACKET*) { return 0x99u; });
        Result r = RunTool(lib, c.args);
        EXPECT_EQ(r.rc, c.rc) << c.args[0];
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        // A failed command leaves standard output empty, so a script reading it does not take part
        // of a report for a result.
        EXPECT_TRUE(r.out.empty()) << r.out;
        ExpectOneCleanupLast(lib);
    }
}

TEST(QxctlErrors, JsonModeAlsoWritesTheErrorAsJson) {
    FakeLibrary lib;
    // With no handlers at all, the direct command is refused by the library with 0x800E and the
    // run ends with 2. The same command ends with 3 where ServeControllers answers it with a
    // firmware status.
    Result r = RunTool(lib, {"--json", "drive", "list", "0"});
    EXPECT_EQ(r.rc, 2);
    json j = r.Json();
    EXPECT_EQ(j["error"]["status"]["name"], "QX_ERR_INVALID_CMD");
    EXPECT_EQ(j["error"]["status"]["code"], 0x800E);
    EXPECT_EQ(j["error"]["exitCode"], 2);
}

// File names are bytes, not UTF-8: a report naming one must still be valid
// JSON, and the run must still end with its exit code and the clean-up.
TEST(QxctlErrors, NamesThatAreNotUtf8StillGiveJsonAndCleanUp) {
    // The file only serves to create the directory, so that a missing file in it fails for its own
    // absence and not for a missing directory.
    const std::string dir = TempFile("keep", Bytes{}).parent_path().string();
    struct Case {
        std::vector<std::string> args;
        // The scenario file is checked before the library is started, so that failure sends no
        // packet. The image is checked after initialise, so that failure must still be followed by
        // the clean-up.
        bool initialised;
    } cases[] = {
        {{"--json", "--scenario", dir + "/no\xfe.json", "ctrl", "list"}, false},
        {{"--json", "flash", "0", dir + "/no\xff.img", "--yes"}, true},
    };
    for (const auto& c : cases) {
        FakeLibrary lib;
        ServeControllers(lib);
        Result r = RunTool(lib, c.args);
        EXPECT_EQ(r.rc, 4) << c.args[2];
        // With exceptions turned off, invalid JSON gives a discarded value instead of a throw, and
        // the next check can print the output that did not parse.
        json j = json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.out;
        EXPECT_EQ(j["error"]["exitCode"], 4);
        // The three bytes EF BF BD are U+FFFD in UTF-8, the replacement character, standing where
        // the single invalid byte was. The dot ends the last hex escape, which would otherwise go
        // on taking hex digits.
        EXPECT_NE(j["error"]["message"].get<std::string>().find("no\xEF\xBF\xBD."), std::string::npos)
            << j["error"]["message"];
        if (c.initialised) {
            ExpectOneCleanupLast(lib);
        } else {
            EXPECT_TRUE(lib.sent.empty());
        }
    }
}

TEST(QxctlErrors, FailedInitialiseStillCleansUp) {
    FakeLibrary lib;
    lib.initStatus = QX_ERR_ACCESS_DENIED;
    Result r = RunTool(lib, {"ctrl", "list"});
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.err.find("initialise: QX_ERR_ACCESS_DENIED"), std::string::npos) << r.err;
    // Just initialise and clean-up: after a failed initialise no controller may be queried,
    // although the list record was filled in.
    ASSERT_EQ(lib.sent.size(), 2u);
    ExpectOneCleanupLast(lib);
}

TEST(QxctlErrors, UsageErrorsNeverReachTheLibrary) {
    std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"ctrl"},
        {"ctrl", "show"},
        {"ctrl", "show", "x"},
        {"ctrl", "lst"},
        {"params", "set"},
        {"params", "set", "--overwrite", "2"},
        {"params", "set", "--disable-log", "-1"},
        {"params", "set", "--debug-level", "256"},
        {"volume", "show", "0", "256"},
        {"flash", "0"},
        {"flash", "0", "img", "--option", "300"},
    };
    for (const auto& plain : cases) {
        // --json before the command, and after it: both must be honoured.
        for (int where : {0, 1, 2}) {
            // Position 0 means no --json, 1 puts it before the command and 2 at the very end. At
            // the end it can follow an incomplete command such as "ctrl show", and must still be
            // taken as the option and not as the missing argument.
            bool asJson = where != 0;
            std::vector<std::string> args = plain;
            if (where == 1) args.insert(args.begin(), "--json");
            if (where == 2) args.push_back("--json");
            std::string label = std::to_string(where) + " " + (plain.empty() ? "(none)" : plain.back());
            FakeLibrary lib;
            Result r = RunTool(lib, args);
            EXPECT_EQ(r.rc, 1) << label;
            EXPECT_TRUE(lib.sent.empty()) << label;
            EXPECT_FALSE(r.err.empty()) << label;
            if (!asJson) {
                EXPECT_TRUE(r.out.empty()) << label << ": " << r.out;
                continue;
            }
            // The human text stays on standard error; the document repeats it.
            json j = json::parse(r.out, nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << label << ": " << r.out;
            EXPECT_EQ(j["error"]["exitCode"], 1) << label;
            ASSERT_TRUE(j["error"]["message"].is_string()) << label;
            std::string message = j["error"]["message"];
            EXPECT_FALSE(message.empty()) << label;
            EXPECT_NE(r.err.find(message), std::string::npos) << label << ": " << r.err;
            // No call was made, so there is no status to report; a reader can tell a usage error
            // from a refused command by this.
            EXPECT_FALSE(j["error"].contains("status")) << label;
        }
    }
}

TEST(QxctlErrors, MisspeltCommandsAreNamed) {
    for (std::vector<std::string> args : {std::vector<std::string>{"ctrl", "lst"}, {"volumes", "list", "0"}}) {
        FakeLibrary lib;
        Result r = RunTool(lib, args);
        EXPECT_EQ(r.rc, 1);
        // Picks the misspelt word: for {"ctrl", "lst"} it is the second, for {"volumes", "list",
        // "0"} the first. The message has to name that word and not simply the start of the
        // command line.
        EXPECT_NE(r.err.find("unknown command or argument '" + args[args.size() == 2 ? 1 : 0] + "'"),
                  std::string::npos)
            << r.err;
    }
}

TEST(QxctlErrors, HelpSucceedsAndDocumentsTheExitCodes) {
    FakeLibrary lib;
    Result r = RunTool(lib, {"--help"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(lib.sent.empty());
    for (const char* line : {"0  success", "1  usage error", "2  the library", "3  the controller firmware",
                             "4  a file", "5  a confirmation"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
}

// ---- scenario ---------------------------------------------------------------------------------

TEST(QxctlScenario, NamedToTheSimulatorBeforeInitialise) {
    auto file = TempFile("scenario.json", Bytes{'{', '}'});
    ::setenv("QUORIX_SIM_SCENARIO", "left-over", 1);
    FakeLibrary lib;
    ASSERT_EQ(RunTool(lib, {"--scenario", file.string(), "ctrl", "list"}).rc, 0);
    // The first packet is initialise, so the variable must already have been replaced by then;
    // setting it later would be too late to show here.
    EXPECT_EQ(lib.sent.front().scenarioEnv, file.string());

    FakeLibrary plain;
    ASSERT_EQ(RunTool(plain, {"ctrl", "list"}).rc, 0);
    // The left-over value from before must be removed, not just ignored. Otherwise a variable in
    // the user's environment would choose the scenario without the option being given.
    EXPECT_EQ(plain.sent.front().scenarioEnv, std::nullopt);  // the built-in system

    struct Unreadable {
        std::string file;
        const char* text;
    } unreadable[] = {
        {(file.parent_path() / "absent.json").string(), "No such file"},
        {file.parent_path().string(), "it is a directory"},
    };
    for (const auto& u : unreadable) {
        FakeLibrary missing;
        Result r = RunTool(missing, {"--scenario", u.file, "ctrl", "list"});
        EXPECT_EQ(r.rc, 4) << u.file;
        EXPECT_NE(r.err.find("'" + u.file + "'"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(u.text), std::string::npos) << r.err;
        EXPECT_TRUE(missing.sent.empty()) << u.file;
    }
    ::unsetenv("QUORIX_SIM_SCENARIO");
}

// ---- params ----------------------------------------------------------------------------------

struct ParamStore {
    // Zero-filled, so the log directory text written into it by Serve is followed by zero bytes
    // and ends there.
    Bytes block = Bytes(QX_LIB_PARAMS_SIZE, 0);
    uint32_t setStatus = 0;
    std::string logDir = "/var/log";

    // Set logDir before calling this, since it is copied into the block here. setStatus is read at
    // each call and can change later. The handlers keep a pointer to this object, so it must
    // outlive the runs.
    void Serve(FakeLibrary& lib) {
        block[0] = 1;
        // A flag byte in which bit 0 is the overwrite setting. It starts with another bit set, so
        // turning overwrite on must give 0x41; writing a plain 1 would lose the other bit.
        block[1] = 0x40;
        block[3] = 5;
        std::memcpy(block.data() + 9, logDir.data(), logDir.size());
        // A mark far behind the settings the tests change. It has to come back unchanged when the
        // tool sets parameters, which shows that the tool sends the block it read and not a new
        // one.
        block[2000] = 0xA5;
        lib.On(QX_SYSTEM_CMD_TYPE, QX_SYS_GET_LIB_PARAMS, [this](QX_CMD_PACKET* p) {
            if (p->dataSize < QX_LIB_PARAMS_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
            std::memcpy(p->pData, block.data(), block.size());
            return 0u;
        });
        lib.On(QX_SYSTEM_CMD_TYPE, QX_SYS_SET_LIB_PARAMS, [this](QX_CMD_PACKET* p) {
            if (p->dataSize < QX_LIB_PARAMS_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
            // A refusal returns before the copy, so the stored block keeps its old content.
            if (setStatus != 0) return setStatus;
            auto* d = static_cast<const uint8_t*>(p->pData);
            block.assign(d, d + QX_LIB_PARAMS_SIZE);
            return 0u;
        });
    }
};

TEST(QxctlParams, GetShowsTheBlock) {
    FakeLibrary lib;
    ParamStore store;
    store.Serve(lib);
    Result r = RunTool(lib, {"--json", "params", "get"});
    ASSERT_EQ(r.rc, 0) << r.err;
    json j = r.Json();
    EXPECT_EQ(j["debugLevel"], 1);
    EXPECT_EQ(j["overwrite"], false);
    EXPECT_EQ(j["logDir"], "/var/log");
    EXPECT_EQ(j["oob"]["maxWriteSize"], 5);
}

TEST(QxctlParams, SetSendsTheCurrentBlockWithOnlyTheGivenChanges) {
    FakeLibrary lib;
    ParamStore store;
    store.Serve(lib);
    // Copied before the run, because a successful set replaces the stored block.
    Bytes before = store.block;
    Result r = RunTool(lib, {"--json", "params", "set", "--debug-level", "2", "--overwrite", "1", "--log-dir", "/tmp"});
    ASSERT_EQ(r.rc, 0) << r.err;
    const Sent* set = lib.Find(QX_SYSTEM_CMD_TYPE, QX_SYS_SET_LIB_PARAMS);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->data.size(), QX_LIB_PARAMS_SIZE);
    Bytes want = before;
    want[0] = 2;
    want[1] = 0x41;
    // The whole 1024-byte directory field is cleared before the new text goes in. Writing only the
    // four characters of "/tmp" over "/var/log" would leave "/tmp/log".
    std::memset(want.data() + 9, 0, 1024);
    std::memcpy(want.data() + 9, "/tmp", 4);
    // Compares every byte, so the untouched flag bit and the mark at byte 2000 are covered as well
    // as the three changes.
    EXPECT_EQ(set->data, want);
    json j = r.Json();  // what the library holds afterwards
    EXPECT_EQ(j["debugLevel"], 2);
    EXPECT_EQ(j["overwrite"], true);
    EXPECT_EQ(j["logDir"], "/tmp");
}

TEST(QxctlParams, RefusalIsReportedByName) {
    FakeLibrary lib;
    ParamStore store;
    store.Serve(lib);
    store.setStatus = QX_ERR_INVALID_PARAM;
    Result r = RunTool(lib, {"params", "set", "--log-dir", "/no/such/dir"});
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.err.find("QX_ERR_INVALID_PARAM"), std::string::npos) << r.err;
    ExpectOneCleanupLast(lib);
}

// A refusal with an empty or missing log directory in the block sent says
// how to get past it; one with a usable directory is left as it is.
TEST(QxctlParams, RefusedLogDirectoryIsExplained) {
    const std::string existing = std::filesystem::temp_directory_path().string();
    const std::string missing = existing + "/qxctl_no_such_dir_" + std::to_string(::getpid());
    // The hint depends on the directory in the block that is sent, not on the one the library
    // held. A usable directory replaced by a missing one gets the hint, and an empty one replaced
    // by an existing one does not.
    struct Case {
        std::string held;  // the library's directory before the change
        std::vector<std::string> args;
        const char* hint;  // nullptr: no explanation expected
    } cases[] = {
        {"", {"params", "set", "--debug-level", "1"}, "the block sent has an empty log directory"},
        {missing, {"params", "set", "--overwrite", "1"}, "does not exist"},
        {existing, {"params", "set", "--log-dir", missing}, "does not exist"},
        {"", {"params", "set", "--log-dir", existing}, nullptr},
        {existing, {"params", "set", "--debug-level", "1"}, nullptr},
    };
    for (const auto& c : cases) {
        FakeLibrary lib;
        ParamStore store;
        // Must come before Serve, which copies the directory into the block.
        store.logDir = c.held;
        store.setStatus = QX_ERR_INVALID_PARAM;
        store.Serve(lib);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--json");
        Result r = RunTool(lib, args);
        std::string label = "'" + c.held + "' " + c.args[2];
        EXPECT_EQ(r.rc, 2) << label;
        EXPECT_NE(r.err.find("QX_ERR_INVALID_PARAM (0x8019)"), std::string::npos) << label << ": " << r.err;
        json j = r.Json();
        EXPECT_EQ(j["error"]["status"]["code"], QX_ERR_INVALID_PARAM) << label;
        std::string message = j["error"]["message"];
        if (c.hint != nullptr) {
            EXPECT_NE(message.find(c.hint), std::string::npos) << label << ": " << message;
            EXPECT_NE(message.find("pass --log-dir DIR"), std::string::npos) << label << ": " << message;
        } else {
            // When the directory sent is usable the cause lies elsewhere, so the message must not
            // point the user at --log-dir.
            EXPECT_EQ(message.find("--log-dir"), std::string::npos) << label << ": " << message;
        }
        ExpectOneCleanupLast(lib);
    }
}

// ---- drives and volumes -------------------------------------------------------------------------

TEST(QxctlObjects, ReferencesGoWhereEachCommandReadsThem) {
    FakeLibrary lib;
    lib.On(QX_PD_CMD_TYPE, QX_PD_GET_INFO, [](QX_CMD_PACKET* p) {
        // Writes the number found in the packet back into the record. The report can show 258 only
        // if the tool put the number where the library reads it.
        Put16(static_cast<uint8_t*>(p->pData) + QX_PD_INFO_OFF_DEVICE_ID, p->ref.pd.deviceId);
        Put16(static_cast<uint8_t*>(p->pData) + QX_PD_INFO_OFF_FW_STATE, QX_PD_STATE_ONLINE);
        return 0u;
    });
    lib.On(QX_LD_CMD_TYPE, QX_LD_GET_INFO, [](QX_CMD_PACKET* p) {
        static_cast<uint8_t*>(p->pData)[QX_LD_INFO_OFF_TARGET_ID] = p->ref.ld.targetId;
        return 0u;
    });
    // 258 is 0x0102, so its two bytes differ and the checks below see both the position and the
    // byte order: 0x02 first, then 0x01. A number under 256 would leave the second byte zero.
    Result d = RunTool(lib, {"--json", "drive", "show", "1", "258"});
    ASSERT_EQ(d.rc, 0) << d.err;
    EXPECT_EQ(d.Json()["drive"]["deviceId"], 258);
    EXPECT_EQ(d.Json()["drive"]["state"], json({{"name", "online"}, {"code", 0x18}}));
    const Sent* pd = lib.Find(QX_PD_CMD_TYPE, QX_PD_GET_INFO);
    ASSERT_NE(pd, nullptr);
    EXPECT_EQ(pd->ctrl, 1u);
    EXPECT_EQ(pd->ref[0], 0x02);  // u16 deviceId at packet byte 8
    EXPECT_EQ(pd->ref[1], 0x01);
    EXPECT_EQ(pd->dataSize, QX_PD_INFO_SIZE);

    Result v = RunTool(lib, {"--json", "volume", "show", "0", "200"});
    ASSERT_EQ(v.rc, 0) << v.err;
    EXPECT_EQ(v.Json()["volume"]["targetId"], 200);
    const Sent* ld = lib.Find(QX_LD_CMD_TYPE, QX_LD_GET_INFO);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ld->ref[2], 200);  // u8 targetId at packet byte 10
    EXPECT_EQ(ld->dataSize, QX_LD_INFO_SIZE);
}

// Above 2^53 a JSON number loses its low bits in common readers: SAS
// addresses go out as hex texts, every digit kept.
TEST(QxctlObjects, SasAddressesAreHexTextsInJson) {
    // The two differ by 2 only. Numbers of this size, between 2^62 and 2^63, lie 1024 apart in a
    // double, so as JSON numbers both would be read as the same value.
    const uint64_t a = 0x5000C50012345679ull, b = 0x5000C5001234567Bull;
    FakeLibrary lib;
    lib.OnDcmd(QX_OP_PD_LIST, [&](QX_CMD_PACKET*, QX_DCMD_REQUEST* req) {
        auto* r = static_cast<uint8_t*>(req->pData);
        // The record states its own bytes in use, header plus two entries. The tool limits the
        // list by this field as well as by the count.
        Put32(r + QX_PD_LIST_OFF_SIZE, QX_PD_LIST_OFF_ENTRIES + 2 * QX_PD_LIST_ENTRY_SIZE);
        Put32(r + QX_PD_LIST_OFF_COUNT, 2);
        uint8_t* e = r + QX_PD_LIST_OFF_ENTRIES;
        Put64(e + QX_PD_LIST_E_OFF_SAS_ADDR0, a);
        Put64(e + QX_PD_LIST_E_OFF_SAS_ADDR1, b);
        // The second drive gets a number but no addresses, so its two texts must be sixteen zeros
        // and not be shortened or left out. The first drive keeps number 0.
        Put16(e + QX_PD_LIST_ENTRY_SIZE + QX_PD_LIST_E_OFF_DEVICE_ID, 1);
        for (int i = 0; i < 2; ++i) Put16(e + i * QX_PD_LIST_ENTRY_SIZE + QX_PD_LIST_E_OFF_ENCL_ID, 0xFFFF);
        return 0u;
    });
    lib.On(QX_PD_CMD_TYPE, QX_PD_GET_INFO, [&](QX_CMD_PACKET* p) {
        auto* r = static_cast<uint8_t*>(p->pData);
        Put16(r + QX_PD_INFO_OFF_DEVICE_ID, p->ref.pd.deviceId);
        Put16(r + QX_PD_INFO_OFF_ENCL_ID, 0xFFFF);
        Put64(r + QX_PD_INFO_OFF_SAS_ADDR0, a);
        return 0u;
    });
    Result l = RunTool(lib, {"--json", "drive", "list", "0"});
    ASSERT_EQ(l.rc, 0) << l.err;
    json drives = l.Json()["drives"];
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0]["sasAddresses"], json({"0x5000c50012345679", "0x5000c5001234567b"}));
    EXPECT_EQ(drives[1]["sasAddresses"], json({"0x0000000000000000", "0x0000000000000000"}));
    Result d = RunTool(lib, {"--json", "drive", "show", "0", "0"});
    ASSERT_EQ(d.rc, 0) << d.err;
    EXPECT_EQ(d.Json()["drive"]["sasAddresses"], json({"0x5000c50012345679", "0x0000000000000000"}));
}

// Volume records carry sizes in blocks only; the blocks are the member
// drives'. Members that disagree, or none that can be read, leave it unknown.
TEST(QxctlObjects, VolumeSizesUseTheMembersBlockSize) {
    // The expected sizes follow from 976562500 blocks: times 4096 that is 4000000000000 bytes, or
    // 3.6 TiB, and times 512 it is 500000000000 bytes, or 465.7 GiB. The target number must equal
    // the position in the array, because the information handler uses it as an index.
    struct Vol {
        uint8_t target;
        std::vector<uint16_t> members;
        std::optional<uint32_t> blockSize;
        const char* sizeText;
    } vols[] = {
        {0, {1, 2}, 4096, "3.6 TiB"},
        {1, {3, 4}, std::nullopt, "976562500 blocks"},  // 512 and 4096
        {2, {5}, std::nullopt, "976562500 blocks"},     // unreadable
        {3, {5, 6}, 512, "465.7 GiB"},                  // 0 in the record reads as 512
    };
    // Drive 5 is left out on purpose and its query fails with 0x0C. Volume 3 has drives 5 and 6,
    // so one unreadable member does not stop the other from giving the block size.
    const std::map<uint16_t, uint16_t> driveBlock = {{1, 4096}, {2, 4096}, {3, 512}, {4, 4096}, {6, 0}};
    const uint64_t blocks = 976562500;
    FakeLibrary lib;
    lib.OnDcmd(QX_OP_LD_LIST, [&](QX_CMD_PACKET*, QX_DCMD_REQUEST* req) {
        auto* b = static_cast<uint8_t*>(req->pData);
        Put32(b + QX_LD_LIST_OFF_COUNT, static_cast<uint32_t>(std::size(vols)));
        for (size_t i = 0; i < std::size(vols); ++i) {
            uint8_t* e = b + QX_LD_LIST_OFF_ENTRIES + i * QX_LD_LIST_ENTRY_SIZE;
            e[QX_LD_LIST_E_OFF_TARGET_ID] = vols[i].target;
            // 976562500 is below 2^32, so the cast to 32 bits loses nothing.
            Put32(e + QX_LD_LIST_E_OFF_SIZE, static_cast<uint32_t>(blocks));
        }
        return 0u;
    });
    lib.On(QX_LD_CMD_TYPE, QX_LD_GET_INFO, [&](QX_CMD_PACKET* p) {
        auto* b = static_cast<uint8_t*>(p->pData);
        const Vol& v = vols[p->ref.ld.targetId];
        b[QX_LD_INFO_OFF_TARGET_ID] = v.target;
        Put32(b + QX_LD_INFO_OFF_SIZE, static_cast<uint32_t>(blocks));
        Put16(b + QX_LD_INFO_OFF_MEMBER_COUNT, static_cast<uint16_t>(v.members.size()));
        for (size_t i = 0; i < v.members.size(); ++i) Put16(b + QX_LD_INFO_OFF_MEMBERS + 2 * i, v.members[i]);
        return 0u;
    });
    lib.On(QX_PD_CMD_TYPE, QX_PD_GET_INFO, [&](QX_CMD_PACKET* p) {
        auto it = driveBlock.find(p->ref.pd.deviceId);
        if (it == driveBlock.end()) return 0x0Cu;
        Put16(static_cast<uint8_t*>(p->pData) + QX_PD_INFO_OFF_BLOCK_SIZE, it->second);
        return 0u;
    });

    Result list = RunTool(lib, {"--json", "volume", "list", "0"});
    ASSERT_EQ(list.rc, 0) << list.err;
    json l = list.Json();
    ASSERT_EQ(l["volumes"].size(), std::size(vols));
    Result text = RunTool(lib, {"volume", "list", "0"});
    ASSERT_EQ(text.rc, 0) << text.err;
    for (size_t i = 0; i < std::size(vols); ++i) {
        const Vol& v = vols[i];
        std::string id = std::to_string(v.target);
        // An unknown block size must appear as null, not as 0 or as an assumed 512.
        json want = v.blockSize ? json(*v.blockSize) : json(nullptr);
        EXPECT_EQ(l["volumes"][i]["blockSize"], want) << id;
        EXPECT_NE(text.out.find("\n" + id + " "), std::string::npos) << text.out;

        Result show = RunTool(lib, {"--json", "volume", "show", "0", id});
        ASSERT_EQ(show.rc, 0) << show.err;
        EXPECT_EQ(show.Json()["volume"]["blockSize"], want) << id;
        EXPECT_EQ(show.Json()["volume"]["sizeBlocks"], blocks) << id;
        Result shown = RunTool(lib, {"volume", "show", "0", id});
        ASSERT_EQ(shown.rc, 0) << shown.err;
        // Cuts out the one line that starts at "Size:", so a matching text elsewhere in the output
        // does not count.
        std::string size = shown.out.substr(shown.out.find("Size:"));
        size = size.substr(0, size.find('\n'));
        EXPECT_NE(size.find(v.sizeText), std::string::npos) << id << ": " << size;
        EXPECT_NE(size.find(v.blockSize ? " blocks of " + std::to_string(*v.blockSize) + " bytes)"
                                        : "block size unknown"),
                  std::string::npos)
            << id << ": " << size;
    }
    // Each row's size column, in list order.
    size_t at = 0;
    // The search goes on from the end of the previous match. Volumes 1 and 2 have the same text,
    // and a search from the start would find the first of them twice and miss a missing row.
    for (const Vol& v : vols) {
        at = text.out.find(v.sizeText, at);
        ASSERT_NE(at, std::string::npos) << v.sizeText << " in " << text.out;
        at += std::strlen(v.sizeText);
    }
}

// The volume list holds the primary level only; the span count in each
// volume's information names RAID 10, 50 and 60. A volume whose information
// cannot be read has a level but no name, and the entry says why.
TEST(QxctlObjects, RaidLevelsAreNamedFromLevelAndSpans) {
    // More than one span turns level 1 into RAID 10, 5 into RAID 50 and 6 into RAID 60, while
    // level 0 with four spans stays RAID 0. The trailing blank in texts such as "RAID 1 " keeps
    // them from matching "RAID 10". As the target is used as an index below, it must equal the
    // position.
    struct Vol {
        uint8_t target, level, spans;
        bool readable;
        json name;
        const char* text;
    } vols[] = {
        {0, 1, 1, true, "RAID 1", "RAID 1 "},   {1, 1, 2, true, "RAID 10", "RAID 10"},
        {2, 5, 3, true, "RAID 50", "RAID 50"},  {3, 6, 2, true, "RAID 60", "RAID 60"},
        {4, 0, 4, true, "RAID 0", "RAID 0 "},   {5, 6, 1, true, "RAID 6", "RAID 6 "},
        {6, 5, 2, false, nullptr, "RAID 5 (spans unknown)"},
    };
    FakeLibrary lib;
    lib.OnDcmd(QX_OP_LD_LIST, [&](QX_CMD_PACKET*, QX_DCMD_REQUEST* req) {
        auto* b = static_cast<uint8_t*>(req->pData);
        Put32(b + 0, static_cast<uint32_t>(std::size(vols)));  // count
        for (size_t i = 0; i < std::size(vols); ++i) {
            uint8_t* e = b + 8 + 16 * i;  // 16-byte entries from 8
            e[0] = vols[i].target;
            e[4] = 3;  // optimal
            e[5] = vols[i].level;
            Put32(e + 8, 1000);
        }
        return 0u;
    });
    lib.On(QX_LD_CMD_TYPE, QX_LD_GET_INFO, [&](QX_CMD_PACKET* p) {
        const Vol& v = vols[p->ref.ld.targetId];
        if (!v.readable) return 0x0Cu;
        auto* b = static_cast<uint8_t*>(p->pData);
        b[0] = v.target;
        b[32] = v.level;
        b[37] = v.spans;
        return 0u;
    });
    Result r = RunTool(lib, {"--json", "volume", "list", "0"});
    ASSERT_EQ(r.rc, 0) << r.err;
    const json l = r.Json()["volumes"];
    ASSERT_EQ(l.size(), std::size(vols));
    Result text = RunTool(lib, {"volume", "list", "0"});
    ASSERT_EQ(text.rc, 0) << text.err;
    for (size_t i = 0; i < std::size(vols); ++i) {
        const Vol& v = vols[i];
        SCOPED_TRACE(v.target);
        EXPECT_EQ(l[i]["raidLevel"], json({{"name", v.name}, {"code", v.level}}));
        // The code is the plain level from the list and is present for each volume; the name is
        // null when the span count could not be read. Volume 6 thus has code 5 without a name,
        // since it could be RAID 5 or RAID 50.
        EXPECT_EQ(l[i]["spanCount"], v.readable ? json(v.spans) : json(nullptr));
        EXPECT_EQ(l[i].contains("errors"), !v.readable) << l[i].dump();
        if (!v.readable) {
            EXPECT_EQ(l[i]["errors"]["volumeInformation"]["status"]["code"], 0x0C);
        }
        EXPECT_NE(text.out.find("\n" + std::to_string(v.target) + "  "), std::string::npos) << text.out;
        EXPECT_NE(text.out.find(v.text), std::string::npos) << text.out;
        // Showing this volume by itself would fail, as the information record is all that command
        // has to show.
        if (!v.readable) continue;
        Result show = RunTool(lib, {"--json", "volume", "show", "0", std::to_string(v.target)});
        ASSERT_EQ(show.rc, 0) << show.err;
        EXPECT_EQ(show.Json()["volume"]["raidLevel"]["name"], v.name);
    }
}

// A drive list is what came back and what the record says is in use: a
// short transfer must not turn the zeroed rest of the buffer into drives.
TEST(QxctlObjects, DriveListHoldsOnlyEntriesThatCameBack) {
    constexpr uint32_t kHead = QX_PD_LIST_OFF_ENTRIES, kEntry = QX_PD_LIST_ENTRY_SIZE;
    // The entries listed are the smallest of three limits: the count, the whole entries within the
    // size in use, if stated, and the whole entries within the bytes returned. One byte less than
    // three entries therefore gives 2. The run ends with 3 whenever fewer are listed than the
    // record claims.
    struct Case {
        uint32_t count;     // in the record
        uint32_t inUse;     // size field; 0: not stated
        uint32_t returned;  // bytes the firmware returned
        size_t listed;
        uint32_t reported;
        int rc;  // a list cut short is shown and marked, and ends with 3
    } cases[] = {
        {3, kHead + 3 * kEntry, QX_PD_LIST_SIZE, 3, 3, 0},
        {3, kHead + 3 * kEntry, kHead + kEntry, 1, 3, 3},      // transfer cut short
        {3, kHead + 3 * kEntry, kHead + 3 * kEntry - 1, 2, 3, 3},  // last entry cut
        {3, kHead + 2 * kEntry, QX_PD_LIST_SIZE, 2, 3, 3},    // size in use below the count
        {3, 0, kHead + 2 * kEntry, 2, 3, 3},
        {3, 0, QX_PD_LIST_SIZE, 3, 3, 0},
        {0, kHead, QX_PD_LIST_SIZE, 0, 0, 0},                 // an empty list is a list
    };
    for (const auto& c : cases) {
        FakeLibrary lib;
        lib.OnDcmd(QX_OP_PD_LIST, [&](QX_CMD_PACKET*, QX_DCMD_REQUEST* req) {
            // A firmware that filled the whole record; the library copies only
            // what was returned and lowers the length to it.
            Bytes rec(QX_PD_LIST_SIZE, 0);
            Put32(rec.data() + QX_PD_LIST_OFF_SIZE, c.inUse);
            Put32(rec.data() + QX_PD_LIST_OFF_COUNT, c.count);
            for (uint32_t i = 0; i < c.count; ++i) {
                // Numbers start at 1, so an entry taken from the zeroed rest of the buffer would
                // show up as drive 0.
                Put16(rec.data() + kHead + i * kEntry, static_cast<uint16_t>(i + 1));
                Put16(rec.data() + kHead + i * kEntry + QX_PD_LIST_E_OFF_ENCL_ID, 0xFFFF);
            }
            uint32_t n = std::min(c.returned, req->dataTransferLength);
            std::memcpy(req->pData, rec.data(), n);
            // The lowered length is the only sign of a short transfer, as the call itself still
            // returns success.
            req->dataTransferLength = n;
            return 0u;
        });
        std::string label = std::to_string(c.inUse) + "/" + std::to_string(c.returned);
        Result r = RunTool(lib, {"--json", "drive", "list", "0"});
        ASSERT_EQ(r.rc, c.rc) << label << ": " << r.err;
        json j = r.Json();
        EXPECT_EQ(j["count"], c.listed) << label;
        EXPECT_EQ(j["countReported"], c.reported) << label;
        EXPECT_EQ(j["truncated"], c.rc != 0) << label;
        ASSERT_EQ(j["drives"].size(), c.listed) << label;
        for (size_t i = 0; i < c.listed; ++i) EXPECT_EQ(j["drives"][i]["deviceId"], i + 1) << label;

        Result text = RunTool(lib, {"drive", "list", "0"});
        ASSERT_EQ(text.rc, c.rc) << label;
        std::string head = "controller 0: " + std::to_string(c.listed) + " drive(s)";
        if (c.listed != c.reported) head += " (record claims " + std::to_string(c.reported) + "; truncated)";
        EXPECT_EQ(text.out.substr(0, text.out.find('\n')), head) << label;
    }
}

// A volume record whose member count (u16 at byte 96) is more than its
// member table (64 device ids from byte 100) holds: the members that fit are
// shown, marked as truncated, and the run ends with 3.
TEST(QxctlObjects, VolumeMembersBeyondTheTableAreMarkedTruncated) {
    // Two is an ordinary volume, 64 fills the table exactly and is not truncated, 65 is the first
    // count that does not fit, and 0xFFFF is the largest the field can state.
    struct Case {
        uint16_t count;
        int rc;
    } cases[] = {{2, 0}, {64, 0}, {65, 3}, {0xFFFF, 3}};
    for (const auto& c : cases) {
        FakeLibrary lib;
        lib.On(QX_LD_CMD_TYPE, QX_LD_GET_INFO, [&](QX_CMD_PACKET* p) {
            auto* b = static_cast<uint8_t*>(p->pData);
            Put16(b + 96, c.count);
            // Fills the whole table whatever the count says. With a count of 2, the other 62 ids
            // are there but must not be listed.
            for (int i = 0; i < 64; ++i) Put16(b + 100 + 2 * i, static_cast<uint16_t>(i + 1));
            return 0u;
        });
        Result r = RunTool(lib, {"--json", "volume", "show", "0", "0"});
        EXPECT_EQ(r.rc, c.rc) << c.count << ": " << r.err;
        json v = r.Json()["volume"];
        EXPECT_EQ(v["membersTruncated"], c.rc != 0) << c.count;
        EXPECT_EQ(v["members"].size(), std::min<size_t>(c.count, 64)) << c.count;
        Result text = RunTool(lib, {"volume", "show", "0", "0"});
        EXPECT_EQ(text.rc, c.rc);
        EXPECT_EQ(text.out.find("; truncated)") != std::string::npos, c.rc != 0) << text.out;
        if (c.rc != 0) {
            EXPECT_NE(text.err.find("qxctl: controller 0: volume 0 members: truncated: the record claims " +
                                    std::to_string(c.count) + " entries and holds 64"),
                      std::string::npos)
                << text.err;
        }
    }
}

TEST(QxctlObjects, ListsUseTheFullRecordSizes) {
    FakeLibrary lib;
    // A copy of the request, kept for the checks after the run. Only its plain values are used
    // then, since the data pointer in it refers to a buffer of the finished run.
    QX_DCMD_REQUEST asked{};
    lib.OnDcmd(QX_OP_PD_LIST, [&](QX_CMD_PACKET*, QX_DCMD_REQUEST* req) {
        asked = *req;
        Put32(static_cast<uint8_t*>(req->pData) + QX_PD_LIST_OFF_COUNT, 1000);  // hostile
        return 0u;
    });
    QX_DCMD_REQUEST askedLd{};
    lib.OnDcmd(QX_OP_LD_LIST, [&](QX_CMD_PACKET*, QX_DCMD_REQUEST* req) {
        askedLd = *req;
        auto* b = static_cast<uint8_t*>(req->pData);
        Put32(b + QX_LD_LIST_OFF_COUNT, 2);
        // The second entry becomes volume 1 while the first stays 0, so the list does not name one
        // volume twice.
        b[QX_LD_LIST_OFF_ENTRIES + QX_LD_LIST_ENTRY_SIZE + QX_LD_LIST_E_OFF_TARGET_ID] = 1;
        return 0u;
    });
    Result d = RunTool(lib, {"--json", "drive", "list", "0"});
    ASSERT_EQ(d.rc, 3) << d.err;  // more than the record can hold: truncated
    EXPECT_EQ(d.Json()["count"], QX_PD_LIST_MAX);
    EXPECT_EQ(d.Json()["countReported"], 1000);
    // The tool must ask for the whole record at once, however many drives there are; a smaller
    // length would cut the list short.
    EXPECT_EQ(asked.dataTransferLength, QX_PD_LIST_SIZE);
    EXPECT_EQ(asked.dataDirection, QX_DCMD_DIR_FROM_CTRL);
    EXPECT_EQ(asked.controlCode, 0u);
    Result v = RunTool(lib, {"--json", "volume", "list", "0"});
    ASSERT_EQ(v.rc, 0) << v.err;
    EXPECT_EQ(v.Json()["count"], 2);
    EXPECT_EQ(v.Json()["volumes"].size(), 2u);
    EXPECT_EQ(askedLd.dataTransferLength, QX_LD_LIST_SIZE);
    EXPECT_EQ(askedLd.dataDirection, QX_DCMD_DIR_FROM_CTRL);
}

// ---- foreign configurations --------------------------------------------------------------------

// A foreign summary (196 bytes: u32 count, 24-byte entries from 4 with the
// index at 0, the drive count at 1, the configuration id at 4) through the
// direct-command route, and each configuration's drive list.
void ServeForeign(FakeLibrary& lib, std::vector<uint8_t> indexes, uint32_t returned = QX_FOREIGN_SUM_SIZE) {
    // Captured by value, because the handler runs after this function and its parameters are gone.
    // The 196 bytes hold the count and eight entries, so pass at most eight indexes.
    lib.OnDcmd(QX_OP_FOREIGN_SUMMARY, [indexes, returned](QX_CMD_PACKET*, QX_DCMD_REQUEST* req) {
        auto* b = static_cast<uint8_t*>(req->pData);
        Put32(b, static_cast<uint32_t>(indexes.size()));
        for (size_t i = 0; i < indexes.size(); ++i) {
            b[4 + 24 * i] = indexes[i];
            b[4 + 24 * i + 1] = 1;
            // For indexes {0, 2} the second entry begins at byte 28 and has id 0x1002 at byte 32.
            // The id is derived from the index, so an entry matched with the wrong configuration
            // shows.
            Put32(b + 4 + 24 * i + 4, 0x1000u + indexes[i]);
        }
        // Can only lower the length, never raise it above what the tool asked for.
        req->dataTransferLength = std::min(req->dataTransferLength, returned);
        return 0u;
    });
    lib.On(QX_CONFIG_CMD_TYPE, QX_CFG_GET_0406_3, [](QX_CMD_PACKET* p) {
        auto* b = static_cast<uint8_t*>(p->pData);
        Put32(b, 24);                            // bytes in use
        Put32(b + 4, 1);                         // one drive
        Put32(b + 8, 0x1000u + p->ref.cfg.index);  // the configuration id
        // The drive entry is written only if the buffer has room for all 24 bytes; a smaller
        // request gets just the sizes and the id. Configuration 2 holds drive 32.
        if (p->dataSize >= 24) Put16(b + 16, static_cast<uint16_t>(30 + p->ref.cfg.index));
        return 0u;
    });
    // Accepts any index, so when an import is not sent, it is the tool that held it back.
    lib.On(QX_CONFIG_CMD_TYPE, QX_CFG_IMPORT_FOREIGN, [](QX_CMD_PACKET*) { return 0u; });
}

TEST(QxctlForeign, ImportSendsOnlyAnIndexTheSummaryLists) {
    // An index the summary does not list is a usage error and ends with 1; a summary that
    // contradicts itself or is cut short ends with 3, even if the wanted index was in it. The 20
    // bytes cover the header and 16 of the 24 bytes of the first entry.
    struct Case {
        const char* what;
        std::vector<uint8_t> listed;
        uint32_t returned;
        const char* index;
        int rc;
        const char* message;
    } cases[] = {
        {"listed", {0, 2}, QX_FOREIGN_SUM_SIZE, "2", 0, "foreign configuration 2 imported"},
        {"not listed", {0, 2}, QX_FOREIGN_SUM_SIZE, "1", 1, "has no foreign configuration 1 (it has 0, 2;"},
        {"none at all", {}, QX_FOREIGN_SUM_SIZE, "0", 1, "has no foreign configuration 0 (it has none;"},
        {"an index twice", {2, 2}, QX_FOREIGN_SUM_SIZE, "2", 3, "foreign configuration 2 is listed more than once"},
        {"a summary cut inside its first entry", {2}, 20, "2", 3, "truncated: the record claims 1 entries and holds 0"},
        {"a summary shorter than its count", {2}, 3, "2", 3, "shorter than the summary's 4-byte header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeLibrary lib;
        ServeForeign(lib, c.listed, c.returned);
        Result r = RunTool(lib, {"config", "import", "0", c.index, "--yes"});
        EXPECT_EQ(r.rc, c.rc) << r.err;
        // Success is reported on one stream and failure on the other, so both are searched
        // together.
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
        const Sent* sent = lib.Find(QX_CONFIG_CMD_TYPE, QX_CFG_IMPORT_FOREIGN);
        if (c.rc == 0) {
            ASSERT_NE(sent, nullptr);
            EXPECT_EQ(sent->ref[0], std::stoi(c.index));  // packet byte 8
        } else {
            EXPECT_EQ(sent, nullptr) << "an index the controller does not list is never sent";
        }
        ExpectOneCleanupLast(lib);
    }

    FakeLibrary lib;
    // The second entry has index 2, not 1, so a tool that used positions in place of indexes would
    // ask for the wrong configuration.
    ServeForeign(lib, {0, 2});
    Result list = RunTool(lib, {"--json", "config", "foreign", "0"});
    ASSERT_EQ(list.rc, 0) << list.err;
    const json f = list.Json()["foreignConfigurations"];
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1]["foreignIndex"], 2);
    EXPECT_EQ(f[1]["configurationId"], 0x1002);
    EXPECT_EQ(f[1]["drives"][0]["deviceId"], 32);
    const Sent* drives = nullptr;
    // Find would stop at the request for configuration 0, so this looks for the one whose
    // reference byte is 2.
    for (const auto& s : lib.sent)
        if (s.type == QX_CONFIG_CMD_TYPE && s.cmd == QX_CFG_GET_0406_3 && s.ref[0] == 2) drives = &s;
    ASSERT_NE(drives, nullptr) << "the drives of configuration 2 are asked by its own index";
}

// ---- flash ------------------------------------------------------------------------------------

class QxctlFlash : public ::testing::Test {
protected:
    void SetUp() override {
        image.resize(40000);
        // The low byte of 7 times the position runs through all 256 values before it repeats. A
        // shifted, cut or partly zeroed image differs from this one, unless it is shifted by a
        // multiple of 256.
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
        path = TempFile("fw.img", image).string();
        ServeControllers(lib, &version);
        // A successful flash changes the version that the information query reports, so the
        // version after it comes from a new query. flashStatus is read when the command arrives,
        // and tests can set it after SetUp.
        lib.On(QX_CTRL_CMD_TYPE, QX_CTRL_FLASH_FW, [this](QX_CMD_PACKET*) {
            if (flashStatus == 0) version = "2.0";
            return flashStatus;
        });
    }
    Bytes image;
    std::string path;
    // Declared before lib, whose handler holds a pointer to it. Members are destroyed in reverse
    // order, so the string outlives the library.
    std::string version = "1.0";
    uint32_t flashStatus = 0;
    FakeLibrary lib;
};

TEST_F(QxctlFlash, RefusesWithoutATerminalOrYes) {
    // A "yes" is waiting on the input, but the input is not a terminal. Piped text must not count
    // as a confirmation; only --yes does there.
    Result r = RunTool(lib, {"flash", "0", path}, "yes\n", false);
    EXPECT_EQ(r.rc, 5);
    EXPECT_NE(r.err.find("--yes"), std::string::npos);
    EXPECT_EQ(lib.Count(QX_CTRL_CMD_TYPE, QX_CTRL_FLASH_FW), 0u);
    ExpectOneCleanupLast(lib);
}

TEST_F(QxctlFlash, AnythingButYesDeclines) {
    // Covers a refusal, an empty line, the end of input and an answer that merely starts with the
    // word. Each must decline, so that an accidental key press does not flash a controller.
    for (const char* answer : {"no\n", "\n", "", "YES please\n"}) {
        FakeLibrary fresh;
        ServeControllers(fresh, &version);
        Result r = RunTool(fresh, {"flash", "0", path}, answer, true);
        EXPECT_EQ(r.rc, 5) << answer;
        EXPECT_NE(r.err.find("controller 0"), std::string::npos);
        EXPECT_NE(r.err.find("40000 bytes"), std::string::npos);
        EXPECT_EQ(fresh.Count(QX_CTRL_CMD_TYPE, QX_CTRL_FLASH_FW), 0u);
    }
}

TEST_F(QxctlFlash, ConfirmedFlashSendsTheImageAndReportsBothVersions) {
    Result r = RunTool(lib, {"flash", "1", path, "--option", "3"}, "yes\n", true);
    ASSERT_EQ(r.rc, 0) << r.err;
    const Sent* f = lib.Find(QX_CTRL_CMD_TYPE, QX_CTRL_FLASH_FW);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->ctrl, 1u);
    EXPECT_EQ(f->dataSize, image.size());
    // The image goes out complete in one packet, and the comparison uses the copy made on arrival.
    EXPECT_EQ(f->data, image);
    EXPECT_EQ(f->cmdParam2, 3);
    EXPECT_NE(r.out.find("Firmware before: 1.0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Firmware after:  2.0"), std::string::npos) << r.out;
    ExpectOneCleanupLast(lib);
}

TEST_F(QxctlFlash, YesSkipsThePrompt) {
    // There is neither input nor a terminal, so the run can succeed only if it does not ask.
    Result r = RunTool(lib, {"--json", "flash", "0", path, "--yes"}, "", false);
    ASSERT_EQ(r.rc, 0) << r.err;
    json j = r.Json();
    EXPECT_EQ(j["firmwareVersionBefore"], "1.0");
    EXPECT_EQ(j["firmwareVersionAfter"], "2.0");
    EXPECT_EQ(j["imageBytes"], 40000);
    EXPECT_EQ(j["option"], 0);
    EXPECT_EQ(r.err.find("Type 'yes'"), std::string::npos);
}

TEST_F(QxctlFlash, JsonReportOfAnImageNameThatIsNotUtf8) {
    std::string odd = TempFile("fw\xff.img", image).string();
    Result r = RunTool(lib, {"--json", "flash", "0", odd, "--yes"});
    ASSERT_EQ(r.rc, 0) << r.err;
    json j = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    // The last five bytes of the path, the invalid one and ".img", are replaced by U+FFFD and
    // ".img". The report shows the altered name, while the file is opened under its real one, or
    // the flash would have failed.
    EXPECT_EQ(j["data"]["image"], odd.substr(0, odd.size() - 5) + "\xEF\xBF\xBD.img");
    EXPECT_EQ(j["data"]["firmwareVersionAfter"], "2.0");
    EXPECT_EQ(lib.Count(QX_CTRL_CMD_TYPE, QX_CTRL_FLASH_FW), 1u);
}

// Images that are not a readable regular file, or too large to send, end as
// file errors after the initialise, with nothing flashed and without being
// read: a sparse file past 4 GiB would otherwise be read whole.
TEST_F(QxctlFlash, UnreadableImagesAreFileErrors) {
    auto dir = std::filesystem::path(path).parent_path();
    auto huge = dir / "huge.img";
    { std::ofstream(huge, std::ios::binary); }
    // One byte past 4 GiB: kept in 32 bits the size would become 1 and pass the limit. Resizing
    // only sets the length, and on file systems with sparse files takes up hardly any space.
    std::filesystem::resize_file(huge, (uint64_t{1} << 32) + 1);
    struct Case {
        std::string image;
        const char* text;
    } cases[] = {
        {dir.string(), "it is a directory"},
        {"/dev/zero", "not a regular file"},
        {(dir / "absent.img").string(), "No such file"},
        {huge.string(), "4294967297 bytes, more than the 67108864 allowed"},
    };
    for (const auto& c : cases) {
        FakeLibrary fresh;
        ServeControllers(fresh, &version);
        // Flashing would succeed here, so the count of 0 below shows that the tool stopped before
        // sending anything.
        fresh.On(QX_CTRL_CMD_TYPE, QX_CTRL_FLASH_FW, [](QX_CMD_PACKET*) { return 0u; });
        Result r = RunTool(fresh, {"--json", "flash", "0", c.image, "--yes"});
        EXPECT_EQ(r.rc, 4) << c.image;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << c.image << ": " << r.err;
        EXPECT_NE(r.err.find("'" + c.image + "'"), std::string::npos) << r.err;
        EXPECT_EQ(r.Json()["error"]["exitCode"], 4) << c.image;
        EXPECT_EQ(fresh.Count(QX_CTRL_CMD_TYPE, QX_CTRL_FLASH_FW), 0u) << c.image;
        ExpectOneCleanupLast(fresh);
    }
    // Removed because of its stated size; tools that copy the temporary directory could write out
    // all 4 GiB.
    std::filesystem::remove(huge);
}

TEST_F(QxctlFlash, FailuresKeepTheirStatus) {
    // With a status other than 0 the handler leaves the version alone. The error must still name
    // the version read before the attempt, so the user knows what the controller was running.
    flashStatus = QX_FW_STATUS_FLASH_SIZE;
    Result r = RunTool(lib, {"flash", "0", path, "--yes"});
    EXPECT_EQ(r.rc, 3);
    EXPECT_NE(r.err.find("firmware status 0x42"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("before 1.0"), std::string::npos) << r.err;

    // Serves no command at all, so a version query would be refused by the library with exit code
    // 2. The missing file must still decide the result, which is 4.
    FakeLibrary lib2;
    Result missing = RunTool(lib2, {"flash", "0", path + ".absent", "--yes"});
    EXPECT_EQ(missing.rc, 4);
    EXPECT_EQ(lib2.Count(QX_CTRL_CMD_TYPE, QX_CTRL_FLASH_FW), 0u);
}

}  // namespace
}  // namespace qxctl

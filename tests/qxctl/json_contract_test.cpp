// Every command qxctl registers, run with --json against the simulated
// system, checked against the rules of docs/json-contract.md. The rules below
// are written from that page, not from the code that builds the documents:
// a command that is registered but has no row here fails the test, so a new
// command comes with its sample invocation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <cctype>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- The registry ---------------------------------------------------------------

void CollectLeaves(CLI::App* app, const std::string& prefix, std::set<std::string>& out) {
    // The filter overload of get_subcommands returns the subcommands that were declared. Without a
    // filter CLI11 returns only those seen on a parsed command line, and nothing is parsed here,
    // so the walk would find no commands.
    std::vector<CLI::App*> subs = app->get_subcommands([](CLI::App*) { return true; });
    // The prefix is empty only at the root. An application without subcommands therefore adds
    // nothing, rather than an empty command name, and the registry test's check for a non-empty
    // set then fails.
    if (subs.empty() && !prefix.empty()) {
        out.insert(prefix);
        return;
    }
    // A child's name is joined to its parents' by one space, so "list" under "drive" becomes
    // "drive list". The rows below must spell their commands the same way. The root's own name is
    // left out.
    for (CLI::App* s : subs) CollectLeaves(s, prefix.empty() ? s->get_name() : prefix + " " + s->get_name(), out);
}

// The words of every command the tool offers ("drive list", "version").
std::set<std::string> RegisteredCommands() {
    // The command tree is built but never parsed, so no command runs. Both objects are needed only
    // until the names have been copied into the set.
    CLI::App app;
    qxctl::Action action;
    qxctl::AddCommandGroups(app, action);
    std::set<std::string> out;
    CollectLeaves(&app, "", out);
    return out;
}

// For a one-word command find gives npos and substr returns the whole text: "drive list" gives
// "drive", "version" gives "version".
std::string GroupOf(const std::string& command) { return command.substr(0, command.find(' ')); }

// ---- The rules --------------------------------------------------------------------

const std::set<std::string> kForbidden = {"number", "ctrl",  "ctrlId",     "controllerId", "productName",
                                          "model",  "seq",   "firmware",   "celsius",      "size",
                                          "enclDeviceId", "statusCode", "statusName", "fwState", "ldState",
                                          "revision", "pci"};
// Keys that hold integer identifiers (null: not there, such as a drive in no
// enclosure or a missing array slot).
const std::set<std::string> kIds = {"deviceId", "targetId", "enclosureId", "arrayRef"};
// Keys whose value must be a JSON true or false wherever they occur. Null does not pass, and
// neither do 0 and 1.
const std::set<std::string> kBooleans = {
    "solidState", "foreign",  "notADisk",  "charging", "discharging",           "replace", "hidden",
    "notPresented", "disableLog", "overwrite", "present", "truncated",          "valid",   "dedicated",
    "lba48Supported", "complete", "removable", "piv",      "identify",              "off",     "shutdown",
    "configurableRouteTable", "nothingAttached", "wellFormed", "inconsistent"};
// Keys whose value must be an object with a name and a code. Null is accepted only if the object
// holding the key also has an "errors" member. The match is on the key alone, at any depth, so a
// new field that reuses one of these names must have this shape too.
const std::set<std::string> kEnums = {"state",         "interface", "raidLevel",          "class",
                                      "status",        "scsiStatus", "key",               "peripheralType",
                                      "association",   "codeSet",   "result",             "attachedDeviceType",
                                      "linkRate",      "attached",  "type"};
// Keys that hold a single address. The array "sasAddresses" has a check of its own in
// Checker::Object.
const std::set<std::string> kSasAddresses = {"sasAddress", "attachedSasAddress", "enclosureLogicalId"};
// The address is text of a fixed width: 0x and exactly 16 lower-case digits, leading zeros
// included. Upper-case digits fail, even though the commands in the rows below are given the
// address in upper case.
const std::regex kSasText("^0x[0-9a-f]{16}$");
const std::regex kRaidName("^RAID (0|1|5|6|10|50|60)$");

// The comparison of sizes is strict, so a string equal to the tail does not count. What is left
// after a caller cuts the tail off is therefore never empty.
bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Collects problems instead of asserting, so one run can report several faults of a document, each
// with its path. Nothing here fails a test by itself: whoever uses a Checker must turn its
// problems into test failures at the end. Use a new one for each document, or old problems are
// reported again.
struct Checker {
    std::vector<std::string> problems;

    // The path grows as the walk goes down, giving texts such as "data.volumes[2].raidLevel: ...".
    void Fail(const std::string& where, const std::string& what) { problems.push_back(where + ": " + what); }

    // A status or enumeration object: {"name", "code"}, a status also with its
    // description.
    void Enum(const std::string& where, const std::string& key, const json& v, bool allowDescription) {
        // Stops here, because the checks below would only repeat the same problem in other words.
        if (!v.is_object()) return Fail(where, "enumeration is not an object: " + v.dump());
        for (const auto& [k, x] : v.items())
            if (k != "name" && k != "code" && !(allowDescription && k == "description"))
                Fail(where, "enumeration has a key '" + k + "'");
        // Indexing a const json with a key it lacks is undefined, so contains has to come before
        // each use of [].
        if (!v.contains("code") || !v["code"].is_number_integer()) Fail(where, "enumeration without an integer code");
        // Only these three may have a code without a name, written as a null name. The "name" key
        // must still be present. For the other enumerations the name must be a string.
        const bool nullName = key == "raidLevel" || key == "status" || key == "result";
        if (!v.contains("name") || !(v["name"].is_string() || (nullName && v["name"].is_null())))
            Fail(where, "enumeration without a name: " + v.dump());
    }

    // An event time in ISO 8601 (UTC) beside the raw seconds since 1970 it shows.
    void TimeUtc(const std::string& where, const json& v, const json& owner) {
        // The match refers to characters inside the text, so the text has to be a named string
        // that lives as long as the match does.
        std::smatch m;
        // A value that is not a string becomes empty text, which cannot match the pattern, so null
        // and numbers are reported as a bad time and do not throw.
        const std::string text = v.is_string() ? v.get<std::string>() : "";
        // Static, so the pattern is compiled once and not for each event. It takes whole seconds
        // and a literal Z only: fractions and offsets such as +00:00 fail.
        static const std::regex kIso(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)Z$)");
        if (!std::regex_match(text, m, kIso)) return Fail(where, "not an ISO 8601 UTC time: " + v.dump());
        // The raw seconds must be in the same object as the text, otherwise there is nothing to
        // compare it with.
        if (!owner.contains("time") || !owner["time"].is_number_unsigned())
            return Fail(where, "no raw 'time' beside it");
        std::tm tm{};
        // std::tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2.
        tm.tm_year = std::stoi(m[1]) - 1900;
        tm.tm_mon = std::stoi(m[2]) - 1;
        tm.tm_mday = std::stoi(m[3]);
        tm.tm_hour = std::stoi(m[4]);
        tm.tm_min = std::stoi(m[5]);
        tm.tm_sec = std::stoi(m[6]);
        // timegm reads the fields as UTC, so the result does not depend on the time zone of the
        // machine running the test, as it would with mktime. For example, 1970-01-02T00:00:00Z
        // must stand beside a time of 86400.
        if (static_cast<uint64_t>(::timegm(&tm)) != owner["time"].get<uint64_t>())
            Fail(where, text + " is not the time " + owner["time"].dump());
    }

    // Checks the level's name against the span count in the same object, which Enum cannot see.
    // Object calls Enum first, so a level that is null or has no integer code has been dealt with
    // there and is passed over here without a second report.
    void RaidLevel(const std::string& where, const json& level, const json& owner) {
        if (!level.is_object() || !level.contains("code") || !level["code"].is_number_integer()) return;
        const int code = level["code"];
        // A missing span count and a null one both become null here and are treated alike: not
        // known.
        const json spans = owner.value("spanCount", json());
        if (level["name"].is_null()) {
            // The name depends on the spans, so it may be null only while the span count is
            // unknown, and then "errors" has to be present. With a known count the name could have
            // been worked out.
            if (!spans.is_null()) Fail(where, "RAID level without a name although the span count is known");
            if (!owner.contains("errors")) Fail(where, "RAID level without a name and without errors saying why");
            return;
        }
        const std::string name = level["name"];
        if (!std::regex_match(name, kRaidName)) return Fail(where, "RAID level name '" + name + "'");
        // Without a span count only the form of the name can be checked, not whether it fits the
        // level.
        if (!spans.is_number_integer()) return;
        // Spanned levels 1, 5 and 6 get a 0 appended. Code 5 over 2 spans must be "RAID 50" and
        // over 1 span "RAID 5", while code 0 over 2 spans stays "RAID 0".
        const bool spanned = spans.get<int>() > 1 && (code == 1 || code == 5 || code == 6);
        const std::string want = "RAID " + std::to_string(code) + (spanned ? "0" : "");
        if (name != want) Fail(where, "level " + std::to_string(code) + " over " + spans.dump() + " span(s) is '" + want + "', not '" + name + "'");
    }

    // Applies the rules to each key of one object, then goes down into the values. The block size
    // is passed by value: nested objects inherit it, but one set inside an object does not reach
    // its siblings. It has three states: nullopt if no enclosing object gave one, null if the
    // document says it is unknown, or a number.
    void Object(const std::string& where, const json& o, std::optional<json> blockSize) {
        // An object's own block size replaces the inherited one, and does so before the loop,
        // since its size keys may come earlier in the order than "blockSize".
        if (o.contains("blockSize")) blockSize = o["blockSize"];
        if (blockSize && !blockSize->is_null() && !blockSize->is_number_unsigned())
            Fail(where, "blockSize " + blockSize->dump());
        // The checks are separate ifs, not a chain, because several can apply to one key:
        // "raidLevel" is checked as an enumeration and then as a level.
        for (const auto& [key, v] : o.items()) {
            const std::string at = where + "." + key;
            if (kForbidden.count(key)) Fail(at, "a name the contract replaces");
            // A key says what the field means, not where the record keeps it.
            if (!key.empty() && std::isdigit(static_cast<unsigned char>(key.back())))
                Fail(at, "a key that ends in digits");
            // The last 4 characters, "Name", are cut off to find the partner: "stateName" is a
            // problem if "state" is in the same object. On its own such a key passes this check.
            if (EndsWith(key, "Name") && o.contains(key.substr(0, key.size() - 4)))
                Fail(at, "a name beside its code; the enumeration object replaces the pair");
            if (key == "controller" && !v.is_number_unsigned()) Fail(at, "controller number is " + v.dump());
            if (kIds.count(key) && !v.is_number_unsigned() && !v.is_null()) Fail(at, "identifier is " + v.dump());
            if ((key == "seqNum" || key == "fromSeqNum" || key == "toSeqNum") && !v.is_number_unsigned())
                Fail(at, "sequence number is " + v.dump());
            if (key == "timeUtc") TimeUtc(at, v, o);
            // A product may be null only if "errors" stands beside it, the same rule as for null
            // enumerations and verdicts.
            if (key == "product" && !v.is_string() && !(v.is_null() && o.contains("errors")))
                Fail(at, "product is " + v.dump());
            // Signed integers pass, so temperatures below zero are accepted. Fractions and null
            // are not.
            if (key == "temperatureC" && !v.is_number_integer()) Fail(at, "temperature is " + v.dump());
            if (kBooleans.count(key) && !v.is_boolean()) Fail(at, "yes/no fact is " + v.dump());
            // The members of these two are flags whose names are not listed in kBooleans. Only
            // "maxLdsPerArray" and "words" may hold something other than true or false, so a new
            // member that is not a flag has to be named here.
            if (key == "capabilities" || key == "activity")
                for (const auto& [k, x] : v.items())
                    if (k != "maxLdsPerArray" && k != "words" && !x.is_boolean())
                        Fail(at + "." + k, "flag is " + x.dump());
            if (kEnums.count(key)) {
                if (v.is_null()) {
                    if (!o.contains("errors")) Fail(at, "null enumeration without errors saying why");
                } else {
                    // Only "status" and "result" may carry a "description" besides name and code.
                    // In other enumerations it counts as an unknown key.
                    Enum(at, key, v, key == "status" || key == "result");
                }
            }
            if (key == "raidLevel") RaidLevel(at, v, o);
            // A verdict is plain text, not an enumeration object: one of three words, or null with
            // "errors" beside it.
            if (key == "verdict" && !(v.is_null() && o.contains("errors")) &&
                !(v == "ok" || v == "degraded" || v == "failed"))
                Fail(at, "verdict " + v.dump());
            if (kSasAddresses.count(key) && !(v.is_string() && std::regex_match(v.get<std::string>(), kSasText)))
                Fail(at, "SAS address " + v.dump());
            if (key == "sasAddresses") {
                if (!v.is_array()) Fail(at, "not an array");
                // The strings are checked here because the recursion through Value does nothing
                // with plain strings.
                for (const auto& a : v)
                    if (!a.is_string() || !std::regex_match(a.get<std::string>(), kSasText))
                        Fail(at, "SAS address " + a.dump());
            }
            if (key == "errors") {
                // An "errors" member must name at least one part. An empty one would satisfy the
                // rules that accept a null for its sake, without giving a reason.
                if (!v.is_object() || v.empty()) Fail(at, "errors is not a non-empty object");
                for (const auto& [part, e] : v.items()) {
                    // Only the presence of the status is checked here. Its name and code are
                    // checked when the recursion reaches the "status" key, which is one of kEnums.
                    if (!e.is_object() || !e.contains("status")) Fail(at + "." + part, "no status");
                }
            }
            // Sizes in blocks, and positions, with their bytes beside them.
            for (const char* unit : {"Blocks", "Block"}) {
                // A key matches at most one of the two units, since "sizeBlocks" does not end in
                // "Block".
                if (!EndsWith(key, unit)) continue;
                // The unit is replaced and the stem kept: "sizeBlocks" needs "sizeBytes", and a
                // position "firstBlock" would need "firstBytes".
                const std::string bytesKey = key.substr(0, key.size() - std::string(unit).size()) + "Bytes";
                if (!v.is_number_unsigned()) Fail(at, "block count is " + v.dump());
                if (!o.contains(bytesKey)) {
                    Fail(at, "no '" + bytesKey + "' beside it");
                    continue;
                }
                const json& bytes = o[bytesKey];
                if (!bytes.is_null() && !bytes.is_number_unsigned()) Fail(at, bytesKey + " is " + bytes.dump());
                // With no block size in this object or around it the product cannot be checked,
                // only that both values have the right type. A count of the wrong type has been
                // reported above and must not be multiplied.
                if (!blockSize || !v.is_number_unsigned()) continue;
                if (blockSize->is_null()) {
                    // If the document says the block size is unknown, a byte value could not have
                    // been derived, so it has to be null.
                    if (!bytes.is_null()) Fail(at, bytesKey + " without a known block size");
                } else if (bytes.is_number_unsigned()) {
                    // Multiplied in 128 bits so that the test does not wrap: 2^55 blocks of 512
                    // bytes are 2^64, which would be 0 in 64 bits. Such a product equals no 64-bit
                    // value, so a number given for it is a problem.
                    const unsigned __int128 want =
                        static_cast<unsigned __int128>(v.get<uint64_t>()) * blockSize->get<uint64_t>();
                    if (want != bytes.get<uint64_t>())
                        Fail(at, bytesKey + " " + bytes.dump() + " is not " + v.dump() + " blocks of " + blockSize->dump());
                } else if (!bytes.is_number_unsigned() &&
                           static_cast<unsigned __int128>(v.get<uint64_t>()) * blockSize->get<uint64_t>() >> 64 == 0) {
                    // A null byte value beside a known block size is accepted only when the
                    // product needs more than 64 bits, that is, when its upper half is not zero.
                    Fail(at, bytesKey + " is null although the block size is known");
                }
            }
            // Passes on the block size as this object sees it, its own or the inherited one.
            Value(at, v, blockSize);
        }
    }

    // Takes the walk through objects and arrays, including arrays in arrays. Plain values end it,
    // as their checks were made by key in Object.
    void Value(const std::string& where, const json& v, const std::optional<json>& blockSize) {
        if (v.is_object()) Object(where, v, blockSize);
        if (v.is_array())
            for (size_t i = 0; i < v.size(); ++i) Value(where + "[" + std::to_string(i) + "]", v[i], blockSize);
    }

    // The envelope of one document; returns what it carries.
    json Envelope(const json& doc, const std::string& command) {
        if (!doc.is_object()) {
            Fail("document", "not an object");
            // Becomes a JSON null. Callers must test what they get before reading keys from it.
            return nullptr;
        }
        // The list is closed: a key added to the envelope fails here until it is entered.
        static const std::set<std::string> kKeys = {"formatVersion", "tool", "toolVersion", "command", "data", "error"};
        for (const auto& [k, x] : doc.items())
            if (!kKeys.count(k)) Fail("document." + k, "not an envelope key");
        // A missing key reads as null through value(), so it fails like a wrong value and is shown
        // as null in the message.
        if (doc.value("formatVersion", json()) != 2) Fail("formatVersion", doc.value("formatVersion", json()).dump());
        if (doc.value("tool", json()) != "qxctl") Fail("tool", doc.value("tool", json()).dump());
        const json version = doc.value("toolVersion", json());
        // At least two numbers joined by dots: "1.4" and "1.4.2" pass, "1" and "1.4-rc" do not.
        if (!version.is_string() || !std::regex_match(version.get<std::string>(), std::regex("^[0-9]+(\\.[0-9]+)+$")))
            Fail("toolVersion", version.dump());
        if (doc.value("command", json()) != command) Fail("command", doc.value("command", json()).dump());
        // The two are equal when both keys are present or both absent, and either case is a
        // problem.
        if (doc.contains("data") == doc.contains("error")) Fail("document", "needs exactly one of data and error");
        return doc.contains("data") ? doc["data"] : doc.value("error", json());
    }
};

// ---- Runs -------------------------------------------------------------------------

// The built-in system holds the device fabric (expander, SATA and NVMe drives,
// two-wire devices, an enclosure); this one holds what it lacks: spanned
// volumes, a foreign drive and events that arrive quickly.
std::string ContractScenario() {
    std::string drives;
    // Each of the 18 entries ends in a comma, which is valid only because more entries follow. The
    // last of those, drive 19, has none.
    for (int id = 1; id <= 18; ++id)
        drives += R"({"deviceId": )" + std::to_string(id) + R"(, "state": "online", "size": "100GiB"},)";
    drives += R"({"deviceId": 20, "state": "online", "size": "100GiB", "blockSize": 4096},
                 {"deviceId": 21, "state": "online", "size": "100GiB", "blockSize": 4096},
                 {"deviceId": 19, "state": "unconfigured-good", "size": "100GiB", "foreign": true})";
    // The member lists fit the spans: 2 x 2 drives for the mirrors, 2 x 3 for level 5 and 2 x 4
    // for level 6, using drives 1 to 18 once each. The level is given as 1, 5 or 6 with two spans,
    // so the tool itself has to come up with the names 10, 50 and 60. The event every 50 ms lets a
    // watch with a count end soon.
    return R"({"ports": [{"port": 0, "class": "hardware", "pci": {"bus": 5, "device": 0, "function": 0},
      "controller": {"productName": "QX-TEST contract", "firmwareVersion": "7.30.0-0001"},
      "population": {"drives": [)" + drives + R"(],
        "volumes": [
          {"targetId": 0, "name": "Mirrors", "raidLevel": 1, "spans": 2, "drives": [1, 2, 3, 4]},
          {"targetId": 1, "name": "Parity", "raidLevel": 5, "spans": 2, "drives": [5, 6, 7, 8, 9, 10]},
          {"targetId": 2, "name": "Double", "raidLevel": 6, "spans": 2, "drives": [11, 12, 13, 14, 15, 16, 17, 18]},
          {"targetId": 3, "name": "Plain", "raidLevel": 1, "drives": [20, 21]}]},
      "events": {"log": [{"class": 0, "locale": 1, "code": 1, "description": "started"}],
                 "rate": {"everyMs": 50, "class": 0, "locale": 1, "code": 2, "description": "tick"}}}]})";
}

// A system with something wrong everywhere health looks: a rebuilding and a
// failed drive, a degraded and an offline volume, a failed fan in the second
// enclosure, a battery to replace.
std::string DegradedScenario() {
    // Drive 2 rebuilds inside the three-drive level 5 volume, while the failed drive 4 is the only
    // member of the level 0 volume, which has no redundancy. The failed fan belongs to enclosure
    // 41, so a command that looks only at the first enclosure misses it.
    return R"({"ports": [{"port": 0, "class": "hardware",
      "population": {
        "enclosures": [{"deviceId": 40, "slots": 4}, {"deviceId": 41, "slots": 4,
                        "elements": [{"type": "fan", "index": 2, "status": "critical"}]}],
        "drives": [{"deviceId": 1, "size": "100GiB", "state": "online", "enclosure": 40, "slot": 0},
                   {"deviceId": 2, "size": "100GiB", "state": "rebuild", "enclosure": 40, "slot": 1},
                   {"deviceId": 3, "size": "100GiB", "state": "online", "enclosure": 40, "slot": 2},
                   {"deviceId": 4, "size": "100GiB", "state": "failed"}],
        "volumes": [{"targetId": 0, "raidLevel": 5, "drives": [1, 2, 3]},
                    {"targetId": 1, "raidLevel": 0, "drives": [4]}],
        "battery": {"replace": true}}}]})";
}

// The simulated system a run uses. BuiltIn means that Run passes no scenario option; the other two
// name a file written by SetUp.
enum class System { BuiltIn, Contract, Degraded };

// Gives each test a private directory with the scenario files and a firmware image, and runs the
// tool as a separate process in it. The process id and the test's name make up the directory's
// name, so tests running side by side do not share files.
class QxctlJsonContract : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("qxctl_contract_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier process with the same id may have left, so a test starts from
        // empty directories.
        fs::remove_all(root_);
        for (const char* d : {"cwd", "sys", "logs"}) fs::create_directories(root_ / d);
        std::ofstream(root_ / "contract.json") << ContractScenario();
        std::ofstream(root_ / "degraded.json") << DegradedScenario();
        // An image the simulated firmware takes, with the version it reports after.
        std::string image(100000, 'x');
        // The marker text has 24 characters and the two zero bytes make 26, the same number as are
        // replaced, so the image stays 100000 bytes long. Text of another length needs another
        // count here.
        image.replace(5000, 26, std::string("QXFW-VERSION=7.31.2-0042") + '\0' + '\0');
        std::ofstream(root_ / "fw.img", std::ios::binary) << image;
        std::ofstream(root_ / "refused.json") << R"({"ports": [{"port": 0, "class": "sideways"}]})";
    }
    void TearDown() override { fs::remove_all(root_); }

    // `{logs}`, `{image}` and `{refused}` in the arguments name this test's files.
    qxtool::Outcome Run(System system, std::vector<std::string> args) {
        // The arguments were taken by value, so the tables keep their placeholders. Only an
        // argument that is exactly the placeholder is replaced, not one that contains it.
        for (auto& a : args) {
            if (a == "{logs}") a = (root_ / "logs").string();
            if (a == "{image}") a = (root_ / "fw.img").string();
            if (a == "{refused}") a = (root_ / "refused.json").string();
        }
        args.insert(args.begin(), "--json");
        if (system == System::Contract) args.insert(args.begin(), {"--scenario", (root_ / "contract.json").string()});
        if (system == System::Degraded) args.insert(args.begin(), {"--scenario", (root_ / "degraded.json").string()});
        return qxtool::RunProcess(QXCTL_EXE, args, root_ / "cwd", root_ / "sys", root_ / "stderr.txt");
    }

    fs::path root_;
};

// One sample run and what it must give. The tables fill it by position and leave out trailing
// defaults, so a row that expects another exit code has to write the system as well, and the order
// of the members must not change.
struct Row {
    std::string command;
    std::vector<std::string> args;
    System system = System::BuiltIn;
    int rc = 0;
    bool lines = false;  // one document per line
    // Read only for kRows, where it sends the run to ExpectErrorDocument. Each row of kFailures is
    // checked that way without it.
    bool error = false;  // the run fails: an error document
};

// Holds at least one run for each registered command, with more where options or systems change
// the document. A non-zero exit code does not make a row a failure: 8 for the old bookmark and 7
// for the degraded system must still come with "data". The rows run in order in one fixture
// directory, so files a row leaves there are present for later ones.
const Row kRows[] = {
    {"ctrl list", {"ctrl", "list"}},
    {"ctrl show", {"ctrl", "show", "0"}},
    {"version", {"version"}},
    {"params get", {"params", "get"}},
    {"params set", {"params", "set", "--debug-level", "1", "--log-dir", "{logs}"}},
    {"drive list", {"drive", "list", "0"}},
    {"drive list", {"drive", "list", "0"}, System::Contract},
    {"drive show", {"drive", "show", "0", "16"}},
    {"drive ops", {"drive", "ops", "0", "8"}},
    {"drive spare", {"drive", "spare", "0", "14"}},
    {"volume list", {"volume", "list", "0"}, System::Contract},
    {"volume show", {"volume", "show", "0", "2"}, System::Contract},
    {"volume ops", {"volume", "ops", "0", "0"}},
    {"battery", {"battery", "0"}},
    {"flash", {"flash", "0", "{image}", "--yes"}},
    {"array list", {"array", "list", "0"}, System::Contract},
    {"array show", {"array", "show", "0", "0"}},
    {"config ops", {"config", "ops", "0"}},
    {"config foreign", {"config", "foreign", "0"}, System::Contract},
    {"config import", {"config", "import", "0", "0", "--yes"}, System::Contract},
    {"scsi inquiry", {"scsi", "inquiry", "0", "--drive", "8"}},
    {"scsi inquiry", {"scsi", "inquiry", "0", "--drive", "8", "--page", "0x83"}},
    {"scsi raw", {"scsi", "raw", "0", "--drive", "8", "25 00 00 00 00 00 00 00 00 00", "--in", "8"}},
    {"sata identify", {"sata", "identify", "0", "15"}},
    {"nvme identify", {"nvme", "identify", "0", "16"}},
    {"nvme identify", {"nvme", "identify", "0", "16", "--namespace", "1"}},
    {"smp report-general", {"smp", "report-general", "0", "0x500A0B2C3D4E5F3F"}},
    {"smp discover", {"smp", "discover", "0", "0x500A0B2C3D4E5F3F"}},
    {"twowire read", {"twowire", "read", "0", "0", "16"}},
    {"events log", {"events", "log", "0"}},
    // A bookmark below the oldest entry kept (1): the data names what is gone.
    {"events log", {"events", "log", "0", "--from", "0"}, System::Contract, 8},
    {"events watch", {"events", "watch", "0", "--count", "2"}, System::Contract, 0, true},
    {"enclosure list", {"enclosure", "list", "0"}},
    {"enclosure show", {"enclosure", "show", "0", "252"}},
    {"enclosure thresholds", {"enclosure", "thresholds", "0", "252"}},
    {"enclosure set-warning", {"enclosure", "set-warning", "0", "252", "--high", "50", "--low", "10"}},
    {"enclosure shutdown", {"enclosure", "shutdown", "0", "252", "--yes"}},
    {"health", {"health"}},
    {"health", {"health"}, System::Degraded, 7},
    {"drive list", {"drive", "list", "0"}, System::Degraded},
    {"enclosure list", {"enclosure", "list", "0"}, System::Degraded},
    {"topology", {"topology", "0"}},
    {"disk list", {"disk", "list"}},
    {"disk partitions", {"disk", "partitions", "0", "0"}},
    // Output in another format answers --json with a usage error document.
    {"topology", {"topology", "0", "--dot"}, System::BuiltIn, 1, false, true},
    {"export prometheus", {"export", "prometheus"}, System::BuiltIn, 1, false, true},
};

// One failing invocation per command group.
const Row kFailures[] = {
    {"ctrl show", {"ctrl", "show", "9"}, System::BuiltIn, 2},
    {"version", {"version", "--bogus"}, System::BuiltIn, 1},
    {"params set", {"params", "set", "--debug-level", "3", "--log-dir", "{logs}"}, System::BuiltIn, 2},
    {"drive show", {"drive", "show", "0", "99"}, System::BuiltIn, 3},
    {"volume show", {"volume", "show", "0", "99"}, System::BuiltIn, 3},
    {"battery", {"battery", "9"}, System::BuiltIn, 2},
    {"flash", {"flash", "0", "/nonexistent/fw.img", "--yes"}, System::BuiltIn, 4},
    {"array list", {"array", "list", "9"}, System::BuiltIn, 2},
    {"config ops", {"config", "ops", "9"}, System::BuiltIn, 2},
    {"scsi inquiry", {"scsi", "inquiry", "9", "--drive", "8"}, System::BuiltIn, 2},
    {"sata identify", {"sata", "identify", "9", "15"}, System::BuiltIn, 2},
    {"nvme identify", {"nvme", "identify", "9", "16"}, System::BuiltIn, 2},
    {"smp discover", {"smp", "discover", "9", "0x500A0B2C3D4E5F3F"}, System::BuiltIn, 2},
    {"twowire read", {"twowire", "read", "9", "0", "16"}, System::BuiltIn, 2},
    {"events log", {"events", "log", "9"}, System::BuiltIn, 2},
    {"enclosure show", {"enclosure", "show", "9", "252"}, System::BuiltIn, 2},
    {"health", {"health", "9"}, System::BuiltIn, 2},
    {"topology", {"topology", "9"}, System::BuiltIn, 2},
    {"disk partitions", {"disk", "partitions", "9", "0"}, System::BuiltIn, 2},
    {"export prometheus", {"export", "prometheus", "--textfile", "/nonexistent/dir/quorix.prom"}, System::BuiltIn, 1},
};

// Checks a failed run's single document against its exit code and its standard error. The caller
// compares the exit code with the row's. A failed ASSERT leaves only this function, so the loop
// that called it goes on with its next row.
void ExpectErrorDocument(const Row& row, const qxtool::Outcome& r) {
    // With exceptions turned off, bad input gives a discarded value that the next line can report.
    // Text after the document, such as a second one, also makes the parse fail.
    const json doc = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "not JSON: " << r.out;
    Checker check;
    const json error = check.Envelope(doc, row.command);
    ASSERT_TRUE(doc.contains("error")) << r.out;
    // The default of -1 keeps a missing exitCode from passing for a 0.
    EXPECT_EQ(error.value("exitCode", -1), r.rc);
    EXPECT_NE(r.rc, 0);
    ASSERT_TRUE(error.value("message", json()).is_string());
    const std::string message = error["message"];
    EXPECT_FALSE(message.empty());
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;  // the same words as standard error
    // A failure the library or the firmware answered carries its status;
    // usage and file errors have none.
    EXPECT_EQ(error.contains("status"), r.rc == 2 || r.rc == 3) << r.out;
    // Object is not run over error documents, so the status is checked by hand. Enum accepts a
    // null name for a status, but here it must be a string.
    if (error.contains("status")) {
        check.Enum("error.status", "status", error["status"], true);
        EXPECT_TRUE(error["status"]["name"].is_string()) << r.out;
    }
    for (const auto& p : check.problems) ADD_FAILURE() << p;
}

// Names the row in failure messages by its arguments, with placeholders left as written, as in
// "flash 0 {image} --yes".
std::string Label(const Row& r) {
    std::string s;
    for (const auto& a : r.args) s += (s.empty() ? "" : " ") + a;
    return s;
}

// Compares the tables with the command tree in both directions. Successful samples are counted per
// command, failing ones per group, so a new command in a known group needs only a row in kRows. A
// renamed command shows up twice: without a row, and as a row that is not registered.
TEST(QxctlJsonContractRegistry, EveryRegisteredCommandHasARowAndEveryRowACommand) {
    const std::set<std::string> registered = RegisteredCommands();
    // With an empty registry the first loop would check nothing.
    ASSERT_FALSE(registered.empty());
    std::set<std::string> rows, failureGroups;
    for (const Row& r : kRows) rows.insert(r.command);
    for (const Row& r : kFailures) failureGroups.insert(GroupOf(r.command));
    for (const auto& c : registered) {
        EXPECT_TRUE(rows.count(c)) << "'" << c << "' is registered but has no sample invocation in kRows";
        EXPECT_TRUE(failureGroups.count(GroupOf(c))) << "group '" << GroupOf(c) << "' has no failing invocation";
    }
    for (const auto& c : rows) EXPECT_TRUE(registered.count(c)) << "row for '" << c << "', which is not registered";
    for (const Row& r : kFailures) EXPECT_TRUE(registered.count(r.command)) << r.command;
}

TEST_F(QxctlJsonContract, EveryCommandFollowsTheContract) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(Label(row));
        const qxtool::Outcome r = Run(row.system, row.args);
        // Not an ASSERT, so that the document is still checked when the exit code is wrong, and
        // the rows after it still run.
        EXPECT_EQ(r.rc, row.rc) << r.err;
        std::vector<std::string> docs;
        if (row.lines) {
            // Only text that ends in a newline counts as a document: "a\nb\n" gives "a" and "b",
            // and an unfinished "c" after them would be left out.
            for (size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
                docs.push_back(r.out.substr(start, end - start));
            // The watch row asks for two events, so at least two documents are due. Without this
            // check a run that printed nothing would skip the loop below.
            EXPECT_GE(docs.size(), 2u) << r.out;
        } else {
            docs.push_back(r.out);
        }
        if (row.error) {
            ExpectErrorDocument(row, r);
            continue;
        }
        for (const std::string& text : docs) {
            const json doc = json::parse(text, nullptr, false);
            // Ends the whole test, so the remaining rows do not run after output that cannot be
            // parsed.
            ASSERT_FALSE(doc.is_discarded()) << "not JSON: " << text;
            Checker check;
            const json data = check.Envelope(doc, row.command);
            EXPECT_TRUE(doc.contains("data")) << text;
            // The walk starts with no block size known. Sizes are checked against their bytes only
            // below an object that states one.
            if (data.is_object()) check.Object("data", data, std::nullopt);
            else check.Fail("data", "not an object");
            for (const auto& p : check.problems) ADD_FAILURE() << p;
        }
    }
}

TEST_F(QxctlJsonContract, FailuresAreErrorDocuments) {
    for (const Row& row : kFailures) {
        SCOPED_TRACE(Label(row));
        const qxtool::Outcome r = Run(row.system, row.args);
        // The expected code is checked here, while ExpectErrorDocument compares the document with
        // the code the run really gave.
        EXPECT_EQ(r.rc, row.rc) << r.err;
        ExpectErrorDocument(row, r);
    }
}

TEST_F(QxctlJsonContract, ARefusedScenarioSaysWhyInsideTheError) {
    // The scenario option comes from the arguments, so BuiltIn is passed to keep Run from adding
    // another. The placeholder is replaced by the path as usual.
    const qxtool::Outcome r = Run(System::BuiltIn, {"--scenario", "{refused}", "ctrl", "list"});
    EXPECT_EQ(r.rc, 2);
    const json doc = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    ASSERT_TRUE(doc.contains("error")) << r.out;
    const json& e = doc["error"];
    EXPECT_EQ(e["status"]["name"], "QX_ERR_INVALID_PARAM");
    // Besides the message, this failure has to carry a "reason" text of its own inside the error
    // object.
    ASSERT_TRUE(e.value("reason", json()).is_string()) << r.out;
    const std::string reason = e["reason"];
    // The simulator's own words: the file, the position and the field.
    EXPECT_NE(reason.find("refused.json:1:"), std::string::npos) << reason;
    // The path to the field and the refused value must both be in the text, so a general message
    // about an invalid file is not enough.
    EXPECT_NE(reason.find("ports[0].class"), std::string::npos) << reason;
    EXPECT_NE(reason.find("sideways"), std::string::npos) << reason;
    // Standard error still shows the simulator's line.
    EXPECT_NE(r.err.find("quorix simulator: "), std::string::npos) << r.err;
}

// What the lists show, by value: the spanned levels by their names, each
// drive's state, size and product, each volume's name.
TEST_F(QxctlJsonContract, ListsNameLevelsStatesSizesAndModels) {
    const qxtool::Outcome v = Run(System::Contract, {"volume", "list", "0"});
    ASSERT_EQ(v.rc, 0) << v.err;
    const json vols = json::parse(v.out)["data"]["volumes"];
    // By target id, the level's name and the volume's name. The first three were configured as
    // levels 1, 5 and 6 over two spans, the last as level 1 without spans.
    const std::map<int, std::pair<std::string, std::string>> want = {
        {0, {"RAID 10", "Mirrors"}}, {1, {"RAID 50", "Parity"}}, {2, {"RAID 60", "Double"}}, {3, {"RAID 1", "Plain"}}};
    ASSERT_EQ(vols.size(), want.size()) << v.out;
    for (const auto& vol : vols) {
        const int id = vol["targetId"];
        ASSERT_TRUE(want.count(id)) << id;
        EXPECT_EQ(vol["raidLevel"]["name"], want.at(id).first) << id;
        EXPECT_EQ(vol["name"], want.at(id).second) << id;
    }
    // Relies on the list being in order of target id: the fourth entry has to be "Plain", the
    // volume on drives 20 and 21. Its bytes would be an eighth of this if 512-byte blocks were
    // assumed.
    EXPECT_EQ(vols[3]["sizeBytes"], vols[3]["sizeBlocks"].get<uint64_t>() * 4096) << "members of 4096-byte blocks";

    const qxtool::Outcome a = Run(System::Contract, {"array", "show", "0", "0"});
    ASSERT_EQ(a.rc, 0) << a.err;
    const json av = json::parse(a.out)["data"]["array"]["volumes"][0];
    EXPECT_EQ(av["raidLevel"]["name"], "RAID 10") << a.out;
    // sizeBlocks means the volume's size wherever it appears; what the volume
    // takes of each member drive has a name of its own.
    const qxtool::Outcome vs = Run(System::Contract, {"volume", "show", "0", std::to_string(av["targetId"].get<int>())});
    ASSERT_EQ(vs.rc, 0) << vs.err;
    EXPECT_EQ(av["sizeBlocks"], json::parse(vs.out)["data"]["volume"]["sizeBlocks"]) << a.out;
    // Two mirrors over two spans: each drive gives the volume half its size.
    EXPECT_EQ(av["perDriveBlocks"].get<uint64_t>() * 2, av["sizeBlocks"].get<uint64_t>()) << a.out;
    // One key per concept: the PCI location is the same object in the list and in show.
    const qxtool::Outcome cl = Run(System::BuiltIn, {"ctrl", "list"});
    const qxtool::Outcome cs = Run(System::BuiltIn, {"ctrl", "show", "0"});
    const json list = json::parse(cl.out), shown = json::parse(cs.out);
    // Only controller 0 was asked for with show, so other entries of the list are passed over.
    for (const json& c : list["data"]["controllers"])
        if (c["controller"] == 0) {
            EXPECT_EQ(c["pciLocation"], shown["data"]["pciLocation"]);
        }

    const qxtool::Outcome d = Run(System::Contract, {"drive", "list", "0"});
    ASSERT_EQ(d.rc, 0) << d.err;
    const json drives = json::parse(d.out)["data"]["drives"];
    // Drives 1 to 18 from the loop in ContractScenario, plus 19, 20 and 21.
    ASSERT_EQ(drives.size(), 21u);
    for (const auto& e : drives) {
        // Drive 19 is the one drive that belongs to no volume of the scenario, so its state
        // differs from the others'.
        const bool foreign = e["deviceId"] == 19;
        EXPECT_EQ(e["state"]["name"], foreign ? "unconfigured-good" : "online") << e.dump();
        EXPECT_EQ(e["coercedSizeBlocks"].is_number_unsigned(), true) << e.dump();
        // 99 GiB is 106300440576 bytes, so coercion may take up to 1 GiB. The bound also covers
        // the two drives with 4096-byte blocks: counted in 512-byte blocks they would show about
        // 12.5 GiB and fail.
        EXPECT_GT(e["coercedSizeBytes"].get<uint64_t>(), 99ull << 30) << e.dump();  // 100 GiB less coercion
        EXPECT_TRUE(e["product"].is_string()) << e.dump();
        // Without this a drive that could be read only in part might still pass, since "errors" is
        // what the contract uses to explain missing values.
        EXPECT_FALSE(e.contains("errors")) << e.dump();
    }
}

}  // namespace

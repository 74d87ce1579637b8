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
#include "support/library_fixture.h"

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

// Runs one firmware read from end to end: open the port's device, send a command frame through the
// ioctl, check the frame status, close, and return the data part. It uses EXPECT rather than
// ASSERT because it returns a value. If the open fails, the test is marked failed and the caller
// gets an empty vector. The twelve `mbox` bytes select the object, so `{5}` puts 5 in byte 0 and
// leaves the rest zero.
std::vector<uint8_t> ReadRecord(qx::sim::System& s, uint32_t port, uint32_t opcode, uint32_t len,
                                std::array<uint8_t, 12> mbox = {}) {
    uint32_t err = 0;
    // The escaped literal yields two backslashes, a dot, a backslash and `scsi`. Port 0 therefore
    // opens `\\.\scsi0:`, and the trailing colon is part of the name.
    std::string name = "\\\\.\\scsi" + std::to_string(port) + ":";
    void* h = s.Open(name.c_str(), 0xC0000000u, 0, &err);
    EXPECT_NE(h, nullptr) << name;
    if (!h) return {};
    auto b = BuildDcmd({.opcode = opcode, .dataLength = len, .direction = 2, .mbox = mbox});
    uint32_t n = 0;
    // The same buffer serves as input and output, so the answer overwrites the request in `b`.
    // That is why the status and the data are read from `b` afterwards. A failed check here does
    // not return, so the handle is still closed below.
    EXPECT_TRUE(s.Ioctl(h, 0x4D008, b.data(), uint32_t(b.size()), b.data(), uint32_t(b.size()), &n, &err));
    EXPECT_EQ(FrameStatus(b), 0) << std::hex << opcode;
    s.Close(h);
    return Data(b);
}

std::string LineCol(const std::string& t, size_t at) {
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
}

// The document is refused with one line that points at the first occurrence
// of `at` and contains `field`; the system stays as it was.
// `skip` moves the expected position that many bytes past the start of `at`.
void ExpectRefusedAt(const std::string& text, const std::string& at, const std::string& field, size_t skip = 0) {
    // Port 9 is filled beforehand as a marker. After a refusal it must still be there and port 0
    // must still be empty, which shows that a document failing halfway was neither applied in part
    // nor allowed to clear the old controllers.
    qx::sim::System s;
    s.AddHardwareRaid(9);
    std::string err;
    EXPECT_FALSE(qx::sim::LoadScenarioText(s, text, "bad.json", &err)) << text.substr(0, 300);
    const size_t where = text.find(at);
    // Stops the helper when the case's own search text is wrong. Without it, LineCol would run
    // from npos far past the end of the text. ASSERT leaves only this helper, so the caller's loop
    // carries on with the next case.
    ASSERT_NE(where, std::string::npos) << at;
    // rfind with start position 0 can match only at the beginning, so this is a starts-with test.
    // The colon and space that close the position keep column 2 from passing for column 24.
    EXPECT_EQ(err.rfind("bad.json:" + LineCol(text, where + skip) + " ", 0), 0u) << err;
    EXPECT_NE(err.find(field), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    EXPECT_NE(s.At(9), nullptr);
    EXPECT_EQ(s.At(0), nullptr);
}

// The table also fixes which place a message points at. A bad value is marked at the value, a
// missing field at the opening brace of the object that lacks it, and an unknown field at its
// value: for `"colour": 1` that is the 1, not the key.
TEST(SimScenario, BadDocumentsAreRefusedWithFileLineAndField) {
    // `at` marks where the message must point: its first occurrence in the
    // text (line and column counted here); null: only the line is checked.
    struct Case {
        const char* text;
        // Because the first occurrence counts, the string has to be long enough not to match
        // earlier text. `1, "class": "s` skips port 1 of the hardware controller, whose class
        // starts with h, and lands on the second port value.
        const char* at;
        // Normally a part of the message. For the rows with a null `at` it holds the line number
        // and colon instead, so "3:" demands a message starting with "bad.json:3:".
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
  "drives": [{"deviceId": 1, "state": "online", "size": 1000}],
  "volumes": [{"targetId": 0, "raidLevel": 1, "drives": [1, 7]}]}}]})",
         "7]", "ports[0].population.volumes[0].drives[1]: no drive with device id 7"},
        {R"({"ports": [{"port": 0, "class": "hardware", "population": {
  "drives": [{"deviceId": 1, "state": "online", "size": 1000}, {"deviceId": 2, "state": "online", "size": 1000}],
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
    for (const auto& c : cases) {
        if (c.at) {
            ExpectRefusedAt(c.text, c.at, c.field);
        } else {
            // Syntax errors take this branch. Where exactly a parser notices a stray comma or an
            // early end is left open, so the column is not compared, but the line and the words
            // "not valid JSON" are.
            qx::sim::System s;
            s.AddHardwareRaid(9);  // a refused document leaves the system as it was
            std::string err;
            EXPECT_FALSE(qx::sim::LoadScenarioText(s, c.text, "bad.json", &err)) << c.text;
            EXPECT_EQ(err.rfind(std::string("bad.json:") + c.field, 0), 0u) << err;
            EXPECT_NE(err.find("not valid JSON"), std::string::npos) << err;
            EXPECT_NE(s.At(9), nullptr);
        }
    }
    std::string err;
    qx::sim::System s;
    // A file that cannot be opened has no line or column to report, so the message only has to
    // name the path.
    EXPECT_FALSE(qx::sim::LoadScenarioFile(s, "/nonexistent/scenario.json", &err));
    EXPECT_NE(err.find("/nonexistent/scenario.json"), std::string::npos) << err;
}

// Joins n copies of s, and gives an empty string for n = 0. Callers that pass n - 1 need n to be
// at least 1, because the unsigned subtraction would wrap to a huge count.
std::string Repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(SimScenario, NestingBeyondSixtyFourLevelsIsRefusedWhereItStarts) {
    // {"x": <n lists>, ...} nests n + 1 levels deep, the document counting as one.
    auto lists = [](size_t n) {
        // The field `x` is unknown to the loader as well, which makes the two refusals easy to
        // tell apart: within the depth limit the complaint is about the field, beyond it about the
        // nesting. The brackets balance, so the text is valid JSON at every n.
        return "{\"x\": " + std::string(n, '[') + std::string(n, ']') + ", \"ports\": []}";
    };
    ExpectRefusedAt(lists(63), "[[", "x: unknown field");  // 64 levels: only the field is wrong
    // 64 lists are the first count over the limit, 65 is one more, and 30000 shows that the reader
    // stops at the limit instead of descending to the end. All three must report the same spot.
    for (size_t n : {64u, 65u, 30000u}) {
        SCOPED_TRACE(n);
        // Six bytes precede the first bracket, so it sits in column 7. Skipping 63 more brackets
        // gives column 70, the same for all three values of n.
        const std::string text = lists(n);
        // The list that opens level 65 is the 64th of x's.
        ExpectRefusedAt(text, "[", "x[0][0][0]", 63);
        ExpectRefusedAt(text, "[", ": nested deeper than 64 levels", 63);
    }
    // The same limit with objects instead of lists: the outer brace is level 1 and the 64 nested
    // ones are levels 2 to 65.
    const std::string objects = "{" + Repeat("\"a\": {", 64) + std::string(64, '}') + ", \"ports\": []}";
    // Each repeated piece `"a": {` is 6 bytes long with its brace at offset 5. The offending brace
    // is therefore at 1 for the outer brace, plus 63 * 6 for the pieces before it, plus 5, which
    // is 384, or column 385.
    ExpectRefusedAt(objects, "{", "a.a.a.a: nested deeper than 64 levels", 1 + 63 * 6 + 5);

    // Brackets inside texts are not nesting.
    qx::sim::System s;
    std::string err;
    // 200 brackets would be far over the limit if the depth were counted on raw characters instead
    // of on parsed lists and objects.
    const std::string inText = "{\"description\": \"" + std::string(200, '[') + "\", \"ports\": []}";
    EXPECT_TRUE(qx::sim::LoadScenarioText(s, inText, "ok.json", &err)) << err;
}

TEST(SimScenario, TextsAreReadStrictlyAndEchoedShort) {
    // Left open after the class field on purpose. Every row that uses it appends one more field
    // and then the closing `}]}` of the port, the list and the document.
    const std::string hw = R"({"ports": [{"port": 0, "class": "hardware", )";
    // A long unknown key holding a long list: the error names it cut, and
    // finding its position costs no more than reading the text.
    const std::string longKey = hw + "\"" + std::string(100000, 'k') + "\": [" + Repeat("0,", 20000) + "0]}]}";
    struct Case {
        std::string text, at, field;
        size_t skip;
    } cases[] = {
        // A key given twice, also when spelt with an escape.
        {hw + R"("port": 1}]})", R"("port": 1)", "ports[0].port: key given twice", 0},
        {hw + R"("cl\u0061ss": "software"}]})", R"("cl\u0061ss")", "ports[0].class: key given twice", 0},
        {R"({"ports": [], "ports": []})", R"("ports": []})", "ports: key given twice", 0},
        // Numbers written as texts: decimal or 0x hexadecimal, nothing around them.
        {hw + R"("sortKey": " -1"}]})", R"(" -1")", R"(sortKey: " -1" is not a number)", 0},
        {hw + R"("sortKey": "-1"}]})", R"("-1")", R"("-1" is not a number)", 0},
        {hw + R"("sortKey": "+5"}]})", R"("+5")", R"("+5" is not a number)", 0},
        {hw + R"("sortKey": "5 "}]})", R"("5 ")", R"("5 " is not a number)", 0},
        {hw + R"("sortKey": ""}]})", R"("")", R"("" is not a number)", 0},
        {hw + R"("sortKey": "0x"}]})", R"("0x")", R"("0x" is not a number)", 0},
        {hw + R"("sortKey": "0x1G"}]})", R"("0x1G")", R"("0x1G" is not a number)", 0},
        {hw + R"("sortKey": "99999999999999999999"}]})", R"("9999)", "is above the limit 4294967295", 0},
        {hw + R"("sortKey": "0x100000000"}]})", R"("0x1)", "4294967296 is above the limit 4294967295", 0},
        // Sizes: digits with one decimal point at most, then the unit.
        {hw + R"("population": {"drives": [{"deviceId": 1, "size": " 5GB"}]}}]})", R"(" 5GB")", R"(" 5GB" is not a size)", 0},
        {hw + R"("population": {"drives": [{"deviceId": 1, "size": "-5GB"}]}}]})", R"("-5GB")", "is not a size", 0},
        {hw + R"("population": {"drives": [{"deviceId": 1, "size": "1e3GB"}]}}]})", R"("1e3GB")", "is not a size", 0},
        {hw + R"("population": {"drives": [{"deviceId": 1, "size": ".5TB"}]}}]})", R"(".5TB")", "is not a size", 0},
        {hw + R"("population": {"drives": [{"deviceId": 1, "size": "1.2.3TB"}]}}]})", R"("1.2.3TB")", "is not a size", 0},
        // User texts in the message are cut to 64 bytes, control characters replaced.
        {longKey, "[0,", "ports[0]." + std::string(64, 'k') + "...: unknown field", 0},
        {hw + R"("a\nb": 1}]})", "1}", "ports[0].a?b: unknown field", 0},
        {R"({"ports": [{"port": 0, "class": ")" + std::string(500, 'h') + "\"}]}", "\"hhh",
         "unknown class \"" + std::string(64, 'h') + "...\"", 0},
    };
    for (const auto& c : cases) {
        // The checks sit in a shared helper, so a failure would show the helper's line for every
        // row. The trace adds the row's expected text and tells which one failed.
        SCOPED_TRACE(c.field);
        ExpectRefusedAt(c.text, c.at, c.field, c.skip);
    }
    qx::sim::System s;
    std::string err;
    // The table row proves that the key is cut to 64 bytes and three dots. This second load bounds
    // the whole message, so the 100000-byte key and the 40000-byte list cannot reach it by another
    // way. The failure output is cut as well.
    EXPECT_FALSE(qx::sim::LoadScenarioText(s, longKey, "bad.json", &err));
    EXPECT_LT(err.size(), 200u) << err.substr(0, 300);
}

TEST(SimScenario, TextNumbersAndUnitsAreReadAsDocumented) {
    qx::sim::System s;
    std::string err;
    ASSERT_TRUE(qx::sim::LoadScenarioText(s, R"({"ports": [
        {"port": 0, "class": "hardware", "sortKey": "010", "population": {"drives": [
            {"deviceId": 1, "size": "2MB"}, {"deviceId": 2, "size": "0x1F"}, {"deviceId": 3, "size": "1.5GB", "blockSize": 4096}]}},
        {"port": 1, "class": "hardware", "sortKey": "0xA1b2"}]})", "ok.json", &err)) << err;
    // Offset 80 of this record carries the port's `sortKey`, which makes it a convenient place to
    // see how a number written as text was read.
    EXPECT_EQ(Rd32(s.At(0)->PciInfoRecord(), 80), 10u);  // decimal, not octal
    // Hexadecimal digits are accepted in either case, also mixed within one number.
    EXPECT_EQ(Rd32(s.At(1)->PciInfoRecord(), 80), 0xA1B2u);
    // Reads a drive's record by device id and joins the two 32-bit halves of its block count, the
    // low half first. The upper half is widened before the shift, since shifting a 32-bit value by
    // 32 is undefined.
    auto raw = [&](uint8_t id) {
        auto d = ReadRecord(s, 0, 0x02020000, 512, {id});
        return uint64_t(Rd32(d, 232)) | uint64_t(Rd32(d, 236)) << 32;
    };
    // MB is decimal, 2000000 bytes and not 2097152. Dividing by the 512-byte block gives 3906.25,
    // and the part block is dropped, leaving 3906.
    EXPECT_EQ(raw(1), 2000000u / 512);
    // A size text without a unit is already a number of blocks, so 0x1F gives 31 and no block size
    // enters into it.
    EXPECT_EQ(raw(2), 31u);
    // The drive's own block size is the divisor here: 1500000000 / 4096 is 366210.9, stored as
    // 366210.
    EXPECT_EQ(raw(3), 1500000000u / 4096);
}

// A population with three online drives of 1000 blocks each.
std::string Population(const std::string& volumes, const std::string& controller = "",
                       const std::string& drives = R"({"deviceId": 1, "state": "online", "size": 1000, "coercedSize": 1000},
    {"deviceId": 2, "state": "online", "size": 1000, "coercedSize": 1000},
    {"deviceId": 3, "state": "online", "size": 1000, "coercedSize": 1000})") {
    // The controller object is left out altogether when none is given, so those cases run on the
    // loader's defaults. Enclosure 9 is present in every population because the slot cases refer
    // to it. The line breaks put drives and volumes on lines of their own, so the expected
    // positions also exercise the line count.
    return R"({"ports": [{"port": 0, "class": "hardware", )" +
           (controller.empty() ? std::string() : "\"controller\": " + controller + ", ") +
           "\"population\": {\"enclosures\": [{\"deviceId\": 9, \"slots\": 4}],\n  \"drives\": [" + drives +
           "],\n  \"volumes\": [" + volumes + "]}}]}";
}

// n mirrors of 10 blocks per drive on drives 1 and 2; the last lists them as [1,2].
std::string Mirrors(size_t n) {
    // Ten blocks per volume keep the array from filling up. Even 17 mirrors use only 170 of the
    // 1000 blocks on a drive, so a refusal is about the number of volumes and not about room.
    std::string v;
    for (size_t i = 0; i < n; ++i)
        v += (i ? ", " : "") + std::string("{\"targetId\": ") + std::to_string(i) +
             ", \"raidLevel\": 1, \"blocksPerDrive\": 10, \"drives\": " + (i + 1 == n ? "[1,2]" : "[1, 2]") + "}";
    return v;
}

TEST(SimScenario, ConfigurationsThatCannotExistAreRefused) {
    // It gives no `blocksPerDrive`, and such a volume takes all that is left of its array. That is
    // why a second volume on the same two drives finds no room in one of the rows below.
    const std::string m12 = R"({"targetId": 0, "raidLevel": 1, "drives": [1, 2]})";
    struct Case {
        // Worked limits: a first volume of 600 blocks leaves 400 of 1000, so 500 more are refused.
        // For the 64-bit limit three drives are needed, because two of 0x7FFFFFFFFFFFFFFF blocks
        // add up to 2^64 - 2, which still fits, and the third goes over.
        std::string text, at, field;
        // One row uses it: the second drive writes `"slot":2` without a space so that the search
        // misses the first drive's `"slot": 2`. The 7 steps over `"slot":` to the digit, where the
        // message points.
        size_t skip;
    } cases[] = {
        // A drive belongs to one array: volumes on the same drives list them alike.
        {Population(m12 + R"(, {"targetId": 1, "raidLevel": 1, "drives": [2, 3]})"), "2, 3]",
         "volumes[1].drives[0]: drive 2 is in another array already", 0},
        {Population(m12 + R"(, {"targetId": 1, "raidLevel": 1, "drives": [2, 1]})"), "2, 1]",
         "volumes[1].drives[0]: drive 2 is in another array already", 0},
        {Population(R"({"targetId": 0, "raidLevel": 0, "drives": [1, 2, 3]}, {"targetId": 1, "raidLevel": 0, "drives": [3]})"),
         "3]}]", "volumes[1].drives[0]: drive 3 is in another array already", 0},
        // Members serve the volume: no spares, nothing unconfigured.
        {Population(R"({"targetId": 0, "raidLevel": 1, "drives": [1, 4]})", "",
                    R"({"deviceId": 1, "state": "online", "size": 1000}, {"deviceId": 4, "state": "hot-spare", "size": 1000})"),
         "4]", "volumes[0].drives[1]: drive 4 is a hot spare", 0},
        {Population(R"({"targetId": 0, "raidLevel": 1, "drives": [1, 4]})", "",
                    R"({"deviceId": 1, "state": "online", "size": 1000}, {"deviceId": 4, "size": 1000})"),
         "4]", "volumes[0].drives[1]: drive 4 is unconfigured", 0},
        {Population(R"({"targetId": 0, "raidLevel": 0, "drives": [4]})", "",
                    R"({"deviceId": 4, "state": "unconfigured-bad", "size": 1000})"),
         "4]", "volumes[0].drives[0]: drive 4 is unconfigured", 0},
        // No more volumes on an array than the controller allows (0 counts as 16).
        {Population(Mirrors(3), R"({"volumesPerArray": 2})"), "[1,2]", "volumes[2].drives: more than 2 volumes on one array", 0},
        {Population(Mirrors(17)), "[1,2]", "volumes[16].drives: more than 16 volumes on one array", 0},
        {Population(Mirrors(17), R"({"volumesPerArray": 0})"), "[1,2]", "volumes[16].drives: more than 16 volumes", 0},
        // Room on the array.
        {Population(R"({"targetId": 0, "raidLevel": 1, "drives": [1, 2], "blocksPerDrive": 2000})"), "2000}",
         "volumes[0].blocksPerDrive: 2000 blocks per drive, but the array has 1000 left", 0},
        {Population(R"({"targetId": 0, "raidLevel": 1, "drives": [1, 2], "blocksPerDrive": 600},
                       {"targetId": 1, "raidLevel": 1, "drives": [1, 2], "blocksPerDrive": 500})"),
         "500}", "volumes[1].blocksPerDrive: 500 blocks per drive, but the array has 400 left", 0},
        {Population(m12 + R"(, {"targetId": 1, "raidLevel": 1, "drives": [1, 2]})"), R"({"targetId": 1)",
         "volumes[1]: no room left on the array", 0},
        // Drives: coerced size within the size, one drive per enclosure slot,
        // state codes the firmware knows.
        {Population("", "", R"({"deviceId": 1, "size": 1000, "coercedSize": 2000})"), "2000}",
         "drives[0].coercedSize: 2000 blocks, more than the drive's size of 1000", 0},
        {Population("", "", R"({"deviceId": 1, "size": 1000, "enclosure": 9, "slot": 2},
                              {"deviceId": 2, "size": 1000, "enclosure": 9, "slot":2})"),
         R"("slot":2)", "drives[1].slot: slot 2 of enclosure 9 already holds drive 1", 7},
        {Population("", "", R"({"deviceId": 1, "size": 1000, "state": 119})"), "119}",
         "drives[0].state: drive state code 119 is not one the firmware knows", 0},
        {Population("", "", R"({"deviceId": 1, "size": 1000, "state": 3})"), "3}",
         "drives[0].state: drive state code 3 is not one", 0},
        // Only an NVMe namespace has an NGUID, of 16 bytes.
        {Population("", "", R"({"deviceId": 1, "size": 1000, "nguid": "00a5e700000000000000000000000001"})"),
         R"("00a5e7)", "drives[0].nguid: only an NVMe namespace has an NGUID", 0},
        {Population("", "", R"({"deviceId": 1, "size": 1000, "interface": "nvme", "nguid": "00a5e7"})"),
         R"("00a5e7")", "drives[0].nguid: expected 32 hexadecimal digits", 0},
        // A volume size that does not fit 64 bits.
        {Population(R"({"targetId": 0, "raidLevel": 0, "drives": [1, 2, 3]})", "",
                    R"({"deviceId": 1, "state": "online", "size": "0x7FFFFFFFFFFFFFFF"},
                       {"deviceId": 2, "state": "online", "size": "0x7FFFFFFFFFFFFFFF"},
                       {"deviceId": 3, "state": "online", "size": "0x7FFFFFFFFFFFFFFF"})"),
         R"({"targetId": 0)", "volumes[0]: the volume's size in blocks does not fit 64 bits", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        ExpectRefusedAt(c.text, c.at, c.field, c.skip);
    }
    // Two volumes on the same drives in the same order share their array.
    qx::sim::System s;
    std::string err;
    // Sixteen volumes on one array is the most the default allows, the counterpart of the refused
    // 17 above.
    EXPECT_TRUE(qx::sim::LoadScenarioText(s, Population(Mirrors(16)), "ok.json", &err)) << err;
    // Exactly at a stated limit of 2. Loading into the same system again replaces port 0. It is
    // not refused as a port described twice, since that rule looks only within one document.
    EXPECT_TRUE(qx::sim::LoadScenarioText(s, Population(Mirrors(2), R"({"volumesPerArray": 2})"), "ok.json", &err)) << err;
    // The 16-bit number at offset 4 counts the arrays. Two volumes but one array shows that
    // identical drive lists were merged. 32 bytes are enough to reach the count.
    EXPECT_EQ(Rd16(ReadRecord(s, 0, 0x04010000, 32), 4), 1);
}

// A population with a SAS drive (1, two ports), a SATA drive (2), an NVMe
// drive (3), an enclosure device (9) and two expanders, and the given
// links and two-wire devices.
std::string Fabric(const std::string& links, const std::string& twoWire = "", const std::string& enclosureAddress = "0x5000000000000009") {
    // The devices are uneven so that each row finds one that does not fit. Drive 1 has two SAS
    // addresses, drive 2 only one, drive 3 is NVMe and drive 4 has none. The first expander has
    // phys 0 to 3, with 3 vacant. Passing "0" as the enclosure's address leaves it without one.
    return R"({"ports": [{"port": 0, "class": "hardware", "population": {
  "enclosures": [{"deviceId": 9, "sasAddress": ")" + enclosureAddress + R"("}],
  "drives": [{"deviceId": 1, "size": 1000, "sasAddress": ["0x5000000000000001", "0x5000000000000011"]},
             {"deviceId": 2, "size": 1000, "interface": "sata", "sasAddress": "0x5000000000000002"},
             {"deviceId": 3, "size": 1000, "interface": "nvme"},
             {"deviceId": 4, "size": 1000}],
  "expanders": [{"sasAddress": "0x50000000000000E0", "phys": 4, "vacantPhys": [3]}, {"sasAddress": "0x50000000000000E1", "phys": 2}],
  "links": [)" + links + R"(],
  "twoWire": [)" + twoWire + "]}}]}";
}

TEST(SimScenario, FabricsThatCannotBeCabledAreRefused) {
    // One cable from controller phy 0 to phy 0 of the first expander. It occupies both ends, so a
    // later link that starts at controller phy 0 is refused. It is also the base of the valid loop
    // at the end of the test.
    const std::string up = R"({"from": {"controller": 0}, "to": {"expander": "0x50000000000000E0", "phy": 0}})";
    struct Case {
        // In rows with two links the search text runs on into the second link, because the shorter
        // `{"controller": 0}` would already match in the first. Faults that concern both ends,
        // such as two controller phys, are marked at the whole link, and faults of one end at that
        // end or its field.
        std::string text, at, field;
        size_t skip;
    } cases[] = {
        {Fabric(R"({"from": {"controller": 0}, "to": {"expander": "0x50000000000000E5", "phy": 0}})"), "\"0x50000000000000E5",
         "links[0].to.expander: no expander with SAS address 0x50000000000000E5", 0},
        {Fabric(R"({"from": {"controller": 0}, "to": {"expander": "0x50000000000000E0", "phy": 4}})"), "4}}",
         "links[0].to.phy: the expander has 4 phys", 0},
        {Fabric(R"({"from": {"controller": 0}, "to": {"expander": "0x50000000000000E0", "phy": 3}})"), "3}}",
         "links[0].to.phy: phy 3 is vacant", 0},
        {Fabric(up + R"(, {"from": {"controller": 0}, "to": {"expander": "0x50000000000000E1", "phy": 0}})"),
         R"({"controller": 0}, "to": {"expander": "0x50000000000000E1")", "links[1].from: already cabled by an earlier link", 0},
        {Fabric(R"({"from": {"drive": 1}, "to": {"enclosure": 9}})"), R"({"from")", "links[0]: a link needs a controller or an expander", 0},
        {Fabric(R"({"from": {"controller": 0}, "to": {"controller": 1}})"), R"({"from")", "links[0]: a link between two controller phys", 0},
        {Fabric(R"({"from": {"expander": "0x50000000000000E0", "phy": 1}, "to": {"drive": 3}})"), "3}}",
         "links[0].to.drive: an NVMe drive is not on the SAS fabric", 0},
        {Fabric(R"({"from": {"expander": "0x50000000000000E0", "phy": 1}, "to": {"drive": 4}})"), R"({"drive": 4})",
         "links[0].to: drive 4 has no SAS address for port 0", 0},
        {Fabric(R"({"from": {"expander": "0x50000000000000E0", "phy": 1}, "to": {"drive": 2, "port": 1}})"), "1}}",
         "links[0].to.port", 0},
        {Fabric(R"({"from": {"expander": "0x50000000000000E0", "phy": 1}, "to": {"drive": 2}, "rate": "12G"})"), "\"12G",
         "links[0].rate: a SATA drive links at 6G at most", 0},
        {Fabric(R"({"from": {"expander": "0x50000000000000E0", "phy": 1}, "to": {"enclosure": 9}, "rate": "24G"})"), "\"24G",
         "links[0].rate: unknown link rate", 0},
        {Fabric(R"({"from": {"expander": "0x50000000000000E0", "phy": 1}, "to": {"enclosure": 9}})", "", "0"), R"({"enclosure": 9})",
         "links[0].to: enclosure 9 has no SAS address", 0},
        {Fabric(R"({"from": {"expander": "0x50000000000000E0", "phy": 1}, "to": {"expander": "0x50000000000000E0", "phy": 1}})"),
         R"({"expander": "0x50000000000000E0", "phy": 1}})", "links[0].to: a link from a phy to itself", 0},
        {Fabric(R"({"from": {"controller": 0, "drive": 1}, "to": {"expander": "0x50000000000000E0", "phy": 0}})"),
         R"({"controller": 0, )", "links[0].from: expected one of", 0},
        {Fabric("", R"({"index": 1}, {"index": 1})"), R"(1}])", "twoWire[1].index: index used twice", 0},
        {Fabric("", R"({"index": 1, "contents": "0g"})"), R"("0g")", "twoWire[0].contents: expected pairs of hexadecimal digits", 0},
        {Fabric("", R"({"index": 1, "kind": "temperature", "celsius": 20.25})"), "20.25", "twoWire[0].celsius", 0},
        {Fabric("", R"({"index": 1, "kind": "temperature", "contents": "00"})"), R"("00")", "twoWire[0].contents: unknown field", 0},
        {Fabric("", R"({"index": 1, "kind": "fan"})"), R"("fan")", "twoWire[0].kind: unknown two-wire device", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        ExpectRefusedAt(c.text, c.at, c.field, c.skip);
    }
    // Cascades and loops are fabrics too.
    qx::sim::System s;
    std::string err;
    // The second expander is joined to the first by two cables, phy 1 to 0 and phy 2 to 1, which
    // closes a ring. With the uplink on phy 0 this uses every phy of the first expander that is
    // not vacant.
    const std::string loop = up + R"(, {"from": {"expander": "0x50000000000000E0", "phy": 1}, "to": {"expander": "0x50000000000000E1", "phy": 0}},
        {"from": {"expander": "0x50000000000000E1", "phy": 1}, "to": {"expander": "0x50000000000000E0", "phy": 2}})";
    EXPECT_TRUE(qx::sim::LoadScenarioText(s, Fabric(loop, R"({"index": 0, "contents": "A5"})"), "ok.json", &err)) << err;
    const auto& fabric = s.At(0)->Firmware().Model().fabric;
    // The second expander is one step behind the first whichever cable is followed. The ring must
    // neither raise the depth nor keep the search going round.
    EXPECT_EQ(fabric.Depth(0x50000000000000E1ull), 1u);
    // The hexadecimal pair becomes one byte at the start of the device's memory. `at` throws if
    // the device or the byte is absent, instead of reading out of bounds.
    EXPECT_EQ(s.At(0)->Firmware().Model().twoWire.at(0).memory.at(0), 0xA5);
}

TEST(SimScenario, InquiryListsAndFaultValuesWithinTheirLimits) {
    const std::string hw = R"({"ports": [{"port": 0, "class": "hardware", )";
    const std::string bus = R"({"entries": [{"path": 1, "target": 64}]})";
    const std::string entry = R"({"path": 0, "target": 1})";
    // Produces exactly n buses: n - 1 copies with a separator and a last one without. n must be at
    // least 1.
    auto buses = [&](size_t n) { return "[" + Repeat(bus + ", ", n - 1) + bus + "]"; };
    // One bus holding n entries, built in the same way, to test the limit per bus apart from the
    // limit on buses.
    auto entries = [&](size_t n) { return "[{\"entries\": [" + Repeat(entry + ", ", n - 1) + entry + "]}]"; };
    struct Case {
        std::string text, at, field;
        // Defaulted because only the first row needs it. `"inquiry": ` is 11 bytes, and skipping
        // them lands on the opening bracket of the list. Searching for a bare bracket would stop
        // at the `ports` list.
        size_t skip = 0;
    } cases[] = {
        {hw + "\"inquiry\": " + buses(256) + "}]}", "\"inquiry\": ", "ports[0].inquiry: 256 buses: at most 255", 11},
        {hw + "\"inquiry\": " + entries(256) + "}]}", "[{\"path", "ports[0].inquiry[0].entries: 256 entries: at most 255"},
        // Faults that would be no fault, or that leave out what they do.
        {hw + R"("faults": [{"kind": "returnCode"}]}]})", R"({"kind")", "ports[0].faults[0]: missing field \"value\""},
        {hw + R"("faults": [{"kind": "ioctlError"}]}]})", R"({"kind")", "faults[0]: missing field \"value\""},
        {hw + R"("faults": [{"kind": "firmwareStatus"}]}]})", R"({"kind")", "faults[0]: missing field \"value\""},
        {hw + R"("faults": [{"kind": "returnedLength"}]}]})", R"({"kind")", "faults[0]: missing field \"value\""},
        {hw + R"("faults": [{"kind": "returnCode", "value": 0}]}]})", "0}", "faults[0].value: 0 means success"},
        {hw + R"("faults": [{"kind": "firmwareStatus", "value": "0x00"}]}]})", R"("0x00")", "faults[0].value: 0 means success"},
        {hw + R"("faults": [{"kind": "ioctlError", "value": 0}]}]})", "0}", "faults[0].value: 0 is no error"},
        {hw + R"("faults": [{"kind": "incomplete", "value": 3}]}]})", "3}", "faults[0].value: an incomplete fault takes no value"},
        {hw + R"("faults": [{"kind": "latency"}]}]})", R"({"kind")", "faults[0]: missing field \"value\""},
        {hw + R"("faults": [{"kind": "latency", "value": 0}]}]})", "0}", "faults[0].value: 0 ms is no delay"},
        {hw + R"("faults": [{"kind": "latency", "value": 60001}]}]})", "60001", "faults[0].value: 60001 is above the limit 60000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        ExpectRefusedAt(c.text, c.at, c.field, c.skip);
    }

    // At the limits: 255 buses, the last with 255 entries, served whole.
    qx::sim::System s;
    std::string err;
    // 254 buses with one entry each, then a last one with 254 + 1 entries, so both limits are met
    // at once. The faults sit on their edges too: a returned length of 0 is a real effect and thus
    // allowed, `incomplete` needs no value, and 60000 ms is the longest delay.
    const std::string full = hw + "\"inquiry\": [" + Repeat(bus + ", ", 254) + "{\"entries\": [" +
                             Repeat(entry + ", ", 254) + entry + "]}], \"faults\": [" +
                             R"({"kind": "returnedLength", "value": 0}, {"kind": "incomplete"},)"
                             R"( {"kind": "latency", "value": 60000, "opcode": "0x01040300", "times": -1}]}]})";
    ASSERT_TRUE(qx::sim::LoadScenarioText(s, full, "ok.json", &err)) << err;
    EXPECT_EQ(s.PendingFaults(0), 3u);
    const std::vector<uint8_t> info = s.At(0)->AdapterBusInfo();
    // The layout is 4 bytes of header, then 8 per bus, then the units. The size must pass 4 + 8 *
    // 255 = 2044 before the last bus's bytes can be read below.
    ASSERT_GT(info.size(), 4u + 8 * 255);
    EXPECT_EQ(info[0], 255);
    // The last bus is number 254, so its 8 bytes start at 4 + 2032 = 2036, and the first of them
    // is its unit count.
    EXPECT_EQ(info[4 + 8 * 254], 255);  // units on the last bus
    uint32_t e = 0;
    void* h = s.Open("\\\\.\\scsi0:", 0xC0000000u, 0, &e);
    ASSERT_NE(h, nullptr);
    // Sized from the record itself, so the comparison shows that the ioctl delivers the largest
    // allowed record whole, byte for byte, while the three faults are still pending.
    std::vector<uint8_t> out(info.size());
    uint32_t n = 0;
    EXPECT_TRUE(s.Ioctl(h, 0x4100C, nullptr, 0, out.data(), uint32_t(out.size()), &n, &e)) << e;
    EXPECT_EQ(out, info);
    s.Close(h);
}

// A patch fault alters what the firmware answered, where it says and only
// for the frames it names; every patch due applies.
TEST(SimScenario, PatchFaultsAlterTheAnswerInPlace) {
    // Two volumes with target ids 0 and 5. The gap matters: a second id of 5 makes it visible when
    // a patch turns it into 0.
    const std::string hw = R"({"ports": [{"port": 0, "class": "hardware", "population": {
        "drives": [{"deviceId": 1, "size": "100GiB", "state": "online"}, {"deviceId": 2, "size": "100GiB", "state": "online"}],
        "volumes": [{"targetId": 0, "raidLevel": 0, "drives": [1]}, {"targetId": 5, "raidLevel": 0, "drives": [2]}]}, )";
    struct Refused {
        // In the row with offset 1048575 the offset alone is not the complaint. Two bytes from
        // there end at 1048577, so the message points at `bytes`. The last row shows that `offset`
        // belongs to patch faults and is unknown to another kind.
        std::string text, at, field;
    } refused[] = {
        {hw + R"("faults": [{"kind": "patch", "offset": 0, "bytes": "00", "value": 1}]}]})", "1}", "faults[0].value: a patch fault takes offset and bytes"},
        {hw + R"("faults": [{"kind": "patch", "bytes": "00"}]}]})", R"({"kind")", "faults[0]: missing field \"offset\""},
        {hw + R"("faults": [{"kind": "patch", "offset": 0, "bytes": "0"}]}]})", R"("0"})", "faults[0].bytes: expected hexadecimal digit pairs"},
        {hw + R"("faults": [{"kind": "patch", "offset": 0, "bytes": "zz"}]}]})", R"("zz")", "faults[0].bytes: expected hexadecimal digit pairs"},
        {hw + R"("faults": [{"kind": "patch", "offset": 0}]}]})", R"({"kind")", "faults[0].bytes: expected hexadecimal digit pairs"},
        {hw + R"("faults": [{"kind": "patch", "offset": 1048575, "bytes": "0000"}]}]})", R"("0000")", "faults[0].bytes: the patch ends past"},
        {hw + R"("faults": [{"kind": "returnedLength", "value": 4, "offset": 1}]}]})", "1}", "faults[0].offset: unknown field"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.field);
        ExpectRefusedAt(c.text, c.at, c.field);
    }

    qx::sim::System s;
    std::string err;
    // The second volume list entry claims target 0 and sequence number 0x0302.
    ASSERT_TRUE(qx::sim::LoadScenarioText(
        s, hw + R"("faults": [{"kind": "patch", "opcode": "0x03010000", "offset": 24, "bytes": "00", "times": -1},
                             {"kind": "patch", "opcode": "0x03010000", "offset": 26, "bytes": "0203"}]}]})",
        "ok.json", &err))
        << err;
    // The list has an 8-byte header and 16 bytes per volume, so the second entry starts at 24 and
    // its sequence number at 26. Both patches name this opcode and must act on this one answer.
    const std::vector<uint8_t> once = ReadRecord(s, 0, 0x03010000, 4104);
    EXPECT_EQ(Rd32(once, 0), 2u);
    EXPECT_EQ(once[8], 0);    // the first entry as the model has it
    EXPECT_EQ(once[24], 0);   // patched: target 5 reads 0
    // The patch writes bytes 02 and 03 in that order, and the record is little-endian, so they
    // read as 0x0302.
    EXPECT_EQ(Rd16(once, 26), 0x0302);
    // The second read of the same record tells the two counts apart: `times` of -1 never runs out,
    // while a patch without `times` covers a single frame. The sequence number falls back to the
    // model's own 1.
    const std::vector<uint8_t> again = ReadRecord(s, 0, 0x03010000, 4104);
    EXPECT_EQ(again[24], 0) << "a patch for ever stays";
    EXPECT_EQ(Rd16(again, 26), 1) << "a patch for one frame is used up";
    // Other records are not touched.
    EXPECT_EQ(ReadRecord(s, 0, 0x03020000, 384, {5})[0], 5);
    // Only the endless patch is left. The read of the other record in between neither used it up
    // nor was changed by it.
    EXPECT_EQ(s.PendingFaults(0), 1u);
}

TEST(SimScenario, ExampleLoadsWithEveryPart) {
    qx::sim::System s;
    std::string err;
    // The macro must expand to a string literal, since the path is formed by joining adjacent
    // literals at compile time.
    ASSERT_TRUE(qx::sim::LoadScenarioFile(s, QX_SOURCE_DIR "/sim/scenarios/example.json", &err)) << err;
    ASSERT_NE(s.At(0), nullptr);
    EXPECT_EQ(s.At(0)->GetKind(), K::HardwareRaid);
    EXPECT_EQ(s.At(1)->GetKind(), K::SoftwareRaid);
    EXPECT_EQ(s.At(2)->GetKind(), K::Foreign);
    EXPECT_EQ(s.At(4), nullptr);
    uint32_t e = 0;
    // Port 4 has no controller in the model, yet the open has to fail with the specific code 5, so
    // the scenario can describe a port that refuses to be opened.
    EXPECT_EQ(s.Open("\\\\.\\scsi4:", 0xC0000000u, 0, &e), nullptr);
    EXPECT_EQ(e, 5u);
    EXPECT_EQ(s.PendingFaults(0), 2u);
    // Bus 5 lies above the low eight bits, so device and function 0 give 5 << 8, the 0x500
    // expected from the record on the next line.
    EXPECT_EQ(s.At(0)->PciLocationValue(), qx::sim::PackPci(5, 0, 0));
    EXPECT_EQ(Rd32(s.At(0)->PciInfoRecord(), 80), 0x500u);
    EXPECT_EQ(Text(s.At(0)->DriverInfoBytes(), 40, 20), "qxraid.sys");
    // The example brings two faults of its own. They are dropped before the reads below, because
    // ReadRecord expects every frame to succeed and a pending fault could spoil one of them.
    s.ClearFaults();
    auto ci = ReadRecord(s, 0, 0x01010000, 2488);
    EXPECT_EQ(Text(ci, 0, 80), "QX-R1600 16-port SAS RAID");
    EXPECT_EQ(Text(ci, 184 + 8, 32), "7.30.0-0007");
    EXPECT_EQ(Rd32(ci, 180), 2u);
    EXPECT_EQ(Rd32(ci, 1504), 1u << 21);
    EXPECT_EQ(Rd32(ci, 2024) & 0x20, 0x20u);
    auto pd = ReadRecord(s, 0, 0x02010000, 6152);
    EXPECT_EQ(Rd32(pd, 4), 6u);
    auto d3 = ReadRecord(s, 0, 0x02020000, 512, {3});
    EXPECT_EQ(Rd16(d3, 184), 0x14);
    auto d4 = ReadRecord(s, 0, 0x02020000, 512, {4});
    EXPECT_EQ(d4[165], 1);  // foreign
    auto ld = ReadRecord(s, 0, 0x03010000, 4104);
    EXPECT_EQ(Rd32(ld, 0), 2u);
    auto v1 = ReadRecord(s, 0, 0x03020000, 384, {1});
    // Byte 38 is the volume's state, with 2 for degraded. Volume 1 has it written in the document,
    // while volume 0 gets it from its rebuilding drive, so a stated and a derived state are both
    // covered.
    EXPECT_EQ(v1[38], 2);  // stated degraded
    auto v0 = ReadRecord(s, 0, 0x03020000, 384, {0});
    EXPECT_EQ(v0[38], 2);  // drive 3 rebuilds: derived degraded
    EXPECT_EQ(Rd32(v0, 264), 2u);
    // Both volumes lie on one array, one after the other.
    auto cfg = ReadRecord(s, 0, 0x04010000, 616);
    EXPECT_EQ(Rd16(cfg, 4), 1);
    EXPECT_EQ(Rd16(cfg, 8), 2);
    // The devices behind the controller, as the model holds them.
    const qx::sim::Population& pop = s.At(0)->Firmware().Model();
    using E = qx::sim::FabricEnd;
    EXPECT_EQ(pop.ctrl.sasAddress, 0x500A0B2C00000A00ull);
    EXPECT_EQ(pop.FindDrive(1)->wwn, 0x5000CCA000000100ull);
    EXPECT_EQ(pop.FindDrive(6)->nguid, (std::array<uint8_t, 16>{0x3C, 0x10, 0x0B, 0x7A, 0x55, 0x00, 0x00, 0x06, 0x00,
                                                                 0xA5, 0xE7, 0x00, 0x00, 0x00, 0x0C, 0x06}));
    EXPECT_EQ(pop.FindEnclosure(200)->serial, "JB4X0007");
    // The sizes are asserted before any element is indexed, so a changed example stops the test
    // here rather than reading outside a vector.
    ASSERT_EQ(pop.fabric.expanders.size(), 2u);
    EXPECT_EQ(pop.fabric.expanders[0].vacantPhys, std::vector<uint8_t>{7});
    EXPECT_EQ(pop.fabric.expanders[0].componentId, 8);
    ASSERT_EQ(pop.fabric.links.size(), 9u);
    EXPECT_EQ(pop.fabric.links[2].rate, qx::sim::kLinkRate6G);
    EXPECT_EQ(pop.fabric.links[5].rate, 11);
    EXPECT_TRUE(pop.fabric.expanders[1].fanout);
    EXPECT_EQ(pop.fabric.controllerPhys, 16);
    ASSERT_EQ(pop.fabric.switches.size(), 1u);
    EXPECT_EQ(pop.fabric.switches[0].deviceHandle, 210);
    // Peer takes one end of a cable and returns the other end together with a second value. Slot 2
    // of the switch leads to drive 6, the one whose NGUID was checked above. The optional is
    // asserted first because an uncabled end has no peer.
    auto slot = pop.fabric.Peer(E{E::Kind::SwitchSlot, 0x500A0B2C00000C3Full, 0, 2});
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(slot->first, (E{E::Kind::Drive, 0, 6, 0}));
    auto far = pop.fabric.Peer(E{E::Kind::Expander, 0x500A0B2C00000A3Full, 0, 5});
    ASSERT_TRUE(far.has_value());
    EXPECT_EQ(far->first, (E{E::Kind::Expander, 0x500A0B2C00000B3Full, 0, 1})) << "seen from its other end";
    EXPECT_EQ(pop.fabric.Depth(0x500A0B2C00000B3Full), 1u);
    ASSERT_EQ(pop.twoWire.size(), 3u);
    EXPECT_EQ(pop.twoWire[0].memory[3], 0x01);
    EXPECT_EQ(pop.twoWire[0].memory[4], 0xFF);
    // The value counts half degrees, so 73 is 36.5 °C. This is also why 20.25 is refused as a
    // `celsius` value: it would need 40.5 steps.
    EXPECT_EQ(pop.twoWire[1].temperatureHalfC, 73);
    EXPECT_FALSE(pop.twoWire[2].answers);
    // A controller without a SAS address of its own gets one per port.
    EXPECT_EQ(s.At(1)->Firmware().Model().ctrl.sasAddress, qx::sim::DefaultControllerSasAddress(1));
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
    // `drives` is filled for ports 0 and 1 in the loop below. `levels` gathers the RAID levels of
    // both controllers, one bit per level.
    uint32_t drives[2], levels = 0;
    for (uint32_t port : {0u, 1u}) {
        auto pd = ReadRecord(s, port, 0x02010000, 6152);
        drives[port] = Rd32(pd, 4);
        auto el = ReadRecord(s, port, 0x09010000, 4616);
        EXPECT_EQ(Rd32(el, 0), 1u);
        auto ll = ReadRecord(s, port, 0x03010000, 4104);
        for (uint32_t i = 0; i < Rd32(ll, 0); ++i) {
            // The volume list has its count at 0 and entries of 16 bytes from offset 8, each
            // starting with the target id. That id goes into mailbox byte 0 to fetch the volume's
            // own record, so i = 1 takes its id from byte 24.
            auto vi = ReadRecord(s, port, 0x03020000, 384, {ll[8 + 16 * i]});
            levels |= 1u << vi[32];
            // Every built-in volume must be in state 3, as opposed to the degraded 2 in the
            // example scenario.
            EXPECT_EQ(vi[38], 3);
        }
        auto ci = ReadRecord(s, port, 0x01010000, 2488);
        EXPECT_FALSE(Text(ci, 0, 80).empty());
        EXPECT_GE(Rd32(ci, 180), 2u);
        EXPECT_EQ(Rd16(ci, 1456) & 1, 1);  // each carries a battery (port 1 a capacitor module)
    }
    EXPECT_EQ(drives[0], 9u);
    EXPECT_EQ(drives[1], 4u);
    // Levels 0, 1 and 5 and no others, across both controllers: 1 + 2 + 32 = 0x23.
    EXPECT_EQ(levels, (1u << 0) | (1u << 1) | (1u << 5));
    EXPECT_EQ(Rd32(ReadRecord(s, 0, 0x05010000, 64), 8) & 4, 0u);
    // The first board's fabric: one expander on a four-wide port, every
    // backplane drive and the enclosure device behind it; an NVMe drive on a
    // lane; a two-wire EEPROM and sensor. Each controller has its own SAS address.
    const qx::sim::Population& pop = s.At(0)->Firmware().Model();
    ASSERT_EQ(pop.fabric.expanders.size(), 1u);
    EXPECT_TRUE(pop.fabric.Reachable(pop.fabric.expanders[0].sasAddress));
    // The count follows from the shape: 4 cables for the wide port, 8 for the SAS and SATA drives,
    // 1 for the enclosure device and 1 for the NVMe drive make 14. Eight is the 9 drives of port 0
    // less the NVMe one, so adding a drive changes both numbers.
    EXPECT_EQ(pop.fabric.links.size(), 14u);
    size_t sata = 0, nvme = 0;
    for (const auto& d : pop.drives) {
        sata += d.IsSata();
        nvme += d.IsNvme();
    }
    EXPECT_EQ(sata, 1u);
    EXPECT_EQ(nvme, 1u);
    ASSERT_EQ(pop.twoWire.size(), 2u);
    EXPECT_EQ(pop.twoWire[0].kind, qx::sim::TwoWireDevice::Kind::Eeprom);
    EXPECT_NE(pop.ctrl.sasAddress, s.At(1)->Firmware().Model().ctrl.sasAddress);
}

// The default backend reloads on every Prepare: from the file the variable
// names, else from the built-in scenario.
TEST(SimScenario, DefaultBackendHonoursTheScenarioVariable) {
    qx::plat::DeviceBackend* def = qx::plat::DefaultDeviceBackend();
    // The backend and DefaultSystem() are one and the same object. The rest of the test relies on
    // it: it loads through `def->Prepare()` and inspects the result through DefaultSystem().
    ASSERT_EQ(def, &qx::sim::DefaultSystem());
    const std::string good = ::testing::TempDir() + "qx_one_controller.json";
    const std::string bad = ::testing::TempDir() + "qx_bad.json";
    {
        // The streams are temporaries, destroyed at the end of each statement, so both files are
        // flushed and closed before Prepare reads them.
        std::ofstream(good) << R"({"ports": [{"port": 6, "class": "hardware"}]})";
        std::ofstream(bad) << "{\"ports\": [\n  {\"port\": 6, \"class\": 3}]}";
    }
    SetEnv("QUORIX_SIM_SCENARIO", good.c_str());
    EXPECT_EQ(def->Prepare(), 0u);
    EXPECT_NE(qx::sim::DefaultSystem().At(6), nullptr);
    // The built-in scenario has a controller on port 0, so its absence shows that the named file
    // was used in its place and not in addition to it.
    EXPECT_EQ(qx::sim::DefaultSystem().At(0), nullptr);

    SetEnv("QUORIX_SIM_SCENARIO", bad.c_str());
    ::testing::internal::CaptureStderr();
    // A refused document yields this status, and the loader's message goes to stderr. Each capture
    // has to be fetched before the next one starts, since googletest allows only one at a time.
    EXPECT_EQ(def->Prepare(), 0x8019u);
    std::string said = ::testing::internal::GetCapturedStderr();
    // The class value 3 is on the second line behind two spaces, `{"port": 6, ` and `"class": `,
    // which puts it in column 24.
    EXPECT_NE(said.find(bad + ":2:24: ports[0].class"), std::string::npos) << said;

    // More buses than the bus information can count: refused when loaded,
    // instead of failing the first inquiry.
    const std::string crowded = ::testing::TempDir() + "qx_crowded.json";
    // 255 empty buses with separators and one more make 256, one over the limit. The list opens in
    // column 56 of the single line, right after `"inquiry": `, and that is the position expected
    // below.
    std::ofstream(crowded) << R"({"ports": [{"port": 0, "class": "hardware", "inquiry": [)" + Repeat("{}, ", 255) +
                                  "{}]}]}";
    SetEnv("QUORIX_SIM_SCENARIO", crowded.c_str());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(def->Prepare(), 0x8019u);
    said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(crowded + ":1:56: ports[0].inquiry: 256 buses"), std::string::npos) << said;
    std::remove(crowded.c_str());

    // The library's initialisation fails with that status.
    qx::plat::InstallDeviceBackend(nullptr);
    QX_CTRL_LIST list{};
    QX_CMD_PACKET p = qxtest::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_INIT_LIB, 0, &list, sizeof list);
    ::testing::internal::CaptureStderr();
    // The variable still names the crowded document, which has just been removed. The load
    // therefore fails because there is no file, and initialisation must pass on the same status as
    // for a refused document. The message is captured only to keep it out of the test output.
    EXPECT_EQ(ProcessLibCommand(&p), 0x8019u);
    ::testing::internal::GetCapturedStderr();

    SetEnv("QUORIX_SIM_SCENARIO", "");
    EXPECT_EQ(def->Prepare(), 0u);
    // Port 6 is gone and port 0 is back, so this load replaced what the file had described. It
    // also leaves the shared default system with the built-in scenario for whatever runs later in
    // the process.
    EXPECT_EQ(qx::sim::DefaultSystem().At(6), nullptr);
    EXPECT_NE(qx::sim::DefaultSystem().At(0), nullptr);
    // The checks between setting the variable and this point do not return early, so the variable
    // and the two files are cleaned up even when one of them fails.
    UnsetEnv("QUORIX_SIM_SCENARIO");
    std::remove(good.c_str());
    std::remove(bad.c_str());
}

}  // namespace

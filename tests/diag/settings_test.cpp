// Settings file: lookup, syntax, every key's parsing, range and clamp, the
// log directory and the steps after the last line.
#include <optional>
#include <vector>

#include "diag_fixture.h"
#include "quorix/quorix.h"

namespace qx::diagtest {
namespace {

// The defaults are what Init leaves after an empty file, so a row names just the fields its text
// changes. append is the reverse of OVERWRITE: OVERWRITE=1 gives 0.
struct Expected {
    uint8_t level = 0;
    uint32_t mask = 0;
    uint8_t append = 1;
    uint8_t disable = 0;
    uint32_t rotate = 0;
    uint8_t oob = 0;
    uint8_t poll = 0, maxWrite = 0, maxRead = 0, maxReadWrite = 0;
    uint8_t appMsgTag = 0, seqNo = 0, crc = 0, i2c = 0;
    uint16_t cmdRetry = 0;
    const char* driverName = "";
    const char* libPath = "";
};

// One settings file and the state it must lead to. The name becomes part of the test's name, so it
// has to be unique and made of letters, digits or underscores.
struct SettingsCase {
    const char* name;
    std::string file;
    Expected want;
};

std::string LongLine(size_t n, char c) { return std::string(n, c); }

// Many rows set a key twice, first to a good value. If the second is not a number of the accepted
// form, the first stays: "1" then "2x" gives 1. A level that parses but lies outside 0 to 2 is
// stored as 0 instead: "2" then "-1" gives 0. The byte and 16-bit settings are clamped: 300
// becomes 255, -5 becomes 0 and 70000 becomes 65535.
const std::vector<SettingsCase>& SettingsCases() {
    // Two rows depend on exact lengths. After 1023 X's the reader's first piece is full, so
    // "DEBUGLEVEL=2" starts the next piece and counts. After 1022 the first piece takes the "D" as
    // well, and the rest, "EBUGLEVEL=2", is no known key. In the row past 32 bits, 4294967298 is
    // 2^32 + 2; cutting it to 32 bits would wrongly store 2.
    static const std::vector<SettingsCase> cases = {
        {"Empty", "", {}},
        {"LevelAndMask", "DEBUGLEVEL=2\nDEBUGLEVEL2MASK=0x10\n", {.level = 2, .mask = 0x10}},
        {"BlanksAroundEquals", "DEBUGLEVEL = 2\n", {}},
        {"LevelThree", "DEBUGLEVEL=3\n", {}},
        {"LevelMinusOne", "DEBUGLEVEL=2\nDEBUGLEVEL=-1\n", {}},
        {"LevelHexIgnored", "DEBUGLEVEL=1\nDEBUGLEVEL=0x2\n", {.level = 1}},
        {"LevelTrailingWords", "DEBUGLEVEL=2 and more words\n", {.level = 2}},
        {"LevelTrailingGarbage", "DEBUGLEVEL=1\nDEBUGLEVEL=2x\n", {.level = 1}},
        {"LevelEmptyValue", "DEBUGLEVEL=1\nDEBUGLEVEL=\nDEBUGLEVEL=   \n", {.level = 1}},
        {"LevelTabsAroundNumber", "DEBUGLEVEL=\t2\t\n", {.level = 2}},
        {"LevelOutOfInt32", "DEBUGLEVEL=1\nDEBUGLEVEL=4294967298\n", {.level = 1}},
        {"LevelPlusSign", "DEBUGLEVEL=+2\n", {.level = 2}},
        {"CrLf", "DEBUGLEVEL=2\r\nOVERWRITE=1\r\n", {.level = 2, .append = 0}},
        {"CarriageReturnEndsEmptyValue", "DEBUGLEVEL=1\nDEBUGLEVEL=\r2\n", {.level = 1}},
        {"LastLineWithoutNewline", "DEBUGLEVEL=1\nDEBUGLEVEL=2", {.level = 2}},
        {"Comment", "#DEBUGLEVEL=2\n", {}},
        {"BlankBeforeComment", " #DEBUGLEVEL=2\n", {}},
        {"BlankBeforeKey", " DEBUGLEVEL=2\n", {}},
        {"LowerCaseKey", "debuglevel=2\n", {}},
        {"LeadingEqualsSkipped", "==DEBUGLEVEL=2\n", {.level = 2}},
        {"DoubleEqualsIsValue", "DEBUGLEVEL==2\n", {}},
        {"NoEquals", "DEBUGLEVEL\n", {}},
        {"MaskOctal", "DEBUGLEVEL2MASK=017\n", {.mask = 15}},
        {"MaskBadOctal", "DEBUGLEVEL2MASK=5\nDEBUGLEVEL2MASK=08\n", {.mask = 5}},
        {"MaskBareHexPrefix", "DEBUGLEVEL2MASK=5\nDEBUGLEVEL2MASK=0x\n", {.mask = 5}},
        {"MaskTopOfRange", "DEBUGLEVEL2MASK=4294967295\n", {.mask = 0xFFFFFFFFu}},
        {"MaskHexTop", "DEBUGLEVEL2MASK=0XFFFFFFFF\n", {.mask = 0xFFFFFFFFu}},
        {"MaskPastRange", "DEBUGLEVEL2MASK=5\nDEBUGLEVEL2MASK=4294967296\n", {.mask = 5}},
        {"MaskNegativeRefused", "DEBUGLEVEL2MASK=5\nDEBUGLEVEL2MASK=-1\n", {.mask = 5}},
        {"OverwriteOne", "OVERWRITE=1\n", {.append = 0}},
        {"OverwriteTwo", "OVERWRITE=1\nOVERWRITE=2\n", {.append = 1}},
        {"OverwriteZero", "OVERWRITE=0\n", {.append = 1}},
        {"RotateDecimal", "ROTATELOGSIZE=010\n", {.rotate = 10}},
        {"RotateHexRefused", "ROTATELOGSIZE=7\nROTATELOGSIZE=0x10\n", {.rotate = 7}},
        {"RotateLarge", "ROTATELOGSIZE=4194305\n", {.rotate = 4194305}},
        {"DisableClampedHigh", "DISABLELOG=300\n", {.disable = 255}},
        {"DisableClampedLow", "DISABLELOG=-2147483648\n", {.disable = 0}},
        {"OobFlag", "OOB=7\n", {.oob = 7}},
        {"OobFlagClamped", "OOB=1000\n", {.oob = 255}},
        {"OobBytes",
         "OOBPOLLINTERVAL=-5\nOOBMAXWRITESIZE=12\nOOBMAXREADSIZE=13\nOOBMAXREADWRITESIZE=256\n",
         {.poll = 0, .maxWrite = 12, .maxRead = 13, .maxReadWrite = 255}},
        {"RetryCounts",
         "OOBAPPMSGTAGMISMATCHRETRYCOUNT=1\nOOBSEQNOMISMATCHRETRYCOUNT=2\n"
         "OOBCRCMISMATCHRETRYCOUNT=3\nOOBI2CERRRETRYCOUNT=999\nOOBCOMMANDRETRYCOUNT=70000\n",
         {.appMsgTag = 1, .seqNo = 2, .crc = 3, .i2c = 255, .cmdRetry = 65535}},
        {"CommandRetryNegative", "OOBCOMMANDRETRYCOUNT=-1\n", {.cmdRetry = 0}},
        {"Words", "OOB_DRIVER_NAME=drvname trailing\nLIBPATH=/opt/qx/lib\n",
         {.driverName = "drvname", .libPath = "/opt/qx/lib"}},
        // A line longer than the reader's 1023 characters is read in pieces,
        // each a line of its own: the second piece is a valid key.
        {"LongLinePieces", LongLine(1023, 'X') + "DEBUGLEVEL=2\n", {.level = 2}},
        {"LongLineNoSplitBefore", LongLine(1022, 'X') + "DEBUGLEVEL=2\n", {}},
        {"ExtendedKeysOff", "VENDORID=0x1234\nDEVICEIDS=1,2,3\nMAXDRVRBUFSIZE=9\nRECVTIMEOUT=5\n", {}},
    };
    return cases;
}

// Joins the fixture to the table, so each row runs as its own test with a fresh tree and debug
// object, and no setting carries over from the row before.
class SettingsTable : public DiagTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsTable, StoresWhatTheFileSays) {
    const SettingsCase& c = GetParam();
    WriteSettings(c.file);
    // Init succeeds for all these rows: a refused value or an unknown key is passed over and does
    // not fail the start.
    ASSERT_EQ(CQXDebug_Init(&g_debug), 0u);
    const Expected& w = c.want;
    EXPECT_EQ(CQXDebug_GetDebugLevel(&g_debug), w.level);
    EXPECT_EQ(CQXDebug_GetDebugLevel2Mask(&g_debug), w.mask);
    EXPECT_EQ(CQXDebug_GetAppendLog(&g_debug), w.append);
    EXPECT_EQ(CQXDebug_GetDisableLog(&g_debug), w.disable);
    EXPECT_EQ(CQXDebug_GetRotateLogSize(&g_debug), w.rotate);
    // This flag and the library path are kept in g_system, not in the debug object.
    // CQXDebug_ResetForTests is not relied on to clear them; SetUp does it by hand.
    EXPECT_EQ(g_system.m_oobFlag, w.oob);
    EXPECT_EQ(CQXDebug_GetOobPollInterval(&g_debug), w.poll);
    EXPECT_EQ(CQXDebug_GetOobMaxWriteSize(&g_debug), w.maxWrite);
    EXPECT_EQ(CQXDebug_GetOobMaxReadSize(&g_debug), w.maxRead);
    EXPECT_EQ(CQXDebug_GetOobMaxReadWriteSize(&g_debug), w.maxReadWrite);
    EXPECT_EQ(CQXDebug_GetOobAppMsgTagRetryCount(&g_debug), w.appMsgTag);
    EXPECT_EQ(CQXDebug_GetOobSeqNoRetryCount(&g_debug), w.seqNo);
    EXPECT_EQ(CQXDebug_GetOobCrcRetryCount(&g_debug), w.crc);
    EXPECT_EQ(CQXDebug_GetOobI2cErrRetryCount(&g_debug), w.i2c);
    EXPECT_EQ(CQXDebug_GetOobCommandRetryCount(&g_debug), w.cmdRetry);
    EXPECT_STREQ(CQXDebug_GetOobDriverName(&g_debug), w.driverName);
    EXPECT_STREQ(g_system.m_libPath, w.libPath);
    // The extended keys stay off.
    EXPECT_EQ(CQXDebug_GetVendorId(&g_debug), 0u);
    EXPECT_EQ(CQXDebug_GetDeviceIdCount(&g_debug), 0u);
    EXPECT_EQ(g_debug.m_pDeviceIdList, nullptr);
    EXPECT_EQ(CQXDebug_GetMaxDrvrBufSize(&g_debug), 0u);
    EXPECT_EQ(g_recvTimeout, 1);
}

// The lambda takes test names from the rows, so a failure names its case and not an index.
INSTANTIATE_TEST_SUITE_P(Keys, SettingsTable, ::testing::ValuesIn(SettingsCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Extended keys ------------------------------------------------------------------

struct ExtendedCase {
    const char* name;
    std::string file;
    uint32_t vendorId = 0;
    std::vector<uint16_t> ids = {};
    uint32_t maxDrvrBufSize = 0;
    // These are the built-in values. They apply when a key is absent or its value is refused, so a
    // row lists just what it changes.
    int32_t recvTimeout = 1, recvSleep = 1, fwDownloadSize = 32768, oobSleep = 8, eidInterval = 30;
};

// Follows the list from its head, so the result also shows the order. Later comparisons rely on
// new ids being added at the tail.
std::vector<uint16_t> DeviceIds() {
    std::vector<uint16_t> ids;
    for (DeviceIdNode* n = g_debug.m_pDeviceIdList; n != nullptr; n = n->next) ids.push_back(n->id);
    return ids;
}

// VENDORID and the device ids keep the low 16 bits, so 0x12345 becomes 0x2345. All ones is treated
// apart: as a vendor it stores 0 rather than 0xFFFF or the earlier 7, and in a list it ends the
// list.
const std::vector<ExtendedCase>& ExtendedCases() {
    // A DEVICEIDS line empties the list before its items are read, so "z" after "5" leaves
    // nothing. Reading stops at the first bad or empty item and keeps those before it: "1,2,x,4"
    // gives 1 and 2. Number bases differ by key: 010 is 8 as a device id, while MAXDRVRBUFSIZE
    // refuses 0x100 and keeps the earlier 3.
    static const std::vector<ExtendedCase> cases = {
        {.name = "VendorLow16", .file = "VENDORID=0x12345\n", .vendorId = 0x2345},
        {.name = "VendorAllOnes", .file = "VENDORID=7\nVENDORID=0xFFFFFFFF\n", .vendorId = 0},
        {.name = "VendorOctal", .file = "VENDORID=0777\n", .vendorId = 0777},
        {.name = "IdsAnyBase", .file = "DEVICEIDS=1,0x20,010\n", .ids = {1, 32, 8}},
        {.name = "IdsBlanks", .file = "DEVICEIDS=1, 2 ,\t3\n", .ids = {1, 2, 3}},
        {.name = "IdsStopAtBadItem", .file = "DEVICEIDS=1,2,x,4\n", .ids = {1, 2}},
        {.name = "IdsStopAtEmptyItem", .file = "DEVICEIDS=1,,4\n", .ids = {1}},
        {.name = "IdsStopAtAllOnes", .file = "DEVICEIDS=1,0xFFFFFFFF,3\n", .ids = {1}},
        {.name = "IdsLow16", .file = "DEVICEIDS=0x12345\n", .ids = {0x2345}},
        {.name = "IdsTrailingComma", .file = "DEVICEIDS=5,6,\n", .ids = {5, 6}},
        {.name = "IdsLaterLineReplaces", .file = "DEVICEIDS=5\nDEVICEIDS=6,7\n", .ids = {6, 7}},
        {.name = "IdsBadFirstClears", .file = "DEVICEIDS=5\nDEVICEIDS=z\n", .ids = {}},
        {.name = "MaxBufDecimal", .file = "MAXDRVRBUFSIZE=65536\n", .maxDrvrBufSize = 65536},
        {.name = "MaxBufHexRefused", .file = "MAXDRVRBUFSIZE=3\nMAXDRVRBUFSIZE=0x100\n", .maxDrvrBufSize = 3},
        {.name = "WideValues",
         .file = "RECVTIMEOUT=-3\nRECVSLEEP=0\nFWDOWNLOADSIZE=65536\nOOBSLEEPINTERVAL=2147483647\n"
                 "EIDLISTCALLBACKINTERVAL=-2147483648\n",
         .recvTimeout = -3, .recvSleep = 0, .fwDownloadSize = 65536, .oobSleep = 2147483647,
         .eidInterval = INT32_MIN},
        {.name = "WideBadKept", .file = "RECVTIMEOUT=0x5\nRECVSLEEP=2147483648\n"},
    };
    return cases;
}

class ExtendedTable : public DiagTest, public ::testing::WithParamInterface<ExtendedCase> {};

TEST_P(ExtendedTable, StoresWhenEnabled) {
    const ExtendedCase& c = GetParam();
    // Must come after SetUp, which clears the flag, and before Init, which reads the file.
    g_system.g_extSettingsEnabled = 1;
    WriteSettings(c.file);
    ASSERT_EQ(CQXDebug_Init(&g_debug), 0u);
    EXPECT_EQ(CQXDebug_GetVendorId(&g_debug), c.vendorId);
    EXPECT_EQ(DeviceIds(), c.ids);
    // The count is stored apart from the list, so both are checked to show they stay in step.
    EXPECT_EQ(CQXDebug_GetDeviceIdCount(&g_debug), c.ids.size());
    EXPECT_EQ(CQXDebug_GetMaxDrvrBufSize(&g_debug), c.maxDrvrBufSize);
    // These five are globals outside the debug object. The rows expect the built-in values where a
    // key is absent, so a value left by an earlier row would show here.
    EXPECT_EQ(g_recvTimeout, c.recvTimeout);
    EXPECT_EQ(g_recvSleep, c.recvSleep);
    EXPECT_EQ(g_fwDownloadSize, c.fwDownloadSize);
    EXPECT_EQ(g_oobSleepInterval, c.oobSleep);
    EXPECT_EQ(g_eidListCallbackInterval, c.eidInterval);
    EXPECT_EQ(CQXDebug_DeInit(&g_debug), 0u);
}

INSTANTIATE_TEST_SUITE_P(Keys, ExtendedTable, ::testing::ValuesIn(ExtendedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

using ExtendedSettings = DiagTest;

// The flag is compared with 1, not tested for being non-zero, so 2 leaves the extended keys
// ignored.
TEST_F(ExtendedSettings, OnlyTheValueOneEnables) {
    g_system.g_extSettingsEnabled = 2;
    WriteSettings("VENDORID=0x1234\nDEVICEIDS=1\n");
    ASSERT_EQ(CQXDebug_Init(&g_debug), 0u);
    EXPECT_EQ(CQXDebug_GetVendorId(&g_debug), 0u);
    EXPECT_EQ(CQXDebug_GetDeviceIdCount(&g_debug), 0u);
}

TEST_F(ExtendedSettings, FailedNodeAllocationIsSkipped) {
    g_system.g_extSettingsEnabled = 1;
    WriteSettings("DEVICEIDS=1,2,3\n");
    const int64_t before = plat::testing::LiveAllocations();
    // The second allocation from here is the node for id 2. This counts on Init making no other
    // counted allocation before the nodes; one added there would shift the failure to a different
    // id.
    plat::testing::FailAllocNth(2);
    ASSERT_EQ(CQXDebug_Init(&g_debug), 0u);
    EXPECT_EQ(DeviceIds(), (std::vector<uint16_t>{1, 3}));
    EXPECT_EQ(CQXDebug_GetDeviceIdCount(&g_debug), 2u);
    // Two nodes exist for three ids. The failed one leaves no memory behind, and Init still
    // succeeds.
    EXPECT_EQ(plat::testing::LiveAllocations(), before + 2);
    // Adding still works after the failure, and 9 goes to the end of the list.
    EXPECT_EQ(CQXDebug_AddDeviceId(&g_debug, 9), 0u);
    plat::testing::FailAllocNth(1);
    // Called directly, the function reports the failure that reading the file passes over, and
    // leaves the list as it was.
    EXPECT_EQ(CQXDebug_AddDeviceId(&g_debug, 10), QX_ERR_MEMORY_ALLOC_FAILED);
    EXPECT_EQ(DeviceIds(), (std::vector<uint16_t>{1, 3, 9}));
}

// Each id costs one allocation, so three ids raise the count by three and DeInit must bring it
// back. The pointer and count are cleared too, so nothing refers to the freed nodes.
TEST_F(ExtendedSettings, DeInitFreesTheDeviceIdList) {
    g_system.g_extSettingsEnabled = 1;
    WriteSettings("DEVICEIDS=1,2,3\n");
    const int64_t before = plat::testing::LiveAllocations();
    ASSERT_EQ(CQXDebug_Init(&g_debug), 0u);
    EXPECT_EQ(plat::testing::LiveAllocations(), before + 3);
    EXPECT_EQ(CQXDebug_DeInit(&g_debug), 0u);
    EXPECT_EQ(plat::testing::LiveAllocations(), before);
    EXPECT_EQ(g_debug.m_pDeviceIdList, nullptr);
    EXPECT_EQ(CQXDebug_GetDeviceIdCount(&g_debug), 0u);
}

// ---- Numbers --------------------------------------------------------------------------

struct NumberCase {
    // One text and its result under three readings: signed decimal, unsigned decimal, and unsigned
    // with the base taken from the prefix. An empty optional means the text is refused.
    const char* text;
    std::optional<int32_t> asSigned;
    std::optional<uint32_t> asDecimal;
    std::optional<uint32_t> asAnyBase;
};

// Blanks and line ends around the number are accepted, but nothing else may follow it: "12 3" and
// "5x" fail. Values that do not fit are refused, not wrapped or clamped, so "-7" is no unsigned
// number. A leading zero matters for the last reading alone: "010" is 10, 10 and 8, and "09" is
// refused there because 9 is no octal digit.
TEST(SettingsNumbers, WholeWordWithinThirtyTwoBits) {
    const NumberCase cases[] = {
        {"0", 0, 0u, 0u},
        {"  42\t\r\n", 42, 42u, 42u},
        {"+7", 7, 7u, 7u},
        {"-7", -7, std::nullopt, std::nullopt},
        {"2147483647", 2147483647, 2147483647u, 2147483647u},
        {"2147483648", std::nullopt, 2147483648u, 2147483648u},
        {"-2147483648", INT32_MIN, std::nullopt, std::nullopt},
        {"-2147483649", std::nullopt, std::nullopt, std::nullopt},
        {"4294967295", std::nullopt, 4294967295u, 4294967295u},
        {"4294967296", std::nullopt, std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt, std::nullopt},
        {"010", 10, 10u, 8u},
        {"09", 9, 9u, std::nullopt},
        {"0x1f", std::nullopt, std::nullopt, 31u},
        {"0XFFFFFFFF", std::nullopt, std::nullopt, 0xFFFFFFFFu},
        {"0x100000000", std::nullopt, std::nullopt, std::nullopt},
        {"0x", std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {"   ", std::nullopt, std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt, std::nullopt},
        {"12 3", std::nullopt, std::nullopt, std::nullopt},
        {"5x", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        // No row expects 12345, so a parser that returns true without storing a result is caught.
        int32_t s = 12345;
        bool ok = ParseSignedValue(c.text, &s);
        EXPECT_EQ(ok, c.asSigned.has_value());
        // Tests both sides because EXPECT_EQ does not stop the test: after a mismatch the optional
        // may be empty and must not be read.
        if (ok && c.asSigned) {
            EXPECT_EQ(s, *c.asSigned);
        }
        uint32_t u = 12345;
        // With false a hexadecimal prefix is refused and a leading zero has no meaning; with true
        // both select the base.
        ok = ParseUnsignedValue(c.text, &u, false);
        EXPECT_EQ(ok, c.asDecimal.has_value());
        if (ok && c.asDecimal) {
            EXPECT_EQ(u, *c.asDecimal);
        }
        u = 12345;
        ok = ParseUnsignedValue(c.text, &u, true);
        EXPECT_EQ(ok, c.asAnyBase.has_value());
        if (ok && c.asAnyBase) {
            EXPECT_EQ(u, *c.asAnyBase);
        }
    }
}

// ---- Where the file is found, and the log directory --------------------------------------

using SettingsLookup = DiagTest;

// The two files disagree on the level, so a result of 2 shows that the one in the Windows
// directory neither replaces nor overrides the other.
TEST_F(SettingsLookup, CurrentDirectoryWinsOverWindowsDirectory) {
    WriteFile(Cwd() / "quorixconf.ini", "DEBUGLEVEL=2\nDEBUGLEVEL2MASK=0x10\n");
    WriteFile(WinDir() / "quorixconf.ini", "DEBUGLEVEL=1\n");
    ASSERT_EQ(CQXDebug_Init(&g_debug), 0u);
    EXPECT_EQ(CQXDebug_GetDebugLevel(&g_debug), 2);
    EXPECT_EQ(CQXDebug_GetDebugLevel2Mask(&g_debug), 0x10u);
}

TEST_F(SettingsLookup, WindowsDirectoryUsedWhenCurrentHasNone) {
    WriteFile(WinDir() / "quorixconf.ini", "DEBUGLEVEL=2\nDEBUGLEVEL2MASK=0x10\n");
    ASSERT_EQ(CQXDebug_Init(&g_debug), 0u);
    EXPECT_EQ(CQXDebug_GetDebugLevel(&g_debug), 2);
    EXPECT_EQ(CQXDebug_GetDebugLevel2Mask(&g_debug), 0x10u);
    // Without DEBUGDIR the log goes to the Windows directory.
    EXPECT_EQ(std::string(CQXDebug_GetDebugDir(&g_debug)), WinDir().string());
    EXPECT_EQ(std::string(g_debug.m_logFilePath), (WinDir() / "quorixdebug.txt").string());
    EXPECT_EQ(CQXDebug_GetDisableLog(&g_debug), 0);
}

// A missing settings file is no error. The parser is called directly here because Init would hide
// its status.
TEST_F(SettingsLookup, NoFileLogsToWindowsDirectory) {
    EXPECT_EQ(CQXDebug_ParseSettings(&g_debug), 0u);
    EXPECT_EQ(std::string(g_debug.m_logFilePath), (WinDir() / "quorixdebug.txt").string());
    EXPECT_EQ(CQXDebug_GetDisableLog(&g_debug), 0);
}

// With no settings file the Windows directory is the last choice for the log. If it does not
// exist, the log is disabled and the path stays empty, so no stale location remains.
TEST_F(SettingsLookup, NoFileAndNoWindowsDirectoryDisablesLog) {
    plat::testing::SetSystemDirectory((root_ / "missing").string());
    EXPECT_EQ(CQXDebug_ParseSettings(&g_debug), QX_ERR_INVALID_PARAM);
    EXPECT_EQ(CQXDebug_GetDisableLog(&g_debug), 1);
    EXPECT_STREQ(g_debug.m_logFilePath, "");
    // Init ignores the settings status.
    CQXDebug_ResetForTests();
    EXPECT_EQ(CQXDebug_Init(&g_debug), 0u);
    EXPECT_EQ(CQXDebug_GetDisableLog(&g_debug), 1);
}

// Differs from the missing directory above: when the directory cannot be obtained at all, the
// status is still 0, and the empty path is the sign that no log location was found.
TEST_F(SettingsLookup, UnreadableWindowsDirectoryLeavesPathEmpty) {
    plat::testing::SetSystemDirectory(std::string());
    EXPECT_EQ(CQXDebug_ParseSettings(&g_debug), 0u);
    EXPECT_STREQ(g_debug.m_logFilePath, "");
}

// The same unreadable directory, but with a settings file present. The log is then disabled
// explicitly, while the status remains 0.
TEST_F(SettingsLookup, FileWithoutDebugDirAndUnreadableWindowsDirectoryDisablesLog) {
    WriteSettings("DEBUGLEVEL=2\n");
    plat::testing::SetSystemDirectory(std::string());
    EXPECT_EQ(CQXDebug_ParseSettings(&g_debug), 0u);
    EXPECT_EQ(CQXDebug_GetDisableLog(&g_debug), 1);
    EXPECT_STREQ(g_debug.m_logFilePath, "");
}

TEST_F(SettingsLookup, DebugDirWithAndWithoutTrailingSeparatorGiveOnePath) {
    const std::string dir = LogDir().string();
    // Both spellings must lead to the same log file, so a separator is added just when the text
    // does not end in one.
    for (const std::string& given : {dir, dir + plat::PathSeparator()}) {
        SCOPED_TRACE(given);
        // The second spelling starts from a cleared object, so the path from the first cannot
        // satisfy the checks.
        CQXDebug_ResetForTests();
        WriteSettings("DEBUGDIR=" + given + "\n");
        ASSERT_EQ(CQXDebug_Init(&g_debug), 0u);
        EXPECT_EQ(std::string(g_debug.m_logFilePath), LogFile().string());
        // The directory is kept as it was given, final separator included. Only the log path is
        // brought to one form.
        EXPECT_EQ(std::string(CQXDebug_GetDebugDir(&g_debug)), given);
        EXPECT_EQ(CQXDebug_GetDisableLog(&g_debug), 0);
    }
}

// A DEBUGDIR that does not exist turns the log off. It does not fall back to the Windows
// directory, and Init still succeeds.
TEST_F(SettingsLookup, MissingDebugDirDisablesLog) {
    WriteSettings("DEBUGDIR=" + (root_ / "nowhere").string() + "\n");
    ASSERT_EQ(CQXDebug_Init(&g_debug), 0u);
    EXPECT_EQ(CQXDebug_GetDisableLog(&g_debug), 1);
    EXPECT_STREQ(g_debug.m_logFilePath, "");
}

// With the log disabled the default directory is not filled in, although the Windows directory
// exists here and would otherwise be used.
TEST_F(SettingsLookup, DisableLogWithoutDebugDirLeavesPathEmpty) {
    WriteSettings("DISABLELOG=1\n");
    ASSERT_EQ(CQXDebug_Init(&g_debug), 0u);
    EXPECT_EQ(CQXDebug_GetDisableLog(&g_debug), 1);
    EXPECT_STREQ(g_debug.m_logFilePath, "");
}

// An explicit DEBUGDIR is stored even when the log is disabled. It comes after DISABLELOG in the
// file, so the earlier line does not stop it from being processed.
TEST_F(SettingsLookup, DisableLogWithDebugDirSetsPath) {
    WriteSettings("DISABLELOG=1\nDEBUGDIR=" + LogDir().string() + "\n");
    ASSERT_EQ(CQXDebug_Init(&g_debug), 0u);
    EXPECT_EQ(CQXDebug_GetDisableLog(&g_debug), 1);
    EXPECT_EQ(std::string(g_debug.m_logFilePath), LogFile().string());
}

// The last argument selects the directory alone (0) or the directory with the settings file name
// (1). The function returns 1 on success and 0 on failure, the reverse of the status codes used
// elsewhere in these tests.
TEST_F(SettingsLookup, ConfigPathFromWindowsDirectory) {
    char buf[1024];
    ASSERT_EQ(QX_GetConfigPath(buf, sizeof buf, 0), 1);
    EXPECT_EQ(std::string(buf), WinDir().string());
    ASSERT_EQ(QX_GetConfigPath(buf, sizeof buf, 1), 1);
    EXPECT_EQ(std::string(buf), (WinDir() / "quorixconf.ini").string());
    // Too small a buffer is refused, not overrun.
    char small[8] = "keep";
    EXPECT_EQ(QX_GetConfigPath(small, sizeof small, 1), 0);
    // The unchanged text shows that a refusal does not leave half a path in the caller's buffer.
    EXPECT_STREQ(small, "keep");
    // A Windows directory beyond its 260-character limit cannot be read.
    plat::testing::SetSystemDirectory("/" + std::string(259, 'w'));
    EXPECT_EQ(QX_GetConfigPath(buf, sizeof buf, 0), 0);
    // One character shorter, 259 in total, is accepted: together with the terminating null it
    // fills 260.
    plat::testing::SetSystemDirectory("/" + std::string(258, 'w'));
    EXPECT_EQ(QX_GetConfigPath(buf, sizeof buf, 0), 1);
}

// ---- Start-up deletion of the old log --------------------------------------------------

using OverwriteAtStart = DiagTest;

// The old log is removed during Init, before a message is written. Finding both messages
// afterwards shows that the second one did not delete the file again.
TEST_F(OverwriteAtStart, OverwriteOneDeletesOnceAtStart) {
    WriteFile(LogFile(), "old contents\n");
    InitLogging("OVERWRITE=1\n");
    EXPECT_FALSE(fs::exists(LogFile()));
    DebugLog(ERR, "%s: first", "Fn");
    DebugLog(ERR, "%s: second", "Fn");
    const std::string text = ReadFile(LogFile());
    EXPECT_NE(text.find("Fn: first"), std::string::npos);
    EXPECT_NE(text.find("Fn: second"), std::string::npos);
}

// 2 and 0 both mean append, and "x" is refused and leaves the default, which is also append.
TEST_F(OverwriteAtStart, OtherValuesKeepTheOldLog) {
    for (const char* v : {"2", "0", "x"}) {
        SCOPED_TRACE(v);
        CQXDebug_ResetForTests();
        WriteFile(LogFile(), "old contents\n");
        InitLogging(std::string("OVERWRITE=") + v + "\n");
        DebugLog(ERR, "%s: new", "Fn");
        const std::string text = ReadFile(LogFile());
        // rfind with position 0 tests whether the text starts with the old contents, so the new
        // message must follow them.
        EXPECT_EQ(text.rfind("old contents\n", 0), 0u);
        EXPECT_NE(text.find("Fn: new"), std::string::npos);
    }
}

// DISABLELOG follows OVERWRITE in this file, so the deletion has to wait until the last line is
// read. Acting on OVERWRITE at once would remove the log before the disabled state was known.
TEST_F(OverwriteAtStart, DisabledLogDeletesNothing) {
    WriteFile(LogFile(), "old contents\n");
    InitLogging("OVERWRITE=1\nDISABLELOG=1\n");
    EXPECT_EQ(ReadFile(LogFile()), "old contents\n");
}

// ---- Setters ---------------------------------------------------------------------------

using SettingsSetters = DiagTest;

// A setter is stricter than the file: level 3 or OVERWRITE=2 in the file falls back to a default,
// while the setter returns an error and keeps the current value.
TEST_F(SettingsSetters, RefuseOutOfRangeAndKeepValue) {
    ASSERT_EQ(CQXDebug_Init(&g_debug), 0u);
    EXPECT_EQ(CQXDebug_SetDebugLevel(&g_debug, 2), 0u);
    EXPECT_EQ(CQXDebug_SetDebugLevel(&g_debug, 3), QX_ERR_INVALID_PARAM);
    EXPECT_EQ(CQXDebug_SetDebugLevel(&g_debug, 255), QX_ERR_INVALID_PARAM);
    EXPECT_EQ(CQXDebug_GetDebugLevel(&g_debug), 2);

    EXPECT_EQ(CQXDebug_SetOverwrite(&g_debug, 1), 0u);
    // The setter takes the overwrite sense and stores the opposite, so 1 is read back as append 0.
    EXPECT_EQ(CQXDebug_GetAppendLog(&g_debug), 0);
    EXPECT_EQ(CQXDebug_SetOverwrite(&g_debug, 2), QX_ERR_INVALID_PARAM);
    EXPECT_EQ(CQXDebug_GetAppendLog(&g_debug), 0);
    EXPECT_EQ(CQXDebug_SetOverwrite(&g_debug, 0), 0u);
    EXPECT_EQ(CQXDebug_GetAppendLog(&g_debug), 1);

    // A copy of the text, because the field itself could be changed by the calls that follow.
    const std::string before = g_debug.m_logFilePath;
    EXPECT_EQ(CQXDebug_SetDebugDir(&g_debug, (root_ / "missing").string().c_str()),
              QX_ERR_INVALID_PARAM);
    EXPECT_EQ(CQXDebug_SetDebugDir(&g_debug, nullptr), QX_ERR_INVALID_PARAM);
    EXPECT_EQ(CQXDebug_SetDebugDir(&g_debug, ""), QX_ERR_INVALID_PARAM);
    EXPECT_EQ(std::string(g_debug.m_logFilePath), before);
    EXPECT_EQ(CQXDebug_SetDebugDir(&g_debug, LogDir().string().c_str()), 0u);
    EXPECT_EQ(std::string(g_debug.m_logFilePath), LogFile().string());
}

// A log directory whose full log path would not fit in 1023 characters is
// refused; one that just fits is taken.
TEST_F(SettingsSetters, LongDirectoryRefusedWhenLogPathWouldNotFit) {
#if defined(_WIN32)
    GTEST_SKIP() << "directories this long need the extended-length path form on Windows";
#endif
    // 15 characters for the name and 1 for the separator make 16. The longest accepted directory
    // therefore has 1023 - 16 = 1007 characters, and 1008 is one too many.
    const size_t fileLen = std::strlen("quorixdebug.txt") + 1;   // with the separator
    // Builds an existing directory whose path has exactly `total` characters.
    auto makeDir = [&](size_t total) {
        fs::path p = root_;
        size_t remaining = total - p.string().size();
        while (remaining > 0) {
            // Adds names of up to 200 characters, below the 255-byte limit common for a single
            // name, and takes one more off for the separator in front.
            size_t n = std::min<size_t>(remaining - 1, 200);
            // With 202 characters left, a name of 200 and its separator would leave 1, which no
            // further name could fill. At 199 there are 2 left, a separator and a one-letter name.
            if (remaining - 1 - n == 1) --n;   // never leave a lone separator
            p /= std::string(n, 'd');
            remaining -= n + 1;
        }
        fs::create_directories(p);
        return p.string();
    };
    const std::string fits = makeDir(1023 - fileLen);
    // Confirms the helper's arithmetic, so that a wrong length is not mistaken for a wrong limit
    // in the setter.
    ASSERT_EQ(fits.size(), 1023 - fileLen);
    EXPECT_EQ(CQXDebug_SetDebugDir(&g_debug, fits.c_str()), 0u);
    EXPECT_EQ(std::strlen(g_debug.m_logFilePath), 1023u);

    const std::string tooLong = makeDir(1024 - fileLen);
    ASSERT_EQ(tooLong.size(), 1024 - fileLen);
    EXPECT_EQ(CQXDebug_SetDebugDir(&g_debug, tooLong.c_str()), QX_ERR_INVALID_PARAM);
    // The refused call must leave the previous directory in place, not a shortened form of the new
    // one.
    EXPECT_EQ(std::string(CQXDebug_GetDebugDir(&g_debug)), fits);
}

// Init may be called twice without DeInit between. The second call reuses the lock and returns the
// log settings to their defaults before reading the file, so values missing from the new file do
// not survive from the old one.
TEST_F(SettingsSetters, ReinitialisationResetsLogSettingsAndKeepsOneLock) {
    WriteSettings("DEBUGLEVEL=2\nDEBUGLEVEL2MASK=3\nROTATELOGSIZE=5\nOVERWRITE=1\nOOB=1\n");
    const int64_t mutexes = plat::testing::LiveMutexes();
    ASSERT_EQ(CQXDebug_Init(&g_debug), 0u);
    EXPECT_EQ(plat::testing::LiveMutexes(), mutexes + 1);
    // The file still exists but is empty, so the defaults checked below cannot come from its
    // contents.
    WriteSettings("");
    ASSERT_EQ(CQXDebug_Init(&g_debug), 0u);
    EXPECT_EQ(plat::testing::LiveMutexes(), mutexes + 1);
    EXPECT_EQ(CQXDebug_GetDebugLevel(&g_debug), 0);
    EXPECT_EQ(CQXDebug_GetDebugLevel2Mask(&g_debug), 0u);
    EXPECT_EQ(CQXDebug_GetRotateLogSize(&g_debug), 0u);
    EXPECT_EQ(CQXDebug_GetAppendLog(&g_debug), 1);
    // The out-of-band flag lives in the system object and is kept.
    EXPECT_EQ(g_system.m_oobFlag, 1);
    // One DeInit is enough after two Inits: calls are not counted, and the single lock is released
    // at once.
    EXPECT_EQ(CQXDebug_DeInit(&g_debug), 0u);
    EXPECT_EQ(plat::testing::LiveMutexes(), mutexes);
    EXPECT_EQ(CQXDebug_GetMutex(&g_debug), nullptr);
}

// Unlike problems in the settings, a lock that cannot be created makes Init fail. The handle stays
// null, which is what keeps later messages from being written.
TEST_F(SettingsSetters, MutexCreationFailureFailsInit) {
    plat::testing::FailMutexCreates(1);
    EXPECT_EQ(CQXDebug_Init(&g_debug), QX_ERR_MUTEX_INIT_FAILED);
    EXPECT_EQ(CQXDebug_GetMutex(&g_debug), nullptr);
}

}  // namespace
}  // namespace qx::diagtest

// Debug log: level filter, line and time-stamp format, message cut, size
// check and rotation, hex dumps, disabled values and the life cycle. Every
// check reads back the files written.
#include <ctime>
#include <vector>

#include "diag_fixture.h"
#include "quorix/quorix.h"

namespace qx::diagtest {
namespace {

// 2021-03-15 13:45:07 UTC: the day is two digits in every time zone.
constexpr int64_t kSeconds = 1615815907;

// What the log should print for that second: the first 19 characters of the
// ctime-like text, and the year.
struct ClockText {
    std::string dayAndTime;
    std::string year;
};

// Builds the expected text independently of the log code. %d would pad a one-digit day with a zero
// where ctime uses a blank; the chosen second avoids that difference.
ClockText LocalClockText(int64_t secs) {
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char a[64], y[16];
    std::strftime(a, sizeof a, "%a %b %d %H:%M:%S", &tm);
    std::strftime(y, sizeof y, "%Y", &tm);
    return {a, y};
}

// Pads on the left to 30 characters and leaves longer text uncut. With 5 ms the stamp has 27
// characters, so three blanks come first.
std::string RightAlign30(const std::string& s) {
    return s.size() >= 30 ? s : std::string(30 - s.size(), ' ') + s;
}

std::string Tid() { return std::to_string(plat::CurrentThreadId()); }

// Starts its tests with logging initialised into LogDir() at debug level 0. Tests that need the
// state before Init use DiagTest directly.
class LogTest : public DiagTest {
protected:
    void SetUp() override {
        DiagTest::SetUp();
        InitLogging();
    }
    // Stores the level straight into the field because CQXDebug_SetDebugLevel refuses 3, and the
    // filter tests need that value too.
    void SetLevel(uint8_t level, uint32_t mask = 0) {
        diag::Store(g_debug.m_debugLevel, level);
        CQXDebug_SetDebugLevel2Mask(&g_debug, mask);
    }
    // Pins the wall clock so that whole lines can be compared exactly. Without it the stamp would
    // differ from run to run.
    void FixClock(uint16_t ms) { plat::testing::SetWallClock(std::make_pair(kSeconds, ms)); }
    // The milliseconds are printed without padding, and the closing blank belongs to the stamp: 5
    // gives "13:45:07.5 2021 ".
    std::string Stamp(uint16_t ms) const {
        ClockText c = LocalClockText(kSeconds);
        return c.dayAndTime + "." + std::to_string(ms) + " " + c.year + " ";
    }
};

// ---- Level filter ---------------------------------------------------------------------

struct FilterCase {
    uint8_t debugLevel;
    uint32_t mask;
    uint32_t msgLevel;
    bool written;
};

// Level 0 passes WARN, ERR and 32 whatever the mask, and level 1 passes LEVEL1 alone. At level 2 a
// message is dropped when it shares a bit with the mask: 0x12 & 0x6 is 0x2, so that row writes
// nothing. Level 3 ignores the mask.
TEST_F(LogTest, LevelFilter) {
    const FilterCase cases[] = {
        {0, 0, LEVEL1, false}, {0, 0, INFO, false}, {0, 0, WARN, true},    {0, 0, ERR, true},
        {0, 0, DUMP, false},   {0, 0, 32, true},     {0, 0xFF, WARN, true}, {1, 0, LEVEL1, true},
        {1, 0, INFO, false},   {1, 0, WARN, false},  {1, 0, ERR, false},    {1, 0, DUMP, false},
        {2, 0, LEVEL1, true},  {2, 0, INFO, true},   {2, 0, DUMP, true},    {2, 16, DUMP, false},
        {2, 16, LEVEL1, true}, {2, 16, ERR, true},   {2, 1, LEVEL1, false}, {2, 1, INFO, true},
        {2, 0x11, LEVEL1, false}, {2, 0x11, DUMP, false}, {2, 0x11, ERR, true},
        {2, 0x6, 0x12, false}, {3, 0xFFFFFFFF, LEVEL1, true}, {3, 0, DUMP, true},
    };
    int i = 0;
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "debug level " << int(c.debugLevel) << " mask 0x"
                                          << std::hex << c.mask << " message level 0x" << c.msgLevel);
        // Starting without a file means the text read back belongs to this row alone. Removing a
        // file that does not exist is no error.
        fs::remove(LogFile());
        SetLevel(c.debugLevel, c.mask);
        // The running number goes into the message, so a line left over from another row could not
        // match.
        DebugLog(c.msgLevel, "%s: case %d", "Filter", ++i);
        const std::string text = ReadFile(LogFile());
        const std::string want = "Filter: case " + std::to_string(i) + "\n";
        if (c.written) {
            EXPECT_EQ(Lines(text).size(), 1u) << text;
            EXPECT_NE(text.find(want), std::string::npos) << text;
        } else {
            // ReadFile gives an empty string for a missing file too, so this accepts both no file
            // and an empty one.
            EXPECT_EQ(text, "");
        }
    }
}

TEST_F(LogTest, NullFormatWritesNothing) {
    // volatile hides the null from the compiler, which could otherwise diagnose the format
    // argument at build time; the check in DebugLog is reached at run time.
    const char* volatile format = nullptr;
    DebugLog(ERR, format, 1);
    EXPECT_FALSE(fs::exists(LogFile()));
}

// ---- Line format ------------------------------------------------------------------------

TEST_F(LogTest, LineFormatWithMillisecondsWithoutLeadingZeros) {
    // One, two and three digits, and zero, which must still print as ".0".
    for (uint16_t ms : {uint16_t{5}, uint16_t{70}, uint16_t{999}, uint16_t{0}}) {
        SCOPED_TRACE(ms);
        fs::remove(LogFile());
        FixClock(ms);
        DebugLog(ERR, "%s: Exit retVal 0x%x", "QX_Something", 0x8019u);
        const std::string want =
            RightAlign30(Stamp(ms)) + ": " + Tid() + ": QX_Something: Exit retVal 0x8019\n";
        EXPECT_EQ(ReadFile(LogFile()), want);
        // The object keeps the stamp as it was built, without the leading blanks; the padding to
        // 30 appears in the line alone.
        EXPECT_EQ(std::string(g_debug.m_timeStamp), Stamp(ms));
    }
}

TEST_F(LogTest, FiveMillisecondsShowAsSingleDigit) {
    FixClock(5);
    DebugLog(WARN, "%s: x", "Fn");
    const std::string text = ReadFile(LogFile());
    ClockText c = LocalClockText(kSeconds);
    EXPECT_NE(text.find(c.dayAndTime + ".5 " + c.year + " : "), std::string::npos) << text;
    EXPECT_EQ(text.find(".005"), std::string::npos);
}

// The limit applies to the formatted message by itself: the stamp and thread id come on top of the
// 1023 characters, and the newline is still written after the cut.
TEST_F(LogTest, LongMessageCutTo1023Characters) {
    FixClock(5);
    const std::string longText(1500, 'm');
    DebugLog(ERR, "%s", longText.c_str());
    const std::string want = RightAlign30(Stamp(5)) + ": " + Tid() + ": " + std::string(1023, 'm') + "\n";
    EXPECT_EQ(ReadFile(LogFile()), want);
}

TEST_F(LogTest, LinesAreAppendedAndFileClosedBetweenMessages) {
    DebugLog(ERR, "%s: one", "Fn");
    // A null handle shows the file was closed after the message. On Windows the removal below
    // could fail if it were still open.
    EXPECT_EQ(CQXDebug_GetLogFile(&g_debug), nullptr);
    // Someone else may delete the file between messages; the next one recreates it.
    fs::remove(LogFile());
    DebugLog(ERR, "%s: two", "Fn");
    DebugLog(WARN, "%s: three", "Fn");
    const std::vector<std::string> lines = Lines(ReadFile(LogFile()));
    // "one" went with the deleted file, so the two later messages are what remains.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(": Fn: two"), std::string::npos);
    EXPECT_NE(lines[1].find(": Fn: three"), std::string::npos);
}

TEST_F(LogTest, UnopenableLogDropsMessages) {
    // The path is written into the field directly because CQXDebug_SetDebugDir refuses a directory
    // that does not exist.
    std::snprintf(g_debug.m_logFilePath, sizeof g_debug.m_logFilePath, "%s",
                  (root_ / "missing" / "quorixdebug.txt").string().c_str());
    EXPECT_EQ(CQXDebug_OpenLog(&g_debug), QX_ERR_NULL_DATA_PTR);
    DebugLog(ERR, "%s: lost", "Fn");
    // At level 0 the dump would be filtered out and return 0 without trying to open the file, so
    // the error below would not appear.
    SetLevel(2);
    EXPECT_EQ(DebugHexDump(DUMP, "lost", "ab", 2), QX_ERR_NULL_DATA_PTR);
    // A failed open must not create the directory on the way.
    EXPECT_FALSE(fs::exists(root_ / "missing"));
    EXPECT_EQ(CQXDebug_GetLogFile(&g_debug), nullptr);
}

// ---- Size check and rotation through the writer -------------------------------------------

struct SizeCase {
    // before is the file size in bytes ahead of the write. A rotateKiB of 0 selects the built-in
    // limit for the debug level.
    uint8_t debugLevel;
    uint32_t rotateKiB;
    size_t before;
    bool rotated;
};

// The size is compared before the new line is added, so the line itself does not count. The large
// limits show that the product needs 64 bits: 4194305 * 1024 is 4294968320, whose low 32 bits are
// 1024, and a 1500-byte file would then rotate although it is far below the limit.
TEST_F(LogTest, SizeLimitDecidesRotation) {
    const SizeCase cases[] = {
        {0, 0, 500, false},
        {0, 0, 501, true},          // 500 bytes, not KiB, at level 0
        {1, 0, 501, false},         // 100 MiB at level 1 and 2
        {2, 0, 5000, false},
        {2, 1, 1024, false},        // strictly greater than the limit
        {2, 1, 1025, true},
        {0, 2, 1500, false},        // ROTATELOGSIZE overrides the built-in limit
        {2, 2097152, 1500, false},  // 2 GiB
        {2, 4194304, 1500, false},  // 4 GiB: zero in 32 bits
        {2, 4194305, 1500, false},  // wraps to 1 KiB in 32 bits
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "level " << int(c.debugLevel) << " KiB " << c.rotateKiB
                                          << " size " << c.before);
        fs::remove(LogFile());
        // A copy left by the previous row would make a row without rotation look as if it had
        // rotated.
        fs::remove(Copy(1));
        const std::string old(c.before, 'o');
        WriteFile(LogFile(), old);
        SetLevel(c.debugLevel);
        g_debug.m_rotateLogSize = c.rotateKiB;
        // Writing directly avoids the message filter, so the level 1 rows get a line that DebugLog
        // would drop as WARN or ERR.
        CQXDebug_WriteLine(&g_debug, "new line");
        const std::string text = ReadFile(LogFile());
        if (c.rotated) {
            EXPECT_EQ(ReadFile(Copy(1)), old);
            EXPECT_EQ(Lines(text).size(), 1u);
            EXPECT_NE(text.find(": new line\n"), std::string::npos);
        } else {
            EXPECT_FALSE(fs::exists(Copy(1)));
            // The old text has no newline, so the new line is joined to it. That is why this
            // branch compares the beginning and does not count lines.
            EXPECT_EQ(text.substr(0, old.size()), old);
            EXPECT_NE(text.find(": new line\n"), std::string::npos);
        }
    }
}

// With a single copy (debug level 0), every rotation replaces the old copy
// instead of failing and letting the log grow past its limit.
TEST_F(LogTest, LevelZeroRotationReplacesTheOnlyCopy) {
    // At this level the built-in limit is 500 bytes, so each 600-byte file is due for rotation at
    // the next message.
    SetLevel(0);
    WriteFile(LogFile(), std::string(600, 'a'));
    DebugLog(ERR, "%s: after first", "Fn");
    EXPECT_EQ(ReadFile(Copy(1)), std::string(600, 'a'));
    // Replaces the live file, including the line just logged, with a second oversized one of
    // different content, so the two rotations can be told apart.
    WriteFile(LogFile(), std::string(600, 'b'));
    DebugLog(ERR, "%s: after second", "Fn");
    EXPECT_EQ(ReadFile(Copy(1)), std::string(600, 'b'));
    EXPECT_FALSE(fs::exists(Copy(2)));
    const std::string text = ReadFile(LogFile());
    EXPECT_EQ(Lines(text).size(), 1u);
    EXPECT_NE(text.find("Fn: after second"), std::string::npos);
}

TEST_F(LogTest, VerboseRotationKeepsSevenCopies) {
    SetLevel(2);
    // A limit of 1 KiB makes the 2000-byte log oversized. Level 2 by itself would allow 100 MiB.
    g_debug.m_rotateLogSize = 1;
    for (unsigned k = 1; k <= 7; ++k) WriteFile(Copy(k), "copy " + std::to_string(k));
    WriteFile(LogFile(), std::string(2000, 'l'));
    DebugLog(ERR, "%s: fresh", "Fn");
    EXPECT_EQ(ReadFile(Copy(1)), std::string(2000, 'l'));
    // Each copy was filled with its own number, so after the shift file k must hold the text of k
    // - 1. The text "copy 7" is gone.
    for (unsigned k = 2; k <= 7; ++k) EXPECT_EQ(ReadFile(Copy(k)), "copy " + std::to_string(k - 1));
    EXPECT_FALSE(fs::exists(Copy(8)));
    EXPECT_NE(ReadFile(LogFile()).find("Fn: fresh"), std::string::npos);
}

// ---- RotateLogFiles ----------------------------------------------------------------------

using Rotation = DiagTest;

// A count of 8 covers the live file and seven copies. The shift has to run from the highest number
// down: moving 1 to 2 first would overwrite a copy not yet moved.
TEST_F(Rotation, CountEightShiftsCopiesAndDropsTheOldest) {
    WriteFile(LogFile(), "log");
    for (unsigned k = 1; k <= 7; ++k) WriteFile(Copy(k), "c" + std::to_string(k));
    EXPECT_EQ(RotateLogFiles(LogFile().string().c_str(), 8), 0u);
    EXPECT_FALSE(fs::exists(LogFile()));
    EXPECT_EQ(ReadFile(Copy(1)), "log");
    for (unsigned k = 2; k <= 7; ++k) EXPECT_EQ(ReadFile(Copy(k)), "c" + std::to_string(k - 1));
    EXPECT_FALSE(fs::exists(Copy(8)));
}

// A gap does not stop the shift: c3 moves to 4 although there was no copy 2. Number 3 stays free
// because nothing was there to move into it.
TEST_F(Rotation, CountEightWithGapsMovesOnlyWhatExists) {
    WriteFile(LogFile(), "log");
    WriteFile(Copy(1), "c1");
    WriteFile(Copy(3), "c3");
    EXPECT_EQ(RotateLogFiles(LogFile().string().c_str(), 8), 0u);
    EXPECT_EQ(ReadFile(Copy(1)), "log");
    EXPECT_EQ(ReadFile(Copy(2)), "c1");
    EXPECT_FALSE(fs::exists(Copy(3)));
    EXPECT_EQ(ReadFile(Copy(4)), "c3");
}

// One is a special case. By the rule for larger counts, where n keeps n - 1 copies, it would keep
// none; here the single copy is overwritten.
TEST_F(Rotation, CountOneReplacesTheOldCopy) {
    WriteFile(LogFile(), "new");
    WriteFile(Copy(1), "old");
    EXPECT_EQ(RotateLogFiles(LogFile().string().c_str(), 1), 0u);
    EXPECT_FALSE(fs::exists(LogFile()));
    EXPECT_EQ(ReadFile(Copy(1)), "new");
}

// Counts from 1 to 99 are accepted. Status 1 means nothing on disk was touched, and a failed
// allocation must keep that promise as well as a bad argument.
TEST_F(Rotation, RefusedArgumentsChangeNothing) {
    WriteFile(LogFile(), "log");
    WriteFile(Copy(1), "c1");
    EXPECT_EQ(RotateLogFiles(LogFile().string().c_str(), 0), 1u);
    EXPECT_EQ(RotateLogFiles(LogFile().string().c_str(), 100), 1u);
    EXPECT_EQ(RotateLogFiles(nullptr, 8), 1u);
    // The second allocation fails after the first has succeeded. Unchanged files show that memory
    // is obtained before the first rename, and the final allocation count shows that the first
    // block is released.
    plat::testing::FailAllocNth(2);
    EXPECT_EQ(RotateLogFiles(LogFile().string().c_str(), 8), 1u);
    plat::testing::ResetAllocFaults();
    EXPECT_EQ(ReadFile(LogFile()), "log");
    EXPECT_EQ(ReadFile(Copy(1)), "c1");
    EXPECT_FALSE(fs::exists(Copy(2)));
    EXPECT_EQ(plat::testing::LiveAllocations(), 0);
}

// The largest accepted count keeps 98 copies: c98 is dropped, c97 takes its place, and number 99
// is not used.
TEST_F(Rotation, CountNinetyNineUsesTwoDigitNames) {
    WriteFile(LogFile(), "log");
    WriteFile(Copy(98), "c98");
    WriteFile(Copy(97), "c97");
    EXPECT_EQ(RotateLogFiles(LogFile().string().c_str(), 99), 0u);
    EXPECT_FALSE(fs::exists(Copy(99)));
    EXPECT_EQ(ReadFile(Copy(98)), "c97");
    EXPECT_EQ(ReadFile(Copy(1)), "log");
}

// Status 2 differs from 1 in that files may have moved. The older copies are shifted before the
// live file is renamed, so c1 is already at number 2 when the rename fails.
TEST_F(Rotation, MissingFileReportsFailedRename) {
    WriteFile(Copy(1), "c1");
    EXPECT_EQ(RotateLogFiles(LogFile().string().c_str(), 8), 2u);
    EXPECT_EQ(ReadFile(Copy(2)), "c1");
}

// ---- Hex dumps ------------------------------------------------------------------------------

TEST_F(LogTest, DumpLayout) {
    SetLevel(2);
    FixClock(5);
    std::vector<uint8_t> bytes(20);
    // Steps of 3 make each byte differ from its neighbours, so a swapped or repeated byte shows.
    // The last one is 0xA0 + 57 = 0xD9, still within a byte.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i * 3);
    const std::string header = RightAlign30(Stamp(5)) + ": " + Tid() + ": ";
    struct DumpCase {
        int32_t length;
        std::string body;
    };
    // Each row begins with its own newline and ends in a blank. Sixteen bytes must not open an
    // empty second row, and a zero or negative length gives no rows but still succeeds.
    const DumpCase cases[] = {
        {20,
         "\n0000: A0 A3 A6 A9 AC AF B2 B5 B8 BB BE C1 C4 C7 CA CD "
         "\n0010: D0 D3 D6 D9 "},
        {16, "\n0000: A0 A3 A6 A9 AC AF B2 B5 B8 BB BE C1 C4 C7 CA CD "},
        {1, "\n0000: A0 "},
        {0, ""},
        {-4, ""},
    };
    for (const DumpCase& c : cases) {
        SCOPED_TRACE(c.length);
        fs::remove(LogFile());
        EXPECT_EQ(DebugHexDump(DUMP, "Frame", bytes.data(), c.length), 0u);
        // A blank line precedes the header and two newlines close the dump. With length 0 the
        // header is therefore followed by three newlines in a row.
        const std::string want =
            "\n" + header + "Frame; Length: " + std::to_string(c.length) + "\n" + c.body + "\n\n";
        EXPECT_EQ(ReadFile(LogFile()), want);
    }
}

TEST_F(LogTest, DumpOffsetsPastFourDigits) {
    SetLevel(2);
    // 65537 bytes put the last one at offset 0x10000, the first offset that needs five digits.
    // Four is a minimum width, not a cut.
    std::vector<uint8_t> bytes(0x10001, 0x5A);
    EXPECT_EQ(DebugHexDump(DUMP, "Big", bytes.data(), static_cast<int32_t>(bytes.size())), 0u);
    const std::string text = ReadFile(LogFile());
    EXPECT_NE(text.find("\nFFF0: 5A "), std::string::npos);
    EXPECT_NE(text.find("\n10000: 5A "), std::string::npos);
    const std::string tail = "\n10000: 5A \n\n";
    ASSERT_GT(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// The header still reports the length passed in, 8, although there is no data to print. A null
// pointer is not an error here.
TEST_F(LogTest, DumpOfNullDataWritesHeaderOnly) {
    SetLevel(2);
    EXPECT_EQ(DebugHexDump(DUMP, "Null", nullptr, 8), 0u);
    const std::string text = ReadFile(LogFile());
    EXPECT_NE(text.find(": Null; Length: 8\n\n\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("0000:"), std::string::npos);
}

struct DumpFilterCase {
    uint8_t debugLevel;
    uint32_t mask;
    uint8_t disable;
    bool written;
};

// A dump is filtered as a DUMP message: it needs level 2 with bit 16 of the mask clear, or level
// 3, which ignores the mask. Of the disable values just 1 stops it. A dump that is filtered out
// still returns 0, so the status does not tell whether it was written.
TEST_F(LogTest, DumpFilter) {
    const DumpFilterCase cases[] = {
        {0, 0, 0, false}, {1, 0, 0, false}, {2, 0, 0, true}, {2, 16, 0, false}, {2, 1, 0, true},
        {3, 16, 0, true},  {2, 0, 1, false}, {2, 0, 2, true}, {2, 0, 255, true},
    };
    const uint8_t data[3] = {1, 2, 3};
    for (const DumpFilterCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "level " << int(c.debugLevel) << " mask " << c.mask
                                          << " disable " << int(c.disable));
        fs::remove(LogFile());
        SetLevel(c.debugLevel, c.mask);
        CQXDebug_SetDisableLog(&g_debug, c.disable);
        EXPECT_EQ(DebugHexDump(DUMP, "F", data, 3), 0u);
        if (c.written)
            EXPECT_NE(ReadFile(LogFile()).find("\n0000: 01 02 03 \n\n"), std::string::npos);
        else
            EXPECT_FALSE(fs::exists(LogFile()));
    }
}

// ---- Disabled log ---------------------------------------------------------------------------

TEST_F(LogTest, DisabledLogOpensWritesAndRotatesNothing) {
    // Level 0 has the 500-byte limit, so the 600-byte file further down would rotate if the
    // disabled state were checked too late.
    SetLevel(0);
    CQXDebug_SetDisableLog(&g_debug, 1);
    // Nothing is created...
    DebugLog(ERR, "%s: no", "Fn");
    CQXDebug_WriteLine(&g_debug, "no");
    // Opening a disabled log reports success but leaves no file handle, so a caller cannot take 0
    // to mean that a file is open.
    EXPECT_EQ(CQXDebug_OpenLog(&g_debug), 0u);
    EXPECT_EQ(CQXDebug_GetLogFile(&g_debug), nullptr);
    EXPECT_FALSE(fs::exists(LogFile()));
    // ...and an oversized log is neither written nor rotated.
    const std::string old(600, 'o');
    WriteFile(LogFile(), old);
    DebugLog(ERR, "%s: no", "Fn");
    CQXDebug_WriteLine(&g_debug, "no");
    // Lets the dump pass the level filter, so that the disable value is what stops it.
    SetLevel(2);
    EXPECT_EQ(DebugHexDump(DUMP, "no", "abc", 3), 0u);
    EXPECT_EQ(ReadFile(LogFile()), old);
    EXPECT_FALSE(fs::exists(Copy(1)));
}

// DebugLog drops its message for a value other than 0, while CQXDebug_WriteLine stops at exactly
// 1. A check written as plain true or false in the writer would break this difference.
TEST_F(LogTest, DisableValuesAboveOneStopOnlyDebugLog) {
    CQXDebug_SetDisableLog(&g_debug, 2);
    DebugLog(ERR, "%s: dropped", "Fn");
    EXPECT_FALSE(fs::exists(LogFile()));
    CQXDebug_WriteLine(&g_debug, "direct line");
    EXPECT_NE(ReadFile(LogFile()).find(": direct line\n"), std::string::npos);
}

// ---- Life cycle ------------------------------------------------------------------------------

using LogLifeCycle = DiagTest;

// The lock created by Init marks the period in which writing is possible. A message outside it is
// dropped silently, even with a valid path in place.
TEST_F(LogLifeCycle, NothingWrittenBeforeInitOrAfterDeInit) {
    // A usable path, but no lock yet.
    ASSERT_EQ(CQXDebug_SetDebugDir(&g_debug, LogDir().string().c_str()), 0u);
    DebugLog(ERR, "%s: before", "Fn");
    // At debug level 0 a dump is filtered before the lock is looked at.
    EXPECT_EQ(DebugHexDump(DUMP, "before", "a", 1), 0u);
    EXPECT_FALSE(fs::exists(LogFile()));

    InitLogging();
    DebugLog(ERR, "%s: during", "Fn");
    EXPECT_EQ(CQXDebug_DeInit(&g_debug), 0u);
    DebugLog(ERR, "%s: after", "Fn");
    CQXDebug_WriteLine(&g_debug, "after");
    const std::vector<std::string> lines = Lines(ReadFile(LogFile()));
    // One line means that neither the message before Init nor the two after DeInit reached the
    // file.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Fn: during"), std::string::npos);
}

TEST_F(LogLifeCycle, DumpWithoutLockReportsIt) {
    ASSERT_EQ(CQXDebug_SetDebugDir(&g_debug, LogDir().string().c_str()), 0u);
    // Level 2 takes the dump past the filter to the lock. At level 0 it would return 0, as in the
    // test above.
    ASSERT_EQ(CQXDebug_SetDebugLevel(&g_debug, 2), 0u);
    EXPECT_EQ(DebugHexDump(DUMP, "before", "a", 1), QX_ERR_MUTEX_ACQUIRE_FAILED);
    EXPECT_FALSE(fs::exists(LogFile()));
}

// The settings name a usable directory, so the failed lock is the one thing that can keep the
// message from being written.
TEST_F(LogLifeCycle, FailedLockCreationWritesNothing) {
    WriteSettings("DEBUGDIR=" + LogDir().string() + "\n");
    plat::testing::FailMutexCreates(1);
    EXPECT_EQ(CQXDebug_Init(&g_debug), QX_ERR_MUTEX_INIT_FAILED);
    DebugLog(ERR, "%s: lost", "Fn");
    EXPECT_FALSE(fs::exists(LogFile()));
}

}  // namespace
}  // namespace qx::diagtest

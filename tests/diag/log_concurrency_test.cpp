// Many threads logging at once, with dumps, rotation and settings changes
// going on: every line and every dump arrives whole, once, in its thread's
// order.
#include <atomic>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "diag_fixture.h"

namespace qx::diagtest {
namespace {

// Eight writers send 2400 lines of roughly 80 bytes each, about 190 KB, so the 64 KiB limit is
// passed about three times: enough to exercise rotation, too few to lose a copy.
constexpr int kWriters = 8;
constexpr int kLinesPerWriter = 300;
constexpr int kDumps = 60;

using LogConcurrency = DiagTest;

TEST_F(LogConcurrency, ParallelWritersKeepEveryLineWhole) {
    // 64 KiB rotation limit: the run rotates a few times, fewer than seven.
    InitLogging("DEBUGLEVEL=2\nROTATELOGSIZE=64\n");

    // Sized before any thread starts, so the threads write to separate elements of a vector that
    // no longer moves. It is read back after the joins.
    std::vector<uint32_t> tids(kWriters + 1);
    // Start gate: the threads spin on it, so they begin logging together and not one after the
    // other as they are created.
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop goes on changing it; the rest is shared by
        // reference and outlives the threads.
        threads.emplace_back([&, w] {
            tids[w] = plat::CurrentThreadId();
            while (!go.load()) std::this_thread::yield();
            // Odd numbers go out as ERR and even ones as INFO; both pass at debug level 2,
            // whichever mask the changer has just set.
            for (int n = 0; n < kLinesPerWriter; ++n)
                DebugLog(n % 2 ? ERR : INFO, "%s: W%d S%d padding-padding-padding", "Writer", w, n);
        });
    }
    threads.emplace_back([&] {
        tids[kWriters] = plat::CurrentThreadId();
        // Twenty bytes make one full row of 16 and one of 4, so a dump takes several lines that
        // another thread could split.
        uint8_t bytes[20];
        for (int i = 0; i < 20; ++i) bytes[i] = static_cast<uint8_t>(i);
        while (!go.load()) std::this_thread::yield();
        for (int n = 0; n < kDumps; ++n) DebugHexDump(DUMP, "Dump", bytes, 20);
    });
    // Settings changed at run time while others log: a mask bit no message
    // uses, and the same log directory set again.
    std::thread changer([&] {
        const std::string dir = LogDir().string();
        while (!go.load()) std::this_thread::yield();
        for (uint32_t i = 0; !stop.load(); ++i) {
            CQXDebug_SetDebugLevel2Mask(&g_debug, (i & 1) ? 0x20u : 0u);
            EXPECT_EQ(CQXDebug_SetDebugDir(&g_debug, dir.c_str()), 0u);
            std::this_thread::yield();
        }
    });
    go.store(true);
    // The writers are joined before stop is set, so settings keep changing until the last message
    // is written.
    for (std::thread& t : threads) t.join();
    stop.store(true);
    changer.join();

    // Oldest copy first, the live file last.
    std::vector<std::string> lines;
    for (unsigned k = 7; k >= 1; --k) {
        for (std::string& l : Lines(ReadFile(Copy(k)), true)) lines.push_back(std::move(l));
    }
    // Level 2 keeps seven copies. An eighth rotation would drop the oldest lines, so a seventh
    // copy already counts as too close.
    EXPECT_FALSE(fs::exists(Copy(7))) << "more rotations than the test expects";
    EXPECT_TRUE(fs::exists(Copy(1))) << "the run should have rotated at least once";
    for (std::string& l : Lines(ReadFile(LogFile()), true)) lines.push_back(std::move(l));

    const std::regex lineRe(
        R"(^ *[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{1,3} [0-9]{4} : ([0-9]+): (.*)$)");
    const std::regex msgRe(R"(^Writer: W([0-9]+) S([0-9]+) padding-padding-padding$)");
    const std::string row0 = "0000: 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ";
    const std::string row1 = "0010: 10 11 12 13 ";

    std::vector<int> next(kWriters, 0);
    int dumps = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Blank lines surround dumps and carry no message. The one between header and rows is
        // checked below.
        if (lines[i].empty()) continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, lineRe)) << "damaged line: " << lines[i];
        const uint32_t tid = static_cast<uint32_t>(std::stoul(m[1].str()));
        const std::string msg = m[2].str();
        if (msg == "Dump; Length: 20") {
            EXPECT_EQ(tid, tids[kWriters]);
            ASSERT_LT(i + 3, lines.size());
            EXPECT_EQ(lines[i + 1], "");
            EXPECT_EQ(lines[i + 2], row0);
            EXPECT_EQ(lines[i + 3], row1);
            // Skips the blank line and the two rows; the loop's own increment then passes the
            // header.
            i += 3;
            ++dumps;
            continue;
        }
        std::smatch mm;
        ASSERT_TRUE(std::regex_match(msg, mm, msgRe)) << "damaged message: " << msg;
        const int w = std::stoi(mm[1].str());
        const int n = std::stoi(mm[2].str());
        ASSERT_GE(w, 0);
        ASSERT_LT(w, kWriters);
        EXPECT_EQ(tid, tids[w]);
        // Equality catches a gap, a repeat and a swap at once. Lines lost at a writer's end show
        // in the final count instead.
        EXPECT_EQ(n, next[w]) << "writer " << w << " out of order or lost a line";
        next[w] = n + 1;
    }
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kLinesPerWriter) << "writer " << w;
    EXPECT_EQ(dumps, kDumps);
}

}  // namespace
}  // namespace qx::diagtest

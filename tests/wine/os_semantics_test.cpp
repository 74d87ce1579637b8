// Windows semantics that every OS backend must reproduce, checked through the
// platform API so that the same test runs on the Win32 backend (under Wine or
// Windows) and on the POSIX backend: renames never replace, and mutexes are
// owned, recursive and exclude other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "qxplat/platform.h"
#include "qxplat/testing.h"

namespace {

using namespace std::chrono_literals;
namespace plat = qx::plat;

// Real time, independent of the platform's virtual clock.
bool WaitUntil(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The flag is tested before the clock, so one that is already set gives true even with a limit
    // of zero.
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Gives each test a directory of its own, named after the test and the running thread, and resets
// the platform's test state before and after it.
class OsSemantics : public ::testing::Test {
protected:
    void SetUp() override {
        plat::testing::ResetAll();
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        ASSERT_FALSE(ec) << ec.message();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = base / ("qx_os_" + std::string(info->name()) + "_" +
                       std::to_string(plat::CurrentThreadId()));
        // create_directories returns false for a directory that already exists, so the leftovers
        // of an earlier run have to be removed first.
        std::filesystem::remove_all(dir_, ec);
        ASSERT_TRUE(std::filesystem::create_directories(dir_, ec)) << ec.message();
    }

    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        plat::testing::ResetAll();
    }

    // Path in the platform's own notation (its separator between the parts).
    std::string PathOf(const char* name) const {
        return dir_.string() + plat::PathSeparator() + name;
    }

    // Appends, so writing to an existing file leaves its first line as it was. A failed assertion
    // here ends only this helper, not the test that called it.
    static void WriteFile(const std::string& path, const char* text) {
        plat::File* f = plat::FileOpen(path.c_str(), plat::FileMode::AppendText);
        ASSERT_NE(f, nullptr) << path;
        ASSERT_TRUE(plat::FileWrite(f, text, std::strlen(text)));
        plat::FileClose(f);
    }

    // Returns the line with its newline. The bracketed words stand for a file that cannot be
    // opened or has no line to read, so a failed comparison shows which it was.
    static std::string FirstLine(const std::string& path) {
        plat::File* f = plat::FileOpen(path.c_str(), plat::FileMode::ReadText);
        if (f == nullptr) return "<missing>";
        char buf[256] = {};
        bool got = plat::FileReadLine(f, buf, sizeof buf);
        plat::FileClose(f);
        return got ? std::string(buf) : std::string("<empty>");
    }

    std::filesystem::path dir_;
};

TEST_F(OsSemantics, RenameOntoExistingFileFailsAndKeepsBothFiles) {
    const std::string from = PathOf("quorixdebug.txt");
    const std::string to = PathOf("quorixdebug.txt.1");
    WriteFile(from, "current\n");
    WriteFile(to, "older\n");

    EXPECT_FALSE(plat::FileRenameNoReplace(from.c_str(), to.c_str()));
    EXPECT_EQ(FirstLine(from), "current\n");
    EXPECT_EQ(FirstLine(to), "older\n");
}

TEST_F(OsSemantics, RenameOntoFreeNameMovesTheFile) {
    const std::string from = PathOf("quorixdebug.txt");
    const std::string to = PathOf("quorixdebug.txt.1");
    WriteFile(from, "current\n");

    ASSERT_TRUE(plat::FileRenameNoReplace(from.c_str(), to.c_str()));
    EXPECT_FALSE(plat::FileExists(from.c_str()));
    EXPECT_EQ(FirstLine(to), "current\n");

    // Once the name is taken the same rename must fail again.
    WriteFile(from, "newer\n");
    EXPECT_FALSE(plat::FileRenameNoReplace(from.c_str(), to.c_str()));
    EXPECT_EQ(FirstLine(to), "current\n");
}

TEST_F(OsSemantics, DeletedFileIsGoneAndDirectoryIsNotAFile) {
    const std::string path = PathOf("quorixconf.ini");
    WriteFile(path, "DEBUGLEVEL=2\n");
    EXPECT_TRUE(plat::FileExists(path.c_str()));
    EXPECT_TRUE(plat::FileDelete(path.c_str()));
    EXPECT_FALSE(plat::FileExists(path.c_str()));
    EXPECT_FALSE(plat::FileDelete(path.c_str()));

    EXPECT_TRUE(plat::DirectoryExists(dir_.string().c_str()));
    WriteFile(path, "x\n");
    EXPECT_FALSE(plat::DirectoryExists(path.c_str()));
    EXPECT_FALSE(plat::DirectoryExists(PathOf("missing").c_str()));
}

// Shared by the test and the waiting thread. The test sets mutex before the thread starts and
// letGo later; the thread writes the other fields.
struct Waiter {
    plat::Handle mutex = nullptr;
    std::atomic<bool> started{false};
    std::atomic<bool> acquired{false};
    std::atomic<bool> letGo{false};
    std::atomic<bool> done{false};
    std::atomic<uint32_t> waitResult{0xDEADu};
    std::atomic<bool> releaseOk{false};
};

uint32_t WaiterThread(void* arg) {
    auto* w = static_cast<Waiter*>(arg);
    // Set before the wait, so it proves that the thread runs, not that it has reached the mutex.
    // The test therefore sleeps after seeing it.
    w->started = true;
    // Stored before acquired is set, so a test that has seen acquired reads the real result.
    w->waitResult = plat::WaitMutex(w->mutex);
    w->acquired = true;
    while (!w->letGo.load()) std::this_thread::sleep_for(1ms);
    w->releaseOk = plat::ReleaseMutex(w->mutex);
    // This is the thread's last use of the struct; once the test sees it, the struct may be
    // deleted.
    w->done = true;
    return 0;
}

TEST_F(OsSemantics, SecondThreadBlocksOnOwnedMutexUntilFullyReleased) {
    // On the heap and only freed once the waiter is done: a failed assertion
    // returns early while the waiter may still use it.
    auto* wp = new Waiter;
    Waiter& w = *wp;
    w.mutex = plat::CreateMutex();
    ASSERT_NE(w.mutex, nullptr);

    // Owned twice by this thread: a recursive owner must release twice.
    ASSERT_EQ(plat::WaitMutex(w.mutex), plat::kWaitObject0);
    ASSERT_EQ(plat::WaitMutex(w.mutex), plat::kWaitObject0);

    ASSERT_EQ(plat::StartThread(&WaiterThread, &w), 0u);
    ASSERT_TRUE(WaitUntil(w.started, 5s));
    std::this_thread::sleep_for(200ms);
    // A slow waiter can only make this check pass too easily; it cannot make it fail.
    EXPECT_FALSE(w.acquired.load()) << "waiter got a mutex owned by another thread";

    // The ownership count falls from two to one, so the waiter must stay blocked.
    ASSERT_TRUE(plat::ReleaseMutex(w.mutex));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(w.acquired.load()) << "one release freed a mutex owned twice";

    ASSERT_TRUE(plat::ReleaseMutex(w.mutex));
    ASSERT_TRUE(WaitUntil(w.acquired, 5s)) << "waiter never got the released mutex";
    EXPECT_EQ(w.waitResult.load(), plat::kWaitObject0);

    // Now the waiter owns it: this thread may not release it.
    plat::SetLastError(0);
    // The waiter holds the mutex until letGo is set, so ownership cannot change during this check.
    // The error was cleared just before, so the code read below comes from this call.
    EXPECT_FALSE(plat::ReleaseMutex(w.mutex));
    EXPECT_EQ(plat::LastError(), plat::kErrorNotOwner);

    w.letGo = true;
    ASSERT_TRUE(WaitUntil(w.done, 5s));
    EXPECT_TRUE(w.releaseOk.load());

    // Free again: this thread can take and release it.
    EXPECT_EQ(plat::WaitMutex(w.mutex), plat::kWaitObject0);
    EXPECT_TRUE(plat::ReleaseMutex(w.mutex));
    EXPECT_TRUE(plat::CloseHandle(w.mutex));
    delete wp;
}

TEST_F(OsSemantics, ReleasingAnUnownedMutexFails) {
    // The mutex is expected to start without an owner, so even its creator has nothing to release.
    plat::Handle m = plat::CreateMutex();
    ASSERT_NE(m, nullptr);
    plat::SetLastError(0);
    EXPECT_FALSE(plat::ReleaseMutex(m));
    EXPECT_EQ(plat::LastError(), plat::kErrorNotOwner);
    EXPECT_TRUE(plat::CloseHandle(m));
}

struct IdProbe {
    std::atomic<uint32_t> id{0};
    std::atomic<bool> done{false};
};

uint32_t IdThread(void* arg) {
    auto* p = static_cast<IdProbe*>(arg);
    // The id is stored before done, so the test finds it in place; 0 would mean that none was
    // stored.
    p->id = plat::CurrentThreadId();
    p->done = true;
    return 0;
}

TEST_F(OsSemantics, StartedThreadRunsWithItsOwnThreadId) {
    IdProbe probe;
    ASSERT_EQ(plat::StartThread(&IdThread, &probe), 0u);
    ASSERT_TRUE(WaitUntil(probe.done, 5s));
    EXPECT_NE(probe.id.load(), 0u);
    // The test's own thread is still running, so its id cannot have been given to the started one.
    EXPECT_NE(probe.id.load(), plat::CurrentThreadId());
}

TEST_F(OsSemantics, LocalTimeHasTheFixedLayout) {
    plat::LocalTime t = plat::NowLocal();
    // The layout takes 3+1+3+1+2+1+8+1+4 = 24 characters with no newline. A shorter text stops the
    // test before the fixed indexes up to 23 are read.
    ASSERT_EQ(std::strlen(t.text), 24u) << t.text;
    EXPECT_LT(t.millis, 1000u);
    // "Www Mmm dd hh:mm:ss yyyy"
    for (int i : {3, 7, 10, 19}) EXPECT_EQ(t.text[i], ' ') << t.text;
    EXPECT_EQ(t.text[13], ':') << t.text;
    EXPECT_EQ(t.text[16], ':') << t.text;
    // Index 8 has to be a digit, so the fifth of a month reads 05 and not a space and 5.
    for (int i : {8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22, 23})
        EXPECT_TRUE(t.text[i] >= '0' && t.text[i] <= '9') << t.text;
    EXPECT_NE(std::string("SunMonTueWedThuFriSat").find(std::string(t.text, 3)), std::string::npos)
        << t.text;
}

TEST_F(OsSemantics, PriorityRaiseAndRestoreUseWindowsValues) {
    // The thread may go on to run other tests, so its starting priority is kept and put back.
    int before = plat::GetThreadPriority();
    ASSERT_TRUE(plat::SetThreadPriority(plat::kThreadPriorityAboveNormal));
    EXPECT_EQ(plat::GetThreadPriority(), plat::kThreadPriorityAboveNormal);
    ASSERT_TRUE(plat::SetThreadPriority(before));
    EXPECT_EQ(plat::GetThreadPriority(), before);
    EXPECT_EQ(plat::GetPriorityClass(), plat::kPriorityClassNormal);
}

}  // namespace

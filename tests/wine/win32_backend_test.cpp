// What only the Win32 backend promises: the real Windows directory, text-mode
// files, the native architecture from the system, COM start-up.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "qxplat/platform.h"
#include "qxplat/testing.h"

namespace {

namespace plat = qx::plat;

// ntdll is present in a Windows process from the start, so its handle is found without loading it.
// Wine's copy exports wine_get_version, which Windows itself lacks.
bool RunningOnWine() {
    HMODULE ntdll = ::GetModuleHandleA("ntdll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class Win32Backend : public ::testing::Test {
protected:
    void SetUp() override { plat::testing::ResetAll(); }
    void TearDown() override { plat::testing::ResetAll(); }
};

TEST_F(Win32Backend, SystemDirectoryIsTheWindowsDirectory) {
    char expected[MAX_PATH];
    UINT n = ::GetWindowsDirectoryA(expected, MAX_PATH);
    ASSERT_GT(n, 0u);
    char buf[1024] = {};
    ASSERT_TRUE(plat::SystemDirectory(buf, sizeof buf));
    EXPECT_STREQ(buf, expected);
    EXPECT_TRUE(plat::DirectoryExists(buf));
    EXPECT_EQ(plat::PathSeparator(), '\\');

    // Refused, not cut, when the caller's buffer is too small.
    char tiny[4] = {'x', 'x', 'x', 'x'};
    // A path such as C:\Windows needs 11 bytes with its terminator, and tiny has 4.
    EXPECT_FALSE(plat::SystemDirectory(tiny, sizeof tiny));
}

TEST_F(Win32Backend, TextFilesWriteCrLfAndReadLf) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    ASSERT_FALSE(ec);
    const std::string path =
        (dir / ("qx_text_" + std::to_string(::GetCurrentProcessId()) + ".txt")).string();
    // The file is opened for appending below, so a leftover would add to the sizes and bytes
    // checked.
    std::filesystem::remove(path, ec);

    plat::File* f = plat::FileOpen(path.c_str(), plat::FileMode::AppendText);
    ASSERT_NE(f, nullptr);
    // Eight characters go in; each of the two newlines gains a CR, so ten bytes reach the disk.
    ASSERT_TRUE(plat::FileWrite(f, "one\ntwo\n", 8));
    plat::FileClose(f);

    // Append mode keeps what is there.
    f = plat::FileOpen(path.c_str(), plat::FileMode::AppendText);
    ASSERT_NE(f, nullptr);
    // Before the first write an append stream need not stand at the end, so the position is moved
    // there before it is read.
    ASSERT_TRUE(plat::FileSeekEnd(f));
    EXPECT_EQ(plat::FileTell(f), 10);  // two CR LF line ends on disk
    ASSERT_TRUE(plat::FileWrite(f, "three\n", 6));
    plat::FileClose(f);

    // Binary mode shows the bytes as stored, without the translation that would hide the CRs.
    std::ifstream raw(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    raw.close();
    EXPECT_EQ(bytes, "one\r\ntwo\r\nthree\r\n");

    f = plat::FileOpen(path.c_str(), plat::FileMode::ReadText);
    ASSERT_NE(f, nullptr);
    char line[16];
    ASSERT_TRUE(plat::FileReadLine(f, line, sizeof line));
    EXPECT_STREQ(line, "one\n");
    // A short buffer reads the line in pieces.
    char piece[3];
    // Three bytes hold two characters and the terminator, so "two\n" arrives as "tw" and then
    // "o\n".
    ASSERT_TRUE(plat::FileReadLine(f, piece, sizeof piece));
    EXPECT_STREQ(piece, "tw");
    ASSERT_TRUE(plat::FileReadLine(f, piece, sizeof piece));
    EXPECT_STREQ(piece, "o\n");
    ASSERT_TRUE(plat::FileReadLine(f, line, sizeof line));
    EXPECT_STREQ(line, "three\n");
    EXPECT_FALSE(plat::FileReadLine(f, line, sizeof line));
    plat::FileClose(f);

    EXPECT_TRUE(plat::FileDelete(path.c_str()));
    // Opening for reading must not create the file.
    EXPECT_EQ(plat::FileOpen(path.c_str(), plat::FileMode::ReadText), nullptr);
}

TEST_F(Win32Backend, RenameOfAMissingFileFailsWithTheSystemError) {
    plat::SetLastError(0);
    EXPECT_FALSE(plat::FileRenameNoReplace("C:\\qx-no-such-file.txt", "C:\\qx-no-such-copy.txt"));
    EXPECT_EQ(plat::LastError(), plat::kErrorFileNotFound);
}

TEST_F(Win32Backend, NativeArchitectureComesFromTheSystem) {
    SYSTEM_INFO info{};
    ::GetNativeSystemInfo(&info);
    EXPECT_EQ(plat::NativeProcessorArchitecture(), info.wProcessorArchitecture);
    // 9 is PROCESSOR_ARCHITECTURE_AMD64 in the Windows headers.
    EXPECT_EQ(plat::NativeProcessorArchitecture(), 9u) << "a 64-bit build runs on x64 here";
}

TEST_F(Win32Backend, LastErrorIsTheThreadsSystemError) {
    ::SetLastError(1234);
    // One value goes in through Windows and out through the platform, the next one the opposite
    // way, so both have to use the same per-thread slot.
    EXPECT_EQ(plat::LastError(), 1234u);
    plat::SetLastError(87);
    EXPECT_EQ(::GetLastError(), 87u);
}

TEST_F(Win32Backend, PriorityValuesAreTheSystemsOwn) {
    ASSERT_TRUE(plat::SetThreadPriority(plat::kThreadPriorityHighest));
    EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), THREAD_PRIORITY_HIGHEST);
    ASSERT_TRUE(plat::SetThreadPriority(plat::kThreadPriorityNormal));
    EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), THREAD_PRIORITY_NORMAL);

    EXPECT_EQ(plat::GetPriorityClass(), static_cast<uint32_t>(NORMAL_PRIORITY_CLASS));
    ASSERT_TRUE(plat::SetPriorityClass(plat::kPriorityClassHigh));
    EXPECT_EQ(::GetPriorityClass(::GetCurrentProcess()), static_cast<DWORD>(HIGH_PRIORITY_CLASS));
    // The priority class belongs to the whole process and would otherwise stay high for later
    // tests.
    ASSERT_TRUE(plat::SetPriorityClass(plat::kPriorityClassNormal));
    EXPECT_EQ(plat::GetPriorityClass(), static_cast<uint32_t>(NORMAL_PRIORITY_CLASS));
}

// The start values differ from the expected result codes, so a call that did not store its result
// shows up.
struct ComProbe {
    int32_t first = -1, second = -1, security = -1, again = -1;
    DWORD done = 0;
};

// COM state belongs to a thread, so the checks run on a fresh one.
DWORD WINAPI ComThread(LPVOID p) {
    auto* c = static_cast<ComProbe*>(p);
    c->first = plat::ComInitializeMultithreaded();
    c->second = plat::ComInitializeMultithreaded();
    // COM has to be initialised before its security can be set. Both calls pass the same
    // arguments, so a different second result is due to the first call.
    c->security = plat::ComInitializeSecurity(-1, 6, 3, 2);
    c->again = plat::ComInitializeSecurity(-1, 6, 3, 2);
    // Each successful initialisation needs its own uninitialise, and the S_FALSE expected from the
    // second call counts as success.
    plat::ComUninitialize();
    plat::ComUninitialize();
    c->done = 1;
    return 0;
}

TEST_F(Win32Backend, ComStartsMultithreadedAndSecurityOnce) {
    ComProbe c;
    HANDLE h = ::CreateThread(nullptr, 0, ComThread, &c, 0, nullptr);
    ASSERT_NE(h, nullptr);
    // The probe is on this stack and its fields are plain, so they are read only after the thread
    // has ended.
    ASSERT_EQ(::WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
    ::CloseHandle(h);
    ASSERT_EQ(c.done, 1u);
    EXPECT_EQ(c.first, plat::kS_OK);
    EXPECT_EQ(c.second, plat::kS_FALSE) << "second join of the same apartment";
    // Security is process-wide: the first call here or an earlier test's set it.
    EXPECT_TRUE(c.security == plat::kS_OK || c.security == plat::kRpcE_TooLate) << std::hex << c.security;
    if (RunningOnWine()) {
        // Wine accepts every call without keeping the process's security state.
        EXPECT_TRUE(c.again == plat::kS_OK || c.again == plat::kRpcE_TooLate) << std::hex << c.again;
    } else {
        EXPECT_EQ(c.again, plat::kRpcE_TooLate);
    }
}

}  // namespace

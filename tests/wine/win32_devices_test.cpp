// The real device backend of the Windows product. No controller exists here,
// so the device calls are exercised on an ordinary file, which CreateFileA,
// ReadFile and DeviceIoControl accept as well, and on absent devices.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "qxplat/device_backend.h"
#include "qxplat/platform.h"
#include "qxplat/testing.h"

namespace {

namespace plat = qx::plat;

class Win32Devices : public ::testing::Test {
protected:
    void SetUp() override {
        plat::testing::ResetAll();
        plat::InstallDeviceBackend(nullptr);
        std::error_code ec;
        path_ = (std::filesystem::temp_directory_path(ec) /
                 ("qx_dev_" + std::to_string(::GetCurrentProcessId()) + ".bin"))
                    .string();
        ASSERT_FALSE(ec);
        FILE* f = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("0123456789", f);
        std::fclose(f);
    }
    void TearDown() override {
        ::DeleteFileA(path_.c_str());
        plat::testing::ResetAll();
    }
    std::string path_;
};

// With nothing installed, device calls reach Windows: a plain file opens and
// reads, which no simulated port would do.
TEST_F(Win32Devices, WithNothingInstalledCallsGoToWindows) {
    plat::InstallDeviceBackend(nullptr);
    plat::Handle h = plat::DeviceOpen(path_.c_str(), plat::kGenericRead, plat::kFileShareRead);
    ASSERT_NE(h, nullptr) << "error " << plat::LastError();
    char buf[4] = {};
    uint32_t got = 0;
    EXPECT_TRUE(plat::DeviceRead(h, buf, sizeof buf, &got));
    EXPECT_EQ(got, 4u);
    EXPECT_TRUE(plat::CloseHandle(h));
}

TEST_F(Win32Devices, AbsentPortDeviceFailsWithTheSystemError) {
    plat::DeviceBackend* b = plat::DefaultDeviceBackend();
    uint32_t err = 0;
    EXPECT_EQ(b->Open("\\\\.\\scsi63:", plat::kGenericRead | plat::kGenericWrite, 0, &err), nullptr);
    EXPECT_NE(err, 0u);
    EXPECT_NE(err, 5u) << "an absent port is skipped by discovery; access denied would stop it";

    plat::SetLastError(0);
    EXPECT_EQ(plat::DeviceOpen("\\\\.\\scsi63:", plat::kGenericRead | plat::kGenericWrite, 0), nullptr);
    EXPECT_NE(plat::LastError(), 0u);
}

TEST_F(Win32Devices, OpenReadAndCloseThroughThePlatform) {
    plat::Handle h = plat::DeviceOpen(path_.c_str(), plat::kGenericRead,
                                      plat::kFileShareRead | plat::kFileShareWrite);
    ASSERT_NE(h, nullptr) << "error " << plat::LastError();
    char buf[16] = {};
    uint32_t got = 0;
    ASSERT_TRUE(plat::DeviceRead(h, buf, 4, &got));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::string(buf, 4), "0123");
    // Reads continue at the current position.
    ASSERT_TRUE(plat::DeviceRead(h, buf, sizeof buf, &got));
    EXPECT_EQ(got, 6u);
    EXPECT_EQ(std::string(buf, 6), "456789");
    EXPECT_TRUE(plat::CloseHandle(h));
}

TEST_F(Win32Devices, ReadAtTakesItsOffsetAndMovesThePosition) {
    plat::Handle h = plat::DeviceOpen(path_.c_str(), plat::kGenericRead,
                                      plat::kFileShareRead | plat::kFileShareWrite);
    ASSERT_NE(h, nullptr) << "error " << plat::LastError();
    char buf[16] = {};
    uint32_t got = 0;
    ASSERT_TRUE(plat::DeviceReadAt(h, 6, buf, 3, &got));
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::string(buf, 3), "678");
    ASSERT_TRUE(plat::DeviceReadAt(h, 1, buf, 2, &got));
    EXPECT_EQ(std::string(buf, 2), "12");
    // A synchronous handle's position follows a positioned read.
    ASSERT_TRUE(plat::DeviceRead(h, buf, 2, &got));
    EXPECT_EQ(std::string(buf, 2), "34");
    // A positioned read past the end of a file fails with ERROR_HANDLE_EOF,
    // also where the offset needs more than 32 bits.
    plat::SetLastError(0);
    EXPECT_FALSE(plat::DeviceReadAt(h, uint64_t{1} << 33, buf, 4, &got));
    EXPECT_EQ(plat::LastError(), 38u);
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(plat::CloseHandle(h));
}

TEST_F(Win32Devices, IoctlFailureReportsTheSystemError) {
    plat::DeviceBackend* b = plat::DefaultDeviceBackend();
    uint32_t err = 0;
    void* h = b->Open(path_.c_str(), plat::kGenericRead, plat::kFileShareRead, &err);
    ASSERT_NE(h, nullptr) << "error " << err;
    // The SCSI miniport control code means nothing to a file system.
    unsigned char frame[188] = {};
    uint32_t returned = 0xFFFF;
    err = 0;
    EXPECT_FALSE(b->Ioctl(h, 0x4D008, frame, sizeof frame, frame, sizeof frame, &returned, &err));
    EXPECT_NE(err, 0u);
    EXPECT_NE(err, 170u) << "an unsupported request is not a busy driver";
    EXPECT_TRUE(b->Close(h));
}

}  // namespace

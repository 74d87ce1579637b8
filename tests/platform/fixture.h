// Shared by the platform tests: a fixture that resets the platform's test
// controls around every test, and a scriptable fake DeviceBackend.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "qxplat/device_backend.h"
#include "qxplat/platform.h"
#include "qxplat/testing.h"

namespace qxtest {

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        qx::plat::testing::ResetAll();
        qx::plat::InstallDeviceBackend(nullptr);
    }
    void TearDown() override {
        qx::plat::InstallDeviceBackend(nullptr);
        qx::plat::testing::ResetAll();
    }
};

// A fake device backend. Device handles are small integers (cast to void*)
// handed out from 1; every call is counted. Thread-safe.
class FakeBackend : public qx::plat::DeviceBackend {
public:
    struct OpenCall {
        std::string name;
        uint32_t access, share;
    };
    struct ReadAtCall {
        void* h;
        uint64_t offset;
        uint32_t len;
    };
    struct IoctlCall {
        void* h;
        uint32_t code, inLen, outLen;
        std::vector<uint8_t> in;
    };

    // Scripted answers.
    uint32_t openError = 0;            // non-zero: Open fails with it
    uint32_t ioctlError = 0;           // non-zero: Ioctl fails with it
    uint32_t readError = 0;
    uint32_t prepareResult = 0;
    std::vector<uint8_t> ioctlReply;   // copied into `out`
    std::vector<uint8_t> readData;

    void* Open(const char* name, uint32_t access, uint32_t share, uint32_t* err) override {
        std::lock_guard lock(mu_);
        opens_.push_back({name, access, share});
        if (openError != 0) {
            *err = openError;
            return nullptr;
        }
        return reinterpret_cast<void*>(++lastHandle_);
    }

    bool Ioctl(void* h, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
               uint32_t* bytesReturned, uint32_t* err) override {
        {
            std::lock_guard lock(mu_);
            const auto* bytes = static_cast<const uint8_t*>(in);
            ioctls_.push_back({h, code, inLen, outLen, std::vector<uint8_t>(bytes, bytes + inLen)});
        }
        WaitWhileHeld();
        if (ioctlError != 0) {
            *err = ioctlError;
            return false;
        }
        uint32_t n = std::min<uint32_t>(outLen, static_cast<uint32_t>(ioctlReply.size()));
        if (n != 0) std::memcpy(out, ioctlReply.data(), n);
        *bytesReturned = n;
        return true;
    }

    bool Read(void* h, void* buf, uint32_t len, uint32_t* bytesRead, uint32_t* err) override {
        {
            std::lock_guard lock(mu_);
            reads_.push_back(h);
        }
        if (readError != 0) {
            *err = readError;
            return false;
        }
        uint32_t n = std::min<uint32_t>(len, static_cast<uint32_t>(readData.size()));
        if (n != 0) std::memcpy(buf, readData.data(), n);
        *bytesRead = n;
        return true;
    }

    // Reads at an offset answer from readData as if it were the whole device.
    bool ReadAt(void* h, uint64_t offset, void* buf, uint32_t len, uint32_t* bytesRead, uint32_t* err) override {
        {
            std::lock_guard lock(mu_);
            readsAt_.push_back({h, offset, len});
        }
        if (readError != 0) {
            *err = readError;
            return false;
        }
        const uint64_t have = offset < readData.size() ? readData.size() - offset : 0;
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(len, have));
        if (n != 0) std::memcpy(buf, readData.data() + offset, n);
        *bytesRead = n;
        return true;
    }

    bool Close(void* h) override {
        std::lock_guard lock(mu_);
        closes_.push_back(h);
        return true;
    }

    uint32_t Prepare() override {
        prepares_.fetch_add(1);
        return prepareResult;
    }

    // Makes Ioctl calls block (after being recorded) until Unhold().
    void Hold() {
        std::lock_guard lock(mu_);
        held_ = true;
    }
    void Unhold() {
        {
            std::lock_guard lock(mu_);
            held_ = false;
        }
        cv_.notify_all();
    }
    // Waits until `n` Ioctl calls have been recorded.
    void WaitForIoctls(size_t n) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return ioctls_.size() >= n; });
    }

    std::vector<OpenCall> opens() {
        std::lock_guard lock(mu_);
        return opens_;
    }
    std::vector<IoctlCall> ioctls() {
        std::lock_guard lock(mu_);
        return ioctls_;
    }
    std::vector<void*> reads() {
        std::lock_guard lock(mu_);
        return reads_;
    }
    std::vector<ReadAtCall> readsAt() {
        std::lock_guard lock(mu_);
        return readsAt_;
    }
    std::vector<void*> closes() {
        std::lock_guard lock(mu_);
        return closes_;
    }
    int prepares() const { return prepares_.load(); }

private:
    void WaitWhileHeld() {
        std::unique_lock lock(mu_);
        cv_.notify_all();  // an ioctl was recorded
        cv_.wait(lock, [&] { return !held_; });
    }

    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
    uintptr_t lastHandle_ = 0;
    std::vector<OpenCall> opens_;
    std::vector<IoctlCall> ioctls_;
    std::vector<void*> reads_;
    std::vector<ReadAtCall> readsAt_;
    std::vector<void*> closes_;
    std::atomic<int> prepares_{0};
};

// The backend behind InstalledDeviceBackend() when a test installs none.
FakeBackend& DefaultFake();

}  // namespace qxtest

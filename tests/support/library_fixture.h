// A fixture that puts a fresh simulated system behind the library, runs in
// virtual time and writes the debug log into a private directory.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "diag/debug.h"
#include "entry/system_commands.h"
#include "quorix/quorix.h"
#include "qxplat/device_backend.h"
#include "qxplat/testing.h"
#include "qxsim/system.h"

namespace qxtest {

inline QX_CMD_PACKET Packet(uint8_t type, uint8_t cmd, uint32_t ctrlId = 0, void* data = nullptr,
                            uint32_t size = 0) {
    QX_CMD_PACKET p;
    // Clears the whole packet, so parameters a test does not set reach the library as zero.
    std::memset(&p, 0, sizeof p);
    p.cmdType = type;
    p.cmd = cmd;
    p.ctrlId = ctrlId;
    p.pData = data;
    p.dataSize = size;
    return p;
}

// One direct command through the pass-through command to the controller.
inline uint32_t PassThrough(uint32_t ctrlId, QX_DCMD_REQUEST& r) {
    // The packet only points at r, and r at the caller's data buffer, so both must stay alive
    // until the call returns.
    QX_CMD_PACKET p = Packet(QX_PASSTHRU_CMD_TYPE, QX_PT_DCMD, ctrlId, &r, sizeof r);
    return ProcessLibCommand(&p);
}

inline uint32_t Le32(const std::vector<uint8_t>& b, size_t off) {
    // A short buffer yields a conspicuous value instead of a failure, so the caller's own
    // comparison has to catch it.
    if (off + 4 > b.size()) return 0xDEADBEEF;
    return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
inline uint16_t Le16(const std::vector<uint8_t>& b, size_t off) {
    if (off + 2 > b.size()) return 0xBEEF;
    return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        qx::QX_ResetLibraryStateForTests();
        qx::plat::testing::ResetAll();
        qx::plat::testing::SetVirtualTime(true);
        // Test binaries run in parallel and, under ASan, place their fixtures
        // at the same addresses: the name needs a per-process random part too.
        static const uint64_t processTag = (uint64_t(std::random_device{}()) << 32) | std::random_device{}();
        dir_ = std::filesystem::temp_directory_path() /
               ("qx-" + std::to_string(processTag) + "-" +
                std::to_string(reinterpret_cast<uintptr_t>(this)));
        // A later fixture in this process can get the same address and so the same name; leftovers
        // must not reach it.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "cwd");
        std::filesystem::create_directories(dir_ / "windows");
        oldCwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_ / "cwd");
        qx::plat::testing::SetSystemDirectory((dir_ / "windows").string());
        sim_ = std::make_shared<qx::sim::System>();
        // The backend gets a bare pointer, so sim_ has to keep the system alive until TearDown
        // uninstalls it. The library is not initialised here, which leaves room to load a scenario
        // or write settings first.
        qx::plat::InstallDeviceBackend(sim_.get());
    }

    void TearDown() override {
        // The library drops its state while the backend is still installed.
        qx::QX_ResetLibraryStateForTests();
        qx::plat::InstallDeviceBackend(nullptr);
        qx::plat::testing::ResetAll();
        // Leave the directory before deleting it. The error code overload keeps a failed clean-up
        // from throwing.
        std::filesystem::current_path(oldCwd_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Settings for the next initialise, in the current directory.
    void WriteSettings(const std::string& text) {
        // Replaces the whole file, so a call after EnableFullLog loses the log settings. The
        // temporary stream closes at the end of the statement, before Init can read the file.
        std::ofstream(dir_ / "cwd" / "quorixconf.ini") << text;
    }
    // Full trace into the private log directory.
    void EnableFullLog() {
        WriteSettings("DEBUGLEVEL=2\nDEBUGDIR=" + (dir_ / "log").string() + "\n");
        std::filesystem::create_directories(dir_ / "log");
    }
    std::string Log() const {
        // If no log was written, the stream does not open and the result is an empty string.
        std::ifstream f(dir_ / "log" / "quorixdebug.txt");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    size_t CountInLog(const std::string& needle) const {
        const std::string log = Log();
        size_t n = 0;
        // The search resumes one character on, so overlapping matches count too: "aa" occurs twice
        // in "aaa".
        for (size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) ++n;
        return n;
    }

    // Settings and scenario must be in place before this call. The controllers found are returned
    // in list_.
    uint32_t Init(uint8_t extSupport = 0, uint8_t disableLog = 0) {
        QX_CMD_PACKET p = Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_INIT_LIB, 0, &list_, sizeof list_);
        p.extSupport = extSupport;
        p.cmdParam.u8[0] = disableLog;
        return ProcessLibCommand(&p);
    }
    // Takes the packet by value, so the caller's copy stays unchanged and can be sent again.
    uint32_t Send(QX_CMD_PACKET p) { return ProcessLibCommand(&p); }

    std::filesystem::path dir_;
    std::filesystem::path oldCwd_;
    std::shared_ptr<qx::sim::System> sim_;
    QX_CTRL_LIST list_{};
};

}  // namespace qxtest

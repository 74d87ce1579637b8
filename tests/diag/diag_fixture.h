// Shared set-up for the settings and log tests: a private temporary tree
// with a current directory, a Windows-directory stand-in and a log
// directory, and a fresh debug object for every test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "diag/debug.h"
#include "qxplat/platform.h"
#include "qxplat/testing.h"
#include "registry/system.h"

namespace qx::diagtest {

namespace fs = std::filesystem;

// Text mode, like the log itself: on Windows the line ends read back as "\n".
inline std::string ReadFile(const fs::path& p) {
    std::ifstream in(p);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// The lines of a log text, without their ends. With requireNewline every
// line, the last one too, must end in "\n".
inline std::vector<std::string> Lines(const std::string& text, bool requireNewline = false) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (requireNewline) {
            EXPECT_NE(nl, std::string::npos) << "unterminated line at the end of a log file";
        }
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

class DiagTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        root_ = fs::temp_directory_path() /
                ("qxdiag-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        fs::create_directories(root_ / "cwd");
        fs::create_directories(root_ / "windows");
        fs::create_directories(root_ / "logs");
        savedCwd_ = fs::current_path();
        fs::current_path(root_ / "cwd");
        plat::testing::ResetAll();
        plat::testing::SetSystemDirectory(WinDir().string());
        CQXDebug_ResetForTests();
        g_system.m_oobFlag = 0;
        g_system.m_libPath[0] = '\0';
        g_system.g_extSettingsEnabled = 0;
    }

    void TearDown() override {
        CQXDebug_ResetForTests();
        g_system.g_extSettingsEnabled = 0;
        plat::testing::ResetAll();
        fs::current_path(savedCwd_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path Cwd() const { return root_ / "cwd"; }
    fs::path WinDir() const { return root_ / "windows"; }
    fs::path LogDir() const { return root_ / "logs"; }
    fs::path LogFile() const { return LogDir() / "quorixdebug.txt"; }
    fs::path Copy(unsigned k) const { return LogDir() / ("quorixdebug.txt." + std::to_string(k)); }

    void WriteSettings(const std::string& text) { WriteFile(Cwd() / "quorixconf.ini", text); }

    // Initialises the object with a settings file that logs into LogDir().
    void InitLogging(const std::string& extra = {}) {
        WriteSettings("DEBUGDIR=" + LogDir().string() + "\n" + extra);
        ASSERT_EQ(CQXDebug_Init(&g_debug), 0u);
        ASSERT_EQ(std::string(g_debug.m_logFilePath), LogFile().string());
    }

    fs::path root_;
    fs::path savedCwd_;
};

}  // namespace qx::diagtest

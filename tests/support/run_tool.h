// Runs a command line of a tool nobody here wrote (sg3-utils, sfdisk,
// sgdisk) and returns what it printed, stderr included. A missing tool or a
// failing run fails the test: the tools are in the native package set
// (scripts/deps.sh). Linux only.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace qxtest {

inline std::string RunTool(const std::string& cmd) {
    const std::string line = cmd + " 2>&1";
    FILE* f = popen(line.c_str(), "r");
    if (!f) {
        ADD_FAILURE() << "cannot run " << cmd;
        return {};
    }
    std::string text;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, f)) text.append(buf, n);
    const int rc = pclose(f);
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0)
        << cmd << " failed (exit " << (WIFEXITED(rc) ? WEXITSTATUS(rc) : -1)
        << "; the tool is part of the native package set, scripts/deps.sh):\n"
        << text;
    return text;
}

}  // namespace qxtest

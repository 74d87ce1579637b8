// Runs tools nobody here wrote: a command line (RunTool), or one of sg3-utils'
// offline decoders (`--inhex=FILE`) on bytes the test captured. Linux only; a
// missing tool fails.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace qxtest {

// Runs `cmd` through the shell, checks that it exited with status 0 (`hint`
// follows a failure) and returns what it printed on both streams.
inline std::string RunTool(const std::string& command, const std::string& hint) {
    const std::string cmd = command + " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) {
        ADD_FAILURE() << "cannot run " << cmd;
        return {};
    }
    std::string text;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, f)) text.append(buf, n);
    const int rc = pclose(f);
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0)
        << cmd << " failed (exit " << (WIFEXITED(rc) ? WEXITSTATUS(rc) : -1) << "; " << hint << "):\n"
        << text;
    return text;
}

// Writes `pages` as hex lines (a blank line after each) into `file` in the
// current directory, runs `tool --inhex=file options`, checks its exit status
// and returns what it printed.
inline std::string RunInhexTool(const std::string& tool, const std::vector<std::vector<uint8_t>>& pages,
                                const std::string& options, const std::string& file = "response.hex") {
    {
        std::ofstream out(file);
        for (const auto& page : pages) {
            for (size_t i = 0; i < page.size(); ++i) {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%02x", page[i]);
                out << hex << ((i % 16 == 15) ? "\n" : " ");
            }
            out << "\n";
        }
    }
    return RunTool(tool + " --inhex=" + file + " " + options,
                   "sg3-utils is part of the native package set, scripts/deps.sh");
}

}  // namespace qxtest

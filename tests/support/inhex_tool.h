// Runs one of sg3-utils' offline decoders (`--inhex=FILE`) on bytes the test
// captured: a decoder nobody here wrote. Linux only; a missing tool fails.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "run_tool.h"

namespace qxtest {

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
    return RunTool(tool + " --inhex=" + file + " " + options);
}

}  // namespace qxtest

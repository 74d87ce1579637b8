/*
 * Builds each log line in full and writes it to standard error under one process-wide mutex, and
 * offers an escape for text that must stay on one line.
 */
#include "log.h"

#include <cstdio>
#include <mutex>

namespace quorixd {

namespace {
std::mutex g_logMutex;
}

void LogLine(std::string_view message) {
    std::string line = "quorixd: ";
    line.append(message);
    line += '\n';
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string Printable(std::string_view text, size_t limit) {
    std::string out;
    const size_t n = text.size() < limit ? text.size() : limit;
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The backslash is escaped too, so a literal \x0A in the text becomes \x5Cx0A and cannot
        // be mistaken for an escaped newline.
        if (c < 0x20 || c > 0x7E || c == '\\') {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > limit) out += "...";
    return out;
}

}  // namespace quorixd

// Service log lines on standard error ("quorixd: ..."), one line per call,
// never interleaved. Texts from outside (paths, user names) go through
// Printable first. Passwords and tokens are never passed here.
#pragma once

#include <string>
#include <string_view>

namespace quorixd {

void LogLine(std::string_view message);
// Control characters, bytes above 0x7E and backslashes as \xNN; at most
// `limit` characters of the text are kept.
std::string Printable(std::string_view text, size_t limit = 256);

}  // namespace quorixd

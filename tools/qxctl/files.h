// Files the tool reads whole (a scenario description, a firmware image) and
// the one it writes whole (the monitoring export's textfile).
// Only a regular file below a size cap is read, and never more than the cap:
// a device (/dev/zero) would otherwise be read until memory runs out, and a
// FIFO with no writer would block the tool forever. Only a regular file is
// replaced: a device node, a FIFO or a link in its place is left alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qxctl {

// Scenario texts describe a handful of ports; the largest a test or an
// example holds is a few kilobytes. The simulator applies the same cap.
inline constexpr uintmax_t kMaxScenarioFileSize = 16u << 20;
// Controller firmware images are a few megabytes; the firmware refuses
// anything above 64 MiB when the flash is opened.
inline constexpr uintmax_t kMaxFirmwareImageSize = 64u << 20;

// Why `path` cannot be read as an input of at most `maxSize` bytes ("it is a
// directory", "it is not a regular file (a FIFO)", "it is 20971520 bytes, more
// than the 16777216 allowed"), or nullopt when it can.
std::optional<std::string> CheckInputFile(const std::string& path, uintmax_t maxSize);

// Reads the whole file after CheckInputFile; throws CommandError(kExitFile)
// naming `what` ("firmware image 'x.img'") and the reason.
std::vector<uint8_t> ReadInputFile(const std::string& path, uintmax_t maxSize, const std::string& what);

// Why `path` is not a place for a regular file the tool replaces ("it is a
// symbolic link, not a regular file", "it is a character device, not a
// regular file", "it is a directory"), or nullopt when it is a regular file or
// nothing is there yet. A link is never followed: what it names is not
// what the caller named.
std::optional<std::string> CheckReplaceableFile(const std::string& path);

// Replaces `path` by a regular file holding `text`, so that a reader sees
// the old file or the whole new one: a hidden temporary file beside it
// (".NAME.XXXXXX", created exclusively, never through a link, with the mode
// the umask gives a new file), flushed to the disk, renamed over `path`, and
// the directory flushed. Anything but a regular file at `path` is refused
// before and again just before the rename. Throws CommandError(kExitFile)
// "cannot write 'PATH': WHY" with nothing at `path` changed and no temporary
// file left; CommandError(kExitUsage) when `path` names no file.
void ReplaceFileAtomically(const std::string& path, std::string_view text);

}  // namespace qxctl

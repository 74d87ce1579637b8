// Files the tool reads whole: a scenario description and a firmware image.
// Only a regular file below a size cap is read, and never more than the cap:
// a device (/dev/zero) would otherwise be read until memory runs out, and a
// FIFO with no writer would block the tool forever.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

}  // namespace qxctl

// What each fuzz target defines: the libFuzzer entry point and its seeds.
// The same source builds a libFuzzer binary (fuzz preset, clang) and a replay
// binary that runs the seeds and stored inputs in the normal suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qx::fuzz {

// The target's seed corpus, generated: one input per thing worth starting from.
std::vector<std::vector<uint8_t>> Seeds();

// Environment variable: when set, a target writes its seeds into this
// directory (one file each) and exits, instead of fuzzing.
inline constexpr const char* kWriteSeedsEnv = "QX_FUZZ_WRITE_SEEDS";
// Writes the seeds into `dir`; false when a file cannot be written.
bool WriteSeeds(const char* dir);

}  // namespace qx::fuzz

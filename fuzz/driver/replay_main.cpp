// Replays inputs through a fuzz target without libFuzzer: the generated seeds
// (--seeds), or files and directories of stored inputs (crash reproducers).
// A broken invariant aborts, so the run fails.
//   fuzz_packets_replay --seeds
//   fuzz_packets_replay crash-1234 corpus/
//   fuzz_packets_replay --write-seeds corpus/
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/harness/target.h"

namespace {

int RunFile(const std::filesystem::path& f) {
    std::ifstream in(f, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    size_t runs = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seeds") == 0) {
            for (const auto& s : qx::fuzz::Seeds()) {
                LLVMFuzzerTestOneInput(s.data(), s.size());
                ++runs;
            }
        } else if (std::strcmp(argv[i], "--write-seeds") == 0 && i + 1 < argc) {
            return qx::fuzz::WriteSeeds(argv[++i]) ? 0 : 1;
        } else if (std::filesystem::is_directory(argv[i])) {
            for (const auto& e : std::filesystem::directory_iterator(argv[i]))
                if (e.is_regular_file()) runs += RunFile(e.path());
        } else {
            runs += RunFile(argv[i]);
        }
    }
    std::printf("%zu inputs replayed\n", runs);
    return runs != 0 ? 0 : 1;
}

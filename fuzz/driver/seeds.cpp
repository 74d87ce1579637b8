/*
 * Writes the generated seeds into a directory as numbered files, creating the directory if needed
 * and replacing files of the same name.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fuzz/harness/target.h"

namespace qx::fuzz {

bool WriteSeeds(const char* dir) {
    std::filesystem::create_directories(dir);
    const auto seeds = Seeds();
    for (size_t i = 0; i < seeds.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "seed-%04zu", i);
        std::ofstream f(std::filesystem::path(dir) / name, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
        // A failed open or write stops here; seeds already written stay.
        if (!f) return false;
    }
    std::printf("%zu seeds written to %s\n", seeds.size(), dir);
    return true;
}

}  // namespace qx::fuzz

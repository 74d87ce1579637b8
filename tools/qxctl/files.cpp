/*
 * Checks that a path names a regular file within a size limit, then reads it whole into memory.
 * The check returns a reason as text and can be used alone; the reader runs it first and turns a
 * reason into a CommandError with the file exit code. The size is tested again while reading,
 * because the file can change between the two steps.
 */
#include "files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "session.h"
#include "status.h"

namespace qxctl {

namespace {

std::string KindOf(std::filesystem::file_type t) {
    using std::filesystem::file_type;
    switch (t) {
        case file_type::fifo: return "a FIFO";
        case file_type::character: return "a character device";
        case file_type::block: return "a block device";
        case file_type::socket: return "a socket";
        default: return "not a regular file";
    }
}

}  // namespace

std::optional<std::string> CheckInputFile(const std::string& path, uintmax_t maxSize) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // A status that could not be obtained also counts as not existing, so a refused directory is
    // reported with the system's own message.
    if (!fs::exists(st)) return std::string(ec ? ec.message() : "no such file");
    if (fs::is_directory(st)) return std::string("it is a directory");
    if (!fs::is_regular_file(st)) return "it is " + KindOf(st.type()) + ", not a regular file";
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) return ec.message();
    if (size > maxSize)
        return "it is " + std::to_string(size) + " bytes, more than the " + std::to_string(maxSize) + " allowed";
    return std::nullopt;
}

std::vector<uint8_t> ReadInputFile(const std::string& path, uintmax_t maxSize, const std::string& what) {
    auto fail = [&](const std::string& why) { return CommandError(kExitFile, "cannot read " + what + ": " + why); };
    if (auto why = CheckInputFile(path, maxSize)) throw fail(*why);
    // Cleared so that a value left by an earlier call is not reported as the reason the open
    // failed.
    errno = 0;
    std::ifstream f(path, std::ios::binary);
    if (!f) throw fail(errno != 0 ? std::strerror(errno) : "cannot open it");
    // Read up to one byte past the cap: a file that grew since it was looked
    // at is refused instead of read without end.
    std::vector<uint8_t> data;
    try {
        char buf[65536];
        // The last, short block makes read fail but still leaves bytes in the buffer, so gcount
        // must be tested too. A file of 70000 bytes arrives as 65536 and then 4464.
        while (f.read(buf, sizeof buf) || f.gcount() > 0) {
            data.insert(data.end(), buf, buf + f.gcount());
            if (data.size() > maxSize) throw fail("it grew past the " + std::to_string(maxSize) + " bytes allowed");
        }
    } catch (const std::bad_alloc&) {
        throw fail("not enough memory");
    }
    if (f.bad()) throw fail("read error");
    return data;
}

}  // namespace qxctl

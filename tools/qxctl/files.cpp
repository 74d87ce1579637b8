/*
 * Checks, reads and replaces whole files for the tool, turning failures into a reason or a
 * CommandError that carries it. The two checks return nullopt for success; the reader and the
 * writer call them first and wrap their reasons. They differ on links: the input check follows
 * them, while the replacement check looks at the entry itself. Replacing goes through a temporary
 * file in the target's directory, in a fixed order: write, flush, close, check again, rename,
 * flush the directory.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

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

// What a directory entry is, as lstat sees it, for a refusal.
std::string KindOfEntry(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

std::string Errno() { return std::strerror(errno); }

// ".NAME.XXXXXX" with six random letters and digits: hidden, and without the
// ending a collector reads (".prom").
std::string TemporaryName(const std::string& name) {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::mt19937_64 rng{std::random_device{}()};
    // The bounds are inclusive and sizeof counts the closing NUL: 63 - 2 gives 61, the index of
    // the last of the 62 characters.
    std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
    std::string out = "." + name + ".";
    for (int i = 0; i < 6; ++i) out += kChars[pick(rng)];
    return out;
}

}  // namespace

std::optional<std::string> CheckReplaceableFile(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;  // a new file; a missing directory shows when it is created
        return Errno();
    }
    if (S_ISREG(st.st_mode)) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return std::string("it is a directory");
    return "it is " + KindOfEntry(st.st_mode) + ", not a regular file";
}

void ReplaceFileAtomically(const std::string& path, std::string_view text) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    if (target.filename().empty()) throw CommandError(kExitUsage, "'" + path + "' names no file");
    auto failure = [&](const std::string& why) {
        return CommandError(kExitFile, "cannot write '" + path + "': " + why);
    };
    if (auto why = CheckReplaceableFile(path)) throw failure(*why + "; nothing was replaced");
    // A bare name such as "x.prom" has no parent path, so the temporary file goes to the current
    // directory. It must sit beside the target because rename cannot cross file systems.
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");

    // Exclusively, and never through a link someone left under that name.
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        tmp = (dir / TemporaryName(target.filename().string())).string();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) throw failure(Errno());
    }
    if (fd < 0) throw failure("no free temporary name beside it");
    // Callers pass Errno() as the argument, so the reason is taken before close and unlink can
    // change errno.
    auto fail = [&](const std::string& why) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw failure(why);
    };
    // write may take only part of the text, so done moves on by what was taken. Zero bytes counts
    // as a failure, since retrying could loop forever.
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(n < 0 ? Errno() : "nothing written");
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (::fsync(fd) != 0) fail(Errno());
    // Not through fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        const std::string why = Errno();
        ::unlink(tmp.c_str());
        throw failure(why);
    }
    // Something may have been put there while the file was written.
    if (auto why = CheckReplaceableFile(path)) {
        ::unlink(tmp.c_str());
        throw failure(*why + "; nothing was replaced");
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const std::string why = Errno();
        ::unlink(tmp.c_str());
        throw failure(why);
    }
    // The rename itself lasts once the directory is on the disk too.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new file is already in place, so a failure here is not reported.
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
}

std::optional<std::string> CheckInputFile(const std::string& path, uintmax_t maxSize) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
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
    // The stream gives no reason of its own, so errno is cleared first to tell a fresh error from
    // an old one.
    errno = 0;
    std::ifstream f(path, std::ios::binary);
    if (!f) throw fail(errno != 0 ? std::strerror(errno) : "cannot open it");
    // Read up to one byte past the cap: a file that grew since it was looked
    // at is refused instead of read without end.
    std::vector<uint8_t> data;
    try {
        char buf[65536];
        // The last chunk is usually short: read then fails but gcount is above zero, so its bytes
        // are kept, and the next read yields none and ends the loop. The cap is tested after each
        // chunk, so data can exceed it by at most one buffer before the throw.
        while (f.read(buf, sizeof buf) || f.gcount() > 0) {
            data.insert(data.end(), buf, buf + f.gcount());
            if (data.size() > maxSize) throw fail("it grew past the " + std::to_string(maxSize) + " bytes allowed");
        }
    } catch (const std::bad_alloc&) {
        throw fail("not enough memory");
    }
    // Reaching the end also sets the fail bit, so only bad() tells a read error from a normal end.
    if (f.bad()) throw fail("read error");
    return data;
}

}  // namespace qxctl

// POSIX backend: stdio text files, deleting and renaming without replacing,
// directories and the stand-in for the Windows directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errors.h"
#include "qxplat/os_backend.h"

namespace qx::plat::os {

namespace {

void SetErrno(int e) { SetLastError(posix::WinErrorFromErrno(e)); }

FILE* AsFile(void* f) { return static_cast<FILE*>(f); }

}  // namespace

void* FileOpen(const char* path, FileMode mode) {
    FILE* f = std::fopen(path, mode == FileMode::AppendText ? "a" : "r");
    if (f == nullptr) SetErrno(errno);
    return f;
}

void FileClose(void* f) { std::fclose(AsFile(f)); }

bool FileReadLine(void* f, char* buf, size_t size) {
    int n = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    return std::fgets(buf, n, AsFile(f)) != nullptr;
}

bool FileWrite(void* f, const char* data, size_t len) {
    if (len == 0) return true;
    if (std::fwrite(data, 1, len, AsFile(f)) == len) return true;
    SetErrno(errno);
    return false;
}

bool FileSeekEnd(void* f) {
    if (fseeko(AsFile(f), 0, SEEK_END) == 0) return true;
    SetErrno(errno);
    return false;
}

int64_t FileTell(void* f) {
    off_t pos = ftello(AsFile(f));
    if (pos < 0) SetErrno(errno);
    return pos < 0 ? -1 : static_cast<int64_t>(pos);
}

// Files only, as DeleteFile: a directory is not removed.
bool FileDelete(const char* path) {
    if (unlink(path) == 0) return true;
    SetErrno(errno);
    return false;
}

// rename() replaces an existing target, which the library must never do. The
// kernel's no-replace rename is atomic; where the kernel or the file system
// lacks it, a hard link claims the new name (link() never replaces) and the
// old name is then removed.
bool FileRenameNoReplace(const char* from, const char* to) {
#if defined(__linux__) && defined(SYS_renameat2)
    constexpr unsigned kRenameNoReplace = 1;  // RENAME_NOREPLACE
    if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, kRenameNoReplace) == 0) return true;
    if (errno != ENOSYS && errno != EINVAL) {
        SetErrno(errno);
        return false;
    }
#endif
    if (link(from, to) != 0) {
        SetErrno(errno);
        return false;
    }
    if (unlink(from) != 0) {
        int e = errno;
        unlink(to);
        SetErrno(e);
        return false;
    }
    return true;
}

bool DirectoryExists(const char* path) {
    struct stat st{};
    if (stat(path, &st) != 0) {
        SetErrno(errno);
        return false;
    }
    return S_ISDIR(st.st_mode);
}

// The stand-in for the Windows directory (where the library looks for its
// settings file and, by default, writes its log): $QUORIX_SYSTEM_DIR when set
// (set but empty: unreadable), else /var/lib/quorix, which like the Windows
// directory only the administrator may write. Where it does not exist the log
// stays off unless a settings file names a directory, so nothing is ever
// written into a shared system directory by default.
bool SystemDirectory(char* buf, size_t size) {
    const char* dir = std::getenv("QUORIX_SYSTEM_DIR");
    if (dir == nullptr) dir = "/var/lib/quorix";
    size_t len = std::strlen(dir);
    if (len == 0 || len >= size) return false;
    std::memcpy(buf, dir, len + 1);
    return true;
}

char PathSeparator() { return '/'; }

}  // namespace qx::plat::os

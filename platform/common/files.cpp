// Files and directories: the backend's stdio-like files, and the stand-in for
// the Windows directory with its test override.
#include <cstring>

#include "qxplat/os_backend.h"
#include "qxplat/platform.h"
#include "state.h"

namespace qx::plat {

using detail::S;

// A File* is the backend's file object itself; File stays incomplete.
File* FileOpen(const char* path, FileMode mode) {
    // Refused here with LastError set, so a null path never reaches the backend.
    if (path == nullptr) {
        os::SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    return static_cast<File*>(os::FileOpen(path, mode));
}

void FileClose(File* f) {
    if (f != nullptr) os::FileClose(f);
}

bool FileReadLine(File* f, char* buf, size_t size) {
    // Unlike FileOpen, these refusals leave LastError as it was.
    if (f == nullptr || buf == nullptr || size == 0) return false;
    return os::FileReadLine(f, buf, size);
}

bool FileWrite(File* f, const char* data, size_t len) {
    // Null data is accepted with a length of 0, so an empty write still goes to the backend.
    if (f == nullptr || (data == nullptr && len != 0)) return false;
    return os::FileWrite(f, data, len);
}

bool FileSeekEnd(File* f) { return f != nullptr && os::FileSeekEnd(f); }

int64_t FileTell(File* f) { return f != nullptr ? os::FileTell(f) : -1; }

bool FileExists(const char* path) {
    // Existence is tested by opening for reading, so a file that is there but cannot be opened
    // counts as absent.
    File* f = FileOpen(path, FileMode::ReadText);
    if (f == nullptr) return false;
    FileClose(f);
    return true;
}

bool FileDelete(const char* path) { return path != nullptr && os::FileDelete(path); }

bool FileRenameNoReplace(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) {
        os::SetLastError(kErrorInvalidParameter);
        return false;
    }
    return os::FileRenameNoReplace(from, to);
}

bool DirectoryExists(const char* path) { return path != nullptr && os::DirectoryExists(path); }

bool SystemDirectory(char* buf, size_t size) {
    if (buf == nullptr || size == 0) return false;
    {
        // Held through the copy, since SetSystemDirectory can replace the string from another
        // thread.
        std::lock_guard lock(S().envMu);
        if (const std::optional<std::string>& dir = S().systemDirectory) {
            // The terminator needs a byte too: a 10-character directory fails with size 10 and
            // fits with 11. An empty override fails the call instead of falling through to the
            // backend.
            if (dir->empty() || dir->size() >= size) return false;
            std::memcpy(buf, dir->c_str(), dir->size() + 1);
            return true;
        }
    }
    return os::SystemDirectory(buf, size);
}

char PathSeparator() { return os::PathSeparator(); }

}  // namespace qx::plat

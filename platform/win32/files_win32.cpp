// Win32 backend of the platform seam: text files, the Windows directory and
// the path conventions. Files go through the C runtime in text mode so that the
// settings and the log read and write CR LF as Windows tools expect.
#include "qxplat/os_backend.h"

#include <windows.h>

#include <climits>
#include <cstdio>

namespace qx::plat::os {

void* FileOpen(const char* path, FileMode mode) {
    if (path == nullptr) return nullptr;
    return std::fopen(path, mode == FileMode::ReadText ? "r" : "a");
}

void FileClose(void* f) {
    if (f != nullptr) std::fclose(static_cast<FILE*>(f));
}

bool FileReadLine(void* f, char* buf, size_t size) {
    if (f == nullptr || buf == nullptr || size == 0) return false;
    int n = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    return std::fgets(buf, n, static_cast<FILE*>(f)) != nullptr;
}

bool FileWrite(void* f, const char* data, size_t len) {
    if (f == nullptr) return false;
    if (len == 0) return true;
    return std::fwrite(data, 1, len, static_cast<FILE*>(f)) == len;
}

bool FileSeekEnd(void* f) {
    return f != nullptr && _fseeki64(static_cast<FILE*>(f), 0, SEEK_END) == 0;
}

int64_t FileTell(void* f) {
    if (f == nullptr) return -1;
    return static_cast<int64_t>(_ftelli64(static_cast<FILE*>(f)));
}

bool FileDelete(const char* path) { return path != nullptr && ::DeleteFileA(path) != FALSE; }

bool FileRenameNoReplace(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) return false;
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
    return ::MoveFileExA(from, to, 0) != FALSE;
}

bool DirectoryExists(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    DWORD attrs = ::GetFileAttributesA(path);
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool SystemDirectory(char* buf, size_t size) {
    if (buf == nullptr || size == 0) return false;
    buf[0] = '\0';
    // The Windows directory is read with the classic path limit, whatever the
    // caller's buffer, and refused rather than cut when it does not fit.
    char dir[MAX_PATH];
    UINT n = ::GetWindowsDirectoryA(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH || static_cast<size_t>(n) >= size) return false;
    for (UINT i = 0; i <= n; ++i) buf[i] = dir[i];
    return true;
}

char PathSeparator() { return '\\'; }

}  // namespace qx::plat::os

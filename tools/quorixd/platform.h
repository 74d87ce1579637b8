// What quorixd needs of the operating system, behind one small interface:
// stop requests, sockets, private files, the terminal. platform_posix.cpp
// implements it for Linux; a Windows build adds its own file beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quorixd::plat {

#ifdef _WIN32
using Socket = std::uintptr_t;
#else
using Socket = int;
#endif

// ---- Stop requests (SIGTERM/SIGINT; console control events on Windows) ----
// Called once, before any thread starts: the stop signals are then delivered
// to WaitForStop only, and a closed peer never kills the process.
void PrepareProcessSignals();
// Waits up to `timeoutMs` for a stop request; true once one came.
bool WaitForStop(int timeoutMs);

// ---- Sockets --------------------------------------------------------------
enum class Ready { Yes, Timeout, Error };
Ready WaitSocket(Socket s, bool forWrite, int timeoutMs);
// > 0: bytes moved; 0: the peer closed (Recv only); -1: would block; -2: error.
long Recv(Socket s, char* buf, std::size_t len);
long Send(Socket s, const char* buf, std::size_t len);
bool SetNonBlocking(Socket s);
// Small answers go out at once instead of waiting for the peer's ACK.
void SetNoDelay(Socket s);
// Sets how many connections the kernel holds for a listening socket until
// they are accepted.
void SetListenBacklog(Socket s, int backlog);
void ShutdownSocket(Socket s);
void CloseSocket(Socket s);
// Numeric address and port of the peer or of the local end.
void SocketAddress(Socket s, bool peer, std::string& ip, int& port);

// ---- Files ----------------------------------------------------------------
// Identity of a file as it is now, to notice that it was replaced or changed.
struct FileStamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> StampOf(const std::string& path);
// Empty when only the owner may read or write `path`; else why not.
std::string OwnerOnlyProblem(const std::string& path);
// Replaces `path` with `contents` so that a reader sees the old file or the
// new one, never a part: a private temporary file beside it, flushed to
// disk, renamed over it. The new file is readable and writable by its owner
// only. Empty on success, else what failed.
std::string WritePrivateFileAtomically(const std::string& path, const std::string& contents);
// Holds an exclusive lock on `path` (created, owner-only, when missing) for
// its lifetime, so that two writers of the same file take turns.
class FileLock {
public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool Held() const { return handle_ >= 0; }

private:
    long handle_ = -1;
};

// ---- Environment --------------------------------------------------------------
// Only before any thread starts.
void SetEnvironment(const char* name, const std::string* value);  // nullptr removes it

// ---- Time -----------------------------------------------------------------------
// Seconds since 1970 as "2024-05-01T12:00:00Z".
std::string IsoUtc(std::int64_t unixSeconds);

// ---- Terminal ---------------------------------------------------------------
bool StdinIsTerminal();
// Reads one line from the terminal with echo off, after writing `prompt`
// to standard error. False at the end of input.
bool ReadHiddenLine(const char* prompt, std::string& line);

}  // namespace quorixd::plat

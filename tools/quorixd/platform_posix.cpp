/*
 * Implements the platform layer on POSIX and Linux calls: stop signals, sockets, owner-only files,
 * the environment and the terminal. The signal functions depend on order: PrepareProcessSignals
 * blocks the stop signals before threads start, and WaitForStop then collects them. Waiting,
 * receiving and sending on a socket turn errno into a few result codes and try again when a signal
 * interrupts them. A private file is replaced through a temporary file and a rename, and writers
 * that hold a FileLock on an agreed path take turns.
 */
#include "platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>

namespace quorixd::plat {

namespace {
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}
}  // namespace

void PrepareProcessSignals() {
    // Threads started later inherit the mask: only sigtimedwait sees them.
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A client that goes away mid-response is a failed write, not an end.
    std::signal(SIGPIPE, SIG_IGN);
}

bool WaitForStop(int timeoutMs) {
    const sigset_t set = StopSignals();
    // 500 ms becomes 0 s and 500000000 ns; the split keeps tv_nsec below one second, as
    // sigtimedwait requires.
    timespec ts{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
    for (;;) {
        const int sig = sigtimedwait(&set, nullptr, &ts);
        if (sig == SIGTERM || sig == SIGINT) return true;
        // The handler of some other signal ended the wait, which is no timeout, so the wait is
        // started again. A real timeout sets EAGAIN and falls through to false.
        if (sig < 0 && errno == EINTR) continue;
        return false;
    }
}

Ready WaitSocket(Socket s, bool forWrite, int timeoutMs) {
    pollfd p{s, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeoutMs);
        if (n > 0) return Ready::Yes;  // also on hang-up or error: the next call tells
        if (n == 0) return Ready::Timeout;
        if (errno != EINTR) return Ready::Error;
    }
}

long Recv(Socket s, char* buf, std::size_t len) {
    for (;;) {
        const ssize_t n = ::recv(s, buf, len, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        // POSIX lets the two errno values differ, so both are tested. After -1 the caller can use
        // WaitSocket and try again; -2 stands for the remaining errors.
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
}

long Send(Socket s, const char* buf, std::size_t len) {
    for (;;) {
        const ssize_t n = ::send(s, buf, len, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
}

bool SetNonBlocking(Socket s) {
    const int flags = ::fcntl(s, F_GETFL, 0);
    return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

void SetNoDelay(Socket s) {
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SetListenBacklog(Socket s, int backlog) { ::listen(s, backlog); }

// Unlike CloseSocket, this ends the traffic but keeps the descriptor open, so its number cannot be
// given to another file while a thread still uses it.
void ShutdownSocket(Socket s) { ::shutdown(s, SHUT_RDWR); }
void CloseSocket(Socket s) { ::close(s); }

void SocketAddress(Socket s, bool peer, std::string& ip, int& port) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ip.clear();
    // An empty ip with port -1 is what the caller gets when the lookup fails or the family is
    // neither IPv4 nor IPv6.
    port = -1;
    const int rc = peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&a), &len)
                        : ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    if (rc != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

std::optional<FileStamp> StampOf(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    FileStamp f;
    f.device = st.st_dev;
    f.inode = st.st_ino;
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return f;
}

std::string OwnerOnlyProblem(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::string("cannot examine it: ") + std::strerror(errno);
    // 077 covers the group and other bits: 0640 & 077 is 040 and is reported, 0600 & 077 is 0 and
    // passes.
    if ((st.st_mode & 077) == 0) return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("its group or other users may use it (mode ") + mode +
           "); it must be readable by its owner only (chmod 600)";
}

std::string WritePrivateFileAtomically(const std::string& path, const std::string& contents) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // The temporary file sits in the target's directory because rename works only within one file
    // system. For "conf/users" the template is "conf/.users.XXXXXX", and mkstemp fills in the X's
    // in place, so tmpl then holds the real name.
    std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(tmpl.data());  // mode 0600
    if (fd < 0) return "cannot create a file in '" + dir.string() + "': " + std::strerror(errno);
    auto fail = [&](const char* what) {
        // Built before close and unlink, which may overwrite errno.
        const std::string why = std::string(what) + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(tmpl.c_str());
        return why;
    };
    if (::fchmod(fd, 0600) != 0) return fail("cannot set the file's mode");
    size_t at = 0;
    while (at < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + at, contents.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("cannot write the file");
        // write may take fewer bytes than asked; the loop goes on from the first byte not yet
        // written.
        at += static_cast<size_t>(n);
    }
    // Flushed before the rename, or a crash could leave the target's name on a file whose data
    // never reached the disk.
    if (::fsync(fd) != 0) return fail("cannot flush the file");
    if (::close(fd) != 0) {
        ::unlink(tmpl.c_str());
        return std::string("cannot close the file: ") + std::strerror(errno);
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        const std::string why = std::string("cannot replace the file: ") + std::strerror(errno);
        ::unlink(tmpl.c_str());
        return why;
    }
    // The rename itself must reach the disk too.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

FileLock::FileLock(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Blocks until the other holder lets go. The lock belongs to the open file description, so a
    // second FileLock on the same path waits even within this process.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            return;
        }
    }
    // Set only once the lock is held, so Held stays false when the open or the lock fails.
    handle_ = fd;
}

FileLock::~FileLock() {
    // Closing the descriptor releases the lock. The file itself stays, so that later writers lock
    // the same inode.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void SetEnvironment(const char* name, const std::string* value) {
    if (value != nullptr)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

std::string IsoUtc(std::int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

bool ReadHiddenLine(const char* prompt, std::string& line) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    termios old{};
    const bool haveTerm = ::tcgetattr(STDIN_FILENO, &old) == 0;
    if (haveTerm) {
        // Only the copy is changed; old goes back unaltered after the line is read. TCSAFLUSH also
        // discards input typed before the switch.
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const bool ok = static_cast<bool>(std::getline(std::cin, line));
    if (haveTerm) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // With echo off the user's Enter does not show, so the line is ended here.
    std::fputs("\n", stderr);
    return ok;
}

}  // namespace quorixd::plat

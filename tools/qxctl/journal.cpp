#include "journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qxjournal {

namespace {

// A record line is a few hundred bytes; a "line" far longer is not one, and
// is not read into memory whole.
constexpr size_t kMaxLine = 1u << 20;

std::string Errno() { return std::strerror(errno); }

Error Fail(const std::string& path, const std::string& why) { return Error("journal '" + path + "': " + why); }

std::string KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Opens an existing regular file, or creates it with `create`. A FIFO or a
// device is refused before it is opened (opening one can block or act), and
// again on what was opened.
int OpenRegular(const std::string& path, int flags, bool create, bool* created) {
    struct stat st{};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) throw Fail(path, Errno());
    if (exists && !S_ISREG(st.st_mode)) throw Fail(path, "it is " + KindOf(st.st_mode) + ", not a regular file");
    if (!exists && !create) throw Fail(path, "no such file");
    flags |= O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = -1;
    bool made = false;
    if (!exists) {
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
        made = fd >= 0;
        if (fd < 0 && errno != EEXIST) throw Fail(path, Errno());
    }
    if (fd < 0) fd = ::open(path.c_str(), flags);
    if (fd < 0) throw Fail(path, Errno());
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const std::string why = S_ISREG(st.st_mode) ? Errno() : "it is " + KindOf(st.st_mode) + ", not a regular file";
        ::close(fd);
        throw Fail(path, why);
    }
    if (created != nullptr) *created = made;
    return fd;
}

// A number from 0 to 0xFFFFFFFF under `key`.
std::optional<uint32_t> U32(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(it->get<uint64_t>());
}

}  // namespace

std::string FormatLine(const Record& r) {
    // Invalid UTF-8 in a text becomes U+FFFD: the line must stay JSON.
    auto dump = [](const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
    // The keys that place the line first, so that it reads as it sorts.
    return "{\"record\":" + dump(r.kind) + ",\"controller\":" + std::to_string(r.controller) +
           ",\"seqNum\":" + std::to_string(r.seqNum) + ",\"data\":" + dump(r.data) + "}\n";
}

std::optional<Record> ParseLine(std::string_view line, std::string* why) {
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        if (why) *why = "not a JSON object";
        return std::nullopt;
    }
    Record r;
    auto kind = j.find("record");
    if (kind == j.end() || !kind->is_string() || kind->get<std::string>().empty()) {
        if (why) *why = "no 'record'";
        return std::nullopt;
    }
    r.kind = kind->get<std::string>();
    for (auto [key, out] : {std::pair{"controller", &r.controller}, std::pair{"seqNum", &r.seqNum}}) {
        const std::optional<uint32_t> v = U32(j, key);
        if (!v) {
            if (why) *why = std::string("no '") + key + "' from 0 to 4294967295";
            return std::nullopt;
        }
        *out = *v;
    }
    auto data = j.find("data");
    if (data == j.end() || !data->is_object()) {
        if (why) *why = "no 'data' object";
        return std::nullopt;
    }
    r.data = *data;
    return r;
}

// ---- Reader ---------------------------------------------------------------------------

Reader::Reader(const std::string& path) : path_(path) { fd_ = OpenRegular(path, O_RDONLY, false, nullptr); }

Reader::~Reader() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<Record> Reader::Next() {
    for (;;) {
        const size_t end = buffer_.find('\n', used_);
        if (end != std::string::npos) {
            const std::string_view line(buffer_.data() + used_, end - used_);
            ++line_;
            std::string why;
            std::optional<Record> r = ParseLine(line, &why);
            if (!r) throw Fail(path_, "line " + std::to_string(line_) + " is not a journal record: " + why);
            offset_ += end + 1 - used_;
            used_ = end + 1;
            return r;
        }
        // Keep only the incomplete line, then read more of it.
        buffer_.erase(0, used_);
        used_ = 0;
        if (buffer_.size() > kMaxLine)
            throw Fail(path_, "line " + std::to_string(line_ + 1) + " is longer than " + std::to_string(kMaxLine) +
                                  " bytes: not a journal record");
        char chunk[65536];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Fail(path_, Errno());
        if (n == 0) return std::nullopt;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

// ---- Writer ---------------------------------------------------------------------------

std::unique_ptr<Writer> Writer::Open(const std::string& path) {
    std::unique_ptr<Writer> w(new Writer());
    w->path_ = path;
    w->fd_ = OpenRegular(path, O_RDWR | O_APPEND, true, &w->created_);
    if (::flock(w->fd_, LOCK_EX | LOCK_NB) != 0)
        throw Fail(path, errno == EWOULDBLOCK ? "another watcher is writing it" : Errno());
    if (w->created_) {
        // The new name lasts once its directory is on the disk.
        const std::filesystem::path p(path);
        const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
        const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            (void)::fsync(dfd);
            ::close(dfd);
        }
        return w;
    }
    Reader r(path);
    while (std::optional<Record> rec = r.Next()) w->last_[rec->controller] = rec->seqNum;
    w->size_ = r.Offset();
    if (r.Pending() != 0) {
        // What a write cut short left: never flushed as a whole line, so the
        // event it was is read from the controller again.
        if (::ftruncate(w->fd_, static_cast<off_t>(w->size_)) != 0 || ::fsync(w->fd_) != 0)
            throw Fail(path, "cannot remove the incomplete last line: " + Errno());
        w->removed_ = r.Pending();
    }
    return w;
}

Writer::~Writer() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
}

std::optional<uint32_t> Writer::Last(uint32_t controller) const {
    auto it = last_.find(controller);
    if (it == last_.end()) return std::nullopt;
    return it->second;
}

void Writer::Append(const Record& r) {
    const std::string line = FormatLine(r);
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string why = n < 0 ? Errno() : "nothing written";
            if (done != 0) (void)::ftruncate(fd_, static_cast<off_t>(size_));
            throw Fail(path_, why);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd_) != 0) {
        const std::string why = Errno();
        (void)::ftruncate(fd_, static_cast<off_t>(size_));
        throw Fail(path_, why);
    }
    size_ += line.size();
    last_[r.controller] = r.seqNum;
}

}  // namespace qxjournal

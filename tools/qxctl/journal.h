// An append-only journal of controller events, one JSON object per line, so
// that a watcher can be stopped at any moment (killed included) and started
// again without losing or repeating an event, and so that anything that
// replays events (a log shipper, a server sending them with their sequence
// numbers as ids) reads the same file with the same code.
//
// A line is
//
//   {"record": "event", "controller": 0, "seqNum": 17, "data": {...}}
//
// `record` says what the line is: "event" (one entry of the controller's
// event log; `data` holds its fields as the watcher shows them), "gap" (the
// numbers up to `seqNum` that the controller's log no longer held when they
// were read), "start" (the journal begins after `seqNum` for that
// controller). `seqNum` is the controller's sequence number the line brings
// the journal to: a journal resumes each controller after the `seqNum` of
// its last line. Numbers are per controller and wrap after 0xFFFFFFFF.
// Readers ignore keys they do not know, and lines of a `record` they do not
// know still give their position.
//
// Every line is written whole and flushed to the disk before the next one.
// Only the last line can therefore be incomplete (a write cut short by a
// kill or a crash): a writer opening the journal removes it, a reader leaves
// it for a later call, as the writer may still be writing it.
//
// No dependency beyond the standard library, POSIX and nlohmann::json.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qxjournal {

inline constexpr std::string_view kEvent = "event";
inline constexpr std::string_view kGap = "gap";
inline constexpr std::string_view kStart = "start";

struct Record {
    std::string kind;  // the line's "record"
    uint32_t controller = 0;
    uint32_t seqNum = 0;
    nlohmann::json data = nlohmann::json::object();
};

// A journal that cannot be opened, read or written; the message names the
// file and the reason.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether sequence number `a` comes after `b`, numbers wrapping after
// 0xFFFFFFFF (the nearer way round decides).
inline bool After(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// The record as one line, ending in '\n'.
std::string FormatLine(const Record& r);
// The record a line (without its '\n') holds, or nullopt with the reason.
std::optional<Record> ParseLine(std::string_view line, std::string* why = nullptr);

// Reads a journal from its start, one complete line at a time.
class Reader {
public:
    // Throws Error when `path` cannot be opened or is not a regular file.
    explicit Reader(const std::string& path);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The next record; nullopt at the end, where an incomplete last line is
    // left unread (call again to see it once it is complete). Throws Error
    // for a complete line that is not a record (naming its line number).
    std::optional<Record> Next();
    // Bytes up to the end of the last complete line returned.
    uint64_t Offset() const { return offset_; }
    // Bytes after that, read but not yet a complete line.
    uint64_t Pending() const { return buffer_.size() - used_; }

private:
    std::string path_;
    int fd_ = -1;
    std::string buffer_;
    size_t used_ = 0;
    uint64_t offset_ = 0;
    uint64_t line_ = 0;
};

// Appends to a journal. One writer at a time: the file is locked while a
// Writer holds it.
class Writer {
public:
    // Opens `path`, creating it when it does not exist, takes the lock, reads
    // every line and cuts off an incomplete last line. Throws Error when the
    // file is not a regular file, is locked by another writer, holds a line
    // that is not a record, or cannot be read or cut.
    static std::unique_ptr<Writer> Open(const std::string& path);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // The `seqNum` of the controller's last line, if it has one.
    std::optional<uint32_t> Last(uint32_t controller) const;
    // Bytes of an incomplete last line that Open removed (0: none).
    uint64_t Removed() const { return removed_; }
    bool Created() const { return created_; }

    // Writes the line and flushes it to the disk. Throws Error when that
    // fails; the file is then cut back to what it held before.
    void Append(const Record& r);

private:
    Writer() = default;
    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t removed_ = 0;
    bool created_ = false;
    std::map<uint32_t, uint32_t> last_;
};

}  // namespace qxjournal

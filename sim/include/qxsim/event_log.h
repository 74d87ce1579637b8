// The firmware's event log of one simulated controller: numbered entries
// kept up to a capacity (the oldest drop out), numbers wrapping after
// 0xFFFFFFFF. The event opcodes answer from it (src/fw/events.cpp); the
// layout of an entry is in quorix/quorix_records.h (QX_EVT_*).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qx::sim {

struct EventEntry {
    uint32_t seq = 0;
    uint32_t time = 0;      // seconds since 1970
    int8_t cls = 0;         // -2..4
    uint16_t locale = 1;    // one locale bit
    uint16_t code = 0;
    std::string text;       // cut to QX_EVT_LEN_TEXT - 1 characters
};

// The filter of a fetch or of the driver's mask: class at or above the word's
// class, locale bits in common (0xFFFF: every locale).
bool ClassLocaleAdmits(uint32_t classLocale, int8_t cls, uint16_t locale);
// Class -2, every locale.
inline constexpr uint32_t kAdmitAll = 0xFE00FFFFu;

// The simulated driver raising its event notification for a port: tells the
// installed listener (the simulated event source), if any. Never blocks on
// the library.
void NotifyDriverEvent(uint32_t port);

class EventLog {
public:
    static constexpr size_t kDefaultCapacity = 8192;

    // Empties the log; the next entry gets `firstSeq`.
    void Reset(uint32_t firstSeq, size_t capacity = kDefaultCapacity);
    void SetCapacity(size_t capacity);  // at least 1; drops the oldest beyond it
    size_t Capacity() const { return capacity_; }

    // Appends an entry (its seq is assigned) and returns its number.
    uint32_t Log(EventEntry e);
    // Drops every entry; numbering goes on.
    void Clear();
    // Passes over `n` numbers as if that many entries had been logged and had
    // dropped out again: the log is then empty, and the next entry gets the
    // number after them. For entries that were due while nobody could see
    // the log (a schedule that started before the system did).
    void Skip(uint64_t n);

    bool Empty() const { return entries_.empty(); }
    size_t Size() const { return entries_.size(); }
    // Newest number; with an empty log the number before the next one.
    uint32_t Newest() const { return next_ - 1; }
    uint32_t Oldest() const { return entries_.empty() ? next_ : entries_.front().seq; }
    uint32_t Next() const { return next_; }
    uint32_t Boot() const { return boot_; }
    uint32_t LastClear() const { return lastClear_; }
    std::optional<EventEntry> Find(uint32_t seq) const;
    // Whether an entry logged since Next() was `before` passes `classLocale`.
    bool AnyAdmittedSince(uint32_t before, uint32_t classLocale) const;
    // Entries from `first` on (in log order) that the filter admits, at most
    // `max`; nullopt when no entry with number `first` is kept.
    std::optional<std::vector<const EventEntry*>> From(uint32_t first, uint32_t classLocale, size_t max) const;

    // The 256-byte record of an entry and the 20-byte sequence information.
    static void Encode(const EventEntry& e, std::span<uint8_t> out);
    std::vector<uint8_t> SeqInfo() const;

private:
    std::deque<EventEntry> entries_;
    size_t capacity_ = kDefaultCapacity;
    uint32_t next_ = 1;
    uint32_t boot_ = 1;
    uint32_t lastClear_ = 0;
};

}  // namespace qx::sim

// The firmware's event log and the three event opcodes that answer from it:
// sequence information, the fetch from a number with a class/locale filter,
// and clearing.
#include <algorithm>

#include "fw_util.h"
#include "qxsim/event_log.h"

namespace qx::sim {

// The top byte of classLocale is a signed minimum class and the low 16 bits a locale mask; bits
// 16..23 are ignored. With 0xFF000002 the minimum is -1 and the mask 2, so class 0 with locale 3
// passes and locale 4 does not.
bool ClassLocaleAdmits(uint32_t classLocale, int8_t cls, uint16_t locale) {
    const auto wantClass = static_cast<int8_t>(classLocale >> 24);
    const uint16_t wantLocale = static_cast<uint16_t>(classLocale & 0xFFFFu);
    if (cls < wantClass) return false;
    // 0xFFFF also admits an event whose locale is 0, which the mask test alone would reject.
    return wantLocale == 0xFFFFu || (wantLocale & locale) != 0;
}

void EventLog::Reset(uint32_t firstSeq, size_t capacity) {
    entries_.clear();
    // At least one entry must fit: Log() reads entries_.back() after trimming.
    capacity_ = std::max<size_t>(capacity, 1);
    next_ = firstSeq;
    boot_ = firstSeq;
    lastClear_ = 0;
}

void EventLog::SetCapacity(size_t capacity) {
    capacity_ = std::max<size_t>(capacity, 1);
    while (entries_.size() > capacity_) entries_.pop_front();
}

uint32_t EventLog::Log(EventEntry e) {
    e.seq = next_++;
    if (e.text.size() >= QX_EVT_LEN_TEXT) e.text.resize(QX_EVT_LEN_TEXT - 1);
    entries_.push_back(std::move(e));
    while (entries_.size() > capacity_) entries_.pop_front();
    return entries_.back().seq;
}

void EventLog::Clear() {
    entries_.clear();
    lastClear_ = Newest();
}

// The kept entries have to go, because a gap in the numbers would break the index arithmetic in
// Find() and From().
void EventLog::Skip(uint64_t n) {
    if (n == 0) return;
    entries_.clear();
    next_ += static_cast<uint32_t>(n);  // numbers wrap
}

std::optional<EventEntry> EventLog::Find(uint32_t seq) const {
    if (entries_.empty()) return std::nullopt;
    // Numbers are consecutive (wrapping): the index is the distance from the oldest.
    const uint32_t idx = seq - entries_.front().seq;
    // A number older than the oldest wraps to a huge index and fails here too. Across the wrap,
    // oldest 0xFFFFFFFE and seq 1 give index 3.
    if (idx >= entries_.size()) return std::nullopt;
    return entries_[idx];
}

bool EventLog::AnyAdmittedSince(uint32_t before, uint32_t classLocale) const {
    // With next_ at 105 and before at 102, the last three entries (102..104) are checked; the
    // minimum covers entries already dropped.
    const size_t added = std::min<size_t>(next_ - before, entries_.size());
    for (size_t i = entries_.size() - added; i < entries_.size(); ++i)
        if (ClassLocaleAdmits(classLocale, entries_[i].cls, entries_[i].locale)) return true;
    return false;
}

// Returns nullopt when first is not held, but an empty list when it is held and nothing from there
// on passes the filter. Only admitted entries count towards max. The pointers refer into entries_,
// so use them before the log changes.
std::optional<std::vector<const EventEntry*>> EventLog::From(uint32_t first, uint32_t classLocale, size_t max) const {
    if (entries_.empty()) return std::nullopt;
    const uint32_t idx = first - entries_.front().seq;
    if (idx >= entries_.size()) return std::nullopt;
    std::vector<const EventEntry*> out;
    for (size_t i = idx; i < entries_.size() && out.size() < max; ++i)
        if (ClassLocaleAdmits(classLocale, entries_[i].cls, entries_[i].locale)) out.push_back(&entries_[i]);
    return out;
}

void EventLog::Encode(const EventEntry& e, std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), uint8_t{0});
    Put32(out, QX_EVT_OFF_SEQ, e.seq);
    Put32(out, QX_EVT_OFF_TIME, e.time);
    Put16(out, QX_EVT_OFF_CODE, e.code);
    Put16(out, QX_EVT_OFF_LOCALE, e.locale);
    Put8(out, QX_EVT_OFF_CLASS, static_cast<uint8_t>(e.cls));
    PutText(out, QX_EVT_OFF_TEXT, QX_EVT_LEN_TEXT, e.text);
}

std::vector<uint8_t> EventLog::SeqInfo() const {
    std::vector<uint8_t> r(QX_EVT_SEQ_INFO_SIZE, 0);
    Put32(r, QX_EVT_SI_OFF_NEWEST, Newest());
    Put32(r, QX_EVT_SI_OFF_OLDEST, Oldest());
    Put32(r, QX_EVT_SI_OFF_CLEAR, lastClear_);
    Put32(r, QX_EVT_SI_OFF_BOOT, boot_);
    return r;
}

namespace {

DcmdResult SeqInfo(DcmdCall& c) {
    if (c.data.size() < QX_EVT_SEQ_INFO_SIZE) return {kStatusInvalidParameter, 0};
    return AnswerRead(c, c.fw.Events().SeqInfo());
}

DcmdResult GetEvents(DcmdCall& c) {
    if (!c.FromController() || c.data.size() < QX_EVT_LIST_OFF_ENTRIES + QX_EVT_DET_SIZE)
        return {kStatusInvalidParameter, 0};
    // The size check above guarantees room for at least one entry.
    const size_t room = (c.data.size() - QX_EVT_LIST_OFF_ENTRIES) / QX_EVT_DET_SIZE;
    auto found = c.fw.Events().From(fw::MboxU32(c, 0), fw::MboxU32(c, 4), room);
    // Asking for the number just after the newest event ends here as well, while a filter that
    // admits nothing succeeds with a count of 0.
    if (!found) return {kStatusEventNotFound, 0};
    std::fill(c.data.begin(), c.data.end(), uint8_t{0});
    Put32(c.data, QX_EVT_LIST_OFF_COUNT, static_cast<uint32_t>(found->size()));
    for (size_t i = 0; i < found->size(); ++i)
        EventLog::Encode(*(*found)[i], c.data.subspan(QX_EVT_LIST_OFF_ENTRIES + i * QX_EVT_DET_SIZE, QX_EVT_DET_SIZE));
    // The length covers only the entries written, although the whole buffer was zeroed.
    return {kStatusOk, static_cast<uint32_t>(QX_EVT_LIST_OFF_ENTRIES + found->size() * QX_EVT_DET_SIZE)};
}

DcmdResult ClearEvents(DcmdCall& c) {
    c.fw.Events().Clear();
    return {kStatusOk, 0};
}

const DcmdRegistration kSeqInfo{QX_OP_EVT_SEQ_INFO, SeqInfo};
const DcmdRegistration kGetEvents{QX_OP_EVT_GET, GetEvents};
const DcmdRegistration kClear{QX_OP_EVT_CLEAR, ClearEvents};

}  // namespace
}  // namespace qx::sim

// events: reading a controller's event log, and watching events live through
// an event registration, optionally into a journal that a restarted watcher
// resumes.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <CLI/CLI.hpp>

#include "args.h"
#include "bytes.h"
#include "command_util.h"
#include "journal.h"

namespace qxctl {

namespace {

constexpr uint32_t kEntriesPerRead = 64;

struct EventRecord {
    uint32_t ctrl = 0;
    uint32_t seq = 0;
    uint32_t time = 0;
    int cls = 0;
    uint16_t locale = 0;
    uint16_t code = 0;
    std::string text;
};

// Copies the fields out of the raw bytes, so the record outlives the read buffer or the callback
// data it was decoded from.
EventRecord DecodeEntry(uint32_t ctrl, std::span<const uint8_t> e) {
    ByteReader r(e);
    EventRecord ev;
    ev.ctrl = ctrl;
    ev.seq = r.U32(QX_EVT_OFF_SEQ);
    ev.time = r.U32(QX_EVT_OFF_TIME);
    ev.code = r.U16(QX_EVT_OFF_CODE);
    ev.locale = r.U16(QX_EVT_OFF_LOCALE);
    // The class byte is signed: 0xFE must become -2 (debug), where plain widening to int would
    // give 254 and ClassName would answer "?".
    ev.cls = static_cast<int8_t>(r.U8(QX_EVT_OFF_CLASS));
    ev.text = r.Text(QX_EVT_OFF_TEXT, QX_EVT_LEN_TEXT);
    return ev;
}

const char* ClassName(int cls) {
    switch (cls) {
        case -2: return "debug";
        case -1: return "progress";
        case 0: return "info";
        case 1: return "warning";
        case 2: return "critical";
        case 3: return "fatal";
        case 4: return "dead";
        default: return "?";
    }
}

// An entry's time (seconds since 1970) in ISO 8601, UTC: "2025-12-24T08:00:00Z".
std::string IsoTime(uint32_t t) {
    const time_t v = static_cast<time_t>(t);
    struct tm tm{};
    char b[32];
    if (::gmtime_r(&v, &tm) == nullptr || std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return std::to_string(t);
    return b;
}

json EventJson(const EventRecord& e) {
    return {{"controller", e.ctrl},
            {"seqNum", e.seq},
            {"time", e.time},
            {"timeUtc", IsoTime(e.time)},
            {"class", {{"name", ClassName(e.cls)}, {"code", e.cls}}},
            {"locale", e.locale},
            {"code", e.code},
            {"description", e.text}};
}

// The width is a minimum, padded with zeros: Hex(0x2A, 4) gives 0x002A. With a width up to 8 the
// text takes at most 11 bytes including its terminator.
std::string Hex(uint32_t v, int width) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%0*X", width, v);
    return b;
}

std::vector<std::string> EventCells(const EventRecord& e) {
    return {std::to_string(e.seq), IsoTime(e.time), ClassName(e.cls), Hex(e.locale, 4), Hex(e.code, 4),
            e.text.empty() ? "-" : e.text};
}

uint32_t ClassLocale(int cls, uint16_t locale) { return QX_CLASS_LOCALE(cls, locale); }

// Numbers that were no longer in the controller's log when they were read.
struct Gone {
    uint32_t from = 0;
    uint32_t to = 0;
};

json GoneJson(const std::vector<Gone>& gone) {
    json list = json::array();
    for (const Gone& g : gone) list.push_back({{"fromSeqNum", g.from}, {"toSeqNum", g.to}});
    return list;
}

std::string GoneText(uint32_t ctrl, const Gone& g, uint32_t oldest) {
    const std::string which =
        g.from == g.to ? "event " + std::to_string(g.from) + " is" : "events " + std::to_string(g.from) + " to " +
                                                                       std::to_string(g.to) + " are";
    return CtrlLabel(ctrl) + ": " + which + " no longer in the controller's log (the oldest it keeps is " +
           std::to_string(oldest) + ")";
}

// One compact document: a line of JSON Lines.
std::string JsonLine(const json& doc) { return doc.dump(-1, ' ', false, json::error_handler_t::replace); }

// ---- Reading the log forward ---------------------------------------------------------

struct SeqInfo {
    uint32_t newest = 0;
    uint32_t oldest = 0;
};

uint32_t ReadSeqInfo(Session& s, uint32_t ctrl, SeqInfo& info) {
    std::vector<uint8_t> buf;
    const uint32_t st = s.Read(QX_EVENT_CMD_TYPE, QX_EVT_GET_SEQ_INFO, ctrl, buf, QX_EVT_SEQ_INFO_SIZE);
    if (st == QX_SUCCESS) {
        ByteReader r(buf);
        info.newest = r.U32(QX_EVT_SI_OFF_NEWEST);
        info.oldest = r.U32(QX_EVT_SI_OFF_OLDEST);
    }
    return st;
}

// What a forward read hands on, in number order: each entry the filter
// admits, and each run of numbers the log no longer holds (with the oldest
// number it keeps). `event` returns whether it took the entry (the read
// stops at one it did not take); `stop` is asked before each request and
// after each entry.
struct ReadHandlers {
    std::function<bool(const EventRecord&)> event;
    std::function<void(const Gone&, uint32_t oldest)> gone;
    std::function<bool()> stop = [] { return false; };
};

// Reads a controller's log from `next` up to `bound` (the newest number
// `info` holds when none is given) and moves `next` past what it handed on.
// Entries drop out of the log while it is read: a number below the oldest
// kept is handed on as gone, never stepped over in silence. Returns 0, or
// the status of the request that failed (`next` then stays where the read
// got to).
uint32_t ReadForward(Session& s, uint32_t ctrl, uint32_t classLocale, SeqInfo info, std::optional<uint32_t> bound,
                     uint32_t& next, const ReadHandlers& h) {
    using qxjournal::After;
    std::vector<uint8_t> buf;
    int missing = 0;
    for (int guard = 0; guard < (1 << 16); ++guard) {
        const uint32_t last = bound ? *bound : info.newest;
        if (h.stop() || After(next, last)) return QX_SUCCESS;
        if (After(info.oldest, next)) {
            const uint32_t to = After(info.oldest - 1, last) ? last : info.oldest - 1;
            h.gone({next, to}, info.oldest);
            next = to + 1;
            continue;
        }
        buf.assign(QX_EVT_LIST_OFF_ENTRIES + kEntriesPerRead * QX_EVT_DET_SIZE, 0);
        QX_CMD_PACKET p = Session::Packet(QX_EVENT_CMD_TYPE, QX_EVT_GET_EVENTS, ctrl, buf);
        p.ref.evt.seqNum = next;
        p.cmdParam.u32[0] = classLocale;
        const uint32_t st = s.Send(p);
        if (st == TVI_STAT_NOT_FOUND) {
            // Dropped out (or the log was cleared) since the numbers were
            // read: read them again and say what went.
            if (const uint32_t again = ReadSeqInfo(s, ctrl, info); again != QX_SUCCESS) return again;
            if (After(info.oldest, next)) continue;
            if (After(next, info.newest) || ++missing > 3) return After(next, info.newest) ? QX_SUCCESS : st;
            continue;
        }
        if (st != QX_SUCCESS) return st;
        ByteReader list(buf);
        const size_t n = list.EntriesThatFit(QX_EVT_LIST_OFF_ENTRIES, QX_EVT_DET_SIZE,
                                             list.U32(QX_EVT_LIST_OFF_COUNT), kEntriesPerRead);
        if (n == 0) {
            // No entry from `next` on passes the filter, up to a newest at
            // least the one read before.
            const uint32_t end = After(info.newest, last) ? last : info.newest;
            if (!After(next, end)) next = end + 1;
            return QX_SUCCESS;
        }
        for (size_t i = 0; i < n; ++i) {
            EventRecord e =
                DecodeEntry(ctrl, list.Field(QX_EVT_LIST_OFF_ENTRIES + i * QX_EVT_DET_SIZE, QX_EVT_DET_SIZE));
            if (After(next, e.seq)) break;  // never backwards
            if (After(e.seq, last)) {
                next = last + 1;
                return QX_SUCCESS;
            }
            if (!h.event(e)) return QX_SUCCESS;
            next = e.seq + 1;
            if (h.stop()) return QX_SUCCESS;
        }
    }
    return QX_SUCCESS;
}

// ---- events log ---------------------------------------------------------------------------

struct LogRequest {
    uint32_t ctrl = 0;
    std::optional<uint32_t> from;
    uint32_t newest = 20;
    int cls = -2;
    uint16_t locale = QX_LOCALE_ALL;
};

void CmdEventsLog(Context& c, const LogRequest& r) {
    SeqInfo info;
    Require(ReadSeqInfo(c.session, r.ctrl, info), CtrlLabel(r.ctrl) + ": event sequence information");
    const uint32_t kept = info.newest - info.oldest + 1;  // wraps like the numbers
    uint32_t next = r.from ? *r.from : (r.newest >= kept ? info.oldest : info.newest - r.newest + 1);
    const uint32_t limit = r.from ? 0xFFFFFFFFu : r.newest;
    const uint32_t newest = info.newest, oldest = info.oldest;

    std::vector<EventRecord> events;
    std::vector<std::pair<Gone, uint32_t>> gone;
    ReadHandlers h;
    h.event = [&](const EventRecord& e) {
        events.push_back(e);
        return true;
    };
    h.stop = [&] { return events.size() >= limit; };
    h.gone = [&](const Gone& g, uint32_t keptFrom) { gone.emplace_back(g, keptFrom); };
    Require(ReadForward(c.session, r.ctrl, ClassLocale(r.cls, r.locale), info, newest, next, h),
            CtrlLabel(r.ctrl) + ": events");

    // A reader resuming from a bookmark must learn that it lost entries.
    for (const auto& [g, keptFrom] : gone) c.io.err << "qxctl: " << GoneText(r.ctrl, g, keptFrom) << '\n';
    if (!gone.empty()) c.exitCode = kExitEventsGone;
    if (c.json) {
        json list = json::array();
        for (const EventRecord& e : events) list.push_back(EventJson(e));
        json j = {{"controller", r.ctrl}, {"newestSeqNum", newest}, {"oldestSeqNum", oldest}, {"events", list}};
        if (!gone.empty()) {
            std::vector<Gone> ranges;
            for (const auto& g : gone) ranges.push_back(g.first);
            j["gone"] = GoneJson(ranges);
        }
        PrintJson(c, j);
        return;
    }
    c.io.out << CtrlLabel(r.ctrl) << ", event log (newest " << newest << ", oldest " << oldest << ")\n";
    Table t({"Seq", "Time (UTC)", "Class", "Locale", "Code", "Description"});
    for (const EventRecord& e : events) t.Row(EventCells(e));
    t.Print(c.io.out, TextWidth(c));
}

// ---- events watch -----------------------------------------------------------------------
// The callback has no context argument: one watch per process.
struct WatchQueue {
    // Guards both deques: the callback adds to them while the watch loop takes from them.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<EventRecord> events;
    std::deque<std::pair<uint32_t, uint16_t>> failures;  // controller, status
};
WatchQueue& Queue() {
    static WatchQueue q;
    return q;
}

// Queues a copy of one event and leaves the printing to the watch loop. Offset 0 holds a status,
// offset 4 the controller, and offset 12 starts an entry in the layout that the log read returns.
// A non-zero status is queued as a failure and the entry is not decoded.
uint32_t WatchCallback(QX_AEN_EVENT* ev) {
    auto* b = reinterpret_cast<const uint8_t*>(ev);
    ByteReader r(std::span<const uint8_t>(b, QX_AEN_EVENT_SIZE));
    {
        std::lock_guard lock(Queue().mu);
        if (r.U16(0) != 0)
            Queue().failures.emplace_back(r.U32(4), r.U16(0));
        else
            Queue().events.push_back(DecodeEntry(r.U32(4), r.Field(12, QX_EVT_DET_SIZE)));
    }
    Queue().cv.notify_all();
    return 0;
}

struct WatchRequest {
    std::vector<uint32_t> ctrls;  // empty: every controller below 32
    int cls = -2;
    uint16_t locale = QX_LOCALE_ALL;
    std::optional<uint64_t> count;  // stop after this many events
    std::optional<std::string> journal;
};

// The event registration, removed when the watch ends however it ends.
class Registration {
public:
    explicit Registration(Session& s) : s_(s) {}
    ~Registration() { (void)Remove(); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    uint32_t Add(QX_REG_AEN_INPUT& in, QX_REG_AEN_OUTPUT& out) {
        QX_CMD_PACKET p = Session::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_REGISTER_AEN, 0,
                                          std::span<uint8_t>(reinterpret_cast<uint8_t*>(&out), sizeof out));
        p.cmdParam.ptr = &in;
        const uint32_t st = s_.Send(p);
        if (st == QX_SUCCESS) id_ = out.regId;
        return st;
    }
    // Removal is refused while a callback is being delivered: tried again
    // until the delivery in progress is done.
    uint32_t Remove() {
        if (!id_) return QX_SUCCESS;
        QX_CMD_PACKET u = Session::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_UNREGISTER_AEN, 0);
        u.cmdParam.u32[0] = *id_;
        uint32_t st = s_.Send(u);
        for (int i = 0; st == QX_ERR_REGISTRATION_NOT_FOUND && i < 200; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            st = s_.Send(u);
        }
        id_.reset();
        return st;
    }

private:
    Session& s_;
    std::optional<uint32_t> id_;
};

class Watch {
public:
    Watch(Context& c, const WatchRequest& w) : c_(c), w_(w), classLocale_(ClassLocale(w.cls, w.locale)) {}

    void Run();

private:
    bool Stopping() const { return StopSignals::Received() != 0 || (w_.count && shown_ >= *w_.count); }
    void OpenJournal();
    void Begin(uint32_t ctrl);
    void CatchUp(uint32_t ctrl);
    void Deliver(const EventRecord& e);
    bool Show(const EventRecord& e);
    void ShowGone(uint32_t ctrl, const Gone& g, uint32_t oldest);
    void ShowFailure(uint32_t ctrl, uint32_t status, const std::string& what);
    void Flush();
    void Append(const qxjournal::Record& r);

    Context& c_;
    const WatchRequest& w_;
    const uint32_t classLocale_;
    std::vector<uint32_t> ctrls_;
    std::map<uint32_t, uint32_t> next_;  // per controller: the next number to show
    std::unique_ptr<qxjournal::Writer> journal_;
    uint64_t shown_ = 0;
};

void Watch::Append(const qxjournal::Record& r) {
    try {
        journal_->Append(r);
    } catch (const qxjournal::Error& e) {
        throw CommandError(kExitFile, std::string("cannot write ") + e.what());
    }
}

void Watch::Flush() {
    c_.io.out.flush();
    if (!c_.io.out) throw CommandError(kExitFile, "cannot write to standard output");
}

// Journalled first, then shown: what the journal holds is what was seen.
// False when the watch is ending and the entry was not taken.
bool Watch::Show(const EventRecord& e) {
    if (Stopping()) return false;
    if (journal_) Append({std::string(qxjournal::kEvent), e.ctrl, e.seq, EventJson(e)});
    ++shown_;
    if (c_.json)
        c_.io.out << JsonLine(ResultDocument(c_.command, EventJson(e))) << '\n';  // one document per line
    else
        c_.io.out << IsoTime(e.time) << "  " << CtrlLabel(e.ctrl) << "  " << e.seq << "  " << ClassName(e.cls) << "  "
                  << Hex(e.code, 4) << "  " << e.text << '\n';
    Flush();
    return true;
}

void Watch::ShowGone(uint32_t ctrl, const Gone& g, uint32_t oldest) {
    const json data = {{"controller", ctrl}, {"gone", GoneJson({g})}, {"oldestSeqNum", oldest}};
    if (journal_) Append({std::string(qxjournal::kGap), ctrl, g.to, data});
    c_.io.err << "qxctl: " << GoneText(ctrl, g, oldest) << '\n';
    if (c_.json) {
        c_.io.out << JsonLine(ResultDocument(c_.command, data)) << '\n';
        Flush();
    }
}

void Watch::ShowFailure(uint32_t ctrl, uint32_t status, const std::string& what) {
    if (c_.json) {
        c_.io.out << JsonLine(ResultDocument(
                         c_.command, {{"controller", ctrl}, {"errors", {{"events", {{"status", StatusJson(status)}}}}}}))
                  << '\n';
        Flush();
    } else {
        c_.io.err << "qxctl: " << CtrlLabel(ctrl) << ": " << what << ": " << DescribeStatus(status) << '\n';
    }
}

void Watch::OpenJournal() {
    try {
        journal_ = qxjournal::Writer::Open(*w_.journal);
    } catch (const qxjournal::Error& e) {
        throw CommandError(kExitFile, std::string("cannot open ") + e.what());
    }
    if (journal_->Removed() != 0)
        c_.io.err << "qxctl: journal '" << Printable(*w_.journal) << "': removed an incomplete last line (" << journal_->Removed()
                  << " bytes) that an interrupted write left; its event is read again\n";
}

// Where the controller's events start: after the journal's last line for
// it, or with the next event the controller logs (noted in the journal, so
// that a watcher stopped before the first event still resumes there).
void Watch::Begin(uint32_t ctrl) {
    SeqInfo info;
    Require(ReadSeqInfo(c_.session, ctrl, info), CtrlLabel(ctrl) + ": event sequence information");
    const std::optional<uint32_t> last = journal_ ? journal_->Last(ctrl) : std::nullopt;
    if (!last) {
        next_[ctrl] = info.newest + 1;
        if (journal_)
            Append({std::string(qxjournal::kStart), ctrl, info.newest,
                    {{"controller", ctrl}, {"newestSeqNum", info.newest}}});
        return;
    }
    if (qxjournal::After(*last, info.newest))
        throw CommandError(kExitFile, "journal '" + *w_.journal + "': " + CtrlLabel(ctrl) + " is journalled up to event " +
                                          std::to_string(*last) + ", but the controller's log ends at " +
                                          std::to_string(info.newest) +
                                          ": the journal was written from another event log; give a new journal file");
    next_[ctrl] = *last + 1;
}

// Shows everything from the controller's next number up to its newest
// entry: the entries a restart or the library's delivery passed over, and
// the numbers that went from the log before they could be read.
void Watch::CatchUp(uint32_t ctrl) {
    if (Stopping()) return;
    SeqInfo info;
    uint32_t st = ReadSeqInfo(c_.session, ctrl, info);
    if (st == QX_SUCCESS) {
        ReadHandlers h;
        h.event = [&](const EventRecord& e) { return Show(e); };
        h.gone = [&](const Gone& g, uint32_t oldest) { ShowGone(ctrl, g, oldest); };
        h.stop = [&] { return Stopping(); };
        st = ReadForward(c_.session, ctrl, classLocale_, info, std::nullopt, next_[ctrl], h);
    }
    // Nothing is lost by a failed read: the next one starts where this stopped.
    if (st != QX_SUCCESS) ShowFailure(ctrl, st, "events could not be read");
}

void Watch::Deliver(const EventRecord& e) {
    auto it = next_.find(e.ctrl);
    if (it == next_.end()) return;
    if (qxjournal::After(it->second, e.seq)) return;  // shown already
    if (e.seq == it->second) {
        if (Show(e)) it->second = e.seq + 1;
        return;
    }
    // Numbers passed over (filtered out, skipped by the library, or gone
    // from the log) are read from the log, this entry with them; it is never
    // shown ahead of them.
    CatchUp(e.ctrl);
}

void Watch::Run() {
    ctrls_ = w_.ctrls;
    if (ctrls_.empty())
        for (uint32_t id : c_.session.Controllers())
            if (id < QX_MAX_HBA_COUNT) ctrls_.push_back(id);
    if (ctrls_.empty() || ctrls_.size() > QX_AEN_MAX_REGISTRATIONS)
        throw CommandError(kExitUsage, "events watch: no controller to watch");
    if (StopSignals::Received() != 0) return;

    if (w_.journal) OpenJournal();
    for (uint32_t id : ctrls_) Begin(id);
    if (journal_)
        for (uint32_t id : ctrls_) CatchUp(id);
    if (Stopping()) return;

    // From the next number on; a backlog the library would refuse to
    // deliver at once (more than 512) is read here after the registration.
    QX_REG_AEN_INPUT in{};
    for (uint32_t id : ctrls_) {
        SeqInfo info;
        Require(ReadSeqInfo(c_.session, id, info), CtrlLabel(id) + ": event sequence information");
        QX_REG_AEN_INFO& e = in.regAenInfo[in.count++];
        e.ctrlId = id;
        e.classLocale = classLocale_;
        e.evtSeqNum = info.newest - next_[id] + 1 > 256 ? info.newest + 1 : next_[id];
    }
    in.pfnAenCallback = WatchCallback;
    {
        std::lock_guard lock(Queue().mu);
        Queue().events.clear();
        Queue().failures.clear();
    }
    c_.io.err << "qxctl: registering for events (the library takes five seconds)\n" << std::flush;
    Registration reg(c_.session);
    QX_REG_AEN_OUTPUT out{};
    uint32_t st = QX_SUCCESS;
    {
        // The library holds the registration for five seconds; meanwhile a
        // second thread reads the log, so that a small log does not drop
        // entries before they are seen. This thread waits in the library
        // and touches nothing of the watch until the reader is done.
        std::atomic<bool> registered{false};
        std::exception_ptr failure;
        std::thread reader([&] {
            try {
                while (!registered.load() && !Stopping()) {
                    for (uint32_t id : ctrls_) CatchUp(id);
                    for (int i = 0; i < 4 && !registered.load(); ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            } catch (...) {
                failure = std::current_exception();
            }
        });
        st = reg.Add(in, out);
        registered.store(true);
        reader.join();
        if (failure) std::rethrow_exception(failure);
    }
    Require(st, "event registration");
    c_.io.err << "qxctl: watching";
    for (uint32_t i = 0; i < out.regCtrlCount && i < QX_AEN_MAX_REGISTRATIONS; ++i)
        c_.io.err << (i ? ", " : " ") << CtrlLabel(out.ctrlId[i]);
    c_.io.err << " (Ctrl-C ends)\n" << std::flush;

    for (uint32_t id : ctrls_) CatchUp(id);
    // Now and then the log is read too: the library can pass over entries
    // without a word (more than it fetches at once), and the journal must not.
    constexpr auto kReread = std::chrono::seconds(5);
    auto reread = std::chrono::steady_clock::now() + kReread;
    while (!Stopping()) {
        std::deque<EventRecord> events;
        std::deque<std::pair<uint32_t, uint16_t>> failures;
        {
            std::unique_lock lock(Queue().mu);
            Queue().cv.wait_for(lock, std::chrono::milliseconds(100),
                                [] { return !Queue().events.empty() || !Queue().failures.empty(); });
            events.swap(Queue().events);
            failures.swap(Queue().failures);
        }
        for (const auto& [ctrl, status] : failures) {
            ShowFailure(ctrl, status, "events could not be read");
            CatchUp(ctrl);
        }
        for (const EventRecord& e : events) {
            if (Stopping()) break;
            Deliver(e);
        }
        if (std::chrono::steady_clock::now() >= reread) {
            for (uint32_t id : ctrls_) CatchUp(id);
            reread = std::chrono::steady_clock::now() + kReread;
        }
    }
    Require(reg.Remove(), "event unregistration");
}

void CmdEventsWatch(Context& c, const WatchRequest& w) { Watch(c, w).Run(); }

}  // namespace

void AddEventsCommands(CLI::App& app, Action& action) {
    auto* events = app.add_subcommand("events", "Controller event log and live events");
    events->require_subcommand(1);

    auto* log = events->add_subcommand("log", "Read a controller's event log");
    auto lr = std::make_shared<LogRequest>();
    AddNumber(log, "ctrl", lr->ctrl, "Controller number")->required();
    auto* from = AddNumber(log, "--from", lr->from, "First sequence number (default: the newest N)");
    auto* newest = AddNumber(log, "--newest", lr->newest, "How many of the newest entries (default 20)");
    from->excludes(newest);
    AddNumber(log, "--class", lr->cls, "Lowest class, -2 (debug) to 4", -2, 4);
    AddNumber(log, "--locale", lr->locale, "Locale mask (default 0xFFFF, every locale)");
    log->callback([&action, lr] { action = [lr](Context& c) { CmdEventsLog(c, *lr); }; });

    auto* watch = events->add_subcommand("watch", "Print events as they arrive until Ctrl-C");
    auto wr = std::make_shared<WatchRequest>();
    AddNumber(watch, "ctrl", wr->ctrls, "Controller numbers (default: all)");
    AddNumber(watch, "--class", wr->cls, "Lowest class, -2 (debug) to 4", -2, 4);
    AddNumber(watch, "--locale", wr->locale, "Locale mask (default 0xFFFF, every locale)");
    AddNumber(watch, "--count", wr->count, "Stop after this many events", 1);
    watch->add_option("--journal", wr->journal,
                      "Append each event to FILE as a JSON line, and resume after its last one")
        ->type_name("FILE");
    watch->callback([&action, wr] {
        std::set<uint32_t> seen;
        for (uint32_t id : wr->ctrls)
            if (!seen.insert(id).second)
                throw CLI::ValidationError("ctrl", "controller " + std::to_string(id) + " is named twice");
        // Caught from the start of the process on, so that a signal during
        // the initialise or the registration still ends the watch in order.
        StopSignals::Keep();
        action = [wr](Context& c) { CmdEventsWatch(c, *wr); };
    });
}

}  // namespace qxctl

// events: reading a controller's event log, and watching events live through
// an event registration.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <CLI/CLI.hpp>

#include "bytes.h"
#include "args.h"
#include "command_util.h"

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

EventRecord DecodeEntry(uint32_t ctrl, std::span<const uint8_t> e) {
    ByteReader r(e);
    EventRecord ev;
    ev.ctrl = ctrl;
    ev.seq = r.U32(QX_EVT_OFF_SEQ);
    ev.time = r.U32(QX_EVT_OFF_TIME);
    ev.code = r.U16(QX_EVT_OFF_CODE);
    ev.locale = r.U16(QX_EVT_OFF_LOCALE);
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

json EventJson(const EventRecord& e) {
    return {{"controller", e.ctrl}, {"seqNum", e.seq},     {"time", e.time},
            {"class", {{"name", ClassName(e.cls)}, {"code", e.cls}}}, {"locale", e.locale}, {"code", e.code},
            {"description", e.text}};
}

std::string Hex(uint32_t v, int width) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%0*X", width, v);
    return b;
}

std::vector<std::string> EventCells(const EventRecord& e) {
    return {std::to_string(e.seq), std::to_string(e.time), ClassName(e.cls), Hex(e.locale, 4), Hex(e.code, 4),
            e.text.empty() ? "-" : e.text};
}

uint32_t ClassLocale(int cls, uint16_t locale) { return QX_CLASS_LOCALE(cls, locale); }

struct LogRequest {
    uint32_t ctrl = 0;
    std::optional<uint32_t> from;
    uint32_t newest = 20;
    int cls = -2;
    uint16_t locale = QX_LOCALE_ALL;
};

void CmdEventsLog(Context& c, const LogRequest& r) {
    const std::vector<uint8_t> seqInfo = ReadRequired(c.session, QX_EVENT_CMD_TYPE, QX_EVT_GET_SEQ_INFO, r.ctrl,
                                                      QX_EVT_SEQ_INFO_SIZE, "event sequence information");
    ByteReader seq(seqInfo);
    const uint32_t newest = seq.U32(QX_EVT_SI_OFF_NEWEST);
    const uint32_t oldest = seq.U32(QX_EVT_SI_OFF_OLDEST);
    const uint32_t kept = newest - oldest + 1;  // wraps like the numbers
    uint32_t first = r.from ? *r.from : (r.newest >= kept ? oldest : newest - r.newest + 1);
    // Entries from `first` to the newest, in reads of kEntriesPerRead.
    std::vector<EventRecord> events;
    std::vector<uint8_t> buf;
    const uint32_t limit = r.from ? 0xFFFFFFFFu : r.newest;
    for (int guard = 0; guard < 1 << 16 && events.size() < limit; ++guard) {
        if (static_cast<int32_t>(first - newest) > 0) break;  // past the newest
        buf.assign(QX_EVT_LIST_OFF_ENTRIES + kEntriesPerRead * QX_EVT_DET_SIZE, 0);
        QX_CMD_PACKET p = Session::Packet(QX_EVENT_CMD_TYPE, QX_EVT_GET_EVENTS, r.ctrl, buf);
        p.ref.evt.seqNum = first;
        p.cmdParam.u32[0] = ClassLocale(r.cls, r.locale);
        const uint32_t st = c.session.Send(p);
        if (st == TVI_STAT_NOT_FOUND) {
            // Dropped out of the log since the sequence information was read:
            // go on from the oldest one kept, or stop when nothing is left.
            if (first == oldest || r.from) break;
            first = oldest;
            continue;
        }
        Require(st, CtrlLabel(r.ctrl) + ": events");
        ByteReader list(buf);
        const size_t n =
            list.EntriesThatFit(QX_EVT_LIST_OFF_ENTRIES, QX_EVT_DET_SIZE, list.U32(QX_EVT_LIST_OFF_COUNT), kEntriesPerRead);
        if (n == 0) break;
        uint32_t last = first - 1;
        for (size_t i = 0; i < n && events.size() < limit; ++i) {
            EventRecord e = DecodeEntry(r.ctrl, list.Field(QX_EVT_LIST_OFF_ENTRIES + i * QX_EVT_DET_SIZE, QX_EVT_DET_SIZE));
            if (static_cast<int32_t>(e.seq - last) <= 0) break;  // never backwards
            last = e.seq;
            events.push_back(std::move(e));
        }
        if (last == first - 1 || last == newest) break;
        first = last + 1;
    }
    if (c.json) {
        json list = json::array();
        for (const EventRecord& e : events) list.push_back(EventJson(e));
        PrintJson(c, {{"controller", r.ctrl}, {"newestSeqNum", newest}, {"oldestSeqNum", oldest}, {"events", list}});
        return;
    }
    c.io.out << CtrlLabel(r.ctrl) << ", event log (newest " << newest << ", oldest " << oldest << ")\n";
    Table t({"Seq", "Time", "Class", "Locale", "Code", "Description"});
    for (const EventRecord& e : events) t.Row(EventCells(e));
    t.Print(c.io.out);
}

// ---- Watching ------------------------------------------------------------------------
// The callback has no context argument: one watch per process.
struct WatchQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<EventRecord> events;
    std::deque<std::pair<uint32_t, uint16_t>> failures;  // controller, status
};
WatchQueue& Queue() {
    static WatchQueue q;
    return q;
}
std::atomic<bool> g_interrupted{false};
extern "C" void OnInterrupt(int) { g_interrupted.store(true); }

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
    std::optional<uint32_t> count;  // stop after this many events
};

void CmdEventsWatch(Context& c, const WatchRequest& w) {
    std::vector<uint32_t> ctrls = w.ctrls;
    if (ctrls.empty())
        for (uint32_t id : c.session.Controllers())
            if (id < QX_MAX_HBA_COUNT) ctrls.push_back(id);
    if (ctrls.empty() || ctrls.size() > QX_AEN_MAX_REGISTRATIONS)
        throw CommandError(kExitUsage, "events watch: no controller to watch");

    QX_REG_AEN_INPUT in{};
    for (uint32_t id : ctrls) {
        std::vector<uint8_t> seq;
        Require(c.session.Read(QX_EVENT_CMD_TYPE, QX_EVT_GET_SEQ_INFO, id, seq, QX_EVT_SEQ_INFO_SIZE),
                CtrlLabel(id) + ": event sequence information");
        QX_REG_AEN_INFO& e = in.regAenInfo[in.count++];
        e.ctrlId = id;
        e.classLocale = ClassLocale(w.cls, w.locale);
        e.evtSeqNum = ByteReader(seq).U32(QX_EVT_SI_OFF_NEWEST) + 1;  // what is logged from now on
    }
    in.pfnAenCallback = WatchCallback;
    QX_REG_AEN_OUTPUT out{};
    QX_CMD_PACKET p = Session::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_REGISTER_AEN, 0,
                                      std::span<uint8_t>(reinterpret_cast<uint8_t*>(&out), sizeof out));
    p.cmdParam.ptr = &in;
    Require(c.session.Send(p), "event registration");
    if (!c.json) {
        c.io.out << "Watching";
        for (uint32_t i = 0; i < out.regCtrlCount && i < QX_AEN_MAX_REGISTRATIONS; ++i)
            c.io.out << (i ? ", " : " ") << CtrlLabel(out.ctrlId[i]);
        c.io.out << " (Ctrl-C ends)\n";
        c.io.out.flush();
    }

    g_interrupted.store(false);
    auto previous = std::signal(SIGINT, OnInterrupt);
    uint64_t shown = 0;
    while (!g_interrupted.load() && (!w.count || shown < *w.count)) {
        std::unique_lock lock(Queue().mu);
        Queue().cv.wait_for(lock, std::chrono::milliseconds(100),
                            [] { return !Queue().events.empty() || !Queue().failures.empty(); });
        while (!Queue().failures.empty()) {
            auto [ctrl, status] = Queue().failures.front();
            Queue().failures.pop_front();
            if (c.json)
                c.io.out << ResultDocument(c.command, {{"controller", ctrl},
                                                       {"errors", {{"events", {{"status", StatusJson(status)}}}}}})
                                .dump()
                         << '\n';
            else
                c.io.err << "qxctl: " << CtrlLabel(ctrl) << ": events could not be read: " << DescribeStatus(status) << '\n';
        }
        while (!Queue().events.empty() && (!w.count || shown < *w.count)) {
            EventRecord e = std::move(Queue().events.front());
            Queue().events.pop_front();
            ++shown;
            if (c.json) {
                c.io.out << ResultDocument(c.command, EventJson(e)).dump() << '\n';  // one document per line
            } else {
                c.io.out << CtrlLabel(e.ctrl) << "  " << e.seq << "  " << ClassName(e.cls) << "  " << Hex(e.code, 4)
                         << "  " << e.text << '\n';
            }
        }
        c.io.out.flush();
    }
    std::signal(SIGINT, previous);

    // Removal is refused while a callback is being delivered: try again
    // until the delivery in progress is done.
    QX_CMD_PACKET u = Session::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_UNREGISTER_AEN, 0);
    u.cmdParam.u32[0] = out.regId;
    uint32_t st = c.session.Send(u);
    for (int i = 0; st == QX_ERR_REGISTRATION_NOT_FOUND && i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        st = c.session.Send(u);
    }
    Require(st, "event unregistration");
}

}  // namespace

void AddEventsCommands(CLI::App& app, Action& action) {
    auto* events = app.add_subcommand("events", "Controller event log and live events");
    events->require_subcommand(1);

    auto* log = events->add_subcommand("log", "Read a controller's event log");
    auto lr = std::make_shared<LogRequest>();
    AddNumber(log, "ctrl", lr->ctrl, "Controller number")->required();
    AddNumber(log, "--from", lr->from, "First sequence number (default: the newest N)");
    AddNumber(log, "--newest", lr->newest, "How many of the newest entries (default 20)");
    AddNumber(log, "--class", lr->cls, "Lowest class, -2 (debug) to 4", -2, 4);
    AddNumber(log, "--locale", lr->locale, "Locale mask (default 0xFFFF, every locale)");
    log->callback([&action, lr] { action = [lr](Context& c) { CmdEventsLog(c, *lr); }; });

    auto* watch = events->add_subcommand("watch", "Print events as they arrive until Ctrl-C");
    auto wr = std::make_shared<WatchRequest>();
    AddNumber(watch, "ctrl", wr->ctrls, "Controller numbers (default: all)");
    AddNumber(watch, "--class", wr->cls, "Lowest class, -2 (debug) to 4", -2, 4);
    AddNumber(watch, "--locale", wr->locale, "Locale mask (default 0xFFFF, every locale)");
    AddNumber(watch, "--count", wr->count, "Stop after this many events");
    watch->callback([&action, wr] { action = [wr](Context& c) { CmdEventsWatch(c, *wr); }; });
}

}  // namespace qxctl

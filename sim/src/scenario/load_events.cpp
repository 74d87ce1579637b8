// A port's "events" section: the firmware's event log as the scenario
// starts it (first number, capacity, entries) and an event logged at a
// steady rate while the system runs, so that a watcher sees live events;
// with a start on the wall clock, every program loading the scenario sees
// the same log at the same moment.
#include "loader.h"

namespace qx::sim::loader {

namespace {

constexpr uint64_t kMaxCapacity = 1u << 20;
constexpr uint64_t kMaxPreload = 1u << 16;
constexpr uint64_t kMaxEveryMs = 3600u * 1000u;
// A schedule's start, in milliseconds since 1970: before 2200, well inside
// the range of the system clock's nanoseconds.
constexpr uint64_t kMaxStartMs = 7258118399999u;

// The fields of one entry; its number is the log's to give.
EventEntry ReadEntry(Obj& o) {
    EventEntry e;
    if (const json* c = o.Get("class")) {
        if (!c->is_number_integer() || c->get<int64_t>() < -2 || c->get<int64_t>() > 4)
            Fail(o.Sub("class"), "expected a class from -2 to 4");
        e.cls = static_cast<int8_t>(c->get<int64_t>());
    }
    e.locale = static_cast<uint16_t>(o.UInt("locale", 0xFFFF, 1));
    e.code = static_cast<uint16_t>(o.UInt("code", 0xFFFF, 0));
    e.time = static_cast<uint32_t>(o.UInt("time", UINT32_MAX, 0));
    e.text = o.Str("description", "", QX_EVT_LEN_TEXT - 1);
    return e;
}

}  // namespace

void ReadEvents(Obj& ev, PortPlan& plan) {
    const uint32_t first = static_cast<uint32_t>(ev.UInt("firstSeq", UINT32_MAX, 1));
    const size_t capacity = static_cast<size_t>(ev.UInt("capacity", kMaxCapacity, EventLog::kDefaultCapacity));
    if (capacity == 0) Fail(ev.Sub("capacity"), "expected at least 1");
    std::vector<EventEntry> log;
    if (const json* l = ev.Get("log"); l && l->is_array() && l->size() > kMaxPreload)
        Fail(ev.Sub("log"), "more than " + std::to_string(kMaxPreload) + " entries");
    EachOf(ev, "log", [&](const json& e, const std::string& p) {
        Obj o(e, p);
        log.push_back(ReadEntry(o));
        o.Done();
    });
    std::optional<EventSchedule> rate;
    if (const json* r = ev.Get("rate")) {
        Obj o(*r, ev.Sub("rate"));
        EventSchedule s;
        const uint64_t every = o.NeedUInt("everyMs", kMaxEveryMs);
        if (every == 0) Fail(o.Sub("everyMs"), "expected at least 1");
        s.every = std::chrono::milliseconds(every);
        if (o.Get("startMs"))
            s.start = std::chrono::system_clock::time_point(
                std::chrono::milliseconds(o.NeedUInt("startMs", kMaxStartMs)));
        if (o.Get("count")) {
            s.count = o.NeedUInt("count", UINT32_MAX);
            if (*s.count == 0) Fail(o.Sub("count"), "expected at least 1");
        }
        s.entry = ReadEntry(o);
        o.Done();
        rate = std::move(s);
    }
    plan.edits.push_back([first, capacity, log, rate](Controller& c) {
        EventLog& events = c.Firmware().Events();
        events.Reset(first, capacity);
        for (const EventEntry& e : log) events.Log(e);
        if (rate) c.GenerateEvents(*rate);
    });
}

}  // namespace qx::sim::loader

// The scenario's events section: the log a controller starts with, and
// events logged at a steady rate.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qxsim/scenario.h"
#include "qxsim/system.h"

namespace {

using namespace std::chrono_literals;

// Each test loads a small JSON scenario with one port into a fresh simulated system, then checks
// either the event log it produced or the error text. OnePort splices the events text in as raw
// JSON, so a caller must pass a complete JSON value. The log is reached only through Edit on the
// port's controller, so loading has to succeed first.
std::string OnePort(const std::string& events) {
    return R"({"ports": [{"port": 0, "class": "hardware", "events": )" + events + "}]}";
}

TEST(EventsScenario, PreloadsTheLogFromItsFirstNumber) {
    qx::sim::System sys;
    std::string err;
    // The first number is the largest 32-bit value, so the three entries are numbered 0xFFFFFFFF,
    // 0 and 1. With a capacity of 2, only 0 and 1 remain.
    ASSERT_TRUE(qx::sim::LoadScenarioText(sys, OnePort(R"({"firstSeq": 4294967295, "capacity": 2, "log": [
        {"class": 2, "locale": 4, "code": 7, "time": 99, "description": "first"},
        {"class": -2, "description": "second"},
        {"class": 4, "locale": 8, "description": "third"}]})"), "t.json", &err)) << err;
    qx::sim::EventLog log;
    sys.At(0)->Edit([&](qx::sim::FirmwareState& fw) { log = fw.Events(); });
    EXPECT_EQ(log.Size(), 2u);          // the capacity drops the oldest
    EXPECT_EQ(log.Oldest(), 0u);        // 0xFFFFFFFF dropped, numbers wrapped
    EXPECT_EQ(log.Newest(), 1u);
    ASSERT_TRUE(log.Find(1).has_value());
    EXPECT_EQ(log.Find(1)->text, "third");
    EXPECT_EQ(log.Find(1)->cls, 4);
    EXPECT_FALSE(log.Find(0xFFFFFFFFu).has_value());
    // The encoded entry at this firmware's offsets.
    std::vector<uint8_t> rec(QX_EVT_DET_SIZE);
    qx::sim::EventLog::Encode(*log.Find(0), rec);
    EXPECT_EQ(qx::sim::Get32(rec, 0), 0u);
    // The class is stored as a signed byte: 0x100 - 2 = 0xFE.
    EXPECT_EQ(rec[12], 0xFE);  // class -2
    // Building the string from a pointer stops at the first zero byte, so this also needs the text
    // to end inside the record.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rec[16])), "second");
}

TEST(EventsScenario, LogsAtASteadyRateUntilTheControllerGoes) {
    qx::sim::System sys;
    std::string err;
    ASSERT_TRUE(qx::sim::LoadScenarioText(
        sys, OnePort(R"({"rate": {"everyMs": 5, "class": 1, "description": "tick"}})"), "t.json", &err))
        << err;
    // Asks for the size anew on each call, since entries keep arriving while the test runs.
    auto count = [&] {
        size_t n = 0;
        sys.At(0)->Edit([&](qx::sim::FirmwareState& fw) { n = fw.Events().Size(); });
        return n;
    };
    // Three ticks at 5 ms need about 15 ms. The long deadline only keeps a slow machine from
    // failing, and a dead generator from hanging the loop.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (count() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_GE(count(), 3u);
    sys.Reset();  // the controller and its generator go
    EXPECT_EQ(sys.At(0), nullptr);
}

// A schedule on the wall clock: two systems loading the scenario at
// different moments hold the same numbers with the same times, the entries
// due before the load are there at once (the oldest dropped beyond the
// capacity), and the schedule ends after its count.
TEST(EventsScenario, AScheduleOnTheWallClockGivesEverySystemTheSameLog) {
    using namespace std::chrono;
    const int64_t nowMs = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // Started 100.5 s ago, one every second, 120 in all, after two preloaded
    // entries numbered 10 and 11: entries 12 to 111 are due, 102 to 111 kept.
    const int64_t startMs = nowMs - 100500;
    const std::string scenario = OnePort(R"({"firstSeq": 10, "capacity": 10, "log": [{"description": "a"}, {"description": "b"}],
        "rate": {"everyMs": 1000, "startMs": )" + std::to_string(startMs) + R"(, "count": 120, "class": 1, "description": "tick"}})");
    auto logOf = [](qx::sim::System& sys) {
        qx::sim::EventLog log;
        sys.At(0)->Edit([&](qx::sim::FirmwareState& fw) { log = fw.Events(); });
        return log;
    };
    qx::sim::System first;
    std::string err;
    ASSERT_TRUE(qx::sim::LoadScenarioText(first, scenario, "t.json", &err)) << err;
    const qx::sim::EventLog a = logOf(first);
    // Loaded up to a second later (a slow machine): one more may be due.
    EXPECT_GE(a.Newest(), 111u);
    EXPECT_LE(a.Newest(), 112u);
    EXPECT_EQ(a.Size(), 10u);
    EXPECT_EQ(a.Oldest(), a.Newest() - 9);
    for (uint32_t seq = a.Oldest(); seq != a.Newest() + 1; ++seq) {
        ASSERT_TRUE(a.Find(seq).has_value()) << seq;
        EXPECT_EQ(a.Find(seq)->text, "tick");
        EXPECT_EQ(a.Find(seq)->cls, 1);
        // Entry k of the schedule (k = seq - 11) is due at start + k seconds.
        EXPECT_EQ(a.Find(seq)->time, static_cast<uint32_t>((startMs + 1000 * int64_t{seq - 11}) / 1000)) << seq;
    }

    std::this_thread::sleep_for(1100ms);  // a later program
    qx::sim::System second;
    ASSERT_TRUE(qx::sim::LoadScenarioText(second, scenario, "t.json", &err)) << err;
    const qx::sim::EventLog b = logOf(second);
    EXPECT_GE(b.Newest(), a.Newest() + 1);  // at least one more came due
    for (uint32_t seq = b.Oldest(); seq != a.Newest() + 1; ++seq) {
        ASSERT_TRUE(b.Find(seq).has_value()) << seq;
        EXPECT_EQ(b.Find(seq)->time, a.Find(seq)->time) << seq;
    }
    // The first system's thread logs on at the schedule's times.
    const auto end = steady_clock::now() + 10s;
    while (logOf(first).Newest() < b.Newest() && steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    const qx::sim::EventLog a2 = logOf(first);
    ASSERT_GE(a2.Newest(), b.Newest());
    EXPECT_EQ(a2.Find(b.Newest())->time, b.Find(b.Newest())->time);

    // A schedule whose count is used up before the load: all of it at once
    // and nothing later.
    qx::sim::System done;
    ASSERT_TRUE(qx::sim::LoadScenarioText(done, OnePort(R"({"rate": {"everyMs": 1, "count": 5, "startMs": )" +
                                                        std::to_string(nowMs - 60000) + "}}"),
                                          "t.json", &err))
        << err;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(logOf(done).Newest(), 5u);
    EXPECT_EQ(logOf(done).Size(), 5u);

    // Without a start, the count still ends the schedule.
    qx::sim::System counted;
    ASSERT_TRUE(qx::sim::LoadScenarioText(counted, OnePort(R"({"rate": {"everyMs": 1, "count": 3}})"), "t.json", &err))
        << err;
    while (logOf(counted).Size() < 3 && steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(logOf(counted).Size(), 3u);
}

TEST(EventsScenario, RefusesWhatALogCannotHold) {
    struct {
        const char* events;
        const char* message;
    } cases[] = {
        {R"({"log": [{"class": 5}]})", "ports[0].events.log[0].class: expected a class from -2 to 4"},
        {R"({"capacity": 0})", "ports[0].events.capacity: expected at least 1"},
        {R"({"rate": {"class": 0}})", "missing field \"everyMs\""},
        {R"({"rate": {"everyMs": 0}})", "ports[0].events.rate.everyMs: expected at least 1"},
        {R"({"log": [{"descripton": "x"}]})", "unknown field"},
        {R"({"rate": {"everyMs": 5, "count": 0}})", "ports[0].events.rate.count: expected at least 1"},
        {R"({"rate": {"everyMs": 5, "startMs": -1}})", "ports[0].events.rate.startMs"},
        {R"({"rate": {"everyMs": 5, "startMs": 99999999999999}})", "ports[0].events.rate.startMs"},
    };
    for (const auto& c : cases) {
        qx::sim::System sys;
        std::string err;
        EXPECT_FALSE(qx::sim::LoadScenarioText(sys, OnePort(c.events), "t.json", &err)) << c.events;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    qx::sim::System sys;
    std::string err;
    EXPECT_FALSE(qx::sim::LoadScenarioText(sys, R"({"ports": [{"port": 0, "class": "foreign", "events": {}}]})",
                                           "t.json", &err));
}

}  // namespace

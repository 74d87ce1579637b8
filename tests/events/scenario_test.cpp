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
    };
    for (const auto& c : cases) {
        // A fresh system per case, so nothing a refused load leaves behind can affect the next
        // one.
        qx::sim::System sys;
        std::string err;
        EXPECT_FALSE(qx::sim::LoadScenarioText(sys, OnePort(c.events), "t.json", &err)) << c.events;
        // Looks for a part of the text, so the error may carry other words around the message.
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    qx::sim::System sys;
    std::string err;
    // A foreign port may not have an events section at all, not even an empty one.
    EXPECT_FALSE(qx::sim::LoadScenarioText(sys, R"({"ports": [{"port": 0, "class": "foreign", "events": {}}]})",
                                           "t.json", &err));
}

}  // namespace

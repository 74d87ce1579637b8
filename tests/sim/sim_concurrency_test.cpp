// Frames for several ports, and for one port, from several threads at once;
// event generators still running while the process exits.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "qxsim/scenario.h"
#include "sim_test_util.h"

namespace {

using namespace simtest;
using namespace std::chrono_literals;

// Exercises a simulated two-port system by sending controller-information and discovery frames
// from several threads while the main thread holds, resets, reloads or edits it. Each port starts
// with its own firmware version text, so a frame answered by the wrong controller shows up as a
// wrong string. Worker threads share the system and report through atomics or a result slot of
// their own. The tests join every worker before they compare counters and frame records, because
// those totals are final only then.
class SimConcurrency : public SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        sys->AddHardwareRaid(0).Firmware().SetFirmwareVersion("port-zero");
        sys->AddHardwareRaid(1).Firmware().SetFirmwareVersion("port-one");
        h[0] = OpenPort(0);
        h[1] = OpenPort(1);
        ASSERT_NE(h[0], nullptr);
        ASSERT_NE(h[1], nullptr);
    }
    // Reads the controller information and returns its firmware version.
    std::string ReadVersion(int port) {
        // The version is the 32-byte text at offset 192 of the 2488-byte reply. A failed send, a
        // signature still present and a nonzero status all become "<failed>", which worker threads
        // can count without asserting.
        auto b = BuildDcmd({.opcode = 0x01010000, .dataLength = 2488, .direction = 2});
        if (!Send(h[port], b) || HasSignature(b) || FrameStatus(b) != 0) return "<failed>";
        return Text(Data(b), 184 + 8, 32);
    }
    qx::plat::Handle h[2] = {};
};

TEST_F(SimConcurrency, HeldFramesOverlapOnTwoPorts) {
    // Both ports are held before any thread starts; otherwise the first frame could finish before
    // the second arrives and never overlap it.
    sys->HoldFrames(0, true);
    sys->HoldFrames(1, true);
    std::string got[4];
    std::vector<std::thread> threads;
    // Threads 0 and 2 use port 0, threads 1 and 3 use port 1. Each writes its own array element,
    // so no lock is needed, and i is copied because the loop goes on changing it.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { got[i] = ReadVersion(i % 2); });
    // The wait results are kept and checked only after the joins. Leaving the test here with
    // joinable threads would terminate the process.
    bool both0 = sys->WaitInFlight(0, 2, 10s);
    bool both1 = sys->WaitInFlight(1, 2, 10s);
    // Release must come before the joins, since a held frame keeps its thread from returning.
    sys->HoldFrames(0, false);
    sys->HoldFrames(1, false);
    for (auto& t : threads) t.join();
    EXPECT_TRUE(both0);
    EXPECT_TRUE(both1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], i % 2 ? "port-one" : "port-zero") << i;
    // Two frames were held together on each port; a port that took its frames one by one would
    // peak at 1.
    EXPECT_EQ(sys->Stats(0).maxInFlight, 2u);
    EXPECT_EQ(sys->Stats(1).maxInFlight, 2u);
    EXPECT_EQ(sys->Stats(0).inFlight, 0u);
    EXPECT_EQ(sys->Frames().size(), 4u);
}

// Emptying the ports lets a held frame go on with the adapter it started
// on; it still counts itself out of flight.
TEST_F(SimConcurrency, ResetWhileAFrameIsHeldKeepsTheCountsWhole) {
    sys->HoldFrames(0, true);
    std::string got;
    std::thread t([&] { got = ReadVersion(0); });
    const bool held = sys->WaitInFlight(0, 1, 10s);
    // The hold is not switched off separately, so the join below relies on Reset to let the frame
    // go.
    sys->Reset();
    t.join();
    EXPECT_TRUE(held);
    EXPECT_EQ(got, "port-zero");
    EXPECT_EQ(sys->Stats(0).inFlight, 0u);
    // The count of frames survives the reset and includes the one that finished after it.
    EXPECT_EQ(sys->Stats(0).frames, 1u);
}

TEST_F(SimConcurrency, ManyFramesWithFaultsAndDelays) {
    // The delay is on port 1 and the faults are on port 0, so any failure on port 1 would be a
    // fault that reached the wrong port.
    sys->SetFrameDelay(1, 1ms);
    sys->InjectFault(0, qx::sim::Fault::IoctlError(170).Times(10));
    constexpr int kPerThread = 40;
    std::atomic<int> failures[2] = {0, 0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            int port = t % 2;
            for (int i = 0; i < kPerThread; ++i) {
                std::string v = ReadVersion(port);
                if (v == "<failed>")
                    ++failures[port];
                else if (v != (port ? "port-one" : "port-zero"))
                    ++wrong;
                // Reads the statistics while frames are in flight, at i = 0, 8, 16, 24 and 32. The
                // result is dropped because only the concurrent access matters.
                if (i % 8 == 0) sys->Stats(port);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failures[0].load(), 10);  // each injected failure consumed exactly once
    EXPECT_EQ(failures[1].load(), 0);
    // Failed frames are recorded too: two threads of 40 give 80 records on port 0, 10 of them
    // failures.
    EXPECT_EQ(sys->FramesOn(0).size(), size_t(2 * kPerThread));
    EXPECT_EQ(sys->FramesOn(1).size(), size_t(2 * kPerThread));
    EXPECT_EQ(sys->PendingFaults(0), 0u);
}

// Records of one port come in the order their calls finished, as the
// system-wide list has them, however many threads share the port.
TEST_F(SimConcurrency, RecordsOfAPortStayInTheirOrder) {
    constexpr int kThreads = 8, kPerThread = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                auto b = BuildDcmd({.opcode = 0x01010000, .dataLength = 16, .direction = 2});
                // The result is ignored here; the record count of 8 * 1000 after the joins shows
                // whether every call was recorded.
                Send(h[0], b);
            }
        });
    for (auto& t : threads) t.join();
    const auto mine = sys->FramesOn(0);
    ASSERT_EQ(mine.size(), size_t(kThreads * kPerThread));
    // Strictly rising numbers rule out duplicates as well as swapped records.
    for (size_t i = 1; i < mine.size(); ++i) ASSERT_LT(mine[i - 1].sequence, mine[i].sequence) << i;
    // Only port 0 received frames, so the system-wide list must match its list entry for entry.
    const auto all = sys->Frames();
    ASSERT_EQ(all.size(), mine.size());
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].sequence, mine[i].sequence) << i;
}

// A scenario reloaded while frames flow: every frame meets a controller as one
// of the scenarios describes it, never a port left empty or a controller
// still being set up (which would report the firmware's default version).
TEST_F(SimConcurrency, ReloadingTheScenarioWhileFramesFlow) {
    // Builds a two-port scenario whose versions join tag and port: tag "A" gives "A-0" and "A-1".
    auto scenario = [](const char* tag) {
        std::string t = R"({"ports": [)";
        for (int port = 0; port < 2; ++port)
            t += std::string(port ? ", " : "") + R"({"port": )" + std::to_string(port) +
                 R"(, "class": "hardware", "controller": {"firmwareVersion": ")" + tag + "-" + std::to_string(port) +
                 R"(", "productName": "reload"}, "population": {"drives": [
                   {"deviceId": 1, "state": "online", "size": "1TB"}, {"deviceId": 2, "state": "online", "size": "1TB"}],
                   "volumes": [{"targetId": 0, "raidLevel": 1, "drives": [1, 2]}]}})";
        return t + "]}";
    };
    const std::string texts[2] = {scenario("A"), scenario("B")};
    std::atomic<int> turn{0};
    // Successive calls alternate the texts, A first and then B. A failed load returns 1, which the
    // test expects to see as a nonzero result from Prepare.
    sys->SetPrepareHook([&](qx::sim::System& s) {
        std::string err;
        return qx::sim::LoadScenarioText(s, texts[turn.fetch_add(1) % 2], "reload.json", &err) ? 0u : 1u;
    });
    // Loads scenario A before the readers start; otherwise they could still read "port-zero" or
    // "port-one" and count it as wrong.
    ASSERT_EQ(sys->Prepare(), 0u);

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, wrong{0};
    std::string firstWrong;
    std::mutex wrongMu;
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            const int port = t % 2;
            // A reader cannot know which scenario is current, so it accepts either tag, but only
            // with its own port number.
            const std::string want[2] = {"A-" + std::to_string(port), "B-" + std::to_string(port)};
            while (!stop.load()) {
                const std::string v = ReadVersion(port);
                ++reads;
                if (v != want[0] && v != want[1]) {
                    ++wrong;
                    // The lock guards the string only. The test body reads it after the joins,
                    // when no reader can write it.
                    std::lock_guard lock(wrongMu);
                    if (firstWrong.empty()) firstWrong = v;
                }
            }
        });
    uint32_t failedPrepares = 0;
    for (int i = 0; i < 200; ++i) failedPrepares += sys->Prepare() != 0;
    // Keep reloading until the readers have had their share of turns.
    while (reads.load() < 400) failedPrepares += sys->Prepare() != 0;
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(failedPrepares, 0u);
    EXPECT_EQ(wrong.load(), 0) << firstWrong;
    EXPECT_GE(reads.load(), 400);
    // The hook refers to locals of this test, so it is removed before they go out of scope.
    sys->SetPrepareHook(nullptr);
}

}  // namespace

namespace {

// DISCOVER from several threads while another recables the fabric through
// Edit: the graph's index is rebuilt under the controller's lock, and each
// answer sees the cable either there or not.
TEST_F(SimConcurrency, DiscoverWhileTheFabricIsRecabled) {
    using qx::sim::FabricEnd;
    using K = FabricEnd::Kind;
    constexpr uint64_t kExp = 0x5000000000000E01ull;
    // Starts with one drive and a four-phy expander linked to the controller. The drive is not
    // cabled yet, so the first answers may report nothing attached.
    sys->At(0)->Edit([&](qx::sim::FirmwareState& fw) {
        auto& p = fw.Model();
        qx::sim::Drive d;
        d.deviceId = 1;
        d.rawSize = 1000;
        d.sasAddress[0] = 0x5000000000000001ull;
        p.drives.push_back(d);
        qx::sim::Expander x;
        x.sasAddress = kExp;
        x.phys = 4;
        p.fabric.expanders.push_back(x);
        p.fabric.links.push_back({FabricEnd{K::Controller, 0, 0, 0}, FabricEnd{K::Expander, kExp, 0, 0}});
    });
    // Sends one DISCOVER and returns the attached device type, or -1 on failure, which the readers
    // count as bad. The 140 data bytes hold the 128-byte response first and the 12-byte request
    // after it, each with its own scatter-gather entry.
    auto discover = [&](qx::plat::Handle port) {
        auto b = BuildFrame(7, 128 + 12, 2);
        Wr16(b, 28 + 16, 2 << 3);
        Wr32(b, 28 + 20, 128);
        Wr32(b, 28 + 24, uint32_t(kExp));
        Wr32(b, 28 + 28, uint32_t(kExp >> 32));
        PutSge(b, 32, 188, 128);
        PutSge(b, 44, 188 + 128, 12);
        // Byte 1 selects DISCOVER and byte 9 asks about phy 1, the expander phy that the edits
        // below cable and uncable.
        const uint8_t req[] = {0x40, 0x10, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
        std::copy(std::begin(req), std::end(req), b.begin() + 188 + 128);
        if (!Send(port, b) || FrameStatus(b) != 0) return -1;
        return int(b[188 + 12] >> 4);
    };
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    // Each reader gets its own handle, opened on the main thread when the lambda is created.
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&, own = OpenPort(0)] {
            while (!stop) {
                const int type = discover(own);  // nothing (0) or the drive (1)
                if (type != 0 && type != 1) ++bad;
            }
        });
    for (int i = 0; i < 200; ++i)
        sys->At(0)->Edit([&](qx::sim::FirmwareState& fw) {
            auto& links = fw.Model().fabric.links;
            // The controller link stays at the front and only the drive link comes and goes: one
            // link becomes two, the next edit makes it one again.
            if (links.size() == 1)
                links.push_back({FabricEnd{K::Expander, kExp, 0, 1}, FabricEnd{K::Drive, 0, 1, 0}});
            else
                links.pop_back();
        });
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

// A system kept past main (the fuzz targets keep theirs for the whole run)
// goes on generating events while the exit handlers destroy the statics; the
// simulated driver must still find its listeners then. The child process
// notifies from its last exit handler, after every static of the simulator
// is gone, while a generator ticks every millisecond; under AddressSanitizer
// a freed listener list is a use after free, natively a crash.
TEST(SimEventsAtExit, GeneratorsAndDriverNotificationsOutliveTheStatics) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no static built yet
    EXPECT_EXIT(
        {
            // Registered before the simulator builds its first static, so it runs after their destructors.
            std::atexit([] {
                std::this_thread::sleep_for(20ms);
                qx::sim::NotifyDriverEvent(0);
            });
            static auto* kept = new qx::sim::System();
            kept->AddHardwareRaid(0).GenerateEvents(1ms, qx::sim::EventEntry{.text = "tick"});
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

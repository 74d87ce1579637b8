// Sixteen threads send random commands of the harness's table to every
// controller while the debug log rotates every kilobyte. Run under
// ThreadSanitizer in CI: no race, no deadlock (a watchdog fails the run when
// no command completes for a while), and no log line lost or torn: every
// thread's markers appear in the retained copies as one unbroken run.
//
// QX_STRESS_SECONDS sets the length (default 2); QX_STRESS_STALL_SECONDS the
// watchdog's patience (default 60).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "diag/debug.h"
#include "fuzz/harness/commands.h"
#include "qxsim/default_system.h"
#include "support/library_fixture.h"

using namespace qxtest;
namespace fz = qx::fuzz;

namespace {

constexpr int kThreads = 16;

int EnvSeconds(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

class Stress : public LibraryTest {
protected:
    std::vector<std::string> LogLinesOldestFirst() {
        std::vector<std::string> lines;
        const auto base = dir_ / "log" / "quorixdebug.txt";
        std::vector<std::filesystem::path> files;
        for (int k = 7; k >= 1; --k) files.push_back(base.string() + "." + std::to_string(k));
        files.push_back(base);
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            if (!in) continue;
            std::stringstream ss;
            ss << in.rdbuf();
            const std::string text = ss.str();
            size_t start = 0;
            for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
                lines.push_back(text.substr(start, nl - start));
                start = nl + 1;
            }
            EXPECT_EQ(start, text.size()) << f << " ends inside a line";
        }
        return lines;
    }
};

TEST_F(Stress, SixteenThreadsRandomCommandsRotatingLog) {
    std::string error;
    ASSERT_TRUE(qx::sim::BuildDefaultSystem(*sim_, &error)) << error;
    sim_->SetRecording(false);
    std::filesystem::create_directories(dir_ / "log");
    const std::string logDir = (dir_ / "log").string();
    // Warnings and errors only (the trace would drown the markers), rotated
    // every kilobyte into seven copies.
    WriteSettings("DEBUGLEVEL=2\nDEBUGLEVEL2MASK=0x13\nROTATELOGSIZE=1\nDEBUGDIR=" + logDir + "\n");
    ASSERT_EQ(Init(), 0u);
    ASSERT_GE(list_.count, 2);

    std::vector<const fz::CommandRow*> rows;
    for (const fz::CommandRow& r : fz::Commands())
        if (r.effect == fz::Effect::None || r.effect == fz::Effect::Events) rows.push_back(&r);
    ASSERT_FALSE(rows.empty());

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(EnvSeconds("QX_STRESS_SECONDS", 2));
    std::atomic<uint64_t> completed{0};
    std::atomic<bool> stop{false};
    std::atomic<int> undocumented{0};
    std::vector<int> markers(kThreads, 0);

    std::thread watchdog([&] {
        const int patience = EnvSeconds("QX_STRESS_STALL_SECONDS", 60);
        uint64_t last = completed.load();
        auto since = std::chrono::steady_clock::now();
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const uint64_t now = completed.load();
            if (now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(patience)) {
                std::fprintf(stderr, "stress: no command completed for %d s after %llu commands: deadlock\n", patience,
                             static_cast<unsigned long long>(now));
                std::abort();
            }
        }
    });

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<uint32_t>(t) * 7919u + 1);
            std::vector<uint8_t> bytes(256);
            int i = 0;
            while (std::chrono::steady_clock::now() < deadline) {
                for (auto& b : bytes) b = static_cast<uint8_t>(rng());
                fz::Input in(bytes.data(), bytes.size());
                const fz::CommandRow& row = *rows[rng() % rows.size()];
                auto call = fz::MakeCall(row, list_.ctrlId[rng() % list_.count], in, logDir);
                if (row.cmdType == QX_SYSTEM_CMD_TYPE && row.cmd == QX_SYS_SET_LIB_PARAMS) {
                    // New parameters that keep the log where it is and on.
                    auto* b = reinterpret_cast<QX_LIB_PARAMS*>(call->data.get());
                    b->debugLevel = 2;
                    b->disableLog = 0;
                    b->flags = 0;
                }
                if (!fz::IsDocumentedStatus(ProcessLibCommand(&call->packet))) ++undocumented;
                qx::DebugLog(qx::ERR, "stress marker %d %d", t, i++);
                ++completed;
            }
            markers[t] = i;
        });
    }
    for (auto& th : threads) th.join();
    stop = true;
    watchdog.join();
    EXPECT_EQ(undocumented.load(), 0);
    EXPECT_GT(completed.load(), static_cast<uint64_t>(kThreads));

    // In the retained copies, oldest first, each thread's markers follow one
    // another without a gap, and the newest copy ends with a complete line.
    std::map<int, int> next;
    size_t seen = 0;
    for (const std::string& line : LogLinesOldestFirst()) {
        const size_t at = line.find("stress marker ");
        if (at == std::string::npos) continue;
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str() + at, "stress marker %d %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        if (next.count(t) != 0) {
            EXPECT_EQ(i, next[t]) << "thread " << t << ": a log line is missing";
        }
        next[t] = i + 1;
        ++seen;
    }
    EXPECT_GT(seen, 0u);
    std::printf("stress: %llu commands on %d threads, %zu markers retained\n",
                static_cast<unsigned long long>(completed.load()), kThreads, seen);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "log" / "quorixdebug.txt.1")) << "the log rotated";
}

}  // namespace

// events watch as a long-running process: stopped by signals at any point,
// writing to a closed pipe, and journalling events while it is killed and
// started again. Each qxctl process has a simulated system of its own; the
// scenarios here log their events on a schedule on the wall clock
// (events.rate.startMs), so that every process, the watchers and the
// `events log` that checks them, sees one and the same controller log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_document.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qxtool::ReadFile;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One controller whose log gains an entry every `everyMs` from `startMs`
// on, `count` in all, keeping `capacity`.
std::string BurstScenario(int64_t startMs, int everyMs, int count, int capacity) {
    return R"({"ports": [{"port": 0, "class": "hardware", "events": {"capacity": )" + std::to_string(capacity) +
           R"(, "rate": {"everyMs": )" + std::to_string(everyMs) + R"(, "startMs": )" + std::to_string(startMs) +
           R"(, "count": )" + std::to_string(count) +
           R"(, "class": 1, "locale": 2, "code": 7, "description": "burst"}}}]})";
}

// A qxctl process of the test's own, so that it can be signalled.
class Tool {
public:
    // Standard output goes to `out` (or to the descriptor `outFd`),
    // standard error to `err`.
    Tool(const fs::path& cwd, const fs::path& sysDir, const std::vector<std::string>& args, const fs::path& out,
         const fs::path& err, int outFd = -1) {
        std::vector<std::string> argv = {QXCTL_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("QUORIX_SYSTEM_DIR", sysDir.c_str(), 1);
            ::unsetenv("QUORIX_SIM_SCENARIO");
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            const int in = ::open("/dev/null", O_RDONLY);
            const int o = outFd >= 0 ? outFd : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || o < 0 || e < 0) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<char*> cargv;
            for (auto& a : argv) cargv.push_back(a.data());
            cargv.push_back(nullptr);
            ::execv(QXCTL_EXE, cargv.data());
            ::_exit(127);
        }
    }
    ~Tool() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool Started() const { return pid_ > 0; }
    void Signal(int sig) { ::kill(pid_, sig); }
    // The wait status, or nullopt when the process is still running after `timeout`.
    std::optional<int> Wait(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = st;
                break;
            }
            if (std::chrono::steady_clock::now() >= end) break;
            std::this_thread::sleep_for(5ms);
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A journal line as the format gives it, read independently of the tool's code.
struct Line {
    std::string record;
    uint32_t controller = 0;
    uint32_t seqNum = 0;
    json data;
};

std::vector<Line> ReadJournal(const fs::path& p, std::string* tail = nullptr) {
    const std::string text = ReadFile(p);
    std::vector<Line> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const json j = json::parse(text.substr(start, end - start), nullptr, false);
        EXPECT_TRUE(j.is_object()) << "not a record: " << text.substr(start, end - start);
        if (!j.is_object()) continue;
        out.push_back({j.value("record", ""), j.value("controller", 0u), j.value("seqNum", 0u), j.value("data", json())});
    }
    if (tail) *tail = text.substr(start);
    return out;
}

class QxctlWatchE2E : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() / ("qxctl_watch_" + std::to_string(::getpid()) + "_" + info->name());
        fs::remove_all(root_);
        for (const char* d : {"cwd", "sys", "log"}) fs::create_directories(root_ / d);
        // Every command the library receives, in its debug log.
        std::ofstream(root_ / "sys" / "quorixconf.ini") << "DEBUGLEVEL=1\nDEBUGDIR=" << (root_ / "log").string() << "\n";
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path Scenario(const std::string& text) {
        const fs::path p = root_ / "system.json";
        std::ofstream(p) << text;
        return p;
    }
    std::unique_ptr<Tool> Start(const std::vector<std::string>& args, const std::string& name, int outFd = -1) {
        auto t = std::make_unique<Tool>(root_ / "cwd", root_ / "sys", args, root_ / (name + ".out"),
                                        root_ / (name + ".err"), outFd);
        EXPECT_TRUE(t->Started());
        return t;
    }
    qxtool::Outcome Run(const std::vector<std::string>& args) {
        return qxtool::RunProcess(QXCTL_EXE, args, root_ / "cwd", root_ / "sys", root_ / "run.err");
    }
    // The system commands (cmdType 0) the library received, in order, from
    // its debug log: 1 register, 2 unregister, 9 clean-up.
    std::vector<int> SystemCommands() {
        const std::string log = ReadFile(root_ / "log" / "quorixdebug.txt");
        std::vector<int> out;
        const std::regex entry("Entry cmdType = 0x0, cmd = 0x([0-9A-F]+)");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), entry); it != std::sregex_iterator(); ++it)
            out.push_back(std::stoi((*it)[1].str(), nullptr, 16));
        return out;
    }
    static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    fs::path root_;
};

void ExpectExit(const std::optional<int>& status, int code, const std::string& err) {
    ASSERT_TRUE(status.has_value()) << "still running; " << err;
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "; " << err;
    EXPECT_EQ(WEXITSTATUS(*status), code) << err;
}

// After the registration, the removal, then the clean-up: nothing left behind.
void ExpectUnregisteredAndCleanedUp(const std::vector<int>& cmds) {
    const auto reg = std::find(cmds.begin(), cmds.end(), 1);
    ASSERT_NE(reg, cmds.end()) << "no registration";
    const auto unreg = std::find(reg, cmds.end(), 2);
    ASSERT_NE(unreg, cmds.end()) << "no removal after the registration";
    EXPECT_NE(std::find(unreg, cmds.end(), 9), cmds.end()) << "no clean-up after the removal";
}

// SIGTERM while the library holds the registration (its five seconds): the
// watch still removes it and cleans up, and exits 0. Banners go to standard
// error; standard output holds the events, each with its time in UTC.
TEST_F(QxctlWatchE2E, SigtermDuringRegistrationUnregistersAndCleansUp) {
    const fs::path s = Scenario(BurstScenario(NowMs() - 1000, 50, 100000, 8192));
    auto t = Start({"--scenario", s.string(), "events", "watch", "0"}, "w");
    ASSERT_TRUE(WaitFor([&] { return ReadFile(root_ / "w.err").find("registering") != std::string::npos; }, 10s));
    std::this_thread::sleep_for(1500ms);
    const auto before = std::chrono::steady_clock::now();
    t->Signal(SIGTERM);
    const std::optional<int> st = t->Wait(20s);
    ExpectExit(st, 0, ReadFile(root_ / "w.err"));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
    ExpectUnregisteredAndCleanedUp(SystemCommands());
    EXPECT_NE(ReadFile(root_ / "w.err").find("qxctl: watching controller 0"), std::string::npos);

    // Events logged during the registration were read meanwhile and shown.
    const std::string out = ReadFile(root_ / "w.out");
    const std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ  controller 0  \d+  warning  0x0007  burst$)");
    size_t lines = 0;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1, ++lines)
        EXPECT_TRUE(std::regex_match(out.substr(start, end - start), line)) << out.substr(start, end - start);
    EXPECT_GE(lines, 10u) << out;
}

// SIGINT once events flow, with --json: JSON Lines on standard output only.
TEST_F(QxctlWatchE2E, SigintWhileWatchingEndsInOrder) {
    const fs::path s = Scenario(BurstScenario(NowMs(), 50, 100000, 8192));
    auto t = Start({"--json", "--scenario", s.string(), "events", "watch"}, "w");
    ASSERT_TRUE(WaitFor([&] { return ReadFile(root_ / "w.err").find("qxctl: watching") != std::string::npos; }, 20s))
        << ReadFile(root_ / "w.err");
    std::this_thread::sleep_for(500ms);
    t->Signal(SIGINT);
    ExpectExit(t->Wait(20s), 0, ReadFile(root_ / "w.err"));
    ExpectUnregisteredAndCleanedUp(SystemCommands());
    const std::string out = ReadFile(root_ / "w.out");
    uint32_t previous = 0;
    size_t n = 0;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1, ++n) {
        const json e = qxjson::Payload(out.substr(start, end - start));
        EXPECT_TRUE(std::regex_match(e.value("timeUtc", ""), std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)"))) << e;
        if (n) {
            EXPECT_EQ(e.value("seqNum", 0u), previous + 1) << e;
        }
        previous = e.value("seqNum", 0u);
    }
    EXPECT_GE(n, 10u) << out;
}

// A reader that went away: the first event that cannot be written ends the
// watch with exit 4, after the removal and the clean-up.
TEST_F(QxctlWatchE2E, AClosedOutputEndsTheWatchWithExit4) {
    const fs::path s = Scenario(BurstScenario(NowMs(), 20, 100000, 8192));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);  // the tool must not hold the reading end
    auto t = Start({"--scenario", s.string(), "events", "watch", "0"}, "w", fds[1]);
    ::close(fds[1]);
    ::close(fds[0]);
    ExpectExit(t->Wait(30s), 4, ReadFile(root_ / "w.err"));
    EXPECT_NE(ReadFile(root_ / "w.err").find("qxctl: cannot write to standard output"), std::string::npos);
    ExpectUnregisteredAndCleanedUp(SystemCommands());
}

// ---- The journal ---------------------------------------------------------------------

// The journal against the controller's own log, read by another process
// once the burst is over: its first line starts the journal, and then every
// entry after it is there once, in order, with what the log holds for it.
void ExpectJournalIsTheLog(const std::vector<Line>& lines, const json& log, uint32_t newest) {
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].record, "start");
    EXPECT_EQ(lines[0].controller, 0u);
    EXPECT_EQ(lines[0].data.value("newestSeqNum", json()), lines[0].seqNum);
    const uint32_t first = lines[0].seqNum + 1;
    std::map<uint32_t, json> entries;
    for (const json& e : log["events"]) entries[e["seqNum"].get<uint32_t>()] = e;
    uint32_t want = first;
    for (size_t i = 1; i < lines.size(); ++i) {
        const Line& l = lines[i];
        EXPECT_EQ(l.record, "event") << "line " << i + 1 << ": " << l.data;
        EXPECT_EQ(l.controller, 0u);
        ASSERT_EQ(l.seqNum, want) << "line " << i + 1 << " (missing, repeated or out of order)";
        ASSERT_TRUE(entries.count(want)) << want;
        const json& e = entries[want];
        for (const char* key : {"seqNum", "time", "timeUtc", "class", "locale", "code", "description"})
            EXPECT_EQ(l.data[key], e[key]) << key << " of " << want;
        ++want;
    }
    EXPECT_EQ(want - 1, newest) << "the journal stops before the newest entry";
}

// Watchers killed at random points (seeded) during a burst, one of them in
// the middle of a line, and started again on the same journal: the journal
// holds every event once, in order, exactly as the log has it.
TEST_F(QxctlWatchE2E, KilledAtRandomPointsTheJournalKeepsEveryEventOnce) {
    const unsigned seed = std::getenv("QXCTL_KILL_SEED") ? std::stoul(std::getenv("QXCTL_KILL_SEED")) : 22u;
    SCOPED_TRACE("QXCTL_KILL_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    constexpr int kEveryMs = 10, kCount = 2000;  // 20 seconds of events
    const fs::path s = Scenario(BurstScenario(NowMs() + 500, kEveryMs, kCount, 8192));
    const fs::path journal = root_ / "events.jsonl";
    const std::vector<std::string> args = {"--scenario", s.string(), "events", "watch", "0", "--journal",
                                           journal.string()};

    // Lifetimes from the initialise through the registration to well after it.
    std::uniform_int_distribution<int> lifetimeMs(50, 6500);
    bool injected = false;
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto t = Start(args, "w" + std::to_string(run));
        std::this_thread::sleep_for(std::chrono::milliseconds(lifetimeMs(rng)));
        const int sig = run == 2 ? SIGTERM : SIGKILL;
        t->Signal(sig);
        const std::optional<int> st = t->Wait(20s);
        ASSERT_TRUE(st.has_value());
        if (sig == SIGTERM) ExpectExit(st, 0, ReadFile(root_ / ("w" + std::to_string(run) + ".err")));
        if (!injected && run >= 1 && fs::exists(journal)) {
            injected = true;
            // What a kill in the middle of a write leaves: part of a line.
            std::string tail;
            const std::vector<Line> lines = ReadJournal(journal, &tail);
            ASSERT_TRUE(tail.empty());
            std::ofstream(journal, std::ios::app) << R"({"record":"event","controller":0,"seqNum":)"
                                                  << (lines.empty() ? 1 : lines.back().seqNum + 1) << R"(,"data":{"cl)";
        }
    }
    // The last watcher runs until the burst is over and journalled.
    auto last = Start(args, "last");
    const bool complete = WaitFor(
        [&] {
            const std::vector<Line> lines = ReadJournal(journal);
            return !lines.empty() && lines.back().seqNum == static_cast<uint32_t>(kCount);
        },
        90s);
    last->Signal(SIGTERM);
    ExpectExit(last->Wait(20s), 0, ReadFile(root_ / "last.err"));
    ASSERT_TRUE(complete) << ReadFile(root_ / "last.err");
    // The incomplete line was noticed and removed, never taken for a record.
    bool noted = false;
    for (const auto& e : fs::directory_iterator(root_))
        if (e.path().extension() == ".err")
            noted = noted || ReadFile(e.path()).find("removed an incomplete last line") != std::string::npos;
    ASSERT_TRUE(injected) << "no watcher lived long enough to create the journal";
    EXPECT_TRUE(noted);

    const qxtool::Outcome log = Run({"--json", "--scenario", s.string(), "events", "log", "0", "--from", "1"});
    ASSERT_EQ(log.rc, 0) << log.err;
    std::string tail;
    const std::vector<Line> lines = ReadJournal(journal, &tail);
    EXPECT_TRUE(tail.empty()) << tail;
    ExpectJournalIsTheLog(lines, qxjson::Payload(log.out), kCount);
}

// A watcher down for longer than the log keeps its entries: the numbers the
// log dropped meanwhile are one gap record, exactly between the last event
// before and the first after, and nothing the log still held is in it.
TEST_F(QxctlWatchE2E, WhatTheLogDroppedWhileNobodyWatchedIsOneGap) {
    constexpr int kEveryMs = 10, kCapacity = 200;
    const int64_t startMs = NowMs();
    const fs::path s = Scenario(BurstScenario(startMs, kEveryMs, 100000, kCapacity));
    const fs::path journal = root_ / "events.jsonl";
    const std::vector<std::string> args = {"--scenario", s.string(), "events", "watch", "--journal", journal.string()};
    // The oldest entry the log keeps at a moment (entry k is due at start + k × every).
    auto oldestAt = [&](int64_t ms) { return std::max<int64_t>(1, (ms - startMs) / kEveryMs - kCapacity + 1); };

    auto first = Start(args, "first");
    ASSERT_TRUE(WaitFor([&] { return ReadFile(root_ / "first.err").find("watching") != std::string::npos; }, 20s));
    std::this_thread::sleep_for(500ms);
    first->Signal(SIGKILL);
    ASSERT_TRUE(first->Wait(10s).has_value());
    const std::vector<Line> before = ReadJournal(journal);
    ASSERT_GE(before.size(), 2u);
    std::this_thread::sleep_for(4s);  // 400 entries: the log keeps 200

    const int64_t restartMs = NowMs();
    auto second = Start(args, "second");
    int64_t seenMs = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            const bool gap = ReadJournal(journal).size() > before.size();
            if (gap) seenMs = NowMs();
            return gap;
        },
        20s));
    std::this_thread::sleep_for(6s);  // through the registration and on
    second->Signal(SIGTERM);
    ExpectExit(second->Wait(20s), 0, ReadFile(root_ / "second.err"));

    const std::vector<Line> lines = ReadJournal(journal);
    ASSERT_GT(lines.size(), before.size() + 10);
    // Every number once, in order: events one by one, a gap over a range.
    std::vector<size_t> gaps;
    for (size_t i = 1; i < lines.size(); ++i) {
        const Line& l = lines[i];
        if (l.record == "gap") {
            gaps.push_back(i);
            ASSERT_EQ(l.data["gone"].size(), 1u) << l.data;
            EXPECT_EQ(l.data["gone"][0]["fromSeqNum"], lines[i - 1].seqNum + 1) << l.data;
            EXPECT_EQ(l.data["gone"][0]["toSeqNum"], l.seqNum) << l.data;
            EXPECT_EQ(l.data["oldestSeqNum"], l.seqNum + 1) << l.data;
        } else {
            ASSERT_EQ(l.record, "event") << "line " << i + 1;
            ASSERT_EQ(l.seqNum, lines[i - 1].seqNum + 1) << "line " << i + 1;
        }
    }
    ASSERT_EQ(gaps.size(), 1u);
    const size_t g = gaps[0];
    EXPECT_EQ(g, before.size()) << "the gap comes right after what the first watcher wrote";
    // The gap holds what the log had dropped when the second watcher read it
    // (after it started, before its gap line was seen), no more, no less.
    const int64_t end = lines[g].seqNum;
    // (The log's own thread may log a few milliseconds late.)
    EXPECT_GE(end + 1, oldestAt(restartMs) - 5);
    EXPECT_LE(end + 1, oldestAt(seenMs) + 1);
    EXPECT_NE(ReadFile(root_ / "second.err").find("are no longer in the controller's log"), std::string::npos);
}

// A journal the watcher cannot use is refused before anything is
// registered: one that holds something that is not a record, one that
// belongs to another log, one another watcher holds, and a FIFO.
TEST_F(QxctlWatchE2E, AJournalItCannotUseIsRefused) {
    const fs::path s = Scenario(BurstScenario(NowMs() - 10000, 1000, 100000, 8192));  // about ten entries so far
    struct Case {
        const char* what;
        std::string contents;
        const char* message;
    } cases[] = {
        {"not a record", "{\"record\":\"start\",\"controller\":0,\"seqNum\":0,\"data\":{}}\nhello\n",
         "line 2 is not a journal record"},
        {"ahead of the log", "{\"record\":\"event\",\"controller\":0,\"seqNum\":5000,\"data\":{}}\n",
         "is journalled up to event 5000, but the controller's log ends at"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const fs::path j = root_ / "bad.jsonl";
        std::ofstream(j, std::ios::trunc) << k.contents;
        const qxtool::Outcome r = Run({"--scenario", s.string(), "events", "watch", "--journal", j.string()});
        EXPECT_EQ(r.rc, 4) << r.err;
        EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(j), k.contents) << "the journal was changed";
    }
    const fs::path fifo = root_ / "fifo.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    qxtool::Outcome r = Run({"--scenario", s.string(), "events", "watch", "--journal", fifo.string()});
    EXPECT_EQ(r.rc, 4);
    EXPECT_NE(r.err.find("it is a FIFO, not a regular file"), std::string::npos) << r.err;
    const std::vector<int> cmds = SystemCommands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 1), 0) << "a refused journal must come before the registration";
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 9), 3) << "each run still cleans up";

    const fs::path shared = root_ / "shared.jsonl";
    auto holder = Start({"--scenario", s.string(), "events", "watch", "--journal", shared.string()}, "holder");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(shared) && fs::file_size(shared) > 0; }, 20s));
    r = Run({"--scenario", s.string(), "events", "watch", "--journal", shared.string()});
    EXPECT_EQ(r.rc, 4);
    EXPECT_NE(r.err.find("another watcher is writing it"), std::string::npos) << r.err;
    holder->Signal(SIGTERM);
    ExpectExit(holder->Wait(20s), 0, ReadFile(root_ / "holder.err"));
}

}  // namespace

#include "fuzz/harness/session.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "diag/debug.h"
#include "entry/system_commands.h"
#include "qxplat/device_backend.h"
#include "qxplat/testing.h"
#include "qxsim/system.h"
#include "registry/system.h"

namespace qx::fuzz {

void PrintCounters();

namespace fs = std::filesystem;
namespace pt = plat::testing;

Session::Session() {
    const fs::path base = fs::temp_directory_path() /
                          ("quorix-fuzz-" + std::to_string(plat::CurrentThreadId()) + "-" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(base / "windows");
    fs::create_directories(base / "log");
    dir_ = base.string();
    logDir_ = (base / "log").string();
    pt::ResetAll();
    pt::SetSystemDirectory((base / "windows").string());
    pt::SetVirtualTime(true);
    std::atexit(PrintCounters);
}

Session& Session::Get() {
    static Session* s = new Session();  // lives as long as the process
    return *s;
}

void PrintCounters() {
    const auto& c = Session::Get().counts_;
    std::fprintf(stderr,
                 "quorix harness: %llu inputs, %llu calls, %llu firmware answers, %llu driver answers, "
                 "%llu device frames, %llu of the answers hostile\n",
                 static_cast<unsigned long long>(c[Session::Inputs]), static_cast<unsigned long long>(c[Session::Calls]),
                 static_cast<unsigned long long>(c[Session::FirmwareAnswers]),
                 static_cast<unsigned long long>(c[Session::DriverAnswers]),
                 static_cast<unsigned long long>(c[Session::DeviceFrames]),
                 static_cast<unsigned long long>(c[Session::HostileAnswers]));
    // The private directory goes with the process.
    std::error_code ec;
    fs::remove_all(Session::Get().Dir(), ec);
}

void Session::WriteSettings(const std::string& text) const {
    // In the stand-in Windows directory, where initialise looks when the
    // current directory has none: the harness leaves the current directory
    // alone (libFuzzer reads its corpus relative to it).
    const fs::path f = fs::path(dir_) / "windows" / "quorixconf.ini";
    if (text.empty()) {
        std::error_code ec;
        fs::remove(f, ec);
        return;
    }
    std::ofstream(f, std::ios::binary | std::ios::trunc) << text;
}

namespace {

// Stands in front of the installed system and counts the driver calls, so
// that a call's refusal can be told from a failure the devices' answers
// caused: only the first kind must leave the caller's buffer as it was.
class CountingBackend final : public plat::DeviceBackend {
public:
    sim::System* sys = nullptr;
    std::atomic<uint64_t> ioctls{0};

    void* Open(const char* name, uint32_t access, uint32_t share, uint32_t* err) override {
        return sys->Open(name, access, share, err);
    }
    bool Ioctl(void* h, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
               uint32_t* bytesReturned, uint32_t* err) override {
        ioctls.fetch_add(1, std::memory_order_relaxed);
        return sys->Ioctl(h, code, in, inLen, out, outLen, bytesReturned, err);
    }
    bool Read(void* h, void* buf, uint32_t len, uint32_t* bytesRead, uint32_t* err) override {
        return sys->Read(h, buf, len, bytesRead, err);
    }
    bool ReadAt(void* h, uint64_t offset, void* buf, uint32_t len, uint32_t* bytesRead, uint32_t* err) override {
        return sys->ReadAt(h, offset, buf, len, bytesRead, err);
    }
    bool Close(void* h) override { return sys->Close(h); }
    uint32_t Prepare() override { return sys->Prepare(); }
    plat::EventSource* Events() override { return sys->Events(); }
};

CountingBackend& Counting() {
    static CountingBackend backend;
    return backend;
}

}  // namespace

void Session::Install(sim::System* sys) {
    plat::InstallDeviceBackend(nullptr);
    Counting().sys = sys;
    plat::InstallDeviceBackend(sys != nullptr ? &Counting() : nullptr);
}

void Session::ResetLibrary() {
    QX_ResetLibraryStateForTests();
    if (pt::LiveAllocations() != 0) {
        QX_CMD_PACKET none{};
        Violation("allocations left behind after clean-up", none, 0);
    }
    pt::ResetAllocFaults();
    pt::ClearSleeps();
    pt::ClearPriorityChanges();
}

void Violation(const char* what, const QX_CMD_PACKET& p, uint32_t status) {
    std::fprintf(stderr, "quorix harness: %s: cmdType %u cmd %u ctrlId 0x%x dataSize %u status 0x%x\n", what,
                 p.cmdType, p.cmd, p.ctrlId, p.dataSize, status);
    std::abort();
}

uint32_t Session::Run(Call& call) {
    QX_CMD_PACKET& p = call.packet;
    const QX_CMD_PACKET before = p;
    std::vector<uint8_t> data(call.data.get(), call.data.get() + (call.data ? call.dataLen : 0));
    std::vector<uint8_t> inner(call.inner.get(), call.inner.get() + (call.inner ? call.innerLen : 0));
    std::vector<uint8_t> inner2(call.inner2.get(), call.inner2.get() + (call.inner2 ? call.inner2Len : 0));
    const int64_t live = pt::LiveAllocations();
    const uint64_t ioctlsBefore = Counting().ioctls.load(std::memory_order_relaxed);

    const uint32_t status = ProcessLibCommand(&p);
    const bool reachedDevices = Counting().ioctls.load(std::memory_order_relaxed) != ioctlsBefore;
    Count(Calls);
    static const bool trace = std::getenv("QX_FUZZ_TRACE") != nullptr;
    if (trace)
        std::fprintf(stderr, "call %u/%u ctrl 0x%x size %u -> 0x%x\n", before.cmdType, before.cmd, before.ctrlId,
                     before.dataSize, status);

    if (!IsDocumentedStatus(status)) Violation("undocumented status", before, status);
    const CommandRow* row = call.row != nullptr ? call.row : FindCommand(before.cmdType, before.cmd);
    const PacketWrites writes = row != nullptr ? row->writes : PacketWrites::Nothing;
    QX_CMD_PACKET expect = p;
    // Put back what the command may change; everything else must be as sent.
    switch (writes) {
        case PacketWrites::Nothing: break;
        case PacketWrites::Byte16: expect.cmdParam.u8[0] = before.cmdParam.u8[0]; break;
        case PacketWrites::Size: expect.dataSize = before.dataSize; break;
        case PacketWrites::SizeAndData:
            expect.dataSize = before.dataSize;
            expect.pData = before.pData;
            break;
    }
    if (std::memcmp(&expect, &before, sizeof before) != 0) Violation("packet changed where no command writes", before, status);
    // A registration keeps what it allocated until it is removed: checked
    // when the library is reset instead.
    const bool keeps = row != nullptr && row->effect == Effect::Events;
    if (!keeps && pt::LiveAllocations() != live) Violation("allocation left behind", before, status);
    // Registration zeroes its output before it looks at its input; lists and
    // records are cleared before the firmware is asked, whose hostile answer
    // (a configuration size below its header, say) may then end the command
    // with a size status of its own.
    const bool zeroesFirst = (row != nullptr && row->data == DataKind::AenRegister) || reachedDevices;
    if (IsRefusal(status)) {
        if (call.dataLen != 0 && !zeroesFirst && std::memcmp(data.data(), call.data.get(), call.dataLen) != 0)
            Violation("refused command wrote into the caller's buffer", before, status);
        if (call.innerLen != 0 && std::memcmp(inner.data(), call.inner.get(), call.innerLen) != 0)
            Violation("refused command wrote into the request's buffer", before, status);
        if (call.inner2Len != 0 && std::memcmp(inner2.data(), call.inner2.get(), call.inner2Len) != 0)
            Violation("refused command wrote into the request's second buffer", before, status);
    }
    return status;
}

namespace {

// A thread of its own takes and releases the locks it is given: were one
// still held by the harness's thread, it would wait. One thread for the whole
// run, since starting one per input would cost more than most inputs.
class LockProbe {
public:
    LockProbe() : thread_([this] { Loop(); }) { thread_.detach(); }
    bool Probe(const std::vector<plat::Handle>& locks) {
        std::unique_lock lock(mu_);
        locks_ = locks;
        done_ = false;
        ++round_;
        cv_.notify_all();
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done_; });
    }

private:
    void Loop() {
        uint64_t seen = 0;
        for (;;) {
            std::vector<plat::Handle> locks;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return round_ != seen; });
                seen = round_;
                locks = locks_;
            }
            for (plat::Handle m : locks) {
                if (m == nullptr) continue;
                if (!plat::WaitAcquired(plat::WaitMutex(m))) continue;  // closed meanwhile: not held
                plat::ReleaseMutex(m);
            }
            std::lock_guard lock(mu_);
            done_ = true;
            cv_.notify_all();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<plat::Handle> locks_;
    uint64_t round_ = 0;
    bool done_ = true;
    std::thread thread_;
};

}  // namespace

bool LibraryLocksFree() {
    std::vector<plat::Handle> locks;
    for (uint32_t i = 0; i < QX_MAX_CTRL_TABLE && i < g_system.m_count; ++i) {
        if (g_system.m_ctrl[i].ctrlId != kFreeCtrlId) locks.push_back(g_system.m_ctrl[i].m_mutex);
    }
    locks.push_back(g_system.m_mutex);
    locks.push_back(CQXDebug_GetMutex(&g_debug));
    static LockProbe* probe = new LockProbe();
    return probe->Probe(locks);
}

void Session::CheckNoLockHeld() {
    if (LibraryLocksFree()) return;
    QX_CMD_PACKET none{};
    Violation("a library lock is still held after the input", none, 0);
}

}  // namespace qx::fuzz

// Event tests: simulated hardware-RAID controllers with event logs, the
// simulated driver event source installed, registration inputs built byte by
// byte at their public offsets, and a collector behind the callback.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "events/aen_registration.h"
#include "registry/system.h"
#include "os/wrappers.h"
#include "qxsim/event_source.h"
#include "support/library_fixture.h"

namespace qxevt {

using namespace std::chrono_literals;

inline uint32_t Rd32(const uint8_t* b, size_t off) {
    return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
inline void Wr32(uint8_t* b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One callback invocation as the application saw it (bytes copied at the
// record's public offsets).
struct Seen {
    uint16_t status;
    uint32_t ctrlId;
    uint32_t regId;
    uint32_t seq;
    int8_t cls;
    std::thread::id thread;
};

// Everything the callbacks saw. The callback has no context argument, so the
// collector is one object per process.
struct Collector {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Seen> seen;
    std::function<void(const Seen&)> hook;  // runs inside the callback, no lock held

    void Reset() {
        std::lock_guard lock(mu);
        seen.clear();
        hook = nullptr;
    }
    std::vector<Seen> Get() {
        std::lock_guard lock(mu);
        return seen;
    }
    bool WaitFor(size_t n, std::chrono::milliseconds t = 20s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, t, [&] { return seen.size() >= n; });
    }
    // Sequence numbers a registration received, in order.
    std::vector<uint32_t> Seqs(uint32_t regId, uint32_t ctrlId) {
        std::vector<uint32_t> out;
        for (const Seen& s : Get())
            if (s.status == 0 && s.regId == regId && s.ctrlId == ctrlId) out.push_back(s.seq);
        return out;
    }
};

inline Collector& Events() {
    static Collector c;
    return c;
}

inline uint32_t Callback(QX_AEN_EVENT* ev) {
    const auto* b = reinterpret_cast<const uint8_t*>(ev);
    Seen s{static_cast<uint16_t>(b[0] | (b[1] << 8)), Rd32(b, 4), Rd32(b, 8), Rd32(b, 12),
           static_cast<int8_t>(b[12 + 12]), std::this_thread::get_id()};
    std::function<void(const Seen&)> hook;
    {
        std::lock_guard lock(Events().mu);
        hook = Events().hook;
    }
    if (hook) hook(s);
    {
        std::lock_guard lock(Events().mu);
        Events().seen.push_back(s);
    }
    Events().cv.notify_all();
    return 0x1234;  // ignored by the library
}

// A registration input built at its public offsets (780 bytes).
class RegInput {
public:
    RegInput& Add(uint32_t ctrlId, uint32_t classLocale, uint32_t seq) {
        const size_t e = 4 + 12 * n_;
        Wr32(b_, e, ctrlId);
        Wr32(b_, e + 4, classLocale);
        Wr32(b_, e + 8, seq);
        Wr32(b_, 0, ++n_);
        return *this;
    }
    RegInput& Count(uint32_t n) {
        Wr32(b_, 0, n);
        return *this;
    }
    RegInput& Fn(QX_AEN_CALLBACK cb) {
        std::memcpy(b_ + 772, &cb, sizeof cb);
        return *this;
    }
    void* Data() { return b_; }

private:
    alignas(8) uint8_t b_[780] = {};
    uint32_t n_ = 0;
};

inline constexpr uint32_t kAll = QX_CLASS_LOCALE(-2, 0xFFFF);

class EventsTest : public qxtest::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        Events().Reset();
        src_ = &sim_->Notifications();  // found through the device backend
    }
    void TearDown() override {
        qx::QX_ResetLibraryStateForTests();
        Events().Reset();
        LibraryTest::TearDown();
    }

    // `n` hardware-RAID controllers on ports 0..n-1, initialised; their
    // logs start at `firstSeq` and hold `preload` events.
    void Start(uint32_t n = 2, uint32_t firstSeq = 1, uint32_t preload = 10) {
        for (uint32_t port = 0; port < n; ++port) {
            sim_->AddHardwareRaid(port).Pci(0x10 + port, 0, 0);
            sim_->At(port)->Firmware().Events().Reset(firstSeq);
        }
        ASSERT_EQ(Init(), 0u);
        ASSERT_EQ(list_.count, n);
        for (uint32_t port = 0; port < n; ++port) LogEvents(port, preload);
    }
    uint32_t Ctrl(uint32_t port) const { return list_.ctrlId[port] & 0xFFFFFFu; }

    // Logs `count` events of class `cls` on a port; returns the last number.
    uint32_t LogEvents(uint32_t port, uint32_t count, int8_t cls = 0, uint16_t locale = 1) {
        uint32_t last = 0;
        sim_->At(port)->Edit([&](qx::sim::FirmwareState& fw) {
            for (uint32_t i = 0; i < count; ++i) {
                qx::sim::EventEntry e;
                e.cls = cls;
                e.locale = locale;
                e.code = static_cast<uint16_t>(i);
                e.text = "event";
                last = fw.Events().Log(e);
            }
        });
        return last;
    }
    uint32_t Newest(uint32_t port) {
        uint32_t n = 0;
        sim_->At(port)->Edit([&](qx::sim::FirmwareState& fw) { n = fw.Events().Newest(); });
        return n;
    }

    uint32_t Register(RegInput& in, QX_REG_AEN_OUTPUT* out = nullptr) {
        in.Fn(Callback);
        QX_REG_AEN_OUTPUT local{};
        QX_CMD_PACKET p = qxtest::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_REGISTER_AEN, 0, out ? out : &local, 264);
        p.cmdParam.ptr = in.Data();
        return ProcessLibCommand(&p);
    }
    // Registers one controller from `seq`; returns the id (or 0xFFFFFFFF).
    uint32_t RegisterOne(uint32_t ctrlId, uint32_t seq, uint32_t classLocale = kAll) {
        RegInput in;
        in.Add(ctrlId, classLocale, seq);
        QX_REG_AEN_OUTPUT out{};
        return Register(in, &out) == 0 ? out.regId : 0xFFFFFFFFu;
    }
    uint32_t Unregister(uint32_t regId) {
        QX_CMD_PACKET p = qxtest::Packet(QX_SYSTEM_CMD_TYPE, QX_SYS_UNREGISTER_AEN);
        p.cmdParam.u32[0] = regId;
        return ProcessLibCommand(&p);
    }

    // Until the source is idle and no delivery thread runs.
    bool WaitQuiet(std::chrono::milliseconds t = 20s) {
        const auto end = std::chrono::steady_clock::now() + t;
        while (std::chrono::steady_clock::now() < end) {
            if (!src_->WaitIdle(t)) return false;
            if (!AnyThreadActive()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    static bool AnyThreadActive() {
        using qx::gAenReg;
        if (gAenReg.m_mutex == nullptr || qx::QX_QXAcquireMutex(&gAenReg.m_mutex) != 0) return false;
        bool any = false;
        for (uint32_t i = 0; i < gAenReg.m_regCount; ++i) {
            qx::CAenProcessor* p = gAenReg.m_pAenProcessor[i];
            if (qx::QX_QXAcquireMutex(&p->m_mutex) != 0) continue;
            any = any || p->m_threadActive != 0;
            (void)qx::QX_QXReleaseMutex(&p->m_mutex);
        }
        (void)qx::QX_QXReleaseMutex(&gAenReg.m_mutex);
        return any;
    }
    // Sleeps of exactly `ms` recorded so far.
    static size_t SleepsOf(uint32_t ms) {
        size_t n = 0;
        for (const auto& s : qx::plat::testing::Sleeps()) n += s.ms == ms;
        return n;
    }

    qx::sim::EventSource* src_ = nullptr;
};

inline std::vector<uint32_t> Range(uint32_t first, uint32_t count) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < count; ++i) v.push_back(first + i);
    return v;
}

}  // namespace qxevt

// Packets: sequences of commands against the default simulated system, every
// packet field chosen, each data buffer exactly as large as dataSize says.
//
// Input: a flags byte (bit 0: log enabled, bits 1-2: debug level), an
// allocation-failure byte (n != 0 fails the nth allocation after
// initialise), then commands: a selector byte below 192 picks a table row
// (row byte, controller byte, then the row's chosen bytes); 192 and above
// builds a raw packet.
#include <cstring>
#include <map>
#include <string>

#include "fuzz/harness/commands.h"
#include "fuzz/harness/input.h"
#include "fuzz/harness/session.h"
#include "fuzz/harness/target.h"
#include "qxplat/testing.h"
#include "qxsim/default_system.h"
#include "registry/system.h"

namespace qx::fuzz {

namespace {

constexpr int kMaxCommands = 48;
constexpr uint8_t kRawSelector = 192;

// The default system, built once; each input starts from its saved state.
class World {
public:
    World() {
        std::string error;
        if (!sim::BuildDefaultSystem(sys_, &error)) {
            std::fprintf(stderr, "default system: %s\n", error.c_str());
            std::abort();
        }
        sys_.SetRecording(false);
        for (uint32_t port = 0; port < sim::kMaxPorts; ++port)
            if (sim::Controller* c = sys_.At(port)) saved_.emplace(c, c->Save());
    }
    sim::System& System() { return sys_; }
    void Restore() {
        sys_.ClearFaults();
        for (auto& [c, st] : saved_) c->Restore(st);
    }

private:
    sim::System sys_;
    std::map<sim::Controller*, sim::Controller::State> saved_;
};

void Settings(Session& s, uint8_t flags) {
    static int last = -1;
    const int want = flags & 7;
    if (want == last) return;
    last = want;
    if ((flags & 1) == 0) {
        s.WriteSettings("DISABLELOG=1\n");
    } else {
        s.WriteSettings("DEBUGLEVEL=" + std::to_string((flags >> 1) % 3) + "\nDEBUGDIR=" + s.LogDir() +
                        "\nROTATELOGSIZE=4\n");
    }
}

}  // namespace

std::vector<std::vector<uint8_t>> Seeds() {
    std::vector<std::vector<uint8_t>> out;
    const auto rows = Commands();
    // Every row on controllers 0 and 1, then a sequence of all rows.
    for (size_t r = 0; r < rows.size(); ++r) {
        for (uint8_t ctrl = 0; ctrl < 2; ++ctrl) {
            Script s;
            s.u8(0).u8(0).u8(0).u8(static_cast<uint8_t>(r)).u8(ctrl);
            out.push_back(s.data());
        }
    }
    Script all;
    all.u8(1).u8(0);
    for (size_t r = 0; r < rows.size() && r < kMaxCommands; ++r) all.u8(0).u8(static_cast<uint8_t>(r)).u8(0);
    out.push_back(all.data());
    // Raw packets of every type, and one with an allocation failure armed.
    for (uint8_t type = 0; type <= 10; ++type) {
        Script s;
        s.u8(0).u8(0).u8(kRawSelector).u8(type).u8(0).u8(1).u8(0);
        out.push_back(s.data());
    }
    Script oom;
    oom.u8(0).u8(3).u8(0).u8(7).u8(0);
    out.push_back(oom.data());
    return out;
}

}  // namespace qx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qx::fuzz;
    Session& s = Session::Get();
    s.Count(Session::Inputs);
    static World* world = new World();
    s.Install(&world->System());
    Input in(data, size);
    const uint8_t flags = in.u8();
    const uint8_t failNth = in.u8();
    Settings(s, flags);

    // Initialising discovers 256 ports twice, far more than most inputs cost:
    // the library stays initialised from one input to the next unless an
    // input changed what initialise set up (its log settings, an initialise
    // or clean-up of its own, new parameters, an allocation failure).
    static int initialisedWith = -1;
    const int logFlags = flags & 7;
    if (initialisedWith != logFlags) {
        s.ResetLibrary();
        const CommandRow* initRow = FindCommand(QX_SYSTEM_CMD_TYPE, QX_SYS_INIT_LIB);
        Input none(nullptr, 0);
        auto init = MakeCall(*initRow, 0, none, s.LogDir());
        init->packet.cmdParam.u8[0] = (flags & 1) != 0 ? 0 : 1;
        (void)s.Run(*init);
        initialisedWith = logFlags;
    }
    bool changed = failNth != 0;
    if (failNth != 0) qx::plat::testing::FailAllocNth(failNth);

    const auto rows = Commands();
    for (int n = 0; n < kMaxCommands && !in.empty(); ++n) {
        const uint32_t count = qx::g_system.m_count;
        const uint8_t sel = in.u8();
        std::unique_ptr<Call> c;
        if (sel < kRawSelector) {
            const CommandRow& row = rows[in.u8() % rows.size()];
            c = MakeCall(row, in.below(count + 1), in, s.LogDir());
        } else {
            c = MakeRawCall(in, count + 1, s.LogDir());
        }
        const CommandRow* row = FindCommand(c->packet.cmdType, c->packet.cmd);
        if (row != nullptr && row->effect != Effect::None) changed = true;
        (void)s.Run(*c);
    }
    s.CheckNoLockHeld();
    if (changed) initialisedWith = -1;
    qx::plat::testing::ResetAllocFaults();
    world->Restore();
    return 0;
}

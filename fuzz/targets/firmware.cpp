// Hostile firmware, driver, devices and port: each input builds a small
// simulated system whose controllers answer direct commands, driver-level
// requests and pass-through frames with bytes, lengths and statuses the
// input chooses, whose PCI, driver and
// bus information (raw bytes included) and controller information are chosen
// too, and whose driver may fail calls; then discovery and the chosen
// commands that parse what came back run against it.
//
// Input: the system (controller count; per controller its template, records,
// bus information, controller-information patches and call faults), then the
// commands to run (row, controller and the row's bytes), then the answer
// script that every firmware answer consumes in turn (when it runs out, the
// simulated firmware answers as it would).
#include <cstdio>
#include <cstring>
#include <map>

#include "fuzz/harness/commands.h"
#include "fuzz/harness/input.h"
#include "fuzz/harness/session.h"
#include "fuzz/harness/target.h"
#include "qxsim/default_system.h"
#include "registry/system.h"
#include "transport/dcmd.h"

namespace qx::fuzz {

namespace {

using sim::Controller;
using sim::DcmdCall;
using sim::DcmdResult;

constexpr int kMaxCommands = 16;

// The answer script of the input being run.
Input* g_script = nullptr;

DcmdResult Real(DcmdCall& call) {
    if (const sim::DcmdHandler* h = sim::Registry::Global().FindDcmd(call.opcode)) return (*h)(call);
    return {sim::kStatusInvalidCommand, 0};
}

// One answer, as the script says: the firmware's own, the firmware's with
// bytes changed, bytes and a status and a length all chosen, a bare status,
// or the firmware's with a chosen length.
DcmdResult Hostile(DcmdCall& call, const std::function<DcmdResult(DcmdCall&)>& real) {
    Session::Get().Count((call.opcode >> 28) == 0xF ? Session::DriverAnswers : Session::FirmwareAnswers);
    if (g_script == nullptr || g_script->empty()) return real(call);
    Input& in = *g_script;
    const uint8_t mode = in.u8() % 5;
    if (mode != 0) Session::Get().Count(Session::HostileAnswers);
    switch (mode) {
        case 0: return real(call);
        case 1: {
            DcmdResult r = real(call);
            for (int k = in.u8() % 8; k > 0 && !call.data.empty(); --k) call.data[in.u16() % call.data.size()] = in.u8();
            return r;
        }
        case 2: {
            DcmdResult r{in.u8(), in.u32()};
            const auto b = in.bytes(call.data.size());
            if (!b.empty()) std::memcpy(call.data.data(), b.data(), b.size());
            return r;
        }
        case 3: return {in.u8(), 0};
        default: {
            DcmdResult r = real(call);
            r.returned = in.u32();
            return r;
        }
    }
}

uint8_t RealFrame(sim::FrameCall& call) {
    if (const sim::FrameHandler* h = sim::Registry::Global().FindFrame(call.Command())) return (*h)(call);
    return sim::kStatusInvalidCommand;
}

// A device's answer to a pass-through frame (SCSI data and sense, SMP
// responses, ATA and NVMe data, SES pages, two-wire bytes), as the script
// says: the device's own, with bytes changed in its areas, areas and sense
// and device status and length all chosen, a bare firmware status, or the
// device's own with a chosen length.
uint8_t HostileFrame(sim::FrameCall& call) {
    Session::Get().Count(Session::DeviceFrames);
    if (g_script == nullptr || g_script->empty()) return RealFrame(call);
    Input& in = *g_script;
    auto area = [&]() -> std::span<uint8_t> { return call.Area(in.u8() % sim::FrameCall::kMaxSges); };
    const uint8_t mode = in.u8() % 5;
    if (mode != 0) Session::Get().Count(Session::HostileAnswers);
    switch (mode) {
        case 0: return RealFrame(call);
        case 1: {
            const uint8_t st = RealFrame(call);
            for (int k = in.u8() % 8; k > 0; --k) {
                std::span<uint8_t> a = area();
                if (!a.empty()) a[in.u16() % a.size()] = in.u8();
            }
            return st;
        }
        case 2: {
            for (size_t i = 0; i < sim::FrameCall::kMaxSges; ++i) {
                std::span<uint8_t> a = call.Area(i);
                const auto b = in.bytes(a.size());
                if (!b.empty()) std::memcpy(a.data(), b.data(), b.size());
            }
            call.SetDeviceStatus(in.u8());
            const auto sense = in.bytes(64);
            if (!sense.empty()) call.SetSense(sense);
            if (in.flag()) call.SetReturned(in.u32());
            return in.u8();
        }
        case 3: return in.u8();
        default: {
            const uint8_t st = RealFrame(call);
            call.SetReturned(in.u32());
            return st;
        }
    }
}

DcmdResult Record(DcmdCall& call, const std::vector<uint8_t>& rec) {
    const size_t n = std::min(call.data.size(), rec.size());
    if (n != 0) std::memcpy(call.data.data(), rec.data(), n);
    return {0, static_cast<uint32_t>(n)};
}

// Templates: the default system's controllers with their populations.
class Templates {
public:
    Templates() {
        std::string error;
        if (!sim::BuildDefaultSystem(sys_, &error)) {
            std::fprintf(stderr, "default system: %s\n", error.c_str());
            std::abort();
        }
        for (uint32_t port = 0; port < 3; ++port)
            if (Controller* c = sys_.At(port)) states_.push_back({c->GetKind(), c->Save()});
    }
    size_t size() const { return states_.size(); }
    const std::pair<Controller::Kind, Controller::State>& at(size_t i) const { return states_[i]; }

private:
    sim::System sys_;
    std::vector<std::pair<Controller::Kind, Controller::State>> states_;
};

std::vector<sim::Bus> ChosenBuses(Input& in) {
    std::vector<sim::Bus> buses(in.u8() % 4);
    for (auto& b : buses) {
        b.initiatorId = in.u8();
        b.entries.resize(in.u8() % 4);
        for (auto& e : b.entries) {
            e.path = in.u8() % 4;
            e.target = in.flag() ? in.u8() : (in.flag() ? 0x40 : 3);
            e.lun = in.u8();
            e.claimed = in.flag();
        }
    }
    return buses;
}

std::shared_ptr<Controller> ChosenController(uint32_t port, Input& in, const Templates& t) {
    const uint8_t pick = in.u8();
    if (pick % 8 == 7) return sim::System::MakeController(port, Controller::Kind::Foreign);
    const auto& [kind, state] = t.at(pick % t.size());
    auto c = sim::System::MakeController(port, kind);
    c->Restore(state);
    if (in.flag()) c->PciLocation(in.u32());
    if (in.flag()) c->PciInfo(in.bytes(sim::kPciInfoSize));
    if (in.flag()) c->DriverInfoRecord(in.bytes(2 * sim::kDriverInfoSize));
    switch (in.u8() % 4) {
        case 1: c->RawBusInfo(in.bytes(1024)); break;
        case 2: c->Buses(ChosenBuses(in)); break;
        case 3: if (in.flag()) c->InquiryError(in.u32()); break;
        default: break;
    }
    for (int k = in.u8() % 8; k > 0; --k) c->Firmware().SetU32(in.u16() % (QX_CTRL_INFO_SIZE - 3), in.u32());

    // Every firmware opcode the simulator knows, and the driver-level
    // requests, answer through the script.
    for (uint32_t op : sim::Registry::Global().DcmdOpcodes())
        c->OnDcmd(op, [](DcmdCall& call) { return Hostile(call, Real); });
    for (uint8_t frame : {sim::kFrameScsiVolume, sim::kFrameScsiDevice, sim::kFrameSmp, sim::kFrameStp, sim::kFrameNvme,
                          sim::kFrameToolbox})
        c->OnFrame(frame, HostileFrame);
    const uint32_t loc = c->PciLocationValue();
    const std::map<uint32_t, std::vector<uint8_t>> driver = {
        {kOpDriverPciLocation, {static_cast<uint8_t>(loc), static_cast<uint8_t>(loc >> 8), static_cast<uint8_t>(loc >> 16),
                                static_cast<uint8_t>(loc >> 24)}},
        {kOpDriverPciInfo, c->PciInfoRecord()},
        {kOpDriverInfo, c->DriverInfoBytes()},
        {kOpDriverAenMask, {}},
    };
    for (const auto& entry : driver) {
        const std::vector<uint8_t> rec = entry.second;
        c->OnDriver(entry.first,
                    [rec](DcmdCall& call) { return Hostile(call, [&rec](DcmdCall& cl) { return Record(cl, rec); }); });
    }
    return c;
}

std::vector<sim::Fault> ChosenFaults(Input& in) {
    std::vector<sim::Fault> faults(in.u8() % 3);
    const auto ops = sim::Registry::Global().DcmdOpcodes();
    for (auto& f : faults) {
        f.kind = static_cast<sim::Fault::Kind>(in.u8() % 5);
        f.value = f.kind == sim::Fault::Kind::FirmwareStatus ? in.u8() : in.u32() % 512;
        f.times = 1 + in.u8() % 3;
        if (in.flag() && !ops.empty()) f.opcode = ops[in.u8() % ops.size()];
    }
    return faults;
}

}  // namespace

uint8_t RowIndex(uint8_t type, uint8_t cmd) {
    const auto rows = Commands();
    const CommandRow* r = FindCommand(type, cmd);
    return static_cast<uint8_t>(r != nullptr ? r - rows.data() : 0);
}

// A controller from template `pick` with nothing changed and no faults.
Script& Plain(Script& s, uint8_t pick) { return s.u8(pick).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0); }

std::vector<std::vector<uint8_t>> Seeds() {
    std::vector<std::vector<uint8_t>> out;
    const auto rows = Commands();
    // One controller of each template, each row, the firmware's own answers.
    for (size_t r = 0; r < rows.size(); ++r) {
        Script s;
        s.u8(0).u8(0);
        Plain(s, static_cast<uint8_t>(r % 3));
        s.u8(1).u8(static_cast<uint8_t>(r)).u8(0);
        out.push_back(s.data());
    }
    // Two controllers: raw bus information with a chain past its data, and
    // capability bits patched in; then chosen bytes with a lying length,
    // a lying length alone and changed bytes.
    Script raw;
    raw.u8(0).u8(1);
    raw.u8(0).u8(0).u8(0).u8(0).u8(1);
    raw.bytes(std::vector<uint8_t>{2, 0, 0, 0, 3, 7, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0,
                                 1, 0x40, 0, 0, 0, 0, 0, 0, 0xF0, 0, 0, 0, 0, 0, 0, 0})
        .u8(0)
        .u8(0);
    raw.u8(1).u8(0).u8(0).u8(0).u8(0).u8(2).u16(2024).u32(1u << 5).u16(1508).u32(1u << 25).u8(0);
    raw.u8(4);
    raw.u8(RowIndex(QX_CTRL_CMD_TYPE, QX_CTRL_GET_INFO)).u8(0).raw(std::vector<uint8_t>(21, 0));
    raw.u8(RowIndex(QX_CTRL_CMD_TYPE, QX_CTRL_GET_LD_LIST)).u8(1).raw(std::vector<uint8_t>(21, 0));
    raw.u8(RowIndex(QX_PD_CMD_TYPE, QX_PD_GET_INFO)).u8(1).raw(std::vector<uint8_t>(21, 0));
    raw.u8(RowIndex(QX_LD_CMD_TYPE, QX_LD_GET_INFO)).u8(1).raw(std::vector<uint8_t>(21, 0));
    raw.u8(2).u8(0).u32(0xFFFFFFFF).bytes(std::vector<uint8_t>(64, 0xEE));
    raw.u8(4).u32(5000);
    raw.u8(1).u8(3).u16(0).u8(0xFF).u16(8).u8(0x80).u16(100).u8(1);
    out.push_back(raw.data());
    // A driver that is busy three times, and a not-found status on one opcode.
    Script busy;
    busy.u8(0).u8(0);
    busy.u8(0).u8(0).u8(0).u8(0).u8(0).u8(0);
    busy.u8(2).u8(1).u32(2).u8(2).u8(0).u8(3).u8(0x23).u8(0).u8(1).u8(0);
    busy.u8(1).u8(RowIndex(QX_CTRL_CMD_TYPE, QX_CTRL_GET_INFO)).u8(0);
    out.push_back(busy.data());
    return out;
}

}  // namespace qx::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qx::fuzz;
    Session& s = Session::Get();
    s.Count(Session::Inputs);
    static Templates* templates = new Templates();
    static qx::sim::System* sys = [] {
        auto* p = new qx::sim::System();
        p->SetRecording(false);
        return p;
    }();
    s.Install(sys);
    Input in(data, size);
    const uint8_t flags = in.u8();
    static bool settingsWritten = false;
    if (!settingsWritten) {
        s.WriteSettings("DISABLELOG=1\n");
        settingsWritten = true;
    }

    std::map<uint32_t, qx::sim::System::PortContents> ports;
    const uint32_t count = 1 + in.u8() % 3;
    for (uint32_t port = 0; port < count; ++port) {
        qx::sim::System::PortContents pc;
        pc.ctrl = ChosenController(port, in, *templates);
        pc.faults = ChosenFaults(in);
        ports.emplace(port, std::move(pc));
    }
    sys->Replace(std::move(ports));

    std::vector<std::unique_ptr<Call>> calls;
    const auto rows = Commands();
    for (int n = in.u8() % kMaxCommands; n > 0 && !in.empty(); --n) {
        const CommandRow& row = rows[in.u8() % rows.size()];
        calls.push_back(MakeCall(row, in.u8() % (count + 1), in, s.LogDir()));
    }
    Input script(in.rest());
    g_script = &script;

    Input none(nullptr, 0);
    auto init = MakeCall(*FindCommand(QX_SYSTEM_CMD_TYPE, QX_SYS_INIT_LIB), 0, none, s.LogDir());
    init->packet.extSupport = flags & 1;
    init->packet.cmdParam.u8[0] = 1;
    (void)s.Run(*init);
    for (auto& c : calls) (void)s.Run(*c);

    s.CheckNoLockHeld();
    s.ResetLibrary();
    g_script = nullptr;
    return 0;
}

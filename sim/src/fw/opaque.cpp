// Operations whose data the firmware keeps without interpreting it (the
// get/set pairs of settings records) and operations that only start
// something the simulated controller does not model (the run rows).
#include <algorithm>

#include "fw_util.h"

namespace qx::sim {
namespace {

constexpr size_t kMaxStored = 4096;

enum class Scope { Controller, Variant, Volume };

struct Pair {
    uint32_t get;  // 0: set only
    uint32_t set;
    Scope scope;
};

// Controller settings (variant in mailbox byte 0 for 0x0102), battery
// settings, per-volume properties.
constexpr Pair kPairs[] = {
    {0x01020100u, 0x01020200u, Scope::Variant},
    {0x01070200u, 0x01070300u, Scope::Controller},
    {0x05050100u, 0x05050200u, Scope::Controller},
    {0x03030000u, 0x03040000u, Scope::Volume},
    {0x03070200u, 0x03070100u, Scope::Volume},
    {0, 0x04060000u, Scope::Controller},
};

const Pair* FindPair(uint32_t opcode) {
    for (const auto& p : kPairs)
        if (p.get == opcode || p.set == opcode) return &p;
    return nullptr;
}

// Key of the stored copy; for volumes the volume must exist (and, when the
// mailbox carries a full reference, be current).
uint8_t KeyFor(DcmdCall& c, const Pair& p, bool isSet, std::pair<uint32_t, uint32_t>* key) {
    uint32_t sub = 0;
    switch (p.scope) {
        case Scope::Controller: break;
        case Scope::Variant: sub = c.mbox[0] == 1 ? 1 : 0; break;
        case Scope::Volume:
            if (uint8_t st = fw::CheckVolume(c, nullptr, isSet)) return st;
            sub = c.mbox[0];
            break;
    }
    *key = {p.set, sub};
    return kStatusOk;
}

DcmdResult GetStored(DcmdCall& c) {
    const Pair* p = FindPair(c.opcode);
    if (!p) return {kStatusInvalidCommand, 0};
    if (!c.FromController()) return {kStatusInvalidParameter, 0};
    std::pair<uint32_t, uint32_t> key;
    if (uint8_t st = KeyFor(c, *p, false, &key)) return {st, 0};
    std::fill(c.data.begin(), c.data.end(), uint8_t{0});
    const auto& stored = fw::Read(c).stored;
    if (auto it = stored.find(key); it != stored.end())
        std::copy_n(it->second.begin(), std::min(it->second.size(), c.data.size()), c.data.begin());
    return {kStatusOk, static_cast<uint32_t>(c.data.size())};
}

DcmdResult SetStored(DcmdCall& c) {
    const Pair* p = FindPair(c.opcode);
    if (!p) return {kStatusInvalidCommand, 0};
    if (!c.ToController() || c.data.empty()) return {kStatusInvalidParameter, 0};
    std::pair<uint32_t, uint32_t> key;
    if (uint8_t st = KeyFor(c, *p, true, &key)) return {st, 0};
    const size_t n = std::min(c.data.size(), kMaxStored);
    c.fw.Model().stored[key].assign(c.data.begin(), c.data.begin() + static_cast<long>(n));
    return {kStatusOk, static_cast<uint32_t>(n)};
}

struct Registrations {
    Registrations() {
        for (const auto& p : kPairs) {
            if (p.get) Registry::Global().AddDcmd(p.get, GetStored);
            Registry::Global().AddDcmd(p.set, SetStored);
        }
    }
};
const Registrations kPairRegistrations;

// Run rows: no data, accepted. 0x01120100 comes with a scratch buffer the
// firmware neither reads nor fills.
DcmdResult Accept(DcmdCall&) { return {kStatusOk, 0}; }

constexpr uint32_t kRunOpcodes[] = {
    0x01070400u, 0x01070500u, 0x01120100u, 0x01050000u,  // controller
    0x05040000u, 0x05060100u,                            // battery
    0x04060400u, 0x04060500u,                            // configuration
};

struct RunRegistrations {
    RunRegistrations() {
        for (uint32_t op : kRunOpcodes) Registry::Global().AddDcmd(op, Accept);
    }
};
const RunRegistrations kRunRegistrations;

}  // namespace
}  // namespace qx::sim

// Keeping what is derived from a population, and when it stops holding.
#include "qxsim/derived.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace qx::sim {

namespace {

std::atomic<uint64_t> g_epoch{1};
thread_local int t_verifying = 0;

const char* SlotName(DerivedCache::Slot s) {
    using S = DerivedCache::Slot;
    switch (s) {
        case S::Layout: return "layout";
        case S::DriveIndex: return "drive index";
        case S::VolumeIndex: return "volume index";
        case S::DriveList: return "drive list";
        case S::VolumeList: return "volume list";
        case S::Config: return "configuration";
        case S::Health: return "health counters";
        case S::ControllerPorts: return "controller ports";
        case S::HostTargets: return "host targets";
        case S::VolumeTarget: return "volume target";
        case S::DeviceTarget: return "device target";
    }
    return "?";
}

}  // namespace

uint64_t ModelEpoch() { return g_epoch.load(std::memory_order_acquire); }
void TouchModelEpoch() { g_epoch.fetch_add(1, std::memory_order_acq_rel); }

bool DerivedCache::Verifying() { return t_verifying > 0; }
DerivedCache::VerifyScope::VerifyScope() { ++t_verifying; }
DerivedCache::VerifyScope::~VerifyScope() { --t_verifying; }

void DerivedCache::CheckType(const Entry& e, const std::type_info& want) {
    if (*e.type == want) return;
    std::fprintf(stderr, "qxsim: a derived value of type %s asked for as %s\n", e.type->name(), want.name());
    std::abort();
}

void DerivedCache::Stale(Slot slot, uint32_t key, uint64_t generation) {
    // Only a change that bypassed FirmwareState::Model() gets here: the
    // answer the simulator was about to give is not what its model says.
    std::fprintf(stderr,
                 "qxsim: the kept %s (key %u, generation %llu) no longer matches the model: it was changed "
                 "through a reference kept across frames; take FirmwareState::Model() again for each change\n",
                 SlotName(slot), key, static_cast<unsigned long long>(generation));
    std::abort();
}

void DerivedCache::Open() {
    {
        std::lock_guard lock(mu_);
        keeping_ = false;
        ++generation_;
        entries_.clear();
    }
    TouchModelEpoch();
}

void DerivedCache::Settle() {
    {
        std::lock_guard lock(mu_);
        if (keeping_) return;
        keeping_ = true;
        ++generation_;
        entries_.clear();
    }
    TouchModelEpoch();
}

}  // namespace qx::sim

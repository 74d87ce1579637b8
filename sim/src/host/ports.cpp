// The port table: building and replacing what each SCSI port holds, and the
// preparation hook run once per library initialisation.
#include "handle.h"

namespace qx::sim {

// Fills, changes and empties the simulated ports. Each slot is changed under its own mutex, and
// Reset and Replace go through the ports one at a time, so other threads can see some ports
// changed and others not yet. Both wake a port's waiters after unlocking it, then call
// PresentModelDisks and drop the open records. Prepare runs the installed hook and turns an
// exception into an error code.
System::System() : handles_(std::make_unique<HandleTable>()) {}
System::~System() = default;

// The caller holds the slot's mutex and must notify cv afterwards, or frames waiting on hold would
// not learn that it was cleared.
void System::PortSlot::Clear() {
    // Handles opened before stay valid to close, and frames in flight still
    // end (and count themselves out).
    const uint32_t handles = stats.openHandles;
    // Running frames each subtract one when they end; starting again from zero would make the
    // unsigned count wrap.
    const uint32_t inFlight = stats.inFlight;
    ctrl.reset();
    openError = transientOpenError = 0;
    transientOpens = 0;
    faults.clear();
    delay = std::chrono::microseconds{0};
    hold = false;
    stats = PortStats{};
    stats.openHandles = handles;
    stats.inFlight = stats.maxInFlight = inFlight;
    frames.clear();
}

// ---- Building -------------------------------------------------------------------------

std::shared_ptr<Controller> System::MakeController(uint32_t port, Controller::Kind kind, uint8_t target) {
    auto c = std::make_shared<Controller>(port, kind);
    // With target 0x40, and for the other kinds, the controller keeps the buses it was constructed
    // with.
    if (kind == Controller::Kind::HardwareRaid && target != 0x40) c->Buses(HardwareRaidBuses(target));
    return c;
}

Controller& System::Install(uint32_t port, std::shared_ptr<Controller> c) {
    PortSlot& slot = Slot(port);
    {
        std::lock_guard lock(slot.mu);
        slot.ctrl = c;
    }
    TouchModelEpoch();  // the host's disk table follows the ports' models
    return *c;
}

Controller& System::AddHardwareRaid(uint32_t port, uint8_t target) {
    return Install(port, MakeController(port, Controller::Kind::HardwareRaid, target));
}

Controller& System::AddSoftwareRaid(uint32_t port) {
    return Install(port, MakeController(port, Controller::Kind::SoftwareRaid));
}

Controller& System::AddForeignAdapter(uint32_t port) {
    return Install(port, MakeController(port, Controller::Kind::Foreign));
}

void System::SetPortOpenError(uint32_t port, uint32_t err) {
    PortSlot& slot = Slot(port);
    std::lock_guard lock(slot.mu);
    slot.openError = err;
}

void System::FailNextOpens(uint32_t port, uint32_t err, int count) {
    PortSlot& slot = Slot(port);
    std::lock_guard lock(slot.mu);
    slot.transientOpenError = err;
    // Replaces any count left from an earlier call instead of adding to it.
    slot.transientOpens = count;
}

void System::RemovePort(uint32_t port) {
    PortSlot& slot = Slot(port);
    {
        std::lock_guard lock(slot.mu);
        slot.ctrl.reset();
        slot.openError = 0;
    }
    TouchModelEpoch();
}

// Null for a port out of range or an empty one. The raw pointer does not keep the controller alive
// once the port is replaced or cleared.
Controller* System::At(uint32_t port) {
    if (port >= kMaxPorts) return nullptr;
    PortSlot& slot = ports_[port];
    std::lock_guard lock(slot.mu);
    return slot.ctrl.get();
}

void System::Reset() {
    for (auto& p : ports_) {
        {
            std::lock_guard lock(p.mu);
            p.Clear();
        }
        p.cv.notify_all();  // held frames go on
    }
    PresentModelDisks();
    std::lock_guard lock(opensMu_);
    opens_.clear();
}

void System::Replace(std::map<uint32_t, PortContents> ports) {
    for (const auto& [port, contents] : ports) Slot(port);  // an unknown port throws before anything changes
    for (uint32_t port = 0; port < kMaxPorts; ++port) {
        PortSlot& p = ports_[port];
        {
            std::lock_guard lock(p.mu);
            p.Clear();
            // Ports the map does not mention stay empty after Clear. The map was taken by value,
            // so its controllers can be moved out.
            if (auto it = ports.find(port); it != ports.end()) {
                p.ctrl = std::move(it->second.ctrl);
                p.openError = it->second.openError;
                for (const Fault& f : it->second.faults)
                    if (f.times != 0) p.faults.push_back(f);
            }
        }
        p.cv.notify_all();
    }
    PresentModelDisks();
    std::lock_guard lock(opensMu_);
    opens_.clear();
}

void System::SetPrepareHook(std::function<uint32_t(System&)> hook) {
    std::lock_guard lock(hookMu_);
    prepareHook_ = std::move(hook);
}

uint32_t System::Prepare() {
    try {
        std::function<uint32_t(System&)> hook;
        {
            std::lock_guard lock(hookMu_);
            // Copied so that the hook runs without hookMu_ held and may itself call
            // SetPrepareHook. With no hook installed the result is 0.
            hook = prepareHook_;
        }
        return hook ? hook(*this) : 0;
    } catch (...) {
        return kPrepareFailed;
    }
}

}  // namespace qx::sim

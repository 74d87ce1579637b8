// Fault injection and frame timing, per port.
#include "qxsim/system.h"

namespace qx::sim {

void System::InjectFault(uint32_t port, Fault fault) {
    // TakeFault counts down and erases only entries with times above 0, so a stored 0 would match
    // forever.
    if (fault.times == 0) return;
    PortSlot& slot = Slot(port);
    std::lock_guard lock(slot.mu);
    slot.faults.push_back(fault);
}

// Leaves openError, delay and hold as they are. Ports are locked one at a time, so this is no
// snapshot across ports.
void System::ClearFaults() {
    for (auto& p : ports_) {
        std::lock_guard lock(p.mu);
        p.faults.clear();
        p.transientOpens = 0;
    }
}

size_t System::PendingFaults(uint32_t port) const {
    const PortSlot& slot = Slot(port);
    std::lock_guard lock(slot.mu);
    // Counts queued entries, not uses left: one fault with times 3 counts as 1.
    return slot.faults.size();
}

void System::SetFrameDelay(uint32_t port, std::chrono::microseconds delay) {
    PortSlot& slot = Slot(port);
    std::lock_guard lock(slot.mu);
    slot.delay = delay;
}

void System::HoldFrames(uint32_t port, bool hold) {
    PortSlot& slot = Slot(port);
    {
        std::lock_guard lock(slot.mu);
        slot.hold = hold;
    }
    slot.cv.notify_all();
}

bool System::WaitInFlight(uint32_t port, uint32_t n, std::chrono::milliseconds timeout) {
    PortSlot& slot = Slot(port);
    std::unique_lock lock(slot.mu);
    return slot.cv.wait_for(lock, timeout, [&] { return slot.stats.inFlight >= n; });
}

// Takes no lock, so the caller must hold slot.mu. The oldest matching entry wins, and an opcode
// filter matches DCMD frames only.
std::optional<Fault> System::TakeFault(PortSlot& slot, uint8_t frameCommand, uint32_t opcode, bool isDcmd,
                                       bool (*kindFilter)(Fault::Kind)) {
    for (auto it = slot.faults.begin(); it != slot.faults.end(); ++it) {
        if (!kindFilter(it->kind)) continue;
        if (it->frameCommand && *it->frameCommand != frameCommand) continue;
        if (it->opcode && (!isDcmd || *it->opcode != opcode)) continue;
        // Copied before the erase invalidates the iterator. With times 2, the first take leaves 1
        // and the second removes the entry.
        Fault f = *it;
        if (it->times > 0 && --it->times == 0) slot.faults.erase(it);
        return f;
    }
    return std::nullopt;
}

std::vector<Fault> System::TakeFaults(PortSlot& slot, uint8_t frameCommand, uint32_t opcode, bool isDcmd,
                                      bool (*kindFilter)(Fault::Kind)) {
    std::vector<Fault> out;
    for (auto it = slot.faults.begin(); it != slot.faults.end();) {
        const bool due = kindFilter(it->kind) && (!it->frameCommand || *it->frameCommand == frameCommand) &&
                         (!it->opcode || (isDcmd && *it->opcode == opcode));
        if (!due) {
            ++it;
            continue;
        }
        out.push_back(*it);
        if (it->times > 0 && --it->times == 0) {
            it = slot.faults.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

}  // namespace qx::sim

// One simulated adapter: what its port, its driver and its firmware answer.
#include <algorithm>
#include <condition_variable>
#include <stop_token>
#include <stdexcept>
#include <string>

#include "qxsim/system.h"

namespace qx::sim {

// Keeps the state of one simulated adapter behind mu_ and answers driver and firmware frames from
// it. Setters and getters take the lock themselves, and setters return the controller so calls can
// be chained. Serve takes a frame through the lock, sends a direct command to ServeDriver or
// ServeDcmd by its control code, leaves other firmware frames to ServeFrame, and writes the status
// back into the frame. ServeDriver and ServeDcmd take no lock and rely on Serve holding it.
// LogEvent and the generator thread change the firmware state through Edit, which also notifies
// the driver of admitted events.
Controller::Controller(uint32_t port, Kind kind)
    : port_(port), kind_(kind), pciInfo_(kPciInfoSize, 0), driverInfo_(kDriverInfoSize, 0) {
    switch (kind) {
        case Kind::HardwareRaid: buses_ = HardwareRaidBuses(); break;
        case Kind::SoftwareRaid: buses_ = SoftwareRaidBuses(); break;
        case Kind::Foreign:
            buses_ = ForeignBuses();
            answersMiniport_ = false;
            break;
    }
    // A distinct default location per port keeps default systems sortable.
    pciLocation_ = PackPci(port + 1, 0, 0);
    // Both records got their full size in the initializer list; the Put helpers write nothing
    // where a field does not fit.
    Put16(pciInfo_, 0, 0x1F2E);  // vendor and device ids of the simulated part
    Put16(pciInfo_, 2, kind == Kind::SoftwareRaid ? 0x0011 : 0x0010);
    Put32(pciInfo_, kPciInfoSortKey, port);
    DriverInfo("Windows", "10.0.20348", kind == Kind::SoftwareRaid ? "qxswraid.sys" : "qxraid.sys", "7.38.0.1");
    fw_.Model().ctrl.sasAddress = DefaultControllerSasAddress(port);
}

// Pci(3, 2, 1) packs to 0x322: device 2 in the low five bits, function 1 shifted to 0x20, bus 3 to
// 0x300. Larger values are masked, so device 32 becomes 0.
Controller& Controller::Pci(uint32_t bus, uint32_t device, uint32_t function) {
    return PciLocation(PackPci(bus, device, function));
}

Controller& Controller::PciLocation(uint32_t packed) {
    std::lock_guard lock(mu_);
    pciLocation_ = packed;
    return *this;
}

Controller& Controller::SortKey(uint32_t key) {
    std::lock_guard lock(mu_);
    Put32(pciInfo_, kPciInfoSortKey, key);
    return *this;
}

// Cuts or zero-pads the record to exactly 112 bytes, the size ServeDriver demands of a reader. The
// sort key at offset 80 is replaced too, so call SortKey after this, not before.
Controller& Controller::PciInfo(std::vector<uint8_t> record) {
    record.resize(kPciInfoSize, 0);
    std::lock_guard lock(mu_);
    pciInfo_ = std::move(record);
    return *this;
}

Controller& Controller::DriverInfo(std::string_view osName, std::string_view osVersion,
                                   std::string_view driverName, std::string_view driverVersion) {
    std::lock_guard lock(mu_);
    // Clears the bytes outside the four text fields as well, so nothing of an earlier
    // DriverInfoRecord remains. The record keeps its length.
    std::fill(driverInfo_.begin(), driverInfo_.end(), 0);
    PutText(driverInfo_, kDrvOsName, kDrvOsNameLen, osName);
    PutText(driverInfo_, kDrvOsVersion, kDrvOsVersionLen, osVersion);
    PutText(driverInfo_, kDrvName, kDrvNameLen, driverName);
    // A record set with DriverInfoRecord may be longer: the version runs to its end.
    PutText(driverInfo_, kDrvVersion, driverInfo_.size() - kDrvVersion, driverVersion);
    return *this;
}

// Longer records are kept whole, shorter ones padded to 112 bytes. That minimum also keeps the
// size() - kDrvVersion subtraction in DriverInfo from wrapping below zero.
Controller& Controller::DriverInfoRecord(std::vector<uint8_t> record) {
    if (record.size() < kDriverInfoSize) record.resize(kDriverInfoSize, 0);
    std::lock_guard lock(mu_);
    driverInfo_ = std::move(record);
    return *this;
}

Controller& Controller::AnswersMiniport(bool on) {
    std::lock_guard lock(mu_);
    answersMiniport_ = on;
    return *this;
}

// Both limits are checked before the lock and the move, so a throw leaves the previous buses in
// place.
Controller& Controller::Buses(std::vector<Bus> buses) {
    if (buses.size() > kMaxBuses)
        throw std::length_error(std::to_string(buses.size()) + " buses: at most " + std::to_string(kMaxBuses));
    for (size_t b = 0; b < buses.size(); ++b)
        if (buses[b].entries.size() > kMaxBusEntries)
            throw std::length_error("bus " + std::to_string(b) + " has " + std::to_string(buses[b].entries.size()) +
                                    " entries: at most " + std::to_string(kMaxBusEntries));
    std::lock_guard lock(mu_);
    buses_ = std::move(buses);
    return *this;
}

Controller& Controller::InquiryError(uint32_t err) {
    std::lock_guard lock(mu_);
    inquiryError_ = err;
    return *this;
}

// Raw bytes take precedence over buses_ in AdapterBusInfo, even an empty vector; nullopt goes back
// to the record built from buses_.
Controller& Controller::RawBusInfo(std::optional<std::vector<uint8_t>> bytes) {
    std::lock_guard lock(mu_);
    rawBusInfo_ = std::move(bytes);
    return *this;
}

// An empty handler removes the override, so the opcode falls back to the built-in answer in
// ServeDriver.
Controller& Controller::OnDriver(uint32_t opcode, DcmdHandler handler) {
    std::lock_guard lock(mu_);
    if (handler)
        driverOverrides_[opcode] = std::move(handler);
    else
        driverOverrides_.erase(opcode);
    return *this;
}

// Overrides are looked up before the global registry; an empty handler uncovers the registry's own
// again.
Controller& Controller::OnDcmd(uint32_t opcode, DcmdHandler handler) {
    std::lock_guard lock(mu_);
    if (handler)
        overrides_[opcode] = std::move(handler);
    else
        overrides_.erase(opcode);
    return *this;
}

Controller& Controller::ReadRecord(uint32_t opcode, std::vector<uint8_t> record, uint8_t status) {
    return OnDcmd(opcode, [rec = std::move(record), status](DcmdCall& call) {
        DcmdResult r = AnswerRead(call, rec);
        // The configured status replaces only a success, so a request that AnswerRead rejects
        // keeps its own error.
        if (r.status == kStatusOk) r.status = status;
        return r;
    });
}

Controller& Controller::Edit(const std::function<void(FirmwareState&)>& change) {
    bool admitted = false;
    {
        std::lock_guard lock(mu_);
        // Taken before the change, so that events logged by the change or by Settle are all tested
        // against the mask.
        const uint32_t before = fw_.Events().Next();
        change(fw_);
        fw_.Settle();
        // No mask sent yet: the driver reports every event.
        admitted = fw_.Events().AnyAdmittedSince(before, aenMask_.value_or(kAdmitAll));
    }
    // Called after mu_ is released, so the notification does not run under this controller's lock.
    if (admitted) NotifyDriverEvent(port_);
    return *this;
}

Controller& Controller::GenerateEvents(std::chrono::milliseconds every, EventEntry entry) {
    return GenerateEvents(EventSchedule{every, std::move(entry), std::nullopt, std::nullopt});
}

Controller& Controller::GenerateEvents(EventSchedule schedule) {
    using namespace std::chrono;
    // mu_ must not be held here: the old thread may be waiting for it inside LogEvent, and joining
    // would then never end.
    generator_ = std::jthread();  // the previous one stopped and joined
    // An absent count does not compare equal to 0 and means no limit in practice.
    if (schedule.every.count() <= 0 || schedule.count == uint64_t{0}) return *this;
    const uint64_t limit = schedule.count.value_or(UINT64_MAX);
    const auto seconds = [](system_clock::time_point t) {
        return static_cast<uint32_t>(duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    };
    uint64_t logged = 0;
    if (schedule.start) {
        // The copies due by now, of which only the newest `capacity` can
        // still be in the log: the numbers of the others are passed over.
        const auto now = system_clock::now();
        // Copy k is due at start + k × every, so the first comes one interval after the start.
        // With a start 10 s ago and an interval of 3 s, three are due, at 3, 6 and 9 s. A start in
        // the future gives 0 here rather than a negative quotient cast to a huge unsigned one.
        const uint64_t due =
            now <= *schedule.start
                ? 0
                : std::min<uint64_t>(limit, static_cast<uint64_t>((now - *schedule.start) / schedule.every));
        Edit([&](FirmwareState& fw) {
            EventLog& log = fw.Events();
            const uint64_t kept = std::min<uint64_t>(due, log.Capacity());
            // With three copies due and a capacity of 2, one number is skipped and copies 2 and 3
            // are logged, each with its own scheduled time.
            if (due > kept) log.Skip(due - kept);
            for (uint64_t k = due - kept + 1; k <= due; ++k) {
                EventEntry e = schedule.entry;
                e.time = seconds(*schedule.start + duration_cast<system_clock::duration>(schedule.every * k));
                log.Log(std::move(e));
            }
        });
        // Skipped copies count towards the limit too, and the thread goes on with copy logged + 1.
        logged = due;
    }
    if (logged >= limit) return *this;
    // Returns once the thread runs: until then its state (the entry
    // included) is held only by the thread's start argument, which a leak
    // check (LeakSanitizer between fuzz inputs) made meanwhile does not see.
    std::mutex startMu;
    std::condition_variable started;
    bool running = false;
    // startMu, started and running are captured by reference and belong to the caller's stack, so
    // the thread may use them only in its first block. Everything else it needs is copied, apart
    // from the controller itself.
    generator_ = std::jthread([this, schedule, limit, logged, seconds, &startMu, &started,
                               &running](std::stop_token stop) mutable {
        {
            // Notified under the lock: the waiter and its locals cannot go before.
            std::lock_guard l(startMu);
            running = true;
            started.notify_one();
        }
        // Nothing else locks this mutex; the wait merely requires one. With a predicate that is
        // false throughout, the wait ends at the deadline or on a stop request, not on a spurious
        // wakeup.
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        while (logged < limit) {
            EventEntry e = schedule.entry;
            if (schedule.start) {
                const auto due =
                    *schedule.start + duration_cast<system_clock::duration>(schedule.every * (logged + 1));
                // Deadlines are computed from the start, so delays do not add up, and a deadline
                // already past returns at once to catch up. Without a start, each interval begins
                // after the previous event was logged.
                cv.wait_until(lock, stop, due, [] { return false; });
                e.time = seconds(due);
            } else {
                cv.wait_for(lock, stop, schedule.every, [] { return false; });
                e.time = seconds(system_clock::now());
            }
            // Tested after the wait, so a stop that cuts an interval short logs no event.
            if (stop.stop_requested()) return;
            LogEvent(std::move(e));
            ++logged;
        }
    });
    std::unique_lock l(startMu);
    started.wait(l, [&] { return running; });
    return *this;
}

uint32_t Controller::LogEvent(EventEntry e) {
    uint32_t seq = 0;
    // Edit runs the change before it returns, so seq is set by then and capturing it by reference
    // is sound.
    Edit([&](FirmwareState& fw) { seq = fw.Events().Log(std::move(e)); });
    return seq;
}

uint32_t Controller::PciLocationValue() const {
    std::lock_guard lock(mu_);
    return pciLocation_;
}

std::vector<uint8_t> Controller::PciInfoRecord() const {
    std::lock_guard lock(mu_);
    return pciInfo_;
}

std::vector<uint8_t> Controller::DriverInfoBytes() const {
    std::lock_guard lock(mu_);
    return driverInfo_;
}

std::vector<uint8_t> Controller::AdapterBusInfo() const {
    std::lock_guard lock(mu_);
    return rawBusInfo_ ? *rawBusInfo_ : BuildAdapterBusInfo(buses_);
}

// Empty until the driver-level mask opcode has been served or a restored state brings a mask; Edit
// then treats events as all admitted.
std::optional<uint32_t> Controller::AenMask() const {
    std::lock_guard lock(mu_);
    return aenMask_;
}

std::vector<uint8_t> Controller::CtrlInfoSnapshot() const {
    std::lock_guard lock(mu_);
    return fw_.CtrlInfoRecord();
}

Controller::State Controller::Save() const {
    std::lock_guard lock(mu_);
    // Values are matched by position, so their order must follow the declaration of State.
    // Overrides and the event generator are not part of it.
    return State{pciLocation_, pciInfo_, driverInfo_, answersMiniport_, buses_, rawBusInfo_, inquiryError_, aenMask_, fw_};
}

// Overrides stay as they are, and a running generator goes on logging into the restored firmware
// state.
void Controller::Restore(const State& st) {
    std::lock_guard lock(mu_);
    pciLocation_ = st.pciLocation;
    pciInfo_ = st.pciInfo;
    driverInfo_ = st.driverInfo;
    answersMiniport_ = st.answersMiniport;
    buses_ = st.buses;
    rawBusInfo_ = st.rawBusInfo;
    inquiryError_ = st.inquiryError;
    aenMask_ = st.aenMask;
    fw_ = st.fw;
    fw_.Settle();
}

// ---- Serving frames -----------------------------------------------------------------

Controller::Answer Controller::ServeDriver(uint32_t controlCode, uint32_t opcode,
                                           std::span<uint8_t, kMailboxSize> mbox, uint16_t flags,
                                           std::span<uint8_t> data) {
    // Overrides come before the control code and direction checks, so a handler answers under
    // either driver control code and must check the direction itself.
    if (auto it = driverOverrides_.find(opcode); it != driverOverrides_.end()) {
        DcmdCall call{fw_, port_, opcode, mbox, flags, data};
        DcmdResult r = it->second(call);
        // The cast loses nothing, since Serve has cut data to the frame's 32-bit transfer length.
        const uint32_t returned = std::min<uint32_t>(r.returned, static_cast<uint32_t>(data.size()));
        return {r.status, returned, call.FromController()};
    }
    const bool from = (flags & kFlagFromController) != 0;
    const bool to = (flags & kFlagToController) != 0;
    // A wrong control code makes the opcode unknown; a wrong direction or short buffer makes the
    // parameters invalid. The smaller of the two sizes is copied: a 200-byte driver record read
    // with room for 112 yields its first 112 bytes.
    auto read = [&](uint32_t wantCode, std::span<const uint8_t> rec, size_t minLen) -> Answer {
        if (controlCode != wantCode) return {kStatusInvalidCommand, 0, false};
        if (!from || data.size() < minLen) return {kStatusInvalidParameter, 0, false};
        size_t n = std::min(data.size(), rec.size());
        std::memcpy(data.data(), rec.data(), n);
        return {kStatusOk, static_cast<uint32_t>(n), true};
    };
    switch (opcode) {
        case kOpDriverPciLocation: {
            uint8_t loc[4];
            Put32(loc, 0, pciLocation_);
            return read(kCtlDriverControl, loc, 4);
        }
        case kOpDriverPciInfo: return read(kCtlDriverRead, pciInfo_, kPciInfoSize);
        case kOpDriverInfo: return read(kCtlDriverRead, driverInfo_, kDriverInfoSize);
        case kOpDriverAenMask:
            if (controlCode != kCtlDriverControl) return {kStatusInvalidCommand, 0, false};
            if (!to || data.size() < 4) return {kStatusInvalidParameter, 0, false};
            aenMask_ = Get32(data, 0);
            // lowerLength is false because this is a write: the frame's transfer length stays as
            // the caller set it.
            return {kStatusOk, 4, false};
        default: return {kStatusInvalidCommand, 0, false};
    }
}

Controller::Answer Controller::ServeDcmd(uint32_t opcode, std::span<uint8_t, kMailboxSize> mbox,
                                         uint16_t flags, std::span<uint8_t> data) {
    // overrides_ cannot change while mu_ is held and the registry is fixed, so
    // either handler is called in place.
    const DcmdHandler* h = nullptr;
    if (auto it = overrides_.find(opcode); it != overrides_.end()) {
        h = &it->second;
    } else {
        h = Registry::Global().FindDcmd(opcode);
    }
    // Covers both an opcode without a handler and an entry holding an empty one.
    if (!h || !*h) return {kStatusInvalidCommand, 0, false};
    DcmdCall call{fw_, port_, opcode, mbox, flags, data};
    DcmdResult r = (*h)(call);
    // A handler never reports more than it was given room for.
    uint32_t returned = std::min<uint32_t>(r.returned, static_cast<uint32_t>(data.size()));
    // Whether the length may be lowered does not depend on the status: a failed read that returned
    // 0 bytes leaves a length of 0 in the frame.
    return {r.status, returned, call.FromController()};
}

uint8_t Controller::Serve(uint32_t controlCode, std::span<uint8_t> buffer, uint64_t base,
                          std::optional<uint8_t> forcedStatus) {
    // The caller must supply at least 188 bytes, as subspan does not check its bounds. At exactly
    // 188 the data area is empty.
    std::span<uint8_t> frame = buffer.subspan(kFrameOffset, kFrameSize);
    std::span<uint8_t> data = buffer.subspan(kDataOffset);
    const uint8_t command = frame[kFrCommand];

    std::lock_guard lock(mu_);
    // No reference a test took from Model() to set the controller up is in
    // use once frames flow, nor one a handler took once it returned.
    fw_.Settle();
    uint8_t status = kStatusOk;
    // A forced status skips the handlers altogether, leaving data and transfer length untouched.
    if (forcedStatus) {
        status = *forcedStatus;
    } else if (command == kFrameDcmd) {
        const uint16_t flags = Get16(frame, kFrFlags);
        const uint32_t xfer = Get32(frame, kFrXferLength);
        const uint32_t opcode = Get32(frame, kFrOpcode);
        // The view is limited by both the announced length and the room present: 4096 announced
        // with 512 bytes of data gives 512.
        std::span<uint8_t> view = data.first(std::min<size_t>(xfer, data.size()));
        // The mailbox is a view into the frame, not a copy, so what a handler writes there lands
        // in the caller's buffer.
        std::span<uint8_t, kMailboxSize> mbox(frame.subspan(kFrMailbox, kMailboxSize).data(), kMailboxSize);
        Answer a = controlCode == kCtlFirmware ? ServeDcmd(opcode, mbox, flags, view)
                                               : ServeDriver(controlCode, opcode, mbox, flags, view);
        // The length is only ever lowered. A 112-byte answer to a 4096-byte read sets it to 112,
        // which tells the caller how much of the data is valid.
        if (a.lowerLength && a.returned < xfer) Put32(frame, kFrXferLength, a.returned);
        status = a.status;
    } else if (controlCode != kCtlFirmware) {
        status = kStatusInvalidCommand;  // the driver answers only direct-command frames itself
    } else {
        status = ServeFrame(buffer, base);
    }
    fw_.Settle();
    frame[kFrStatus] = status;
    return status;
}

}  // namespace qx::sim

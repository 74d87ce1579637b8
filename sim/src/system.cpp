/*
 * Answers device opens and control calls from simulated storage controllers, with faults, delays
 * and holds that can be set per port. Open turns a name into a handle, Ioctl looks the handle up
 * and passes the call to Inquiry or Miniport, and Miniport runs a frame through the port's
 * Controller and records it. A port's mutex guards its controller, faults, statistics and records,
 * and its condition variable wakes held frames and waiters. Calls share the controller by pointer,
 * so one already running keeps the controller it began with when the port is reset or replaced.
 * Where locks nest, the port's is taken before the handle list's.
 */
#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <thread>

#include "qxplat/platform.h"
#include "devices/devices.h"
#include "qxsim/system.h"

namespace qx::sim {

namespace {
constexpr uint32_t kHandleMagic = 0x51585348;  // "QXSH"

// Faults that decide the whole call. Miniport looks for one of these first, and when it finds one
// it leaves status and length faults queued for later frames.
bool IsCallFault(Fault::Kind k) {
    return k == Fault::Kind::IoctlError || k == Fault::Kind::ReturnCode || k == Fault::Kind::Incomplete;
}
bool IsStatusFault(Fault::Kind k) { return k == Fault::Kind::FirmwareStatus; }
bool IsLengthFault(Fault::Kind k) { return k == Fault::Kind::ReturnedLength; }

// Strips "\\.\" (or the same written with doubled backslashes) from a device name.
const char* DevicePath(const char* name) {
    // Null means "not a device name", for a null pointer as well as for a missing prefix; both
    // name parsers depend on that.
    if (!name) return nullptr;
    if (std::strncmp(name, "\\\\.\\", 4) == 0) return name + 4;
    if (std::strncmp(name, "\\\\\\\\.\\\\", 7) == 0) return name + 7;
    return nullptr;
}

// A text shorter than the prefix fails at its terminator, which matches no prefix character, so
// nothing past its end is read.
bool StartsWithNoCase(const char* s, const char* prefix) {
    for (; *prefix; ++s, ++prefix)
        if (std::tolower(static_cast<unsigned char>(*s)) != std::tolower(static_cast<unsigned char>(*prefix)))
            return false;
    return true;
}

// Decimal number without leading zeros; returns the end or null.
const char* ParseIndex(const char* s, uint32_t limit, uint32_t* out) {
    // The first character must be a digit, so an empty text or a sign gives null. "0" passes,
    // while "01" is refused by the next check, which leaves one spelling for each number.
    if (!std::isdigit(static_cast<unsigned char>(*s))) return nullptr;
    if (s[0] == '0' && std::isdigit(static_cast<unsigned char>(s[1]))) return nullptr;
    uint64_t v = 0;
    while (std::isdigit(static_cast<unsigned char>(*s))) {
        v = v * 10 + static_cast<uint64_t>(*s - '0');
        // Checked after each digit, so v stays small enough never to overflow, however long the
        // text is. With a limit of 65535, "65536" goes 6, 65, 655, 6553, 65536 and fails at the
        // last digit. *out is written only on success.
        if (v > limit) return nullptr;
        ++s;
    }
    *out = static_cast<uint32_t>(v);
    return s;
}

// Runs before Miniport has checked the shape of the buffer, so `b` may be short or empty. Refused
// calls are therefore recorded with whatever fields could be read.
void FillRecord(FrameRecord& r, std::span<const uint8_t> b) {
    r.headerLength = Get32(b, kHdrLength);
    // Fits comes first because memcmp reads the buffer directly.
    r.signatureOk = Fits(b.size(), kHdrSignature, kSignature.size()) &&
                    std::memcmp(b.data() + kHdrSignature, kSignature.data(), kSignature.size()) == 0;
    r.headerTimeout = Get32(b, kHdrTimeout);
    r.headerControlCode = Get32(b, kHdrControlCode);
    r.headerDataLength = Get32(b, kHdrDataLength);
    const size_t f = kFrameOffset;
    r.frameCommand = Get8(b, f + kFrCommand);
    r.sgCount = Get8(b, f + kFrSgCount);
    r.flags = Get16(b, f + kFrFlags);
    r.frameTimeout = Get16(b, f + kFrTimeout);
    r.transferLength = Get32(b, f + kFrXferLength);
    r.opcode = Get32(b, f + kFrOpcode);
    for (size_t i = 0; i < kMailboxSize; ++i) r.mbox[i] = Get8(b, f + kFrMailbox + i);
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // Low 0x1000 with high 0x1 gives 0x100001000.
    r.dataAddress = Get32(b, f + kFrAddrLow) | (static_cast<uint64_t>(Get32(b, f + kFrAddrHigh)) << 32);
    r.sgLength = Get32(b, f + kFrSgLength);
    FillFrameLayout(r, b);
}
}  // namespace

// The address of this object is the handle a caller holds; the object itself is owned by handles_
// from Open until Close.
struct System::Handle {
    enum class Kind { ScsiPort, HostDisk };
    uint32_t magic = kHandleMagic;
    Kind kind = Kind::ScsiPort;
    uint32_t index = 0;
};

System::System() = default;
System::~System() = default;

// Brings a slot back to empty except for its open handle count. The caller holds the slot's mutex,
// and must notify its condition variable afterwards, since clearing `hold` does not by itself wake
// the frames waiting on it.
void System::PortSlot::Clear() {
    uint32_t handles = stats.openHandles;  // handles opened before stay valid to close
    ctrl.reset();
    openError = transientOpenError = 0;
    transientOpens = 0;
    faults.clear();
    delay = std::chrono::milliseconds{0};
    hold = false;
    stats = PortStats{};
    stats.openHandles = handles;
    frames.clear();
}

// ---- Building -------------------------------------------------------------------------

std::shared_ptr<Controller> System::MakeController(uint32_t port, Controller::Kind kind, uint8_t target) {
    auto c = std::make_shared<Controller>(port, kind);
    // Target 0x40 keeps the buses the Controller was constructed with. For kinds other than
    // hardware RAID the target has no effect.
    if (kind == Controller::Kind::HardwareRaid && target != 0x40) c->Buses(HardwareRaidBuses(target));
    return c;
}

// Replaces only the controller: faults, statistics and open errors set earlier on the port stay in
// force. The returned reference relies on the slot's ownership, so it should not be used once the
// port has been removed, reset or given another controller.
Controller& System::Install(uint32_t port, std::shared_ptr<Controller> c) {
    PortSlot& slot = Slot(port);
    std::lock_guard lock(slot.mu);
    slot.ctrl = c;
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

// A standing error, which makes opens fail even when a controller is installed. Zero lifts it;
// handles already open are not affected.
void System::SetPortOpenError(uint32_t port, uint32_t err) {
    PortSlot& slot = Slot(port);
    std::lock_guard lock(slot.mu);
    slot.openError = err;
}

// Open uses these up before it looks at the standing error. With a count of 2, the next two opens
// of the port fail with `err` and the third is judged as usual.
void System::FailNextOpens(uint32_t port, uint32_t err, int count) {
    PortSlot& slot = Slot(port);
    std::lock_guard lock(slot.mu);
    slot.transientOpenError = err;
    slot.transientOpens = count;
}

// New opens then fail with kErrFileNotFound, and so do control calls on handles that are still
// open. Queued faults and transient open errors remain.
void System::RemovePort(uint32_t port) {
    PortSlot& slot = Slot(port);
    std::lock_guard lock(slot.mu);
    slot.ctrl.reset();
    slot.openError = 0;
}

// Gives null for a port out of range as well as for an empty one. The pointer carries no
// ownership, so it must not outlive the controller's place in the slot.
Controller* System::At(uint32_t port) {
    if (port >= kMaxPorts) return nullptr;
    PortSlot& slot = ports_[port];
    std::lock_guard lock(slot.mu);
    return slot.ctrl.get();
}

// Ports are cleared one after another, each under its own lock, so a call on another port may run
// between two steps.
void System::Reset() {
    for (auto& p : ports_) {
        {
            std::lock_guard lock(p.mu);
            p.Clear();
        }
        p.cv.notify_all();  // held frames go on
    }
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
            if (auto it = ports.find(port); it != ports.end()) {
                p.ctrl = std::move(it->second.ctrl);
                p.openError = it->second.openError;
                // Faults that apply zero times are dropped, as InjectFault does; TakeFault would
                // otherwise treat a zero count as one that never runs out.
                for (const Fault& f : it->second.faults)
                    if (f.times != 0) p.faults.push_back(f);
            }
        }
        p.cv.notify_all();
    }
    std::lock_guard lock(opensMu_);
    opens_.clear();
}

void System::SetPrepareHook(std::function<uint32_t(System&)> hook) {
    std::lock_guard lock(hookMu_);
    prepareHook_ = std::move(hook);
}

uint32_t System::Prepare() {
    try {
        // The hook is copied and then run without the lock, so it may itself call SetPrepareHook,
        // or take its time without blocking others. No hook counts as success, and an exception
        // becomes kPrepareFailed.
        std::function<uint32_t(System&)> hook;
        {
            std::lock_guard lock(hookMu_);
            hook = prepareHook_;
        }
        return hook ? hook(*this) : 0;
    } catch (...) {
        return kPrepareFailed;
    }
}

// ---- Faults and timing ---------------------------------------------------------------

void System::InjectFault(uint32_t port, Fault fault) {
    if (fault.times == 0) return;
    PortSlot& slot = Slot(port);
    std::lock_guard lock(slot.mu);
    slot.faults.push_back(fault);
}

// Also cancels the opens still due to fail from FailNextOpens. An error set by SetPortOpenError
// stays.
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
    return slot.faults.size();
}

void System::SetFrameDelay(uint32_t port, std::chrono::milliseconds delay) {
    PortSlot& slot = Slot(port);
    std::lock_guard lock(slot.mu);
    slot.delay = delay;
}

// While on, frames stop in Miniport after they have been counted as in flight and before the
// controller sees them. Turning it off lets all the waiting ones go on together.
void System::HoldFrames(uint32_t port, bool hold) {
    PortSlot& slot = Slot(port);
    {
        std::lock_guard lock(slot.mu);
        slot.hold = hold;
    }
    slot.cv.notify_all();
}

// Returns false if the count was not reached in time. Held frames count too, so a caller can hold
// the port, start n calls from other threads, wait here for n and then release them, knowing that
// they overlap.
bool System::WaitInFlight(uint32_t port, uint32_t n, std::chrono::milliseconds timeout) {
    PortSlot& slot = Slot(port);
    std::unique_lock lock(slot.mu);
    return slot.cv.wait_for(lock, timeout, [&] { return slot.stats.inFlight >= n; });
}

// Takes the oldest fault that passes the filter and matches the frame; an unset command or opcode
// matches anything. The caller holds the slot's mutex.
std::optional<Fault> System::TakeFault(PortSlot& slot, uint8_t frameCommand, uint32_t opcode, bool isDcmd,
                                       bool (*kindFilter)(Fault::Kind)) {
    for (auto it = slot.faults.begin(); it != slot.faults.end(); ++it) {
        if (!kindFilter(it->kind)) continue;
        if (it->frameCommand && *it->frameCommand != frameCommand) continue;
        // A fault tied to an opcode applies to DCMD frames only, even if another frame has the
        // same number in that field.
        if (it->opcode && (!isDcmd || *it->opcode != opcode)) continue;
        Fault f = *it;
        // A positive count goes down by one per match, so a fault with times 2 serves two frames
        // and is then removed. A negative count is left alone and the fault stays until cleared.
        // The copy is made first because erase ends the life of `*it`.
        if (it->times > 0 && --it->times == 0) slot.faults.erase(it);
        return f;
    }
    return std::nullopt;
}

// ---- Observation -----------------------------------------------------------------------

void System::SetRecordLimit(size_t frames) {
    // The limit is stored before trimming. A frame recorded under a port's lock before the trim is
    // cut here, and one recorded after it already sees the new limit.
    recordLimit_.store(frames);
    for (auto& p : ports_) {
        std::lock_guard lock(p.mu);
        while (p.frames.size() > frames) p.frames.pop_front();
    }
    std::lock_guard lock(opensMu_);
    while (opens_.size() > frames) opens_.pop_front();
}

void System::SetRecording(bool on) { recording_.store(on); }

std::vector<FrameRecord> System::Frames() const {
    std::vector<std::pair<uint64_t, FrameRecord>> all;
    for (const auto& p : ports_) {
        std::lock_guard lock(p.mu);
        all.insert(all.end(), p.frames.begin(), p.frames.end());
    }
    // Ports are appended one by one, so only the sequence numbers can restore the order across
    // ports.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Each port keeps up to the limit; the system as a whole reports the newest.
    const size_t limit = recordLimit_.load();
    // With a limit of 100 and two ports holding 100 records each, the oldest 100 of the 200 are
    // skipped.
    size_t skip = all.size() > limit ? all.size() - limit : 0;
    std::vector<FrameRecord> out;
    out.reserve(all.size() - skip);
    for (size_t i = skip; i < all.size(); ++i) out.push_back(std::move(all[i].second));
    return out;
}

std::vector<FrameRecord> System::FramesOn(uint32_t port) const {
    const PortSlot& slot = Slot(port);
    std::lock_guard lock(slot.mu);
    std::vector<FrameRecord> out;
    for (const auto& f : slot.frames) out.push_back(f.second);
    return out;
}

void System::ClearFrames() {
    for (auto& p : ports_) {
        std::lock_guard lock(p.mu);
        p.frames.clear();
    }
}

std::vector<OpenRecord> System::Opens() const {
    std::lock_guard lock(opensMu_);
    return {opens_.begin(), opens_.end()};
}

void System::ClearOpens() {
    std::lock_guard lock(opensMu_);
    opens_.clear();
}

// Failed opens are recorded as well, with their error in the record. A limit of zero stores
// nothing, and a full list drops its oldest entry.
void System::AddOpen(OpenRecord rec) {
    const size_t limit = recordLimit_.load();
    if (!limit || !Recording()) return;
    std::lock_guard lock(opensMu_);
    if (opens_.size() >= limit) opens_.pop_front();
    opens_.push_back(std::move(rec));
}

PortStats System::Stats(uint32_t port) const {
    const PortSlot& slot = Slot(port);
    std::lock_guard lock(slot.mu);
    return slot.stats;
}

void System::ResetMaxInFlight() {
    for (auto& p : ports_) {
        std::lock_guard lock(p.mu);
        // Starts from the calls running now instead of zero, since they already overlap with
        // whatever comes next.
        p.stats.maxInFlight = p.stats.inFlight;
    }
}

// ---- Names -------------------------------------------------------------------------------

std::optional<uint32_t> System::ParseScsiPortName(const char* name) {
    const char* s = DevicePath(name);
    if (!s || !StartsWithNoCase(s, "scsi")) return std::nullopt;
    uint32_t n = 0;
    const char* end = ParseIndex(s + 4, kMaxPorts - 1, &n);
    // The name must end right after the colon: "\\.\Scsi2:" gives 2, while "\\.\Scsi2" and
    // "\\.\Scsi2:x" give nothing. end[1] is read only once end[0] is known not to be the
    // terminator.
    if (!end || end[0] != ':' || end[1] != '\0') return std::nullopt;
    return n;
}

std::optional<uint32_t> System::ParsePhysicalDriveName(const char* name) {
    const char* s = DevicePath(name);
    if (!s || !StartsWithNoCase(s, "PhysicalDrive")) return std::nullopt;
    uint32_t n = 0;
    // 13 is the length of "PhysicalDrive". Unlike a SCSI port name, nothing may follow the number.
    const char* end = ParseIndex(s + 13, 0xFFFFu, &n);
    if (!end || *end != '\0') return std::nullopt;
    return n;
}

// ---- DeviceBackend ------------------------------------------------------------------------

void* System::OpenHostDisk(uint32_t /*index*/, uint32_t* err) {
    *err = kErrFileNotFound;
    return nullptr;
}

// `h` is only compared with the handles in the list, never dereferenced, so a null or unknown
// pointer gives nullopt. The result is a copy, which callers can go on using after the lock is
// gone, even if another thread closes the handle.
std::optional<System::Handle> System::Find(void* h) const {
    std::shared_lock lock(handlesMu_);
    for (const auto& p : handles_)
        if (p.get() == h && p->magic == kHandleMagic) return *p;
    return std::nullopt;
}

void* System::Open(const char* name, uint32_t access, uint32_t share, uint32_t* err) {
    uint32_t localErr = 0;
    if (!err) err = &localErr;
    OpenRecord rec;
    rec.name = name ? name : "";
    rec.access = access;
    rec.share = share;
    try {
        if (auto port = ParseScsiPortName(name)) {
            rec.port = port;
            PortSlot& slot = ports_[*port];
            std::unique_lock lock(slot.mu);
            uint32_t e = 0;
            // Order of the answers: a transient error, then the standing one, then a missing
            // controller. A transient error of 0 still uses up its count but falls through to the
            // other two.
            if (slot.transientOpens > 0) {
                --slot.transientOpens;
                e = slot.transientOpenError;
            }
            if (!e) e = slot.openError;
            if (!e && !slot.ctrl) e = kErrFileNotFound;
            rec.error = e;
            if (e) {
                // Released first so that the port's lock is not held while AddOpen takes the lock
                // of the open records.
                lock.unlock();
                AddOpen(std::move(rec));
                *err = e;
                return nullptr;
            }
            auto h = std::make_unique<Handle>();
            h->kind = Handle::Kind::ScsiPort;
            h->index = *port;
            // Kept before the move, after which `h` is empty and handles_ is the owner.
            Handle* raw = h.get();
            {
                // Taken while the port's lock is held. Close lets go of this lock before it takes
                // the port's, which rules out a deadlock between the two.
                std::unique_lock hl(handlesMu_);
                handles_.push_back(std::move(h));
            }
            ++slot.stats.openHandles;
            lock.unlock();
            AddOpen(std::move(rec));
            *err = 0;
            return raw;
        }
        void* h = nullptr;
        uint32_t e = kErrFileNotFound;
        // A null or unrecognised name skips this and ends with kErrFileNotFound.
        if (auto disk = ParsePhysicalDriveName(name)) h = OpenHostDisk(*disk, &e);
        rec.error = h ? 0 : e;
        AddOpen(std::move(rec));
        *err = h ? 0 : e;
        return h;
    } catch (const std::bad_alloc&) {
        *err = kErrNotEnoughMemory;
    } catch (...) {
        *err = kErrInternal;
    }
    return nullptr;
}

bool System::Close(void* h) {
    try {
        // Moving the handle out under the list lock lets just one of two concurrent closes
        // succeed; the other finds nothing and returns false.
        std::unique_ptr<Handle> gone;
        {
            std::unique_lock lock(handlesMu_);
            for (auto it = handles_.begin(); it != handles_.end(); ++it) {
                if (it->get() != h) continue;
                gone = std::move(*it);
                handles_.erase(it);
                break;
            }
        }
        if (!gone) return false;
        if (gone->kind == Handle::Kind::ScsiPort) {
            PortSlot& slot = ports_[gone->index];
            std::lock_guard lock(slot.mu);
            if (slot.stats.openHandles) --slot.stats.openHandles;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool System::Read(void* h, void* /*buf*/, uint32_t /*len*/, uint32_t* bytesRead, uint32_t* err) {
    uint32_t localErr = 0;
    if (!err) err = &localErr;
    if (bytesRead) *bytesRead = 0;
    try {
        *err = Find(h) ? kErrInvalidFunction : kErrInvalidHandle;  // port devices are not read
    } catch (...) {
        *err = kErrInternal;
    }
    return false;
}

bool System::Ioctl(void* hv, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                   uint32_t* bytesReturned, uint32_t* err) {
    uint32_t localErr = 0;
    if (!err) err = &localErr;
    if (bytesReturned) *bytesReturned = 0;
    try {
        std::optional<Handle> handle = Find(hv);
        if (!handle) {
            *err = kErrInvalidHandle;
            return false;
        }
        if (handle->kind != Handle::Kind::ScsiPort) {
            *err = kErrInvalidFunction;
            return false;
        }
        switch (code) {
            case kIoctlScsiMiniport: return Miniport(*handle, in, inLen, out, outLen, bytesReturned, err);
            case kIoctlScsiGetInquiryData: return Inquiry(*handle, out, outLen, bytesReturned, err);
            default: *err = kErrInvalidFunction; return false;
        }
    } catch (const std::bad_alloc&) {
        *err = kErrNotEnoughMemory;
    } catch (...) {
        *err = kErrInternal;
    }
    // An exception can come after Miniport has set the length, for instance when storing the
    // record runs out of memory. A failed call must report no bytes.
    if (bytesReturned) *bytesReturned = 0;
    return false;
}

bool System::Inquiry(Handle& h, void* out, uint32_t outLen, uint32_t* bytesReturned, uint32_t* err) {
    std::shared_ptr<Controller> ctrl;
    {
        PortSlot& slot = ports_[h.index];
        std::lock_guard lock(slot.mu);
        // The controller is copied out under the port's lock and asked for its data without it.
        // The call is counted even if it fails further down.
        ctrl = slot.ctrl;
        ++slot.stats.inquiryCalls;
    }
    if (!ctrl) {
        *err = kErrFileNotFound;  // the adapter went away under an open handle
        return false;
    }
    uint32_t inquiryError = 0;
    {
        std::lock_guard lock(ctrl->mu_);
        inquiryError = ctrl->inquiryError_;
    }
    if (inquiryError) {
        *err = inquiryError;
        return false;
    }
    std::vector<uint8_t> info = ctrl->AdapterBusInfo();
    // Too small a buffer is refused whole: a cut bus table would leave offsets
    // pointing past what the caller received.
    if (!out || outLen < info.size()) {
        *err = kErrInsufficientBuffer;
        return false;
    }
    std::memcpy(out, info.data(), info.size());
    if (bytesReturned) *bytesReturned = static_cast<uint32_t>(info.size());
    return true;
}

bool System::Miniport(Handle& h, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                      uint32_t* bytesReturned, uint32_t* err) {
    const uint32_t port = h.index;
    PortSlot& slot = ports_[port];
    // Decided once, so that the thread id and buffer copy are gathered exactly when `finish` will
    // store the record.
    const bool recording = Recording() && recordLimit_.load(std::memory_order_relaxed) != 0;
    std::span<const uint8_t> input;
    if (in && inLen) input = {static_cast<const uint8_t*>(in), inLen};
    FrameRecord rec;
    rec.port = port;
    rec.inLen = inLen;
    rec.outLen = outLen;
    rec.bufferAddress = reinterpret_cast<uintptr_t>(in);
    FillRecord(rec, input);
    if (recording) {
        rec.threadId = plat::CurrentThreadId();
        rec.buffer.assign(input.begin(), input.end());
    }

    std::shared_ptr<Controller> ctrl;
    {
        std::lock_guard lock(slot.mu);
        ctrl = slot.ctrl;
    }
    bool answers = false;
    if (ctrl) {
        std::lock_guard lock(ctrl->mu_);
        answers = ctrl->answersMiniport_;
    }

    // Ends the call in the statistics and records, on success and failure alike. It takes the
    // port's lock, so it must be called without it, and only once, because it moves `rec` away.
    auto finish = [&](FrameRecord::Outcome outcome, uint32_t e) {
        rec.outcome = outcome;
        rec.error = e;
        std::lock_guard lock(slot.mu);
        ++slot.stats.frames;
        if (recording) {
            // Numbered under the port lock, so that a port's records are in
            // the order of their numbers.
            rec.sequence = frameSeq_.fetch_add(1, std::memory_order_relaxed);
            // Read again, as SetRecordLimit may have run since the call began. If the limit is now
            // zero, the loop empties the list and nothing is added.
            const size_t limit = recordLimit_.load(std::memory_order_relaxed);
            while (!slot.frames.empty() && slot.frames.size() >= limit) slot.frames.pop_front();
            if (limit) slot.frames.emplace_back(rec.sequence, std::move(rec));
        }
    };
    auto fail = [&](FrameRecord::Outcome outcome, uint32_t e) {
        finish(outcome, e);
        *err = e;
        return false;
    };

    if (!ctrl) return fail(FrameRecord::Outcome::Failed, kErrFileNotFound);
    if (!answers) return fail(FrameRecord::Outcome::Failed, kErrInvalidFunction);

    // The header must describe exactly the buffer handed over, in place.
    const bool shapeOk = in && out && inLen == outLen && inLen >= kDataOffset &&
                         rec.headerLength == kHeaderSize && rec.signatureOk &&
                         static_cast<uint64_t>(rec.headerDataLength) + kHeaderSize == inLen;
    if (!shapeOk) return fail(FrameRecord::Outcome::Refused, kErrInvalidParameter);
    const uint32_t ctl = rec.headerControlCode;
    if (ctl != kCtlFirmware && ctl != kCtlDriverRead && ctl != kCtlDriverControl)
        return fail(FrameRecord::Outcome::Failed, kErrInvalidFunction);

    const bool isDcmd = rec.frameCommand == kFrameDcmd;
    std::optional<Fault> callFault, statusFault, lengthFault;
    std::chrono::milliseconds delay{0};
    {
        std::unique_lock lock(slot.mu);
        if (!slot.faults.empty()) {
            callFault = TakeFault(slot, rec.frameCommand, rec.opcode, isDcmd, IsCallFault);
            // A status and a length fault can both apply to the same frame, so each is looked for
            // separately.
            if (!callFault) {
                statusFault = TakeFault(slot, rec.frameCommand, rec.opcode, isDcmd, IsStatusFault);
                lengthFault = TakeFault(slot, rec.frameCommand, rec.opcode, isDcmd, IsLengthFault);
            }
        }
        delay = slot.delay;
        auto& st = slot.stats;
        // The count goes up before the comparison: with 2 in flight and a maximum of 2, both
        // become 3.
        st.maxInFlight = std::max(st.maxInFlight, ++st.inFlight);
        if (slot.hold) {
            // Tells WaitInFlight about this call before it blocks; the notification after this
            // block comes only once the hold has ended. The wait releases the port's lock, so
            // other frames can arrive meanwhile.
            slot.cv.notify_all();
            slot.cv.wait(lock, [&] { return !slot.hold; });
        }
    }
    slot.cv.notify_all();
    // Lowers the count on every way out from here, early failures and exceptions included. By then
    // `finish` has already stored the record.
    struct InFlight {
        PortSlot& slot;
        ~InFlight() {
            {
                std::lock_guard lock(slot.mu);
                --slot.stats.inFlight;
            }
            slot.cv.notify_all();
        }
    } inFlight{slot};

    // Slept without a lock, so delayed frames on one port overlap instead of queueing.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);

    // The controller is not asked and the caller's output buffer stays untouched.
    if (callFault && callFault->kind == Fault::Kind::IoctlError)
        return fail(FrameRecord::Outcome::Failed, callFault->value);

    // The controller works on a private copy, so if it throws, the caller's buffer is still as it
    // was sent.
    std::vector<uint8_t> work(input.begin(), input.end());
    FrameRecord::Outcome outcome = FrameRecord::Outcome::Completed;
    // The call succeeds and returns the full length, but signature and return code come back as
    // they were sent, because the step that marks completion is skipped along with the controller.
    if (callFault && callFault->kind == Fault::Kind::Incomplete) {
        outcome = FrameRecord::Outcome::Incomplete;
    } else {
        uint32_t rc = kReturnOk;
        // The frame comes back unprocessed with this code in the header. The signature is still
        // cleared, which sets it apart from an incomplete call.
        if (callFault && callFault->kind == Fault::Kind::ReturnCode) {
            rc = callFault->value;
            outcome = FrameRecord::Outcome::Busy;
        } else {
            std::optional<uint8_t> forced;
            // Only the low byte of the fault's value is used: 0x12C would become 0x2C.
            if (statusFault) forced = static_cast<uint8_t>(statusFault->value);
            try {
                ctrl->Serve(ctl, work, rec.bufferAddress, forced);
            } catch (const std::bad_alloc&) {
                return fail(FrameRecord::Outcome::Failed, kErrNotEnoughMemory);
            } catch (...) {
                return fail(FrameRecord::Outcome::Failed, kErrInternal);  // a handler threw
            }
            // Written after Serve, so that nothing the controller stores in the field can replace
            // the injected length.
            if (lengthFault) Put32(work, kFrameOffset + XferLengthOffset(rec.frameCommand), lengthFault->value);
        }
        std::memset(work.data() + kHdrSignature, 0, kSignature.size());
        Put32(work, kHdrReturnCode, rc);
    }
    // Read from the finished copy, so the record shows what the caller receives, injected values
    // included.
    rec.status = work[kFrameOffset + kFrStatus];
    rec.returnedLength = Get32(work, kFrameOffset + XferLengthOffset(rec.frameCommand));
    std::memmove(out, work.data(), outLen);
    if (bytesReturned) *bytesReturned = outLen;
    *err = 0;
    finish(outcome, 0);
    return true;
}

}  // namespace qx::sim

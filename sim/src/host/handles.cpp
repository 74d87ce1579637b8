// Device names, opening and closing handles, and the IOCTL entry that hands
// a port's calls to the miniport or inquiry service.
#include <cctype>
#include <cstring>
#include <new>
#include <optional>

#include "handle.h"

namespace qx::sim {

namespace {

// Strips "\\.\" (or the same written with doubled backslashes) from a device name.
const char* DevicePath(const char* name) {
    if (!name) return nullptr;
    // The two forms cannot be confused: the third character is a dot in the plain form and a
    // backslash in the doubled one.
    if (std::strncmp(name, "\\\\.\\", 4) == 0) return name + 4;
    if (std::strncmp(name, "\\\\\\\\.\\\\", 7) == 0) return name + 7;
    return nullptr;
}

// Device names are ASCII: folding by hand keeps the locale out of every open.
char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A name shorter than the prefix fails at its terminating null, which equals no prefix character,
// so nothing past the end is read.
bool StartsWithNoCase(const char* s, const char* prefix) {
    for (; *prefix; ++s, ++prefix)
        if (FoldAscii(*s) != FoldAscii(*prefix)) return false;
    return true;
}

// Decimal number without leading zeros; returns the end or null.
const char* ParseIndex(const char* s, uint32_t limit, uint32_t* out) {
    if (!std::isdigit(static_cast<unsigned char>(*s))) return nullptr;
    // "0" passes but "01" does not, which leaves one spelling for each index.
    if (s[0] == '0' && std::isdigit(static_cast<unsigned char>(s[1]))) return nullptr;
    uint64_t v = 0;
    while (std::isdigit(static_cast<unsigned char>(*s))) {
        v = v * 10 + static_cast<uint64_t>(*s - '0');
        // Checked after every digit, so v is at most a 32-bit limit before the next multiplication
        // and cannot overflow 64 bits, however long the digit string is.
        if (v > limit) return nullptr;
        ++s;
    }
    *out = static_cast<uint32_t>(v);
    return s;
}

}  // namespace

// ---- Names -------------------------------------------------------------------------------

std::optional<uint32_t> System::ParseScsiPortName(const char* name) {
    const char* s = DevicePath(name);
    if (!s || !StartsWithNoCase(s, "scsi")) return std::nullopt;
    uint32_t n = 0;
    // Skips the 4 characters of "scsi". The limit keeps the result usable as an index into ports_,
    // which Open does not check again.
    const char* end = ParseIndex(s + 4, kMaxPorts - 1, &n);
    // The colon must be the last character: "scsi2:" gives 2, while "scsi2" and "scsi2:x" are
    // refused.
    if (!end || end[0] != ':' || end[1] != '\0') return std::nullopt;
    return n;
}

std::optional<uint32_t> System::ParsePhysicalDriveName(const char* name) {
    const char* s = DevicePath(name);
    if (!s || !StartsWithNoCase(s, "PhysicalDrive")) return std::nullopt;
    uint32_t n = 0;
    // Skips the 13 characters of "PhysicalDrive". The limit is the largest index the 16-bit field
    // of a slot state can hold.
    const char* end = ParseIndex(s + 13, 0xFFFFu, &n);
    if (!end || *end != '\0') return std::nullopt;
    return n;
}

// ---- DeviceBackend ------------------------------------------------------------------------

namespace {

// A handle value is tag (16 bits), generation (32 bits) and slot (16 bits). Slot 5 in generation 1
// gives 0x5153000000010005. The constants below are bits of the slot state, not of the value.
constexpr uint64_t kTag = 0x5153;  // top 16 bits of every handle value
constexpr uint64_t kOpen = uint64_t{1} << 31;
constexpr uint64_t kHostDisk = uint64_t{1} << 30;
constexpr uint64_t kWrite = uint64_t{1} << 17;
constexpr uint64_t kRead = uint64_t{1} << 16;
constexpr uint64_t kIndexMask = 0xFFFF;

}  // namespace

// Port 2 in generation 1, without read or write access, packs to 0x0000000180000002. A wider index
// would be cut to 16 bits by the mask.
uint64_t System::HandleTable::StateOf(uint32_t gen, const Handle& h) {
    return (uint64_t{gen} << 32) | kOpen | (h.kind == Handle::Kind::HostDisk ? kHostDisk : 0) |
           (h.write ? kWrite : 0) | (h.read ? kRead : 0) | (h.index & kIndexMask);
}

System::HandleTable::~HandleTable() {
    // Chunks are freed only here, which is what lets Find follow a chunk pointer without a lock.
    for (auto& c : chunks) delete c.load(std::memory_order_relaxed);
}

void* System::HandleTable::Open(Handle h) {
    std::lock_guard lock(mu);
    uint32_t slot = 0;
    if (!freeSlots.empty()) {
        slot = freeSlots.back();
        freeSlots.pop_back();
    } else if (used < kChunks * kChunkSlots) {
        slot = used;
        // The chunk is allocated before used advances, so a failed allocation leaves the table
        // unchanged and a later Open tries again. The release store pairs with the acquire load in
        // Find, which thus sees a fully built chunk.
        if (slot % kChunkSlots == 0) chunks[slot / kChunkSlots].store(new Chunk, std::memory_order_release);
        ++used;
    } else {
        return nullptr;
    }
    std::atomic<uint64_t>& state = chunks[slot / kChunkSlots].load(std::memory_order_relaxed)->state[slot % kChunkSlots];
    // The generation lives in the slot's state even while it is closed: 0 in a new chunk,
    // otherwise what Close left there.
    const uint32_t gen = static_cast<uint32_t>(state.load(std::memory_order_relaxed) >> 32);
    state.store(StateOf(gen, h), std::memory_order_release);
    const uint64_t value = (kTag << 48) | (uint64_t{gen} << 16) | slot;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
}

std::optional<System::Handle> System::HandleTable::Find(void* value) const {
    const uint64_t v = reinterpret_cast<uintptr_t>(value);
    if ((v >> 48) != kTag) return std::nullopt;
    // 16 bits give at most 65535, so the chunk index is at most 63 and needs no range check.
    const uint32_t slot = static_cast<uint32_t>(v & 0xFFFF);
    const Chunk* chunk = chunks[slot / kChunkSlots].load(std::memory_order_acquire);
    if (chunk == nullptr) return std::nullopt;
    // Loaded once, so the open bit, generation, kind and index all belong to the same moment.
    const uint64_t st = chunk->state[slot % kChunkSlots].load(std::memory_order_acquire);
    // The cast of v >> 16 to 32 bits drops the tag and leaves the generation to compare.
    if ((st & kOpen) == 0 || static_cast<uint32_t>(st >> 32) != static_cast<uint32_t>(v >> 16)) return std::nullopt;
    Handle h;
    h.kind = (st & kHostDisk) != 0 ? Handle::Kind::HostDisk : Handle::Kind::ScsiPort;
    h.index = static_cast<uint32_t>(st & kIndexMask);
    h.read = (st & kRead) != 0;
    h.write = (st & kWrite) != 0;
    return h;
}

std::optional<System::Handle> System::HandleTable::Close(void* value) {
    std::lock_guard lock(mu);
    // Looked up under mu, so of two threads closing the same value only one gets the object; the
    // other finds the slot closed.
    std::optional<Handle> h = Find(value);
    if (!h) return std::nullopt;
    const uint32_t slot = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value) & 0xFFFF);
    std::atomic<uint64_t>& state = chunks[slot / kChunkSlots].load(std::memory_order_relaxed)->state[slot % kChunkSlots];
    // The generation moves on: the closed value is refused from now on, also
    // once the slot serves a new handle.
    const uint32_t next = static_cast<uint32_t>(state.load(std::memory_order_relaxed) >> 32) + 1;
    state.store(uint64_t{next} << 32, std::memory_order_release);
    // After generation 0xFFFFFFFF the next is 0, and reuse would make the very first values of
    // this slot valid again.
    if (next != 0) freeSlots.push_back(slot);  // a slot whose generations ran out is retired
    return h;
}

std::optional<System::Handle> System::Find(void* h) const { return handles_->Find(h); }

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
            // Transient failures are used up first, one per attempt, then the standing openError
            // applies, and last the check for a missing controller.
            if (slot.transientOpens > 0) {
                --slot.transientOpens;
                e = slot.transientOpenError;
            }
            if (!e) e = slot.openError;
            if (!e && !slot.ctrl) e = kErrFileNotFound;
            rec.error = e;
            if (e) {
                // The slot's lock is released before the attempt is recorded, here and on the
                // paths below.
                lock.unlock();
                AddOpen(std::move(rec));
                *err = e;
                return nullptr;
            }
            // Takes the table's mutex inside slot.mu. Close takes the two one after the other, so
            // the order is never reversed. The access bits stay false for a port; the requested
            // access is kept only in the record.
            void* raw = handles_->Open(Handle{Handle::Kind::ScsiPort, *port});
            if (raw == nullptr) {
                lock.unlock();
                rec.error = kErrNotEnoughMemory;
                AddOpen(std::move(rec));
                *err = kErrNotEnoughMemory;
                return nullptr;
            }
            ++slot.stats.openHandles;
            lock.unlock();
            AddOpen(std::move(rec));
            *err = 0;
            return raw;
        }
        void* h = nullptr;
        // The answer for a name that is neither a port nor a drive, a null name included.
        uint32_t e = kErrFileNotFound;
        if (auto disk = ParsePhysicalDriveName(name)) {
            rec.disk = disk;
            h = OpenHostDisk(*disk, access, &e);
        }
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
        // The value is retired first, so a second Close returns false before it can touch the
        // counters.
        std::optional<Handle> gone = handles_->Close(h);
        if (!gone) return false;
        if (gone->kind == Handle::Kind::ScsiPort) {
            PortSlot& slot = ports_[gone->index];
            std::lock_guard lock(slot.mu);
            if (slot.stats.openHandles) --slot.stats.openHandles;
        } else {
            std::lock_guard lock(disksMu_);
            // Positions are keyed by handle value, and a closed value does not come back.
            diskPositions_.erase(h);
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool System::Read(void* h, void* buf, uint32_t len, uint32_t* bytesRead, uint32_t* err) {
    uint32_t localErr = 0;
    if (!err) err = &localErr;
    if (bytesRead) *bytesRead = 0;
    try {
        std::optional<Handle> handle = Find(h);
        if (handle && handle->kind == Handle::Kind::HostDisk)
            return DiskRead(h, *handle, std::nullopt, buf, len, bytesRead, err);
        *err = handle ? kErrInvalidFunction : kErrInvalidHandle;  // port devices are not read
    } catch (const std::bad_alloc&) {
        *err = kErrNotEnoughMemory;
    } catch (...) {
        *err = kErrInternal;
    }
    // Reached only on failure; clears a count that may have been set before an exception.
    if (bytesRead) *bytesRead = 0;
    return false;
}

// Differs from Read only in passing an explicit offset to DiskRead, where Read passes none.
bool System::ReadAt(void* h, uint64_t offset, void* buf, uint32_t len, uint32_t* bytesRead, uint32_t* err) {
    uint32_t localErr = 0;
    if (!err) err = &localErr;
    if (bytesRead) *bytesRead = 0;
    try {
        std::optional<Handle> handle = Find(h);
        if (handle && handle->kind == Handle::Kind::HostDisk)
            return DiskRead(h, *handle, offset, buf, len, bytesRead, err);
        *err = handle ? kErrInvalidFunction : kErrInvalidHandle;
    } catch (const std::bad_alloc&) {
        *err = kErrNotEnoughMemory;
    } catch (...) {
        *err = kErrInternal;
    }
    if (bytesRead) *bytesRead = 0;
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
        if (handle->kind == Handle::Kind::HostDisk)
            return DiskIoctl(*handle, code, in, inLen, out, outLen, bytesReturned, err);
        // Only port handles get here. Inquiry takes no input, so in and inLen are ignored for that
        // code.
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
    if (bytesReturned) *bytesReturned = 0;
    return false;
}

}  // namespace qx::sim

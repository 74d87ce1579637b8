// Device names, opening and closing handles, and the IOCTL entry that hands
// a port's calls to the miniport or inquiry service.
#include <cctype>
#include <cstring>
#include <new>

#include "handle.h"

namespace qx::sim {

namespace {

// Strips "\\.\" (or the same written with doubled backslashes) from a device name.
const char* DevicePath(const char* name) {
    if (!name) return nullptr;
    if (std::strncmp(name, "\\\\.\\", 4) == 0) return name + 4;
    if (std::strncmp(name, "\\\\\\\\.\\\\", 7) == 0) return name + 7;
    return nullptr;
}

bool StartsWithNoCase(const char* s, const char* prefix) {
    for (; *prefix; ++s, ++prefix)
        if (std::tolower(static_cast<unsigned char>(*s)) != std::tolower(static_cast<unsigned char>(*prefix)))
            return false;
    return true;
}

// Decimal number without leading zeros; returns the end or null.
const char* ParseIndex(const char* s, uint32_t limit, uint32_t* out) {
    if (!std::isdigit(static_cast<unsigned char>(*s))) return nullptr;
    if (s[0] == '0' && std::isdigit(static_cast<unsigned char>(s[1]))) return nullptr;
    uint64_t v = 0;
    while (std::isdigit(static_cast<unsigned char>(*s))) {
        v = v * 10 + static_cast<uint64_t>(*s - '0');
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
    const char* end = ParseIndex(s + 4, kMaxPorts - 1, &n);
    if (!end || end[0] != ':' || end[1] != '\0') return std::nullopt;
    return n;
}

std::optional<uint32_t> System::ParsePhysicalDriveName(const char* name) {
    const char* s = DevicePath(name);
    if (!s || !StartsWithNoCase(s, "PhysicalDrive")) return std::nullopt;
    uint32_t n = 0;
    const char* end = ParseIndex(s + 13, 0xFFFFu, &n);
    if (!end || *end != '\0') return std::nullopt;
    return n;
}

// ---- DeviceBackend ------------------------------------------------------------------------

void* System::OpenHostDisk(uint32_t /*index*/, uint32_t* err) {
    *err = kErrFileNotFound;
    return nullptr;
}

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
            if (slot.transientOpens > 0) {
                --slot.transientOpens;
                e = slot.transientOpenError;
            }
            if (!e) e = slot.openError;
            if (!e && !slot.ctrl) e = kErrFileNotFound;
            rec.error = e;
            if (e) {
                lock.unlock();
                AddOpen(std::move(rec));
                *err = e;
                return nullptr;
            }
            auto h = std::make_unique<Handle>();
            h->kind = Handle::Kind::ScsiPort;
            h->index = *port;
            Handle* raw = h.get();
            {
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
    if (bytesReturned) *bytesReturned = 0;
    return false;
}

}  // namespace qx::sim

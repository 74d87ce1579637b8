// Handles. A Handle is not a pointer: it encodes a slot of a fixed table and
// the generation the slot had when the handle was handed out. Validation is
// an atomic load of the slot's state, so a closed, null or made-up handle is
// refused with kErrorInvalidHandle without anything being dereferenced, a
// mutex handle is never taken for a device one, and a closed handle stays
// refused after its slot has been handed out again.
//
// Like a kernel object, a slot outlives its handle while an operation on it
// is in flight: closing a handle while another thread still waits on it or
// talks to the device through it defers the native close until that
// operation has returned. An operation announces itself in a hazard entry
// (private to its thread in practice, so the hot path writes no shared cache
// line); when all entries are busy it falls back to a count in the slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qxplat/device_backend.h"
#include "qxplat/platform.h"

namespace qx::plat::detail {

enum class HandleKind : uint32_t {
    Mutex = 1,
    Device = 2,
    Thread = 3,
};

struct HandleObject {
    void* native;                  // os mutex or thread, or the backend's device handle
    DeviceBackend* backend;        // device handles: the backend that opened it
};

// Handles that can be open at once (closes still deferred included).
inline constexpr size_t kHandleCapacity = 16384;

// Takes a free slot for the object and returns its Handle; null with
// LastError kErrorNotEnoughMemory when every slot is in use.
Handle NewHandle(HandleKind kind, void* native, DeviceBackend* backend);

// A live handle of one kind, held for one operation.
class HandleRef {
public:
    // Null (and LastError kErrorInvalidHandle) unless `h` is a live handle of `kind`.
    HandleRef(Handle h, HandleKind kind);
    ~HandleRef();
    HandleRef(const HandleRef&) = delete;
    HandleRef& operator=(const HandleRef&) = delete;
    explicit operator bool() const { return obj_ != nullptr; }
    HandleObject* operator->() const { return obj_; }

private:
    void Release();

    HandleObject* obj_ = nullptr;
    uint32_t slot_ = 0;
    int32_t hazard_ = -1;          // the hazard entry taken, -1: counted in the slot
    bool held_ = false;            // the slot is protected (hazard or count)
};

// CloseHandle: invalidates a live handle. Returns the native close's result
// when no operation was in flight, true when the close is deferred to the
// last one still running.
bool CloseLiveHandle(Handle h);

// Test controls behind qxplat/testing.h.
size_t FreeHandleSlots();
void SetFreeHandleSlotGeneration(uint32_t generation);

}  // namespace qx::plat::detail

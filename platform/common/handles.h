// Handle objects. Every Handle the platform hands out points to one of these
// small tagged objects, registered in a table of live handles, so that a
// closed, null or made-up handle is refused with kErrorInvalidHandle instead
// of being dereferenced, and a mutex handle is never taken for a device one.
//
// Like a kernel object, a handle object is reference counted: an operation in
// progress holds a reference, so closing a handle while another thread still
// waits on it or talks to the device through it defers the native close until
// that operation has returned.
#pragma once

#include <atomic>
#include <cstdint>

#include "qxplat/device_backend.h"
#include "qxplat/platform.h"

namespace qx::plat::detail {

enum class HandleKind : uint32_t {
    Mutex = 0x584d5851u,   // "QXMX"
    Device = 0x56445851u,  // "QXDV"
};

struct HandleObject {
    HandleKind kind;
    std::atomic<int32_t> refs{1};  // the table's reference plus operations in flight
    void* native;                  // os mutex, or the backend's device handle
    DeviceBackend* backend;        // device handles: the backend that opened it
};

// Registers a new object (refs 1) and returns it as a Handle; null with
// LastError kErrorNotEnoughMemory when no object can be allocated.
Handle NewHandle(HandleKind kind, void* native, DeviceBackend* backend);

// A reference to a live handle of one kind, held for one operation.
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
    HandleObject* obj_;
};

// CloseHandle: removes a live handle from the table and drops the table's
// reference. Returns the native close's result when that reference was the
// last, true when the close is deferred to an operation still in flight.
bool CloseLiveHandle(Handle h);

}  // namespace qx::plat::detail

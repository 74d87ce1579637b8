// Device I/O: forwarded to the installed DeviceBackend. Each device handle
// remembers the backend that opened it, so installing another backend later
// does not send a handle's calls to a backend that never saw it.
#include <atomic>

#include "handles.h"
#include "qxplat/device_backend.h"
#include "qxplat/os_backend.h"
#include "qxplat/platform.h"

namespace qx::plat {

using detail::HandleKind;
using detail::HandleRef;

namespace {
// Opening asks for the current backend once and stores it in the new handle; later I/O takes the
// backend from the handle and never reads this pointer. A backend must therefore outlive the
// handles opened through it, even after another is installed.
std::atomic<DeviceBackend*> g_installed{nullptr};
}  // namespace

// Only the pointer is stored, so ownership stays with the caller. Passing null brings back the
// default backend. The release store pairs with the acquire load below, so a thread that sees the
// pointer also sees the backend set up before it was installed.
void InstallDeviceBackend(DeviceBackend* backend) {
    g_installed.store(backend, std::memory_order_release);
}

DeviceBackend* InstalledDeviceBackend() {
    DeviceBackend* b = g_installed.load(std::memory_order_acquire);
    return b != nullptr ? b : DefaultDeviceBackend();
}

Handle DeviceOpen(const char* name, uint32_t access, uint32_t share) {
    DeviceBackend* backend = InstalledDeviceBackend();
    if (name == nullptr || backend == nullptr) {
        os::SetLastError(name == nullptr ? kErrorInvalidParameter : kErrorFileNotFound);
        return nullptr;
    }
    uint32_t err = 0;
    void* h = backend->Open(name, access, share, &err);
    if (h == nullptr) {
        // A backend that fails but leaves err at 0 is reported as kErrorFileNotFound, so a failed
        // open does not set an error of 0.
        os::SetLastError(err != 0 ? err : kErrorFileNotFound);
        return nullptr;
    }
    Handle handle = detail::NewHandle(HandleKind::Device, h, backend);
    // No handle owns h yet, so it must be closed here or it would leak.
    if (handle == nullptr) backend->Close(h);  // LastError already says why
    return handle;
}

bool DeviceIoControl(Handle device, uint32_t code, const void* in, uint32_t inLen, void* out,
                     uint32_t outLen, uint32_t* bytesReturned) {
    HandleRef ref(device, HandleKind::Device);
    if (!ref) return false;
    uint32_t returned = 0;
    uint32_t err = 0;
    bool ok = ref->backend->Ioctl(ref->native, code, in, inLen, out, outLen, &returned, &err);
    // The count is stored on failure too, and stays 0 if the backend sets none.
    if (bytesReturned != nullptr) *bytesReturned = returned;
    if (!ok) os::SetLastError(err);
    return ok;
}

bool DeviceRead(Handle device, void* buf, uint32_t len, uint32_t* bytesRead) {
    HandleRef ref(device, HandleKind::Device);
    if (!ref) return false;
    uint32_t read = 0;
    uint32_t err = 0;
    bool ok = ref->backend->Read(ref->native, buf, len, &read, &err);
    if (bytesRead != nullptr) *bytesRead = read;
    if (!ok) os::SetLastError(err);
    return ok;
}

bool DeviceReadAt(Handle device, uint64_t offset, void* buf, uint32_t len, uint32_t* bytesRead) {
    HandleRef ref(device, HandleKind::Device);
    if (!ref) return false;
    uint32_t read = 0;
    uint32_t err = 0;
    bool ok = ref->backend->ReadAt(ref->native, offset, buf, len, &read, &err);
    if (bytesRead != nullptr) *bytesRead = read;
    if (!ok) os::SetLastError(err);
    return ok;
}

uint32_t PrepareDevices() {
    DeviceBackend* backend = InstalledDeviceBackend();
    // With neither an installed nor a default backend, the result is 0.
    return backend != nullptr ? backend->Prepare() : 0;
}

}  // namespace qx::plat

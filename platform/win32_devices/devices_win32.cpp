// Device backend of the Windows product: the platform's Device* calls land on
// the operating system's device I/O unchanged, with GetLastError as the error.
#include "qxplat/device_backend.h"

#include <windows.h>

#include "qxplat/wmi_events.h"

#include <new>

namespace qx::plat {

namespace {

class Win32Devices final : public DeviceBackend {
public:
    void* Open(const char* name, uint32_t access, uint32_t share, uint32_t* err) override {
        HANDLE h = ::CreateFileA(name, static_cast<DWORD>(access), static_cast<DWORD>(share),
                                 nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE || h == nullptr) {
            if (err != nullptr) *err = static_cast<uint32_t>(::GetLastError());
            return nullptr;
        }
        return h;
    }

    bool Ioctl(void* h, uint32_t code, const void* in, uint32_t inLen, void* out,
               uint32_t outLen, uint32_t* bytesReturned, uint32_t* err) override {
        DWORD returned = 0;
        // The driver protocol sends one buffer as input and output, so the input
        // pointer may alias the output; the call itself takes it as non-const.
        BOOL ok = ::DeviceIoControl(static_cast<HANDLE>(h), static_cast<DWORD>(code),
                                    const_cast<void*>(in), static_cast<DWORD>(inLen), out,
                                    static_cast<DWORD>(outLen), &returned, nullptr);
        if (bytesReturned != nullptr) *bytesReturned = static_cast<uint32_t>(returned);
        if (!ok) {
            if (err != nullptr) *err = static_cast<uint32_t>(::GetLastError());
            return false;
        }
        return true;
    }

    bool Read(void* h, void* buf, uint32_t len, uint32_t* bytesRead, uint32_t* err) override {
        DWORD got = 0;
        BOOL ok = ::ReadFile(static_cast<HANDLE>(h), buf, static_cast<DWORD>(len), &got, nullptr);
        if (bytesRead != nullptr) *bytesRead = static_cast<uint32_t>(got);
        if (!ok) {
            if (err != nullptr) *err = static_cast<uint32_t>(::GetLastError());
            return false;
        }
        return true;
    }

    bool ReadAt(void* h, uint64_t offset, void* buf, uint32_t len, uint32_t* bytesRead,
                uint32_t* err) override {
        // A synchronous handle reads at the OVERLAPPED offset and waits.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        BOOL ok = ::ReadFile(static_cast<HANDLE>(h), buf, static_cast<DWORD>(len), &got, &at);
        if (bytesRead != nullptr) *bytesRead = static_cast<uint32_t>(got);
        if (!ok) {
            if (err != nullptr) *err = static_cast<uint32_t>(::GetLastError());
            return false;
        }
        return true;
    }

    bool Close(void* h) override { return ::CloseHandle(static_cast<HANDLE>(h)) != FALSE; }

    // The driver behind these devices announces its events through WMI.
    EventSource* Events() override { return wmi::Source(); }
};

}  // namespace

DeviceBackend* DefaultDeviceBackend() {
    // Built on first use and never destroyed, so that neither loading nor
    // unloading the DLL runs code of ours.
    alignas(Win32Devices) static unsigned char storage[sizeof(Win32Devices)];
    static DeviceBackend* const devices = new (storage) Win32Devices;
    return devices;
}

}  // namespace qx::plat

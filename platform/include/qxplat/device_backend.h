// What a device backend implements: the simulated controller system, or the
// real Windows devices. The platform's Device* functions forward to the
// installed backend.
#pragma once

#include <cstdint>

namespace qx::plat {

class EventSource;

class DeviceBackend {
public:
    virtual ~DeviceBackend() = default;

    // Returns a backend handle (never null on success) or null with *err set
    // to a Windows error number.
    virtual void* Open(const char* name, uint32_t access, uint32_t share, uint32_t* err) = 0;
    virtual bool Ioctl(void* h, uint32_t code, const void* in, uint32_t inLen, void* out,
                       uint32_t outLen, uint32_t* bytesReturned, uint32_t* err) = 0;
    virtual bool Read(void* h, void* buf, uint32_t len, uint32_t* bytesRead, uint32_t* err) = 0;
    // Reads at a byte offset from the start of the device.
    virtual bool ReadAt(void* h, uint64_t offset, void* buf, uint32_t len, uint32_t* bytesRead,
                        uint32_t* err) = 0;
    virtual bool Close(void* h) = 0;
    // Called once per library initialisation, before discovery.
    virtual uint32_t Prepare() { return 0; }
    // The driver's event notifications for these devices (not owned); null:
    // they raise none. Used when no EventSource is installed explicitly.
    virtual EventSource* Events() { return nullptr; }
};

// Installs the backend used from now on (not owned); null reinstalls the default.
void InstallDeviceBackend(DeviceBackend* backend);
DeviceBackend* InstalledDeviceBackend();

// Supplied at link time by the component that provides the default devices
// (the simulator on Linux, the real devices in the Windows product).
DeviceBackend* DefaultDeviceBackend();

}  // namespace qx::plat

// Host notification hook around configuration changes. A host layer would
// refresh its view of the disks here; on this platform the hook does nothing.
#pragma once

#include <cstdint>

namespace qx {

// Events passed to the hook.
inline constexpr uint32_t kOsNotifyConfigChanged = 1;  // a configuration was written or imported
inline constexpr uint32_t kOsNotifyConfigRun0403 = 2;  // configuration command 2 is about to run
inline constexpr uint32_t kOsNotifyVolumeRemoval = 3;  // volume command 3 is about to run

// Returns 0 on this platform.
uint32_t OSNotifyConfigChange(uint32_t ctrlId, uint8_t targetId, uint32_t event);

// Tests only: an observer called with the hook's arguments on every call. Its
// return value becomes the hook's result, so that tests can see whether a
// caller passes that result on. Null removes it.
using OSNotifyObserver = uint32_t (*)(void* context, uint32_t ctrlId, uint8_t targetId, uint32_t event);
void SetOSNotifyObserverForTests(OSNotifyObserver observer, void* context);

}  // namespace qx

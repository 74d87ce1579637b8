#include "commands/os_notify.h"

#include <atomic>

namespace qx {

namespace {

// Set by tests between commands. Plain atomics: no object that needs
// construction when the library is loaded.
std::atomic<OSNotifyObserver> g_observer{nullptr};
std::atomic<void*> g_observerContext{nullptr};

}  // namespace

uint32_t OSNotifyConfigChange(uint32_t ctrlId, uint8_t targetId, uint32_t event) {
    OSNotifyObserver observer = g_observer.load(std::memory_order_acquire);
    if (observer != nullptr)
        return observer(g_observerContext.load(std::memory_order_relaxed), ctrlId, targetId, event);
    return 0;
}

void SetOSNotifyObserverForTests(OSNotifyObserver observer, void* context) {
    g_observerContext.store(context, std::memory_order_relaxed);
    g_observer.store(observer, std::memory_order_release);
}

}  // namespace qx

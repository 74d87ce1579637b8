#include "host/os_notify.h"

#include <mutex>

namespace qx {

namespace {

// The observer is set by tests between commands; the lock only keeps the
// pair consistent if a test changes it while another thread runs a command.
std::mutex g_observerLock;
OSNotifyObserver g_observer = nullptr;
void* g_observerContext = nullptr;

}  // namespace

uint32_t OSNotifyConfigChange(uint32_t ctrlId, uint8_t targetId, uint32_t event) {
    OSNotifyObserver observer;
    void* context;
    {
        std::lock_guard<std::mutex> lock(g_observerLock);
        observer = g_observer;
        context = g_observerContext;
    }
    if (observer != nullptr) return observer(context, ctrlId, targetId, event);
    return 0;
}

void SetOSNotifyObserverForTests(OSNotifyObserver observer, void* context) {
    std::lock_guard<std::mutex> lock(g_observerLock);
    g_observer = observer;
    g_observerContext = context;
}

}  // namespace qx

// Driver event notifications: the installed EventSource, else the one of
// the installed device backend.
#include <atomic>

#include "qxplat/device_backend.h"
#include "qxplat/event_backend.h"

namespace qx::plat {

namespace {
std::atomic<EventSource*> g_source{nullptr};
}  // namespace

void InstallEventSource(EventSource* source) { g_source.store(source, std::memory_order_release); }

EventSource* InstalledEventSource() {
    EventSource* s = g_source.load(std::memory_order_acquire);
    return s != nullptr ? s : InstalledDeviceBackend()->Events();
}

}  // namespace qx::plat

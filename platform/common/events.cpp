// Driver event notifications: the installed EventSource, if any.
#include <atomic>

#include "qxplat/event_backend.h"

namespace qx::plat {

namespace {
std::atomic<EventSource*> g_source{nullptr};
}  // namespace

void InstallEventSource(EventSource* source) { g_source.store(source, std::memory_order_release); }

EventSource* InstalledEventSource() { return g_source.load(std::memory_order_acquire); }

}  // namespace qx::plat

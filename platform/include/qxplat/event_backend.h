// The third seam: driver event notifications. On Windows they come from a
// WMI notification query ("select * from EVENT_DATA" in "\\.\ROOT\WMI"); the
// simulator raises them elsewhere. The event subsystem is their only user.
#pragma once

#include <cstdint>

namespace qx::plat {

class EventSource {
public:
    virtual ~EventSource() = default;

    // Called on the source's own threads, once per notification.
    using Notify = void (*)(void* context);

    // Which step of the subscription failed, with its HRESULT, so that the
    // caller can report each failure the way it must.
    enum class Step { None, Locator, Context, Connect, ProxySecurity, Query };
    struct Result {
        Step failedStep;
        int32_t hr;
    };

    // native64: ask for the 64-bit provider view.
    virtual Result Subscribe(bool native64, Notify notify, void* context) = 0;
    // Cancels the subscription; the HRESULT of the cancel.
    virtual int32_t Unsubscribe() = 0;
};

// Installs the source used from now on (not owned); null removes it. With no
// source installed there is nothing to subscribe to: the Windows product
// installs its WMI source, a test or the simulator installs its own.
void InstallEventSource(EventSource* source);
EventSource* InstalledEventSource();  // null: none installed

}  // namespace qx::plat

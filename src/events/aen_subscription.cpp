// The driver's event notifications, behind the platform's event seam: the
// statuses and log lines of each step of the subscription. The source does
// the operating-system work and calls QX_Indicate on its own threads.
#include "diag/debug.h"
#include "events/aen_registration.h"
#include "quorix/quorix.h"
#include "qxplat/event_backend.h"
#include "registry/system.h"

namespace qx {

struct AenSubscription {
    plat::EventSource* source;
};

namespace {
AenSubscription g_active;  // one subscription at a time: started under the registration lock
}

uint32_t QX_SetupAenHandler(AenSubscription** out) {
    static const char* const fn = "QX_SetupAenHandler";
    using Step = plat::EventSource::Step;
    *out = nullptr;
    plat::EventSource* source = plat::InstalledEventSource();
    if (source == nullptr) {
        // Nothing raises driver events in this process: registrations still
        // work, they are only never notified.
        DebugLog(WARN, "%s: no driver event source; events are not notified", fn);
        return 0;
    }
    const plat::EventSource::Result r = source->Subscribe(g_system.m_native64 != 0, QX_Indicate, nullptr);
    const uint32_t hr = static_cast<uint32_t>(r.hr);
    switch (r.failedStep) {
        case Step::None:
            g_active.source = source;
            *out = &g_active;
            return 0;
        case Step::Locator:
            DebugLog(ERR, "%s: CoCreateInstance failed 0x%x", fn, hr);
            return QX_ERR_COM_INIT_FAILED;
        case Step::Context:
            DebugLog(ERR, "%s: Failed to create IWbemContext object. Error: 0x%x", fn, hr);
            return QX_ERR_COM_INIT_FAILED;
        case Step::Connect:
            DebugLog(ERR, "%s: ConnectServer failed 0x%x", fn, hr);
            return QX_ERR_WMI_CONNECT_FAILED;
        case Step::ProxySecurity:
            DebugLog(ERR, "%s: CoSetProxyBlanket failed 0x%x", fn, hr);
            return QX_ERR_WMI_CONNECT_FAILED;
        case Step::Query:
            DebugLog(ERR, "%s: WMI event notification failed!! nResult 0x%x, GetLastError() 0x%x", fn, hr, 0u);
            return QX_ERR_EVENT_REGISTRATION_FAILED;
    }
    return QX_ERR_EVENT_REGISTRATION_FAILED;
}

void QX_CleanupAenHandler(AenSubscription* sub) {
    static const char* const fn = "QX_CleanupAenHandler";
    if (sub == nullptr || sub->source == nullptr) return;
    const int32_t hr = sub->source->Unsubscribe();
    if (hr < 0) DebugLog(ERR, "%s: CancelAsyncCall returned: 0x%x", fn, static_cast<uint32_t>(hr));
    sub->source = nullptr;
}

}  // namespace qx

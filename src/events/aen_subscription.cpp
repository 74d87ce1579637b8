// The driver's event notifications, behind the platform's event seam: the
// statuses and log lines of each step of the subscription. The source does
// the operating-system work and calls QX_Indicate on its own threads.
#include "diag/debug.h"
#include "events/aen_registration.h"
#include "quorix/quorix.h"
#include "registry/system.h"

namespace qx {

uint32_t QX_SetupAenHandler(AenSubscription* out) {
    static const char* const fn = "QX_SetupAenHandler";
    using Step = plat::EventSource::Step;
    *out = AenSubscription{};
    plat::EventSource* source = plat::InstalledEventSource();
    if (source == nullptr) {
        // Nothing raises driver events in this process: registrations still
        // work, they are only never notified.
        DebugLog(WARN, "%s: no driver event source; events are not notified", fn);
        return 0;
    }
    plat::EventSource::Subscription* sub = nullptr;
    const plat::EventSource::Request req{g_system.m_native64 != 0, QX_Indicate, nullptr};
    const plat::EventSource::Result r = source->Subscribe(req, &sub);
    const uint32_t hr = static_cast<uint32_t>(r.hr);
    switch (r.failedStep) {
        case Step::None:
            if (sub == nullptr) break;
            out->source = source;
            out->sub = sub;
            return 0;
        case Step::Thread:
            DebugLog(ERR, "%s: subscription thread not started, error 0x%x", fn, hr);
            return QX_ERR_THREAD_CREATE_FAILED;
        case Step::SinkAllocation:
            DebugLog(ERR, "%s: [CAenWbemObjectSink] memory allocation failed", fn);
            return QX_ERR_MEMORY_ALLOC_FAILED;
        case Step::Locator:
            DebugLog(ERR, "%s: CoCreateInstance failed 0x%x", fn, hr);
            return QX_ERR_COM_INIT_FAILED;
        case Step::Context:
            DebugLog(ERR, "%s: Failed to create IWbemContext object. Error: 0x%x", fn, hr);
            return QX_ERR_COM_INIT_FAILED;
        case Step::ProviderArchitecture:
            DebugLog(INFO, "%s: Failed to set the value of __ProviderArchitecture. Error: 0x%x", fn, hr);
            return QX_ERR_WMI_CONTEXT_FAILED;
        case Step::RequiredArchitecture:
            DebugLog(ERR, "%s: Failed to set the value of __RequiredArchitecture. Error: 0x%x", fn, hr);
            return QX_ERR_WMI_CONTEXT_FAILED;
        case Step::Connect:
            DebugLog(ERR, "%s: ConnectServer failed 0x%x", fn, hr);
            return QX_ERR_WMI_CONNECT_FAILED;
        case Step::ProxySecurity:
            DebugLog(ERR, "%s: CoSetProxyBlanket failed 0x%x", fn, hr);
            return QX_ERR_WMI_CONNECT_FAILED;
        case Step::Query:
            DebugLog(ERR, "%s: WMI event notification failed!! nResult 0x%x, GetLastError() 0x%x", fn, hr,
                     r.lastError);
            return QX_ERR_EVENT_REGISTRATION_FAILED;
    }
    // A source that named no step but handed out nothing (or a step this
    // build does not know): no subscription.
    DebugLog(ERR, "%s: WMI event notification failed!! nResult 0x%x, GetLastError() 0x%x", fn, hr, r.lastError);
    return QX_ERR_EVENT_REGISTRATION_FAILED;
}

void QX_CleanupAenHandler(AenSubscription sub) {
    static const char* const fn = "QX_CleanupAenHandler";
    if (sub.source == nullptr || sub.sub == nullptr) return;
    const int32_t hr = sub.source->Cancel(sub.sub);
    if (hr < 0) DebugLog(ERR, "%s: CancelAsyncCall returned: 0x%x", fn, static_cast<uint32_t>(hr));
}

}  // namespace qx

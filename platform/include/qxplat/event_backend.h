// The third seam: driver event notifications. On Windows they come from a
// WMI notification query ("select * from EVENT_DATA" in "\\.\ROOT\WMI"); the
// simulator raises its own. The event subsystem is their only user: it keeps
// the statuses and log lines of each step, the source does the work.
#pragma once

#include <cstdint>

namespace qx::plat {

class EventSource {
public:
    virtual ~EventSource() = default;

    // Called on the source's own threads, once per notification; never on the
    // thread that subscribes or cancels. Two calls may run at once.
    using Notify = void (*)(void* context);

    // The steps of starting a subscription, in the order they are taken. A
    // failure names its step, so that each can be reported in its own way.
    enum class Step : uint32_t {
        None = 0,               // no step failed
        Thread,                 // the source could not start the thread it subscribes on
        SinkAllocation,         // the notification sink could not be allocated
        Locator,                // creating the WMI locator
        Context,                // creating the context object (64-bit view only)
        ProviderArchitecture,   // setting "__ProviderArchitecture" = VT_I4 64 in it
        RequiredArchitecture,   // setting "__RequiredArchitecture" = VT_BOOL true in it
        Connect,                // connecting to the namespace
        ProxySecurity,          // setting the proxy security of the connection
        Query,                  // starting the asynchronous notification query
    };

    struct Request {
        bool native64;          // pass a context that asks for the 64-bit provider view
        Notify notify;          // not null (refused at SinkAllocation with E_INVALIDARG)
        void* context;          // passed to notify
    };

    struct Result {
        Step failedStep;        // Step::None on success
        int32_t hr;             // HRESULT of the failed call (thread: its error number); 0 on success
        uint32_t lastError;     // the subscribing thread's last error right after the failed call
    };

    // A subscription, owned by its source from Subscribe until Cancel.
    class Subscription {
    protected:
        Subscription() = default;
        ~Subscription() = default;
    };

    // Starts a subscription. On success *out is set and failedStep is None; on
    // failure *out is null and everything the earlier steps obtained has been
    // released again, so that a later call starts from nothing. Blocks while
    // the source works. notify may run as soon as the query is up, before
    // Subscribe returns, on another thread: a caller holding a lock that
    // notify takes only delays that notification.
    virtual Result Subscribe(const Request& request, Subscription** out) = 0;

    // Cancels the subscription and frees it. When Cancel returns, no notify
    // of this subscription is running and none will start; it therefore
    // must not be called from within that notify, nor with a lock held that
    // notify takes. Returns the HRESULT of the cancel call (logged, not fatal).
    virtual int32_t Cancel(Subscription* subscription) = 0;
};

// Installs the source used from now on (not owned); null goes back to the
// default: the source of the installed device backend (DeviceBackend::Events),
// which is the WMI source for the real Windows devices and the simulator's
// for the simulated system.
void InstallEventSource(EventSource* source);
EventSource* InstalledEventSource();  // null: there is nothing to subscribe to

}  // namespace qx::plat

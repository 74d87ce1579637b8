// The WMI event source: an asynchronous notification query for the driver's
// event class and the object sink that WMI calls when the driver raises one.
//
// Each subscription has a worker thread of its own. It joins the
// multithreaded apartment, takes every step of the subscription, and stays in
// the apartment until it is told to cancel, so that the proxies it obtained
// stay usable and are released by the apartment that made them. The caller's
// apartment (single-threaded and never pumping, or none at all) therefore
// plays no part.
//
// The sink is reference counted with interlocked operations, since WMI calls
// it from several threads, and destroys itself when the count reaches zero:
// the subscription holds one reference until cancellation, WMI holds its own
// until the cancelled query lets go of it.
#include "qxplat/wmi_events.h"

#include <objbase.h>
#include <oleauto.h>
#include <wbemcli.h>
#include <windows.h>

#include <atomic>
#include <new>

#include "qxplat/platform.h"

namespace qx::plat::wmi {

namespace {

using Step = EventSource::Step;
using Result = EventSource::Result;

struct Counts {
    std::atomic<int64_t> created{0};
    std::atomic<int64_t> live{0};
    std::atomic<int64_t> indications{0};
    std::atomic<int64_t> notified{0};
    std::atomic<int64_t> statusCalls{0};
    std::atomic<int32_t> lastStatusFlags{0};
    std::atomic<int32_t> lastStatus{0};
    std::atomic<uint32_t> setupThread{0};
    std::atomic<int32_t> setupApartment{-1};
};

Counts& C() {
    static Counts* counts = new Counts;  // never destroyed: sinks may die at process exit
    return *counts;
}

class AenSink;
thread_local AenSink* t_indicating = nullptr;  // the sink whose notify runs on this thread

class AenSink final : public IWbemObjectSink {
public:
    AenSink(EventSource::Notify notify, void* context) : notify_(notify), context_(context) {
        C().created.fetch_add(1);
        C().live.fetch_add(1);
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (!IsEqualIID(iid, __uuidof(IUnknown)) && !IsEqualIID(iid, __uuidof(IWbemObjectSink))) {
            return E_NOINTERFACE;
        }
        *out = static_cast<IWbemObjectSink*>(this);
        AddRef();
        return S_OK;
    }

    ULONG STDMETHODCALLTYPE AddRef() override {
        return static_cast<ULONG>(::InterlockedIncrement(&refs_));
    }

    ULONG STDMETHODCALLTYPE Release() override {
        const LONG n = ::InterlockedDecrement(&refs_);
        if (n == 0) {
            this->~AenSink();
            FreeBuffer(this);
        }
        return static_cast<ULONG>(n);
    }

    // The notification carries nothing that is read: it only says "look again".
    HRESULT STDMETHODCALLTYPE Indicate(LONG, IWbemClassObject**) override {
        C().indications.fetch_add(1);
        if (::GetCurrentThreadId() == setupThread_.load()) {
            // WMI called back inside the query call on the subscribing thread,
            // whose caller may hold a lock notify takes: delivered after set-up.
            deferred_.store(true);
            return WBEM_S_NO_ERROR;
        }
        Deliver();
        return WBEM_S_NO_ERROR;
    }

    HRESULT STDMETHODCALLTYPE SetStatus(LONG flags, HRESULT result, BSTR, IWbemClassObject*) override {
        C().lastStatusFlags.store(static_cast<int32_t>(flags));
        C().lastStatus.store(static_cast<int32_t>(result));
        C().statusCalls.fetch_add(1);
        return WBEM_S_NO_ERROR;
    }

    void BeginSetup(DWORD thread) { setupThread_.store(thread); }
    void EndSetup() {
        setupThread_.store(0);
        if (deferred_.exchange(false)) Deliver();
    }

    // From here on notify is not called again; returns once no call of it is
    // running except, when `self` is set, the one on the calling thread.
    void Close(bool self) {
        closed_.store(true);
        const LONG allowed = self ? 1 : 0;
        while (inFlight_.load() > allowed) ::Sleep(1);
    }

private:
    ~AenSink() { C().live.fetch_sub(1); }

    void Deliver() {
        // Announce first, then test: Close either sees this call in flight or
        // this call sees the sink closed.
        inFlight_.fetch_add(1);
        if (!closed_.load()) {
            AenSink* outer = t_indicating;
            t_indicating = this;
            C().notified.fetch_add(1);
            notify_(context_);
            t_indicating = outer;
        }
        inFlight_.fetch_sub(1);
    }

    volatile LONG refs_ = 1;
    EventSource::Notify notify_;
    void* context_;
    std::atomic<bool> closed_{false};
    std::atomic<LONG> inFlight_{0};
    std::atomic<DWORD> setupThread_{0};
    std::atomic<bool> deferred_{false};
};

template <class T>
void ReleaseInto(T*& p) {
    if (p != nullptr) {
        p->Release();
        p = nullptr;
    }
}

class WmiSubscription final : public EventSource::Subscription {
public:
    WmiSubscription(const EventSource::Request& request, AenSink* sink)
        : request_(request), sink_(sink) {}

    ~WmiSubscription() {
        if (setupDone_ != nullptr) ::CloseHandle(setupDone_);
        if (cancel_ != nullptr) ::CloseHandle(cancel_);
        if (thread_ != nullptr) plat::CloseHandle(thread_);
        ReleaseInto(sink_);
    }

    // Starts the worker and waits for the outcome of the set-up.
    Result Start() {
        setupDone_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        cancel_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (setupDone_ == nullptr || cancel_ == nullptr) {
            const DWORD err = ::GetLastError();
            return {Step::Thread, HRESULT_FROM_WIN32(err), static_cast<uint32_t>(err)};
        }
        thread_ = plat::StartJoinableThread(&WmiSubscription::Worker, this);
        if (thread_ == nullptr) {
            const uint32_t err = plat::LastError();
            return {Step::Thread, static_cast<int32_t>(err), err};
        }
        ::WaitForSingleObject(setupDone_, INFINITE);
        if (setup_.failedStep != Step::None) plat::WaitThread(thread_, plat::kInfinite);
        return setup_;
    }

    int32_t Cancel() {
        self_ = t_indicating == sink_;
        ::SetEvent(cancel_);
        plat::WaitThread(thread_, plat::kInfinite);
        return cancelHr_;
    }

    AenSink* sink() const { return sink_; }

private:
    static uint32_t Worker(void* arg) {
        static_cast<WmiSubscription*>(arg)->Run();
        return 0;
    }

    void Run() {
        const HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (FAILED(init)) {
            setup_ = {Step::Thread, static_cast<int32_t>(init), static_cast<uint32_t>(::GetLastError())};
            ::SetEvent(setupDone_);
            return;
        }
        APTTYPE type{};
        APTTYPEQUALIFIER qualifier{};
        C().setupApartment.store(SUCCEEDED(::CoGetApartmentType(&type, &qualifier)) ? type : -1);
        C().setupThread.store(::GetCurrentThreadId());
        sink_->BeginSetup(::GetCurrentThreadId());
        setup_ = Setup();
        if (setup_.failedStep != Step::None) {
            ReleaseInto(services_);
            ReleaseInto(locator_);
            sink_->Close(false);
            ::CoUninitialize();
            ::SetEvent(setupDone_);
            return;
        }
        ::SetEvent(setupDone_);
        sink_->EndSetup();

        ::WaitForSingleObject(cancel_, INFINITE);
        sink_->Close(self_);
        cancelHr_ = static_cast<int32_t>(services_->CancelAsyncCall(sink_));
        ReleaseInto(services_);
        ReleaseInto(locator_);
        ::CoUninitialize();
    }

    static Result Failed(Step step, HRESULT hr) {
        // Read at once: the releases that follow may change it.
        return {step, static_cast<int32_t>(hr), static_cast<uint32_t>(::GetLastError())};
    }

    // The steps in order. On failure what was obtained is released by Run.
    Result Setup() {
        HRESULT hr = ::CoCreateInstance(__uuidof(WbemLocator), nullptr, CLSCTX_INPROC_SERVER,
                                        __uuidof(IWbemLocator), reinterpret_cast<void**>(&locator_));
        if (FAILED(hr)) {
            locator_ = nullptr;
            return Failed(Step::Locator, hr);
        }

        IWbemContext* context = nullptr;
        if (request_.native64) {
            Result r = MakeContext(&context);
            if (r.failedStep != Step::None) return r;
        }

        BSTR ns = ::SysAllocString(L"\\\\.\\ROOT\\WMI");
        if (ns == nullptr) {
            ReleaseInto(context);
            return Failed(Step::Connect, E_OUTOFMEMORY);
        }
        hr = locator_->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, context, &services_);
        Result connect = Failed(Step::Connect, hr);
        ::SysFreeString(ns);
        ReleaseInto(context);
        if (FAILED(hr)) {
            services_ = nullptr;
            return connect;
        }

        hr = ::CoSetProxyBlanket(services_, RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT,
                                 COLE_DEFAULT_PRINCIPAL, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_DYNAMIC_CLOAKING);
        if (FAILED(hr)) return Failed(Step::ProxySecurity, hr);

        BSTR language = ::SysAllocString(L"WQL");
        BSTR query = ::SysAllocString(L"select * from EVENT_DATA");
        if (language == nullptr || query == nullptr) {
            ::SysFreeString(language);
            ::SysFreeString(query);
            return Failed(Step::Query, E_OUTOFMEMORY);
        }
        hr = services_->ExecNotificationQueryAsync(language, query, 0, nullptr, sink_);
        Result q = Failed(Step::Query, hr);
        ::SysFreeString(language);
        ::SysFreeString(query);
        if (FAILED(hr)) return q;
        return {Step::None, 0, 0};
    }

    // The context that asks for the 64-bit provider view.
    static Result MakeContext(IWbemContext** out) {
        IWbemContext* context = nullptr;
        HRESULT hr = ::CoCreateInstance(__uuidof(WbemContext), nullptr, CLSCTX_INPROC_SERVER,
                                        __uuidof(IWbemContext), reinterpret_cast<void**>(&context));
        if (FAILED(hr)) return Failed(Step::Context, hr);

        VARIANT v;
        ::VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = 64;
        hr = context->SetValue(L"__ProviderArchitecture", 0, &v);
        Result r = Failed(Step::ProviderArchitecture, hr);
        ::VariantClear(&v);
        if (FAILED(hr)) {
            context->Release();
            return r;
        }

        ::VariantInit(&v);
        v.vt = VT_BOOL;
        v.boolVal = VARIANT_TRUE;
        hr = context->SetValue(L"__RequiredArchitecture", 0, &v);
        r = Failed(Step::RequiredArchitecture, hr);
        ::VariantClear(&v);
        if (FAILED(hr)) {
            context->Release();
            return r;
        }
        *out = context;
        return {Step::None, 0, 0};
    }

    const EventSource::Request request_;
    AenSink* sink_;                       // our reference, released with the subscription
    IWbemLocator* locator_ = nullptr;     // worker thread only
    IWbemServices* services_ = nullptr;   // worker thread only
    HANDLE setupDone_ = nullptr;
    HANDLE cancel_ = nullptr;
    plat::Handle thread_ = nullptr;
    Result setup_{Step::None, 0, 0};      // written by the worker before setupDone_
    bool self_ = false;                   // Cancel came from within this subscription's notify
    int32_t cancelHr_ = 0;                // written by the worker before it ends
};

template <class T, class... Args>
T* Make(Args&&... args) {
    void* p = AllocZeroed(sizeof(T));
    return p != nullptr ? new (p) T(static_cast<Args&&>(args)...) : nullptr;
}

class WmiSource final : public EventSource {
public:
    Result Subscribe(const Request& request, Subscription** out) override {
        *out = nullptr;
        if (request.notify == nullptr) return {Step::SinkAllocation, E_INVALIDARG, 0};
        // The sink is the first allocation, as the first step it is.
        AenSink* sink = Make<AenSink>(request.notify, request.context);
        if (sink == nullptr) return {Step::SinkAllocation, E_OUTOFMEMORY, LastError()};
        WmiSubscription* sub = Make<WmiSubscription>(request, sink);
        if (sub == nullptr) {
            sink->Release();
            return {Step::SinkAllocation, E_OUTOFMEMORY, LastError()};
        }
        Result r = sub->Start();
        if (r.failedStep != Step::None) {
            Destroy(sub);
            return r;
        }
        *out = sub;
        return r;
    }

    int32_t Cancel(Subscription* subscription) override {
        if (subscription == nullptr) return E_INVALIDARG;
        auto* sub = static_cast<WmiSubscription*>(subscription);
        const int32_t hr = sub->Cancel();
        Destroy(sub);
        return hr;
    }

private:
    static void Destroy(WmiSubscription* sub) {
        sub->~WmiSubscription();
        FreeBuffer(sub);
    }
};

}  // namespace

EventSource* Source() {
    // Built on first use and never destroyed, like the device backend.
    alignas(WmiSource) static unsigned char storage[sizeof(WmiSource)];
    static EventSource* const source = new (storage) WmiSource;
    return source;
}

SinkCounters Counters() {
    Counts& c = C();
    return {c.created.load(), c.live.load(), c.indications.load(), c.notified.load(),
            c.statusCalls.load(), c.lastStatusFlags.load(), c.lastStatus.load(),
            c.setupThread.load(), c.setupApartment.load()};
}

void* SinkOf(EventSource::Subscription* subscription) {
    if (subscription == nullptr) return nullptr;
    return static_cast<IWbemObjectSink*>(static_cast<WmiSubscription*>(subscription)->sink());
}

}  // namespace qx::plat::wmi

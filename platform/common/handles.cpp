#include "handles.h"

#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_set>

#include "qxplat/os_backend.h"
#include "state.h"

namespace qx::plat::detail {

namespace {

struct HandleTable {
    std::shared_mutex mu;
    std::unordered_set<HandleObject*> live;
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable;  // never destroyed, like State
    return *table;
}

// Closes the native object behind the last reference.
bool Destroy(HandleObject* o) {
    bool ok = true;
    if (o->kind == HandleKind::Mutex) {
        ok = os::MutexClose(o->native);
    } else {
        ok = o->backend->Close(o->native);
        if (!ok) os::SetLastError(kErrorInvalidHandle);
    }
    delete o;
    return ok;
}

// Drops one reference; returns the native close's result if it was the last.
bool Unref(HandleObject* o) {
    if (o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) return Destroy(o);
    return true;
}

}  // namespace

Handle NewHandle(HandleKind kind, void* native, DeviceBackend* backend) {
    auto* o = new (std::nothrow) HandleObject{kind, {1}, native, backend};
    if (o == nullptr) {
        os::SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    HandleTable& t = Table();
    try {
        std::unique_lock lock(t.mu);
        t.live.insert(o);
    } catch (const std::bad_alloc&) {
        delete o;
        os::SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
    return o;
}

HandleRef::HandleRef(Handle h, HandleKind kind) : obj_(nullptr) {
    if (h != nullptr) {
        HandleTable& t = Table();
        std::shared_lock lock(t.mu);
        auto it = t.live.find(static_cast<HandleObject*>(h));
        if (it != t.live.end() && (*it)->kind == kind) {
            obj_ = *it;
            obj_->refs.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (obj_ == nullptr) os::SetLastError(kErrorInvalidHandle);
}

HandleRef::~HandleRef() {
    if (obj_ != nullptr) Unref(obj_);
}

bool CloseLiveHandle(Handle h) {
    HandleObject* o = nullptr;
    {
        HandleTable& t = Table();
        std::unique_lock lock(t.mu);
        auto it = h != nullptr ? t.live.find(static_cast<HandleObject*>(h)) : t.live.end();
        if (it == t.live.end()) {
            os::SetLastError(kErrorInvalidHandle);
            return false;
        }
        o = *it;
        if (o->kind == HandleKind::Mutex) {
            // An injected close failure leaves the handle open, as a failed call would.
            if (S().failMutexCloses.Take()) {
                os::SetLastError(kErrorInvalidHandle);
                return false;
            }
            S().liveMutexes.fetch_sub(1, std::memory_order_relaxed);
        }
        t.live.erase(it);
    }
    return Unref(o);
}

}  // namespace qx::plat::detail

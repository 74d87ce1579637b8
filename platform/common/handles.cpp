#include "handles.h"

#include <atomic>
#include <mutex>

#include "qxplat/os_backend.h"
#include "state.h"

namespace qx::plat::detail {

static_assert(sizeof(void*) == 8, "a handle carries a 32-bit generation and a slot index");
static_assert(kHandleCapacity <= 0x10000, "the slot index has 16 bits");

namespace {

// Handle value: tag (16 bits) | generation (32) | slot index (16). The tag
// keeps small integers and pointers from decoding to a slot at all.
constexpr uint64_t kTag = 0x5158;

// Slot state: generation (high 32 bits) | flags | count of operations in
// flight that found no hazard entry (low 24 bits).
constexpr uint64_t kOpen = uint64_t{1} << 31;
constexpr uint64_t kPending = uint64_t{1} << 30;  // closed, native close not done yet
constexpr int kKindShift = 28;
constexpr uint64_t kKindMask = uint64_t{3} << kKindShift;
constexpr uint64_t kCountMask = (uint64_t{1} << 24) - 1;

// Entries for operations in flight, one cache line each. A thread starts at
// its own entry, so the common case claims a line no other thread writes.
constexpr uint32_t kHazards = 256;
constexpr uint32_t kProbes = 8;

struct Slot {
    std::atomic<uint64_t> state{uint64_t{1} << 32};  // generations start at 1
    HandleObject obj{};
    uint32_t nextFree = 0;                           // free list link (index + 1), under freeMu
};

struct alignas(64) Hazard {
    std::atomic<uint32_t> slot{0};                   // index + 1 of the slot in use, 0: none
};

struct Table {
    Hazard hazards[kHazards];
    Slot slots[kHandleCapacity];
    std::atomic<uint32_t> nextHint{0};
    std::mutex freeMu;                               // allocation only, never validation
    uint32_t freeHead = 0;                           // index + 1, LIFO so slots stay warm
    uint32_t highWater = 0;                          // slots ever used
    size_t freeCount = 0;                            // on the free list
};

Table& T() {
    static Table* table = new Table;  // never destroyed, like State
    return *table;
}

uint64_t KindBits(HandleKind kind) { return uint64_t{static_cast<uint32_t>(kind)} << kKindShift; }
HandleKind KindOf(uint64_t state) {
    return static_cast<HandleKind>(static_cast<uint32_t>((state & kKindMask) >> kKindShift));
}
uint32_t GenOf(uint64_t state) { return static_cast<uint32_t>(state >> 32); }

Handle Encode(uint32_t index, uint32_t gen) {
    uint64_t v = (kTag << 48) | (uint64_t{gen} << 16) | index;
    return reinterpret_cast<Handle>(static_cast<uintptr_t>(v));
}

bool Decode(Handle h, uint32_t* index, uint32_t* gen) {
    const uint64_t v = reinterpret_cast<uintptr_t>(h);
    if ((v >> 48) != kTag) return false;
    *index = static_cast<uint32_t>(v & 0xFFFF);
    *gen = static_cast<uint32_t>(v >> 16);
    return *index < kHandleCapacity;
}

int32_t ClaimHazard(Table& t, uint32_t index) {
    thread_local uint32_t hint = 0;  // entry + 1; 0: not chosen yet
    if (hint == 0) hint = t.nextHint.fetch_add(1, std::memory_order_relaxed) % kHazards + 1;
    for (uint32_t i = 0; i < kProbes; ++i) {
        const uint32_t e = (hint - 1 + i) % kHazards;
        std::atomic<uint32_t>& a = t.hazards[e].slot;
        uint32_t expected = 0;
        if (a.load(std::memory_order_relaxed) == 0 &&
            a.compare_exchange_strong(expected, index + 1, std::memory_order_seq_cst)) {
            if (i != 0) hint = e + 1;  // move off an entry another thread keeps using
            return static_cast<int32_t>(e);
        }
    }
    return -1;
}

bool HazardOn(Table& t, uint32_t index) {
    for (Hazard& h : t.hazards) {
        if (h.slot.load(std::memory_order_seq_cst) == index + 1) return true;
    }
    return false;
}

// Closes the native object behind a handle.
bool Destroy(HandleKind kind, const HandleObject& o) {
    if (kind == HandleKind::Mutex) return os::MutexClose(o.native);
    if (kind == HandleKind::Thread) return os::JoinableThreadClose(o.native);
    const bool ok = o.backend->Close(o.native);
    if (!ok) os::SetLastError(kErrorInvalidHandle);
    return ok;
}

void ReturnSlot(Table& t, uint32_t index, uint32_t gen) {
    std::lock_guard lock(t.freeMu);
    if (gen == 0) return;  // generations used up: retired, so no stale handle can match again
    t.slots[index].nextFree = t.freeHead;
    t.freeHead = index + 1;
    ++t.freeCount;
}

// Performs a pending native close once nothing uses the slot any more. True
// (and the close's result) when this call did it.
bool TryDestroy(Table& t, uint32_t index, bool* result) {
    Slot& s = t.slots[index];
    uint64_t st = s.state.load(std::memory_order_seq_cst);
    for (;;) {
        if ((st & kPending) == 0 || (st & kCountMask) != 0) return false;
        if (HazardOn(t, index)) return false;  // its holder will come back here
        if (s.state.compare_exchange_weak(st, st & ~(kPending | kKindMask),
                                          std::memory_order_seq_cst)) {
            break;
        }
    }
    *result = Destroy(KindOf(st), s.obj);
    ReturnSlot(t, index, GenOf(st));
    return true;
}

}  // namespace

Handle NewHandle(HandleKind kind, void* native, DeviceBackend* backend) {
    Table& t = T();
    uint32_t index = 0;
    {
        std::lock_guard lock(t.freeMu);
        if (t.freeHead != 0) {
            index = t.freeHead - 1;
            t.freeHead = t.slots[index].nextFree;
            --t.freeCount;
        } else if (t.highWater < kHandleCapacity) {
            index = t.highWater++;
        } else {
            os::SetLastError(kErrorNotEnoughMemory);
            return nullptr;
        }
    }
    Slot& s = t.slots[index];
    const uint32_t gen = GenOf(s.state.load(std::memory_order_relaxed));
    s.obj = HandleObject{native, backend};
    s.state.store((uint64_t{gen} << 32) | kOpen | KindBits(kind), std::memory_order_release);
    return Encode(index, gen);
}

HandleRef::HandleRef(Handle h, HandleKind kind) {
    uint32_t index = 0;
    uint32_t gen = 0;
    if (Decode(h, &index, &gen)) {
        Table& t = T();
        Slot& s = t.slots[index];
        const uint64_t want = (uint64_t{gen} << 32) | kOpen | KindBits(kind);
        const uint64_t mask = ~uint64_t{0} << 32 | kOpen | kKindMask;
        slot_ = index;
        hazard_ = ClaimHazard(t, index);
        if (hazard_ >= 0) {
            held_ = true;
            if ((s.state.load(std::memory_order_seq_cst) & mask) == want) obj_ = &s.obj;
        } else {
            uint64_t st = s.state.load(std::memory_order_relaxed);
            while ((st & mask) == want) {
                if (s.state.compare_exchange_weak(st, st + 1, std::memory_order_seq_cst)) {
                    held_ = true;
                    obj_ = &s.obj;
                    break;
                }
            }
        }
    }
    if (obj_ == nullptr) {
        Release();
        os::SetLastError(kErrorInvalidHandle);
    }
}

HandleRef::~HandleRef() { Release(); }

void HandleRef::Release() {
    if (!held_) return;
    held_ = false;
    Table& t = T();
    Slot& s = t.slots[slot_];
    uint64_t st = 0;
    if (hazard_ >= 0) {
        t.hazards[hazard_].slot.store(0, std::memory_order_seq_cst);
        st = s.state.load(std::memory_order_seq_cst);
    } else {
        st = s.state.fetch_sub(1, std::memory_order_seq_cst) - 1;
    }
    if ((st & kPending) != 0) {
        bool ignored = true;
        TryDestroy(t, slot_, &ignored);
    }
}

bool CloseLiveHandle(Handle h) {
    uint32_t index = 0;
    uint32_t gen = 0;
    if (!Decode(h, &index, &gen)) {
        os::SetLastError(kErrorInvalidHandle);
        return false;
    }
    Table& t = T();
    Slot& s = t.slots[index];
    uint64_t st = s.state.load(std::memory_order_seq_cst);
    bool faultChecked = false;
    for (;;) {
        if (GenOf(st) != gen || (st & kOpen) == 0) {
            os::SetLastError(kErrorInvalidHandle);
            return false;
        }
        if (KindOf(st) == HandleKind::Mutex && !faultChecked) {
            faultChecked = true;
            // An injected close failure leaves the handle open, as a failed call would.
            if (S().failMutexCloses.Take()) {
                os::SetLastError(kErrorInvalidHandle);
                return false;
            }
        }
        // The generation moves on at once: the handle is refused from here on,
        // even by operations that start before the native close.
        const uint64_t closed =
            (uint64_t{gen + 1} << 32) | kPending | (st & (kKindMask | kCountMask));
        if (s.state.compare_exchange_weak(st, closed, std::memory_order_seq_cst)) break;
    }
    if (KindOf(st) == HandleKind::Mutex) S().liveMutexes.fetch_sub(1, std::memory_order_relaxed);
    if (KindOf(st) == HandleKind::Thread) S().liveThreadHandles.fetch_sub(1, std::memory_order_relaxed);
    bool result = true;
    TryDestroy(t, index, &result);
    return result;
}

size_t FreeHandleSlots() {
    Table& t = T();
    std::lock_guard lock(t.freeMu);
    return t.freeCount + (kHandleCapacity - t.highWater);
}

void SetFreeHandleSlotGeneration(uint32_t generation) {
    Table& t = T();
    std::lock_guard lock(t.freeMu);
    const uint64_t st = uint64_t{generation} << 32;
    for (uint32_t i = t.freeHead; i != 0; i = t.slots[i - 1].nextFree) {
        t.slots[i - 1].state.store(st, std::memory_order_relaxed);
    }
    for (uint32_t i = t.highWater; i < kHandleCapacity; ++i) {
        t.slots[i].state.store(st, std::memory_order_relaxed);
    }
}

}  // namespace qx::plat::detail

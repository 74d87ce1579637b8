#include "events/aen_registration.h"

#include <cstring>
#include <memory>

#include "common/buffer.h"
#include "common/bytes.h"
#include "common/lock.h"
#include "diag/debug.h"
#include "os/wrappers.h"
#include "registry/system.h"
#include "transport/dcmd.h"

namespace qx {

// Shared by the commands, the notifications and the delivery threads. Register, unregister and
// clean-up change the table under m_mutex, while m_closing, m_notifying and procSeqNum are atomics
// because they are also read without that lock. The registration lock is taken before a
// controller's or a processor's lock; taking it while holding one of those could deadlock.
CAenRegistration gAenReg;

namespace {

constexpr uint32_t kRegistrationPauseMs = 5000;
// Shutdown gives a running delivery thread this many waits of kDeliveryThreadWaitMs.
constexpr int kShutdownTries = 17;

// Sends one filter word to the driver rather than as an ordinary controller command: the control
// code set after MakeDcmd makes that difference. The caller holds the controller's lock.
uint32_t SendAenMask(uint32_t ctrlId, uint32_t classLocale) {
    uint8_t word[4];
    std::memcpy(word, &classLocale, sizeof word);  // little-endian host
    QX_DCMD_REQUEST r = MakeDcmd(kOpDriverAenMask, QX_DCMD_DIR_TO_CTRL, sizeof word, word);
    r.controlCode = kCtlDriverCtrl;
    return SendDCMD(ctrlId, &r);
}

void DestroyProcessor(CAenProcessor* p) {
    if (p == nullptr) return;
    CAenProcessor_dtor(p);
    Buffer::Adopt(p, sizeof *p).Reset();
}

bool ThreadActive(CAenProcessor* p, uint32_t* status) {
    ScopedLock lock = LockMutex(&p->m_mutex);
    *status = lock.status();
    if (!lock) return true;  // cannot tell: treat as running
    return p->m_threadActive != 0;
}

// Takes the subscription out of the registration state; the caller cancels
// it once the registration lock is released (a notification in progress
// waits for that lock, so cancelling under it could wait on itself).
AenSubscription DetachSubscription(CAenRegistration* reg) {
    // The copy is handed out and the stored state is reset together, so a second call yields an
    // empty subscription and the next registration sets up a new one.
    AenSubscription sub = reg->m_subscription;
    reg->m_subscription = AenSubscription{};
    reg->m_aenHandlerSetUp = 0;
    return sub;
}

// Removes table entry `index` (registration lock held, thread ended and
// joined).
void RemoveAt(CAenRegistration* reg, uint32_t index) {
    CAenProcessor* p = reg->m_pAenProcessor[index];
    DestroyProcessor(p);
    for (uint32_t i = index + 1; i < reg->m_regCount; ++i) reg->m_pAenProcessor[i - 1] = reg->m_pAenProcessor[i];
    --reg->m_regCount;
    reg->m_pAenProcessor[reg->m_regCount] = nullptr;
}

// With ids 0, 1 and 3 in use the result is 2. The search ends because n registrations can occupy
// at most n ids, so one of 0 to n is free.
uint32_t SmallestFreeId(const CAenRegistration* reg) {
    for (uint32_t id = 0;; ++id) {
        bool used = false;
        for (uint32_t i = 0; i < reg->m_regCount && !used; ++i) used = reg->m_pAenProcessor[i]->m_regId == id;
        if (!used) return id;
    }
}

// The union of the filters of every registration that includes the
// controller, the new one's included, so that a narrow registration does not
// silence a broad one.
uint32_t MaskFor(const CAenRegistration* reg, const CAenProcessor* fresh, uint32_t ctrlId) {
    // A mask of 0 cannot serve as the neutral start: its class 0 would win the minimum against a
    // single filter of class 2 and widen it. The first match is therefore taken as it is and only
    // later ones are merged.
    bool any = false;
    uint32_t mask = 0;
    auto take = [&](const CAenProcessor* p) {
        for (uint32_t e = 0; e < p->m_regAenInput.count; ++e) {
            const QX_REG_AEN_INFO& info = p->m_regAenInput.regAenInfo[e];
            if (info.ctrlId != ctrlId) continue;
            mask = any ? UnionClassLocale(mask, info.classLocale) : info.classLocale;
            any = true;
        }
    };
    for (uint32_t i = 0; i < reg->m_regCount; ++i) take(reg->m_pAenProcessor[i]);
    // The new processor is not in the table yet while masks are computed, so it has to be added
    // separately.
    take(fresh);
    return mask;
}

}  // namespace

// The top byte is a signed class from -2 to 4 and the low 16 bits are the locale, either below 256
// or 0xFFFF. For example, 0xFE0000FF passes as class -2 with locale 255, while 0x05000001 fails on
// its class and 0x00000100 on its locale. Bits 16 to 23 are not looked at.
bool IsValidClassLocale(uint32_t classLocale) {
    const auto cls = static_cast<int8_t>(classLocale >> 24);
    const uint32_t locale = classLocale & 0xFFFFu;
    return cls >= -2 && cls <= 4 && (locale == 0xFFFFu || locale < 256);
}

// The lower class wins because it lets more through, and the locale bits are combined, with 0xFFFF
// absorbing everything. Merging 0x00000001 with 0xFE000002 gives class -2 and locale 3, so
// 0xFE000003. The class must be compared as signed, or 0xFE would count as 254 and lose to 0.
uint32_t UnionClassLocale(uint32_t a, uint32_t b) {
    const auto ca = static_cast<int8_t>(a >> 24);
    const auto cb = static_cast<int8_t>(b >> 24);
    const int8_t cls = ca < cb ? ca : cb;
    const uint32_t la = a & 0xFFFFu, lb = b & 0xFFFFu;
    const uint32_t locale = (la == 0xFFFFu || lb == 0xFFFFu) ? 0xFFFFu : (la | lb);
    return (static_cast<uint32_t>(static_cast<uint8_t>(cls)) << 24) | locale;
}

// Counts the numbers from older to newer with both ends included, so 100 to 105 gives 6. Callers
// pass the first number still wanted as older, or subtract 1 when older has already been seen.
int32_t GetEvtCount(uint32_t newer, uint32_t older) {
    constexpr uint32_t kTop = 0x80000000u;
    uint32_t n;
    // Unsigned subtraction carries the count across the wrap: newer 2 and older 0xFFFFFFFE give 5.
    // The other branch handles a newer number with the top bit set against an older one without
    // it; there the added 1 is left out when older is below 0x10000000.
    if (((newer ^ older) & kTop) == 0 || (newer & kTop) == 0)
        n = newer - older + 1;
    else
        n = older >= 0x10000000u ? newer - older + 1 : newer - older;
    // Read as signed, a newer number that lies behind older gives zero or less: 99 against 101
    // gives -1. Callers treat anything below 1 as nothing to fetch.
    return static_cast<int32_t>(n);
}

uint32_t QX_GetEventSequenceInfo(uint32_t ctrlId, void* seqInfo) {
    if (seqInfo == nullptr) return QX_ERR_NULL_DATA_PTR;
    QX_DCMD_REQUEST r = MakeDcmd(VX_DCMD_EVT_GET_SEQ_INFO, QX_DCMD_DIR_FROM_CTRL, QX_EVT_SEQ_INFO_SIZE, seqInfo);
    return SendDCMD(ctrlId, &r);
}

uint32_t GetEvents(uint32_t ctrlId, uint32_t firstSeq, uint32_t classLocale, uint32_t size, void* list) {
    if (list == nullptr) return QX_ERR_NULL_DATA_PTR;
    if (size < 1) return QX_ERR_INVALID_PARAM;
    // The transfer is capped at kMaxEvtListSize even when the buffer is larger, so a large burst
    // may come back in part. The delivery thread copes by fetching on from the last entry it
    // delivered.
    QX_DCMD_REQUEST r = MakeDcmd(VX_DCMD_EVT_GET_EVENTS, QX_DCMD_DIR_FROM_CTRL,
                                 size < kMaxEvtListSize ? size : kMaxEvtListSize, list);
    // The mailbox carries the first sequence number wanted in bytes 0 to 3 and the filter in bytes
    // 4 to 7.
    std::memcpy(r.mbox, &firstSeq, 4);
    std::memcpy(r.mbox + 4, &classLocale, 4);
    return SendDCMD(ctrlId, &r);
}

// Works on raw memory, so everything is zeroed before the mutex is created. Failure is reported
// only through m_mutexBad, which the caller has to test before using the processor.
void CAenProcessor_ctor(CAenProcessor* p) {
    std::memset(static_cast<void*>(p), 0, sizeof *p);
    if (QX_QXInitMutex(&p->m_mutex) != 0) {
        DebugLog(WARN, "%s: QX_QXInitMutex Failed", "CAenProcessor_ctor");
        p->m_mutexBad = 1;
    }
}

void CAenProcessor_dtor(CAenProcessor* p) {
    // The thread is joined before the mutex is destroyed because it takes that mutex on its way
    // out. Both tests let a half-built processor be torn down as well.
    if (p->m_thread != nullptr) (void)QX_QXJoinThread(&p->m_thread, kWaitForever);
    if (p->m_mutex != nullptr) (void)QX_QXDestroyMutex(&p->m_mutex);
}

uint32_t QX_CAenRegistration_GetMutex(CAenRegistration* reg) {
    // An existing mutex is reused, so repeated calls are harmless to waiters. Clearing m_closing
    // is what lets registrations and notifications work again after a clean-up.
    uint32_t rv = reg->m_mutex != nullptr ? 0 : QX_QXInitMutex(&reg->m_mutex);
    if (rv == 0) reg->m_closing.store(0);
    return rv;
}

bool QX_CAenRegistration_CtrlInUse(uint32_t ctrlId) {
    for (uint32_t i = 0; i < gAenReg.m_regCount; ++i) {
        const CAenProcessor* p = gAenReg.m_pAenProcessor[i];
        for (uint32_t e = 0; e < p->m_regAenInput.count; ++e)
            if (p->m_regAenInput.regAenInfo[e].ctrlId == ctrlId) return true;
    }
    return false;
}

namespace {

// What a registration moved forward for the registrations already in: per
// controller, the events between the number known and the newest one.
struct News {
    bool advanced[QX_MAX_HBA_COUNT] = {};
    uint32_t counts[QX_MAX_HBA_COUNT] = {};
    bool Any() const {
        for (uint32_t n : counts)
            if (n != 0) return true;
        return false;
    }
};

struct ProcessorDeleter {
    void operator()(CAenProcessor* p) const { DestroyProcessor(p); }
};
// A processor not yet in the table: destroyed if the registration fails.
using PendingProcessor = std::unique_ptr<CAenProcessor, ProcessorDeleter>;

PendingProcessor NewProcessor(uint32_t* status) {
    static const char* const fn = "QX_CAenRegistration_Register";
    PendingProcessor proc(Buffer(sizeof(CAenProcessor)).Release<CAenProcessor>());
    if (proc == nullptr) {
        DebugLog(ERR, "%s: [pAenProcessor] Memory allocation failed", fn);
        *status = QX_ERR_MEMORY_ALLOC_FAILED;
        return nullptr;
    }
    CAenProcessor_ctor(proc.get());
    if (proc->m_mutexBad != 0) {
        DebugLog(ERR, "%s: [pAenProcessor->m_mutexBad] Mutex failed", fn);
        *status = QX_ERR_MEMORY_ALLOC_FAILED;
        return nullptr;
    }
    return proc;
}

// Adds the controller of `info` to the new registration, under that
// controller's lock: its newest sequence number becomes the known one, and
// what lay between is news for the registrations that have it already.
// Entries that name no usable controller are skipped (0).
uint32_t AddController(CAenRegistration* reg, CAenProcessor* proc, const QX_REG_AEN_INFO& info,
                       QX_REG_AEN_OUTPUT* out, News* news, uint32_t* pending) {
    static const char* const fn = "QX_CAenRegistration_Register";
    if (info.ctrlId >= QX_MAX_HBA_COUNT) {
        DebugLog(ERR, "%s: ctrlId %u >= QX_MAX_HBA_COUNT %u, skipping", fn, info.ctrlId, QX_MAX_HBA_COUNT);
        return 0;
    }
    for (uint32_t k = 0; k < out->regCtrlCount; ++k)
        if (out->ctrlId[k] == info.ctrlId) return 0;  // a controller is registered once per registration
    CQXCtrl* c = CQXSystem_GetCtrl(&g_system, info.ctrlId);
    if (c == nullptr) return 0;
    ScopedLock lock = LockMutex(CQXCtrl_GetMutex(c));
    if (!lock) {
        DebugLog(ERR, "%s: pCtrl Mutex Failed 0x%x", fn, lock.status());
        return lock.status();
    }
    if (!IsValidClassLocale(info.classLocale)) return 0;
    uint8_t seq[QX_EVT_SEQ_INFO_SIZE] = {};
    const uint32_t st = QX_GetEventSequenceInfo(info.ctrlId, seq);
    if (st != 0) {
        DebugLog(ERR, "%s: QX_GetEventSequenceInfo failed nReturn 0x%x", fn, st);
        return st;
    }
    const uint32_t newest = ByteView(seq, sizeof seq).u32(0);
    const int32_t count = GetEvtCount(newest, info.evtSeqNum);
    DebugLog(INFO, "%s: NewestSeqNum = 0x%x, lastSeqNum = 0x%x", fn, newest, info.evtSeqNum);
    DebugLog(INFO, "%s: Register: count %d", fn, count);
    if (count > static_cast<int32_t>(QX_MAX_EVENTS_TO_RETRIEVE)) {
        DebugLog(WARN, "%s: max events to retrieve exceeded!! count 0x%x, QX_MAX_EVENTS_TO_RETRIEVE 0x%x", fn,
                 static_cast<uint32_t>(count), QX_MAX_EVENTS_TO_RETRIEVE);
        return QX_ERR_TOO_MANY_EVENTS;
    }
    CAenSeqInfo& psi = reg->m_psi[info.ctrlId];
    // Events between the number already known and the newest one are news
    // for the registrations that include the controller already: they are
    // told once this registration is in.
    if (psi.m_psiRegistered != 0 && !news->advanced[info.ctrlId]) {
        const int32_t n = GetEvtCount(newest, psi.procSeqNum.load()) - 1;
        if (n >= 1) {
            news->advanced[info.ctrlId] = true;
            news->counts[info.ctrlId] = static_cast<uint32_t>(n);
        }
    }
    psi.procSeqNum.store(newest);
    psi.m_psiRegistered = 1;
    if (count > 0) *pending += static_cast<uint32_t>(count);
    out->ctrlId[out->regCtrlCount] = info.ctrlId;
    proc->m_regAenInput.regAenInfo[proc->m_regAenInput.count++] = info;
    ++out->regCtrlCount;
    return 0;
}

// Tells each controller of the new registration the filter of all its
// registrations together, under that controller's lock. A mask the driver
// refuses is logged and the registration goes on.
uint32_t SendMasks(CAenRegistration* reg, const CAenProcessor* proc) {
    static const char* const fn = "QX_CAenRegistration_Register";
    for (uint32_t k = 0; k < proc->m_regAenInput.count; ++k) {
        const uint32_t id = proc->m_regAenInput.regAenInfo[k].ctrlId;
        CQXCtrl* c = CQXSystem_GetCtrl(&g_system, id);
        if (c == nullptr) continue;
        ScopedLock lock = LockMutex(CQXCtrl_GetMutex(c));
        if (!lock) {
            DebugLog(ERR, "%s: [CQXCtrl_GetMutex] QX_QXAcquireMutex Failed 0x%x", fn, lock.status());
            return lock.status();
        }
        const uint32_t mask = MaskFor(reg, proc, id);
        const uint32_t st = SendAenMask(id, mask);
        if (st != 0) {
            DebugLog(ERR, "%s: VX_WIN_AEN_MASK failed! rval 0x%x", fn, st);
        } else {
            reg->m_psi[id].driverMask = mask;
            reg->m_psi[id].maskSent = 1;
        }
    }
    return 0;
}

// The registration with the registration lock held. The new processor goes
// into the table only once nothing can fail any more; until then a failure
// destroys it.
uint32_t RegisterLocked(CAenRegistration* reg, const QX_REG_AEN_INPUT* in, QX_REG_AEN_OUTPUT* out, News* news) {
    static const char* const fn = "QX_CAenRegistration_Register";
    // Clean-up began while this call waited for the lock.
    if (reg->m_closing.load() != 0) {
        DebugLog(ERR, "%s: Quorix not yet initialized", fn);
        return QX_ERR_NOT_INITIALIZED;
    }
    // Tested first, so that nothing is started for a registration that
    // cannot be kept.
    if (reg->m_regCount >= QX_AEN_MAX_REGISTRATIONS) {
        DebugLog(ERR, "%s: AEN registration list full (%u/%u); cannot register", fn, reg->m_regCount,
                 QX_AEN_MAX_REGISTRATIONS);
        return QX_ERR_EVENT_REGISTRATION_FAILED;
    }
    if (g_system.m_oobFlag == 0 && reg->m_aenHandlerSetUp == 0) {
        AenSubscription sub{};
        const uint32_t st = QX_SetupAenHandler(&sub);
        if (st != 0) return st;
        reg->m_subscription = sub;
        reg->m_aenHandlerSetUp = 1;
    }
    uint32_t st = 0;
    PendingProcessor proc = NewProcessor(&st);
    if (proc == nullptr) return st;

    uint32_t pending = 0;
    for (uint32_t e = 0; e < in->count; ++e) {
        const QX_REG_AEN_INFO info = in->regAenInfo[e];  // read once: the caller's memory
        st = AddController(reg, proc.get(), info, out, news, &pending);
        if (st != 0) return st;
    }
    DebugLog(INFO, "%s: pRegAenOutput->regCtrlCount: 0x%x", fn, out->regCtrlCount);
    if (out->regCtrlCount == 0) return QX_ERR_INVALID_CTRL;
    proc->m_regAenInput.pfnAenCallback = in->pfnAenCallback;
    proc->m_regId = reg->nextRegId;
    out->regId = proc->m_regId;
    st = SendMasks(reg, proc.get());
    if (st != 0) return st;

    reg->m_pAenProcessor[reg->m_regCount++] = proc.get();
    // The thread starts last: once it runs, nothing may fail and free what
    // it uses.
    if (pending != 0) {
        proc->m_newEventFound = 1;
        proc->m_threadActive = 1;
        DebugLog(INFO, "%s: Creating Thread", fn);
        st = QX_StartDeliveryThread(proc.get());
        if (st != 0) {
            proc->m_threadActive = 0;
            DebugLog(ERR, "%s: CreateThread failed, ret 0x%x", fn, st);
            --reg->m_regCount;
            reg->m_pAenProcessor[reg->m_regCount] = nullptr;
            out->regCtrlCount = 0;
            return QX_ERR_EVENT_REGISTRATION_FAILED;
        }
    }
    (void)proc.release();  // owned by the table now
    reg->nextRegId = SmallestFreeId(reg);
    DebugLog(INFO, "%s: count 0x%x, nextRegId 0x%x", fn, reg->m_regCount, reg->nextRegId);
    return 0;
}

}  // namespace

uint32_t QX_CAenRegistration_Register(CAenRegistration* reg, const QX_REG_AEN_INPUT* in, QX_REG_AEN_OUTPUT* out) {
    static const char* const fn = "QX_CAenRegistration_Register";
    DebugLog(LEVEL1, "%s: Enter", fn);
    if (out == nullptr) return QX_ERR_INVALID_PARAM;
    std::memset(out, 0, sizeof *out);
    // The input is the caller's: nothing of it is read before it is known to
    // exist and to stay within its table.
    if (in == nullptr) return QX_ERR_NULL_DATA_PTR;
    if (in->count > QX_AEN_MAX_REGISTRATIONS) return QX_ERR_INVALID_PARAM;
    if (CQXSystem_GetInitialized(&g_system) == 0 || reg->m_closing.load() != 0) {
        DebugLog(ERR, "%s: Quorix not yet initialized", fn);
        return QX_ERR_NOT_INITIALIZED;
    }

    ScopedLock regLock = LockMutex(&reg->m_mutex);
    if (!regLock) {
        DebugLog(ERR, "%s: [CAenRegistration] QX_QXAcquireMutex Failed 0x%x", fn, regLock.status());
        return regLock.status();
    }
    News news;
    const uint32_t rv = RegisterLocked(reg, in, out, &news);
    // A number moved forward for a failed registration is not taken back:
    // the registrations already in are told of what it covered. With none
    // left to deliver to, the subscription must not outlive them.
    AenSubscription cancel{};
    if (rv != 0 && reg->m_regCount == 0) cancel = DetachSubscription(reg);
    if (reg->m_regCount > 0 && news.Any()) QX_SignalProcessors(reg, news.counts);

    plat::SleepMs(kRegistrationPauseMs);
    const uint32_t rr = regLock.Release();
    if (rr != 0) DebugLog(ERR, "%s: [CAenRegistration] QX_QXReleaseMutex Failed 0x%x", fn, rr);
    QX_CleanupAenHandler(cancel);
    DebugLog(LEVEL1, "%s: Exit nReturn 0x%x", fn, rv);
    return rv;
}

namespace {

// Removal with the registration lock held. `cancel` receives the
// subscription to cancel once the lock is released. A thread that has
// finished its pass is given `endWaitMs` to end; one that has not ended by
// then counts as running, so the processor is never freed under it.
uint32_t UnRegisterLocked(CAenRegistration* reg, uint32_t regId, uint32_t endWaitMs, AenSubscription* cancel) {
    static const char* const fn = "QX_CAenRegistration_UnRegister";
    uint32_t index = reg->m_regCount;
    for (uint32_t i = 0; i < reg->m_regCount; ++i)
        if (reg->m_pAenProcessor[i]->m_regId == regId) index = i;
    if (index == reg->m_regCount) {
        DebugLog(ERR, "%s: Could not find the registration id 0x%x", fn, regId);
        return QX_ERR_REGISTRATION_NOT_FOUND;
    }
    uint32_t st = 0;
    CAenProcessor* p = reg->m_pAenProcessor[index];
    if (ThreadActive(p, &st) || !QX_QXJoinThread(&p->m_thread, endWaitMs)) {
        DebugLog(ERR, "%s: Event callback is in progress. Aborting unregister command", fn);
        return QX_ERR_REGISTRATION_NOT_FOUND;
    }
    RemoveAt(reg, index);
    if (reg->m_regCount == 0 && g_system.m_oobFlag == 0) {
        DebugLog(INFO, "%s: Before QX_CleanupAenHandler()", fn);
        *cancel = DetachSubscription(reg);
    }
    return 0;
}

// Removes every registration at shutdown, registration lock held. A thread
// still running is waited for, up to kShutdownTries waits; false when one
// outlived them (its processor is kept).
bool RemoveEvery(CAenRegistration* reg) {
    static const char* const fn = "QX_CAenRegistration_CleanUp";
    int failures = 0;
    while (reg->m_regCount > 0) {
        CAenProcessor* p = reg->m_pAenProcessor[0];
        const uint32_t regId = p->m_regId;
        AenSubscription none{};
        // No wait inside: a refusal is followed by the wait below.
        const uint32_t st = UnRegisterLocked(reg, regId, 0, &none);
        if (st == 0) {
            failures = 0;
            continue;
        }
        if (++failures >= kShutdownTries) {
            DebugLog(ERR, "%s: delivery thread of regId 0x%x still running; its resources are kept", fn, regId);
            return false;
        }
        DebugLog(ERR,
                 "%s: QX_CAenRegistration_UnRegister failed rval = 0x%x for regId = 0x%x. Sleeping for 0x%x "
                 "sec(s) and retrying...",
                 fn, st, regId, 1u);
        // The thread is waited for, not slept past: it ends the wait as soon
        // as it is done.
        (void)QX_QXWaitThread(p->m_thread, kDeliveryThreadWaitMs);
    }
    return true;
}

}  // namespace

uint32_t QX_CAenRegistration_UnRegister(CAenRegistration* reg, uint32_t regId) {
    static const char* const fn = "QX_CAenRegistration_UnRegister";
    DebugLog(LEVEL1, "%s: Enter: event Id 0x%x", fn, regId);
    ScopedLock lock = LockMutex(&reg->m_mutex);
    if (!lock) {
        DebugLog(ERR, "%s: [QX_CAenRegistration_UnRegister] QX_QXAcquireMutex Failed 0x%x", fn, lock.status());
        return lock.status();
    }
    AenSubscription cancel{};
    uint32_t rv = UnRegisterLocked(reg, regId, kDeliveryThreadWaitMs, &cancel);
    const bool last = rv == 0 && reg->m_regCount == 0 && g_system.m_oobFlag == 0;
    const uint32_t rr = lock.Release();
    if (last) {
        QX_CleanupAenHandler(cancel);
        DebugLog(INFO, "%s: After QX_CleanupAenHandler()", fn);
    }
    if (rv == 0 && rr != 0) rv = rr;
    if (rv == 0) DebugLog(LEVEL1, "%s: Exit with Success", fn);
    return rv;
}

bool QX_CAenRegistration_CleanUp(CAenRegistration* reg) {
    static const char* const fn = "QX_CAenRegistration_CleanUp";
    if (reg->m_mutex == nullptr) return true;
    // From here on notifications and registrations do nothing.
    reg->m_closing.store(1);

    AenSubscription cancel{};
    bool locked = false;
    {
        ScopedLock lock = LockMutex(&reg->m_mutex);
        locked = lock.held();
        if (locked) cancel = DetachSubscription(reg);
    }
    QX_CleanupAenHandler(cancel);
    // A notification that entered before the flag was set may still hold or
    // await the registration lock.
    while (reg->m_notifying.load() != 0) plat::SleepMs(1);

    bool allEnded = true;
    if (locked) {
        ScopedLock lock = LockMutex(&reg->m_mutex);
        if (lock) allEnded = RemoveEvery(reg);
    }
    if (!allEnded) return false;  // the lock stays: a running thread's processor still names it
    if (QX_QXDestroyMutex(&reg->m_mutex) != 0) DebugLog(ERR, "%s: QX_QXDestroyMutex failed", fn);
    return true;
}

void QX_CAenRegistration_ResetForTests(CAenRegistration* reg) {
    // Entries are forgotten without joining or freeing their processors, and the registration
    // mutex is left as it is.
    reg->m_regCount = 0;
    for (auto& p : reg->m_pAenProcessor) p = nullptr;
    for (auto& s : reg->m_psi) {
        s.procSeqNum.store(0);
        s.m_psiRegistered = 0;
        s.driverMask = 0;
        s.maskSent = 0;
    }
    reg->nextRegId = 0;
    reg->m_aenHandlerSetUp = 0;
    reg->m_subscription = AenSubscription{};
    reg->m_closing.store(0);
    reg->m_notifying.store(0);
}

// ---- Commands ------------------------------------------------------------------------

uint32_t QX_RegisterAenCmd(QX_CMD_PACKET* p) {
    return QX_CAenRegistration_Register(&gAenReg, static_cast<const QX_REG_AEN_INPUT*>(p->cmdParam.ptr),
                                        static_cast<QX_REG_AEN_OUTPUT*>(p->pData));
}

uint32_t QX_UnregisterAenCmd(QX_CMD_PACKET* p) { return QX_CAenRegistration_UnRegister(&gAenReg, p->cmdParam.u32[0]); }

uint32_t QX_EvtGetSeqInfo(QX_CMD_PACKET* p) {
    // A larger buffer is accepted, but the request still transfers only QX_EVT_SEQ_INFO_SIZE
    // bytes.
    if (p->dataSize < QX_EVT_SEQ_INFO_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
    if (p->pData == nullptr) return QX_ERR_NULL_DATA_PTR;
    return QX_GetEventSequenceInfo(p->ctrlId, p->pData);
}

uint32_t QX_EvtGetEvents(QX_CMD_PACKET* p) {
    // Uses the same mailbox layout as GetEvents, but the size goes into the request as the caller
    // gave it, without the kMaxEvtListSize cap.
    QX_DCMD_REQUEST r = MakeDcmd(VX_DCMD_EVT_GET_EVENTS, QX_DCMD_DIR_FROM_CTRL, p->dataSize, p->pData);
    std::memcpy(r.mbox, &p->ref.evt.seqNum, 4);
    std::memcpy(r.mbox + 4, &p->cmdParam.u32[0], 4);
    return SendDCMD(p->ctrlId, &r);
}

uint32_t QX_EvtRun0104_2(QX_CMD_PACKET* p) {
    QX_DCMD_REQUEST r = MakeDcmd(VX_DCMD_EVT_RUN_0104_2, QX_DCMD_DIR_NONE, p->dataSize, p->pData);
    return SendDCMD(p->ctrlId, &r);
}

}  // namespace qx

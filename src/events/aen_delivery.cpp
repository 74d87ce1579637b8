// Notification handling and the delivery threads: which registrations have
// news, and the passes that fetch the new entries and hand them to the
// application's callbacks in sequence order.
#include <cstring>

#include "common/buffer.h"
#include "common/bytes.h"
#include "common/lock.h"
#include "diag/debug.h"
#include "events/aen_registration.h"
#include "os/wrappers.h"
#include "registry/system.h"

namespace qx {

namespace {

constexpr int kFetchAttempts = 20;
constexpr uint32_t kTimeoutPauseMs = 500;

// Whether `seq` comes after `ref` in the wrapping sequence space.
bool After(uint32_t seq, uint32_t ref) { return static_cast<int32_t>(seq - ref) > 0; }

// Ends the thread: the flag is cleared under the processor's mutex where it
// can be taken, so that removal never sees a finished thread as running.
uint32_t EndThread(CAenProcessor* p) {
    ScopedLock lock = LockMutex(&p->m_mutex);
    if (lock)
        p->m_threadActive = 0;
    else
        std::atomic_ref<uint32_t>(p->m_threadActive).store(0);
    return 0;
}

// The application's callback; no library lock is held here.
uint32_t Callback(CAenProcessor* p, QX_AEN_EVENT* ev) {
    QX_AEN_CALLBACK cb = p->m_regAenInput.pfnAenCallback;
    return cb != nullptr ? cb(ev) : 0;
}

// Clean-up has begun: it waits for this thread, so every loop of the thread
// ends at the next test of this, and nothing more reaches the application.
bool Closing() { return gAenReg.m_closing.load() != 0; }

// One fetch of up to `burst` entries from `first`, the controller's lock
// taken for each attempt only: a timeout's pause never holds it.
// Returns the final status; *got the entries the list holds (clamped).
// *stop: the thread must end (a lock failure, or clean-up began); the
// status then means nothing.
uint32_t FetchBurst(CAenProcessor* p, uint32_t cno, uint32_t burst, uint8_t* list, uint32_t listSize,
                    uint32_t* got, bool* stop) {
    static const char* const fn = "QX_CAenProcessor_GetEventsCallback";
    QX_REG_AEN_INFO& info = p->m_regAenInput.regAenInfo[cno];
    int attempts = kFetchAttempts;
    uint32_t notFound = 0;
    uint32_t res = 0;
    *got = 0;
    for (;;) {
        // Tested before every attempt: up to 4096 not-found answers or 20
        // timed-out ones in a row would otherwise outlast clean-up's waits.
        if (Closing()) {
            *stop = true;
            return 0;
        }
        CQXCtrl* c = CQXSystem_GetCtrl(&g_system, info.ctrlId);
        if (c == nullptr) return QX_ERR_INVALID_CTRL;
        {
            ScopedLock lock = LockMutex(CQXCtrl_GetMutex(c));
            if (!lock) {
                DebugLog(WARN, "%s: QX_QXAcquireMutex Failed 0x%x", fn, lock.status());
                *stop = true;
                return lock.status();
            }
            DebugLog(INFO, "%s: ctrl 0x%x mutex acquired", fn, info.ctrlId);
            std::memset(list + 4, 0, listSize - 4);
            res = GetEvents(info.ctrlId, info.evtSeqNum, info.classLocale, listSize, list);
        }
        if (res == QX_ERR_CMD_TIMEDOUT) {
            DebugLog(WARN, "%s: QX_ERR_CMD_TIMEDOUT", fn);
            plat::SleepMs(kTimeoutPauseMs);  // without the controller's lock
            if (--attempts <= 0) break;
            continue;
        }
        if (res == TVI_STAT_NOT_FOUND) {
            DebugLog(WARN, "%s: TVI_STAT_NOT_FOUND", fn);
            ++info.evtSeqNum;
            DebugLog(INFO, "%s: fetch for next m_regAenInput.regAenInfo[cno].evtSeqNum 0x%x", fn, info.evtSeqNum);
            if (++notFound >= burst) break;
            continue;
        }
        break;
    }
    uint32_t count = ByteView(list, listSize).u32(0);
    DebugLog(INFO, "%s: res 0x%x, got 0x%x", fn, res, count);
    if (count > burst) {
        DebugLog(ERR, "%s: FW pEvtList->count 0x%x exceeds allocated count 0x%x", fn, count, burst);
        count = burst;
    }
    *got = res == 0 ? count : 0;
    return res;
}

// Delivers what is new for entry cno. False: the thread must end.
bool DeliverEntry(CAenProcessor* p, uint32_t cno) {
    static const char* const fn = "QX_CAenProcessor_GetEventsCallback";
    QX_REG_AEN_INFO& info = p->m_regAenInput.regAenInfo[cno];
    for (;;) {
        if (Closing()) return false;
        const uint32_t proc = gAenReg.m_psi[info.ctrlId].procSeqNum.load();
        DebugLog(INFO, "%s: gAenReg.m_psi[ctrlId].procSeqNum 0x%x", fn, proc);
        int32_t count = GetEvtCount(proc, info.evtSeqNum);
        DebugLog(INFO, "%s: NEW SEQ 0x%x", fn, proc);
        DebugLog(INFO, "%s: OLD SEQ 0x%x", fn, info.evtSeqNum);
        DebugLog(INFO, "%s: count %d", fn, count);
        if (count < 1) return true;
        if (count > static_cast<int32_t>(QX_AEN_MAX_EVT_BURST)) {
            DebugLog(ERR, "%s: count %d clamped to QX_AEN_MAX_EVT_BURST (audit #226)", fn, count);
            count = QX_AEN_MAX_EVT_BURST;
        }
        const uint32_t burst = static_cast<uint32_t>(count);
        const uint32_t listSize = kEvtListHeader + QX_EVT_DET_SIZE * burst;
        Buffer listBuf(listSize);
        if (!listBuf) {
            DebugLog(ERR, "%s: pEvtList alloc failed", fn);
            return false;
        }
        uint8_t* const list = listBuf.bytes();
        std::memcpy(list, &burst, 4);
        uint32_t got = 0;
        bool stop = false;
        const uint32_t res = FetchBurst(p, cno, burst, list, listSize, &got, &stop);
        // Clean-up that began during the fetch gets no failure record either.
        if (stop || Closing()) return false;

        uint32_t next = proc;  // the position the entry moves past
        bool again = false;
        if (res == TVI_STAT_NOT_FOUND) {
            DebugLog(WARN, "%s: GetEvents retuned TVI_STAT_NOT_FOUND (0x23). Start Seq Num 0x%x", fn, info.evtSeqNum);
        } else if (res != 0) {
            QX_AEN_EVENT ev;
            std::memset(&ev, 0, sizeof ev);
            ev.status = static_cast<uint16_t>(res);
            ev.ctrlId = info.ctrlId;
            const uint32_t cret = Callback(p, &ev);
            DebugLog(WARN, "%s: GetEvents failed!! nResult 0x%x, App callback cret 0x%x", fn, res, cret);
        } else if (got > 0) {
            ByteView v(list, listSize);
            uint32_t last = info.evtSeqNum - 1;
            uint32_t delivered = 0;
            for (uint32_t i = 0; i < got; ++i) {
                const size_t off = kEvtListHeader + size_t{i} * QX_EVT_DET_SIZE;
                const uint32_t seq = v.u32(off);
                // An entry at or before one already delivered would be a
                // second delivery: the firmware's list ends there.
                if (!After(seq, last)) break;
                if (Closing()) break;
                QX_AEN_EVENT ev;
                std::memset(&ev, 0, sizeof ev);
                ev.ctrlId = info.ctrlId;
                ev.regId = p->m_regId;
                std::memcpy(ev.event, list + off, QX_EVT_DET_SIZE);
                const uint32_t cret = Callback(p, &ev);
                DebugLog(INFO, "%s: Sent event seq # 0x%x to App. App callback cRet 0x%x", fn, seq, cret);
                DebugHexDump(DUMP, "GetEventsCallback BUFFER VX_EVT_DET:", &ev, sizeof ev);
                last = seq;
                ++delivered;
            }
            if (delivered > 0) {
                if (After(last, proc))
                    DebugLog(INFO, "%s: Updating newSeqNum, newSeqNum 0x%x, lastSeqNum 0x%x", fn, last, proc);
                // A clamped burst, or a filter that skipped numbers: fetch on
                // from the entry after the last one delivered while that is
                // still at or before the newest number known.
                next = last;
                again = After(proc, last);
            }
        }
        info.evtSeqNum = next + 1;
        DebugLog(INFO, "%s: next m_regAenInput.regAenInfo[cno].evtSeqNum 0x%x", fn, info.evtSeqNum);
        if (!again) return true;
    }
}

}  // namespace

uint32_t QX_CAenProcessor_GetEventsCallback(void* arg) {
    static const char* const fn = "QX_CAenProcessor_GetEventsCallback";
    auto* p = static_cast<CAenProcessor*>(arg);
    DebugLog(LEVEL1, "%s: Entry", fn);
    for (;;) {
        {
            ScopedLock lock = LockMutex(&p->m_mutex);
            if (!lock) return EndThread(p);
            p->m_newEventFound = 0;
        }

        for (uint32_t cno = 0; cno < p->m_regAenInput.count; ++cno)
            if (!DeliverEntry(p, cno)) return EndThread(p);

        ScopedLock lock = LockMutex(&p->m_mutex);
        if (!lock) {
            DebugLog(ERR, "%s: QX_QXAcquireMutex Failed 0x%x", fn, lock.status());
            return EndThread(p);
        }
        DebugLog(INFO, "%s: pAenProcessor mutex acquired", fn);
        if (p->m_newEventFound != 0 && !Closing()) {
            DebugLog(INFO, "%s: m_newEventFound = 0x%x", fn, p->m_newEventFound);
            (void)lock.Release();
            DebugLog(INFO, "%s: pAenProcessor mutex released", fn);
            continue;
        }
        p->m_threadActive = 0;
        (void)lock.Release();
        DebugLog(INFO, "%s: m_newEventFound is zero", fn);
        DebugLog(LEVEL1, "%s: Exit", fn);
        return 0;
    }
}

uint32_t QX_StartDeliveryThread(CAenProcessor* p) {
    // The previous thread has cleared its flag and only has to return. The
    // wait is bounded all the same: it is made under the registration and
    // processor locks, on the notification's thread.
    if (!QX_QXJoinThread(&p->m_thread, kDeliveryThreadWaitMs)) return kDeliveryThreadEnding;
    return QX_QXCreateEventThread(QX_CAenProcessor_GetEventsCallback, p, &p->m_thread);
}

void QX_SignalProcessors(CAenRegistration* reg, const uint32_t counts[QX_MAX_HBA_COUNT]) {
    static const char* const fn = "QX_RetrieveNewAens";
    if (reg->m_closing.load() != 0) return;  // no thread may start after clean-up's joins
    for (uint32_t i = 0; i < reg->m_regCount; ++i) {
        CAenProcessor* p = reg->m_pAenProcessor[i];
        ScopedLock lock = LockMutex(&p->m_mutex);
        if (!lock) {
            DebugLog(ERR, "%s: [QX_CAenProcessor_GetMutex] QX_QXAcquireMutex Failed. Error Code 0x%x", fn,
                     lock.status());
            return;
        }
        for (uint32_t e = 0; e < p->m_regAenInput.count; ++e) {
            const uint32_t id = p->m_regAenInput.regAenInfo[e].ctrlId;
            if (id < QX_MAX_HBA_COUNT) p->m_newEventFound += counts[id];
        }
        if (p->m_newEventFound != 0 && p->m_threadActive == 0) {
            p->m_threadActive = 1;
            const uint32_t started = QX_StartDeliveryThread(p);
            if (started == kDeliveryThreadEnding) {
                // The last pass is over but its thread has not ended: no
                // second thread beside it. The raised count stays, so the
                // next notification starts the thread and it delivers from
                // where the last pass stopped up to the newest number, each
                // event once. The other registrations are handled as usual.
                p->m_threadActive = 0;
                DebugLog(WARN,
                         "%s: delivery thread of regId 0x%x has not ended after %u ms; its events wait for the "
                         "next notification",
                         fn, p->m_regId, kDeliveryThreadWaitMs);
            } else if (started != 0) {
                p->m_threadActive = 0;
                DebugLog(ERR, "%s: CreateThread failed, err 0x%x", fn, QX_ERR_THREAD_CREATE_FAILED);
                return;
            }
        }
    }
}

void QX_RetrieveNewAens() {
    static const char* const fn = "QX_RetrieveNewAens";
    DebugLog(LEVEL1, "%s: Entry", fn);
    CAenRegistration* reg = &gAenReg;
    ScopedLock regLock = LockMutex(&reg->m_mutex);
    if (!regLock) {
        DebugLog(ERR, "%s: [QX_CAenRegistration_GetMutex] QX_QXAcquireMutex() failed. rval 0x%x", fn,
                 regLock.status());
        return;
    }
    uint32_t counts[QX_MAX_HBA_COUNT] = {};
    for (uint32_t pos = 0; pos < QX_MAX_CTRL_TABLE && reg->m_closing.load() == 0; ++pos) {
        CQXCtrl* c = CQXSystem_GetCtrlByPosition(&g_system, static_cast<uint8_t>(pos));
        if (c == nullptr) break;
        const uint32_t id = c->ctrlId;
        if (id >= QX_MAX_HBA_COUNT || reg->m_psi[id].m_psiRegistered == 0) continue;
        uint8_t seq[QX_EVT_SEQ_INFO_SIZE] = {};
        uint32_t st = 0;
        {
            ScopedLock lock = LockMutex(CQXCtrl_GetMutex(c));
            if (!lock) {
                DebugLog(WARN, "%s: QX_QXAcquireMutex Failed 0x%x", fn, lock.status());
                continue;
            }
            st = QX_GetEventSequenceInfo(id, seq);
        }
        if (st != 0) {
            DebugLog(WARN, "%s: QX_GetEventSequenceInfo failed nResult 0x%x", fn, st);
            continue;
        }
        const uint32_t newest = ByteView(seq, sizeof seq).u32(0);
        const int32_t n = GetEvtCount(newest, reg->m_psi[id].procSeqNum.load()) - 1;
        DebugLog(INFO, "%s: count 0x%x", fn, static_cast<uint32_t>(n));
        if (n >= 1) {
            reg->m_psi[id].procSeqNum.store(newest);
            counts[id] = static_cast<uint32_t>(n);
        }
    }
    QX_SignalProcessors(reg, counts);
    const uint32_t rv = regLock.Release();
    DebugLog(LEVEL1, "%s: Exit rval 0x%x", fn, rv);
}

void QX_Indicate(void* /*context*/) {
    static const char* const fn = "QX_Indicate";
    CAenRegistration* reg = &gAenReg;
    // Counted before the closing test, so that clean-up, which sets the flag
    // and then waits for the count to drop, never misses one.
    reg->m_notifying.fetch_add(1);
    if (reg->m_closing.load() == 0) {
        DebugLog(LEVEL1, "%s: Entry", fn);
        QX_RetrieveNewAens();
        DebugLog(LEVEL1, "%s: Exit WBEM_NO_ERROR", fn);
    }
    reg->m_notifying.fetch_sub(1);
}

}  // namespace qx

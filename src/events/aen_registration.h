// Event registrations: the table of registered callbacks, the per-controller
// sequence bookkeeping, the driver subscription's life and the three raw
// event commands. Delivery lives in aen_delivery.cpp, the driver
// subscription in aen_subscription.cpp.
#pragma once

#include <atomic>
#include <cstdint>

#include "quorix/quorix.h"
#include "quorix/quorix_records.h"
#include "qxplat/event_backend.h"
#include "qxplat/platform.h"

namespace qx {

inline constexpr uint32_t VX_DCMD_EVT_GET_SEQ_INFO = QX_OP_EVT_SEQ_INFO;
inline constexpr uint32_t VX_DCMD_EVT_GET_EVENTS = QX_OP_EVT_GET;
inline constexpr uint32_t VX_DCMD_EVT_RUN_0104_2 = QX_OP_EVT_CLEAR;
inline constexpr uint32_t kEvtListHeader = 8;                       // count, reserved
inline constexpr uint32_t kMaxEvtListSize = kEvtListHeader + QX_EVT_DET_SIZE * QX_AEN_MAX_EVT_BURST;

// One registration. Allocated zeroed; lives from registration to removal.
struct CAenProcessor {
    uint32_t m_newEventFound;        // guarded by m_mutex
    uint32_t m_threadActive;         // guarded by m_mutex
    QX_REG_AEN_INPUT m_regAenInput;  // the registered controllers only
    plat::Handle m_mutex;
    uint32_t m_mutexBad;
    uint32_t m_regId;
    plat::Handle m_thread;           // the latest delivery thread, joined before the processor goes
};

struct CAenSeqInfo {
    // Written under the registration lock, read by delivery threads without it.
    std::atomic<uint32_t> procSeqNum;
    uint32_t m_psiRegistered;        // never cleared once set
    uint32_t driverMask;             // classLocale last sent to the driver; valid when maskSent
    uint32_t maskSent;
};

// A driver subscription and the source that handed it out; empty: none.
struct AenSubscription {
    plat::EventSource* source;
    plat::EventSource::Subscription* sub;
};

struct CAenRegistration {
    plat::Handle m_mutex;            // the registration lock: before any controller or processor lock
    uint32_t m_regCount;
    CAenProcessor* m_pAenProcessor[QX_AEN_MAX_REGISTRATIONS];
    CAenSeqInfo m_psi[QX_MAX_HBA_COUNT];
    uint32_t nextRegId;
    uint32_t m_aenHandlerSetUp;      // under m_mutex
    AenSubscription m_subscription;  // under m_mutex
    // Set by clean-up before anything is torn down: notifications and
    // registrations that arrive later do nothing.
    std::atomic<uint32_t> m_closing;
    // Notifications between their entry and their exit; clean-up waits for 0
    // before the registration lock goes.
    std::atomic<uint32_t> m_notifying;
};

extern CAenRegistration gAenReg;

// ---- Registration ------------------------------------------------------------------
// Creates the registration lock (library initialisation) and opens the table.
uint32_t QX_CAenRegistration_GetMutex(CAenRegistration* reg);
uint32_t QX_CAenRegistration_Register(CAenRegistration* reg, const QX_REG_AEN_INPUT* in, QX_REG_AEN_OUTPUT* out);
uint32_t QX_CAenRegistration_UnRegister(CAenRegistration* reg, uint32_t regId);
// Library shutdown. Returns true when every delivery thread ended; false when
// one outlived the wait, in which case its processor and the locks it may
// still use are deliberately left alive.
bool QX_CAenRegistration_CleanUp(CAenRegistration* reg);
// Tests only: the whole object back to its load-time state (call after clean-up).
void QX_CAenRegistration_ResetForTests(CAenRegistration* reg);

bool IsValidClassLocale(uint32_t classLocale);
int32_t GetEvtCount(uint32_t newer, uint32_t older);
// The driver mask that admits both filters: the lower class, the union of locales.
uint32_t UnionClassLocale(uint32_t a, uint32_t b);
uint32_t QX_GetEventSequenceInfo(uint32_t ctrlId, void* seqInfo);
uint32_t GetEvents(uint32_t ctrlId, uint32_t firstSeq, uint32_t classLocale, uint32_t size, void* list);

// Controller locks that a delivery thread still running at shutdown may use:
// the system clean-up must leave them open.
bool QX_CAenRegistration_CtrlInUse(uint32_t ctrlId);

// ---- Processors --------------------------------------------------------------------
void CAenProcessor_ctor(CAenProcessor* p);
void CAenProcessor_dtor(CAenProcessor* p);
// How long one wait for a delivery thread to end lasts, in clean-up, removal
// and a thread start. A thread that has cleared m_threadActive only has to
// return, but on Windows its exit waits for the loader lock, which an
// application may hold while it waits for the library.
inline constexpr uint32_t kDeliveryThreadWaitMs = 1000;
// Returned by QX_StartDeliveryThread (never to the application) when the
// previous thread had not ended within kDeliveryThreadWaitMs: nothing started.
inline constexpr uint32_t kDeliveryThreadEnding = 0xFFFF0001u;
// Starts the processor's delivery thread once the one before it has ended.
uint32_t QX_StartDeliveryThread(CAenProcessor* p);

// ---- Delivery ------------------------------------------------------------------------
void QX_RetrieveNewAens();
uint32_t QX_CAenProcessor_GetEventsCallback(void* processor);
// Adds new-event counts (indexed by ctrlId) to every registration and starts
// the threads that are not running. Registration lock held.
void QX_SignalProcessors(CAenRegistration* reg, const uint32_t counts[QX_MAX_HBA_COUNT]);

// ---- Driver subscription ------------------------------------------------------------
// Under the registration lock; 0 or the status of the failed step.
uint32_t QX_SetupAenHandler(AenSubscription* out);
// Without the registration lock: cancels a subscription detached from gAenReg.
void QX_CleanupAenHandler(AenSubscription sub);
// The notification entry: what the source calls on its own threads.
void QX_Indicate(void* context);

// ---- Commands ------------------------------------------------------------------------
uint32_t QX_RegisterAenCmd(QX_CMD_PACKET* p);    // system command 1
uint32_t QX_UnregisterAenCmd(QX_CMD_PACKET* p);  // system command 2
uint32_t QX_EvtGetSeqInfo(QX_CMD_PACKET* p);     // event command 0
uint32_t QX_EvtGetEvents(QX_CMD_PACKET* p);      // event command 1
uint32_t QX_EvtRun0104_2(QX_CMD_PACKET* p);      // event command 2

}  // namespace qx

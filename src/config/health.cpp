// Health summaries from the controller information, the battery status, the
// enclosure list and each enclosure's compact status. Firmware counters are
// hostile: differences never go below 0, and the element walk never leaves
// the status buffer.
#include "config/health.h"

#include <algorithm>
#include <cstring>

#include "commands/catalogue.h"
#include "common/buffer.h"
#include "diag/debug.h"
#include "enclosure/encl_status.h"
#include "quorix/quorix_records.h"
#include "registry/system.h"
#include "transport/discovery.h"

namespace qx {


namespace {

constexpr uint32_t kEnclStatusBuffer = 2048;

// The subtraction is done in 32 signed bits so that it can go negative and be clamped: 10 - 2 - 1
// gives 7, while 5 - 4 - 3 gives -2 and so 0.
uint16_t Rest(uint16_t total, uint16_t a, uint16_t b) {
    const int32_t r = int32_t{total} - a - b;
    return static_cast<uint16_t>(std::max(r, 0));
}

void Put16At(uint8_t* rec, size_t off, uint16_t v) { PutU16(rec + off, v); }

// Counts one enclosure's elements by status code into its block.
void CountElements(const uint8_t* status, uint8_t* block) {
    const ByteView s(status, kEnclStatusBuffer);
    // Groups of the compact record in order; -1: not counted.
    constexpr int kBlockGroup[6] = {-1, 0, 1, 2, -1, 3};
    // Upper bound for k over all groups together, so element counts that claim more than the
    // buffer holds end the walk at its last whole entry.
    const size_t maxEntries = (kEnclStatusBuffer - QX_ENCL_STATUS_HDR_SIZE) / QX_ENCL_STATUS_ENTRY_SIZE;
    size_t k = 0;
    for (int g = 0; g < 6; ++g) {
        const uint32_t n = s.u32(4 + 4 * static_cast<size_t>(g));
        // k runs on across the groups because their entries follow one another without a break.
        // Groups that are not counted must still advance it, or the next group would read the
        // wrong entries.
        for (uint32_t j = 0; j < n && k < maxEntries; ++j, ++k) {
            if (kBlockGroup[g] < 0) continue;
            const uint32_t code = s.u32(QX_ENCL_STATUS_HDR_SIZE + QX_ENCL_STATUS_ENTRY_SIZE * k + 4);
            if (code < 1 || code > 7) continue;
            // Each counted group has 16 bytes of 16-bit counters, with code 1 at the start. Group
            // 2 maps to block group 1, so code 6 there lands at 16 * 1 + 2 * 5 = 26.
            const size_t at = 16 * static_cast<size_t>(kBlockGroup[g]) + 2 * (code - 1);
            Put16At(block, at, static_cast<uint16_t>(ByteView(block, QX_ENCL_HEALTH_SIZE).u16(at) + 1));
        }
    }
}

}  // namespace

uint32_t GetCtrlHealthFunc(uint32_t ctrlId, void* record) {
    static const char* const fn = "GetCtrlHealthFunc";
    uint8_t* rec = static_cast<uint8_t*>(record);
    std::memset(rec, 0, QX_CTRL_HEALTH_SIZE);
    // The first failure is the answer, so that a field left 0 because it
    // could not be read never passes for a healthy 0; everything that can
    // still be read is filled in all the same.
    uint32_t answer = 0;
    const auto keep = [&answer](uint32_t rv) {
        if (answer == 0) answer = rv;
    };

    bool bbu = false;
    {
        Buffer info(QX_CTRL_INFO_SIZE);
        const uint32_t rv = info ? QX_GetCtrlInfoFunc(ctrlId, info.get()) : QX_ERR_MEMORY_ALLOC_FAILED;
        if (!info) {
            DebugLog(ERR, "%s: [pCtrlInfo] Memory alloc failed", fn);
            keep(rv);
        } else if (rv == 0) {
            const ByteView ci = info.View();
            const uint16_t ldTotal = ci.u16(QX_CI_OFF_LD_TOTAL), ldDeg = ci.u16(QX_CI_OFF_LD_DEGRADED),
                           ldOff = ci.u16(QX_CI_OFF_LD_OFFLINE);
            const uint16_t pdTotal = ci.u16(QX_CI_OFF_PD_TOTAL), pdCrit = ci.u16(QX_CI_OFF_PD_CRITICAL),
                           pdFail = ci.u16(QX_CI_OFF_PD_FAILED);
            Put16At(rec, offsetof(QX_CTRL_HEALTH, ldOptimal), Rest(ldTotal, ldOff, ldDeg));
            Put16At(rec, offsetof(QX_CTRL_HEALTH, ldDegraded), ldDeg);
            Put16At(rec, offsetof(QX_CTRL_HEALTH, ldOffline), ldOff);
            Put16At(rec, offsetof(QX_CTRL_HEALTH, pdGood), Rest(pdTotal, pdCrit, pdFail));
            Put16At(rec, offsetof(QX_CTRL_HEALTH, pdCritical), pdCrit);
            Put16At(rec, offsetof(QX_CTRL_HEALTH, pdFailed), pdFail);
            Put16At(rec, offsetof(QX_CTRL_HEALTH, counter1494), ci.u16(QX_CI_OFF_COUNTER_1494));
            bbu = (ci.u16(QX_CI_OFF_BBU_PRESENT) & 1u) != 0;
        } else {
            DebugLog(INFO, "%s: QX_GetCtrlInfoFunc failed, rval 0x%x", fn, rv);
            keep(rv);
        }
    }
    Put16At(rec, offsetof(QX_CTRL_HEALTH, bbuPresent), bbu ? 1 : 0);
    if (bbu) {
        uint8_t bs[QX_BBU_STATUS_SIZE] = {};
        const uint32_t rv = GetBBUStatusFunc(ctrlId, bs);
        if (rv == 0) {
            Put16At(rec, offsetof(QX_CTRL_HEALTH, bbuStatus),
                    static_cast<uint16_t>(ByteView(bs, sizeof bs).u32(QX_BBU_OFF_STATUS) & 0x7u));
        } else {
            DebugLog(ERR, "%s: GetBBUStatusFunc failed, rval 0x%x", fn, rv);
            keep(rv);
        }
    }

    Buffer enclStatus(kEnclStatusBuffer);
    Buffer list(QX_ENCL_LIST_SIZE);
    if (!enclStatus || !list) {
        DebugLog(ERR, "%s: [pEnclStatus] Memory alloc failed", fn);
        keep(QX_ERR_MEMORY_ALLOC_FAILED);
        return answer;
    }
    uint32_t rv = QX_GetEnclListFunc(ctrlId, list.get());
    const ByteView lv = list.View();
    const uint32_t count = lv.u32(QX_ENCL_LIST_OFF_COUNT);
    if (rv != 0 || count > QX_ENCL_LIST_MAX) {
        DebugLog(ERR, "%s: QX_GetEnclListFunc failed, rval 0x%x", fn, rv);
        // A count the list cannot hold is no list: no enclosure is reported,
        // and the answer says why.
        keep(rv != 0 ? rv : QX_ERR_INVALID_FW_DATA);
        return answer;
    }
    uint16_t filled = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t e = QX_ENCL_LIST_OFF_ENTRIES + QX_ENCL_LIST_ENTRY_SIZE * size_t{i};
        const uint16_t id = lv.u16(e + QX_ENCL_E_OFF_DEVICE_ID);
        uint8_t* block = rec + offsetof(QX_CTRL_HEALTH, encl) + QX_ENCL_HEALTH_SIZE * size_t{filled};
        std::memset(enclStatus.get(), 0, kEnclStatusBuffer);
        rv = QX_GetEnclStatusFunc(ctrlId, id, kEnclStatusBuffer, enclStatus.get());
        if (rv != 0) {
            DebugLog(INFO, "%s: QX_GetEnclStatusFunc failed. Encl deviceId 0x%x may be turned off, rval 0x%x", fn,
                     id, rv);
            constexpr size_t kUnknown = 2 * 5;  // counter of status code 6
            Put16At(block, 0 + kUnknown, lv.u8(e + QX_ENCL_E_OFF_PS_COUNT));
            Put16At(block, 16 + kUnknown, lv.u8(e + QX_ENCL_E_OFF_FAN_COUNT));
            Put16At(block, 32 + kUnknown, lv.u8(e + QX_ENCL_E_OFF_TEMP_COUNT));
            Put16At(block, 48 + kUnknown, lv.u8(e + QX_ENCL_E_OFF_ESM_COUNT));
            // An enclosure that does not answer is what the unknown counts
            // say; our own shortage of memory says nothing about it.
            if (rv == QX_ERR_MEMORY_ALLOC_FAILED) keep(rv);
        } else {
            CountElements(enclStatus.bytes(), block);
        }
        ++filled;
        Put16At(rec, offsetof(QX_CTRL_HEALTH, enclCount), filled);
    }
    return answer;
}

uint32_t QX_GetCtrlHealth(QX_CMD_PACKET* p) {
    // The size is checked before the pointer, so a short buffer gives the size error even when the
    // pointer is null. A larger buffer is accepted, and the summary fills its start.
    if (p->dataSize < QX_CTRL_HEALTH_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
    if (p->pData == nullptr) return QX_ERR_NULL_DATA_PTR;
    return GetCtrlHealthFunc(p->ctrlId, p->pData);
}

uint32_t QX_GetSystemHealth(QX_CMD_PACKET* p) {
    static const char* const fn = "QX_GetSystemHealth";
    if (p->dataSize < QX_SYSTEM_HEALTH_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
    if (p->pData == nullptr) return QX_ERR_NULL_DATA_PTR;
    uint8_t* rec = static_cast<uint8_t*>(p->pData);
    std::memset(rec, 0, QX_SYSTEM_HEALTH_SIZE);
    // Every controller is reported; the first one that failed gives the status.
    uint32_t status = 0;
    uint16_t count = 0;
    for (uint32_t pos = 0; pos < QX_SYSTEM_HEALTH_CTRL_MAX && count < CQXSystem_GetCount(&g_system); ++pos) {
        const CQXCtrl* c = CQXSystem_GetCtrlByPosition(&g_system, static_cast<uint8_t>(pos));
        if (c == nullptr) break;
        const uint32_t rv =
            GetCtrlHealthFunc(c->ctrlId, rec + offsetof(QX_SYSTEM_HEALTH, ctrl) + QX_CTRL_HEALTH_SIZE * size_t{count});
        if (rv != 0) {
            DebugLog(INFO, "%s: GetCtrlHealthFunc failed, rval = %X", fn, rv);
            if (status == 0) status = rv;
        }
        ++count;
        PutU16(rec, count);
    }
    return status;
}

}  // namespace qx

#include "commands/passthrough.h"

#include "diag/debug.h"
#include "transport/dcmd.h"
#include "transport/passthrough_frames.h"

namespace qx {

namespace {

// A record whose dataSize goes beyond its header but stops short of the areas
// the header announces would have the builder read and write past what the
// caller declared.
uint32_t Contradicts(const char* what) {
    DebugLog(ERR, "%s: dataSize covers more than the header but less than the record it announces", what);
    return QX_ERR_INCORRECT_DATA_SIZE;
}

}  // namespace

uint32_t QX_PassthruScsi(QX_CMD_PACKET* p) {
    // Size and pointer were tested by the routing table.
    auto* r = static_cast<QX_DCDB_REQUEST*>(p->pData);
    if (!RecordFits(p->dataSize, QX_DCDB_REQUEST_SIZE, DcdbRecordSize(*r))) return Contradicts("QX_PassthruScsi");
    return SendDCDB(p->ctrlId, r);
}

uint32_t QX_SMPPassthru(QX_CMD_PACKET* p, uint32_t layout) {
    const bool known = layout == 0 || layout == 1;
    if (known && p->dataSize < QX_SMP_REQUEST_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
    if (p->pData == nullptr) return QX_ERR_NULL_DATA_PTR;
    if (known && !RecordFits(p->dataSize, QX_SMP_REQUEST_SIZE, SmpRecordSize(p->pData)))
        return Contradicts("QX_SMPPassthru");
    return SendSMP(p->ctrlId, p->pData, layout);
}

uint32_t QX_PassthruSmp(QX_CMD_PACKET* p) { return QX_SMPPassthru(p, 0); }
uint32_t QX_PassthruSmpExt(QX_CMD_PACKET* p) { return QX_SMPPassthru(p, 1); }

uint32_t QX_PassthruStp(QX_CMD_PACKET* p) {
    if (p->pData == nullptr) return QX_ERR_NULL_DATA_PTR;
    // The lengths live inside the header: read them only once it is there.
    if (p->dataSize < QX_STP_REQUEST_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
    auto* r = static_cast<QX_STP_REQUEST*>(p->pData);
    if (p->dataSize < StpRecordSize(*r)) return QX_ERR_INCORRECT_DATA_SIZE;
    return SendSTP(p->ctrlId, r);
}

uint32_t QX_PassthruDcmd(QX_CMD_PACKET* p) {
    // dataSize is not examined: callers rely on it, and the buffer holds the whole request.
    return SendDCMD(p->ctrlId, static_cast<QX_DCMD_REQUEST*>(p->pData));
}

uint32_t QX_PassthruNvme(QX_CMD_PACKET* p) {
    if (p->pData == nullptr) return QX_ERR_NULL_DATA_PTR;
    if (p->dataSize < QX_NVME_REQUEST_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
    auto* r = static_cast<QX_NVME_REQUEST*>(p->pData);
    if (!RecordFits(p->dataSize, QX_NVME_REQUEST_SIZE, NvmeRecordSize(*r))) return Contradicts("QX_PassthruNvme");
    return SendNVMEEncap(p->ctrlId, r);
}

uint32_t QX_SendISTWIReadWritePassthru(QX_CMD_PACKET* p) {
    static const char* const fn = "QX_SendISTWIReadWritePassthru";
    DebugLog(LEVEL1, "%s: Enter ctrlId 0x%x", fn, p->ctrlId);
    if (p->pData == nullptr) {
        DebugLog(LEVEL1, "%s: Exit Failed QX_ERR_NULL_DATA_PTR ", fn);
        return QX_ERR_NULL_DATA_PTR;
    }
    if (p->dataSize < QX_ISTWI_REQUEST_SIZE) {
        DebugLog(LEVEL1, "%s: Exit Failed QX_ERR_INCORRECT_DATA_SIZE ", fn);
        return QX_ERR_INCORRECT_DATA_SIZE;
    }
    auto* r = static_cast<QX_ISTWI_REQUEST*>(p->pData);
    if ((r->RxDataLength != 0 && r->RxDataBuffer == nullptr) || (r->TxDataLength != 0 && r->TxDataBuffer == nullptr)) {
        DebugLog(LEVEL1, "%s: Exit Failed QX_ERR_NULL_DATA_PTR ", fn);
        return QX_ERR_NULL_DATA_PTR;
    }
    const uint32_t rv = SendToolboxIstwiReadWrite(p->ctrlId, r);
    DebugLog(LEVEL1, "%s: Exit rval 0x%x", fn, rv);
    return rv;
}

}  // namespace qx

// SCSI command pass-through to a drive or a volume.
#include <cstring>

#include "diag/debug.h"
#include "transport/passthrough_buffer.h"

namespace qx {

namespace {
// Sends one SCSI command block and returns data, sense bytes and SCSI status in the caller's
// record. Data lies right behind the record header on the caller's side and at IOCTL byte 188 in
// the buffer, while sense bytes have a place inside the fixed part at byte 156. A bad target or an
// oversized transfer is refused before allocation, but an overlong command block is cut and still
// sent. The frame's length fields are written as limits before the call and read as results after
// it.
constexpr uint8_t kSendDiagnostic = 0x1D;
}

// Adds in 64 bits so that the result cannot wrap; SendDCDB also uses it to keep its record dump
// inside the record.
uint64_t DcdbRecordSize(const QX_DCDB_REQUEST& r) {
    return static_cast<uint64_t>(QX_DCDB_REQUEST_SIZE) + r.dataSize;
}

uint32_t SendDCDB(uint32_t ctrlId, QX_DCDB_REQUEST* psp) {
    static const char* const fn = "SendDCDB";
    DebugLog(LEVEL1, "%s: Entry ctrlId 0x%x", fn, ctrlId);
    if (psp->targetId > QX_DCDB_MAX_TARGET) {
        DebugLog(ERR, "%s: Invalid psp->targetId =0x%x ", fn, psp->targetId);
        return QX_ERR_INVALID_PARAM;
    }
    const uint32_t dataSize = psp->dataSize;
    if (dataSize > UINT32_MAX - QX_TVI_IOCTL_MIN_LEN) {
        DebugLog(ERR, "%s: psp->dataSize too large for IOCTL buffer (VXQX #399)", fn);
        return QX_ERR_INCORRECT_DATA_SIZE;
    }
    const uint32_t total = QX_TVI_IOCTL_MIN_LEN + dataSize;
    uint8_t* const record = reinterpret_cast<uint8_t*>(psp);
    DebugLog(INFO, "%s: TVI IOCTL LEN : 0x%x, psp->datasize : 0x%x", fn, total, dataSize);
    // One byte past the header is the first data byte, when there is one.
    DebugHexDump(DUMP, "psp Dump", record, DumpLength(QX_DCDB_REQUEST_SIZE + 1, DcdbRecordSize(*psp)));
    DebugLog(INFO, "%s: DCDB ENTRY", fn);

    Buffer b(total);
    if (!b) {
        DebugLog(ERR, "%s: [pTviIoctl] Memory alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    DebugLog(INFO, "%s: pTVIIOCTL BUFF ADDR %p", fn, b.get());

    FillPassthroughHeader(b, psp->timeout, dataSize);
    uint8_t* const frame = FrameOf(b);
    uint8_t cdbLength = psp->cdbLength;
    if (cdbLength > QX_DCDB_CDB_MAX) {
        // %u, not %zu: the Windows runtime's printf does not know the z modifier.
        DebugLog(ERR, "%s: cdbLength %u clamped to sizeof(pScsi->cdb)=%u (audit #240)", fn,
                 static_cast<unsigned>(cdbLength), static_cast<unsigned>(QX_DCDB_CDB_MAX));
        cdbLength = QX_DCDB_CDB_MAX;
    }
    frame[kFrameCmd] = psp->targetIsPd == 1 ? kFrameScsiPd : kFrameScsiVolume;
    frame[kScsiSenseLen] = QX_DCDB_SENSE_SIZE;
    frame[kScsiTarget] = static_cast<uint8_t>(psp->targetId);
    frame[kScsiLun] = psp->lun;
    frame[kScsiCdbLen] = cdbLength;
    frame[kScsiSgCount] = dataSize != 0 ? 1 : 0;
    PutU16(frame + kScsiFlags, static_cast<uint16_t>(psp->dataDirection << 3));
    PutU16(frame + kScsiTimeout, FrameTimeout(psp->timeout));
    PutU32(frame + kScsiLength, dataSize);
    // The firmware takes a 32-bit sense address; the high half stays 0.
    PutU32(frame + kScsiSenseAddrLo, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(b.bytes() + kScsiSenseArea)));
    std::memcpy(frame + kScsiCdb, psp->cdb, cdbLength);
    if (dataSize != 0) PutSge(b, kScsiSge, kDataOffset, dataSize);

    uint8_t* const data = b.bytes() + kDataOffset;
    uint8_t* const recordData = record + QX_DCDB_REQUEST_SIZE;
    if (psp->dataDirection & QX_PT_DIR_TO_DEVICE) std::memcpy(data, recordData, dataSize);
    if (psp->cdb[0] == kSendDiagnostic) DebugHexDump(DUMP, "Threshold Out", data, DumpLength(dataSize, dataSize));

    const uint32_t status = SendIoctl(ctrlId, b.bytes(), total);

    const ByteView fv = FrameView(b);
    if (psp->dataDirection & QX_PT_DIR_FROM_DEVICE) {
        static const ReturnedLengthLog kLog = {
            "%s: DCDB datatransferlength is greater than specified length. pScsi->length 0x%x, "
            "psp->dataSize 0x%x",
            false,
            "%s: DCDB data transfer length was returned as zero!!! length returned pScsi->length 0x%x, "
            "length sent psp->dataSize 0x%x",
            INFO};
        psp->dataSize = ReturnedLength(fn, psp->dataSize, fv.u32(kScsiLength), kLog);
        std::memcpy(recordData, data, psp->dataSize);
    }
    std::memcpy(psp->senseData, b.bytes() + kScsiSenseArea, QX_DCDB_SENSE_SIZE);
    psp->scsiStatus = fv.u8(kScsiStatus);
    const uint8_t senseLen = fv.u8(kScsiSenseLen);
    if (psp->scsiStatus != 0 && senseLen != 0)
        DebugHexDump(DUMP, "Request Sense", psp->senseData, DumpLength(senseLen, QX_DCDB_SENSE_SIZE));

    DebugLog(LEVEL1, "%s: Exit cmdStatus 0x%X", fn, status);
    return status;
}

}  // namespace qx

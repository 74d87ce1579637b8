#include "enclosure/ses_pages.h"

#include <algorithm>
#include <cstring>

#include "common/buffer.h"
#include "diag/debug.h"
#include "transport/dcmd.h"
#include "transport/passthrough_frames.h"

namespace qx {

namespace {

constexpr uint8_t kOpReceiveDiagnostic = 0x1C;
constexpr uint8_t kOpSendDiagnostic = 0x1D;
constexpr uint16_t kSesTimeout = 180;
// Length of the fixed descriptor fields behind the first four bytes: identifier 8, vendor 8,
// product 16, revision 4. Anything beyond 36 is vendor-specific data.
constexpr uint32_t kMinPrimaryDescriptor = 36;
constexpr uint32_t kRecordBody = 24;        // record byte of the copied descriptor
constexpr uint32_t kEnclListExtMin = 8;
constexpr uint32_t kEnclListExtMax = 0x40000;

// A pass-through request with room for `length` data bytes behind it.
Buffer DcdbRequest(uint32_t length) { return Buffer(QX_DCDB_REQUEST_SIZE + length); }
uint8_t* DcdbData(const Buffer& b) { return b.bytes() + QX_DCDB_REQUEST_SIZE; }

// Sets all that the two directions share and leaves the CDB bytes to the caller. The length given
// here must match the one encoded in the CDB.
void FillRequest(QX_DCDB_REQUEST* r, uint16_t enclDeviceId, uint8_t direction, uint16_t length) {
    r->targetId = enclDeviceId;
    r->targetIsPd = 1;
    r->lun = 0;
    r->dataDirection = direction;
    r->timeout = kSesTimeout;
    r->cdbLength = 6;
    r->dataSize = length;
}

}  // namespace

// Bytes 2 and 3 of a page count what follows them, hence the added 4. With 512 bytes received and
// a length field of 252 the limit is 256; a field that promises more than arrived does not raise
// it. Below 4 bytes the field cannot be read, so the received count stands.
uint32_t PageLimit(const uint8_t* page, uint32_t received) {
    uint32_t limit = std::min<uint32_t>(received, QX_SES_PAGE_MAX);
    if (limit >= 4) {
        const uint32_t own = 4u + ByteView(page, limit).be16(2);
        limit = std::min(limit, own);
    }
    return limit;
}

uint32_t ReadSesPage(uint32_t ctrlId, uint16_t enclDeviceId, uint8_t pageCode, uint16_t length, void* buffer,
                     uint32_t* limit) {
    static const char* const fn = "QX_GetEnclosurePages";
    if (buffer == nullptr) return QX_ERR_NULL_DATA_PTR;
    if (length > QX_SES_PAGE_MAX) length = QX_SES_PAGE_MAX;
    Buffer b = DcdbRequest(length);
    if (!b) {
        DebugLog(ERR, "%s: [pspt] Memory Alloc Failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    QX_DCDB_REQUEST* r = b.As<QX_DCDB_REQUEST>();
    FillRequest(r, enclDeviceId, QX_PT_DIR_FROM_DEVICE, length);
    const uint8_t cdb[6] = {kOpReceiveDiagnostic, static_cast<uint8_t>(pageCode != 0 ? 1 : 0), pageCode,
                            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF), 0};
    std::memcpy(r->cdb, cdb, sizeof cdb);
    uint32_t rv = SendDCDB(ctrlId, r);
    if (rv != 0) return rv;
    // The transport delivered the frame; the enclosure's own answer decides.
    if (r->scsiStatus != 0) {
        DebugLog(ERR, "%s: page code 0x%x: SCSI status 0x%x, sense key 0x%x", fn, pageCode, r->scsiStatus,
                 r->senseData[2] & 0x0Fu);
        return QX_ERR_OS_IOCTL_FAILED;
    }
    const uint32_t received = std::min<uint32_t>(r->dataSize, length);
    if (received == 0 || DcdbData(b)[0] != pageCode) {
        DebugLog(ERR, "%s: asked for page code 0x%x, received 0x%x (%u bytes)", fn, pageCode,
                 received ? DcdbData(b)[0] : 0u, received);
        return QX_ERR_OS_IOCTL_FAILED;
    }
    std::memcpy(buffer, DcdbData(b), received);
    if (limit != nullptr) *limit = PageLimit(DcdbData(b), received);
    return 0;
}

uint32_t QX_GetEnclosurePages(uint32_t ctrlId, uint16_t enclDeviceId, uint8_t pageCode, uint16_t length,
                              void* buffer) {
    // Passes no limit, so callers of this form do not learn how much of the buffer is usable.
    return ReadSesPage(ctrlId, enclDeviceId, pageCode, length, buffer, nullptr);
}

uint32_t QX_SetEnclosurePages(uint32_t ctrlId, uint16_t enclDeviceId, uint16_t length, const void* buffer) {
    static const char* const fn = "QX_SetEnclosurePages";
    if (length > QX_SES_PAGE_MAX) length = QX_SES_PAGE_MAX;
    if (length != 0 && buffer == nullptr) return QX_ERR_NULL_DATA_PTR;
    Buffer b = DcdbRequest(length);
    if (!b) {
        DebugLog(ERR, "%s: [pspt] Memory Alloc Failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    QX_DCDB_REQUEST* r = b.As<QX_DCDB_REQUEST>();
    FillRequest(r, enclDeviceId, QX_PT_DIR_TO_DEVICE, length);
    const uint8_t cdb[6] = {kOpSendDiagnostic, 0x10, 0, static_cast<uint8_t>(length >> 8),
                            static_cast<uint8_t>(length & 0xFF), 0};
    std::memcpy(r->cdb, cdb, sizeof cdb);
    if (length != 0) std::memcpy(DcdbData(b), buffer, length);
    const uint32_t rv = SendDCDB(ctrlId, r);
    if (rv != 0) return rv;
    if (r->scsiStatus != 0) {
        DebugLog(ERR, "%s: SCSI status 0x%x, sense key 0x%x", fn, r->scsiStatus, r->senseData[2] & 0x0Fu);
        return QX_ERR_OS_IOCTL_FAILED;
    }
    return 0;
}

uint32_t QX_FireEnclConfig(uint32_t ctrlId, uint16_t enclDeviceId, void* record) {
    static const char* const fn = "QX_FireEnclConfig";
    DebugLog(LEVEL1, "%s: Enter: enclDeviceId 0x%x", fn, enclDeviceId);
    if (record == nullptr) return QX_ERR_NULL_DATA_PTR;
    uint8_t page[QX_SES_PAGE_MAX] = {};
    std::memset(record, 0, QX_ENCL_CONFIG_SIZE);
    uint32_t limit = 0;
    uint32_t rv = ReadSesPage(ctrlId, enclDeviceId, kSesPageConfig, QX_SES_PAGE_MAX, page, &limit);
    if (rv != 0) {
        DebugLog(ERR, "%s: Receive Diagnostic for page code 0x%x failed!!! Encl Dev Id 0x%x, rval 0x%x", fn,
                 kSesPageConfig, enclDeviceId, rv);
    } else {
        DebugHexDump(DUMP, "pEnclExtConfig", page, QX_SES_PAGE_MAX);
        rv = SesBuildConfigRecord(page, limit, record);
    }
    DebugLog(LEVEL1, "%s: Exit: enclDeviceId 0x%x rval 0x%x", fn, enclDeviceId, rv);
    return rv;
}

uint32_t SesBuildConfigRecord(const uint8_t* received, uint32_t receivedSize, void* record) {
    static const char* const fn = "QX_FireEnclConfig";
    uint8_t* rec = static_cast<uint8_t*>(record);
    std::memset(rec, 0, QX_ENCL_CONFIG_SIZE);
    uint8_t page[QX_SES_PAGE_MAX] = {};
    const uint32_t limit = received == nullptr ? 0 : PageLimit(received, receivedSize);
    if (limit) std::memcpy(page, received, limit);
    auto refuse = [&](const char* what, uint32_t at) {
        DebugLog(ERR, "%s: %s at page byte 0x%x runs past the 0x%x usable bytes", fn, what, at, limit);
        std::memset(rec, 0, QX_ENCL_CONFIG_SIZE);
        return QX_ERR_INVALID_FW_DATA;
    };
    if (limit < kSesPageHeader) return refuse("page header", 0);
    const ByteView pv(page, limit);

    uint32_t clamped = std::min<uint32_t>(pv.be16(2), 2032);
    if (clamped + 19 > QX_ENCL_CONFIG_SIZE) clamped = 2029;
    page[2] = static_cast<uint8_t>(clamped >> 8);
    page[3] = static_cast<uint8_t>(clamped);
    PutU32(rec, clamped + 19);
    std::memcpy(rec + 16, page, kSesPageHeader);

    // Enclosure descriptors: primary first, each 4 + its length byte long.
    const uint32_t descriptors = 1u + pv.u8(1);
    uint32_t pos = kSesPageHeader;
    uint32_t totalHeaders = 0;
    uint32_t primaryLen = 0, primaryHeaders = 0;
    for (uint32_t d = 0; d < descriptors; ++d) {
        if (!pv.has(pos, 4)) return refuse("enclosure descriptor", pos);
        const uint32_t len = pv.u8(pos + 3);
        if (!pv.has(pos, 4 + len)) return refuse("enclosure descriptor", pos);
        if (d == 0) {
            if (len < kMinPrimaryDescriptor) {
                DebugLog(ERR, "%s: primary descriptor length 0x%x is below 0x%x", fn, len, kMinPrimaryDescriptor);
                return refuse("primary descriptor", pos);
            }
            const size_t room = QX_ENCL_CONFIG_SIZE - kRecordBody;
            if (4 + len > room) {
                DebugLog(ERR, "%s: primary dsrpt copy len 0x%x exceeds room 0x%x (VXQX #412)", fn, 4 + len,
                         static_cast<unsigned>(room));
                return QX_ERR_INCORRECT_DATA_SIZE;
            }
            std::memcpy(rec + kRecordBody, page + pos, 4 + len);
            DebugHexDump(DUMP, "pEnclConfig->dsrptHdr", rec + kRecordBody, static_cast<int32_t>(4 + len));
            primaryLen = len;
            primaryHeaders = pv.u8(pos + 2);
            PutU32(rec + 8, 4 * primaryHeaders);
            PutU32(rec + 4, len - kMinPrimaryDescriptor);
            DebugLog(INFO, "vendorSpecificLen %d, dsrptLen %d elmtTypeCnt %d pAddrEnclDescr %p",
                     static_cast<int>(len - kMinPrimaryDescriptor), static_cast<int>(len),
                     static_cast<int>(primaryHeaders), static_cast<void*>(page + pos));
        }
        totalHeaders += pv.u8(pos + 2);
        pos += 4 + len;
    }

    if (totalHeaders != 0) {
        const uint32_t hdrPos = pos;
        if (!pv.has(hdrPos, 4 * totalHeaders)) return refuse("type descriptor headers", hdrPos);
        const uint32_t typeHdrLen = 4 * primaryHeaders;
        const size_t hdrAt = kRecordBody + 4 + primaryLen;
        const size_t hdrRoom = QX_ENCL_CONFIG_SIZE - hdrAt;
        if (typeHdrLen > hdrRoom) {
            DebugLog(ERR, "%s: type descriptor hdr copy len 0x%x exceeds room 0x%x (VXQX #413)", fn, typeHdrLen,
                     static_cast<unsigned>(hdrRoom));
            return QX_ERR_INCORRECT_DATA_SIZE;
        }
        std::memcpy(rec + hdrAt, page + hdrPos, typeHdrLen);
        DebugHexDump(DUMP, "pEnclConfig->typeDsrptHdr", rec + hdrAt, static_cast<int32_t>(typeHdrLen));

        uint32_t typeTextLen = 0;
        for (uint32_t h = 0; h < primaryHeaders; ++h) typeTextLen += pv.u8(hdrPos + 4 * h + 3);
        PutU32(rec + 12, typeTextLen);
        const uint32_t textPos = hdrPos + 4 * totalHeaders;
        if (typeHdrLen != 0 && typeTextLen != 0) {
            const size_t textAt = hdrAt + typeHdrLen;
            const size_t room = QX_ENCL_CONFIG_SIZE - textAt;
            size_t n = typeTextLen;
            if (n > room) {
                DebugLog(WARN, "%s: clamping typeDsrptTxtLen 0x%x to room 0x%x (VXQX #414)", fn, typeTextLen,
                         static_cast<unsigned>(room));
                n = room;
            }
            const size_t inPage = limit - textPos;  // the headers fit, so textPos <= limit
            if (n > inPage) {
                DebugLog(WARN, "%s: clamping typeDsrptTxtLen 0x%x to the 0x%x bytes left in the page", fn,
                         static_cast<unsigned>(n), static_cast<unsigned>(inPage));
                n = inPage;
            }
            std::memcpy(rec + textAt, page + textPos, n);
        }
    }
    DebugHexDump(DUMP, "pEnclConfig", rec, QX_ENCL_CONFIG_SIZE);
    return 0;
}

// Record byte 26 is the header count inside the copied primary descriptor. The base is 24 + 4 + 36
// = 64 plus the vendor-specific length, added in 64 bits so that a large length word cannot wrap
// to a small base.
SesTypeHeaders SesPrimaryHeaders(const void* record) {
    const ByteView r(record, QX_ENCL_CONFIG_SIZE);
    SesTypeHeaders h;
    const uint64_t base = 64ull + r.u32(4);
    const uint32_t count = r.u8(26);
    if (base >= QX_ENCL_CONFIG_SIZE) return h;
    // Never more headers than the record holds.
    h.count = std::min<uint32_t>(count, static_cast<uint32_t>((QX_ENCL_CONFIG_SIZE - base) / 4));
    // The count is rounded down to whole headers: 10 bytes left in the record allow 2.
    h.headers = r.sub(static_cast<size_t>(base), 4 * h.count);
    return h;
}

// Returns the byte offset of an element in the status page, or 0 if there is none. Subenclosures
// follow in order there, so the primary's headers are enough to place its elements.
uint16_t SesElemOffset(const void* record, uint8_t elementType, uint32_t elementIndex) {
    static const char* const fn = "QX_SESEnclGetElemOffset";
    const ByteView r(record, QX_ENCL_CONFIG_SIZE);
    // A record cleared by a failed read has no configuration page code here and is turned away.
    if (r.u8(16) != kSesPageConfig) {
        DebugLog(ERR, "%s: Unknown page code PgCode = 0x%X", fn, r.u8(16));
        return 0;
    }
    const SesTypeHeaders h = SesPrimaryHeaders(record);
    uint64_t passed = 0;  // individual elements of the headers before
    uint32_t k = elementIndex;
    bool typeSeen = false;
    for (uint32_t i = 0; i < h.count; ++i) {
        const uint32_t type = h.headers.u8(4 * i);
        const uint32_t n = h.headers.u8(4 * i + 1);
        if (type == elementType) {
            typeSeen = true;
            if (k < n) {
                // Counts 4-byte words: 2 for the page header, then one overall element per type
                // header, including this one, then the individual elements before this one. With 2
                // power supplies followed by 3 fans, fan 1 has i = 1, passed = 2, k = 1 and lies
                // at 4 * 7 = 28.
                const uint64_t off = 4 * (3ull + i + passed + k);
                // 0xFFFC is the largest multiple of 4 that the 16-bit result can hold.
                if (off > 0xFFFCu) {
                    DebugLog(ERR, "%s: element offset of index 0x%x does not fit 16 bits", fn, elementIndex);
                    return 0;
                }
                DebugLog(INFO, "%s: SES element Offset 0x%x", fn, static_cast<unsigned>(off));
                return static_cast<uint16_t>(off);
            }
            // The index carries over to the next header of the same type: with headers of 4 and 2
            // elements, index 5 becomes index 1 of the second.
            k -= n;
        }
        passed += n;
    }
    if (typeSeen) {
        DebugLog(INFO, "%s: element type 0x%x has no element 0x%x", fn, elementType, elementIndex);
    } else {
        DebugLog(ERR, "%s: Could not find Element type element type 0x%x", fn, elementType);
    }
    return 0;
}

// The index is 8 bits wide here; SesElemOffset takes 32 bits because several headers of one type
// can exceed 256 elements together.
uint16_t QX_SESEnclGetElemOffset(const void* record, uint8_t elementType, uint8_t elementIndex) {
    return SesElemOffset(record, elementType, elementIndex);
}

// Adds up the same headers that SesElemOffset walks, so indexes 0 to n - 1 all belong to existing
// elements. Overall elements are not counted.
uint32_t SesElemCount(const void* record, uint8_t elementType) {
    const SesTypeHeaders h = SesPrimaryHeaders(record);
    uint32_t n = 0;
    for (uint32_t i = 0; i < h.count; ++i)
        if (h.headers.u8(4 * i) == elementType) n += h.headers.u8(4 * i + 1);
    return n;
}

// The page header sits at record byte 16 and its generation code at page byte 4, hence 20.
uint32_t SesConfigGeneration(const void* record) { return ByteView(record, QX_ENCL_CONFIG_SIZE).be32(20); }

uint8_t QX_IsEnclHavingMultipleScdnrySubEncl(uint32_t ctrlId, uint16_t enclDeviceId) {
    static const char* const fn = "QX_IsEnclHavingMultipleScdnrySubEncl";
    DebugLog(LEVEL1, "%s: Entry CtrlId: %d, DeviceId: %d", fn, static_cast<int>(ctrlId),
             static_cast<int>(enclDeviceId));
    Buffer buf(QX_SES_PAGE_MAX);
    if (!buf) {
        DebugLog(ERR, "%s: pBuffer Memory alloc failed", fn);
        return 0;
    }
    const uint32_t rv = QX_GetEnclosurePages(ctrlId, enclDeviceId, kSesPageConfig, QX_SES_PAGE_MAX, buf.get());
    if (rv != 0) {
        DebugLog(ERR, "%s: FireEnclConfig failed rval 0x%x", fn, rv);
        return 0;
    }
    const uint8_t sub = buf.bytes()[1];
    DebugLog(INFO, "%s: subEnclCnt: %d", fn, sub);
    const uint8_t answer = sub > 1 ? 1 : 0;
    DebugLog(INFO, "%s: exit isHavingMultipleSubEncl: %d", fn, answer);
    return answer;
}

uint32_t GetEnclListExtFunc(QX_CMD_PACKET* packet, void* out) {
    static const char* const fn = "GetEnclListExtFunc";
    const uint32_t size = packet->dataSize;
    if (size < kEnclListExtMin || size > kEnclListExtMax) {
        DebugLog(ERR, "%s: invalid plcp->dataSize 0x%x (VXQX #429)", fn, size);
        return QX_ERR_INCORRECT_DATA_SIZE;
    }
    if (out == nullptr) return QX_ERR_NULL_DATA_PTR;
    Buffer tmp(size);
    if (!tmp) {
        DebugLog(ERR, "%s: [pTmpEnclListExt] Memory allocation failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    QX_DCMD_REQUEST r = MakeDcmd(QX_OP_ENCL_LIST, QX_DCMD_DIR_FROM_CTRL, size, tmp.get());
    r.mbox[0] = 1;
    const uint32_t rv = SendDCMD(packet->ctrlId, &r);
    if (rv == 0) std::memcpy(out, tmp.get(), size);
    return rv;
}

}  // namespace qx

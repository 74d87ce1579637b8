#include "enclosure/encl_control.h"

#include <algorithm>
#include <cstring>

#include "common/buffer.h"
#include "diag/debug.h"
#include "enclosure/ses_pages.h"
#include "quorix/quorix_records.h"

namespace qx {


namespace {

constexpr uint32_t kAttempts = 2;  // a configuration changing under the read is read once more

uint8_t ElementType(const QX_CMD_PACKET* p) { return p->cmdParam.u8[0]; }
uint8_t ElementIndex(const QX_CMD_PACKET* p) { return p->cmdParam.u8[1]; }

// Length to write back for a page as read: its length field + 4, at most 2048.
uint16_t WriteLength(ByteView page) {
    // The length field does not count the four header bytes before the payload: a field of 0x00FC
    // (252) gives 256 bytes to send.
    const uint32_t n = (page.be16(2) + 4u) & 0xFFFFu;
    return static_cast<uint16_t>(std::min<uint32_t>(n, QX_SES_PAGE_MAX));
}

// The configuration and the page read after it, with matching generation
// codes (read once more when they differ).
struct PagePair {
    Buffer cfg{QX_ENCL_CONFIG_SIZE};
    Buffer page{QX_SES_PAGE_MAX};
    // Set by ReadSesPage; offsets into page are checked against it, not against the buffer size.
    uint32_t limit = 0;
};

// Fills pp with a configuration and a page that belong together, or returns an error after which
// pp must not be used. The caller picks the log level for a failed page read: the threshold
// commands pass INFO, the shutdown passes ERR.
uint32_t ReadPair(uint32_t ctrlId, uint16_t encl, uint8_t pageCode, PagePair& pp, const char* fn,
                  uint32_t readFailLevel) {
    if (!pp.cfg || !pp.page) {
        DebugLog(ERR, "%s: [pBuffer] Memory Alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    for (uint32_t attempt = 0; attempt < kAttempts; ++attempt) {
        // The configuration is read again on each attempt, since a mismatch means that the offsets
        // taken from the earlier one may no longer fit the page.
        uint32_t rv = QX_FireEnclConfig(ctrlId, encl, pp.cfg.get());
        if (rv != 0) {
            DebugLog(ERR, "%s: Receive Diagnostic for page code 0x%x failed!!! Encl Dev Id 0x%x, rval 0x%X", fn,
                     kSesPageConfig, encl, rv);
            return rv;
        }
        // Removes what an earlier attempt left behind, so a shorter second answer is not followed
        // by old bytes.
        std::memset(pp.page.get(), 0, QX_SES_PAGE_MAX);
        rv = ReadSesPage(ctrlId, encl, pageCode, QX_SES_PAGE_MAX, pp.page.get(), &pp.limit);
        if (rv != 0) {
            DebugLog(readFailLevel, "%s: Receive Diagnostic for page code 0x%x failed!!! Encl Dev Id 0x%x, rval 0x%X",
                     fn, pageCode, encl, rv);
            return rv;
        }
        const uint32_t cfgGen = SesConfigGeneration(pp.cfg.get());
        const uint32_t pageGen = GenerationCode(ByteView(pp.page.get(), pp.limit));
        if (cfgGen == pageGen) return 0;
        DebugLog(WARN, "%s: generation code 0x%x of the configuration, 0x%x of page 0x%x", fn, cfgGen, pageGen,
                 pageCode);
    }
    DebugLog(ERR, "%s: configuration of Encl Dev Id 0x%x changed while it was read, twice", fn, encl);
    return QX_ERR_INVALID_FW_DATA;
}

// The size is tested before the pointer, so a record that is both too small and null reports the
// size error.
uint32_t CheckRecord(const QX_CMD_PACKET* p) {
    if (p->dataSize < QX_ENCL_THRESHOLDS_MIN_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
    if (p->pData == nullptr) return QX_ERR_NULL_DATA_PTR;
    return 0;
}

}  // namespace

uint32_t GetEnclElement(QX_CMD_PACKET* p) {
    static const char* const fn = "GetEnclElement";
    if (uint32_t rv = CheckRecord(p)) return rv;
    const uint8_t type = ElementType(p), index = ElementIndex(p);
    const uint16_t encl = p->ref.encl.deviceId;
    // Tested before the pages are read, so an unsupported type costs no device access.
    if (type != QX_SES_ET_TEMPERATURE && type != QX_SES_ET_VOLTAGE && type != QX_SES_ET_CURRENT) {
        DebugLog(ERR, "%s: invalid element type 0x%x", fn, type);
        return QX_ERR_INVALID_PARAM;
    }
    PagePair pp;
    if (uint32_t rv = ReadPair(p->ctrlId, encl, kSesPageThreshold, pp, fn, INFO)) return rv;
    DebugHexDump(DUMP, "Threshold In", pp.page.get(), QX_SES_PAGE_MAX);
    if (index >= SesElemCount(pp.cfg.get(), type)) return QX_ERR_INVALID_PARAM;
    const uint16_t off = SesElemOffset(pp.cfg.get(), type, index);
    // Zero means that the element was not found; an offset beyond the bytes actually read is
    // refused in the same way.
    if (off == 0 || !ElementFits(off, pp.limit)) {
        DebugLog(INFO, "%s: QX_SESEnclGetElemOffset returned 0!!! Encl Dev Id 0x%x, element index 0x%x", fn, encl,
                 index);
        return QX_ERR_INVALID_PARAM;
    }
    const uint8_t* e = pp.page.bytes() + off;  // high critical, high warning, low warning, low critical
    uint8_t* out = static_cast<uint8_t*>(p->pData);
    // The record puts the two warning limits first, the order in which QX_SetEnclElement expects
    // them. Page bytes 60, 55, 10, 5 come out as 55, 10, 60, 5.
    out[0] = e[1];
    out[1] = e[2];
    out[2] = e[0];
    out[3] = e[3];
    return 0;
}

uint32_t QX_SetEnclElement(QX_CMD_PACKET* p) {
    static const char* const fn = "QX_SetEnclElement";
    if (uint32_t rv = CheckRecord(p)) return rv;
    const uint8_t type = ElementType(p);
    const uint16_t encl = p->ref.encl.deviceId;
    if (type != QX_SES_ET_TEMPERATURE) {
        DebugLog(ERR, "%s: invalid element type 0x%x", fn, type);
        return QX_ERR_INVALID_PARAM;
    }
    const uint8_t newHigh = static_cast<const uint8_t*>(p->pData)[0];
    const uint8_t newLow = static_cast<const uint8_t*>(p->pData)[1];

    PagePair pp;
    if (uint32_t rv = ReadPair(p->ctrlId, encl, kSesPageThreshold, pp, fn, INFO)) return rv;
    Buffer out(QX_SES_PAGE_MAX);
    if (!out) {
        DebugLog(ERR, "%s: [pBufferOut] Memory Alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    DebugHexDump(DUMP, "Threshold In", pp.page.get(), QX_SES_PAGE_MAX);

    const uint16_t off = SesElemOffset(pp.cfg.get(), QX_SES_ET_TEMPERATURE, 0);
    if (off == 0) {
        DebugLog(INFO, "%s: QX_SESEnclGetElemOffset returned 0!!! Encl Dev Id 0x%x, element index 0x%x", fn, encl, 0u);
        return QX_ERR_INVALID_PARAM;
    }
    if (off < 4 || off > 2044 || !ElementFits(off, pp.limit) || !ElementFits(off - 4u, pp.limit)) {
        DebugLog(ERR, "%s: tsOffset 0x%x out of range (elemIndex 0x%x)", fn, off, 0u);
        return QX_ERR_INVALID_PARAM;
    }
    const uint8_t* e = pp.page.bytes() + off;
    const uint8_t highCrit = e[0], lowCrit = e[3];
    if (newHigh >= highCrit || newLow <= lowCrit || newHigh <= newLow) {
        DebugLog(INFO,
                 "%s: Temperature values are not within permissible limits!!!\n Encl Dev Id 0x%x, element index 0x%x "
                 "High Critical Temp 0x%x, Low Critical 0x%x, High Warning 0x%x, Low Warning 0x%x",
                 fn, encl, 0u, highCrit, lowCrit, e[1], e[2]);
        return QX_ERR_INVALID_PARAM;
    }
    // Everything as read, but the overall temperature threshold element.
    uint8_t* o = out.bytes();
    std::memcpy(o, pp.page.get(), pp.limit);
    o[0] = kSesPageThreshold;
    o[1] = 0;
    uint8_t* overall = o + off - 4;
    overall[0] = highCrit;
    overall[1] = newHigh;
    overall[2] = newLow;
    overall[3] = lowCrit;
    const uint16_t length = WriteLength(ByteView(o, QX_SES_PAGE_MAX));
    const uint32_t rv = QX_SetEnclosurePages(p->ctrlId, encl, length, o);
    if (rv != 0) {
        DebugLog(INFO, "%s: Send Threshold out failed!!! page code 0x%x, Encl Dev Id 0x%x, rval 0x%X", fn,
                 kSesPageThreshold, encl, rv);
    } else {
        DebugLog(INFO,
                 "%s: Send Threshold out succeeded. page code 0x%x, Encl Dev Id 0x%x, element index 0x%x, rval 0x%X",
                 fn, kSesPageThreshold, encl, 0u, rv);
    }
    return rv;
}

uint32_t QX_ShutdownEncl(QX_CMD_PACKET* p) { return ShutdownEnclFunc(p->ctrlId, p->ref.encl.deviceId); }

// Looks for a power supply in the configuration first, so an enclosure without one is refused
// before its status page is read. It then reads a matching pair, rebuilds the page buffer as a
// control page and sends it.
uint32_t ShutdownEnclFunc(uint32_t ctrlId, uint16_t enclDeviceId) {
    static const char* const fn = "ShutdownEnclFunc";
    PagePair pp;
    if (!pp.cfg || !pp.page) {
        DebugLog(ERR, "%s: [pBuffer] Memory Alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    uint32_t rv = QX_FireEnclConfig(ctrlId, enclDeviceId, pp.cfg.get());
    if (rv != 0) {
        DebugLog(ERR, "%s: Receive Diagnostic for page code 0x%x failed!!! Encl Dev Id 0x%x, rval 0x%X", fn,
                 kSesPageConfig, enclDeviceId, rv);
        return rv;
    }
    if (SesElemOffset(pp.cfg.get(), QX_SES_ET_POWER_SUPPLY, 0) == 0) {
        DebugLog(ERR, "%s: QX_SESEnclGetElemOffset returned 0!!! Encl Dev Id 0x%x, rval 0x%X", fn, enclDeviceId,
                 QX_ERR_INVALID_PARAM);
        return QX_ERR_INVALID_PARAM;
    }
    rv = ReadPair(ctrlId, enclDeviceId, kSesPageEnclosure, pp, fn, ERR);
    if (rv != 0) return rv;
    // Located again: the pair read may have brought a newer configuration.
    const uint16_t off = SesElemOffset(pp.cfg.get(), QX_SES_ET_POWER_SUPPLY, 0);
    // The overall element written below starts at off - 4, so that is the position checked against
    // the bytes read.
    if (off == 0 || !ElementFits(off - 4u, pp.limit)) {
        DebugLog(ERR, "%s: QX_SESEnclGetElemOffset returned 0!!! Encl Dev Id 0x%x, rval 0x%X", fn, enclDeviceId,
                 QX_ERR_INVALID_PARAM);
        return QX_ERR_INVALID_PARAM;
    }
    uint8_t* b = pp.page.bytes();
    // Length and generation code are saved because the same buffer is cleared and reused for the
    // control page.
    const uint8_t len[2] = {b[2], b[3]};
    const uint32_t generation = GenerationCode(ByteView(b, pp.limit));
    // Zeroing drops the status bits and leaves SELECT clear in the individual elements, so only
    // the overall element asks for a change.
    std::memset(b, 0, QX_SES_PAGE_MAX);
    b[0] = kSesPageEnclosure;
    b[1] = 0;
    b[2] = len[0];
    b[3] = len[1];
    // Writes the generation code back with the high byte first: 0x01020304 becomes 01 02 03 04 in
    // bytes 4 to 7.
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(generation >> (24 - 8 * i));
    uint8_t* overall = b + off - 4;
    overall[0] |= 0x80;  // SELECT
    overall[3] &= static_cast<uint8_t>(~0x10u);
    // WriteLength reads the length field restored above; had it stayed zero, only the four header
    // bytes would be sent.
    rv = QX_SetEnclosurePages(ctrlId, enclDeviceId, WriteLength(ByteView(b, QX_SES_PAGE_MAX)), b);
    if (rv != 0)
        DebugLog(ERR, "%s: Send Diagnostic for page code 0x%x failed!!! Encl Dev Id 0x%x, rval 0x%X", fn,
                 kSesPageEnclosure, enclDeviceId, rv);
    return rv;
}

}  // namespace qx

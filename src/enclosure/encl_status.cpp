#include "enclosure/encl_status.h"

#include <algorithm>
#include <cstring>

#include "common/buffer.h"
#include "diag/debug.h"
#include "enclosure/ses_pages.h"
#include "quorix/quorix_records.h"

namespace qx {


namespace {

constexpr uint32_t kAttempts = 2;  // a configuration changing under the read is read once more

// Position matters in kCompactGroups: entry g belongs to counts[1 + g] and to the header word at 8
// + 4 * g, so reordering that table changes the record layout. kExGroups may stand in any order,
// because there the place in the record follows from the type number.
struct Group {
    uint8_t type;
    const char* label;
};

// Compact record groups in fill order (slots come last, in two passes).
constexpr Group kCompactGroups[] = {
    {QX_SES_ET_POWER_SUPPLY, "ps"},   {QX_SES_ET_COOLING, "fan"},           {QX_SES_ET_TEMPERATURE, "temp sensor"},
    {QX_SES_ET_AUDIBLE_ALARM, "alarm"}, {QX_SES_ET_ESC_ELECTRONICS, "sim"},
};

// Extended record types that get entries, in fill order, with their labels.
constexpr Group kExGroups[] = {
    {2, "PowerSupply"},           {3, "Cooling fans"},        {4, "temp sensor"},
    {5, "doorlock"},              {6, "alarm"},               {7, "SES Ctrl Electronics"},
    {8, "SCC Ctrl Electronics"},  {9, "Non volatile cache"},  {10, "invalid operation"},
    {11, "uninterruptible power supply"}, {12, "Display"},    {13, "key pad entry"},
    {18, "Voltage entry"},
};

// Stores the four raw bytes, then the low nibble of the first one as a 32-bit status code. A first
// byte of 0x21 gives the code 1; the upper bits survive in the raw copy.
void PutEntry(uint8_t* rec, size_t at, const uint8_t element[4]) {
    std::memcpy(rec + at, element, 4);
    PutU32(rec + at + 4, element[0] & 0x0Fu);
}

// Fills `count` entries from `at` with the elements of `type`; stops at the
// first one that is missing or outside the page. Returns the entries written.
uint32_t FillGroup(const void* config, uint8_t* rec, size_t at, uint8_t type, uint32_t count, const uint8_t* page,
                   uint32_t limit, const char* label, bool voltage = false) {
    for (uint32_t k = 0; k < count; ++k) {
        const uint16_t off = SesElemOffset(config, type, k);
        // The index k runs on across several headers of the same type. Offset 0 can mean "none"
        // because real elements start at byte 12, after the page header and the first overall
        // element.
        if (off == 0 || !ElementFits(off, limit)) {
            DebugLog(INFO, "%s: QX_SESEnclGetElemOffset returned 0 for %s 0x%x!!!", "QX_FillEnclStatus", label, k);
            // Entries from k onward are left as they were, which is why the status functions zero
            // the entry area before filling.
            return k;
        }
        uint8_t e[4];
        std::memcpy(e, page + off, 4);
        if (voltage) std::swap(e[2], e[3]);  // SES big-endian value to little-endian
        PutEntry(rec, at + QX_ENCL_STATUS_ENTRY_SIZE * k, e);
    }
    return count;
}

// Generation codes of the configuration and of the page read after it.
bool SameGeneration(const void* config, const uint8_t* page, uint32_t limit, const char* fn) {
    // Both codes are read as they stand in the two pages. Equality shows that the offsets derived
    // from the configuration fit this status page.
    const uint32_t cfg = SesConfigGeneration(config);
    const uint32_t pg = GenerationCode(ByteView(page, limit));
    if (cfg == pg) return true;
    DebugLog(WARN, "%s: generation code 0x%x of the configuration, 0x%x of the page read after it", fn, cfg, pg);
    return false;
}

// Reached when the retry loop runs out. The word "twice" in the message depends on kAttempts being
// 2.
uint32_t GenerationChanged(const char* fn, uint16_t enclDeviceId) {
    DebugLog(ERR, "%s: configuration of Encl Dev Id 0x%x changed while it was read, twice", fn, enclDeviceId);
    return QX_ERR_INVALID_FW_DATA;
}

// Shared front of both status commands. The header size check comes first because op writes the
// whole header even when the entries will not fit.
uint32_t StatusCommand(QX_CMD_PACKET* p, uint32_t hdrSize, const char* fn,
                       uint32_t (*op)(uint32_t, uint16_t, uint32_t, void*)) {
    if (p == nullptr || p->pData == nullptr) {
        DebugLog(ERR, "%s: [plcp] OR [pData] is NULL", fn);
        return QX_ERR_NULL_DATA_PTR;
    }
    if (p->dataSize < hdrSize) {
        DebugLog(ERR, "%s: dataSize (0x%x) < QX_ENCL_STATUS_HDR_SIZE (0x%lx) ", fn, p->dataSize,
                 static_cast<unsigned long>(hdrSize));
        return QX_ERR_INCORRECT_DATA_SIZE;
    }
    const uint32_t rv = op(p->ctrlId, p->ref.encl.deviceId, p->dataSize, p->pData);
    if (rv != 0) return rv;
    // The record starts with the size it needs, not the size written. After status 0, a dataSize
    // larger than the one passed in tells the caller that only the header was filled and how big a
    // buffer to bring next time.
    p->dataSize = ByteView(p->pData, 4).u32(0);
    DebugLog(INFO, "%s: data size 0x%x", fn, p->dataSize);
    return 0;
}

// The compact record's counts (slots, then the groups in record order) from
// the configuration; the number of entries they add up to.
uint32_t CountCompact(uint32_t ctrlId, uint16_t enclDeviceId, const void* config, uint8_t* rec, const char* fn) {
    uint32_t counts[6] = {};
    uint8_t slotType = 0;
    bool sawDevice = false, sawArray = false;
    const SesTypeHeaders h = SesPrimaryHeaders(config);
    const bool multi = QX_IsEnclHavingMultipleScdnrySubEncl(ctrlId, enclDeviceId) == 1;
    for (uint32_t i = 0; i < h.count; ++i) {
        const uint8_t type = h.headers.u8(4 * i);
        if (type == QX_SES_ET_DEVICE_SLOT || type == QX_SES_ET_ARRAY_DEVICE_SLOT) {
            slotType = type;  // the later header wins
            (type == QX_SES_ET_DEVICE_SLOT ? sawDevice : sawArray) = true;
            continue;
        }
        if (multi) continue;
        bool known = false;
        for (size_t g = 0; g < 5; ++g)
            if (kCompactGroups[g].type == type) {
                counts[1 + g] = SesElemCount(config, type);
                known = true;
            }
        if (!known) DebugLog(INFO, "%s: Unknown SES element type 0x%x", fn, type);
    }
    if (slotType != 0) counts[0] = SesElemCount(config, slotType);
    DebugLog(INFO, "%s: [pEnclStatus->slotCount] = %d", fn, static_cast<int>(counts[0]));
    if (sawDevice && sawArray)
        DebugLog(INFO, "%s: Both Array Device and Device Elements were found!! One will override the other "
                       "depending upon occurrence in config struct", fn);
    uint32_t sum = 0;
    for (size_t g = 0; g < 6; ++g) {
        PutU32(rec + 4 + 4 * g, counts[g]);
        sum += counts[g];
    }
    return sum;
}

// The extended record's count per element type from the configuration; the
// number of entries they add up to.
uint32_t CountEx(uint32_t ctrlId, uint16_t enclDeviceId, const void* config, uint8_t* rec, const char* fn) {
    uint8_t* countAt = rec + offsetof(QX_ENCL_STATUS_EX, count);
    const SesTypeHeaders h = SesPrimaryHeaders(config);
    const bool multi = QX_IsEnclHavingMultipleScdnrySubEncl(ctrlId, enclDeviceId) == 1;
    bool sawDevice = false, sawArray = false;
    for (uint32_t i = 0; i < h.count; ++i) {
        const uint8_t type = h.headers.u8(4 * i);
        if (multi && type != QX_SES_ET_ARRAY_DEVICE_SLOT) {
            DebugLog(ERR, "%s: Unknown SES element type 0x%x. Anything >= 0x80 is Vendor Defined, so ignore.", fn,
                     type);
            continue;
        }
        if (type < 1 || type > QX_ENCL_STATUS_EX_TYPES) {
            DebugLog(WARN, "%s: Unknown SES element type 0x%x", fn, type);
            continue;
        }
        sawDevice |= type == QX_SES_ET_DEVICE_SLOT;
        sawArray |= type == QX_SES_ET_ARRAY_DEVICE_SLOT;
        uint32_t n = SesElemCount(config, type);
        if (n > 0xFF) {
            DebugLog(WARN, "%s: %u elements of type 0x%x clamped to 255", fn, n, type);
            n = 0xFF;
        }
        countAt[type - 1] = static_cast<uint8_t>(n);
    }
    if (sawDevice && sawArray)
        DebugLog(INFO, "%s: Both Array Device and Device Elements were found!! One will override the other "
                       "depending upon occurrence in config struct", fn);
    uint32_t sum = 0;
    for (uint32_t t = 0; t < QX_ENCL_STATUS_EX_TYPES; ++t) sum += countAt[t];
    return sum;
}

// What the compact and the extended status record differ in.
struct StatusForm {
    const char* fn;
    uint32_t hdrSize;
    size_t countsAt, countsLen;  // the header's counts, cleared before each attempt
    uint32_t pageSize;           // room for page 2
    const char* tooSmall;        // logged when the buffer cannot take the entries; null: not logged
    uint32_t (*count)(uint32_t ctrlId, uint16_t enclDeviceId, const void* config, uint8_t* rec, const char* fn);
    uint32_t (*fill)(const void* config, void* record, const uint8_t* page2, uint32_t pageLimit);
};

const StatusForm kCompactForm = {
    "QX_GetEnclStatusFunc", QX_ENCL_STATUS_HDR_SIZE, 4, QX_ENCL_STATUS_HDR_SIZE - 4, QX_SES_PAGE_MAX, nullptr,
    CountCompact, QX_FillEnclStatus,
};

const StatusForm kExForm = {
    "QX_GetEnclStatusExFunc", QX_ENCL_STATUS_EX_HDR_SIZE, offsetof(QX_ENCL_STATUS_EX, count), QX_ENCL_STATUS_EX_TYPES,
    2 * QX_SES_PAGE_MAX, "%s: enclStatusLen : 0x%x  < pEnclStatus->Size : 0x%x ", CountEx, QX_FillEnclStatusEx,
};

// Both status records: the configuration, the header from it, page 2, and the
// entries once the page is known to belong to that configuration.
uint32_t ReadStatus(const StatusForm& f, uint32_t ctrlId, uint16_t enclDeviceId, uint32_t bufferSize, uint8_t* rec) {
    for (uint32_t attempt = 0; attempt < kAttempts; ++attempt) {
        std::memset(rec + f.countsAt, 0, f.countsLen);
        Buffer cfg(QX_ENCL_CONFIG_SIZE);
        if (!cfg) {
            DebugLog(ERR, "%s: [pEnclConfig] Memory Alloc failed", f.fn);
            return QX_ERR_MEMORY_ALLOC_FAILED;
        }
        uint32_t rv = QX_FireEnclConfig(ctrlId, enclDeviceId, cfg.get());
        if (rv != 0) {
            DebugLog(ERR, "%s: Receive Diagnostic for page code 0x%x failed!!! Encl Dev Id 0x%x, rval 0x%X", f.fn,
                     kSesPageConfig, enclDeviceId, rv);
            return rv;
        }
        const uint32_t entries = f.count(ctrlId, enclDeviceId, cfg.get(), rec, f.fn);
        const uint32_t size = f.hdrSize + QX_ENCL_STATUS_ENTRY_SIZE * entries;
        PutU32(rec, size);
        if (bufferSize < size) {
            if (f.tooSmall != nullptr) DebugLog(ERR, f.tooSmall, f.fn, bufferSize, size);
            return 0;
        }
        Buffer page(f.pageSize);
        if (!page) {
            DebugLog(ERR, "%s: [pBuffer] Memory Alloc failed", f.fn);
            return QX_ERR_MEMORY_ALLOC_FAILED;
        }
        uint32_t limit = 0;
        rv = ReadSesPage(ctrlId, enclDeviceId, kSesPageEnclosure, static_cast<uint16_t>(f.pageSize), page.get(),
                         &limit);
        if (rv != 0) {
            DebugLog(ERR, "%s: Receive Diagnostic for page code 0x%x failed!!! Encl Dev Id 0x%x, rval 0x%X", f.fn,
                     kSesPageEnclosure, enclDeviceId, rv);
            return rv;
        }
        if (!SameGeneration(cfg.get(), page.bytes(), limit, f.fn)) continue;
        std::memset(rec + f.hdrSize, 0, size - f.hdrSize);
        return f.fill(cfg.get(), rec, page.bytes(), limit);
    }
    return GenerationChanged(f.fn, enclDeviceId);
}

}  // namespace

// QX_FireEnclConfig writes a full QX_ENCL_CONFIG_SIZE record, so it works on a local one and a
// shorter caller buffer receives just the leading part. On failure pData is not touched, and
// dataSize is never updated.
uint32_t QX_GetEnclConfig(QX_CMD_PACKET* p) {
    static const char* const fn = "QX_GetEnclConfig";
    if (p == nullptr || p->pData == nullptr) {
        DebugLog(ERR, "%s: [plcp] OR [pData] is NULL", fn);
        return QX_ERR_NULL_DATA_PTR;
    }
    if (p->dataSize < kEnclConfigHdrLen) {
        DebugLog(ERR, "%s: dataSize (0x%x) < QX_ENCL_CONFIG_HDR_LEN (0x%lx) ", fn, p->dataSize,
                 static_cast<unsigned long>(kEnclConfigHdrLen));
        return QX_ERR_INCORRECT_DATA_SIZE;
    }
    uint8_t rec[QX_ENCL_CONFIG_SIZE] = {};
    const uint32_t rv = QX_FireEnclConfig(p->ctrlId, p->ref.encl.deviceId, rec);
    if (rv != 0) return rv;
    std::memcpy(p->pData, rec, std::min<uint32_t>(p->dataSize, QX_ENCL_CONFIG_SIZE));
    return 0;
}

uint32_t QX_GetEnclStatus(QX_CMD_PACKET* p) {
    return StatusCommand(p, QX_ENCL_STATUS_HDR_SIZE, "QX_GetEnclStatus", QX_GetEnclStatusFunc);
}

uint32_t QX_GetEnclStatusEx(QX_CMD_PACKET* p) {
    return StatusCommand(p, QX_ENCL_STATUS_EX_HDR_SIZE, "QX_GetEnclStatusEx", QX_GetEnclStatusExFunc);
}

uint32_t QX_GetEnclStatusFunc(uint32_t ctrlId, uint16_t enclDeviceId, uint32_t bufferSize, void* record) {
    if (record == nullptr) return QX_ERR_NULL_DATA_PTR;
    if (bufferSize < QX_ENCL_STATUS_HDR_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
    return ReadStatus(kCompactForm, ctrlId, enclDeviceId, bufferSize, static_cast<uint8_t*>(record));
}

// The counts come from the record header, not from the configuration, so entries land where that
// header says they are. The record must have room for all of them.
uint32_t QX_FillEnclStatus(const void* config, void* record, const uint8_t* page2, uint32_t pageLimit) {
    uint8_t* rec = static_cast<uint8_t*>(record);
    const ByteView hdr(rec, QX_ENCL_STATUS_HDR_SIZE);
    // Slots are filled last but stand first in the record, so the other groups start behind them.
    // With 12 slots and 2 power supplies, the supplies begin at entry 12 and the fans at entry 14.
    size_t at = QX_ENCL_STATUS_HDR_SIZE + QX_ENCL_STATUS_ENTRY_SIZE * size_t{hdr.u32(4)};
    for (size_t g = 0; g < 5; ++g) {
        const uint32_t count = hdr.u32(8 + 4 * g);
        FillGroup(config, rec, at, kCompactGroups[g].type, count, page2, pageLimit, kCompactGroups[g].label);
        // Advances by the announced count, not by what FillGroup wrote, so a group cut short does
        // not shift the groups behind it.
        at += QX_ENCL_STATUS_ENTRY_SIZE * size_t{count};
    }
    // Slots: array device slots first, device slots over them at the same index.
    const uint32_t slots = hdr.u32(4);
    const size_t slotAt = QX_ENCL_STATUS_HDR_SIZE;
    // Both passes are bounded by the one slot count. If 24 array slots won the count and 2 device
    // slots also exist, entries 0 and 1 end up with device elements and 2 to 23 with array
    // elements. The count tests skip a pass for a type that is absent.
    if (SesElemCount(config, QX_SES_ET_ARRAY_DEVICE_SLOT) != 0)
        FillGroup(config, rec, slotAt, QX_SES_ET_ARRAY_DEVICE_SLOT, slots, page2, pageLimit, "slots");
    if (SesElemCount(config, QX_SES_ET_DEVICE_SLOT) != 0)
        FillGroup(config, rec, slotAt, QX_SES_ET_DEVICE_SLOT, slots, page2, pageLimit, "slots");
    return 0;
}

uint32_t QX_GetEnclStatusExFunc(uint32_t ctrlId, uint16_t enclDeviceId, uint32_t bufferSize, void* record) {
    if (record == nullptr) return QX_ERR_NULL_DATA_PTR;
    if (bufferSize < QX_ENCL_STATUS_EX_HDR_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
    return ReadStatus(kExForm, ctrlId, enclDeviceId, bufferSize, static_cast<uint8_t*>(record));
}

// Places each type from the count bytes alone, so they must be final before this runs.
uint32_t QX_FillEnclStatusEx(const void* config, void* record, const uint8_t* page2, uint32_t pageLimit) {
    uint8_t* rec = static_cast<uint8_t*>(record);
    const uint8_t* count = rec + offsetof(QX_ENCL_STATUS_EX, count);
    // Entries stand in type order, and a type starts behind those of all lower types. With 2
    // elements of type 1 and 1 of type 2, type 3 starts at entry 3.
    auto entryAt = [&](uint8_t type) {
        size_t before = 0;
        for (uint8_t t = 1; t < type; ++t) before += count[t - 1];
        return QX_ENCL_STATUS_EX_HDR_SIZE + QX_ENCL_STATUS_ENTRY_SIZE * before;
    };
    for (const Group& g : kExGroups)
        FillGroup(config, rec, entryAt(g.type), g.type, count[g.type - 1], page2, pageLimit, g.label,
                  g.type == QX_SES_ET_VOLTAGE);
    // Device slots are absent from kExGroups and get their own call. The order of the calls does
    // not matter, since the positions do not depend on one another.
    FillGroup(config, rec, entryAt(QX_SES_ET_DEVICE_SLOT), QX_SES_ET_DEVICE_SLOT, count[0], page2, pageLimit, "slot");
    return 0;
}

}  // namespace qx

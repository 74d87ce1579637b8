// Identifier maps of the volumes and drives of one controller. A volume or
// drive that cannot be read, or that the host never sees, is left out; a map
// fails only when a read every entry needs (its list, the configuration)
// fails or a buffer cannot be had.
#include "host/vpd83.h"

#include <cstdio>
#include <cstring>

#include "commands/catalogue.h"
#include "common/buffer.h"
#include "common/bytes.h"
#include "config/arrays.h"
#include "config/config_model.h"
#include "diag/debug.h"
#include "quorix/quorix_records.h"
#include "transport/dcmd.h"
#include "transport/passthrough_frames.h"

namespace qx {


namespace {

// Bytes 0 to 3 are the page header, so the identifiers start right after this byte.
constexpr uint32_t kVpdPageOffset = 3;  // page length byte of the image
constexpr uint8_t kLdKindInternalA = 14, kLdKindInternalB = 15;
// INQUIRY with the vital product data bit set, asking for page 0x83. The fifth byte is the
// allocation length, so it must agree with the data area reserved behind the request.
constexpr uint8_t kInquiryCdb[6] = {0x12, 0x01, 0x83, 0x00, QX_VPD83_LEN, 0x00};
constexpr uint16_t kInquiryTimeoutS = 6;
// One buffer holds the request and, directly behind it, the page the drive returns.
constexpr uint32_t kPdInquiryRequestSize = QX_DCDB_REQUEST_SIZE + QX_VPD83_LEN;
constexpr uint8_t kScsiGood = 0;

// The volume information says the host sees the volume.
bool HostSeesVolume(const ByteView info) {
    // Any one of four conditions hides a volume: an internal kind, the hidden access bit, the
    // offline state, or bit 0 of the flags byte.
    const uint8_t kind = info.u8(QX_LD_INFO_OFF_KIND);
    if (kind == kLdKindInternalA || kind == kLdKindInternalB) return false;
    if (info.u8(QX_LD_INFO_OFF_ACCESS) & (1u << QX_LD_INFO_ACCESS_HIDDEN_BIT)) return false;
    if (info.u8(QX_LD_INFO_OFF_STATE) == QX_LD_STATE_OFFLINE) return false;
    return (info.u8(QX_LD_INFO_OFF_FLAGS_303) & 1u) == 0;
}

// Reads the volume information and tells whether the volume enters a map;
// the reason it does not is logged. A volume whose own information cannot be
// read is left out; a configuration that cannot be read (every volume's
// check needs it) or a buffer that cannot be had fails the map.
uint32_t VolumeEntersMap(uint32_t ctrlId, uint8_t targetId, const char* fn, bool* enters) {
    *enters = false;
    uint8_t info[QX_LD_INFO_SIZE];
    const uint32_t rv = GetLDInfo(ctrlId, targetId, info);
    if (rv == QX_ERR_MEMORY_ALLOC_FAILED) return rv;
    if (rv != 0) {
        DebugLog(WARN, "%s: GetLDInfo failed for ld 0x%x, rval 0x%x; left out", fn, targetId, rv);
        return 0;
    }
    bool sscd = false;
    const uint32_t sv = IsLdSscd(targetId, ctrlId, &sscd);
    if (sv != 0) {
        DebugLog(ERR, "%s: IsLdSscd failed for ld 0x%x, rval 0x%x", fn, targetId, sv);
        return sv;
    }
    if (sscd) {
        DebugLog(INFO, "%s: LD is SSCD", fn);
        return 0;
    }
    if (!HostSeesVolume(ByteView(info, sizeof info))) {
        DebugLog(INFO, "%s: ld 0x%x is not presented to the host", fn, targetId);
        return 0;
    }
    *enters = true;
    return 0;
}

}  // namespace

uint32_t Vpd83CompareLength(const uint8_t* image) {
    // The length byte does not count the four header bytes. A value of 20 compares 24 bytes; a
    // longer page is compared only up to QX_VPD83_LEN, the size of the stored images.
    const uint32_t n = static_cast<uint32_t>(image[kVpdPageOffset]) + 4;
    return n < QX_VPD83_LEN ? n : QX_VPD83_LEN;
}

bool Vpd83Matches(const uint8_t* known, const uint8_t* disk) {
    // The length comes from the disk's page, not from the known image, so padding after the page
    // does not affect the match. Both buffers must hold QX_VPD83_LEN bytes. A real page has 0x83
    // in its second byte, so a zeroed known image cannot match it.
    return std::memcmp(known, disk, Vpd83CompareLength(disk)) == 0;
}

uint32_t GetLdVpd83(uint32_t ctrlId, uint32_t targetId, uint8_t* out) {
    static const char* const fn = "GetLdVpd83";
    if (out == nullptr) return QX_ERR_NULL_DATA_PTR;
    // Checked before the cast to eight bits, where 256 would silently become volume 0.
    if (targetId > 255) return QX_ERR_INVALID_PARAM;
    uint8_t info[QX_LD_INFO_SIZE];
    const uint32_t rv = GetLDInfo(ctrlId, static_cast<uint8_t>(targetId), info);
    if (rv != 0) {
        DebugLog(ERR, "%s: GetLDInfo failed for ld 0x%x, rval 0x%x", fn, targetId, rv);
        return rv;
    }
    const uint8_t* image = info + QX_LD_INFO_OFF_VPD83;
    // The image is binary: it is logged as hex, never as text.
    char hex[2 * QX_VPD83_LEN + 1];
    // Each call writes two digits and a terminator, which the next call overwrites. The last
    // terminator lands at 2 * QX_VPD83_LEN, the one extra byte of the array.
    for (uint32_t i = 0; i < QX_VPD83_LEN; ++i) std::snprintf(hex + 2 * i, 3, "%02x", image[i]);
    DebugLog(INFO, "%s: ld 0x%x, vpd83 %s", fn, targetId, hex);
    for (uint32_t i = 0; i < QX_VPD83_LEN; ++i) DebugLog(INFO, "%s: vpd83[0x%x]: 0x%x", fn, i, image[i]);
    // The output is written only on success; after an error it keeps what the caller had in it.
    std::memcpy(out, image, QX_VPD83_LEN);
    return 0;
}

uint32_t GetSpecificLdVpd83(uint32_t ctrlId, QX_VPD83_MAP* map, uint32_t targetId) {
    static const char* const fn = "GetSpecificLdVpd83";
    std::memset(map, 0, sizeof *map);
    if (targetId > 255) return QX_ERR_INVALID_PARAM;
    bool enters = false;
    const uint32_t ev = VolumeEntersMap(ctrlId, static_cast<uint8_t>(targetId), fn, &enters);
    // A volume that stays out of the map gives success with a count of 0, so callers must look at
    // the count as well as the result.
    if (ev != 0 || !enters) return ev;
    const uint32_t rv = GetLdVpd83(ctrlId, targetId, map->entry[0].vpd83);
    // With a single volume asked for, a failed read is the caller's result, whereas GetAllLdVpd83
    // drops the volume and goes on. The count is still 0 here.
    if (rv != 0) return rv;
    map->entry[0].id = targetId;
    DebugLog(INFO, "%s: ctrlId 0x%x, targetId 0x%x", fn, ctrlId, targetId);
    map->count = 1;
    return 0;
}

uint32_t GetAllLdVpd83(uint32_t ctrlId, QX_VPD83_MAP* map) {
    static const char* const fn = "GetAllLdVpd83";
    std::memset(map, 0, sizeof *map);
    Buffer list(QX_LD_LIST_SIZE);
    if (!list) {
        DebugLog(ERR, "%s: [ldList] Memory alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    const uint32_t rv = GetLDListFunc(ctrlId, list.get());
    if (rv != 0) {
        DebugLog(ERR, "%s: GetLDListFunc failed rval 0x%x", fn, rv);
        return rv;
    }
    const config::LdListView l(list.View());
    const uint32_t count = l.Count();
    if (l.RawCount() > count)
        DebugLog(ERR, "%s: ldList count %u exceeds MAX_LOGICAL_DRIVES; clamping", fn, l.RawCount());
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t targetId = l.TargetId(i);
        bool enters = false;
        const uint32_t ev = VolumeEntersMap(ctrlId, targetId, fn, &enters);
        if (ev != 0) return ev;
        if (!enters) continue;
        QX_VPD83_ENTRY& e = map->entry[map->count];
        const uint32_t sv = GetLdVpd83(ctrlId, targetId, e.vpd83);
        if (sv == QX_ERR_MEMORY_ALLOC_FAILED) return sv;
        if (sv != 0) {
            // The volume went between the two reads: it is simply absent.
            std::memset(e.vpd83, 0, sizeof e.vpd83);
            DebugLog(WARN, "%s: ld 0x%x left out, rval 0x%x", fn, targetId, sv);
            continue;
        }
        e.id = targetId;
        DebugLog(INFO, "%s: ctrlId 0x%x, targetId 0x%x", fn, ctrlId, targetId);
        ++map->count;
    }
    return 0;
}

uint32_t GetPdVpd83(uint32_t ctrlId, uint32_t deviceId, uint8_t* out) {
    static const char* const fn = "GetPdVpd83";
    if (out == nullptr) return QX_ERR_NULL_DATA_PTR;
    std::memset(out, 0, QX_VPD83_LEN);
    if (deviceId > 255) return QX_ERR_INVALID_PARAM;
    uint8_t info[QX_PD_INFO_SIZE];
    const uint32_t rv = QX_GetPDInfoFunc(ctrlId, static_cast<uint16_t>(deviceId), info);
    if (rv != 0) return rv;
    const ByteView pi(info, sizeof info);
    if (pi.u8(QX_PD_INFO_OFF_NOT_A_DISK) != 0 || pi.u8(QX_PD_INFO_OFF_FOREIGN) != 0) return 0;

    Buffer req(kPdInquiryRequestSize);
    if (!req) {
        DebugLog(ERR, "%s: [pSCSIPassthru] Memory alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    auto* r = static_cast<QX_DCDB_REQUEST*>(req.get());
    r->targetId = static_cast<uint16_t>(deviceId);
    r->targetIsPd = 1;
    r->dataDirection = QX_PT_DIR_FROM_DEVICE;
    r->timeout = kInquiryTimeoutS;
    r->cdbLength = sizeof kInquiryCdb;
    std::memcpy(r->cdb, kInquiryCdb, sizeof kInquiryCdb);
    r->dataSize = QX_VPD83_LEN;
    const uint32_t sv = SendDCDB(ctrlId, r);
    if (sv == QX_ERR_MEMORY_ALLOC_FAILED) return sv;
    if (sv != 0) {
        DebugLog(ERR, "%s: IOCTL_SCSI_PASS_THROUGH failed!! deviceId 0x%x, rval 0x%x", fn, deviceId, sv);
    } else if (r->scsiStatus != kScsiGood) {
        // The data area holds no page after CHECK CONDITION or any other
        // status: the drive keeps the zero image, which matches no disk.
        DebugLog(ERR, "%s: INQUIRY page 0x83 deviceId 0x%x, scsiStatus 0x%x", fn, deviceId, r->scsiStatus);
    } else {
        std::memcpy(out, req.bytes() + QX_DCDB_REQUEST_SIZE, QX_VPD83_LEN);
    }
    return 0;
}

uint32_t GetAllPdVpd83(uint32_t ctrlId, QX_VPD83_MAP* map) {
    static const char* const fn = "GetAllPdVpd83";
    std::memset(map, 0, sizeof *map);
    DebugLog(LEVEL1, "%s: Entry", fn);
    Buffer list(QX_PD_LIST_SIZE);
    if (!list) {
        DebugLog(ERR, "%s: [pdList] Memory alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    QX_DCMD_REQUEST d = MakeDcmd(QX_OP_PD_LIST, QX_DCMD_DIR_FROM_CTRL, QX_PD_LIST_SIZE, list.get());
    const uint32_t rv = SendDCMD(ctrlId, &d);
    if (rv != 0) {
        DebugLog(ERR, "%s: pdList read failed rval 0x%x", fn, rv);
        DebugLog(LEVEL1, "%s: Exit pPdVpdMap->count = 0x%x", fn, map->count);
        return rv;
    }
    const config::PdListView l(list.View());
    const uint32_t count = l.Count();
    if (l.RawCount() > count)
        DebugLog(ERR, "%s: pdList->count %u exceeds MAX_PHYSICAL_DEVICES; clamping", fn, l.RawCount());
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t deviceId = l.DeviceId(i);
        QX_VPD83_ENTRY& e = map->entry[map->count];
        const uint32_t sv = GetPdVpd83(ctrlId, deviceId, e.vpd83);
        if (sv != 0) {
            if (sv == QX_ERR_MEMORY_ALLOC_FAILED) return sv;
            DebugLog(WARN, "%s: deviceId 0x%x left out, rval 0x%x", fn, deviceId, sv);
            continue;
        }
        e.id = deviceId;
        DebugLog(INFO, "%s: ctrlId 0x%x, deviceId 0x%x", fn, ctrlId, deviceId);
        ++map->count;
    }
    DebugLog(LEVEL1, "%s: Exit pPdVpdMap->count = 0x%x", fn, map->count);
    return 0;
}

}  // namespace qx

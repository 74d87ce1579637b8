// Allowed operations: firmware first, generated from the configuration, the
// volume and drive information and the controller's capability flags.
#include "config/allowed_ops.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>

#include "commands/catalogue.h"
#include "common/buffer.h"
#include "config/arrays.h"
#include "diag/debug.h"
#include "registry/system.h"
#include "transport/dcmd.h"
#include "transport/discovery.h"

namespace qx {

using config::ArrayRec;
using config::Config;
using config::ConfigView;

namespace {

// Mask with bit n alone set. n must be below 32, since shifting a 32-bit value by its full width
// or more is undefined; Bit(3), for example, is 0x8.
constexpr uint32_t Bit(unsigned n) { return uint32_t{1} << n; }

// Goes through a byte view because the word lies in the caller's buffer and may start at an
// address that is not a multiple of 4.
uint32_t GetWord(const void* p) { return ByteView(p, 4).u32(0); }
void PutWord(void* p, uint32_t v) { PutU32(static_cast<uint8_t*>(p), v); }
// Clears as well as sets, so whatever the bit held before is replaced and the other 31 bits stay.
// With w = 0x5 and bit 2, `on` false gives 0x1 and `on` true leaves 0x5.
void Assign(uint32_t& w, unsigned bit, bool on) { w = on ? (w | Bit(bit)) : (w & ~Bit(bit)); }

struct CtrlFlags {
    bool extLdOps = false;
    bool extMbox = false;
};
// A controller the system table does not know yields null here, and both flags then stay false:
// the commands take their plain, non-extended path for it.
CtrlFlags FlagsOf(uint32_t ctrlId) {
    CtrlFlags f;
    if (const CQXCtrl* c = CQXSystem_GetCtrl(&g_system, ctrlId)) {
        f.extLdOps = c->supportExtLDAllowedOps != 0;
        f.extMbox = c->extMboxSupport != 0;
    }
    return f;
}

bool IsOfflineOrFailed(uint16_t s) { return s == QX_PD_STATE_OFFLINE || s == QX_PD_STATE_FAILED; }

// The configuration, for a generator: size, then the whole record.
uint32_t ReadConfigFor(uint32_t ctrlId, Config& cfg, const char* fn) {
    // The record is read in two steps because GetConfig must be told the size. The status of the
    // step that failed is returned unchanged; the branches below differ only in what they log.
    uint32_t size = 0;
    uint32_t rv = config::GetConfigSize(ctrlId, &size);
    if (rv != 0) {
        DebugLog(ERR, "%s: GetConfigSize failed for ctrlId 0x%x", fn, ctrlId);
        return rv;
    }
    rv = config::GetConfig(ctrlId, size, cfg);
    if (rv == QX_ERR_MEMORY_ALLOC_FAILED)
        DebugLog(ERR, "%s: [pBuffer] Memory allocation failed, ctrlId = 0x%x", fn, ctrlId);
    else if (rv != 0)
        DebugLog(ERR, "%s: GetConfig failed for ctrlId 0x%x", fn, ctrlId);
    return rv;
}

}  // namespace

// ---- Volumes ----------------------------------------------------------------------------

uint32_t IsAnyLdReconActive(uint32_t ctrlId, const uint8_t* ldList, bool* active) {
    *active = false;
    // Declared outside the block because ldList is pointed into this buffer and is still read by
    // the loop below; inside the block the memory would be gone by then.
    std::optional<Buffer> own;
    if (ldList == nullptr) {
        own.emplace(QX_LD_LIST_SIZE);
        if (!*own) return QX_ERR_MEMORY_ALLOC_FAILED;
        const uint32_t rv = GetLDListFunc(ctrlId, own->get());
        if (rv != 0) return rv;
        ldList = own->bytes();
    }
    const config::LdListView list(ByteView(ldList, QX_LD_LIST_SIZE));
    const uint32_t count = list.Count();
    uint8_t info[QX_LD_INFO_SIZE];
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t rv = GetLDInfo(ctrlId, list.TargetId(i), info);
        if (rv != 0) return rv;
        // One reconstructing volume settles the answer, so the remaining volumes are not asked. A
        // failed query before that point returns its status with *active still false, which the
        // caller must not take for "none".
        if (ByteView(info, sizeof info).u32(QX_LD_INFO_OFF_ACTIVITY) & Bit(QX_LD_ACT_RECON_BIT)) {
            *active = true;
            return 0;
        }
    }
    return 0;
}

// Each null argument is read here first, then the volume's own information is fetched and the bits
// are derived from it. The word is written once, at the very end, so a failure on the way leaves
// the caller's word as it was.
uint32_t GetLDAllowedOperFunc(uint32_t ctrlId, uint8_t targetId, void* word, const ConfigView* cfg,
                              const QX_REBUILD_LIST* rebuild, const uint8_t* ctrlInfo) {
    constexpr const char* fn = "GetLDAllowedOperFunc";
    if (word == nullptr) return QX_ERR_NULL_DATA_PTR;
    // Must live as long as the function: cfg is pointed at its view below. The configuration also
    // has to come first, since the rebuild list is built from it.
    Config ownCfg;
    if (cfg == nullptr) {
        const uint32_t rv = ReadConfigFor(ctrlId, ownCfg, fn);
        if (rv != 0) return rv;
        cfg = &ownCfg.View();
    }
    QX_REBUILD_LIST ownList;
    if (rebuild == nullptr) {
        const uint32_t rv = GetPDRbldList(cfg, &ownList, QX_REBUILD_LIST_SIZE);
        if (rv != 0) return rv;
        rebuild = &ownList;
    }
    std::optional<Buffer> ownInfo;
    if (ctrlInfo == nullptr) {
        ownInfo.emplace(QX_CTRL_INFO_SIZE);
        if (!*ownInfo) return QX_ERR_MEMORY_ALLOC_FAILED;
        const uint32_t rv = QX_GetCtrlInfoFunc(ctrlId, ownInfo->get());
        if (rv != 0) return rv;
        ctrlInfo = ownInfo->bytes();
    }
    const bool rebuilding = IsLdRebuildActive(targetId, cfg, rebuild);

    uint8_t info[QX_LD_INFO_SIZE];
    uint32_t rv = GetLDInfo(ctrlId, targetId, info);
    if (rv != 0) return rv;
    const ByteView li(info, sizeof info);
    const uint32_t a = li.u32(QX_LD_INFO_OFF_ACTIVITY);
    // Any of the low four activity bits makes the volume busy, which withholds initialise, check
    // and reconstruct. An activity word of 0x10 does not count as busy; 0x12 does.
    const bool busy = (a & 0x0F) != 0;
    const uint8_t s = li.u8(QX_LD_INFO_OFF_STATE);
    const uint8_t r = li.u8(QX_LD_INFO_OFF_RAID_LEVEL);
    const bool initRunning = (a & Bit(QX_LD_ACT_INIT_BIT)) != 0;

    // Starts from what the caller's word holds, not from zero. Bits that are not assigned below
    // survive, so callers clear the word beforehand.
    uint32_t w = GetWord(word);
    Assign(w, QX_LD_OP_STOP_BACKGROUND_BIT, (a & (Bit(QX_LD_ACT_CHECK_BIT) | Bit(QX_LD_ACT_BGI_BIT))) != 0);
    Assign(w, QX_LD_OP_STOP_INIT_BIT, initRunning);
    Assign(w, QX_LD_OP_INITIALIZE_BIT, !busy && s == QX_LD_STATE_OPTIMAL);
    // A volume whose level byte is 0 is not offered a check in whatever state it is. An idle
    // volume of level 5 is offered it when optimal or partially degraded, but not when degraded or
    // offline.
    Assign(w, QX_LD_OP_CHECK_BIT,
           !busy && (s == QX_LD_STATE_PARTIALLY_DEGRADED || s == QX_LD_STATE_OPTIMAL) && r != 0);
    // Tests the initialisation alone, not `busy`: a volume with some other activity running can
    // still be deleted.
    Assign(w, QX_LD_OP_DELETE_BIT, !initRunning);

    // ctrlInfo is viewed as QX_CTRL_INFO_SIZE bytes whoever supplied it, so a caller passing its
    // own buffer must provide that many. Without the support bit the reconstruct bit is left as
    // the word brought it.
    const uint32_t support = ByteView(ctrlInfo, QX_CTRL_INFO_SIZE).u32(QX_CI_OFF_SUPPORT_FLAGS);
    if (support & Bit(QX_CI_SUPPORT_RECON_BIT)) {
        // Asked whatever the rest says; the costly lone-volume test comes
        // last. A check that cannot be made ends the generation: answering
        // "none running" or "not alone" for it would offer or withhold
        // reconstruction on data that was never read.
        bool anyRecon = false;
        rv = IsAnyLdReconActive(ctrlId, nullptr, &anyRecon);
        if (rv != 0) {
            DebugLog(ERR, "%s: IsAnyLdReconActive failed rval 0x%x", fn, rv);
            return rv;
        }
        bool ok = !busy && s != QX_LD_STATE_OFFLINE && li.u8(QX_LD_INFO_OFF_SPAN_COUNT) <= 1 && !rebuilding &&
                  !anyRecon;
        if (ok) {
            // IsReconPossible answers only yes or no, and an unreadable configuration would come
            // back as "no". Reading it here first turns such a failure into a status. The answer
            // is yes when exactly one span in the configuration refers to the volume's array.
            Config fresh;
            rv = fresh.Read(ctrlId);
            if (rv != 0) {
                DebugLog(ERR, "%s: configuration for IsReconPossible failed rval 0x%x", fn, rv);
                return rv;
            }
            ok = IsReconPossible(ctrlId, targetId, &fresh.View());
        }
        Assign(w, QX_LD_OP_RECONSTRUCT_BIT, ok);
    }
    PutWord(word, w);
    return 0;
}

// The firmware fills the caller's buffer directly. Only on controllers without the extended flag,
// and only for a failure other than kFwStatusNotFound, does the generator produce the word
// instead.
uint32_t GetLDAllowedOperation(QX_CMD_PACKET* p) {
    constexpr const char* fn = "GetLDAllowedOperation";
    // Nothing of the caller's is touched before its buffer is known to be there.
    if (p->dataSize < QX_ALLOWED_OPS_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
    if (p->pData == nullptr) return QX_ERR_NULL_DATA_PTR;
    DebugLog(INFO, "%s: Entry, ctrlId = 0x%x", fn, p->ctrlId);
    QX_DCMD_REQUEST r = MakeDcmd(QX_OP_LD_ALLOWED_OPS, QX_DCMD_DIR_FROM_CTRL, p->dataSize, p->pData);
    r.mbox[0] = p->ref.ld.targetId;
    uint32_t rv = 0;
    if (FlagsOf(p->ctrlId).extLdOps) {
        DebugLog(INFO, "%s: supports VX_LD_ALLOWED_OPS_EXT structure", fn);
        rv = SendDCMD(p->ctrlId, &r);
        if (rv != 0) return rv;  // such a controller's answer is never generated
    } else {
        DebugLog(INFO, "%s: supports VX_LD_ALLOWED_OPS structure", fn);
        // The generator further down updates the word it finds, so the word has to start from zero
        // for bits it does not assign.
        PutWord(p->pData, 0);
        rv = SendDCMD(p->ctrlId, &r);
    }
    if (rv == 0) {
        DebugLog(INFO, "%s: Exit (LDAllowedOpsFW), ctrlId = 0x%x, AllowedOpsFWValue = 0x%x", fn, p->ctrlId,
                 GetWord(p->pData));
        return 0;
    }
    if (rv == kFwStatusNotFound) return rv;
    DebugLog(ERR, "%s: LDAllowedOpsFW Failed. Quorix generating allowed Ops.", fn);
    // The three nulls make the generator read the configuration, the rebuild list and the
    // controller information itself; the loop over all volumes passes them in instead.
    return GetLDAllowedOperFunc(p->ctrlId, p->ref.ld.targetId, p->pData, nullptr, nullptr, nullptr);
}

// Generates one entry per listed volume, in list order. The output is zeroed first and its count
// is stored after the last entry, so a failure midway returns a status with count 0 even though
// earlier entries may already be filled.
uint32_t GetAllLDsAllowedOpFunc(QX_CMD_PACKET* p) {
    constexpr const char* fn = "GetAllLDsAllowedOpFunc";
    if (p->dataSize < QX_ALL_LD_ALLOWED_OPS_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
    if (p->pData == nullptr) return QX_ERR_NULL_DATA_PTR;
    auto* out = static_cast<QX_ALL_LD_ALLOWED_OPS*>(p->pData);
    std::memset(out, 0, QX_ALL_LD_ALLOWED_OPS_SIZE);

    uint32_t size = 0;
    uint32_t rv = config::GetConfigSize(p->ctrlId, &size);
    if (rv != 0) return rv;
    // The size query can succeed and still report nothing; that is treated as bad firmware data
    // before any read of the record is tried.
    if (size == 0) {
        DebugLog(INFO, "%s: GetLDAllowedOperFunc failed Config size is 0 retval 0x%x", fn, QX_ERR_INVALID_FW_DATA);
        return QX_ERR_INVALID_FW_DATA;
    }
    Config cfg;
    rv = config::GetConfig(p->ctrlId, size, cfg);
    if (rv == QX_ERR_MEMORY_ALLOC_FAILED) {
        DebugLog(INFO, "%s: [pConfig] Memory alloc failed", fn);
        return rv;
    }
    if (rv != 0) {
        DebugLog(ERR, "%s: GetConfig failed retVal 0x%x", fn, rv);
        return rv;
    }
    // Read once, shared by every volume's generation.
    Buffer lds(QX_LD_LIST_SIZE);
    Buffer info(QX_CTRL_INFO_SIZE);
    if (!lds || !info) return QX_ERR_MEMORY_ALLOC_FAILED;
    rv = GetLDListFunc(p->ctrlId, lds.get());
    if (rv != 0) return rv;
    QX_REBUILD_LIST rebuild;
    // Built from the same configuration that is handed to the generator, so that the drives marked
    // as rebuilding and the arrays they are looked up in come from one reading.
    rv = GetPDRbldList(&cfg.View(), &rebuild, QX_REBUILD_LIST_SIZE);
    if (rv != 0) return rv;
    rv = QX_GetCtrlInfoFunc(p->ctrlId, info.get());
    if (rv != 0) return rv;

    const config::LdListView list(lds.View());
    const uint32_t count = list.Count();
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t tid = list.TargetId(i);
        out->entry[i].targetId = tid;
        // Byte address of entry i's word, counted from the start of the caller's buffer. The
        // generator takes it at any alignment, and the memset above has made the word zero, as the
        // generator needs.
        uint8_t* word = static_cast<uint8_t*>(p->pData) + offsetof(QX_ALL_LD_ALLOWED_OPS, entry) +
                        i * sizeof(QX_LD_ALLOWED_OPS_ENTRY) + offsetof(QX_LD_ALLOWED_OPS_ENTRY, allowedOps);
        rv = GetLDAllowedOperFunc(p->ctrlId, tid, word, &cfg.View(), &rebuild, info.bytes());
        if (rv != 0) {
            DebugLog(ERR, "%s: GetLDAllowedOperFunc failed rval 0x%x", fn, rv);
            return rv;
        }
    }
    out->count = count;
    return 0;
}

// With the extended flag the firmware writes the caller's buffer itself and its status is final.
// Otherwise it answers with a plain table, which is rearranged here into the caller's entries, or
// the entries are generated when the command fails.
uint32_t GetAllLDsAllowedOperation(QX_CMD_PACKET* p) {
    constexpr const char* fn = "GetAllLDsAllowedOperation";
    DebugLog(LEVEL1, "%s: Entry, ctrlId = 0x%x", fn, p->ctrlId);
    if (p->dataSize < QX_ALLOWED_OPS_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
    if (p->pData == nullptr) return QX_ERR_NULL_DATA_PTR;
    const CtrlFlags flags = FlagsOf(p->ctrlId);
    uint32_t rv = 0;
    if (flags.extLdOps) {
        QX_DCMD_REQUEST r = MakeDcmd(QX_OP_ALL_LD_ALLOWED_OPS, QX_DCMD_DIR_FROM_CTRL, p->dataSize, p->pData);
        r.mbox[0] = 2;
        rv = SendDCMD(p->ctrlId, &r);
        if (rv == 0) DebugLog(INFO, "%s: completed by FW ", fn);
    } else {
        // The first size test only demands room for one word. This path writes the full structure,
        // so it needs the larger size before the memset.
        if (p->dataSize < QX_ALL_LD_ALLOWED_OPS_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
        auto* out = static_cast<QX_ALL_LD_ALLOWED_OPS*>(p->pData);
        std::memset(out, 0, QX_ALL_LD_ALLOWED_OPS_SIZE);
        Buffer plain(QX_ALL_LD_PLAIN_SIZE);
        if (!plain) return QX_ERR_MEMORY_ALLOC_FAILED;
        QX_DCMD_REQUEST r = MakeDcmd(QX_OP_ALL_LD_ALLOWED_OPS, QX_DCMD_DIR_FROM_CTRL, QX_ALL_LD_PLAIN_SIZE, plain.get());
        r.mbox[0] = flags.extMbox ? 1 : 0;
        rv = SendDCMD(p->ctrlId, &r);
        if (rv != 0) {
            DebugLog(INFO, "%s: Quorix is preparing allowed ops.", fn);
            return GetAllLDsAllowedOpFunc(p);
        }
        Buffer lds(QX_LD_LIST_SIZE);
        if (!lds) return QX_ERR_MEMORY_ALLOC_FAILED;
        rv = GetLDListFunc(p->ctrlId, lds.get());
        if (rv != 0) return rv;
        const config::LdListView list(lds.View());
        const ByteView words = plain.View();
        const uint32_t count = list.Count();
        out->count = count;
        for (uint32_t i = 0; i < count; ++i) {
            // The plain table is indexed by target id, while the caller's entries follow the
            // volume list. If the list's first volume has target id 3, entry 0 takes the word 12
            // bytes into the table's words.
            const uint8_t tid = list.TargetId(i);
            out->entry[i].targetId = tid;
            out->entry[i].allowedOps = words.u32(QX_ALL_LD_PLAIN_OFF_WORDS + 4u * tid);
        }
    }
    DebugLog(LEVEL1, "%s: Exit: retVal 0x%x ", fn, rv);
    return rv;
}

// ---- Drives ----------------------------------------------------------------------------------

uint32_t GetPDAllowedOpFunc(QX_CMD_PACKET* p) {
    constexpr const char* fn = "GetPDAllowedOpFunc";
    if (p->dataSize < QX_ALLOWED_OPS_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
    if (p->pData == nullptr) return QX_ERR_NULL_DATA_PTR;
    const uint32_t ctrlId = p->ctrlId;
    const uint16_t deviceId = p->ref.pd.deviceId;
    // The bits are gathered here and stored in stages: zero now, the state-based bits after the
    // volume is known, the full word at the end. A failure in between returns a status while the
    // buffer holds only the stage reached.
    uint32_t w = 0;
    PutWord(p->pData, w);

    uint8_t pdInfo[QX_PD_INFO_SIZE];
    uint32_t rv = QX_GetPDInfoFunc(ctrlId, deviceId, pdInfo);
    if (rv != 0) return rv;
    const ByteView pi(pdInfo, sizeof pdInfo);
    const uint16_t encl = pi.u16(QX_PD_INFO_OFF_ENCL_ID);
    // An enclosure carries its own device id as its enclosure id. It has no drive state to judge,
    // so locating it is the one operation offered.
    if (encl == pi.u16(QX_PD_INFO_OFF_DEVICE_ID)) {
        DebugLog(INFO, "%s: Device is an Enclosure enclId 0x%x", fn, encl);
        PutWord(p->pData, Bit(QX_PD_OP_LOCATE_BIT));
        return 0;
    }

    // A drive in no array has no volume; any other failure means the volume
    // and its RAID level are unknown, and a word built without them would
    // offer or withhold the member operations on a guess.
    QX_LD_OF_PD_LIST lds;
    rv = GetLDOfPDFunc(ctrlId, deviceId, &lds);
    if (rv != 0) {
        DebugLog(ERR, "%s: GetLDOfPDFunc failed for 0x%x", fn, deviceId);
        // GetLDOfPDFunc gives this status also for a drive whose array has no volume on it, and
        // that drive is treated the same way: with an empty list.
        if (rv != QX_ERR_INVALID_PARAM) return rv;
        lds.count = 0;
    }
    // The zeros matter when no volume is found: the level then reads as 0, and the `r != 0` tests
    // below withhold the offline and failed operations.
    uint8_t ldInfo[QX_LD_INFO_SIZE] = {};
    if (lds.count > 0) {
        // An array may carry several volumes; the first one listed supplies the level and state
        // used for every test below.
        rv = GetLDInfo(ctrlId, lds.targetId[0], ldInfo);
        if (rv != 0) {
            DebugLog(ERR, "%s: GetPDAllowedOpFunc: GetLDInfo failed for 0x%x", fn, lds.targetId[0]);
            return rv;
        }
    }
    const ByteView li(ldInfo, sizeof ldInfo);
    const uint16_t s = pi.u16(QX_PD_INFO_OFF_FW_STATE);
    const uint8_t r = li.u8(QX_LD_INFO_OFF_RAID_LEVEL);
    const uint8_t ls = li.u8(QX_LD_INFO_OFF_STATE);
    const uint64_t coerced = pi.u64(QX_PD_INFO_OFF_COERCED_SIZE);

    // For an online drive in a level 5 volume this block sets make-offline and mark-failed and
    // clears the rest. A failed drive in the same volume gets make-online and make-offline.
    Assign(w, QX_PD_OP_MAKE_ONLINE_BIT, IsOfflineOrFailed(s));
    Assign(w, QX_PD_OP_MAKE_OFFLINE_BIT, (s == QX_PD_STATE_FAILED || s == QX_PD_STATE_ONLINE) && r != 0);
    Assign(w, QX_PD_OP_MARK_FAILED_BIT, (s == QX_PD_STATE_OFFLINE || s == QX_PD_STATE_ONLINE) && r != 0);
    Assign(w, QX_PD_OP_MAKE_GOOD_BIT, s == QX_PD_STATE_UNCONFIGURED_BAD);
    Assign(w, QX_PD_OP_MAKE_BAD_BIT, s == QX_PD_STATE_UNCONFIGURED_GOOD);
    Assign(w, QX_PD_OP_REMOVE_SPARE_BIT, s == QX_PD_STATE_HOT_SPARE);
    PutWord(p->pData, w);

    Config cfg;
    rv = ReadConfigFor(ctrlId, cfg, fn);
    if (rv != 0) return rv;
    Buffer info(QX_CTRL_INFO_SIZE);
    if (!info) return QX_ERR_MEMORY_ALLOC_FAILED;
    rv = QX_GetCtrlInfoFunc(ctrlId, info.get());
    if (rv != 0) {
        DebugLog(ERR, "%s: QX_GetCtrlInfoFunc failed for ctrlId 0x%x, retVal 0x%x", fn, ctrlId, rv);
        return rv;
    }
    const ConfigView& v = cfg.View();
    const uint32_t pdOpFlags = info.View().u32(QX_CI_OFF_PD_OP_FLAGS);

    // The controller flag is a prohibition: when set, replace-missing and mark-missing are skipped
    // and stay 0, because w started from zero. The hot-spare bit below follows the same pattern.
    if ((pdOpFlags & Bit(QX_CI_PD_OP_NO_BIT7_8_BIT)) == 0) {
        w &= ~Bit(QX_PD_OP_REPLACE_MISSING_BIT);
        if (s == QX_PD_STATE_UNCONFIGURED_GOOD) {
            // Looks for one array that has a missing slot and whose drive size this drive can
            // cover. With a coerced size of 1000, an array of size 1200 with a gap is passed over,
            // and one of size 900 with a gap sets the bit and ends the search.
            for (size_t i = 0; i < v.ArrayCount(); ++i) {
                const ArrayRec a = v.Array(i);
                size_t k = 0;
                while (k < a.DriveCount() && !a.SlotMissing(k)) ++k;
                if (k == a.DriveCount()) continue;  // nothing missing here
                if (coerced >= a.DriveSize()) {
                    w |= Bit(QX_PD_OP_REPLACE_MISSING_BIT);
                    break;
                }
            }
        }
        Assign(w, QX_PD_OP_MARK_MISSING_BIT, IsOfflineOrFailed(s));
    }
    if ((pdOpFlags & Bit(QX_CI_PD_OP_NO_BIT3_BIT)) == 0)
        Assign(w, QX_PD_OP_MAKE_HOT_SPARE_BIT, s == QX_PD_STATE_UNCONFIGURED_GOOD);

    bool rebuild = false;
    // Rebuild needs a volume, an offline or failed drive, and an array that still holds the drive
    // in a slot. A drive that is no longer in any slot leaves `at` at -1 and the bit clear.
    if (lds.count > 0 && IsOfflineOrFailed(s)) {
        int at = -1;
        for (size_t i = 0; i < v.ArrayCount() && at < 0; ++i)
            if (v.Array(i).Holds(deviceId)) at = static_cast<int>(i);
        if (at >= 0) {
            const uint64_t driveSize = v.Array(static_cast<size_t>(at)).DriveSize();
            DebugLog(INFO, "%s: arrayDriveSize %llx, PD CoercedSize %llx", fn,
                     static_cast<unsigned long long>(driveSize), static_cast<unsigned long long>(coerced));
            // Equal sizes are enough: against an array drive size of 1000, a coerced size of 1000
            // passes and 999 does not. An optimal or offline volume withholds the rebuild whatever
            // the size.
            rebuild = (ls == QX_LD_STATE_PARTIALLY_DEGRADED || ls == QX_LD_STATE_DEGRADED) && coerced >= driveSize;
        }
    }
    Assign(w, QX_PD_OP_REBUILD_BIT, rebuild);
    Assign(w, QX_PD_OP_STOP_REBUILD_BIT, s == QX_PD_STATE_REBUILD);
    // 0xFFFF in the enclosure id means there is no enclosure to locate the drive in.
    Assign(w, QX_PD_OP_LOCATE_BIT, encl != 0xFFFF);
    PutWord(p->pData, w);
    return 0;
}

uint32_t QX_GetPDAllowedOperation(QX_CMD_PACKET* p) {
    constexpr const char* fn = "QX_GetPDAllowedOperation";
    if (p->dataSize < QX_ALLOWED_OPS_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
    if (p->pData == nullptr) return QX_ERR_NULL_DATA_PTR;
    DebugLog(INFO, "%s: Entry, ctrlId = 0x%x", fn, p->ctrlId);
    PutWord(p->pData, 0);
    // Asks for exactly one word rather than p->dataSize, so a larger caller's buffer is not
    // described to the firmware as room for more.
    QX_DCMD_REQUEST r = MakeDcmd(QX_OP_PD_ALLOWED_OPS, QX_DCMD_DIR_FROM_CTRL, QX_ALLOWED_OPS_SIZE, p->pData);
    PutU16(r.mbox, p->ref.pd.deviceId);
    const uint32_t rv = SendDCMD(p->ctrlId, &r);
    if (rv == 0) {
        DebugLog(LEVEL1, "%s: Exit, ctrlId = 0x%x, PDAllowedOPFW = %X", fn, p->ctrlId, GetWord(p->pData));
        return 0;
    }
    if (rv == kFwStatusNotFound) return rv;
    DebugLog(WARN, "%s: FWAllowedOP Failed. generating info from quorix", fn);
    // The generator tests the packet again and clears the word before it starts, so nothing left
    // by the failed command gets into the answer.
    return GetPDAllowedOpFunc(p);
}

// ---- Configuration ----------------------------------------------------------------------------

uint32_t GetConfigAllowedOperation(QX_CMD_PACKET* p) {
    constexpr const char* fn = "GetConfigAllowedOperation";
    if (p->dataSize < QX_ALLOWED_OPS_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
    if (p->pData == nullptr) return QX_ERR_NULL_DATA_PTR;
    PutWord(p->pData, 0);
    QX_DCMD_REQUEST r = MakeDcmd(QX_OP_CONFIG_ALLOWED_OPS, QX_DCMD_DIR_FROM_CTRL, p->dataSize, p->pData);
    uint32_t rv = SendDCMD(p->ctrlId, &r);
    if (rv == 0) return 0;

    DebugLog(INFO, "%s: Not supported in FW, Quorix generating ConfigAllowedOps ", fn);
    // Cleared a second time because the failed command was given this buffer. The early returns
    // below then leave the word at 0.
    PutWord(p->pData, 0);
    Buffer lds(QX_LD_LIST_SIZE);
    if (!lds) return QX_ERR_MEMORY_ALLOC_FAILED;
    rv = GetLDListFunc(p->ctrlId, lds.get());
    if (rv != 0) return rv;
    bool reconActive = false;
    rv = IsAnyLdReconActive(p->ctrlId, nullptr, &reconActive);
    if (rv != 0) {
        // "None running" on a failed read would offer a new configuration
        // while a reconstruction may be under way.
        DebugLog(ERR, "%s: IsAnyLdReconActive failed rval 0x%x", fn, rv);
        return rv;
    }
    // The count as the firmware gave it: a full table offers no new volume.
    const uint32_t count = config::LdListView(lds.View()).RawCount();
    uint32_t w = 0;
    Assign(w, QX_CFG_OP_REMOVE_CONFIG_BIT, count != 0);
    // Adding a configuration needs room in the volume table, no reconstruction, and somewhere to
    // put the data. The drives are asked first, as one unconfigured good drive is enough; walking
    // the arrays reads the configuration again for each array looked at.
    if (count < QX_LD_LIST_MAX && !reconActive) {
        QX_PD_OF_LD_LIST unconfigured;
        rv = QX_GetUnconfigPds(p->ctrlId, &unconfigured);
        if (rv == 0 && unconfigured.count != 0) {
            w |= Bit(QX_CFG_OP_ADD_CONFIG_BIT);
        } else if (rv == 0) {
            uint32_t space = 0;
            rv = IsSpaceAvailableInArrays(p->ctrlId, &space);
            if (rv == 0 && space != 0) w |= Bit(QX_CFG_OP_ADD_CONFIG_BIT);
        }
    }
    DebugLog(INFO, "%s: pAllowedOp->addConfig 0x%x", fn, w & Bit(QX_CFG_OP_ADD_CONFIG_BIT));
    // Stored even when one of the last two lookups failed: the word then carries the remove bit as
    // computed and a clear add bit, and the returned status tells that the add bit was not
    // determined.
    PutWord(p->pData, w);
    return rv;
}

}  // namespace qx

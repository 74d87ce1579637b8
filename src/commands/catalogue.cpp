#include <cstring>

#include "commands/catalogue.h"
#include "commands/catalogue_rows.h"
#include "common/bytes.h"
#include "transport/dcmd.h"

namespace qx::catalogue {

namespace {

// FindRow stops at the first match, so a second row with the same key would silently never run;
// this turns that mistake into a build error.
constexpr bool KeysUnique() {
    constexpr size_t n = sizeof kRows / sizeof kRows[0];
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (kRows[i].cmdType == kRows[j].cmdType && kRows[i].cmd == kRows[j].cmd) return false;
    return true;
}
static_assert(KeysUnique(), "two catalogue rows for one command");

// Mailbox puts stay inside the 12-byte mailbox.
constexpr bool PutsFit() {
    // Each put is tested as if it wrote four bytes, the width of ParamU32, the widest source. In a
    // 12-byte mailbox the highest accepted offset is therefore 8, even for a put of a single byte.
    // Unused entries pass with their default offset 0.
    for (const Row& r : kRows)
        for (const MboxPut& m : r.put)
            if (m.at + 4u > QX_DCMD_MBOX_SIZE) return false;
    return true;
}
static_assert(PutsFit(), "mailbox put outside the mailbox");

uint8_t ParamByte(const QX_CMD_PACKET& p) { return p.cmdParam.u8[0]; }

void Put(uint8_t* mbox, const MboxPut& m, const QX_CMD_PACKET& p) {
    uint8_t* at = mbox + m.at;
    // Each case writes just its own width, so puts can sit side by side: drive command 3 fills
    // bytes 4 and 5 from ParamU16, then byte 6 from Byte18.
    switch (m.src) {
        case MboxSrc::Unused: break;
        case MboxSrc::ParamU8: at[0] = ParamByte(p); break;
        case MboxSrc::ParamU8Wide: PutU16(at, ParamByte(p)); break;
        case MboxSrc::ParamU16: PutU16(at, p.cmdParam.u16[0]); break;
        case MboxSrc::ParamU32: PutU32(at, p.cmdParam.u32[0]); break;
        case MboxSrc::Byte18: at[0] = p.cmdParam.u8[2]; break;
        case MboxSrc::Byte8: at[0] = p.ref.raw[0]; break;
        case MboxSrc::U16At8: PutU16(at, p.ref.encl.deviceId); break;
        // Uses the same test as MinRule::Param1Wide, so mailbox and minimum agree: a parameter of
        // 2 sends 0 and needs 64 bytes, not 128.
        case MboxSrc::ParamIsOne: at[0] = ParamByte(p) == 1 ? 1 : 0; break;
        case MboxSrc::Value: at[0] = m.value; break;
    }
}

}  // namespace

uint32_t MinimumFor(const Row& row, const QX_CMD_PACKET& p) {
    switch (row.min) {
        case MinRule::None: return 0;
        case MinRule::Fixed: return row.minSize;
        case MinRule::Param1Wide: return ParamByte(p) == 1 ? 128 : 64;
        // The flag is read afresh on each call, through LoadFlag because other threads may change
        // it. A dataSize of 150 passes while extSupport is set and is refused while it is 0.
        case MinRule::ExtNarrow: return LoadFlag(extSupport) != 0 ? 120 : 208;
    }
    return 0;
}

QX_DCMD_REQUEST BuildRequest(const Row& row, const QX_CMD_PACKET& p) {
    uint32_t length = 0;
    switch (row.len) {
        case LenRule::Zero: length = 0; break;
        case LenRule::DataSize: length = p.dataSize; break;
        case LenRule::Fixed: length = row.length; break;
    }
    // A zero length drops the caller's pointer, so a stray pData never travels with a command that
    // moves no data. A null pData with a nonzero length is handed on as it is.
    QX_DCMD_REQUEST r = MakeDcmd(row.opcode, row.direction, length, length != 0 ? p.pData : nullptr);
    switch (row.ref) {
        case MboxRef::None: break;
        case MboxRef::Drive:
            PutU16(r.mbox, p.ref.pd.deviceId);
            PutU16(r.mbox + 2, p.ref.pd.seqNum);
            break;
        case MboxRef::DriveId: PutU16(r.mbox, p.ref.pd.deviceId); break;
        case MboxRef::Volume:
            r.mbox[0] = p.ref.ld.targetId;
            PutU16(r.mbox + 2, p.ref.ld.seqNum);
            break;
        case MboxRef::VolumeId: r.mbox[0] = p.ref.ld.targetId; break;
    }
    // Puts run after the object reference and would overwrite it on overlap. The rows avoid this
    // by starting at byte 4 after Drive or Volume and at byte 2 after DriveId or VolumeId.
    for (const MboxPut& m : row.put) Put(r.mbox, m, p);
    return r;
}

uint32_t RunRow(const Row& row, QX_CMD_PACKET* p) {
    const uint32_t min = MinimumFor(row, *p);
    // Checked before anything is built, so a packet that is too small sends nothing to the
    // controller.
    if (min != 0 && p->dataSize < min) return QX_ERR_INCORRECT_DATA_SIZE;
    QX_DCMD_REQUEST r = BuildRequest(row, *p);
    return SendDCMD(p->ctrlId, &r);
}

uint32_t RunRowOf(uint8_t cmdType, uint8_t cmd, QX_CMD_PACKET* p) {
    // The key is passed apart from the packet, which lets a handler run a row other than the one
    // the packet names, as QX_PdSetState does for drive commands 1 and 2.
    const Row* row = FindRow(cmdType, cmd);
    return row != nullptr ? RunRow(*row, p) : QX_ERR_INVALID_CMD;
}

}  // namespace qx::catalogue

namespace qx {

// The packet is read before any check, so p must not be null.
uint32_t QX_CatalogueCommand(QX_CMD_PACKET* p) { return catalogue::RunRowOf(p->cmdType, p->cmd, p); }

}  // namespace qx

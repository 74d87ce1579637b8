/*
 * Serves commands that amount to one firmware request by describing each as a constexpr table row
 * keyed by (cmdType, cmd). A row gives the opcode and direction, the rules for the smallest
 * dataSize and the transfer length, and the packet fields that go into the mailbox. RunRowOf finds
 * the row, RunRow checks the minimum, BuildRequest fills the request from row and packet, and
 * SendDCMD sends it. Static assertions check the table's keys and mailbox offsets at compile time.
 */
#include <cstring>

#include "commands/catalogue.h"
#include "commands/catalogue_rows.h"
#include "common/bytes.h"
#include "transport/dcmd.h"

namespace qx::catalogue {

namespace {

constexpr uint8_t kFrom = QX_DCMD_DIR_FROM_CTRL;
constexpr uint8_t kTo = QX_DCMD_DIR_TO_CTRL;
constexpr uint8_t kNone = QX_DCMD_DIR_NONE;

constexpr uint8_t kCtrl = QX_CTRL_CMD_TYPE;
constexpr uint8_t kPd = QX_PD_CMD_TYPE;
constexpr uint8_t kLd = QX_LD_CMD_TYPE;
constexpr uint8_t kCfg = QX_CONFIG_CMD_TYPE;
constexpr uint8_t kBbu = QX_BBU_CMD_TYPE;
constexpr uint8_t kEncl = QX_ENCL_CMD_TYPE;

// Row builders, to keep the table one line per command.
constexpr Row Read(uint8_t type, uint8_t cmd, uint32_t op, uint32_t min, MboxRef ref = MboxRef::None,
                   MboxPut a = {}) {
    // The minimum only gates the call: the length sent is the caller's whole dataSize, so a larger
    // buffer is offered in full.
    return Row{type, cmd, op, kFrom, MinRule::Fixed, min, LenRule::DataSize, 0, ref, {a, {}}};
}
constexpr Row Write(uint8_t type, uint8_t cmd, uint32_t op, uint32_t min, MboxRef ref = MboxRef::None) {
    // A minimum of 0 turns the check off, as for volume command 12, where even a dataSize of 0
    // goes through and is sent without data.
    return Row{type, cmd, op, kTo, min != 0 ? MinRule::Fixed : MinRule::None, min, LenRule::DataSize, 0,
               ref, {}};
}
constexpr Row ReadFixed(uint8_t type, uint8_t cmd, uint32_t op, uint32_t size, MboxRef ref = MboxRef::None) {
    // One size serves as both minimum and transfer length: volume command 8 refuses a dataSize of
    // 35, and with 100 it still transfers 36.
    return Row{type, cmd, op, kFrom, MinRule::Fixed, size, LenRule::Fixed, size, ref, {}};
}
constexpr Row ReadRule(uint8_t type, uint8_t cmd, uint32_t op, uint8_t dir, MinRule min, MboxPut a = {}) {
    // minSize stays 0 because MinimumFor works these minimums out per call and never reads it.
    return Row{type, cmd, op, dir, min, 0, LenRule::DataSize, 0, MboxRef::None, {a, {}}};
}
constexpr Row Run(uint8_t type, uint8_t cmd, uint32_t op, MboxRef ref = MboxRef::None, MboxPut a = {},
                  MboxPut b = {}) {
    // With no minimum and a zero length, the caller's dataSize and pData have no effect on these
    // commands.
    return Row{type, cmd, op, kNone, MinRule::None, 0, LenRule::Zero, 0, ref, {a, b}};
}

constexpr MboxPut At(MboxSrc src, uint8_t at, uint8_t value = 0) { return MboxPut{src, at, value}; }

using enum MboxRef;
using enum MboxSrc;

// Row order does not affect the lookup, since keys are unique. Handlers with extra behaviour also
// run some rows by literal number, such as controller 5 and 22 or drive 19, so renumbering a row
// here means changing its handler too.
constexpr Row kRows[] = {
    // Controller commands.
    ReadRule(kCtrl, 1, 0x01020100, kFrom, MinRule::Param1Wide, At(ParamIsOne, 0)),
    ReadRule(kCtrl, 2, 0x01020200, kTo, MinRule::Param1Wide, At(ParamIsOne, 0)),
    Read(kCtrl, 4, kOpPdList, 4),
    Read(kCtrl, 5, kOpEnclList, QX_ENCL_LIST_SIZE),
    Read(kCtrl, 7, 0x01030100, 1),
    Run(kCtrl, 8, 0x01030200),
    Run(kCtrl, 9, 0x01030300),
    Run(kCtrl, 10, 0x01030400),
    Read(kCtrl, 14, 0x01070100, 16),
    ReadRule(kCtrl, 15, 0x01070200, kFrom, MinRule::ExtNarrow),
    ReadRule(kCtrl, 16, 0x01070300, kTo, MinRule::ExtNarrow),
    Run(kCtrl, 17, 0x01070400),
    Run(kCtrl, 18, 0x01070500),
    // The scratch buffer of this command is provided by its own handler.
    Row{kCtrl, 22, kOpCtrl0112, kNone, MinRule::None, 0, LenRule::Fixed, kCtrl0112ScratchSize, None,
        {At(ParamU32, 0), {}}},
    Run(kCtrl, 26, 0x01050000, None, At(Value, 1, 1)),

    // Battery commands.
    ReadFixed(kBbu, 0, kOpBbuStatus, QX_BBU_STATUS_SIZE),
    Read(kBbu, 1, 0x05020000, 4),
    ReadRule(kBbu, 2, 0x05030000, kFrom, MinRule::Param1Wide, At(ParamU8, 0)),
    Run(kBbu, 3, 0x05040000),
    Read(kBbu, 4, 0x05050100, 32),
    Write(kBbu, 5, 0x05050200, 32),
    Run(kBbu, 6, 0x05060100),

    // Drive commands. 1 and 2 are 19 with a state the dispatcher wrote into byte 16.
    Run(kPd, 3, 0x02080200, Drive, At(ParamU16, 4), At(Byte18, 6)),
    Run(kPd, 4, 0x02080100, Drive),
    Run(kPd, 5, 0x02040100, Drive),
    Run(kPd, 6, 0x02040200, Drive),
    Read(kPd, 7, 0x02060000, 32, DriveId),
    Run(kPd, 8, 0x02070100, DriveId, At(ParamU8Wide, 2)),
    Run(kPd, 9, 0x02070200, DriveId),
    Run(kPd, 13, 0x04050000, Drive),
    Run(kPd, 14, 0x02090100, Drive),
    Run(kPd, 15, 0x02090200, Drive),
    Run(kPd, 17, 0x02050100, Drive),
    Run(kPd, 18, 0x02050200, Drive),
    Run(kPd, 19, 0x02030100, Drive, At(ParamU8Wide, 4)),

    // Volume commands.
    Read(kLd, 1, 0x03030000, 32, VolumeId),
    Write(kLd, 2, 0x03040000, 32, Volume),
    Run(kLd, 3, 0x03090000, Volume),
    Run(kLd, 4, 0x030A0100, VolumeId, At(ParamU8Wide, 2)),
    Run(kLd, 5, 0x030A0200, VolumeId),
    Run(kLd, 6, 0x03050100, Volume),
    Run(kLd, 7, 0x03050200, Volume),
    ReadFixed(kLd, 8, 0x03080000, 36, VolumeId),
    Run(kLd, 9, 0x03060100, Volume, At(ParamU8, 4)),
    Run(kLd, 10, 0x03060200, Volume),
    Write(kLd, 12, 0x03070100, 0, Volume),
    Row{kLd, 13, 0x03070200, kFrom, MinRule::None, 0, LenRule::DataSize, 0, VolumeId, {}},

    // Configuration commands.
    Read(kCfg, 0, 0x04010000, 16),
    Write(kCfg, 1, 0x04020000, 16),
    Run(kCfg, 2, 0x04030000, None, At(ParamU8, 0)),
    Read(kCfg, 3, 0x04060100, 196),
    Read(kCfg, 4, 0x04060200, 16, None, At(Byte8, 0)),
    Read(kCfg, 5, 0x04060300, 16, None, At(Byte8, 0)),
    Run(kCfg, 7, 0x04060500, None, At(Byte8, 0)),
    Write(kCfg, 10, 0x04060000, 288),

    // Enclosure commands.
    Run(kEncl, 3, 0x09020000, None, At(U16At8, 0)),
};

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

const Row* FindRow(uint8_t cmdType, uint8_t cmd) {
    // The result points into the static table, so it stays valid and must not be freed.
    for (const Row& r : kRows)
        if (r.cmdType == cmdType && r.cmd == cmd) return &r;
    return nullptr;
}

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

// Physical drives: the drive list, drive information and the state change.
#include "fw_util.h"

namespace qx::sim {
namespace {

using fw::CheckDrive;

DcmdResult DriveList(DcmdCall& c) { return AnswerRead(c, *fw::Read(c).SharedDriveList()); }

// A managed PCIe switch's device handle answers too: its identity, with the
// switch's SAS address where a drive's port-0 address is.
DcmdResult DriveInfo(DcmdCall& c) {
    if (!c.FromController()) return {kStatusInvalidParameter, 0};
    const Population& m = fw::Read(c);
    if (const PcieSwitch* s = m.fabric.FindSwitchByHandle(fw::MboxU16(c, 0))) return AnswerRead(c, m.SwitchInfo(*s));
    const Drive* d = nullptr;
    if (uint8_t st = fw::FindDrive(c, &d, false)) return {st, 0};
    return AnswerRead(c, m.DriveInfo(*d));
}

// Mailbox: drive reference, new state code at 4..5.
DcmdResult SetState(DcmdCall& c) {
    Drive* d = nullptr;
    if (uint8_t st = CheckDrive(c, &d)) return {st, 0};
    const uint16_t state = fw::MboxU16(c, 4);
    if (!IsKnownDriveState(state)) return {kStatusInvalidParameter, 0};
    d->state = state;
    return {kStatusOk, 0};
}

// Operations whose effect the simulated drive does not model (locate, spin,
// erase and the like): the drive must exist and the reference be current.
DcmdResult DriveRef(DcmdCall& c) { return {fw::FindDrive(c, nullptr), 0}; }
DcmdResult DriveIdOnly(DcmdCall& c) { return {fw::FindDrive(c, nullptr, false), 0}; }

// The 40-byte record carries the drive reference at 0..3.
DcmdResult DriveRecord(DcmdCall& c) {
    if (!c.ToController() || c.data.size() < 40) return {kStatusInvalidParameter, 0};
    const Drive* d = fw::Read(c).FindDrive(Get16(c.data, 0));
    if (!d) return {kStatusNotFound, 0};
    if (Get16(c.data, 2) != d->seqNum) return {kStatusSeqMismatch, 0};
    return {kStatusOk, 40};
}

const DcmdRegistration kList{QX_OP_PD_LIST, DriveList};
const DcmdRegistration kInfo{QX_OP_PD_INFO, DriveInfo};
const DcmdRegistration kSetState{0x02030100u, SetState};
const DcmdRegistration kRecord{0x04040000u, DriveRecord};
const DcmdRegistration kRefOps[] = {
    {0x02080200u, DriveRef}, {0x02080100u, DriveRef}, {0x02040100u, DriveRef}, {0x02040200u, DriveRef},
    {0x04050000u, DriveRef}, {0x02090100u, DriveRef}, {0x02090200u, DriveRef}, {0x02050100u, DriveRef},
    {0x02050200u, DriveRef},
};
const DcmdRegistration kIdOps[] = {{0x02070100u, DriveIdOnly}, {0x02070200u, DriveIdOnly}};

}  // namespace
}  // namespace qx::sim

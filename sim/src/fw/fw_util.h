// Small pieces shared by the opcode modules.
#pragma once

#include "qxsim/firmware.h"

namespace qx::sim::fw {

inline uint16_t MboxU16(const DcmdCall& c, size_t off) { return Get16(c.mbox, off); }
inline uint32_t MboxU32(const DcmdCall& c, size_t off) { return Get32(c.mbox, off); }

// Drive reference: deviceId at 0..1, seqNum at 2..3. "Id only" mailboxes
// carry other values in 2..3: their sequence number is not checked.
inline uint8_t CheckDrive(DcmdCall& c, Drive** out, bool checkSeq = true) {
    Drive* d = c.fw.Model().FindDrive(MboxU16(c, 0));
    if (!d) return kStatusNotFound;
    if (checkSeq && MboxU16(c, 2) != d->seqNum) return kStatusSeqMismatch;
    if (out) *out = d;
    return kStatusOk;
}

// Volume reference: targetId at 0, seqNum at 2..3.
inline uint8_t CheckVolume(DcmdCall& c, Volume** out, bool checkSeq = true) {
    Volume* v = c.fw.Model().FindVolume(c.mbox[0]);
    if (!v) return kStatusNotFound;
    if (checkSeq && MboxU16(c, 2) != v->seqNum) return kStatusSeqMismatch;
    if (out) *out = v;
    return kStatusOk;
}

// A drive leaving every volume: members that were serving become
// unconfigured good; failed drives stay failed.
inline void ReleaseDrive(Drive& d) {
    if (d.state == QX_PD_STATE_ONLINE || d.state == QX_PD_STATE_REBUILD || d.state == QX_PD_STATE_OFFLINE)
        d.state = QX_PD_STATE_UNCONFIGURED_GOOD;
}

}  // namespace qx::sim::fw

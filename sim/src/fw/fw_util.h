// Small pieces shared by the opcode modules.
#pragma once

#include <utility>

#include "qxsim/firmware.h"

namespace qx::sim::fw {

// The model as a handler that only reads sees it: what is derived from it
// stays kept. A handler that changes the model takes c.fw.Model().
inline const Population& Read(const DcmdCall& c) { return std::as_const(c.fw).Model(); }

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

// The same references for handlers that only read.
inline uint8_t FindDrive(const DcmdCall& c, const Drive** out, bool checkSeq = true) {
    const Drive* d = Read(c).FindDrive(MboxU16(c, 0));
    if (!d) return kStatusNotFound;
    if (checkSeq && MboxU16(c, 2) != d->seqNum) return kStatusSeqMismatch;
    if (out) *out = d;
    return kStatusOk;
}
inline uint8_t FindVolume(const DcmdCall& c, const Volume** out, bool checkSeq = true) {
    const Volume* v = Read(c).FindVolume(c.mbox[0]);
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

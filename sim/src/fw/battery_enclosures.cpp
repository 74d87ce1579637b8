// Battery status and the enclosure list.
#include "fw_util.h"

namespace qx::sim {
namespace {

DcmdResult BatteryStatus(DcmdCall& c) {
    if (!fw::Read(c).battery.present) return {kStatusNotFound, 0};
    return AnswerRead(c, fw::Read(c).BatteryStatus());
}

// Mailbox byte 0 = 1 asks for the extended list.
DcmdResult EnclosureList(DcmdCall& c) {
    if (c.mbox[0] == 1) return AnswerRead(c, fw::Read(c).EnclosureListExt());
    return AnswerRead(c, fw::Read(c).EnclosureList());
}

// Mailbox 0..1: the enclosure's device id.
DcmdResult EnclosureOp(DcmdCall& c) {
    return {fw::Read(c).FindEnclosure(fw::MboxU16(c, 0)) ? kStatusOk : kStatusNotFound, 0};
}

const DcmdRegistration kBattery{QX_OP_BBU_STATUS, BatteryStatus};
const DcmdRegistration kEnclList{QX_OP_ENCL_LIST, EnclosureList};
const DcmdRegistration kEnclOp{0x09020000u, EnclosureOp};

}  // namespace
}  // namespace qx::sim

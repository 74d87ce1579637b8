// The alarm and its three switches, the controller clock, the battery
// capacity and design records, drive error counters and volume progress.
#include "fw_util.h"

namespace qx::sim {
namespace {

DcmdResult Alarm(DcmdCall& c) { return AnswerRead(c, fw::Read(c).AlarmRecord()); }

DcmdResult SetAlarm(DcmdCall& c, uint8_t setting) {
    uint8_t& alarm = c.fw.Model().ctrl.alarm;
    // Silencing quiets an enabled alarm only; a disabled one stays disabled.
    if (setting != QX_ALARM_SILENCED || alarm == QX_ALARM_ENABLED) alarm = setting;
    return {kStatusOk, 0};
}

DcmdResult Clock(DcmdCall& c) { return AnswerRead(c, fw::Read(c).ClockRecord()); }

DcmdResult BatteryCapacity(DcmdCall& c) {
    if (!fw::Read(c).battery.present) return {kStatusNotFound, 0};
    return AnswerRead(c, fw::Read(c).BatteryCapacity());
}

// Mailbox byte 0: variant 0 (64 bytes) or 1 (128 bytes).
DcmdResult BatteryDesign(DcmdCall& c) {
    if (!fw::Read(c).battery.present) return {kStatusNotFound, 0};
    if (c.mbox[0] > 1) return {kStatusInvalidParameter, 0};
    return AnswerRead(c, fw::Read(c).BatteryDesign(c.mbox[0]));
}

// Id-only mailbox: 2..3 are not a sequence number here.
DcmdResult DriveErrors(DcmdCall& c) {
    if (!c.FromController()) return {kStatusInvalidParameter, 0};
    const Drive* d = nullptr;
    if (uint8_t st = fw::FindDrive(c, &d, false)) return {st, 0};
    return AnswerRead(c, fw::Read(c).DriveErrors(*d));
}

DcmdResult VolumeProgress(DcmdCall& c) {
    if (!c.FromController()) return {kStatusInvalidParameter, 0};
    const Volume* v = nullptr;
    if (uint8_t st = fw::FindVolume(c, &v, false)) return {st, 0};
    return AnswerRead(c, fw::Read(c).VolumeProgress(*v));
}

const DcmdRegistration kAlarm{QX_OP_ALARM_GET, Alarm};
const DcmdRegistration kAlarmOn{QX_OP_ALARM_ENABLE, [](DcmdCall& c) { return SetAlarm(c, QX_ALARM_ENABLED); }};
const DcmdRegistration kAlarmOff{QX_OP_ALARM_DISABLE, [](DcmdCall& c) { return SetAlarm(c, QX_ALARM_DISABLED); }};
const DcmdRegistration kAlarmQuiet{QX_OP_ALARM_SILENCE, [](DcmdCall& c) { return SetAlarm(c, QX_ALARM_SILENCED); }};
const DcmdRegistration kClock{QX_OP_CLOCK_GET, Clock};
const DcmdRegistration kBbuCapacity{QX_OP_BBU_CAPACITY, BatteryCapacity};
const DcmdRegistration kBbuDesign{QX_OP_BBU_DESIGN, BatteryDesign};
const DcmdRegistration kPdErrors{QX_OP_PD_ERRORS, DriveErrors};
const DcmdRegistration kLdProgress{QX_OP_LD_PROGRESS, VolumeProgress};

}  // namespace
}  // namespace qx::sim

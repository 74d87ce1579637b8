// The smaller records the library passes through unread: alarm, clock,
// battery capacity and design, drive error counters, volume progress and the
// foreign configuration. Layouts: docs/firmware-records.md.
#include <algorithm>

#include "qxsim/model.h"
#include "qxsim/wire.h"

namespace qx::sim {

namespace {

// Month and day count from 1, the weekday from 0 for Sunday.
struct Civil {
    uint32_t year, month, day, hour, minute, second, weekday;
};

// Seconds since 2000-01-01 to a date and time (proleptic Gregorian).
Civil ToCivil(uint32_t seconds) {
    Civil c{};
    // The whole days give the date and the remainder gives the time of day.
    const uint32_t days = seconds / 86400, rest = seconds % 86400;
    c.hour = rest / 3600;
    c.minute = rest / 60 % 60;
    c.second = rest % 60;
    c.weekday = (days + 6) % 7;  // 2000-01-01 was a Saturday
    // Shift to a calendar starting on 1 March 2000, so that the leap day ends a year.
    const int64_t z = static_cast<int64_t>(days) - 60;
    // An era is 400 years or 146097 days. The adjustment makes the division round down for
    // negative values: day 0 gives z = -60 and era -1, where plain division would give 0.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    // The day within the era, from 0 to 146096. For day 0 it is 146037.
    const int64_t doe = z - era * 146097;
    // Takes out the leap days so that dividing by 365 gives the year of the era. For 146037 this
    // is (146037 - 100 + 3 - 0) / 365 = 399.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    // The day of the year counted from 1 March; here 146037 - 145731 = 306, which is 1 January.
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Five months from March on have 153 days together, which this formula spreads over the
    // months. Day 306 gives month 10, counted from March as 0.
    const int64_t mp = (5 * doy + 2) / 153;
    c.day = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
    c.month = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the year that began the March before, hence the added 1. Day
    // 0 ends up as 2000 + 399 - 400 + 1 = 2000.
    c.year = static_cast<uint32_t>(2000 + yoe + era * 400 + (c.month <= 2 ? 1 : 0));
    return c;
}

// Packed as years since 1980, month and day, with 5 bits for the day and 4 for the month: 43 << 9
// | 3 << 5 | 14 is 22126.
constexpr uint16_t kBatteryMadeOn = (2023 - 1980) << 9 | 3 << 5 | 14;
constexpr uint32_t kForeignConfigId = 0x51584643;  // deterministic: the simulator knows one foreign set

}  // namespace

// True if any volume is less than optimal, even partially degraded, or any drive has failed or is
// bad. Predicted failures alone do not count.
bool Population::NeedsAttention() const {
    for (const auto& v : volumes)
        if (VolumeState(v) != QX_LD_STATE_OPTIMAL) return true;
    for (const auto& d : drives)
        if (d.state == QX_PD_STATE_FAILED || d.state == QX_PD_STATE_UNCONFIGURED_BAD) return true;
    return false;
}

std::vector<uint8_t> Population::AlarmRecord() const {
    std::vector<uint8_t> r(QX_ALARM_SIZE, 0);
    Put8(r, QX_ALARM_OFF_SETTING, ctrl.alarm);
    // Silent unless the alarm is enabled, whatever the state of the drives.
    Put8(r, QX_ALARM_OFF_SOUNDING, ctrl.alarm == QX_ALARM_ENABLED && NeedsAttention() ? 1 : 0);
    return r;
}

// Gives the same moment twice, as raw seconds and split into fields; both must come from the one
// clock value.
std::vector<uint8_t> Population::ClockRecord() const {
    std::vector<uint8_t> r(QX_CLOCK_SIZE, 0);
    const Civil c = ToCivil(ctrl.clockSeconds);
    Put32(r, QX_CLOCK_OFF_SECONDS, ctrl.clockSeconds);
    Put8(r, QX_CLOCK_OFF_SECOND, static_cast<uint8_t>(c.second));
    Put8(r, QX_CLOCK_OFF_MINUTE, static_cast<uint8_t>(c.minute));
    Put8(r, QX_CLOCK_OFF_HOUR, static_cast<uint8_t>(c.hour));
    Put8(r, QX_CLOCK_OFF_DAY, static_cast<uint8_t>(c.day));
    Put8(r, QX_CLOCK_OFF_MONTH, static_cast<uint8_t>(c.month));
    Put8(r, QX_CLOCK_OFF_WEEKDAY, static_cast<uint8_t>(c.weekday));
    Put16(r, QX_CLOCK_OFF_YEAR, static_cast<uint16_t>(c.year));
    Put32(r, QX_CLOCK_OFF_UPTIME, ctrl.uptimeSeconds);
    return r;
}

std::vector<uint8_t> Population::BatteryCapacity() const {
    std::vector<uint8_t> r(QX_BBU_CAP_SIZE, 0);
    const Battery& b = battery;
    // Without a design figure the present full capacity stands in for it. If that is 0 too, the
    // absolute percentage below is 0 instead of a division by zero.
    const uint16_t design = b.designMah ? b.designMah : b.capacityMah;
    Put8(r, QX_BBU_CAP_OFF_RELATIVE_PCT, b.chargePercent);
    Put8(r, QX_BBU_CAP_OFF_ABSOLUTE_PCT,
         static_cast<uint8_t>(design ? std::min<uint32_t>(100, b.remainingMah * 100u / design) : 0));
    Put16(r, QX_BBU_CAP_OFF_REMAINING, b.remainingMah);
    Put16(r, QX_BBU_CAP_OFF_FULL, b.capacityMah);
    Put16(r, QX_BBU_CAP_OFF_DESIGN, design);
    // 0xFFFF means that the time does not apply: a battery at rest reports it for both, a charging
    // or draining one for the other direction.
    uint32_t toEmpty = 0xFFFF, toFull = 0xFFFF;
    // Minutes at the present current: 900 mAh at -300 mA last 180 minutes.
    if (b.currentMa < 0) toEmpty = b.remainingMah * 60u / static_cast<uint32_t>(-b.currentMa);
    // The comparison keeps the difference from wrapping when more charge remains than the full
    // capacity. With 1000 mAh full, 900 left and 200 mA flowing in, 30 minutes are needed.
    if (b.currentMa > 0)
        toFull = (b.capacityMah > b.remainingMah ? b.capacityMah - b.remainingMah : 0) * 60u /
                 static_cast<uint32_t>(b.currentMa);
    // Very small currents give times beyond 16 bits, which are capped rather than cut off.
    Put16(r, QX_BBU_CAP_OFF_TO_EMPTY, static_cast<uint16_t>(std::min<uint32_t>(toEmpty, 0xFFFF)));
    Put16(r, QX_BBU_CAP_OFF_TO_FULL, static_cast<uint16_t>(std::min<uint32_t>(toFull, 0xFFFF)));
    Put16(r, QX_BBU_CAP_OFF_CYCLES, b.cycleCount);
    return r;
}

std::vector<uint8_t> Population::BatteryDesign(uint8_t variant) const {
    // Only variant 1 gets the longer buffer, so the fields at the QX_BBU_LRN offsets may be
    // written for that variant alone.
    std::vector<uint8_t> r(variant == 1 ? QX_BBU_DESIGN_EXT_SIZE : QX_BBU_DESIGN_SIZE, 0);
    const Battery& b = battery;
    // A lithium-ion pack is 3.7 V nominal, a capacitor module 9 V.
    const uint16_t volts = b.type == 1 ? 3700 : b.type == 2 ? 9000 : b.voltageMv;
    Put16(r, QX_BBU_DSN_OFF_CAPACITY, b.designMah ? b.designMah : b.capacityMah);
    Put16(r, QX_BBU_DSN_OFF_VOLTAGE, volts);
    Put8(r, QX_BBU_DSN_OFF_TYPE, b.type);
    Put8(r, QX_BBU_DSN_OFF_VARIANT, variant);
    Put16(r, QX_BBU_DSN_OFF_DATE, kBatteryMadeOn);
    PutPadded(r, QX_BBU_DSN_OFF_NAME, QX_BBU_DSN_LEN_NAME, b.name);
    PutPadded(r, QX_BBU_DSN_OFF_SERIAL, QX_BBU_DSN_LEN_SERIAL, b.serial);
    PutPadded(r, QX_BBU_DSN_OFF_CHEMISTRY, QX_BBU_DSN_LEN_CHEMISTRY,
             b.type == 1 ? "LION" : b.type == 2 ? "SUPERCAP" : "");
    if (variant == 1) {
        constexpr uint32_t kDay = 86400;
        // Seven days ahead here and 23 days back below add up to the 30-day period.
        Put32(r, QX_BBU_LRN_OFF_NEXT, ctrl.clockSeconds + 7 * kDay);
        Put16(r, QX_BBU_LRN_OFF_PERIOD_DAYS, 30);
        Put8(r, QX_BBU_LRN_OFF_AUTO, 1);
        Put8(r, QX_BBU_LRN_OFF_STATE, 0);
        Put32(r, QX_BBU_LRN_OFF_LAST, ctrl.clockSeconds - 23 * kDay);
    }
    return r;
}

std::vector<uint8_t> Population::DriveErrors(const Drive& d) const {
    std::vector<uint8_t> r(QX_PD_ERR_SIZE, 0);
    Put16(r, QX_PD_ERR_OFF_DEVICE_ID, d.deviceId);
    Put16(r, QX_PD_ERR_OFF_SEQ_NUM, d.seqNum);
    Put32(r, QX_PD_ERR_OFF_MEDIA, d.mediaErrors);
    Put32(r, QX_PD_ERR_OFF_OTHER, d.otherErrors);
    Put32(r, QX_PD_ERR_OFF_PREDICTIVE, d.predictiveFailures);
    Put16(r, QX_PD_ERR_OFF_TEMPERATURE, d.temperature);
    // One predicted failure is enough to raise the alert; media and other errors do not.
    Put8(r, QX_PD_ERR_OFF_ALERT, d.predictiveFailures ? 1 : 0);
    return r;
}

std::vector<uint8_t> Population::VolumeProgress(const Volume& v) const {
    std::vector<uint8_t> r(QX_LD_PRG_SIZE, 0);
    // Byte 0 holds state bits only: the target id there would read as
    // "initialising" for every id with bit 2 set.
    const bool initialising = (v.activity >> QX_LD_ACT_INIT_BIT) & 1;
    Put8(r, QX_LD_PRG_OFF_FLAGS, initialising ? uint8_t(1u << QX_LD_PRG_FLAGS_INIT_BIT) : uint8_t(0));
    Put8(r, QX_LD_PRG_OFF_TARGET_ID, v.targetId);
    Put16(r, QX_LD_PRG_OFF_SEQ_NUM, v.seqNum);
    // Bit n of this word decides slot n of the table below. An activity of 5 puts the progress in
    // slots 0 and 2 and 0xFFFF, for not running, in the rest.
    Put32(r, QX_LD_PRG_OFF_ACTIVITY, v.activity);
    // The model keeps one progress figure: every running operation reports it.
    for (unsigned op = 0; op < QX_LD_PRG_OPS; ++op)
        Put16(r, QX_LD_PRG_OFF_PROGRESS + 2 * op, (v.activity >> op) & 1 ? v.progress : 0xFFFF);
    return r;
}

// Keeps the order of `drives`, so the foreign records agree on it. The pointers go stale when
// `drives` changes.
std::vector<const Drive*> Population::ForeignDrives() const {
    std::vector<const Drive*> out;
    for (const auto& d : drives)
        if (d.foreign) out.push_back(&d);
    return out;
}

// All foreign drives together are reported as one configuration with index 0. Without any, the
// record is all zero and its count is 0.
std::vector<uint8_t> Population::ForeignSummary() const {
    std::vector<uint8_t> r(QX_FOREIGN_SUM_SIZE, 0);
    const auto foreign = ForeignDrives();
    if (foreign.empty()) return r;
    Put32(r, QX_FOREIGN_SUM_OFF_COUNT, 1);
    const size_t e = QX_FOREIGN_SUM_OFF_ENTRIES;
    Put8(r, e + QX_FOREIGN_E_OFF_INDEX, 0);
    // The field has 8 bits, so more than 255 drives are reported as 255 instead of wrapping.
    Put8(r, e + QX_FOREIGN_E_OFF_DRIVES, static_cast<uint8_t>(std::min<size_t>(foreign.size(), 255)));
    Put32(r, e + QX_FOREIGN_E_OFF_ID, kForeignConfigId);
    // Every slot is written, and unused ones hold 0xFFFF because 0 could be a device id. Drives
    // beyond the table are counted above but not listed.
    for (size_t i = 0; i < QX_FOREIGN_E_DEVICE_IDS_MAX; ++i)
        Put16(r, e + QX_FOREIGN_E_OFF_DEVICE_IDS + 2 * i, i < foreign.size() ? foreign[i]->deviceId : 0xFFFF);
    return r;
}

// The array the foreign drives form, as a configuration record of its own;
// the volumes on it are not described until it is imported.
std::vector<uint8_t> Population::ForeignConfig(size_t index) const {
    const auto foreign = ForeignDrives();
    // An empty result tells the caller that there is no such configuration; 0 is the only valid
    // index.
    if (index != 0 || foreign.empty()) return {};
    const size_t size = QX_CFG_HEADER_SIZE + QX_CFG_ARRAY_SIZE;
    std::vector<uint8_t> r(size, 0);
    Put32(r, QX_CFG_OFF_SIZE, static_cast<uint32_t>(size));
    Put16(r, QX_CFG_OFF_ARRAY_COUNT, 1);
    Put16(r, QX_CFG_OFF_ARRAY_REC_SIZE, QX_CFG_ARRAY_SIZE);
    // The record sizes are filled in although the volume and spare counts stay 0.
    Put16(r, QX_CFG_OFF_LD_REC_SIZE, QX_CFG_LD_SIZE);
    Put16(r, QX_CFG_OFF_SPARE_REC_SIZE, QX_CFG_SPARE_SIZE);
    const size_t a = QX_CFG_HEADER_SIZE;
    const size_t n = std::min<size_t>(foreign.size(), QX_ARRAY_MEMBERS_MAX);
    // At least one drive is present at this point, so the loop always replaces this starting
    // value.
    uint64_t smallest = UINT64_MAX;
    for (size_t i = 0; i < n; ++i) {
        const size_t m = a + QX_ARRAY_OFF_MEMBERS + i * QX_ARRAY_MEMBER_SIZE;
        Put16(r, m + QX_MEMBER_OFF_DEVICE_ID, foreign[i]->deviceId);
        Put16(r, m + QX_MEMBER_OFF_SEQ_NUM, foreign[i]->seqNum);
        Put16(r, m + QX_MEMBER_OFF_STATE, foreign[i]->state);
        smallest = std::min(smallest, foreign[i]->CoercedSize());
    }
    Put64(r, a + QX_ARRAY_OFF_DRIVE_SIZE, smallest);
    Put8(r, a + QX_ARRAY_OFF_DRIVE_COUNT, static_cast<uint8_t>(n));
    Put16(r, a + QX_ARRAY_OFF_REF, 0);
    return r;
}

std::vector<uint8_t> Population::ForeignDriveList(size_t index) const {
    const auto foreign = ForeignDrives();
    if (index != 0 || foreign.empty()) return {};
    // Sized for all foreign drives, so this list is complete even where the summary and the array
    // record are cut short.
    const size_t size = QX_FOREIGN_PD_OFF_ENTRIES + foreign.size() * QX_FOREIGN_PD_ENTRY_SIZE;
    std::vector<uint8_t> r(size, 0);
    Put32(r, QX_FOREIGN_PD_OFF_SIZE, static_cast<uint32_t>(size));
    Put32(r, QX_FOREIGN_PD_OFF_COUNT, static_cast<uint32_t>(foreign.size()));
    // The same id as in ForeignSummary, so that a reader can match the two records.
    Put32(r, QX_FOREIGN_PD_OFF_ID, kForeignConfigId);
    for (size_t i = 0; i < foreign.size(); ++i) {
        const size_t e = QX_FOREIGN_PD_OFF_ENTRIES + i * QX_FOREIGN_PD_ENTRY_SIZE;
        Put16(r, e + QX_FOREIGN_PD_E_OFF_DEVICE_ID, foreign[i]->deviceId);
        Put16(r, e + QX_FOREIGN_PD_E_OFF_SEQ_NUM, foreign[i]->seqNum);
        Put16(r, e + QX_FOREIGN_PD_E_OFF_STATE, foreign[i]->state);
        Put8(r, e + QX_FOREIGN_PD_E_OFF_SLOT, foreign[i]->slot);
    }
    return r;
}

}  // namespace qx::sim

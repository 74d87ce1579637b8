// Enclosures: lookups, the extended enclosure list and the defaults of their
// SES elements.
#include <algorithm>

#include "qxsim/model.h"
#include "qxsim/wire.h"

namespace qx::sim {

Enclosure* Population::FindEnclosure(uint16_t id) {
    for (auto& e : enclosures)
        if (e.deviceId == id) return &e;
    return nullptr;
}

bool Enclosure::PoweredOff() const {
    if (powerSupplies == 0) return false;
    for (uint8_t k = 0; k < powerSupplies; ++k)
        if (std::find(ses.psOff.begin(), ses.psOff.end(), k) == ses.psOff.end()) return false;
    return true;
}

SesThresholds SesDefaultThresholds(uint8_t type) {
    switch (type) {
        case kSesTemperature: return {80, 70, 30, 25};  // wire form, degrees C + 20: 60, 50, 10, 5
        case kSesVoltage: return {20, 10, 10, 20};     // 0.5 % steps around the nominal value
        case kSesCurrent: return {40, 20, 0, 0};
        default: return {};
    }
}

int16_t SesDefaultReading(uint8_t type) {
    switch (type) {
        case kSesTemperature: return 30;   // degrees C
        case kSesVoltage: return 1200;     // 10 mV: 12.00 V
        case kSesCurrent: return 150;      // 10 mA: 1.50 A
        default: return 0;
    }
}

std::vector<uint8_t> Population::EnclosureListExt() const {
    std::vector<uint8_t> r(QX_ENCL_LIST_EXT_SIZE, 0);
    const size_t n = std::min<size_t>(enclosures.size(), QX_ENCL_LIST_MAX);
    Put32(r, QX_ENCL_LIST_EXT_OFF_COUNT, static_cast<uint32_t>(n));
    Put32(r, QX_ENCL_LIST_EXT_OFF_ENTRY_SIZE, QX_ENCL_LIST_EXT_ENTRY_SIZE);
    for (size_t i = 0; i < n; ++i) {
        const Enclosure& x = enclosures[i];
        const size_t e = QX_ENCL_LIST_EXT_OFF_ENTRIES + i * QX_ENCL_LIST_EXT_ENTRY_SIZE;
        Put16(r, e + QX_ENCLX_E_OFF_DEVICE_ID, x.deviceId);
        Put8(r, e + QX_ENCLX_E_OFF_INDEX, static_cast<uint8_t>(i));
        Put8(r, e + QX_ENCLX_E_OFF_FLAGS,
             static_cast<uint8_t>((x.PoweredOff() ? 1 : 0) | (x.ses.arraySlots ? 2 : 0)));
        Put8(r, e + QX_ENCLX_E_OFF_PS_COUNT, x.powerSupplies);
        Put8(r, e + QX_ENCLX_E_OFF_FAN_COUNT, x.fans);
        Put8(r, e + QX_ENCLX_E_OFF_TEMP_COUNT, x.tempSensors);
        Put8(r, e + QX_ENCLX_E_OFF_ALARM_COUNT, x.alarms);
        Put8(r, e + QX_ENCLX_E_OFF_ESM_COUNT, x.esms);
        Put8(r, e + QX_ENCLX_E_OFF_SLOT_COUNT, x.slots);
        Put8(r, e + QX_ENCLX_E_OFF_VOLT_COUNT, x.ses.voltageSensors);
        Put8(r, e + QX_ENCLX_E_OFF_CURR_COUNT, x.ses.currentSensors);
        Put8(r, e + QX_ENCLX_E_OFF_SUBENCL_COUNT, static_cast<uint8_t>(std::min<size_t>(x.ses.secondaries.size(), 255)));
        Put32(r, e + QX_ENCLX_E_OFF_GENERATION, x.ses.generation);
        Put64(r, e + QX_ENCLX_E_OFF_SAS_ADDR, x.sasAddress);
        PutPadded(r, e + QX_ENCLX_E_OFF_VENDOR, QX_ENCL_LEN_VENDOR, x.vendor);
        PutPadded(r, e + QX_ENCLX_E_OFF_PRODUCT, QX_ENCL_LEN_PRODUCT, x.product);
        PutPadded(r, e + QX_ENCLX_E_OFF_REVISION, QX_ENCL_LEN_REVISION, x.revision);
    }
    return r;
}

}  // namespace qx::sim

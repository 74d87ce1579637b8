// A controller with one of every kind of device behind it, built in code:
// SAS drives, a SATA and an NVMe drive, an enclosure device, a volume, two
// expanders cabled in a loop, and two-wire devices.
#pragma once

#include "sim_test_util.h"

namespace simtest {

inline constexpr uint64_t kCtrlSas = 0x500A0B2C3D4E5000ull;
inline constexpr uint64_t kExp0 = 0x500A0B2C3D4E5F3Full;
inline constexpr uint64_t kExp1 = 0x500A0B2C3D4E6F3Full;
inline constexpr uint64_t kEnclSas = 0x500A0B2C3D4E5F7Eull;
// A SATA drive has no SAS address of its own; the expander supplies one for the phy it hangs on.
inline constexpr uint64_t kSataSas = 0x500A0B2C3D4E5F07ull;

// Enclosures, drives and volumes are appended to p, while the expanders, links and two-wire
// devices replace what was there. Start from a population without drives, because drives[0] is
// later taken to be drive 8.
inline void PopulateDevices(qx::sim::Population& p) {
    using namespace qx::sim;
    p.ctrl.sasAddress = kCtrlSas;
    Enclosure e;
    e.deviceId = 252;
    e.vendor = "QXSIM";
    e.product = "BP8 Backplane";
    e.revision = "0210";
    e.sasAddress = kEnclSas;
    p.enclosures.push_back(e);
    // Each drive starts online. One that is in no volume has its state changed through
    // drives.back() straight after its call, so nothing may be pushed in between.
    auto drive = [&](uint16_t id, uint8_t intf, std::string product, std::string serial, uint64_t sas0, uint64_t sas1,
                     uint64_t blocks, uint16_t block) {
        Drive d;
        d.deviceId = id;
        d.interface = intf;
        d.state = QX_PD_STATE_ONLINE;
        d.vendor = "QXSIM";
        d.product = std::move(product);
        d.revision = "Q204";
        d.serial = std::move(serial);
        d.sasAddress[0] = sas0;
        d.sasAddress[1] = sas1;
        d.rawSize = blocks;
        d.blockSize = block;
        p.drives.push_back(d);
    };
    drive(8, QX_PD_INTF_SAS, "QXS1200HDD10K", "WFK0A1B2", 0x5000C50011223301ull, 0x5000C50011223302ull, 2344225968ull, 512);
    drive(9, QX_PD_INTF_SAS, "QXS1200HDD10K", "WFK0A1B3", 0x5000C50011223305ull, 0x5000C50011223306ull, 2344225968ull, 512);
    // One port only, so the second address is 0; the SAS drives have two.
    drive(15, QX_PD_INTF_SATA, "QXE960SSD", "S3EWNX0K", kSataSas, 0, 1875385008ull, 512);
    p.drives.back().state = QX_PD_STATE_UNCONFIGURED_GOOD;
    p.drives.back().mediaType = 1;
    p.drives.back().wwn = 0x5002538E40A1B2C3ull;
    // Sizes count the drive's own blocks: 937684566 blocks of 4096 bytes are about 3.84 TB, while
    // 2344225968 blocks of 512 bytes are only about 1.2 TB.
    drive(20, QX_PD_INTF_NVME, "QXN3840NVME", "NV00A1B2C3", 0, 0, 937684566ull, 4096);
    p.drives.back().state = QX_PD_STATE_UNCONFIGURED_GOOD;
    p.drives.back().revision = "N1.0";
    p.drives.back().wwn = 0x00A5E70000001234ull;
    p.drives[0].wwn = 0x5000C50011223300ull;
    Volume v;
    v.targetId = 0;
    v.raidLevel = 1;
    v.name = "System";
    // Members are named by device id, not by their position in the drive list.
    v.drives = {8, 9};
    p.volumes.push_back(v);
    p.Place();

    Expander x0;
    x0.sasAddress = kExp0;
    x0.phys = 12;
    // Phy 10 still counts among the 12, so the numbers run to 11; no link below may use it.
    x0.vacantPhys = {10};
    x0.product = "QXE12 Expander";
    x0.revision = "0105";
    // Copied to keep the product and revision. The vacant list has to be emptied again, since phy
    // 10 does not exist on an expander of 8.
    Expander x1 = x0;
    x1.sasAddress = kExp1;
    x1.phys = 8;
    x1.vacantPhys = {};
    p.fabric.expanders = {x0, x1};
    using K = FabricEnd::Kind;
    // The members of an end are its kind, address, device id and phy: expanders are named by
    // address, drives and the enclosure by id.
    auto exp = [](uint64_t a, uint8_t phy) { return FabricEnd{K::Expander, a, 0, phy}; };
    // Each link is two ends and a rate. Drives 8 and 9 are cabled by their first port only, and
    // the NVMe drive 20 has no cable here.
    p.fabric.links = {
        {FabricEnd{K::Controller, 0, 0, 0}, exp(kExp0, 0), kLinkRate12G},
        {exp(kExp0, 4), FabricEnd{K::Drive, 0, 8, 0}, kLinkRate12G},
        {exp(kExp0, 5), FabricEnd{K::Drive, 0, 9, 0}, kLinkRate12G},
        {exp(kExp0, 6), FabricEnd{K::Drive, 0, 15, 0}, kLinkRate6G},
        {exp(kExp0, 11), FabricEnd{K::Enclosure, 0, 252, 0}, kLinkRate12G},
        {exp(kExp0, 8), exp(kExp1, 0), kLinkRate12G},
        {exp(kExp1, 1), exp(kExp0, 9), kLinkRate12G},  // closes a loop
    };

    TwoWireDevice eeprom;
    eeprom.index = 0;
    // Bytes 0 to 7 become 0x10 to 0x17, so a value read back tells its own offset.
    for (size_t i = 0; i < 8; ++i) eeprom.memory[i] = uint8_t(0x10 + i);
    TwoWireDevice sensor;
    sensor.index = 2;
    sensor.kind = TwoWireDevice::Kind::TemperatureSensor;
    // Counted in half degrees: 83 halves.
    sensor.temperatureHalfC = 2 * 41 + 1;  // 41.5 degrees
    TwoWireDevice mute;
    mute.index = 3;
    // A device that is present at its index but does not answer.
    mute.answers = false;
    p.twoWire = {eeprom, sensor, mute};
}

class SimDevicesFixture : public SimPortFixture {
protected:
    // The model is filled before the port is opened, so the handle h meets a controller that
    // already has its devices.
    void SetUp() override {
        SimPortFixture::SetUp();
        auto& c = sys->AddHardwareRaid(0);
        c.Firmware().SetFirmwareVersion("7.38.0-0031");
        PopulateDevices(c.Firmware().Model());
        h = OpenPort(0);
        ASSERT_NE(h, nullptr);
    }
    // Sends a SCSI command; data in *out (the data area), status returned.
    std::vector<uint8_t> Scsi(uint8_t command, uint8_t target, std::vector<uint8_t> cdb, uint32_t len = 255,
                              uint8_t lun = 0) {
        // The whole frame comes back, header included, and callers pick status and data out of it.
        // A failed Send marks the test but still returns the frame.
        auto b = BuildScsi({.command = command, .target = target, .lun = lun, .cdb = std::move(cdb), .dataLength = len});
        EXPECT_TRUE(Send(h, b));
        return b;
    }
};

// A range beyond the buffer fails the test and gives an empty vector, so the caller's comparison
// goes on without reading past the end.
inline std::vector<uint8_t> Bytes(const std::vector<uint8_t>& b, size_t at, size_t n) {
    if (at + n > b.size()) {
        ADD_FAILURE() << "bytes " << at << "+" << n << " beyond " << b.size();
        return {};
    }
    return {b.begin() + at, b.begin() + at + n};
}
inline uint64_t Be64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = v << 8 | b.at(at + i);
    return v;
}
// The casts come before the shifts so that a top byte of 0x80 or more is not shifted into the sign
// bit of an int.
inline uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b.at(at)) << 24 | uint32_t(b.at(at + 1)) << 16 | uint32_t(b.at(at + 2)) << 8 | b.at(at + 3);
}
// Padding is kept, so an expected string must include the field's trailing spaces.
inline std::string Ascii(const std::vector<uint8_t>& b, size_t at, size_t n) {
    auto v = Bytes(b, at, n);
    return {v.begin(), v.end()};
}

}  // namespace simtest

// A controller with enclosures behind it, built in code, and the enclosure
// commands as packets. Pages are read and written back at the byte offsets of
// the SES standard, never through the library's own structures.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "qxsim/model.h"
#include "support/library_fixture.h"

namespace encltest {

using qx::sim::Enclosure;
using qx::sim::Population;

inline constexpr uint16_t kEncl = 40;       // the main enclosure
inline constexpr uint16_t kEnclBare = 41;   // no power supplies, sensors only

// SES element types.
inline constexpr uint8_t kSlot = 1, kPs = 2, kFan = 3, kTemp = 4, kAlarm = 6, kEsc = 7, kVolt = 18, kCurr = 19,
                         kArraySlot = 23;

// Builds a raw SES page: an 8-byte header with `code` and `generation`, then
// `body`; the length field covers the body unless `length` is given.
inline std::vector<uint8_t> RawPage(uint8_t code, uint32_t generation, std::vector<uint8_t> body,
                                    int length = -1, uint8_t byte1 = 0) {
    std::vector<uint8_t> p = {code, byte1, 0, 0, uint8_t(generation >> 24), uint8_t(generation >> 16),
                              uint8_t(generation >> 8), uint8_t(generation)};
    p.insert(p.end(), body.begin(), body.end());
    const size_t n = length < 0 ? p.size() - 4 : size_t(length);
    p[2] = uint8_t(n >> 8);
    p[3] = uint8_t(n);
    return p;
}
// An enclosure descriptor of `len` bytes after its 4-byte head.
inline std::vector<uint8_t> Descriptor(uint8_t subId, uint8_t headers, uint8_t len = 36) {
    std::vector<uint8_t> d = {0x11, subId, headers, len};
    d.resize(4 + len, ' ');
    return d;
}
// Page 1 from descriptors and type headers {type, count, subenclosure} (texts "").
struct Hdr {
    uint8_t type, count, sub = 0, textLen = 0;
};
inline std::vector<uint8_t> ConfigPage(uint32_t gen, const std::vector<std::vector<uint8_t>>& descriptors,
                                       const std::vector<Hdr>& headers, const std::string& texts = "") {
    std::vector<uint8_t> body;
    for (const auto& d : descriptors) body.insert(body.end(), d.begin(), d.end());
    for (const Hdr& h : headers) body.insert(body.end(), {h.type, h.count, h.sub, h.textLen});
    body.insert(body.end(), texts.begin(), texts.end());
    return RawPage(1, gen, body, -1, uint8_t(descriptors.size() - 1));
}
// Page 2 or 5 whose element k (over all overall and individual elements in
// order) is elements[k].
inline std::vector<uint8_t> ElementPage(uint8_t code, uint32_t gen, const std::vector<std::vector<uint8_t>>& elements) {
    std::vector<uint8_t> body;
    for (const auto& e : elements) body.insert(body.end(), e.begin(), e.end());
    return RawPage(code, gen, body);
}

inline uint32_t Le32(const uint8_t* b) { return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24; }
inline uint16_t Le16(const uint8_t* b) { return uint16_t(b[0] | b[1] << 8); }

class EnclosureTest : public qxtest::LibraryTest {
protected:
    void SetUp() override {
        qxtest::LibraryTest::SetUp();
        Population& p = sim_->AddHardwareRaid(0).Firmware().Model();
        Enclosure e;
        e.deviceId = kEncl;
        e.vendor = "QXSIM";
        e.product = "BP12 Backplane";
        e.revision = "0210";
        e.sasAddress = 0x500A0B2C3D4E5F7Eull;
        e.slots = 12;
        e.powerSupplies = 2;
        e.fans = 3;
        e.tempSensors = 2;
        e.alarms = 1;
        e.esms = 1;
        e.ses.voltageSensors = 2;
        e.ses.currentSensors = 1;
        p.enclosures.push_back(e);
        Enclosure b;
        b.deviceId = kEnclBare;
        b.vendor = "QXSIM";
        b.product = "Sensor Shelf";
        b.revision = "0100";
        b.slots = 4;
        b.powerSupplies = 0;
        b.fans = 1;
        b.tempSensors = 1;
        b.alarms = 0;
        b.esms = 1;
        p.enclosures.push_back(b);
        Customise(p);
        ASSERT_EQ(Init(0, 1), 0u);
        ASSERT_EQ(list_.count, 1u);
        ctrl_ = list_.ctrlId[0];
    }
    virtual void Customise(Population&) {}

    qx::sim::Controller& Ctrl() { return *sim_->At(0); }
    void EditEncl(uint16_t id, const std::function<void(Enclosure&)>& f) {
        Ctrl().Edit([&](qx::sim::FirmwareState& fw) {
            for (auto& e : fw.Model().enclosures)
                if (e.deviceId == id) f(e);
        });
    }
    Enclosure Encl(uint16_t id) {
        Enclosure out;
        Ctrl().Edit([&](qx::sim::FirmwareState& fw) {
            for (auto& e : fw.Model().enclosures)
                if (e.deviceId == id) out = e;
        });
        return out;
    }
    void SetRaw(uint16_t id, uint8_t code, std::vector<uint8_t> bytes, int uses = -1) {
        EditEncl(id, [&](Enclosure& e) { e.ses.rawPages[code] = {bytes, uses}; });
    }

    // Enclosure command `cmd` for `encl`, element type at 16, index at 17.
    uint32_t Encl(uint8_t cmd, uint16_t encl, std::vector<uint8_t>& data, uint8_t type = 0, uint8_t index = 0,
                  uint32_t* dataSizeOut = nullptr) {
        QX_CMD_PACKET p = qxtest::Packet(QX_ENCL_CMD_TYPE, cmd, ctrl_, data.empty() ? nullptr : data.data(),
                                         uint32_t(data.size()));
        uint8_t* raw = reinterpret_cast<uint8_t*>(&p);
        raw[8] = uint8_t(encl);
        raw[9] = uint8_t(encl >> 8);
        raw[16] = type;
        raw[17] = index;
        const uint32_t rv = ProcessLibCommand(&p);
        if (dataSizeOut) *dataSizeOut = p.dataSize;
        return rv;
    }

    // A diagnostic page through pass-through command 0, as any caller reads it.
    std::vector<uint8_t> ReadPage(uint16_t encl, uint8_t code) {
        std::vector<uint8_t> rec(64 + 2048, 0);
        rec[0] = uint8_t(encl);
        rec[2] = 1;
        rec[4] = 2;
        rec[11] = 6;
        const uint8_t cdb[6] = {0x1C, 1, code, 0x08, 0x00, 0};
        std::copy(cdb, cdb + 6, rec.begin() + 12);
        rec[60] = 0x00;
        rec[61] = 0x08;  // 2048
        QX_CMD_PACKET p = qxtest::Packet(QX_PASSTHRU_CMD_TYPE, QX_PT_SCSI, ctrl_, rec.data(), uint32_t(rec.size()));
        EXPECT_EQ(ProcessLibCommand(&p), 0u);
        EXPECT_EQ(rec[10], 0) << "SCSI status";
        const uint32_t n = qxtest::Le32(rec, 60);
        return {rec.begin() + 64, rec.begin() + 64 + std::min<uint32_t>(n, 2048)};
    }

    // SCSI frames sent so far: (CDB, data area as sent).
    struct Cdb {
        std::vector<uint8_t> cdb, data, frame;
    };
    std::vector<Cdb> ScsiFrames() const {
        std::vector<Cdb> out;
        for (const auto& f : sim_->Frames()) {
            if (f.buffer.size() < 188 || f.frameCommand != 4) continue;
            Cdb c;
            c.frame.assign(f.buffer.begin() + 28, f.buffer.begin() + 188);
            c.cdb.assign(f.buffer.begin() + 28 + 32, f.buffer.begin() + 28 + 32 + f.buffer[28 + 6]);
            c.data.assign(f.buffer.begin() + 188, f.buffer.end());
            out.push_back(c);
        }
        return out;
    }
    std::vector<Cdb> Sent(uint8_t op) const {
        std::vector<Cdb> out;
        for (auto& c : ScsiFrames())
            if (!c.cdb.empty() && c.cdb[0] == op) out.push_back(c);
        return out;
    }

    uint32_t ctrl_ = 0;
};

}  // namespace encltest

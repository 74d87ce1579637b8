// Devices on the controller's two-wire bus, reached through the toolbox
// frame. One action is served, 0x00: write the transmit bytes to the device,
// then read the receive bytes from it (either may be empty). An EEPROM takes
// its first transmitted byte as the address, stores the rest from there and
// reads on from where the address pointer stands; a temperature sensor
// accepts the register number 0 and reads back its temperature in two bytes.
#include <vector>

#include "devices.h"

namespace qx::sim {

namespace {

// Toolbox area, offsets from its start (buffer byte 188).
constexpr size_t kAreaSize = 292;
constexpr size_t kMessage = 36;
constexpr size_t kReply = 164;
constexpr size_t kReplySize = 28;

constexpr uint8_t kFunctionTwoWire = 0x03;
constexpr uint8_t kActionTransfer = 0x00;

// Reply words.
constexpr uint16_t kIocSuccess = 0x0000;
constexpr uint16_t kIocInvalidFunction = 0x0001;
constexpr uint8_t kTwoWireOk = 0x00;
constexpr uint8_t kTwoWireNoAck = 0x01;    // nothing acknowledged the device address
constexpr uint8_t kTwoWireDataNack = 0x02;  // the device refused a byte written to it

struct Moved {
    uint8_t status = kTwoWireOk;
    size_t tx = 0, rx = 0;
};

Moved Transfer(TwoWireDevice& dev, std::span<const uint8_t> tx, std::span<uint8_t> rx) {
    Moved m;
    if (dev.kind == TwoWireDevice::Kind::Eeprom) {
        dev.memory.resize(TwoWireDevice::kEepromSize, 0xFF);  // the u8 pointer then always lands inside
        if (!tx.empty()) dev.pointer = tx[0];
        for (size_t i = 1; i < tx.size(); ++i) dev.memory[dev.pointer++] = tx[i];  // u8 pointer wraps at 256
        m.tx = tx.size();
        for (auto& b : rx) b = dev.memory[dev.pointer++];
        m.rx = rx.size();
        return m;
    }
    // Read-only sensor: register 0 only, no data bytes after it.
    if (!tx.empty()) {
        if (tx[0] != 0) return {kTwoWireDataNack, 0, 0};
        if (tx.size() > 1) return {kTwoWireDataNack, 1, 0};
        m.tx = 1;
    }
    const uint8_t reading[2] = {static_cast<uint8_t>(dev.temperatureHalfC >> 1),
                                static_cast<uint8_t>((dev.temperatureHalfC & 1) << 7)};
    for (size_t i = 0; i < rx.size(); ++i) rx[i] = reading[i & 1];
    m.rx = rx.size();
    return m;
}

uint8_t Serve(FrameCall& call) {
    const std::span<uint8_t> area = call.Area(0);
    if (area.size() < kAreaSize || area[0] != 0x80 || area[1] != 0x80) return kStatusInvalidParameter;
    const std::span<const uint8_t> msg = area.subspan(kMessage, 64);
    const uint16_t txLen = Get16(msg, 24), rxLen = Get16(msg, 26);
    std::span<uint8_t> tx, rx;
    if (txLen && rxLen) {
        tx = call.Area(1);
        rx = call.Area(2);
    } else if (txLen) {
        tx = call.Area(1);
    } else if (rxLen) {
        rx = call.Area(1);
    }
    if (tx.size() < txLen || rx.size() < rxLen) return kStatusInvalidParameter;
    tx = tx.first(txLen);
    rx = rx.first(rxLen);

    const std::span<uint8_t> reply = area.subspan(kReply, kReplySize);
    std::fill(reply.begin(), reply.end(), 0);
    reply[0] = kFunctionTwoWire;
    reply[2] = kReplySize / 4;
    Moved m;
    if (msg[0] != kFunctionTwoWire || msg[21] != kActionTransfer) {
        Put16(reply, 14, kIocInvalidFunction);
    } else if (TwoWireDevice* dev = call.fw.Model().FindTwoWire(msg[20]); !dev || !dev->answers) {
        m.status = kTwoWireNoAck;
    } else {
        m = Transfer(*dev, tx, rx);
        Put16(reply, 14, kIocSuccess);
    }
    reply[22] = m.status;
    Put16(reply, 24, static_cast<uint16_t>(m.tx));
    Put16(reply, 26, static_cast<uint16_t>(m.rx));
    call.SetReturned(static_cast<uint32_t>(m.tx + m.rx));
    return kStatusOk;
}

const FrameRegistration kToolbox{kFrameToolbox, Serve};

}  // namespace

}  // namespace qx::sim

// SATA drives reached through STP: the host-to-device register FIS of the
// frame is executed and answered with a device-to-host register FIS in the
// FIS response area. IDENTIFY DEVICE returns its 512 bytes in the data area;
// any other command is aborted (status ERR, error ABRT).
#include <utility>
#include <vector>

#include "devices.h"

namespace qx::sim {

namespace {

constexpr uint8_t kFisRegH2D = 0x27;
constexpr uint8_t kFisRegD2H = 0x34;
constexpr size_t kFisD2HSize = 20;

constexpr uint8_t kCmdIdentify = 0xEC;

constexpr uint8_t kStatusDrdy = 0x40;
constexpr uint8_t kStatusDsc = 0x10;  // device seek complete, set by a ready drive
constexpr uint8_t kStatusErr = 0x01;
constexpr uint8_t kErrorAbrt = 0x04;

constexpr size_t kIdentifySize = 512;

void PutWord(std::vector<uint8_t>& b, size_t word, uint16_t v) { Put16(b, 2 * word, v); }

// ATA strings: two characters a word, the first in the high byte, padded
// with spaces.
void PutAtaString(std::vector<uint8_t>& b, size_t word, size_t words, std::string_view s) {
    for (size_t i = 0; i < 2 * words; ++i) {
        const uint8_t c = i < s.size() ? static_cast<uint8_t>(s[i]) : ' ';
        b[2 * word + (i ^ 1)] = c;
    }
}

std::vector<uint8_t> Identify(const Drive& d) {
    std::vector<uint8_t> id(kIdentifySize, 0);
    const uint64_t blocks = d.rawSize;
    PutWord(id, 0, 0x0040);    // fixed device
    PutWord(id, 1, 16383);
    PutWord(id, 3, 16);
    PutWord(id, 6, 63);
    PutAtaString(id, 10, 10, d.serial);
    PutAtaString(id, 23, 4, d.revision);
    PutAtaString(id, 27, 20, d.product);
    PutWord(id, 47, 0x8010);   // 16 sectors per DRQ block
    PutWord(id, 49, 0x0300);   // LBA and DMA
    PutWord(id, 53, 0x0006);   // words 64-70 and 88 valid
    PutWord(id, 60, static_cast<uint16_t>(blocks > 0x0FFFFFFF ? 0xFFFF : blocks));
    PutWord(id, 61, static_cast<uint16_t>(blocks > 0x0FFFFFFF ? 0x0FFF : blocks >> 16));
    PutWord(id, 75, 31);       // queue depth 32
    PutWord(id, 76, 0x0106);   // SATA 3.0 Gbit/s and 1.5 Gbit/s, NCQ
    PutWord(id, 80, 0x07F0);   // ATA/ATAPI-4 .. ACS-3
    PutWord(id, 82, 0x4000);
    PutWord(id, 83, 0x4400);   // 48-bit addresses supported
    PutWord(id, 84, 0x4000);
    PutWord(id, 85, 0x4000);
    PutWord(id, 86, 0x0400);   // 48-bit addresses enabled
    PutWord(id, 87, 0x4000);
    PutWord(id, 88, 0x007F);   // UDMA modes 0-6
    for (size_t i = 0; i < 4; ++i) PutWord(id, 100 + i, static_cast<uint16_t>(blocks >> (16 * i)));
    if (d.blockSize > 512) {
        PutWord(id, 106, 0x5000);  // logical sector longer than 256 words
        const uint32_t words = d.blockSize / 2u;
        PutWord(id, 117, static_cast<uint16_t>(words));
        PutWord(id, 118, static_cast<uint16_t>(words >> 16));
    } else {
        PutWord(id, 106, 0x4000);
    }
    if (const uint64_t w = d.Wwn()) {
        PutWord(id, 84, 0x4100);  // world wide name supported
        PutWord(id, 87, 0x4100);
        for (size_t i = 0; i < 4; ++i) PutWord(id, 108 + i, static_cast<uint16_t>(w >> (48 - 16 * i)));
    }
    PutWord(id, 217, d.mediaType == 1 ? 0x0001 : 7200);  // non-rotating, or the spindle speed
    // Integrity word: signature 0xA5, then the byte that makes all 512 bytes
    // sum to 0 modulo 256.
    id[510] = 0xA5;
    uint8_t sum = 0;
    for (size_t i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + id[i]);
    id[511] = static_cast<uint8_t>(-sum);
    return id;
}

std::vector<uint8_t> D2H(uint8_t status, uint8_t error) {
    std::vector<uint8_t> f(kFisD2HSize, 0);
    f[0] = kFisRegD2H;
    f[1] = 0x40;  // interrupt
    f[2] = status;
    f[3] = error;
    return f;
}

uint8_t Serve(FrameCall& call) {
    const Population& pop = std::as_const(call.fw).Model();
    const Drive* d = pop.FindDrive(call.frame[kStpTarget]);
    if (!d || !d->IsSata()) return kStatusNotFound;
    const std::span<const uint8_t> fis = call.frame.subspan(kStpFis, kStpFisSize);
    uint8_t status = kStatusDrdy | kStatusDsc, error = 0;
    uint32_t moved = 0;
    if (fis[0] == kFisRegH2D && (fis[1] & 0x80) && fis[2] == kCmdIdentify) {
        moved = call.FromDevice() ? CopyOut(call.Area(1), Identify(*d)) : 0;
    } else {
        status |= kStatusErr;
        error = kErrorAbrt;
    }
    CopyOut(call.Area(0), D2H(status, error));
    call.SetDeviceStatus(status);
    call.SetReturned(moved);
    return kStatusOk;
}

const FrameRegistration kStp{kFrameStp, Serve};

}  // namespace

}  // namespace qx::sim

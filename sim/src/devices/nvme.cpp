// NVMe drives reached through the encapsulation frame. The encapsulation
// area (first entry) carries the command; the completion queue entry comes
// back in its error response area, and the data in the second entry.
// Commands are taken from the admin set: Identify Controller and Identify
// Namespace are served, any other opcode completes with Invalid Command
// Opcode. The control word is the firmware's and is not examined.
#include "nvme.h"

#include <utility>
#include <vector>

#include "devices.h"

namespace qx::sim {

namespace nvme {

namespace {

// log2 of a block size (512 or 4096).
unsigned BlockShift(uint32_t blockSize) {
    unsigned s = 0;
    while (s < 31 && (1u << s) < blockSize) ++s;
    return s;
}

}  // namespace

std::vector<uint8_t> IdentifyController(const Drive& d) {
    std::vector<uint8_t> id(kIdentifySize, 0);
    Put16(id, 0, 0x1F2E);  // PCI vendor id of the simulated parts
    Put16(id, 2, 0x1F2E);
    PutSpaced(id, 4, 20, d.serial);
    PutSpaced(id, 24, 40, d.product);
    PutSpaced(id, 64, 8, d.revision);
    id[72] = 2;  // recommended arbitration burst
    for (size_t i = 0; i < 3; ++i) id[73 + i] = static_cast<uint8_t>(kCompanyId >> (8 * i));  // IEEE OUI, low byte first
    id[77] = 5;  // largest transfer: 32 pages
    Put16(id, 78, d.deviceId);
    Put32(id, 80, 0x00010400);  // version 1.4
    id[258] = 3;  // abort limit
    id[259] = 3;  // asynchronous event limit
    id[260] = 0x02;  // one firmware slot
    id[512] = 0x66;  // submission queue entries of 64 bytes
    id[513] = 0x44;  // completion queue entries of 16 bytes
    Put32(id, 516, 1);  // one namespace
    // Total capacity in bytes, a u128: blocks shifted by the block size's exponent.
    const unsigned shift = BlockShift(d.blockSize);
    Put64(id, 280, d.rawSize << shift);
    Put64(id, 288, shift ? d.rawSize >> (64 - shift) : 0);
    return id;
}

std::vector<uint8_t> IdentifyNamespace(const Drive& d) {
    std::vector<uint8_t> id(kIdentifySize, 0);
    Put64(id, 0, d.rawSize);   // size
    Put64(id, 8, d.rawSize);   // capacity
    Put64(id, 16, d.rawSize);  // utilisation
    id[25] = 0;                // one LBA format
    id[26] = 0;                // format 0 in use
    Put32(id, 128, BlockShift(d.blockSize) << 16);
    std::copy(d.nguid.begin(), d.nguid.end(), id.begin() + kNamespaceNguid);
    PutBe64(id, kNamespaceEui64, d.Wwn());
    return id;
}

}  // namespace nvme

namespace {

// Encapsulation area, offsets from its start.
constexpr size_t kEncMarker = 0;       // 1
constexpr size_t kEncCmdLength = 1;
constexpr size_t kEncErrRspLength = 2;  // room in; bytes written out
constexpr size_t kEncReplyLength = 3;   // room in; bytes written out
constexpr size_t kEncCommand = 4;
constexpr size_t kEncErrRsp = 132;
constexpr size_t kEncReply = 164;
constexpr size_t kEncSize = 212;
constexpr size_t kErrRspMax = 32;

constexpr size_t kSqeSize = 64;
constexpr size_t kCqeSize = 16;
constexpr uint8_t kOpIdentify = 0x06;
constexpr uint8_t kCnsNamespace = 0x00;
constexpr uint8_t kCnsController = 0x01;

// Status code field (SCT 0, generic command status).
constexpr uint16_t kScSuccess = 0x00;
constexpr uint16_t kScInvalidOpcode = 0x01;
constexpr uint16_t kScInvalidField = 0x02;
constexpr uint16_t kScInvalidNamespace = 0x0B;

uint8_t Serve(FrameCall& call) {
    const Population& pop = std::as_const(call.fw).Model();
    const Drive* d = pop.FindDrive(Get16(call.frame, kNvmeDevice));
    if (!d || !d->IsNvme()) return kStatusNotFound;
    const std::span<uint8_t> enc = call.Area(0);
    if (enc.size() < kEncSize || enc[kEncMarker] != 1 || enc[kEncCmdLength] < kSqeSize) return kStatusInvalidParameter;
    const std::span<const uint8_t> sqe = enc.subspan(kEncCommand, kSqeSize);
    const uint8_t opcode = sqe[0];
    const uint16_t cid = Get16(sqe, 2);
    const uint32_t nsid = Get32(sqe, 4);
    const uint32_t cdw10 = Get32(sqe, 40);

    uint16_t sc = kScSuccess;
    std::vector<uint8_t> data;
    if (opcode != kOpIdentify) {
        sc = kScInvalidOpcode;
    } else if ((cdw10 & 0xFF) == kCnsController) {
        data = nvme::IdentifyController(*d);
    } else if ((cdw10 & 0xFF) == kCnsNamespace) {
        if (nsid == 1)
            data = nvme::IdentifyNamespace(*d);
        else
            sc = kScInvalidNamespace;
    } else {
        sc = kScInvalidField;
    }
    const uint32_t moved = call.FromDevice() ? CopyOut(call.Area(1), data) : 0;

    std::vector<uint8_t> cqe(kCqeSize, 0);
    Put16(cqe, 12, cid);
    Put16(cqe, 14, static_cast<uint16_t>(sc << 1 | 1));  // status field and phase tag
    const size_t room = std::min<size_t>(enc[kEncErrRspLength], kErrRspMax);
    const uint32_t written = CopyOut(enc.subspan(kEncErrRsp, room), cqe);
    enc[kEncErrRspLength] = static_cast<uint8_t>(written);
    enc[kEncReplyLength] = 0;  // the controller itself had nothing to report
    call.SetReturned(moved);
    return kStatusOk;
}

const FrameRegistration kNvme{kFrameNvme, Serve};

}  // namespace

}  // namespace qx::sim

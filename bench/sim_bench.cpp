// The simulator's own cost of one frame against the size of the system it
// simulates, without the library: each case sends the same ready buffer to
// the simulator again and again, as the library would send it.
//   - BM_SimFrame/<frame>/volumes:V, V = 8, 16, 64, 256 (each volume alone on
//     a drive of its own): controller information, volume list, volume
//     information, drive information, the configuration record (which grows
//     with the volumes: its time grows with its bytes), a volume's
//     identification page through SCSI pass-through, and on the volume's
//     host disk (the table the model presents) a 512-byte read, the SCSI
//     address and the identification page;
//   - BM_SimSmp/<function>/expanders:E, E = 8, 32, 128: DISCOVER of a phy of
//     the last expander and its REPORT GENERAL, addressed through the
//     controller port, as the topology walk sends them.
// A frame whose answer does not grow with the system must cost the same at
// every size: docs/performance.md lists the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "bench_util.h"
#include "qxplat/disk_ioctl.h"
#include "qxplat/platform.h"
#include "qxsim/wire.h"

namespace {

using namespace qxbench;
namespace disk = qx::plat::disk;

enum class Kind {
    CtrlInfo,
    LdList,
    LdInfo,
    PdInfo,
    Config,
    VolumeInquiry,
    DiskRead,
    DiskAddress,
    DiskInquiry,
};

ws::System& VolumeWorld(int volumes) {
    static std::map<int, std::shared_ptr<ws::System>> worlds;
    auto& sys = worlds[volumes];
    if (!sys) {
        sys = std::make_shared<ws::System>();
        sys->SetRecording(false);
        sys->AddHardwareRaid(0).Pci(1, 0, 0).Edit([&](ws::FirmwareState& fw) { AddVolumes(fw.Model(), volumes); });
    }
    return *sys;
}

void* OpenName(ws::System& sys, const char* fmt, uint32_t n) {
    char name[40];
    std::snprintf(name, sizeof name, fmt, n);
    uint32_t err = 0;
    return sys.Open(name, qx::plat::kGenericRead | qx::plat::kGenericWrite, 0, &err);
}

// A miniport buffer with its header and a frame from the controller of
// `data` bytes.
std::vector<uint8_t> MiniportBuffer(uint8_t command, uint32_t data) {
    std::vector<uint8_t> buf(ws::kDataOffset + data);
    ws::Put32(buf, ws::kHdrLength, ws::kHeaderSize);
    ws::Put32(buf, ws::kHdrTimeout, 180);
    ws::Put32(buf, ws::kHdrDataLength, data + ws::kFrameSize);
    constexpr size_t fr = ws::kFrameOffset;
    buf[fr + ws::kFrCommand] = command;
    ws::Put16(buf, fr + ws::kFrFlags, ws::kFlagFromController);
    ws::Put16(buf, fr + ws::kFrTimeout, 180);
    return buf;
}

std::vector<uint8_t> DcmdBuffer(uint32_t opcode, uint32_t data, uint8_t mbox0 = 0) {
    std::vector<uint8_t> buf = MiniportBuffer(ws::kFrameDcmd, data);
    constexpr size_t fr = ws::kFrameOffset;
    buf[fr + ws::kFrSgCount] = 1;
    ws::Put32(buf, fr + ws::kFrOpcode, opcode);
    ws::Put32(buf, fr + ws::kFrSgLength, data);
    buf[fr + ws::kFrMailbox] = mbox0;
    return buf;
}

void PutSge(std::vector<uint8_t>& buf, size_t frameOff, size_t dataOff, uint32_t len) {
    const uint64_t address = reinterpret_cast<uintptr_t>(buf.data()) + dataOff;
    ws::Put64(buf, ws::kFrameOffset + frameOff, address);
    ws::Put32(buf, ws::kFrameOffset + frameOff + 8, len);
}

// Sends `buf` to the port handle `h` until the benchmark ends; each send
// re-arms what the previous answer rewrote.
void SendMiniport(benchmark::State& state, ws::System& sys, void* h, std::vector<uint8_t>& buf, uint32_t xfer) {
    const auto size = static_cast<uint32_t>(buf.size());
    for (auto _ : state) {
        std::memcpy(&buf[ws::kHdrSignature], ws::kSignature.data(), ws::kSignature.size());
        ws::Put32(buf, ws::kFrameOffset + ws::kFrXferLength, xfer);
        uint32_t returned = 0, err = 0;
        if (!sys.Ioctl(h, ws::kIoctlScsiMiniport, buf.data(), size, buf.data(), size, &returned, &err) ||
            buf[ws::kFrameOffset + ws::kFrStatus] != ws::kStatusOk) {
            state.SkipWithError("frame failed");
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.counters["bytes"] = static_cast<double>(size);
}

void BM_SimFrame(benchmark::State& state, Kind kind) {
    const int volumes = static_cast<int>(state.range(0));
    ws::System& sys = VolumeWorld(volumes);
    const auto target = static_cast<uint8_t>(volumes / 2);
    state.counters["volumes"] = volumes;
    if (kind == Kind::DiskRead || kind == Kind::DiskAddress || kind == Kind::DiskInquiry) {
        // The model's table: disk N is the volume at target N.
        void* h = OpenName(sys, "\\\\.\\PhysicalDrive%u", target);
        if (!h) {
            state.SkipWithError("disk open failed");
            return;
        }
        std::vector<uint8_t> buf(512);
        uint32_t n = 0, err = 0;
        for (auto _ : state) {
            bool ok = false;
            if (kind == Kind::DiskRead) {
                ok = sys.ReadAt(h, 34 * 512, buf.data(), 512, &n, &err);
            } else if (kind == Kind::DiskAddress) {
                ok = sys.Ioctl(h, disk::kIoctlScsiGetAddress, buf.data(), disk::kAddressSize, buf.data(),
                               disk::kAddressSize, &n, &err);
            } else {
                // The request, sense behind it at 60 and the data at 92, as
                // the library lays them out.
                std::memset(buf.data(), 0, 92);
                ws::Put16(buf, disk::kSptdLength, disk::kSptdSize);
                buf[disk::kSptdCdbLength] = 6;
                buf[disk::kSptdSenseInfoLength] = 32;
                buf[disk::kSptdDataIn] = disk::kDataIn;
                ws::Put32(buf, disk::kSptdDataTransferLength, 96);
                ws::Put32(buf, disk::kSptdTimeOutValue, 10);
                ws::Put64(buf, disk::kSptdDataBuffer, reinterpret_cast<uintptr_t>(buf.data()) + 92);
                ws::Put32(buf, disk::kSptdSenseInfoOffset, 60);
                const uint8_t cdb[6] = {0x12, 0x01, 0x83, 0x00, 96, 0x00};
                std::memcpy(buf.data() + disk::kSptdCdb, cdb, sizeof cdb);
                ok = sys.Ioctl(h, disk::kIoctlScsiPassThroughDirect, buf.data(), disk::kSptdSize, buf.data(),
                               92 + 96, &n, &err) &&
                     buf[disk::kSptdScsiStatus] == 0;
            }
            if (!ok) {
                state.SkipWithError("disk request failed");
                break;
            }
            benchmark::DoNotOptimize(buf.data());
        }
        sys.Close(h);
        return;
    }
    void* h = OpenName(sys, "\\\\.\\scsi%u:", 0);
    if (!h) {
        state.SkipWithError("port open failed");
        return;
    }
    std::vector<uint8_t> buf;
    uint32_t xfer = 0;
    switch (kind) {
        case Kind::CtrlInfo: xfer = QX_CTRL_INFO_SIZE; buf = DcmdBuffer(ws::kOpCtrlInfo, xfer); break;
        case Kind::LdList: xfer = QX_LD_LIST_SIZE; buf = DcmdBuffer(QX_OP_LD_LIST, xfer); break;
        case Kind::LdInfo: xfer = QX_LD_INFO_SIZE; buf = DcmdBuffer(QX_OP_LD_INFO, xfer, target); break;
        case Kind::PdInfo: xfer = QX_PD_INFO_SIZE; buf = DcmdBuffer(QX_OP_PD_INFO, xfer, target); break;
        case Kind::Config:
            xfer = QX_CFG_HEADER_SIZE + static_cast<uint32_t>(volumes) * (QX_CFG_ARRAY_SIZE + QX_CFG_LD_SIZE);
            buf = DcmdBuffer(QX_OP_CONFIG_GET, xfer);
            break;
        case Kind::VolumeInquiry: {
            xfer = 96;
            buf = MiniportBuffer(ws::kFrameScsiVolume, xfer);
            constexpr size_t fr = ws::kFrameOffset;
            buf[fr + ws::kFrSgCount] = 1;
            buf[fr + ws::kScsiTarget] = target;
            buf[fr + ws::kScsiCdbLength] = 6;
            const uint8_t cdb[6] = {0x12, 0x01, 0x83, 0x00, 96, 0x00};
            std::memcpy(&buf[fr + ws::kScsiCdb], cdb, sizeof cdb);
            PutSge(buf, ws::kScsiSge, ws::kDataOffset, xfer);
            break;
        }
        default: break;
    }
    SendMiniport(state, sys, h, buf, xfer);
    sys.Close(h);
}

void Volumes(benchmark::internal::Benchmark* b) {
    b->ArgName("volumes")->Arg(8)->Arg(16)->Arg(64)->Arg(256);
}
BENCHMARK_CAPTURE(BM_SimFrame, ctrl_info, Kind::CtrlInfo)->Apply(Volumes);
BENCHMARK_CAPTURE(BM_SimFrame, ld_list, Kind::LdList)->Apply(Volumes);
BENCHMARK_CAPTURE(BM_SimFrame, ld_info, Kind::LdInfo)->Apply(Volumes);
BENCHMARK_CAPTURE(BM_SimFrame, pd_info, Kind::PdInfo)->Apply(Volumes);
BENCHMARK_CAPTURE(BM_SimFrame, config, Kind::Config)->Apply(Volumes);
BENCHMARK_CAPTURE(BM_SimFrame, volume_inquiry, Kind::VolumeInquiry)->Apply(Volumes);
BENCHMARK_CAPTURE(BM_SimFrame, disk_read, Kind::DiskRead)->Apply(Volumes);
BENCHMARK_CAPTURE(BM_SimFrame, disk_address, Kind::DiskAddress)->Apply(Volumes);
BENCHMARK_CAPTURE(BM_SimFrame, disk_inquiry, Kind::DiskInquiry)->Apply(Volumes);

ws::System& FabricWorld(size_t expanders) {
    static std::map<size_t, std::shared_ptr<ws::System>> worlds;
    auto& sys = worlds[expanders];
    if (!sys) {
        sys = std::make_shared<ws::System>();
        sys->SetRecording(false);
        sys->AddHardwareRaid(0).Pci(1, 0, 0).Edit([&](ws::FirmwareState& fw) { BuildFabric(fw.Model(), expanders); });
    }
    return *sys;
}

// An SMP request to the last expander through controller port 0.
void BM_SimSmp(benchmark::State& state, uint8_t function) {
    const auto expanders = static_cast<size_t>(state.range(0));
    ws::System& sys = FabricWorld(expanders);
    void* h = OpenName(sys, "\\\\.\\scsi%u:", 0);
    if (!h) {
        state.SkipWithError("port open failed");
        return;
    }
    constexpr uint32_t kResponse = 104, kRequest = 16;
    std::vector<uint8_t> buf = MiniportBuffer(ws::kFrameSmp, kResponse + kRequest);
    constexpr size_t fr = ws::kFrameOffset;
    ws::Put16(buf, fr + ws::kFrFlags, ws::kFlagFromController | ws::kFlagToController);
    buf[fr + ws::kFrSgCount] = 2;
    buf[fr + ws::kSmpPhyHint] = 0 * 2 + 1;  // port 0
    ws::Put64(buf, fr + ws::kSmpSasAddress, ExpanderSas(expanders - 1));
    PutSge(buf, ws::kSmpResponseSge, ws::kDataOffset, kResponse);
    PutSge(buf, ws::kSmpRequestSge, ws::kDataOffset + kResponse, kRequest);
    uint8_t* req = buf.data() + ws::kDataOffset + kResponse;
    req[0] = 0x40;
    req[1] = function;
    req[2] = function == 0x10 ? 0x18 : 0x10;  // allocated response dwords
    req[3] = function == 0x10 ? 2 : 0;        // request dwords
    req[9] = 4;                               // a phy with a drive
    SendMiniport(state, sys, h, buf, kResponse);
    if (buf[ws::kDataOffset + 2] != 0) state.SkipWithError("the expander did not accept the request");
    state.counters["expanders"] = static_cast<double>(expanders);
    sys.Close(h);
}

void Expanders(benchmark::internal::Benchmark* b) { b->ArgName("expanders")->Arg(8)->Arg(32)->Arg(128); }
BENCHMARK_CAPTURE(BM_SimSmp, discover, uint8_t{0x10})->Apply(Expanders);
BENCHMARK_CAPTURE(BM_SimSmp, report_general, uint8_t{0x00})->Apply(Expanders);

}  // namespace

BENCHMARK_MAIN();

// The device commands against a stand-in library that answers the
// pass-through commands as devices would: the request records the tool
// builds (read at their public offsets) and what it makes of the answers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "json_document.h"
#include "put_bytes.h"
#include "quorix/quorix.h"
#include "quorix/quorix_records.h"

namespace qxctl {
namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;
using namespace testbytes;

// Assembled byte by byte, so neither the host's byte order nor the alignment of a record offset
// matters. Bytes 34 12 give 0x1234.
uint16_t Le16(const uint8_t* b) { return uint16_t(b[0] | b[1] << 8); }
// The upper half is widened before the shift: as a promoted int, a value such as 0x8000 shifted by
// 16 would not fit.
uint32_t Le32(const uint8_t* b) { return Le16(b) | uint32_t(Le16(b + 2)) << 16; }
// Most significant byte first, as SMP frames carry SAS addresses; the record's own integer fields
// are little-endian.
void PutBe64(uint8_t* b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (56 - 8 * i));
}

// A pass-through request copied before its handler ran, so it shows what the tool asked and
// nothing of the answer.
struct Packet {
    uint8_t cmd;
    uint32_t dataSize;
    Bytes record;  // as it arrived
};

// Answers pass-through packets through handlers by command code.
class DeviceLibrary {
public:
    using Handler = std::function<uint32_t(QX_CMD_PACKET*, uint8_t* record)>;
    // Looked up on each packet, so a test can assign another handler between two runs. A code
    // without one is answered with QX_ERR_INVALID_CMD.
    std::map<uint8_t, Handler> on;
    // Grows over all runs against the same library: the second run's first packet follows the last
    // of the first run. A reference into it may dangle once another run appends, so take it after
    // the run it belongs to and finish with it before the next.
    std::vector<Packet> sent;

    uint32_t Call(QX_CMD_PACKET* p) {
        // The controller list gets 1 in its first two bytes and zeros elsewhere, which is enough
        // for the tests, as they all address controller 0.
        if (p->cmdType == QX_SYSTEM_CMD_TYPE && p->cmd == QX_SYS_INIT_LIB) {
            auto* list = static_cast<uint8_t*>(p->pData);
            std::memset(list, 0, QX_CTRL_LIST_SIZE);
            Put16(list, 1);
            return 0;
        }
        // Anything else succeeds with its data untouched and is not recorded, so the counts of
        // sent packets cover pass-through requests alone.
        if (p->cmdType != QX_PASSTHRU_CMD_TYPE) return 0;
        auto* rec = static_cast<uint8_t*>(p->pData);
        // The copy must come before the handler, which writes its answer into the same buffer and
        // often over the requested length.
        sent.push_back({p->cmd, p->dataSize, Bytes(rec, rec + p->dataSize)});
        auto it = on.find(p->cmd);
        return it == on.end() ? QX_ERR_INVALID_CMD : it->second(p, rec);
    }
};

// Json() reads standard output only and suits runs given --json; plain text output would fail the
// test inside Payload.
struct Result {
    int rc;
    std::string out, err;
    json Json() const { return qxjson::Payload(out); }
};

// Runs the whole command line in-process, with empty input and both output streams captured. The
// name goes in front before any pointer is taken, because inserting moves the strings that argv
// points into.
Result RunTool(DeviceLibrary& lib, std::vector<std::string> args) {
    args.insert(args.begin(), "qxctl");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    std::istringstream in;
    Io io{out, err, in, false};
    int rc = RunQxctl(int(argv.size()), argv.data(), io, [&lib](QX_CMD_PACKET* p) { return lib.Call(p); });
    return {rc, out.str(), err.str()};
}

// ---- SCSI ------------------------------------------------------------------------

TEST(QxctlScsi, InquiryOfADriveAndAVpdPageOfAVolume) {
    DeviceLibrary lib;
    // The record holds the CDB from byte 12, sense from 28, the data length at 60 and data from
    // 64. Byte 13 is thus CDB byte 1, whose lowest bit is EVPD.
    lib.on[QX_PT_SCSI] = [](QX_CMD_PACKET*, uint8_t* r) {
        uint8_t* data = r + 64;
        if (r[13] == 0) {  // EVPD clear: standard data, 36 bytes of the 255 asked
            data[0] = 0x00;
            PutText(data + 8, "QUORIX  ");
            PutText(data + 16, "SIM SAS 4T      ");
            PutText(data + 32, "A001");
            // The length field works both ways: it arrives as the room offered and goes back as
            // the bytes delivered, here 36 of 255.
            Put32(r + 60, 36);
        } else {
            // A four-byte header with page 0x83 and length 12, then one designator: binary code
            // set, type 3 (NAA), length 8 and its eight bytes. 4 + 12 makes the 16 bytes sent.
            const uint8_t page[] = {0x00, 0x83, 0x00, 0x0C, 0x01, 0x03, 0x00, 0x08,
                                    0x60, 0x05, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x02};
            std::memcpy(data, page, sizeof page);
            Put32(r + 60, sizeof page);
        }
        return 0u;
    };
    Result a = RunTool(lib, {"--json", "scsi", "inquiry", "0", "--drive", "5"});
    ASSERT_EQ(a.rc, 0) << a.err;
    json j = a.Json();
    EXPECT_EQ(j["deviceId"], 5);
    EXPECT_EQ(j["inquiry"]["vendor"], "QUORIX");
    EXPECT_EQ(j["inquiry"]["product"], "SIM SAS 4T");
    ASSERT_EQ(lib.sent.size(), 1u);
    const Bytes& r = lib.sent[0].record;
    EXPECT_EQ(lib.sent[0].dataSize, 64u + 255u) << "the whole record";
    EXPECT_EQ(Le16(&r[0]), 5);
    EXPECT_EQ(r[2], 1) << "a drive";
    EXPECT_EQ(r[4], 2) << "data from the device";
    EXPECT_EQ(r[11], 6);
    // INQUIRY keeps its allocation length big-endian in CDB bytes 3 and 4, so 00 FF is 255.
    EXPECT_EQ(Bytes(r.begin() + 12, r.begin() + 18), (Bytes{0x12, 0x00, 0x00, 0x00, 0xFF, 0x00}));
    // Still 255 although the handler stored 36 there, since the record was copied first.
    EXPECT_EQ(Le32(&r[60]), 255u);

    Result b = RunTool(lib, {"scsi", "inquiry", "0", "--volume", "2", "--page", "0x83", "--json"});
    ASSERT_EQ(b.rc, 0) << b.err;
    const Bytes& r2 = lib.sent[1].record;
    EXPECT_EQ(r2[2], 0) << "a volume";
    EXPECT_EQ(Bytes(r2.begin() + 12, r2.begin() + 18), (Bytes{0x12, 0x01, 0x83, 0x00, 0xFF, 0x00}));
    json v = b.Json();
    EXPECT_EQ(v["targetId"], 2);
    ASSERT_EQ(v["vpd"]["designators"].size(), 1u);
    // The JSON library turns a braced list of pairs that start with strings into an object, so
    // this compares with {"name": "NAA", "code": 3}.
    EXPECT_EQ(v["vpd"]["designators"][0]["type"], json({{"name", "NAA"}, {"code", 3}}));
    EXPECT_EQ(v["vpd"]["designators"][0]["value"], "60050b0000000002");
}

TEST(QxctlScsi, InquiryRefusedByTheDeviceNamesItsSense) {
    DeviceLibrary lib;
    lib.on[QX_PT_SCSI] = [](QX_CMD_PACKET*, uint8_t* r) {
        // The call itself returns 0; the refusal is only in the record, as SCSI status 2 (CHECK
        // CONDITION) with fixed-format sense: key in byte 2, ASC in byte 12, ASCQ in byte 13.
        r[10] = 0x02;
        const uint8_t sense[] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00};
        std::memcpy(r + 28, sense, sizeof sense);
        return 0u;
    };
    Result a = RunTool(lib, {"scsi", "inquiry", "0", "--drive", "1", "--page", "0xC0"});
    EXPECT_EQ(a.rc, 3);
    EXPECT_NE(a.err.find("CHECK CONDITION (ILLEGAL REQUEST, ASC 0x24, ASCQ 0x00)"), std::string::npos) << a.err;
}

TEST(QxctlScsi, RawCommandReportsStatusSenseAndData) {
    DeviceLibrary lib;
    // Only opcode 0x25 gets data. Any other, the write further down included, ends in CHECK
    // CONDITION.
    lib.on[QX_PT_SCSI] = [](QX_CMD_PACKET*, uint8_t* r) {
        if (r[12] == 0x25) {  // READ CAPACITY (10)
            // Both fields are big-endian: last block 0x000FFFFF, then block length 0x200, or 512.
            const uint8_t cap[] = {0x00, 0x0F, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00};
            std::memcpy(r + 64, cap, sizeof cap);
            Put32(r + 60, sizeof cap);
            return 0u;
        }
        r[10] = 0x02;
        const uint8_t sense[] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x00};
        std::memcpy(r + 28, sense, sizeof sense);
        return 0u;
    };
    Result a = RunTool(lib, {"--json", "scsi", "raw", "0", "--drive", "3", "25 00 00 00", "00 00 00 00 00 00", "--in", "8"});
    ASSERT_EQ(a.rc, 0) << a.err;
    json j = a.Json();
    EXPECT_EQ(j["scsiStatus"], json({{"name", "GOOD"}, {"code", 0}}));
    EXPECT_EQ(j["data"], "000fffff00000200");
    EXPECT_EQ(j["dataLength"], 8);
    const Bytes& r = lib.sent[0].record;
    EXPECT_EQ(r[11], 10) << "ten CDB bytes from two words";
    EXPECT_EQ(r[4], 2);

    Result b = RunTool(lib, {"--json", "scsi", "raw", "0", "--volume", "0", "0xFF,0x00,0x00,0x00,0x00,0x00"});
    // Unlike inquiry, raw exits with 0 on CHECK CONDITION: the status and sense are the result
    // that was asked for.
    ASSERT_EQ(b.rc, 0) << b.err;
    json k = b.Json();
    EXPECT_EQ(k["scsiStatus"], json({{"name", "CHECK CONDITION"}, {"code", 2}}));
    EXPECT_EQ(k["sense"]["key"], json({{"name", "ILLEGAL REQUEST"}, {"code", 5}}));
    EXPECT_EQ(k["sense"]["asc"], 0x20);
    EXPECT_EQ(lib.sent[1].record[4], 0) << "no data either way";

    Result c = RunTool(lib, {"scsi", "raw", "0", "--drive", "3", "2a 00 00 00 00 00 00 00 01 00", "--out", "a5a5a5a5"});
    ASSERT_EQ(c.rc, 0) << c.err;
    const Bytes& w = lib.sent[2].record;
    // Direction byte: 1 sends data to the device, 2 fetches it, 0 moves none.
    EXPECT_EQ(w[4], 1);
    EXPECT_EQ(Le32(&w[60]), 4u);
    // Comparing up to the end of the record also proves that nothing follows the four bytes.
    EXPECT_EQ(Bytes(w.begin() + 64, w.end()), (Bytes{0xA5, 0xA5, 0xA5, 0xA5}));
}

TEST(QxctlScsi, UsageErrors) {
    DeviceLibrary lib;
    for (std::vector<std::string> args : {
             // The first entry spells out its type because the loop cannot deduce one from nested
             // braces alone. The cases are: no target, two targets, an incomplete byte, non-hex
             // text, 17 CDB bytes where the record has room for 16 (bytes 12 to 27), both data
             // directions, and a bad SAS address.
             std::vector<std::string>{"scsi", "inquiry", "0"},
             {"scsi", "inquiry", "0", "--drive", "1", "--volume", "2"},
             {"scsi", "raw", "0", "--drive", "1", "12 0"},
             {"scsi", "raw", "0", "--drive", "1", "zz"},
             {"scsi", "raw", "0", "--drive", "1", "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
             {"scsi", "raw", "0", "--drive", "1", "28 00", "--in", "4", "--out", "00"},
             {"smp", "discover", "0", "nothex"},
         }) {
        Result r = RunTool(lib, args);
        EXPECT_EQ(r.rc, 1) << args.back() << ": " << r.err;
    }
    // Usage errors have to be found before any request reaches a device; the library is shared, so
    // this covers every case above.
    EXPECT_TRUE(lib.sent.empty());
}

// ---- SATA, NVMe --------------------------------------------------------------------

TEST(QxctlSata, IdentifyDevice) {
    DeviceLibrary lib;
    // The response FIS starts at byte 40 and takes 20 bytes, so the identify data starts at 60.
    lib.on[QX_PT_STP] = [](QX_CMD_PACKET*, uint8_t* r) {
        uint8_t* fis = r + 40;
        fis[0] = 0x34;
        fis[2] = 0x50;  // DRDY, DSC: no error
        uint8_t* id = r + 60;
        const std::string model = "QUORIX SIM SATA 2T";
        // ATA strings hold the first character of each pair in the high byte of a little-endian
        // word, so "QU" is stored as U, Q. The model starts at word 27 (byte 54). The loop takes
        // whole pairs, so an odd last character would be dropped; this name has 18.
        for (size_t i = 0; i + 1 < model.size(); i += 2) {
            id[54 + i] = uint8_t(model[i + 1]);
            id[54 + i + 1] = uint8_t(model[i]);
        }
        // Bit 10 of word 83 announces 48-bit addressing, which makes words 100 to 103 the
        // capacity. 3907029168 sectors are more than a 28-bit address can reach.
        Put16(id + 83 * 2, 0x0400);
        Put64(id + 100 * 2, 3907029168ull);
        return 0u;
    };
    Result a = RunTool(lib, {"--json", "sata", "identify", "0", "7"});
    ASSERT_EQ(a.rc, 0) << a.err;
    json j = a.Json();
    EXPECT_EQ(j["identity"]["product"], "QUORIX SIM SATA 2T");
    EXPECT_EQ(j["identity"]["sizeBlocks"], 3907029168ull);
    EXPECT_EQ(j["identity"]["sizeBytes"], 3907029168ull * 512);
    const Bytes& r = lib.sent[0].record;
    EXPECT_EQ(lib.sent[0].dataSize, 40u + 20u + 512u);
    EXPECT_EQ(r[0], 7);
    EXPECT_EQ(r[1], 2);
    // A host-to-device register FIS (0x27) with its command bit set (0x80), carrying IDENTIFY
    // DEVICE (0xEC).
    EXPECT_EQ(Bytes(r.begin() + 8, r.begin() + 11), (Bytes{0x27, 0x80, 0xEC}));
    EXPECT_EQ(Le32(&r[32]), 20u);
    EXPECT_EQ(Le32(&r[36]), 512u);

    lib.on[QX_PT_STP] = [](QX_CMD_PACKET*, uint8_t* r) {
        r[40 + 2] = 0x51;  // ERR
        r[40 + 3] = 0x04;  // ABRT
        return 0u;
    };
    Result b = RunTool(lib, {"sata", "identify", "0", "7"});
    EXPECT_EQ(b.rc, 3);
    EXPECT_NE(b.err.find("ATA status 0x51, error 0x04"), std::string::npos) << b.err;
}

TEST(QxctlNvme, IdentifyControllerAndNamespace) {
    DeviceLibrary lib;
    lib.on[QX_PT_NVME] = [](QX_CMD_PACKET*, uint8_t* r) {
        uint8_t* data = r + 228;
        // The 64-byte NVMe command starts at record byte 10, and its byte 40 is the low byte of
        // dword 10, where Identify keeps CNS.
        if (r[10 + 40] == 1) {
            PutText(data + 4, "NVSN0001");
            PutText(data + 24, "QUORIX SIM NVME");
            PutText(data + 64, "2.1");
        } else {
            Put64(data, 1000);
            // LBA format 0 starts at byte 128 and its third byte is the block size as a power of
            // two: 12 gives 4096.
            data[128 + 2] = 12;
        }
        return 0u;
    };
    Result a = RunTool(lib, {"--json", "nvme", "identify", "0", "9"});
    ASSERT_EQ(a.rc, 0) << a.err;
    EXPECT_EQ(a.Json()["identity"]["product"], "QUORIX SIM NVME");
    const Bytes& r = lib.sent[0].record;
    EXPECT_EQ(lib.sent[0].dataSize, 228u + 4096u);
    EXPECT_EQ(Le16(&r[0]), 9);
    EXPECT_EQ(r[2], 2);
    EXPECT_EQ(Le16(&r[8]), 64);
    EXPECT_EQ(r[10], 0x06) << "Identify opcode";
    EXPECT_EQ(r[10 + 40], 1) << "CNS 1: controller";
    EXPECT_EQ(Le16(&r[140]), 16);

    Result b = RunTool(lib, {"--json", "nvme", "identify", "0", "9", "--namespace", "1"});
    ASSERT_EQ(b.rc, 0) << b.err;
    EXPECT_EQ(b.Json()["namespace"]["blockSize"], 4096);
    const Bytes& r2 = lib.sent[1].record;
    EXPECT_EQ(r2[10 + 40], 0);
    EXPECT_EQ(Le32(&r2[10 + 4]), 1u) << "NSID";

    lib.on[QX_PT_NVME] = [](QX_CMD_PACKET*, uint8_t* r) {
        // The status word ends the 16-byte completion entry at 142. Its bit 0 is the phase tag, so
        // the status code is shifted up by one.
        Put16(r + 142 + 14, 0x01 << 1);  // Invalid Command Opcode
        return 0u;
    };
    Result c = RunTool(lib, {"nvme", "identify", "0", "9"});
    EXPECT_EQ(c.rc, 3);
}

// ---- SMP ---------------------------------------------------------------------------------

TEST(QxctlSmp, DiscoverOfEveryPhyAfterReportGeneral) {
    DeviceLibrary lib;
    lib.on[QX_PT_SMP] = [](QX_CMD_PACKET*, uint8_t* r) {
        // Read this before storing the answer's length in the same field: the request frame lies
        // right behind the response area and is found through it.
        const uint32_t respLen = Le32(r + 16);
        uint8_t* resp = r + 24;
        const uint8_t* req = r + 24 + respLen;
        // Clears the response area only, since the request behind it is still to be read.
        std::memset(resp, 0, respLen);
        resp[0] = 0x41;
        resp[1] = req[1];
        if (req[1] == 0x00) {
            // Three phys, which makes the tool send one DISCOVER each for phys 0, 1 and 2.
            resp[9] = 3;
            Put32(r + 16, 32);
        } else {
            const uint8_t phy = req[9];
            resp[9] = phy;
            if (phy != 1) {
                // Attached device type 1 (end device) in bits 4 to 6. Phy 1 skips this block and
                // stays zero, which reads as no device.
                resp[12] = 0x10;
                resp[13] = 0x0A;
                resp[15] = 0x08;
                PutBe64(resp + 24, 0x5000C50000000010ull + phy);
            }
            // Phy 2 answers shorter than asked.
            Put32(r + 16, phy == 2 ? 28 : 64);
        }
        return 0u;
    };
    Result a = RunTool(lib, {"--json", "smp", "discover", "0", "500605b0000000aa"});
    ASSERT_EQ(a.rc, 0) << a.err;
    json j = a.Json();
    ASSERT_EQ(j["phys"].size(), 3u);
    EXPECT_EQ(j["phys"][0]["attachedSasAddress"], "0x5000c50000000010");
    EXPECT_EQ(j["phys"][0]["attachedTarget"], json::array({"SSP"}));
    EXPECT_EQ(j["phys"][1]["attachedDeviceType"], json({{"name", "none"}, {"code", 0}}));
    EXPECT_EQ(j["phys"][2]["complete"], false);
    // The answer for phy 2 ends at byte 28, inside the address at bytes 24 to 31. The handler did
    // write all of it, but the tool must go by the length and not show bytes beyond it.
    EXPECT_EQ(j["phys"][2]["attachedSasAddress"], "0x0000000000000000");
    // One REPORT GENERAL and three DISCOVERs, so index 3 below is the request for phy 2.
    ASSERT_EQ(lib.sent.size(), 4u);
    for (const auto& p : lib.sent) {
        EXPECT_EQ(p.cmd, QX_PT_SMP);
        const uint64_t sas = Le32(&p.record[0]) | uint64_t(Le32(&p.record[4])) << 32;
        EXPECT_EQ(sas, 0x500605B0000000AAull);
        EXPECT_EQ(p.record[8], 2);
        EXPECT_EQ(p.dataSize, 24u + Le32(&p.record[16]) + Le32(&p.record[20]));
    }
    const Bytes& d2 = lib.sent[3].record;
    const uint32_t respLen = Le32(&d2[16]);
    EXPECT_EQ(d2[24 + respLen + 0], 0x40);
    EXPECT_EQ(d2[24 + respLen + 1], 0x10);
    EXPECT_EQ(d2[24 + respLen + 9], 2) << "phy identifier of the request";

    Result b = RunTool(lib, {"--json", "smp", "discover", "0", "0x500605B0000000AA", "--phy", "0"});
    ASSERT_EQ(b.rc, 0) << b.err;
    EXPECT_EQ(b.Json()["phys"].size(), 1u);
    EXPECT_EQ(lib.sent.size(), 5u) << "one phy: no REPORT GENERAL";
}

// A phy refused with a short response frame (function result at byte 2,
// no room for the phy identifier at 9) is the phy asked for; a response that
// names another phy is no answer about it.
TEST(QxctlSmp, DiscoverNamesThePhyAskedFor) {
    DeviceLibrary lib;
    // Captured by reference, so clearing it later changes the installed handler's answers.
    bool misnamed = true;  // phy 3 answers as if it were phy 0
    lib.on[QX_PT_SMP] = [&misnamed](QX_CMD_PACKET*, uint8_t* r) {
        const uint32_t respLen = Le32(r + 16);
        uint8_t* resp = r + 24;
        const uint8_t* req = r + 24 + respLen;
        std::memset(resp, 0, respLen);
        resp[0] = 0x41;
        resp[1] = req[1];
        if (req[1] == 0x00) {
            resp[9] = 4;
            Put32(r + 16, 32);
            return 0u;
        }
        const uint8_t phy = req[9];
        if (phy == 2 || phy == 7) {
            resp[2] = phy == 2 ? 0x16 : 0x10;  // vacant; does not exist
            // Eight bytes end before byte 9, so the zero there is not part of the answer and must
            // not be taken for phy 0.
            Put32(r + 16, 8);
            return 0u;
        }
        resp[9] = phy == 3 && misnamed ? 0 : phy;
        Put32(r + 16, 64);
        return 0u;
    };
    Result vacant = RunTool(lib, {"--json", "smp", "discover", "0", "0x500605B0000000AA", "--phy", "2"});
    // Asked for alone, a refused phy fails the command; in the walk over all phys below the
    // command still exits with 0.
    EXPECT_EQ(vacant.rc, 3);
    EXPECT_NE(vacant.err.find("DISCOVER phy 2: PHY VACANT"), std::string::npos) << vacant.err;
    Result absent = RunTool(lib, {"smp", "discover", "0", "0x500605B0000000AA", "--phy", "7"});
    EXPECT_EQ(absent.rc, 3);
    EXPECT_TRUE(absent.out.empty()) << absent.out;
    EXPECT_NE(absent.err.find("DISCOVER phy 7: PHY DOES NOT EXIST"), std::string::npos) << absent.err;
    Result other = RunTool(lib, {"smp", "discover", "0", "0x500605B0000000AA", "--phy", "3"});
    EXPECT_EQ(other.rc, 3);
    EXPECT_NE(other.err.find("DISCOVER phy 3: inconsistent: the response describes phy 0"), std::string::npos)
        << other.err;
    Result one = RunTool(lib, {"--json", "smp", "discover", "0", "0x500605B0000000AA", "--phy", "1"});
    ASSERT_EQ(one.rc, 0) << one.err;
    EXPECT_EQ(one.Json()["phys"][0]["phy"], 1);
    // Every phy of four: the refused one is a row of its own, numbered as asked.
    misnamed = false;
    Result all = RunTool(lib, {"--json", "smp", "discover", "0", "0x500605B0000000AA"});
    ASSERT_EQ(all.rc, 0) << all.err;
    const json phys = all.Json()["phys"];
    ASSERT_EQ(phys.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(phys[i]["phy"], i);
    EXPECT_EQ(phys[2]["result"]["name"], "PHY VACANT");
}

TEST(QxctlSmp, ReportGeneralFailureResult) {
    DeviceLibrary lib;
    lib.on[QX_PT_SMP] = [](QX_CMD_PACKET*, uint8_t* r) {
        r[24] = 0x41;
        r[25] = 0x00;
        r[26] = 0x02;  // function failed
        Put32(r + 16, 8);
        return 0u;
    };
    Result a = RunTool(lib, {"smp", "report-general", "0", "500605b0000000aa"});
    EXPECT_EQ(a.rc, 3);
    EXPECT_NE(a.err.find("SMP FUNCTION FAILED"), std::string::npos) << a.err;
}

// ---- Two-wire -------------------------------------------------------------------------------

TEST(QxctlTwoWire, ReadWithOffset) {
    DeviceLibrary lib;
    lib.on[QX_PT_ISTWI] = [](QX_CMD_PACKET*, uint8_t* r) {
        const uint16_t rx = Le16(r + 14);
        uint8_t* rxBuf;
        const uint8_t* txBuf;
        // The record carries addresses of the caller's buffers, not the data. They are copied out
        // bytewise because the record is plain bytes, and they can be followed because the tool
        // runs in this process.
        std::memcpy(&rxBuf, r + 32, sizeof rxBuf);
        std::memcpy(&txBuf, r + 40, sizeof txBuf);
        const uint8_t offset = Le16(r + 12) ? txBuf[0] : 0;
        // Bounded by the room offered as well as by the four bytes left. Offset 0x10 yields 10 11
        // 12 13.
        for (uint16_t i = 0; i < rx && i < 4; ++i) rxBuf[i] = uint8_t(offset + i);
        Put16(r + 122, rx < 4 ? rx : 4);  // the device has 4 bytes left
        return 0u;
    };
    Result a = RunTool(lib, {"--json", "twowire", "read", "0", "2", "8", "--offset", "0x10"});
    ASSERT_EQ(a.rc, 0) << a.err;
    json j = a.Json();
    // Eight bytes were asked for; only the count at byte 122 tells the tool that four are valid.
    EXPECT_EQ(j["received"], 4);
    EXPECT_EQ(j["data"], "10111213");
    const Bytes& r = lib.sent[0].record;
    // The size stays at 128 whatever the transfer length, since the data lies outside the record.
    EXPECT_EQ(lib.sent[0].dataSize, 128u);
    EXPECT_EQ(r[9], 2);
    EXPECT_EQ(Le16(&r[12]), 1);
    EXPECT_EQ(Le16(&r[14]), 8);

    lib.on[QX_PT_ISTWI] = [](QX_CMD_PACKET*, uint8_t* r) {
        // Once more the call succeeds, and the failure shows only in the record's status byte.
        r[112] = 0x02;  // no answer on the bus
        return 0u;
    };
    Result b = RunTool(lib, {"twowire", "read", "0", "5", "1"});
    EXPECT_EQ(b.rc, 3);
    EXPECT_NE(b.err.find("did not answer"), std::string::npos) << b.err;
}

}  // namespace
}  // namespace qxctl

/*
 * Sends SCSI, ATA, NVMe, SMP and two-wire requests through the library's pass-through packet and
 * prints the decoded answer as text or JSON. Each command fills a zeroed request record, puts it
 * at the front of one byte buffer, sends that buffer through the session and copies the record
 * back, because results return in place. The library status is checked before the protocol's own
 * status. A protocol failure becomes a CommandError, except in the raw SCSI command, which reports
 * it as its result. The registration function binds the command line to one shared argument
 * object; its callbacks only store an action, which runs later with a session.
 */
#include "commands_passthrough.h"

#include "args.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "bytes.h"
#include "command_util.h"
#include "format.h"
#include "passthrough_records.h"
#include "quorix/quorix_records.h"
#include "status.h"

namespace qxctl {

using nlohmann::json;

namespace {

constexpr uint8_t kInquiry = 0x12;
constexpr uint16_t kInquiryLength = 255;   // standard data and every VPD page we decode fit
constexpr uint32_t kAtaIdentifyLength = 512;
constexpr uint8_t kAtaIdentifyDevice = 0xEC;
constexpr uint8_t kFisRegisterH2D = 0x27;
// Bit 7 of FIS byte 1 says that the frame carries a command; with it clear the frame would only
// update the device control register and IDENTIFY DEVICE would not run.
constexpr uint8_t kFisCommandBit = 0x80;
constexpr uint32_t kFisResponseLength = 20;
constexpr uint8_t kAtaStatusError = 0x01;
constexpr uint8_t kNvmeIdentify = 0x06;
constexpr uint32_t kNvmeIdentifyLength = 4096;
constexpr uint8_t kNvmeCompletionLength = 16;
// The header and CRC take 8 of these bytes, so the expander is offered (128 - 8) / 4 = 30 dwords.
// That quotient travels in one byte of the request frame, which limits how far this can grow.
constexpr uint32_t kSmpResponseLength = 128;
// Allocated response length in dwords after the 4-byte header, leaving room
// for the CRC: 0 would ask for the first generation's short answers.
constexpr uint8_t kSmpAllocatedDwords = (kSmpResponseLength - 8) / 4;
// Counts the dwords between the 4-byte header and the CRC: the 16-byte DISCOVER request is 4 + 2 *
// 4 + 4.
constexpr uint8_t kSmpDiscoverRequestDwords = 2;

std::string TargetLabel(const ScsiTarget& t) {
    return (t.isDrive ? "drive " : "volume ") + std::to_string(t.id);
}
// Yields an object with one member, so that callers can merge it into their own with update(). The
// key tells drives from volumes, since the bare number does not.
json TargetJson(const ScsiTarget& t) { return {{t.isDrive ? "deviceId" : "targetId", t.id}}; }

// Sixteen bytes a row, with the offset first.
void PrintHexDump(std::ostream& o, const std::vector<uint8_t>& bytes) {
    // Wide enough for a 64-bit offset: 16 hex digits, the colon and the terminator need 18 bytes.
    // Offsets from 0x10000 on simply take more than four digits.
    char buf[24];
    // Twenty bytes give two rows: 0000: with sixteen values and 0010: with the last four. Empty
    // input prints nothing.
    for (size_t i = 0; i < bytes.size(); i += 16) {
        std::snprintf(buf, sizeof buf, "%04zx:", i);
        o << "  " << buf;
        for (size_t j = i; j < i + 16 && j < bytes.size(); ++j) {
            std::snprintf(buf, sizeof buf, " %02x", bytes[j]);
            o << buf;
        }
        o << '\n';
    }
}

// ---- SCSI -----------------------------------------------------------------------

struct ScsiResult {
    uint32_t status = 0;     // library or firmware status
    // The device's own verdict, separate from the status above: a command may be delivered without
    // trouble and still end in CHECK CONDITION.
    uint8_t scsiStatus = 0;
    std::vector<uint8_t> sense;  // the record's 32 bytes
    std::vector<uint8_t> data;   // as many bytes as the record says came back
};

// Sends one CDB and gathers everything that came back, without judging it: callers decide whether
// a bad library status or SCSI status ends the command. The payload follows the record in the same
// buffer, whichever way it travels. When out is not empty it decides both direction and length,
// and inLength is ignored.
ScsiResult SendScsi(Session& s, uint32_t ctrl, const ScsiTarget& t, const std::vector<uint8_t>& cdb, uint8_t lun,
                    uint16_t timeout, uint32_t inLength, const std::vector<uint8_t>& out) {
    QX_DCDB_REQUEST r;
    std::memset(&r, 0, sizeof r);
    r.targetId = t.id;
    r.targetIsPd = t.isDrive ? 1 : 0;
    r.lun = lun;
    r.timeout = timeout;
    // The CDB field of the record has a fixed size, so a longer CDB is cut here rather than
    // written past it. CmdScsiRaw refuses such a CDB beforehand, which keeps a cut command from
    // being sent.
    r.cdbLength = static_cast<uint8_t>(std::min<size_t>(cdb.size(), QX_DCDB_CDB_MAX));
    std::memcpy(r.cdb, cdb.data(), r.cdbLength);
    const uint32_t n = out.empty() ? inLength : static_cast<uint32_t>(out.size());
    // With neither input nor output the direction stays 0, as for TEST UNIT READY, which moves no
    // data.
    r.dataDirection = static_cast<uint8_t>(out.empty() ? (inLength ? QX_PT_DIR_FROM_DEVICE : 0) : QX_PT_DIR_TO_DEVICE);
    r.dataSize = n;
    // Record first, then n bytes of payload. For a read those bytes are zeroed space for the
    // answer; for a write they are filled from out below.
    std::vector<uint8_t> buf(sizeof r + n, 0);
    std::memcpy(buf.data(), &r, sizeof r);
    if (!out.empty()) std::memcpy(buf.data() + sizeof r, out.data(), out.size());

    QX_CMD_PACKET p = Session::Packet(QX_PASSTHRU_CMD_TYPE, QX_PT_SCSI, ctrl, buf);
    ScsiResult res;
    res.status = s.Send(p);
    // The local record still holds the request; the SCSI status, the sense bytes and the
    // transferred length are read from the copy in the buffer.
    std::memcpy(&r, buf.data(), sizeof r);
    res.scsiStatus = r.scsiStatus;
    res.sense.assign(r.senseData, r.senseData + sizeof r.senseData);
    // The record's length is the library's word, but never more than asked.
    const size_t got = std::min<size_t>(r.dataSize, n);
    // Data is kept only when the returned record names the from-device direction, so the bytes of
    // a write are not handed back as an answer. With 36 bytes asked and 20 reported, res.data
    // holds 20; with 255 reported it holds 36, and the end iterator stays inside the buffer.
    if (r.dataDirection & QX_PT_DIR_FROM_DEVICE) res.data.assign(buf.begin() + sizeof r, buf.begin() + long(sizeof r + got));
    return res;
}

std::string SenseText(const Sense& s) {
    if (!s.valid) return "no sense data";
    return s.KeyName() + ", ASC " + Hex(s.asc, 2) + ", ASCQ " + Hex(s.ascq, 2);
}

// A device that did not answer GOOD ends the command with its sense.
void RequireGood(const ScsiResult& r, const std::string& what) {
    // The library status comes first: if the command did not get through, the SCSI status and
    // sense say nothing about the device.
    Require(r.status, what);
    if (r.scsiStatus != 0)
        throw CommandError(kExitFirmware, what + ": SCSI status " + ScsiStatusName(r.scsiStatus) + " (" +
                                              SenseText(DecodeSense(r.sense)) + ")");
}

}  // namespace

void CmdScsiInquiry(Context& c, uint32_t ctrl, ScsiTarget t, std::optional<uint8_t> page) {
    // Byte 1 is the EVPD bit, byte 2 the page, bytes 3 and 4 the allocation length with the high
    // byte first. Page 0x83 becomes 12 01 83 00 ff 00. Since page is optional, page 0x00 (the list
    // of supported pages) stays distinct from standard data, where EVPD is 0. A length above 255
    // would need byte 3 as well.
    std::vector<uint8_t> cdb = {kInquiry, static_cast<uint8_t>(page ? 1 : 0), page.value_or(0), 0,
                                static_cast<uint8_t>(kInquiryLength), 0};
    const std::string what = CtrlLabel(ctrl) + ": " + TargetLabel(t) + ": " +
                             (page ? "VPD page " + Hex(*page, 2) : std::string("INQUIRY"));
    // LUN 0 and timeout 0 are fixed for this command; only scsi raw lets the user choose them.
    ScsiResult r = SendScsi(c.session, ctrl, t, cdb, 0, 0, kInquiryLength, {});
    RequireGood(r, what);

    json j = {{"controller", ctrl}};
    j.update(TargetJson(t));
    std::ostream& o = c.io.out;
    if (!page) {
        StdInquiry inq = DecodeStdInquiry(r.data);
        if (c.json) {
            j["inquiry"] = ToJson(inq);
            PrintJson(c, j);
            return;
        }
        KeyValues kv;
        kv.Add("Peripheral type", PeripheralTypeName(inq.peripheralType) + " (" + Hex(inq.peripheralType, 2) + ")");
        kv.Add("Vendor", inq.vendor);
        kv.Add("Product", inq.product);
        kv.Add("Revision", inq.revision);
        kv.Add("Version", Hex(inq.version, 2));
        kv.Add("Removable", YesNo(inq.removable));
        kv.Print(o, "", TextWidth(c));
        return;
    }
    VpdPage v = DecodeVpdPage(r.data);
    if (c.json) {
        j["vpd"] = ToJson(v);
        PrintJson(c, j);
        return;
    }
    o << "VPD page " << Hex(v.pageCode, 2) << " (" << v.pageLength << " bytes" << (v.truncated ? ", cut short" : "")
      << ")\n";
    // The layout is chosen by the page code found in the answer, not by the one requested. Pages
    // without a layout of their own are dumped as raw bytes.
    if (v.pageCode == 0x00) {
        for (uint8_t p : v.supportedPages) o << "  " << Hex(p, 2) << '\n';
    } else if (v.pageCode == 0x80) {
        o << "  Serial: " << v.serial << '\n';
    } else if (v.pageCode == 0x83) {
        Table tb({"Association", "Type", "Value"});
        for (const auto& d : v.designators) {
            // Form() is preferred and TypeName() is the fallback when it is empty. A designator
            // that was cut short is marked as such and not also as malformed.
            std::string type = d.Form().empty() ? d.TypeName() : d.Form();
            if (d.truncated)
                type += " (cut short)";
            else if (!d.WellFormed())
                type += " (malformed)";
            tb.Row({d.AssociationName(), type, d.Text()});
        }
        tb.Print(o, TextWidth(c));
    } else {
        PrintHexDump(o, v.raw);
    }
}

void CmdScsiRaw(Context& c, const ScsiRawRequest& req) {
    // These checks come before anything is sent. SendScsi would otherwise cut a long CDB silently,
    // and would drop the read length when output bytes are given.
    if (req.cdb.empty() || req.cdb.size() > QX_DCDB_CDB_MAX)
        throw CommandError(kExitUsage, "scsi raw: the CDB must have 1 to 16 bytes");
    if (req.inLength != 0 && !req.outData.empty())
        throw CommandError(kExitUsage, "scsi raw: give either --in or --out, not both");
    ScsiResult r = SendScsi(c.session, req.ctrl, req.target, req.cdb, req.lun, req.timeout, req.inLength,
                            req.outData);
    // Only the library status can end this command with an error. A SCSI status other than GOOD is
    // part of the result here: it is printed with its sense, no exception is thrown and c.exitCode
    // is left alone, unlike in CmdScsiInquiry, which goes through RequireGood.
    Require(r.status, CtrlLabel(req.ctrl) + ": " + TargetLabel(req.target) + ": SCSI command");
    const Sense sense = DecodeSense(r.sense);
    if (c.json) {
        json j = {{"controller", req.ctrl},
                  {"cdb", HexBytes(req.cdb)},
                  {"scsiStatus", EnumJson(ScsiStatusName(r.scsiStatus), r.scsiStatus)},
                  {"sense", ToJson(sense)},
                  {"senseBytes", r.scsiStatus != 0 ? json(HexBytes(r.sense)) : json(nullptr)},
                  {"dataLength", r.data.size()},
                  {"data", HexBytes(r.data)}};
        j.update(TargetJson(req.target));
        PrintJson(c, j);
        return;
    }
    std::ostream& o = c.io.out;
    o << "SCSI status: " << ScsiStatusName(r.scsiStatus) << " (" << Hex(r.scsiStatus, 2) << ")\n";
    if (r.scsiStatus != 0) {
        o << "Sense: " << SenseText(sense) << '\n';
        PrintHexDump(o, r.sense);
    }
    // Chosen by what was requested, so a read that returned nothing still prints "Data in: 0
    // bytes". Data is shown after a failed status too, because a device may have sent part of it.
    if (req.inLength != 0) {
        o << "Data in: " << r.data.size() << " bytes\n";
        PrintHexDump(o, r.data);
    } else if (!req.outData.empty()) {
        o << "Data out: " << req.outData.size() << " bytes\n";
    }
}

// ---- SATA ------------------------------------------------------------------------------

void CmdSataIdentify(Context& c, uint32_t ctrl, uint8_t device) {
    QX_STP_REQUEST r;
    std::memset(&r, 0, sizeof r);
    r.target = device;
    r.dataDirection = QX_PT_DIR_FROM_DEVICE;
    // A host-to-device register FIS. IDENTIFY DEVICE takes no address or count, so the remaining
    // bytes stay zero from the memset.
    r.fis[0] = kFisRegisterH2D;
    r.fis[1] = kFisCommandBit;
    r.fis[2] = kAtaIdentifyDevice;
    r.fisResponseLen = kFisResponseLength;
    r.dataLen = kAtaIdentifyLength;
    // The buffer holds three parts in this order: the record, 20 bytes for the response FIS and
    // 512 bytes for the identify data. The subspan offsets below depend on it.
    std::vector<uint8_t> buf(sizeof r + kFisResponseLength + kAtaIdentifyLength, 0);
    std::memcpy(buf.data(), &r, sizeof r);
    QX_CMD_PACKET p = Session::Packet(QX_PASSTHRU_CMD_TYPE, QX_PT_STP, ctrl, buf);
    const std::string what = CtrlLabel(ctrl) + ": SATA device " + std::to_string(device) + ": IDENTIFY DEVICE";
    Require(c.session.Send(p), what);
    std::memcpy(&r, buf.data(), sizeof r);
    // In the response FIS, byte 2 is the ATA status and byte 3 the ATA error. They are checked
    // before the data, which means nothing when the drive has aborted the command.
    ByteReader fis(std::span<const uint8_t>(buf).subspan(sizeof r, kFisResponseLength));
    const uint8_t ataStatus = fis.U8(2), ataError = fis.U8(3);
    if (ataStatus & kAtaStatusError)
        throw CommandError(kExitFirmware, what + ": ATA status " + Hex(ataStatus, 2) + ", error " + Hex(ataError, 2));
    // The record's length is limited to the space reserved, because subspan must not reach past
    // the buffer.
    const size_t got = std::min<size_t>(r.dataLen, kAtaIdentifyLength);
    AtaIdentity id = DecodeAtaIdentify(std::span<const uint8_t>(buf).subspan(sizeof r + kFisResponseLength, got));
    if (c.json) {
        PrintJson(c, {{"controller", ctrl}, {"deviceId", device}, {"identity", ToJson(id)}});
        return;
    }
    // A drive with 48-bit addressing reports its full size in the LBA48 count; the 28-bit count
    // cannot go beyond about 137 GB at 512 bytes a sector.
    const uint64_t sectors = id.lba48 ? id.lba48Sectors : id.lba28Sectors;
    KeyValues kv;
    kv.Add("Model", id.model);
    kv.Add("Serial", id.serial);
    kv.Add("Firmware", id.firmware);
    kv.Add("Sectors", std::to_string(sectors) + (id.lba48 ? " (LBA48)" : " (LBA28)"));
    kv.Add("Sector size", std::to_string(id.logicalSectorSize));
    kv.Print(c.io.out, "", TextWidth(c));
}

// ---- NVMe -------------------------------------------------------------------------------

void CmdNvmeIdentify(Context& c, uint32_t ctrl, uint16_t device, std::optional<uint32_t> nsid) {
    std::vector<uint8_t> buf(sizeof(QX_NVME_REQUEST) + kNvmeIdentifyLength, 0);
    QX_NVME_REQUEST r;
    std::memset(&r, 0, sizeof r);
    r.deviceId = device;
    r.dataDirection = QX_PT_DIR_FROM_DEVICE;
    // An NVMe submission queue entry is 64 bytes. The opcode is byte 0, the NSID bytes 4 to 7, and
    // CDW10, whose low byte is CNS, starts at byte 10 * 4 = 40.
    r.encapsulatedCmdLength = 64;
    r.encapsulatedCmd[0] = kNvmeIdentify;
    const uint32_t ns = nsid.value_or(0);
    std::memcpy(r.encapsulatedCmd + 4, &ns, sizeof ns);   // NSID, little-endian on this platform
    r.encapsulatedCmd[40] = nsid ? 0 : 1;                  // CNS: namespace 0, controller 1
    r.errorResponseAllocationLength = kNvmeCompletionLength;
    r.dataSize = kNvmeIdentifyLength;
    std::memcpy(buf.data(), &r, sizeof r);
    QX_CMD_PACKET p = Session::Packet(QX_PASSTHRU_CMD_TYPE, QX_PT_NVME, ctrl, buf);
    const std::string what = CtrlLabel(ctrl) + ": NVMe device " + std::to_string(device) + ": Identify " +
                             (nsid ? "namespace " + std::to_string(*nsid) : std::string("controller"));
    Require(c.session.Send(p), what);
    // The completion entry lies inside the record itself, so the record has to be copied back
    // before it can be decoded.
    std::memcpy(&r, buf.data(), sizeof r);
    const NvmeCompletion cqe = DecodeNvmeCompletion(std::span<const uint8_t>(r.errorResponseData, kNvmeCompletionLength));
    // Both fields must be zero for success. The same code means different things under different
    // status types, so the message gives both.
    if (cqe.statusCode != 0 || cqe.statusCodeType != 0)
        throw CommandError(kExitFirmware, what + ": NVMe status type " + Hex(cqe.statusCodeType, 2) + ", code " +
                                              Hex(cqe.statusCode, 2));
    const size_t got = std::min<size_t>(r.dataSize, kNvmeIdentifyLength);
    std::span<const uint8_t> data = std::span<const uint8_t>(buf).subspan(sizeof r, got);
    // The JSON object and the text rows are filled side by side and only one of them is printed at
    // the end. A new field has to be added to both the decoder's ToJson and the rows here to show
    // up in either format.
    json j = {{"controller", ctrl}, {"deviceId", device}};
    KeyValues kv;
    if (nsid) {
        NvmeNamespace n = DecodeNvmeIdentifyNamespace(data);
        j["namespace"] = ToJson(n);
        j["nsid"] = *nsid;
        kv.Add("Size (blocks)", std::to_string(n.size));
        kv.Add("Capacity (blocks)", std::to_string(n.capacity));
        kv.Add("In use (blocks)", std::to_string(n.utilisation));
        // A block size of 0 is shown as "?", since it is no usable size.
        kv.Add("Block size", n.blockSize ? std::to_string(n.blockSize) : std::string("?"));
        kv.Add("Formats", std::to_string(n.formats) + " (using " + std::to_string(n.formatIndex) + ")");
        kv.Add("NGUID", n.nguid.empty() ? std::string("none") : HexBytes(n.nguid));
        kv.Add("EUI-64", n.eui64.empty() ? std::string("none") : HexBytes(n.eui64));
    } else {
        NvmeController n = DecodeNvmeIdentifyController(data);
        j["identity"] = ToJson(n);
        kv.Add("Model", n.model);
        kv.Add("Serial", n.serial);
        kv.Add("Firmware", n.firmware);
        kv.Add("Vendor id", Hex(n.vendorId, 4));
        kv.Add("Namespaces", std::to_string(n.namespaces));
    }
    if (c.json) {
        PrintJson(c, j);
        return;
    }
    kv.Print(c.io.out, "", TextWidth(c));
}

// ---- SMP --------------------------------------------------------------------------------------

namespace {

// One SMP function: the request frame (with room for its CRC) goes out, the
// response frame comes back cut to what the library says was received.
// `status` receives the SMP status the firmware reports (the function result).
std::vector<uint8_t> SmpExchange(Session& s, uint32_t ctrl, uint64_t sas, const std::vector<uint8_t>& request,
                                 const std::string& what, uint8_t* status) {
    // Library failures end in Require, but the SMP function result is only handed back through
    // status. ReportGeneral and Discover weigh it differently, so it is not judged here.
    QX_SMP_REQUEST r;
    std::memset(&r, 0, sizeof r);
    r.sasAddress = sas;
    r.dataDirection = QX_PT_DIR_FROM_DEVICE;
    r.responseLen = kSmpResponseLength;
    r.requestLen = static_cast<uint32_t>(request.size());
    // The response area comes directly after the record and the request frame comes last, behind
    // those 128 bytes. The copy of the request and the cut of the answer both rely on that order.
    std::vector<uint8_t> buf(sizeof r + kSmpResponseLength + request.size(), 0);
    std::memcpy(buf.data(), &r, sizeof r);
    std::memcpy(buf.data() + sizeof r + kSmpResponseLength, request.data(), request.size());
    QX_CMD_PACKET p = Session::Packet(QX_PASSTHRU_CMD_TYPE, QX_PT_SMP, ctrl, buf);
    Require(s.Send(p), what);
    std::memcpy(&r, buf.data(), sizeof r);
    *status = r.smpStatus;
    // A response length above 128 is cut to the reserved area; otherwise the request frame behind
    // it would be returned as part of the answer.
    const size_t got = std::min<size_t>(r.responseLen, kSmpResponseLength);
    return std::vector<uint8_t>(buf.begin() + sizeof r, buf.begin() + long(sizeof r + got));
}

std::string SmpWhat(uint32_t ctrl, uint64_t sas, const std::string& fn) {
    return CtrlLabel(ctrl) + ": expander " + SasAddressJson(sas) + ": " + fn;
}

// Returns only a well-formed frame whose function result is 0; every other outcome throws, so
// callers may use the fields without checking result or frameOk.
SmpReportGeneral ReportGeneral(Session& s, uint32_t ctrl, uint64_t sas) {
    const std::string what = SmpWhat(ctrl, sas, "REPORT GENERAL");
    uint8_t status = 0;
    SmpReportGeneral g = DecodeSmpReportGeneral(
        SmpExchange(s, ctrl, sas, {kSmpRequestFrame, kSmpReportGeneral, kSmpAllocatedDwords, 0, 0, 0, 0, 0}, what,
                    &status));
    // The result inside a valid frame is preferred, and the firmware's status stands in when there
    // is no valid frame. An invalid frame with status 0 passes this test and is caught by the
    // check on frameOk below.
    const uint8_t result = g.frameOk ? g.result : status;
    if (result != 0) throw CommandError(kExitFirmware, what + ": " + SmpResultName(result));
    if (!g.frameOk) throw CommandError(kExitFirmware, what + ": the answer is not a REPORT GENERAL response");
    return g;
}

// Unlike ReportGeneral, this returns a refusal in d.result instead of throwing, so that a listing
// of all phys can go on past a vacant one. It throws when the exchange itself fails, when there is
// neither a frame nor a status, and when the answer describes another phy.
SmpDiscover Discover(Session& s, uint32_t ctrl, uint64_t sas, uint8_t phy) {
    std::vector<uint8_t> req(16, 0);
    req[0] = kSmpRequestFrame;
    req[1] = kSmpDiscover;
    req[2] = kSmpAllocatedDwords;
    req[3] = kSmpDiscoverRequestDwords;
    // The phy identifier sits at byte 9 of the request as well as of the response.
    req[9] = phy;
    const std::string what = SmpWhat(ctrl, sas, "DISCOVER phy " + std::to_string(phy));
    uint8_t status = 0;
    const std::vector<uint8_t> answer = SmpExchange(s, ctrl, sas, req, what, &status);
    SmpDiscover d = DecodeSmpDiscover(answer);
    if (!d.frameOk) {
        // A phy-level refusal without a response frame is still that phy's answer.
        if (status == 0) throw CommandError(kExitFirmware, what + ": the answer is not a DISCOVER response");
        // Starting from a fresh value drops whatever the decoder took from bytes that were not a
        // DISCOVER response.
        d = SmpDiscover{};
        d.result = status;
    }
    // The phy is the one asked about: a refusal is too short to name it, and
    // an answer that names another is no answer about this one.
    constexpr size_t kPhyIdentifier = 9;
    // The comparison applies only to an accepted answer long enough to contain byte 9, that is, at
    // least 10 bytes. In a shorter one d.phy was not sent by the expander and would raise a false
    // mismatch.
    if (d.frameOk && d.result == 0 && answer.size() > kPhyIdentifier && d.phy != phy)
        throw CommandError(kExitFirmware,
                           what + ": inconsistent: the response describes phy " + std::to_string(d.phy));
    // Gives refused phys their number too, so each row of the listing can be told apart.
    d.phy = phy;
    return d;
}

}  // namespace

void CmdSmpReportGeneral(Context& c, uint32_t ctrl, uint64_t sas) {
    SmpReportGeneral g = ReportGeneral(c.session, ctrl, sas);
    if (c.json) {
        PrintJson(c, {{"controller", ctrl}, {"sasAddress", SasAddressJson(sas)}, {"reportGeneral", ToJson(g)}});
        return;
    }
    KeyValues kv;
    kv.Add("Expander", SasAddressJson(sas));
    kv.Add("Phys", std::to_string(g.phys));
    kv.Add("Change count", std::to_string(g.changeCount));
    kv.Add("Route indexes", std::to_string(g.routeIndexes));
    kv.Add("Configurable route table", YesNo(g.configurableRouteTable));
    kv.Add("Enclosure logical id", SasAddressText(g.enclosureLogicalId));
    kv.Print(c.io.out, "", TextWidth(c));
}

void CmdSmpDiscover(Context& c, uint32_t ctrl, uint64_t sas, std::optional<uint8_t> phy) {
    // Both paths fill the same list, so the output code below does not care whether one phy or all
    // of them were asked for.
    std::vector<SmpDiscover> phys;
    if (phy) {
        phys.push_back(Discover(c.session, ctrl, sas, *phy));
        // One phy asked for and refused: the refusal is the answer, as for
        // any device that refuses (a vacant or nonexistent phy).
        if (phys[0].result != 0)
            throw CommandError(kExitFirmware, SmpWhat(ctrl, sas, "DISCOVER phy " + std::to_string(*phy)) + ": " +
                                                  SmpResultName(phys[0].result));
    } else {
        // The number of phys comes from the expander, so a failing REPORT GENERAL ends the command
        // before any DISCOVER is sent. Phys are numbered from 0: a count of 36 asks for 0 to 35.
        const SmpReportGeneral g = ReportGeneral(c.session, ctrl, sas);
        for (unsigned i = 0; i < g.phys; ++i) phys.push_back(Discover(c.session, ctrl, sas, static_cast<uint8_t>(i)));
    }
    if (c.json) {
        json list = json::array();
        for (const auto& d : phys) list.push_back(ToJson(d));
        PrintJson(c, {{"controller", ctrl}, {"sasAddress", SasAddressJson(sas)}, {"phys", list}});
        return;
    }
    // Joins names with a plus sign: two names A and B give A+B, and an empty list gives "-".
    auto join = [](const std::vector<std::string>& v) {
        std::string s;
        for (const auto& x : v) s += (s.empty() ? "" : "+") + x;
        return s.empty() ? std::string("-") : s;
    };
    Table t({"Phy", "Result", "Attached", "Rate", "Target", "Attached SAS address", "Attached phy"});
    for (const auto& d : phys) {
        // The other fields of a refused phy carry no answer, so its row shows the refusal and
        // dashes.
        const bool ok = d.result == 0;
        t.Row({std::to_string(d.phy), ok ? "ok" : SmpResultName(d.result),
               ok ? AttachedDeviceTypeName(d.attachedDeviceType) : "-", ok ? LinkRateName(d.linkRate) : "-",
               ok ? join(ProtocolNames(d.targetProtocols, false)) : "-",
               ok ? SasAddressText(d.attachedSasAddress) : "-",
               ok && d.attachedDeviceType != 0 ? std::to_string(d.attachedPhy) : "-"});
    }
    t.Print(c.io.out, TextWidth(c));
}

// ---- Two-wire ---------------------------------------------------------------------------------

void CmdTwoWireRead(Context& c, const TwoWireRead& req) {
    // The command line already demands at least 1; this covers a request built by another caller.
    if (req.length == 0) throw CommandError(kExitUsage, "twowire read: the length must be at least 1");
    std::vector<uint8_t> rx(req.length, 0);
    // Lives on the stack for the whole function because the record may point at it. It is attached
    // only when an offset was given, so offset 0 is still sent as a byte while a missing offset
    // sends nothing.
    uint8_t tx = req.offset.value_or(0);
    QX_ISTWI_REQUEST r;
    std::memset(&r, 0, sizeof r);
    r.deviceIndex = req.device;
    r.Action = req.action;
    r.busFlags = req.busFlags;
    r.RxDataLength = req.length;
    // Here the payload does not follow the record in the buffer as in the other commands: the
    // record holds the address of rx. The vector must not be resized or destroyed before Send
    // returns.
    r.RxDataBuffer = rx.data();
    if (req.offset) {
        r.TxDataLength = 1;
        r.TxDataBuffer = &tx;
    }
    std::vector<uint8_t> buf(sizeof r);
    std::memcpy(buf.data(), &r, sizeof r);
    QX_CMD_PACKET p = Session::Packet(QX_PASSTHRU_CMD_TYPE, QX_PT_ISTWI, req.ctrl, buf);
    const std::string what = CtrlLabel(req.ctrl) + ": two-wire device " + std::to_string(req.device) + ": read";
    Require(c.session.Send(p), what);
    std::memcpy(&r, buf.data(), sizeof r);
    // Tested after Require, because a transfer can succeed for the library while the device on the
    // bus failed to respond. The IOC status is added to the message only as detail.
    if (r.IstwiStatus != 0)
        throw CommandError(kExitFirmware, what + ": the device did not answer (two-wire status " +
                                              Hex(r.IstwiStatus, 2) + ", IOC status " + Hex(r.IocStatus, 4) + ")");
    // Keeps just the bytes that arrived and never grows the vector. The count printed below is the
    // one the record reported, while the dump follows this limited size.
    rx.resize(std::min<size_t>(r.RxDataCount, rx.size()));
    if (c.json) {
        PrintJson(c, {{"controller", req.ctrl},
                      {"deviceIndex", req.device},
                      {"offset", req.offset ? json(*req.offset) : json(nullptr)},
                      {"requested", req.length},
                      {"received", r.RxDataCount},
                      {"iocStatus", r.IocStatus},
                      {"iocLogInfo", r.IocLogInfo},
                      {"data", HexBytes(rx)}});
        return;
    }
    c.io.out << "Received " << r.RxDataCount << " of " << req.length << " bytes\n";
    PrintHexDump(c.io.out, rx);
}

// ---- Arguments -----------------------------------------------------------------------------------

std::vector<uint8_t> ParseHexBytes(const std::vector<std::string>& words, const std::string& what) {
    std::vector<uint8_t> out;
    for (std::string w : words) {
        // Works on the copy made by the loop, which is also why the message about a bad character
        // shows the word with blanks in place of commas and colons.
        for (char& ch : w)
            if (ch == ',' || ch == ':') ch = ' ';
        std::string digits;
        size_t i = 0;
        // Turns the collected digits into bytes, two at a time, and clears them. With no digits it
        // does nothing, so repeated separators such as ", " are harmless.
        auto flush = [&] {
            if (digits.size() % 2 != 0)
                throw CommandError(kExitUsage, what + ": '" + digits + "' is not a whole number of hex bytes");
            for (size_t k = 0; k < digits.size(); k += 2)
                out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(k, 2), nullptr, 16)));
            digits.clear();
        };
        while (i < w.size()) {
            if (w[i] == ' ') {
                flush();
                ++i;
            } else if (w[i] == '0' && i + 1 < w.size() && (w[i + 1] == 'x' || w[i + 1] == 'X') && digits.empty()) {
                // The prefix is skipped only at the start of a group. In "120x34" the digits 120
                // are already collected, so the x is rejected as not hex.
                i += 2;
            } else if (std::isxdigit(static_cast<unsigned char>(w[i]))) {
                digits.push_back(w[i++]);
            } else {
                throw CommandError(kExitUsage, what + ": '" + w + "' is not hex");
            }
        }
        // The last group has no separator after it and would be lost without this.
        flush();
    }
    return out;
}

namespace {

// The toolbox's transfer: the transmit bytes first, then the read.
constexpr unsigned kTwoWireWriteRead = 0;

// Throws CLI::ValidationError rather than CommandError because it runs inside the parse callbacks,
// where CLI11 reports it as a usage error.
uint64_t ParseSasAddress(const std::string& text) {
    std::string t = text;
    // Requires more than two characters, so a bare "0x" keeps its x and fails the digit check.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    // Sixteen hex digits are exactly 64 bits, so stoull cannot overflow after this check, and the
    // digit test keeps out signs and blanks that stoull would accept.
    if (t.empty() || t.size() > 16 || !std::all_of(t.begin(), t.end(), [](char ch) {
            return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
        }))
        throw CLI::ValidationError("sas-address", "'" + text + "' is not a SAS address (up to 16 hex digits)");
    return std::stoull(t, nullptr, 16);
}

// Everything the device commands parse into, alive for the whole run.
struct PassthroughArgs {
    uint32_t ctrl = 0;
    std::optional<DriveArg> drive;
    DriveArg deviceDrive;  // the drive sata and nvme identify address
    // Optional, so that a value of 0 given by the user differs from an option left out: --page 0
    // asks for a VPD page, no --page for standard data.
    std::optional<unsigned> volume, page, phy, nsid, offset;
    unsigned device = 0, action = kTwoWireWriteRead, busFlags = 0, length = 0, lun = 0, timeout = 0;
    uint32_t inLength = 0;
    std::string sas, outHex;
    std::vector<std::string> cdb;

    // Equal answers mean that both or neither were given. Target() dereferences volume when there
    // is no drive, so this check has to run first.
    void CheckTarget() const {
        if (drive.has_value() == volume.has_value())
            throw CLI::ValidationError("target", "name exactly one of --drive ID or --volume ID");
    }
    // A drive named by its slot is looked up once the session is open.
    ScsiTarget Target(Context& c) const {
        // The volume number fits the cast because AddTarget limits it to 255. A drive needs the
        // context, which is why this runs in the action and not while parsing.
        return drive ? ScsiTarget{true, ResolveDrive(c, ctrl, *drive, "--drive", 255)}
                     : ScsiTarget{false, static_cast<uint16_t>(*volume)};
    }
};

void AddTarget(CLI::App* cmd, PassthroughArgs& a) {
    AddNumber(cmd, "ctrl", a.ctrl, "Controller number")->required();
    AddDrive(cmd, "--drive", a.drive, "Drive device id, or ENCLOSURE:SLOT", 255);
    AddNumber(cmd, "--volume", a.volume, "Volume target id", 0u, 255u);
}

}  // namespace

void AddPassthroughCommands(CLI::App& app, std::function<void(Context&)>& action) {
    // One object serves all the subcommands. The callbacks and the stored actions hold it through
    // the shared pointer, so the values the options write into outlive this function. The action
    // itself is captured by reference, so the caller's variable must last through parsing.
    auto a = std::make_shared<PassthroughArgs>();

    auto* scsi = app.add_subcommand("scsi", "SCSI commands to a drive or volume");
    scsi->require_subcommand(1);
    auto* inq = scsi->add_subcommand("inquiry", "Standard INQUIRY data, or a VPD page with --page");
    AddTarget(inq, *a);
    AddNumber(inq, "--page", a->page, "VPD page code (0x00, 0x80, 0x83, ...)", 0u, 255u);
    // Runs while the command line is parsed: it checks the arguments and stores the work, but
    // touches no controller.
    inq->callback([a, &action] {
        a->CheckTarget();
        std::optional<uint8_t> page;
        if (a->page) page = static_cast<uint8_t>(*a->page);
        action = [a, page](Context& c) { CmdScsiInquiry(c, a->ctrl, a->Target(c), page); };
    });
    auto* raw = scsi->add_subcommand("raw", "Any SCSI command, its CDB given as hex bytes");
    AddTarget(raw, *a);
    raw->add_option("cdb", a->cdb, "CDB bytes in hex (\"12 00 00 00 24 00\")")->required();
    AddNumber(raw, "--in", a->inLength, "Bytes to read from the device", 0u, 16u * 1024 * 1024);
    raw->add_option("--out", a->outHex, "Bytes to send to the device, in hex");
    AddNumber(raw, "--lun", a->lun, "Logical unit number", 0u, 255u);
    AddNumber(raw, "--timeout", a->timeout, "Timeout in seconds (0: 180)", 0u, 65535u);
    raw->callback([a, &action] {
        ScsiRawRequest r;
        r.ctrl = a->ctrl;
        a->CheckTarget();
        // ParseHexBytes reports bad input as CommandError. Inside a CLI11 callback it is turned
        // into a ValidationError, so it is handled like other argument mistakes.
        try {
            r.cdb = ParseHexBytes(a->cdb, "scsi raw CDB");
            if (!a->outHex.empty()) r.outData = ParseHexBytes({a->outHex}, "scsi raw --out");
        } catch (const CommandError& e) {
            throw CLI::ValidationError("scsi raw", e.what());
        }
        r.inLength = a->inLength;
        r.lun = static_cast<uint8_t>(a->lun);
        r.timeout = static_cast<uint16_t>(a->timeout);
        // The request is complete but for its target, which can need a lookup by slot. The copy is
        // there because r is constant inside the lambda.
        action = [r, a](Context& c) {
            ScsiRawRequest req = r;
            req.target = a->Target(c);
            CmdScsiRaw(c, req);
        };
    });

    auto* sata = app.add_subcommand("sata", "SATA drives");
    sata->require_subcommand(1);
    auto* ident = sata->add_subcommand("identify", "IDENTIFY DEVICE of a SATA drive");
    AddNumber(ident, "ctrl", a->ctrl, "Controller number")->required();
    AddDrive(ident, "device", a->deviceDrive, "Drive device id, or ENCLOSURE:SLOT", 255)->required();
    ident->callback([a, &action] {
        action = [a](Context& c) {
            // The limit of 255 given to ResolveDrive is what makes the cast to one byte lossless.
            // The NVMe command passes no such limit, as its device id has 16 bits.
            CmdSataIdentify(c, a->ctrl, static_cast<uint8_t>(ResolveDrive(c, a->ctrl, a->deviceDrive, "device", 255)));
        };
    });

    auto* nvme = app.add_subcommand("nvme", "NVMe drives");
    nvme->require_subcommand(1);
    auto* nid = nvme->add_subcommand("identify", "Identify Controller, or Identify Namespace with --namespace");
    AddNumber(nid, "ctrl", a->ctrl, "Controller number")->required();
    AddDrive(nid, "device", a->deviceDrive, "Drive device id, or ENCLOSURE:SLOT")->required();
    // Excludes 0 and 0xFFFFFFFF, the NVMe broadcast id, since neither names a single namespace.
    AddNumber(nid, "--namespace", a->nsid, "Namespace id", 1u, 0xFFFFFFFEu);
    nid->callback([a, &action] {
        std::optional<uint32_t> ns;
        if (a->nsid) ns = *a->nsid;
        action = [a, ns](Context& c) {
            CmdNvmeIdentify(c, a->ctrl, ResolveDrive(c, a->ctrl, a->deviceDrive, "device"), ns);
        };
    });

    auto* smp = app.add_subcommand("smp", "SMP functions of an expander");
    smp->require_subcommand(1);
    auto* rg = smp->add_subcommand("report-general", "REPORT GENERAL");
    AddNumber(rg, "ctrl", a->ctrl, "Controller number")->required();
    rg->add_option("sas-address", a->sas, "Expander SAS address (hex)")->required();
    rg->callback([a, &action] {
        // Parsed here and not in the action, so a mistyped address is refused before a command is
        // run.
        const uint64_t sas = ParseSasAddress(a->sas);
        action = [a, sas](Context& c) { CmdSmpReportGeneral(c, a->ctrl, sas); };
    });
    auto* disc = smp->add_subcommand("discover", "DISCOVER of every phy, or of one with --phy");
    AddNumber(disc, "ctrl", a->ctrl, "Controller number")->required();
    disc->add_option("sas-address", a->sas, "Expander SAS address (hex)")->required();
    AddNumber(disc, "--phy", a->phy, "Phy identifier", 0u, 254u);
    disc->callback([a, &action] {
        const uint64_t sas = ParseSasAddress(a->sas);
        std::optional<uint8_t> phy;
        if (a->phy) phy = static_cast<uint8_t>(*a->phy);
        action = [a, sas, phy](Context& c) { CmdSmpDiscover(c, a->ctrl, sas, phy); };
    });

    auto* tw = app.add_subcommand("twowire", "Devices on the controller's two-wire bus");
    tw->require_subcommand(1);
    auto* rd = tw->add_subcommand("read", "Read bytes from a device on the bus");
    AddNumber(rd, "ctrl", a->ctrl, "Controller number")->required();
    AddNumber(rd, "device", a->device, "Device index on the bus", 0u, 255u)->required();
    AddNumber(rd, "length", a->length, "Bytes to read", 1u, 65535u)->required();
    AddNumber(rd, "--offset", a->offset, "Byte offset, sent to the device first", 0u, 255u);
    AddNumber(rd, "--action", a->action, "Toolbox action code (0: write the offset, then read)", 0u, 255u);
    AddNumber(rd, "--bus-flags", a->busFlags, "Bus flags", 0u, 255u);
    rd->callback([a, &action] {
        // The ranges set on the options above make each of these narrowing casts lossless;
        // widening a range means widening the field in TwoWireRead too.
        TwoWireRead r;
        r.ctrl = a->ctrl;
        r.device = static_cast<uint8_t>(a->device);
        r.length = static_cast<uint16_t>(a->length);
        if (a->offset) r.offset = static_cast<uint8_t>(*a->offset);
        r.action = static_cast<uint8_t>(a->action);
        r.busFlags = static_cast<uint8_t>(a->busFlags);
        action = [r](Context& c) { CmdTwoWireRead(c, r); };
    });
}

}  // namespace qxctl

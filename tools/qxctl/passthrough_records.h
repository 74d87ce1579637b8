// Decoders of what devices answer through the pass-through commands: SCSI
// INQUIRY and VPD pages, sense data, ATA IDENTIFY DEVICE, NVMe Identify and
// SMP REPORT GENERAL and DISCOVER responses. Every field is read through
// bounds checks: a short or hostile answer decodes to zeros and empty texts,
// never to a read past what came back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qxctl {

// ---- SCSI ---------------------------------------------------------------------
struct StdInquiry {
    uint8_t peripheralQualifier = 0;
    uint8_t peripheralType = 0;
    bool removable = false;
    uint8_t version = 0;
    uint8_t responseFormat = 0;
    uint8_t additionalLength = 0;
    std::string vendor, product, revision;
};
StdInquiry DecodeStdInquiry(std::span<const uint8_t> b);
std::string PeripheralTypeName(uint8_t type);

struct Designator {
    uint8_t protocolId = 0;
    uint8_t codeSet = 0;     // 1 binary, 2 ASCII, 3 UTF-8
    bool piv = false;
    uint8_t association = 0; // 0 logical unit, 1 target port, 2 target device
    uint8_t type = 0;        // 1 T10 vendor id, 2 EUI-64, 3 NAA, 8 SCSI name...
    std::vector<uint8_t> bytes;
    bool truncated = false;  // the page ended inside this designator
    std::string Text() const;      // hex for binary designators, text for ASCII/UTF-8
    std::string TypeName() const;
    std::string AssociationName() const;
    // The name the designator gives what it describes: naa.<hex>, eui.<hex>,
    // t10.<text>, a SCSI name string as it stands, id.<hex> for a vendor
    // specific or MD5 one; empty for those that are no name (relative target
    // port, port and unit groups, PCI Express routing id).
    std::string Identifier() const;
    // The layout within an NAA or EUI-64 based designator: "NAA 5",
    // "NAA 6", "EUI-64", "EUI-64 12-byte", "EUI-64 16-byte"; empty for other types.
    std::string Form() const;
    // The designator is what its type and length announce (an NAA field and
    // length that go together, an EUI-64 of 8, 12 or 16 bytes, a terminated
    // SCSI name string...): what a decoder accepts.
    bool WellFormed() const;
};

struct VpdPage {
    uint8_t peripheralType = 0;
    uint8_t pageCode = 0;
    uint16_t pageLength = 0;             // as the page states
    bool truncated = false;              // fewer bytes came back than it states
    std::vector<uint8_t> supportedPages; // page 0x00
    std::string serial;                  // page 0x80
    std::vector<Designator> designators; // page 0x83
    std::vector<uint8_t> raw;            // any other page: its bytes
};
VpdPage DecodeVpdPage(std::span<const uint8_t> b);

struct Sense {
    bool valid = false;        // response code 0x70..0x73
    bool descriptorFormat = false;
    uint8_t responseCode = 0;
    uint8_t key = 0, asc = 0, ascq = 0;
    std::string KeyName() const;
};
Sense DecodeSense(std::span<const uint8_t> b);
std::string ScsiStatusName(uint8_t status);

// ---- ATA IDENTIFY DEVICE (512 bytes, strings byte-swapped per word) -------------
struct AtaIdentity {
    std::string model, serial, firmware;
    uint64_t lba28Sectors = 0;
    uint64_t lba48Sectors = 0;
    bool lba48 = false;
    uint32_t logicalSectorSize = 512;
};
AtaIdentity DecodeAtaIdentify(std::span<const uint8_t> b);

// ---- NVMe Identify ------------------------------------------------------------------
struct NvmeController {
    uint16_t vendorId = 0, subsystemVendorId = 0;
    std::string serial, model, firmware;
    uint32_t namespaces = 0;
};
NvmeController DecodeNvmeIdentifyController(std::span<const uint8_t> b);

struct NvmeNamespace {
    uint64_t size = 0, capacity = 0, utilisation = 0;
    std::vector<uint8_t> nguid, eui64;  // as reported; empty when all zero (none)
    uint8_t formats = 0;       // number of LBA formats (0-based count + 1)
    uint8_t formatIndex = 0;   // in use
    uint32_t blockSize = 0;    // 2^LBADS of the format in use; 0 when out of range
};
NvmeNamespace DecodeNvmeIdentifyNamespace(std::span<const uint8_t> b);

// NVMe completion queue entry: status field (bits 1..15 of dword 3's top half).
struct NvmeCompletion {
    uint8_t statusCodeType = 0, statusCode = 0;
    bool phase = false;
};
NvmeCompletion DecodeNvmeCompletion(std::span<const uint8_t> b);

// ---- SMP --------------------------------------------------------------------------
inline constexpr uint8_t kSmpRequestFrame = 0x40;
inline constexpr uint8_t kSmpResponseFrame = 0x41;
inline constexpr uint8_t kSmpReportGeneral = 0x00;
inline constexpr uint8_t kSmpDiscover = 0x10;
std::string SmpResultName(uint8_t result);

struct SmpReportGeneral {
    bool frameOk = false;  // response frame type and function as asked
    uint8_t result = 0;
    uint16_t changeCount = 0;
    uint16_t routeIndexes = 0;
    uint8_t phys = 0;
    bool configurableRouteTable = false;
    uint64_t enclosureLogicalId = 0;
};
SmpReportGeneral DecodeSmpReportGeneral(std::span<const uint8_t> b);

struct SmpDiscover {
    bool frameOk = false;
    uint8_t result = 0;
    uint8_t phy = 0;
    uint8_t attachedDeviceType = 0;  // 0 none, 1 end device, 2 expander, 3 fanout expander
    uint8_t linkRate = 0;            // negotiated logical link rate code
    uint8_t initiatorProtocols = 0;  // bit 1 SMP, 2 STP, 3 SSP, 0 SATA host
    uint8_t targetProtocols = 0;     // bit 1 SMP, 2 STP, 3 SSP, 0 SATA device
    uint64_t sasAddress = 0;
    uint64_t attachedSasAddress = 0;
    uint8_t attachedPhy = 0;
    bool complete = false;           // the response reached the attached phy identifier
};
SmpDiscover DecodeSmpDiscover(std::span<const uint8_t> b);
std::string AttachedDeviceTypeName(uint8_t type);
std::string LinkRateName(uint8_t code);
std::vector<std::string> ProtocolNames(uint8_t bits, bool initiator);

nlohmann::json ToJson(const StdInquiry& v);
nlohmann::json ToJson(const VpdPage& v);
nlohmann::json ToJson(const Sense& v);
nlohmann::json ToJson(const AtaIdentity& v);
nlohmann::json ToJson(const NvmeController& v);
nlohmann::json ToJson(const NvmeNamespace& v);
nlohmann::json ToJson(const SmpReportGeneral& v);
nlohmann::json ToJson(const SmpDiscover& v);

}  // namespace qxctl

/*
 * Turns the raw reply bytes of SCSI, ATA, NVMe and SMP commands into plain structs, and those
 * structs into JSON. The work is split in two: a Decode function reads fixed offsets of a byte
 * span into a struct, and a ToJson overload later renders that struct, calling the name functions
 * to put text beside numeric codes. SCSI and SMP replies are read through the big-endian BeReader,
 * ATA and NVMe replies through ByteReader directly. The steps share no mutable state, so a struct
 * can be decoded, inspected and rendered independently. Problems in a reply are recorded in flags
 * such as truncated, valid, frameOk and complete, which a caller has to look at before relying on
 * the other fields.
 */
#include "passthrough_records.h"

#include <algorithm>

#include "bytes.h"
#include "format.h"

namespace qxctl {

using nlohmann::json;

namespace {

// SCSI and SMP fields are big-endian; out-of-range reads give 0.
class BeReader {
public:
    // The span is held twice: r_ answers the bounds questions, b_ is indexed directly. b_ is a
    // view and not a copy, so the reply buffer must outlive the reader.
    explicit BeReader(std::span<const uint8_t> b) : r_(b), b_(b) {}
    uint8_t U8(size_t off) const { return r_.U8(off); }
    // Indexing a span is unchecked, so Fits has to come first. Bytes 12 34 (hex) give 0x1234.
    uint16_t U16(size_t off) const { return r_.Fits(off, 2) ? static_cast<uint16_t>(b_[off] << 8 | b_[off + 1]) : 0; }
    // The full width is checked before the halves are read, so a field cut off in the middle gives
    // 0 and not half a value: with three bytes left the result is 0, although the upper 16 bits
    // are there.
    uint32_t U32(size_t off) const { return r_.Fits(off, 4) ? uint32_t(U16(off)) << 16 | U16(off + 2) : 0; }
    // The upper half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    uint64_t U64(size_t off) const { return r_.Fits(off, 8) ? uint64_t(U32(off)) << 32 | U32(off + 4) : 0; }
    bool Fits(size_t off, size_t len) const { return r_.Fits(off, len); }
    std::span<const uint8_t> Field(size_t off, size_t len) const { return r_.Field(off, len); }
    size_t size() const { return b_.size(); }

private:
    ByteReader r_;
    std::span<const uint8_t> b_;
};

// Printable ASCII of a fixed-width field with its trailing blanks removed.
std::string Trimmed(std::span<const uint8_t> field) {
    std::string s;
    for (uint8_t c : field) {
        // A NUL ends the text, so padding or leftovers after it are dropped.
        if (c == 0) break;
        // Each other byte outside printable ASCII becomes one '?', which keeps control characters
        // out of the output.
        s.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    // Leading blanks go too, so a right-aligned serial "  AB12" comes out as "AB12". A field of
    // blanks is empty by now, and find_first_not_of then gives npos, which substr would reject
    // with an exception.
    size_t lead = s.find_first_not_of(' ');
    return lead == std::string::npos ? std::string() : s.substr(lead);
}

std::string HexRun(std::span<const uint8_t> b) { return HexBytes(std::vector<uint8_t>(b.begin(), b.end())); }

// ATA strings hold two characters per little-endian word, the first in the
// high byte.
std::string AtaString(const ByteReader& r, size_t firstWord, size_t words) {
    std::vector<uint8_t> swapped;
    for (size_t w = 0; w < words; ++w) {
        // Word numbers become byte offsets by doubling: word 27 starts at byte 54. If the bytes
        // there are 42 41 (hex), the word is 0x4142 and "AB" is pushed.
        const uint16_t v = r.U16((firstWord + w) * 2);
        swapped.push_back(static_cast<uint8_t>(v >> 8));
        swapped.push_back(static_cast<uint8_t>(v));
    }
    // Trimming has to follow the swap, since a NUL or blank in an unswapped pair would sit on the
    // wrong side of its neighbour.
    return Trimmed(swapped);
}

}  // namespace

// ---- SCSI --------------------------------------------------------------------------

StdInquiry DecodeStdInquiry(std::span<const uint8_t> b) {
    BeReader r(b);
    StdInquiry v;
    // Byte 0 packs two fields: the top three bits are the qualifier, the low five the device type.
    // The value 0x7F splits into qualifier 3 and type 0x1F, the answer for a logical unit the
    // target does not support.
    v.peripheralQualifier = r.U8(0) >> 5;
    v.peripheralType = r.U8(0) & 0x1F;
    v.removable = (r.U8(1) & 0x80) != 0;
    v.version = r.U8(2);
    v.responseFormat = r.U8(3) & 0x0F;
    v.additionalLength = r.U8(4);
    v.vendor = Trimmed(r.Field(8, 8));
    v.product = Trimmed(r.Field(16, 16));
    v.revision = Trimmed(r.Field(32, 4));
    return v;
}

std::string PeripheralTypeName(uint8_t type) {
    switch (type) {
        case 0x00: return "disk";
        case 0x01: return "tape";
        case 0x03: return "processor";
        case 0x05: return "cd/dvd";
        case 0x0C: return "storage array controller";
        case 0x0D: return "enclosure services";
        case 0x0E: return "simplified direct-access";
        case 0x1F: return "unknown or no device";
        default: return "type " + Hex(type, 2);
    }
}

std::string Designator::Text() const {
    // Code sets 2 (ASCII) and 3 (UTF-8) are shown as text, the others as hex. Trimmed knows only
    // ASCII, so a multi-byte UTF-8 character shows as one '?' per byte.
    if (codeSet == 2 || codeSet == 3) return Trimmed(bytes);
    return HexRun(bytes);
}

std::string Designator::TypeName() const {
    switch (type) {
        case 0: return "vendor specific";
        case 1: return "T10 vendor identification";
        case 2: return "EUI-64";
        case 3: return "NAA";
        case 4: return "relative target port";
        case 5: return "target port group";
        case 6: return "logical unit group";
        case 7: return "MD5 logical unit identifier";
        case 8: return "SCSI name string";
        case 9: return "PCI Express routing id";
        default: return "type " + std::to_string(type);
    }
}

// Builds a name with a prefix that tells its kind, so that equal bytes of different types do not
// compare equal. Port and group numbers, and types not listed, give an empty string, which ToJson
// shows as null.
std::string Designator::Identifier() const {
    switch (type) {
        case 2: return "eui." + HexRun(bytes);
        case 3: return "naa." + HexRun(bytes);
        case 1: {
            std::string t = "t10.";
            // One character is kept per byte, so blanks that pad the vendor field inside the name
            // survive. Unlike in Trimmed, a NUL does not end the text but becomes '.', and only
            // blanks are stripped at the end.
            for (uint8_t c : bytes) t.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
            while (t.size() > 4 && t.back() == ' ') t.pop_back();
            return t;
        }
        // A SCSI name string already starts with its own prefix, such as "naa." or "iqn.", so none
        // is added.
        case 8: return Trimmed(bytes);
        case 0:
        case 7: return "id." + HexRun(bytes);
        default: return "";
    }
}

std::string Designator::Form() const {
    // The high four bits of the first byte say which NAA format follows: a first byte of 0x60
    // gives "NAA 6".
    if (type == 3 && !bytes.empty()) return "NAA " + std::to_string(bytes[0] >> 4);
    if (type == 2) return bytes.size() == 8 ? "EUI-64" : "EUI-64 " + std::to_string(bytes.size()) + "-byte";
    return "";
}

bool Designator::WellFormed() const {
    // This has to come before the length rules: a 16-byte EUI-64 identifier cut to 8 bytes would
    // otherwise pass as a complete 8-byte one.
    if (truncated) return false;
    const size_t n = bytes.size();
    switch (type) {
        case 0: return true;
        case 1: return n >= 8;  // the vendor identification, then what the vendor adds
        case 2: return codeSet == 1 && (n == 8 || n == 12 || n == 16);
        case 3: {
            if (codeSet != 1 || n == 0) return false;
            // The NAA format fixes the length: 2, 3 and 5 take 8 bytes, 6 takes 16. Eight bytes
            // starting with 0x50 pass, eight starting with 0x60 do not.
            const uint8_t naa = bytes[0] >> 4;
            return ((naa == 2 || naa == 3 || naa == 5) && n == 8) || (naa == 6 && n == 16);
        }
        case 4:
        case 5:
        case 6: return n == 4;
        case 7: return n == 16;
        case 8:  // UTF-8, null-terminated, padded to a multiple of four
            // For example "naa." with 16 hex digits is 20 characters. The terminating NUL makes
            // 21, and padding brings the designator to 24 bytes.
            return codeSet == 3 && n % 4 == 0 && std::find(bytes.begin(), bytes.end(), 0) != bytes.end();
        case 9: return n == 8;
        default: return false;
    }
}

std::string Designator::AssociationName() const {
    switch (association) {
        case 0: return "logical unit";
        case 1: return "target port";
        case 2: return "target device";
        default: return "reserved";
    }
}

VpdPage DecodeVpdPage(std::span<const uint8_t> b) {
    BeReader r(b);
    VpdPage v;
    v.peripheralType = r.U8(0) & 0x1F;
    v.pageCode = r.U8(1);
    v.pageLength = r.U16(2);
    // The page as far as both its own length and what came back allow.
    const size_t end = std::min<size_t>(4 + size_t(v.pageLength), b.size());
    // The page length does not count the 4-byte header. With a length of 32 and a reply of 20
    // bytes, 36 exceeds 20: the page is marked truncated and the body is the 16 bytes that came
    // back.
    v.truncated = b.size() < 4 || 4 + size_t(v.pageLength) > b.size();
    // The test keeps the unsigned subtraction from wrapping to a huge length when fewer than four
    // bytes came back.
    auto body = r.Field(4, end > 4 ? end - 4 : 0);
    switch (v.pageCode) {
        case 0x00:
            v.supportedPages.assign(body.begin(), body.end());
            break;
        case 0x80:
            v.serial = Trimmed(body);
            break;
        case 0x83: {
            size_t off = 0;
            // A designator is taken only if its whole 4-byte header is present; one to three
            // leftover bytes are ignored. Each pass advances by at least 4, so the loop ends even
            // when the lengths are zero.
            while (off + 4 <= body.size()) {
                Designator d;
                // The protocol identifier has a meaning only when piv is set. Both are stored as
                // they came, and the consumer has to check piv.
                d.protocolId = body[off] >> 4;
                d.codeSet = body[off] & 0x0F;
                d.piv = (body[off + 1] & 0x80) != 0;
                d.association = (body[off + 1] >> 4) & 0x03;
                d.type = body[off + 1] & 0x0F;
                const size_t len = body[off + 3];
                // The loop condition guarantees that this subtraction cannot wrap. With a 20-byte
                // body, a designator at offset 8 and a stated length of 16, only 8 bytes are left:
                // those are kept and the designator is marked truncated.
                const size_t have = std::min(len, body.size() - off - 4);
                d.bytes.assign(body.begin() + long(off + 4), body.begin() + long(off + 4 + have));
                d.truncated = have < len;
                v.designators.push_back(std::move(d));
                // The step uses the stated length, not the bytes present, so after a cut
                // designator the offset is past the body and the loop stops.
                off += 4 + len;
            }
            break;
        }
        default:
            // A page without a decoder keeps its body, which ToJson prints as hex.
            v.raw.assign(body.begin(), body.end());
            break;
    }
    return v;
}

Sense DecodeSense(std::span<const uint8_t> b) {
    BeReader r(b);
    Sense s;
    // The top bit is not part of the response code, so 0xF0 is handled like 0x70. 0x70 and 0x71
    // use the fixed layout, 0x72 and 0x73 the descriptor layout; the odd code of each pair reports
    // a deferred error. For other codes valid is not set and the key is not decoded.
    s.responseCode = r.U8(0) & 0x7F;
    if (s.responseCode == 0x70 || s.responseCode == 0x71) {
        s.valid = true;
        s.key = r.U8(2) & 0x0F;
        // In the fixed layout the additional codes sit at bytes 12 and 13, so shorter sense data
        // still gives its key, with 0 for both codes.
        s.asc = r.U8(12);
        s.ascq = r.U8(13);
    } else if (s.responseCode == 0x72 || s.responseCode == 0x73) {
        s.valid = true;
        s.descriptorFormat = true;
        s.key = r.U8(1) & 0x0F;
        s.asc = r.U8(2);
        s.ascq = r.U8(3);
    }
    return s;
}

std::string Sense::KeyName() const {
    static const char* const names[16] = {"NO SENSE",        "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",
                                          "HARDWARE ERROR",  "ILLEGAL REQUEST", "UNIT ATTENTION", "DATA PROTECT",
                                          "BLANK CHECK",     "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
                                          "RESERVED",        "VOLUME OVERFLOW", "MISCOMPARE",     "COMPLETED"};
    // The mask keeps the index inside the 16 names whatever value the field was given.
    return names[key & 0x0F];
}

std::string ScsiStatusName(uint8_t status) {
    switch (status) {
        case 0x00: return "GOOD";
        case 0x02: return "CHECK CONDITION";
        case 0x04: return "CONDITION MET";
        case 0x08: return "BUSY";
        case 0x18: return "RESERVATION CONFLICT";
        case 0x28: return "TASK SET FULL";
        case 0x30: return "ACA ACTIVE";
        case 0x40: return "TASK ABORTED";
        default: return "status " + Hex(status, 2);
    }
}

// ---- ATA --------------------------------------------------------------------------------

AtaIdentity DecodeAtaIdentify(std::span<const uint8_t> b) {
    ByteReader r(b);
    AtaIdentity v;
    // Positions and lengths are in 16-bit words, as ATA numbers them: the serial takes words 10 to
    // 19, which is 20 characters.
    v.serial = AtaString(r, 10, 10);
    v.firmware = AtaString(r, 23, 4);
    v.model = AtaString(r, 27, 20);
    v.lba28Sectors = r.U32(60 * 2);
    // Bit 10 of word 83 reports 48-bit addressing. ToJson uses it to choose between the two sector
    // counts.
    v.lba48 = (r.U16(83 * 2) & 0x0400) != 0;
    v.lba48Sectors = r.U64(100 * 2);
    // Word 106: bit 14 set, bit 15 clear means valid; bit 12 a logical sector above 256 words.
    const uint16_t w106 = r.U16(106 * 2);
    if ((w106 & 0xC000) == 0x4000 && (w106 & 0x1000) != 0) {
        const uint32_t words = r.U32(117 * 2);
        // Words 117 and 118 give the sector size in words, hence the doubling: 2048 words are 4096
        // bytes. A count below 256 would mean less than 512 bytes, so it is ignored and the struct
        // keeps its default size.
        if (words >= 256) v.logicalSectorSize = words * 2;
    }
    return v;
}

// ---- NVMe ----------------------------------------------------------------------------------

NvmeController DecodeNvmeIdentifyController(std::span<const uint8_t> b) {
    ByteReader r(b);
    NvmeController v;
    v.vendorId = r.U16(0);
    v.subsystemVendorId = r.U16(2);
    // NVMe strings are stored in reading order, so they need no byte swap as ATA strings do.
    v.serial = Trimmed(r.Field(4, 20));
    v.model = Trimmed(r.Field(24, 40));
    v.firmware = Trimmed(r.Field(64, 8));
    v.namespaces = r.U32(516);
    return v;
}

NvmeNamespace DecodeNvmeIdentifyNamespace(std::span<const uint8_t> b) {
    ByteReader r(b);
    NvmeNamespace v;
    v.size = r.U64(0);
    v.capacity = r.U64(8);
    v.utilisation = r.U64(16);
    // The device reports the number of formats less one: a stored 0 means one format.
    v.formats = static_cast<uint8_t>(r.U8(25) + 1);
    v.formatIndex = r.U8(26) & 0x0F;
    // The format table starts at byte 128 with four bytes an entry, and byte 2 of an entry is the
    // block size as a power of two. Format 1 is read from byte 134; a 12 there means 4096-byte
    // blocks.
    const uint8_t lbads = r.U8(128 + 4 * size_t(v.formatIndex) + 2);
    // 9 is the smallest accepted exponent (512 bytes), and a shift of a 32-bit value by 32 or more
    // is undefined. Anything outside that range gives 0, meaning unknown.
    v.blockSize = lbads >= 9 && lbads < 32 ? (1u << lbads) : 0;
    // The namespace's names, big-endian as a host compares them.
    const auto named = [](std::span<const uint8_t> f) {
        return std::any_of(f.begin(), f.end(), [](uint8_t x) { return x != 0; });
    };
    // A field of zeros means that the namespace has no such name. The vector then stays empty and
    // ToJson prints null, so that two unnamed namespaces do not seem to share an identifier. The
    // size test refuses a partial name from a short reply.
    if (const auto f = r.Field(104, 16); f.size() == 16 && named(f)) v.nguid.assign(f.begin(), f.end());
    if (const auto f = r.Field(120, 8); f.size() == 8 && named(f)) v.eui64.assign(f.begin(), f.end());
    return v;
}

NvmeCompletion DecodeNvmeCompletion(std::span<const uint8_t> b) {
    ByteReader r(b);
    // Bit 0 is the phase, bits 1 to 8 the status code, bits 9 to 11 its type. For 0x0205 that
    // gives phase 1, code 2 and type 1; the cast to 8 bits drops the type from the code.
    const uint16_t status = r.U16(14);
    NvmeCompletion c;
    c.phase = (status & 1) != 0;
    c.statusCode = static_cast<uint8_t>(status >> 1);
    c.statusCodeType = static_cast<uint8_t>((status >> 9) & 0x07);
    return c;
}

// ---- SMP --------------------------------------------------------------------------------------

std::string SmpResultName(uint8_t result) {
    switch (result) {
        case 0x00: return "SMP FUNCTION ACCEPTED";
        case 0x01: return "UNKNOWN SMP FUNCTION";
        case 0x02: return "SMP FUNCTION FAILED";
        case 0x03: return "INVALID REQUEST FRAME LENGTH";
        case 0x10: return "PHY DOES NOT EXIST";
        case 0x16: return "PHY VACANT";
        default: return "result " + Hex(result, 2);
    }
}

SmpReportGeneral DecodeSmpReportGeneral(std::span<const uint8_t> b) {
    BeReader r(b);
    SmpReportGeneral v;
    // A reply must carry the response frame type and echo the function asked for. The other fields
    // are filled in even when it does not, and ToJson does not print frameOk, so a caller has to
    // test it first.
    v.frameOk = r.U8(0) == kSmpResponseFrame && r.U8(1) == kSmpReportGeneral;
    v.result = r.U8(2);
    v.changeCount = r.U16(4);
    v.routeIndexes = r.U16(6);
    v.phys = r.U8(9);
    v.configurableRouteTable = (r.U8(10) & 0x01) != 0;
    v.enclosureLogicalId = r.U64(12);
    return v;
}

SmpDiscover DecodeSmpDiscover(std::span<const uint8_t> b) {
    BeReader r(b);
    SmpDiscover v;
    v.frameOk = r.U8(0) == kSmpResponseFrame && r.U8(1) == kSmpDiscover;
    v.result = r.U8(2);
    v.phy = r.U8(9);
    v.attachedDeviceType = (r.U8(12) >> 4) & 0x07;
    v.linkRate = r.U8(13) & 0x0F;
    v.initiatorProtocols = r.U8(14) & 0x0F;
    v.targetProtocols = r.U8(15) & 0x0F;
    v.sasAddress = r.U64(16);
    v.attachedSasAddress = r.U64(24);
    v.attachedPhy = r.U8(32);
    // Byte 32 is the last one read above, so its presence means that every field came from the
    // reply. When it is missing, a 0 in a later field may only mean that the reply was short.
    v.complete = r.Fits(32, 1);
    return v;
}

std::string AttachedDeviceTypeName(uint8_t type) {
    switch (type) {
        case 0: return "none";
        case 1: return "end device";
        case 2: return "expander";
        case 3: return "fanout expander";
        default: return "type " + std::to_string(type);
    }
}

std::string LinkRateName(uint8_t code) {
    switch (code) {
        // Codes below 8 describe the state of the phy, those from 8 up a negotiated speed.
        case 0x0: return "unknown";
        case 0x1: return "disabled";
        case 0x2: return "phy reset problem";
        case 0x3: return "spin-up hold";
        case 0x4: return "port selector";
        case 0x5: return "reset in progress";
        case 0x8: return "1.5 Gbit/s";
        case 0x9: return "3 Gbit/s";
        case 0xA: return "6 Gbit/s";
        case 0xB: return "12 Gbit/s";
        case 0xC: return "22.5 Gbit/s";
        default: return "rate " + Hex(code, 2);
    }
}

std::vector<std::string> ProtocolNames(uint8_t bits, bool initiator) {
    std::vector<std::string> out;
    // Several bits can be set at once, and names come out from the highest bit down: 0x0E gives
    // SSP, STP, SMP. Only bit 0 is named differently for the initiator and the target side.
    if (bits & 0x08) out.push_back("SSP");
    if (bits & 0x04) out.push_back("STP");
    if (bits & 0x02) out.push_back("SMP");
    if (bits & 0x01) out.push_back(initiator ? "SATA host" : "SATA");
    return out;
}

// ---- JSON ----------------------------------------------------------------------------------------

json ToJson(const StdInquiry& v) {
    return {{"peripheralQualifier", v.peripheralQualifier},
            {"peripheralType", EnumJson(PeripheralTypeName(v.peripheralType), v.peripheralType)},
            {"removable", v.removable},
            {"version", v.version},
            {"responseDataFormat", v.responseFormat},
            {"additionalLength", v.additionalLength},
            {"vendor", v.vendor},
            {"product", v.product},
            {"firmwareVersion", v.revision}};
}

namespace {

std::string CodeSetName(uint8_t codeSet) {
    switch (codeSet) {
        case 1: return "binary";
        case 2: return "ASCII";
        case 3: return "UTF-8";
        default: return "unknown";
    }
}

}  // namespace

json ToJson(const VpdPage& v) {
    json j = {{"pageCode", v.pageCode}, {"pageLength", v.pageLength}, {"truncated", v.truncated}};
    switch (v.pageCode) {
        case 0x00: {
            // Starting from an array makes an empty list print as [] and not as null.
            json pages = json::array();
            for (uint8_t p : v.supportedPages) pages.push_back(p);
            j["supportedPages"] = pages;
            break;
        }
        case 0x80:
            j["serial"] = v.serial;
            break;
        case 0x83: {
            json ds = json::array();
            // A damaged designator is listed too, with whatever identifier its bytes give.
            // Consumers have to check wellFormed before using the identifier as a key.
            for (const auto& d : v.designators)
                ds.push_back({{"association", EnumJson(d.AssociationName(), d.association)},
                              {"type", EnumJson(d.TypeName(), d.type)},
                              {"form", d.Form().empty() ? json(nullptr) : json(d.Form())},
                              {"codeSet", EnumJson(CodeSetName(d.codeSet), d.codeSet)},
                              {"protocolId", d.protocolId},
                              {"piv", d.piv},
                              {"value", d.Text()},
                              {"identifier", d.Identifier().empty() ? json(nullptr) : json(d.Identifier())},
                              {"wellFormed", d.WellFormed()},
                              {"truncated", d.truncated}});
            j["designators"] = ds;
            break;
        }
        default:
            j["data"] = HexRun(v.raw);
            break;
    }
    return j;
}

json ToJson(const Sense& v) {
    // Without a known layout there is no key or additional code to show, so only the response code
    // is given.
    if (!v.valid) return {{"valid", false}, {"responseCode", v.responseCode}};
    return {{"valid", true},
            {"responseCode", v.responseCode},
            {"format", v.descriptorFormat ? "descriptor" : "fixed"},
            {"key", EnumJson(v.KeyName(), v.key)},
            {"asc", v.asc},
            {"ascq", v.ascq}};
}

json ToJson(const AtaIdentity& v) {
    json j = {{"product", v.model},
              {"serial", v.serial},
              {"firmwareVersion", v.firmware},
              {"lba48Supported", v.lba48},
              {"blockSize", v.logicalSectorSize}};
    // The 28-bit count cannot express more than 0x0FFFFFFF sectors, so the 48-bit count is taken
    // whenever the drive supports it.
    PutBlocks(j, "size", v.lba48 ? v.lba48Sectors : v.lba28Sectors, v.logicalSectorSize);
    return j;
}

json ToJson(const NvmeController& v) {
    return {{"pciVendorId", v.vendorId},
            {"pciSubsystemVendorId", v.subsystemVendorId},
            {"serial", v.serial},
            {"product", v.model},
            {"firmwareVersion", v.firmware},
            {"namespaceCount", v.namespaces}};
}

json ToJson(const NvmeNamespace& v) {
    // A block size of 0 is a format the decoder could not read.
    std::optional<uint32_t> bs;
    // An empty optional keeps an unknown size apart from a real one: blockSize prints as null, and
    // PutBlocks receives the block counts without a size.
    if (v.blockSize != 0) bs = v.blockSize;
    json j = {{"formatCount", v.formats}, {"formatIndex", v.formatIndex},
              {"blockSize", bs ? json(*bs) : json(nullptr)},
              {"nguid", v.nguid.empty() ? json(nullptr) : json(HexRun(v.nguid))},
              {"eui64Identifier", v.eui64.empty() ? json(nullptr) : json(HexRun(v.eui64))}};
    PutBlocks(j, "size", v.size, bs);
    PutBlocks(j, "capacity", v.capacity, bs);
    PutBlocks(j, "utilisation", v.utilisation, bs);
    return j;
}

json ToJson(const SmpReportGeneral& v) {
    return {{"result", EnumJson(SmpResultName(v.result), v.result)},
            {"expanderChangeCount", v.changeCount},
            {"routeIndexes", v.routeIndexes},
            {"phyCount", v.phys},
            {"configurableRouteTable", v.configurableRouteTable},
            {"enclosureLogicalId", SasAddressJson(v.enclosureLogicalId)}};
}

json ToJson(const SmpDiscover& v) {
    return {{"phy", v.phy},
            {"result", EnumJson(SmpResultName(v.result), v.result)},
            {"attachedDeviceType", EnumJson(AttachedDeviceTypeName(v.attachedDeviceType), v.attachedDeviceType)},
            {"linkRate", EnumJson(LinkRateName(v.linkRate), v.linkRate)},
            {"attachedInitiator", ProtocolNames(v.initiatorProtocols, true)},
            {"attachedTarget", ProtocolNames(v.targetProtocols, false)},
            {"sasAddress", SasAddressJson(v.sasAddress)},
            {"attachedSasAddress", SasAddressJson(v.attachedSasAddress)},
            {"attachedPhy", v.attachedPhy},
            {"complete", v.complete}};
}

}  // namespace qxctl

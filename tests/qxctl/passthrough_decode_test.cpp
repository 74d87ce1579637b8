// Decoders of device answers: SCSI INQUIRY, VPD pages and sense, ATA
// IDENTIFY, NVMe Identify and SMP responses, from bytes laid out here at
// their standard offsets, whole, short and hostile.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "passthrough_records.h"

namespace qxctl {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters alone: no terminator, no padding and no growth of the vector. The caller
// sizes b first, so that off plus the length stays inside it, and spells out the pad spaces a
// fixed-width field needs.
void PutAscii(Bytes& b, size_t off, const std::string& s) { std::memcpy(b.data() + off, s.data(), s.size()); }
// Most significant byte first: i = 0 shifts by 56 and i = 7 by 0. The at() call throws if the
// field runs past the buffer, so a wrong offset ends the test instead of writing outside it.
void PutBe64(Bytes& b, size_t off, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (56 - 8 * i));
}
// Least significant byte first, n bytes of v; higher bits are dropped. PutLe(b, 166, 0x0400, 2)
// stores 00 at 166 and 04 at 167.
void PutLe(Bytes& b, size_t off, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}
// ATA strings: two characters per word, the first in the high byte.
void PutAta(Bytes& b, size_t word, const std::string& s, size_t words) {
    // Works on a copy filled with spaces to the whole field, since the loop below reads words * 2
    // characters. The same resize would cut a string longer than its field.
    std::string padded = s;
    padded.resize(words * 2, ' ');
    for (size_t w = 0; w < words; ++w) {
        // The two characters of a word are swapped: "FW01" at word 23 puts 'W' at byte 46 and 'F'
        // at byte 47, then '1' at 48 and '0' at 49.
        b.at((word + w) * 2) = static_cast<uint8_t>(padded[2 * w + 1]);
        b.at((word + w) * 2 + 1) = static_cast<uint8_t>(padded[2 * w]);
    }
}

TEST(PassthroughDecode, StandardInquiry) {
    Bytes b(36, 0);
    b[0] = 0x0D;
    b[2] = 0x06;
    b[3] = 0x02;
    // The additional length counts the bytes after this one: 36 - 5 = 31.
    b[4] = 31;
    PutAscii(b, 8, "QUORIX  ");
    PutAscii(b, 16, "SIM ENCLOSURE   ");
    PutAscii(b, 32, "0102");
    StdInquiry v = DecodeStdInquiry(b);
    EXPECT_EQ(v.peripheralType, 0x0D);
    EXPECT_EQ(PeripheralTypeName(v.peripheralType), "enclosure services");
    EXPECT_EQ(v.vendor, "QUORIX");
    EXPECT_EQ(v.product, "SIM ENCLOSURE");
    EXPECT_EQ(v.revision, "0102");
    EXPECT_EQ(v.version, 6);

    // Cut inside the product field: what exists is shown, nothing past it read.
    Bytes cut(b.begin(), b.begin() + 20);
    // Twenty bytes hold the whole vendor field (8 to 15) and the first four of the product (16 to
    // 19), "SIM " with its space, which is trimmed. The revision starts at 32, past the end, and
    // reads as empty.
    StdInquiry c = DecodeStdInquiry(cut);
    EXPECT_EQ(c.vendor, "QUORIX");
    EXPECT_EQ(c.product, "SIM");
    EXPECT_EQ(c.revision, "");
    EXPECT_EQ(DecodeStdInquiry({}).vendor, "");
}

TEST(PassthroughDecode, VpdPages) {
    // Bytes 2 and 3 hold the page length, here 3, and the supported page codes follow the
    // four-byte header.
    Bytes p0 = {0x00, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83};
    VpdPage v0 = DecodeVpdPage(p0);
    EXPECT_EQ(v0.supportedPages, (Bytes{0x00, 0x80, 0x83}));
    EXPECT_FALSE(v0.truncated);

    // The serial is 8 characters with two leading spaces; the expected text shows that padding is
    // trimmed in front as well.
    Bytes p80 = {0x00, 0x80, 0x00, 0x08};
    for (char ch : std::string("  SN1234")) p80.push_back(uint8_t(ch));
    EXPECT_EQ(DecodeVpdPage(p80).serial, "SN1234");

    // Page 0x83: an NAA designator, a T10 vendor id, then one the page cuts short.
    Bytes p83 = {0x00, 0x83, 0x00, 0x00};
    // Each designator has its own four-byte header: code set 1 (binary), then type 3 with
    // association 0 (logical unit), a reserved byte and the length 8.
    Bytes naa = {0x01, 0x03, 0x00, 0x08, 0x50, 0x00, 0xC5, 0x00, 0x12, 0x34, 0x56, 0x78};
    Bytes t10 = {0x02, 0x01, 0x00, 0x0C};
    for (char ch : std::string("QUORIX  AB12")) t10.push_back(uint8_t(ch));
    // 0x61 is protocol 6 in the high nibble and code set 1 in the low one. 0x93 is the PIV bit
    // 0x80, association 1 (target port) and type 3. The header announces 8 bytes and two follow.
    Bytes port = {0x61, 0x93, 0x00, 0x08, 0x50, 0x00};
    p83.insert(p83.end(), naa.begin(), naa.end());
    p83.insert(p83.end(), t10.begin(), t10.end());
    p83.insert(p83.end(), port.begin(), port.end());
    // Set after the three parts are joined: 12 + 16 + 6 = 34. The page itself is therefore
    // complete, and what falls short is its last designator alone.
    p83[3] = uint8_t(p83.size() - 4);
    VpdPage v83 = DecodeVpdPage(p83);
    // Fatal, because the lines below index into the vector.
    ASSERT_EQ(v83.designators.size(), 3u);
    EXPECT_EQ(v83.designators[0].TypeName(), "NAA");
    EXPECT_EQ(v83.designators[0].Text(), "5000c50012345678");
    EXPECT_EQ(v83.designators[0].AssociationName(), "logical unit");
    EXPECT_EQ(v83.designators[1].Text(), "QUORIX  AB12");
    EXPECT_EQ(v83.designators[2].AssociationName(), "target port");
    EXPECT_TRUE(v83.designators[2].piv);
    EXPECT_EQ(v83.designators[2].protocolId, 6);
    EXPECT_TRUE(v83.designators[2].truncated);
    EXPECT_EQ(v83.designators[2].bytes.size(), 2u);

    // A page claiming more than came back.
    Bytes claims = {0x00, 0x83, 0x01, 0x00, 0x01, 0x03, 0x00, 0x08, 0x50};
    // The header claims 256 bytes and 5 are there, so both levels are cut: the page, and its
    // designator with one of 8 bytes. The partial designator is still listed.
    VpdPage vc = DecodeVpdPage(claims);
    EXPECT_TRUE(vc.truncated);
    ASSERT_EQ(vc.designators.size(), 1u);
    EXPECT_TRUE(vc.designators[0].truncated);
    EXPECT_TRUE(DecodeVpdPage(Bytes{0x00, 0x83}).truncated);
}

// Each designator type by its layout: the form, the name it gives, and
// whether it is what its type and length announce (an NAA field of 0, as a
// decoder rejects it, is not).
TEST(PassthroughDecode, DesignatorForms) {
    // The base identifier that the longer forms extend: the 12-byte form adds four bytes after it,
    // the 16-byte form puts eight in front.
    const Bytes eui8 = {0x00, 0xA5, 0xE7, 0x00, 0x00, 0x00, 0x12, 0x34};
    Bytes eui12 = eui8, eui16 = {0x3C, 0x10, 0x0B, 0x7A, 0x55, 0x00, 0x00, 0x01};
    eui12.insert(eui12.end(), {0x00, 0x00, 0x00, 0x01});
    eui16.insert(eui16.end(), eui8.begin(), eui8.end());
    // The high nibble of the first byte is the NAA digit, 6 here and 5 in naa5. Format 6 takes 16
    // bytes and format 5 takes 8, so the first 8 bytes of this one make a malformed case.
    Bytes naa6 = {0x60, 0x0A, 0x5E, 0x70, 0x0A, 0x0B, 0x2C, 0x3D};
    naa6.insert(naa6.end(), {0x51, 0x58, 0, 0, 0, 0, 1, 0});
    const Bytes naa5 = {0x50, 0x00, 0xC5, 0x00, 0x11, 0x22, 0x33, 0x01};
    // An eight-character vendor field, then the vendor's own text. The inner runs of spaces are
    // part of the identifier; the two at the end are expected to be dropped.
    const std::string t10 = "ATA     QXE960SSD  S3EWNX0K  ";
    // 20 characters and four NULs, 24 bytes in all. The NULs are added as a counted string because
    // a literal would end at the first of them. The unterminated case takes the first 20 bytes.
    const std::string name = std::string("eui.00A5E70000001234") + std::string(4, '\0');
    struct Case {
        const char* what;
        // The second byte packs the type in its low nibble, the association in bits 4 and 5 and
        // PIV in bit 7: 0x94 is PIV, target port, type 4.
        uint8_t codeSet, typeAndAssoc;
        Bytes value;
        // An empty identifier is expected for the types that number a port, group or route instead
        // of naming a device.
        std::string type, form, identifier;
        bool wellFormed;
    } cases[] = {
        {"EUI-64", 1, 0x02, eui8, "EUI-64", "EUI-64", "eui.00a5e70000001234", true},
        {"EUI-64 of 12 bytes", 1, 0x02, eui12, "EUI-64", "EUI-64 12-byte", "eui.00a5e7000000123400000001", true},
        {"NGUID", 1, 0x02, eui16, "EUI-64", "EUI-64 16-byte", "eui.3c100b7a5500000100a5e70000001234", true},
        {"EUI-64 of 10 bytes", 1, 0x02, Bytes(eui12.begin(), eui12.begin() + 10), "EUI-64", "EUI-64 10-byte",
         "eui.00a5e70000001234" "0000", false},
        {"NAA 5", 1, 0x03, naa5, "NAA", "NAA 5", "naa.5000c50011223301", true},
        {"NAA 6", 1, 0x03, naa6, "NAA", "NAA 6", "naa.600a5e700a0b2c3d5158000000000100", true},
        {"NAA 0", 1, 0x03, eui8, "NAA", "NAA 0", "naa.00a5e70000001234", false},
        {"NAA 6 of 8 bytes", 1, 0x03, Bytes(naa6.begin(), naa6.begin() + 8), "NAA", "NAA 6", "naa.600a5e700a0b2c3d", false},
        {"NAA 5 as ASCII", 2, 0x03, naa5, "NAA", "NAA 5", "naa.5000c50011223301", false},
        {"T10 vendor id", 2, 0x01, Bytes(t10.begin(), t10.end()), "T10 vendor identification", "",
         "t10.ATA     QXE960SSD  S3EWNX0K", true},
        {"SCSI name string", 3, 0x08, Bytes(name.begin(), name.end()), "SCSI name string", "", "eui.00A5E70000001234", true},
        {"SCSI name string unterminated", 3, 0x08, Bytes(name.begin(), name.begin() + 20), "SCSI name string", "",
         "eui.00A5E70000001234", false},
        {"relative target port", 1, 0x94, {0, 0, 0, 1}, "relative target port", "", "", true},
        {"target port group", 1, 0x95, {0, 0, 0, 2}, "target port group", "", "", true},
        {"MD5 identifier", 1, 0x07, Bytes(16, 0xAB), "MD5 logical unit identifier", "", "id.abababababababababababababababab", true},
        {"PCI Express routing id", 1, 0x09, Bytes(8, 0), "PCI Express routing id", "", "", true},
        {"reserved type", 1, 0x0A, Bytes(4, 0), "type 10", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes page = {0x00, 0x83, 0x00, 0x00, c.codeSet, c.typeAndAssoc, 0x00, uint8_t(c.value.size())};
        page.insert(page.end(), c.value.begin(), c.value.end());
        // The designator's header and value: for the 8-byte EUI-64, 4 + 8 = 12.
        page[3] = uint8_t(page.size() - 4);
        const VpdPage v = DecodeVpdPage(page);
        ASSERT_EQ(v.designators.size(), 1u);
        const Designator& d = v.designators[0];
        EXPECT_EQ(d.TypeName(), c.type);
        EXPECT_EQ(d.Form(), c.form);
        EXPECT_EQ(d.Identifier(), c.identifier);
        EXPECT_EQ(d.WellFormed(), c.wellFormed);
        // Cut short, no designator is well formed.
        page.pop_back();
        // The page length is fitted to the shorter page while the designator's own length byte
        // stays: the EUI-64 still announces 8 bytes and 7 follow, so the cut shows in the
        // designator.
        page[3] = uint8_t(page.size() - 4);
        const VpdPage cut = DecodeVpdPage(page);
        ASSERT_EQ(cut.designators.size(), 1u);
        EXPECT_TRUE(cut.designators[0].truncated);
        EXPECT_FALSE(cut.designators[0].WellFormed());
    }
}

// Two layouts are covered. Response code 0x70 keeps the key in byte 2 and the codes in bytes 12
// and 13; 0x72 keeps them in bytes 1, 2 and 3. 0xF0 is 0x70 with the top bit set, which does not
// change the layout.
TEST(PassthroughDecode, Sense) {
    struct Case {
        Bytes bytes;
        // False when the response code is not one of sense data: the row starting with 0x00 has a
        // 5 where the key would be, and it must not be reported.
        bool valid;
        uint8_t key, asc, ascq;
        const char* keyName;
    } cases[] = {
        {{0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x00}, true, 5, 0x20, 0, "ILLEGAL REQUEST"},
        {{0xF0, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0x01}, true, 6, 0x29, 1, "UNIT ATTENTION"},
        {{0x72, 0x05, 0x24, 0x00}, true, 5, 0x24, 0, "ILLEGAL REQUEST"},
        {{0x70, 0, 0x02}, true, 2, 0, 0, "NOT READY"},  // cut short: what is missing reads 0
        {{0x00, 0, 0x05}, false, 0, 0, 0, "NO SENSE"},
        {{}, false, 0, 0, 0, "NO SENSE"},
    };
    for (const auto& c : cases) {
        Sense s = DecodeSense(c.bytes);
        EXPECT_EQ(s.valid, c.valid);
        EXPECT_EQ(s.key, c.key);
        EXPECT_EQ(s.asc, c.asc);
        EXPECT_EQ(s.ascq, c.ascq);
        EXPECT_EQ(s.KeyName(), c.keyName);
    }
}

TEST(PassthroughDecode, AtaIdentify) {
    Bytes b(512, 0);
    PutAta(b, 10, "SATA0001", 10);
    PutAta(b, 23, "FW01", 4);
    PutAta(b, 27, "QUORIX SIM SATA", 20);
    // The 28-bit sector count at its ceiling, while the real count needs the 48-bit field below.
    PutLe(b, 60 * 2, 0x0FFFFFFF, 4);
    // Bit 10 of word 83 announces 48-bit addressing.
    PutLe(b, 83 * 2, 0x0400, 2);
    PutLe(b, 100 * 2, 7814037168ull, 8);
    AtaIdentity id = DecodeAtaIdentify(b);
    EXPECT_EQ(id.serial, "SATA0001");
    EXPECT_EQ(id.firmware, "FW01");
    EXPECT_EQ(id.model, "QUORIX SIM SATA");
    EXPECT_TRUE(id.lba48);
    EXPECT_EQ(id.lba48Sectors, 7814037168ull);
    // Word 106 is still 0, so it announces no sector size and the size falls back to 512.
    EXPECT_EQ(id.logicalSectorSize, 512u);

    // 4096-byte logical sectors (word 106 valid, bit 12; words 117..118 in words).
    PutLe(b, 106 * 2, 0x5000, 2);
    // The size is counted in 16-bit words: 2048 * 2 = 4096 bytes. It counts because 0x5000 in word
    // 106 sets bit 14 with bit 15 clear, which marks the word valid, and bit 12.
    PutLe(b, 117 * 2, 2048, 4);
    EXPECT_EQ(DecodeAtaIdentify(b).logicalSectorSize, 4096u);

    // Sixty bytes are words 0 to 29. The model starts at word 27, byte 54, so six characters of it
    // exist, "QUORIX"; the sector count at byte 200 is absent and reads 0.
    Bytes cut(b.begin(), b.begin() + 60);  // ends inside the model
    AtaIdentity c = DecodeAtaIdentify(cut);
    EXPECT_EQ(c.serial, "SATA0001");
    EXPECT_EQ(c.model, "QUORIX");
    EXPECT_EQ(c.lba48Sectors, 0u);
}

TEST(PassthroughDecode, NvmeIdentify) {
    Bytes ctrl(4096, 0);
    PutLe(ctrl, 0, 0x1D1D, 2);
    PutAscii(ctrl, 4, "NV0001              ");
    // Left without pad spaces, so zero bytes fill the rest of the field; they must not show up in
    // the decoded model.
    PutAscii(ctrl, 24, "QUORIX SIM NVME");
    PutAscii(ctrl, 64, "1.0     ");
    PutLe(ctrl, 516, 1, 4);
    NvmeController c = DecodeNvmeIdentifyController(ctrl);
    EXPECT_EQ(c.vendorId, 0x1D1D);
    EXPECT_EQ(c.serial, "NV0001");
    EXPECT_EQ(c.model, "QUORIX SIM NVME");
    EXPECT_EQ(c.firmware, "1.0");
    EXPECT_EQ(c.namespaces, 1u);

    Bytes ns(4096, 0);
    PutLe(ns, 0, 1953525168ull, 8);
    PutLe(ns, 8, 1953525168ull, 8);
    ns[25] = 1;     // two formats
    ns[26] = 0x01;  // the second in use
    // Format descriptors are four bytes each from offset 128, with the block size in byte 2 as a
    // power of two: format 0 gives 2^9 = 512, format 1 gives 2^12 = 4096.
    ns[128 + 2] = 9;
    ns[132 + 2] = 12;
    NvmeNamespace n = DecodeNvmeIdentifyNamespace(ns);
    EXPECT_EQ(n.size, 1953525168ull);
    EXPECT_EQ(n.formats, 2);
    EXPECT_EQ(n.formatIndex, 1);
    EXPECT_EQ(n.blockSize, 4096u);
    EXPECT_TRUE(n.nguid.empty()) << "all zero: no NGUID";
    EXPECT_TRUE(n.eui64.empty());
    // The identifiers are stored most significant byte first, unlike the little-endian counts
    // above. The NGUID takes 104 to 119 and the EUI-64 takes 120 to 127.
    PutBe64(ns, 104, 0x3C100B7A55000001ull);
    PutBe64(ns, 112, 0x00A5E70000001234ull);
    PutBe64(ns, 120, 0x00A5E70000001234ull);
    n = DecodeNvmeIdentifyNamespace(ns);
    EXPECT_EQ(n.nguid, (Bytes{0x3C, 0x10, 0x0B, 0x7A, 0x55, 0, 0, 1, 0x00, 0xA5, 0xE7, 0, 0, 0, 0x12, 0x34}));
    EXPECT_EQ(n.eui64, (Bytes{0x00, 0xA5, 0xE7, 0, 0, 0, 0x12, 0x34}));
    // 124 bytes end halfway through the EUI-64. Half an identifier would name something else, so
    // it counts as absent.
    EXPECT_TRUE(DecodeNvmeIdentifyNamespace(Bytes(ns.begin(), ns.begin() + 124)).eui64.empty()) << "cut short";
    ns[132 + 2] = 40;  // nonsense exponent
    EXPECT_EQ(DecodeNvmeIdentifyNamespace(ns).blockSize, 0u);
    ns[26] = 0x0F;  // format index past what came back
    // Descriptor 15 would start at 128 + 15 * 4 = 188, beyond the 140 bytes given, so the size is
    // unknown and reads 0.
    EXPECT_EQ(DecodeNvmeIdentifyNamespace(Bytes(ns.begin(), ns.begin() + 140)).blockSize, 0u);

    Bytes cqe(16, 0);
    // Bit 0 of the last two bytes is the phase tag, hence the shift: the stored value 2 is status
    // code 1 of type 0.
    PutLe(cqe, 14, (0x01u << 1), 2);  // invalid command opcode
    EXPECT_EQ(DecodeNvmeCompletion(cqe).statusCode, 1);
    EXPECT_EQ(DecodeNvmeCompletion(cqe).statusCodeType, 0);
}

TEST(PassthroughDecode, SmpResponses) {
    Bytes rg(32, 0);
    rg[0] = 0x41;
    rg[1] = 0x00;
    rg[4] = 0x00;
    rg[5] = 0x07;
    rg[9] = 12;
    rg[10] = 0x01;
    PutBe64(rg, 12, 0x500605B0000000FFull);
    SmpReportGeneral g = DecodeSmpReportGeneral(rg);
    EXPECT_TRUE(g.frameOk);
    EXPECT_EQ(g.phys, 12);
    EXPECT_EQ(g.changeCount, 7);
    EXPECT_TRUE(g.configurableRouteTable);
    EXPECT_EQ(g.enclosureLogicalId, 0x500605B0000000FFull);
    // Byte 1 echoes the function asked for. 0x10 is the one the discover response below carries,
    // so the same bytes no longer answer this request.
    rg[1] = 0x10;
    EXPECT_FALSE(DecodeSmpReportGeneral(rg).frameOk);

    Bytes d(64, 0);
    d[0] = 0x41;
    d[1] = 0x10;
    d[9] = 3;
    // The device type sits above the low nibble: 0x10 is type 1.
    d[12] = 0x10;  // end device
    d[13] = 0x0A;  // 6 Gbit/s
    d[15] = 0x08;  // SSP target
    PutBe64(d, 16, 0x500605B000000001ull);
    PutBe64(d, 24, 0x5000C50000000003ull);
    d[32] = 1;
    SmpDiscover v = DecodeSmpDiscover(d);
    EXPECT_TRUE(v.frameOk);
    EXPECT_TRUE(v.complete);
    EXPECT_EQ(v.phy, 3);
    EXPECT_EQ(AttachedDeviceTypeName(v.attachedDeviceType), "end device");
    EXPECT_EQ(LinkRateName(v.linkRate), "6 Gbit/s");
    EXPECT_EQ(ProtocolNames(v.targetProtocols, false), (std::vector<std::string>{"SSP"}));
    EXPECT_EQ(v.sasAddress, 0x500605B000000001ull);
    EXPECT_EQ(v.attachedSasAddress, 0x5000C50000000003ull);
    EXPECT_EQ(v.attachedPhy, 1);

    // A response shorter than asked: the attached address and phy are not there.
    SmpDiscover s = DecodeSmpDiscover(Bytes(d.begin(), d.begin() + 28));
    // 28 bytes hold the phy's own address (16 to 23) but four of the eight of the attached one (24
    // to 31). A half address is given as 0, and complete tells that 0 apart from a real one.
    EXPECT_FALSE(s.complete);
    EXPECT_EQ(s.attachedSasAddress, 0u);
    EXPECT_EQ(s.sasAddress, 0x500605B000000001ull);
}

}  // namespace
}  // namespace qxctl

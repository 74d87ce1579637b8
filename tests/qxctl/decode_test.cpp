// Record decoders against hand-made buffers, hostile ones included.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bytes.h"
#include "format.h"
#include "put_bytes.h"
#include "quorix/quorix.h"
#include "quorix/quorix_records.h"
#include "records.h"

namespace qxctl {
namespace {

using Bytes = std::vector<uint8_t>;

using namespace testbytes;

// ---- ByteReader -----------------------------------------------------------------

TEST(ByteReader, ReadsLittleEndianAndYieldsZeroOutsideTheBuffer) {
    // Nine bytes give each width an offset that ends exactly on the last one: U32(5) covers bytes
    // 5 to 8 and U64(1) covers 1 to 8. Moving either read up by one leaves it a byte short, and
    // then the whole value is 0, not the part that was present.
    Bytes b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    ByteReader r(b);
    EXPECT_EQ(r.U8(8), 0x09);
    EXPECT_EQ(r.U16(0), 0x0201);
    EXPECT_EQ(r.U32(5), 0x09080706u);
    EXPECT_EQ(r.U64(1), 0x0908070605040302ull);
    EXPECT_EQ(r.U8(9), 0);
    EXPECT_EQ(r.U16(8), 0);          // one byte short
    EXPECT_EQ(r.U32(6), 0u);
    EXPECT_EQ(r.U64(2), 0u);
    // SIZE_MAX - 1 plus the 4 bytes of the read wraps round to 2, which a check written as offset
    // + 4 <= size would accept for a nine-byte buffer.
    EXPECT_EQ(r.U32(SIZE_MAX - 1), 0u);  // no wrap-around in the bounds test
}

TEST(ByteReader, TextStopsAtNulFieldEndOrBufferEnd) {
    // A start at the end of the buffer (offset 2 of 2) and one past it (offset 7) both give an
    // empty text. In the last case 0x1B and 0xFF each become one '?', so the length is kept and
    // the printable '[' stays.
    struct Case {
        Bytes bytes;
        size_t off, width;
        std::string want;
    } cases[] = {
        {{'A', 'B', 0, 'C'}, 0, 4, "AB"},
        {{'A', 'B', 'C', 'D', 'E'}, 0, 4, "ABCD"},   // full field, no terminator
        {{'A', 'B', 'C'}, 1, 8, "BC"},               // field runs past the buffer
        {{'A', 'B'}, 2, 4, ""},
        {{'A', 'B'}, 7, 4, ""},
        {{'A', 0x1B, '[', 0xFF}, 0, 4, "A?[?"},      // no control bytes reach a terminal
    };
    for (const auto& c : cases) {
        ByteReader r(c.bytes);
        EXPECT_EQ(r.Text(c.off, c.width), c.want) << "off " << c.off << " width " << c.width;
    }
}

TEST(ByteReader, EntriesThatFitTakeTheSmallestOfClaimRoomAndLimit) {
    // 80 bytes, read as an 8-byte header and three 24-byte entries. From offset 8 there are 72
    // bytes, so three fit; from offset 9 there are 71, so only two whole ones do. A start past the
    // end and an entry size of 0 both give 0, with no underflow in the subtraction and no division
    // by zero.
    Bytes b(8 + 24 * 3, 0);
    ByteReader r(b);
    EXPECT_EQ(r.EntriesThatFit(8, 24, 2, 256), 2u);
    EXPECT_EQ(r.EntriesThatFit(8, 24, 0xFFFFFFFFu, 256), 3u);
    EXPECT_EQ(r.EntriesThatFit(8, 24, 5, 1), 1u);
    EXPECT_EQ(r.EntriesThatFit(9, 24, 5, 256), 2u);
    EXPECT_EQ(r.EntriesThatFit(100, 24, 5, 256), 0u);
    EXPECT_EQ(r.EntriesThatFit(8, 0, 5, 256), 0u);
}

// ---- Controller list and versions ------------------------------------------------------

TEST(Decode, ControllerListMasksNumbersAndClampsTheCount) {
    // The record holds a 16-bit count at offset 0 and 32-bit numbers from offset 4. 0xAB000000
    // loses its top byte and becomes 0, yet it keeps its place in the list, so positions still
    // match the record.
    Bytes b(QX_CTRL_LIST_SIZE, 0);
    Put16(b, 0, 3);
    Put32(b, 4, 1);
    Put32(b, 8, 0xAB000000u);  // top byte is not part of the number
    Put32(b, 12, 0x00123456u);
    CtrlList l = DecodeCtrlList(b);
    EXPECT_EQ(l.claimedCount, 3u);
    EXPECT_EQ(l.numbers, (std::vector<uint32_t>{1, 0, 0x123456}));

    // The claim of 1000 is cut to the 64 entries the list may hold; the unused ones are zeros and
    // still count as entries.
    Put16(b, 0, 1000);
    EXPECT_EQ(DecodeCtrlList(b).numbers.size(), 64u);
    // 13 bytes less the 4 before the first number leave 9, which is two whole numbers and one
    // spare byte that is ignored.
    Bytes shortList(b.begin(), b.begin() + 13);  // room for two entries only
    EXPECT_EQ(DecodeCtrlList(shortList).numbers.size(), 2u);
}

TEST(Decode, VersionRecords) {
    // The short record has its major text at offset 0 and its minor text at offset 7; the dash
    // belongs to the major text and is kept.
    Bytes s(sizeof(QX_VERSION_SHORT), 0);
    PutText(s, 0, "06-");
    PutText(s, 7, "07");
    VersionShort v = DecodeVersionShort(s);
    EXPECT_EQ(v.major, "06-");
    EXPECT_EQ(v.minor, "07");

    Bytes l(sizeof(QX_LIB_VERSION), 0);
    const char* fields[] = {"07.", "38", "06.", "01", "00.", "00", "00"};
    // Seven fields of 4 bytes each. The joined text is their plain concatenation, with dots only
    // where a field brings its own: "07." + "38" + "06." + "01" + "00." + "00" + "00" gives
    // "07.3806.0100.0000".
    for (size_t i = 0; i < 7; ++i) PutText(l, 4 * i, fields[i]);
    LibVersion lv = DecodeLibVersion(l);
    EXPECT_EQ(lv.joined, "07.3806.0100.0000");
    ASSERT_EQ(lv.fields.size(), 7u);
    EXPECT_EQ(lv.fields[2], "06.");

    // A field written to its full width runs into the next one only in memory.
    PutText(l, 0, "ABCD");
    // The read is bounded by the 4-byte width, so the result is "ABCD" and not "ABCD38" with the
    // start of the next field attached.
    EXPECT_EQ(DecodeLibVersion(l).fields[0], "ABCD");
}

// ---- Library parameters ----------------------------------------------------------------

Bytes ParamBlock() {
    // Starting block for the parameter tests, with a different value in each field so that a
    // decoder reading the wrong offset shows up. The expectations below use its literal offsets:
    // flags at byte 1, log directory from byte 9, log switch at byte 2089.
    Bytes b(QX_LIB_PARAMS_SIZE, 0);
    b[0] = 1;
    b[1] = 0x80;  // a bit the tool does not own
    b[2] = 7;
    b[3] = 8;
    b[4] = 9;
    b[5] = 10;
    PutText(b, 9, "/var/log/quorix");
    b[1500] = 0x5A;  // reserved bytes travel back unchanged
    b[2089] = 1;
    return b;
}

TEST(Decode, LibraryParameters) {
    LibParams p = DecodeLibParams(ParamBlock());
    EXPECT_EQ(p.debugLevel, 1);
    // Overwrite is bit 0 of the flag byte alone. 0x80 therefore decodes as false, while the flags
    // field still reports the byte as it came.
    EXPECT_FALSE(p.overwrite);
    EXPECT_EQ(p.flags, 0x80);
    EXPECT_EQ(p.oobPollInterval, 7);
    EXPECT_EQ(p.oobMaxWriteSize, 8);
    EXPECT_EQ(p.oobMaxReadSize, 9);
    EXPECT_EQ(p.oobMaxReadWriteSize, 10);
    EXPECT_EQ(p.logDir, "/var/log/quorix");
    EXPECT_EQ(p.disableLog, 1);
}

template <typename T>
ParamChanges With(std::optional<T> ParamChanges::*field, T value) {
    // Sets one optional through a pointer to member and leaves the others as a fresh ParamChanges
    // has them. T is deduced from both arguments and must agree, which is why callers write
    // uint8_t{2}: a plain 2 would deduce int and not compile.
    ParamChanges c;
    c.*field = value;
    return c;
}

TEST(ParamChanges, ChangeOnlyTheGivenFields) {
    // changedBytes lists the offset and new value of each byte that may differ afterwards.
    // Switching overwrite on turns 0x80 into 0x81; switching it off leaves 0x80, so that change
    // writes the value already there.
    struct Case {
        const char* name;
        ParamChanges changes;
        std::vector<std::pair<size_t, uint8_t>> changedBytes;
    } cases[] = {
        {"debug level", With(&ParamChanges::debugLevel, uint8_t{2}), {{0, 2}}},
        {"overwrite on keeps other flag bits", With(&ParamChanges::overwrite, true), {{1, 0x81}}},
        {"overwrite off", With(&ParamChanges::overwrite, false), {{1, 0x80}}},
        {"disable log", With(&ParamChanges::disableLog, uint8_t{0}), {{2089, 0}}},
    };
    for (const auto& c : cases) {
        Bytes b = ParamBlock();
        // The expected block is a full copy with only the listed bytes altered, so comparing whole
        // vectors also catches a stray write elsewhere. An empty optional from ApplyParamChanges
        // means the change was made; a filled one means it was refused.
        Bytes want = b;
        for (auto [off, v] : c.changedBytes) want[off] = v;
        EXPECT_EQ(ApplyParamChanges(b, c.changes), std::nullopt) << c.name;
        EXPECT_EQ(b, want) << c.name;
    }
}

TEST(ParamChanges, LogDirectoryReplacesTheWholeField) {
    Bytes b = ParamBlock();
    ParamChanges c;
    c.logDir = "/tmp";
    ASSERT_EQ(ApplyParamChanges(b, c), std::nullopt);
    EXPECT_EQ(DecodeLibParams(b).logDir, "/tmp");
    // The 1024-byte field spans bytes 9 to 1032, and "/tmp" takes bytes 9 to 12. The rest must be
    // cleared: otherwise "/log/quorix" from the longer old path would stay in the block, hidden
    // from a decoder that stops at the first NUL but still sent along with it.
    for (size_t i = 9 + 4; i < 9 + 1024; ++i) ASSERT_EQ(b[i], 0) << "byte " << i;
    EXPECT_EQ(b[1500], 0x5A);
    EXPECT_EQ(b[2089], 1);
}

TEST(ParamChanges, RefusedChangesLeaveTheBlockAlone) {
    // 1023 characters and one terminator fill the field exactly: the last 'd' lands on byte 1031
    // and the NUL on byte 1032.
    ParamChanges longest;
    longest.logDir = std::string(1023, 'd');  // the field's limit: accepted
    Bytes b = ParamBlock();
    EXPECT_EQ(ApplyParamChanges(b, longest), std::nullopt);
    EXPECT_EQ(b[9 + 1022], 'd');
    EXPECT_EQ(b[9 + 1023], 0);

    ParamChanges tooLong;
    tooLong.logDir = std::string(1024, 'd');
    // A valid level travels with the oversized path on purpose. The lengths have to be checked
    // before anything is written; if the level were stored first, byte 0 would read 2 after the
    // refusal and the comparison with a fresh block would fail.
    tooLong.debugLevel = 2;
    b = ParamBlock();
    EXPECT_NE(ApplyParamChanges(b, tooLong), std::nullopt);
    EXPECT_EQ(b, ParamBlock());

    // The level's own byte would fit in these 100 bytes, but a block shorter than the full record
    // is refused as a whole and stays untouched.
    Bytes shortBlock(100, 0);
    ParamChanges level;
    level.debugLevel = 1;
    EXPECT_NE(ApplyParamChanges(shortBlock, level), std::nullopt);
    EXPECT_EQ(shortBlock, Bytes(100, 0));
}

// ---- Controller information ----------------------------------------------------------------

Bytes CtrlInfoRecord() {
    // Shared record for the controller tests. Image table entries are 72 bytes apart, with an
    // 8-byte name followed by a 32-byte version, and the second entry fills both to the last byte.
    // The volume and drive counters all differ, so two swapped offsets cannot cancel out.
    Bytes b(QX_CTRL_INFO_SIZE, 0);
    PutText(b, QX_CI_OFF_PRODUCT_NAME, "Quorix 9460-16i");
    PutText(b, QX_CI_OFF_SERIAL, "SV12345678");
    PutText(b, QX_CI_OFF_PACKAGE_VERSION, "51.20.0-4000");
    Put16(b, QX_CI_OFF_MEMORY_MB, 4096);
    b[QX_CI_OFF_PORT_COUNT] = 16;
    Put32(b, QX_CI_OFF_FLASH_COUNT, 3);
    Put32(b, QX_CI_OFF_IMAGE_COUNT, 2);
    PutText(b, QX_CI_OFF_IMAGE_TABLE, "APP");
    PutText(b, QX_CI_OFF_IMAGE_TABLE + 8, "5.200.02-3618");
    PutText(b, QX_CI_OFF_IMAGE_TABLE + 72, "BIOSBIOS");  // 8 characters, no terminator
    PutText(b, QX_CI_OFF_IMAGE_TABLE + 72 + 8, std::string(32, '9'));
    Put16(b, QX_CI_OFF_LD_TOTAL, 4);
    Put16(b, QX_CI_OFF_LD_DEGRADED, 1);
    Put16(b, QX_CI_OFF_LD_OFFLINE, 2);
    Put16(b, QX_CI_OFF_PD_TOTAL, 12);
    Put16(b, QX_CI_OFF_PD_CRITICAL, 3);
    Put16(b, QX_CI_OFF_PD_FAILED, 5);
    b[QX_CI_OFF_MAX_LDS_PER_ARRAY] = 16;
    return b;
}

TEST(Decode, ControllerInformationTexts) {
    CtrlInfo c = DecodeCtrlInfo(CtrlInfoRecord());
    EXPECT_EQ(c.productName, "Quorix 9460-16i");
    EXPECT_EQ(c.serial, "SV12345678");
    EXPECT_EQ(c.packageVersion, "51.20.0-4000");
    EXPECT_EQ(c.memoryMb, 4096);
    EXPECT_EQ(c.portCount, 16);
    EXPECT_EQ(c.flashCount, 3u);
    ASSERT_EQ(c.images.size(), 2u);
    EXPECT_EQ(c.images[0].name, "APP");
    EXPECT_EQ(c.images[1].name, "BIOSBIOS");
    EXPECT_EQ(c.images[1].version, std::string(32, '9'));
    // The record built here has this text only as the version of the "APP" image, so the firmware
    // version is taken from the image table.
    EXPECT_EQ(c.firmwareVersion, "5.200.02-3618");
    EXPECT_EQ(c.volumesTotal, 4);
    EXPECT_EQ(c.volumesDegraded, 1);
    EXPECT_EQ(c.volumesOffline, 2);
    EXPECT_EQ(c.drivesTotal, 12);
    EXPECT_EQ(c.drivesCritical, 3);
    EXPECT_EQ(c.drivesFailed, 5);
    EXPECT_EQ(c.maxLdsPerArray, 16);
}

TEST(Decode, ControllerInformationImageCountIsNeverTrusted) {
    Bytes b = CtrlInfoRecord();
    Put32(b, QX_CI_OFF_IMAGE_COUNT, 0xFFFFFFFFu);
    CtrlInfo c = DecodeCtrlInfo(b);
    // The claim is kept as read, next to the shortened list, so a caller can still see that the
    // two disagree.
    EXPECT_EQ(c.imageCountClaimed, 0xFFFFFFFFu);
    EXPECT_EQ(c.images.size(), QX_CI_IMAGE_MAX);  // the table ends before the counters

    // A record cut short holds only the entries that fit in it.
    Bytes cut(b.begin(), b.begin() + QX_CI_OFF_IMAGE_TABLE + 72 + 40);
    // 112 bytes remain from the start of the table, and 112 / 72 is 1. The second entry's name and
    // version lie wholly inside the 40 bytes after it, but an entry counts only when all its 72
    // bytes are there.
    EXPECT_EQ(DecodeCtrlInfo(cut).images.size(), 1u);
    EXPECT_EQ(DecodeCtrlInfo(Bytes(10, 0xFF)).images.size(), 0u);
    EXPECT_EQ(DecodeCtrlInfo(Bytes{}).firmwareVersion, "");
}

TEST(Decode, ControllerCapabilityBitsEachSetOneFlag) {
    // Each row ties one bit of the record to one bool of CtrlInfo. The bit number counts from the
    // byte at the given offset and may exceed 7.
    struct Case {
        size_t off;
        unsigned bit;
        bool CtrlInfo::*flag;
    } cases[] = {
        {QX_CI_OFF_CAPS_1504, QX_CI_CAPS_1504_ENCL_ENUM_BIT, &CtrlInfo::supportEnclEnumeration},
        {QX_CI_OFF_CAPS_1504, QX_CI_CAPS_1504_VIEWS_BIT, &CtrlInfo::viewSupport},
        {QX_CI_OFF_SUPPORT_FLAGS, QX_CI_SUPPORT_RECON_BIT, &CtrlInfo::generatedReconstruction},
        {QX_CI_OFF_SUPPORT_FLAGS, QX_CI_SUPPORT_EXT_LD_OPS_BIT, &CtrlInfo::extLdAllowedOps},
        {QX_CI_OFF_PD_OP_FLAGS, QX_CI_PD_OP_NO_BIT3_BIT, &CtrlInfo::hotSpareOpSuppressed},
        {QX_CI_OFF_PD_OP_FLAGS, QX_CI_PD_OP_NO_BIT7_8_BIT, &CtrlInfo::missingDriveOpsSuppressed},
        {QX_CI_OFF_EXT_MBOX, QX_CI_EXT_MBOX_BIT, &CtrlInfo::extMailbox},
        {QX_CI_OFF_TOPOLOGY_FLAGS, QX_CI_PCIE_TOPOLOGY_BIT, &CtrlInfo::pcieTopology},
        {QX_CI_OFF_BBU_PRESENT, 0, &CtrlInfo::batteryPresent},
    };
    // Collects the nine flags so that each record, with a single bit set, is checked against every
    // one of them: its own must be true and the other eight false. A decoder testing a
    // neighbouring bit fails on two flags at once. A new row in the table joins the check by
    // itself.
    bool CtrlInfo::*all[std::size(cases)];
    for (size_t i = 0; i < std::size(cases); ++i) all[i] = cases[i].flag;
    for (const auto& c : cases) {
        Bytes b(QX_CTRL_INFO_SIZE, 0);
        // Bit 11, for example, is byte offset + 1 with mask 0x08. This byte-wise form matches bit
        // 11 of a wider little-endian word, whatever width the decoder reads.
        b[c.off + c.bit / 8] = static_cast<uint8_t>(1u << (c.bit % 8));
        CtrlInfo info = DecodeCtrlInfo(b);
        for (auto f : all) EXPECT_EQ(info.*f, f == c.flag) << "offset " << c.off << " bit " << c.bit;
    }
}

// ---- PCI and driver ------------------------------------------------------------------------

TEST(Decode, PciLocationFields) {
    // The device is the low five bits, the function the next three, and the bus starts at bit 8.
    // 0x77 is 011 10111 in binary: function 3, device 0x17. This is not the common PCI devfn
    // order, which has the function lowest and would read the same byte as device 0x0E, function
    // 7. The text is lowercase hex, with bus and device padded to two digits.
    struct Case {
        uint32_t packed;
        uint32_t bus, device, function;
        std::string text;
    } cases[] = {
        {0x00000500, 5, 0, 0, "05:00.0"},
        {0x00000077, 0, 0x17, 3, "00:17.3"},
        {0x00ABCDFF, 0xABCD, 0x1F, 7, "abcd:1f.7"},
    };
    for (const auto& c : cases) {
        Bytes b(4, 0);
        Put32(b, 0, c.packed);
        PciLocation p = DecodePciLocation(b);
        EXPECT_EQ(p.bus, c.bus);
        EXPECT_EQ(p.device, c.device);
        EXPECT_EQ(p.function, c.function);
        EXPECT_EQ(p.Text(), c.text);
    }
}

TEST(Decode, PciAndDriverInformation) {
    Bytes pci(QX_PCI_INFO_SIZE, 0);
    Put16(pci, 0, 0x1F2E);
    Put16(pci, 2, 0x0010);
    // The word at offset 80 comes back whole as the sort key, not split into bus, device and
    // function.
    Put32(pci, 80, 0x0500);
    PciInfo p = DecodePciInfo(pci);
    EXPECT_EQ(p.vendorId, 0x1F2E);
    EXPECT_EQ(p.deviceId, 0x0010);
    EXPECT_EQ(p.sortKey, 0x0500u);

    Bytes d(QX_DRIVER_INFO_SIZE, 0);
    // Sixteen characters from offset 12 reach right up to the next field at 28, so without the
    // width limit the name would run on into "10.0.20348".
    PutText(d, 12, std::string(16, 'W'));  // fills its field: ends there
    PutText(d, 28, "10.0.20348");
    PutText(d, 40, "qxraid.sys");
    PutText(d, 60, "7.38.0.1");
    DriverInfo di = DecodeDriverInfo(d);
    EXPECT_EQ(di.osName, std::string(16, 'W'));
    EXPECT_EQ(di.osVersion, "10.0.20348");
    EXPECT_EQ(di.driverName, "qxraid.sys");
    EXPECT_EQ(di.driverVersion, "7.38.0.1");

    // 64 bytes leave four of the version field at offset 60, so the text is the part that arrived,
    // "7.38". Texts are shortened by a cut record, whereas numbers that do not fit read as 0.
    Bytes shortRec(d.begin(), d.begin() + 64);
    EXPECT_EQ(DecodeDriverInfo(shortRec).driverVersion, "7.38");
}

// ---- Drives, volumes, battery ------------------------------------------------------------------

TEST(Decode, DriveListEntriesAndHostileCounts) {
    Bytes b(QX_PD_LIST_SIZE, 0);
    Put32(b, QX_PD_LIST_OFF_COUNT, 2);
    // Only the second entry is filled, so its values are found only if the decoder steps by the
    // right entry size. The two SAS addresses differ in the last digit to tell them apart.
    size_t e1 = QX_PD_LIST_OFF_ENTRIES + QX_PD_LIST_ENTRY_SIZE;
    Put16(b, e1 + QX_PD_LIST_E_OFF_DEVICE_ID, 0x0105);
    Put16(b, e1 + QX_PD_LIST_E_OFF_ENCL_ID, 0x00FC);
    b[e1 + QX_PD_LIST_E_OFF_SLOT] = 7;
    b[e1 + QX_PD_LIST_E_OFF_INTERFACE] = QX_PD_INTF_SATA;
    Put16(b, e1 + QX_PD_LIST_E_OFF_SEQ_NUM, 9);
    Put64(b, e1 + QX_PD_LIST_E_OFF_SAS_ADDR0, 0x5000C50012345678ull);
    Put64(b, e1 + QX_PD_LIST_E_OFF_SAS_ADDR1, 0x5000C50012345679ull);
    PdList l = DecodePdList(b);
    ASSERT_EQ(l.drives.size(), 2u);
    EXPECT_EQ(l.drives[1].deviceId, 0x0105);
    EXPECT_EQ(l.drives[1].enclDeviceId, 0x00FC);
    EXPECT_EQ(l.drives[1].slot, 7);
    EXPECT_EQ(l.drives[1].interface, QX_PD_INTF_SATA);
    EXPECT_EQ(l.drives[1].seqNum, 9);
    EXPECT_EQ(l.drives[1].sasAddress0, 0x5000C50012345678ull);
    EXPECT_EQ(l.drives[1].sasAddress1, 0x5000C50012345679ull);

    // Only the count changes. 300 is more than the list can hold, so the result stops at
    // QX_PD_LIST_MAX.
    Put32(b, QX_PD_LIST_OFF_COUNT, 300);
    EXPECT_EQ(DecodePdList(b).drives.size(), QX_PD_LIST_MAX);
    // One byte less than a header and a whole entry gives no drive at all rather than a half-read
    // one. The count in the header is still intact, so the claim of 300 is reported.
    Bytes cut(b.begin(), b.begin() + QX_PD_LIST_OFF_ENTRIES + QX_PD_LIST_ENTRY_SIZE - 1);
    EXPECT_EQ(DecodePdList(cut).drives.size(), 0u);
    EXPECT_EQ(DecodePdList(cut).claimedCount, 300u);
}

TEST(Decode, VolumeListEntriesAndHostileCounts) {
    Bytes b(QX_LD_LIST_SIZE, 0);
    Put32(b, QX_LD_LIST_OFF_COUNT, 1);
    size_t e0 = QX_LD_LIST_OFF_ENTRIES;
    b[e0 + QX_LD_LIST_E_OFF_TARGET_ID] = 3;
    Put16(b, e0 + QX_LD_LIST_E_OFF_SEQ_NUM, 4);
    b[e0 + QX_LD_LIST_E_OFF_STATE] = QX_LD_STATE_DEGRADED;
    b[e0 + QX_LD_LIST_E_OFF_RAID_LEVEL] = 5;
    // 2^33 blocks does not fit in 32 bits, so a size read as a 32-bit value would come back as 0.
    Put64(b, e0 + QX_LD_LIST_E_OFF_SIZE, 1ull << 33);
    LdList l = DecodeLdList(b);
    ASSERT_EQ(l.volumes.size(), 1u);
    EXPECT_EQ(l.volumes[0].targetId, 3);
    EXPECT_EQ(l.volumes[0].seqNum, 4);
    EXPECT_EQ(l.volumes[0].state, QX_LD_STATE_DEGRADED);
    EXPECT_EQ(l.volumes[0].raidLevel, 5);
    EXPECT_EQ(l.volumes[0].sizeBlocks, 1ull << 33);

    Put32(b, QX_LD_LIST_OFF_COUNT, 0x7FFFFFFF);
    EXPECT_EQ(DecodeLdList(b).volumes.size(), QX_LD_LIST_MAX);
    // The header and exactly three entries remain, and the room decides the result although the
    // count still claims 0x7FFFFFFF.
    Bytes cut(b.begin(), b.begin() + QX_LD_LIST_OFF_ENTRIES + 3 * QX_LD_LIST_ENTRY_SIZE);
    EXPECT_EQ(DecodeLdList(cut).volumes.size(), 3u);
}

// What a list says of itself that cannot all be true: the decoder names it
// and the ids concerned, and nothing else.
TEST(Decode, ListsNameWhatContradictsThem) {
    // The parts of a list entry that identify a drive. An enclosure id of 0xFFFF means the drive
    // has no enclosure slot, so drives 3 and 4 in the first case do not collide although both
    // carry slot 0.
    struct Drive {
        uint16_t id, encl;
        uint8_t slot;
    };
    // A repeated id gives one message however often it occurs: three entries with id 5 are still
    // one problem and one doubtful id. A shared slot gives one message but puts both drives in
    // doubt.
    struct PdCase {
        const char* what;
        std::vector<Drive> drives;
        std::vector<std::string> problems;
        std::set<uint16_t> doubtful;
    } pdCases[] = {
        {"distinct", {{1, 40, 0}, {2, 40, 1}, {3, 0xFFFF, 0}, {4, 0xFFFF, 0}}, {}, {}},
        {"an id twice", {{1, 40, 0}, {2, 40, 1}, {1, 41, 0}}, {"device id 1 is listed more than once"}, {1}},
        {"an id three times", {{5, 0xFFFF, 0}, {5, 0xFFFF, 0}, {5, 0xFFFF, 0}}, {"device id 5 is listed more than once"}, {5}},
        {"one slot twice", {{1, 40, 3}, {2, 40, 3}}, {"drives 1 and 2 are both listed in slot 40:3"}, {1, 2}},
        {"the same slot of two enclosures", {{1, 40, 3}, {2, 41, 3}}, {}, {}},
    };
    for (const auto& c : pdCases) {
        SCOPED_TRACE(c.what);
        Bytes b(QX_PD_LIST_SIZE, 0);
        Put32(b, QX_PD_LIST_OFF_COUNT, static_cast<uint32_t>(c.drives.size()));
        for (size_t i = 0; i < c.drives.size(); ++i) {
            const size_t e = QX_PD_LIST_OFF_ENTRIES + QX_PD_LIST_ENTRY_SIZE * i;
            Put16(b, e + QX_PD_LIST_E_OFF_DEVICE_ID, c.drives[i].id);
            Put16(b, e + QX_PD_LIST_E_OFF_ENCL_ID, c.drives[i].encl);
            b[e + QX_PD_LIST_E_OFF_SLOT] = c.drives[i].slot;
        }
        const PdList l = DecodePdList(b);
        // Contradictory entries are reported, not removed: every drive listed is still in the
        // result.
        EXPECT_EQ(l.drives.size(), c.drives.size());
        EXPECT_EQ(l.contradictions, c.problems);
        EXPECT_EQ(l.doubtful, c.doubtful);
    }

    Bytes v(QX_LD_LIST_SIZE, 0);
    Put32(v, QX_LD_LIST_OFF_COUNT, 3);
    // Writes ids 4, 5 and 0 into the first byte of each entry; the next line then turns the first
    // into 0 to make the pair. Target id 0 is an ordinary id here, so its repetition has to be
    // reported like any other.
    for (size_t i = 0; i < 3; ++i) v[QX_LD_LIST_OFF_ENTRIES + QX_LD_LIST_ENTRY_SIZE * i] = i == 2 ? 0 : uint8_t(i + 4);
    v[QX_LD_LIST_OFF_ENTRIES] = 0;  // entries name 0, 5, 0
    const LdList l = DecodeLdList(v);
    EXPECT_EQ(l.contradictions, std::vector<std::string>{"target id 0 is listed more than once"});
    EXPECT_EQ(l.doubtful, std::set<uint8_t>{0});
    EXPECT_FALSE(l.headerShort);

    // Four bytes: a count, and not even the rest of the header.
    const LdList shortList = DecodeLdList(Bytes(v.begin(), v.begin() + 4));
    // The four bytes still claim three volumes, so the list is marked both as cut short and as
    // lacking a full header. With no entries read there is nothing to compare, hence no
    // contradictions; received counts bytes, not entries.
    EXPECT_TRUE(shortList.headerShort);
    EXPECT_TRUE(shortList.truncated);
    EXPECT_TRUE(shortList.volumes.empty());
    EXPECT_EQ(shortList.received, 4u);
    EXPECT_TRUE(shortList.contradictions.empty());
}

TEST(Decode, ListEntriesAgreeWithTheObjectsOwnRecords) {
    // The list entry and the record agree in every field that is compared, so the first call
    // returns nothing. Each later case starts from this matching pair and alters a single field.
    PdListEntry e;
    e.deviceId = 8;
    e.enclDeviceId = 252;
    e.slot = 2;
    e.interface = QX_PD_INTF_SAS;
    e.seqNum = 3;
    PdInfo p;
    p.deviceId = 8;
    p.enclDeviceId = 252;
    p.slot = 2;
    p.interface = QX_PD_INTF_SAS;
    p.seqNum = 3;
    p.fwState = QX_PD_STATE_REBUILD;  // a state is never compared
    EXPECT_TRUE(CompareWithRecord(e, p).empty());
    struct PdCase {
        // Captureless lambdas convert to this plain function pointer. The messages name the drive
        // by the list's id, so the first case still says "drive 8" when the record claims 0.
        // Enclosure and slot are compared as one place, and a record with enclosure 0xFFFF prints
        // as "none", without its slot.
        void (*change)(PdInfo&);
        const char* problem;
    } pdCases[] = {
        {[](PdInfo& x) { x.deviceId = 0; }, "drive 8: the list says device id 8, its own record 0"},
        {[](PdInfo& x) { x.seqNum = 4; }, "drive 8: the list says sequence number 3, its own record 4"},
        {[](PdInfo& x) { x.slot = 5; }, "drive 8: the list says enclosure slot 252:2, its own record 252:5"},
        {[](PdInfo& x) { x.enclDeviceId = 0xFFFF; }, "drive 8: the list says enclosure slot 252:2, its own record none"},
        {[](PdInfo& x) { x.interface = QX_PD_INTF_SATA; }, "drive 8: the list says interface SAS, its own record SATA"},
    };
    for (const auto& c : pdCases) {
        // A fresh copy for each case keeps the changes from adding up; exactly one message is
        // expected each time.
        PdInfo changed = p;
        c.change(changed);
        EXPECT_EQ(CompareWithRecord(e, changed), std::vector<std::string>{c.problem});
    }

    LdListEntry v;
    v.targetId = 1;
    v.seqNum = 2;
    v.raidLevel = 5;
    v.state = QX_LD_STATE_DEGRADED;
    LdInfo l;
    l.targetId = 1;
    l.seqNum = 2;
    l.raidLevel = 5;
    l.state = QX_LD_STATE_OPTIMAL;  // changed between the reads: no contradiction
    EXPECT_TRUE(CompareWithRecord(v, l).empty());
    // Two differences give two messages, sequence number first and RAID level second. The states
    // still differ here as well and add no third.
    l.seqNum = 7;
    l.raidLevel = 6;
    EXPECT_EQ(CompareWithRecord(v, l), (std::vector<std::string>{
                                           "volume 1: the list says sequence number 2, its own record 7",
                                           "volume 1: the list says RAID level 5, its own record 6"}));
}

// ---- Text within a width ---------------------------------------------------------------------

std::vector<std::string> Lines(const std::string& s) {
    // Returns the lines without their newlines. Text after the last newline is dropped: "a\nb"
    // gives only "a", so the printers under test must end each line with one.
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(s.substr(at, nl - at));
    return out;
}

TEST(TextLayout, TablesKeepToTheirWidth) {
    Table t({"Id", "Model", "Serial", "State"});
    // Model may be cut to make room. Serial is left out at a width of 40 and shown at width 0,
    // which stands for no limit.
    t.Shortenable("Model").WideOnly("Serial");
    t.Row({"1", std::string(60, 'm'), "SER1", "online"});
    t.Row({"22", "short", "SER22", "unconfigured-good"});
    std::ostringstream narrow, wide;
    t.Print(narrow, 40);
    t.Print(wide, 0);
    for (const std::string& line : Lines(narrow.str())) EXPECT_LE(DisplayWidth(line), 40u) << line;
    EXPECT_EQ(narrow.str().find("Serial"), std::string::npos) << narrow.str();
    // Id 2 + 2 + Model + 2 + State 17 = 40: Model keeps 17 columns, the last a mark.
    EXPECT_NE(narrow.str().find(std::string(16, 'm') + "~  online"), std::string::npos) << narrow.str();
    EXPECT_NE(wide.str().find(std::string(60, 'm') + "  SER1"), std::string::npos) << wide.str();

    // Nothing to shorten: the last column continues under itself, nothing lost.
    Table fixed({"A", "B"});
    // The first column and the gap take 52 of the 80 columns, leaving 28. Five groups of four with
    // their blanks need 24, and a sixth would need 29, so the ten groups split evenly over two
    // lines. The row starts at index 2, after two lines of heading, which makes four lines in
    // total.
    fixed.Row({std::string(50, 'a'), "bbbb bbbb bbbb bbbb bbbb bbbb bbbb bbbb bbbb bbbb"});
    std::ostringstream wrapped;
    fixed.Print(wrapped, 80);
    const auto lines = Lines(wrapped.str());
    ASSERT_EQ(lines.size(), 4u) << wrapped.str();
    for (const std::string& line : lines) EXPECT_LE(DisplayWidth(line), 80u) << line;
    EXPECT_EQ(lines[2], std::string(50, 'a') + "  bbbb bbbb bbbb bbbb bbbb");
    EXPECT_EQ(lines[3], std::string(52, ' ') + "bbbb bbbb bbbb bbbb bbbb");
    // No room left for the last column either: lines are cut at the width, marked.
    Table full({"A", "B"});
    // 70 characters and the gap leave 8 columns, and here the row is cut instead of being
    // continued in so narrow a strip.
    full.Row({std::string(70, 'a'), std::string(50, 'b')});
    std::ostringstream cut;
    full.Print(cut, 80);
    for (const std::string& line : Lines(cut.str())) EXPECT_LE(DisplayWidth(line), 80u) << line;
    EXPECT_EQ(Lines(cut.str())[2].back(), '~');
}

TEST(TextLayout, WidthCountsCharactersNotBytes) {
    // The degree sign is two bytes but one column, so 11 bytes count as 10. The literal is split
    // before "C" because a hex escape takes every hex digit that follows it and would otherwise
    // swallow the letter.
    EXPECT_EQ(DisplayWidth("temp 21 \xC2\xB0" "C"), 10u);
    // The mark is part of the width: a limit of 4 keeps three characters and adds '~'. A text that
    // fits exactly is returned without one.
    EXPECT_EQ(Shorten("abcdef", 4), "abc~");
    EXPECT_EQ(Shorten("abc", 3), "abc");
    // A cut never splits a character.
    EXPECT_EQ(Shorten("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9~");
    Table t({"Name"});
    t.Shortenable("Name");
    // 24 columns in 26 bytes. Mixing one-byte and two-byte characters shows whether the table
    // measures cells the same way as DisplayWidth.
    t.Row({"\xC3\xA9t\xC3\xA9 " + std::string(20, 'x')});
    std::ostringstream os;
    t.Print(os, 10);
    for (const std::string& line : Lines(os.str())) EXPECT_LE(DisplayWidth(line), 10u) << line;
}

TEST(TextLayout, LongValuesContinueUnderThemselves) {
    // Values begin at column 9: two for the indent, six for "Words:", one blank. That leaves 31 of
    // the 40 columns, so the 100-character value without blanks has to be broken inside and needs
    // at least four lines.
    KeyValues kv;
    kv.Add("Page", std::string(100, 'f'));
    kv.Add("Words", "one two three four five six seven eight nine ten eleven twelve thirteen");
    std::ostringstream os;
    kv.Print(os, "  ", 40);
    const auto lines = Lines(os.str());
    for (const std::string& line : lines) EXPECT_LE(DisplayWidth(line), 40u) << line;
    // Both values whole across their lines, each continuation under its value.
    std::string page, words;
    // Lines before the one that starts with "  Words:" belong to Page, the rest to Words; a
    // continuation line carries no key of its own, so the position has to be remembered.
    bool inWords = false;
    for (const std::string& line : lines) {
        if (line.rfind("  Words:", 0) == 0) inWords = true;
        // Values start after the indent and the widest key with its colon and a blank.
        const std::string value = line.substr(std::string("  Words: ").size());
        // Pieces of Page are joined directly, since a break inside a word must not add or lose a
        // character. Pieces of Words are joined with one blank, in place of the blank at which the
        // line was broken.
        if (!inWords) page += value;
        else words += (words.empty() ? "" : " ") + value;
        // Keys start at column 2, so a blank there marks a continuation. Its first character must
        // stand exactly at column 9, which also rules out a leftover blank at the start of the
        // value.
        if (line[2] == ' ') {
            EXPECT_EQ(line.find_first_not_of(' '), 9u) << line;
        }
    }
    EXPECT_EQ(page, std::string(100, 'f'));
    EXPECT_EQ(words, "one two three four five six seven eight nine ten eleven twelve thirteen");
    std::ostringstream whole;
    // With no width limit each value stays on one line, so two keys give two lines.
    kv.Print(whole, "  ", 0);
    EXPECT_EQ(Lines(whole.str()).size(), 2u);
}

TEST(Decode, DriveInformation) {
    Bytes b(QX_PD_INFO_SIZE, 0);
    Put16(b, QX_PD_INFO_OFF_DEVICE_ID, 17);
    Put16(b, QX_PD_INFO_OFF_SEQ_NUM, 2);
    PutText(b, QX_PD_INFO_OFF_VENDOR, "SEAGATE");
    PutText(b, QX_PD_INFO_OFF_PRODUCT, "ST4000NM0025");
    PutText(b, QX_PD_INFO_OFF_SERIAL, "ZC11ABCD");
    Put16(b, QX_PD_INFO_OFF_FW_STATE, QX_PD_STATE_ONLINE);
    b[QX_PD_INFO_OFF_MEDIA_TYPE] = 1;
    // The size exceeds 32 bits and comes back unscaled, in the record's own unit.
    Put64(b, QX_PD_INFO_OFF_COERCED_SIZE, 7814037168ull);
    Put16(b, QX_PD_INFO_OFF_ENCL_ID, 0xFFFF);
    b[QX_PD_INFO_OFF_FOREIGN] = 1;
    Put32(b, QX_PD_INFO_OFF_MEDIA_ERRORS, 12);
    PdInfo p = DecodePdInfo(b);
    EXPECT_EQ(p.deviceId, 17);
    EXPECT_EQ(p.seqNum, 2);
    EXPECT_EQ(p.vendor, "SEAGATE");
    EXPECT_EQ(p.product, "ST4000NM0025");
    EXPECT_EQ(p.serial, "ZC11ABCD");
    EXPECT_EQ(p.fwState, QX_PD_STATE_ONLINE);
    EXPECT_TRUE(p.solidState);
    EXPECT_EQ(p.coercedSize, 7814037168ull);
    // The value for "no enclosure" is passed on as it is; turning it into words is left to the
    // code that prints or compares it.
    EXPECT_EQ(p.enclDeviceId, 0xFFFF);
    EXPECT_TRUE(p.foreign);
    EXPECT_EQ(p.mediaErrors, 12u);
    EXPECT_EQ(p.blockSize, 512);  // a 0 block size reads as 512
    Put16(b, QX_PD_INFO_OFF_BLOCK_SIZE, 4096);
    EXPECT_EQ(DecodePdInfo(b).blockSize, 4096);
}

TEST(Decode, StateAndInterfaceNames) {
    EXPECT_EQ(PdStateName(QX_PD_STATE_ONLINE), "online");
    EXPECT_EQ(PdStateName(QX_PD_STATE_REBUILD), "rebuild");
    // An unknown state keeps its number, padded to two hex digits, so the output still tells what
    // was read. An unknown interface is named without its number.
    EXPECT_EQ(PdStateName(0x05), "unknown (0x05)");
    EXPECT_EQ(LdStateName(QX_LD_STATE_OPTIMAL), "optimal");
    EXPECT_EQ(LdStateName(9), "unknown (0x09)");
    EXPECT_EQ(PdInterfaceName(QX_PD_INTF_NVME), "NVMe");
    EXPECT_EQ(PdInterfaceName(200), "unknown");
}

TEST(Decode, VolumeInformation) {
    Bytes b(QX_LD_INFO_SIZE, 0);
    b[QX_LD_INFO_OFF_TARGET_ID] = 2;
    PutText(b, QX_LD_INFO_OFF_NAME, "data");
    b[QX_LD_INFO_OFF_RAID_LEVEL] = 6;
    b[QX_LD_INFO_OFF_SPAN_COUNT] = 1;
    b[QX_LD_INFO_OFF_STATE] = QX_LD_STATE_OPTIMAL;
    b[QX_LD_INFO_OFF_ACCESS] = 1u << QX_LD_INFO_ACCESS_HIDDEN_BIT;
    Put16(b, QX_LD_INFO_OFF_MEMBER_COUNT, 3);
    // Members are 16-bit ids, two bytes apart, giving 10, 11 and 12 in record order.
    for (uint16_t i = 0; i < 3; ++i) Put16(b, QX_LD_INFO_OFF_MEMBERS + 2 * i, static_cast<uint16_t>(10 + i));
    Put32(b, QX_LD_INFO_OFF_ACTIVITY, 1u << QX_LD_ACT_RECON_BIT);
    b[QX_LD_INFO_OFF_VPD83 + 1] = 0x83;
    LdInfo l = DecodeLdInfo(b);
    EXPECT_EQ(l.targetId, 2);
    EXPECT_EQ(l.name, "data");
    EXPECT_EQ(l.raidLevel, 6);
    EXPECT_EQ(l.state, QX_LD_STATE_OPTIMAL);
    EXPECT_TRUE(l.hidden);
    EXPECT_EQ(l.members, (std::vector<uint16_t>{10, 11, 12}));
    EXPECT_TRUE(l.reconActive);
    // Only the reconstruction bit of the activity word is set, so a decoder that merely tests the
    // word for nonzero would report a check as running too.
    EXPECT_FALSE(l.checkActive);
    // This block is binary, so it is copied at its full length, zeros included; read as text it
    // would end at its first byte.
    ASSERT_EQ(l.vpd83.size(), QX_LD_INFO_LEN_VPD83);
    EXPECT_EQ(l.vpd83[1], 0x83);

    Put16(b, QX_LD_INFO_OFF_MEMBER_COUNT, 0xFFFF);
    EXPECT_EQ(DecodeLdInfo(b).members.size(), QX_LD_INFO_MEMBERS_MAX);
    // Five bytes hold two whole ids and half of a third, which is dropped although the count
    // claims 0xFFFF. The block at QX_LD_INFO_OFF_VPD83 comes back empty from this cut record, not
    // as a run of zeros.
    Bytes cut(b.begin(), b.begin() + QX_LD_INFO_OFF_MEMBERS + 5);
    EXPECT_EQ(DecodeLdInfo(cut).members.size(), 2u);
    EXPECT_TRUE(DecodeLdInfo(cut).vpd83.empty());
}

TEST(Decode, BatteryStatus) {
    Bytes b(QX_BBU_STATUS_SIZE, 0);
    b[QX_BBU_OFF_TYPE] = 1;
    Put16(b, QX_BBU_OFF_VOLTAGE_MV, 8100);
    // -250 is stored as 0xFF06, that is 65536 - 250 = 65286. The decoder has to read the field as
    // signed, or a discharging battery would show a current of 65286 mA.
    Put16(b, QX_BBU_OFF_CURRENT_MA, static_cast<uint16_t>(-250));
    Put32(b, QX_BBU_OFF_STATUS, (1u << QX_BBU_STATUS_DISCHARGING_BIT) | (1u << QX_BBU_STATUS_REPLACE_BIT));
    b[QX_BBU_OFF_CHARGE_PCT] = 87;
    PutText(b, QX_BBU_OFF_NAME, "iBBU09");
    PutText(b, QX_BBU_OFF_SERIAL, std::string(16, 'S'));
    BbuStatus s = DecodeBbuStatus(b);
    EXPECT_EQ(BbuTypeName(s.type), "lithium-ion pack");
    EXPECT_EQ(s.voltageMv, 8100);
    EXPECT_EQ(s.currentMa, -250);
    EXPECT_FALSE(s.charging);
    EXPECT_TRUE(s.discharging);
    EXPECT_TRUE(s.replace);
    EXPECT_EQ(s.chargePct, 87);
    EXPECT_EQ(s.name, "iBBU09");
    EXPECT_EQ(s.serial, std::string(16, 'S'));
    // The buffer is filled with 0xFF so that a status word pieced together from the bytes present
    // would show up as nonzero.
    EXPECT_EQ(DecodeBbuStatus(Bytes(9, 0xFF)).status, 0u);  // the status word does not fit
}

}  // namespace
}  // namespace qxctl

/*
 * Drives a simulated RAID controller and its port driver through the platform's device calls and
 * checks, often byte by byte, what a client gets back. A typical test adds an adapter to a port,
 * opens the port, builds a request and sends it in place, so the answer lands in the request's own
 * buffer. That buffer is a 28-byte header, a 160-byte frame area and then the data, which
 * therefore starts at offset 188. Failure shows at two levels: a refused call returns false with a
 * platform error, while a completed call clears the header signature and carries its own status in
 * the frame. The simulated system also records opens and frames, and the tests read those records
 * afterwards.
 */
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "qxsim/platform_records.h"
#include "sim_test_util.h"

namespace {

using namespace simtest;
using qx::sim::Fault;
using qx::sim::FrameRecord;

// Adds nothing to the fixture; it only gives these tests their suite name. The simulated system,
// the port helpers and the list of opened handles are inherited.
class SimWire : public SimFixture {};

// ---- Opening ports ------------------------------------------------------------------

TEST_F(SimWire, OpenResolvesNamesAndPortStates) {
    sys->AddHardwareRaid(0);
    sys->AddHardwareRaid(255);
    // Port 3 gets an open error but no adapter, and port 4 gets both, so the table can show that a
    // chosen error wins over the plain "absent" answer in either situation.
    sys->SetPortOpenError(3, 5);
    sys->AddHardwareRaid(4);
    sys->SetPortOpenError(4, 1450);  // an adapter whose open fails anyway
    // The accepted form is matched whole: letter case and doubled backslashes are tolerated, but a
    // leading zero, a missing colon, trailing text or a missing device prefix gives error 2. Port
    // numbers end at 255, so 256 is treated as a name that does not exist.
    struct Case {
        const char* name;
        uint32_t err;  // 0: opens
    } cases[] = {
        {"\\\\.\\scsi0:", 0},
        {"\\\\.\\SCSI0:", 0},
        {"\\\\\\\\.\\\\scsi0:", 0},     // written with doubled backslashes
        {"\\\\.\\scsi255:", 0},
        {"\\\\.\\scsi1:", 2},           // absent
        {"\\\\.\\scsi3:", 5},           // chosen open error without adapter
        {"\\\\.\\scsi4:", 1450},
        {"\\\\.\\scsi256:", 2},
        {"\\\\.\\scsi00:", 2},
        {"\\\\.\\scsi0", 2},
        {"\\\\.\\scsi0:x", 2},
        {"scsi0:", 2},
        {"\\\\.\\PhysicalDrive0", 2},   // no controller presents a volume
        {"", 2},
    };
    for (const auto& c : cases) {
        // Clears the last error so that a code left by the previous case cannot satisfy this
        // case's check.
        qx::plat::SetLastError(0);
        qx::plat::Handle h = qx::plat::DeviceOpen(c.name, 0xC0000000u, 0);
        if (c.err == 0) {
            EXPECT_NE(h, nullptr) << c.name;
            // The handle goes on the fixture's list and stays open through the loop, which the
            // open-handle count at the end relies on.
            if (h) opened.push_back(h);
        } else {
            EXPECT_EQ(h, nullptr) << c.name;
            EXPECT_EQ(qx::plat::LastError(), c.err) << c.name;
        }
    }
    // Failed opens are recorded as well as successful ones, in call order, so record i belongs to
    // case i. Record 5 is the scsi3 name with its chosen error, and record 12 is the
    // PhysicalDrive0 name, which maps to no port. Inserting a case above either one shifts these
    // indexes.
    auto opens = sys->Opens();
    ASSERT_EQ(opens.size(), std::size(cases));
    EXPECT_EQ(opens[0].access, 0xC0000000u);
    EXPECT_EQ(opens[0].port, 0u);
    EXPECT_EQ(opens[5].error, 5u);
    EXPECT_FALSE(opens[12].port.has_value());
    // Three spellings in the table resolve to port 0, and their handles are still open at this
    // point.
    EXPECT_EQ(sys->Stats(0).openHandles, 3u);
}

TEST_F(SimWire, TransientOpenFailuresThenOpens) {
    sys->AddHardwareRaid(2);
    // Exactly two opens fail with 32; the third goes through without the test resetting anything,
    // so the failure is used up by the attempts themselves.
    sys->FailNextOpens(2, 32, 2);
    EXPECT_EQ(OpenPort(2), nullptr);
    EXPECT_EQ(qx::plat::LastError(), 32u);
    EXPECT_EQ(OpenPort(2), nullptr);
    EXPECT_NE(OpenPort(2), nullptr);
}

TEST_F(SimWire, CloseReleasesPortHandle) {
    sys->AddHardwareRaid(0);
    // Opened directly and not through the fixture's helper, because this test closes the handle
    // itself and reads the count on both sides of the close.
    qx::plat::Handle h = qx::plat::DeviceOpen("\\\\.\\scsi0:", 0xC0000000u, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(sys->Stats(0).openHandles, 1u);
    EXPECT_TRUE(qx::plat::CloseHandle(h));
    EXPECT_EQ(sys->Stats(0).openHandles, 0u);
}

// The backend's handles are checked by value and never followed: a closed
// handle stays refused once its slot serves a new one, and neighbouring or
// made-up values are refused too.
TEST_F(SimWire, BackendHandlesAreCheckedByValue) {
    sys->AddHardwareRaid(0);
    uint32_t err = 0;
    void* a = sys->Open("\\\\.\\scsi0:", 0xC0000000u, 0, &err);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(sys->Close(a));
    void* b = sys->Open("\\\\.\\scsi0:", 0xC0000000u, 0, &err);
    ASSERT_NE(b, nullptr);
    // The second open must not hand out the first value again, or a stale copy of the closed
    // handle would start working on the new one.
    EXPECT_NE(a, b);
    auto frame = BuildDcmd({.opcode = 0x01010000, .dataLength = 64, .direction = 2});
    const auto size = static_cast<uint32_t>(frame.size());
    // Every call works on a fresh copy of the frame, because a completed call rewrites its buffer
    // and clears the signature. Reusing one buffer would let a call fail for its contents instead
    // of its handle.
    auto ioctl = [&](void* h) {
        auto copy = frame;
        uint32_t n = 0;
        err = 0;
        return sys->Ioctl(h, 0x4D008, copy.data(), size, copy.data(), size, &n, &err);
    };
    const auto v = reinterpret_cast<uintptr_t>(b);
    // The closed handle, null, a small integer, two values derived from the live handle (one
    // higher, and with bit 16 flipped) and the address of a real local variable. The last is
    // readable memory, so only a lookup by value can turn it down without touching it.
    void* refused[] = {a, nullptr, reinterpret_cast<void*>(uintptr_t{1}), reinterpret_cast<void*>(v + 1),
                       reinterpret_cast<void*>(v ^ (uintptr_t{1} << 16)), &err};
    for (void* h : refused) {
        EXPECT_FALSE(ioctl(h)) << h;
        EXPECT_EQ(err, 6u) << h;
        uint32_t n = 0;
        EXPECT_FALSE(sys->Read(h, nullptr, 0, &n, &err)) << h;
        EXPECT_EQ(err, 6u) << h;
        EXPECT_FALSE(sys->Close(h)) << h;
    }
    // Runs after the refused closes on purpose: the live handle must still work and still be
    // counted once, so none of those attempts released it.
    EXPECT_TRUE(ioctl(b));
    EXPECT_EQ(sys->Stats(0).openHandles, 1u);
    EXPECT_TRUE(sys->Close(b));
    EXPECT_EQ(sys->Stats(0).openHandles, 0u);
}

// ---- Header checks and the signature rule ----------------------------------------------

TEST_F(SimWire, MalformedHeaderIsRefusedAndBufferLeftAlone) {
    sys->AddHardwareRaid(0);
    auto h = OpenPort(0);
    ASSERT_NE(h, nullptr);
    // Each case damages one field of an otherwise valid request. With 64 data bytes the length
    // field holds 160 + 64 = 224 and the buffer is 252 bytes, so 225 and 223 are both wrong: the
    // field must match exactly. In the wrapping case 28 + 0xFFFFFFFF is 27 in 32-bit arithmetic, a
    // sum that would look small enough to a check that only compares upper bounds. The signature
    // case alters just its last byte, at offset 11.
    struct Case {
        const char* what;
        void (*spoil)(std::vector<uint8_t>&);
    } cases[] = {
        {"header length 27", [](std::vector<uint8_t>& b) { Wr32(b, 0, 27); }},
        {"header length 0", [](std::vector<uint8_t>& b) { Wr32(b, 0, 0); }},
        {"signature", [](std::vector<uint8_t>& b) { b[11] = 'Y'; }},
        {"length field + 1", [](std::vector<uint8_t>& b) { Wr32(b, 24, Rd32(b, 24) + 1); }},
        {"length field - 1", [](std::vector<uint8_t>& b) { Wr32(b, 24, Rd32(b, 24) - 1); }},
        {"length field wraps", [](std::vector<uint8_t>& b) { Wr32(b, 24, 0xFFFFFFFFu); }},
    };
    for (const auto& c : cases) {
        auto b = BuildDcmd({.opcode = 0x01010000, .dataLength = 64, .direction = 2});
        c.spoil(b);
        // Copied after the damage is done, so the comparison below shows that the refusal itself
        // wrote nothing.
        auto before = b;
        uint32_t err = 0;
        EXPECT_FALSE(Send(h, b, &err)) << c.what;
        EXPECT_EQ(err, 87u) << c.what;
        EXPECT_EQ(b, before) << c.what;
    }
    // A refused request still leaves a record, one per case.
    auto frames = sys->Frames();
    ASSERT_EQ(frames.size(), std::size(cases));
    for (const auto& f : frames) EXPECT_EQ(f.outcome, FrameRecord::Outcome::Refused);
}

TEST_F(SimWire, BufferShapeMustMatchTheCall) {
    sys->AddHardwareRaid(0);
    auto h = OpenPort(0);
    auto b = BuildDcmd({.opcode = 0x01010000, .dataLength = 64, .direction = 2});
    uint32_t ret = 0;
    // For 64 data bytes this is 28 + 160 + 64 = 252, so the call below offers 252 bytes in and
    // only 244 out. The platform call is used directly because the two lengths have to differ.
    uint32_t n = uint32_t(b.size());
    // Output length differs from input length.
    EXPECT_FALSE(qx::plat::DeviceIoControl(h, 0x4D008, b.data(), n, b.data(), n - 8, &ret));
    EXPECT_EQ(qx::plat::LastError(), 87u);
    // Consistent header, but shorter than header plus frame area.
    std::vector<uint8_t> tiny(100, 0);
    // The header is valid on its own terms: 28 + 72 equals the 100 bytes passed. It is refused
    // because a header and frame area alone need 188 bytes.
    Wr32(tiny, 0, 28);
    std::memcpy(tiny.data() + 4, "KORVANEX", 8);
    Wr32(tiny, 24, 72);
    EXPECT_FALSE(qx::plat::DeviceIoControl(h, 0x4D008, tiny.data(), 100, tiny.data(), 100, &ret));
    EXPECT_EQ(qx::plat::LastError(), 87u);
    // No buffer at all.
    EXPECT_FALSE(qx::plat::DeviceIoControl(h, 0x4D008, nullptr, 0, nullptr, 0, &ret));
    EXPECT_EQ(qx::plat::LastError(), 87u);
    // Unknown header control code.
    auto odd = BuildDcmd({.opcode = 0xF0020300, .controlCode = 0xF0030000, .dataLength = 4, .direction = 2});
    // The header is well formed, so this gets error 1 and not 87. An unknown opcode under a known
    // control code behaves differently: that call completes and the frame status carries the
    // refusal.
    EXPECT_FALSE(Send(h, odd));
    EXPECT_EQ(qx::plat::LastError(), 1u);
}

TEST_F(SimWire, CompletedCallClearsSignatureIncompleteLeavesIt) {
    sys->AddHardwareRaid(0);
    // The fault applies to one call only, which is why the second send of the same buffer
    // completes.
    sys->InjectFault(0, Fault::Incomplete());
    auto h = OpenPort(0);
    auto b = BuildDcmd({.opcode = 0x01010000, .dataLength = 2488, .direction = 2});
    auto sent = b;
    // An incomplete call still returns success. The only sign of it for the caller is the
    // signature left in place, so a true result alone does not mean that there is an answer.
    // Because the buffer is untouched, it can be sent again as it is.
    ASSERT_TRUE(Send(h, b));
    EXPECT_EQ(b, sent);  // nothing written, signature still in place
    ASSERT_TRUE(Send(h, b));
    EXPECT_FALSE(HasSignature(b));
    EXPECT_EQ(ReturnCode(b), 0u);
    EXPECT_EQ(FrameStatus(b), 0u);
    EXPECT_EQ(Rd32(b, 0), 28u);  // the rest of the header is left as sent
    EXPECT_EQ(Rd32(b, 24), 2488u + 160u);
    auto frames = sys->Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].outcome, FrameRecord::Outcome::Incomplete);
    EXPECT_EQ(frames[1].outcome, FrameRecord::Outcome::Completed);
}

// ---- Driver-level requests --------------------------------------------------------------

TEST_F(SimWire, DriverLevelAnswersAtTheirOffsets) {
    // The reference is kept so that the event word can be read back from the controller after it
    // has been sent through the wire.
    auto& c = sys->AddHardwareRaid(0)
                  .Pci(0x12, 3, 5)
                  .SortKey(0xA1B2C3D4)
                  .DriverInfo("Windows", "10.0.17763", "qxraid", "7.38.0.12");
    auto h = OpenPort(0);

    auto loc = BuildDcmd({.opcode = 0xF0020300, .controlCode = 0xF0020000, .dataLength = 4, .direction = 2});
    ASSERT_TRUE(Send(h, loc));
    EXPECT_EQ(FrameStatus(loc), 0);
    // The three values are packed into one word: the first from bit 8 up, the third in bits 5 to 7
    // and the second in the low five bits. Here that is 0x1200 + 0xA0 + 3 = 0x12A3.
    EXPECT_EQ(Rd32(loc, 188), 0x12u << 8 | 5u << 5 | 3u);

    auto pci = BuildDcmd({.opcode = 0xF0010200, .controlCode = 0xF0010000, .dataLength = 112, .direction = 2});
    ASSERT_TRUE(Send(h, pci));
    EXPECT_EQ(FrameStatus(pci), 0);
    EXPECT_EQ(Rd32(pci, 188 + 80), 0xA1B2C3D4u);

    // The library asks for the caller's size, which may exceed the record.
    auto drv = BuildDcmd({.opcode = 0xF0010100, .controlCode = 0xF0010000, .dataLength = 300, .direction = 2});
    ASSERT_TRUE(Send(h, drv));
    EXPECT_EQ(FrameStatus(drv), 0);
    // The four text fields lie back to back from offset 12 of the record: 12 + 16 = 28, 28 + 12 =
    // 40, 40 + 20 = 60, and 60 + 52 = 112, the full record size.
    EXPECT_EQ(Text(drv, 188 + 12, 16), "Windows");
    EXPECT_EQ(Text(drv, 188 + 28, 12), "10.0.17763");
    EXPECT_EQ(Text(drv, 188 + 40, 20), "qxraid");
    EXPECT_EQ(Text(drv, 188 + 60, 52), "7.38.0.12");
    EXPECT_EQ(drv[188 + 12 + 15], 0);  // each text ends inside its field
    EXPECT_EQ(drv[188 + 28 + 11], 0);
    EXPECT_EQ(drv[188 + 40 + 19], 0);
    EXPECT_EQ(FrameLength(drv), 112u);  // lowered to what the driver returned

    // Checked before the write so that the value found afterwards can only come from this request.
    EXPECT_FALSE(c.AenMask().has_value());
    auto aen = BuildDcmd({.opcode = 0xF0020200, .controlCode = 0xF0020000, .dataLength = 4, .direction = 1});
    // Direction 1 carries data towards the driver, so the word has to be in the data area before
    // the request is sent.
    Wr32(aen, 188, 0x00FF0102u);
    ASSERT_TRUE(Send(h, aen));
    EXPECT_EQ(FrameStatus(aen), 0);
    EXPECT_EQ(c.AenMask(), 0x00FF0102u);
    EXPECT_EQ(FrameLength(aen), 4u);

    // Driver-level requests never reach the firmware.
    for (const auto& f : sys->Frames()) EXPECT_NE(f.headerControlCode, 0u);
}

TEST_F(SimWire, DriverInfoTextsAreCutToTheirFields) {
    sys->AddHardwareRaid(0).DriverInfo("An operating system name", "10.0.17763.9999", "a-driver-name-too-long",
                                       "v");
    auto h = OpenPort(0);
    auto drv = BuildDcmd({.opcode = 0xF0010100, .controlCode = 0xF0010000, .dataLength = 112, .direction = 2});
    ASSERT_TRUE(Send(h, drv));
    // A text keeps at most one byte less than its field, leaving room for the terminator: 15
    // characters of 16, 11 of 12 and 19 of 20.
    EXPECT_EQ(Text(drv, 188 + 12, 16), "An operating sy");
    EXPECT_EQ(Text(drv, 188 + 28, 12), "10.0.17763.");
    EXPECT_EQ(Text(drv, 188 + 40, 20), "a-driver-name-too-l");
    EXPECT_EQ(Text(drv, 188 + 60, 52), "v");
}

TEST_F(SimWire, DriverLevelRequestsCheckCodeDirectionAndSize) {
    sys->AddHardwareRaid(0);
    auto h = OpenPort(0);
    // Status 0x01 answers a control code and opcode that do not belong together, even if each is
    // known by itself. Status 0x03 answers a known request with the wrong direction or too little
    // room. The sizes 3 and 111 sit one byte below the smallest accepted lengths, 4 and 112.
    struct Case {
        const char* what;
        Dcmd d;
        uint8_t status;
    } cases[] = {
        {"location with read code", {.opcode = 0xF0020300, .controlCode = 0xF0010000, .dataLength = 4, .direction = 2}, 0x01},
        {"location too short", {.opcode = 0xF0020300, .controlCode = 0xF0020000, .dataLength = 3, .direction = 2}, 0x03},
        {"location as a write", {.opcode = 0xF0020300, .controlCode = 0xF0020000, .dataLength = 4, .direction = 1}, 0x03},
        {"pci info too short", {.opcode = 0xF0010200, .controlCode = 0xF0010000, .dataLength = 111, .direction = 2}, 0x03},
        {"driver info too short", {.opcode = 0xF0010100, .controlCode = 0xF0010000, .dataLength = 64, .direction = 2}, 0x03},
        {"event word as a read", {.opcode = 0xF0020200, .controlCode = 0xF0020000, .dataLength = 4, .direction = 2}, 0x03},
        {"unknown driver opcode", {.opcode = 0xF0020900, .controlCode = 0xF0020000, .dataLength = 4, .direction = 2}, 0x01},
        {"firmware opcode to the driver", {.opcode = 0x01010000, .controlCode = 0xF0010000, .dataLength = 2488, .direction = 2}, 0x01},
    };
    for (const auto& c : cases) {
        auto b = BuildDcmd(c.d);
        // The call itself succeeds and the signature is cleared: these refusals are answers in the
        // frame, not failed calls.
        ASSERT_TRUE(Send(h, b)) << c.what;
        EXPECT_FALSE(HasSignature(b)) << c.what;
        EXPECT_EQ(FrameStatus(b), c.status) << c.what;
        // A refused request keeps the length it was sent with; only a served read has it lowered.
        EXPECT_EQ(FrameLength(b), c.d.dataLength) << c.what;
    }
    // The table sends the event word request in the wrong direction, and that must not store a
    // mask.
    EXPECT_FALSE(sys->At(0)->AenMask().has_value());
}

// ---- Firmware --------------------------------------------------------------------------

TEST_F(SimWire, ControllerInformationCarriesNamedFields) {
    auto& c = sys->AddHardwareRaid(0);
    // The counters are given distinct values where they are checked, so a swapped pair of fields
    // would show up below.
    c.Firmware()
        .SetEnclosureEnumeration(true)
        .SetExtLdAllowedOps(true)
        .SetCapsWord1516(0x30)
        .SetExtMailboxSupport(true)
        .SetVolumesPerArray(0)
        .SetPcieTopology(true)
        .SetDriveCounters(10, 2, 3)
        .SetVolumeCounters(4, 1, 0)
        .SetBatteryPresent(true)
        .SetFirmwareVersion("7.38.0-0042")
        .AddImageComponent("BIOS", "7.1.0.0")
        .AddImageComponent("LONGNAME", "0123456789abcdef0123456789abcdefXYZ");
    auto h = OpenPort(0);
    auto b = BuildDcmd({.opcode = 0x01010000, .dataLength = 2488, .direction = 2});
    ASSERT_TRUE(Send(h, b));
    ASSERT_EQ(FrameStatus(b), 0);
    EXPECT_EQ(FrameLength(b), 2488u);
    auto d = Data(b);
    EXPECT_EQ(Rd32(d, 1504), 1u << 21);
    EXPECT_EQ(Rd32(d, 1508), 1u << 25);
    EXPECT_EQ(Rd32(d, 1516), 0x30u);
    EXPECT_EQ(Rd32(d, 2024), 1u << 5);
    EXPECT_EQ(d[1928], 0);
    EXPECT_EQ(d[2120], 0x10);
    EXPECT_EQ(Rd16(d, 1480), 10);  // drives: total, critical, failed
    EXPECT_EQ(Rd16(d, 1482), 2);
    EXPECT_EQ(Rd16(d, 1484), 3);
    EXPECT_EQ(Rd16(d, 1472), 4);  // volumes: total, degraded, offline
    EXPECT_EQ(Rd16(d, 1474), 1);
    EXPECT_EQ(Rd16(d, 1456) & 1, 1);
    // Two components were added but three are listed, because the firmware version takes the first
    // entry under the name APP. Entries start at offset 184 and are 72 bytes apart, with an 8-byte
    // name followed by a 32-byte version.
    ASSERT_EQ(Rd32(d, 180), 3u);
    EXPECT_EQ(Text(d, 184, 8), "APP");
    EXPECT_EQ(Text(d, 184 + 8, 32), "7.38.0-0042");
    EXPECT_EQ(Text(d, 184 + 72, 8), "BIOS");
    EXPECT_EQ(Text(d, 184 + 72 + 8, 32), "7.1.0.0");
    // This name fills its 8 bytes and the version its 32, so neither is compared as a terminated
    // text. The raw bytes are taken by length instead.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[184 + 144]), 8), "LONGNAME");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[184 + 144 + 8]), 32), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(d[184 + 144 + 40], 0);  // the cut version spills nothing

    // A four-byte write must fit wholly inside the 2488-byte record: 2485 + 4 = 2489 is one too
    // many, while 2484 + 4 = 2488 just fits.
    EXPECT_THROW(c.Firmware().SetU32(2485, 1), std::out_of_range);
    EXPECT_NO_THROW(c.Firmware().SetU32(2484, 1));
}

TEST_F(SimWire, ReadLengthIsLoweredToWhatTheFirmwareReturned) {
    // One marker goes in the last byte of the record and one at offset 99, the last byte that a
    // 100-byte read can return.
    sys->AddHardwareRaid(0).Firmware().SetU8(2487, 0xEE).SetU8(99, 0x99);
    auto h = OpenPort(0);
    auto big = BuildDcmd({.opcode = 0x01010000, .dataLength = 3000, .direction = 2});
    ASSERT_TRUE(Send(h, big));
    EXPECT_EQ(FrameLength(big), 2488u);
    EXPECT_EQ(big[188 + 2487], 0xEE);
    // The first byte past the record stays zero although the caller asked for 3000, so nothing is
    // written beyond the returned length.
    EXPECT_EQ(big[188 + 2488], 0);

    auto small = BuildDcmd({.opcode = 0x01010000, .dataLength = 100, .direction = 2});
    ASSERT_TRUE(Send(h, small));
    EXPECT_EQ(FrameStatus(small), 0);
    EXPECT_EQ(FrameLength(small), 100u);
    // A request shorter than the record is served with its leading part and is not refused, unlike
    // the driver-level requests, which have a minimum size.
    EXPECT_EQ(small[188 + 99], 0x99);
}

TEST_F(SimWire, FrameLengthBeyondTheBufferIsBoundedByTheBuffer) {
    sys->AddHardwareRaid(0);
    auto h = OpenPort(0);
    // Header and buffer agree on 16 data bytes; the frame claims far more.
    auto b = BuildDcmd({.opcode = 0x01010000, .dataLength = 16, .direction = 2});
    // Both length words inside the frame are raised while the header keeps its true value of 160 +
    // 16 = 176. The data handed over must be limited by the 16 bytes really present, or the answer
    // would run past the end of the buffer.
    Wr32(b, 28 + 20, 0x7FFFFFF0u);
    Wr32(b, 28 + 48, 0x7FFFFFF0u);
    ASSERT_TRUE(Send(h, b));
    EXPECT_EQ(FrameStatus(b), 0);
    EXPECT_EQ(FrameLength(b), 16u);
    EXPECT_EQ(b.size(), 188u + 16u);
}

TEST_F(SimWire, UnknownOpcodeAndFrameCommandGetInvalidCommandStatus) {
    sys->AddHardwareRaid(0);
    auto h = OpenPort(0);
    auto b = BuildDcmd({.opcode = 0x7F7F0000, .dataLength = 8, .direction = 2});
    ASSERT_TRUE(Send(h, b));
    EXPECT_FALSE(HasSignature(b));
    EXPECT_EQ(FrameStatus(b), 0x01);
    EXPECT_EQ(sys->Frames().back().status, 0x01);  // the record holds the status answered

    auto p = BuildDcmd({.dataLength = 8, .direction = 2});
    // The first byte of the frame area holds the frame command, so this changes the command and
    // leaves the header valid.
    p[28] = 0x42;  // no such frame command
    ASSERT_TRUE(Send(h, p));
    EXPECT_EQ(FrameStatus(p), 0x01);

    auto w = BuildDcmd({.opcode = 0x01010000, .dataLength = 2488, .direction = 1});
    ASSERT_TRUE(Send(h, w));
    EXPECT_EQ(FrameStatus(w), 0x03);  // a read-only record offered data
}

TEST_F(SimWire, ControllerOverridesSeeMailboxDirectionAndBoundedData) {
    auto& c = sys->AddHardwareRaid(0);
    std::vector<uint8_t> seenMbox;
    size_t seenData = 0;
    bool seenTo = false;
    // The handler captures the locals by reference, so a frame with this opcode must not be sent
    // once they are out of scope.
    c.OnDcmd(0x01020200, [&](qx::sim::DcmdCall& call) {
        seenMbox.assign(call.mbox.begin(), call.mbox.end());
        seenData = call.data.size();
        seenTo = call.ToController() && !call.FromController();
        // Changes the mailbox in the call to show that it is copied back into the frame, where the
        // mailbox starts at offset 28 of the frame area.
        call.mbox[11] = 0x5A;
        return qx::sim::DcmdResult{0x2D, 0};
    });
    c.ReadRecord(0x05010000, std::vector<uint8_t>(64, 0xAB));
    auto h = OpenPort(0);
    Dcmd d{.opcode = 0x01020200, .dataLength = 64, .direction = 1};
    d.mbox[0] = 1;
    d.mbox[3] = 0x77;
    auto b = BuildDcmd(d);
    ASSERT_TRUE(Send(h, b));
    // The first value of the handler's result is passed on unchanged as the frame status, and the
    // call still counts as completed.
    EXPECT_EQ(FrameStatus(b), 0x2D);
    EXPECT_EQ(seenMbox, std::vector<uint8_t>({1, 0, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(seenData, 64u);
    EXPECT_TRUE(seenTo);
    EXPECT_EQ(b[28 + 28 + 11], 0x5A);

    auto r = BuildDcmd({.opcode = 0x05010000, .dataLength = 100, .direction = 2});
    ASSERT_TRUE(Send(h, r));
    EXPECT_EQ(FrameStatus(r), 0);
    // A fixed record follows the same rule as the built-in one: 100 bytes are asked for, 64 exist,
    // so the length drops to 64 and the byte after them stays zero.
    EXPECT_EQ(FrameLength(r), 64u);
    EXPECT_EQ(r[188 + 63], 0xAB);
    EXPECT_EQ(r[188 + 64], 0);
}

TEST_F(SimWire, FrameRecordHoldsTheCallAsItArrived) {
    sys->AddHardwareRaid(7);
    auto h = OpenPort(7);
    Dcmd d{.opcode = 0x03990000, .dataLength = 40, .direction = 2, .headerTimeout = 300};
    // Twelve different bytes, 0xA0 to 0xAB, so that a shifted or shortened mailbox in the record
    // would be noticed.
    for (uint8_t i = 0; i < 12; ++i) d.mbox[i] = uint8_t(0xA0 + i);
    auto b = BuildDcmd(d);
    auto sent = b;
    ASSERT_TRUE(Send(h, b));
    auto frames = sys->Frames();
    ASSERT_EQ(frames.size(), 1u);
    const FrameRecord& f = frames[0];
    EXPECT_EQ(f.port, 7u);
    // 28 + 160 + 40 = 228 bytes in the buffer, while the header's data length leaves itself out
    // and holds 200.
    EXPECT_EQ(f.inLen, 228u);
    EXPECT_EQ(f.outLen, 228u);
    EXPECT_EQ(f.headerLength, 28u);
    // The header and the frame carry separate timeouts: 300 was set here for the header only, and
    // the frame's own 180 is unaffected.
    EXPECT_EQ(f.headerTimeout, 300u);
    EXPECT_EQ(f.headerControlCode, 0u);
    EXPECT_EQ(f.headerDataLength, 200u);
    EXPECT_TRUE(f.signatureOk);
    EXPECT_EQ(f.frameCommand, 5);
    EXPECT_EQ(f.sgCount, 1);
    EXPECT_EQ(f.flags, 0x0010);
    EXPECT_EQ(f.frameTimeout, 180);
    EXPECT_EQ(f.transferLength, 40u);
    EXPECT_EQ(f.sgLength, 40u);
    EXPECT_EQ(f.opcode, 0x03990000u);
    EXPECT_EQ(f.mbox[0], 0xA0);
    EXPECT_EQ(f.mbox[11], 0xAB);
    // The record keeps a copy taken on arrival. By now the completed call has changed the caller's
    // buffer, so the comparison has to use the copy made before sending.
    EXPECT_EQ(f.buffer, sent);
    EXPECT_EQ(f.outcome, FrameRecord::Outcome::Completed);
    EXPECT_EQ(f.status, 0x01);  // opcode not served
    EXPECT_EQ(sys->Stats(7).frames, 1u);
    sys->ClearFrames();
    EXPECT_TRUE(sys->Frames().empty());

    // Beyond the record limit the oldest records go.
    sys->SetRecordLimit(2);
    for (uint32_t op : {0x1u, 0x2u, 0x3u}) {
        auto x = BuildDcmd({.opcode = op});
        ASSERT_TRUE(Send(h, x));
    }
    frames = sys->Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, 0x2u);
    EXPECT_EQ(frames[1].opcode, 0x3u);
    // The counter is independent of the records: one frame before the clearing plus three after it
    // give 4, although only two records remain.
    EXPECT_EQ(sys->Stats(7).frames, 4u);
}

TEST_F(SimWire, ForeignAdapterDriverRefusesMiniport) {
    sys->AddForeignAdapter(0);
    auto h = OpenPort(0);
    // Opening works for a foreign adapter too, so a client cannot tell it apart until the first
    // request fails.
    ASSERT_NE(h, nullptr);
    auto b = BuildDcmd({.opcode = 0xF0020300, .controlCode = 0xF0020000, .dataLength = 4, .direction = 2});
    auto sent = b;
    uint32_t err = 0;
    EXPECT_FALSE(Send(h, b, &err));
    EXPECT_EQ(err, 1u);
    EXPECT_EQ(b, sent);
}

TEST_F(SimWire, PortDevicesCannotBeRead) {
    sys->AddHardwareRaid(0);
    auto h = OpenPort(0);
    uint8_t buf[16];
    // Starts at a nonzero value so that the check shows the failed read setting the count to zero.
    uint32_t n = 99;
    EXPECT_FALSE(qx::plat::DeviceRead(h, buf, sizeof buf, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(qx::plat::LastError(), 1u);
}

// ---- Exceptions stop at the device seam ----------------------------------------------------

// Whatever a handler throws, the call fails with a Windows error, the buffer
// is left as sent and the controller serves the next frame.
TEST_F(SimWire, AnExceptionInTheFirmwareFailsTheCallWithAnError) {
    auto& c = sys->AddHardwareRaid(0);
    c.OnDcmd(0x01990100, [](qx::sim::DcmdCall&) -> qx::sim::DcmdResult { throw std::runtime_error("handler"); });
    // An int is not derived from std::exception, so only a catch-all can stop this one.
    c.OnDcmd(0x01990200, [](qx::sim::DcmdCall&) -> qx::sim::DcmdResult { throw 7; });
    c.OnDcmd(0x01990300, [](qx::sim::DcmdCall&) -> qx::sim::DcmdResult { throw std::bad_alloc(); });
    // Offset 4000 lies outside the 2488-byte record, so the setter throws and the comma expression
    // never yields its result. The result is there to give the lambda the return type that a
    // handler needs.
    c.OnDcmd(0x01990400, [](qx::sim::DcmdCall& call) { return call.fw.SetU32(4000, 1), qx::sim::DcmdResult{}; });
    auto h = OpenPort(0);
    ASSERT_NE(h, nullptr);
    // Running out of memory maps to error 8; the other exceptions, whatever their type, map to
    // 1359.
    struct Case {
        uint32_t opcode, err;
    } cases[] = {{0x01990100, 1359}, {0x01990200, 1359}, {0x01990300, 8}, {0x01990400, 1359}};
    for (const auto& k : cases) {
        auto b = BuildDcmd({.opcode = k.opcode, .dataLength = 16, .direction = 2});
        const auto sent = b;
        uint32_t err = 0;
        EXPECT_FALSE(Send(h, b, &err)) << std::hex << k.opcode;
        EXPECT_EQ(err, k.err) << std::hex << k.opcode;
        EXPECT_EQ(b, sent);
        // Read before the follow-up request below, which adds a record of its own and would become
        // the last one.
        const FrameRecord f = sys->Frames().back();
        EXPECT_EQ(f.outcome, FrameRecord::Outcome::Failed);
        EXPECT_EQ(f.error, k.err);
        auto next = BuildDcmd({.opcode = 0x01010000, .dataLength = 2488, .direction = 2});
        EXPECT_TRUE(Send(h, next));
        EXPECT_EQ(FrameStatus(next), 0);
    }
    // A call that ends in an exception must still be taken off the in-flight count, otherwise it
    // would stay above zero after these four failures.
    EXPECT_EQ(sys->Stats(0).inFlight, 0u);
}

// Frames read the handler registry without a lock: once they flow, a late
// registration would race with them, so it is refused and changes nothing.
TEST_F(SimWire, TheRegistryIsFixedOnceLookedUp) {
    auto& reg = qx::sim::Registry::Global();
    // This lookup comes first so that the registry is already fixed when the test runs alone. It
    // also confirms that the opcode has a handler, which the refused registrations below must
    // leave in place.
    ASSERT_NE(reg.FindDcmd(0x01010000), nullptr);
    constexpr uint32_t kUnused = 0x7F7F7F7F;
    ASSERT_EQ(reg.FindDcmd(kUnused), nullptr);
    const size_t before = reg.DcmdOpcodes().size();
    EXPECT_THROW(reg.AddDcmd(kUnused, [](qx::sim::DcmdCall&) { return qx::sim::DcmdResult{}; }), std::logic_error);
    // Tries to replace an existing handler with an empty one; the later lookup of the same opcode
    // shows that the old handler survived.
    EXPECT_THROW(reg.AddDcmd(0x01010000, nullptr), std::logic_error);
    EXPECT_THROW(reg.AddFrame(0x03, nullptr), std::logic_error);
    EXPECT_EQ(reg.FindDcmd(kUnused), nullptr);
    EXPECT_NE(reg.FindDcmd(0x01010000), nullptr);
    EXPECT_EQ(reg.DcmdOpcodes().size(), before);
}

TEST_F(SimWire, APrepareHookThatThrowsFailsThePreparation) {
    sys->SetPrepareHook([](qx::sim::System&) -> uint32_t { throw std::runtime_error("hook"); });
    EXPECT_EQ(sys->Prepare(), 0x8019u);
    sys->SetPrepareHook([](qx::sim::System&) -> uint32_t { throw 1; });
    EXPECT_EQ(sys->Prepare(), 0x8019u);
    // A working hook after two that threw shows that the failure is not remembered: the next
    // preparation returns the new hook's own value.
    sys->SetPrepareHook([](qx::sim::System&) { return 0u; });
    EXPECT_EQ(sys->Prepare(), 0u);
}

// The bus information counts buses and units in bytes: the builder refuses
// more where it is called instead of failing the inquiry later.
TEST_F(SimWire, BusListsBeyondByteCountsAreRefusedWhenBuilt) {
    auto& c = sys->AddHardwareRaid(0);
    EXPECT_THROW(c.Buses(std::vector<qx::sim::Bus>(256)), std::length_error);
    qx::sim::Bus crowded;
    crowded.entries.assign(256, qx::sim::InquiryEntry::At(0, 1));
    // The crowded bus is second in the list, so checking only the first bus would not be enough to
    // refuse it.
    EXPECT_THROW(c.Buses({qx::sim::Bus{}, crowded}), std::length_error);
    crowded.entries.pop_back();
    // 254 empty buses plus the one now holding 255 units make 255 buses, the largest values a byte
    // can hold in both counts.
    std::vector<qx::sim::Bus> most(254);
    most.push_back(crowded);
    ASSERT_NO_THROW(c.Buses(most));
    auto h = OpenPort(0);
    std::vector<uint8_t> info(64 * 1024, 0);
    uint32_t ret = 0;
    ASSERT_TRUE(qx::plat::DeviceIoControl(h, 0x4100C, nullptr, 0, info.data(), uint32_t(info.size()), &ret));
    EXPECT_EQ(info[0], 255);
    // After a 4-byte start the bus entries take 8 bytes each and begin with their unit count, so
    // the last bus, index 254, is at 4 + 8 * 254 = 2036.
    EXPECT_EQ(info[4 + 8 * 254], 255);
    EXPECT_EQ(ret, c.AdapterBusInfo().size());
}

}  // namespace

namespace {

TEST(SimPlatformRecords, AccessorsReflectWhatThePlatformRecorded) {
    namespace pt = qx::plat::testing;
    // This test does not use the fixture, so it resets the platform state itself, both here and at
    // the end, to keep its settings and records out of other tests.
    pt::ResetAll();
    pt::SetVirtualTime(true);
    qx::sim::ClearPlatformRecords();
    qx::plat::SleepMs(2000);
    qx::plat::SleepMs(1000);
    ASSERT_TRUE(qx::plat::SetThreadPriority(2));
    // Placed between the two thread priority calls to show that the two kinds are recorded in
    // separate lists, each in call order.
    ASSERT_TRUE(qx::plat::SetPriorityClass(0x80));
    ASSERT_TRUE(qx::plat::SetThreadPriority(0));
    EXPECT_EQ(qx::sim::SleptMs(), std::vector<uint32_t>({2000, 1000}));
    EXPECT_EQ(qx::sim::ThreadPrioritySets(), std::vector<uint32_t>({2, 0}));
    EXPECT_EQ(qx::sim::PriorityClassSets(), std::vector<uint32_t>({0x80}));
    qx::sim::ClearPlatformRecords();
    EXPECT_TRUE(qx::sim::SleptMs().empty());
    pt::ResetAll();
}

}  // namespace

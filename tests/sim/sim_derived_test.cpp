// What the simulator keeps derived from a model (layout, indexes, records,
// identities, the host's disk table, the fabric's reachability) never
// outlives the model it came from. Each case asks every answer once (so the
// values are kept), changes the model one way, asks again and compares each
// answer with the same question put to a copy of the changed controller
// that has kept nothing, and the records with a standalone copy of the model
// (which never keeps anything).
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "qxsim/scenario.h"
#include "sim_test_util.h"

namespace {

using namespace simtest;
using namespace qx::sim;
using K = FabricEnd::Kind;

// Populate cables these two addresses and Asker::Smp sends to them, so the graph and the questions
// put to it use the same keys.
constexpr uint64_t kExp0 = 0x500A0B2C000E0000ull, kExp1 = 0x500A0B2C000E1000ull;
constexpr uint16_t kEncl = 40;
constexpr uint32_t kRead = 0x80000000u, kWrite = 0x40000000u;

// The serial and the address both come from the id, so drives with different ids never share an
// identity. The id is shifted left by four: drive 5 gets 0x5000C50000D00050.
Drive MakeDrive(uint16_t id, uint16_t state) {
    Drive d;
    d.deviceId = id;
    d.state = state;
    d.rawSize = 1u << 22;
    d.vendor = "QXSIM";
    d.product = "QXS DERIVED";
    d.serial = "D" + std::to_string(id);
    d.sasAddress[0] = 0x5000C50000D00000ull | (uint64_t{id} << 4);
    return d;
}

// The drives are listed by device id, not by position in the population. A volume can therefore
// name a drive that is no longer there, which MemberDrivePulled relies on.
Volume MakeVolume(uint8_t target, uint8_t level, std::vector<uint16_t> drives, uint64_t blocksPerDrive = 0) {
    Volume v;
    v.targetId = target;
    v.raidLevel = level;
    v.drives = std::move(drives);
    v.blocksPerDrive = blocksPerDrive;
    v.name = "v" + std::to_string(target);
    return v;
}

// Nine drives (7 and 8 unconfigured, 9 a spare), four volumes (two sharing
// drive 6), an enclosure device, two expanders: drives 1 to 4 and expander 1
// behind expander 0 (on controller phys 0 and 1), drives 5 and 6 and the
// enclosure behind expander 1, drives 7 to 9 on controller phys 4 to 6.
void Populate(Population& p) {
    p.ctrl.sasAddress = 0x500A0B2C00D00000ull;
    for (uint16_t id = 1; id <= 9; ++id)
        p.drives.push_back(MakeDrive(id, id <= 6   ? QX_PD_STATE_ONLINE
                                         : id == 9 ? QX_PD_STATE_HOT_SPARE
                                                   : QX_PD_STATE_UNCONFIGURED_GOOD));
    p.volumes.push_back(MakeVolume(0, 1, {1, 2}));
    p.volumes.push_back(MakeVolume(1, 5, {3, 4, 5}));
    // Volumes 2 and 3 each take 1 << 20 blocks of drive 6, whose raw size is 1 << 22, so the two
    // together fill half of it. One change to drive 6 therefore touches two volumes.
    p.volumes.push_back(MakeVolume(2, 0, {6}, 1u << 20));
    p.volumes.push_back(MakeVolume(3, 0, {6}, 1u << 20));
    // Place comes after both lists are filled; NewVolumeRecord keeps the same order.
    p.Place();
    Enclosure e;
    e.deviceId = kEncl;
    e.vendor = "QXSIM";
    e.product = "Shelf";
    e.revision = "0100";
    e.sasAddress = 0x500A0B2C00D0EE00ull;
    e.slots = 0;
    // The single power supply is the element that EnclosurePoweredOffByItsControlPage addresses;
    // the other element counts stay at zero.
    e.powerSupplies = 1;
    e.fans = e.tempSensors = e.alarms = e.esms = 0;
    p.enclosures.push_back(e);
    for (uint64_t a : {kExp0, kExp1}) {
        Expander x;
        x.sasAddress = a;
        x.phys = 8;
        p.fabric.expanders.push_back(x);
    }
    // Each helper fills in just the fields that identify its kind of end: an expander by address
    // and phy, a controller by phy, a drive by device id. The rest stay zero.
    auto exp = [](uint64_t a, uint8_t phy) { return FabricEnd{K::Expander, a, 0, phy}; };
    auto ctrl = [](uint8_t phy) { return FabricEnd{K::Controller, 0, 0, phy}; };
    auto drive = [](uint16_t id) { return FabricEnd{K::Drive, 0, id, 0}; };
    // Two cables from different controller phys to the same expander form one wide link.
    p.fabric.links.push_back({ctrl(0), exp(kExp0, 0)});
    p.fabric.links.push_back({ctrl(1), exp(kExp0, 1)});
    // Phys 0 and 1 are taken by the controller, so drive id sits on phy 1 + id: drive 1 on phy 2,
    // drive 4 on phy 5. Phy 6 stays empty, which gives DISCOVER a phy with nothing attached.
    for (uint16_t id = 1; id <= 4; ++id) p.fabric.links.push_back({exp(kExp0, uint8_t(1 + id)), drive(id)});
    // Expander 0 has to be the first end here, because FabricRecabled finds this cable by looking
    // at end a alone.
    p.fabric.links.push_back({exp(kExp0, 7), exp(kExp1, 0)});
    p.fabric.links.push_back({exp(kExp1, 1), drive(5)});
    p.fabric.links.push_back({exp(kExp1, 2), drive(6)});
    p.fabric.links.push_back({exp(kExp1, 3), FabricEnd{K::Enclosure, 0, kEncl, 0}});
    // The phy is id - 3, so drive 7 lands on phy 4 and drive 9 on phy 6.
    for (uint16_t id = 7; id <= 9; ++id) p.fabric.links.push_back({ctrl(uint8_t(id - 3)), drive(id)});
}

using Answers = std::map<std::string, std::vector<uint8_t>>;

// Talks to one system directly (not through the installed seam), so that a
// second system can be asked the same questions.
class Asker {
public:
    // A failed open is recorded with EXPECT because googletest's fatal assertions cannot be used
    // in a constructor. The destructor tests port_ for the same reason.
    explicit Asker(System& s) : sys_(s) {
        uint32_t err = 0;
        port_ = sys_.Open("\\\\.\\scsi0:", kRead | kWrite, 0, &err);
        EXPECT_NE(port_, nullptr);
    }
    ~Asker() {
        if (port_) sys_.Close(port_);
    }
    // The handle is closed in the destructor, so a copy would close it a second time.
    Asker(const Asker&) = delete;
    Asker& operator=(const Asker&) = delete;

    // The status byte followed by what came back.
    std::vector<uint8_t> Send(std::vector<uint8_t>& b, size_t dataAt, size_t dataLen) {
        uint32_t ret = 0, err = 0;
        const auto n = uint32_t(b.size());
        // The frame is both the input and the output buffer: the reply overwrites the request, and
        // the status and data are then read from b.
        EXPECT_TRUE(sys_.Ioctl(port_, 0x4D008, b.data(), n, b.data(), n, &ret, &err)) << err;
        // Two status bytes lead the answer: the frame status, then byte 3 of the frame, which
        // starts 28 bytes into the buffer. In what Scsi and Smp return, the data therefore begins
        // at index 2.
        std::vector<uint8_t> out{FrameStatus(b), b[28 + 3]};
        out.insert(out.end(), b.begin() + long(dataAt), b.begin() + long(dataAt + dataLen));
        return out;
    }
    // The direction is 2 for a read, 1 when in is sent along and 0 for a command without data. The
    // result holds three length bytes, two status bytes and then the data, so callers find the
    // frame status at index 3 and the data at index 5.
    std::vector<uint8_t> Dcmd(uint32_t opcode, uint32_t len, std::array<uint8_t, 12> mbox = {}, uint8_t dir = 2,
                              const std::vector<uint8_t>& in = {}) {
        auto b = BuildDcmd({.opcode = opcode, .dataLength = len, .direction = dir, .mbox = mbox});
        // No more than len bytes are copied, so a longer input is cut to the length the frame
        // announces.
        std::copy(in.begin(), in.begin() + long(std::min<size_t>(in.size(), len)), b.begin() + 188);
        auto out = Send(b, 188, len);
        // Reads report how much came back: part of the answer.
        const uint32_t got = FrameLength(b);
        // The low 24 bits of the length go in front, lowest byte first: 6152 becomes 08 18 00. A
        // reply that is shorter but otherwise holds the same bytes thus still compares as
        // different.
        out.insert(out.begin(), {uint8_t(got), uint8_t(got >> 8), uint8_t(got >> 16)});
        return out;
    }
    // Command 4 addresses a device by id and command 3 a volume by target. The out bytes must fit
    // in len, since they are copied whole; the one case that sends a page passes the page's own
    // size.
    std::vector<uint8_t> Scsi(uint8_t command, uint8_t target, std::vector<uint8_t> cdb, uint32_t len,
                              uint8_t dir = 2, const std::vector<uint8_t>& out = {}) {
        auto b = BuildScsi({.command = command, .target = target, .cdb = std::move(cdb), .dataLength = len,
                            .direction = dir});
        std::copy(out.begin(), out.end(), b.begin() + 188);
        return Send(b, 188, len);
    }
    std::vector<uint8_t> Smp(uint64_t expander, uint8_t function, uint8_t phy) {
        // One buffer serves both directions: 128 response bytes at 188, then 16 request bytes at
        // 316. The two scatter entries below describe them in that order.
        auto b = BuildFrame(7, 128 + 16, 2);
        b[28 + 4] = 1;  // through controller port 0
        Wr16(b, 28 + 16, 3 << 3);
        Wr32(b, 28 + 20, 128);
        Wr32(b, 28 + 24, uint32_t(expander));
        Wr32(b, 28 + 28, uint32_t(expander >> 32));
        PutSge(b, 32, 188, 128);
        PutSge(b, 44, 188 + 128, 16);
        // Byte 3 is 2 for DISCOVER (function 0x10) and 0 for REPORT GENERAL; the phy goes in byte
        // 9.
        const uint8_t req[] = {0x40, function, 0, uint8_t(function == 0x10 ? 2 : 0), 0, 0, 0, 0, 0, phy};
        std::copy(std::begin(req), std::end(req), b.begin() + 188 + 128);
        return Send(b, 188, 128);
    }

    // The keys do not depend on the model, apart from those of the host's disks. An id or target
    // that does not exist still gets an entry holding its error answer, so something that appears
    // or disappears shows up as a changed value and not as a missing key.
    Answers All() {
        Answers a;
        // The host's disks first: before any frame settles the model.
        std::vector<uint8_t> table;
        for (const HostDisk& d : sys_.HostDisks()) {
            table.insert(table.end(), {uint8_t(d.number), uint8_t(d.presents), uint8_t(d.port), uint8_t(d.id)});
            DiskAnswers(d.number, a);
        }
        a["host disk table"] = table;
        a["ctrl info"] = Dcmd(0x01010000, 2488);
        a["drive list"] = Dcmd(0x02010000, 6152);
        a["volume list"] = Dcmd(0x03010000, 4104);
        // The buffer is larger than the record, so ExpectCurrent compares just the record's own
        // length with the standalone copy.
        a["config"] = Dcmd(0x04010000, 65536);
        a["phy config"] = Dcmd(0x07010000, 392);
        a["enclosure list"] = Dcmd(0x09010000, 4616);
        // Members, an unconfigured drive and the spare come first. Drive 10 exists only after
        // DriveHotPlugged, and drive 50 in none of the cases, so the answer for an absent drive is
        // compared too.
        for (uint16_t id : {1, 2, 5, 6, 7, 9, 10, 50}) {
            const std::string n = std::to_string(id);
            a["drive info " + n] = Dcmd(0x02020000, 512, {uint8_t(id), uint8_t(id >> 8)});
            // INQUIRY for the device identification page (0x83) with room for 96 bytes; the line
            // below it sends READ CAPACITY (16) with room for 32.
            a["drive id page " + n] = Scsi(4, uint8_t(id), {0x12, 1, 0x83, 0, 96, 0}, 96);
            a["drive capacity " + n] = Scsi(4, uint8_t(id), {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32);
        }
        // Populate creates targets 0 to 3. Target 5 appears in CreateVolumeFrame, and target 4
        // stays absent.
        for (uint8_t t = 0; t <= 5; ++t) {
            const std::string n = std::to_string(t);
            a["volume info " + n] = Dcmd(0x03020000, 384, {t});
            a["volume id page " + n] = Scsi(3, t, {0x12, 1, 0x83, 0, 96, 0}, 96);
            a["volume capacity " + n] = Scsi(3, t, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32);
        }
        a["enclosure inquiry"] = Scsi(4, kEncl, {0x12, 0, 0, 0, 36, 0}, 36);
        for (uint64_t x : {kExp0, kExp1}) {
            const std::string n = x == kExp0 ? "0" : "1";
            a["report general " + n] = Smp(x, 0x00, 0);
            // Eight phys match the count Populate gives each expander; a larger expander would
            // need a larger bound here.
            for (uint8_t phy = 0; phy < 8; ++phy) a["discover " + n + "." + std::to_string(phy)] = Smp(x, 0x10, phy);
        }
        return a;
    }

private:
    // The answers go out through a reference because ASSERT_NE needs a function that returns void.
    void DiskAnswers(uint32_t n, Answers& a) {
        uint32_t err = 0, got = 0;
        const std::string name = "\\\\.\\PhysicalDrive" + std::to_string(n);
        void* d = sys_.Open(name.c_str(), kRead | kWrite, 0, &err);
        ASSERT_NE(d, nullptr) << name;
        std::vector<uint8_t> address(8);
        EXPECT_TRUE(sys_.Ioctl(d, 0x41018, nullptr, 0, address.data(), 8, &got, &err));
        a["disk address " + std::to_string(n)] = address;
        // A 56-byte direct pass-through request, the sense area at 60 (32 bytes, so it ends at
        // 92), then 96 bytes of data at 92.
        std::vector<uint8_t> r(92 + 96, 0);
        Wr16(r, 0, 56);
        r[6] = 6;
        r[7] = 32;
        r[8] = 1;
        Wr32(r, 12, 96);
        // The request carries the data's address, which points into r itself, so r must not be
        // resized from here until the call returns.
        const uint64_t data = reinterpret_cast<uintptr_t>(r.data()) + 92;
        Wr32(r, 24, uint32_t(data));
        Wr32(r, 28, uint32_t(data >> 32));
        Wr32(r, 32, 60);
        const uint8_t cdb[] = {0x12, 1, 0x83, 0, 96, 0};
        std::copy(std::begin(cdb), std::end(cdb), r.begin() + 36);
        EXPECT_TRUE(sys_.Ioctl(d, 0x4D014, r.data(), 56, r.data(), uint32_t(r.size()), &got, &err));
        // The request header is left out of the answer: it holds a buffer address that can differ
        // between two rounds and would make equal answers look different.
        a["disk id page " + std::to_string(n)] = {r.begin() + 92, r.end()};
        std::vector<uint8_t> block(512);
        EXPECT_TRUE(sys_.ReadAt(d, 0, block.data(), 512, &got, &err));
        a["disk block " + std::to_string(n)] = block;
        sys_.Close(d);
    }

    // The system must outlive the Asker, because the destructor closes the handle through it. In
    // AskCopy the temporary Asker is gone before fresh is destroyed.
    System& sys_;
    void* port_ = nullptr;
};

class SimDerived : public ::testing::Test {
public:
    void SetUp() override { Ctrl().Edit([](FirmwareState& fw) { Populate(fw.Model()); }); }

    // The controller is looked up on each call and added on the first. ControllerReplaced and
    // ScenarioLoaded change what sits on port 0, so a reference kept in the fixture could refer to
    // the old controller.
    Controller& Ctrl() { return sys.At(0) ? *sys.At(0) : sys.AddHardwareRaid(0).Pci(1, 0, 0); }
    // Calling Model() on the result counts as taking the model for writing and starts a new
    // generation. Code in this fixture that just reads goes through std::as_const.
    FirmwareState& Fw() { return Ctrl().Firmware(); }
    Answers Ask() { return Asker(sys).All(); }

    // The same questions to a copy of the controller as it is now, which has
    // kept nothing yet.
    Answers AskCopy() {
        System fresh;
        fresh.AddHardwareRaid(0).Restore(Ctrl().Save());
        return Asker(fresh).All();
    }

    // Every answer matches the copy's; the records also match a standalone
    // copy of the model's own generation.
    void ExpectCurrent(const Answers& got) {
        // The caller has collected got by now, so neither Save nor the copy's questions can
        // influence the answers under test.
        const Answers want = AskCopy();
        ASSERT_EQ(got.size(), want.size());
        for (const auto& [key, bytes] : want) {
            auto it = got.find(key);
            ASSERT_NE(it, got.end()) << key;
            EXPECT_EQ(it->second, bytes) << key;
        }
        // The const Model() leaves the generation alone, and the copy is standalone, so the
        // records below are generated from its fields.
        const Population copy = std::as_const(Fw()).Model();
        auto data = [&](const std::string& key, size_t len) {
            const auto& b = got.at(key);
            // Skips the three length bytes and two status bytes that Dcmd puts before the data.
            return std::vector<uint8_t>(b.begin() + 5, b.begin() + 5 + long(len));
        };
        EXPECT_EQ(data("volume list", 4104), copy.VolumeList());
        EXPECT_EQ(data("drive list", 6152), copy.DriveList());
        const std::vector<uint8_t> config = copy.Config();
        EXPECT_EQ(data("config", config.size()), config);
        // A volume whose target lies outside 0 to 5 was never asked about, and got.at would throw
        // for it. A case that adds such a target has to widen the loop in All as well.
        for (const Volume& v : copy.volumes)
            EXPECT_EQ(data("volume info " + std::to_string(v.targetId), 384), copy.VolumeInfo(v)) << int(v.targetId);
    }

    // The mailbox is little-endian: the id, the drive's current sequence number, then extra, which
    // carries the new state in the set-state frames. An unknown drive gets sequence number 0. The
    // number is read at call time, so build the reference right before sending it.
    std::array<uint8_t, 12> DriveRef(uint16_t id, uint16_t extra = 0) {
        const Drive* d = std::as_const(Fw()).Model().FindDrive(id);
        const uint16_t seq = d ? d->seqNum : 0;
        return {uint8_t(id), uint8_t(id >> 8), uint8_t(seq), uint8_t(seq >> 8), uint8_t(extra), uint8_t(extra >> 8)};
    }

    System sys;
};

// The changes list guards against a case whose edit has no effect: before and after would then be
// equal, and ExpectCurrent alone would still pass.
struct EditCase {
    const char* name;
    std::function<void(SimDerived&, Asker&)> edit;
    std::vector<std::string> changes;  // answers the edit must change
};

// googletest finds this overload by its name and prints the case's name instead of the raw bytes
// of the struct.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class SimDerivedEdit : public SimDerived, public ::testing::WithParamInterface<EditCase> {};

TEST_P(SimDerivedEdit, AnswersFollowTheChange) {
    const EditCase& c = GetParam();
    const Answers before = Ask();
    {
        // This Asker closes its handle before the second round opens a new one, so the later
        // questions reach whatever controller the edit left on the port.
        Asker a(sys);
        c.edit(*this, a);
    }
    const Answers after = Ask();
    ExpectCurrent(after);
    for (const std::string& key : c.changes) {
        ASSERT_TRUE(before.count(key) && after.count(key)) << key;
        EXPECT_NE(before.at(key), after.at(key)) << key << " did not change";
    }
}

// A set-configuration record adding a RAID 1 volume at target 5 on the
// unconfigured drives 7 and 8, as the firmware's own generation writes one.
std::vector<uint8_t> NewVolumeRecord(const Population& now) {
    // The population holds just the two drives and the new volume, so Config() describes the
    // addition alone. The drives are copied from the current model, where both must exist, because
    // the FindDrive result is dereferenced unchecked.
    Population add;
    for (uint16_t id : {7, 8}) add.drives.push_back(*now.FindDrive(id));
    add.volumes.push_back(MakeVolume(5, 1, {7, 8}, 1u << 20));
    add.Place();
    return add.Config();
}

const EditCase kEdits[] = {
    {"SetStateFrame",
     [](SimDerived& t, Asker& a) {
         // Index 3 is the frame status, after the three length bytes. Drive 5 belongs to volume 1,
         // so its failure must reach the volume's answers as well as the drive's.
         EXPECT_EQ(a.Dcmd(0x02030100, 0, t.DriveRef(5, QX_PD_STATE_FAILED), 0)[3], 0);
     },
     {"ctrl info", "volume list", "config", "volume info 1", "drive info 5"}},
    {"CreateVolumeFrame",
     [](SimDerived& t, Asker& a) {
         // Reading through as_const keeps the current generation, which leaves the frame itself as
         // the thing that must start a new one.
         const auto rec = NewVolumeRecord(std::as_const(t.Fw()).Model());
         EXPECT_EQ(a.Dcmd(0x04020000, uint32_t(rec.size()), {}, 1, rec)[3], 0);
     },
     {"ctrl info", "volume list", "config", "volume info 5", "volume id page 5", "drive info 7", "host disk table"}},
    {"RemoveVolumeFrame",
     [](SimDerived&, Asker& a) { EXPECT_EQ(a.Dcmd(0x03090000, 0, {1, 0, 1, 0}, 0)[3], 0); },
     {"ctrl info", "volume list", "config", "volume info 1", "volume capacity 1", "drive info 5", "host disk table"}},
    {"ClearConfigurationFrame",
     [](SimDerived&, Asker& a) { EXPECT_EQ(a.Dcmd(0x04030000, 0, {}, 0)[3], 0); },
     {"volume list", "config", "volume info 0", "drive info 9", "host disk table"}},
    {"EnclosurePoweredOffByItsControlPage",
     [](SimDerived&, Asker& a) {
         // Enclosure control page, generation 1: the overall power supply
         // element selected with "request on" clear.
         std::vector<uint8_t> page = {0x02, 0, 0, 8, 0, 0, 0, 1, 0x80, 0, 0, 0};
         // SEND DIAGNOSTIC with the page as its data. The page is 12 bytes long, and its own
         // length field says 8 because it leaves out the first four.
         const auto r = a.Scsi(4, kEncl, {0x1D, 0x10, 0, 0, uint8_t(page.size()), 0}, uint32_t(page.size()), 1, page);
         EXPECT_EQ(r[0], 0);
         EXPECT_EQ(r[1], 0);
     },
     {"enclosure inquiry"}},
    {"RebuildProgressThroughEdit",
     [](SimDerived& t, Asker&) {
         t.Ctrl().Edit([](FirmwareState& fw) {
             fw.Model().FindDrive(2)->state = QX_PD_STATE_REBUILD;
             fw.Model().FindVolume(0)->progress = 420;
             fw.Model().FindVolume(0)->activity = 1;
         });
     },
     {"ctrl info", "volume list", "config", "volume info 0", "drive info 2"}},
    {"DriveHotPlugged",
     [](SimDerived& t, Asker&) {
         t.Ctrl().Edit([](FirmwareState& fw) {
             // Inserting at the front moves every other drive up by one position, so a kept index
             // from id to position would now lead to the wrong drive.
             fw.Model().drives.insert(fw.Model().drives.begin(), MakeDrive(10, QX_PD_STATE_UNCONFIGURED_GOOD));
         });
     },
     {"ctrl info", "drive list", "drive info 10", "drive id page 10"}},
    {"MemberDrivePulled",
     [](SimDerived& t, Asker&) {
         t.Ctrl().Edit([](FirmwareState& fw) {
             auto& d = fw.Model().drives;
             // Volume 0 still lists drive 1 afterwards, so its answers must cope with a member
             // that is missing. The remaining drives also move down one position.
             d.erase(d.begin());  // drive 1, half of volume 0
         });
     },
     {"ctrl info", "drive list", "config", "volume list", "volume info 0", "drive info 1"}},
    {"DriveMarkedForeign",
     [](SimDerived& t, Asker&) { t.Ctrl().Edit([](FirmwareState& fw) { fw.Model().FindDrive(7)->foreign = true; }); },
     {"drive info 7"}},
    {"VolumeHiddenFromTheHost",
     [](SimDerived& t, Asker&) { t.Ctrl().Edit([](FirmwareState& fw) { fw.Model().volumes[0].hidden = true; }); },
     {"volume info 0", "host disk table"}},
    {"FabricRecabled",
     [](SimDerived& t, Asker&) {
         t.Ctrl().Edit([](FirmwareState& fw) {
             auto& links = fw.Model().fabric.links;
             // The cable between the expanders goes, and expander 1 is attached to controller phy
             // 2 instead. It stays reachable by a different path, so reachability kept from the
             // old graph would be wrong.
             std::erase_if(links, [](const FabricLink& l) { return l.a.phy == 7 && l.a.expander == kExp0; });
             links.push_back({FabricEnd{K::Controller, 0, 0, 2}, FabricEnd{K::Expander, kExp1, 0, 0}});
         });
     },
     {"discover 0.7", "discover 1.0", "report general 1", "phy config"}},
    {"ModelTakenAgainBetweenFrames",
     [](SimDerived& t, Asker&) {
         // Unlocked, as a test sets a controller up: each change through a
         // fresh Model().
         t.Fw().Model().volumes[1].name = "renamed";
         // Drive 6 backs volumes 2 and 3, which is why its new state has to show in volume info 2.
         t.Fw().Model().FindDrive(6)->state = QX_PD_STATE_OFFLINE;
         t.Fw().Model().volumes[3].hidden = true;
     },
     {"volume info 1", "volume info 2", "volume list", "config", "ctrl info", "host disk table"}},
    {"ControllerRestored",
     [](SimDerived& t, Asker&) {
         // The changes are made to a saved state, away from the live controller. They take effect
         // at Restore, which must therefore drop what was kept.
         Controller::State st = t.Ctrl().Save();
         Population& p = st.fw.Model();
         p.volumes.pop_back();
         p.drives[0].state = QX_PD_STATE_OFFLINE;
         t.Ctrl().Restore(st);
     },
     {"volume list", "config", "volume info 3", "drive info 1", "host disk table"}},
    {"ControllerReplaced",
     [](SimDerived& t, Asker&) {
         auto c = System::MakeController(0, Controller::Kind::HardwareRaid);
         Population& p = c->Firmware().Model();
         Populate(p);
         // Volumes 0 and 1 remain as Populate made them. The controller address is altered as
         // well, so that volume 0, though itself unchanged, has to report another identity.
         p.volumes.resize(2);
         p.ctrl.sasAddress ^= 0x1000;
         t.sys.Replace({{0, System::PortContents{c, 0, {}}}});
     },
     {"volume list", "volume info 2", "volume id page 0", "host disk table"}},
    {"ScenarioLoaded",
     [](SimDerived& t, Asker&) {
         const char* text = R"({"ports": [{"port": 0, "class": "hardware", "population": {
             "drives": [{"deviceId": 1, "state": "online", "size": "1TB"}, {"deviceId": 2, "state": "online", "size": "1TB"}],
             "volumes": [{"targetId": 0, "raidLevel": 1, "drives": [1, 2]}]}}]})";
         std::string err;
         // The scenario has two drives, one volume and no fabric, so questions about drive 5,
         // volume 1 and expander 0 must now get the answers for absent things.
         EXPECT_TRUE(LoadScenarioText(t.sys, text, "derived.json", &err)) << err;
     },
     {"volume list", "config", "volume info 1", "drive info 5", "host disk table", "discover 0.2"}},
    {"HostDiskTableSetAndGivenBack",
     [](SimDerived& t, Asker&) {
         // The table is set by hand and read once in that form, then handed back to the model. The
         // edit that follows must show in it, which it would not if the hand-set table lingered.
         t.sys.SetHostDisks({HostDisk::OfVolume(0, 0, 1)});
         (void)t.sys.HostDisks();
         t.sys.PresentModelDisks();
         t.Ctrl().Edit([](FirmwareState& fw) { fw.Model().volumes[2].notPresented = true; });
     },
     {"host disk table"}},
    {"FaultsComeAndGo",
     [](SimDerived& t, Asker& a) {
         t.sys.InjectFault(0, Fault::FirmwareStatus(0x0C).ForOpcode(0x03020000));
         // Volume 0's information was already kept by the first round, yet the fault must win
         // here. The 0x0C answer must not be kept in turn, or the second round would differ from
         // the copy.
         EXPECT_EQ(a.Dcmd(0x03020000, 384, {0})[3], 0x0C);
         t.Ctrl().Edit([](FirmwareState& fw) { fw.Model().volumes[0].name = "after the fault"; });
     },
     {"volume info 0"}},
};

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(EveryEditKind, SimDerivedEdit, ::testing::ValuesIn(kEdits),
                         [](const ::testing::TestParamInfo<EditCase>& i) { return std::string(i.param.name); });

// Reading keeps the generation; an Edit that only logs events keeps it too;
// every change starts a new one.
TEST_F(SimDerived, OnlyChangesStartAGeneration) {
    // Taken through the const model so that looking at the cache does not itself start a
    // generation.
    const DerivedCache& d = std::as_const(Fw()).Model().Derived();
    // This first round settles the model that SetUp wrote; the generation is noted after it so
    // that SetUp's own change is not counted.
    Ask();
    const uint64_t kept = d.Generation();
    EXPECT_TRUE(d.Keeping());
    Ask();
    Ctrl().LogEvent(EventEntry{});
    Ctrl().Edit([](FirmwareState& fw) { fw.Events().Log(EventEntry{}); });
    EXPECT_EQ(d.Generation(), kept);
    {
        Asker a(sys);
        EXPECT_EQ(a.Dcmd(0x02030100, 0, DriveRef(7, QX_PD_STATE_UNCONFIGURED_BAD), 0)[3], 0);
    }
    const uint64_t afterFrame = d.Generation();
    EXPECT_GT(afterFrame, kept);
    EXPECT_TRUE(d.Keeping());
    (void)Fw().Model();
    // Taking a writable Model() outside Edit stops the keeping at once, though nothing has been
    // written yet, because later writes through the reference cannot be noticed.
    EXPECT_FALSE(d.Keeping());
    EXPECT_GT(d.Generation(), afterFrame);
    ExpectCurrent(Ask());
}

// Events generated on the controller's own thread while the model is
// changed and read: the answers still follow the model.
TEST_F(SimDerived, EventGeneratorRunningMeanwhile) {
    Ctrl().GenerateEvents(std::chrono::milliseconds(1), EventEntry{});
    for (uint16_t state : {QX_PD_STATE_OFFLINE, QX_PD_STATE_ONLINE, QX_PD_STATE_FAILED}) {
        // Asking before each edit makes sure there are kept values for the edit to invalidate.
        // Drive 4 starts online, so all three states in the list are real changes.
        Ask();
        Ctrl().Edit([&](FirmwareState& fw) { fw.Model().FindDrive(4)->state = state; });
        ExpectCurrent(Ask());
    }
    Ctrl().GenerateEvents(std::chrono::milliseconds(0), EventEntry{});
}

// A standalone population (a copy, one a test builds) keeps nothing: a change
// made straight to its fields shows at once.
TEST(SimDerivedStandalone, KeepsNothing) {
    Population p;
    Populate(p);
    const auto before = p.Config();
    EXPECT_FALSE(p.Derived().Keeping());
    // Index 2 is drive 3, a member of the RAID 5 volume, so the configuration record has to
    // differ.
    p.drives[2].state = QX_PD_STATE_FAILED;
    const auto after = p.Config();
    EXPECT_NE(before, after);
    Population copy = p;
    EXPECT_EQ(copy.Config(), after);
    // The lookups return pointers into the population's own vectors. Device ids start at 1 and
    // targets at 0, so drive 3 is at index 2 while volume 3 is at index 3.
    EXPECT_EQ(p.FindDrive(3), &p.drives[2]);
    EXPECT_EQ(p.FindVolume(3), &p.volumes[3]);
    EXPECT_EQ(p.FindDrive(77), nullptr);
}

#ifndef NDEBUG
// Debug builds check every value they reuse: a model written through a
// reference kept across frames is caught at the next answer.
TEST(SimDerivedDeathTest, ChangeThroughAKeptReferenceIsCaught) {
    // The threadsafe style runs the statement in a freshly started process, which matters when
    // other threads may exist. It has to be set before EXPECT_DEATH.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            System s;
            Controller& c = s.AddHardwareRaid(0);
            Population& kept = c.Firmware().Model();
            Populate(kept);
            Asker a(s);
            (void)a.Dcmd(0x03010000, 4104);  // the volume list is kept now
            kept.volumes[0].raidLevel = 5;   // bypasses Model()
            (void)a.Dcmd(0x03010000, 4104);
        },
        "no longer matches the model");
}
#endif

}  // namespace

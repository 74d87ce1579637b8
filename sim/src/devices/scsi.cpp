// SCSI targets: TEST UNIT READY, INQUIRY (standard data and the vital product
// data pages 0x00, 0x80, 0x83), READ CAPACITY (10) and (16), REQUEST SENSE.
// Anything else is CHECK CONDITION with fixed-format sense. Sense is
// delivered with the command that raised it (autosense), so REQUEST SENSE
// itself reports no pending condition.
#include "scsi.h"

#include "nvme.h"
#include "ses.h"

#include <algorithm>
#include <utility>

namespace qx::sim::scsi {

namespace {

constexpr uint8_t kOpTestUnitReady = 0x00;
constexpr uint8_t kOpRequestSense = 0x03;
constexpr uint8_t kOpInquiry = 0x12;
constexpr uint8_t kOpReadCapacity10 = 0x25;
constexpr uint8_t kOpServiceActionIn16 = 0x9E;
constexpr uint8_t kSaReadCapacity16 = 0x10;

constexpr size_t kStandardInquirySize = 36;
constexpr size_t kReadCapacity16Size = 32;

// The CDB length the opcode's group defines.
size_t GroupLength(uint8_t op) {
    // The top three bits of an opcode are its group code: 0x12 gives group 0 and 6 bytes, 0x25
    // gives group 1 and 10, 0x9E gives group 4 and 16. Groups 3, 6 and 7 pass with the 6-byte
    // minimum, so code that reads past byte 5 of such a CDB has to check the size itself.
    switch (op >> 5) {
        case 0: return 6;
        case 1:
        case 2: return 10;
        case 4: return 16;
        case 5: return 12;
        default: return 6;
    }
}


// Designators of a SAS end device: the logical unit's name, the SAS port the
// controller reaches (port 1 of the device), its relative port, the device's name.
void AddSasDesignators(std::vector<uint8_t>& p, uint64_t luName, uint64_t portAddress, uint64_t deviceName) {
    // A zero name or address counts as absent and adds nothing, so a caller passes 0 for what the
    // device lacks. In 0x61 the high nibble is protocol 6 (SAS) and the low one code set 1
    // (binary); 0x93 is the PIV bit 0x80, association 1 in bits 4 and 5, and type 3.
    if (luName) AddDesignator(p, 0x01, 0x03, Be64(luName));  // binary, NAA, logical unit
    if (portAddress) {
        AddDesignator(p, 0x61, 0x93, Be64(portAddress));  // SAS, PIV, target port, NAA
        const uint8_t rel[4] = {0, 0, 0, 1};
        AddDesignator(p, 0x61, 0x94, rel);  // relative target port 1
    }
    if (deviceName) AddDesignator(p, 0x61, 0xA3, Be64(deviceName));  // SAS, PIV, target device, NAA
}

// What the controller's translation names an NVMe namespace by, read from
// the drive's own Identify Namespace data: its NGUID (an EUI-64 based
// designator of 16 bytes), else its EUI-64; a namespace with neither gets
// the NAA 6 name the controller derives for it.
void AddNvmeDesignators(std::vector<uint8_t>& p, const Population& pop, const Drive& d) {
    // The spans below point into this vector, so it has to stay a named local until AddDesignator
    // has copied the bytes.
    const std::vector<uint8_t> ns = nvme::IdentifyNamespace(d);
    const auto nguid = std::span<const uint8_t>(ns).subspan(nvme::kNamespaceNguid, nvme::kNguidSize);
    const auto eui = std::span<const uint8_t>(ns).subspan(nvme::kNamespaceEui64, nvme::kEui64Size);
    // An identifier made up of zero bytes counts as not assigned; a single non-zero byte makes it
    // usable.
    const auto named = [](std::span<const uint8_t> b) { return std::any_of(b.begin(), b.end(), [](uint8_t x) { return x; }); };
    if (named(nguid))
        AddDesignator(p, 0x01, 0x02, nguid);  // binary, EUI-64 based, logical unit
    else if (named(eui))
        AddDesignator(p, 0x01, 0x02, eui);
    else
        AddDesignator(p, 0x01, 0x03, pop.DriveNaa(d));  // binary, NAA, logical unit
}

// Two uppercase digits per byte with leading zeros kept (0x0A gives "0A"), so an eight-byte name
// gives 16 characters.
std::string Hex(std::span<const uint8_t> b) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(2 * b.size());
    for (uint8_t v : b) {
        s.push_back(kDigits[v >> 4]);
        s.push_back(kDigits[v & 0x0F]);
    }
    return s;
}

// Builds a vital product data page. The length in bytes 2 and 3 counts the body without this
// 4-byte header: three page codes give length 3 in a page of 7 bytes. The body has to stay below
// 65536 bytes to fit that field.
std::vector<uint8_t> Page(uint8_t type, uint8_t code, std::span<const uint8_t> body) {
    std::vector<uint8_t> p(4, 0);
    p[0] = type;
    p[1] = code;
    PutBe16(p, 2, static_cast<uint16_t>(body.size()));
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

std::vector<uint8_t> StandardInquiry(const Target& t) {
    std::vector<uint8_t> q(kStandardInquirySize, 0);
    q[0] = t.peripheralType;
    q[2] = 0x06;  // SPC-4
    q[3] = 0x12;  // hierarchical LUNs, response data format 2
    // The additional length counts the bytes after byte 4, so 36 bytes of data report 31.
    q[4] = static_cast<uint8_t>(kStandardInquirySize - 5);
    // 0x40 announces enclosure services and 0x10 more than one port, so an enclosure reports 0x40
    // and a drive with a second SAS address 0x10.
    q[6] = static_cast<uint8_t>((t.enclosureServices ? 0x40 : 0) | (t.multiPort ? 0x10 : 0));
    q[7] = 0x02;  // command queueing
    // The three text fields adjoin: 8 + 8 = 16, 16 + 16 = 32, and 32 + 4 = 36 ends the data
    // exactly.
    PutSpaced(q, 8, 8, t.vendor);
    PutSpaced(q, 16, 16, t.product);
    PutSpaced(q, 32, 4, t.revision);
    return q;
}

// Reads cdb[1] and cdb[2] without a size check, because Execute has already refused an INQUIRY
// shorter than six bytes. The allocation length is not applied here; Serve cuts the answer.
Answer Inquiry(const Target& t, uint8_t lun, std::span<const uint8_t> cdb) {
    const bool evpd = cdb[1] & 0x01;
    const uint8_t page = cdb[2];
    // Bits other than EVPD are refused before the logical unit is looked at, so this error comes
    // back the same for every LUN.
    if (cdb[1] & 0xFE) return Answer::Check(kKeyIllegalRequest, kAscInvalidField);
    if (lun != 0) {
        // No logical unit here: qualifier 3, type 0x1F.
        if (evpd) return Answer::Check(kKeyIllegalRequest, kAscLunNotSupported);
        // Standard INQUIRY to an absent unit still ends in GOOD, which lets a host scanning LUNs
        // tell an empty one from a failed command. The text fields stay zero.
        std::vector<uint8_t> q(kStandardInquirySize, 0);
        q[0] = 0x7F;
        q[2] = 0x06;
        q[3] = 0x12;
        q[4] = static_cast<uint8_t>(kStandardInquirySize - 5);
        return Answer::Data(std::move(q));
    }
    if (!evpd) {
        // A page code has a meaning only together with EVPD, so a non-zero one is refused without
        // it.
        if (page != 0) return Answer::Check(kKeyIllegalRequest, kAscInvalidField);
        return Answer::Data(StandardInquiry(t));
    }
    switch (page) {
        case 0x00: {
            // Has to match the cases of this switch, in ascending order: a host that asks for the
            // supported pages first would not find a page left out here.
            const uint8_t pages[] = {0x00, 0x80, 0x83};
            return Answer::Data(Page(t.peripheralType, 0x00, pages));
        }
        case 0x80: {
            std::vector<uint8_t> s(t.serial.begin(), t.serial.end());
            return Answer::Data(Page(t.peripheralType, 0x80, s));
        }
        // The body was assembled when the target was computed, so this needs no access to the
        // model.
        case 0x83: return Answer::Data(Page(t.peripheralType, 0x83, t.designators));
        default: return Answer::Check(kKeyIllegalRequest, kAscInvalidField);
    }
}

}  // namespace

void AddDesignator(std::vector<uint8_t>& p, uint8_t codeSetAndProtocol, uint8_t typeAndAssoc,
                   std::span<const uint8_t> value) {
    // The length field is one byte, so a value may not exceed 255 bytes; the longest one built
    // here is the 68-byte SATA identification.
    p.push_back(codeSetAndProtocol);
    p.push_back(typeAndAssoc);
    p.push_back(0);
    p.push_back(static_cast<uint8_t>(value.size()));
    p.insert(p.end(), value.begin(), value.end());
}

std::array<uint8_t, 8> Be64(uint64_t v) {
    std::array<uint8_t, 8> b{};
    PutBe64(b, 0, v);
    return b;
}

uint16_t AllocationLength(std::span<const uint8_t> cdb) {
    if (cdb.empty()) return 0xFFFF;
    switch (cdb[0]) {
        // Execute refuses CDBs this short, but the function can also be called on its own: a CDB
        // that ends before its length field allocates nothing.
        case kOpInquiry: return cdb.size() >= 5 ? GetBe16(cdb, 3) : 0;
        case kOpRequestSense: return cdb.size() >= 5 ? cdb[4] : 0;
        default: return 0xFFFF;
    }
}

std::vector<uint8_t> FixedSense(uint8_t key, uint8_t asc, uint8_t ascq) {
    std::vector<uint8_t> s(kFixedSenseSize, 0);
    s[0] = 0x70;  // current error, fixed format
    s[2] = key;
    // As in the INQUIRY data, the length counts what follows its own field: 18 - 8 = 10.
    s[7] = static_cast<uint8_t>(kFixedSenseSize - 8);
    s[12] = asc;
    s[13] = ascq;
    return s;
}

namespace {

std::optional<Target> ComputeDeviceTarget(const Population& pop, uint16_t deviceId) {
    // Drives are searched before enclosures, so a drive would win if both had the same id.
    if (const Drive* d = pop.FindDrive(deviceId)) {
        Target t;
        // SATA and NVMe drives answer through the controller's translation,
        // which names them as their standards' translations do.
        t.vendor = d->IsSata() ? "ATA" : d->IsNvme() ? "NVMe" : d->vendor;
        t.product = d->product;
        t.revision = d->revision;
        t.serial = d->serial;
        // The second address is zero on a drive with one port.
        t.multiPort = d->IsSas() && d->sasAddress[1] != 0;
        t.blocks = d->rawSize;
        t.blockSize = d->blockSize;
        if (d->IsSas()) {
            // The WWN names both the logical unit and the device, while the port designator
            // carries the address of the first port.
            AddSasDesignators(t.designators, d->Wwn(), d->sasAddress[0], d->Wwn());
        } else if (d->IsNvme()) {
            AddNvmeDesignators(t.designators, pop, *d);
        } else {
            if (d->Wwn()) AddDesignator(t.designators, 0x01, 0x03, Be64(d->Wwn()));
            if (d->IsSata()) {
                // T10 vendor identification: "ATA", the model and the serial.
                std::vector<uint8_t> id(8 + 40 + 20, ' ');
                // Fixed-width fields without separators: vendor in bytes 0 to 7, model in 8 to 47,
                // serial in 48 to 67, padded with blanks.
                PutSpaced(id, 0, 8, "ATA");
                PutSpaced(id, 8, 40, d->product);
                PutSpaced(id, 48, 20, d->serial);
                AddDesignator(t.designators, 0x02, 0x01, id);
            }
        }
        return t;
    }
    if (const Enclosure* e = pop.FindEnclosure(deviceId)) {
        // An enclosure without power looks like an absent one: Serve then answers kStatusNotFound,
        // not a SCSI error.
        if (e->PoweredOff()) return std::nullopt;
        Target t;
        // The hook gets no separate device id, so the target has to carry it. The block size stays
        // 0, which keeps both READ CAPACITY commands from being answered by the common code.
        t.deviceId = deviceId;
        t.extra = ses::Serve;
        t.peripheralType = kTypeEnclosure;
        t.enclosureServices = true;
        t.vendor = e->vendor;
        t.product = e->product;
        t.revision = e->revision;
        // Without a serial of its own the enclosure reports its SAS address as 16 hex digits.
        t.serial = e->serial.empty() ? Hex(Be64(e->sasAddress)) : e->serial;
        AddSasDesignators(t.designators, e->sasAddress, e->sasAddress, 0);
        return t;
    }
    return std::nullopt;
}

// Without its revision, which is the firmware's version, not the model's.
std::optional<Target> ComputeVolumeTarget(const Population& pop, uint8_t targetId) {
    const Volume* v = pop.FindVolume(targetId);
    if (!v) return std::nullopt;
    Target t;
    t.vendor = "QXSIM";
    t.product = "QX VOLUME";
    const auto naa = pop.VolumeNaa(*v);
    // The serial is the text form of the same NAA name that goes into the designator, so pages
    // 0x80 and 0x83 agree.
    t.serial = Hex(naa);
    AddDesignator(t.designators, 0x01, 0x03, naa);
    t.blocks = pop.VolumeSize(*v, *pop.SharedLayout());
    const Drive* first = v->drives.empty() ? nullptr : pop.FindDrive(v->drives.front());
    // The block size is taken from the first member drive; 512 stands in when the volume lists no
    // drive or that drive is not in the model.
    t.blockSize = first ? first->blockSize : 512;
    return t;
}

}  // namespace

std::optional<Target> DeviceTarget(const Population& pop, uint16_t deviceId) {
    // The cached type is itself an optional, so the absence of a device can be kept as an answer
    // too. The caller gets a copy.
    return *pop.Derived().Get<std::optional<Target>>(DerivedCache::Slot::DeviceTarget, deviceId,
                                                      [&] { return ComputeDeviceTarget(pop, deviceId); });
}

std::optional<Target> VolumeTarget(const Population& pop, uint8_t targetId, std::string_view firmwareVersion) {
    std::optional<Target> t = *pop.Derived().Get<std::optional<Target>>(
        DerivedCache::Slot::VolumeTarget, targetId, [&] { return ComputeVolumeTarget(pop, targetId); });
    // Set on the copy and not in the cached value, which is keyed by target id alone and would
    // otherwise hold on to an old firmware version. Four characters fill the INQUIRY revision
    // field.
    if (t) t->revision = std::string(firmwareVersion.substr(0, 4));
    return t;
}

Answer Execute(const Target& t, uint8_t lun, std::span<const uint8_t> cdb, std::span<const uint8_t> dataOut,
               FirmwareState& fw) {
    if (cdb.empty()) return Answer::Check(kKeyIllegalRequest, kAscInvalidOpcode);
    const uint8_t op = cdb[0];
    // Has to come before any read beyond byte 0: the handlers below index the CDB on the strength
    // of this check.
    if (cdb.size() < GroupLength(op)) return Answer::Check(kKeyIllegalRequest, kAscInvalidField);
    // INQUIRY and REQUEST SENSE are taken before the LUN check because both have an answer of
    // their own for an absent logical unit.
    if (op == kOpInquiry) return Inquiry(t, lun, cdb);
    if (op == kOpRequestSense) {
        if (cdb[1] & 0x01) return Answer::Check(kKeyIllegalRequest, kAscInvalidField);  // descriptor format
        // The sense travels as ordinary data with status GOOD, even when it reports an unsupported
        // logical unit.
        return Answer::Data(lun ? FixedSense(kKeyIllegalRequest, kAscLunNotSupported, 0)
                                : FixedSense(kKeyNoSense, 0, 0));
    }
    if (lun != 0) return Answer::Check(kKeyIllegalRequest, kAscLunNotSupported);
    if (op == kOpTestUnitReady) return {};
    if (op == kOpReadCapacity10 && t.blockSize) {
        std::vector<uint8_t> r(8, 0);
        // The command returns the last block address, not the count: 1000 blocks give 999. The
        // test for zero keeps 0 - 1 from wrapping to the largest value.
        const uint64_t last = t.blocks ? t.blocks - 1 : 0;
        // All ones tells the host to use READ CAPACITY (16): 0x100000001 blocks end at
        // 0x100000000, which does not fit in 32 bits.
        PutBe32(r, 0, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(last));
        PutBe32(r, 4, t.blockSize);
        return Answer::Data(std::move(r));
    }
    if (op == kOpServiceActionIn16 && t.blockSize) {
        if ((cdb[1] & 0x1F) != kSaReadCapacity16) return Answer::Check(kKeyIllegalRequest, kAscInvalidField);
        std::vector<uint8_t> r(kReadCapacity16Size, 0);
        PutBe64(r, 0, t.blocks ? t.blocks - 1 : 0);
        PutBe32(r, 8, t.blockSize);
        // This allocation length is applied here because AllocationLength does not know the opcode
        // and returns 0xFFFF for it. An allocation of 12 leaves just the address and the block
        // size.
        const uint32_t alloc = GetBe32(cdb, 10);
        if (r.size() > alloc) r.resize(alloc);
        return Answer::Data(std::move(r));
    }
    // The hook comes last, so it cannot replace a command answered above; a nullopt from it falls
    // through to the invalid opcode answer.
    if (t.extra)
        if (auto a = t.extra(t, cdb, dataOut, fw)) return *a;
    return Answer::Check(kKeyIllegalRequest, kAscInvalidOpcode);
}

namespace {

uint8_t Serve(FrameCall& call) {
    const Population& pop = std::as_const(call.fw).Model();
    const bool volume = call.Command() == kFrameScsiVolume;
    std::optional<Target> t = volume ? VolumeTarget(pop, call.frame[kScsiTarget], call.fw.FirmwareVersion())
                                     : DeviceTarget(pop, call.frame[kScsiTarget]);
    if (!t) return kStatusNotFound;
    // The length byte comes from the caller of the frame, so it is capped at the room the frame
    // has for a CDB.
    const size_t cdbLen = std::min<size_t>(call.frame[kScsiCdbLength], kScsiCdbMax);
    const std::span<const uint8_t> cdb = call.frame.subspan(kScsiCdb, cdbLen);
    const std::span<uint8_t> area = call.Area(0);
    Answer a = Execute(*t, call.frame[kScsiLun], cdb, call.ToDevice() ? area : std::span<uint8_t>{}, call.fw);
    call.SetDeviceStatus(a.status);
    if (a.status == kCheckCondition) {
        call.SetSense(FixedSense(a.key, a.asc, a.ascq));
        call.SetReturned(0);
        // The frame itself succeeded even though the command did not; the failure is told by the
        // device status and the sense.
        return kStatusOk;
    }
    call.SetSense({});
    // Execute returns the whole answer, and a shorter allocation length truncates it without an
    // error.
    if (!cdb.empty() && a.data.size() > AllocationLength(cdb)) a.data.resize(AllocationLength(cdb));
    call.SetReturned(call.FromDevice() ? CopyOut(area, a.data) : 0);
    return kStatusOk;
}

// Both frames share one handler, which tells them apart by the command code.
const FrameRegistration kDevice{kFrameScsiDevice, Serve};
const FrameRegistration kVolume{kFrameScsiVolume, Serve};

}  // namespace

}  // namespace qx::sim::scsi

// The host's disks ("\\.\PhysicalDriveN"): the system-wide table, opening,
// the two disk IOCTLs with the checks the storage stack makes on their
// buffers, and reads. A disk that presents a volume or a drive answers SCSI
// commands as that volume or drive answers the controller's pass-through:
// the same target, built from the same model, under the controller's lock.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "../devices/scsi.h"
#include "handle.h"
#include "qxplat/disk_ioctl.h"
#include "qxplat/platform.h"

namespace qx::sim {

namespace disk = plat::disk;

// Errors only the disks answer with.
namespace {
constexpr uint32_t kErrCrc = 23;             // ERROR_CRC: the medium cannot be read there
constexpr uint32_t kErrSectorNotFound = 27;  // ERROR_SECTOR_NOT_FOUND: past the end
constexpr uint32_t kErrNoAccess = 998;       // ERROR_NOACCESS: a buffer the caller does not own

constexpr uint32_t kStandaloneSectorSize = 512;
constexpr uint64_t kStandaloneSectors = uint64_t{1} << 21;  // 1 GiB
constexpr uint64_t kStandaloneWwnBase = 0x5A0B0C0D00000000ull;
constexpr uint32_t kMaxDiskNumber = 0xFFFF;  // handles carry 16 bits

constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kVpdIdentification = 0x83;

#ifdef NDEBUG
constexpr bool kCheckKeptDisks = false;
#else
constexpr bool kCheckKeptDisks = true;  // every reuse checked, as derived.h does
#endif
}  // namespace

// ---- SparseImage ------------------------------------------------------------------------

namespace {

// Calls f(chunk index, offset within the chunk, offset within the span, length)
// for each chunk-sized piece of [offset, offset + size).
template <typename F>
void EachPiece(uint64_t offset, size_t size, F&& f) {
    for (size_t done = 0; done < size;) {
        const uint64_t at = offset + done;
        const size_t within = static_cast<size_t>(at % SparseImage::kChunk);
        const size_t n = std::min<size_t>(size - done, SparseImage::kChunk - within);
        f(at / SparseImage::kChunk, within, done, n);
        done += n;
    }
}

}  // namespace

void SparseImage::Write(uint64_t offset, std::span<const uint8_t> bytes) {
    EachPiece(offset, bytes.size(), [&](uint64_t index, size_t within, size_t done, size_t n) {
        auto [it, fresh] = chunks_.try_emplace(index);
        if (fresh) it->second.assign(kChunk, 0);
        std::memcpy(it->second.data() + within, bytes.data() + done, n);
    });
}

void SparseImage::Read(uint64_t offset, std::span<uint8_t> out) const {
    EachPiece(offset, out.size(), [&](uint64_t index, size_t within, size_t done, size_t n) {
        auto it = chunks_.find(index);
        if (it == chunks_.end())
            std::memset(out.data() + done, 0, n);
        else
            std::memcpy(out.data() + done, it->second.data() + within, n);
    });
}

std::vector<uint64_t> SparseImage::WrittenOffsets() const {
    std::vector<uint64_t> out;
    out.reserve(chunks_.size());
    for (const auto& [index, bytes] : chunks_) out.push_back(index * kChunk);
    return out;
}

// ---- The table ----------------------------------------------------------------------------

// A visible disk with what it presents looked up: the controller behind it
// (none for a standalone disk) and its address, sector size and count.
struct System::ResolvedDisk {
    HostDisk disk;
    std::shared_ptr<Controller> ctrl;
    std::shared_ptr<const SparseImage> contents;  // the disk's own image, else its volume's
};

namespace {

// Volumes the host is shown: not hidden, not withheld, not a cache volume
// and not one of the firmware's internal kinds.
bool Presented(const Volume& v) {
    return !v.hidden && !v.notPresented && !v.sscd && v.kind != 14 && v.kind != 15;
}

// What one controller shows the host, in the order the host numbers it.
struct HostTargets {
    std::vector<uint8_t> targets, views;
    bool operator==(const HostTargets&) const = default;
};

std::shared_ptr<const HostTargets> TargetsOf(const Population& pop) {
    return pop.Derived().Get<HostTargets>(DerivedCache::Slot::HostTargets, 0, [&] {
        HostTargets t;
        for (const Volume& v : pop.volumes)
            if (Presented(v)) t.targets.push_back(v.targetId);
        for (const View& v : pop.views)
            if (pop.FindVolume(v.targetId)) t.views.push_back(v.index);
        std::sort(t.targets.begin(), t.targets.end());
        std::sort(t.views.begin(), t.views.end());
        return t;
    });
}

bool SameTable(const std::vector<HostDisk>& a, const std::vector<HostDisk>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const HostDisk& x, const HostDisk& y) {
        return x.number == y.number && x.presents == y.presents && x.port == y.port && x.id == y.id;
    });
}

scsi::Target StandaloneTarget(const HostDisk& d) {
    scsi::Target t;
    t.vendor = d.vendor.empty() ? "QXSIM" : d.vendor;
    t.product = d.product.empty() ? "HOST BOOT DISK" : d.product;
    t.revision = "0001";
    t.serial = d.serial.empty() ? "HBD" + std::to_string(d.number) : d.serial;
    const uint64_t wwn = d.wwn ? d.wwn : kStandaloneWwnBase | d.number;
    scsi::AddDesignator(t.designators, 0x01, 0x03, scsi::Be64(wwn));  // binary, NAA, logical unit
    return t;
}

// The target behind a disk, or nullopt when what it presents is gone. The
// caller holds the controller's lock for the disks that have one.
std::optional<scsi::Target> TargetOf(const HostDisk& d, const FirmwareState* fw) {
    std::optional<scsi::Target> t;
    switch (d.presents) {
        case HostDisk::Presents::Volume:
            if (fw && d.id <= 0xFF) t = scsi::VolumeTarget(fw->Model(), static_cast<uint8_t>(d.id), fw->FirmwareVersion());
            break;
        case HostDisk::Presents::Drive:
            // Only drives are exposed this way; an enclosure's device is not a disk.
            if (fw && fw->Model().FindDrive(d.id)) t = scsi::DeviceTarget(fw->Model(), d.id);
            break;
        case HostDisk::Presents::View:
            // The volume's own target under the view's identity.
            if (const View* view = fw && d.id <= 0xFF ? fw->Model().FindView(static_cast<uint8_t>(d.id)) : nullptr) {
                t = scsi::VolumeTarget(fw->Model(), view->targetId, fw->FirmwareVersion());
                if (t) {
                    const auto naa = fw->Model().ViewNaa(*view);
                    t->designators.clear();
                    scsi::AddDesignator(t->designators, 0x01, 0x03, naa);
                    t->serial.clear();
                    static const char kHex[] = "0123456789ABCDEF";
                    for (uint8_t b : naa) {
                        t->serial.push_back(kHex[b >> 4]);
                        t->serial.push_back(kHex[b & 0x0F]);
                    }
                }
            }
            break;
        case HostDisk::Presents::Standalone: t = StandaloneTarget(d); break;
    }
    if (!t) return t;
    if (d.presents == HostDisk::Presents::Standalone) {
        t->blockSize = d.sectorSize ? d.sectorSize : kStandaloneSectorSize;
        t->blocks = d.sectors ? d.sectors : kStandaloneSectors;
    } else {
        if (d.sectorSize) t->blockSize = d.sectorSize;
        if (d.sectors) t->blocks = d.sectors;
    }
    if (t->blockSize == 0) t->blockSize = 512;
    // An image file is as large as it is now (it is read on demand).
    if (!d.imageFile.empty() && !d.sectors) {
        std::error_code ec;
        const uintmax_t bytes = std::filesystem::file_size(d.imageFile, ec);
        t->blocks = ec ? 0 : bytes / t->blockSize;
    }
    return t;
}

void FillAddress(HostDisk& d) {
    const bool drive = d.presents == HostDisk::Presents::Drive;
    const bool view = d.presents == HostDisk::Presents::View;
    const bool standalone = d.presents == HostDisk::Presents::Standalone;
    if (!d.path) d.path = drive ? 2 : view ? 3 : 0;
    if (!d.target) d.target = standalone ? 0 : static_cast<uint8_t>(d.id & 0xFF);
    if (!d.lun) d.lun = 0;
}

}  // namespace

void System::SetHostDisks(std::vector<HostDisk> disks) {
    std::vector<bool> seen(kMaxDiskNumber + 1, false);
    for (const HostDisk& d : disks) {
        if (d.number > kMaxDiskNumber) throw std::invalid_argument("host disk number above 65535");
        if (seen[d.number]) throw std::invalid_argument("host disk number listed twice");
        seen[d.number] = true;
        if (d.presents != HostDisk::Presents::Standalone && d.port >= kMaxPorts)
            throw std::invalid_argument("host disk on a port above 255");
    }
    std::sort(disks.begin(), disks.end(), [](const HostDisk& a, const HostDisk& b) { return a.number < b.number; });
    std::lock_guard lock(disksMu_);
    hostDisks_ = std::move(disks);
    hostDisksSetMs_ = plat::MonotonicMs();
}

void System::PresentModelDisks() {
    {
        std::lock_guard lock(disksMu_);
        hostDisks_.reset();
        hostDisksSetMs_ = plat::MonotonicMs();
    }
    TouchModelEpoch();  // the ports' contents may have changed too
}

std::shared_ptr<const std::vector<HostDisk>> System::ModelDisks() const {
    const uint64_t epoch = ModelEpoch();
    std::shared_ptr<const std::vector<HostDisk>> kept;
    {
        std::lock_guard lock(modelDisksMu_);
        if (modelDisks_ && modelDisksEpoch_ == epoch) kept = modelDisks_;
    }
    // Kept only while every model it was read from kept its own values, and
    // nothing changed while it was read: any change since bumps the epoch.
    if (kept && !kCheckKeptDisks) return kept;
    bool keeping = true;
    auto fresh = std::make_shared<std::vector<HostDisk>>();
    std::vector<HostDisk>& out = *fresh;
    for (uint32_t port = 0; port < kMaxPorts && out.size() <= kMaxDiskNumber; ++port) {
        std::shared_ptr<Controller> ctrl;
        {
            const PortSlot& slot = ports_[port];
            std::lock_guard lock(slot.mu);
            ctrl = slot.ctrl;
        }
        if (!ctrl) continue;
        std::shared_ptr<const HostTargets> t;
        {
            std::lock_guard lock(ctrl->mu_);
            const Population& pop = std::as_const(ctrl->fw_).Model();
            keeping = keeping && pop.Derived().Keeping();
            t = TargetsOf(pop);
        }
        for (uint8_t target : t->targets) {
            if (out.size() > kMaxDiskNumber) break;
            out.push_back(HostDisk::OfVolume(static_cast<uint32_t>(out.size()), port, target));
        }
        for (uint8_t v : t->views) {
            if (out.size() > kMaxDiskNumber) break;
            out.push_back(HostDisk::OfView(static_cast<uint32_t>(out.size()), port, v));
        }
    }
    if (kept) {
        // Debug builds: the kept table must be what the models present now.
        if (!SameTable(*kept, out) && ModelEpoch() == epoch) {
            std::fprintf(stderr, "qxsim: the kept host disk table no longer matches the models\n");
            std::abort();
        }
        return kept;
    }
    if (keeping && ModelEpoch() == epoch) {
        std::lock_guard lock(modelDisksMu_);
        modelDisks_ = fresh;
        modelDisksEpoch_ = epoch;
    }
    return fresh;
}

std::optional<System::ResolvedDisk> System::ResolveDisk(uint32_t number) const {
    ResolvedDisk r;
    {
        std::unique_lock lock(disksMu_);
        if (hostDisks_) {
            auto it = std::lower_bound(hostDisks_->begin(), hostDisks_->end(), number,
                                       [](const HostDisk& d, uint32_t n) { return d.number < n; });
            if (it == hostDisks_->end() || it->number != number) return std::nullopt;
            if (it->visibleAfterMs) {
                const uint64_t now = plat::MonotonicMs();
                if (now < hostDisksSetMs_ || now - hostDisksSetMs_ < it->visibleAfterMs) return std::nullopt;
            }
            r.disk = *it;
        } else {
            lock.unlock();
            const auto all = ModelDisks();
            if (number >= all->size()) return std::nullopt;
            r.disk = (*all)[number];
        }
    }
    if (r.disk.presents != HostDisk::Presents::Standalone) {
        const PortSlot& slot = ports_[r.disk.port];
        std::lock_guard lock(slot.mu);
        r.ctrl = slot.ctrl;
        if (!r.ctrl) return std::nullopt;
    }
    std::optional<scsi::Target> t;
    r.contents = r.disk.image;
    if (r.ctrl) {
        std::lock_guard lock(r.ctrl->mu_);
        t = TargetOf(r.disk, &r.ctrl->fw_);
        // A volume's contents are what every disk showing it reads, views included.
        if (t && !r.contents && r.disk.presents == HostDisk::Presents::Volume)
            r.contents = std::as_const(r.ctrl->fw_).Model().FindVolume(static_cast<uint8_t>(r.disk.id))->hostImage;
        if (t && !r.contents && r.disk.presents == HostDisk::Presents::View) {
            const Population& pop = std::as_const(r.ctrl->fw_).Model();
            r.contents = pop.FindVolume(pop.FindView(static_cast<uint8_t>(r.disk.id))->targetId)->hostImage;
        }
    } else {
        t = TargetOf(r.disk, nullptr);
    }
    if (!t) return std::nullopt;
    r.disk.sectorSize = t->blockSize;
    r.disk.sectors = t->blocks;
    if (!r.disk.imageFile.empty() && r.disk.sectors == 0) return std::nullopt;  // the file went away
    FillAddress(r.disk);
    return r;
}

std::vector<HostDisk> System::HostDisks() const {
    std::vector<uint32_t> numbers;
    {
        std::unique_lock lock(disksMu_);
        if (hostDisks_) {
            for (const HostDisk& d : *hostDisks_) numbers.push_back(d.number);
        } else {
            lock.unlock();
            const auto all = ModelDisks();
            for (const HostDisk& d : *all) numbers.push_back(d.number);
        }
    }
    std::vector<HostDisk> out;
    for (uint32_t n : numbers)
        if (auto r = ResolveDisk(n)) out.push_back(std::move(r->disk));
    return out;
}

// ---- Open ---------------------------------------------------------------------------------

void* System::OpenHostDisk(uint32_t number, uint32_t access, uint32_t* err) {
    std::optional<ResolvedDisk> r = ResolveDisk(number);
    if (!r) {
        *err = kErrFileNotFound;
        return nullptr;
    }
    if (r->disk.openError) {
        *err = r->disk.openError;
        return nullptr;
    }
    Handle h;
    h.kind = Handle::Kind::HostDisk;
    h.index = number;
    h.read = (access & plat::kGenericRead) != 0;
    h.write = (access & plat::kGenericWrite) != 0;
    void* raw = handles_->Open(h);
    *err = raw ? 0 : kErrNotEnoughMemory;
    return raw;
}

// ---- IOCTLs -------------------------------------------------------------------------------

bool System::DiskIoctl(const Handle& h, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                       uint32_t* bytesReturned, uint32_t* err) {
    if (code == disk::kIoctlScsiPassThroughDirect)
        return DiskPassThrough(h, in, inLen, out, outLen, bytesReturned, err);
    if (code != disk::kIoctlScsiGetAddress) {
        *err = kErrInvalidFunction;
        return false;
    }
    // The address goes out only; whatever the input holds is not looked at.
    if (outLen < disk::kAddressSize) {
        *err = kErrInsufficientBuffer;
        return false;
    }
    if (!out) {
        *err = kErrNoAccess;
        return false;
    }
    std::optional<ResolvedDisk> r = ResolveDisk(h.index);
    if (!r) {
        *err = kErrFileNotFound;  // the disk went away under an open handle
        return false;
    }
    std::span<uint8_t> o(static_cast<uint8_t*>(out), disk::kAddressSize);
    Put32(o, disk::kAddressLength, static_cast<uint32_t>(disk::kAddressSize));
    Put8(o, disk::kAddressPort, static_cast<uint8_t>(r->disk.port));
    Put8(o, disk::kAddressPath, *r->disk.path);
    Put8(o, disk::kAddressTarget, *r->disk.target);
    Put8(o, disk::kAddressLun, *r->disk.lun);
    if (bytesReturned) *bytesReturned = static_cast<uint32_t>(disk::kAddressSize);
    return true;
}

namespace {

// [start, start + len) inside [base, base + size), without wrapping.
bool Inside(uintptr_t start, uint64_t len, uintptr_t base, uint64_t size) {
    return start >= base && start - base <= size && len <= size - (start - base);
}
bool Overlap(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen) {
    return alen && blen && a < b + blen && b < a + alen;
}

}  // namespace

bool System::DiskPassThrough(const Handle& h, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                             uint32_t* bytesReturned, uint32_t* err) {
    // The request needs a handle opened for reading and writing.
    if (!h.read || !h.write) {
        *err = kErrAccessDenied;
        return false;
    }
    // The request goes in and comes back whole.
    if (!in || !out || inLen < disk::kSptdSize || outLen < disk::kSptdSize) {
        *err = kErrInvalidParameter;
        return false;
    }
    std::array<uint8_t, disk::kSptdSize> req{};
    std::memcpy(req.data(), in, req.size());
    const uint8_t cdbLength = req[disk::kSptdCdbLength];
    const uint8_t direction = req[disk::kSptdDataIn];
    const uint8_t senseLength = req[disk::kSptdSenseInfoLength];
    const uint32_t senseOffset = Get32(req, disk::kSptdSenseInfoOffset);
    const uint32_t transfer = Get32(req, disk::kSptdDataTransferLength);
    const uint64_t dataAddress = Get64(req, disk::kSptdDataBuffer);
    if (Get16(req, disk::kSptdLength) != disk::kSptdSize || cdbLength == 0 || cdbLength > disk::kSptdCdbMax ||
        direction > disk::kDataUnspecified) {
        *err = kErrInvalidParameter;
        return false;
    }
    // Sense comes back in the output buffer, behind the request.
    if (senseLength != 0 &&
        (senseOffset < disk::kSptdSize || !Inside(senseOffset, senseLength, 0, outLen))) {
        *err = kErrInvalidParameter;
        return false;
    }
    // The data must lie in the output buffer, clear of the request and of the
    // sense area: anywhere else, this disk would write memory nobody handed it.
    const uintptr_t outBase = reinterpret_cast<uintptr_t>(out);
    if (transfer != 0) {
        if (dataAddress == 0 || !Inside(static_cast<uintptr_t>(dataAddress), transfer, outBase, outLen)) {
            *err = kErrNoAccess;
            return false;
        }
        const uint64_t dataOffset = dataAddress - outBase;
        if (Overlap(dataOffset, transfer, 0, disk::kSptdSize) ||
            Overlap(dataOffset, transfer, senseOffset, senseLength)) {
            *err = kErrInvalidParameter;
            return false;
        }
    }
    std::optional<ResolvedDisk> r = ResolveDisk(h.index);
    if (!r) {
        *err = kErrFileNotFound;
        return false;
    }
    const std::span<const uint8_t> cdb(req.data() + disk::kSptdCdb, cdbLength);
    uint8_t* data = transfer ? reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(dataAddress)) : nullptr;
    const std::span<const uint8_t> dataOut =
        direction == disk::kDataOut && data ? std::span<const uint8_t>(data, transfer) : std::span<const uint8_t>{};

    scsi::Answer a;
    const bool identifierInquiry = cdb[0] == kInquiry && cdb.size() >= 3 && (cdb[1] & 1) && cdb[2] == kVpdIdentification;
    if (identifierInquiry && r->disk.identifierCheckCondition) {
        a = scsi::Answer::Check(0x04, 0x44);  // hardware error, internal target failure
    } else if (r->ctrl) {
        std::lock_guard lock(r->ctrl->mu_);
        std::optional<scsi::Target> t = TargetOf(r->disk, &r->ctrl->fw_);
        if (!t) {
            *err = kErrFileNotFound;
            return false;
        }
        a = scsi::Execute(*t, 0, cdb, dataOut, r->ctrl->fw_);
        r->ctrl->fw_.Settle();  // an enclosure's control page may have changed the model
    } else {
        std::optional<scsi::Target> t = TargetOf(r->disk, nullptr);
        static FirmwareState unused;  // a standalone target has no firmware-served commands
        a = scsi::Execute(*t, 0, cdb, dataOut, unused);
    }

    // The request comes back in the output buffer (it may be the input).
    auto* o = static_cast<uint8_t*>(out);
    std::memmove(o, req.data(), req.size());
    std::span<uint8_t> ov(o, disk::kSptdSize);
    Put8(ov, disk::kSptdScsiStatus, a.status);
    uint32_t moved = 0;
    uint8_t senseWritten = 0;
    if (a.status == scsi::kCheckCondition) {
        const std::vector<uint8_t> sense = scsi::FixedSense(a.key, a.asc, a.ascq);
        senseWritten = static_cast<uint8_t>(std::min<size_t>(sense.size(), senseLength));
        if (senseWritten) std::memcpy(o + senseOffset, sense.data(), senseWritten);
    } else if (direction == disk::kDataIn && data) {
        size_t n = std::min<size_t>(a.data.size(), scsi::AllocationLength(cdb));
        n = std::min<size_t>(n, transfer);
        if (n) std::memcpy(data, a.data.data(), n);
        moved = static_cast<uint32_t>(n);
    } else if (direction == disk::kDataOut) {
        moved = transfer;
    }
    Put32(ov, disk::kSptdDataTransferLength, moved);
    Put8(ov, disk::kSptdSenseInfoLength, senseWritten);
    if (bytesReturned)
        *bytesReturned = senseWritten ? senseOffset + senseWritten : static_cast<uint32_t>(disk::kSptdSize);
    return true;
}

// ---- Reads --------------------------------------------------------------------------------

bool System::DiskRead(void* hv, const Handle& h, std::optional<uint64_t> offset, void* buf, uint32_t len,
                      uint32_t* bytesRead, uint32_t* err) {
    if (!h.read) {
        *err = kErrAccessDenied;
        return false;
    }
    uint64_t at = 0;
    if (offset) {
        at = *offset;
    } else {
        std::lock_guard lock(disksMu_);
        auto it = diskPositions_.find(hv);
        at = it == diskPositions_.end() ? 0 : it->second;
    }
    std::optional<ResolvedDisk> r = ResolveDisk(h.index);
    if (!r) {
        *err = kErrFileNotFound;
        return false;
    }
    const HostDisk& d = r->disk;
    if (len == 0) return true;
    if (!buf) {
        *err = kErrNoAccess;
        return false;
    }
    // Disks move whole sectors, starting on a sector.
    if (at % d.sectorSize != 0 || len % d.sectorSize != 0) {
        *err = kErrInvalidParameter;
        return false;
    }
    const uint64_t first = at / d.sectorSize;
    const uint64_t count = len / d.sectorSize;
    if (first >= d.sectors || count > d.sectors - first) {
        *err = kErrSectorNotFound;
        return false;
    }
    for (const auto& [bad, badCount] : d.unreadable)
        if (badCount != 0 && bad < first + count && (bad >= first || first - bad < badCount)) {
            *err = kErrCrc;
            return false;
        }
    std::span<uint8_t> out(static_cast<uint8_t*>(buf), len);
    if (!d.imageFile.empty()) {
        std::ifstream f(d.imageFile, std::ios::binary);
        if (!f.seekg(static_cast<std::streamoff>(at)) ||
            !f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()))) {
            *err = kErrCrc;  // the file shrank under the disk
            return false;
        }
    } else if (r->contents) {
        r->contents->Read(at, out);
    } else {
        std::memset(buf, 0, len);
    }
    {
        std::lock_guard lock(disksMu_);
        diskPositions_[hv] = at + len;
    }
    if (bytesRead) *bytesRead = len;
    return true;
}

}  // namespace qx::sim

// Host disk probes. Each probe opens the disk, asks once and closes it again:
// nothing is kept open between probes, and disk numbers are read afresh.
#include "host/os_disks.h"

#include <cstdio>
#include <cstring>

#include "common/buffer.h"
#include "common/bytes.h"
#include "diag/debug.h"
#include "host/vpd83.h"
#include "quorix/quorix_records.h"

namespace qx {

namespace dio = plat::disk;

namespace {

// Must stay within the 1..255 that QX_FireScsiInquiryByDevNum accepts; ProbeOsDisk sizes its page
// buffer by it as well.
constexpr uint32_t kProbeInquiryLen = 96;
constexpr uint8_t kPage83 = 0x83;
constexpr uint8_t kDesignatorNaa = 3;

// Closes a disk handle when it goes out of scope.
class DiskHandle {
public:
    // A failed open is not reported here: it shows as a null get(), which callers test before they
    // send a request. Sharing for read and write lets the open succeed while others hold the disk
    // open.
    DiskHandle(uint32_t diskNumber, uint32_t access) {
        char path[32];
        OsDiskPath(diskNumber, path, sizeof path);
        h_ = plat::DeviceOpen(path, access, plat::kFileShareRead | plat::kFileShareWrite);
    }
    // Two copies would close the same handle twice.
    DiskHandle(const DiskHandle&) = delete;
    DiskHandle& operator=(const DiskHandle&) = delete;
    ~DiskHandle() {
        if (h_ != nullptr) (void)plat::CloseHandle(h_);
    }
    plat::Handle get() const { return h_; }
    // Closes now; false when the close failed.
    bool Close() {
        // Passes the handle on untested, so call it once, after get() proved non-null. The handle
        // is forgotten even when the close failed, which keeps the destructor from closing it
        // again.
        const bool ok = plat::CloseHandle(h_);
        h_ = nullptr;
        return ok;
    }

private:
    plat::Handle h_ = nullptr;
};

}  // namespace

void OsDiskPath(uint32_t diskNumber, char* buf, size_t size) {
    // Disk 3 gives "\\.\PhysicalDrive3". The prefix is 17 characters and an int prints in at most
    // 11, so 29 bytes with the terminator fit the 32 that callers provide.
    std::snprintf(buf, size, "\\\\.\\PhysicalDrive%d", static_cast<int>(diskNumber));
}

uint32_t QX_GetDeviceSCSIAddress(uint32_t diskNumber, ScsiAddress* address, char name[QX_OS_DEV_NAME_LEN]) {
    static const char* const fn = "QX_GetDeviceSCSIAddress";
    *address = ScsiAddress{};
    DiskHandle disk(diskNumber, plat::kGenericRead);
    if (disk.get() == nullptr) return QX_ERR_OS_IOCTL_FAILED;
    uint8_t rec[dio::kAddressSize] = {};
    // The record states its own size in its length field, and the same buffer then receives the
    // answer.
    PutU32(rec + dio::kAddressLength, dio::kAddressSize);
    uint32_t returned = 0;
    const bool ok = plat::DeviceIoControl(disk.get(), dio::kIoctlScsiGetAddress, rec, dio::kAddressSize, rec, dio::kAddressSize,
                                          &returned);
    uint32_t rv = 0;
    if (ok) {
        address->port = rec[dio::kAddressPort];
        address->path = rec[dio::kAddressPath];
        address->target = rec[dio::kAddressTarget];
        address->lun = rec[dio::kAddressLun];
        DebugLog(INFO,
                 "%s: IOCTL_SCSI_GET_ADDRESS drivenum 0x%x succeeded. ch 0x%x, tg 0x%x, ln 0x%x, portnum 0x%x", fn,
                 diskNumber, address->path, address->target, address->lun, address->port);
    } else {
        DebugLog(ERR, "%s: IOCTL_SCSI_GET_ADDRESS drivenum 0x%x failed!! retVal 0x%x", fn, diskNumber, 0u);
        rv = QX_ERR_OS_IOCTL_FAILED;
    }
    // Closed by hand so that a failure can be logged. It does not change rv: an address already
    // read still counts.
    if (!disk.Close())
        DebugLog(ERR, "%s: CloseHandle failed IOCTL_SCSI_GET_ADDRESS drivenum 0x%x failed!! retVal 0x%x", fn,
                 diskNumber, plat::LastError());
    std::memset(name, 0, QX_OS_DEV_NAME_LEN);
    std::snprintf(name, QX_OS_DEV_NAME_LEN, "%s %d", "Disk", static_cast<int>(diskNumber));
    return rv;
}

uint32_t QX_FireScsiInquiryByDevNum(uint32_t diskNumber, uint8_t page, uint32_t length, uint8_t* out) {
    static const char* const fn = "QX_FireScsiInquiryByDevNum";
    // The six-byte CDB carries the allocation length in one byte.
    if (out == nullptr || length == 0 || length > 255) return QX_ERR_INVALID_PARAM;
    DiskHandle disk(diskNumber, plat::kGenericRead | plat::kGenericWrite);
    if (disk.get() == nullptr) return QX_ERR_OS_IOCTL_FAILED;
    Buffer req(kSptdDataAt + length);
    if (!req) {
        DebugLog(ERR, "%s: [sptd] Memory alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    uint8_t* r = req.bytes();
    PutU16(r + dio::kSptdLength, dio::kSptdSize);
    r[dio::kSptdCdbLength] = 6;
    r[dio::kSptdSenseInfoLength] = kSptdSenseLen;
    r[dio::kSptdDataIn] = dio::kDataIn;
    PutU32(r + dio::kSptdDataTransferLength, length);
    PutU32(r + dio::kSptdTimeOutValue, kSptdTimeoutS);
    void* data = r + kSptdDataAt;
    std::memcpy(r + dio::kSptdDataBuffer, &data, sizeof data);
    PutU32(r + dio::kSptdSenseInfoOffset, kSptdSenseAt);
    uint8_t* cdb = r + dio::kSptdCdb;
    cdb[0] = 0x12;
    cdb[1] = page != 0 ? 1 : 0;
    cdb[2] = page;
    cdb[4] = static_cast<uint8_t>(length);
    uint32_t returned = 0;
    const bool ok = plat::DeviceIoControl(disk.get(), dio::kIoctlScsiPassThroughDirect, r, dio::kSptdSize, r,
                                          kSptdDataAt + length, &returned);
    uint32_t rv = 0;
    if (!ok) {
        DebugLog(ERR, "%s: IOCTL_SCSI_PASS_THROUGH failed!! osDriveNum 0x%x, GetLastError 0x%x", fn, diskNumber,
                 plat::LastError());
        rv = QX_ERR_OS_IOCTL_FAILED;
    } else if (r[dio::kSptdScsiStatus] != 0) {
        // CHECK CONDITION or worse: the data area holds no answer.
        DebugLog(ERR, "%s: INQUIRY osDriveNum 0x%x, scsiStatus 0x%x", fn, diskNumber, r[dio::kSptdScsiStatus]);
        rv = QX_ERR_OS_IOCTL_FAILED;
    } else {
        std::memcpy(out, data, length);
    }
    if (!disk.Close())
        DebugLog(ERR, "%s: CloseHandle failed!! osDriveNum 0x%x, GetLastError 0x%x", fn, diskNumber,
                 plat::LastError());
    return rv;
}

uint32_t ProbeOsDisk(uint32_t diskNumber, bool naaOnly, OsDisk* disk) {
    *disk = OsDisk{};
    // The address comes first because it needs read access only; a disk that fails here is never
    // sent the inquiry.
    uint32_t rv = QX_GetDeviceSCSIAddress(diskNumber, &disk->address, disk->name);
    if (rv != 0) return rv;
    uint8_t page[kProbeInquiryLen] = {};
    rv = QX_FireScsiInquiryByDevNum(diskNumber, kPage83, sizeof page, page);
    if (rv != 0) return rv;
    // Byte 1 of a vital product data page repeats its page code, so an answer of another kind is
    // caught here.
    if (page[1] != kPage83) return QX_ERR_OS_IOCTL_FAILED;
    // The first designator starts behind the 4-byte page header, and the low four bits of its
    // second byte are the type: 0x03 and 0x93 pass, 0x01 does not.
    if (naaOnly && (page[5] & 0x0F) != kDesignatorNaa) return QX_ERR_OS_IOCTL_FAILED;
    std::memcpy(disk->vpd83, page, Vpd83CompareLength(page));
    return 0;
}

bool ReadDiskAt(plat::Handle disk, uint64_t offset, void* buf, uint32_t len) {
    uint32_t got = 0;
    // A read that succeeds with fewer bytes counts as failed, so after true the whole buffer is
    // filled.
    return plat::DeviceReadAt(disk, offset, buf, len, &got) && got == len;
}

}  // namespace qx

// Partition discovery. Block 0 and the GPT are hostile input: every field is
// read through ByteView, every size saturates instead of wrapping, and the
// record never receives more entries than the caller's buffer holds.
#include "host/partitions.h"

#include <cstdio>
#include <cstring>

#include "common/buffer.h"
#include "common/bytes.h"
#include "config/arrays.h"
#include "diag/debug.h"
#include "host/os_disks.h"
#include "quorix/quorix_records.h"
#include "transport/dcmd.h"

namespace qx {


namespace {

// The four 16-byte entries fill bytes 446 to 509, so the signature follows directly at 446 + 4 x
// 16 = 510. The status, type and sector offsets count from the start of an entry.
constexpr uint32_t kMbrEntries = 446;
constexpr uint32_t kMbrEntrySize = 16;
constexpr uint32_t kMbrEntryStatus = 0, kMbrEntryType = 4, kMbrEntrySectors = 12;
constexpr uint32_t kMbrSignatureAt = 510;
constexpr uint16_t kMbrSignature = 0xAA55;
constexpr uint8_t kMbrActive = 0x80;

// The header offsets are bytes from the start of block 1: an 8-byte entry array LBA at 72, then
// two 4-byte fields at 80 and 84. The start and end offsets are relative to one entry, and both
// hold 64-bit LBAs.
constexpr uint32_t kGptOffEntryLba = 72, kGptOffEntryCount = 80, kGptOffEntrySize = 84;
constexpr uint32_t kGptEntryOffStart = 32, kGptEntryOffEnd = 40;
// Eight characters with no terminating zero, so this must be compared with memcmp over its size
// and never as a C string.
constexpr char kGptSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
// Type GUIDs in on-disk byte order.
constexpr uint8_t kEfiSystemGuid[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                        0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
// Entries of this type are skipped by the GPT walk and never reach the record.
constexpr uint8_t kMsReservedGuid[16] = {0x16, 0xE3, 0xC9, 0xE3, 0x5C, 0x0B, 0xB8, 0x4D,
                                         0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE};
constexpr uint32_t kPathBufferLen = 80;

// floor(blocks x blockSize / 2^20), exact and without overflow for any
// block size below 2^32.
uint64_t MiB(uint64_t blocks, uint32_t blockSize) {
    // Each full group of 2^20 blocks is exactly blockSize MiB, so only the remainder needs the
    // multiply before the shift. With 3,000,000 blocks of 512 bytes, 2 x 512 = 1024 plus (902,848
    // x 512) >> 20 = 440 gives 1464.
    return (blocks >> 20) * blockSize + (((blocks & 0xFFFFFu) * blockSize) >> 20);
}

// Entries lie packed behind the QX_MIN_PART_SIZE header. Nothing is checked here: the caller must
// keep i below PartitionCapacity.
QX_PARTITION_ENTRY* Slot(void* buffer, uint32_t i) {
    return reinterpret_cast<QX_PARTITION_ENTRY*>(static_cast<uint8_t*>(buffer) + QX_MIN_PART_SIZE +
                                                 static_cast<size_t>(QX_PARTITION_ENTRY_SIZE) * i);
}

// Style goes at byte 0 and the count at byte 4, so the buffer must hold at least eight bytes.
void WriteHeader(void* buffer, uint32_t style, uint32_t count) {
    auto* h = static_cast<uint8_t*>(buffer);
    PutU32(h, style);
    PutU32(h + 4, count);
}

bool ReadBlock(BlockReader& disk, uint64_t offset, void* buf, uint32_t len) {
    if (disk.ReadAt(offset, buf, len)) return true;
    DebugLog(ERR, "%s: Failed to read from device", "QX_ReadBlock");
    return false;
}

// All 16 bytes are tested, which is what separates an unused slot from a type that merely starts
// with zeros.
bool ZeroGuid(const uint8_t* g) {
    for (int i = 0; i < 16; ++i)
        if (g[i] != 0) return false;
    return true;
}

// An entry size of 128 x 2^n bytes that fits a block.
bool ValidEntrySize(uint32_t size, uint32_t blockSize) {
    // The last test here leaves multiples of 128, and the next step keeps those whose multiple is
    // a power of two. 256 gives k = 2 and passes; 384 gives k = 3, and 3 & 2 is not zero. As block
    // sizes are powers of two as well, an accepted size divides the block evenly and no entry
    // straddles two blocks.
    if (size < kGptMinEntrySize || size > blockSize || size % kGptMinEntrySize != 0) return false;
    const uint32_t k = size / kGptMinEntrySize;
    return (k & (k - 1)) == 0;
}

// Borrows the handle for the length of a parse. It has no destructor that closes it, so whoever
// opened the disk must keep it open while the reader is in use and close it afterwards.
class DiskReader final : public BlockReader {
public:
    explicit DiskReader(plat::Handle h) : h_(h) {}
    bool ReadAt(uint64_t offset, void* buf, uint32_t len) override { return ReadDiskAt(h_, offset, buf, len); }

private:
    plat::Handle h_;
};

}  // namespace

bool ValidBlockSize(uint32_t blockSize) {
    // Clearing the lowest set bit leaves zero only for a power of two: 4096 & 4095 is 0, but 520 &
    // 519 is 512, so 520 is refused. Zero already fails the lower bound.
    return blockSize >= kMinBlockSize && blockSize <= kMaxBlockSize && (blockSize & (blockSize - 1)) == 0;
}

uint32_t PartitionCapacity(uint32_t dataSize) {
    // The size is compared first because the subtraction is unsigned and would wrap to a huge
    // capacity for a buffer shorter than the header. The division drops a partial entry at the
    // end.
    return dataSize < QX_MIN_PART_SIZE ? 0 : (dataSize - QX_MIN_PART_SIZE) / QX_PARTITION_ENTRY_SIZE;
}

uint32_t QX_ProcessMBRPartition(const uint8_t* mbr, void* buffer, uint32_t dataSize, uint32_t blockSize) {
    static const char* const fn = "QX_ProcessMBRPartition";
    if (mbr == nullptr || buffer == nullptr) return QX_ERR_NULL_DATA_PTR;
    // The caller must supply kMbrSize readable bytes; the view is built on that length and not on
    // a size passed in.
    const ByteView b(mbr, kMbrSize);
    const uint16_t sig = b.u16(kMbrSignatureAt);
    if (sig != kMbrSignature) {
        DebugLog(INFO, "%s: Unknown partition signature 0x%x", fn, sig);
        return 0;
    }
    uint32_t used = 0;
    // This count is for the log alone. An entry counts as used when its sector count is not zero,
    // the same test the copying loop applies.
    for (uint32_t i = 0; i < 4; ++i) used += b.u32(kMbrEntries + kMbrEntrySize * i + kMbrEntrySectors) != 0 ? 1 : 0;
    DebugLog(INFO, "%s: numPartitions 0x%x", fn, used);
    const uint32_t capacity = PartitionCapacity(dataSize);
    uint32_t written = 0;
    // Empty entries are skipped without using up a slot, so the record is dense: if only table
    // entries 0 and 2 are used, they land in slots 0 and 1. The original table index is not kept.
    for (uint32_t i = 0; i < 4 && written < capacity; ++i) {
        const size_t e = kMbrEntries + kMbrEntrySize * i;
        const uint32_t sectors = b.u32(e + kMbrEntrySectors);
        if (sectors == 0) continue;
        QX_PARTITION_ENTRY* out = Slot(buffer, written++);
        std::memset(out, 0, sizeof *out);
        out->bootOrSystem = b.u8(e + kMbrEntryStatus) == kMbrActive ? 1 : 0;
        out->partitionType = b.u8(e + kMbrEntryType);
        out->numBlocks = sectors;
        out->sizeMiB = MiB(sectors, blockSize);
    }
    // The count is what the record holds: a small buffer never announces
    // entries it could not take.
    WriteHeader(buffer, QX_PART_STYLE_MBR, written);
    return 0;
}

uint32_t QX_ProcessGPTPartition(BlockReader& disk, void* buffer, uint32_t dataSize, const char* pathText,
                                uint32_t blockSize) {
    static const char* const fn = "QX_ProcessGPTPartition";
    if (dataSize < QX_MIN_PART_SIZE) {
        DebugLog(ERR, "%s: dataLen 0x%x < QX_MIN_PART_SIZE (VXQX #407)", fn, dataSize);
        return QX_ERR_INCORRECT_DATA_SIZE;
    }
    if (!ValidBlockSize(blockSize)) {
        DebugLog(ERR, "%s: userDataBlockSize 0x%x too small for GPT header (VXQX #407)", fn, blockSize);
        return QX_ERR_INCORRECT_DATA_SIZE;
    }
    Buffer block(blockSize);
    if (!block) {
        DebugLog(ERR, "%s: [block] Memory alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    uint32_t capacity = PartitionCapacity(dataSize);
    if (capacity > QX_PARTITION_GPT_MAX) capacity = QX_PARTITION_GPT_MAX;

    if (!ReadBlock(disk, blockSize, block.get(), blockSize)) {
        DebugLog(ERR, "%s: Failed to read GPT Header", fn);
        WriteHeader(buffer, QX_PART_STYLE_GPT, 0);
        return QX_ERR_DEVICE_READ_FAILED;
    }
    const ByteView h = block.View();
    if (std::memcmp(block.bytes(), kGptSignature, sizeof kGptSignature) != 0) {
        DebugLog(ERR, "%s: Invalid GPT, Partition table header signature is wrong", fn);
        return QX_ERR_DEVICE_READ_FAILED;
    }
    const uint64_t arrayLba = h.u64(kGptOffEntryLba);
    uint32_t entries = h.u32(kGptOffEntryCount);
    const uint32_t entrySize = h.u32(kGptOffEntrySize);
    if (!ValidEntrySize(entrySize, blockSize)) {
        DebugLog(ERR, "%s: invalid partEntrySize 0x%x (min %u, block 0x%x) (VXQX #408/#75)", fn, entrySize,
                 kGptMinEntrySize, blockSize);
        return QX_ERR_DEVICE_READ_FAILED;
    }
    if (entries > kGptMaxEntries) {
        DebugLog(WARN, "%s: header announces 0x%x entries; reading the first 0x%x", fn, entries, kGptMaxEntries);
        entries = kGptMaxEntries;
    }
    if (entries == 0) {
        WriteHeader(buffer, QX_PART_STYLE_GPT, 0);
        return 0;
    }
    const uint32_t perBlock = blockSize / entrySize;
    const uint32_t blocks = (entries + perBlock - 1) / perBlock;
    if (arrayLba > UINT64_MAX / blockSize - blocks) {
        DebugLog(ERR, "%s: entry array at an impossible block (VXQX #408/#75)", fn);
        WriteHeader(buffer, QX_PART_STYLE_GPT, 0);
        return QX_ERR_DEVICE_READ_FAILED;
    }

    uint32_t count = 0;
    uint32_t rv = 0;
    // Entries past the 128th slot of the table are read too: a partition in a
    // later slot is still data on the disk. The record holds at most 128.
    for (uint32_t bi = 0; bi < blocks && count < capacity; ++bi) {
        std::memset(block.get(), 0, blockSize);
        if (!disk.ReadAt((arrayLba + bi) * blockSize, block.get(), blockSize)) {
            DebugLog(INFO, "%s: Failed to read GPT Entry... block read #0x%x", fn, bi);
            rv = QX_ERR_DEVICE_READ_FAILED;
            continue;
        }
        rv = 0;
        for (uint32_t k = 0; k < perBlock; ++k) {
            const uint64_t index = static_cast<uint64_t>(bi) * perBlock + k;
            if (index >= entries) break;
            const ByteView e = block.View().sub(static_cast<size_t>(k) * entrySize, entrySize);
            uint8_t type[16];
            (void)e.copy(0, type, sizeof type);
            // Empty only when the whole type GUID is zero: real types may
            // begin with a zero byte.
            if (ZeroGuid(type) || std::memcmp(type, kMsReservedGuid, sizeof type) == 0) continue;
            const uint64_t start = e.u64(kGptEntryOffStart), end = e.u64(kGptEntryOffEnd);
            if (end < start) {
                DebugLog(WARN, "%s: skipping GPT entry with EndingLBA < startingLBA (VXQX #409)", fn);
                continue;
            }
            if (count >= capacity) continue;
            QX_PARTITION_ENTRY* out = Slot(buffer, count++);
            std::memset(out, 0, sizeof *out);
            out->bootOrSystem = std::memcmp(type, kEfiSystemGuid, sizeof type) == 0 ? 1 : 0;
            out->partitionType = QX_PART_TYPE_GPT;
            out->numBlocks = end - start == UINT64_MAX ? UINT64_MAX : end - start + 1;
            out->sizeMiB = MiB(out->numBlocks, blockSize);
            std::memcpy(out->typeGuid, type, sizeof type);
            std::memcpy(out->devicePath, pathText, strnlen(pathText, QX_PART_PATH_LEN));
        }
    }
    WriteHeader(buffer, QX_PART_STYLE_GPT, count);
    return rv;
}

uint32_t ParsePartitions(BlockReader& disk, void* buffer, uint32_t dataSize, const char* pathText,
                         uint32_t blockSize) {
    static const char* const fn = "QX_GetPartitionInfoFunc";
    Buffer block(blockSize);
    if (!block) {
        DebugLog(ERR, "%s: [tempMBR] Memory alloc failed", fn);
        return QX_ERR_MEMORY_ALLOC_FAILED;
    }
    if (!ReadBlock(disk, 0, block.get(), blockSize)) return QX_ERR_DEVICE_READ_FAILED;
    uint8_t mbr[kMbrSize];
    std::memcpy(mbr, block.get(), sizeof mbr);
    DebugHexDump(DUMP, "MBR Block Dump", mbr, sizeof mbr);
    const ByteView b(mbr, sizeof mbr);
    const uint16_t sig = b.u16(kMbrSignatureAt);
    if (sig != kMbrSignature) {
        DebugLog(INFO, "%s: Unknown Partition: signature 0x%x", fn, sig);
        WriteHeader(buffer, QX_PART_STYLE_NONE, 0);
        return 0;
    }
    if (b.u8(kMbrEntries + kMbrEntryType) == QX_PART_TYPE_GPT)
        return QX_ProcessGPTPartition(disk, buffer, dataSize, pathText, blockSize);
    return QX_ProcessMBRPartition(mbr, buffer, dataSize, blockSize);
}

uint32_t QX_GetPartitionInfoFunc(uint32_t ctrlId, uint32_t diskNumber, void* buffer, uint32_t dataSize,
                                 uint32_t blockSize) {
    static const char* const fn = "QX_GetPartitionInfoFunc";
    (void)ctrlId;
    // Block 0 must hold a whole MBR, and the GPT walk whole entries.
    if (!ValidBlockSize(blockSize)) {
        DebugLog(ERR, "%s: userDataBlockSize 0x%x is not a power of two from 512 to 32768", fn, blockSize);
        return QX_ERR_INCORRECT_DATA_SIZE;
    }
    char path[kPathBufferLen] = {};
    OsDiskPath(diskNumber, path, sizeof path);
    plat::Handle h =
        plat::DeviceOpen(path, plat::kGenericRead | plat::kGenericWrite, plat::kFileShareRead | plat::kFileShareWrite);
    if (h == nullptr) {
        DebugLog(ERR, "%s: CreateFile failed on OSDrive #%d, GetLastError 0x%x", fn, static_cast<int>(diskNumber),
                 plat::LastError());
        return QX_ERR_DEVICE_READ_FAILED;
    }
    DiskReader reader(h);
    const uint32_t rv = ParsePartitions(reader, buffer, dataSize, path, blockSize);
    // A failed close is logged only; the result of the parse is still returned.
    if (!plat::CloseHandle(h)) DebugLog(ERR, "%s: CloseHandle failed!! GetLastError 0x%x", fn, plat::LastError());
    DebugLog(LEVEL1, "%s: Exit. rval 0x%x", fn, rv);
    return rv;
}

uint32_t QX_GetPartitionInfo(QX_CMD_PACKET* p) {
    static const char* const fn = "QX_GetPartitionInfo";
    if (p->pData == nullptr) return QX_ERR_NULL_DATA_PTR;
    if (p->dataSize < QX_MIN_PART_SIZE) return QX_ERR_INCORRECT_DATA_SIZE;
    const uint8_t diskNumber = p->cmdParam.u8[0];
    const uint8_t targetId = p->cmdParam.u8[1];
    bool sscd = false;
    const uint32_t sv = IsLdSscd(targetId, p->ctrlId, &sscd);
    // Only the configuration can clear the volume of being a cache volume:
    // when it cannot be read, the command fails with that status. The
    // dispatcher does not check the controller of a system command, so this
    // first query also names an unknown one, before the buffer is touched.
    if (sv != 0) {
        DebugLog(ERR, "%s: IsLdSscd failed rval = 0x%x", fn, sv);
        return sv;
    }
    if (sscd) {
        DebugLog(ERR, "%s: This LD is a SSCD", fn);
        return QX_ERR_LD_IS_SSCD;
    }
    std::memset(p->pData, 0, p->dataSize);

    uint8_t progress[QX_LD_PRG_SIZE] = {};
    QX_DCMD_REQUEST d = MakeDcmd(QX_OP_LD_PROGRESS, QX_DCMD_DIR_FROM_CTRL, sizeof progress, progress);
    d.mbox[0] = targetId;
    const uint32_t pv = SendDCMD(p->ctrlId, &d);
    if (pv == QX_ERR_MEMORY_ALLOC_FAILED) return pv;
    if (pv == 0 && (progress[QX_LD_PRG_OFF_FLAGS] & (1u << QX_LD_PRG_FLAGS_INIT_BIT)) != 0) {
        DebugLog(INFO, "%s: Init is in progress, returning success with zero partitions!", fn);
        return 0;
    }
    uint16_t blockSize = 0;
    uint32_t rv = GetUserDataBlockSizeOfPDinLD(p->ctrlId, targetId, &blockSize);
    if (rv != 0) {
        DebugLog(ERR, "%s: GetUserDataBlockSizeOfPDinLD failed rval = 0x%x", fn, rv);
        return rv;
    }
    rv = QX_GetPartitionInfoFunc(p->ctrlId, diskNumber, p->pData, p->dataSize, blockSize);
    if (rv != 0) DebugLog(ERR, "%s: QX_GetPartitionInfoFunc failed rval = 0x%x", fn, rv);
    return rv;
}

}  // namespace qx

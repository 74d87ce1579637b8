// Partition discovery (system command 8): the master boot record of a
// volume's host disk or, behind a protective MBR, its GUID partition table.
// Only the primary GPT is read; its backup at the end of the disk is not
// consulted. The parsers work over a block reader, so that they can be run
// on byte images as well as on a disk opened through the platform seam.
#pragma once

#include <cstdint>

#include "quorix/quorix.h"
#include "quorix/quorix_records.h"

namespace qx {

inline constexpr uint32_t kMbrSize = 512;
inline constexpr uint32_t kMinBlockSize = 512;
inline constexpr uint32_t kMaxBlockSize = 32768;
inline constexpr uint32_t kGptMinEntrySize = 128;
// Far above any table a partitioning tool writes; bounds the walk over a
// hostile entry count.
inline constexpr uint32_t kGptMaxEntries = 16384;

// Reads whole blocks at a byte position; false when the read failed.
class BlockReader {
public:
    virtual ~BlockReader() = default;
    virtual bool ReadAt(uint64_t offset, void* buf, uint32_t len) = 0;
};

// Block sizes a disk can have: a power of two from 512 to 32768.
bool ValidBlockSize(uint32_t blockSize);

// Record capacity of a dataSize: entries that fit behind the header.
uint32_t PartitionCapacity(uint32_t dataSize);

// `mbr` holds the first 512 bytes of block 0. The count is the entries written.
uint32_t QX_ProcessMBRPartition(const uint8_t* mbr, void* buffer, uint32_t dataSize, uint32_t blockSize);
// Reads the primary GPT header from block 1 and the entry array where the
// header places it.
uint32_t QX_ProcessGPTPartition(BlockReader& disk, void* buffer, uint32_t dataSize, const char* pathText,
                                uint32_t blockSize);
// Block 0 and whatever follows, from an open reader; `pathText` is the
// disk's device path as entries report it.
uint32_t ParsePartitions(BlockReader& disk, void* buffer, uint32_t dataSize, const char* pathText,
                         uint32_t blockSize);

// Opens host disk N and parses it.
uint32_t QX_GetPartitionInfoFunc(uint32_t ctrlId, uint32_t diskNumber, void* buffer, uint32_t dataSize,
                                 uint32_t blockSize);
uint32_t QX_GetPartitionInfo(QX_CMD_PACKET* p);   // system command 8

}  // namespace qx

#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/chunk_index.h"
#include "platform/file_manager.h"

// The central directory of a ZIP archive as an unpacking reads it: one record per entry, with
// the Zip64 fields and the chunk index applied and the name decoded.
namespace tarsek::archive {

inline constexpr uint32_t kLocalHeader = 0x04034b50;
inline constexpr size_t kLocalHeaderSize = 30;
// The largest chunk a helper inflates; an index of larger chunks is passed over.
inline constexpr uint32_t kLargestIndexedChunk = 1u << 20;

inline uint16_t le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(le16(p)) | (static_cast<uint32_t>(le16(p + 2)) << 16);
}
inline uint64_t le64(const unsigned char* p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

// Reads exactly `length` bytes at `offset`.
bool readAt(platform::FileHandle& handle, uint64_t offset, void* out, size_t length);

struct Entry {
  std::string name;  // decoded; empty when the entry is to be ignored
  uint64_t recordOffset = 0;
  uint16_t versionMadeBy = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t externalAttributes = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localOffset = 0;
  // The length and CRC-32 of the name's bytes as its record stores them, which its local
  // header must store too.
  uint16_t storedNameLength = 0;
  uint32_t storedNameCrc = 0;
  // Set when its local header stores another name: one of the two copies was damaged.
  bool localNameDiffers = false;
  // Where its data starts in the file, once its local header has been read and its bytes
  // found to lie apart from every other entry's; 0 until then (a local header comes first).
  uint64_t dataOffset = 0;
  // Where its chunks end, when its record says so (few entries have an index).
  std::unique_ptr<const ChunkIndex> chunks;

  bool isSymbolicLink() const {
    return (versionMadeBy >> 8) == 3 && ((externalAttributes >> 16) & S_IFMT) == S_IFLNK;
  }
};

struct Directory {
  std::vector<Entry> entries;
  // Bytes in front of the archive proper (a self-extractor's stub): every offset is shifted.
  uint64_t before = 0;
  // Where the central directory starts in the file.
  uint64_t start = 0;
  // Set when the records end before the count the end record gives.
  bool breaksOff = false;
};

// What the entries of `directory` declare they hold, together. Saturates: a crafted directory
// may declare more than 64 bits hold.
uint64_t declaredTotal(const Directory& directory);

// The central directory; nothing when the archive has no end record or its figures do not
// fit the file.
std::optional<Directory> readDirectory(platform::FileHandle& archive);

}  // namespace tarsek::archive

#include "archive/central_directory.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "archive/entry_names.h"

namespace tarsek::archive {

namespace {

constexpr uint32_t kCentralRecord = 0x02014b50;
constexpr uint32_t kEndRecord = 0x06054b50;
constexpr uint32_t kZip64EndRecord = 0x06064b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kCentralRecordSize = 46;

const unsigned char* bytesOf(const std::string& s, size_t at) {
  return reinterpret_cast<const unsigned char*>(s.data()) + at;
}

// The data of the first extra field with this ID, if there is one.
std::optional<std::string_view> extraField(std::string_view extra, uint16_t wanted) {
  size_t at = 0;
  while (at + 4 <= extra.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(extra.data()) + at;
    const uint16_t id = le16(p);
    const uint16_t size = le16(p + 2);
    if (at + 4 + size > extra.size()) {
      return std::nullopt;
    }
    if (id == wanted) {
      return extra.substr(at + 4, size);
    }
    at += 4 + size;
  }
  return std::nullopt;
}

// Fills the 64-bit fields that a record marks with all ones from its Zip64 extra field.
void applyZip64(std::string_view extra, Entry& entry, bool wideUncompressed, bool wideCompressed,
                bool wideOffset) {
  const auto field = extraField(extra, 0x0001);
  if (!field) {
    return;
  }
  const auto* at = reinterpret_cast<const unsigned char*>(field->data());
  const unsigned char* end = at + field->size();
  const auto take = [&](bool wide, uint64_t& value) {
    if (wide && at + 8 <= end) {
      value = le64(at);
      at += 8;
    }
  };
  take(wideUncompressed, entry.uncompressedSize);
  take(wideCompressed, entry.compressedSize);
  take(wideOffset, entry.localOffset);
}

}  // namespace

bool readAt(platform::FileHandle& handle, uint64_t offset, void* out, size_t length) {
  if (offset > static_cast<uint64_t>(INT64_MAX) || !handle.seek(static_cast<int64_t>(offset), 0)) {
    return false;
  }
  size_t done = 0;
  while (done < length) {
    const long got = handle.read(static_cast<char*>(out) + done, length - done);
    if (got <= 0) {
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

uint64_t declaredTotal(const Directory& directory) {
  uint64_t total = 0;
  for (const Entry& entry : directory.entries) {
    total =
        entry.uncompressedSize > UINT64_MAX - total ? UINT64_MAX : total + entry.uncompressedSize;
  }
  return total;
}

namespace {

// Where the central directory lies and how many records it holds, as the end record (or the
// Zip64 end record it points at) gives them.
struct EndFigures {
  uint64_t count = 0;
  uint64_t directorySize = 0;
  uint64_t directoryOffset = 0;
  // Where the end record that gave them starts: the central directory ends there.
  uint64_t base = 0;
};

// The figures of the last end record in the file's tail; nothing when there is none.
std::optional<EndFigures> readEndFigures(platform::FileHandle& archive) {
  if (!archive.seek(0, SEEK_END)) {
    return std::nullopt;
  }
  const int64_t fileSize = archive.tell();
  if (fileSize < static_cast<int64_t>(kEndRecordSize)) {
    return std::nullopt;
  }
  const auto size = static_cast<uint64_t>(fileSize);
  const uint64_t tailSize = std::min<uint64_t>(size, 0xFFFF + kEndRecordSize);
  std::string tail(tailSize, '\0');
  if (!readAt(archive, size - tailSize, tail.data(), tail.size())) {
    return std::nullopt;
  }
  std::optional<size_t> found;
  for (size_t at = tail.size() - kEndRecordSize + 1; at-- > 0;) {
    if (le32(bytesOf(tail, at)) == kEndRecord) {
      found = at;
      break;
    }
  }
  if (!found) {
    return std::nullopt;
  }
  const uint64_t endPosition = size - tailSize + *found;
  const unsigned char* end = bytesOf(tail, *found);
  uint64_t count = le16(end + 10);
  uint64_t directorySize = le32(end + 12);
  uint64_t directoryOffset = le32(end + 16);
  uint64_t base = endPosition;
  if (endPosition >= 20) {
    unsigned char locator[20];
    if (readAt(archive, endPosition - 20, locator, sizeof locator) &&
        le32(locator) == kZip64Locator) {
      const uint64_t zip64End = le64(locator + 8);
      unsigned char record[56];
      if (!readAt(archive, zip64End, record, sizeof record) || le32(record) != kZip64EndRecord) {
        return std::nullopt;
      }
      count = le64(record + 32);
      directorySize = le64(record + 40);
      directoryOffset = le64(record + 48);
      base = zip64End;
    }
  }
  return EndFigures{count, directorySize, directoryOffset, base};
}

// The entry that the central record at `r` describes, with its `name` and `extra` field.
Entry entryOf(const unsigned char* r, std::string_view name, std::string_view extra,
              uint64_t recordOffset) {
  Entry entry;
  entry.recordOffset = recordOffset;
  entry.versionMadeBy = le16(r + 4);
  entry.flags = le16(r + 8);
  entry.method = le16(r + 10);
  entry.crc = le32(r + 16);
  entry.compressedSize = le32(r + 20);
  entry.uncompressedSize = le32(r + 24);
  entry.externalAttributes = le32(r + 38);
  entry.localOffset = le32(r + 42);
  entry.storedNameLength = static_cast<uint16_t>(name.size());
  entry.storedNameCrc = libdeflate_crc32(0, name.data(), name.size());
  applyZip64(extra, entry, entry.uncompressedSize == 0xFFFFFFFF, entry.compressedSize == 0xFFFFFFFF,
             entry.localOffset == 0xFFFFFFFF);
  if (entry.method == Z_DEFLATED) {
    const auto field = extraField(extra, ChunkIndex::kExtraFieldId);
    auto index = field ? ChunkIndex::decode(*field, entry.uncompressedSize, entry.compressedSize)
                       : std::nullopt;
    if (index && index->chunkSize <= kLargestIndexedChunk) {
      entry.chunks = std::make_unique<const ChunkIndex>(std::move(*index));
    }
  }
  entry.name = decodeEntryName(name, entry.flags, (entry.versionMadeBy >> 8) == 3, extra);
  return entry;
}

}  // namespace

std::optional<Directory> readDirectory(platform::FileHandle& archive) {
  const auto figures = readEndFigures(archive);
  if (!figures) {
    return std::nullopt;
  }
  const auto [count, directorySize, directoryOffset, base] = *figures;
  if (directoryOffset > base || directorySize > base - directoryOffset) {
    return std::nullopt;
  }
  Directory directory;
  directory.before = base - directoryOffset - directorySize;
  directory.start = base - directorySize;
  std::string records(directorySize, '\0');
  if (!readAt(archive, directoryOffset + directory.before, records.data(), records.size())) {
    return std::nullopt;
  }
  // No more records than the directory's bytes hold, whatever the count says.
  directory.entries.reserve(
      static_cast<size_t>(std::min<uint64_t>(count, records.size() / kCentralRecordSize)));
  size_t at = 0;
  for (uint64_t n = 0; n < count; ++n) {
    if (at + kCentralRecordSize > records.size() || le32(bytesOf(records, at)) != kCentralRecord) {
      directory.breaksOff = true;
      break;
    }
    const unsigned char* r = bytesOf(records, at);
    const size_t nameLength = le16(r + 28);
    const size_t extraLength = le16(r + 30);
    const size_t commentLength = le16(r + 32);
    const size_t next = at + kCentralRecordSize + nameLength + extraLength + commentLength;
    if (next > records.size()) {
      directory.breaksOff = true;
      break;
    }
    const std::string_view name(records.data() + at + kCentralRecordSize, nameLength);
    const std::string_view extra(records.data() + at + kCentralRecordSize + nameLength,
                                 extraLength);
    directory.entries.push_back(entryOf(r, name, extra, directoryOffset + at));
    at = next;
  }
  return directory;
}

}  // namespace tarsek::archive

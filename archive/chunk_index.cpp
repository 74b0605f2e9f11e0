#include "archive/chunk_index.h"

namespace tarsek::archive {
namespace {

void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

std::string ChunkIndex::encode(size_t room) const {
  const size_t dataSize = 4 + 4 * compressedSizes.size();
  if (compressedSizes.size() < 2 || 4 + dataSize > room || dataSize > 0xFFFF) {
    return {};
  }
  std::string field;
  field.reserve(4 + dataSize);
  put16(field, kExtraFieldId);
  put16(field, static_cast<uint32_t>(dataSize));
  put32(field, chunkSize);
  for (const uint32_t size : compressedSizes) {
    put32(field, size);
  }
  return field;
}

std::optional<ChunkIndex> ChunkIndex::decode(std::string_view data, uint64_t uncompressedSize,
                                             uint64_t compressedSize) {
  if (data.size() < 12 || data.size() % 4 != 0) {
    return std::nullopt;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  ChunkIndex index;
  index.chunkSize = le32(p);
  const size_t count = data.size() / 4 - 1;
  // Every chunk but the last is whole, and the last is not empty.
  if (index.chunkSize == 0 || uncompressedSize <= (count - 1) * uint64_t{index.chunkSize} ||
      uncompressedSize > count * uint64_t{index.chunkSize}) {
    return std::nullopt;
  }
  uint64_t total = 0;
  index.compressedSizes.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t size = le32(p + 4 + 4 * i);
    if (size == 0) {
      return std::nullopt;
    }
    total += size;
    index.compressedSizes.push_back(size);
  }
  if (total != compressedSize) {
    return std::nullopt;
  }
  return index;
}

}  // namespace tarsek::archive

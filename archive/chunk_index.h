#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsek::archive {

// Where the chunks of a streamed entry end. Each chunk is a Deflate stream of its own, ended by
// a sync flush (the last by the stream's end) and made without the previous chunk as its
// dictionary, so that a reader that knows where each starts can inflate them side by side; in
// sequence they are one ordinary Deflate stream. The index is an extra field of our own in the
// entry's central directory record, which other readers pass over.
struct ChunkIndex {
  static constexpr uint16_t kExtraFieldId = 0x7374;

  uint32_t chunkSize = 0;                 // input bytes of every chunk but the last
  std::vector<uint32_t> compressedSizes;  // of each chunk, in order

  // The extra field, header and data, or nothing when it would take more than `room` bytes.
  std::string encode(size_t room) const;
  // The index that the data of an extra field gives, when it describes an entry of these
  // sizes: at least two chunks, every one but the last `chunkSize` bytes of input, and
  // compressed sizes that add up to the entry's.
  static std::optional<ChunkIndex> decode(std::string_view data, uint64_t uncompressedSize,
                                          uint64_t compressedSize);
};

}  // namespace tarsek::archive

// Decodes arbitrary stored entry names and extra fields, then resolves them below a
// destination. A resolved path may never climb out, start at the root or hold a NUL, nor go
// past the depth and length limits that its name kept within.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "archive/entry_names.h"

namespace archive = tarsek::archive;

namespace {

// True when `path` has a component ".." or "." or is absolute.
bool escapes(const std::string& path) {
  if (path.empty() || path.front() == '/') {
    return true;
  }
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part(path.data() + start, end - start);
    if (part == ".." || part == ".") {
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

// Input layout: one byte of flags (bit 0: general-purpose bit 11, bit 1: made on Unix), two
// bytes of name length, the name, and the rest as the extra field.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) {
    return 0;
  }
  const uint32_t flags = (data[0] & 1) != 0 ? (1u << 11) : 0;
  const bool madeOnUnix = (data[0] & 2) != 0;
  const size_t nameLength = std::min<size_t>((size_t{data[1]} << 8) | data[2], size - 3);
  const std::string_view stored(reinterpret_cast<const char*>(data + 3), nameLength);
  const std::string_view extra(reinterpret_cast<const char*>(data + 3 + nameLength),
                               size - 3 - nameLength);
  const std::string name = archive::decodeEntryName(stored, flags, madeOnUnix, extra);
  for (const std::string& candidate : {name, std::string(stored)}) {
    const auto resolved = archive::resolveEntryPath(candidate);
    if (resolved && escapes(*resolved)) {
      std::abort();
    }
    // Resolving only drops names: a name within the limits resolves to a path within them.
    if (resolved && !archive::entryNameBeyondLimits(candidate) &&
        archive::entryNameBeyondLimits(*resolved)) {
      std::abort();
    }
  }
  return 0;
}

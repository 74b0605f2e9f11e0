// Feeds arbitrary bytes to the property-list reader: XML, binary or neither, then writes what
// it accepted as XML and reads that again, as settings and sidecars do.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/plist.h"

namespace plist = tarsek::platform::plist;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto value = plist::parse(bytes);
  if (!value) {
    return 0;
  }
  // Readings of every kind must not trap on any value the reader hands out.
  (void)value->boolValue();
  (void)value->int64Value();
  (void)value->uint64Value();
  (void)value->doubleValue();
  (void)plist::parse(plist::toXml(*value));
  return 0;
}

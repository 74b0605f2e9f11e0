#include "archive/entry_names.h"

#include <zlib.h>

#include <vector>

#include "platform/text.h"

namespace tarsek::archive {
namespace {

constexpr char16_t kCodePage437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

void appendUtf8(std::string& out, char16_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

uint32_t read32(std::string_view bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  }
  return v;
}

std::optional<std::string> unicodePathField(std::string_view stored, std::string_view extra) {
  size_t at = 0;
  while (at + 4 <= extra.size()) {
    const unsigned tag =
        static_cast<unsigned char>(extra[at]) | (static_cast<unsigned char>(extra[at + 1]) << 8);
    const size_t size = static_cast<unsigned char>(extra[at + 2]) |
                        (static_cast<size_t>(static_cast<unsigned char>(extra[at + 3])) << 8);
    const size_t body = at + 4;
    if (body + size > extra.size()) {
      return std::nullopt;
    }
    if (tag == 0x7075 && size >= 5 && extra[body] == 1) {
      const uint32_t expected = read32(extra, body + 1);
      const auto actual = static_cast<uint32_t>(crc32(
          0, reinterpret_cast<const Bytef*>(stored.data()), static_cast<uInt>(stored.size())));
      if (expected == actual) {
        return std::string(extra.substr(body + 5, size - 5));
      }
    }
    at = body + size;
  }
  return std::nullopt;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    // The range of the first continuation byte, which rules out overlong forms, surrogates
    // and code points above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      extra = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    if (extra > 0 && i + extra >= text.size()) {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (k == 1 ? (byte < low || byte > high) : (byte & 0xC0) != 0x80) {
        return false;
      }
    }
    i += extra + 1;
  }
  return true;
}

std::string decodeEntryName(std::string_view stored, uint32_t flags, bool madeOnUnix,
                            std::string_view extraField) {
  if ((flags & (1u << 11)) != 0) {
    return std::string(stored);
  }
  if (auto unicode = unicodePathField(stored, extraField)) {
    return *unicode;
  }
  if (madeOnUnix) {
    return std::string(stored);
  }
  std::string out;
  out.reserve(stored.size());
  for (char c : stored) {
    const auto byte = static_cast<unsigned char>(c);
    appendUtf8(out, byte < 0x80 ? char16_t{byte} : kCodePage437High[byte - 0x80]);
  }
  return out;
}

std::optional<std::string> entryNameBeyondLimits(std::string_view name) {
  if (name.size() > kMaxEntryNameLength) {
    return platform::format("name of %zu bytes is longer than the path limit of %zu", name.size(),
                            kMaxEntryNameLength);
  }
  size_t depth = 0;
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) {
      end = name.size();
    }
    const size_t length = end - start;
    if (length > kMaxEntryComponentLength) {
      return platform::format(
          "name holds a folder or file name of %zu bytes, longer than the "
          "name limit of %zu",
          length, kMaxEntryComponentLength);
    }
    depth += length > 0 ? 1 : 0;
    start = end + 1;
  }
  if (depth > kMaxEntryDepth) {
    return platform::format("name nests %zu levels deep, deeper than the limit of %zu", depth,
                            kMaxEntryDepth);
  }
  return std::nullopt;
}

std::optional<std::string> resolveEntryPath(std::string_view name) {
  // A NUL would end the path where the operating system reads it, so the item written would
  // not be the one checked here.
  if (name.empty() || name.front() == '/' || name.front() == '\\' ||
      (name.size() >= 2 && name[1] == ':') || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const bool folder = name.back() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) {
      end = name.size();
    }
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) {
        return std::nullopt;
      }
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  if (parts.empty()) {
    return std::nullopt;
  }
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) {
      out.push_back('/');
    }
    out.append(part);
  }
  if (folder) {
    out.push_back('/');
  }
  return out;
}

}  // namespace tarsek::archive

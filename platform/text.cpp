/*
 * Formats text, splits and joins slash-separated paths, compares strings by UTF-16 code units and
 * encodes Base64. The functions keep no state and work on the text alone, so the path functions
 * never ask the disk. isStrictlyInside applies isPlainNameComponent to the parts below the folder,
 * and both comparisons go through toUtf16 unless the two strings are known to be ASCII.
 */
#include "platform/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace tarsek::platform {

std::string formatv(const char* fmt, va_list args) {
  va_list copy;
  // The measuring pass uses up its argument list, so it works on a copy and leaves `args` for the
  // second pass.
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  // Covers an empty result and the negative return for a formatting error; both give an empty
  // string.
  if (length <= 0) {
    return {};
  }
  // vsnprintf also writes a terminating NUL, which needs a byte here and is cut off afterwards.
  std::string out(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, args);
  out.resize(static_cast<size_t>(length));
  return out;
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = formatv(fmt, args);
  va_end(args);
  return out;
}

std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  const size_t slash = path.rfind('/');
  // A lone "/" is its own last component; the text after its slash would be empty.
  if (slash == std::string_view::npos || path.size() == 1) {
    return std::string(path);
  }
  return std::string(path.substr(slash + 1));
}

bool isPlainNameComponent(std::string_view name) {
  // The character set is given with its length, 2, because a plain literal would stop at the NUL.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool isStrictlyInside(std::string_view path, std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') {
    folder.remove_suffix(1);
  }
  // The length test comes before the index, and the "/" test keeps "/tmpx" from counting as inside
  // "/tmp". A root folder is refused, as is a relative one.
  if (folder.empty() || folder.front() != '/' || folder.size() == 1 || !hasPrefix(path, folder) ||
      path.size() <= folder.size() + 1 || path[folder.size()] != '/') {
    return false;
  }
  // Every component below the folder must be a plain name; a trailing "/" is not allowed
  // either, since it would make an empty last component.
  std::string_view rest = path.substr(folder.size() + 1);
  while (true) {
    const size_t slash = rest.find('/');
    if (!isPlainNameComponent(rest.substr(0, slash))) {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    rest.remove_prefix(slash + 1);
  }
}

std::string deletingLastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return {};
  }
  // The slash found is the root itself, as in "/a"; cutting before it would leave nothing.
  if (slash == 0) {
    return "/";
  }
  return std::string(path.substr(0, slash));
}

std::string appendingPathComponent(std::string_view base, std::string_view component) {
  if (base.empty()) {
    return std::string(component);
  }
  std::string out(base);
  while (out.size() > 1 && out.back() == '/') {
    out.pop_back();
  }
  while (!component.empty() && component.front() == '/') {
    component.remove_prefix(1);
  }
  // Only a base of "/" still ends in a slash here.
  if (out.back() != '/') {
    out.push_back('/');
  }
  out.append(component);
  return out;
}

std::u16string toUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    size_t extra = 0;
    char32_t cp = lead;
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      cp = lead & 0x07;
    }
    // The sequence must fit in what is left of the text before its bytes are read.
    bool valid = pos + extra < text.size() || extra == 0;
    for (size_t i = 1; valid && i <= extra; ++i) {
      const auto next = static_cast<unsigned char>(text[pos + i]);
      valid = (next & 0xC0) == 0x80;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (!valid) {
      // A malformed sequence is taken byte by byte, which keeps the order total and stable.
      extra = 0;
      cp = lead;
    }
    pos += extra + 1;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the top ten bits, 0x3D, give 0xD83D and the low ten, 0x200, give
      // 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

int compareUtf16(std::string_view a, std::string_view b) {
  const std::u16string ua = toUtf16(a);
  const std::u16string ub = toUtf16(b);
  return ua < ub ? -1 : (ub < ua ? 1 : 0);
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

int compareUtf16(std::string_view a, bool aIsAscii, std::string_view b, bool bIsAscii) {
  return aIsAscii && bIsAscii ? a.compare(b) : compareUtf16(a, b);
}

std::string base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  const auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63],
            kAlphabet[n & 63]};
  }
  // One byte left over: "f" is 0x66, so n is 0x660000, whose top two groups are 25 and 32, "Zg",
  // followed by two pads.
  if (i + 1 == bytes.size()) {
    const uint32_t n = at(i) << 16;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

}  // namespace tarsek::platform

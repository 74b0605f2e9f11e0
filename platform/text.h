#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace tarsek::platform {

// printf-style formatting into a std::string. Used for the system's own message formats.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string formatv(const char* fmt, va_list args);

inline bool hasPrefix(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
inline bool hasSuffix(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Last path component, as the platform's `lastPathComponent` gives it ("a/b/" -> "b").
std::string lastPathComponent(std::string_view path);
// Parent folder ("a/b" -> "a", "/a" -> "/", "a" -> "").
std::string deletingLastPathComponent(std::string_view path);
// Joins with exactly one "/" between the parts.
std::string appendingPathComponent(std::string_view base, std::string_view component);
// True when `name` names exactly one item inside a folder: not empty, not "." or "..", and
// without "/" or NUL. A NUL would end the path early where the operating system reads it.
bool isPlainNameComponent(std::string_view name);
// True when `path` lies below `folder`, compared as text, without being `folder` itself. Both
// must be absolute; `path` must have no empty, "." or ".." component and no NUL, so that the
// text says where the operating system will look. Links are not resolved here.
bool isStrictlyInside(std::string_view path, std::string_view folder);

// UTF-16 code units of a UTF-8 string.
std::u16string toUtf16(std::string_view text);

// Compares two UTF-8 strings by UTF-16 code units, which is how the platform's literal string
// comparison orders them. Returns <0, 0 or >0.
int compareUtf16(std::string_view a, std::string_view b);
// Whether `text` is ASCII only.
bool isAscii(std::string_view text);
// The same comparison for strings whose `isAscii` is known: two ASCII strings compare by their
// bytes, which is the same order, found without converting them.
int compareUtf16(std::string_view a, bool aIsAscii, std::string_view b, bool bIsAscii);

// Base64 of `bytes` in the standard alphabet, padded with "=", without line breaks.
std::string base64Encode(std::string_view bytes);

}  // namespace tarsek::platform

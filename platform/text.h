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

// UTF-16 code units of a UTF-8 string.
std::u16string toUtf16(std::string_view text);

// Compares two UTF-8 strings by UTF-16 code units, which is how the platform's literal string
// comparison orders them. Returns <0, 0 or >0.
int compareUtf16(std::string_view a, std::string_view b);

}  // namespace tarsek::platform

#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarsek::archive {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool isValidUtf8(std::string_view text);

// The UTF-8 name of an entry: the stored bytes when general-purpose flag bit 11 says they are
// UTF-8; else the Info-ZIP Unicode path field (0x7075) of `extraField` when it belongs to
// these bytes; else, for an entry made on a Unix host, the bytes as they are (Unix names are
// bytes: Info-ZIP's zip stores them so without marking them, its unzip reads them so, and this
// system's writer leaves a name that is not valid UTF-8 unmarked); else the bytes read as code
// page 437, as the ZIP format prescribes.
std::string decodeEntryName(std::string_view stored, uint32_t flags, bool madeOnUnix,
                            std::string_view extraField);

// How far an entry name may go. No folder this system backs up nests deeper than a few dozen
// levels, and no file system takes a path or a name longer than the platform's limits
// (PATH_MAX counts the terminating NUL).
inline constexpr size_t kMaxEntryDepth = 256;
inline constexpr size_t kMaxEntryNameLength = PATH_MAX - 1;
inline constexpr size_t kMaxEntryComponentLength = NAME_MAX;

// What puts `name` (decoded) past the limits: over kMaxEntryDepth names between slashes, over
// kMaxEntryNameLength bytes (looked at first, so no more is read), or one name over
// kMaxEntryComponentLength bytes; nothing when it is within them.
std::optional<std::string> entryNameBeyondLimits(std::string_view name);

// The entry's path below the destination, with "." and ".." resolved; a folder entry keeps
// its trailing "/". Nothing when the name is empty, absolute, starts with a backslash or a
// drive letter, holds a NUL, or would climb out.
std::optional<std::string> resolveEntryPath(std::string_view name);

}  // namespace tarsek::archive

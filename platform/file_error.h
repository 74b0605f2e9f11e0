#pragma once

#include <string>

#include "base/error.h"

namespace tarsek::platform {

// The domain of every error a file manager reports.
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
// The codes of a write that found an item in its way, and of one whose folder is missing.
inline constexpr long kFileExistsErrorCode = 516;
inline constexpr long kNoSuchFileErrorCode = 4;
// The code of a write that found the volume (or the writer's quota) full.
inline constexpr long kOutOfSpaceErrorCode = 640;

// The platform's code for a file call that failed with `err` (an errno value); `writing`
// chooses between the read and the write family of codes (260 or 4 for a missing item).
long fileErrorCode(int err, bool writing);

// The error for a call on `path` that failed with `err`: the platform's code and "The file
// “<last path component>” couldn’t be <action>. (<strerror text>)". Every file manager builds
// its errors here, so that a failure reads the same whatever stands behind the interface.
Error fileError(int err, const char* action, const std::string& path, bool writing);

// Whether `err` (an errno value) says the volume or the writer's quota has no room left.
bool isNoSpaceErrno(int err);
// Whether `error` is a file manager's error of the write family: the side that makes, writes or
// closes the destination failed (a full volume, a read-only one, an I/O error, an item in the
// way), as opposed to the side that opens and reads the source.
bool isWriteFailure(const Error& error);
// Whether `error` is a file manager's error for a volume or quota with no room left.
bool isOutOfSpace(const Error& error);

}  // namespace tarsek::platform

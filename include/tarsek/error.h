#pragma once

#include <string>
#include <utility>

namespace tarsek {

// An error as operations hand it to their callers: a domain ("BackupManager", "ZipHelper" or
// a platform domain such as "NSCocoaErrorDomain"), an integer code and a localized description.
struct Error {
  std::string domain;
  long code = 0;
  std::string localizedDescription;

  Error() = default;
  Error(std::string errorDomain, long errorCode, std::string description)
      : domain(std::move(errorDomain)),
        code(errorCode),
        localizedDescription(std::move(description)) {}
};

// Stores `value` into an optional error out-parameter.
inline void setError(Error* out, Error value) {
  if (out != nullptr) {
    *out = std::move(value);
  }
}

inline constexpr const char* kBackupManagerErrorDomain = "BackupManager";

// An error of the engine's own domain.
inline Error engineError(long code, std::string description) {
  return Error(kBackupManagerErrorDomain, code, std::move(description));
}

}  // namespace tarsek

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

// One failure that a domain knows: its code and its text. Each domain lists its failures once,
// as constants of this type, and builds its errors from them.
struct ErrorKind {
  const char* domain;
  long code;
  const char* description;

  Error error() const { return Error(domain, code, description); }
  // The same failure with a description that carries details ("Failed to copy any files (3
  // errors)").
  Error error(std::string detailedDescription) const {
    return Error(domain, code, std::move(detailedDescription));
  }
};

// Stores `value` into an optional error out-parameter.
inline void setError(Error* out, Error value) {
  if (out != nullptr) {
    *out = std::move(value);
  }
}
inline void setError(Error* out, const ErrorKind& kind) {
  setError(out, kind.error());
}

}  // namespace tarsek

#pragma once

#include <string>

#include "base/error.h"
#include "platform/file_manager.h"

namespace tarsek {

inline constexpr const char* kZipHelperErrorDomain = "ZipHelper";

// The failures of packing and unpacking.
namespace zip_errors {
inline constexpr ErrorKind kDirectoryNotFound{kZipHelperErrorDomain, 404, "Directory not found"};
inline constexpr ErrorKind kCreateFailed{kZipHelperErrorDomain, 500, "Failed to create zip"};
inline constexpr ErrorKind kZipNotFound{kZipHelperErrorDomain, 404, "Zip file not found"};
inline constexpr ErrorKind kUnzipFailed{kZipHelperErrorDomain, 500, "Failed to unzip"};
}  // namespace zip_errors

// The engine's entry to packing and unpacking; failures come back as "ZipHelper" errors:
// 404 "Directory not found", 500 "Failed to create zip", 404 "Zip file not found",
// 500 "Failed to unzip". Stateless; blocking; callable from any thread. Every file is read
// and written through `files`, which follows the operation's own parameters.
class ZipHelper {
 public:
  // Packs `directory` (keeping its name as the top folder) into `zipPath`, replacing a file
  // that is there.
  [[nodiscard]] static bool createZipFileAtPath(const std::string& zipPath,
                                                const std::string& directory, Error* error,
                                                platform::FileManager& files);
  // Unpacks into `destination`, which is created when missing.
  [[nodiscard]] static bool unzipFileAtPath(const std::string& zipPath,
                                            const std::string& destination, Error* error,
                                            platform::FileManager& files);
};

}  // namespace tarsek

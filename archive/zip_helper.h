#pragma once

#include <optional>
#include <string>

#include "archive/bundle_packer.h"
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
inline constexpr ErrorKind kNotEnoughSpace{kZipHelperErrorDomain, 507,
                                           "Not enough free space to unzip"};
// The archive being written found the volume (or the writer's quota) full; the description
// goes on with the system's text for it.
inline constexpr ErrorKind kNotEnoughSpaceToZip{kZipHelperErrorDomain, 507,
                                                "Not enough free space to create zip"};
}  // namespace zip_errors

// The facade the engine packs and unpacks through, above BundlePacker: it checks the paths and
// the room and reports failures as "ZipHelper" errors (404 "Directory not found", 500 "Failed
// to create zip", 404 "Zip file not found", 500 "Failed to unzip", 507 "Not enough free space
// to unzip", 507 "Not enough free space to create zip"), or as the file manager's own error
// when an item in the way cannot be removed or the destination made. Stateless, blocking, any
// thread; every file goes through `files`, which follows the operation's own parameters.
class ZipHelper {
 public:
  // Packs `directory` (its name kept as the top folder) into `zipPath`, replacing a file there
  // (one that cannot be removed fails with the removal's error). Lack of room is 507 "Not enough
  // free space to create zip: <system text>", any other failure 500. `summary` (may be null)
  // gets what was stored and left out; `trailing` (may be null) is packed last, once ready.
  [[nodiscard]] static bool createZipFileAtPath(const std::string& zipPath,
                                                const std::string& directory, Error* error,
                                                platform::FileManager& files,
                                                PackSummary* summary = nullptr,
                                                const TrailingEntry* trailing = nullptr);
  // Unpacks into `destination`, created when missing (else the file manager's error). Refused
  // (507, nothing made) when the sizes the archive declares add up to more than the free space
  // of the volume that will hold `destination`, and (500, see unzipFailure) when BundlePacker
  // refuses the archive whole.
  [[nodiscard]] static bool unzipFileAtPath(const std::string& zipPath,
                                            const std::string& destination, Error* error,
                                            platform::FileManager& files);

  // The 500 "Failed to unzip" of an unpacking that returned failure; when it named a problem
  // (an archive refused whole names why), the description is "Failed to unzip: <entry>:
  // <problem>" for the first of `problems`.
  static Error unzipFailure(const std::vector<EntryProblem>& problems);

  // The room check of `unzipFileAtPath`: nothing when `zipPath`'s declared total fits the free
  // space of the volume of `destination` (or of its nearest existing folder), or when either
  // cannot be read; else the 507 error, whose description names both figures.
  static std::optional<Error> roomToUnzip(const std::string& zipPath,
                                          const std::string& destination,
                                          platform::FileManager& files);
  // The same check for a declared total already read (ParallelUnzip reads it before
  // inflating: see UnpackOptions::beforeInflating).
  static std::optional<Error> roomFor(uint64_t declaredSize, const std::string& destination,
                                      platform::FileManager& files);
};

}  // namespace tarsek

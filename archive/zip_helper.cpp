#include "archive/zip_helper.h"

#include <cstring>

#include "archive/bundle_packer.h"
#include "archive/parallel_unzip.h"
#include "platform/file_error.h"
#include "platform/text.h"

namespace tarsek {

bool ZipHelper::createZipFileAtPath(const std::string& zipPath, const std::string& directory,
                                    Error* error, platform::FileManager& files,
                                    PackSummary* summary, const TrailingEntry* trailing) {
  if (!files.fileExists(directory)) {
    setError(error, zip_errors::kDirectoryNotFound);
    return false;
  }
  // A file that stays in the way would only be written over in part. Why it stays is the
  // caller's answer: the removal's own error.
  Error removal;
  if (files.fileExists(zipPath) && !files.removeItem(zipPath, &removal)) {
    setError(error, std::move(removal));
    return false;
  }
  PackSummary local;
  PackSummary& packed = summary != nullptr ? *summary : local;
  if (!BundlePacker::createZipFileAtPath(zipPath, directory, true, files, &packed, 0, trailing)) {
    if (platform::isNoSpaceErrno(packed.writeError)) {
      setError(error, zip_errors::kNotEnoughSpaceToZip.error(
                          platform::format("%s: %s", zip_errors::kNotEnoughSpaceToZip.description,
                                           std::strerror(packed.writeError))));
    } else {
      setError(error, zip_errors::kCreateFailed);
    }
    return false;
  }
  return true;
}

bool ZipHelper::unzipFileAtPath(const std::string& zipPath, const std::string& destination,
                                Error* error, platform::FileManager& files) {
  if (!files.fileExists(zipPath)) {
    setError(error, zip_errors::kZipNotFound);
    return false;
  }
  if (auto full = roomToUnzip(zipPath, destination, files)) {
    setError(error, std::move(*full));
    return false;
  }
  // What is unpacked holds keychain items: only the owner may enter the folder. A folder that
  // cannot be made fails with the error that says why.
  Error folderError;
  if (!files.fileExists(destination) &&
      !files.createDirectory(destination, true, &folderError, platform::kOwnerOnlyFolderMode)) {
    setError(error, std::move(folderError));
    return false;
  }
  std::vector<EntryProblem> problems;
  if (!BundlePacker::unzipFileAtPath(zipPath, destination, files, &problems)) {
    setError(error, unzipFailure(problems));
    return false;
  }
  return true;
}

Error ZipHelper::unzipFailure(const std::vector<EntryProblem>& problems) {
  if (problems.empty()) {
    return zip_errors::kUnzipFailed.error();
  }
  return zip_errors::kUnzipFailed.error(platform::format(
      "Failed to unzip: %s: %s", problems.front().entry.c_str(), problems.front().problem.c_str()));
}

std::optional<Error> ZipHelper::roomToUnzip(const std::string& zipPath,
                                            const std::string& destination,
                                            platform::FileManager& files) {
  const auto declared = archive::ParallelUnzip::declaredSize(zipPath, files);
  return declared ? roomFor(*declared, destination, files) : std::nullopt;
}

std::optional<Error> ZipHelper::roomFor(uint64_t declaredSize, const std::string& destination,
                                        platform::FileManager& files) {
  std::string volume = destination;
  while (!files.fileExists(volume) && volume != "/" && !volume.empty()) {
    volume = platform::deletingLastPathComponent(volume);
  }
  const auto free = files.freeSpaceForPath(volume.empty() ? "/" : volume);
  if (!free || declaredSize <= *free) {
    return std::nullopt;
  }
  return zip_errors::kNotEnoughSpace.error(platform::format(
      "Not enough free space to unzip: the archive holds %llu bytes, the volume has %llu free",
      static_cast<unsigned long long>(declaredSize), static_cast<unsigned long long>(*free)));
}

}  // namespace tarsek

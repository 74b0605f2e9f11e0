#include "archive/zip_helper.h"

#include "archive/bundle_packer.h"

namespace tarsek {

bool ZipHelper::createZipFileAtPath(const std::string& zipPath, const std::string& directory,
                                    Error* error, platform::FileManager& files) {
  if (!files.fileExists(directory)) {
    setError(error, zip_errors::kDirectoryNotFound);
    return false;
  }
  // A file that stays in the way would only be written over in part.
  if ((files.fileExists(zipPath) && !files.removeItem(zipPath)) ||
      !BundlePacker::createZipFileAtPath(zipPath, directory, true, files)) {
    setError(error, zip_errors::kCreateFailed);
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
  // What is unpacked holds keychain items: only the owner may enter the folder.
  if ((!files.fileExists(destination) &&
       !files.createDirectory(destination, true, nullptr, platform::kOwnerOnlyFolderMode)) ||
      !BundlePacker::unzipFileAtPath(zipPath, destination, files)) {
    setError(error, zip_errors::kUnzipFailed);
    return false;
  }
  return true;
}

}  // namespace tarsek

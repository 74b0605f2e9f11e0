#include "archive/zip_helper.h"

#include "archive/bundle_packer.h"

namespace tarsek {

bool ZipHelper::createZipFileAtPath(const std::string& zipPath, const std::string& directory,
                                    Error* error, platform::FileManager& files) {
  if (!files.fileExists(directory)) {
    setError(error, Error(kZipHelperErrorDomain, 404, "Directory not found"));
    return false;
  }
  if (files.fileExists(zipPath)) {
    files.removeItem(zipPath);
  }
  if (!BundlePacker::createZipFileAtPath(zipPath, directory, true, files)) {
    setError(error, Error(kZipHelperErrorDomain, 500, "Failed to create zip"));
    return false;
  }
  return true;
}

bool ZipHelper::unzipFileAtPath(const std::string& zipPath, const std::string& destination,
                                Error* error, platform::FileManager& files) {
  if (!files.fileExists(zipPath)) {
    setError(error, Error(kZipHelperErrorDomain, 404, "Zip file not found"));
    return false;
  }
  if (!files.fileExists(destination)) {
    files.createDirectory(destination, true);
  }
  if (!BundlePacker::unzipFileAtPath(zipPath, destination, files)) {
    setError(error, Error(kZipHelperErrorDomain, 500, "Failed to unzip"));
    return false;
  }
  return true;
}

}  // namespace tarsek

#include "layout/backup_layout.h"

#include <algorithm>

#include "layout/file_names.h"
#include "platform/date_format.h"
#include "platform/file_manager.h"
#include "platform/text.h"

namespace tarsek::layout {

bool isAutoBackupName(const std::string& name) {
  return platform::hasPrefix(name, "Auto");
}

std::string defaultBackupName(const std::string& bundleIdentifier, platform::TimePoint when) {
  return bundleIdentifier + " " + platform::formatDate(when, "yyyy-MM-dd HH:mm");
}

bool isBlankBackupName(const std::string& name) {
  return name.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

std::string stagingFolderName(const std::string& displayName, platform::TimePoint created) {
  std::string safe = displayName;
  std::replace(safe.begin(), safe.end(), '/', '-');
  return platform::format(layout::kStagingFolder, safe.c_str(),
                          platform::formatDate(created, "yyyyMMdd-HHmmss").c_str());
}

std::string backupFileName(const std::string& bundleIdentifier, platform::TimePoint packing,
                           bool automatic) {
  const std::string stamp = platform::formatDate(packing, "yyyy-MM-dd_HH_mm");
  return platform::format(automatic ? layout::kAutoBackupFile : layout::kManualBackupFile,
                          bundleIdentifier.c_str(), stamp.c_str());
}

std::string numberedFileName(const std::string& fileName, unsigned number) {
  if (number < 2) {
    return fileName;
  }
  const std::string extension = layout::kBackupExtension;
  const bool hasExtension = platform::hasSuffix(fileName, extension);
  const std::string stem =
      hasExtension ? fileName.substr(0, fileName.size() - extension.size()) : fileName;
  return stem + "_" + std::to_string(number) + (hasExtension ? extension : "");
}

std::string sidecarFileName(const std::string& backupID) {
  return platform::format(layout::kSidecarFile, backupID.c_str());
}

bool isSidecarFileName(const std::string& name) {
  return platform::hasPrefix(name, layout::kSidecarPrefix) &&
         platform::hasSuffix(name, layout::kSidecarSuffix);
}

namespace {

std::optional<std::string> plainName(const platform::plist::Dictionary& sidecar, const char* key) {
  auto name = platform::plist::stringFor(sidecar, key);
  if (name && !platform::isPlainNameComponent(*name)) {
    return std::nullopt;
  }
  return name;
}

}  // namespace

bool hasUsableFileNames(const platform::plist::Dictionary& sidecar) {
  for (const char* key : {kZipFileName, kBackupFolderName}) {
    const auto name = platform::plist::stringFor(sidecar, key);
    if (name && !platform::isPlainNameComponent(*name)) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> zippedFileName(const platform::plist::Dictionary& sidecar) {
  const platform::plist::Value* zipped = platform::plist::find(sidecar, kIsZipped);
  if (zipped == nullptr || !zipped->boolValue()) {
    return std::nullopt;
  }
  return plainName(sidecar, kZipFileName);
}

std::optional<std::string> backupFolderName(const platform::plist::Dictionary& sidecar) {
  return plainName(sidecar, kBackupFolderName);
}

std::optional<std::string> findBackupFolder(platform::FileManager& files,
                                            const std::string& unpacked) {
  for (const std::string& name :
       files.contentsOfDirectory(unpacked).value_or(std::vector<std::string>{})) {
    bool isFolder = false;
    if (!platform::hasPrefix(name, ".") &&
        files.fileExists(platform::appendingPathComponent(unpacked, name), &isFolder) && isFolder) {
      return name;
    }
  }
  return std::nullopt;
}

DataLocation locateData(platform::FileManager& files, const std::string& backupFolder) {
  using platform::appendingPathComponent;
  DataLocation location;
  const std::string containers = appendingPathComponent(backupFolder, layout::kContainersFolder);
  location.containers = files.contentsOfDirectory(containers).value_or(std::vector<std::string>{});
  if (location.containers.empty()) {
    return location;
  }
  const std::string mainBackup = appendingPathComponent(
      appendingPathComponent(containers, location.containers.front()), layout::kMainBackupFolder);
  location.timestamps = files.contentsOfDirectory(mainBackup).value_or(std::vector<std::string>{});
  if (!location.timestamps.empty()) {
    location.dataFolder = appendingPathComponent(
        appendingPathComponent(mainBackup, location.timestamps.back()), layout::kDataFolder);
  }
  return location;
}

bool hasZipSignature(const std::string& b) {
  return b.size() >= 4 && b[0] == 'P' && b[1] == 'K' && (b[2] == 3 || b[2] == 5) &&
         (b[3] == 4 || b[3] == 6);
}

}  // namespace tarsek::layout

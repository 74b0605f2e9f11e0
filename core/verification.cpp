#include "archive/bundle_packer.h"
#include "core/backup_format.h"
#include "platform/crypto.h"
#include "platform/file_manager.h"
#include "platform/text.h"
#include "tarsek/backup_manager.h"
#include "tarsek/file_names.h"

namespace tarsek {

using platform::appendingPathComponent;
using platform::format;

std::optional<std::string> BackupManager::backupFilePathForID(const std::string& backupID) {
  const auto sidecar = readSidecar(backupID);
  const auto fileName = sidecar ? layout::zippedFileName(*sidecar) : std::nullopt;
  if (!fileName) {
    return std::nullopt;
  }
  const std::string path = appendingPathComponent(backupRootPath_, *fileName);
  bool isFolder = false;
  if (!env_.files->fileExists(path, &isFolder) || isFolder) {
    return std::nullopt;
  }
  return path;
}

VerificationReport BackupManager::verifyBackupFile(const std::string& path) {
  platform::FileManager& files = *env_.files;
  VerificationReport report;
  const std::string fileName = platform::lastPathComponent(path);
  const auto problem = [&](const std::string& where, const std::string& what) {
    report.problems.push_back(where + ": " + what);
  };
  const auto finish = [&] {
    reportProgress("Verified", 1.0f, report.ok() ? "no problems" : "problems found");
    return report;
  };

  reportProgress("Checking file", 0.0f, fileName);
  if (!validateBackupFile(path)) {
    problem(fileName, "missing, empty or not a ZIP archive");
    return finish();
  }

  reportProgress("Unpacking", 0.1f, "inflating every entry and checking its CRC");
  const std::string unpacked =
      appendingPathComponent(env_.host.temporaryDirectory(),
                             format(names::kVerifyTemp, platform::makeUuidString().c_str()));
  std::vector<EntryProblem> entryProblems;
  const bool opened = BundlePacker::unzipFileAtPath(path, unpacked, files, &entryProblems);
  for (const EntryProblem& entry : entryProblems) {
    problem(entry.entry, entry.problem);
  }
  const auto dropUnpacked = [&] {
    if (files.fileExists(unpacked)) {
      files.removeItem(unpacked);
    }
  };
  if (!opened) {
    problem(fileName, "cannot be read as a ZIP archive, or has no entries");
    dropUnpacked();
    return finish();
  }

  reportProgress("Checking layout", 0.7f, "looking for the backup folder");
  const auto folderName = layout::findBackupFolder(files, unpacked);
  if (!folderName) {
    problem(fileName, "no backup folder at the top of the archive");
    dropUnpacked();
    return finish();
  }
  const std::string backupFolder = appendingPathComponent(unpacked, *folderName);
  const auto inArchive = [&](const std::string& absolute) {
    return absolute.substr(unpacked.size() + 1);
  };
  const std::string info = appendingPathComponent(backupFolder, names::kInfoPlist);
  if (!platform::plist::readDictionary(files, info)) {
    problem(inArchive(info), "missing or not a property-list dictionary");
  }
  const layout::DataLocation location = layout::locateData(files, backupFolder);
  const std::string containers = appendingPathComponent(backupFolder, names::kContainersFolder);
  bool dataIsFolder = false;
  if (location.containers.empty()) {
    problem(inArchive(containers), "no container");
  } else if (location.timestamps.empty()) {
    problem(inArchive(appendingPathComponent(
                appendingPathComponent(containers, location.containers.front()),
                names::kMainBackupFolder)),
            "no backup data");
  } else if (!files.fileExists(location.dataFolder, &dataIsFolder) || !dataIsFolder) {
    problem(inArchive(location.dataFolder), "missing");
  } else {
    reportProgress("Checking digest", 0.8f, names::kIntegrityFile);
    const std::string integrity = appendingPathComponent(backupFolder, names::kIntegrityFile);
    const auto stored = files.contentsAtPath(integrity);
    if (!stored) {
      problem(inArchive(integrity), "missing");
    } else if (const std::string computed = calculateIntegrityHashOptimized(location.dataFolder);
               *stored != computed) {
      problem(inArchive(integrity), format("digest %s does not match the data, whose digest is %s",
                                           stored->c_str(), computed.c_str()));
    }
  }
  dropUnpacked();
  return finish();
}

}  // namespace tarsek

#include "core/verification.h"

#include "archive/bundle_packer.h"
#include "core/catalogue.h"
#include "core/copy_engine.h"
#include "core/progress_reporter.h"
#include "layout/backup_layout.h"
#include "layout/file_names.h"
#include "platform/crypto.h"
#include "platform/file_manager.h"
#include "platform/text.h"

namespace tarsek {

using platform::appendingPathComponent;
using platform::format;

Verification::Verification(const EngineContext& context, Catalogue& catalogue,
                           CopyEngine& copyEngine)
    : context_(context), catalogue_(catalogue), copyEngine_(copyEngine) {}

VerificationReport Verification::verifyBackupFile(const std::string& path) {
  platform::FileManager& files = context_.files;
  ProgressReporter& progress = context_.progress;
  VerificationReport report;
  const std::string fileName = platform::lastPathComponent(path);
  const auto problem = [&](const std::string& where, const std::string& what) {
    report.problems.push_back(where + ": " + what);
  };
  const auto finish = [&] {
    progress.report("Verified", 1.0f, report.ok() ? "no problems" : "problems found");
    return report;
  };

  progress.report("Checking file", 0.0f, fileName);
  if (!catalogue_.validateBackupFile(path)) {
    problem(fileName, "missing, empty or not a ZIP archive");
    return finish();
  }

  progress.report("Unpacking", 0.1f, "inflating every entry and checking its CRC");
  const std::string unpacked =
      appendingPathComponent(context_.paths.temporaryDirectory,
                             format(names::kVerifyTemp, platform::makeUuidString().c_str()));
  std::vector<EntryProblem> entryProblems;
  const bool opened = BundlePacker::unzipFileAtPath(path, unpacked, files, &entryProblems);
  for (const EntryProblem& entry : entryProblems) {
    problem(entry.entry, entry.problem);
  }
  const auto dropUnpacked = [&] { files.discardItem(unpacked); };
  if (!opened) {
    problem(fileName, "cannot be read as a ZIP archive, or has no entries");
    dropUnpacked();
    return finish();
  }

  progress.report("Checking layout", 0.7f, "looking for the backup folder");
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
    progress.report("Checking digest", 0.8f, names::kIntegrityFile);
    const std::string integrity = appendingPathComponent(backupFolder, names::kIntegrityFile);
    const auto stored = files.contentsAtPath(integrity);
    if (!stored) {
      problem(inArchive(integrity), "missing");
    } else if (const std::string computed = copyEngine_.calculateIntegrityHash(location.dataFolder);
               *stored != computed) {
      problem(inArchive(integrity), format("digest %s does not match the data, whose digest is %s",
                                           stored->c_str(), computed.c_str()));
    }
  }
  dropUnpacked();
  return finish();
}

}  // namespace tarsek

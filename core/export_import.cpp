#include "core/export_import.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_types.h"
#include "archive/parallel_unzip.h"
#include "archive/zip_helper.h"
#include "core/backup_checks.h"
#include "core/catalogue.h"
#include "housekeeping/operation_lock.h"
#include "layout/backup_layout.h"
#include "layout/file_names.h"
#include "logging/lifecycle_log.h"
#include "platform/crypto.h"
#include "platform/date_format.h"
#include "platform/file_error.h"
#include "platform/file_manager.h"
#include "platform/memory_file_manager.h"
#include "platform/system_log.h"
#include "platform/text.h"
#include "tarsek/errors.h"

namespace tarsek {

namespace plist = platform::plist;
namespace syslog = platform::syslog;
using platform::appendingPathComponent;
using platform::format;

namespace {

std::string describe(const plist::Dictionary& dict) {
  std::string out = "{";
  for (const auto& [key, value] : dict) {
    out += " " + key + " = ";
    if (value.isString()) {
      out += *value.string();
    } else if (value.isBool()) {
      out += value.boolValue() ? "1" : "0";
    } else if (value.isInteger()) {
      out += std::to_string(value.uint64Value());
    } else if (value.isDate()) {
      out += platform::defaultDateDescription(value.date()->wallTime());
    } else {
      out += "...";
    }
    out += ";";
  }
  return out + " }";
}

}  // namespace

ExportImport::ExportImport(const EngineContext& context, Catalogue& catalogue)
    : context_(context), catalogue_(catalogue) {}

void ExportImport::logAppLifecycle(const std::string& message) {
  context_.lifecycle.log(message);
}

std::optional<platform::Url> ExportImport::prepareBackupForExport(const std::string& backupID,
                                                                  const std::string&,
                                                                  Error* error) {
  logAppLifecycle(format("=== prepareBackupForExport: %s ===", backupID.c_str()));
  const auto sidecar = catalogue_.readSidecar(backupID);
  if (!sidecar) {
    logAppLifecycle("❌ Metadata not found");
    setError(error, errors::kExportBackupMissing);
    return std::nullopt;
  }
  logAppLifecycle(format("Metadata: %s", describe(*sidecar).c_str()));
  const plist::Value* zipped = plist::find(*sidecar, layout::kIsZipped);
  const bool isZipped = zipped != nullptr && zipped->boolValue();
  const auto zipFileName = plist::stringFor(*sidecar, layout::kZipFileName);  // logged as is
  logAppLifecycle(format("isZipped: %s, zipFileName: %s", isZipped ? "YES" : "NO",
                         zipFileName.value_or("(null)").c_str()));
  if (const auto fileName = layout::zippedFileName(*sidecar)) {
    const std::string path = appendingPathComponent(context_.paths.backupRoot, *fileName);
    logAppLifecycle(format("Checking zip at: %s", path.c_str()));
    bool isFolder = false;
    if (context_.files.fileExists(path, &isFolder) && !isFolder) {
      logAppLifecycle("✓ Zip file exists, returning URL");
      const auto attributes = context_.files.attributesOfItem(path);
      logAppLifecycle(
          format("File size: %.2f MB",
                 static_cast<double>(attributes ? attributes->size : 0) / 1024.0 / 1024.0));
      return platform::Url::fileUrlWithPath(path);
    }
    logAppLifecycle("❌ Zip file NOT found at expected path");
  }
  logAppLifecycle("❌ Backup file not ready for export");
  setError(error, errors::kExportFileMissing);
  return std::nullopt;
}

bool ExportImport::exportBackupWithID(const std::string& backupID, const std::string& toPath,
                                      Error* error) {
  const auto sidecar = catalogue_.readSidecar(backupID);
  if (!sidecar) {
    setError(error, errors::kBackupNotFound);
    return false;
  }
  const auto zipFileName = layout::zippedFileName(*sidecar);
  if (!zipFileName) {
    setError(error, errors::kNotZipped);
    return false;
  }
  platform::FileManager& files = context_.files;
  // An item at the destination makes the export fail with the error a copy onto it gives.
  const auto occupied = [&] {
    setError(error, platform::fileError(EEXIST, "copied", toPath, true));
    return false;
  };
  if (files.attributesOfItem(toPath)) {
    return occupied();
  }
  const std::string source = appendingPathComponent(context_.paths.backupRoot, *zipFileName);
  // The copy is written whole and synced before it takes the destination's name, by a link,
  // which never replaces what took that name meanwhile: a stopped export leaves nothing under
  // the destination's name, and whatever lies there is never a part. Where the volume can, the
  // copy has no name at all until then, so a stopped export leaves nothing anywhere; else it
  // is written beside the destination under a hidden name of its own. The copy holds keychain
  // items; never readable by others, not even for a moment.
  Error copyError;
  if (const auto unnamed =
          files.copyFileWithoutName(source, toPath, &copyError, platform::kOwnerOnlyFileMode)) {
    // A name taken meanwhile fails the link with the error a copy onto it gives.
    if (!*unnamed) {
      setError(error, copyError);
    }
    return *unnamed;
  }
  const std::string copy = exportCopyPath(toPath, platform::makeUuidString());
  if (!files.copyItem(source, copy, &copyError, platform::kOwnerOnlyFileMode)) {
    files.discardItem(copy);
    setError(error, copyError);
    return false;
  }
  if (!files.synchronizeFile(copy)) {
    files.discardItem(copy);
    setError(error,
             errors::kWriteFailed.error("The copy could not be written to storage: " + toPath));
    return false;
  }
  Error placeError;
  bool placed = files.linkItem(copy, toPath, &placeError);
  if (!placed && !files.attributesOfItem(toPath)) {
    // A volume without second names: a move, which fails when something took the name.
    placed = files.moveItem(copy, toPath, &placeError);
  }
  files.discardItem(copy);
  if (!placed) {
    if (files.attributesOfItem(toPath)) {
      return occupied();
    }
    setError(error, placeError);
    return false;
  }
  return true;
}

std::string ExportImport::exportCopyPath(const std::string& destination, const std::string& tag) {
  const std::string folder = platform::deletingLastPathComponent(destination);
  return appendingPathComponent(
      folder.empty() ? "." : folder,
      "." + platform::lastPathComponent(destination) + layout::kExportCopyMarker + tag);
}

bool ExportImport::unpackForCheck(const std::string& archive, const std::string& folder,
                                  archive::UnpackResult* pass, Error* error) {
  platform::FileManager& files = context_.files;
  Error folderError;
  if (!files.createDirectory(folder, true, &folderError, platform::kOwnerOnlyFolderMode)) {
    setError(error, folderError);
    return false;
  }
  archive::UnpackOptions options;
  // The folder is thrown away whole once the check is done, whatever its outcome.
  options.writeInPlace = true;
  // Checked on the central directory that the pass reads anyway.
  std::optional<Error> full;
  options.beforeInflating = [&](uint64_t declared) {
    full = ZipHelper::roomFor(declared, folder, files);
    return !full;
  };
  // The data folder's digest, as the entries are inflated: the files are not read again.
  options.digestFolder = [](platform::FileManager& outline, const std::string& root) {
    return dataFolderToDigest(outline, root);
  };
  syslog::writef("[BundlePacker] Unzipping %s to %s", archive.c_str(), folder.c_str());
  if (!archive::ParallelUnzip::unzip(archive, folder, files, options, pass)) {
    setError(error, full ? *full : ZipHelper::unzipFailure(pass->problems));
    return false;
  }
  if (pass->problems.empty()) {
    return true;
  }
  // Nothing passed over is taken in. The unpacking passes over entries the archive spoils and
  // entries the volume would not take alike; walking the archive again without writing
  // anything tells the former, which are named as they are.
  const EntryProblem& problem = pass->problems.front();
  logAppLifecycle(format("❌ Cannot unpack %s: %s", problem.entry.c_str(), problem.problem.c_str()));
  platform::MemoryFileManager outlineTree{platform::TimePoint{}};
  platform::FileManager& outline = outlineTree;
  archive::UnpackResult checked;
  if (outline.createDirectory(folder, true)) {
    syslog::writef("[BundlePacker] Checking %s", archive.c_str());
    (void)archive::ParallelUnzip::check(
        archive, files, outline, folder, [](const std::string&, uint64_t) { return false; }, {},
        &checked);
  }
  const std::vector<EntryProblem>& damage = checked.problems;
  const bool damaged = std::any_of(damage.begin(), damage.end(),
                                   [&](const EntryProblem& d) { return d.entry == problem.entry; });
  // Short of room when the volume, given back what this unpacking wrote, would no longer hold
  // the archive: the room check passed before it began, so the volume filled since.
  const uint64_t declared = archive::ParallelUnzip::declaredSize(archive, files).value_or(0);
  uint64_t unpacked = 0;
  for (const std::string& relative : files.subpaths(folder)) {
    const auto attributes = files.attributesOfItem(appendingPathComponent(folder, relative));
    if (attributes && attributes->type == platform::FileType::regular) {
      unpacked += attributes->size;
    }
  }
  const auto free = files.freeSpaceForPath(folder);
  if (!damaged && free && *free < declared - std::min(declared, unpacked)) {
    setError(error, zip_errors::kNotEnoughSpace.error(
                        format("Not enough free space to unzip: %s could not be written, the "
                               "volume has %llu bytes free",
                               problem.entry.c_str(), static_cast<unsigned long long>(*free))));
  } else {
    setError(error,
             zip_errors::kUnzipFailed.error(format("Failed to unzip: %s: %s", problem.entry.c_str(),
                                                   problem.problem.c_str())));
  }
  return false;
}

ExportImport::Interrupted ExportImport::findInterruptedPlacements() {
  Interrupted found;
  for (const std::string& name : context_.files.contentsOfDirectory(context_.paths.backupRoot)
                                     .value_or(std::vector<std::string>{})) {
    // A sidecar or a mark whose atomic write was stopped leaves its temporary file.
    if (const auto target = platform::atomicWriteTarget(name);
        target && (layout::isSidecarFileName(*target) ||
                   platform::hasPrefix(*target, layout::kIncomingPrefix))) {
      found.unfinishedWrites.push_back(appendingPathComponent(context_.paths.backupRoot, name));
      continue;
    }
    for (const char* suffix : {layout::kBackupExtension, layout::kPlacementMarkSuffix}) {
      if (!platform::hasPrefix(name, layout::kIncomingPrefix) ||
          !platform::hasSuffix(name, suffix)) {
        continue;
      }
      const size_t prefixLength = std::char_traits<char>::length(layout::kIncomingPrefix);
      const size_t suffixLength = std::char_traits<char>::length(suffix);
      if (name.size() <= prefixLength + suffixLength) {
        continue;
      }
      const std::string backupID =
          name.substr(prefixLength, name.size() - prefixLength - suffixLength);
      if (platform::isPlainNameComponent(backupID) &&
          std::find(found.backupIDs.begin(), found.backupIDs.end(), backupID) ==
              found.backupIDs.end()) {
        found.backupIDs.push_back(backupID);
      }
    }
  }
  return found;
}

bool ExportImport::hasInterruptedPlacements() {
  const Interrupted found = findInterruptedPlacements();
  return !found.backupIDs.empty() || !found.unfinishedWrites.empty();
}

void ExportImport::recoverInterruptedPlacements() {
  platform::FileManager& files = context_.files;
  const Interrupted found = findInterruptedPlacements();
  for (const std::string& path : found.unfinishedWrites) {
    if (files.discardItem(path)) {
      logAppLifecycle("Removed an unfinished write: " + platform::lastPathComponent(path));
    }
  }
  const std::vector<std::string>& interrupted = found.backupIDs;
  for (const std::string& backupID : interrupted) {
    const std::string copy = catalogue_.incomingCopyPath(backupID);
    const std::string mark = catalogue_.placementMarkPath(backupID);
    if (files.fileExists(copy)) {
      // The file never took its name: whatever had it keeps it, and the new sidecar goes.
      logAppLifecycle(format("Undoing an interrupted placement: %s", backupID.c_str()));
      files.discardItem(catalogue_.sidecarPath(backupID));
      files.discardItem(copy);
    } else if (const auto sidecar = catalogue_.readSidecar(backupID)) {
      // The file took its name; what named it before goes, as the import would have done.
      logAppLifecycle(format("Finishing an interrupted placement: %s", backupID.c_str()));
      if (const auto fileName = layout::zippedFileName(*sidecar)) {
        catalogue_.removeSidecarsNamingFile(*fileName, backupID);
      }
    }
    files.discardItem(mark);
  }
}

// One import: where its copy lies and, once checked, what the backup says of itself.
struct ExportImport::Import {
  std::string backupID;
  std::string fileName;
  // The file already lies in the backup root: checked where it is and never removed.
  bool inPlace = false;
  std::string incoming;
  std::string importTemp;
  // Found by the check.
  std::string folderName;
  plist::Dictionary info;
};

std::optional<Error> ExportImport::checkImported(Import& import) {
  // Unpacked to find the backup folder and its Info.plist, and checked as `verify` checks it.
  platform::FileManager& files = context_.files;
  Error unpackError;
  archive::UnpackResult pass;
  if (!unpackForCheck(import.incoming, import.importTemp, &pass, &unpackError)) {
    return unpackError;
  }
  const auto folderName = layout::findBackupFolder(files, import.importTemp);
  if (!folderName) {
    return errors::kImportNoBackupFolder.error();
  }
  auto info = plist::readDictionary(
      files, appendingPathComponent(appendingPathComponent(import.importTemp, *folderName),
                                    layout::kInfoPlist));
  if (!info) {
    return errors::kImportNoInfo.error();
  }
  // What `verify` would call damaged is not taken in, named by its first problem; a backup
  // without a digest file (made before digests, or elsewhere) is.
  const BackupCheck check = checkBackup(files, import.importTemp, *folderName, pass);
  if (const BackupProblem* refusal = check.refusal()) {
    logAppLifecycle(format("❌ Backup is damaged: %s", refusal->description().c_str()));
    return errors::kImportNoInfo.error(
        format("%s: %s", errors::kImportNoInfo.description, refusal->description().c_str()));
  }
  import.folderName = *folderName;
  import.info = std::move(*info);
  return std::nullopt;
}

std::optional<Error> ExportImport::placeImported(const Import& import) {
  // A fresh identity and sidecar.
  platform::FileManager& files = context_.files;
  const std::string& backupID = import.backupID;
  const std::string backupName =
      plist::stringFor(import.info, layout::kBackupName).value_or("Imported Backup");
  const plist::Value* created = plist::find(import.info, layout::kCreatedDate);
  const platform::TimePoint createdDate =
      created != nullptr && created->isDate() ? created->date()->wallTime() : context_.clock.now();
  const auto attributes = files.attributesOfItem(import.incoming);
  const uint64_t size = attributes ? attributes->size : 0;
  logAppLifecycle("Creating metadata for imported backup:");
  logAppLifecycle(format("  - Backup ID: %s", backupID.c_str()));
  logAppLifecycle(format("  - Backup Name: %s", backupName.c_str()));
  // A backup file that has the name keeps it: this one takes the next numbered name.
  const std::string placedName =
      import.inPlace ? import.fileName : catalogue_.unusedFileName(import.fileName, backupID);
  logAppLifecycle(format("  - Zip File: %s", placedName.c_str()));
  logAppLifecycle(format("  - Size: %.2f MB", static_cast<double>(size) / 1024.0 / 1024.0));
  const plist::Dictionary sidecar{
      {layout::kBackupID, backupID},
      {layout::kBackupName, backupName},
      {layout::kCreatedDate, plist::Date{createdDate}},
      {layout::kBackupFolderName, import.folderName},
      {layout::kZipFileName, placedName},
      {layout::kIsZipped, true},
      {layout::kSize, static_cast<unsigned long long>(size)},
  };
  const std::string sidecarPath = catalogue_.sidecarPath(backupID);
  // From here on the mark tells recoverInterruptedPlacements, after a kill, whether to undo
  // the import (its copy is still there) or to finish it (the file has taken its name).
  context_.recordWorkingItem(catalogue_.placementMarkPath(backupID));
  if (const auto failure = catalogue_.placeBackupFile(backupID, import.incoming, sidecar)) {
    if (failure->step == Catalogue::PlacementFailure::Step::rename) {
      logAppLifecycle(format("❌ Cannot move the file into place: %s",
                             failure->error.localizedDescription.c_str()));
      return failure->error;
    }
    logAppLifecycle("❌ Failed to save metadata file");
    return errors::kWriteFailed.error(failure->error.localizedDescription);
  }
  logAppLifecycle(format("✅ Metadata saved: %s", sidecarPath.c_str()));
  const auto readBack = plist::readDictionary(files, sidecarPath);
  if (readBack && plist::find(*readBack, layout::kBackupID) &&
      plist::find(*readBack, layout::kZipFileName)) {
    logAppLifecycle("✅ Metadata verification passed");
  } else {
    logAppLifecycle("⚠️ Metadata verification FAILED - file may not be readable");
  }
  return std::nullopt;
}

bool ExportImport::importBackupFromURL(const platform::Url& url, Error* error) {
  platform::FileManager& files = context_.files;
  const std::string source = url.isFileUrl() ? url.path() : std::string();
  if (source.empty() || !files.fileExists(source)) {
    setError(error, errors::kImportFileMissing);
    return false;
  }
  Import import;
  import.fileName = platform::lastPathComponent(source);
  if (!platform::hasSuffix(import.fileName, layout::kBackupExtension)) {
    setError(error, errors::kImportNotABackupFile);
    return false;
  }

  // The file is copied into the backup root under a hidden name of its own and checked
  // there; only a whole file that passed takes its name, in one rename that never replaces a
  // file (a name that is taken gets a number). So no import touches a backup file of that
  // name, and what an interrupted one leaves is a leftover that the junk scanner lists. A file
  // that already lies in the backup root is checked where it is and is never removed.
  import.backupID = platform::makeUuidString();
  import.inPlace = platform::deletingLastPathComponent(source) == context_.paths.backupRoot;
  import.incoming = import.inPlace
                        ? appendingPathComponent(context_.paths.backupRoot, import.fileName)
                        : catalogue_.incomingCopyPath(import.backupID);
  import.importTemp =
      appendingPathComponent(context_.paths.temporaryDirectory, layout::kImportTemp);
  if (!import.inPlace) {
    context_.recordWorkingItem(import.incoming);
  }
  context_.recordWorkingItem(import.importTemp);
  // A refused import leaves neither its copy nor the unpacked folder behind.
  const auto refuse = [&](Error reason) {
    if (!import.inPlace) {
      files.discardItem(import.incoming);
    }
    files.discardItem(import.importTemp);
    setError(error, std::move(reason));
    return false;
  };
  if (!import.inPlace) {
    Error copyError;
    if (!files.copyItem(source, import.incoming, &copyError, platform::kOwnerOnlyFileMode)) {
      return refuse(
          platform::isOutOfSpace(copyError)
              ? errors::kImportNoSpace.error(format("%s: %s", errors::kImportNoSpace.description,
                                                    copyError.localizedDescription.c_str()))
              : copyError);
    }
  }
  files.discardItem(import.importTemp);
  if (const auto failure = checkImported(import)) {
    return refuse(*failure);
  }
  files.discardItem(import.importTemp);
  if (const auto failure = placeImported(import)) {
    return refuse(*failure);
  }
  context_.postBackupListDidChange();
  logAppLifecycle("✅ Import completed successfully");
  return true;
}

}  // namespace tarsek

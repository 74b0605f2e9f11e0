#include "core/export_import.h"

#include "archive/zip_helper.h"
#include "core/catalogue.h"
#include "layout/backup_layout.h"
#include "layout/file_names.h"
#include "logging/lifecycle_log.h"
#include "platform/crypto.h"
#include "platform/date_format.h"
#include "platform/file_manager.h"
#include "platform/text.h"
#include "tarsek/errors.h"

namespace tarsek {

namespace plist = platform::plist;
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
  // The copy holds keychain items; never readable by others, not even for a moment.
  return context_.files.copyItem(appendingPathComponent(context_.paths.backupRoot, *zipFileName),
                                 toPath, error, platform::kOwnerOnlyFileMode);
}

bool ExportImport::importBackupFromURL(const platform::Url& url, Error* error) {
  platform::FileManager& files = context_.files;
  const std::string source = url.isFileUrl() ? url.path() : std::string();
  if (source.empty() || !files.fileExists(source)) {
    setError(error, errors::kImportFileMissing);
    return false;
  }
  const std::string fileName = platform::lastPathComponent(source);
  if (!platform::hasSuffix(fileName, names::kBackupExtension)) {
    setError(error, errors::kImportNotABackupFile);
    return false;
  }

  // Into the backup root under its own name. A file that already lies there is used
  // as it is and is never removed.
  const std::string destination = appendingPathComponent(context_.paths.backupRoot, fileName);
  const bool inPlace = platform::deletingLastPathComponent(source) == context_.paths.backupRoot;
  if (!inPlace) {
    if ((files.fileExists(destination) && !files.removeItem(destination, error)) ||
        !files.copyItem(source, destination, error, platform::kOwnerOnlyFileMode)) {
      return false;
    }
  }
  // Unpack only to find the backup folder and its Info.plist.
  const std::string importTemp =
      appendingPathComponent(context_.paths.temporaryDirectory, names::kImportTemp);
  const auto dropTemp = [&] { files.discardItem(importTemp); };
  // A refused archive leaves neither its copy nor the unpacked folder behind.
  const auto refuse = [&](Error reason) {
    if (!inPlace) {
      files.discardItem(destination);
    }
    dropTemp();
    setError(error, std::move(reason));
    return false;
  };
  dropTemp();
  Error unzipError;
  if (!ZipHelper::unzipFileAtPath(destination, importTemp, &unzipError, files)) {
    return refuse(unzipError);
  }
  const auto folderName = layout::findBackupFolder(files, importTemp);
  if (!folderName) {
    return refuse(errors::kImportNoBackupFolder.error());
  }
  const auto info = plist::readDictionary(
      files,
      appendingPathComponent(appendingPathComponent(importTemp, *folderName), names::kInfoPlist));
  if (!info) {
    return refuse(errors::kImportNoInfo.error());
  }
  dropTemp();

  // A fresh identity and sidecar.
  const std::string backupID = platform::makeUuidString();
  const std::string backupName =
      plist::stringFor(*info, layout::kBackupName).value_or("Imported Backup");
  const plist::Value* created = plist::find(*info, layout::kCreatedDate);
  const platform::TimePoint createdDate =
      created != nullptr && created->isDate() ? created->date()->wallTime() : context_.clock.now();
  const auto attributes = files.attributesOfItem(destination);
  const uint64_t size = attributes ? attributes->size : 0;
  logAppLifecycle("Creating metadata for imported backup:");
  logAppLifecycle(format("  - Backup ID: %s", backupID.c_str()));
  logAppLifecycle(format("  - Backup Name: %s", backupName.c_str()));
  logAppLifecycle(format("  - Zip File: %s", fileName.c_str()));
  logAppLifecycle(format("  - Size: %.2f MB", static_cast<double>(size) / 1024.0 / 1024.0));
  const plist::Dictionary sidecar{
      {layout::kBackupID, backupID},
      {layout::kBackupName, backupName},
      {layout::kCreatedDate, plist::Date{createdDate}},
      {layout::kBackupFolderName, *folderName},
      {layout::kZipFileName, fileName},
      {layout::kIsZipped, true},
      {layout::kSize, static_cast<unsigned long long>(size)},
  };
  const std::string sidecarPath = catalogue_.sidecarPath(backupID);
  Error writeError;
  if (!catalogue_.writeSidecar(backupID, sidecar, &writeError)) {
    // Without its sidecar the backup is invisible to the catalogue and would only turn up
    // as a leftover, so the import has not happened.
    logAppLifecycle("❌ Failed to save metadata file");
    if (!inPlace) {
      files.discardItem(destination);
    }
    files.discardItem(sidecarPath);
    setError(error, errors::kWriteFailed.error(writeError.localizedDescription));
    return false;
  }
  logAppLifecycle(format("✅ Metadata saved: %s", sidecarPath.c_str()));
  const auto readBack = plist::readDictionary(files, sidecarPath);
  if (readBack && plist::find(*readBack, layout::kBackupID) &&
      plist::find(*readBack, layout::kZipFileName)) {
    logAppLifecycle("✅ Metadata verification passed");
  } else {
    logAppLifecycle("⚠️ Metadata verification FAILED - file may not be readable");
  }
  context_.postBackupListDidChange();
  logAppLifecycle("✅ Import completed successfully");
  return true;
}

}  // namespace tarsek

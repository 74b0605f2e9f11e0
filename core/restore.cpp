#include "core/restore.h"

#include "archive/zip_helper.h"
#include "core/catalogue.h"
#include "core/copy_engine.h"
#include "core/keychain_snapshot.h"
#include "core/progress_reporter.h"
#include "layout/backup_layout.h"
#include "layout/file_names.h"
#include "logging/log_view_controller.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/file_manager.h"
#include "platform/settings.h"
#include "platform/system_log.h"
#include "platform/text.h"
#include "tarsek/errors.h"

namespace tarsek {

namespace plist = platform::plist;
namespace syslog = platform::syslog;
using platform::appendingPathComponent;
using platform::format;

BackupRestore::BackupRestore(const EngineContext& context, platform::Settings& defaults,
                             Catalogue& catalogue, CopyEngine& copyEngine,
                             KeychainSnapshot& keychain)
    : context_(context),
      defaults_(defaults),
      catalogue_(catalogue),
      copyEngine_(copyEngine),
      keychain_(keychain) {}

void BackupRestore::addLog(const std::string& message) {
  context_.logger.addLog(message);
}

// Puts a backed-up item in place of the current one so that a failure never leaves the
// target without either: the copy goes beside the target under a temporary name first and
// is swapped in only once it is complete, so a failed copy leaves the current item as it was.
// A symbolic link at the target is itself the item replaced: nothing is written through it.
bool BackupRestore::restoreTopLevelItem(const std::string& from, const std::string& to,
                                        bool treeCopy, Error* error) {
  platform::FileManager& files = context_.files;
  const std::string parent = platform::deletingLastPathComponent(to);
  const std::string tag = platform::makeUuidString().substr(0, 8);
  const std::string incoming = appendingPathComponent(
      parent, format(".%s.restoring-%s", platform::lastPathComponent(to).c_str(), tag.c_str()));
  const bool copied = treeCopy ? copyEngine_.parallelCopyDirectory(from, incoming, {}, error)
                               : files.copyItem(from, incoming, error);
  if (!copied) {
    files.discardItem(incoming);
    return false;
  }
  const auto incomingAttributes = files.attributesOfItem(incoming);
  const bool incomingIsFolder =
      incomingAttributes && incomingAttributes->type == platform::FileType::directory;
  const auto target = files.attributesOfItem(to);
  if (target && target->type == platform::FileType::symbolicLink) {
    syslog::writef("[BackupManager] Replacing symbolic link: %s", to.c_str());
  }
  if (!target || (!incomingIsFolder && target->type != platform::FileType::directory)) {
    // Nothing there, or a file replacing a file or a link: one rename does it.
    if (files.replaceItem(incoming, to, error)) {
      return true;
    }
    files.discardItem(incoming);
    return false;
  }
  const std::string outgoing = appendingPathComponent(
      parent, format(".%s.replaced-%s", platform::lastPathComponent(to).c_str(), tag.c_str()));
  if (!files.moveItem(to, outgoing, error)) {
    files.discardItem(incoming);
    return false;
  }
  if (!files.moveItem(incoming, to, error)) {
    // Put the current item back; should even that fail, say where it lies.
    Error putBackError;
    if (!files.moveItem(outgoing, to, &putBackError)) {
      syslog::writef("[BackupManager] ❌ Could not put %s back; it is kept at %s: %s", to.c_str(),
                     outgoing.c_str(), putBackError.localizedDescription.c_str());
    }
    files.discardItem(incoming);
    return false;
  }
  files.discardItem(outgoing);
  return true;
}

bool BackupRestore::restoreBackupWithID(const std::string& backupID, Error* error) {
  platform::Clock& clock = context_.clock;
  platform::FileManager& files = context_.files;

  addLog("=== Starting Optimized Restore ===");
  addLog(format("Restore ID: %s", backupID.c_str()));
  const std::string sidecarPath = catalogue_.sidecarPath(backupID);
  addLog(format("Looking for metadata: %s", sidecarPath.c_str()));
  const auto sidecar = catalogue_.readSidecar(backupID);
  if (!sidecar) {
    addLog("ERROR: Backup metadata not found");
    setError(error, errors::kBackupNotFound);
    return false;
  }
  const auto backupName = plist::stringFor(*sidecar, layout::kBackupName);
  addLog(format("Restoring: %s", backupName.value_or("").c_str()));
  const auto zipFileName = layout::zippedFileName(*sidecar);
  const std::string folderName = layout::backupFolderName(*sidecar).value_or("");

  // Unpack into the temporary directory, or use a staging folder in the backup root.
  const std::string restoreTemp =
      appendingPathComponent(context_.paths.temporaryDirectory, names::kRestoreTemp);
  bool extracted = false;
  std::string staging;
  if (zipFileName) {
    addLog("Extracting zip...");
    context_.progress.report("Giải nén...", 0.1f, "Đang giải nén backup...");
    // What an earlier restore left there must not mix with this backup's files.
    Error unzipError;
    // Looked at without following: a link planted there goes as the link itself.
    if (files.attributesOfItem(restoreTemp) && !files.removeItem(restoreTemp, &unzipError)) {
      addLog(format("ERROR: Cannot clear %s: %s", restoreTemp.c_str(),
                    unzipError.localizedDescription.c_str()));
      setError(error, unzipError);
      return false;
    }
    if (!ZipHelper::unzipFileAtPath(appendingPathComponent(context_.paths.backupRoot, *zipFileName),
                                    restoreTemp, &unzipError, files)) {
      addLog(format("ERROR: Unzip failed: %s", unzipError.localizedDescription.c_str()));
      setError(error, unzipError);
      return false;
    }
    staging = appendingPathComponent(restoreTemp, folderName);
    extracted = true;
  } else {
    staging = appendingPathComponent(context_.paths.backupRoot, folderName);
  }
  const auto cleanUp = [&] {
    if (extracted) {
      files.discardItem(restoreTemp);
    }
  };

  // Find the data folder.
  bool stagingIsFolder = false;
  if (folderName.empty() || !files.fileExists(staging, &stagingIsFolder) || !stagingIsFolder) {
    addLog(format("ERROR: Backup data not found at: %s", staging.c_str()));
    cleanUp();
    setError(error, errors::kBackupDataNotFound);
    return false;
  }
  addLog(format("Found backup at: %s", staging.c_str()));
  const platform::SteadyTime start = clock.uptime();
  addLog("Locating backup data...");
  const layout::DataLocation location = layout::locateData(files, staging);
  addLog(format("Found %lu containers", static_cast<unsigned long>(location.containers.size())));
  if (location.containers.empty()) {
    addLog("ERROR: No container found");
    cleanUp();
    return false;
  }
  addLog(format("Using container: %s", location.containers.front().c_str()));
  addLog(format("Found %lu timestamps", static_cast<unsigned long>(location.timestamps.size())));
  if (location.timestamps.empty()) {
    addLog("ERROR: No backup data found");
    cleanUp();
    return false;
  }
  const std::string& dataFolder = location.dataFolder;
  addLog(format("Data path: %s", dataFolder.c_str()));

  // The digest only warns.
  addLog("Verifying backup integrity...");
  const auto stored = files.contentsAtPath(appendingPathComponent(staging, names::kIntegrityFile));
  if (!stored || *stored != copyEngine_.calculateIntegrityHash(dataFolder)) {
    addLog("WARNING: Integrity check failed - backup may be corrupted");
  } else {
    addLog("Integrity verified");
  }

  // Library: file by file over what is there.
  const std::string backedUpLibrary = appendingPathComponent(dataFolder, "Library");
  if (files.fileExists(backedUpLibrary)) {
    addLog("Restoring Library (with error tolerance)...");
    context_.progress.report("Khôi phục...", 0.3f, "Đang khôi phục thư viện...");
    Error copyError;
    if (!copyEngine_.parallelCopyDirectory(
            backedUpLibrary, appendingPathComponent(context_.paths.appData, "Library"),
            {".Trash", "Caches/", "*.lock", "*.tmp"}, &copyError)) {
      addLog(format("ERROR: Cannot restore any Library files: %s",
                    copyError.localizedDescription.c_str()));
      cleanUp();
      return false;
    }
    addLog("Library restored (some files may be skipped due to permission)");
    // The store's copy of the preferences is now older than the file: a later write of it
    // must start from the restored values.
    defaults_.reload();
  }

  // Documents: each top-level item of the backup replaces its namesake whole.
  const std::string backedUpDocuments = appendingPathComponent(dataFolder, "Documents");
  if (files.fileExists(backedUpDocuments)) {
    addLog("Restoring Documents...");
    context_.progress.report("Khôi phục...", 0.6f, "Đang khôi phục tài liệu...");
    for (const std::string& item :
         files.contentsOfDirectory(backedUpDocuments).value_or(std::vector<std::string>{})) {
      if (platform::contains(item, names::kBackupWord) ||
          platform::contains(item, names::kLogsFolder)) {
        continue;
      }
      const std::string from = appendingPathComponent(backedUpDocuments, item);
      const auto attributes = files.attributesOfItem(from);
      if (!attributes) {
        continue;
      }
      if (attributes->type == platform::FileType::symbolicLink) {
        syslog::writef("[BackupManager] Skipping symbolic link: %s", item.c_str());
        continue;
      }
      if (attributes->type == platform::FileType::other) {
        syslog::writef("[BackupManager] Skipping special file: %s", item.c_str());
        continue;
      }
      const bool isFolder = attributes->type == platform::FileType::directory;
      Error itemError;
      if (!restoreTopLevelItem(from, appendingPathComponent(context_.paths.backupRoot, item),
                               isFolder, &itemError)) {
        syslog::writef("[BackupManager] Failed to copy document (skipping): %s - %s", item.c_str(),
                       itemError.localizedDescription.c_str());
      }
    }
  }

  // SystemData is replaced whole.
  const std::string backedUpSystemData = appendingPathComponent(dataFolder, "SystemData");
  if (files.fileExists(backedUpSystemData)) {
    addLog("Restoring SystemData...");
    Error systemError;
    // The tree copy skips links and special files; the whole folder is still swapped in.
    if (!restoreTopLevelItem(backedUpSystemData,
                             appendingPathComponent(context_.paths.appData, "SystemData"), true,
                             &systemError)) {
      syslog::writef("[BackupManager] SystemData restore failed (skipping): %s",
                     systemError.localizedDescription.c_str());
    }
  }

  // Keychain items.
  const std::string keychainPlist = appendingPathComponent(staging, names::kKeychainPlist);
  if (files.fileExists(keychainPlist)) {
    addLog("Restoring Keychain...");
    if (auto items = plist::readFile(files, keychainPlist); items && items->isArray()) {
      keychain_.restoreItems(*items->array());
    }
  }

  cleanUp();
  addLog(format("Restore completed in %.2f seconds",
                std::chrono::duration<double>(clock.uptime() - start).count()));
  addLog("SUCCESS: Restore completed!");
  addLog("Note: Some files may be skipped due to permission restrictions");
  addLog("Please restart the app to apply changes.");
  context_.progress.report("Hoàn thành!", 1.0f, "Khôi phục thành công");
  return true;
}

}  // namespace tarsek

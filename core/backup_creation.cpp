#include "archive/zip_helper.h"
#include "core/backup_format.h"
#include "logging/lifecycle_log.h"
#include "logging/log_view_controller.h"
#include "platform/crypto.h"
#include "platform/file_manager.h"
#include "platform/notifications.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "tarsek/backup_manager.h"
#include "tarsek/file_names.h"
#include "tarsek/notification_names.h"

namespace tarsek {

namespace plist = platform::plist;
using platform::appendingPathComponent;
using platform::format;

namespace {

double secondsBetween(platform::TimePoint from, platform::TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

double megabytes(uint64_t bytes) {
  return static_cast<double>(bytes) / 1024.0 / 1024.0;
}

}  // namespace

void BackupManager::addLog(const std::string& message) {
  env_.logger->addLog(message);
}

void BackupManager::postBackupListDidChange() {
  platform::NotificationCenter* center = env_.notifications;
  env_.runtime->mainQueue().async([center] { center->post(notifications::kBackupListDidChange); });
}

bool BackupManager::createBackupWithName(const std::string& name, Error* error) {
  platform::Clock& clock = env_.runtime->clock();
  platform::FileManager& files = *env_.files;
  const bool automatic = layout::isAutoBackupName(name);

  // Count the call; refuse a second automatic backup within 5 seconds.
  // A user's backup may overlap an automatic one, so the guard's state is read and set
  // in one step.
  long call = 0;
  bool duplicate = false;
  {
    std::lock_guard lock(creationMutex_);
    call = ++backupCallCount_;
    if (automatic) {
      const platform::TimePoint now = clock.now();
      duplicate =
          lastAutoBackupStartTime_ && now - *lastAutoBackupStartTime_ < platform::seconds(5);
      if (!duplicate) {
        lastAutoBackupStartTime_ = now;
      }
    }
  }
  logAppLifecycle(format("=== createBackupWithName #%ld: %s", call, name.c_str()));
  if (duplicate) {
    logAppLifecycle("❌ Duplicate auto backup detected within 5 seconds - ABORT");
    setError(error, engineError(409, "Duplicate auto backup"));
    return false;
  }

  // Identity and layout.
  addLog("=== Starting Optimized Backup ===");
  addLog(format("Backup name: %s", name.c_str()));
  logAppLifecycle("Step 1: Preparing backup...");
  const platform::TimePoint created = clock.now();
  const std::string backupID = platform::makeUuidString();
  const std::string timestamp = format("%.0f", platform::secondsSince1970(created));
  const std::string bundleID = env_.host.bundleIdentifier();
  addLog(format("Bundle ID: %s", bundleID.c_str()));
  const std::string containerID = platform::makeUuidString();
  const std::string folderName = layout::stagingFolderName(env_.host.displayName(), created);
  const std::string staging = appendingPathComponent(backupRootPath_, folderName);
  const std::string dataFolder = appendingPathComponent(
      staging, format("%s/%s/%s/%s/%s", names::kContainersFolder, containerID.c_str(),
                      names::kMainBackupFolder, timestamp.c_str(), names::kDataFolder));

  // The staging folder.
  addLog("Creating directory structure...");
  addLog(format("Backup folder: %s", folderName.c_str()));
  Error folderError;
  if (!files.createDirectory(dataFolder, true, &folderError)) {
    addLog(
        format("ERROR: Failed to create directory: %s", folderError.localizedDescription.c_str()));
    setError(error, folderError);
    return false;
  }

  // The host's preferences reach the disk before Library is copied.
  addLog("Syncing preferences...");
  platform::preferencesAppSynchronize(bundleID);
  env_.defaults->synchronize();
  clock.sleepFor(platform::seconds(0.3));
  const platform::TimePoint copyStart = clock.now();

  // The container's folders.
  logAppLifecycle("Step 2: Copying files...");
  reportProgress("Sao chép dữ liệu...", 0.1f, "Bắt đầu...");
  const std::string library = appendingPathComponent(appDataPath_, "Library");
  if (files.fileExists(library)) {
    addLog("Copying Library (parallel)...");
    reportProgress("Sao chép dữ liệu...", 0.2f, "Đang copy thư viện...");
    Error copyError;
    if (!parallelCopyDirectory(library, appendingPathComponent(dataFolder, "Library"),
                               {"Caches/", ".Trash"}, &copyError)) {
      addLog(format("Warning: Library copy error: %s", copyError.localizedDescription.c_str()));
    }
  }
  reportProgress("Sao chép dữ liệu...", 0.5f, "Library hoàn thành");
  addLog("Copying Documents (parallel)...");
  reportProgress("Sao chép dữ liệu...", 0.6f, "Đang copy tài liệu...");
  {
    Error copyError;
    if (!parallelCopyDirectory(
            backupRootPath_, appendingPathComponent(dataFolder, "Documents"),
            {names::kBackupWord, names::kBackupExtension, ".meta", names::kLogsFolder, ".Trash"},
            &copyError)) {
      addLog(format("Warning: Documents copy error: %s", copyError.localizedDescription.c_str()));
    }
  }
  addLog(format("Copy completed in %.2f seconds", secondsBetween(copyStart, clock.now())));
  reportProgress("Sao chép dữ liệu...", 0.8f, "Hoàn thành sao chép");
  const std::string systemData = appendingPathComponent(appDataPath_, "SystemData");
  if (files.fileExists(systemData)) {
    addLog("Copying SystemData...");
    files.copyItem(systemData, appendingPathComponent(dataFolder, "SystemData"));
  }

  // Metadata, keychain snapshot and digest.
  logAppLifecycle("Step 3: Creating metadata...");
  addLog("Creating metadata files...");
  reportProgress("Tạo metadata...", 0.85f, "Lưu thông tin backup");
  const plist::Dictionary info{
      {layout::kBackupID, backupID},
      {layout::kBackupName, name},
      {layout::kCreatedDate, plist::Date{clock.now()}},
      {layout::kBundleID, bundleID},
      {layout::kAppVersion, env_.host.shortVersion().value_or("Unknown")},
      {layout::kDeviceModel, deviceModel()},
      {layout::kIOSVersion, platform::Host::systemVersion()},
      {layout::kBackupFolderName, folderName},
  };
  plist::writeFile(files, appendingPathComponent(staging, names::kInfoPlist), plist::Value(info));
  const plist::Dictionary manifest{
      {layout::kBackupID, backupID},
      {layout::kTimestamp, timestamp},
      {layout::kContainerID, containerID},
  };
  plist::writeFile(files, appendingPathComponent(staging, names::kManifestPlist),
                   plist::Value(manifest));
  addLog("Backing up Keychain...");
  const plist::Array keychainItems = exportKeychain();
  addLog(format("  Exported %lu keychain items", static_cast<unsigned long>(keychainItems.size())));
  plist::writeFile(files, appendingPathComponent(staging, names::kKeychainPlist),
                   plist::Value(keychainItems));
  addLog("Calculating integrity hash...");
  const platform::TimePoint hashStart = clock.now();
  const std::string digest = calculateIntegrityHashOptimized(dataFolder);
  addLog(format("  Hash calculated in %.2f seconds", secondsBetween(hashStart, clock.now())));
  files.writeAtomically(appendingPathComponent(staging, names::kIntegrityFile), digest);
  addLog("Backup folder created successfully!");
  addLog(format("Path: %s", staging.c_str()));
  addLog(format("Backup size: %.2f MB", megabytes(getDirectorySize(staging))));

  // Pack into a temporary archive and give it the backup's name only once it is
  // whole, so that no broken file ever carries a backup file name.
  addLog("Compressing to zip...");
  reportProgress("Nén dữ liệu...", 0.9f, "Đang tạo file backup...");
  const platform::TimePoint packStart = clock.now();
  const std::string zipFileName = layout::backupFileName(bundleID, packStart, automatic);
  const std::string zipPath = appendingPathComponent(backupRootPath_, zipFileName);
  const std::string partialZip = staging + ".zip";
  Error zipError;
  bool packed = ZipHelper::createZipFileAtPath(partialZip, staging, &zipError, files);
  if (packed && !files.replaceItem(partialZip, zipPath, &zipError)) {
    packed = false;
  }
  if (!packed) {
    addLog(format("ERROR: Zip failed: %s", zipError.localizedDescription.c_str()));
    if (files.fileExists(partialZip)) {
      files.removeItem(partialZip);
    }
    return false;
  }
  const auto zipAttributes = files.attributesOfItem(zipPath);
  const uint64_t zipSize = zipAttributes ? zipAttributes->size : 0;
  addLog(format("✓ Zip created: %.2f MB (%.2f seconds)", megabytes(zipSize),
                secondsBetween(packStart, clock.now())));
  reportProgress("Nén dữ liệu...", 0.95f, format("%.2f MB", megabytes(zipSize)));

  // The staging folder goes; one that resists is retried later.
  addLog(format("Deleting temporary folder: %s", folderName.c_str()));
  Error deleteError;
  if (forceDeleteDirectory(staging, &deleteError)) {
    addLog("✅ Temporary folder deleted successfully");
  } else {
    addLog(format("⚠️ Failed to delete temp folder: %s",
                  deleteError.localizedDescription.c_str()));
    markFolderForCleanup(staging);
  }
  addLog("✓ Temporary folder deleted");

  // The sidecar makes the backup part of the catalogue.
  const plist::Dictionary sidecar{
      {layout::kBackupID, backupID},
      {layout::kBackupName, name},
      {layout::kCreatedDate, plist::Date{clock.now()}},
      {layout::kBackupFolderName, folderName},
      {layout::kZipFileName, zipFileName},
      {layout::kIsZipped, true},
      {layout::kSize, static_cast<unsigned long long>(zipSize)},
  };
  plist::writeFile(files,
                   appendingPathComponent(backupRootPath_, layout::sidecarFileName(backupID)),
                   plist::Value(sidecar));

  addLog(format("✓ Total backup time: %.2f seconds", secondsBetween(copyStart, clock.now())));
  addLog("SUCCESS: Backup completed!");
  reportProgress("Hoàn thành!", 1.0f, "Backup thành công");
  logAppLifecycle("Step 4: Backup completed");
  postBackupListDidChange();
  return true;
}

}  // namespace tarsek

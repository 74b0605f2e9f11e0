#include "tarsek/backup_manager.h"

#include "core/copy_engine.h"
#include "core/keychain_snapshot.h"
#include "housekeeping/forced_deletion.h"
#include "housekeeping/junk_scanner.h"
#include "logging/lifecycle_log.h"
#include "logging/log_view_controller.h"
#include "platform/file_manager.h"
#include "platform/keychain.h"
#include "platform/notifications.h"
#include "platform/settings.h"
#include "platform/system_log.h"
#include "platform/text.h"

namespace tarsek {

namespace syslog = platform::syslog;

BackupManager::BackupManager(Environment environment) : env_(std::move(environment)) {
  // The paths.
  backupRootPath_ = env_.host.documentsPath();
  appDataPath_ = platform::deletingLastPathComponent(backupRootPath_);
  // The backup root stays in the platform's own device backups.
  env_.files->setExcludedFromBackup(backupRootPath_, false);
  // The settings store is `env_.defaults`; then the copy queue and its group.
  copyQueue_ = env_.runtime->createConcurrentQueue("com.tarsek.backup.copy");
  lifecycle_ =
      std::make_unique<logging::LifecycleLog>(*env_.files, env_.runtime->clock(), backupRootPath_);
  copyEngine_ = std::make_unique<CopyEngine>(*env_.files, *copyQueue_, copyGroup_, lock_);
  forcedDeletion_ = std::make_unique<ForcedDeletion>(*env_.files, *env_.defaults,
                                                     env_.runtime->clock(), *lifecycle_);
  junkScanner_ = std::make_unique<JunkScanner>(
      *env_.files, backupRootPath_, env_.host.bundleIdentifier(),
      [this](const std::string& path) { return validateBackupFile(path); });
  // Where everything lives.
  syslog::writef("[BackupManager] Backup path: %s", backupRootPath_.c_str());
  syslog::writef("[BackupManager] App data path: %s", appDataPath_.c_str());
  // Retry the folders an earlier run could not delete, once the host has settled.
  std::weak_ptr<bool> alive = alive_;
  env_.runtime->after(platform::seconds(2), env_.runtime->mainQueue(), [this, alive] {
    if (alive.lock()) {
      cleanupPendingFolders();
    }
  });
}

BackupManager::~BackupManager() = default;

BackupManager& BackupManager::sharedManager() {
  static BackupManager* manager = [] {
    platform::dispatch::Runtime& runtime = platform::dispatch::Runtime::shared();
    Environment environment;
    environment.host = platform::Host::current();
    environment.files = &platform::PosixFileManager::shared();
    environment.defaults = &platform::Settings::standard();
    environment.runtime = &runtime;
    environment.notifications = &platform::NotificationCenter::defaultCenter();
    environment.keychain = &platform::Keychain::forCurrentHost();
    environment.logger = &LogViewController::sharedLogger();
    return new BackupManager(std::move(environment));
  }();  // lives as long as the process
  return *manager;
}

std::string BackupManager::deviceModel() {
  return platform::Host::deviceModel();
}

void BackupManager::logAppLifecycle(const std::string& message) {
  lifecycle_->log(message);
}

void BackupManager::reportProgress(const std::string& status, float progress,
                                   const std::string& detail) {
  if (!progressCallback()) {
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  env_.runtime->mainQueue().async([this, alive, status, progress, detail] {
    if (!alive.lock()) {
      return;
    }
    // The callback current at delivery, not the one at the report.
    if (ProgressCallback callback = progressCallback()) {
      callback(status, progress, detail);
    }
  });
}

ProgressCallback BackupManager::progressCallback() const {
  std::lock_guard lock(callbackMutex_);
  return progressCallback_;
}

void BackupManager::setProgressCallback(ProgressCallback callback) {
  std::lock_guard lock(callbackMutex_);
  progressCallback_ = std::move(callback);
}

bool BackupManager::isRunningAutoBackup() {
  std::lock_guard lock(lock_);
  return isRunningAutoBackup_;
}

void BackupManager::setIsRunningAutoBackup(bool running) {
  std::lock_guard lock(lock_);
  isRunningAutoBackup_ = running;
}

bool BackupManager::fastCopyFile(const std::string& source, const std::string& toPath,
                                 Error* error) {
  return copyEngine_->fastCopyFile(source, toPath, error);
}

bool BackupManager::parallelCopyDirectory(const std::string& source, const std::string& toPath,
                                          const std::vector<std::string>& skipPattern,
                                          Error* error) {
  return copyEngine_->parallelCopyDirectory(source, toPath, skipPattern, error);
}

std::string BackupManager::calculateIntegrityHashOptimized(const std::string& path) {
  return copyEngine_->calculateIntegrityHash(path);
}

uint64_t BackupManager::getDirectorySize(const std::string& path) {
  return copyEngine_->directorySize(path);
}

bool BackupManager::forceDeleteDirectory(const std::string& path, Error* error) {
  return forcedDeletion_->forceDeleteDirectory(path, error);
}

void BackupManager::markFolderForCleanup(const std::string& path) {
  forcedDeletion_->markFolderForCleanup(path);
}

void BackupManager::cleanupPendingFolders() {
  forcedDeletion_->cleanupPendingFolders();
}

platform::plist::Array BackupManager::exportKeychain() {
  return KeychainSnapshot(*env_.keychain).exportItems();
}

void BackupManager::restoreKeychain(const platform::plist::Array& items) {
  KeychainSnapshot(*env_.keychain).restoreItems(items);
}

std::vector<JunkItem> BackupManager::findOrphanedBackupFiles() {
  return junkScanner_->findOrphanedBackupFiles();
}

bool BackupManager::deleteOrphanedItem(const std::string& path) {
  return junkScanner_->deleteOrphanedItem(path);
}

std::string BackupManager::getFormattedSizeForPath(const std::string& path) {
  return junkScanner_->formattedSizeForPath(path);
}

std::string BackupManager::formatFileSize(uint64_t bytes) {
  return JunkScanner::formatFileSize(bytes);
}

}  // namespace tarsek

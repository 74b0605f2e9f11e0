#include "tarsek/backup_manager.h"

#include <mutex>

#include "core/backup_creation.h"
#include "core/catalogue.h"
#include "core/copy_engine.h"
#include "core/engine_context.h"
#include "core/export_import.h"
#include "core/keychain_snapshot.h"
#include "core/progress_reporter.h"
#include "core/restore.h"
#include "core/verification.h"
#include "housekeeping/forced_deletion.h"
#include "housekeeping/junk_scanner.h"
#include "logging/lifecycle_log.h"
#include "logging/log_view_controller.h"
#include "platform/dispatch.h"
#include "platform/file_manager.h"
#include "platform/keychain.h"
#include "platform/notifications.h"
#include "platform/settings.h"
#include "platform/system_log.h"
#include "platform/text.h"
#include "platform/weak_ref.h"
#include "tarsek/notification_names.h"
#include "tarsek/settings_keys.h"

namespace tarsek {

namespace syslog = platform::syslog;

void EngineContext::postBackupListDidChange() const {
  platform::NotificationCenter* center = &notifications;
  mainQueue.async([center] { center->post(notifications::kBackupListDidChange); });
}

// The pieces behind the facade, in the order they depend on each other.
struct BackupManager::Engine {
  Engine(BackupManager* manager, const BackupManager::Environment& env, const BackupPaths& paths)
      : copyQueue(env.runtime->createConcurrentQueue("com.tarsek.backup.copy")),
        copyGroup(env.runtime->clock()),
        lifecycle(*env.files, env.runtime->clock(), paths.backupRoot),
        progress(env.runtime->mainQueue()),
        context{env.host,
                paths,
                *env.files,
                env.runtime->clock(),
                env.runtime->mainQueue(),
                *env.notifications,
                lifecycle,
                *env.logger,
                progress},
        copyEngine(*env.files, *copyQueue, copyGroup, lock),
        forcedDeletion(*env.files, *env.defaults, env.runtime->clock(), lifecycle, paths.backupRoot,
                       paths.temporaryDirectory),
        keychain(*env.keychain),
        catalogue(*env.files, paths.backupRoot),
        junkScanner(*env.files, paths.backupRoot, env.host.bundleIdentifier(),
                    [this](const std::string& path) { return catalogue.validateBackupFile(path); }),
        creation(context, *env.defaults, catalogue, copyEngine, forcedDeletion, keychain),
        restore(context, catalogue, copyEngine, keychain),
        exportImport(context, catalogue),
        verification(context, catalogue, copyEngine),
        weakManager(manager) {}

  // Guards the automatic-backup flag and the counters of a running tree copy.
  std::mutex lock;
  bool isRunningAutoBackup = false;
  std::shared_ptr<platform::dispatch::ConcurrentQueue> copyQueue;
  platform::dispatch::Group copyGroup;
  logging::LifecycleLog lifecycle;
  ProgressReporter progress;
  EngineContext context;
  CopyEngine copyEngine;
  ForcedDeletion forcedDeletion;
  KeychainSnapshot keychain;
  Catalogue catalogue;
  JunkScanner junkScanner;
  BackupCreation creation;
  BackupRestore restore;
  ExportImport exportImport;
  Verification verification;
  // Last, so that it goes first: queued work that outlives the manager finds it gone.
  platform::WeakSelf<BackupManager> weakManager;
};

BackupManager::BackupManager(Environment environment) : env_(std::move(environment)) {
  // The paths.
  backupRootPath_ = env_.host.documentsPath();
  appDataPath_ = platform::deletingLastPathComponent(backupRootPath_);
  // The backup root stays in the platform's own device backups.
  (void)env_.files->setExcludedFromBackup(backupRootPath_, false);
  // The settings store, then the copy queue and its group.
  engine_ = std::make_unique<Engine>(
      this, env_, BackupPaths{backupRootPath_, appDataPath_, env_.host.temporaryDirectory()});
  // Where everything lives.
  syslog::writef("[BackupManager] Backup path: %s", backupRootPath_.c_str());
  syslog::writef("[BackupManager] App data path: %s", appDataPath_.c_str());
  // A restore stopped by the end of an earlier run is finished or undone before anything else
  // looks at the container.
  engine_->restore.recoverAtStart();
  // Retry the folders an earlier run could not delete, once the host has settled.
  env_.runtime->after(platform::seconds(2), env_.runtime->mainQueue(),
                      [weak = engine_->weakManager.ref()] {
                        if (auto self = weak.lock()) {
                          self->cleanupPendingFolders();
                        }
                      });
}

BackupManager::~BackupManager() = default;

BackupManager* BackupManager::sharedManager(Error* error) {
  static std::mutex mutex;
  static BackupManager* manager = nullptr;  // lives as long as the process
  std::lock_guard guard(mutex);
  if (manager != nullptr) {
    return manager;
  }
  const platform::Host* host = platform::Host::current(error);
  platform::Settings* defaults = host ? platform::Settings::standard(error) : nullptr;
  platform::Keychain* keychain = defaults ? platform::Keychain::forCurrentHost(error) : nullptr;
  LogViewController* logger = keychain ? LogViewController::sharedLogger(error) : nullptr;
  if (logger == nullptr) {
    return nullptr;
  }
  platform::dispatch::Runtime& runtime = platform::dispatch::Runtime::shared();
  Environment environment;
  environment.host = *host;
  environment.files = &platform::PosixFileManager::shared();
  environment.defaults = defaults;
  environment.runtime = &runtime;
  environment.notifications = &platform::NotificationCenter::defaultCenter();
  environment.keychain = keychain;
  environment.logger = logger;
  manager = new BackupManager(std::move(environment));
  return manager;
}

std::string BackupManager::deviceModel() {
  return platform::Host::deviceModel();
}

void BackupManager::logAppLifecycle(const std::string& message) {
  engine_->lifecycle.log(message);
}

void BackupManager::reportProgress(const std::string& status, float progress,
                                   const std::string& detail) {
  engine_->progress.report(status, progress, detail);
}

ProgressCallback BackupManager::progressCallback() const {
  return engine_->progress.callback();
}

void BackupManager::setProgressCallback(ProgressCallback callback) {
  engine_->progress.setCallback(std::move(callback));
}

bool BackupManager::isRunningAutoBackup() {
  std::lock_guard lock(engine_->lock);
  return engine_->isRunningAutoBackup;
}

void BackupManager::setIsRunningAutoBackup(bool running) {
  std::lock_guard lock(engine_->lock);
  engine_->isRunningAutoBackup = running;
}

bool BackupManager::fastCopyFile(const std::string& source, const std::string& toPath,
                                 Error* error) {
  return engine_->copyEngine.fastCopyFile(source, toPath, error);
}

bool BackupManager::parallelCopyDirectory(const std::string& source, const std::string& toPath,
                                          const std::vector<std::string>& skipPattern,
                                          Error* error) {
  return engine_->copyEngine.parallelCopyDirectory(source, toPath, skipPattern, error);
}

std::string BackupManager::calculateIntegrityHashOptimized(const std::string& path) {
  return engine_->copyEngine.calculateIntegrityHash(path);
}

uint64_t BackupManager::getDirectorySize(const std::string& path) {
  return engine_->copyEngine.directorySize(path);
}

bool BackupManager::forceDeleteDirectory(const std::string& path, Error* error) {
  return engine_->forcedDeletion.forceDeleteDirectory(path, error);
}

void BackupManager::markFolderForCleanup(const std::string& path) {
  engine_->forcedDeletion.markFolderForCleanup(path);
}

void BackupManager::cleanupPendingFolders() {
  engine_->forcedDeletion.cleanupPendingFolders();
}

std::vector<std::string> BackupManager::pendingCleanupFolders() {
  return engine_->forcedDeletion.pendingPaths();
}

platform::plist::Array BackupManager::exportKeychain() {
  return engine_->keychain.exportItems();
}

void BackupManager::restoreKeychain(const platform::plist::Array& items) {
  engine_->keychain.restoreItems(items);
}

std::vector<BackupItem> BackupManager::getAllBackups() {
  return engine_->catalogue.getAllBackups();
}

bool BackupManager::deleteBackupWithID(const std::string& backupID, Error* error) {
  return engine_->catalogue.deleteBackupWithID(backupID, error);
}

bool BackupManager::validateBackupFile(const std::string& path) {
  return engine_->catalogue.validateBackupFile(path);
}

std::optional<std::string> BackupManager::backupFilePathForID(const std::string& backupID) {
  return engine_->catalogue.backupFilePathForID(backupID);
}

VerificationReport BackupManager::verifyBackupFile(const std::string& path) {
  return engine_->verification.verifyBackupFile(path);
}

bool BackupManager::createBackupWithName(const std::string& name, Error* error) {
  return engine_->creation.createBackupWithName(name, error);
}

bool BackupManager::restoreBackupWithID(const std::string& backupID, Error* error) {
  return engine_->restore.restoreBackupWithID(backupID, error);
}

std::optional<platform::Url> BackupManager::prepareBackupForExport(const std::string& backupID,
                                                                   const std::string& backupName,
                                                                   Error* error) {
  return engine_->exportImport.prepareBackupForExport(backupID, backupName, error);
}

bool BackupManager::exportBackupWithID(const std::string& backupID, const std::string& toPath,
                                       Error* error) {
  return engine_->exportImport.exportBackupWithID(backupID, toPath, error);
}

bool BackupManager::importBackupFromURL(const platform::Url& url, Error* error) {
  return engine_->exportImport.importBackupFromURL(url, error);
}

std::vector<JunkItem> BackupManager::findOrphanedBackupFiles() {
  return engine_->junkScanner.findOrphanedBackupFiles();
}

bool BackupManager::deleteOrphanedItem(const std::string& path) {
  return engine_->junkScanner.deleteOrphanedItem(path);
}

std::string BackupManager::getFormattedSizeForPath(const std::string& path) {
  return engine_->junkScanner.formattedSizeForPath(path);
}

std::string BackupManager::formatFileSize(uint64_t bytes) {
  return JunkScanner::formatFileSize(bytes);
}

}  // namespace tarsek

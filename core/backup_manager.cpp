#include "tarsek/backup_manager.h"

#include <mutex>
#include <optional>
#include <string_view>

#include "cloud/access_tokens.h"
#include "cloud/cloud_backup_reader.h"
#include "cloud/cloud_context.h"
#include "cloud/cloud_credentials.h"
#include "cloud/cloud_download.h"
#include "cloud/cloud_listing.h"
#include "cloud/dropbox.h"
#include "cloud/google_drive.h"
#include "cloud/oauth_flows.h"
#include "cloud/transfer_progress.h"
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
#include "housekeeping/operation_lock.h"
#include "layout/backup_layout.h"
#include "layout/download_folders.h"
#include "layout/file_names.h"
#include "logging/lifecycle_log.h"
#include "logging/log_view_controller.h"
#include "platform/dispatch.h"
#include "platform/file_manager.h"
#include "platform/keychain.h"
#include "platform/notifications.h"
#include "platform/settings.h"
#include "platform/system_log.h"
#include "platform/text.h"
#include "platform/url_session.h"
#include "platform/weak_ref.h"
#include "tarsek/errors.h"
#include "tarsek/notification_names.h"
#include "tarsek/settings_keys.h"

namespace tarsek {

namespace syslog = platform::syslog;

void EngineContext::postBackupListDidChange() const {
  platform::NotificationCenter* center = &notifications;
  mainQueue.async([center] { center->post(notifications::kBackupListDidChange); });
}

void EngineContext::recordWorkingItem(const std::string& path) const {
  if (operationLock != nullptr) {
    operationLock->recordWorkingItem(path);
  }
}

// The pieces behind the facade, in the order they depend on each other.
struct BackupManager::Engine {
  // What a backup, restore, import or deletion that was stopped (the process killed, the power
  // cut) left halfway: a restore is finished or undone, a backup's or an import's file placement
  // undone or finished, a deletion finished, and whatever else the stopped operation was working on
  // (its staging folder, temporary archive, incoming copy, restore_temp, import_temp) removed. Runs
  // under the host's operation lock, and not at all while another operation holds it: that one is
  // not stopped. Makes nothing, not even the lock file, when nothing was left. Before that, and
  // without the operation lock, the cloud download folders that no process holds in use go, and
  // the temporary files of stopped writes of the keychain store (`store`, may be null), under
  // the store's own lock.
  void recoverInterruptedWork(platform::Settings& defaults, platform::Keychain* store);
  bool hasInterruptedWork();
  // The folder (the backup root or the temporary directory) that directly holds `path`, when
  // `path` carries the name of a work item that a stopped operation of this engine records:
  // a staging folder, its temporary archive, an incoming copy or a placement mark in the backup
  // root; import_temp or restore_temp in the temporary directory. A staging folder that a
  // backup's sidecar names is that backup, not a leftover. Nothing for any other path.
  std::optional<std::string> workItemFolder(const std::string& path);
  // The logs write each line at once and reach storage here, once per operation.
  void synchronizeLogs() {
    lifecycle.synchronize();
    context.logger.synchronize();
  }

  Engine(BackupManager* manager, const BackupManager::Environment& env, const BackupPaths& paths)
      : copyQueue(env.runtime->createConcurrentQueue("com.tarsek.backup.copy")),
        copyGroup(env.runtime->clock()),
        lifecycle(*env.files, env.runtime->clock(), paths.backupRoot),
        progress(env.runtime->mainQueue()),
        operationLock(*env.files, paths.temporaryDirectory),
        context{env.host,
                paths,
                *env.files,
                env.runtime->clock(),
                env.runtime->mainQueue(),
                *env.notifications,
                lifecycle,
                *env.logger,
                progress,
                &operationLock},
        copyEngine(*env.files, *copyQueue, copyGroup, lock),
        forcedDeletion(*env.files, *env.defaults, env.runtime->clock(), lifecycle, paths.backupRoot,
                       paths.temporaryDirectory, &operationLock),
        keychain(*env.keychain),
        catalogue(*env.files, paths.backupRoot),
        junkScanner(
            *env.files, paths.backupRoot, env.host.bundleIdentifier(),
            [this](const std::string& path) { return catalogue.validateBackupFile(path); },
            &operationLock,
            [this](const std::string& path, const std::string& backupFolderName) {
              return catalogue.archivedBundleIdentifier(path, backupFolderName);
            },
            paths.temporaryDirectory),
        creation(context, *env.defaults, catalogue, copyEngine, forcedDeletion, keychain),
        restore(context, *env.defaults, catalogue, copyEngine, keychain),
        exportImport(context, catalogue),
        verification(context, catalogue, copyEngine),
        cloud{env.host,
              *env.defaults,
              *env.keychain,
              lifecycle,
              *env.runtime,
              env.session != nullptr ? *env.session : platform::net::URLSession::sharedSession(),
              paths.backupRoot,
              paths.temporaryDirectory,
              [this](const std::string& status, float value, const std::string& detail) {
                progress.report(status, value, detail);
              },
              [this](const std::string& backupID, const std::string& backupName, Error* error) {
                return exportImport.prepareBackupForExport(backupID, backupName, error);
              },
              CloudTimeouts{},
              RetryPolicy{},
              std::make_shared<LastCloudFailure>(),
              {}},
        credentials(*env.defaults, *env.keychain),
        tokens(cloud, credentials),
        transfers(cloud),
        drive(cloud, credentials, tokens, transfers, *env.files),
        dropbox(cloud, credentials, tokens, transfers),
        listing(cloud, credentials, tokens,
                [this](const std::string& folderName, const std::string& accessToken) {
                  return drive.rootFolderID(folderName, accessToken);
                }),
        download(cloud, credentials, tokens, transfers, *env.files),
        weakManager(manager) {}

  // Guards the automatic-backup flag and the counters of a running tree copy.
  std::mutex lock;
  bool isRunningAutoBackup = false;
  std::shared_ptr<platform::dispatch::ConcurrentQueue> copyQueue;
  platform::dispatch::Group copyGroup;
  LifecycleLog lifecycle;
  ProgressReporter progress;
  // One backup, restore or import at a time on this host.
  OperationLock operationLock;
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
  CloudContext cloud;
  CloudCredentials credentials;
  AccessTokens tokens;
  TransferProgress transfers;
  GoogleDrive drive;
  Dropbox dropbox;
  CloudListing listing;
  CloudDownload download;
  // Last, so that it goes first: queued work that outlives the manager finds it gone.
  platform::WeakSelf<BackupManager> weakManager;
};

bool BackupManager::Engine::hasInterruptedWork() {
  platform::FileManager& files = context.files;
  const BackupPaths& paths = context.paths;
  for (const std::string& name :
       files.contentsOfDirectory(paths.temporaryDirectory).value_or(std::vector<std::string>{})) {
    if (name == layout::kRestoreJournal || name == layout::kRestoreTemp ||
        name == layout::kImportTemp || name == layout::kOperationRecordFile ||
        platform::atomicWriteTarget(name) == layout::kRestoreJournal ||
        platform::atomicWriteTarget(name) == layout::kOperationRecordFile) {
      return true;
    }
  }
  return exportImport.hasInterruptedPlacements() || !catalogue.interruptedDeletions().empty();
}

void BackupManager::Engine::recoverInterruptedWork(platform::Settings& defaults,
                                                   platform::Keychain* store) {
  for (const std::string& path :
       layout::removeAbandonedDownloads(context.files, context.paths.temporaryDirectory)) {
    lifecycle.log("Removed what a stopped cloud download left: " + path);
  }
  if (store != nullptr) {
    for (const std::string& name : store->discardUnfinishedWrites()) {
      lifecycle.log("Removed an unfinished write of the keychain: " + name);
    }
  }
  if (!hasInterruptedWork()) {
    return;
  }
  const auto hold = operationLock.tryAcquire(nullptr);
  if (!hold) {
    return;
  }
  // A write of the operation record is made only by the holder of the lock, so one that is
  // still there was stopped; its temporary file lists working items.
  for (const std::string& name : context.files.contentsOfDirectory(context.paths.temporaryDirectory)
                                     .value_or(std::vector<std::string>{})) {
    const std::string path =
        platform::appendingPathComponent(context.paths.temporaryDirectory, name);
    const auto attributes = context.files.attributesOfItem(path);
    if (platform::atomicWriteTarget(name) == layout::kOperationRecordFile && attributes &&
        attributes->type == platform::FileType::regular &&
        context.files.removeItemBelow(context.paths.temporaryDirectory, path)) {
      lifecycle.log("Removed an unfinished write: " + name);
    }
  }
  // The restore first: its roll-forward needs what it kept in the temporary directory.
  restore.recoverAtStart();
  // A roll-forward may have brought back the preferences file the store had read already.
  defaults.reload();
  exportImport.recoverInterruptedPlacements();
  for (const std::string& backupID : catalogue.finishInterruptedDeletions()) {
    lifecycle.log("Finished an interrupted deletion: " + backupID);
  }
  // Whatever else the stopped operation recorded as its own is of no use to anyone now. The
  // record is a file in the container that anything can write, so only an item with the name
  // of one of the engine's work items, directly in its folder, is removed, as itself: a link
  // goes as the link, and a folder tree is removed without following a link in it.
  for (const std::string& item : hold->abandonedItems()) {
    // A deletion's work item goes only with its sidecar (above), never on its own.
    if (platform::deletingLastPathComponent(item) == context.paths.backupRoot &&
        Catalogue::deletionWorkID(platform::lastPathComponent(item))) {
      continue;
    }
    const auto folder = workItemFolder(item);
    if (!folder) {
      lifecycle.log("Left alone what the record of a stopped operation names: " + item);
      continue;
    }
    if (!context.files.attributesOfItem(item)) {
      continue;
    }
    Error error;
    if (context.files.removeItemBelow(*folder, item, &error)) {
      lifecycle.log("Removed what a stopped operation left: " + item);
    } else {
      syslog::writef("[FileManager] \u26a0\ufe0f Cannot remove %s: %s", item.c_str(),
                     error.localizedDescription.c_str());
    }
  }
  synchronizeLogs();
}

namespace {

// "tarsekbackup_<display name>_<yyyyMMdd-HHmmss>", the name of a staging folder.
bool isStagingFolderName(std::string_view name) {
  constexpr std::string_view kStamp = "yyyyMMdd-HHmmss";
  const size_t prefix = std::char_traits<char>::length(layout::kStagingFolderPrefix);
  if (!platform::hasPrefix(name, layout::kStagingFolderPrefix) ||
      name.size() < prefix + 1 + kStamp.size() + 1 ||
      name[name.size() - kStamp.size() - 1] != '_') {
    return false;
  }
  const std::string_view stamp = name.substr(name.size() - kStamp.size());
  for (size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (i == 8 ? stamp[i] != '-' : !digit) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> BackupManager::Engine::workItemFolder(const std::string& path) {
  const std::string folder = platform::deletingLastPathComponent(path);
  const std::string name = platform::lastPathComponent(path);
  if (!platform::isPlainNameComponent(name) || !platform::isStrictlyInside(path, folder)) {
    return std::nullopt;
  }
  if (folder == context.paths.temporaryDirectory) {
    if (name == layout::kImportTemp || name == layout::kRestoreTemp) {
      return folder;
    }
    return std::nullopt;
  }
  if (folder != context.paths.backupRoot) {
    return std::nullopt;
  }
  if (platform::hasPrefix(name, layout::kIncomingPrefix) &&
      (platform::hasSuffix(name, layout::kBackupExtension) ||
       platform::hasSuffix(name, layout::kPlacementMarkSuffix))) {
    return folder;
  }
  const std::string_view archive = layout::kPartialArchiveExtension;
  if (platform::hasSuffix(name, archive) &&
      isStagingFolderName(std::string_view(name).substr(0, name.size() - archive.size()))) {
    return folder;
  }
  if (!isStagingFolderName(name)) {
    return std::nullopt;
  }
  for (const BackupItem& backup : catalogue.getAllBackups()) {
    const auto sidecar = catalogue.readSidecar(backup.backupID);
    if (sidecar && layout::backupFolderName(*sidecar) == name) {
      return std::nullopt;
    }
  }
  return folder;
}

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
  // Work that an earlier run left halfway is settled before anything looks at the container.
  engine_->recoverInterruptedWork(*env_.defaults, env_.keychain);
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

// A line from outside an operation is an operation of its own: it reaches storage at once.
void BackupManager::logAppLifecycle(const std::string& message) {
  engine_->lifecycle.log(message);
  engine_->lifecycle.synchronize();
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
  if (engine_->operationLock.protects(path)) {
    engine_->lifecycle.log(platform::format(
        "[forceDelete] In use by a running backup, restore or import, kept: %s", path.c_str()));
    setError(error, errors::kOperationRunning);
    engine_->synchronizeLogs();
    return false;
  }
  const bool deleted = engine_->forcedDeletion.forceDeleteDirectory(path, error);
  engine_->synchronizeLogs();
  return deleted;
}

void BackupManager::markFolderForCleanup(const std::string& path) {
  engine_->forcedDeletion.markFolderForCleanup(path);
  engine_->synchronizeLogs();
}

bool BackupManager::cleanupPendingFolders(Error* error) {
  // Nothing pending asks for nothing, not even the lock file.
  if (engine_->forcedDeletion.pendingPaths().empty()) {
    return true;
  }
  const auto hold = engine_->operationLock.tryAcquire(error);
  if (!hold) {
    engine_->lifecycle.log(
        "[cleanupPending] \u26a0\ufe0f A backup, restore or import is running; every folder "
        "stays pending");
  } else {
    engine_->forcedDeletion.cleanupPendingFolders();
  }
  engine_->synchronizeLogs();
  return hold != nullptr;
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
  const auto hold = engine_->operationLock.tryAcquire(error);
  if (!hold) {
    return false;
  }
  // The backup's data waits under this name between its two steps.
  if (platform::isPlainNameComponent(backupID)) {
    engine_->operationLock.recordWorkingItem(engine_->catalogue.deletionWorkPath(backupID));
  }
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

// Backups, restores, imports, deletions and cleans hold the host's operation lock while they
// run; a second one, of this process or another, is refused at once.
bool BackupManager::isOperationInProgress() {
  return engine_->operationLock.isHeld();
}

bool BackupManager::createBackupWithName(const std::string& name, Error* error,
                                         BackupReport* report) {
  const auto hold = engine_->operationLock.tryAcquire(error);
  const bool done = hold && engine_->creation.createBackupWithName(name, error, report);
  engine_->synchronizeLogs();
  return done;
}

bool BackupManager::restoreBackupWithID(const std::string& backupID, Error* error) {
  const auto hold = engine_->operationLock.tryAcquire(error);
  const bool done = hold && engine_->restore.restoreBackupWithID(backupID, error);
  engine_->synchronizeLogs();
  return done;
}

std::optional<platform::Url> BackupManager::prepareBackupForExport(const std::string& backupID,
                                                                   const std::string& backupName,
                                                                   Error* error) {
  auto url = engine_->exportImport.prepareBackupForExport(backupID, backupName, error);
  engine_->synchronizeLogs();
  return url;
}

bool BackupManager::exportBackupWithID(const std::string& backupID, const std::string& toPath,
                                       Error* error) {
  const bool exported = engine_->exportImport.exportBackupWithID(backupID, toPath, error);
  engine_->synchronizeLogs();
  return exported;
}

bool BackupManager::importBackupFromURL(const platform::Url& url, Error* error) {
  const auto hold = engine_->operationLock.tryAcquire(error);
  const bool done = hold && engine_->exportImport.importBackupFromURL(url, error);
  engine_->synchronizeLogs();
  return done;
}

std::vector<JunkItem> BackupManager::findOrphanedBackupFiles() {
  return engine_->junkScanner.findOrphanedBackupFiles();
}

bool BackupManager::deleteOrphanedItem(const std::string& path, Error* error) {
  Error refused;
  const auto hold = engine_->operationLock.tryAcquire(&refused);
  if (!hold) {
    if (refused.domain == errors::kDomain && refused.code == errors::kLocked &&
        engine_->operationLock.protects(path)) {
      syslog::writef(
          "[TarsekBackup] \u26a0\ufe0f In use by a running backup, restore or import, "
          "kept: %s",
          platform::lastPathComponent(path).c_str());
      setError(error, errors::kItemInUse);
    } else {
      setError(error, refused);
    }
    return false;
  }
  return engine_->junkScanner.deleteOrphanedItem(path);
}

std::string BackupManager::getFormattedSizeForPath(const std::string& path) {
  return engine_->junkScanner.formattedSizeForPath(path);
}

std::string BackupManager::formatFileSize(uint64_t bytes) {
  return JunkScanner::formatFileSize(bytes);
}

}  // namespace tarsek

// ---- Cloud ---------------------------------------------------------------------------------

namespace tarsek {

std::optional<std::string> BackupManager::credentialForKey(const std::string& key) {
  return engine_->credentials.credentialForKey(key);
}

bool BackupManager::setCredential(const std::optional<std::string>& value, const std::string& key) {
  return engine_->credentials.setCredential(value, key);
}

bool BackupManager::isCloudConfigured() {
  return engine_->credentials.isCloudConfigured();
}

std::string BackupManager::normalizeDropboxPath(const std::optional<std::string>& path) {
  return CloudCredentials::normalizeDropboxPath(path);
}

std::optional<std::string> BackupManager::getGoogleDriveAccessTokenWithRefreshToken(
    const std::string& refreshToken, const std::string& clientID, const std::string& clientSecret) {
  return engine_->tokens.googleDriveAccessToken(refreshToken, clientID, clientSecret).token;
}

std::optional<std::string> BackupManager::getDropboxAccessTokenWithRefreshToken(
    const std::string& refreshToken, const std::string& appKey, const std::string& appSecret) {
  return engine_->tokens.dropboxAccessToken(refreshToken, appKey, appSecret).token;
}

void BackupManager::checkCloudTokenValidityWithCompletion(TokenValidityCompletion completion) {
  engine_->tokens.checkCloudTokenValidity(std::move(completion));
}

void BackupManager::trackUploadProgress(std::shared_ptr<platform::net::URLSessionTask> task,
                                        int64_t fileSize) {
  engine_->transfers.trackUploadProgress(std::move(task), fileSize);
}

void BackupManager::trackDownloadProgress(std::shared_ptr<platform::net::URLSessionTask> task,
                                          TransferProgressBlock progressBlock, int64_t fileSize) {
  engine_->transfers.trackDownloadProgress(std::move(task), std::move(progressBlock), fileSize);
}

void BackupManager::uploadBackupToCloud(const BackupItem& item, UploadCompletion completion) {
  if (engine_->credentials.storageType() == CloudService::googleDrive) {
    uploadToGoogleDrive(item, std::move(completion));
  } else {
    uploadToDropbox(item, std::move(completion));
  }
}

void BackupManager::uploadToGoogleDrive(const BackupItem& item, UploadCompletion completion) {
  engine_->drive.uploadToGoogleDrive(item, std::move(completion));
}

void BackupManager::uploadToDropbox(const BackupItem& item, UploadCompletion completion) {
  engine_->dropbox.uploadToDropbox(item, std::move(completion));
}

void BackupManager::notifyWhenCloudIdle(std::function<void()> block) {
  Engine* engine = engine_.get();
  engine->drive.notifyWhenIdle(
      [engine, block = std::move(block)]() mutable { engine->dropbox.notifyWhenIdle(block); });
}

void BackupManager::listCloudBundleFolders(CloudFoldersCompletion completion) {
  engine_->listing.listCloudBundleFolders(std::move(completion));
}

void BackupManager::listCloudBackupsInBundleFolder(const std::string& folderID,
                                                   CloudBackupsCompletion completion) {
  engine_->listing.listCloudBackupsInBundleFolder(folderID, std::move(completion));
}

std::optional<VerificationReport> BackupManager::verifyCloudBackup(const BackupItem& item,
                                                                   Error* error,
                                                                   uint64_t* bytesRead) {
  Engine& engine = *engine_;
  const CloudService service = engine.credentials.storageType();
  engine.lifecycle.log("=== verifyCloudBackup: " + item.backupName + " ===");
  const std::unique_ptr<CloudBackupReader> reader = CloudBackupReader::open(
      engine.cloud, engine.tokens, service, item, engine.context.files, error);
  if (!reader) {
    return std::nullopt;
  }
  VerificationReport report = engine.verification.verifyBackupFile(reader->path(), *reader);
  if (bytesRead != nullptr) {
    *bytesRead = reader->bytesFetched();
  }
  if (const std::optional<Error> failure = reader->readFailure()) {
    *error = *failure;
    return std::nullopt;
  }
  engine.lifecycle.log(platform::format("Cloud backup checked: %zu problems, %llu bytes read",
                                        report.problems.size(),
                                        static_cast<unsigned long long>(reader->bytesFetched())));
  return report;
}

void BackupManager::downloadBackupFromCloud(const BackupItem& item,
                                            TransferProgressBlock progressBlock,
                                            CloudDownloadCompletion completion) {
  engine_->download.downloadBackupFromCloud(item, std::move(progressBlock), std::move(completion));
}

void BackupManager::removeDownloadedBackup(const platform::Url& file) {
  engine_->download.removeDownloadedFile(file);
}

std::unique_ptr<OAuthFlows> BackupManager::makeOAuthFlows() {
  return std::make_unique<OAuthFlows>(engine_->cloud);
}

CloudContext& BackupManager::cloudContext() {
  return engine_->cloud;
}

std::string BackupManager::lastCloudFailure() {
  return cloudContext().lastFailure->text();
}

const CloudTimeouts& BackupManager::cloudTimeouts() const {
  return engine_->cloud.timeouts;
}

void BackupManager::setCloudTimeouts(const CloudTimeouts& timeouts) {
  engine_->cloud.timeouts = timeouts;
}

}  // namespace tarsek

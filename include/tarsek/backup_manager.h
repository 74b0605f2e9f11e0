#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/export.h"
#include "platform/clock.h"
#include "platform/host.h"
#include "platform/plist.h"
#include "platform/url.h"
#include "tarsek/backup_types.h"
#include "tarsek/cloud_types.h"

namespace tarsek {

namespace platform {
class FileManager;
class Keychain;
class NotificationCenter;
class Settings;
namespace dispatch {
class Runtime;
}
namespace net {
class URLSession;
class URLSessionTask;
}  // namespace net
}  // namespace platform
class LogViewController;
class OAuthFlows;
struct CloudContext;
struct CloudTimeouts;

// The engine of the system: one per host process (`sharedManager`). Long operations block the
// calling thread and are called from background queues; they never run on the main queue.
class TARSEK_EXPORT BackupManager {
 public:
  // What the manager works with. Everything named here must outlive the manager.
  struct Environment {
    platform::Host host;
    platform::FileManager* files = nullptr;
    platform::Settings* defaults = nullptr;
    platform::dispatch::Runtime* runtime = nullptr;
    platform::NotificationCenter* notifications = nullptr;
    platform::Keychain* keychain = nullptr;
    LogViewController* logger = nullptr;
    // The session of the cloud's short requests; null: the process's shared session.
    platform::net::URLSession* session = nullptr;
  };

  // Fixes the paths, clears the device-backup exclusion of the backup root, creates the copy
  // queue and group, logs both paths, finishes or undoes a restore an earlier run left
  // unfinished (and removes restore_temp and import_temp), and schedules a pending-cleanup pass
  // 2 seconds later on the main queue.
  explicit BackupManager(Environment environment);
  ~BackupManager();
  BackupManager(const BackupManager&) = delete;
  BackupManager& operator=(const BackupManager&) = delete;

  // The manager of the current host, created on first use. Null, with the host's error, when
  // the process has no host. Safe from any thread.
  static BackupManager* sharedManager(Error* error = nullptr);

  // ---- Core ----------------------------------------------------------------------------------

  // The host's Documents folder, where backups, sidecars, staging folders and logs live.
  const std::string& backupRootPath() const { return backupRootPath_; }
  std::string getBackupPath() const { return backupRootPath_; }
  // The root of the host's data container (the parent of `backupRootPath`).
  const std::string& appDataPath() const { return appDataPath_; }
  platform::Settings& defaults() { return *env_.defaults; }
  platform::FileManager& fileManager() { return *env_.files; }
  // The centre that receives "BackupListDidChange".
  platform::NotificationCenter& notificationCenter() { return *env_.notifications; }
  const platform::Host& host() const { return env_.host; }
  // The dispatch runtime whose main queue receives progress, completions and notifications.
  platform::dispatch::Runtime& runtime() { return *env_.runtime; }
  // The operation log and the list of log files.
  LogViewController& logger() { return *env_.logger; }

  // The kernel's machine identifier, stored in backup metadata.
  static std::string deviceModel();

  // Appends a line to today's lifecycle log and writes it to the system log. Any thread.
  void logAppLifecycle(const std::string& message);

  // Queues one delivery of the report on the main queue when a callback is set now; the
  // delivery goes to the callback that is set when it runs, if any. Any thread.
  void reportProgress(const std::string& status, float progress, const std::string& detail);
  ProgressCallback progressCallback() const;
  void setProgressCallback(ProgressCallback callback);

  // The automatic-backup flag, under the manager's lock (which also guards the counters of a
  // running tree copy).
  bool isRunningAutoBackup();
  void setIsRunningAutoBackup(bool running);

  // ---- Copy engine -----------------------------------------------------------------------------

  // Streams one file through a 64 KiB buffer; on failure what was written of the destination
  // is removed. Errors: 500 "Cannot create streams", 500 "Copy failed" (a failed read), the
  // platform's error when the destination cannot be made, written or closed (640: volume full).
  [[nodiscard]] bool fastCopyFile(const std::string& source, const std::string& toPath,
                                  Error* error);
  // Copies a folder tree, four files at a time, leaving out paths that match a skip pattern.
  // A file that fails leaves nothing at its destination; one whose source cannot be read is
  // skipped. Fails when the destination cannot be created, when a write fails (no further file
  // is taken; 507 "Not enough free space to create the backup: ..." for a full volume, else the
  // write's error), or when no file was copied and at least one failed (500 "Failed to copy
  // any files (N errors)").
  [[nodiscard]] bool parallelCopyDirectory(const std::string& source, const std::string& toPath,
                                           const std::vector<std::string>& skipPattern,
                                           Error* error);
  // SHA-256 over the contents of every file below `path`, in the platform's path order.
  std::string calculateIntegrityHashOptimized(const std::string& path);
  // The sum of the sizes of every entry below `path`.
  uint64_t getDirectorySize(const std::string& path);

  // ---- Forced deletion -------------------------------------------------------------------------

  // Removes a folder, then its content deepest first, then moves it aside under a trash name
  // and marks that for a later pass. False when all three failed, or (423, nothing touched)
  // when a running backup, restore or import works on the folder.
  [[nodiscard]] bool forceDeleteDirectory(const std::string& path, Error* error);
  // Adds `path` to the pending cleanup list (once).
  void markFolderForCleanup(const std::string& path);
  // Retries every pending folder once, under the host's operation lock. False, with 423
  // "Another backup, restore or import is running" and every folder still pending, while a
  // backup, restore, import, deletion or clean of this process or another holds it.
  bool cleanupPendingFolders(Error* error = nullptr);
  // The folders still waiting for deletion ("PendingCleanupFolders").
  std::vector<std::string> pendingCleanupFolders();

  // ---- Keychain snapshot -----------------------------------------------------------------------

  // Every generic-password item of the host, attributes and data (empty on failure).
  platform::plist::Array exportKeychain();
  // Writes each item back, replacing the current version of the same item.
  void restoreKeychain(const platform::plist::Array& items);

  // ---- Catalogue -------------------------------------------------------------------------------

  // Every backup with a readable sidecar, newest first. Never fails.
  std::vector<BackupItem> getAllBackups();
  // Removes the backup file, a staging folder of that name and the sidecar, under the host's
  // operation lock. A failure or a kill leaves either the whole backup, listed, or nothing of
  // it listed (a deletion stopped by a kill is finished at the next start). Errors: 423
  // "Another backup, restore or import is running"; 404 "Backup not found" (no readable
  // sidecar); 500 "Could not delete the backup" when the file or sidecar stays (the backup is
  // then whole and still listed).
  [[nodiscard]] bool deleteBackupWithID(const std::string& backupID, Error* error);
  // True when the file exists, is not empty and starts with a ZIP signature.
  [[nodiscard]] bool validateBackupFile(const std::string& path);
  // The backup file of a listed backup, when its sidecar names one that is there.
  [[nodiscard]] std::optional<std::string> backupFilePathForID(const std::string& backupID);
  // Checks a backup file without restoring anything: `validateBackupFile`'s file test, every
  // entry inflated with its CRC checked, the backup and data folders found, and the data
  // folder's digest compared with "integrity.sha256", unpacked into a temporary folder of its
  // own that is removed afterwards. Reports progress. Blocking; never on the main queue.
  [[nodiscard]] VerificationReport verifyBackupFile(const std::string& path);

  // ---- Creation, restore, export and import ----------------------------------------------------

  // Backups, restores, imports, deletions, cleans and automatic-backup pruning run one at a
  // time per host: while one runs, in this process or another, each other one fails at once
  // with 423 "Another backup, restore or import is running". True while one runs. Any thread.
  bool isOperationInProgress();

  // Makes one backup of the host's data, named `name` (empty or blank: the bundle identifier
  // and the minute, "com.example.notes 2026-12-22 19:30"). A source that cannot be read is left
  // out and named in `report` (may be null) and counted in the operation log; a file that
  // cannot be written into the staging folder fails the backup. Errors: 409 "Duplicate auto
  // backup" (a second automatic backup within 5 seconds); 500 "Staging folder already in use";
  // the staging folder's creation error or the copy's write error; 500 with the description of
  // a failed property list, digest or sidecar write; the packer's ("ZipHelper" 500 "Failed to
  // create zip") or the rename's; 500 "Staging folder changed during the backup" when it was
  // removed, replaced or not wholly archived; 507 at any step when the volume fills ("Not
  // enough free space to create the backup: ..." or "ZipHelper" "Not enough free space to
  // create zip: ..."). A failure leaves neither staging folder nor temporary archive. Posts
  // "BackupListDidChange" on success.
  [[nodiscard]] bool createBackupWithName(const std::string& name, Error* error,
                                          BackupReport* report = nullptr);
  // Writes a backup back into the container: the whole backup is unpacked and checked, and
  // every item put beside its target, before any item is swapped in. Errors: 404 "Backup not
  // found" (no sidecar), the unpacking errors, 404 "Backup data not found", and the restore's own
  // (errors.h), each naming the entry, item or step; every failure but "Could not restore ..."
  // leaves the container as it was.
  [[nodiscard]] bool restoreBackupWithID(const std::string& backupID, Error* error);
  // The file URL of the backup file for sharing or uploading. Errors: 404 "Backup không tồn
  // tại", 404 "File backup không tồn tại. Có thể backup chưa hoàn tất hoặc bị lỗi.".
  [[nodiscard]] std::optional<platform::Url> prepareBackupForExport(const std::string& backupID,
                                                                    const std::string& backupName,
                                                                    Error* error);
  // Copies the backup file to `toPath`. Errors: 404 "Backup not found", 400 "Backup chưa được
  // nén", the file manager's copy error.
  [[nodiscard]] bool exportBackupWithID(const std::string& backupID, const std::string& toPath,
                                        Error* error);
  // Takes a ".tarsekbackup" file into the backup root with a fresh sidecar. Errors: 404 "File
  // không tồn tại", 400 "Chỉ hỗ trợ file .tarsekbackup", 400 "Cấu trúc backup không hợp lệ",
  // 400 "File backup không hợp lệ", the copy or unpacking error (507 "Not enough free space to
  // unzip" when the volume fills), 500 with the write's description when the sidecar cannot be
  // written. A refused or failed import leaves an existing backup file of the same name as it
  // was; one that succeeds replaces it, and its sidecar replaces every sidecar that named it.
  [[nodiscard]] bool importBackupFromURL(const platform::Url& url, Error* error);

  // ---- Junk scanner ----------------------------------------------------------------------------

  // The leftovers in the backup root, largest first.
  std::vector<JunkItem> findOrphanedBackupFiles();
  // Removes one item (a folder with everything in it), under the host's operation lock. While
  // another operation holds it nothing is removed: false with 423 "In use by a running backup,
  // restore or import" when the item is, holds or lies in one of the items that operation
  // works on, else with 423 "Another backup, restore or import is running".
  // False without an error when nothing is there or the removal fails.
  [[nodiscard]] bool deleteOrphanedItem(const std::string& path, Error* error = nullptr);
  // The size text of a file or folder ("N/A" when unreadable).
  std::string getFormattedSizeForPath(const std::string& path);
  // "1023 B", "1.5 KB", "1.0 MB", "2.0 GB".
  static std::string formatFileSize(uint64_t bytes);

  // ---- Cloud credentials and tokens ---------------------------------------------------------

  // The value under a cloud settings key, or nothing. Secret keys ("GoogleDriveClientSecret",
  // "GoogleDriveRefreshToken", "GoogleDriveAuthCode", "DropboxAppSecret",
  // "DropboxRefreshToken", "DropboxAuthCode") are read from the keychain's credential store,
  // then from the settings store where an earlier version kept them (such a value is moved into
  // the credential store). Any thread.
  std::optional<std::string> credentialForKey(const std::string& key);
  // Writes or (nothing) removes the value under a cloud settings key; a secret goes to the
  // credential store only. False when the store could not be written (the settings file, or
  // the keychain for a secret, which is then never put into the settings). Any thread.
  bool setCredential(const std::optional<std::string>& value, const std::string& key);
  // "CloudBackupConfigured".
  bool isCloudConfigured();
  // "/" for nothing or blanks; else trimmed, with "/" put in front when missing.
  static std::string normalizeDropboxPath(const std::optional<std::string>& path);
  // An access token for the refresh token, or nothing (every failure is in the lifecycle log).
  // Blocking for at most the token limit of `cloudTimeouts` (30 seconds); never on the main
  // queue.
  std::optional<std::string> getGoogleDriveAccessTokenWithRefreshToken(
      const std::string& refreshToken, const std::string& clientID,
      const std::string& clientSecret);
  std::optional<std::string> getDropboxAccessTokenWithRefreshToken(const std::string& refreshToken,
                                                                   const std::string& appKey,
                                                                   const std::string& appSecret);
  // Checks in the background that the configured service still gives an access token; the
  // completion (may be empty) runs on the main queue. Any thread.
  void checkCloudTokenValidityWithCompletion(TokenValidityCompletion completion);
  // The engine half of one configuration screen's authorisation flows (cloud/oauth_flows.h:
  // token getters over that screen's token cache, code exchanges, account tests) on the
  // manager's cloud services; its completions run on the main queue. One per screen, made,
  // used and destroyed on the main queue; the manager must outlive it.
  std::unique_ptr<OAuthFlows> makeOAuthFlows();

  // ---- Transfer progress -----------------------------------------------------------------------

  // Polls a running upload every 0.3 seconds on the main queue and reports "Đang upload..."
  // from 0.1 to 0.9 through the progress callback. Any thread.
  void trackUploadProgress(std::shared_ptr<platform::net::URLSessionTask> task, int64_t fileSize);
  // The same for a download, reported to `progressBlock` from 0.3 to 0.8.
  void trackDownloadProgress(std::shared_ptr<platform::net::URLSessionTask> task,
                             TransferProgressBlock progressBlock, int64_t fileSize);

  // ---- Cloud upload, listing and download ------------------------------------------------------

  // Sends a listed backup to the configured service (Google Drive, else Dropbox), one upload
  // per service at a time, and trims the backups there to "MaxCloudBackups". The completion
  // runs on the main queue after the call returned, also without credentials. Any thread.
  void uploadBackupToCloud(const BackupItem& item, UploadCompletion completion);
  void uploadToGoogleDrive(const BackupItem& item, UploadCompletion completion);
  void uploadToDropbox(const BackupItem& item, UploadCompletion completion);
  // Runs `block` on the main queue once no upload, retention pass or deletion of either
  // service is left: a process that ends after an upload waits for it. Any thread.
  void notifyWhenCloudIdle(std::function<void()> block);
  // The application folders of the configured service. Completes on the main queue with the
  // entries, or with the error: 401 for a missing configuration or no access token, the
  // status of a reply other than 200. Any thread.
  void listCloudBundleFolders(CloudFoldersCompletion completion);
  // The backups in one application folder (an entry's "id"), with the errors above.
  void listCloudBackupsInBundleFolder(const std::string& folderID,
                                      CloudBackupsCompletion completion);
  // Fetches a cloud backup into a folder of its own in the temporary directory, reporting to
  // `progressBlock` (may be empty); completes on the main queue with the file or the error
  // (401, the reply's status, a transport or file error). Any thread.
  void downloadBackupFromCloud(const BackupItem& item, TransferProgressBlock progressBlock,
                               CloudDownloadCompletion completion);
  // Removes a file `downloadBackupFromCloud` gave, and its folder; anything else stays.
  void removeDownloadedBackup(const platform::Url& file);
  // The check of `verifyBackupFile` on a listed cloud backup read in place with ranged
  // requests: no copy of it is kept in memory or on disk, and memory stays within a few MiB
  // per reader whatever its size. Nothing, with the error, when the configuration or the
  // access token is missing (401) or the service stopped answering with the backup's bytes
  // (the status of its reply, or the transport error): a backup that could not be read
  // through is not called damaged. `bytesRead` (may be null) gets the body bytes the
  // service sent. Blocking; never on the main queue.
  [[nodiscard]] std::optional<VerificationReport> verifyCloudBackup(const BackupItem& item,
                                                                    Error* error,
                                                                    uint64_t* bytesRead = nullptr);

  // What the cloud operations work with, for the configuration screen's authorisation work.
  CloudContext& cloudContext();
  // What went wrong last in the requests of the latest cloud upload ("the service is busy
  // (429), tried 6 times", "no connection"); empty when none of them failed.
  std::string lastCloudFailure();

  // How long the cloud operations wait for a token or a folder. Set before they run.
  const CloudTimeouts& cloudTimeouts() const;
  void setCloudTimeouts(const CloudTimeouts& timeouts);

 private:
  struct Engine;

  Environment env_;
  std::string backupRootPath_;
  std::string appDataPath_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace tarsek

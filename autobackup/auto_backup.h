#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/weak_ref.h"
#include "tarsek/backup_manager.h"

namespace tarsek::ui {
class FloatingBackupIndicator;
}

namespace tarsek::autobackup {

// The once-a-day automatic backup of the host: the switches it reads, the check every trigger
// makes, the run (token check, creation on a global queue, pruning, upload of the backup the
// run made) and the floating indicator that shows it over the host's interface. Every step
// is written to the manager's lifecycle log.
//
// All operations run on the main thread unless a comment says otherwise; the run's engine
// work goes to the manager's global queue and comes back to its main queue. Only the
// manager's running flag is shared with other threads, always under the manager's lock. An
// object may be destroyed while a run is under way: what is still queued then does nothing.
class AutoBackup {
 public:
  // The backup name of a run: bundle identifier and "yyyy-MM-dd HH:mm".
  static constexpr const char* kAutoBackupNameFormat = "Auto %s %s";
  // The indicator's texts and the alert its tap shows.
  static constexpr const char* kIndicatorTitle = "Auto Backup";
  static constexpr const char* kRunningAlertTitle = "Auto Backup đang chạy";
  static constexpr const char* kRunningAlertMessage =
      "Backup tự động đang được thực hiện, vui lòng giữ ứng dụng luôn hoạt động";
  // How long the indicator stays after a run that ended well, and after a failure (seconds).
  static constexpr double kHideDelayAfterSuccess = 2;
  static constexpr double kHideDelayAfterFailure = 3;

  // The process's object, on `BackupManager::sharedManager()` and the shared indicator; made
  // on first use and kept for the life of the process. Only in a process with a host (the
  // library's start-up checks that first): without one it ends the process with a message.
  // Any thread.
  static AutoBackup& shared();

  // Works on `manager` (which must outlive this object) and shows its runs on `indicator`
  // (null: `FloatingBackupIndicator::sharedIndicator()`, looked up at the first run).
  explicit AutoBackup(BackupManager& manager, ui::FloatingBackupIndicator* indicator = nullptr);
  ~AutoBackup();
  AutoBackup(const AutoBackup&) = delete;
  AutoBackup& operator=(const AutoBackup&) = delete;

  BackupManager& manager() { return manager_; }

  // ---- Settings --------------------------------------------------------------------------

  // True until the backup screen was closed once ("AppBackupTweak_FirstLaunchCompleted").
  bool isFirstLaunch();
  // Records that the screen was closed once and writes the settings store to disk.
  void setFirstLaunchCompleted();
  // "AppBackupTweak_AutoBackupEnabled"; the setter writes the store to disk.
  bool isAutoBackupEnabled();
  void setAutoBackupEnabled(bool enabled);

  // ---- State -----------------------------------------------------------------------------

  // The manager's running flag, read under its lock. Any thread.
  bool isAutoBackupRunning();
  // Clears the running flag (under the lock) and logs it. Any thread.
  void resetAutoBackupState();
  // True when the backup root holds a file "Auto_<bundle id>_<today, yyyy-MM-dd>...
  // .tarsekbackup"; today is the device's calendar day. Only the file counts, not its
  // sidecar. Any thread (it lists a folder).
  bool hasAutoBackupForToday();

  // ---- Runs --------------------------------------------------------------------------------

  // The check every trigger makes: switched on, not running, no backup of today, no backup,
  // restore or import of the engine under way (that one is left alone; the next trigger asks
  // again); then `performAutoBackupInBackground`.
  void performAutoBackupIfNeeded();
  // `performAutoBackupIfNeeded`, unless a run holds the flag (which is then left as it is).
  void forceCheckAutoBackup();
  // Claims the running flag, checks the switch and today's backup again, and, when uploads
  // are on and the cloud is configured, checks the refresh token first. A token the service
  // rejected (or no configuration) shows the token error banner and makes no backup; a
  // service that cannot be reached does not stop the local backup (the upload then reports
  // its own failure). Every exit that makes no backup clears the flag.
  void performAutoBackupInBackground();
  // The run, with the flag already claimed: shows the indicator, forwards the manager's
  // progress reports to it (and to the callback installed before), creates the backup on the
  // global queue, then on the main queue prunes ("AutoDeleteOldBackups") and uploads the
  // backup it made ("UploadToCloud" and "CloudBackupConfigured"). The indicator goes 2
  // seconds after the end (3 after a failure); then the flag drops and the callback that was
  // installed before is put back. A creation refused because another backup, restore or
  // import runs is no failure: the indicator goes at once and a later trigger tries again.
  void executeAutoBackup();
  // Keeps one automatic backup of this host and removes the other automatic backups with
  // their sidecars: the one `keepBackupID` names when it is listed, else the newest by the
  // sidecar's "createdDate" (a sidecar without one counts as the oldest). Backup files
  // without a sidecar are never removed. Each goes as `deleteBackupWithID` deletes a backup,
  // under the host's operation lock: one that another operation's hold keeps is logged
  // ("Cannot delete old auto backup ...") and left for a later pass. Posts "BackupListDidChange" on
  // the main queue when it removed anything. Any thread (it lists and removes files).
  void deleteOldAutoBackups(const std::optional<std::string>& keepBackupID = std::nullopt);

  // The steps of a run that claimed the flag: the start of its creation and of its upload,
  // then one of the outcomes that end it.
  enum class RunStep {
    creating,      // the indicator shows and the backup is being made
    uploading,     // the backup was made and is being sent to the cloud
    notNeeded,     // switched off, today's backup exists, or another operation holds the host
    tokenInvalid,  // the cloud refused the token (or is not configured): the banner shows
    postponed,     // the creation found another backup, restore or import running
    failed,        // the creation failed: the indicator shows the error
    created,       // a backup was made, without an upload
    uploaded,      // a backup was made and the service took it
    uploadFailed,  // a backup was made; the upload failed
  };
  // Called on the main thread at each step of a run, the outcome once it is known (before the
  // indicator goes); may be null. For the screens and tests.
  void setRunStepHandler(std::function<void(RunStep)> handler) {
    runStepHandler_ = std::move(handler);
  }

  // The ID of the backup the current or last run made (none before its creation succeeded).
  std::optional<std::string> lastAutoBackupID() const { return lastAutoBackupID_; }

 private:
  ui::FloatingBackupIndicator& indicator();
  // The end of run number `run` on the main queue: after `delay` seconds hides the indicator
  // (and turns it back to the backup look when `switchBack`), clears the flag and puts
  // `previous` back as the progress callback.
  void finishRun(double delay, bool switchBack, ProgressCallback previous, uint64_t run);
  void presentRunningAlert();
  bool isUploadConfigured();
  // Stops a run before it began when a backup, restore or import holds the host; true then.
  bool stopsForOtherOperation();
  void continueAfterCreation(bool created, const Error& error, const std::string& backupID,
                             uint64_t run, ProgressCallback previous);

  BackupManager& manager_;
  ui::FloatingBackupIndicator* indicator_;
  void runStep(RunStep step);

  std::function<void(RunStep)> runStepHandler_;
  std::optional<std::string> lastAutoBackupID_;
  // Numbers the runs, so that a run's end puts the previous callback back only while its own
  // forwarding callback is still the installed one.
  uint64_t runCount_ = 0;
  // Last, so that it goes first: work queued by a run finds the object gone.
  platform::WeakSelf<AutoBackup> weakSelf_{this};
};

}  // namespace tarsek::autobackup

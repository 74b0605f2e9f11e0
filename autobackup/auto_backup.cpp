#include "autobackup/auto_backup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "layout/backup_layout.h"
#include "layout/file_names.h"
#include "overlays/alert_over_host.h"
#include "overlays/floating_backup_indicator.h"
#include "overlays/token_error_banner.h"
#include "platform/date_format.h"
#include "platform/dispatch.h"
#include "platform/file_manager.h"
#include "platform/notifications.h"
#include "platform/plist.h"
#include "platform/settings.h"
#include "platform/system_log.h"
#include "platform/text.h"
#include "platform/uikit/alert_controller.h"
#include "tarsek/errors.h"
#include "tarsek/notification_names.h"
#include "tarsek/settings_keys.h"

namespace tarsek::autobackup {

namespace syslog = platform::syslog;
namespace uikit = platform::uikit;
using platform::format;

namespace {

const char* yesNo(bool value) {
  return value ? "YES" : "NO";
}

// The progress callback a run installs: each report goes to the indicator, then to the
// callback that was installed before. A named type, so that the run's end can tell whether
// the installed callback is still its own.
struct ForwardingCallback {
  ui::FloatingBackupIndicator* indicator;
  ProgressCallback previous;
  uint64_t run;

  void operator()(const std::string& status, float progress, const std::string& detail) const {
    indicator->updateStatus(status, progress);
    if (previous) {
      previous(status, progress, detail);
    }
  }
};

// How long the ring takes to fall to zero (the indicator's progress animation), in seconds.
constexpr double kRingFall = 0.3;

// The failure's report sets the ring and the label to "0%"; once the ring has fallen, the
// label says what went wrong until the indicator goes. A report out of range alone would
// leave the ring where it was. `alive` tells whether the run's object (and so its indicator)
// still exists.
template <typename Alive>
void showFailure(ui::FloatingBackupIndicator& indicator, platform::dispatch::Runtime& runtime,
                 Alive alive, const std::string& status) {
  indicator.updateStatus(status, 0.0f);
  runtime.after(platform::seconds(kRingFall), runtime.mainQueue(),
                [indicator = &indicator, alive = std::move(alive), status] {
                  if (alive.lock()) {
                    indicator->updateStatus(status, -1.0f);
                  }
                });
}

}  // namespace

AutoBackup& AutoBackup::shared() {
  static std::once_flag once;
  static AutoBackup* instance = nullptr;  // lives as long as the process
  std::call_once(once, [] {
    Error error;
    if (BackupManager* manager = BackupManager::sharedManager(&error)) {
      instance = new AutoBackup(*manager);
    } else {
      std::fprintf(stderr, "[TarsekBackup] The automatic backup needs a host: %s\n",
                   error.localizedDescription.c_str());
    }
  });
  if (instance == nullptr) {
    std::abort();
  }
  return *instance;
}

AutoBackup::AutoBackup(BackupManager& manager, ui::FloatingBackupIndicator* indicator)
    : manager_(manager), indicator_(indicator) {}

AutoBackup::~AutoBackup() = default;

ui::FloatingBackupIndicator& AutoBackup::indicator() {
  if (indicator_ == nullptr) {
    indicator_ = &ui::FloatingBackupIndicator::sharedIndicator();
  }
  return *indicator_;
}

bool AutoBackup::isFirstLaunch() {
  return !manager_.defaults().boolForKey(keys::kFirstLaunchCompleted);
}

void AutoBackup::setFirstLaunchCompleted() {
  manager_.defaults().setBool(true, keys::kFirstLaunchCompleted);
  // A write that fails keeps the change in memory for the next synchronisation.
  (void)manager_.defaults().synchronize();
}

bool AutoBackup::isAutoBackupEnabled() {
  return manager_.defaults().boolForKey(keys::kAutoBackupEnabled);
}

void AutoBackup::setAutoBackupEnabled(bool enabled) {
  manager_.defaults().setBool(enabled, keys::kAutoBackupEnabled);
  (void)manager_.defaults().synchronize();
}

bool AutoBackup::isAutoBackupRunning() {
  return manager_.isRunningAutoBackup();
}

void AutoBackup::resetAutoBackupState() {
  manager_.logAppLifecycle("Resetting auto backup state");
  manager_.setIsRunningAutoBackup(false);
}

bool AutoBackup::hasAutoBackupForToday() {
  manager_.logAppLifecycle("Checking for today's auto backup...");
  const auto names = manager_.fileManager()
                         .contentsOfDirectory(manager_.backupRootPath())
                         .value_or(std::vector<std::string>{});
  const std::string today = platform::formatDate(manager_.runtime().clock().now(), "yyyy-MM-dd");
  const std::string& bundleID = manager_.host().bundleIdentifier();
  const std::string prefix = format("Auto_%s_%s", bundleID.c_str(), today.c_str());
  manager_.logAppLifecycle("Today string: " + today);
  manager_.logAppLifecycle("Bundle ID: " + bundleID);
  for (const auto& name : names) {
    if (platform::hasPrefix(name, prefix) && platform::hasSuffix(name, layout::kBackupExtension)) {
      manager_.logAppLifecycle("✅ Found auto backup: " + name);
      return true;
    }
  }
  manager_.logAppLifecycle("❌ No auto backup for today");
  return false;
}

void AutoBackup::runStep(RunStep step) {
  if (runStepHandler_) {
    // A copy: the handler may install another one.
    auto handler = runStepHandler_;
    handler(step);
  }
}

bool AutoBackup::isUploadConfigured() {
  return manager_.defaults().boolForKey(keys::kUploadToCloud) &&
         manager_.defaults().boolForKey(keys::kCloudBackupConfigured);
}

bool AutoBackup::stopsForOtherOperation() {
  if (!manager_.isOperationInProgress()) {
    return false;
  }
  // Packing the container while a restore rewrites it would save half of each; the next
  // trigger asks again.
  manager_.logAppLifecycle(
      "A backup, restore or import is running - stopping, the next trigger tries again");
  return true;
}

void AutoBackup::performAutoBackupIfNeeded() {
  manager_.logAppLifecycle("=== performAutoBackupIfNeeded called ===");
  const bool enabled = isAutoBackupEnabled();
  manager_.logAppLifecycle(format("Step 1: Auto backup enabled = %s", yesNo(enabled)));
  if (!enabled) {
    manager_.logAppLifecycle("Auto backup is DISABLED - stopping");
    return;
  }
  const bool running = isAutoBackupRunning();
  manager_.logAppLifecycle(format("Step 2: Is running = %s", yesNo(running)));
  if (running) {
    manager_.logAppLifecycle("Auto backup already RUNNING - stopping");
    return;
  }
  const bool hasToday = hasAutoBackupForToday();
  manager_.logAppLifecycle(format("Step 3: Has backup today = %s", yesNo(hasToday)));
  if (hasToday) {
    manager_.logAppLifecycle("Already has auto backup for today - stopping");
    return;
  }
  if (stopsForOtherOperation()) {
    return;
  }
  manager_.logAppLifecycle("All checks passed - STARTING auto backup");
  performAutoBackupInBackground();
}

void AutoBackup::forceCheckAutoBackup() {
  manager_.logAppLifecycle("=== Force checking auto backup ===");
  if (isAutoBackupRunning()) {
    manager_.logAppLifecycle("Auto backup is actually running - NOT resetting flag");
    return;
  }
  performAutoBackupIfNeeded();
}

void AutoBackup::performAutoBackupInBackground() {
  manager_.logAppLifecycle("=== performAutoBackupInBackground called ===");
  // Read and set in two calls of the lock: every caller is on the main thread, so no other
  // claim can come between them.
  if (manager_.isRunningAutoBackup()) {
    manager_.logAppLifecycle("Auto backup already running, skipping...");
    return;
  }
  manager_.setIsRunningAutoBackup(true);
  if (!isAutoBackupEnabled()) {
    manager_.setIsRunningAutoBackup(false);
    manager_.logAppLifecycle("Auto backup is disabled");
    runStep(RunStep::notNeeded);
    return;
  }
  if (hasAutoBackupForToday()) {
    manager_.setIsRunningAutoBackup(false);
    manager_.logAppLifecycle("Auto backup already exists for today");
    runStep(RunStep::notNeeded);
    return;
  }
  if (stopsForOtherOperation()) {
    manager_.setIsRunningAutoBackup(false);
    runStep(RunStep::notNeeded);
    return;
  }
  if (!isUploadConfigured()) {
    executeAutoBackup();
    return;
  }
  manager_.logAppLifecycle("Upload to cloud enabled, checking token validity...");
  manager_.checkCloudTokenValidityWithCompletion(
      [weak = weakSelf_.ref()](TokenValidity result, const std::optional<std::string>& message) {
        auto self = weak.lock();
        if (!self) {
          return;
        }
        BackupManager& manager = self->manager_;
        switch (result) {
          case TokenValidity::valid:
            manager.logAppLifecycle("✅ Token valid, proceeding with auto backup");
            break;
          case TokenValidity::unreachable:
            // Only a refused grant needs the user; a service that cannot be reached now does
            // not cost the day's local backup, and the upload will say why it failed.
            manager.logAppLifecycle("⚠️ Cloud unreachable (" + message.value_or("") +
                                    "), proceeding with auto backup");
            break;
          case TokenValidity::invalid: {
            const std::string text = message.value_or("");
            manager.logAppLifecycle("❌ Token invalid: " + text);
            ui::TokenErrorBanner::showTokenErrorBannerOnMainApp(text);
            manager.setIsRunningAutoBackup(false);
            self->runStep(RunStep::tokenInvalid);
            return;
          }
        }
        self->executeAutoBackup();
      });
}

void AutoBackup::presentRunningAlert() {
  auto alert = uikit::UIAlertController::alertControllerWithTitle(
      kRunningAlertTitle, kRunningAlertMessage, uikit::UIAlertControllerStyle::alert);
  alert->addAction(uikit::UIAlertAction::actionWithTitle(
      "OK", uikit::UIAlertActionStyle::defaultStyle, nullptr));
  // Over the host's top, once an alert going away there has gone.
  ui::presentOverHost(alert);
}

void AutoBackup::executeAutoBackup() {
  manager_.logAppLifecycle("✅ Starting auto backup...");
  ui::FloatingBackupIndicator& shown = indicator();
  shown.showWithTitle(kIndicatorTitle);
  shown.setTapHandler([weak = weakSelf_.ref()] {
    if (auto self = weak.lock()) {
      self->presentRunningAlert();
    }
  });

  const uint64_t run = ++runCount_;
  ProgressCallback previous = manager_.progressCallback();
  manager_.setProgressCallback(ForwardingCallback{&shown, previous, run});
  lastAutoBackupID_.reset();

  const std::string name =
      format(kAutoBackupNameFormat, manager_.host().bundleIdentifier().c_str(),
             platform::formatDate(manager_.runtime().clock().now(), "yyyy-MM-dd HH:mm").c_str());
  runStep(RunStep::creating);
  BackupManager* manager = &manager_;
  manager_.runtime().globalQueue().async([manager, name, run, previous, weak = weakSelf_.ref()] {
    manager->logAppLifecycle("Creating auto backup: " + name);
    Error error;
    BackupReport report;
    const bool created = manager->createBackupWithName(name, &error, &report);
    manager->logAppLifecycle(format("Auto backup result: %s (error: %s)",
                                    created ? "SUCCESS" : "FAILED",
                                    created ? "none" : error.localizedDescription.c_str()));
    manager->runtime().mainQueue().async(
        [weak, created, error, backupID = report.backupID, run, previous] {
          if (auto self = weak.lock()) {
            self->continueAfterCreation(created, error, backupID, run, previous);
          }
        });
  });
}

void AutoBackup::continueAfterCreation(bool created, const Error& error,
                                       const std::string& backupID, uint64_t run,
                                       ProgressCallback previous) {
  ui::FloatingBackupIndicator& shown = indicator();
  if (!created) {
    if (error.domain == errors::kDomain && error.code == errors::kLocked) {
      // A user's backup, restore or import took the host first: nothing failed, and no
      // backup of today exists, so a later trigger makes it.
      manager_.logAppLifecycle(
          "Auto backup postponed: another backup, restore or import is running");
      finishRun(0, false, std::move(previous), run);
      runStep(RunStep::postponed);
      return;
    }
    showFailure(shown, manager_.runtime(), weakSelf_.ref(), "Lỗi!");
    finishRun(kHideDelayAfterFailure, false, std::move(previous), run);
    runStep(RunStep::failed);
    return;
  }
  lastAutoBackupID_ = backupID;
  if (manager_.defaults().boolForKey(keys::kAutoDeleteOldBackups)) {
    deleteOldAutoBackups(backupID);
  }
  if (!isUploadConfigured()) {
    shown.updateStatus("Hoàn thành", 1.0f);
    finishRun(kHideDelayAfterSuccess, false, std::move(previous), run);
    runStep(RunStep::created);
    return;
  }
  shown.switchToUploadMode();
  shown.updateStatus("Đang upload...", 0.1f);
  // The backup this run made, by its ID: the newest listed one may be another (an import, a
  // backup with a later date in its sidecar).
  std::optional<BackupItem> made;
  for (auto& item : manager_.getAllBackups()) {
    if (item.backupID == backupID) {
      made = std::move(item);
      break;
    }
  }
  if (!made) {
    manager_.logAppLifecycle("The auto backup is no longer listed, nothing to upload");
    shown.updateStatus("Hoàn thành", 1.0f);
    finishRun(kHideDelayAfterSuccess, true, std::move(previous), run);
    runStep(RunStep::created);
    return;
  }
  manager_.logAppLifecycle("Starting cloud upload...");
  runStep(RunStep::uploading);
  manager_.uploadBackupToCloud(*made, [weak = weakSelf_.ref(), previous, run](bool success) {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    if (success) {
      self->manager_.logAppLifecycle("Auto backup uploaded to cloud successfully");
      self->indicator().updateStatus("Hoàn thành!", 1.0f);
    } else {
      self->manager_.logAppLifecycle("Failed to upload auto backup to cloud");
      showFailure(self->indicator(), self->manager_.runtime(), weak, "Upload thất bại");
    }
    self->finishRun(kHideDelayAfterSuccess, true, previous, run);
    self->runStep(success ? RunStep::uploaded : RunStep::uploadFailed);
  });
}

void AutoBackup::finishRun(double delay, bool switchBack, ProgressCallback previous, uint64_t run) {
  auto end = [weak = weakSelf_.ref(), switchBack, previous = std::move(previous), run] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    ui::FloatingBackupIndicator& shown = self->indicator();
    shown.hide();
    if (switchBack) {
      shown.switchToBackupMode();
    }
    self->manager_.setIsRunningAutoBackup(false);
    // Put the previous callback back only over this run's own: a flow that installed its
    // callback since keeps it.
    const ProgressCallback installed = self->manager_.progressCallback();
    const auto* forwarding = installed.target<ForwardingCallback>();
    if (forwarding != nullptr && forwarding->run == run) {
      self->manager_.setProgressCallback(previous);
    }
  };
  if (delay <= 0) {
    manager_.runtime().mainQueue().async(std::move(end));
  } else {
    manager_.runtime().after(platform::seconds(delay), manager_.runtime().mainQueue(),
                             std::move(end));
  }
}

namespace {

// One automatic backup file of this application, with what its sidecar says.
struct AutoBackupRecord {
  std::string backupID;
  std::string fileName;
  std::string filePath;
  std::optional<platform::TimePoint> createdDate;
  std::string metaPath;
};

// The automatic backup files of `root` whose names begin with `prefix` and that a sidecar
// names; a file without one is logged and left alone.
std::vector<AutoBackupRecord> autoBackupRecords(platform::FileManager& files,
                                                const std::string& root,
                                                const std::string& prefix) {
  const auto names = files.contentsOfDirectory(root).value_or(std::vector<std::string>{});
  // Sidecars read once, not once per backup file: the root can hold many.
  std::vector<std::pair<std::string, platform::plist::Dictionary>> sidecars;
  for (const auto& name : names) {
    if (!layout::isSidecarFileName(name)) {
      continue;
    }
    if (auto sidecar = platform::plist::readDictionary(files, root + "/" + name)) {
      sidecars.emplace_back(name, std::move(*sidecar));
    }
  }
  std::vector<AutoBackupRecord> records;
  for (const auto& name : names) {
    if (!platform::hasPrefix(name, prefix) ||
        !platform::hasSuffix(name, layout::kBackupExtension)) {
      continue;
    }
    const auto sidecar = std::find_if(sidecars.begin(), sidecars.end(), [&](const auto& entry) {
      return platform::plist::stringFor(entry.second, layout::kZipFileName) == name;
    });
    if (sidecar == sidecars.end()) {
      syslog::write("[BackupManager] ⚠️ Auto backup file without metadata (orphaned): " + name);
      continue;
    }
    AutoBackupRecord record{
        platform::plist::stringFor(sidecar->second, layout::kBackupID).value_or(""), name,
        root + "/" + name, std::nullopt, root + "/" + sidecar->first};
    if (const auto* created = platform::plist::find(sidecar->second, layout::kCreatedDate);
        created != nullptr && created->isDate()) {
      record.createdDate = created->date()->wallTime();
    }
    records.push_back(std::move(record));
  }
  return records;
}

// The one to keep comes first: the backup named to be kept, then the dated ones newest
// first, then the undated ones. Dating an undated sidecar "now" would rank an old backup
// above the one just made and delete that instead.
void sortKeptFirst(std::vector<AutoBackupRecord>& records,
                   const std::optional<std::string>& keepBackupID) {
  std::stable_sort(records.begin(), records.end(),
                   [&](const AutoBackupRecord& a, const AutoBackupRecord& b) {
                     const bool aKept = keepBackupID && a.backupID == *keepBackupID;
                     const bool bKept = keepBackupID && b.backupID == *keepBackupID;
                     if (aKept != bKept) {
                       return aKept;
                     }
                     if (a.createdDate.has_value() != b.createdDate.has_value()) {
                       return a.createdDate.has_value();
                     }
                     return a.createdDate.has_value() && *a.createdDate > *b.createdDate;
                   });
}

// The backup ID a sidecar's file name holds, the one a deletion finds it by.
std::string backupIDOfSidecar(const std::string& metaPath) {
  const std::string metaName = platform::lastPathComponent(metaPath);
  const size_t head = std::char_traits<char>::length(layout::kSidecarPrefix);
  const size_t tail = std::char_traits<char>::length(layout::kSidecarSuffix);
  return metaName.size() > head + tail ? metaName.substr(head, metaName.size() - head - tail)
                                       : std::string();
}

}  // namespace

void AutoBackup::deleteOldAutoBackups(const std::optional<std::string>& keepBackupID) {
  const std::string prefix =
      format("%s%s_", layout::kAutoBackupPrefix, manager_.host().bundleIdentifier().c_str());
  std::vector<AutoBackupRecord> records =
      autoBackupRecords(manager_.fileManager(), manager_.backupRootPath(), prefix);
  if (records.size() < 2) {
    syslog::writef("[BackupManager] Only %lu auto backup(s), no cleanup needed",
                   static_cast<unsigned long>(records.size()));
    return;
  }
  sortKeptFirst(records, keepBackupID);
  long deleted = 0;
  for (size_t i = 1; i < records.size(); ++i) {
    // Deleted as any backup is, under the host's operation lock: never while a backup,
    // restore or import runs, and never leaving a sidecar without its file.
    Error error;
    if (!manager_.deleteBackupWithID(backupIDOfSidecar(records[i].metaPath), &error)) {
      syslog::write("[BackupManager] ❌ Cannot delete old auto backup " + records[i].fileName +
                    ": " + error.localizedDescription);
      continue;
    }
    syslog::write("[BackupManager] Deleted old auto backup: " + records[i].fileName);
    ++deleted;
  }
  syslog::writef("[BackupManager] Cleaned up %ld old auto backups", deleted);
  platform::NotificationCenter* center = &manager_.notificationCenter();
  manager_.runtime().mainQueue().async(
      [center] { center->post(notifications::kBackupListDidChange); });
}

}  // namespace tarsek::autobackup

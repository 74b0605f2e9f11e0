#include "autobackup/auto_backup.h"

#include <algorithm>
#include <vector>

#include "layout/backup_layout.h"
#include "layout/file_names.h"
#include "platform/date_format.h"
#include "platform/dispatch.h"
#include "platform/file_manager.h"
#include "platform/notifications.h"
#include "platform/plist.h"
#include "platform/settings.h"
#include "platform/system_log.h"
#include "platform/text.h"
#include "tarsek/notification_names.h"
#include "tarsek/settings_keys.h"

namespace tarsek::autobackup {

namespace syslog = platform::syslog;
using platform::format;

AutoBackup::AutoBackup(BackupManager& manager, ui::FloatingBackupIndicator* indicator)
    : manager_(manager), indicator_(indicator) {}

AutoBackup::~AutoBackup() = default;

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
    if (platform::hasPrefix(name, prefix) && platform::hasSuffix(name, names::kBackupExtension)) {
      manager_.logAppLifecycle("✅ Found auto backup: " + name);
      return true;
    }
  }
  manager_.logAppLifecycle("❌ No auto backup for today");
  return false;
}

void AutoBackup::deleteOldAutoBackups(const std::optional<std::string>& keepBackupID) {
  platform::FileManager& files = manager_.fileManager();
  const std::string& root = manager_.backupRootPath();
  const auto names = files.contentsOfDirectory(root).value_or(std::vector<std::string>{});
  const std::string prefix =
      format("%s%s_", names::kAutoBackupPrefix, manager_.host().bundleIdentifier().c_str());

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

  struct Record {
    std::string backupID;
    std::string fileName;
    std::string filePath;
    std::optional<platform::TimePoint> createdDate;
    std::string metaPath;
  };
  std::vector<Record> records;
  for (const auto& name : names) {
    if (!platform::hasPrefix(name, prefix) || !platform::hasSuffix(name, names::kBackupExtension)) {
      continue;
    }
    const auto sidecar = std::find_if(sidecars.begin(), sidecars.end(), [&](const auto& entry) {
      return platform::plist::stringFor(entry.second, layout::kZipFileName) == name;
    });
    if (sidecar == sidecars.end()) {
      syslog::write("[BackupManager] ⚠️ Auto backup file without metadata (orphaned): " + name);
      continue;
    }
    Record record{platform::plist::stringFor(sidecar->second, layout::kBackupID).value_or(""), name,
                  root + "/" + name, std::nullopt, root + "/" + sidecar->first};
    if (const auto* created = platform::plist::find(sidecar->second, layout::kCreatedDate);
        created != nullptr && created->isDate()) {
      record.createdDate = created->date()->wallTime();
    }
    records.push_back(std::move(record));
  }

  if (records.size() < 2) {
    syslog::writef("[BackupManager] Only %lu auto backup(s), no cleanup needed",
                   static_cast<unsigned long>(records.size()));
    return;
  }
  // The one to keep comes first: the backup named to be kept, then the dated ones newest
  // first, then the undated ones. Dating an undated sidecar "now" would rank an old backup
  // above the one just made and delete that instead.
  std::stable_sort(records.begin(), records.end(), [&](const Record& a, const Record& b) {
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
  long deleted = 0;
  for (size_t i = 1; i < records.size(); ++i) {
    Error error;
    if (!files.removeItem(records[i].filePath, &error)) {
      syslog::write("[BackupManager] ❌ Cannot delete old auto backup " + records[i].fileName +
                    ": " + error.localizedDescription);
      continue;
    }
    // Without its file the sidecar would list a backup that is gone.
    if (!files.removeItem(records[i].metaPath, &error)) {
      syslog::write("[BackupManager] ❌ Cannot delete the metadata of " + records[i].fileName +
                    ": " + error.localizedDescription);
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

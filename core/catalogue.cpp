#include <algorithm>

#include "core/backup_format.h"
#include "platform/file_manager.h"
#include "platform/system_log.h"
#include "platform/text.h"
#include "tarsek/backup_manager.h"

namespace tarsek {

namespace plist = platform::plist;
namespace syslog = platform::syslog;
using platform::appendingPathComponent;

std::optional<plist::Dictionary> BackupManager::readSidecar(const std::string& backupID) {
  // IDs come from callers (a typed command line, a cloud listing): one that is not a single
  // name component would make the sidecar's path, and what it names, lie outside the root.
  if (backupID.empty() || platform::contains(backupID, "/")) {
    return std::nullopt;
  }
  return plist::readDictionary(
      *env_.files, appendingPathComponent(backupRootPath_, layout::sidecarFileName(backupID)));
}

std::vector<BackupItem> BackupManager::getAllBackups() {
  std::vector<BackupItem> items;
  const auto names = env_.files->contentsOfDirectory(backupRootPath_);
  if (!names) {
    return items;
  }
  for (const std::string& name : *names) {
    if (!platform::hasPrefix(name, ".") || !platform::hasSuffix(name, ".meta")) {
      continue;
    }
    const auto sidecar =
        plist::readDictionary(*env_.files, appendingPathComponent(backupRootPath_, name));
    if (!sidecar) {
      continue;
    }
    // A sidecar without its identity, name or date describes nothing that can be listed.
    const auto backupID = plist::stringFor(*sidecar, layout::kBackupID);
    const auto backupName = plist::stringFor(*sidecar, layout::kBackupName);
    const plist::Value* created = plist::find(*sidecar, layout::kCreatedDate);
    if (!backupID || !backupName || created == nullptr || !created->isDate()) {
      continue;
    }
    BackupItem item;
    item.backupID = *backupID;
    item.backupName = *backupName;
    item.createdDate = created->date()->time;
    const plist::Value* size = plist::find(*sidecar, layout::kSize);
    item.size = size != nullptr ? size->uint64Value() : 0;
    items.push_back(std::move(item));
  }
  std::stable_sort(items.begin(), items.end(), [](const BackupItem& a, const BackupItem& b) {
    return b.createdDate < a.createdDate;
  });
  return items;
}

bool BackupManager::deleteBackupWithID(const std::string& backupID, Error* error) {
  const auto sidecar = readSidecar(backupID);
  if (!sidecar) {
    setError(error, engineError(404, "Backup not found"));
    return false;
  }
  const auto zipFileName = layout::zippedFileName(*sidecar);
  const auto folderName = plist::stringFor(*sidecar, layout::kBackupFolderName);
  if (zipFileName) {
    env_.files->removeItem(appendingPathComponent(backupRootPath_, *zipFileName));
  }
  if (folderName && !folderName->empty()) {
    const std::string folder = appendingPathComponent(backupRootPath_, *folderName);
    if (env_.files->fileExists(folder)) {
      env_.files->removeItem(folder);
    }
  }
  env_.files->removeItem(
      appendingPathComponent(backupRootPath_, layout::sidecarFileName(backupID)));
  return true;
}

bool BackupManager::validateBackupFile(const std::string& path) {
  if (!env_.files->fileExists(path)) {
    return false;
  }
  const auto attributes = env_.files->attributesOfItem(path);
  if (!attributes) {
    return false;
  }
  const std::string name = platform::lastPathComponent(path);
  if (attributes->size == 0) {
    syslog::writef("[TarsekBackup] \u274c File r\u1ed7ng: %s", name.c_str());
    return false;
  }
  auto reader = env_.files->openForReading(path);
  if (!reader) {
    return false;
  }
  std::string head(4, '\0');
  long got = 0;
  while (got < 4) {
    const long n = reader->read(head.data() + got, static_cast<size_t>(4 - got));
    if (n <= 0) {
      break;
    }
    got += n;
  }
  if (got < 4) {
    syslog::writef("[TarsekBackup] \u274c File qu\u00e1 nh\u1ecf: %s", name.c_str());
    return false;
  }
  if (layout::hasZipSignature(head)) {
    syslog::writef("[TarsekBackup] \u2705 File backup h\u1ee3p l\u1ec7: %s", name.c_str());
    return true;
  }
  syslog::writef(
      "[TarsekBackup] \u274c File kh\u00f4ng ph\u1ea3i \u0111\u1ecbnh d\u1ea1ng ZIP h\u1ee3p "
      "l\u1ec7: %s",
      name.c_str());
  return false;
}

}  // namespace tarsek

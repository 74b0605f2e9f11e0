#include "core/catalogue.h"

#include <algorithm>
#include <set>

#include "archive/bundle_packer.h"
#include "layout/backup_layout.h"
#include "layout/file_names.h"
#include "platform/file_error.h"
#include "platform/file_manager.h"
#include "platform/system_log.h"
#include "platform/text.h"
#include "tarsek/errors.h"

namespace tarsek {

namespace plist = platform::plist;
namespace syslog = platform::syslog;
using platform::appendingPathComponent;

Catalogue::Catalogue(platform::FileManager& files, std::string backupRoot)
    : files_(files), backupRoot_(std::move(backupRoot)) {}

std::string Catalogue::sidecarPath(const std::string& backupID) const {
  return appendingPathComponent(backupRoot_, layout::sidecarFileName(backupID));
}

bool Catalogue::writeSidecar(const std::string& backupID, const plist::Dictionary& sidecar,
                             Error* error) {
  // A sidecar names the backup file that holds keychain items: its owner's only.
  return plist::writeFile(files_, sidecarPath(backupID), plist::Value(sidecar), error,
                          platform::kOwnerOnlyFileMode);
}

std::optional<plist::Dictionary> Catalogue::readSidecar(const std::string& backupID) {
  // IDs come from callers (a typed command line, a cloud listing): one that is not a single
  // name component would make the sidecar's path, and what it names, lie outside the root.
  if (!platform::isPlainNameComponent(backupID)) {
    return std::nullopt;
  }
  return usable(plist::readDictionary(files_, sidecarPath(backupID)));
}

std::optional<plist::Dictionary> Catalogue::usable(std::optional<plist::Dictionary> sidecar) {
  if (sidecar && !layout::hasUsableFileNames(*sidecar)) {
    return std::nullopt;
  }
  return sidecar;
}

std::vector<BackupItem> Catalogue::getAllBackups() {
  std::vector<BackupItem> items;
  const auto names = files_.contentsOfDirectory(backupRoot_);
  if (!names) {
    return items;
  }
  for (const std::string& name : *names) {
    if (!layout::isSidecarFileName(name)) {
      continue;
    }
    const auto sidecar =
        usable(plist::readDictionary(files_, appendingPathComponent(backupRoot_, name)));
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
    // A deletion that has begun has taken the data away from its name: what is left of the
    // backup is on its way out and cannot be restored.
    const auto dataName = dataItemName(*sidecar);
    if (platform::isPlainNameComponent(*backupID) &&
        files_.attributesOfItem(deletionWorkPath(*backupID)) &&
        !(dataName && files_.attributesOfItem(appendingPathComponent(backupRoot_, *dataName)))) {
      continue;
    }
    BackupItem item;
    item.backupID = *backupID;
    item.backupName = *backupName;
    item.createdDate = created->date()->wallTime();
    const plist::Value* size = plist::find(*sidecar, layout::kSize);
    item.size = size != nullptr ? size->uint64Value() : 0;
    items.push_back(std::move(item));
  }
  std::stable_sort(items.begin(), items.end(), [](const BackupItem& a, const BackupItem& b) {
    return b.createdDate < a.createdDate;
  });
  return items;
}

std::optional<std::string> Catalogue::dataItemName(const plist::Dictionary& sidecar) {
  if (auto zipFileName = layout::zippedFileName(sidecar)) {
    return zipFileName;
  }
  return layout::backupFolderName(sidecar);
}

std::string Catalogue::deletionWorkPath(const std::string& backupID) const {
  return appendingPathComponent(backupRoot_,
                                platform::format(layout::kDeletingItemFile, backupID.c_str()));
}

std::optional<std::string> Catalogue::deletionWorkID(const std::string& name) {
  const size_t prefix = std::char_traits<char>::length(layout::kDeletingPrefix);
  const size_t suffix = std::char_traits<char>::length(layout::kBackupExtension);
  if (name.size() <= prefix + suffix || !platform::hasPrefix(name, layout::kDeletingPrefix) ||
      !platform::hasSuffix(name, layout::kBackupExtension)) {
    return std::nullopt;
  }
  std::string backupID = name.substr(prefix, name.size() - prefix - suffix);
  if (!platform::isPlainNameComponent(backupID) ||
      platform::format(layout::kDeletingItemFile, backupID.c_str()) != name) {
    return std::nullopt;
  }
  return backupID;
}

bool Catalogue::deleteBackupWithID(const std::string& backupID, Error* error) {
  const auto sidecar = readSidecar(backupID);
  if (!sidecar) {
    setError(error, errors::kBackupNotFound);
    return false;
  }
  const auto zipFileName = layout::zippedFileName(*sidecar);
  const auto folderName = layout::backupFolderName(*sidecar);
  const auto dataName = dataItemName(*sidecar);
  // The staging folder of a packed backup is normally gone already; one that stays is logged
  // and left for the junk scanner to list.
  if (zipFileName && folderName) {
    files_.discardItem(appendingPathComponent(backupRoot_, *folderName));
  }
  const std::string work = deletionWorkPath(backupID);
  if (dataName) {
    const std::string data = appendingPathComponent(backupRoot_, *dataName);
    if (files_.attributesOfItem(data)) {
      // What an earlier deletion of this backup left under the work name is not its data:
      // that is still at its name.
      Error failure;
      if ((files_.attributesOfItem(work) && !files_.removeItemBelow(backupRoot_, work, &failure)) ||
          !files_.moveItem(data, work, &failure)) {
        syslog::writef("[TarsekBackup] \u274c Cannot delete %s: %s", dataName->c_str(),
                       failure.localizedDescription.c_str());
        setError(error, errors::kBackupNotDeleted);
        return false;
      }
    }
  }
  return finishDeletion(backupID, dataName, error);
}

bool Catalogue::finishDeletion(const std::string& backupID,
                               const std::optional<std::string>& dataName, Error* error) {
  const std::string work = deletionWorkPath(backupID);
  const std::string sidecar = sidecarPath(backupID);
  Error failure;
  if (files_.attributesOfItem(sidecar) && !files_.removeItem(sidecar, &failure)) {
    // The sidecar stays, so the data goes back to its name: the backup is whole and listed,
    // and the deletion can be tried again.
    syslog::writef("[TarsekBackup] \u274c Cannot delete %s: %s",
                   platform::lastPathComponent(sidecar).c_str(),
                   failure.localizedDescription.c_str());
    if (dataName && files_.attributesOfItem(work)) {
      const std::string data = appendingPathComponent(backupRoot_, *dataName);
      Error back;
      if (!files_.moveItem(work, data, &back)) {
        syslog::writef("[TarsekBackup] \u274c Cannot put %s back: %s", dataName->c_str(),
                       back.localizedDescription.c_str());
      }
    }
    setError(error, errors::kBackupNotDeleted);
    return false;
  }
  // The backup is gone from the list; a work item that stays is removed at the next start.
  if (files_.attributesOfItem(work) && !files_.removeItemBelow(backupRoot_, work, &failure)) {
    syslog::writef("[TarsekBackup] \u26a0\ufe0f Cannot remove %s yet: %s",
                   platform::lastPathComponent(work).c_str(), failure.localizedDescription.c_str());
  }
  return true;
}

std::vector<std::string> Catalogue::interruptedDeletions() {
  std::vector<std::string> backupIDs;
  for (const std::string& name :
       files_.contentsOfDirectory(backupRoot_).value_or(std::vector<std::string>{})) {
    if (auto backupID = deletionWorkID(name)) {
      backupIDs.push_back(std::move(*backupID));
    }
  }
  return backupIDs;
}

std::vector<std::string> Catalogue::finishInterruptedDeletions() {
  std::vector<std::string> finished;
  for (const std::string& backupID : interruptedDeletions()) {
    const auto sidecar = readSidecar(backupID);
    const auto dataName = sidecar ? dataItemName(*sidecar) : std::nullopt;
    if (dataName && files_.attributesOfItem(appendingPathComponent(backupRoot_, *dataName))) {
      // The data is at its name again: the sidecar describes it, and only the work item goes.
      Error failure;
      if (!files_.removeItemBelow(backupRoot_, deletionWorkPath(backupID), &failure)) {
        syslog::writef("[TarsekBackup] \u26a0\ufe0f Cannot remove %s: %s",
                       platform::lastPathComponent(deletionWorkPath(backupID)).c_str(),
                       failure.localizedDescription.c_str());
        continue;
      }
    } else if (!finishDeletion(backupID, dataName, nullptr)) {
      continue;
    }
    finished.push_back(backupID);
  }
  return finished;
}

std::vector<std::string> Catalogue::sidecarsNamingFile(const std::string& fileName) {
  std::vector<std::string> paths;
  const auto names = files_.contentsOfDirectory(backupRoot_);
  if (!names) {
    return paths;
  }
  for (const std::string& name : *names) {
    if (!layout::isSidecarFileName(name)) {
      continue;
    }
    const std::string path = appendingPathComponent(backupRoot_, name);
    const auto sidecar = plist::readDictionary(files_, path);
    if (sidecar && plist::stringFor(*sidecar, layout::kZipFileName) == fileName) {
      paths.push_back(path);
    }
  }
  return paths;
}

void Catalogue::removeSidecarsNamingFile(const std::string& fileName,
                                         const std::string& keepBackupID) {
  const std::string kept = sidecarPath(keepBackupID);
  for (const std::string& path : sidecarsNamingFile(fileName)) {
    if (path != kept) {
      syslog::writef("[TarsekBackup] Replaced backup file %s: removing the sidecar %s",
                     fileName.c_str(), platform::lastPathComponent(path).c_str());
      files_.discardItem(path);
    }
  }
}

std::string Catalogue::placementMarkPath(const std::string& backupID) const {
  return appendingPathComponent(backupRoot_,
                                platform::format(layout::kPlacementMarkFile, backupID.c_str()));
}

std::string Catalogue::incomingCopyPath(const std::string& backupID) const {
  return appendingPathComponent(backupRoot_,
                                platform::format(layout::kIncomingCopyFile, backupID.c_str()));
}

std::string Catalogue::unusedFileName(const std::string& fileName,
                                      const std::string& exceptBackupID) {
  const auto names = files_.contentsOfDirectory(backupRoot_).value_or(std::vector<std::string>{});
  std::set<std::string> taken(names.begin(), names.end());
  const std::string own = layout::sidecarFileName(exceptBackupID);
  for (const std::string& name : names) {
    if (!layout::isSidecarFileName(name) || name == own) {
      continue;
    }
    if (const auto sidecar =
            plist::readDictionary(files_, appendingPathComponent(backupRoot_, name))) {
      if (auto named = plist::stringFor(*sidecar, layout::kZipFileName)) {
        taken.insert(std::move(*named));
      }
    }
  }
  for (unsigned number = 1;; ++number) {
    std::string candidate = layout::numberedFileName(fileName, number);
    // A listing that failed makes every name look free: the rename still refuses a taken one.
    if (taken.count(candidate) == 0) {
      return candidate;
    }
  }
}

std::optional<Catalogue::PlacementFailure> Catalogue::placeBackupFile(const std::string& backupID,
                                                                      const std::string& incoming,
                                                                      plist::Dictionary sidecar,
                                                                      std::string* placedName) {
  using Step = PlacementFailure::Step;
  const std::string requested = plist::stringFor(sidecar, layout::kZipFileName).value_or("");
  const bool inPlace = incoming == appendingPathComponent(backupRoot_, requested);
  const std::string mark = placementMarkPath(backupID);
  // Another writer may take the chosen name between the choice and the rename; the rename
  // then refuses, and the next free name is chosen. The bound only stops a volume that would
  // refuse every name.
  constexpr int kAttempts = 64;
  std::string fileName;
  for (int attempt = 1;; ++attempt) {
    fileName = inPlace ? requested : unusedFileName(requested, backupID);
    sidecar.insert_or_assign(layout::kZipFileName, plist::Value(fileName));
    Error error;
    if (!files_.writeAtomically(mark, fileName, &error, platform::kOwnerOnlyFileMode)) {
      files_.discardItem(mark);
      return PlacementFailure{Step::mark, error};
    }
    // The sidecar is written before the file takes its name, so that a file that has its name
    // always has its sidecar: without it the new file would only turn up as a leftover.
    if (!writeSidecar(backupID, sidecar, &error)) {
      files_.discardItem(sidecarPath(backupID));
      files_.discardItem(mark);
      return PlacementFailure{Step::sidecar, error};
    }
    if (inPlace ||
        files_.moveItem(incoming, appendingPathComponent(backupRoot_, fileName), &error)) {
      break;
    }
    const bool taken =
        error.domain == platform::kCocoaErrorDomain && error.code == platform::kFileExistsErrorCode;
    if (!taken || attempt == kAttempts) {
      files_.discardItem(sidecarPath(backupID));
      files_.discardItem(mark);
      return PlacementFailure{Step::rename, error};
    }
  }
  // A file that was already in the backup root under its name is the file its older sidecars
  // describe: this one takes their place. A moved file replaced nothing.
  if (inPlace) {
    removeSidecarsNamingFile(fileName, backupID);
  }
  files_.discardItem(mark);
  if (placedName != nullptr) {
    *placedName = fileName;
  }
  return std::nullopt;
}

std::optional<std::string> Catalogue::backupFilePathForID(const std::string& backupID) {
  const auto sidecar = readSidecar(backupID);
  const auto fileName = sidecar ? layout::zippedFileName(*sidecar) : std::nullopt;
  if (!fileName) {
    return std::nullopt;
  }
  const std::string path = appendingPathComponent(backupRoot_, *fileName);
  bool isFolder = false;
  if (!files_.fileExists(path, &isFolder) || isFolder) {
    return std::nullopt;
  }
  return path;
}

std::optional<std::string> Catalogue::archivedBundleIdentifier(
    const std::string& path, const std::string& backupFolderName) {
  // Eight short strings and a date; anything much larger is no description of a backup.
  constexpr uint64_t kLargestInfo = 64 * 1024;
  uint64_t declared = 0;
  const auto location = BundlePacker::locateEntry(
      path, files_, backupFolderName + "/" + layout::kInfoPlist, &declared);
  if (!location || declared > kLargestInfo) {
    return std::nullopt;
  }
  std::string bytes;
  bool tooLarge = false;
  const auto failure =
      BundlePacker::readEntry(path, files_, *location, [&](const char* data, size_t length) {
        if (bytes.size() + length > kLargestInfo) {
          tooLarge = true;
          return;
        }
        bytes.append(data, length);
      });
  if (failure || tooLarge) {
    return std::nullopt;
  }
  const auto info = plist::parse(bytes);
  if (!info || !info->isDictionary()) {
    return std::nullopt;
  }
  return plist::stringFor(*info->dictionary(), layout::kBundleID);
}

bool Catalogue::validateBackupFile(platform::FileManager& files, const std::string& path) {
  if (!files.fileExists(path)) {
    return false;
  }
  const auto attributes = files.attributesOfItem(path);
  if (!attributes) {
    return false;
  }
  const std::string name = platform::lastPathComponent(path);
  if (attributes->size == 0) {
    syslog::writef("[TarsekBackup] \u274c File r\u1ed7ng: %s", name.c_str());
    return false;
  }
  auto reader = files.openForReading(path);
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

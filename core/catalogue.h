#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/plist.h"
#include "tarsek/backup_types.h"

namespace tarsek {

namespace platform {
class FileManager;
}

// The backups of the backup root as their sidecars describe them. Keeps no state of its own;
// every call is safe from any thread.
class Catalogue {
 public:
  Catalogue(platform::FileManager& files, std::string backupRoot);

  // Every backup with a readable, usable sidecar (see readSidecar), newest first, except one
  // whose deletion has begun (its data waits under the deletion work name). Never fails.
  std::vector<BackupItem> getAllBackups();
  // Removes the backup so that a failure or a kill at any moment leaves either the whole
  // backup, listed, or nothing of it listed, never a sidecar without the file it names: the
  // staging folder of a packed backup goes first (it is not needed to restore it), then the
  // backup file (or the folder of a backup kept as one) is renamed to the deletion work name,
  // then the sidecar is removed, then the work item. A sidecar that cannot be removed brings
  // the file back to its name and fails with 500 "Could not delete the backup", as a file that
  // cannot be renamed does; a work item that cannot be removed is logged and left for the next
  // start (finishInterruptedDeletions). Fails with 404 "Backup not found" when the sidecar
  // cannot be read or is unusable; then nothing is removed.
  [[nodiscard]] bool deleteBackupWithID(const std::string& backupID, Error* error);
  // The deletion work name of `backupID`'s data, directly in the backup root.
  std::string deletionWorkPath(const std::string& backupID) const;
  // The backup ID when `name` is exactly a deletion work name of a backup ID that is one plain
  // name component; nothing for any other name.
  static std::optional<std::string> deletionWorkID(const std::string& name);
  // The IDs of the deletions that a kill stopped halfway: those whose work item is in the
  // backup root.
  std::vector<std::string> interruptedDeletions();
  // Finishes each of those deletions: the sidecar, when it is still there, goes, then the work
  // item, removed as itself (a link as the link, a folder without following a link in it). A
  // sidecar whose file is back at its name keeps it. A sidecar that cannot be removed gets its
  // file back, as deleteBackupWithID does. Returns the IDs it finished.
  std::vector<std::string> finishInterruptedDeletions();
  // True when the file exists, is not empty and starts with a ZIP signature.
  [[nodiscard]] bool validateBackupFile(const std::string& path) {
    return validateBackupFile(files_, path);
  }
  // The same test of a file read through `files`.
  [[nodiscard]] static bool validateBackupFile(platform::FileManager& files,
                                               const std::string& path);
  // The "bundleID" of the "Info.plist" that the backup file at `path` holds in its folder
  // `backupFolderName`: only that one entry is read (a few KiB at most), found through the
  // central directory. Nothing when the archive cannot be read, the entry is missing, larger
  // than such a description can be, or damaged, or the key is absent.
  [[nodiscard]] std::optional<std::string> archivedBundleIdentifier(
      const std::string& path, const std::string& backupFolderName);
  // The backup file of a listed backup, when its sidecar names one that is there.
  [[nodiscard]] std::optional<std::string> backupFilePathForID(const std::string& backupID);

  // The sidecar of `backupID`; nothing when it is unreadable, the ID is not one plain name
  // component, or its "zipFileName" or "backupFolderName" is not one either (an unusable
  // sidecar: listing, deleting, restoring, exporting and verifying all pass it over).
  [[nodiscard]] std::optional<platform::plist::Dictionary> readSidecar(const std::string& backupID);
  std::string sidecarPath(const std::string& backupID) const;
  // Writes the sidecar of `backupID` atomically. False with the write's error.
  [[nodiscard]] bool writeSidecar(const std::string& backupID,
                                  const platform::plist::Dictionary& sidecar, Error* error);

  // The paths of the sidecars in the backup root whose "zipFileName" is `fileName`, usable or
  // not, in name order.
  std::vector<std::string> sidecarsNamingFile(const std::string& fileName);
  // Removes every sidecar that names `fileName` except that of `keepBackupID`, once a new
  // backup file has taken that name: what they describe is gone. A sidecar that cannot be
  // removed is logged. Nothing else is touched.
  void removeSidecarsNamingFile(const std::string& fileName, const std::string& keepBackupID);

  // What went wrong while placing a backup file.
  struct PlacementFailure {
    enum class Step { mark, sidecar, rename } step;
    Error error;
  };
  // The mark of the placement of `backupID`'s file (see placeBackupFile).
  std::string placementMarkPath(const std::string& backupID) const;
  // The hidden name in the backup root under which `backupID`'s file waits for its own.
  std::string incomingCopyPath(const std::string& backupID) const;
  // The name a new backup file gets in place of `fileName`: `fileName` itself, or else its
  // first numbered form (layout::numberedFileName), such that no item of the backup root has
  // it and no sidecar but that of `exceptBackupID` names it (a sidecar whose file is gone would
  // otherwise describe the new file).
  std::string unusedFileName(const std::string& fileName, const std::string& exceptBackupID);
  // Gives the whole, checked file `incoming` (in the backup root) a name of its own and makes
  // it `backupID`'s backup, so that a failure or a kill at any moment leaves either what was
  // there or the new backup. The name is `sidecar`'s "zipFileName" or, when that is taken, the
  // name unusedFileName gives; the sidecar is written with it. For each name tried the
  // placement mark is written, then the sidecar, then the file is moved to the name by a rename
  // that never replaces anything: when another writer took the name at that moment, the next
  // free one is tried. Then the mark goes. `incoming` may already carry the requested name
  // (nothing is moved; older sidecars that named that file go). `placedName` (may be null) gets
  // the name given. On failure the mark and the new sidecar are gone and `incoming` is where
  // it was; every other file and sidecar is untouched. After a kill, ExportImport's recovery
  // reads the mark and undoes or finishes the placement.
  [[nodiscard]] std::optional<PlacementFailure> placeBackupFile(const std::string& backupID,
                                                                const std::string& incoming,
                                                                platform::plist::Dictionary sidecar,
                                                                std::string* placedName = nullptr);

  const std::string& backupRoot() const { return backupRoot_; }

 private:
  // From the point where `backupID`'s data lies under its work name (or has no item): the
  // sidecar goes, then the work item. `dataName` is the name the data had.
  bool finishDeletion(const std::string& backupID, const std::optional<std::string>& dataName,
                      Error* error);
  // The name of what holds the data of the backup `sidecar` describes: the backup file, or the
  // folder of a backup kept as one.
  static std::optional<std::string> dataItemName(const platform::plist::Dictionary& sidecar);
  // `sidecar` unless its file names fail layout::hasUsableFileNames.
  static std::optional<platform::plist::Dictionary> usable(
      std::optional<platform::plist::Dictionary> sidecar);
  platform::FileManager& files_;
  const std::string backupRoot_;
};

}  // namespace tarsek

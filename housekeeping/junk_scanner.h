#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_manager.h"

namespace tarsek {

class OperationLock;

// Judges the entries of one folder level (the backup root) and reports the leftovers of
// interrupted or foreign work, with a reason the cleanup screen shows. Keeps no state; takes
// no lock; runs on background queues.
class JunkScanner {
 public:
  using Item = std::map<std::string, std::string>;  // "type", "name", "path", "size", "reason"
  // The structural test of a backup file (exists, not empty, ZIP signature).
  using Validator = std::function<bool(const std::string& path)>;
  // The bundle identifier that the backup file at `path` names in the Info.plist of its folder
  // `backupFolderName`, or nothing when it cannot tell. Asked only about a listed backup file
  // whose name begins with neither of this application's prefixes (one imported under a name
  // of its own, such as the cloud's): when it names this application, the name is no reason
  // to list the file.
  using BundleReader = std::function<std::optional<std::string>(
      const std::string& path, const std::string& backupFolderName)>;

  // `operations` (may be null: nothing is protected) tells which items a running backup,
  // restore or import works on; it must outlive the scanner. `bundleReader` may be empty:
  // every listed file whose name lacks the prefixes is then junk. The cloud download folders
  // in `temporaryDirectory` (when given) that no process holds in use are listed too, and a
  // held one is never removed.
  JunkScanner(platform::FileManager& files, std::string root, std::string bundleIdentifier,
              Validator validator, const OperationLock* operations = nullptr,
              BundleReader bundleReader = {}, std::string temporaryDirectory = {});

  // The junk, largest first; an entry that a running operation works on (see
  // OperationLock::protects) is left out, whatever it looks like.
  std::vector<Item> findOrphanedBackupFiles();
  // Removes the item at `path`. False, with a log line, when nothing is there, the removal
  // fails, or a running operation works on it (see OperationLock::protects).
  [[nodiscard]] bool deleteOrphanedItem(const std::string& path);
  std::string formattedSizeForPath(const std::string& path);
  static std::string formatFileSize(uint64_t bytes);

 private:
  // The steps of the scan: the sidecars, then each item's reason to be junk, if any.
  struct Listing;
  Listing readListing(const std::vector<std::string>& names);
  bool namesThisApplication(const Listing& listing, const std::string& name);
  std::optional<std::string> reasonFor(const Listing& listing, const std::string& name,
                                       bool isFolder);

  platform::FileManager& files_;
  const std::string root_;
  const std::string bundleIdentifier_;
  Validator validator_;
  const OperationLock* operations_;
  BundleReader bundleReader_;
  const std::string temporaryDirectory_;
};

}  // namespace tarsek

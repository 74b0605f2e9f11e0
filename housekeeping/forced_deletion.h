#pragma once

#include <string>

#include "base/error.h"
#include "logging/lifecycle_log.h"
#include "platform/clock.h"
#include "platform/file_manager.h"
#include "platform/settings.h"

namespace tarsek {

class OperationLock;

// Deletes folders that resist a plain removal, and keeps the list of folders still to delete
// in the settings store ("PendingCleanupFolders"). Every step goes to the lifecycle log.
// Safe from any thread; takes no lock of its own.
//
// The pending list lives in the host's preferences, which a restored backup brings back, so
// its paths are not trusted: a pass deletes only paths strictly inside `backupRoot` or
// `temporaryDirectory` (absolute paths whose components below that folder are plain names
// and not links), and drops any other path from the list with a log line. A pass leaves a
// pending path that a running backup, restore or import works on where it is, still pending.
class ForcedDeletion {
 public:
  // `operations` (may be null: nothing is protected) must outlive the object.
  ForcedDeletion(platform::FileManager& files, platform::Settings& settings, platform::Clock& clock,
                 LifecycleLog& lifecycle, std::string backupRoot, std::string temporaryDirectory,
                 const OperationLock* operations = nullptr);

  // At most this many threads remove one folder's subtrees at once.
  static constexpr int kRemovalWorkers = 8;

  // Tries a removal (subtrees in parallel), then removing the content deepest first and the
  // folder again, then a move to ".trash_<name>_<seconds>" beside it (which is marked for a
  // later pass). True when the folder is gone or moved aside; false, with the last removal's
  // error, otherwise.
  [[nodiscard]] bool forceDeleteDirectory(const std::string& path, Error* error);
  void markFolderForCleanup(const std::string& path);
  // Retries every pending path once and writes back what is still pending; a path outside
  // the two folders the object was given is dropped without being touched.
  void cleanupPendingFolders();
  // The folders still waiting for deletion, as the settings store lists them.
  std::vector<std::string> pendingPaths() const;

 private:
  void savePendingList();
  // True when `path` may be deleted by a pass (see the class comment).
  bool mayDeletePending(const std::string& path);
  platform::FileManager& files_;
  platform::Settings& settings_;
  platform::Clock& clock_;
  LifecycleLog& lifecycle_;
  const std::string backupRoot_;
  const std::string temporaryDirectory_;
  const OperationLock* operations_;
};

}  // namespace tarsek

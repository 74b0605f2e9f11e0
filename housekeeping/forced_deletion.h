#pragma once

#include <string>

#include "base/error.h"
#include "logging/lifecycle_log.h"
#include "platform/clock.h"
#include "platform/file_manager.h"
#include "platform/settings.h"

namespace tarsek {

// Deletes folders that resist a plain removal, and keeps the list of folders still to delete
// in the settings store ("PendingCleanupFolders"). Every step goes to the lifecycle log.
// Safe from any thread; takes no lock of its own.
class ForcedDeletion {
 public:
  ForcedDeletion(platform::FileManager& files, platform::Settings& settings, platform::Clock& clock,
                 logging::LifecycleLog& lifecycle);

  // Tries a removal, then removing the content deepest first and the folder again, then a
  // move to ".trash_<name>_<seconds>" beside it (which is marked for a later pass). True when
  // the folder is gone or moved aside; false, with the last removal's error, otherwise.
  [[nodiscard]] bool forceDeleteDirectory(const std::string& path, Error* error);
  void markFolderForCleanup(const std::string& path);
  // Retries every pending path once and writes back what is still pending.
  void cleanupPendingFolders();
  // The folders still waiting for deletion, as the settings store lists them.
  std::vector<std::string> pendingPaths() const;

 private:
  void savePendingList();
  platform::FileManager& files_;
  platform::Settings& settings_;
  platform::Clock& clock_;
  logging::LifecycleLog& lifecycle_;
};

}  // namespace tarsek

#pragma once

#include <string>

#include "core/engine_context.h"
#include "tarsek/backup_manager.h"

namespace tarsek {

namespace platform {
class Settings;
}
class Catalogue;
class CopyEngine;
class KeychainSnapshot;

// Writes a backup back into the container and the keychain. Blocking; called from background
// queues. `defaults` is the host's settings store, reloaded once the backup's preferences are
// in place.
class BackupRestore {
 public:
  BackupRestore(const EngineContext& context, platform::Settings& defaults, Catalogue& catalogue,
                CopyEngine& copyEngine, KeychainSnapshot& keychain);

  // Errors: 404 "Backup not found" (no sidecar), 404 "Backup data not found", the unpacking
  // error; other failures have no error object.
  [[nodiscard]] bool restoreBackupWithID(const std::string& backupID, Error* error);

 private:
  void addLog(const std::string& message);
  // Copies `from` (tree copy or platform copy) beside `to`, then swaps it in; a symbolic link
  // at `to` is replaced as the item itself, never written through.
  [[nodiscard]] bool restoreTopLevelItem(const std::string& from, const std::string& to,
                                         bool treeCopy, Error* error);

  const EngineContext& context_;
  platform::Settings& defaults_;
  Catalogue& catalogue_;
  CopyEngine& copyEngine_;
  KeychainSnapshot& keychain_;
};

}  // namespace tarsek

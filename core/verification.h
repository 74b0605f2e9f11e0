#pragma once

#include <string>

#include "core/engine_context.h"
#include "tarsek/backup_manager.h"

namespace tarsek {

class Catalogue;
class CopyEngine;

// Checks a backup file without restoring anything. Blocking; called from background queues.
class Verification {
 public:
  Verification(const EngineContext& context, Catalogue& catalogue, CopyEngine& copyEngine);

  // The file test of the catalogue, then every entry inflated with its CRC checked, the backup
  // folder and its data folder found, and the data folder's digest compared with
  // "integrity.sha256". Unpacks into a folder of its own in the temporary directory, which is
  // removed afterwards. Reports progress.
  [[nodiscard]] VerificationReport verifyBackupFile(const std::string& path);

 private:
  const EngineContext& context_;
  Catalogue& catalogue_;
  CopyEngine& copyEngine_;
};

}  // namespace tarsek

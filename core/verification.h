#pragma once

#include <map>
#include <string>

#include "core/engine_context.h"
#include "tarsek/backup_types.h"

namespace tarsek {

namespace archive {
struct UnpackResult;
}
class Catalogue;
struct EntryLocation;
class CopyEngine;

// Checks a backup file without restoring anything. Blocking; called from background queues.
class Verification {
 public:
  Verification(const EngineContext& context, Catalogue& catalogue, CopyEngine& copyEngine);

  // The file test of the catalogue; the sizes the archive declares against the free space of
  // the temporary directory's volume; then every entry inflated with its CRC and length
  // checked, the backup folder and its data folder found, and the data folder's digest
  // compared with "integrity.sha256". Streams: nothing of the archive is written anywhere.
  // Reports progress.
  [[nodiscard]] VerificationReport verifyBackupFile(const std::string& path) {
    return verifyBackupFile(path, context_.files);
  }
  // The same check of a backup read through `archiveFiles` (a cloud backup read in place,
  // for one): only the archive is read through them.
  [[nodiscard]] VerificationReport verifyBackupFile(const std::string& path,
                                                    platform::FileManager& archiveFiles);

 private:
  // Inflates every entry of the archive at `path` into `outline` below `unpacked`, checking
  // each; false, with the problems added to `report`, when the check cannot go on.
  bool inflateIntoOutline(const std::string& path, platform::FileManager& archiveFiles,
                          platform::FileManager& outline, const std::string& unpacked,
                          archive::UnpackResult* pass, VerificationReport& report);
  // The digest of the data folder as calculateIntegrityHash would compute it on the unpacked
  // tree, read again from the archive's entries, for a data folder other than the one the pass
  // found in the declared tree: `dataFolder` is its path in `outline`,
  // `dataInArchive` below the outline's top, which `locations` uses.
  std::string streamedDigest(const std::string& path, platform::FileManager& archiveFiles,
                             platform::FileManager& outline, const std::string& dataFolder,
                             const std::string& dataInArchive,
                             const std::map<std::string, EntryLocation>& locations);

  const EngineContext& context_;
  Catalogue& catalogue_;
  CopyEngine& copyEngine_;
};

}  // namespace tarsek

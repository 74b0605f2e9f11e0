#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "core/engine_context.h"
#include "platform/clock.h"
#include "tarsek/backup_types.h"

namespace tarsek {

namespace platform {
class Settings;
}
class Catalogue;
class CopyEngine;
class ForcedDeletion;
class KeychainSnapshot;

// Makes backups of the host's data: staging folder, copies, metadata, keychain snapshot,
// digest, archive, sidecar. Blocking; called from background queues, several at once.
class BackupCreation {
 public:
  BackupCreation(const EngineContext& context, platform::Settings& defaults, Catalogue& catalogue,
                 CopyEngine& copyEngine, ForcedDeletion& forcedDeletion,
                 KeychainSnapshot& keychain);

  // An empty or all-blank name takes the default one (layout::defaultBackupName at the
  // clock's time).
  // Files whose source cannot be read are left out, logged with their count and named in
  // `report` (may be null); a file that cannot be written into the staging folder is never
  // left out, it fails the backup. Errors: 409 "Duplicate auto backup" (a second automatic
  // backup within 5 seconds), 500 "Staging folder already in use" (a backup of the same
  // second holds it), the folder-creation error of the staging folder, the copy's write error,
  // 500 with the write's description when a property list, the digest or the sidecar cannot
  // be written, the packer's or the rename's error, 500 "Staging folder changed during the
  // backup" (removed, replaced, or not every staged file reached the archive). A volume that
  // fills at any step is 507: "Not enough free space to create the backup: <the write's
  // description>", or the packer's "Not enough free space to create zip: <system text>". A
  // backup that fails leaves neither its staging folder nor its temporary archive. Posts
  // "BackupListDidChange" on success.
  [[nodiscard]] bool createBackupWithName(const std::string& name, Error* error,
                                          BackupReport* report = nullptr);

 private:
  void addLog(const std::string& message);
  void logAppLifecycle(const std::string& message);
  void removeStaging(const std::string& staging, const std::string& folderName);

  // The stages of a backup, in their order. A stage that fails logs why and returns the error;
  // the stages after `stage` leave the clean-up to the caller.
  struct Staged;
  struct Copied;
  struct Packed;
  // Counts the call and refuses a second automatic backup within 5 seconds.
  bool admit(const std::string& name, bool automatic, Error* error);
  // Names the backup and makes its staging folder; on failure nothing is left behind.
  std::optional<Staged> stage(const std::string& name, bool automatic, Error* error);
  void syncPreferences(const std::string& bundleID);
  // Copies Library, Documents and SystemData into the data folder.
  std::optional<Error> copyContainer(const Staged& staged, platform::SteadyTime copyStart,
                                     Copied& copied);
  bool copyFolder(const Staged& staged, const std::string& source, const std::string& folder,
                  const std::function<bool(const std::string&)>& skip, Copied& copied,
                  Error* failure);
  // Writes the info, manifest and keychain property lists.
  std::optional<Error> describe(const Staged& staged);
  Error descriptionNotWritten(const char* what, const Error& writeError);
  // Digests the data folder and packs the staging folder into the temporary archive.
  std::optional<Error> pack(const Staged& staged, const Copied& copied, Packed& packed);
  bool stagingIsOurs(const Staged& staged);
  Error stagingChanged(const Staged& staged, const std::string& found);
  // Gives the archive its name and sidecar; takes the archive back when that fails.
  bool place(const Staged& staged, const Packed& packed, Error* error);

  const EngineContext& context_;
  platform::Settings& defaults_;
  Catalogue& catalogue_;
  CopyEngine& copyEngine_;
  ForcedDeletion& forcedDeletion_;
  KeychainSnapshot& keychain_;
  // Calls since start, and when the last automatic backup passed the duplicate guard.
  std::mutex mutex_;
  long callCount_ = 0;
  std::optional<platform::SteadyTime> lastAutoBackupStartTime_;
};

}  // namespace tarsek

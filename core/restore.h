#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/engine_context.h"
#include "core/restore_journal.h"

namespace tarsek {

namespace archive {
struct UnpackResult;
}
namespace platform {
class Settings;
}
class Catalogue;
class CopyEngine;
class KeychainSnapshot;

// Writes a backup back into the container and the keychain. Blocking; called from background
// queues, one restore at a time. `defaults` is the host's settings store, reloaded once the
// backup's preferences are in place.
//
// The backup is unpacked into restore_temp and checked as `verify` checks it (every entry, the
// layout, the data's digest against integrity.sha256) before anything in the container
// changes, and refused on any problem but a missing digest file; then every backed-up item is put
// beside its target under a temporary name, the journal (see RestoreJournal) is committed, and the
// items are swapped in by rename. A restore that stops before the commit leaves the container as it
// was; one that stops after it is finished by the next start of the engine.
class BackupRestore {
 public:
  BackupRestore(const EngineContext& context, platform::Settings& defaults, Catalogue& catalogue,
                CopyEngine& copyEngine, KeychainSnapshot& keychain);

  // Errors, with the container unchanged: 404 "Backup not found" (no sidecar), the unpacking
  // errors ("ZipHelper" 404 "Zip file not found", 507 "Not enough free space to unzip", 500
  // "Failed to unzip"), 404 "Backup data not found", 500 "Backup entry cannot be restored: ..."
  // (an entry that fails its CRC or length check, or could not be written), 404 "No container
  // found in the backup", 404 "No backup data found in the backup", 500 "Cannot unpack the
  // backup for restore: ...", 500 "Cannot write the restore journal: ...", 500 "Cannot prepare
  // ... for restore: ...". Once the swap has begun: 500 "Could not restore <path>: ..." for the
  // first item that could not be put in place (the others are).
  [[nodiscard]] bool restoreBackupWithID(const std::string& backupID, Error* error);

  // At engine start, before any operation: finishes or undoes a restore that was stopped, and
  // removes restore_temp and import_temp (see RestoreJournal::recoverAtStart).
  void recoverAtStart();

 private:
  // Which part of the container a change belongs to, for the steps the log shows.
  enum class Section { library, documents, systemData };
  struct Planned {
    Section section;
    std::string source;  // below restore_temp
    bool isFile;         // a regular file, not a folder
    RestoreChange change;
  };

  void addLog(const std::string& message);
  // Unpacks the backup (or copies a folder backup) into restore_temp: the backup folder there,
  // or nothing with `error` set and restore_temp removed; a damaged entry fails it. `pass`
  // gets what the unpacking found, with the digest of the backup's data folder when it could
  // compute it in the same pass (nothing for a folder backup).
  std::optional<std::string> unpack(const std::optional<std::string>& zipFileName,
                                    const std::string& folderName, archive::UnpackResult* pass,
                                    Error* error);
  // The two ways of `unpack`: the copy of a folder backup into restore_temp (its path there),
  // and the pass over a backup file, which fails on the first damaged entry.
  std::optional<std::string> copyFolderBackup(const std::string& folderName, Error* error);
  std::optional<Error> unzipBackup(const std::string& zipFileName, const std::string& folderName,
                                   archive::UnpackResult* pass);
  // Copies the folders and regular files of `from` into the new folder `to`, every one or
  // none: links and special files are passed over with a log line.
  [[nodiscard]] bool copyWholeTree(const std::string& from, const std::string& to, Error* error);
  // Removes the cloud secrets from every backed-up copy of the settings store's preferences
  // file below `backedUpLibrary` (its name in any case of ASCII letters), before anything is
  // planned from it. Secrets live in the credential store, which a backup never carries, so a
  // secret in a backup's preferences did not come from this host and must never reach the
  // settings store, which would hand it out, and move it into the credential store, as an
  // earlier version's value. Because the copy in restore_temp is changed, the swap at the next
  // start puts in the same file. False, with `error` set, when a copy could not be written.
  [[nodiscard]] bool leaveOutCloudSecrets(const std::string& backedUpLibrary, Error* error);
  // Plans `source` (a regular file when `isFile`, else a folder) to replace `target` whole.
  void plan(Section section, const std::string& source, bool isFile, const std::string& target,
            const std::string& tag, std::vector<Planned>* planned);
  // `plan` for each of `items`, whose changes have only their targets yet, in their order; the
  // targets are looked at side by side.
  void planAll(std::vector<Planned> items, const std::string& tag, std::vector<Planned>* planned);
  // Library goes file by file: each backed-up file replaces its namesake, and a backed-up
  // folder goes whole only where the container has no folder of that name.
  [[nodiscard]] bool planLibrary(const std::string& backedUp, const std::string& tag,
                                 std::vector<Planned>* planned, Error* error);

  // The stages of a restore, in their order. A stage that fails logs why and returns the
  // error; the caller removes restore_temp.
  // What the restore changes: every item, and which sections the backup holds.
  struct Plan {
    std::vector<Planned> items;
    bool hasLibrary = false;
    bool hasDocuments = false;
    bool hasSystemData = false;
  };
  // False, with `error` set, when an earlier restore could be neither finished nor undone.
  [[nodiscard]] bool finishEarlierRestore(Error* error);
  // Checks what was unpacked as `verify` does; `dataFolder` gets the data folder it found.
  std::optional<Error> checkUnpacked(const std::string& folderName,
                                     const archive::UnpackResult& pass, std::string* dataFolder);
  std::optional<Error> planRestore(const std::string& dataFolder, const std::string& tag,
                                   Plan* plan);
  void planDocuments(const std::string& backedUpDocuments, const std::string& tag,
                     std::vector<Planned>* planned);
  // Fills `journal` from the plan and writes it with its keychain items.
  std::optional<Error> writeJournal(const std::string& backupID, const std::string& staging,
                                    const Plan& plan, RestorePlan* journal);
  Error journalNotWritten(const Error& journalError);
  // Puts every item beside its target and commits the journal; rolls back when that fails.
  std::optional<Error> placeBesideTargets(const Plan& plan, RestorePlan* journal);
  // Swaps every item in, section by section; the first item that failed, if any.
  std::optional<Error> swap(const Plan& plan, std::vector<char>* settled);
  void swapSection(Section section, const Plan& plan, std::vector<char>* settled,
                   std::optional<Error>* firstFailure);
  // Removes what the swap replaced and restore_temp; `settled` marks the changes made whole.
  void finish(const RestorePlan& journal, const std::vector<char>& settled);
  void removeRestoreTemp();

  const EngineContext& context_;
  platform::Settings& defaults_;
  Catalogue& catalogue_;
  CopyEngine& copyEngine_;
  RestoreJournal journal_;
};

}  // namespace tarsek

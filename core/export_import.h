#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "core/engine_context.h"
#include "platform/url.h"

namespace tarsek {

namespace archive {
struct UnpackResult;
}
class Catalogue;

// Hands backup files out and takes them in. Blocking; called from background queues.
class ExportImport {
 public:
  ExportImport(const EngineContext& context, Catalogue& catalogue);

  // The file URL of the backup file for sharing or uploading. Errors: 404 "Backup không tồn
  // tại", 404 "File backup không tồn tại. Có thể backup chưa hoàn tất hoặc bị lỗi.".
  [[nodiscard]] std::optional<platform::Url> prepareBackupForExport(const std::string& backupID,
                                                                    const std::string& backupName,
                                                                    Error* error);
  // Copies the backup file to `toPath`: written whole and synced into a file without a name
  // (FileManager::copyFileWithoutName) or, where the volume has none, under the hidden name
  // exportCopyPath gives in the destination's folder, then linked to `toPath`, so that
  // `toPath` names a whole copy or nothing, and an item that took that name meanwhile stays.
  // The hidden copy is removed on every way out but the process's death; its name says what
  // it is. Errors: 404 "Backup not found", 400 "Backup chưa được nén", the file manager's copy
  // error (also when an item is at `toPath`), 500 when the copy cannot be synced, the link's
  // or move's error.
  [[nodiscard]] bool exportBackupWithID(const std::string& backupID, const std::string& toPath,
                                        Error* error);
  // ".<name>.tarsek-export-<tag>" beside `destination`.
  static std::string exportCopyPath(const std::string& destination, const std::string& tag);
  // Takes a ".tarsekbackup" file into the backup root with a fresh sidecar: copied under a
  // hidden name (0600), checked there (unpacked into "import_temp": a backup folder with an
  // Info.plist, then every check of `verify`), then renamed to its own name or, when a file
  // has that name or a sidecar names it, to the first numbered form of it that is free
  // (Catalogue::placeBackupFile); no backup file is ever replaced. Errors: 404 "File không tồn
  // tại", 400 "Chỉ hỗ trợ file .tarsekbackup", 400 "Cấu trúc backup không hợp lệ", 400 "File
  // backup không hợp lệ" (followed by ": " and the first problem when the layout or the digest
  // is wrong), the copy's error, the unpacking error (507 "Not enough free space to unzip..."
  // when the volume lacks the room, 500 "Failed to unzip: <entry>: <problem>" for the first
  // damaged entry or one that could not be written for another reason), 500 with the write's
  // description
  // when the sidecar cannot be written, the rename's error. A refused or failed import leaves
  // neither its copy nor "import_temp", and a backup file of that name as it was. A file that
  // already lies in the backup root is checked in place and never removed.
  [[nodiscard]] bool importBackupFromURL(const platform::Url& url, Error* error);
  // Settles the backups and imports that a killed process left halfway through putting their
  // file in place (Catalogue::placeBackupFile), as their leftovers in the backup root tell: one
  // whose copy is still there is undone (its copy and new sidecar go, a backup file of that
  // name stays as it was); one whose file took its name is finished (the sidecars that named
  // that file before go). Called once at engine start, by the holder of
  // the host's operation lock.
  // The leftovers above, also the temporary files of sidecar and mark writes that were
  // stopped, are removed.
  void recoverInterruptedPlacements();
  // Whether anything in the backup root is left for recoverInterruptedPlacements.
  bool hasInterruptedPlacements();

 private:
  // What recoverInterruptedPlacements finds in the backup root.
  struct Interrupted {
    std::vector<std::string> backupIDs;         // of the placements that left something
    std::vector<std::string> unfinishedWrites;  // paths
  };
  Interrupted findInterruptedPlacements();

  // Unpacks `archive` into `folder` for the check, with the digest of its data folder computed
  // in the same pass (`pass` gets what the pass found). False with the room check's 507, the
  // unpacking error, or the error of the first entry passed over: 500 "Failed to unzip" naming
  // it when the archive spoils it or it could not be written for another reason, 507 when the
  // volume lacks the room.
  [[nodiscard]] bool unpackForCheck(const std::string& archive, const std::string& folder,
                                    archive::UnpackResult* pass, Error* error);
  void logAppLifecycle(const std::string& message);
  // The stages of an import after its copy: the check, then the placement under its name.
  // Each logs why it fails and returns the error; the caller removes what the import made.
  struct Import;
  std::optional<Error> checkImported(Import& import);
  std::optional<Error> placeImported(const Import& import);

  const EngineContext& context_;
  Catalogue& catalogue_;
};

}  // namespace tarsek

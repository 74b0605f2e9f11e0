#pragma once

// Names and name patterns of the files the system writes (printf placeholders).
namespace tarsek::layout {

// The log folder, directly in the document directory.
inline constexpr const char* kLogsFolder = "BackupLogs";
// One lifecycle log per calendar day ("yyyy-MM-dd").
inline constexpr const char* kLifecycleLogFile = "tarsek_lifecycle_%s.log";
// One operation log per process run ("yyyy-MM-dd_HH-mm-ss").
inline constexpr const char* kOperationLogFile = "backup_%s.log";

// The backup file's extension, and the word every staging folder and backup file carries.
inline constexpr const char* kBackupExtension = ".tarsekbackup";
inline constexpr const char* kBackupWord = "tarsekbackup";
// Staging folder: display name, creation time as "yyyyMMdd-HHmmss".
inline constexpr const char* kStagingFolder = "tarsekbackup_%s_%s";
// What every staging folder's name (and its temporary archive's) begins with.
inline constexpr const char* kStagingFolderPrefix = "tarsekbackup_";
// Backup files: bundle identifier, packing time as "yyyy-MM-dd_HH_mm".
inline constexpr const char* kManualBackupFile = "%s_%s.tarsekbackup";
inline constexpr const char* kAutoBackupFile = "Auto_%s_%s.tarsekbackup";
// Sidecar: the backup ID. Every sidecar's name begins with the prefix and ends with the suffix.
inline constexpr const char* kSidecarFile = ".%s.meta";
inline constexpr const char* kSidecarPrefix = ".";
inline constexpr const char* kSidecarSuffix = ".meta";
// The word that marks the sidecar's suffix, as the backup copy's skip list and the junk scanner
// match it.
inline constexpr const char* kSidecarWord = "meta";
// What every automatic backup file's name begins with, before the bundle identifier.
inline constexpr const char* kAutoBackupPrefix = "Auto_";
// Inside the staging folder.
inline constexpr const char* kInfoPlist = "Info.plist";
inline constexpr const char* kManifestPlist = "Manifest.plist";
inline constexpr const char* kKeychainPlist = "Keychain.plist";
inline constexpr const char* kIntegrityFile = "integrity.sha256";
inline constexpr const char* kContainersFolder = "Containers";
inline constexpr const char* kMainBackupFolder = "main_backup";
inline constexpr const char* kDataFolder = "data";
// Leftovers of packing: the archive is written beside the staging folder under this
// extension and renamed once whole.
inline constexpr const char* kPartialArchiveExtension = ".zip";
// What a restore's work items in the document directory carry after the item's name:
// ".<name>.restoring-<tag>" while it is put together, ".<name>.replaced-<tag>" for the item it
// replaced.
inline constexpr const char* kRestoringMarker = ".restoring-";
inline constexpr const char* kReplacedMarker = ".replaced-";
// The trash folder, which no backup holds at any depth.
inline constexpr const char* kTrashFolder = ".Trash";
// Work folders in the temporary directory.
inline constexpr const char* kRestoreTemp = "restore_temp";
inline constexpr const char* kImportTemp = "import_temp";
// In the temporary directory: the lock that one backup, restore or import at a time holds,
// and the list of the working items of the one that holds it.
inline constexpr const char* kOperationLockFile = ".tarsek_operation.lock";
inline constexpr const char* kOperationRecordFile = ".tarsek_operation.plist";
// In the backup root while a backup or an import puts its file in place, named after the new
// backup ID: the incoming file until it takes its name, and the mark that the placement has
// begun to replace what named that file.
inline constexpr const char* kIncomingPrefix = ".incoming-";
inline constexpr const char* kIncomingCopyFile = ".incoming-%s.tarsekbackup";
inline constexpr const char* kPlacementMarkSuffix = ".replacing";
inline constexpr const char* kPlacementMarkFile = ".incoming-%s.replacing";
// In the backup root while a backup is deleted, named after its ID: the backup's file (or the
// folder of a backup kept as one) between leaving its own name and its removal.
inline constexpr const char* kDeletingPrefix = ".deleting-";
inline constexpr const char* kDeletingItemFile = ".deleting-%s.tarsekbackup";
// In the temporary directory: a cloud download's own folder, "cloud_download-<UUID>", and beside
// it the file whose lock the downloading process holds for as long as the folder is in use
// ("cloud_download-<UUID>.lock", taken before the folder is made).
inline constexpr const char* kDownloadFolderPrefix = "cloud_download-";
inline constexpr const char* kDownloadHoldSuffix = ".lock";
// Beside an export's destination while the copy is written: ".<name>.tarsek-export-<UUID>".
// Only a whole, synced copy takes the destination's name.
inline constexpr const char* kExportCopyMarker = ".tarsek-export-";
// The journal of a restore's swap, beside restore_temp in the temporary directory.
inline constexpr const char* kRestoreJournal = "restore_journal.plist";
// In restore_temp, made by the restore after unpacking: the random token that its journal
// carries, and the backup's keychain items, which the roll-forward of a stopped restore writes
// back. A journal is followed only when the token it carries is the one kept here, and it may
// name no other keychain file.
inline constexpr const char* kRestoreTokenFile = ".restore_token";
inline constexpr const char* kRestoreKeychainFile = ".restore_keychain.plist";
// Beside each restored item while it is swapped: printf patterns of the item's name and the
// restore's tag.
inline constexpr const char* kRestoringItem = ".%s.restoring-%s";
inline constexpr const char* kReplacedItem = ".%s.replaced-%s";

// The keychain service of the cloud credential store: one generic-password item per secret
// settings key, the key as its account. These items belong to the system, not to the host, so
// no backup carries them and no restore touches them.
inline constexpr const char* kCredentialStoreService = "com.tarsek.backup.cloud-credentials";

}  // namespace tarsek::layout

#pragma once

#include "base/error.h"

// The engine's own failures: domain "BackupManager", one constant per failure with its code and
// its text. Callers compare `Error::code` with the codes below.
namespace tarsek::errors {

inline constexpr const char* kDomain = "BackupManager";

inline constexpr long kInvalidInput = 400;
inline constexpr long kNotConfigured = 401;  // cloud not configured, or no token
inline constexpr long kNotFound = 404;       // missing backup, file or sidecar
inline constexpr long kDuplicate = 409;      // duplicate automatic backup
inline constexpr long kLocked = 423;         // another operation holds the host
inline constexpr long kFailed = 500;         // copy, zip or write failure
inline constexpr long kNoRoom = 507;         // the volume has no room for what must be written

// Catalogue, creation, restore.
inline constexpr ErrorKind kBackupNotFound{kDomain, kNotFound, "Backup not found"};
inline constexpr ErrorKind kBackupDataNotFound{kDomain, kNotFound, "Backup data not found"};
inline constexpr ErrorKind kDuplicateAutoBackup{kDomain, kDuplicate, "Duplicate auto backup"};
// The backup file or the sidecar of a backup being deleted could not be removed.
inline constexpr ErrorKind kBackupNotDeleted{kDomain, kFailed, "Could not delete the backup"};
// A backup, restore or import of this host runs already, in this process or another.
inline constexpr ErrorKind kOperationRunning{kDomain, kLocked,
                                             "Another backup, restore or import is running"};
// A leftover that the clean was asked to remove is a working item of the backup, restore or
// import that runs: it was kept.
inline constexpr ErrorKind kItemInUse{kDomain, kLocked,
                                      "In use by a running backup, restore or import"};
// A description, sidecar or property list of a backup could not be written; the error carries
// the write's own description.
inline constexpr ErrorKind kWriteFailed{kDomain, kFailed, "Write failed"};
// A backup's staging folder was there before the backup made it (another backup started in the
// same second), or it changed while the backup was made: it was removed or replaced, or it no
// longer held what was staged in it. The description names the folder and what was found.
inline constexpr ErrorKind kStagingFolderInUse{kDomain, kFailed, "Staging folder already in use"};
inline constexpr ErrorKind kStagingFolderChanged{kDomain, kFailed,
                                                 "Staging folder changed during the backup"};
// Restore: what stops a restore before it changes anything (printf patterns where they carry
// details), and an item that could not be put in place once the swap had begun.
inline constexpr ErrorKind kRestoreEntryDamaged{kDomain, kFailed,
                                                "Backup entry cannot be restored: %s (%s)"};
inline constexpr ErrorKind kRestoreNoContainer{kDomain, kNotFound,
                                               "No container found in the backup"};
inline constexpr ErrorKind kRestoreNoData{kDomain, kNotFound, "No backup data found in the backup"};
inline constexpr ErrorKind kRestoreUnpackFailed{kDomain, kFailed,
                                                "Cannot unpack the backup for restore: %s"};
inline constexpr ErrorKind kRestoreJournalFailed{kDomain, kFailed,
                                                 "Cannot write the restore journal: %s"};
inline constexpr ErrorKind kRestorePrepareFailed{kDomain, kFailed,
                                                 "Cannot prepare %s for restore: %s"};
inline constexpr ErrorKind kRestoreItemFailed{kDomain, kFailed, "Could not restore %s: %s"};

// Copy engine.
inline constexpr ErrorKind kCannotCreateStreams{kDomain, kFailed, "Cannot create streams"};
inline constexpr ErrorKind kCopyFailed{kDomain, kFailed, "Copy failed"};
// printf pattern: the number of files that failed.
inline constexpr ErrorKind kNoFileCopied{kDomain, kFailed, "Failed to copy any files (%ld errors)"};
// A write of the backup (a copy, a description, the archive) found the volume full; the error
// carries the write's own description after the text.
inline constexpr ErrorKind kBackupNoSpace{kDomain, kNoRoom,
                                          "Not enough free space to create the backup"};

// Export.
inline constexpr ErrorKind kExportBackupMissing{kDomain, kNotFound, "Backup không tồn tại"};
inline constexpr ErrorKind kExportFileMissing{
    kDomain, kNotFound, "File backup không tồn tại. Có thể backup chưa hoàn tất hoặc bị lỗi."};
inline constexpr ErrorKind kNotZipped{kDomain, kInvalidInput, "Backup chưa được nén"};

// Import.
inline constexpr ErrorKind kImportFileMissing{kDomain, kNotFound, "File không tồn tại"};
inline constexpr ErrorKind kImportNotABackupFile{kDomain, kInvalidInput,
                                                 "Chỉ hỗ trợ file .tarsekbackup"};
inline constexpr ErrorKind kImportNoBackupFolder{kDomain, kInvalidInput,
                                                 "Cấu trúc backup không hợp lệ"};
inline constexpr ErrorKind kImportNoInfo{kDomain, kInvalidInput, "File backup không hợp lệ"};
// The copy of the file being imported found the volume full; the copy's description follows.
inline constexpr ErrorKind kImportNoSpace{kDomain, kNoRoom,
                                          "Not enough free space to import the backup"};

// Cloud listing and download.
inline constexpr ErrorKind kGoogleDriveNotConfigured{kDomain, kNotConfigured,
                                                     "Google Drive chưa được cấu hình"};
inline constexpr ErrorKind kDropboxNotConfigured{kDomain, kNotConfigured,
                                                 "Dropbox chưa được cấu hình"};
inline constexpr ErrorKind kNoAccessToken{kDomain, kNotConfigured, "Không thể lấy access token"};
inline constexpr ErrorKind kNoGoogleDriveAccessToken{kDomain, kNotConfigured,
                                                     "Không thể lấy Google Drive access token"};
inline constexpr ErrorKind kNoDropboxAccessToken{kDomain, kNotConfigured,
                                                 "Không thể lấy Dropbox access token"};
// printf pattern: the HTTP status, which is also the error's code.
inline constexpr const char* kDownloadFailed = "Tải xuống thất bại (HTTP %ld)";
// A listing the service refused or answered with something unreadable; printf pattern: the
// HTTP status, which is also the error's code.
inline constexpr const char* kListingFailed = "Không lấy được danh sách từ cloud (HTTP %ld)";
// A listing that still had more pages after the most one listing reads; printf pattern: that
// number of pages.
inline constexpr const char* kListingTooLong = "Danh sách từ cloud quá dài: đã dừng sau %d trang";
// The Drive root folder could be neither found nor made.
inline constexpr ErrorKind kNoRootFolder{kDomain, kFailed,
                                         "Không tìm thấy thư mục sao lưu trên Google Drive"};
// A download that ended short of the length the service announced.
inline constexpr ErrorKind kDownloadIncomplete{kDomain, kFailed,
                                               "Tải xuống không đầy đủ. Vui lòng thử lại."};
// A download whose bytes are not the file the service holds: its digest differs from the one
// the listing gave.
inline constexpr ErrorKind kDownloadDamaged{
    kDomain, kFailed, "Bản tải xuống không khớp với bản trên cloud. Vui lòng thử lại."};
// A download that brought more than the listing said the backup holds; printf pattern: the
// listed size in bytes.
inline constexpr ErrorKind kDownloadTooLarge{
    kDomain, kFailed, "Tải xuống lớn hơn kích thước của bản sao lưu (%llu bytes)"};
// The volume of the temporary directory has no room for the backup; printf pattern: the bytes
// needed and the bytes free.
inline constexpr ErrorKind kDownloadNoSpace{
    kDomain, kNoRoom, "Không đủ dung lượng trống để tải xuống (cần %llu bytes, còn %llu bytes)"};

}  // namespace tarsek::errors

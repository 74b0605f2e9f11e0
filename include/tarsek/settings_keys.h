#pragma once

// Keys of the host's standard settings store.
namespace tarsek::keys {

inline constexpr const char* kFirstLaunchCompleted = "AppBackupTweak_FirstLaunchCompleted";
inline constexpr const char* kAutoBackupEnabled = "AppBackupTweak_AutoBackupEnabled";
inline constexpr const char* kAutoDeleteOldBackups = "AutoDeleteOldBackups";
inline constexpr const char* kUploadToCloud = "UploadToCloud";
inline constexpr const char* kCloudBackupConfigured = "CloudBackupConfigured";
inline constexpr const char* kCloudStorageType = "CloudStorageType";
// Cloud configuration. The secret ones live in the keychain (see CloudCredentials).
inline constexpr const char* kGoogleDriveClientID = "GoogleDriveClientID";
inline constexpr const char* kGoogleDriveClientSecret = "GoogleDriveClientSecret";
inline constexpr const char* kGoogleDriveRefreshToken = "GoogleDriveRefreshToken";
inline constexpr const char* kGoogleDriveAuthCode = "GoogleDriveAuthCode";
inline constexpr const char* kGoogleDriveFolder = "GoogleDriveFolder";
inline constexpr const char* kDropboxAppKey = "DropboxAppKey";
inline constexpr const char* kDropboxAppSecret = "DropboxAppSecret";
inline constexpr const char* kDropboxRefreshToken = "DropboxRefreshToken";
inline constexpr const char* kDropboxAuthCode = "DropboxAuthCode";
inline constexpr const char* kDropboxPath = "DropboxPath";
inline constexpr const char* kMaxCloudBackups = "MaxCloudBackups";
// Array of absolute folder paths still to delete; absent when nothing is pending.
inline constexpr const char* kPendingCleanupFolders = "PendingCleanupFolders";

}  // namespace tarsek::keys

#pragma once

// Names of the notifications the system posts and observes.
namespace tarsek::notifications {

// Posted on the main queue after a creation, an import and a pruning.
inline constexpr const char* kBackupListDidChange = "BackupListDidChange";
// Posted by anyone in the host process to open the backup screen.
inline constexpr const char* kOpenBackupSettings = "OpenBackupSettings";

}  // namespace tarsek::notifications

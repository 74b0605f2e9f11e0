#pragma once

namespace tarsek::logging {

// The log folder, directly in the document directory.
inline constexpr const char* kLogsFolderName = "BackupLogs";
// One lifecycle log per calendar day: the placeholder is the date as "yyyy-MM-dd".
inline constexpr const char* kLifecycleFileFormat = "tarsek_lifecycle_%s.log";
// One operation log per process run: the placeholder is "yyyy-MM-dd_HH-mm-ss".
inline constexpr const char* kOperationFileFormat = "backup_%s.log";

}  // namespace tarsek::logging

#pragma once

// Names and name patterns of the files the system writes (printf placeholders).
namespace tarsek::names {

// The log folder, directly in the document directory.
inline constexpr const char* kLogsFolder = "BackupLogs";
// One lifecycle log per calendar day ("yyyy-MM-dd").
inline constexpr const char* kLifecycleLogFile = "tarsek_lifecycle_%s.log";
// One operation log per process run ("yyyy-MM-dd_HH-mm-ss").
inline constexpr const char* kOperationLogFile = "backup_%s.log";

}  // namespace tarsek::names

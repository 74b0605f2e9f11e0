#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/export.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/file_manager.h"
#include "platform/weak_ref.h"

namespace tarsek {

// One file in the log folder.
struct LogItem {
  std::string fileName;
  std::string filePath;
  std::optional<platform::TimePoint> createdDate;  // absent when its attributes were unreadable
  uint64_t fileSize = 0;
};

// The list that shows `logItems` on the log screen.
class LogListView {
 public:
  virtual ~LogListView() = default;
  virtual void reloadData() = 0;
};

// The operation log: one "backup_<yyyy-MM-dd_HH-mm-ss>.log" file per process run in the
// BackupLogs folder, written by backups and restores, and the list of log files that the log
// screen shows. Every operation is safe from any thread; list reloads run on the main queue.
class TARSEK_EXPORT LogViewController {
 public:
  LogViewController(platform::FileManager& files, platform::Clock& clock,
                    platform::dispatch::MainQueue& mainQueue, std::string documentsPath);
  ~LogViewController();
  LogViewController(const LogViewController&) = delete;
  LogViewController& operator=(const LogViewController&) = delete;

  // The logger of the current host, created on first use; null, with the host's error, when
  // the process has no host.
  static LogViewController* sharedLogger(Error* error = nullptr);

  // Appends "[HH:mm:ss] message" to the current operation log (starting one if needed), to
  // `logs` and to the system log. A log file deleted meanwhile is not recreated. The line is in
  // the file when this returns, also for a process killed right after; it reaches storage with
  // the next `synchronize` or `closeLogFile`.
  void addLog(const std::string& message);
  // Forces every line written so far to storage. Called at the end of an operation and where
  // a line must outlive a power cut.
  void synchronize();
  // Starts a new operation log file unless one is current; when a run in the same second
  // made that file already, this run's header and lines are appended after its lines. A file
  // that cannot be started is written to the system log, and the next call tries again.
  void setupLogFile();
  // BackupLogs in the document directory (not created here).
  std::string logsDirectory() const;
  // Rebuilds `logItems` from the folder, newest first, and queues a reload of the list.
  void loadLogFiles();
  void clearLogs();
  void closeLogFile();

  std::optional<std::string> currentLogFile() const;
  std::vector<std::string> logs() const;
  std::vector<LogItem> logItems() const;
  // Drops the item of the file at `filePath` from `logItems` (the file itself is left alone);
  // false when no item names it. Any thread.
  bool removeLogItem(const std::string& filePath);
  // Empties `logItems` (the files are left alone). Any thread.
  void removeAllLogItems();
  // The screen's list; null until the screen is loaded. Called on the main queue.
  LogListView* tableView() const { return tableView_; }
  void setTableView(LogListView* view);

 private:
  void setupLogFileLocked();
  void synchronizeLocked();

  platform::FileManager& files_;
  platform::Clock& clock_;
  platform::dispatch::MainQueue& main_;
  const std::string documentsPath_;

  mutable std::mutex mutex_;
  std::optional<std::string> currentLogFile_;
  // The file with lines not yet forced to storage.
  std::optional<std::string> unsynchronized_;
  std::vector<std::string> logs_;
  std::vector<LogItem> logItems_;
  LogListView* tableView_ = nullptr;  // read and set on the main queue only
  // Queued reloads may come after this object is gone; last, so it goes first.
  platform::WeakSelf<LogViewController> weakSelf_{this};
};

}  // namespace tarsek

#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file_manager.h"

namespace tarsek {

// The daily lifecycle log: BackupLogs/tarsek_lifecycle_<yyyy-MM-dd>.log in the document
// directory, one "[HH:mm:ss] message" line per call, every line also in the system log as
// "[BackupManager] message". Callable from any thread; never fails its caller.
class LifecycleLog {
 public:
  LifecycleLog(platform::FileManager& files, platform::Clock& clock, std::string documentsPath);

  // The most bytes of one message that a line carries: a longer one is cut (never inside a
  // UTF-8 character) and ends in "… (N bytes)", so no caller can make a line of any size.
  static constexpr size_t kMaximumMessageLength = 8 * 1024;

  // The line is in the file when this returns, also for a process killed right after; it
  // reaches storage with the next `synchronize`.
  void log(const std::string& message);
  // Forces every line written so far to storage. Called at the end of an operation and where
  // a line must outlive a power cut. Any thread.
  void synchronize();

  std::string logsDirectory() const;
  // The file that a line written now goes to.
  std::string filePathForNow() const;

 private:
  // Appends `line`; the description of what failed, if anything did.
  std::optional<std::string> append(const std::string& path, const std::string& line);

  platform::FileManager& files_;
  platform::Clock& clock_;
  const std::string documentsPath_;
  // Appending is seek-then-write; one writer at a time keeps concurrent lines whole.
  std::mutex writeMutex_;
  // The files with lines not yet forced to storage (one, or two across midnight).
  std::vector<std::string> unsynchronized_;
};

}  // namespace tarsek

#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace tarsek::platform {

// An exclusive, advisory lock on a file that every process and every other FileLock sees: an
// open-file-description lock, which the kernel drops when its holder closes the file or its
// process ends however it ends, so a killed holder never leaves it taken. The file stays, its
// content unused. A FileLock is not shared between threads; the static calls: any thread.
class FileLock {
 public:
  ~FileLock();  // releases the lock
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock on `path` without waiting, creating the file (mode 0600) when it is
  // missing; its folder must exist. Null when someone holds it (then `busy` is set true, and
  // `error` is left alone) or when the file cannot be opened or locked (`busy` false, `error`
  // gets the platform's error naming the file). `busy` and `error` may be null.
  static std::unique_ptr<FileLock> tryLock(const std::string& path, bool* busy, Error* error);
  // True when a FileLock of this process or of another holds `path` at this moment. Takes
  // nothing, so it never stands in a holder's way. False when the file cannot be opened.
  static bool isLocked(const std::string& path);

  const std::string& path() const { return path_; }

 private:
  FileLock(int fd, std::string path);
  int fd_;
  std::string path_;
};

}  // namespace tarsek::platform

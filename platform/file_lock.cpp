#include "platform/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_error.h"

namespace tarsek::platform {

namespace {

// The whole file, written: the one range every holder and every probe names.
struct flock wholeFileWriteLock() {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;
  range.l_pid = 0;  // must be 0 for open-file-description locks
  return range;
}

int openLockFile(const std::string& path, int flags) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

FileLock::FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

FileLock::~FileLock() {
  // Closing the last descriptor of the open file description releases its lock.
  ::close(fd_);
}

std::unique_ptr<FileLock> FileLock::tryLock(const std::string& path, bool* busy, Error* error) {
  if (busy != nullptr) {
    *busy = false;
  }
  const int fd = openLockFile(path, O_RDWR | O_CREAT);
  if (fd < 0) {
    setError(error, fileError(errno, "opened", path, true));
    return nullptr;
  }
  // Locks of the open file description rather than of the process (as plain fcntl locks
  // are): a second FileLock of this process conflicts like one of another process, and
  // closing some other descriptor of the same file never drops it.
  struct flock range = wholeFileWriteLock();
  int rc = 0;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &range);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EAGAIN || err == EACCES) {
      if (busy != nullptr) {
        *busy = true;
      }
    } else {
      setError(error, fileError(err, "locked", path, true));
    }
    return nullptr;
  }
  return std::unique_ptr<FileLock>(new FileLock(fd, path));
}

bool FileLock::isLocked(const std::string& path) {
  const int fd = openLockFile(path, O_RDONLY);
  if (fd < 0) {
    return false;
  }
  // Asks which lock would stand in the way of a writer without taking one, so a probe never
  // makes a holder-to-be fail.
  struct flock range = wholeFileWriteLock();
  const bool locked = ::fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
  ::close(fd);
  return locked;
}

}  // namespace tarsek::platform

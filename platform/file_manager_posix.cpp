#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/file_error.h"
#include "platform/file_manager.h"
#include "platform/file_manager_detail.h"
#include "platform/text.h"

namespace tarsek::platform {

namespace {

using detail::componentsBelow;
using detail::copyFileData;
using detail::copyTree;
using detail::listedEntries;
using detail::ListedEntry;
using detail::readToEnd;
using detail::removeEntryAt;
using detail::removeTree;
using detail::sortedEntries;

constexpr const char* kExcludedAttribute = "user.com.apple.metadata.excludedFromBackup";

TimePoint toTimePoint(const struct timespec& ts) {
  return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::seconds(ts.tv_sec) +
                                                        std::chrono::nanoseconds(ts.tv_nsec)));
}

// The type that a listing's d_type names; nothing for DT_UNKNOWN.
std::optional<FileType> listedType(unsigned char type) {
  switch (type) {
    case DT_UNKNOWN:
      return std::nullopt;
    case DT_REG:
      return FileType::regular;
    case DT_DIR:
      return FileType::directory;
    case DT_LNK:
      return FileType::symbolicLink;
    default:
      return FileType::other;
  }
}

FileType typeOfMode(mode_t mode) {
  return S_ISREG(mode)   ? FileType::regular
         : S_ISDIR(mode) ? FileType::directory
         : S_ISLNK(mode) ? FileType::symbolicLink
                         : FileType::other;
}

class PosixEnumerator final : public DirectoryEnumerator {
 public:
  PosixEnumerator(std::string root, std::vector<ListedEntry> top) : root_(std::move(root)) {
    levels_.push_back(Level{"", std::move(top), 0});
  }

  std::optional<std::string> nextObject() override {
    if (pendingFolder_) {
      int err = 0;
      auto entries = listedEntries(appendingPathComponent(root_, *pendingFolder_), &err);
      levels_.push_back(Level{*pendingFolder_, std::move(entries), 0});
      pendingFolder_.reset();
    }
    lastType_.reset();
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next == level.entries.size()) {
        levels_.pop_back();
        continue;
      }
      const ListedEntry& entry = level.entries[level.next++];
      std::string relative = level.prefix.empty() ? entry.name : level.prefix + "/" + entry.name;
      // The listing's type saves a stat per item; only a file system that does not give it
      // is asked.
      lastType_ = listedType(entry.type);
      if (!lastType_) {
        struct stat st {};
        if (lstat(appendingPathComponent(root_, relative).c_str(), &st) == 0) {
          lastType_ = typeOfMode(st.st_mode);
        }
      }
      if (lastType_ == FileType::directory) {
        pendingFolder_ = relative;
      }
      return relative;
    }
    return std::nullopt;
  }

  void skipDescendants() override { pendingFolder_.reset(); }

  std::optional<FileType> lastObjectType() const override { return lastType_; }

 private:
  struct Level {
    std::string prefix;
    std::vector<ListedEntry> entries;
    size_t next;
  };
  std::string root_;
  std::vector<Level> levels_;
  std::optional<std::string> pendingFolder_;
  std::optional<FileType> lastType_;
};

class PosixHandle final : public FileHandle {
 public:
  explicit PosixHandle(int fd) : fd_(fd) {}
  ~PosixHandle() override { close(); }
  long read(void* buffer, size_t length) override {
    while (fd_ >= 0) {
      const ssize_t n = ::read(fd_, buffer, length);
      if (n >= 0 || errno != EINTR) {
        return static_cast<long>(n);
      }
    }
    return -1;
  }
  long write(const void* data, size_t length) override {
    if (fd_ < 0) {
      return -1;
    }
    size_t done = 0;
    const auto* bytes = static_cast<const char*>(data);
    while (done < length) {
      const ssize_t n = ::write(fd_, bytes + done, length - done);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return done > 0 ? static_cast<long>(done) : -1;
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
  }
  bool seek(int64_t offset, int whence) override {
    return fd_ >= 0 && lseek(fd_, static_cast<off_t>(offset), whence) >= 0;
  }
  int64_t tell() override { return fd_ >= 0 ? lseek(fd_, 0, SEEK_CUR) : -1; }
  bool synchronize() override { return fd_ >= 0 && fsync(fd_) == 0; }
  void startWriteback() override {
    if (fd_ >= 0) {
      (void)sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
  }
  bool close() override {
    if (fd_ < 0) {
      return true;
    }
    const bool ok = ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }

 private:
  int fd_;
};

bool syncFolder(const std::string& folder) {
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool ok = fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

FileManager& PosixFileManager::shared() {
  static PosixFileManager* manager = new PosixFileManager();  // lives as long as the process
  return *manager;
}

bool PosixFileManager::fileExists(const std::string& path, bool* isDirectory) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) {
    return false;
  }
  if (isDirectory != nullptr) {
    *isDirectory = S_ISDIR(st.st_mode);
  }
  return true;
}

bool PosixFileManager::createDirectory(const std::string& path, bool withIntermediates,
                                       Error* error, mode_t mode) {
  if (withIntermediates) {
    bool isDir = false;
    if (fileExists(path, &isDir) && isDir) {
      return true;
    }
    const std::string parent = deletingLastPathComponent(path);
    if (!parent.empty() && parent != path && !createDirectory(parent, true, error, mode)) {
      return false;
    }
  }
  if (mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    bool isDir = false;
    if (withIntermediates && err == EEXIST && fileExists(path, &isDir) && isDir) {
      return true;  // created by a concurrent caller
    }
    setError(error, fileError(err, "saved", path, true));
    return false;
  }
  return true;
}

std::optional<std::vector<std::string>> PosixFileManager::contentsOfDirectory(
    const std::string& path, Error* error) {
  int err = 0;
  auto names = sortedEntries(path, &err);
  if (err != 0) {
    setError(error, fileError(err, "opened", path, false));
    return std::nullopt;
  }
  return names;
}

std::unique_ptr<DirectoryEnumerator> PosixFileManager::enumerator(const std::string& path) {
  int err = 0;
  auto entries = listedEntries(path, &err);
  if (err != 0) {
    return nullptr;
  }
  return std::make_unique<PosixEnumerator>(path, std::move(entries));
}

bool PosixFileManager::copyItem(const std::string& from, const std::string& to, Error* error,
                                mode_t permissionMask) {
  struct stat st {};
  if (lstat(from.c_str(), &st) != 0) {
    setError(error, fileError(errno, "copied", from, false));
    return false;
  }
  // Something at `to` makes the copy's first creation fail with EEXIST, so it is not looked
  // up beforehand.
  int err = 0;
  bool created = false;
  bool writing = false;
  if (!copyTree(from, st, to, permissionMask, &err, &created, &writing)) {
    if (created) {
      int ignored = 0;
      removeTree(to, &ignored);  // no half-made copy stays behind
    }
    setError(error, fileError(err, "copied", err == EEXIST ? to : from, writing));
    return false;
  }
  return true;
}

bool PosixFileManager::moveItem(const std::string& from, const std::string& to, Error* error) {
  struct stat st {};
  if (lstat(from.c_str(), &st) != 0) {
    setError(error, fileError(errno, "moved", from, false));
    return false;
  }
  // The volume refuses the rename when `to` exists, so that two writers moving to one name
  // at the same moment never replace each other's item: one of them gets EEXIST.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EINVAL || errno == ENOSYS) {
    // A volume without that rename: a file gets its second name from link(2), which refuses
    // an existing one too, and then loses the first; a folder, or a file on a volume without
    // links, is renamed after a look at `to`.
    if (!S_ISDIR(st.st_mode) && link(from.c_str(), to.c_str()) == 0) {
      if (unlink(from.c_str()) != 0) {
        const int err = errno;
        unlink(to.c_str());
        setError(error, fileError(err, "moved", from, true));
        return false;
      }
      return true;
    }
    struct stat existing {};
    if (errno != EEXIST && lstat(to.c_str(), &existing) != 0) {
      if (rename(from.c_str(), to.c_str()) == 0) {
        return true;
      }
    } else {
      errno = EEXIST;
    }
  }
  if (errno == EEXIST) {
    setError(error, fileError(EEXIST, "moved", to, true));
    return false;
  }
  if (errno != EXDEV) {
    setError(error, fileError(errno, "moved", from, true));
    return false;
  }
  return copyItem(from, to, error, 07777) && removeItem(from, error);
}

bool PosixFileManager::replaceItem(const std::string& from, const std::string& to, Error* error) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    setError(error, fileError(errno, "moved", from, true));
    return false;
  }
  return true;
}

bool PosixFileManager::linkItem(const std::string& from, const std::string& to, Error* error) {
  // link(2) names the item at `from` itself, a link as the link, and refuses a folder.
  if (link(from.c_str(), to.c_str()) != 0) {
    setError(error, fileError(errno, "linked", errno == EEXIST ? to : from, true));
    return false;
  }
  return true;
}

std::optional<bool> PosixFileManager::copyFileWithoutName(const std::string& from,
                                                          const std::string& to, Error* error,
                                                          mode_t permissionMask) {
  const std::string folder = deletingLastPathComponent(to);
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = in < 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : ENOTSUP;
    if (in >= 0) {
      ::close(in);
    }
    setError(error, fileError(err, "copied", from, false));
    return false;
  }
  const int out =
      open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    // A volume or kernel without unnamed files: the caller copies another way.
    if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) {
      return std::nullopt;
    }
    setError(error, fileError(err, "copied", from, true));
    return false;
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  int err = 0;
  bool writing = true;  // which side a failure is on
  if (!copyFileData(in, out, static_cast<uint64_t>(st.st_size), st.st_dev, &writing)) {
    err = errno != 0 ? errno : EIO;
  } else if (fchmod(out, st.st_mode & permissionMask & 07777) != 0 || futimens(out, times) != 0 ||
             fsync(out) != 0) {
    err = errno;
  } else {
    // The file gets its name through its descriptor; link(2) never replaces an item.
    const std::string self = "/proc/self/fd/" + std::to_string(out);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
        linkat(out, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) != 0) {
      err = errno;
    }
  }
  ::close(out);
  ::close(in);
  if (err != 0) {
    setError(error, fileError(err, "copied", err == EEXIST ? to : from, writing));
    return false;
  }
  syncFolder(folder.empty() ? "." : folder);
  return true;
}

bool PosixFileManager::removeItemInParallel(const std::string& path, int workers, Error* error) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || workers <= 1) {
    return removeItem(path, error);
  }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (const int err =
          detail::removeTreeInParallel(path, std::min(workers, static_cast<int>(cores)));
      err != 0) {
    setError(error, fileError(err, "removed", path, true));
    return false;
  }
  return true;
}

bool PosixFileManager::removeItem(const std::string& path, Error* error) {
  int err = 0;
  if (!removeTree(path, &err)) {
    setError(error, fileError(err, "removed", path, true));
    return false;
  }
  return true;
}

bool PosixFileManager::removeItemBelow(const std::string& root, const std::string& path,
                                       Error* error) {
  if (!isStrictlyInside(path, root)) {
    setError(error, fileError(EINVAL, "removed", path, true));
    return false;
  }
  const std::vector<std::string> names = componentsBelow(root, path);
  int folder = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int err = folder < 0 ? errno : 0;
  // Each folder on the way is opened from the one above it, never through a link.
  for (size_t i = 0; err == 0 && i + 1 < names.size(); ++i) {
    const int next =
        openat(folder, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    err = next < 0 ? errno : 0;
    ::close(folder);
    folder = next;
  }
  if (err == 0) {
    err = removeEntryAt(folder, names.back().c_str());
  }
  if (folder >= 0) {
    ::close(folder);
  }
  if (err != 0) {
    setError(error, fileError(err, "removed", path, true));
    return false;
  }
  return true;
}

std::optional<FileAttributes> PosixFileManager::attributesOfItem(const std::string& path,
                                                                 Error* error) {
  struct statx stx {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx) !=
      0) {
    setError(error, fileError(errno, "opened", path, false));
    return std::nullopt;
  }
  FileAttributes attributes;
  const mode_t mode = stx.stx_mode;
  attributes.type = typeOfMode(mode);
  attributes.size = stx.stx_size;
  attributes.permissions = mode & 07777;
  attributes.modificationDate =
      toTimePoint({static_cast<time_t>(stx.stx_mtime.tv_sec), stx.stx_mtime.tv_nsec});
  // Without a birth time the platform reports the change time, the oldest it knows.
  const auto& birth = (stx.stx_mask & STATX_BTIME) != 0 ? stx.stx_btime : stx.stx_ctime;
  attributes.creationDate = toTimePoint({static_cast<time_t>(birth.tv_sec), birth.tv_nsec});
  return attributes;
}

std::optional<std::string> PosixFileManager::contentsAtPath(const std::string& path) {
  return readToEnd(openForReading(path));
}

std::optional<std::string> atomicWriteTarget(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr size_t kUniqueLength = 6;  // mkstemp's XXXXXX
  if (name.size() < 2 + kMark.size() + kUniqueLength || name.front() != '.') {
    return std::nullopt;
  }
  const size_t mark = name.size() - kUniqueLength - kMark.size();
  if (name.substr(mark, kMark.size()) != kMark) {
    return std::nullopt;
  }
  return std::string(name.substr(1, mark - 1));
}

bool PosixFileManager::writeAtomically(const std::string& path, std::string_view data, Error* error,
                                       mode_t mode) {
  const std::string folder = deletingLastPathComponent(path);
  std::string temp = appendingPathComponent(folder.empty() ? "." : folder,
                                            "." + lastPathComponent(path) + ".tmp-XXXXXX");
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    setError(error, fileError(errno, "saved", path, true));
    return false;
  }
  PosixHandle writer(fd);
  int err = 0;
  if (writer.write(data.data(), data.size()) != static_cast<long>(data.size())) {
    err = errno != 0 ? errno : EIO;
  } else if (fchmod(fd, mode) != 0 || !writer.synchronize() || !writer.close() ||
             rename(temp.c_str(), path.c_str()) != 0) {
    err = errno != 0 ? errno : EIO;
  }
  if (err != 0) {
    unlink(temp.c_str());
    setError(error, fileError(err, "saved", path, true));
    return false;
  }
  syncFolder(folder);
  return true;
}

std::unique_ptr<FileHandle> PosixFileManager::openForReading(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<PosixHandle>(fd);
}

std::unique_ptr<FileHandle> PosixFileManager::openRegularFile(const std::string& path) {
  // The type is checked before opening, since opening a FIFO waits for a writer and opening a
  // device can act on it; O_NOFOLLOW and the check of the opened file close the gap in which
  // the item could be swapped for another.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return nullptr;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  // O_NONBLOCK stays: it changes nothing for a regular file, which is all this opens.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<PosixHandle>(fd);
}

std::unique_ptr<FileHandle> PosixFileManager::openForWriting(const std::string& path,
                                                             WriteMode mode, mode_t permissions) {
  const int flags = mode == WriteMode::existing    ? O_RDWR
                    : mode == WriteMode::createNew ? (O_RDWR | O_CREAT | O_EXCL)
                                                   : (O_RDWR | O_CREAT | O_TRUNC);
  const int fd = open(path.c_str(), flags | O_CLOEXEC, permissions);
  if (fd < 0) {
    return nullptr;
  }
  return std::make_unique<PosixHandle>(fd);
}

bool PosixFileManager::setExcludedFromBackup(const std::string& path, bool excluded, Error* error) {
  int rc = 0;
  if (excluded) {
    rc = setxattr(path.c_str(), kExcludedAttribute, "1", 1, 0);
  } else {
    rc = removexattr(path.c_str(), kExcludedAttribute);
    if (rc != 0 && (errno == ENODATA || errno == ENOTSUP)) {
      rc = 0;  // not marked, or a file system without attributes: nothing to clear
    }
  }
  if (rc != 0) {
    setError(error, fileError(errno, "changed", path, true));
    return false;
  }
  return true;
}

std::optional<uint64_t> PosixFileManager::freeSpaceForPath(const std::string& path) {
  struct statvfs volume {};
  if (statvfs(path.c_str(), &volume) != 0) {
    return std::nullopt;
  }
  // The blocks left to anyone but root, who may also use the reserve.
  return static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
}

}  // namespace tarsek::platform

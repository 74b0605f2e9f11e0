#include "platform/file_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "platform/file_error.h"
#include "platform/system_log.h"
#include "platform/text.h"

namespace tarsek::platform {
namespace {

// Everything `reader` reads from where it stands; nothing when it is null or a read fails.
std::optional<std::string> readToEnd(std::unique_ptr<FileHandle> reader) {
  if (!reader) {
    return std::nullopt;
  }
  std::string data;
  char buffer[65536];
  while (true) {
    const long n = reader->read(buffer, sizeof buffer);
    if (n == 0) {
      return data;
    }
    if (n < 0) {
      return std::nullopt;
    }
    data.append(buffer, static_cast<size_t>(n));
  }
}

constexpr const char* kExcludedAttribute = "user.com.apple.metadata.excludedFromBackup";

TimePoint toTimePoint(const struct timespec& ts) {
  return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::seconds(ts.tv_sec) +
                                                        std::chrono::nanoseconds(ts.tv_nsec)));
}

// One entry of a folder, with the type that the folder listing gives (DT_UNKNOWN where the
// file system does not say).
struct ListedEntry {
  std::string name;
  unsigned char type;
  bool operator<(const ListedEntry& other) const { return name < other.name; }
};

std::vector<ListedEntry> listedEntries(const std::string& path, int* errorOut) {
  std::vector<ListedEntry> entries;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    *errorOut = errno;
    return entries;
  }
  *errorOut = 0;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      entries.push_back(ListedEntry{entry->d_name, entry->d_type});
    }
  }
  closedir(dir);
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::vector<std::string> sortedEntries(const std::string& path, int* errorOut) {
  std::vector<std::string> names;
  for (ListedEntry& entry : listedEntries(path, errorOut)) {
    names.push_back(std::move(entry.name));
  }
  return names;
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

// Volumes that refused a reflink. Asking again for every file would only fail again, so a
// refusal is remembered for the process: by volume when its file system has no reflinks, by
// pair of volumes when they are two file systems.
class ReflinkRefusals {
 public:
  bool mayTry(dev_t from, int out) {
    std::lock_guard lock(mutex_);
    if (std::find(volumes_.begin(), volumes_.end(), from) != volumes_.end()) {
      return false;
    }
    if (pairs_.empty()) {
      return true;
    }
    struct stat st {};
    return fstat(out, &st) != 0 ||
           std::find(pairs_.begin(), pairs_.end(), std::pair{from, st.st_dev}) == pairs_.end();
  }

  void record(dev_t from, int out, int err) {
    std::lock_guard lock(mutex_);
    if (err == EOPNOTSUPP || err == ENOTTY || err == ENOSYS) {
      // Only a file system that could share the blocks gets this far, and it cannot.
      volumes_.push_back(from);
    } else if (struct stat st{}; err == EXDEV && fstat(out, &st) == 0) {
      pairs_.emplace_back(from, st.st_dev);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<dev_t> volumes_;
  std::vector<std::pair<dev_t, dev_t>> pairs_;
};

ReflinkRefusals& reflinkRefusals() {
  static ReflinkRefusals* refusals = new ReflinkRefusals();  // lives as long as the process
  return *refusals;
}

// Copies the `size` bytes of one open file, on volume `volume`, into another: a reflink where
// the file system shares blocks, else copy_file_range, else plain reads and writes. A file that
// shrank meanwhile is copied as far as it goes. On failure errno tells why and `writing` which
// side failed: the destination (no room, a file-size limit, an I/O error there) or the source.
bool copyFileData(int in, int out, uint64_t size, dev_t volume, bool* writing) {
  *writing = false;
  if (size == 0) {
    return true;
  }
  ReflinkRefusals& refusals = reflinkRefusals();
  if (refusals.mayTry(volume, out)) {
    if (ioctl(out, FICLONE, in) == 0) {
      return true;
    }
    refusals.record(volume, out, errno);
  }
  uint64_t left = size;
  bool copiedSome = false;
  // The size is known, so the copy ends without one more call that returns nothing.
  while (left > 0) {
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr,
                                      static_cast<size_t>(std::min<uint64_t>(left, 1u << 30)), 0);
    if (n > 0) {
      copiedSome = true;
      left -= static_cast<uint64_t>(n);
    } else if (n == 0) {
      return true;
    } else if (errno == EINTR) {
      continue;
    } else if (!copiedSome &&
               (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
      break;  // this file system pair needs the plain loop below
    } else {
      // One call does both sides: the source is read once more at the same place to tell
      // which of them failed.
      const int err = errno;
      char probe = 0;
      *writing = isNoSpaceErrno(err) || err == EFBIG ||
                 pread(in, &probe, 1, static_cast<off_t>(size - left)) >= 0;
      errno = err;
      return false;
    }
  }
  if (left == 0) {
    return true;
  }
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) {
      return true;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) {
          continue;
        }
        *writing = true;
        return false;
      }
      done += w;
    }
  }
}

bool removeTree(const std::string& path, int* err) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    int listErr = 0;
    for (const std::string& name : sortedEntries(path, &listErr)) {
      if (!removeTree(appendingPathComponent(path, name), err)) {
        return false;
      }
    }
    if (listErr != 0) {
      *err = listErr;
      return false;
    }
    if (rmdir(path.c_str()) != 0) {
      *err = errno;
      return false;
    }
    return true;
  }
  if (unlink(path.c_str()) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

// Removes a folder tree with several threads, which take whole folders from one shared list:
// a folder's other entries are unlinked at once, its subfolders join the list, and the folder
// itself goes once the last of them is gone. The first error stops the removal.
class ParallelRemoval {
 public:
  explicit ParallelRemoval(int workers) : workers_(std::max(1, workers)) {}

  // The first error's errno, 0 when the whole tree is gone.
  int run(const std::string& root) {
    folders_.emplace_back(root, nullptr);
    queue_.push_back(&folders_.back());
    outstanding_ = 1;
    std::vector<std::thread> threads;
    for (int i = 1; i < workers_; ++i) {
      threads.emplace_back([this] { work(); });
    }
    work();
    for (std::thread& thread : threads) {
      thread.join();
    }
    return firstError_;
  }

 private:
  struct Folder {
    Folder(std::string p, Folder* up) : path(std::move(p)), parent(up) {}
    std::string path;
    Folder* parent;
    // The subfolders still there, plus one while the folder itself is being emptied.
    std::atomic<long> pending{1};
  };

  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [this] { return !queue_.empty() || outstanding_ == 0; });
      if (queue_.empty()) {
        return;
      }
      Folder* folder = queue_.back();  // deepest first keeps the list short
      queue_.pop_back();
      lock.unlock();
      process(*folder);
      lock.lock();
      if (--outstanding_ == 0) {
        ready_.notify_all();
      }
    }
  }

  void fail(int err) {
    std::lock_guard lock(mutex_);
    if (firstError_ == 0) {
      firstError_ = err;
      outstanding_ -= static_cast<long>(queue_.size());
      queue_.clear();
      ready_.notify_all();
    }
  }

  void process(Folder& folder) {
    DIR* dir = opendir(folder.path.c_str());
    if (dir == nullptr) {
      fail(errno);
      return;
    }
    std::vector<std::string> subfolders;
    while (const dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
        continue;
      }
      bool isFolder = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        isFolder = fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISDIR(st.st_mode);
      }
      if (isFolder) {
        subfolders.emplace_back(entry->d_name);
      } else if (unlinkat(dirfd(dir), entry->d_name, 0) != 0) {
        const int err = errno;
        closedir(dir);
        fail(err);
        return;
      }
    }
    closedir(dir);
    if (!subfolders.empty()) {
      folder.pending += static_cast<long>(subfolders.size());
      std::lock_guard lock(mutex_);
      if (firstError_ != 0) {
        return;  // the removal stopped meanwhile
      }
      for (const std::string& name : subfolders) {
        folders_.emplace_back(appendingPathComponent(folder.path, name), &folder);
        queue_.push_back(&folders_.back());
      }
      outstanding_ += static_cast<long>(subfolders.size());
      ready_.notify_all();
    }
    release(&folder);
  }

  // Drops one hold on `folder`; the last one removes it and releases its parent.
  void release(Folder* folder) {
    while (folder != nullptr && --folder->pending == 0) {
      if (rmdir(folder->path.c_str()) != 0) {
        fail(errno);
        return;
      }
      folder = folder->parent;
    }
  }

  const int workers_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Folder> folders_;  // keeps every folder's address while others point at it
  std::vector<Folder*> queue_;
  long outstanding_ = 0;  // folders listed or being emptied
  int firstError_ = 0;
};

// The mask a copy applies to folders: searchable wherever the mask keeps them readable.
mode_t folderMask(mode_t mask) {
  return (mask | ((mask & 0444) >> 2)) & 07777;
}

// Copies the item `from`, whose lstat is `st`, to `to`. `created` is set once the item at
// `to` is made, so that a failure removes only what the copy made. On failure `err` gets the
// errno and `writing` whether it was the copy's side that makes and writes `to` that failed
// (a full volume, a read-only one, an item in the way) rather than the side that reads `from`.
bool copyTree(const std::string& from, const struct stat& st, const std::string& to, mode_t mask,
              int* err, bool* created, bool* writing) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  const auto failed = [&](int code, bool onWrite) {
    *err = code;
    *writing = onWrite;
    return false;
  };
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = readlink(from.c_str(), target.data(), target.size());
    if (n < 0) {
      return failed(errno, false);
    }
    target.resize(static_cast<size_t>(n));
    if (symlink(target.c_str(), to.c_str()) != 0) {
      return failed(errno, true);
    }
    *created = true;
    utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return true;
  }
  if (S_ISDIR(st.st_mode)) {
    if (mkdir(to.c_str(), 0700) != 0) {
      return failed(errno, true);
    }
    *created = true;
    int listErr = 0;
    const auto names = sortedEntries(from, &listErr);
    if (listErr != 0) {
      return failed(listErr, false);
    }
    for (const std::string& name : names) {
      const std::string child = appendingPathComponent(from, name);
      struct stat childStat {};
      bool childCreated = false;
      if (lstat(child.c_str(), &childStat) != 0) {
        return failed(errno, false);
      }
      if (!copyTree(child, childStat, appendingPathComponent(to, name), mask, err, &childCreated,
                    writing)) {
        return false;
      }
    }
    // Permissions and dates last: adding the children changes the folder's date.
    chmod(to.c_str(), st.st_mode & folderMask(mask));
    utimensat(AT_FDCWD, to.c_str(), times, 0);
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    return failed(ENOTSUP, false);
  }
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return failed(errno, false);
  }
  // O_EXCL: whatever is at `to`, a link included, makes the copy fail instead of being
  // written through.
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    const int code = errno;
    ::close(in);
    return failed(code, true);
  }
  *created = true;
  bool dataOnWrite = false;
  bool ok = copyFileData(in, out, static_cast<uint64_t>(st.st_size), st.st_dev, &dataOnWrite);
  if (!ok) {
    failed(errno != 0 ? errno : EIO, dataOnWrite);
  }
  if (ok && (fchmod(out, st.st_mode & mask & 07777) != 0 || futimens(out, times) != 0)) {
    ok = failed(errno, true);
  }
  // A volume that delays its writes may report the lack of room only here.
  if (::close(out) != 0 && ok) {
    ok = failed(errno, true);
  }
  ::close(in);
  return ok;
}

// The names of the components of `path` below `root`; `path` must lie strictly inside it.
std::vector<std::string> componentsBelow(const std::string& root, const std::string& path) {
  std::string_view rest(path);
  std::string_view folder(root);
  while (folder.size() > 1 && folder.back() == '/') {
    folder.remove_suffix(1);
  }
  rest.remove_prefix(folder.size() + 1);
  std::vector<std::string> names;
  while (true) {
    const size_t slash = rest.find('/');
    names.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) {
      return names;
    }
    rest.remove_prefix(slash + 1);
  }
}

// Removes the entry `name` of the open folder `parent` as itself: anything but a folder by
// one unlink, a folder by opening it without following a link and emptying it through that
// descriptor first. An entry that turns into a link between the look and the open fails the
// open instead of being followed. The errno of the first failure, 0 when it is gone.
int removeEntryAt(int parent, const char* name) {
  struct stat st {};
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno;
  }
  if (!S_ISDIR(st.st_mode)) {
    return unlinkat(parent, name, 0) == 0 ? 0 : errno;
  }
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return errno;
  }
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  // The names first: removing entries while reading the folder may skip some.
  std::vector<std::string> entries;
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      entries.emplace_back(entry->d_name);
    }
  }
  int err = errno;
  for (size_t i = 0; err == 0 && i < entries.size(); ++i) {
    err = removeEntryAt(dirfd(dir), entries[i].c_str());
  }
  closedir(dir);
  if (err != 0) {
    return err;
  }
  return unlinkat(parent, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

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

std::vector<std::string> FileManager::subpaths(const std::string& path) {
  std::vector<std::string> out;
  auto walker = enumerator(path);
  if (!walker) {
    return out;
  }
  while (auto next = walker->nextObject()) {
    out.push_back(std::move(*next));
  }
  return out;
}

uint64_t FileManager::totalSizeBelow(const std::string& path) {
  uint64_t total = 0;
  for (const std::string& relative : subpaths(path)) {
    if (auto attributes = attributesOfItem(appendingPathComponent(path, relative))) {
      total += attributes->size;
    }
  }
  return total;
}

bool FileManager::discardItem(const std::string& path) {
  if (attributesOfItem(path) == std::nullopt) {
    return true;  // nothing there, not even a dangling link
  }
  Error error;
  if (removeItem(path, &error)) {
    return true;
  }
  syslog::writef("[FileManager] \u26a0\ufe0f Cannot remove %s: %s", path.c_str(),
                 error.localizedDescription.c_str());
  return false;
}

bool FileManager::reachesWithoutLink(const std::string& root, const std::string& path) {
  if (!isStrictlyInside(path, root)) {
    return false;
  }
  for (std::string folder = deletingLastPathComponent(path); isStrictlyInside(folder, root);
       folder = deletingLastPathComponent(folder)) {
    const auto attributes = attributesOfItem(folder);
    if (attributes && attributes->type != FileType::directory) {
      return false;
    }
  }
  return true;
}

bool FileManager::removeItemBelow(const std::string& root, const std::string& path, Error* error) {
  if (!isStrictlyInside(path, root)) {
    setError(error, fileError(EINVAL, "removed", path, true));
    return false;
  }
  if (!reachesWithoutLink(root, path)) {
    setError(error, fileError(ELOOP, "removed", path, true));
    return false;
  }
  return removeItem(path, error);
}

std::optional<std::string> FileManager::contentsOfRegularFile(const std::string& path) {
  return readToEnd(openRegularFile(path));
}

bool FileManager::linkItem(const std::string& from, const std::string& to, Error* error) {
  (void)to;
  setError(error, fileError(EOPNOTSUPP, "linked", from, true));
  return false;
}

std::optional<bool> FileManager::copyFileWithoutName(const std::string&, const std::string&, Error*,
                                                     mode_t) {
  return std::nullopt;
}

bool FileManager::appendToExistingFile(const std::string& path, std::string_view data, bool* opened,
                                       bool synchronize) {
  auto handle = openForWriting(path, WriteMode::existing);
  *opened = handle != nullptr;
  return handle && handle->seekToEnd() &&
         handle->write(data.data(), data.size()) == static_cast<long>(data.size()) &&
         (!synchronize || handle->synchronize()) && handle->close();
}

bool FileManager::synchronizeFile(const std::string& path) {
  auto handle = openForWriting(path, WriteMode::existing);
  return handle && handle->synchronize() && handle->close();
}

PosixFileManager& PosixFileManager::shared() {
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
  return copyItem(from, to, error) && removeItem(from, error);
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
  if (const int err = ParallelRemoval(std::min(workers, static_cast<int>(cores))).run(path);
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

// ---- Forwarding -------------------------------------------------------------------------------

bool FileManagerWrapper::fileExists(const std::string& path, bool* isDirectory) {
  return target_.fileExists(path, isDirectory);
}

bool FileManagerWrapper::createDirectory(const std::string& path, bool withIntermediates,
                                         Error* error, mode_t mode) {
  return target_.createDirectory(path, withIntermediates, error, mode);
}

std::optional<std::vector<std::string>> FileManagerWrapper::contentsOfDirectory(
    const std::string& path, Error* error) {
  return target_.contentsOfDirectory(path, error);
}

std::unique_ptr<DirectoryEnumerator> FileManagerWrapper::enumerator(const std::string& path) {
  return target_.enumerator(path);
}

bool FileManagerWrapper::copyItem(const std::string& from, const std::string& to, Error* error,
                                  mode_t permissionMask) {
  return target_.copyItem(from, to, error, permissionMask);
}

bool FileManagerWrapper::moveItem(const std::string& from, const std::string& to, Error* error) {
  return target_.moveItem(from, to, error);
}

bool FileManagerWrapper::replaceItem(const std::string& from, const std::string& to, Error* error) {
  return target_.replaceItem(from, to, error);
}

bool FileManagerWrapper::linkItem(const std::string& from, const std::string& to, Error* error) {
  return target_.linkItem(from, to, error);
}

std::optional<bool> FileManagerWrapper::copyFileWithoutName(const std::string& from,
                                                            const std::string& to, Error* error,
                                                            mode_t permissionMask) {
  return target_.copyFileWithoutName(from, to, error, permissionMask);
}

bool FileManagerWrapper::removeItem(const std::string& path, Error* error) {
  return target_.removeItem(path, error);
}

bool FileManagerWrapper::removeItemInParallel(const std::string& path, int workers, Error* error) {
  return target_.removeItemInParallel(path, workers, error);
}

bool FileManagerWrapper::removeItemBelow(const std::string& root, const std::string& path,
                                         Error* error) {
  return target_.removeItemBelow(root, path, error);
}

std::optional<FileAttributes> FileManagerWrapper::attributesOfItem(const std::string& path,
                                                                   Error* error) {
  return target_.attributesOfItem(path, error);
}

std::optional<std::string> FileManagerWrapper::contentsAtPath(const std::string& path) {
  return target_.contentsAtPath(path);
}

bool FileManagerWrapper::writeAtomically(const std::string& path, std::string_view data,
                                         Error* error, mode_t mode) {
  return target_.writeAtomically(path, data, error, mode);
}

std::unique_ptr<FileHandle> FileManagerWrapper::openForReading(const std::string& path) {
  return target_.openForReading(path);
}

std::unique_ptr<FileHandle> FileManagerWrapper::openRegularFile(const std::string& path) {
  return target_.openRegularFile(path);
}

std::unique_ptr<FileHandle> FileManagerWrapper::openForWriting(const std::string& path,
                                                               WriteMode mode, mode_t permissions) {
  return target_.openForWriting(path, mode, permissions);
}

bool FileManagerWrapper::setExcludedFromBackup(const std::string& path, bool excluded,
                                               Error* error) {
  return target_.setExcludedFromBackup(path, excluded, error);
}

std::optional<uint64_t> FileManagerWrapper::freeSpaceForPath(const std::string& path) {
  return target_.freeSpaceForPath(path);
}

// ---- Fault injection -------------------------------------------------------------------------

namespace {

// Passes every call through, except reads or writes, which fail.
class FaultyHandle final : public FileHandle {
 public:
  FaultyHandle(std::unique_ptr<FileHandle> inner, bool failReads, bool shortWrites)
      : inner_(std::move(inner)), failReads_(failReads), shortWrites_(shortWrites) {}
  long read(void* buffer, size_t length) override {
    if (failReads_) {
      errno = EIO;
      return -1;
    }
    return inner_->read(buffer, length);
  }
  long write(const void* data, size_t length) override {
    if (shortWrites_) {
      if (length == 0) {
        return 0;
      }
      const long wrote = inner_->write(data, length / 2);
      errno = EIO;  // the device failed part-way
      return wrote;
    }
    return inner_->write(data, length);
  }
  bool seek(int64_t offset, int whence) override { return inner_->seek(offset, whence); }
  int64_t tell() override { return inner_->tell(); }
  bool synchronize() override { return inner_->synchronize(); }
  void startWriteback() override { inner_->startWriteback(); }
  bool close() override { return inner_->close(); }

 private:
  std::unique_ptr<FileHandle> inner_;
  bool failReads_;
  bool shortWrites_;
};

}  // namespace

void FaultInjectingFileManager::failOn(Op op, std::string pathPart, int times) {
  failWhen(
      op, [part = std::move(pathPart)](const std::string& path) { return contains(path, part); },
      times);
}

void FaultInjectingFileManager::failWhen(Op op, Matcher matcher, int times) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::shared_ptr<Fault>(new Fault{op, std::move(matcher), times}));
}

void FaultInjectingFileManager::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

int FaultInjectingFileManager::injectedFailures(Op op) const {
  std::lock_guard lock(mutex_);
  for (const auto& [counted, count] : counts_) {
    if (counted == op) {
      return count;
    }
  }
  return 0;
}

bool FaultInjectingFileManager::shouldFail(Op op, const std::string& path, const std::string& other,
                                           bool* onOther) {
  // A matcher may call into code that takes locks of its own, or into this object: it runs
  // without `mutex_`, which the calls of every operation share, so that a lock held around one
  // operation and taken by the matcher of another never form a cycle through this object.
  std::vector<std::shared_ptr<Fault>> candidates;
  {
    std::lock_guard lock(mutex_);
    for (const auto& fault : faults_) {
      if (fault->op == op && fault->remaining != 0) {
        candidates.push_back(fault);
      }
    }
  }
  for (const auto& fault : candidates) {
    bool onPath = false;
    {
      std::lock_guard matching(fault->matching);
      onPath = fault->matcher(path);
      if (!onPath && (other.empty() || !fault->matcher(other))) {
        continue;
      }
    }
    std::lock_guard lock(mutex_);
    // Used up or cleared while the matcher ran: it fails nothing more.
    if (fault->remaining == 0 ||
        std::find(faults_.begin(), faults_.end(), fault) == faults_.end()) {
      continue;
    }
    if (onOther != nullptr) {
      *onOther = !onPath;
    }
    if (fault->remaining > 0) {
      --fault->remaining;
    }
    auto it = std::find_if(counts_.begin(), counts_.end(),
                           [op](const auto& entry) { return entry.first == op; });
    if (it == counts_.end()) {
      counts_.emplace_back(op, 1);
    } else {
      ++it->second;
    }
    return true;
  }
  return false;
}

bool FaultInjectingFileManager::fail(Op op, const std::string& path, Error* error,
                                     const std::string& other) {
  bool onOther = false;
  if (!shouldFail(op, path, other, &onOther)) {
    return false;
  }
  // A copy that fails at its source could not read it; every other fault is a write refused.
  const bool reading = op == Op::copy && !onOther;
  setError(error, Error(kCocoaErrorDomain, reading ? 257 : 513,
                        format("The operation couldn\u2019t be completed on \u201c%s\u201d. "
                               "(injected fault)",
                               lastPathComponent(path).c_str())));
  return true;
}

bool FaultInjectingFileManager::createDirectory(const std::string& path, bool withIntermediates,
                                                Error* error, mode_t mode) {
  return !fail(Op::createDirectory, path, error) &&
         FileManagerWrapper::createDirectory(path, withIntermediates, error, mode);
}

std::optional<std::vector<std::string>> FaultInjectingFileManager::contentsOfDirectory(
    const std::string& path, Error* error) {
  if (fail(Op::contentsOfDirectory, path, error)) {
    return std::nullopt;
  }
  return FileManagerWrapper::contentsOfDirectory(path, error);
}

std::unique_ptr<DirectoryEnumerator> FaultInjectingFileManager::enumerator(
    const std::string& path) {
  if (fail(Op::enumerate, path, nullptr)) {
    return nullptr;
  }
  return FileManagerWrapper::enumerator(path);
}

bool FaultInjectingFileManager::copyItem(const std::string& from, const std::string& to,
                                         Error* error, mode_t permissionMask) {
  return !fail(Op::copy, from, error, to) &&
         FileManagerWrapper::copyItem(from, to, error, permissionMask);
}

bool FaultInjectingFileManager::moveItem(const std::string& from, const std::string& to,
                                         Error* error) {
  return !fail(Op::move, from, error, to) && FileManagerWrapper::moveItem(from, to, error);
}

bool FaultInjectingFileManager::replaceItem(const std::string& from, const std::string& to,
                                            Error* error) {
  return !fail(Op::move, from, error, to) && FileManagerWrapper::replaceItem(from, to, error);
}

bool FaultInjectingFileManager::linkItem(const std::string& from, const std::string& to,
                                         Error* error) {
  return !fail(Op::move, from, error, to) && FileManagerWrapper::linkItem(from, to, error);
}

std::optional<bool> FaultInjectingFileManager::copyFileWithoutName(const std::string& from,
                                                                   const std::string& to,
                                                                   Error* error,
                                                                   mode_t permissionMask) {
  if (fail(Op::copy, from, error, to)) {
    return false;
  }
  return FileManagerWrapper::copyFileWithoutName(from, to, error, permissionMask);
}

bool FaultInjectingFileManager::removeItem(const std::string& path, Error* error) {
  return !fail(Op::remove, path, error) && FileManagerWrapper::removeItem(path, error);
}

bool FaultInjectingFileManager::removeItemInParallel(const std::string& path, int workers,
                                                     Error* error) {
  return !fail(Op::remove, path, error) &&
         FileManagerWrapper::removeItemInParallel(path, workers, error);
}

bool FaultInjectingFileManager::removeItemBelow(const std::string& root, const std::string& path,
                                                Error* error) {
  return !fail(Op::remove, path, error) && FileManagerWrapper::removeItemBelow(root, path, error);
}

std::optional<FileAttributes> FaultInjectingFileManager::attributesOfItem(const std::string& path,
                                                                          Error* error) {
  if (fail(Op::attributes, path, error)) {
    return std::nullopt;
  }
  return FileManagerWrapper::attributesOfItem(path, error);
}

std::optional<std::string> FaultInjectingFileManager::contentsAtPath(const std::string& path) {
  if (fail(Op::readContents, path, nullptr)) {
    return std::nullopt;
  }
  return FileManagerWrapper::contentsAtPath(path);
}

bool FaultInjectingFileManager::writeAtomically(const std::string& path, std::string_view data,
                                                Error* error, mode_t mode) {
  return !fail(Op::writeAtomically, path, error) &&
         FileManagerWrapper::writeAtomically(path, data, error, mode);
}

std::unique_ptr<FileHandle> FaultInjectingFileManager::openForReading(const std::string& path) {
  if (fail(Op::openForReading, path, nullptr)) {
    return nullptr;
  }
  auto reader = FileManagerWrapper::openForReading(path);
  if (reader && shouldFail(Op::readData, path)) {
    return std::make_unique<FaultyHandle>(std::move(reader), true, false);
  }
  return reader;
}

std::unique_ptr<FileHandle> FaultInjectingFileManager::openRegularFile(const std::string& path) {
  if (fail(Op::openForReading, path, nullptr)) {
    return nullptr;
  }
  auto reader = FileManagerWrapper::openRegularFile(path);
  if (reader && shouldFail(Op::readData, path)) {
    return std::make_unique<FaultyHandle>(std::move(reader), true, false);
  }
  return reader;
}

std::unique_ptr<FileHandle> FaultInjectingFileManager::openForWriting(const std::string& path,
                                                                      WriteMode mode,
                                                                      mode_t permissions) {
  if (fail(Op::openForWriting, path, nullptr)) {
    return nullptr;
  }
  auto writer = FileManagerWrapper::openForWriting(path, mode, permissions);
  if (writer) {
    const bool failReads = shouldFail(Op::readData, path);
    const bool shortWrites = shouldFail(Op::writeData, path);
    if (failReads || shortWrites) {
      return std::make_unique<FaultyHandle>(std::move(writer), failReads, shortWrites);
    }
  }
  return writer;
}

}  // namespace tarsek::platform

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/file_manager_detail.h"
#include "platform/text.h"

namespace tarsek::platform::detail {

bool removeTree(const std::string& path, int* err) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    int listErr = 0;
    for (const std::string& name : sortedEntries(path, &listErr)) {
      // An entry that another thread removed since the listing is as good as removed here.
      if (!removeTree(appendingPathComponent(path, name), err) && *err != ENOENT) {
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

namespace {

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

}  // namespace

int removeTreeInParallel(const std::string& root, int workers) {
  return ParallelRemoval(workers).run(root);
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

}  // namespace tarsek::platform::detail

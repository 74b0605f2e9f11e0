#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/file_error.h"
#include "platform/file_manager_detail.h"
#include "platform/text.h"

namespace tarsek::platform::detail {
namespace {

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

}  // namespace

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

namespace {

// The mask a copy applies to folders: searchable wherever the mask keeps them readable.
mode_t folderMask(mode_t mask) {
  return (mask | ((mask & 0444) >> 2)) & 07777;
}

}  // namespace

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

}  // namespace tarsek::platform::detail

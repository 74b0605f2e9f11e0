#include "core/copy_engine.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "layout/backup_layout.h"
#include "layout/file_names.h"
#include "platform/crypto.h"
#include "platform/file_error.h"
#include "platform/system_log.h"
#include "platform/text.h"
#include "tarsek/errors.h"

namespace tarsek {

using platform::appendingPathComponent;
using platform::format;
namespace syslog = platform::syslog;

CopyEngine::CopyEngine(platform::FileManager& files, platform::dispatch::Queue& queue,
                       platform::dispatch::Group& group, std::mutex& lock)
    : files_(files), queue_(queue), group_(group), lock_(lock) {}

bool CopyEngine::matchesSkipPattern(const std::string& relativePath,
                                    const std::vector<std::string>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    if (platform::hasPrefix(pattern, "*")) {
      return platform::hasSuffix(relativePath, std::string_view(pattern).substr(1));
    }
    return platform::contains(relativePath, pattern);
  });
}

bool CopyEngine::isOwnDocumentsItem(const std::string& name) {
  if (name == layout::kLogsFolder || platform::hasSuffix(name, layout::kBackupExtension) ||
      layout::isSidecarFileName(name) || platform::hasPrefix(name, layout::kStagingFolderPrefix)) {
    return true;
  }
  // The operations' hidden work items: a restore's swap, a journal, an incoming import and its
  // mark.
  return platform::hasPrefix(name, ".") && (platform::contains(name, layout::kRestoringMarker) ||
                                            platform::contains(name, layout::kReplacedMarker) ||
                                            platform::contains(name, layout::kBackupWord) ||
                                            platform::hasPrefix(name, layout::kIncomingPrefix));
}

bool CopyEngine::skipsDocumentsPath(const std::string& relativePath) {
  const std::string_view path = relativePath;
  const size_t slash = path.find('/');
  if (isOwnDocumentsItem(std::string(path.substr(0, slash)))) {
    return true;
  }
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == layout::kTrashFolder) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool CopyEngine::fastCopyFile(const std::string& source, const std::string& destination,
                              Error* error, mode_t permissions) {
  auto in = files_.openRegularFile(source);
  if (!in) {
    setError(error, errors::kCannotCreateStreams);
    return false;
  }
  auto out = files_.openForWriting(destination, platform::WriteMode::truncate, permissions);
  if (!out) {
    setError(error, platform::fileError(errno, "created", destination, true));
    return false;
  }
  auto buffer = std::make_unique<char[]>(kStreamBufferSize);
  // The side that failed decides the error: a write that failed is the destination's (a full
  // volume above all) and is told as the platform tells it, a read that failed is "Copy failed".
  std::optional<Error> failure;
  while (true) {
    const long got = in->read(buffer.get(), kStreamBufferSize);
    if (got == 0) {
      break;
    }
    if (got < 0) {
      failure = errors::kCopyFailed.error();
      break;
    }
    if (out->write(buffer.get(), static_cast<size_t>(got)) < got) {
      failure = platform::fileError(errno, "written", destination, true);
      break;
    }
  }
  // A volume that delays its writes may report the lack of room only when the file closes.
  if (!out->close() && !failure) {
    failure = platform::fileError(errno, "written", destination, true);
  }
  if (failure) {
    // A part of the file must never pass for the whole of it.
    files_.discardItem(destination);
    setError(error, std::move(*failure));
    return false;
  }
  return true;
}

Error CopyEngine::spaceNamed(const Error& failure) {
  if (!platform::isOutOfSpace(failure)) {
    return failure;
  }
  return errors::kBackupNoSpace.error(
      format("%s: %s", errors::kBackupNoSpace.description, failure.localizedDescription.c_str()));
}

bool CopyEngine::makeFolderAt(const std::string& path, Error* error) {
  // A link in the destination would take everything below it to wherever it points.
  const auto existing = files_.attributesOfItem(path);
  if (existing && existing->type == platform::FileType::symbolicLink) {
    syslog::writef("[BackupManager] Replacing symbolic link: %s", path.c_str());
    if (!files_.removeItem(path, error)) {
      return false;
    }
  }
  return files_.createDirectory(path, true, error);
}

bool CopyEngine::parallelCopyDirectory(const std::string& source, const std::string& destination,
                                       const std::vector<std::string>& skipPatterns, Error* error,
                                       Report* report) {
  return parallelCopyTree(
      source, destination,
      [&skipPatterns](const std::string& relative) {
        return matchesSkipPattern(relative, skipPatterns);
      },
      error, report);
}

bool CopyEngine::prepareDestination(const std::string& to, Error* error) {
  // Whatever is at `to` goes first, a link as the link itself (a dangling one too), so the
  // copy never writes through it.
  const auto existing = files_.attributesOfItem(to);
  if (existing && existing->type == platform::FileType::symbolicLink) {
    syslog::writef("[BackupManager] Replacing symbolic link: %s", to.c_str());
  }
  return files_.createDirectory(platform::deletingLastPathComponent(to), true, error) &&
         (!existing || files_.removeItem(to, error));
}

bool CopyEngine::copyOneFile(const std::string& from, const std::string& to, uint64_t* size,
                             Error* failure) {
  // The copy fails with the first step that fails, and that step's error.
  const auto attributes = files_.attributesOfItem(from);
  if (!attributes || attributes->type != platform::FileType::regular) {
    // Swapped for something else since the walk: nothing that is not a file is opened.
    setError(failure, errors::kCannotCreateStreams);
    return false;
  }
  *size = attributes->size;
  bool attempted = true;
  bool copied = false;
  if (attributes->size <= kPlatformCopyLimit) {
    // The platform copy never writes through what is at `to` and fails when anything is there
    // or its folder is missing; only then is the destination looked at.
    copied = files_.copyItem(from, to, failure);
    if (!copied && failure->domain == platform::kCocoaErrorDomain &&
        (failure->code == platform::kFileExistsErrorCode ||
         failure->code == platform::kNoSuchFileErrorCode)) {
      *failure = Error();
      attempted = prepareDestination(to, failure);
      copied = attempted && files_.copyItem(from, to, failure);
    }
  } else {
    // A stream opens `to` for writing, which would follow a link there: it is looked at first.
    attempted = prepareDestination(to, failure);
    copied = attempted && fastCopyFile(from, to, failure);
  }
  if (!copied && attempted) {
    // Whatever a failed copy left at `to` is a part of the file at best.
    files_.discardItem(to);
  }
  return copied;
}

// What one tree copy shares between its walk and its file jobs.
struct CopyEngine::TreeCopy {
  TreeCopy(std::string from, std::string to)
      : source(std::move(from)), destination(std::move(to)) {}

  const std::string source;
  const std::string destination;
  // Guarded by the engine's lock.
  struct Tally {
    long succeeded = 0;
    uint64_t bytes = 0;
    std::vector<std::pair<std::string, std::string>> failures;  // "file", "error"
  } tally;
  // The files the walk found so far, in walk order. kParallelJobs jobs take them one after the
  // other while the walk goes on, so that at most that many copies run at once and the copies
  // need not wait for the end of the walk. A folder is made when the walk finds it, before
  // any file in it is handed on.
  struct Found {
    std::mutex mutex;
    std::condition_variable more;
    std::deque<std::string> files;
    size_t next = 0;
    bool complete = false;
    // The first write that failed: the destination cannot take more, so no job takes another
    // file and the walk hands on no more.
    std::optional<Error> writeFailure;
  } found;
  // The folders the walk made, relative; the walk's own.
  std::vector<std::string> folders;

  void stop(const Error& failure) {
    {
      std::lock_guard lock(found.mutex);
      if (!found.writeFailure) {
        found.writeFailure = failure;
      }
    }
    found.more.notify_all();
  }
  bool stopped() {
    std::lock_guard lock(found.mutex);
    return found.writeFailure.has_value();
  }
};

void CopyEngine::copyFilesAsFound(TreeCopy& copy) {
  TreeCopy::Found& found = copy.found;
  while (true) {
    std::string relative;
    {
      std::unique_lock wait(found.mutex);
      found.more.wait(wait, [&] {
        return found.next < found.files.size() || found.complete || found.writeFailure;
      });
      if (found.next == found.files.size() || found.writeFailure) {
        break;
      }
      relative = std::move(found.files[found.next++]);
    }
    Error failure;
    uint64_t size = 0;
    const bool copied =
        copyOneFile(appendingPathComponent(copy.source, relative),
                    appendingPathComponent(copy.destination, relative), &size, &failure);
    if (!copied && platform::isWriteFailure(failure)) {
      syslog::writef("[BackupManager] Copy failed (stopping): %s - %s", relative.c_str(),
                     failure.localizedDescription.c_str());
      copy.stop(failure);
      continue;
    }
    std::lock_guard lock(lock_);
    if (copied) {
      ++copy.tally.succeeded;
      copy.tally.bytes += size;
    } else {
      const std::string text = failure.localizedDescription.empty() ? std::string("Unknown error")
                                                                    : failure.localizedDescription;
      copy.tally.failures.emplace_back(relative, text);
      syslog::writef("[BackupManager] Copy failed (skipping): %s - %s", relative.c_str(),
                     text.c_str());
    }
  }
}

void CopyEngine::walkTree(TreeCopy& copy, const SkipRule& skip) {
  TreeCopy::Found& found = copy.found;
  auto walker = files_.enumerator(copy.source);
  if (!walker) {
    return;
  }
  while (auto relative = walker->nextObject()) {
    if (copy.stopped()) {
      break;
    }
    // The item itself decides, never what a link points at (the enumerator does not descend
    // into links either). The walk's own type spares a look-up per item where it has one.
    std::optional<platform::FileType> type = walker->lastObjectType();
    if (!type) {
      if (const auto attributes =
              files_.attributesOfItem(appendingPathComponent(copy.source, *relative))) {
        type = attributes->type;
      }
    }
    const bool isFolder = type == platform::FileType::directory;
    if (skip(*relative)) {
      if (isFolder) {
        walker->skipDescendants();
      }
      continue;
    }
    if (!type) {
      continue;  // gone since it was listed
    }
    if (type == platform::FileType::symbolicLink) {
      syslog::writef("[BackupManager] Skipping symbolic link: %s", relative->c_str());
    } else if (type == platform::FileType::other) {
      // Reading a device may never end; opening a FIFO waits for a writer.
      syslog::writef("[BackupManager] Skipping special file: %s", relative->c_str());
    } else if (isFolder) {
      // A folder that cannot be made is a write that failed: the destination takes no more.
      Error folderError;
      if (!makeFolderAt(appendingPathComponent(copy.destination, *relative), &folderError)) {
        syslog::writef("[BackupManager] Cannot create folder: %s - %s", relative->c_str(),
                       folderError.localizedDescription.c_str());
        copy.stop(folderError);
        break;
      }
      copy.folders.push_back(std::move(*relative));
    } else {
      {
        std::lock_guard lock(found.mutex);
        found.files.push_back(std::move(*relative));
      }
      found.more.notify_one();
    }
  }
}

bool CopyEngine::concludeTreeCopy(TreeCopy& copy, Error* error, Report* report) {
  const TreeCopy::Tally& tally = copy.tally;
  std::lock_guard lock(lock_);
  const long failed = static_cast<long>(tally.failures.size());
  if (report != nullptr) {
    report->copied = tally.succeeded;
    for (const auto& failure : tally.failures) {
      report->failed.push_back(failure.first);
    }
    // Folders are measured once complete: their size grows with what they hold.
    report->bytes = tally.bytes;
    copy.folders.emplace_back();  // the destination itself
    for (const std::string& folder : copy.folders) {
      const auto attributes =
          files_.attributesOfItem(appendingPathComponent(copy.destination, folder));
      if (attributes && attributes->type == platform::FileType::directory) {
        report->bytes += attributes->size;
      }
    }
  }
  syslog::writef("[BackupManager] Copy completed: %ld success, %ld failed", tally.succeeded,
                 failed);
  if (failed > 0) {
    syslog::write("[BackupManager] Failed files:");
    for (const auto& [file, text] : tally.failures) {
      syslog::writef("[BackupManager]   - %s: %s", file.c_str(), text.c_str());
    }
  }
  if (copy.found.writeFailure) {
    syslog::writef("[BackupManager] Copy stopped: %s",
                   copy.found.writeFailure->localizedDescription.c_str());
    setError(error, spaceNamed(*copy.found.writeFailure));
    return false;
  }
  if (tally.succeeded == 0 && failed > 0) {
    setError(error, errors::kNoFileCopied.error(format(errors::kNoFileCopied.description, failed)));
    return false;
  }
  return true;
}

bool CopyEngine::parallelCopyTree(const std::string& source, const std::string& destination,
                                  const SkipRule& skip, Error* error, Report* report) {
  if (report != nullptr) {
    *report = Report();
  }
  if (!makeFolderAt(destination, error)) {
    return false;
  }
  TreeCopy copy(source, destination);
  // The jobs end once the walk is over, and are waited for, whichever way the walk ends:
  // they use what stands on this stack.
  struct WalkEnd {
    TreeCopy::Found& found;
    platform::dispatch::Group& group;
    bool ended = false;
    void end() {
      if (!std::exchange(ended, true)) {
        {
          std::lock_guard lock(found.mutex);
          found.complete = true;
        }
        found.more.notify_all();
        group.wait();
      }
    }
    ~WalkEnd() { end(); }
  } walkEnd{copy.found, group_};
  for (long job = 0; job < kParallelJobs; ++job) {
    group_.enter();
    queue_.async([this, &copy] {
      copyFilesAsFound(copy);
      // What the jobs share lives on the caller's stack, which the group's release may end.
      group_.leave();
    });
  }
  walkTree(copy, skip);
  walkEnd.end();
  return concludeTreeCopy(copy, error, report);
}

std::vector<std::string> CopyEngine::integrityOrder(platform::FileManager& files,
                                                    const std::string& folder) {
  // The order of calculateIntegrityHash, for a digest computed from elsewhere.
  std::vector<std::pair<std::u16string, std::string>> paths;
  for (std::string& relative : files.subpaths(folder)) {
    paths.emplace_back(platform::toUtf16(relative), std::move(relative));
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (auto& entry : paths) {
    out.push_back(std::move(entry.second));
  }
  return out;
}

std::string CopyEngine::calculateIntegrityHash(const std::string& folder) {
  // The paths side by side in one block of text, as a walk of a large tree may hold tens of
  // thousands of them while a packing of the same tree runs beside it.
  struct Path {
    size_t offset;
    size_t length;
    bool ascii;
  };
  std::string text;
  std::vector<Path> paths;
  auto walker = files_.enumerator(folder);
  while (walker) {
    const auto relative = walker->nextObject();
    if (!relative) {
      break;
    }
    // Only regular files enter, as only they are packed: a link is never followed, a device or
    // FIFO never opened. The walk's own listing tells the type, without a call per file.
    auto type = walker->lastObjectType();
    if (!type) {
      const auto attributes = files_.attributesOfItem(appendingPathComponent(folder, *relative));
      if (!attributes) {
        continue;
      }
      type = attributes->type;
    }
    if (*type == platform::FileType::directory) {
      continue;
    }
    if (*type == platform::FileType::symbolicLink) {
      syslog::writef("[BackupManager] Skipping symbolic link: %s", relative->c_str());
      continue;
    }
    if (*type != platform::FileType::regular) {
      syslog::writef("[BackupManager] Skipping special file: %s", relative->c_str());
      continue;
    }
    paths.push_back({text.size(), relative->size(), platform::isAscii(*relative)});
    text += *relative;
  }
  const auto view = [&](const Path& path) {
    return std::string_view(text).substr(path.offset, path.length);
  };
  // Sorted as the platform's literal comparison sorts: by UTF-16 code units, which for two
  // ASCII paths is their byte order.
  std::sort(paths.begin(), paths.end(), [&](const Path& a, const Path& b) {
    return platform::compareUtf16(view(a), a.ascii, view(b), b.ascii) < 0;
  });
  platform::Sha256 digest;
  // Large reads: the files were just copied and come from the page cache, so the calls, not
  // the disk, would be what a small block costs.
  auto block = std::unique_ptr<char[]>(new char[kDigestBlockSize]);
  for (const Path& path : paths) {
    // A path that is gone or was swapped for a link does not open and does not enter.
    auto reader = files_.openRegularFile(appendingPathComponent(folder, std::string(view(path))));
    if (!reader) {
      continue;
    }
    long got = 0;
    while ((got = reader->read(block.get(), kDigestBlockSize)) > 0) {
      digest.update(block.get(), static_cast<size_t>(got));
    }
  }
  return platform::toHex(digest.finish());
}

uint64_t CopyEngine::directorySize(const std::string& folder,
                                   const std::map<std::string, uint64_t>& measured) {
  if (measured.empty()) {
    return files_.totalSizeBelow(folder);
  }
  uint64_t total = 0;
  auto walker = files_.enumerator(folder);
  while (walker) {
    const auto relative = walker->nextObject();
    if (!relative) {
      break;
    }
    if (const auto known = measured.find(*relative); known != measured.end()) {
      total += known->second;
      walker->skipDescendants();
    } else if (auto attributes =
                   files_.attributesOfItem(appendingPathComponent(folder, *relative))) {
      total += attributes->size;
    }
  }
  return total;
}

}  // namespace tarsek

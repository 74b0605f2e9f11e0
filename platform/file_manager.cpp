#include "platform/file_manager.h"

#include <cerrno>

#include "platform/file_error.h"
#include "platform/file_manager_detail.h"
#include "platform/system_log.h"
#include "platform/text.h"

namespace tarsek::platform {

// Everything `reader` reads from where it stands; nothing when it is null or a read fails.
std::optional<std::string> detail::readToEnd(std::unique_ptr<FileHandle> reader) {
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
  return detail::readToEnd(openRegularFile(path));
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

}  // namespace tarsek::platform

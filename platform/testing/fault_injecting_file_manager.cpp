#include "platform/testing/fault_injecting_file_manager.h"

#include <algorithm>
#include <cerrno>

#include "platform/file_error.h"
#include "platform/text.h"

namespace tarsek::platform {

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

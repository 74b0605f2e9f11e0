#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_manager.h"

namespace tarsek::testing {

// Forwards everything to a target file manager and records which files were set going to
// storage and which were forced to it through a handle it opened for writing, so a test can
// tell what a power cut would keep: what was written, and what was also synchronized.
class SyncRecordingFileManager final : public platform::FileManagerWrapper {
 public:
  explicit SyncRecordingFileManager(platform::FileManager& target) : FileManagerWrapper(target) {}

  std::unique_ptr<platform::FileHandle> openForWriting(const std::string& path,
                                                       platform::WriteMode mode,
                                                       mode_t permissions) override {
    auto inner = FileManagerWrapper::openForWriting(path, mode, permissions);
    if (!inner) {
      return nullptr;
    }
    return std::make_unique<Handle>(std::move(inner), *this, path);
  }

  // The paths synchronized since the last call, in order, and forgets them.
  std::vector<std::string> takeSynchronized() {
    std::lock_guard lock(mutex_);
    return std::exchange(synchronized_, {});
  }
  // How long the file at `path` was when it was last synchronized: what a power cut keeps.
  uint64_t synchronizedLength(const std::string& path) {
    std::lock_guard lock(mutex_);
    const auto found = lengths_.find(path);
    return found == lengths_.end() ? 0 : found->second;
  }
  // The paths whose writes were set going to storage, in order.
  std::vector<std::string> writtenOut() {
    std::lock_guard lock(mutex_);
    return writtenOut_;
  }
  // How many paths had been set going when `path` was last synchronized.
  size_t writtenOutBeforeSynchronizing(const std::string& path) {
    std::lock_guard lock(mutex_);
    const auto found = writtenOutBefore_.find(path);
    return found == writtenOutBefore_.end() ? 0 : found->second;
  }

 private:
  class Handle final : public platform::FileHandle {
   public:
    Handle(std::unique_ptr<FileHandle> inner, SyncRecordingFileManager& owner, std::string path)
        : inner_(std::move(inner)), owner_(owner), path_(std::move(path)) {}
    long read(void* buffer, size_t length) override { return inner_->read(buffer, length); }
    long write(const void* data, size_t length) override { return inner_->write(data, length); }
    bool seek(int64_t offset, int whence) override { return inner_->seek(offset, whence); }
    int64_t tell() override { return inner_->tell(); }
    bool synchronize() override {
      const bool ok = inner_->synchronize();
      const auto attributes = owner_.attributesOfItem(path_, nullptr);
      std::lock_guard lock(owner_.mutex_);
      owner_.synchronized_.push_back(path_);
      owner_.lengths_[path_] = attributes ? attributes->size : 0;
      owner_.writtenOutBefore_[path_] = owner_.writtenOut_.size();
      return ok;
    }
    void startWriteback() override {
      inner_->startWriteback();
      std::lock_guard lock(owner_.mutex_);
      owner_.writtenOut_.push_back(path_);
    }
    bool close() override { return inner_->close(); }

   private:
    std::unique_ptr<FileHandle> inner_;
    SyncRecordingFileManager& owner_;
    std::string path_;
  };

  std::mutex mutex_;
  std::vector<std::string> synchronized_;
  std::map<std::string, uint64_t> lengths_;
  std::vector<std::string> writtenOut_;
  std::map<std::string, size_t> writtenOutBefore_;
};

}  // namespace tarsek::testing

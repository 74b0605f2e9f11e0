#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/file_manager.h"

namespace tarsek::testing {

// Stands for the end of the process: from the call that the picker chooses on, nothing asked of
// it changes anything any more (writes through files opened earlier fail too), as when the
// process is killed before that call. Reads still work, so the stopped restore runs to its end
// without effect, and the disk keeps what it held at the stop.
class StoppingFileManager final : public platform::FileManagerWrapper {
 public:
  struct Call {
    std::string op;
    std::string path;
    std::string other;  // the destination of a copy or a move
  };
  using Picker = std::function<bool(const Call&)>;

  using FileManagerWrapper::FileManagerWrapper;

  void stopWhen(Picker picker) {
    picker_ = std::move(picker);
    stopped_ = false;
  }
  bool stopped() const { return stopped_; }

  bool createDirectory(const std::string& path, bool withIntermediates, Error* error,
                       mode_t mode) override {
    return pass({"createDirectory", path, {}}, error) &&
           FileManagerWrapper::createDirectory(path, withIntermediates, error, mode);
  }
  bool copyItem(const std::string& from, const std::string& to, Error* error,
                mode_t mask) override {
    return pass({"copy", from, to}, error) && FileManagerWrapper::copyItem(from, to, error, mask);
  }
  bool moveItem(const std::string& from, const std::string& to, Error* error) override {
    return pass({"move", from, to}, error) && FileManagerWrapper::moveItem(from, to, error);
  }
  bool replaceItem(const std::string& from, const std::string& to, Error* error) override {
    return pass({"replace", from, to}, error) && FileManagerWrapper::replaceItem(from, to, error);
  }
  bool linkItem(const std::string& from, const std::string& to, Error* error) override {
    return pass({"link", from, to}, error) && FileManagerWrapper::linkItem(from, to, error);
  }
  bool removeItem(const std::string& path, Error* error) override {
    return pass({"remove", path, {}}, error) && FileManagerWrapper::removeItem(path, error);
  }
  bool removeItemBelow(const std::string& root, const std::string& path, Error* error) override {
    return pass({"remove", path, {}}, error) &&
           FileManagerWrapper::removeItemBelow(root, path, error);
  }
  bool removeItemInParallel(const std::string& path, int workers, Error* error) override {
    return pass({"remove", path, {}}, error) &&
           FileManagerWrapper::removeItemInParallel(path, workers, error);
  }
  bool writeAtomically(const std::string& path, std::string_view data, Error* error,
                       mode_t mode) override {
    return pass({"write", path, {}}, error) &&
           FileManagerWrapper::writeAtomically(path, data, error, mode);
  }
  std::unique_ptr<platform::FileHandle> openForWriting(const std::string& path,
                                                       platform::WriteMode mode,
                                                       mode_t permissions) override {
    if (!pass({"open", path, {}}, nullptr)) {
      return nullptr;
    }
    return std::make_unique<Handle>(FileManagerWrapper::openForWriting(path, mode, permissions),
                                    stopped_);
  }

 private:
  class Handle final : public platform::FileHandle {
   public:
    Handle(std::unique_ptr<platform::FileHandle> inner, const std::atomic<bool>& stopped)
        : inner_(std::move(inner)), stopped_(stopped) {}
    long read(void* buffer, size_t length) override { return inner_->read(buffer, length); }
    long write(const void* data, size_t length) override {
      return stopped_ ? -1 : inner_->write(data, length);
    }
    bool seek(int64_t offset, int whence) override { return inner_->seek(offset, whence); }
    int64_t tell() override { return inner_->tell(); }
    bool synchronize() override { return !stopped_ && inner_->synchronize(); }
    bool close() override { return inner_->close() && !stopped_; }

   private:
    std::unique_ptr<platform::FileHandle> inner_;
    const std::atomic<bool>& stopped_;
  };

  // Calls come from several threads at once (unpacking, the swap); the picker sees one at a
  // time.
  bool pass(const Call& call, Error* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped_ && picker_ && picker_(call)) {
      stopped_ = true;
    }
    if (stopped_) {
      setError(error, Error("NSCocoaErrorDomain", 5, "stopped at " + call.op + " " + call.path));
    }
    return !stopped_;
  }

  std::mutex mutex_;
  Picker picker_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tarsek::testing

#pragma once

#include <mutex>

namespace tarsek::platform {

// A process-wide object made on first use under a once-only guard. Making it may fail (no
// host yet, say); then nothing is kept and the next call tries again. The object lives as long
// as the process. Thread-safe.
template <class T>
class SharedInstance {
 public:
  // The object, made by `make` (returning a new T, or null on failure) when there is none yet.
  template <class Make>
  T* get(Make&& make) {
    std::lock_guard lock(mutex_);
    if (instance_ == nullptr) {
      instance_ = make();
    }
    return instance_;
  }

 private:
  std::mutex mutex_;
  T* instance_ = nullptr;
};

}  // namespace tarsek::platform

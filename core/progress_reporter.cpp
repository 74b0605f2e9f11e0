#include "core/progress_reporter.h"

#include "platform/dispatch.h"

namespace tarsek {

ProgressReporter::ProgressReporter(platform::dispatch::MainQueue& mainQueue)
    : mainQueue_(mainQueue) {}

void ProgressReporter::report(const std::string& status, float progress,
                              const std::string& detail) {
  if (!callback()) {
    return;
  }
  mainQueue_.async([weak = weakSelf_.ref(), status, progress, detail] {
    ProgressCallback current;
    if (auto self = weak.lock()) {
      current = self->callback();
    }
    // Called unpinned and outside the lock: a callback may install another one, or end the
    // screen that owns the manager.
    if (current) {
      current(status, progress, detail);
    }
  });
}

ProgressCallback ProgressReporter::callback() const {
  std::lock_guard lock(mutex_);
  return callback_;
}

void ProgressReporter::setCallback(ProgressCallback callback) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
}

}  // namespace tarsek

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
  std::weak_ptr<State> weakState = state_;
  mainQueue_.async([weakState, status, progress, detail] {
    const std::shared_ptr<State> state = weakState.lock();
    if (!state) {
      return;
    }
    ProgressCallback current;
    {
      std::lock_guard lock(state->mutex);
      current = state->callback;
    }
    // Called outside the lock: a callback may install another one.
    if (current) {
      current(status, progress, detail);
    }
  });
}

ProgressCallback ProgressReporter::callback() const {
  std::lock_guard lock(state_->mutex);
  return state_->callback;
}

void ProgressReporter::setCallback(ProgressCallback callback) {
  std::lock_guard lock(state_->mutex);
  state_->callback = std::move(callback);
}

}  // namespace tarsek
